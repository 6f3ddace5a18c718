// A small profile written by an earlier version of the program, opened by this one: the
// queue, the dashboard's figures, card histories, the upload queue and search must come
// out exactly as they did when the profile was written (stored_profile.expected.txt).

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "models/review_log.h"
#include "services/profile_seed.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/temp_home.h"
#include "utils/clock.h"

namespace {

using test_support::await;

// The build must define QUIBBET_SOURCE_DIR as a string literal, since it is joined to the path at
// compile time.
const QString kDataDir = QStringLiteral(QUIBBET_SOURCE_DIR "/tests/services/data");
// 2026-03-10 14:30 in Tokyo, the moment the figures were taken.
constexpr qint64 kNow = 1773120600000;

// Declared ahead because the map template below calls it for QVariant values, while its own body
// calls that template for nested maps.
QString text(const QVariant& v);
QString text(qint64 v) { return QString::number(v); }
// Ten significant digits hide the noise in the last bits of a floating-point sum: 0.1 + 0.2 is
// written as 0.3.
QString text(double v) { return QString::number(v, 'g', 10); }
QString text(const QString& v) { return v; }

// QMap iterates in key order, so equal maps give equal text however they were filled: b=2 inserted
// before a=1 still gives {a=1,b=2}. An empty map gives {}.
template <typename K, typename V>
QString text(const QMap<K, V>& map) {
    QStringList parts;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        QString key;
        // Qt::ISODate leaves out milliseconds, so a time key is written to the second. Other keys
        // go to the overload of text() that fits them.
        if constexpr (std::is_same_v<K, QDateTime>) {
            key = it.key().toString(Qt::ISODate);
        } else {
            key = text(it.key());
        }
        parts.append(key + QLatin1Char('=') + text(it.value()));
    }
    return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}

// Picks the form by the type held and recurses into containers, so a list of maps comes out as
// [{a=1},{a=2}].
QString text(const QVariant& v) {
    if (v.typeId() == QMetaType::QVariantMap) return text(v.toMap());
    if (v.typeId() == QMetaType::QVariantList) {
        QStringList parts;
        for (const QVariant& e : v.toList()) parts.append(text(e));
        return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    // This map type isn't a QVariantMap, and toString() would give an empty string for it, hiding
    // its figures from the comparison.
    if (v.typeId() == qMetaTypeId<QMap<qint64, qint64>>()) return text(v.value<QMap<qint64, qint64>>());
    // Doubles inside containers get the same ten digits as bare ones; toString() could write more.
    if (v.typeId() == QMetaType::Double) return text(v.toDouble());
    return v.toString();
}

QString cardLine(const FlashCard& c) {
    // The first arg() fills %1 to %4 at once; each later one fills the lowest marker left, so the
    // calls must stay in the order of the numbers. A card without a last review or deletion time
    // shows "-", which can't be mistaken for a time of 0.
    return QStringLiteral("%1|%2|%3|%4|r%5 s%6 d%7 st%8 l%9 n%10 c%11 lr%12 del%13 sy%14")
        .arg(c.id(), c.group(), c.groupId(), c.front())
        .arg(c.reps())
        .arg(c.stability(), 0, 'g', 10)
        .arg(c.difficulty(), 0, 'g', 10)
        .arg(c.state())
        .arg(c.lapses())
        .arg(c.nextReview())
        .arg(c.createdAt())
        .arg(c.lastReview() ? QString::number(*c.lastReview()) : QStringLiteral("-"))
        .arg(c.deletedAt() ? QString::number(*c.deletedAt()) : QStringLiteral("-"))
        .arg(c.synced());
}

QString logLine(const ReviewLog& l) {
    return QStringLiteral("%1|%2|r%3 at%4 d%5 new%6 sy%7")
        .arg(l.id(), l.cardId())
        .arg(l.rating())
        .arg(l.reviewedAt())
        .arg(l.duration())
        .arg(l.isNewCard())
        .arg(l.synced());
}

// Everything the readers answer for the open profile, one figure per line.
QStringList observe() {
    using DB = DatabaseService;
    // The expected file is compared with this list by position, so adding, removing or moving a
    // figure here needs the same change at the same place there.
    QStringList out;
    // The count comes before the rows, so a missing card shows up first as a wrong number; an
    // empty list still leaves its heading with 0.
    auto cards = [&out](const char* what, const QList<FlashCard>& list) {
        out.append(QStringLiteral("%1: %2").arg(QLatin1String(what)).arg(list.size()));
        for (const FlashCard& c : list) out.append(QStringLiteral("  ") + cardLine(c));
    };
    auto logs = [&out](const char* what, const QList<ReviewLog>& list) {
        out.append(QStringLiteral("%1: %2").arg(QLatin1String(what)).arg(list.size()));
        for (const ReviewLog& l : list) out.append(QStringLiteral("  ") + logLine(l));
    };
    auto ids = [&out](const char* what, const QStringList& list) {
        out.append(QStringLiteral("%1: %2").arg(QLatin1String(what), list.join(QLatin1Char(','))));
    };
    auto figure = [&out](const char* what, const QString& value) {
        out.append(QStringLiteral("%1: %2").arg(QLatin1String(what), value));
    };

    cards("all cards", await(DB::getAllCards()));
    cards("queue", await(DB::getDueCards()));
    cards("queue Spanish", await(DB::getDueCards(QStringLiteral("Spanish"))));
    figure("queue size", QString::number(await(DB::getDueCardsCount())));
    // The lines for the groups and the totals come from one snapshot, so they can be checked
    // against each other. A group with 3 new and 5 review cards is written 3/5.
    const GroupPlanSnapshot plan = await(DB::getGroupPlanSnapshot());
    for (const auto& [name, counts] : plan.byGroup)
        figure("plan", QStringLiteral("%1 %2/%3").arg(name).arg(counts.newCount()).arg(counts.reviewCount()));
    figure("plan totals", QStringLiteral("%1/%2").arg(plan.totals.newCount()).arg(plan.totals.reviewCount()));
    figure("quick summary", text(await(DB::getQuickDueSummary())));
    // Returns its count directly, so there is nothing to await.
    figure("tomorrow", QString::number(DB::getTomorrowDueCount()));
    figure("today reviews", QString::number(await(DB::getTodayReviewCount())));

    figure("live totals", text(await(DB::getLiveDashboardStats())));
    figure("today seconds", QString::number(await(DB::getTodayDurationFromRecords())));
    figure("word stats", text(await(DB::getDailyWordStats())));
    figure("daily new", text(await(DB::fetchDailyNewCounts())));
    figure("daily recall", text(await(DB::fetchDailyRecallCounts())));
    figure("daily duration", text(await(DB::fetchDailyDurationCounts())));
    figure("daily ratings", text(await(DB::getDailyRatingDistribution())));
    figure("ratings", text(await(DB::getRatingDistribution())));
    {
        // Written as key=value like the maps in text(), but without the outer braces.
        QStringList hours;
        for (const auto& [hour, entry] : await(DB::getHourlyAccuracy()).asKeyValueRange())
            hours.append(QString::number(hour) + QLatin1Char('=') + text(entry));
        figure("hourly", hours.join(QLatin1Char(',')));
    }
    figure("heatmap", text(await(DB::fetchHeatmapData())));
    figure("mastery", text(await(DB::getMasteryDistribution())));
    figure("fsrs", text(await(DB::getFSRSStats())));
    figure("forecast", text(await(DB::getFuturePlan())));
    figure("streak", QString::number(await(DB::getConsecutiveReviewStreak())));
    figure("recent days", text(await(DB::getDailyStats())));

    logs("all logs", await(DB::getAllLogs()));
    logs("history c03", await(DB::getCardRecord(QStringLiteral("c03"))));
    // The window runs from 15 days to one day before kNow, 23 February 14:30 to 9 March 14:30 in
    // Tokyo, with at most three entries asked for.
    logs("history c03 bounded",
         await(DB::getCardRecord(
             QStringLiteral("c03"),
             {.since = kNow - 15 * 86'400'000LL, .until = kNow - 86'400'000LL, .limit = 3})));
    // No card is named here, and the window is the last 24 hours, so it begins at 14:30 the day
    // before and not at midnight.
    logs("recent logs", await(DB::getCardRecord(std::nullopt, {.since = kNow - 86'400'000LL})));
    logs("unsynced logs", await(DB::getUnsyncedLogs()));

    // The queries cover one, two, three and more characters, two words, and non-Latin text, so
    // they fall on both sides of the prefix lengths 2 and 3 that the test below looks for in the
    // index.
    for (const char* q : {"qu", "quick", "qui", "ques", "e", "spanish", "perro", "漢", "漢字", "the quick"})
        ids(q, await(DB::searchCardIds(QString::fromUtf8(q), 100)));
    for (const char* q : {"qu", "漢", "e"}) {
        QStringList found;
        for (const FlashCard& c : await(DB::searchCards(QString::fromUtf8(q), QString(), 100))) found.append(c.id());
        // The joined label is a temporary that lasts until the end of this statement; ids() has
        // copied it into the line by then.
        ids((std::string("local ") + q).c_str(), found);
    }
    return out;
}

// The time zone and the home directory are members, so they are set before SetUp() and outlast
// TearDown(), where the database is still being closed.
class StoredProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::setForTesting([] { return kNow; });
    }
    void TearDown() override {
        // Closed first, while the settings and the fixed clock that the profile was used with are
        // still in place.
        await(DatabaseService::close());
        AppSettings::instance().resetForTesting();
        Clock::setForTesting({});
    }
    // kNow is 05:30 UTC, which is 14:30 in Tokyo. A review at 23:30 UTC on 9 March falls on 10
    // March there, so daily figures depend on this zone.
    seed::ScopedTimeZone zone{"Asia/Tokyo"};
    TempHome home;
};

TEST_F(StoredProfileTest, OpensWithTheFiguresItWasWrittenWith) {
    const QString dir = await(AppPathProvider::instance().getProfileDirectory(QStringLiteral("00000000")));
    // The copy must be in place before init() opens the profile of the same id. QFile::copy()
    // won't overwrite, so it also fails if a database is already there.
    ASSERT_TRUE(
        QFile::copy(kDataDir + QStringLiteral("/stored_profile.db"), dir + QStringLiteral("/quibbet.db")));
    // The copy takes over the permissions of its source, which may be read-only, while rebuilding
    // the index on opening has to write.
    QFile::setPermissions(dir + QStringLiteral("/quibbet.db"), QFile::ReadOwner | QFile::WriteOwner);
    await(DatabaseService::init(QStringLiteral("00000000")));
    // Its full-text index was made without prefix indexes; opening builds it again with them.
    ASSERT_TRUE(DatabaseService::ftsAvailable());
    // sqlite_master keeps the text of the CREATE statement, so this looks at how the index was
    // declared, not at what a search returns.
    const QString fts = await(DatabaseService::run([](SqliteDatabase& db) {
        return db.scalar(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'cards_fts'")).toString();
    }));
    EXPECT_TRUE(fts.contains(QLatin1String("prefix='2 3'"))) << fts.toStdString();

    const QStringList actual = observe();
    // What this version answers, beside the build's other test output, for comparing by eye.
    QDir().mkpath(qEnvironmentVariable("QUIBBET_TEST_OUTPUT_DIR"));
    // Written before the comparison, so the file is there when the test fails; if it can't be
    // opened, the test goes on without it.
    QFile actualFile(qEnvironmentVariable("QUIBBET_TEST_OUTPUT_DIR") +
                     QStringLiteral("/stored_profile.actual.txt"));
    if (actualFile.open(QIODevice::WriteOnly))
        actualFile.write(actual.join(QLatin1Char('\n')).toUtf8() + '\n');

    QFile expectedFile(kDataDir + QStringLiteral("/stored_profile.expected.txt"));
    ASSERT_TRUE(expectedFile.open(QIODevice::ReadOnly));
    const QStringList expected =
        QString::fromUtf8(expectedFile.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < std::max(expected.size(), actual.size()); ++i) {
        ASSERT_EQ(actual.value(i).toStdString(), expected.value(i).toStdString()) << "line " << i + 1;
    }
}

}  // namespace
