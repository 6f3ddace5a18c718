// The MCP endpoint of the local API: event streams, JSON-RPC messages and the tools, which
// run the same operations as the REST routes.

#include "localapi/local_api_mcp.h"

#include <QJsonDocument>
#include <QTcpSocket>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "localapi/local_api_service.h"
#include "models/app_settings.h"
#include "utils/errors.h"
#include "utils/timers.h"

namespace {

// The error codes that JSON-RPC 2.0 reserves. They travel inside the reply body; handleMcpPost
// sends such a reply with HTTP status 200 like a result.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// Compact output has no line breaks, and those inside strings are escaped. handleMcpPost depends
// on this, because a raw line break would end the "data:" line of its event.
QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

}  // namespace

// ---- Sessions ----

McpSession::McpSession(QString id, LocalApiResponder responder, const HttpHeaders& headers,
                       std::function<void(McpSession*)> gone)
    : m_id(std::move(id)), m_responder(std::move(responder)), m_gone(std::move(gone)) {
    // Without a socket no hook is set and the gone callback would not run, so the client should
    // still be connected when a session is made; handleMcpSse checks that first.
    if (QTcpSocket* socket = m_responder.socket()) {
        const auto clientGone = [this] {
            // Both signals below can report the same loss, and close() may already have ended the
            // session, so only the first report counts.
            if (m_ended) return;
            end();
            // Last: it may delete this session.
            const auto gone = std::move(m_gone);
            // The callback is moved to a local first. Deleting the session destroys m_gone, and a
            // std::function must not be destroyed while it is running.
            if (gone) gone(this);
        };
        // Two hooks, because a socket can also be destroyed without reporting disconnected to this
        // session first. Both handles are kept so that end() can cut them.
        m_disconnected = connect(socket, &QTcpSocket::disconnected, this, clientGone);
        m_destroyed = connect(socket, &QObject::destroyed, this, clientGone);
    }
    // Switches the connection to streaming: it reads no further requests and its own timer stops,
    // so from here on the session alone decides what is written.
    m_responder.sendHead(200, headers);
    // An empty write ends the header block, so the client sees the answer before any event.
    m_responder.writeBody({});
    // A line starting with a colon is a comment in an event stream: it keeps traffic flowing on a
    // quiet stream without reaching the reader as an event.
    m_keepAlive = Timers::periodic(kKeepAliveMs, this, [this] { send(QByteArrayLiteral(": keepalive\n\n")); });
    // Tells the client where to post its messages. The session_id in that address is what
    // handleMcpPost later uses to find this session and send replies down the stream.
    m_endpointTimer = Timers::singleShot(kEndpointDelayMs, this, [this] {
        send(QByteArrayLiteral("event: endpoint\ndata: /mcp?session_id=") + m_id.toUtf8() + QByteArrayLiteral("\n\n"));
    });
}

// Ends the hooks and timers but writes nothing. An owner that wants the stream finished properly
// calls close() first, as endMcpSessions does.
McpSession::~McpSession() { end(); }

bool McpSession::isOpen() const { return !m_ended && m_responder.connected(); }

bool McpSession::send(const QByteArray& event) {
    // An empty event must not be written: its chunk would have size 0, and that marks the end of a
    // chunked body.
    if (!isOpen() || event.isEmpty()) return false;
    // One chunk per event: a reader never sees half an event.
    return m_responder.writeBody(QByteArray::number(event.size(), 16) + "\r\n" + event + "\r\n");
}

// For ending the stream from the server's side. end() cuts the hooks before the disconnect, so the
// gone callback does not run and the caller remains responsible for deleting the session.
void McpSession::close() {
    if (m_ended) return;
    // Asked before end(), since isOpen() is false for an ended session.
    const bool open = isOpen();
    end();
    if (!open) return;
    // The zero-size chunk completes the body, so the client can tell a finished stream from a
    // broken connection. It bypasses send(), which refuses to write once the session has ended.
    m_responder.writeBody(QByteArrayLiteral("0\r\n\r\n"));
    if (QTcpSocket* socket = m_responder.socket()) socket->disconnectFromHost();
}

// Can be called repeatedly; the client's departure, close() and the destructor all come through
// here. The flag is set first, so anything set off by the steps below finds the session ended.
void McpSession::end() {
    if (m_ended) return;
    m_ended = true;
    disconnect(m_disconnected);
    disconnect(m_destroyed);
    delete m_keepAlive.data();
    delete m_endpointTimer.data();
}

// ---- JSON-RPC ----

namespace Mcp {

// An undefined value would make the "id" key vanish from the reply when the object is built, so a
// missing id becomes an explicit null. mcpReply itself calls this only once it knows the key is
// there.
QJsonValue jsonRpcId(const QJsonObject& message) {
    const QJsonValue id = message.value(QStringLiteral("id"));
    return id.isUndefined() ? QJsonValue() : id;
}

// The id is passed on as the JSON value it came as, so a client that sent the number 7 gets back 7
// and not "7".
QJsonObject jsonRpcResultBody(const QJsonValue& id, const QJsonObject& result) {
    return {{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), id}, {QStringLiteral("result"), result}};
}

// A caller that could not read an id passes an empty value, which appears as null in the reply.
QJsonObject jsonRpcErrorBody(const QJsonValue& id, int code, const QString& message) {
    return {{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
            {QStringLiteral("id"), id},
            {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}}}};
}

// Null is an ordinary case: the post named no session, named an unknown one, or the session was
// deleted while the tool ran.
void mcpSseSend(McpSession* session, const QByteArray& bytes) {
    if (session) session->send(bytes);
}

}  // namespace Mcp

// ---- Tools ----

namespace {

using Runner = QCoro::Task<QJsonObject> (*)(LocalApiService&, QJsonObject);

// A number argument: a JSON number (its whole part), or nothing when null or absent.
std::optional<qint64> numberArgument(const QJsonObject& args, const QString& key) {
    const QJsonValue value = args.value(key);
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    // A number in quotes such as "5" is not converted but thrown back; mcpToolsCall turns the
    // exception into an error reply.
    if (!value.isDouble()) throw TypeError(key + QStringLiteral(" must be a number"));
    // Cuts toward zero: 2.9 becomes 2 and -2.9 becomes -2.
    const double whole = std::trunc(value.toDouble());
    // Out of range would be undefined as a cast; such limits mean "all" or "none" anyway.
    constexpr double kLimit = 9.2e18;
    // The bound lies just below 2^63, about 9.22e18, so whatever passes both tests fits the cast.
    // An argument of 1e19 becomes the largest qint64.
    if (whole >= kLimit) return std::numeric_limits<qint64>::max();
    if (whole <= -kLimit) return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(whole);
}

}  // namespace

// The tool runners: each reads its arguments and runs the operation of its REST twin.
class McpTools {
public:
    static QString trimmedText(const QJsonObject& args, const QString& key) {
        return LocalApiService::textValue(args, key).value_or(QString()).trimmed();
    }

    // Treats a missing name and one of blanks alike. The trimmed text is returned, so " Verbs " is
    // used as "Verbs" from here on.
    static QString requiredName(const QJsonObject& args, const QString& key) {
        const QString name = trimmedText(args, key);
        if (name.isEmpty()) throw ArgumentError(key + QStringLiteral(" is required"));
        return name;
    }

    // The result for operations that have nothing to return; a failure shows as an exception
    // instead, so reaching this means success.
    static QJsonObject statusOk() { return {{QStringLiteral("status"), QStringLiteral("ok")}}; }

    // Like the other runners it takes args by value, so they live in the coroutine's frame across
    // a co_await. The service is only referenced and must outlive the task.
    static QCoro::Task<QJsonObject> runCardsNew(LocalApiService& api, QJsonObject args) {
        co_return co_await api.logicCardsNew(std::move(args));
    }

    static QCoro::Task<QJsonObject> runCardsBatch(LocalApiService& api, QJsonObject args) {
        co_return co_await api.logicCardsNewBatch(std::move(args));
    }

    static QCoro::Task<QJsonObject> runCardsSearch(LocalApiService& api, QJsonObject args) {
        const QString query = LocalApiService::textValue(args, QStringLiteral("query")).value_or(QString());
        // Null and absent both give the default. The tool's description in tools() states the same
        // 50 as plain text, so change the two together.
        const qint64 limit = numberArgument(args, QStringLiteral("limit")).value_or(50);
        const QJsonArray cards =
            co_await api.logicCardsSearch(query, LocalApiService::textValue(args, QStringLiteral("group")), limit);
        co_return QJsonObject{{QStringLiteral("cards"), cards}};
    }

    static QCoro::Task<QJsonObject> runCardsEdit(LocalApiService& api, QJsonObject args) {
        co_await api.logicCardsEdit(std::move(args));
        co_return statusOk();
    }

    static QCoro::Task<QJsonObject> runCardsDelete(LocalApiService& api, QJsonObject args) {
        // The arguments go down whole, and no id is checked here, unlike in runCardsGet.
        co_await api.logicCardsDelete(std::move(args));
        co_return statusOk();
    }

    static QCoro::Task<QJsonObject> runCardsRecord(LocalApiService& api, QJsonObject args) {
        // The numbers are read before the operation starts, so a wrong type fails without a query.
        // The default of 20 is repeated in the description; since and until stay empty when not
        // given, which leaves that side of the range to the operation.
        const qint64 limit = numberArgument(args, QStringLiteral("limit")).value_or(20);
        const auto since = numberArgument(args, QStringLiteral("since"));
        const auto until = numberArgument(args, QStringLiteral("until"));
        const QJsonArray records =
            co_await api.logicCardsRecord(LocalApiService::stringValue(args, QStringLiteral("id")), limit, since, until);
        co_return QJsonObject{{QStringLiteral("records"), records}};
    }

    static QCoro::Task<QJsonObject> runCardsGet(LocalApiService& api, QJsonObject args) {
        const QString id = LocalApiService::stringValue(args, QStringLiteral("id")).value_or(QString());
        // The id is used as given, without trimming, so only a missing or empty one is caught
        // here.
        if (id.isEmpty()) throw ArgumentError(QStringLiteral("id is required"));
        const std::optional<QJsonObject> card = co_await api.logicCardsGet(id);
        // The operation reports an unknown card as no value; here that becomes an exception, so
        // the client gets an error reply rather than an empty card.
        if (!card) throw ArgumentError(QStringLiteral("Card not found: ") + id);
        co_return QJsonObject{{QStringLiteral("card"), *card}};
    }

    static QCoro::Task<QJsonObject> runCardsDue(LocalApiService& api, QJsonObject args) {
        const QJsonArray cards = co_await api.logicCardsDue(LocalApiService::textValue(args, QStringLiteral("group")));
        co_return QJsonObject{{QStringLiteral("cards"), cards}};
    }

    // The arguments are ignored, but the parameter must stay for the function to fit the Runner
    // type.
    static QCoro::Task<QJsonObject> runGroupsList(LocalApiService& api, QJsonObject) {
        const QStringList groups = co_await api.logicGroupsList();
        co_return QJsonObject{{QStringLiteral("groups"), QJsonArray::fromStringList(groups)}};
    }

    static QCoro::Task<QJsonObject> runGroupsNew(LocalApiService& api, QJsonObject args) {
        const QString name = requiredName(args, QStringLiteral("name"));
        const QString uuid = co_await api.logicGroupsNew(name);
        // Returns the trimmed name, which is the one handed to the operation and may differ from
        // what the client sent.
        co_return QJsonObject{{QStringLiteral("uuid"), uuid}, {QStringLiteral("name"), name}};
    }

    static QCoro::Task<QJsonObject> runGroupsDelete(LocalApiService& api, QJsonObject args) {
        // The name is checked before the operation is called, so a blank one throws without
        // touching any group.
        co_await api.logicGroupsDelete(requiredName(args, QStringLiteral("name")));
        co_return statusOk();
    }

    static QCoro::Task<QJsonObject> runGroupsRename(LocalApiService& api, QJsonObject args) {
        // Both names are checked before the rename starts. If both are missing, the error names
        // oldName.
        const QString oldName = requiredName(args, QStringLiteral("oldName"));
        const QString newName = requiredName(args, QStringLiteral("newName"));
        co_await api.logicGroupsRename(oldName, newName);
        co_return statusOk();
    }

    static QCoro::Task<QJsonObject> runGroupsStats(LocalApiService& api, QJsonObject) {
        const QJsonArray groups = co_await api.logicGroupsStats();
        co_return QJsonObject{{QStringLiteral("groups"), groups}};
    }
};

namespace {

// One argument of a tool as shown to clients. It only describes: nothing checks a call against it,
// so the runner has to read and test the same name itself.
struct Property {
    const char* name;
    const char* type;
    const char* hintKey;  // null: the description is fixed
    const char* description;
};

// One entry of the catalogue, joining what tools/list shows with the function that tools/call
// runs.
struct Tool {
    const char* name;
    const char* hintKey;  // null: the description is fixed
    const char* description;
    // Kept as a list for easy reading here; toolCatalogue turns it into a JSON object keyed by
    // name, so names must differ within a tool.
    QList<Property> properties;
    // Null: the schema has no "required" key at all.
    std::optional<QStringList> required;
    // Called without a null test in mcpToolsCall, so each entry needs one.
    Runner run;
};

// The single table behind both tools/list and tools/call. To add a tool, add an entry with a
// unique name, since the lookup takes the first match, and a runner that reads the listed
// arguments. An empty required list is not the same as none: cards_due shows an empty array,
// groups_list leaves the key out.
const QList<Tool>& tools() {
    // Built on first use and never changed afterwards, so mcpToolsCall can keep its iterator while
    // a tool is suspended.
    static const QList<Tool> catalogue = {
        {"cards_new", "cards_new",
         "Create a flashcard. Front: concise question (one concept). Back: detailed answer with examples, code, "
         "lists. Cloze: use {{c1::answer::hint}} / {{c2::answer::hint}} in front only (NOT in back) for multiple "
         "deletions. Math: use $$...$$. Code: use ```code```. Media: <img src=\"...\"> and <audio src=\"...\"> — "
         "auto-downloaded and saved.",
         {{"front", "string", "cards_new.front",
           "Question side. Keep concise (one concept). For cloze cards, use {{c1::answer::hint}} / "
           "{{c2::answer::hint}} in front only for sequential deletions."},
          {"back", "string", "cards_new.back",
           "Answer side. Explanations, code blocks, lists, and math ($$...$$). Use markdown for readability. Do NOT "
           "use cloze markers ({{c1::...}}) in back. Media: <img src=\"...\">, <audio src=\"...\"> — auto-downloaded "
           "and saved."},
          {"group", "string", nullptr, "Group/deck name (optional). Create if not exists."}},
         QStringList{QStringLiteral("front"), QStringLiteral("back")},
         McpTools::runCardsNew},
        {"cards_batch", "cards_batch",
         "Create multiple flashcards in one call. Accepts a cards array and optional default group. Each card can "
         "override group. Back text supports <img> and <audio> HTML tags (auto-downloaded). If no group specified "
         "anywhere, cards go to an auto-named batch_<timestamp> group. Returns IDs of created cards and any per-card "
         "errors. Partial success supported.",
         {{"cards", "array", nullptr,
           "Array of card objects, each with front (required), back, group (optional override)"},
          {"group", "string", nullptr,
           "Default group for all cards (optional). If omitted, auto-creates batch_<timestamp> group."}},
         QStringList{QStringLiteral("cards")},
         McpTools::runCardsBatch},
        {"cards_search", "cards_search",
         "Search cards by keyword. Returns card data including FSRS parameters: state "
         "(0=new/1=learning/2=review/3=relearning), reps, lapses, stability, difficulty, elapsedDays, scheduledDays, "
         "nextReview, lastReview. Use these for analysis: high lapses+difficulty = leeches; elapsedDays > "
         "scheduledDays = overdue; low stability = fragile.",
         {{"query", "string", "cards_search.query",
           "Extract 2-3 specific technical keywords (nouns, proper terms) from the user's natural language question. "
           "Search both front and back text. Prefer domain-specific terms over general words. Ignore stop words and "
           "auxiliary verbs."},
          {"group", "string", nullptr, "Filter by group (optional)"},
          {"limit", "number", nullptr, "Max results (default 50)"}},
         QStringList{QStringLiteral("query")},
         McpTools::runCardsSearch},
        {"cards_edit", "cards_edit",
         "Edit an existing card. Preserve cloze deletions, math notation, code blocks, and media references. Only "
         "change what is asked. front cannot be set to empty.",
         {{"id", "string", nullptr, "Card ID"},
          {"front", "string", nullptr, "New front text (optional)"},
          {"back", "string", nullptr, "New back text (optional)"},
          {"group", "string", nullptr, "New group (optional)"}},
         QStringList{QStringLiteral("id")},
         McpTools::runCardsEdit},
        {"cards_delete", nullptr, "Delete a card by ID", {{"id", "string", nullptr, "Card ID"}},
         QStringList{QStringLiteral("id")}, McpTools::runCardsDelete},
        {"cards_record", "cards_record",
         "Get review records, optionally filtered by card and date range. Returns per record: cardId, rating "
         "(0=again,1=hard,2=good,3=easy), duration (seconds), reviewedAt, intervalBefore, intervalAfter. Plus current "
         "card state: front, back, group, difficulty (FSRS, 1-10), stability (FSRS, days), lapses (total forget "
         "count), reps (total review count), scheduledDays (current FSRS interval). For analysis: compare "
         "intervalAfter vs intervalBefore to see if spacing is growing; high lapses+difficulty identifies leeches; "
         "compare scheduledDays vs elapsedDays from createdAt/lastReview for compliance.",
         {{"id", "string", nullptr, "Card ID (optional; omit for records across all cards)"},
          {"since", "number", nullptr, "Start timestamp (ms, optional)"},
          {"until", "number", nullptr, "End timestamp (ms, optional)"},
          {"limit", "number", nullptr, "Max records (default 20)"}},
         QStringList{},
         McpTools::runCardsRecord},
        {"cards_get", "cards_get",
         "Get a single card by ID with all fields including front, back, group, FSRS state (stability, difficulty, "
         "lapses, reps), and scheduling info (scheduledDays, nextReview). Use when user asks about a specific card.",
         {{"id", "string", nullptr, "Card ID"}},
         QStringList{QStringLiteral("id")},
         McpTools::runCardsGet},
        {"cards_due", "cards_due",
         "Get cards due for review. Optionally filter by group. Returns full card state with FSRS parameters, sorted "
         "by urgency. Use to answer what the user should study today.",
         {{"group", "string", nullptr, "Filter by group (optional)"}},
         QStringList{},
         McpTools::runCardsDue},
        {"groups_list", nullptr, "List all groups/decks", {}, std::nullopt, McpTools::runGroupsList},
        {"groups_new", "groups_new",
         "Create a new group/deck. Use descriptive PascalCase or kebab-case names (e.g. \"Chinese-Vocabulary\", "
         "\"PythonBasics\"). Organize related cards under the same group for focused study.",
         {{"name", "string", nullptr, "Group name"}},
         QStringList{QStringLiteral("name")},
         McpTools::runGroupsNew},
        {"groups_delete", "groups_delete",
         "Soft-delete a group. Cards in the deleted group are moved to Default. Cannot delete the Default group.",
         {{"name", "string", nullptr, "Group name to delete"}},
         QStringList{QStringLiteral("name")},
         McpTools::runGroupsDelete},
        {"groups_rename", "groups_rename",
         "Rename a group/deck. Check existing group names first to avoid conflicts. Cannot rename the Default group.",
         {{"oldName", "string", nullptr, "Current group name"}, {"newName", "string", nullptr, "New group name"}},
         QStringList{QStringLiteral("oldName"), QStringLiteral("newName")},
         McpTools::runGroupsRename},
        {"groups_stats", "groups_stats",
         "Get card statistics per group. Returns: name, total, new, learning, review, relearning, due (due today or "
         "past), overdue (past due). Use to identify overloaded groups and prioritize review.",
         {},
         std::nullopt,
         McpTools::runGroupsStats},
    };
    return catalogue;
}

QString described(const char* hintKey, const char* fallback) {
    const QString text = QString::fromUtf8(fallback);
    if (!hintKey) return text;
    // Asked each time the catalogue is built instead of being stored in the static table, with the
    // built-in text passed along as the fallback.
    return AppSettings::instance().getMcpHint(QString::fromUtf8(hintKey), text);
}

// The items of the "cards" array of a batch.
QJsonObject batchCardSchema() {
    const auto text = [](const char* description) {
        return QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                           {QStringLiteral("description"), QString::fromUtf8(description)}};
    };
    // Only front is listed as required, in line with the description of the "cards" argument; back
    // and group may be left out.
    return {{QStringLiteral("type"), QStringLiteral("object")},
            {QStringLiteral("properties"),
             QJsonObject{{QStringLiteral("front"), text("Question side (required)")},
                         {QStringLiteral("back"), text("Answer side. Supports <img> and <audio> HTML tags.")},
                         {QStringLiteral("group"), text("Group override (optional)")}}},
            {QStringLiteral("required"), QJsonArray{QStringLiteral("front")}}};
}

}  // namespace

// Builds the answer to tools/list anew on each call, in the order of the table.
QJsonArray Mcp::toolCatalogue() {
    QJsonArray out;
    for (const Tool& tool : tools()) {
        QJsonObject properties;
        for (const Property& property : tool.properties) {
            QJsonObject schema{{QStringLiteral("type"), QString::fromUtf8(property.type)},
                               {QStringLiteral("description"), described(property.hintKey, property.description)}};
            // Compared through a view, because == on two char pointers would compare addresses.
            // Any array argument gets the card schema; today that is "cards" of cards_batch alone,
            // so another array would need its own items.
            if (QByteArrayView(property.type) == "array") schema.insert(QStringLiteral("items"), batchCardSchema());
            properties.insert(QString::fromUtf8(property.name), schema);
        }
        QJsonObject inputSchema{{QStringLiteral("type"), QStringLiteral("object")},
                                {QStringLiteral("properties"), properties}};
        // Tests whether a list is there, not whether it has entries, so an empty list still yields
        // "required": [].
        if (tool.required) inputSchema.insert(QStringLiteral("required"), QJsonArray::fromStringList(*tool.required));
        out.append(QJsonObject{{QStringLiteral("name"), QString::fromUtf8(tool.name)},
                               {QStringLiteral("description"), described(tool.hintKey, tool.description)},
                               {QStringLiteral("inputSchema"), inputSchema}});
    }
    return out;
}

// ---- The endpoint ----

QStringList LocalApiService::mcpSessionIds() const { return m_mcpSessions.keys(); }

// Turns the request into a long-lived stream. There is no response object to return: the responder
// moves into the session, which writes the head itself and all that follows.
std::optional<LocalApiResponse> LocalApiService::handleMcpSse(const LocalApiRequest& request,
                                                               LocalApiResponder& responder) {
    if (!responder.connected()) return std::nullopt;
    // Random, so that no other local program can guess a stream and post into it.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The chunked header must stay in step with McpSession::send, which writes the chunk framing
    // by hand. Giving a connection header also keeps writeHead from adding its own.
    const HttpHeaders headers = corsHeaders(request, {
                                                          {"content-type", "text/event-stream"},
                                                          {"cache-control", "no-cache"},
                                                          {"connection", "keep-alive"},
                                                          {"content-encoding", "identity"},
                                                          {"x-accel-buffering", "no"},
                                                          {"transfer-encoding", "chunked"},
                                                      });
    // The map's raw pointer is the owning one, so whoever takes a session out must delete it. This
    // callback does so when the client leaves; endMcpSessions does it otherwise.
    auto* session = new McpSession(id, std::move(responder), headers, [this](McpSession* gone) {
        // The id is read from the session, so the removal has to come before the delete.
        m_mcpSessions.remove(gone->id());
        delete gone;
    });
    // The endpoint event is sent later by a timer, so the session is already in the map when the
    // client learns its id.
    m_mcpSessions.insert(id, session);
    return std::nullopt;
}

void LocalApiService::endMcpSessions() {
    // The map is emptied before the loop, so a lookup during the shutdown finds no session that is
    // about to be deleted, and the loop runs over its own list.
    const QHash<QString, McpSession*> sessions = std::exchange(m_mcpSessions, {});
    for (McpSession* session : sessions) {
        session->close();
        delete session;
    }
}

// Runs one posted message and delivers the reply twice: as an event on the named stream, if there
// is one, and as the body of this HTTP answer. A missing or unknown session_id is no error; the
// event is then simply left out.
QCoro::Task<LocalApiResponse> LocalApiService::handleMcpPost(const LocalApiRequest& request) {
    // A guarded pointer, because the client may close its stream during the co_await below and the
    // session is then deleted; the pointer turns null.
    QPointer<McpSession> session;
    if (const auto id = request.queryValue(QStringLiteral("session_id"))) session = m_mcpSessions.value(*id);
    // The request is only a reference, so what is needed from it is taken before the wait: the
    // session above, and the body as mcpReply's by-value argument.
    const std::optional<QJsonObject> reply = co_await mcpReply(request.body);
    // No reply means a notification: the client gets an empty 202 and nothing goes onto the
    // stream.
    if (!reply) co_return LocalApiResponse{202, {}, {}};
    const QByteArray text = compact(*reply);
    // The session may have ended while the tool ran.
    Mcp::mcpSseSend(session, QByteArrayLiteral("event: message\ndata: ") + text + QByteArrayLiteral("\n\n"));
    co_return LocalApiResponse{200, {{"content-type", "application/json"}}, text};
}

// Gives a reply object for a request, including a faulty one, and nothing for a notification. The
// checks run from the outside in, so an error carries the message's id as soon as one could be
// read.
QCoro::Task<std::optional<QJsonObject>> LocalApiService::mcpReply(QByteArray body) {
    // Wrapped in a list so that any JSON value decodes, not only objects and lists.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson('[' + body + ']', &error);
    // The size test rejects what only the added brackets make valid: an empty body becomes a list
    // of 0 values, and "1,2" a list of 2.
    if (error.error != QJsonParseError::NoError || document.array().size() != 1)
        co_return Mcp::jsonRpcErrorBody({}, kParseError, QStringLiteral("Parse error"));
    const QJsonValue value = document.array().first();
    const QJsonObject message = value.toObject();
    // toObject() gives an empty object for other types, so the type is tested as well. A JSON list
    // of several messages ends here too, as Invalid Request.
    if (!value.isObject() || !message.contains(QStringLiteral("method")))
        co_return Mcp::jsonRpcErrorBody({}, kInvalidRequest, QStringLiteral("Invalid Request"));
    // A notification is acknowledged and otherwise ignored: JSON-RPC never answers one, not
    // even with an error about its method or params.
    if (!message.contains(QStringLiteral("id"))) co_return std::nullopt;
    // An id that is present but null still counts as a request and is answered with null; only a
    // missing key makes a notification.
    const QJsonValue id = Mcp::jsonRpcId(message);
    const QJsonValue method = message.value(QStringLiteral("method"));
    if (!method.isString()) co_return Mcp::jsonRpcErrorBody(id, kInvalidRequest, QStringLiteral("Invalid Request"));
    const QJsonValue params = message.value(QStringLiteral("params"));
    // Named parameters or none are accepted; a list of positional ones is not. Null and absent
    // become an empty object where tools/call needs one.
    if (!params.isObject() && !params.isNull() && !params.isUndefined())
        co_return Mcp::jsonRpcErrorBody(id, kInvalidParams, QStringLiteral("Invalid params"));

    const QString name = method.toString();
    if (name == QLatin1String("initialize")) {
        // The answer is fixed and does not look at the version the client asked for. listChanged
        // is false, so clients are not promised a notice when the tools change.
        co_return Mcp::jsonRpcResultBody(
            id, {{QStringLiteral("protocolVersion"), QString::fromLatin1(Mcp::kProtocolVersion)},
                 {QStringLiteral("capabilities"),
                  QJsonObject{{QStringLiteral("tools"), QJsonObject{{QStringLiteral("listChanged"), false}}}}},
                 {QStringLiteral("serverInfo"),
                  QJsonObject{{QStringLiteral("name"), QStringLiteral("quibbet")},
                              {QStringLiteral("version"), QStringLiteral("1.0.0")}}}});
    }
    if (name == QLatin1String("tools/list"))
        co_return Mcp::jsonRpcResultBody(id, {{QStringLiteral("tools"), Mcp::toolCatalogue()}});
    if (name == QLatin1String("tools/call")) co_return co_await mcpToolsCall(id, params.toObject());
    // Clients drop a session whose pings fail.
    if (name == QLatin1String("ping")) co_return Mcp::jsonRpcResultBody(id, {});
    co_return Mcp::jsonRpcErrorBody(id, kMethodNotFound, QStringLiteral("Method not found: ") + name);
}

// Finds the tool, runs it and wraps its result or its exception as a reply. Both parameters are
// taken by value because they are used again after a wait.
QCoro::Task<QJsonObject> LocalApiService::mcpToolsCall(QJsonValue id, QJsonObject params) {
    const QJsonValue nameValue = params.value(QStringLiteral("name"));
    const QJsonValue arguments = params.value(QStringLiteral("arguments"));
    const bool nameValid = nameValue.isString() || nameValue.isNull() || nameValue.isUndefined();
    const bool argumentsValid = arguments.isObject() || arguments.isNull() || arguments.isUndefined();
    if (!nameValid || !argumentsValid)
        co_return Mcp::jsonRpcErrorBody(id, kInvalidParams, QStringLiteral("Invalid params"));
    const QString name = nameValue.isString() ? nameValue.toString() : QStringLiteral("null");
    // Logged before the lookup, so calls to unknown tools are recorded as well; the arguments are
    // not part of the line.
    co_await log(QStringLiteral("MCP tool call: ") + name);

    const QList<Tool>& catalogue = tools();
    const auto tool = std::find_if(catalogue.begin(), catalogue.end(), [&](const Tool& t) {
        return nameValue.isString() && name == QLatin1String(t.name);
    });
    if (tool == catalogue.end())
        co_return Mcp::jsonRpcErrorBody(id, kMethodNotFound, QStringLiteral("Tool not found: ") + name);

    std::optional<QJsonObject> result;
    std::exception_ptr failure;
    // Runners report bad arguments and failed operations alike by throwing. Catching here keeps
    // the exception from leaving through handleMcpPost, where the client would lose the reply that
    // carries its id.
    try {
        result = co_await tool->run(*this, arguments.toObject());
    } catch (...) {
        failure = std::current_exception();
    }
    // Returning here also guarantees that result holds a value below. The failure text reaches the
    // client under the internal error code, even for a bad argument.
    if (failure) co_return Mcp::jsonRpcErrorBody(id, kInternalError, errorText(failure));
    // The result object travels as text inside the reply, so the client parses it a second time:
    // statusOk arrives as a string holding {"status":"ok"}.
    const QJsonObject content{{QStringLiteral("type"), QStringLiteral("text")},
                              {QStringLiteral("text"), QString::fromUtf8(compact(*result))}};
    co_return Mcp::jsonRpcResultBody(id, {{QStringLiteral("content"), QJsonArray{content}}});
}
