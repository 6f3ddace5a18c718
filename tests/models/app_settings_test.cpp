/*
 * Tests how the settings model and its service treat values that are out of range, malformed or
 * unchanged. Setters on AppSettingsService are coroutines: each test waits for them with await,
 * then reads the result from the AppSettings singleton and, for stored values, from
 * DatabaseService under the setting's key. The parsers normalizeWeights and parseMcpHintsPayload
 * are called directly, without that path. Since the singleton is shared by the whole process, the
 * fixture resets it around each test; within one test, changes pile up from one row to the next.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <limits>

#include "models/app_settings.h"
#include "services/app_settings_service.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "utils/errors.h"

using test_support::await;

namespace {

class AppSettingsTest : public ::testing::Test {
protected:
    // Resetting on both sides keeps a test independent of what ran before it and leaves no changed
    // settings for tests outside this fixture.
    void SetUp() override { AppSettings::instance().resetForTesting(); }
    void TearDown() override { AppSettings::instance().resetForTesting(); }
};

// Seventeen significant digits are enough for a double to survive the trip through text unchanged,
// so the tests can compare the parsed weights with exact equality.
QVariantList asTexts(const QList<double>& values) {
    QVariantList texts;
    for (double v : values) texts.append(QString::number(v, 'g', 17));
    return texts;
}

TEST_F(AppSettingsTest, NormalizeWeightsAcceptsOnlyTwentyOneNumbers) {
    const QList<double> defaults = AppSettings::defaultFsrsWeights();
    // A fatal assertion, because the code below writes to index 20 and would run past the end of a
    // shorter list.
    ASSERT_EQ(defaults.size(), 21);

    QVariantList mixed = asTexts(defaults);
    mixed[0] = 3;  // an integer
    mixed[1] = QJsonValue(1.5);
    mixed[2] = QStringLiteral(" 2.25 ");
    QList<double> mixedExpected = defaults;
    mixedExpected[0] = 3;
    mixedExpected[1] = 1.5;
    mixedExpected[2] = 2.25;

    QVariantList letters = asTexts(defaults);
    letters[20] = QStringLiteral("abc");
    QVariantList withBool = asTexts(defaults);
    // QVariant would turn true into 1 and a null into 0 if simply asked for a double, so these two
    // cases show that the element's type counts, not just whether it converts.
    withBool[5] = true;
    QVariantList withNull = asTexts(defaults);
    withNull[5] = QVariant();
    QVariantList nan = asTexts(defaults);
    // Qt can parse this text into a NaN, so a successful parse is not enough; the result must also
    // be finite.
    nan[3] = QStringLiteral("nan");
    QVariantList infinite = asTexts(defaults);
    infinite[3] = std::numeric_limits<double>::infinity();
    QVariantList zeroW20 = asTexts(defaults);
    // The last weight has a bound of its own: it must be above 0, so 0 itself is the nearest
    // refused value.
    zeroW20[20] = 0;
    QVariantList negativeW20 = asTexts(defaults);
    negativeW20[20] = -0.1;

    // An empty expected value means the input is refused as a whole; one bad element is not
    // replaced by its default.
    struct Row {
        const char* name;
        QVariant value;
        std::optional<QList<double>> expected;
    };
    // The wrong lengths sit one to each side of 21: mid(1) drops the first weight and leaves 20,
    // while adding a 1 makes 22. The last three rows are not lists at all; the comma-separated
    // text holds 21 numbers but must not be split into weights.
    const Row rows[] = {
        {"list of doubles", QVariant::fromValue(defaults), defaults},
        {"21 texts", asTexts(defaults), defaults},
        {"decoded JSON", QJsonDocument::fromJson(QJsonDocument(QJsonArray::fromVariantList(asTexts(defaults)))
                                                      .toJson())
                             .toVariant(),
         defaults},
        {"numbers, JSON values and padded text", mixed, mixedExpected},
        {"20 values", QVariant::fromValue(defaults.mid(1)), std::nullopt},
        {"22 values", QVariant::fromValue(defaults + QList<double>{1}), std::nullopt},
        {"a text of letters", letters, std::nullopt},
        {"a boolean", withBool, std::nullopt},
        {"a null element", withNull, std::nullopt},
        {"NaN", nan, std::nullopt},
        {"infinity", infinite, std::nullopt},
        {"w20 = 0", zeroW20, std::nullopt},
        {"w20 < 0", negativeW20, std::nullopt},
        {"a text of 21 numbers", QStringLiteral("0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20"),
         std::nullopt},
        {"a number", QVariant(21), std::nullopt},
        {"nothing", QVariant(), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(AppSettings::normalizeWeights(row.value), row.expected);
    }
}

// No database is open here, so each setter's stored value is what it leaves in the settings cache.
TEST_F(AppSettingsTest, SettersClampMemoryAndStoreTheirValue) {
    AppSettings& s = AppSettings::instance();
    QList<double> weights20 = AppSettings::defaultFsrsWeights();
    weights20.removeLast();
    QList<double> weights21 = AppSettings::defaultFsrsWeights();
    weights21[0] = 0.5;
    // The weights are kept in memory as a QList<double> but stored as a list of variants, so the
    // stored value needs its own expected form.
    QVariantList weights21List;
    for (double w : weights21) weights21List.append(w);
    // The 89 milliseconds check that the stored text keeps three padded digits, ending in .089.
    const QDateTime uploaded(QDate(2024, 3, 4), QTime(5, 6, 7, 89));

    // The setter and the getter are held as functions so that the loop decides when they run: the
    // old stored value is read first, then the setter runs, then memory is read. Their lambdas
    // capture locals by reference, so they must be used within this test.
    struct Row {
        const char* name;
        std::function<QCoro::Task<void>()> call;
        std::function<QVariant()> memory;
        QVariant expectedMemory;
        const char* key;
        QVariant expectedStored;  // invalid: the stored value stays as it was
    };
    // Rows run in order on the same singleton with no reset between them. The row with 20 weights
    // expects the defaults still in memory, so it must come before the row that sets 21 valid
    // ones. Many inputs lie just outside a limit: 36501 becomes 36500, 1000 becomes 999 and 2
    // becomes 3. Reminder days keep the order given, as "4,1", and the port is a number in memory
    // but text in storage.
    const Row rows[] = {
        {"retention low", [&] { return AppSettingsService::setRequestRetention(0.5); },
         [&] { return s.requestRetention(); }, 0.7, "fsrs_request_retention", 0.7},
        {"retention high", [&] { return AppSettingsService::setRequestRetention(1.5); },
         [&] { return s.requestRetention(); }, 0.99, "fsrs_request_retention", 0.99},
        {"max interval 0", [&] { return AppSettingsService::setMaximumInterval(0); },
         [&] { return s.maximumInterval(); }, 1, "fsrs_maximum_interval", 1},
        {"max interval huge", [&] { return AppSettingsService::setMaximumInterval(36501); },
         [&] { return s.maximumInterval(); }, 36500, "fsrs_maximum_interval", 36500},
        {"20 weights", [&] { return AppSettingsService::setFsrsWeights(weights20); },
         [&] { return QVariant::fromValue(s.fsrsWeights()); }, QVariant::fromValue(AppSettings::defaultFsrsWeights()),
         "fsrs_weights", QVariant()},
        {"21 weights", [&] { return AppSettingsService::setFsrsWeights(weights21); },
         [&] { return QVariant::fromValue(s.fsrsWeights()); }, QVariant::fromValue(weights21), "fsrs_weights",
         weights21List},
        {"new cards", [&] { return AppSettingsService::setNewCardsPerDay(1000); },
         [&] { return s.newCardsPerDay(); }, 999, "fsrs_new_cards_per_day", 999},
        {"reviews", [&] { return AppSettingsService::setMaxReviewsPerDay(-1); },
         [&] { return s.maxReviewsPerDay(); }, 0, "fsrs_max_reviews_per_day", 0},
        {"leech threshold", [&] { return AppSettingsService::setLeechThreshold(2); },
         [&] { return s.leechThreshold(); }, 3, "fsrs_leech_threshold", 3},
        {"leech action", [&] { return AppSettingsService::setLeechAction(LeechAction::suspend); },
         [&] { return static_cast<int>(s.leechAction()); }, 0, "fsrs_leech_action", 0},
        // The read ranges store the value as given and clamp only in memory.
        {"read range", [&] { return AppSettingsService::setReadRange(5); },
         [&] { return s.readRange(); }, 2, "tts_read_range", 5},
        {"listen read range", [&] { return AppSettingsService::setListenReadRange(-1); },
         [&] { return s.listenReadRange(); }, 0, "tts_listen_read_range", -1},
        {"font size", [&] { return AppSettingsService::setReviewFontSize(60); },
         [&] { return s.reviewFontSize(); }, 48.0, "review_font_size", 48.0},
        {"reminder days", [&] { return AppSettingsService::setReminderDays({4, 1}); },
         [&] { return QVariant::fromValue(s.reminderDays()); }, QVariant::fromValue(QList<int>{4, 1}),
         "reminder_days", "4,1"},
        {"api port", [&] { return AppSettingsService::setApiPort(7000); },
         [&] { return s.apiPort(); }, 7000, "api_port", "7000"},
        {"upload date", [&] { return AppSettingsService::setLastRankingUploadDate(uploaded); },
         [&] { return QVariant(*s.lastRankingUploadDate()); }, uploaded, "ranking_last_upload_date",
         "2024-03-04T05:06:07.089"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto before = DatabaseService::getSettingValue(row.key);
        await(row.call());
        EXPECT_EQ(row.memory(), row.expectedMemory);
        // An invalid expected value can't be compared directly, as it stands for "unchanged". For
        // the 20 weights the check is therefore against the value read before the call, whether or
        // not one was there.
        EXPECT_EQ(DatabaseService::getSettingValue(row.key),
                  row.expectedStored.isValid() ? std::optional(row.expectedStored) : before);
    }
}

// The rule the settings load applies: weights the scheduler cannot use are refused and
// change nothing (stored, they would be swapped for the defaults at the next load).
TEST_F(AppSettingsTest, SetFsrsWeightsRefusesWeightsTheSchedulerCannotUse) {
    AppSettings& s = AppSettings::instance();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        int index;
        double value;
        const char* error;
    };
    // Minus infinity at w20 breaks both rules, yet the expected message is the one about finite
    // numbers, so that check has to come before the check for being above 0.
    for (const Row& row : {Row{3, inf, "Weight w3 must be a finite number"},
                           Row{0, std::numeric_limits<double>::quiet_NaN(), "Weight w0 must be a finite number"},
                           Row{20, -inf, "Weight w20 must be a finite number"},
                           Row{20, 0.0, "Weight w20 must be greater than 0"},
                           Row{20, -0.1, "Weight w20 must be greater than 0"}}) {
        SCOPED_TRACE(row.error);
        QList<double> weights = AppSettings::defaultFsrsWeights();
        weights[row.index] = row.value;
        const auto before = DatabaseService::getSettingValue("fsrs_weights");
        // Only ArgumentError is caught, so an exception of another type still fails the test.
        // ADD_FAILURE is reached just when the setter accepts the weights.
        try {
            await(AppSettingsService::setFsrsWeights(weights));
            ADD_FAILURE() << "not refused";
        } catch (const ArgumentError& e) {
            EXPECT_EQ(e.message(), row.error);
        }
        EXPECT_EQ(s.fsrsWeights(), AppSettings::defaultFsrsWeights());
        EXPECT_EQ(DatabaseService::getSettingValue("fsrs_weights"), before);
    }
    // Other lengths stay ignored, whatever they hold.
    await(AppSettingsService::setFsrsWeights({inf, 1}));
    // The call above returned without throwing although its first value is infinite, so the length
    // is judged before the values.
    EXPECT_EQ(s.fsrsWeights(), AppSettings::defaultFsrsWeights());
}

// A notifier must signal when the value held changes, not whenever a setter is called. Font size:
// 30 counts once, the second 30 does not, 100 is clamped to 48 and counts, and 48 is then no
// change, which makes 2.
TEST_F(AppSettingsTest, NotifiersTellOnlyOfChanges) {
    AppSettings& s = AppSettings::instance();
    int fontChanges = 0;
    int localApiChanges = 0;
    QObject::connect(&s.reviewFontSizeNotifier(), &ValueNotifier::changed, [&] { ++fontChanges; });
    QObject::connect(&s.localApiEnabledNotifier(), &ValueNotifier::changed, [&] { ++localApiChanges; });

    await(AppSettingsService::setReviewFontSize(30));
    await(AppSettingsService::setReviewFontSize(30));
    await(AppSettingsService::setReviewFontSize(100));
    await(AppSettingsService::setReviewFontSize(48));  // clamps to the value already held
    EXPECT_EQ(fontChanges, 2);

    // The local API counts as enabled while either the extension or MCP is on. Turning the
    // extension off changes nothing, turning MCP off gives the first change, repeating that gives
    // none, and turning the extension on again gives the second.
    await(AppSettingsService::setExtensionEnabled(false));  // MCP still on
    EXPECT_TRUE(s.localApiEnabled());
    await(AppSettingsService::setMcpEnabled(false));
    EXPECT_FALSE(s.localApiEnabled());
    await(AppSettingsService::setMcpEnabled(false));
    await(AppSettingsService::setExtensionEnabled(true));
    EXPECT_TRUE(s.localApiEnabledNotifier().value());
    EXPECT_EQ(localApiChanges, 2);
    // The lambdas refer to counters on this test's stack, while the notifiers live on in the
    // singleton. Without disconnecting, a later change, perhaps during the reset in TearDown,
    // could write to counters that no longer exist.
    QObject::disconnect(&s.reviewFontSizeNotifier(), nullptr, nullptr, nullptr);
    QObject::disconnect(&s.localApiEnabledNotifier(), nullptr, nullptr, nullptr);
}

TEST_F(AppSettingsTest, McpHintsPayload) {
    // Hint values that are not texts are turned into text: 3 becomes "3" and true becomes "true".
    EXPECT_EQ(AppSettings::parseMcpHintsPayload(R"({"hints":{"cards_new":"Add","n":3,"b":true}})"),
              (QHash<QString, QString>{{"cards_new", "Add"}, {"n", "3"}, {"b", "true"}}));
    // Null or absent hints mean that there are none, which is not an error.
    EXPECT_TRUE(AppSettings::parseMcpHintsPayload(R"({"hints":null})").isEmpty());
    EXPECT_TRUE(AppSettings::parseMcpHintsPayload(R"({})").isEmpty());
    // A wrong top-level type, text that is not JSON and hints of the wrong type are all reported
    // as the same TypeError, so callers have one failure to handle.
    for (const char* bad : {"[1]", "\"x\"", "not json", R"({"hints":[1]})"}) {
        EXPECT_THROW(AppSettings::parseMcpHintsPayload(bad), TypeError) << bad;
    }
}

}  // namespace
