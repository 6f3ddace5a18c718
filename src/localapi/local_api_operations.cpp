// The card and group operations behind the REST routes and the MCP tools.

#include <QDateTime>
#include <QHash>
#include <QJsonDocument>
#include <QJsonValue>

#include "l10n/app_localizations.h"
#include "l10n/count_text.h"
#include "localapi/local_api_media.h"
#include "localapi/local_api_service.h"
#include "models/app_settings.h"
#include "models/flash_card.h"
#include "models/review_log.h"
#include "services/activity_log.h"
#include "storage/database_service.h"
#include "storage/media_service.h"
#include "sync/sync_service.h"
#include "utils/card_text_limit.h"
#include "utils/clock.h"
#include "utils/errors.h"
#include "utils/navigator_key.h"
#include "utils/number_format.h"
#include "utils/off_main_thread.h"

namespace {

// Counted in UTF-16 units, as QString::size() counts. The "..." that shortened() adds comes on
// top, so a shortened front is at most 63 units before it is quoted and escaped.
constexpr qsizetype kLoggedFrontLength = 60;

// A text in an activity line, on one line: CR and LF written as \r and \n, so that no
// caller's text can start a line of its own in the log file.
QString oneLine(QString text) {
    // The escaping is meant for reading, not for turning back: a backslash already in the text
    // stays as it is, so a typed \n and a real line break look the same in the log. Running it
    // twice changes nothing, because no CR or LF is left after the first pass.
    text.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return text;
}

// The quotes make an empty text, or spaces at either end, visible in the log line.
QString quoted(const QString& text) { return QLatin1Char('"') + oneLine(text) + QLatin1Char('"'); }

// Prints without quotes, so an absent value and the text "null" give the same log entry.
QString orNull(const std::optional<QString>& text) { return text ? oneLine(*text) : QStringLiteral("null"); }

QString orNull(const std::optional<qint64>& value) {
    return value ? QString::number(*value) : QStringLiteral("null");
}

// Keeps texts of up to 60 units whole. One of 61 units becomes its first 60 and "...", or its
// first 59 if the cut would fall inside a surrogate pair.
QString shortened(const QString& text) {
    if (text.size() <= kLoggedFrontLength) return text;
    qsizetype cut = kLoggedFrontLength;
    // Never half a surrogate pair.
    if (text.at(cut - 1).isHighSurrogate()) --cut;
    return text.left(cut) + QStringLiteral("...");
}

// Wraps the sync request so that its task can be dropped. requestSyncAfterWrite() does not await
// it, so an exception leaving this coroutine would reach no caller; those derived from
// std::exception end in the debug output instead.
QCoro::Task<void> requestSyncQuietly() {
    try {
        co_await SyncService::instance().requestSync(SyncReason::dataChange);
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[LocalApi] sync request failed: ") + errorText(e);
    }
}

}  // namespace

// `line` is taken by value so that it lives in the coroutine frame for as long as the write is
// suspended.
QCoro::Task<void> McpFileLogger::log(QString line) { co_await CloudLogger::instance().logMcp(std::move(line)); }

// One logger for the whole process, created on the first call; initialising a function-local
// static is thread-safe.
McpFileLogger& LocalApiService::mcpLogger() {
    static McpFileLogger logger;
    return logger;
}

// Stamps the line with local time and escapes the whole text once more. Callers have already
// escaped the values they put in, and the second pass leaves those unchanged.
QCoro::Task<void> LocalApiService::log(QString text) {
    co_await mcpLogger().log(QLatin1Char('[') + timestamp() + QStringLiteral("] ") + oneLine(text));
}

// ---- Value helpers ----

std::optional<QString> LocalApiService::stringValue(const QJsonObject& args, const QString& key) {
    // The lenient reader, used for card ids: a value that is not a string, such as a number, is
    // turned into text rather than refused. A missing key and a JSON null both give nullopt.
    const QJsonValue value = args.value(key);
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    return NumberFormat::jsonValueText(value);
}

// The strict reader, used for fronts, backs and group names: a value that is not a string throws
// instead of being converted. A null counts as missing, so callers that must tell the two apart
// have to ask args.contains() themselves.
std::optional<QString> LocalApiService::textValue(const QJsonObject& args, const QString& key) {
    const QJsonValue value = args.value(key);
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    if (!value.isString()) throw TypeError(key + QStringLiteral(" must be a string"));
    QString text = value.toString();
    // A NUL cuts the text short in some readers and is never meant.
    if (text.contains(QChar(u'\0'))) throw TypeError(key + QStringLiteral(" must not contain NUL characters"));
    return text;
}

// Turns a request body into the arguments of an operation. Both ways of failing, text that does
// not parse and JSON that is not an object, throw TypeError with a message of their own.
QJsonObject LocalApiService::jsonBody(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        throw TypeError(QStringLiteral("Invalid JSON body: %1 at offset %2").arg(error.errorString()).arg(error.offset));
    // An array such as [1] parses without error, so the parse check alone would let it through and
    // object() would then return an empty object.
    if (!document.isObject()) throw TypeError(QStringLiteral("Request body must be a JSON object"));
    return document.object();
}

// Local time without a zone offset, and with three digits of milliseconds. For example, 0 gives
// 1970-01-01T00:00:00.000 where local time is UTC, and 1970-01-01T01:00:00.000 where it was one
// hour ahead.
QString LocalApiService::isoTime(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
}

// The clock counts milliseconds, so there are never microseconds to print.
QString LocalApiService::timestamp() { return isoTime(Clock::nowMs()); }

// Looks up the group name itself. Code that runs off the main thread uses the overload below, with
// a name fetched beforehand.
QJsonObject LocalApiService::dueCardObject(const FlashCard& card) {
    return dueCardObject(card, DatabaseService::groupNameFor(card.groupId()));
}

// Reads nothing but its arguments, which lets logicCardsSearch() reach it from the pool. For a
// card without a last review the key "lastReview" is still there, holding a JSON null.
QJsonObject LocalApiService::dueCardObject(const FlashCard& card, const QString& groupName) {
    return {
        {QStringLiteral("id"), card.id()},
        {QStringLiteral("front"), card.front()},
        {QStringLiteral("back"), card.back()},
        {QStringLiteral("group"), groupName},
        {QStringLiteral("state"), card.state()},
        {QStringLiteral("reps"), card.reps()},
        {QStringLiteral("lapses"), card.lapses()},
        {QStringLiteral("stability"), card.stability()},
        {QStringLiteral("difficulty"), card.difficulty()},
        {QStringLiteral("elapsedDays"), card.elapsedDays()},
        {QStringLiteral("scheduledDays"), card.scheduledDays()},
        {QStringLiteral("nextReview"), isoTime(card.nextReview())},
        {QStringLiteral("lastReview"), card.lastReview() ? QJsonValue(isoTime(*card.lastReview())) : QJsonValue()},
    };
}

QJsonObject LocalApiService::cardObject(const FlashCard& card) {
    return cardObject(card, DatabaseService::groupNameFor(card.groupId()));
}

// Extends the due-card object, so a field added there also shows up in the answers of cards_get
// and cards_search.
QJsonObject LocalApiService::cardObject(const FlashCard& card, const QString& groupName) {
    QJsonObject object = dueCardObject(card, groupName);
    object.insert(QStringLiteral("createdAt"), isoTime(card.createdAt()));
    object.insert(QStringLiteral("updatedAt"), isoTime(card.updatedAt()));
    return object;
}

// ---- Side effects of card writes ----

QCoro::Task<LocalApiService::BackIntake> LocalApiService::intakeBack(QString back, QDeadlineTimer budget) {
    // The fences are balanced first because processBackMedia() expects that of its callers.
    // `budget` is a point in time, not a duration, so several intakes given the same one share
    // what is left of it.
    LocalApiMedia::MediaProcessResult result =
        co_await LocalApiMedia::processBackMedia(LocalApiMedia::balanceCodeFences(back), budget);
    // The failed image addresses travel with the text so that the caller can hand them to the save
    // in an ImagePass.
    co_return BackIntake{std::move(result.text), std::move(result.warnings), std::move(result.failedImages)};
}

// Called after the database write has been awaited, so a write that throws requests no sync.
void LocalApiService::requestSyncAfterWrite() {
    if (!AppSettings::instance().autoSyncEnabled()) return;
    // Not waited for: a run can take minutes and clients retry (and duplicate) long requests.
    requestSyncQuietly();
}

// Callers pass 1 or more: logicCardsNew() passes 1, and logicCardsNewBatch() calls only when at
// least one card was saved.
void LocalApiService::showCardsSaved(qsizetype count) {
    if (!m_successMessage) return;
    // AppLocalizations::of() is called only while the navigator has a current state; without one
    // the fixed English texts are used.
    const bool localized = m_navigatorKey && m_navigatorKey->currentState();
    QString text;
    if (count == 1) {
        text = localized ? AppLocalizations::of().cardAdded() : QStringLiteral("Card added");
    } else {
        text = localized ? countText(AppLocalizations::of(), L10nKey::cardsAdded, count)
                         : QString::number(count) + QStringLiteral(" cards added");
    }
    m_successMessage(text);
}

// ---- Cards ----

QCoro::Task<QJsonObject> LocalApiService::logicCardsNew(QJsonObject args) {
    // A missing, null or blank front ends up as an empty string here, so the single isEmpty()
    // check below covers all three.
    const QString front = textValue(args, QStringLiteral("front")).value_or(QString()).trimmed();
    // Logged before the required and length checks, so a call refused by those still leaves a
    // line. The front is shortened before it is escaped, which keeps the cut from splitting an
    // escape sequence.
    co_await log(QStringLiteral("cards_new: front=") + quoted(shortened(front)));
    const QString back = textValue(args, QStringLiteral("back")).value_or(QString());
    if (front.isEmpty()) throw ArgumentError(QStringLiteral("front is required"));
    checkCardSide(QStringLiteral("front"), front);
    checkCardSide(QStringLiteral("back"), back);
    // The default name stands in only for a missing or null group.
    const QString group =
        textValue(args, QStringLiteral("group")).value_or(DatabaseService::kDefaultGroupName).trimmed();
    // One download budget for the intake and the save together, so the answer comes in time
    // for clients that give up (and retry, duplicating the card) after a minute.
    const QDeadlineTimer budget = MediaService::instance().imageDeadline();
    // Awaited only after the checks on both sides, so a card that is refused for its input costs
    // no download.
    BackIntake intake = co_await intakeBack(back, budget);
    // Checked a second time because the intake rewrites the text: HTML becomes card text and media
    // become references, so the length that passed before says nothing about the result.
    checkCardSide(QStringLiteral("back"), intake.back);
    // Resolved after the last check that can refuse the text, so a refused card never gets as far
    // as its group.
    const QString groupId = co_await DatabaseService::resolveGroupUuid(group);
    const FlashCard card({.front = front, .back = intake.back, .groupId = groupId});
    // The save gets the same deadline, not a fresh one, along with the addresses that already
    // failed during the intake.
    co_await DatabaseService::addCard(card, ImagePass(budget, intake.failedImages));
    requestSyncAfterWrite();
    showCardsSaved(1);
    // The id comes from the card object built above. "warnings" is added only when there are some,
    // so clients must treat the key as optional.
    QJsonObject result{{QStringLiteral("status"), QStringLiteral("ok")}, {QStringLiteral("id"), card.id()}};
    if (!intake.warnings.isEmpty()) result.insert(QStringLiteral("warnings"), QJsonArray::fromStringList(intake.warnings));
    co_return result;
}

QCoro::Task<QJsonObject> LocalApiService::logicCardsNewBatch(QJsonObject args) {
    // Without a usable array the whole request fails; problems with single entries are instead
    // collected in `errors` below.
    const QJsonValue cardsValue = args.value(QStringLiteral("cards"));
    if (!cardsValue.isArray() || cardsValue.toArray().isEmpty())
        throw ArgumentError(QStringLiteral("cards array is required and must not be empty"));
    const QJsonArray entries = cardsValue.toArray();
    const auto groupValue = textValue(args, QStringLiteral("group"));
    // A batch without a group gets one named after the current time, such as batch_1700000000000.
    // It is computed once, before the loop, so all entries that name no group land in the same
    // one.
    const QString defaultGroup =
        groupValue ? groupValue->trimmed() : QStringLiteral("batch_") + QString::number(Clock::nowMs());
    co_await log(QStringLiteral("cards_batch: count=") + QString::number(entries.size()) + QStringLiteral(", group=") +
                  oneLine(defaultGroup));

    QJsonArray ids;
    QJsonArray errors;
    // One deadline for the whole batch: slow downloads for early cards leave less time for the
    // later ones.
    const QDeadlineTimer budget = MediaService::instance().imageDeadline();
    for (qsizetype index = 0; index < entries.size(); ++index) {
        // The index is the entry's place in the request. Clients need it because `ids` lists saved
        // cards only: if the second of three cards is refused for its length, `ids` has two
        // elements and the error carries index 1.
        const auto addError = [&errors, index](const QString& text) {
            errors.append(QJsonObject{{QStringLiteral("index"), qint64(index)}, {QStringLiteral("error"), text}});
        };
        if (!entries.at(index).isObject()) {
            addError(QStringLiteral("invalid card entry"));
            continue;
        }
        const QJsonObject entry = entries.at(index).toObject();
        const QString front = textValue(entry, QStringLiteral("front")).value_or(QString()).trimmed();
        if (front.isEmpty()) {
            addError(QStringLiteral("front is required"));
            continue;
        }
        std::exception_ptr failure;
        // A failure in this block costs only this card. The order matches logicCardsNew(): check
        // the input, take in the media, check the new back, resolve the group, save.
        try {
            const QString back = textValue(entry, QStringLiteral("back")).value_or(QString());
            const QString group = textValue(entry, QStringLiteral("group")).value_or(defaultGroup).trimmed();
            checkCardSide(QStringLiteral("front"), front);
            checkCardSide(QStringLiteral("back"), back);
            const BackIntake intake = co_await intakeBack(back, budget);
            checkCardSide(QStringLiteral("back"), intake.back);
            const QString groupId = co_await DatabaseService::resolveGroupUuid(group);
            const FlashCard card({.front = front, .back = intake.back, .groupId = groupId});
            co_await DatabaseService::addCard(card, ImagePass(budget, intake.failedImages));
            // Appended only after addCard() has returned, so a card whose save threw is not
            // reported as saved.
            ids.append(card.id());
        } catch (...) {
            // Catches exceptions of any type, including those not derived from std::exception, and
            // keeps them for errorText().
            failure = std::current_exception();
        }
        if (failure) addError(errorText(failure));
    }
    // One sync request and one message for the batch, not one per card, and neither when nothing
    // was saved.
    if (!ids.isEmpty()) {
        requestSyncAfterWrite();
        showCardsSaved(ids.size());
    }
    // "count" is the number of cards saved, not the number of entries sent.
    co_return QJsonObject{
        {QStringLiteral("ids"), ids}, {QStringLiteral("errors"), errors}, {QStringLiteral("count"), qint64(ids.size())}};
}

QCoro::Task<QJsonArray> LocalApiService::logicCardsSearch(QString query, std::optional<QString> group, qint64 limit) {
    co_await log(QStringLiteral("cards_search: query=") + quoted(query) + QStringLiteral(", group=") + orNull(group) +
                  QStringLiteral(", limit=") + QString::number(limit));
    // searchCards() gets a plain string, so an absent group and an empty one look the same to it.
    const QList<FlashCard> cards = co_await DatabaseService::searchCards(query, group.value_or(QString()), limit);
    // The group names here, where the groups live; the objects, local times above all, on the
    // pool, so that many searches at once do not hold up the window.
    QStringList groupNames;
    groupNames.reserve(cards.size());
    // Exactly one name per card in the same order, since the lambda below pairs the two lists by
    // index.
    for (const FlashCard& card : cards) groupNames.append(DatabaseService::groupNameFor(card.groupId()));
    // Both lists are captured by value, so the pool works on its own copies; with Qt's implicit
    // sharing that copies no card data.
    co_return co_await offMainThread([cards, groupNames] {
        QJsonArray out;
        // The overload that takes the name is needed here: the other one would call
        // DatabaseService from the pool thread.
        for (qsizetype i = 0; i < cards.size(); ++i) out.append(cardObject(cards.at(i), groupNames.at(i)));
        return out;
    });
}

QCoro::Task<void> LocalApiService::logicCardsEdit(QJsonObject args) {
    const QString id = stringValue(args, QStringLiteral("id")).value_or(QString());
    co_await log(QStringLiteral("cards_edit: id=") + oneLine(id));
    if (id.isEmpty()) throw ArgumentError(QStringLiteral("id is required"));
    // This copy serves twice: it is the base for the changed card, and updateCard() receives it as
    // the state the edit started from.
    const std::optional<FlashCard> card = co_await DatabaseService::getCard(id);
    if (!card) throw NotFoundError(QStringLiteral("Card not found: ") + id);

    // Every field is checked before the intake downloads anything.
    const auto back = textValue(args, QStringLiteral("back"));
    const auto group = textValue(args, QStringLiteral("group"));
    std::optional<QString> front;
    // contains() separates a missing front from an empty one. Without the key the front stays
    // unset; with null or a blank string the edit is refused. A null back or group, by contrast,
    // counts as not given.
    if (args.contains(QStringLiteral("front"))) {
        front = textValue(args, QStringLiteral("front")).value_or(QString()).trimmed();
        if (front->isEmpty()) throw ArgumentError(QStringLiteral("front cannot be empty"));
        checkCardSide(QStringLiteral("front"), *front);
    }
    if (back) checkCardSide(QStringLiteral("back"), *back);
    FlashCard::Changes changes;
    changes.front = front;
    const QDeadlineTimer budget = MediaService::instance().imageDeadline();
    // Starts without failed addresses and stays so when the edit has no back, because then no
    // intake runs.
    ImagePass images(budget);
    if (back) {
        BackIntake intake = co_await intakeBack(*back, budget);
        // As for new cards, the converted text needs its own length check.
        checkCardSide(QStringLiteral("back"), intake.back);
        changes.back = std::move(intake.back);
        images.failed = std::move(intake.failedImages);
    }
    if (group) changes.groupId = co_await DatabaseService::resolveGroupUuid(*group);
    // Against the copy read above: a rating stored meanwhile keeps its schedule.
    co_await DatabaseService::updateCard(card->copyWith(changes), *card, std::move(images));
    requestSyncAfterWrite();
}

QCoro::Task<void> LocalApiService::logicCardsDelete(QJsonObject args) {
    const QString id = stringValue(args, QStringLiteral("id")).value_or(QString());
    co_await log(QStringLiteral("cards_delete: id=") + oneLine(id));
    if (id.isEmpty()) throw ArgumentError(QStringLiteral("id is required"));
    // No lookup comes first, unlike in logicCardsEdit(), so what happens with an unknown id is up
    // to deleteCard().
    co_await DatabaseService::deleteCard(id);
    requestSyncAfterWrite();
}

QCoro::Task<QJsonArray> LocalApiService::logicCardsRecord(std::optional<QString> cardId, qint64 limit,
                                                           std::optional<qint64> since, std::optional<qint64> until) {
    co_await log(QStringLiteral("cards_record: id=") + orNull(cardId) + QStringLiteral(", limit=") +
                  QString::number(limit) + QStringLiteral(", since=") + orNull(since) + QStringLiteral(", until=") +
                  orNull(until));
    const QList<ReviewLog> logs = co_await DatabaseService::getCardRecord(cardId, CardRecordFilter{.since = since, .until = until, .limit = limit});
    // Each card is fetched once per call however many reviews it has: 50 logs of one card need one
    // getCard(). Ids without a card are stored as nullopt, so contains() is true for them too and
    // they are not looked up again.
    QHash<QString, std::optional<FlashCard>> cards;
    QJsonArray out;
    // Inside the loop `log` is the review and hides the log() method.
    for (const ReviewLog& log : logs) {
        if (!cards.contains(log.cardId())) cards.insert(log.cardId(), co_await DatabaseService::getCard(log.cardId()));
        QJsonObject record{
            {QStringLiteral("cardId"), log.cardId()},
            {QStringLiteral("rating"), log.rating()},
            {QStringLiteral("duration"), log.duration()},
            {QStringLiteral("reviewedAt"), isoTime(log.reviewedAt())},
            {QStringLiteral("intervalBefore"), log.intervalBefore()},
            {QStringLiteral("intervalAfter"), log.intervalAfter()},
        };
        // These fields show the card as it is now, not as it was at the time of the review. When
        // the card no longer exists, the record keeps only the fields of the review itself, so
        // clients must expect these keys to be absent.
        if (const std::optional<FlashCard>& card = cards.value(log.cardId())) {
            record.insert(QStringLiteral("front"), card->front());
            record.insert(QStringLiteral("back"), card->back());
            record.insert(QStringLiteral("group"), DatabaseService::groupNameFor(card->groupId()));
            record.insert(QStringLiteral("difficulty"), card->difficulty());
            record.insert(QStringLiteral("stability"), card->stability());
            record.insert(QStringLiteral("lapses"), card->lapses());
            record.insert(QStringLiteral("reps"), card->reps());
            record.insert(QStringLiteral("scheduledDays"), card->scheduledDays());
        }
        out.append(record);
    }
    co_return out;
}

QCoro::Task<std::optional<QJsonObject>> LocalApiService::logicCardsGet(QString id) {
    co_await log(QStringLiteral("cards_get: id=") + oneLine(id));
    const std::optional<FlashCard> card = co_await DatabaseService::getCard(id);
    // A deleted card stays in the store until it is synced away; to callers it is gone.
    if (!card || card->deletedAt()) co_return std::nullopt;
    // Reached only for a card that exists and is not deleted; both other cases give nullopt, which
    // callers cannot tell apart.
    co_return cardObject(*card);
}

QCoro::Task<QJsonArray> LocalApiService::logicCardsDue(std::optional<QString> group) {
    co_await log(QStringLiteral("cards_due: group=") + orNull(group));
    QJsonArray out;
    // Uses the shorter object, without createdAt and updatedAt.
    for (const FlashCard& card : co_await DatabaseService::getDueCards(group)) out.append(dueCardObject(card));
    co_return out;
}

// ---- Groups ----

QCoro::Task<QStringList> LocalApiService::logicGroupsList() {
    co_await log(QStringLiteral("groups_list"));
    co_return DatabaseService::getGroups();
}

QCoro::Task<QString> LocalApiService::logicGroupsNew(QString name) {
    co_await log(QStringLiteral("groups_new: name=") + quoted(name));
    // The result is the group's id, not its name.
    co_return co_await DatabaseService::resolveGroupUuid(name);
}

QCoro::Task<void> LocalApiService::logicGroupsDelete(QString name) {
    co_await log(QStringLiteral("groups_delete: name=") + quoted(name));
    // Tested before the lookup, so the default group gets its own message. The comparison is
    // exact, including upper and lower case.
    if (name == DatabaseService::kDefaultGroupName) throw ArgumentError(QStringLiteral("Cannot delete default group"));
    if (!DatabaseService::getGroups().contains(name)) throw NotFoundError(QStringLiteral("Group not found: ") + name);
    co_await DatabaseService::deleteGroup(name);
}

QCoro::Task<void> LocalApiService::logicGroupsRename(QString oldName, QString newName) {
    co_await log(QStringLiteral("groups_rename: old=") + quoted(oldName) + QStringLiteral(", new=") + quoted(newName));
    if (oldName == DatabaseService::kDefaultGroupName)
        throw ArgumentError(QStringLiteral("Cannot rename default group"));
    // Only the new name is trimmed: " A " is stored as "A". The old name has to match an existing
    // group exactly as it was given.
    if (newName.trimmed().isEmpty()) throw ArgumentError(QStringLiteral("New name is required"));
    if (!DatabaseService::getGroups().contains(oldName))
        throw NotFoundError(QStringLiteral("Group not found: ") + oldName);
    co_await DatabaseService::renameGroup(oldName, newName.trimmed());
}

QCoro::Task<QJsonArray> LocalApiService::logicGroupsStats() {
    co_await log(QStringLiteral("groups_stats"));
    const QList<FlashCard> cards = co_await DatabaseService::getAllCards();
    // Read after the wait for the cards; nothing below suspends, so names and counts are put
    // together in one go.
    const QStringList names = DatabaseService::getGroups();
    // Taken once, so all cards are measured against the same moment.
    const qint64 now = Clock::nowMs();
    // The position in this array is the card's state number: state 2 is counted under "review".
    // The order must stay in step with Counts::states.
    static const QString kStateKeys[] = {QStringLiteral("new"), QStringLiteral("learning"), QStringLiteral("review"),
                                         QStringLiteral("relearning")};
    struct Counts {
        qint64 total = 0, due = 0, overdue = 0;
        qint64 states[4] = {0, 0, 0, 0};
    };
    QHash<QString, Counts> counts;
    // Every group gets an entry up front, so one without cards is reported with zeros.
    for (const QString& name : names) counts.insert(name, {});
    for (const FlashCard& card : cards) {
        const auto it = counts.find(DatabaseService::groupNameFor(card.groupId()));
        // A card whose group name is not in the list is left out of all counts; find() does not
        // add a group for it.
        if (it == counts.end()) continue;
        ++it->total;
        // The range check guards the array index. A card with another state still counts in the
        // total, so the four state counts can add up to less than "total".
        if (card.state() >= 0 && card.state() < 4) ++it->states[card.state()];
        // "due" includes the overdue cards; the two differ only for a card due at this very
        // millisecond. With now = 1000, a nextReview of 1000 is due but not overdue, while 999 is
        // both.
        if (card.nextReview() <= now) ++it->due;
        if (card.nextReview() < now) ++it->overdue;
    }
    QJsonArray out;
    // Walks the names rather than the hash, which has no fixed order, so the answer keeps the
    // order of getGroups().
    for (const QString& name : names) {
        // Every name was inserted above, so operator[] finds the entry and adds none.
        const Counts& c = counts[name];
        QJsonObject object{{QStringLiteral("name"), name},
                           {QStringLiteral("total"), c.total},
                           {QStringLiteral("due"), c.due},
                           {QStringLiteral("overdue"), c.overdue}};
        for (int state = 0; state < 4; ++state) object.insert(kStateKeys[state], c.states[state]);
        out.append(object);
    }
    co_return out;
}
