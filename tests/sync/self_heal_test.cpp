// The daily self-heal: referenced media files missing locally are fetched once a day.

#include "media_sync_fixture.h"
#include "sync_service_access.h"

namespace {

class SelfHeal : public MediaCloudTest {
protected:
    // 120 cards, each naming one file "f<i>.jpg"; all but `missing` are present locally, every
    // one is in the cloud.
    void seed(const QList<int>& missing) {
        QList<QPair<QString, QString>> sides;
        for (int i = 0; i < 120; ++i) {
            const QString name = QStringLiteral("f%1.jpg").arg(i);
            sides.append({QStringLiteral("[media:image:%1]").arg(name), QStringLiteral("back")});
            cloud.putMedia(uid, name, "cloud-" + name.toUtf8());
            if (!missing.contains(i)) writeFile(name, "local");
        }
        addCards(sides);
    }
    int downloads() const { return int(requestsTo(QStringLiteral("/v1/media/download/"), "GET").size()); }
    QString stored() const { return DB::getSetting<QString>(QStringLiteral("last_self_heal_date")); }
    void heal(QList<qint64>* waits = nullptr) { run(engine->runDailySelfHeal(), waits); }
};

}  // namespace

TEST_F(SelfHeal, FetchesTheMissingOncePerDay) {
    seed({5, 64, 119});
    QList<qint64> waits;
    heal(&waits);
    EXPECT_EQ(downloads(), 3);
    EXPECT_EQ(bytesOf(QStringLiteral("f64.jpg")), QByteArray("cloud-f64.jpg"));
    EXPECT_EQ(bytesOf(QStringLiteral("f6.jpg")), QByteArray("local"));
    // A pause after the first and the second batch of 50, none after the last.
    EXPECT_EQ(waits.count(SyncService::kSelfHealPauseMs), 2);
    EXPECT_EQ(stored(), SyncServiceTestAccess::formatIsoDate(timers.nowMs()));

    // A second start that day sends nothing, even with a file gone again.
    QFile::remove(dir + QStringLiteral("/f7.jpg"));
    cloud.clearLog();
    timers.advance(60'000);
    heal();
    EXPECT_TRUE(cloud.requestLog().isEmpty());
    EXPECT_FALSE(present(QStringLiteral("f7.jpg")));

    // The next day it is fetched.
    timers.advance(24 * 3600 * 1000LL);
    cloud.setClock(timers.nowMs());
    heal();
    EXPECT_TRUE(present(QStringLiteral("f7.jpg")));
    EXPECT_EQ(downloads(), 1);
}

TEST_F(SelfHeal, NothingWhenSignedOutOrNothingToDo) {
    seed({3});
    AuthService::setSessionToken(std::nullopt);
    heal();
    EXPECT_TRUE(cloud.requestLog().isEmpty());
    EXPECT_TRUE(stored().isEmpty());
    signedIn.signIn();

    // A download that fails is passed over; the day still counts.
    Fault failing = Fault::answer(500, {}, -1);
    failing.method = "GET";
    failing.pathPrefix = QStringLiteral("/v1/media/download/");
    cloud.addFault(failing);
    heal();
    EXPECT_FALSE(present(QStringLiteral("f3.jpg")));
    EXPECT_FALSE(stored().isEmpty());
}

TEST_F(SelfHeal, AFailedPassIsRepeatedOnTheNextStart) {
    seed({8});
    // The referenced names cannot be read: the pass fails and stores no day.
    test_support::await(DB::close());
    heal();
    test_support::await(DB::init(signedIn.user()));
    EXPECT_TRUE(stored().isEmpty());
    EXPECT_EQ(downloads(), 0);
    heal();
    EXPECT_TRUE(present(QStringLiteral("f8.jpg")));
    EXPECT_FALSE(stored().isEmpty());
}

TEST_F(SelfHeal, StopsWhenTheProfileIsSwitched) {
    seed({1, 2, 3, 60, 61});
    bool switched = false;
    auto pass = [&]() -> QCoro::Task<void> {
        auto heal = engine->runDailySelfHeal();
        // Signed out while the pass gathers the names.
        AuthService::setSessionToken(std::nullopt);
        switched = true;
        co_await std::move(heal);
    };
    run(pass());
    EXPECT_TRUE(switched);
    EXPECT_LE(downloads(), 1);
    EXPECT_TRUE(stored().isEmpty());
}
