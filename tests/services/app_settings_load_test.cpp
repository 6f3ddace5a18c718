/*
 * Checks how stored settings text turns into the values AppSettings holds, and what loading writes
 * back to the table. A table-driven test replaces the settings rows, loads them the way opening a
 * profile does, and looks at memory, notifiers and table. Two smaller tests cover reopening the
 * database and the force flag of init. The last test fetches hints over HTTP from a small local
 * server with prepared replies, and needs no database.
 */
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

#include "models/app_settings.h"
#include "services/app_settings_service.h"
#include "services/auth_service.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/temp_home.h"
#include "utils/api_client_factory.h"

using test_support::await;

namespace {

using Rows = QList<QPair<QString, QVariant>>;  // key and stored text (a null QVariant: NULL)

QList<double> defaults() { return AppSettings::defaultFsrsWeights(); }

// Joins the elements as they are, so a caller decides whether one is a JSON number, a quoted text
// or something invalid.
QString weightsJson(QList<QString> elements) { return "[" + elements.join(",") + "]"; }

QList<QString> defaultWeightTexts() {
    QList<QString> texts;
    // Seventeen significant digits bring a double back exactly, so the tests can compare weights
    // with plain equality.
    for (double w : defaults()) texts.append(QString::number(w, 'g', 17));
    return texts;
}

// AppSettings is a singleton that outlives each test. It is reset before the database opens, since
// opening already loads stored settings into it, and again after closing.
class AppSettingsLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppSettings::instance().resetForTesting();
        await(DatabaseService::init("00000000"));
    }
    void TearDown() override {
        await(DatabaseService::close());
        AppSettings::instance().resetForTesting();
    }

    // The profile's settings table as key -> stored text.
    QHash<QString, QVariant> table() {
        return await(DatabaseService::run([](SqliteDatabase& db) {
            QHash<QString, QVariant> out;
            for (const auto& row : db.query("SELECT key, value FROM settings"))
                out.insert(row.value("key").toString(), row.value("value"));
            return out;
        }));
    }

    // Replaces the settings table with rows and loads them as opening a profile does.
    void loadRows(const Rows& rows) {
        await(DatabaseService::run([rows](SqliteDatabase& db) {
            db.execute("DELETE FROM settings");
            for (const auto& [key, text] : rows)
                db.execute("INSERT INTO settings (key, value) VALUES (?, ?)", {key, text});
        }));
        await(DatabaseService::loadSettingsFromDatabase());
        await(AppSettingsService::init(true));
    }

    TempHome home;
};

// The first-run test looks only at these keys and ignores other rows in the table, so a new
// setting has to be added here to be noticed by it.
const QStringList kSettingKeys = {
    "fsrs_request_retention", "fsrs_maximum_interval", "fsrs_new_cards_per_day", "fsrs_max_reviews_per_day",
    "fsrs_fuzz_enabled", "fsrs_learning_steps", "fsrs_leech_threshold", "fsrs_leech_action", "fsrs_load_balance",
    "fsrs_weights", "colorful_mode", "auto_backup_enabled", "auto_backup_default_applied", "auto_sync_enabled",
    "tts_read_range", "tts_listen_read_range", "tts_auto_read", "tts_listen_mode", "review_font_size",
    "ranking_enabled", "ranking_nickname", "ranking_last_upload_date", "ranking_last_uploaded_nickname",
    "reminder_enabled", "reminder_days", "reminder_time", "extension_enabled", "mcp_enabled", "local_api_enabled",
    "api_port"};

}  // namespace

TEST_F(AppSettingsLoadTest, NewProfileGetsExactlyTheFirstRunRows) {
    const QHash<QString, QVariant> rows = table();
    QHash<QString, QVariant> settingRows;
    for (const QString& key : kSettingKeys)
        if (rows.contains(key)) settingRows.insert(key, rows.value(key));

    // The weights are taken out and compared as numbers, because their text form may vary; the
    // remaining rows must match as exact text.
    EXPECT_EQ(AppSettings::normalizeWeights(DatabaseService::decodeSettingValue(settingRows.take("fsrs_weights"))),
              defaults());
    const QHash<QString, QVariant> expected = {
        {"auto_backup_enabled", "false"}, {"auto_backup_default_applied", "true"}, {"ranking_enabled", "true"},
        {"ranking_nickname", "quibbet"},  {"reminder_enabled", "true"},           {"reminder_days", "0,1,2,3,4,5,6"},
        {"reminder_time", "20:00"}};
    EXPECT_EQ(settingRows, expected);
    EXPECT_FALSE(AppSettings::instance().autoBackupEnabled());
}

TEST_F(AppSettingsLoadTest, LoadRules) {
    QList<QString> twenty = defaultWeightTexts();
    twenty.removeLast();
    QList<QString> letters = defaultWeightTexts();
    // The quotes are part of the element, so the list holds a JSON string at position 4 and stays
    // valid JSON.
    letters[4] = "\"abc\"";
    QList<QString> numericTexts;
    for (const QString& t : defaultWeightTexts()) numericTexts.append("\"" + t + "\"");
    // One value differs from the defaults, so a load that merely fell back to them would not pass.
    numericTexts[0] = "\"0.5\"";
    QList<double> numericExpected = defaults();
    numericExpected[0] = 0.5;
    QList<QString> zeroW20 = defaultWeightTexts();
    // Index 20 is the last of the 21 weights. Zero is a valid number, yet the whole list is
    // expected to be replaced by the defaults.
    zeroW20[20] = "0";
    QList<QString> nan = defaultWeightTexts();
    // Written as a quoted text because JSON has no literal for NaN.
    nan[7] = "\"NaN\"";

    AppSettings& s = AppSettings::instance();
    // Builds a check to run later, so the expected list and the flag are copied into it; the
    // arguments are gone by then. With the flag set, the table must hold the defaults too, meaning
    // the bad row was overwritten and not just ignored.
    auto weightsAre = [&](QList<double> expected, bool storedDefaults) {
        return [&s, expected, storedDefaults] {
            EXPECT_EQ(s.fsrsWeights(), expected);
            if (storedDefaults) {
                EXPECT_EQ(AppSettings::normalizeWeights(*DatabaseService::getSettingValue("fsrs_weights")), defaults());
            }
        };
    };
    const QDateTime uploaded(QDate(2024, 1, 2), QTime(3, 4, 5));

    // The optional preparation runs before the rows are replaced, the check after they are loaded.
    struct Row {
        const char* name;
        Rows rows;
        std::function<void()> check;
        std::function<void()> before = {};
    };
    const Row cases[] = {
        {"20 weights", {{"fsrs_weights", weightsJson(twenty)}}, weightsAre(defaults(), true)},
        {"a weight of letters", {{"fsrs_weights", weightsJson(letters)}}, weightsAre(defaults(), true)},
        {"21 numeric texts",
         {{"fsrs_weights", weightsJson(numericTexts)}},
         [&] {
             EXPECT_EQ(s.fsrsWeights(), numericExpected);
             // Memory gets numbers, but the row stays as it was, 21 texts with "0.5" still first.
             // An acceptable list is not rewritten.
             EXPECT_EQ(DatabaseService::getSettingValue("fsrs_weights")->toList().size(), 21);
             EXPECT_EQ(DatabaseService::getSettingValue("fsrs_weights")->toList()[0], QVariant("0.5"));
         }},
        {"w20 = 0", {{"fsrs_weights", weightsJson(zeroW20)}}, weightsAre(defaults(), true)},
        {"NaN weight", {{"fsrs_weights", weightsJson(nan)}}, weightsAre(defaults(), true)},
        {"weights not a list", {{"fsrs_weights", "oops"}}, weightsAre(defaults(), true)},
        {"leech action 5", {{"fsrs_leech_action", "5"}}, [&] { EXPECT_EQ(s.leechAction(), LeechAction::tag); }},
        {"leech action -3", {{"fsrs_leech_action", "-3"}},
         [&] { EXPECT_EQ(s.leechAction(), LeechAction::suspend); }},
        {"leech action as text", {{"fsrs_leech_action", "\"0\""}},
         [&] { EXPECT_EQ(s.leechAction(), LeechAction::tag); }},
        {"maximum interval 0", {{"fsrs_maximum_interval", "0"}}, [&] { EXPECT_EQ(s.maximumInterval(), 1); }},
        {"numbers of another kind",
         {{"fsrs_new_cards_per_day", "12.0"}, {"review_font_size", "30"}, {"fsrs_request_retention", "0.8"},
          {"tts_read_range", "0"}},
         [&] {
             // Whole and fractional texts are different kinds here. "12.0" does not reach the
             // whole-number setting, which reads 50, and "30" does not reach the font size, which
             // reads 28; "0.8" and "0" match their settings and are taken.
             EXPECT_EQ(s.newCardsPerDay(), 50);
             EXPECT_EQ(s.reviewFontSize(), 28.0);
             EXPECT_EQ(s.requestRetention(), 0.8);
             EXPECT_EQ(s.readRange(), 0);
         }},
        {"values are not clamped", {{"fsrs_new_cards_per_day", "5000"}, {"review_font_size", "99.5"}},
         [&] {
             // Once the kind fits, no range is applied on load: 5000 and 99.5 come through
             // unchanged.
             EXPECT_EQ(s.newCardsPerDay(), 5000);
             EXPECT_EQ(s.reviewFontSize(), 99.5);
         }},
        {"booleans in capitals", {{"colorful_mode", "FALSE"}, {"tts_auto_read", "True"}},
         [&] {
             // Both spellings differ from lower case, so the comparison must ignore case in either
             // direction.
             EXPECT_FALSE(s.colorfulModeEnabled());
             EXPECT_TRUE(s.autoSpeakEnabled());
         }},
        {"reminder days 3", {{"reminder_days", "3"}},
         [&] { EXPECT_EQ(s.reminderDays(), QList<int>{3}); }},
        {"reminder days with junk", {{"reminder_days", " 1 ,x,4"}},
         [&] { EXPECT_EQ(s.reminderDays(), (QList<int>{1, 4})); }},
        {"reminder days of letters", {{"reminder_days", "abc"}},
         [&] {
             // No usable day is left, so memory falls back to the whole week, while the row keeps
             // its text. Compare the case before: " 1 ,x,4" still yields days 1 and 4.
             EXPECT_EQ(s.reminderDays(), (QList<int>{0, 1, 2, 3, 4, 5, 6}));
             EXPECT_EQ(DatabaseService::getSettingValue("reminder_days"), QVariant("abc"));
         }},
        {"reminder days absent keep the held days", {},
         [&] {
             // The preparation held days 2 and 5 and the load then found no row, so memory keeps
             // them and they are written back as "2,5".
             EXPECT_EQ(s.reminderDays(), (QList<int>{2, 5}));
             EXPECT_EQ(DatabaseService::getSettingValue("reminder_days"), QVariant("2,5"));
         },
         [&] { await(AppSettingsService::setReminderDays({2, 5})); }},
        {"reminder days empty", {{"reminder_days", ""}},
         [&] { EXPECT_EQ(DatabaseService::getSettingValue("reminder_days"), QVariant("0,1,2,3,4,5,6")); }},
        {"api port not a number", {{"api_port", "abc"}},
         [&] {
             // Both the value and its notifier are checked, as listeners read the notifier and not
             // the getter.
             EXPECT_EQ(s.apiPort(), 6868);
             EXPECT_EQ(s.apiPortNotifier().value(), 6868);
         }},
        {"api port", {{"api_port", "7001"}}, [&] { EXPECT_EQ(s.apiPortNotifier().value(), 7001); }},
        {"nickname of digits", {{"ranking_nickname", "2024"}},
         [&] { EXPECT_EQ(s.rankingNickname(), "2024"); }},
        {"upload date", {{"ranking_last_upload_date", "2024-01-02T03:04:05.000"}, {"ranking_last_uploaded_nickname", "7"}},
         [&] {
             EXPECT_EQ(s.lastRankingUploadDate(), uploaded);
             // Digits alone could be decoded as a number; the nickname must still come out as
             // text.
             EXPECT_EQ(s.lastUploadedRankingNickname(), QString("7"));
         }},
        {"upload date absent keeps the held one", {},
         [&] { EXPECT_EQ(s.lastRankingUploadDate(), uploaded); },
         [&] { await(AppSettingsService::setLastRankingUploadDate(uploaded)); }},
        {"upload date unparsable", {{"ranking_last_upload_date", "yesterday"}},
         [&] { EXPECT_EQ(s.lastRankingUploadDate(), std::nullopt); },
         [&] { await(AppSettingsService::setLastRankingUploadDate(uploaded)); }},
        {"legacy local API switch", {{"local_api_enabled", "false"}, {"mcp_enabled", "true"}},
         [&] {
             EXPECT_FALSE(s.extensionEnabled());
             EXPECT_TRUE(s.mcpEnabled());
             // The stored switch says false, yet the local API reads as on while MCP is on, so its
             // state is not simply copied from that row.
             EXPECT_TRUE(s.localApiEnabled());
             EXPECT_TRUE(s.localApiEnabledNotifier().value());
         }},
        {"auto-backup with the marker", {{"auto_backup_enabled", "true"}, {"auto_backup_default_applied", "true"}},
         [&] { EXPECT_TRUE(s.autoBackupEnabled()); }},
        {"auto-backup without the marker", {{"auto_backup_enabled", "true"}},
         [&] {
             // Without the marker a stored "true" is turned off once and the marker is written.
             // With the marker present, as in the case above, the same "true" stands.
             EXPECT_FALSE(s.autoBackupEnabled());
             EXPECT_EQ(table().value("auto_backup_enabled"), QVariant("false"));
             EXPECT_EQ(table().value("auto_backup_default_applied"), QVariant("true"));
         }},
        {"written back when absent", {{"ranking_enabled", "false"}, {"reminder_time", "07:30"}},
         [&] {
             EXPECT_FALSE(s.rankingEnabled());
             EXPECT_FALSE(s.rankingEnabledNotifier().value());
             EXPECT_EQ(s.reminderTime(), "07:30");
             // Only missing rows are filled in: the stored "false" survives, while the reminder
             // switch and the nickname get their first-run values.
             EXPECT_EQ(table().value("ranking_enabled"), QVariant("false"));
             EXPECT_EQ(table().value("reminder_enabled"), QVariant("true"));
             EXPECT_EQ(table().value("ranking_nickname"), QVariant("quibbet"));
         }},
    };
    for (const Row& row : cases) {
        SCOPED_TRACE(row.name);
        // The order matters: the reset clears what the previous case left, the preparation then
        // sets held values, and only after that does the load run.
        s.resetForTesting();
        if (row.before) row.before();
        loadRows(row.rows);
        row.check();
    }
}

TEST_F(AppSettingsLoadTest, ApiPortSurvivesReopening) {
    await(AppSettingsService::setApiPort(7000));
    await(DatabaseService::close());
    // Emptying memory leaves the database as the only source the port can come from. Nothing calls
    // the settings service's init here, so opening the profile has to load it.
    AppSettings::instance().resetForTesting();
    await(DatabaseService::init("00000000"));
    EXPECT_EQ(AppSettings::instance().apiPort(), 7000);
}

TEST_F(AppSettingsLoadTest, InitWithoutForceForTheSameUidReadsNothing) {
    AppSettings& s = AppSettings::instance();
    // Writes to the table behind the back of AppSettings. Memory still says true, which makes it
    // visible whether the next init reads.
    await(DatabaseService::setSetting("colorful_mode", false));
    await(AppSettingsService::init(false, QString("00000000")));
    EXPECT_TRUE(s.colorfulModeEnabled());
    await(AppSettingsService::init(true, QString("00000000")));
    EXPECT_FALSE(s.colorfulModeEnabled());
}

namespace {

// Answers each HTTP request on 127.0.0.1 with the next canned reply; an empty reply drops
// the connection instead.
class CannedServer {
public:
    // The request buffer is shared by all connections, so requests must come one after another. A
    // request counts as complete at the blank line after its headers; a body is not waited for,
    // which is enough for GET.
    CannedServer() {
        // Port 0 lets the system pick a free one, which url() then reports.
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    buffer += socket->readAll();
                    if (!buffer.contains("\r\n\r\n")) return;
                    lastRequest = buffer;
                    buffer.clear();
                    // A request beyond the prepared replies is treated like an empty reply, and
                    // its connection is dropped.
                    const QByteArray reply = replies.isEmpty() ? QByteArray() : replies.takeFirst();
                    if (reply.isEmpty()) {
                        // Closes at once with no answer, whereas disconnectFromHost in the other
                        // branch first sends what is still queued.
                        socket->abort();
                    } else {
                        socket->write(reply);
                        socket->disconnectFromHost();
                    }
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QUrl url() const { return QUrl(QString("http://127.0.0.1:%1").arg(server.serverPort())); }

    // The length is counted in bytes of the body, and the connection closes after each reply, so a
    // client cannot reuse it for the next step.
    static QByteArray reply(int status, const QByteArray& body) {
        return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

    QTcpServer server;
    QList<QByteArray> replies;
    QByteArray buffer;
    QByteArray lastRequest;
};

// Global because the handler below must be a plain function without state of its own.
QStringList g_messages;

void captureMessages(QtMsgType, const QMessageLogContext&, const QString& message) { g_messages.append(message); }

}  // namespace

TEST(AppSettingsMcpHints, FetchReplacesKeepsOrEmptiesTheHints) {
    CannedServer http;
    ASSERT_TRUE(http.server.isListening());
    ApiClientFactory::setBaseUrlForTesting(http.url());
    AppSettings& s = AppSettings::instance();
    s.resetForTesting();
    g_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureMessages);
    const QString token = "secret-token-42";
    AuthService::setSessionToken(token);

    // Consumed in order: one for the first fetch, then one for each step of the loop below.
    http.replies = {CannedServer::reply(200, R"({"hints":{"cards_new":"Create a card","cards_new.front":""}})"),
                    CannedServer::reply(500, R"({"hints":{"cards_new":"broken"}})"), QByteArray(),
                    CannedServer::reply(200, "[1]")};
    await(AppSettingsService::fetchMcpHints());
    EXPECT_EQ(s.getMcpHint("cards_new", "fallback"), "Create a card");
    // The service sent this hint with an empty text, which counts as no hint.
    EXPECT_EQ(s.getMcpHint("cards_new.front", "fallback"), "fallback");
    EXPECT_EQ(s.getMcpHint("missing", "fallback"), "fallback");
    // Header names ignore case, so the whole request is lowered; the token has to be lowered as
    // well to match.
    const QString request = QString::fromUtf8(http.lastRequest).toLower();
    EXPECT_TRUE(request.startsWith("get /v1/u/mcphints http/1.1")) << request.toStdString();
    EXPECT_TRUE(request.contains("authorization: bearer " + token.toLower()));
    EXPECT_TRUE(request.contains("content-type: application/json"));

    for (const char* step : {"status 500", "dropped connection", "not an object"}) {
        SCOPED_TRACE(step);
        // A failing fetch neither throws nor wipes the hints, so the text from the first reply is
        // still there after each step.
        EXPECT_NO_THROW(await(AppSettingsService::fetchMcpHints()));
        EXPECT_EQ(s.getMcpHint("cards_new", "fallback"), "Create a card");
    }
    // Three steps go wrong but only two such lines are expected, so one of them leaves the hints
    // alone without this message.
    EXPECT_EQ(g_messages.filter("[MCP_HINTS] fetch failed: ").size(), 2);

    AuthService::setSessionToken(QString(""));
    await(AppSettingsService::fetchMcpHints());
    EXPECT_TRUE(s.mcpHints().isEmpty());

    qInstallMessageHandler(previous);
    EXPECT_TRUE(g_messages.filter(token).isEmpty());
    // The token and the base address are process-wide, so they are put back for the tests that
    // follow.
    AuthService::setSessionToken(std::nullopt);
    ApiClientFactory::setBaseUrlForTesting({});
    s.resetForTesting();
}
