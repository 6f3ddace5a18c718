#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <ostream>

#include <sys/stat.h>

#include "models/app_settings.h"
#include "services/activity_log.h"
#include "services/profile_manager.h"
#include "services/storage_service.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/deferred_cards.h"
#include "storage/global_config_service.h"
#include "support/async.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "utils/errors.h"

using test_support::await;
using test_support::permissions;
using test_support::readAll;
using test_support::writeAll;

namespace {

const QString kGuest = QStringLiteral("00000000");

ProfileManager& profiles() { return ProfileManager::instance(); }
GlobalConfigService& config() { return GlobalConfigService::instance(); }

QString profileDir(const QString& uid) { return await(AppPathProvider::instance().getProfileDirectory(uid)); }
QString configFile(const QString& uid) { return await(AppPathProvider::instance().getProfileConfigFile(uid)); }

// Cards written straight into the open database, as an earlier session would have left them.
void seedCards(int live, int deleted) {
    await(DatabaseService::run([live, deleted](SqliteDatabase& db) {
        for (int i = 0; i < live + deleted; ++i) {
            db.execute("INSERT INTO cards (id, front, back, group_id, next_review, created_at, updated_at, deleted_at) "
                       "VALUES (?, 'front', 'back', '00000000000000000000000000000000', 0, 0, 0, ?)",
                       {QString("card%1").arg(i), i < live ? QVariant() : QVariant(qint64(1000))});
        }
    }));
}

// A profile database of its own holding one setting, closed again.
void prepareProfileWithNewCardsPerDay(const QString& uid, int value) {
    await(DatabaseService::init(uid));
    await(DatabaseService::setSetting("fsrs_new_cards_per_day", value));
    await(DatabaseService::close());
    AppSettings::instance().resetForTesting();
}

std::optional<int> offeredCount() {
    const auto& request = profiles().guestMergeNotifier().value();
    return request ? std::optional<int>(request->guestCardCount) : std::nullopt;
}

void resetServices() {
    profiles().resetForTesting();
    StorageService::instance().resetForTesting();
    AppSettings::instance().resetForTesting();
}

// The next start of the program: everything in memory forgotten, the files kept.
void restart() {
    await(DatabaseService::close());
    resetServices();
    config().resetForTesting();
    AppPathProvider::instance().resetForTesting();
    await(profiles().init());
}

class ProfileManagerTest : public ::testing::Test {
protected:
    void SetUp() override { resetServices(); }
    void TearDown() override {
        await(DatabaseService::close());
        resetServices();
    }
    TempHome home;
};

}  // namespace

TEST_F(ProfileManagerTest, GuestSignsInSignsOutAndTheLastSwitchWins) {
    prepareProfileWithNewCardsPerDay("42", 7);
    await(profiles().init());
    ASSERT_EQ(DatabaseService::currentUid(), kGuest);
    EXPECT_EQ(AppSettings::instance().newCardsPerDay(), 50);
    seedCards(2, 1);
    // The account service has just stored the sign-in in the open (guest) profile's file.
    writeAll(configFile(kGuest), R"({"session_token":"tok-42","user_email":"u42@example.com"})");

    QStringList seen;
    QObject listening;
    QObject::connect(&profiles().uidNotifier(), &ValueNotifier::changed, &listening,
                     [&] { seen.append(profiles().uidNotifier().value()); });

    await(profiles().handleAuthChange(QString("42")));
    EXPECT_EQ(offeredCount(), 2);
    EXPECT_EQ(profiles().currentUid(), "42");
    EXPECT_EQ(DatabaseService::currentUid(), QString("42"));
    EXPECT_EQ(AppSettings::instance().newCardsPerDay(), 7);
    EXPECT_EQ(config().currentUid(), "42");
    EXPECT_EQ(config().knownUids(), QStringList{"42"});
    EXPECT_EQ(readAll(configFile("42")), R"({"session_token":"tok-42","user_email":"u42@example.com"})");
    EXPECT_EQ(permissions(configFile("42")), 0600);
    EXPECT_EQ(readAll(configFile(kGuest)), "{}");
    EXPECT_FALSE(profiles().isSwitching());

    await(profiles().handleAuthChange(std::nullopt));
    EXPECT_EQ(profiles().currentUid(), kGuest);
    EXPECT_EQ(DatabaseService::currentUid(), kGuest);
    EXPECT_EQ(AppSettings::instance().newCardsPerDay(), 50);
    EXPECT_FALSE(offeredCount().has_value());

    // Requested back to back: each waits for the one before and all of them run, in order.
    auto first = profiles().handleAuthChange(QString("7"));
    auto second = profiles().handleAuthChange(QString(""));
    auto third = profiles().switchTo("42");
    EXPECT_TRUE(profiles().isSwitching());
    await(std::move(third));
    await(std::move(second));
    await(std::move(first));
    EXPECT_FALSE(profiles().isSwitching());
    EXPECT_EQ(seen, (QStringList{"42", kGuest, "7", kGuest, "42"}));
    EXPECT_EQ(DatabaseService::currentUid(), QString("42"));
    EXPECT_EQ(config().knownUids(), (QStringList{"42", kGuest, "7"}));

    restart();
    EXPECT_EQ(profiles().currentUid(), "42");
    EXPECT_EQ(DatabaseService::currentUid(), QString("42"));
    EXPECT_EQ(AppSettings::instance().newCardsPerDay(), 7);
}

TEST_F(ProfileManagerTest, ActivityLogFollowsTheOpenProfile) {
    CloudLogger::instance().resetForTesting();
    await(profiles().init());
    await(CloudLogger::instance().logError("guest trouble"));
    ASSERT_EQ(CloudLogger::instance().entries().size(), 1);

    await(profiles().switchTo("42"));
    EXPECT_TRUE(CloudLogger::instance().entries().isEmpty());

    await(profiles().switchTo(kGuest));
    ASSERT_EQ(CloudLogger::instance().entries().size(), 1);
    EXPECT_EQ(CloudLogger::instance().entries().first().message(), "guest trouble");
    CloudLogger::instance().resetForTesting();
}

namespace {
struct OfferCase {
    const char* name;
    int live;
    int deleted;
    bool noMorePrompt;
    std::optional<int> before;
    std::optional<int> after;
    int changes;
};

void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }

class GuestOfferTest : public ProfileManagerTest, public ::testing::WithParamInterface<OfferCase> {};
}  // namespace

TEST_P(GuestOfferTest, SigningInFromTheGuestOffersItsLiveCards) {
    const OfferCase& c = GetParam();
    await(profiles().init());
    seedCards(c.live, c.deleted);
    if (c.noMorePrompt) {
        profiles().setGuestBackupNoMorePrompt();
        EXPECT_EQ(config().getValue(GlobalConfigService::kGuestBackupNoMorePromptKey), QString("true"));
    }
    if (c.before) profiles().guestMergeNotifier().setValue(GuestMergeRequest{*c.before});
    int changes = 0;
    QObject listening;
    QObject::connect(&profiles().guestMergeNotifier(), &GuestMergeNotifier::changed, &listening, [&] { ++changes; });
    await(profiles().handleAuthChange(QString("42")));
    EXPECT_EQ(offeredCount(), c.after);
    EXPECT_EQ(changes, c.changes);
    EXPECT_EQ(DatabaseService::currentUid(), QString("42"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuestOfferTest,
    ::testing::Values(OfferCase{"none", 0, 0, false, 5, std::nullopt, 1},
                      OfferCase{"only deleted", 0, 2, false, std::nullopt, std::nullopt, 0},
                      OfferCase{"live", 1, 1, false, std::nullopt, 1, 1},
                      // A new request is a change even with the same count.
                      OfferCase{"same count again", 3, 0, false, 3, 3, 1},
                      OfferCase{"not again", 2, 1, true, 5, 5, 0},
                      OfferCase{"not again, none pending", 2, 1, true, std::nullopt, std::nullopt, 0}),
    [](const auto& info) {
        QString name = QString::fromLatin1(info.param.name);
        name.replace(QRegularExpression("[^A-Za-z]"), "_");
        return name.toStdString();
    });

TEST_F(ProfileManagerTest, MovesNotFromTheGuestCountNothingAndWithdrawTheOffer) {
    await(profiles().init());
    await(profiles().switchTo("7"));
    // A guest database that cannot be counted: any count would fail the sign-in.
    await(DatabaseService::close());
    writeAll(profileDir(kGuest) + "/quibbet.db", "not a database at all, not even close to one......");
    await(profiles().switchTo("7"));

    // Between users: the guest's entries still move.
    writeAll(configFile(kGuest), R"({"user_email":"u@example.com"})");
    profiles().guestMergeNotifier().setValue(GuestMergeRequest{4});
    await(profiles().handleAuthChange(QString("42")));
    EXPECT_EQ(DatabaseService::currentUid(), QString("42"));
    EXPECT_FALSE(offeredCount().has_value());
    EXPECT_EQ(readAll(configFile("42")), R"({"user_email":"u@example.com"})");
    EXPECT_EQ(readAll(configFile(kGuest)), "{}");

    // The uid already open: no switch, but the merge and the withdrawal happen.
    const quint64 generation = DatabaseService::generation();
    writeAll(configFile(kGuest), R"({"session_token":"again"})");
    profiles().guestMergeNotifier().setValue(GuestMergeRequest{4});
    await(profiles().handleAuthChange(QString("42")));
    EXPECT_EQ(DatabaseService::generation(), generation);
    EXPECT_FALSE(offeredCount().has_value());
    EXPECT_EQ(readAll(configFile("42")), R"({"user_email":"u@example.com","session_token":"again"})");

    // Signing out, with nothing or an empty text: back to the guest, nothing merged.
    for (const std::optional<QString>& signedOut : {std::optional<QString>(), std::optional<QString>("")}) {
        await(DatabaseService::close());
        QFile::remove(profileDir(kGuest) + "/quibbet.db");
        await(profiles().switchTo("42"));
        writeAll(configFile(kGuest), R"({"user_email":"stays@example.com"})");
        profiles().guestMergeNotifier().setValue(GuestMergeRequest{4});
        await(profiles().handleAuthChange(signedOut));
        EXPECT_EQ(DatabaseService::currentUid(), kGuest);
        EXPECT_FALSE(offeredCount().has_value());
        EXPECT_EQ(readAll(configFile(kGuest)), R"({"user_email":"stays@example.com"})");
    }
}

TEST_F(ProfileManagerTest, FailuresReachTheCallerAndLeaveNoStuckState) {
    await(profiles().init());
    seedCards(1, 0);

    // A uid that is no profile is refused before anything is closed.
    EXPECT_THROW(await(profiles().handleAuthChange(QString("../x"))), ArgumentError);
    EXPECT_THROW(await(profiles().switchTo("")), ArgumentError);
    EXPECT_EQ(DatabaseService::currentUid(), kGuest);

    // A guest count that fails stops the sign-in before the switch.
    await(DatabaseService::run([](SqliteDatabase& db) { db.exec("DROP TABLE cards"); }));
    EXPECT_THROW(await(profiles().handleAuthChange(QString("42"))), SqliteError);
    EXPECT_EQ(profiles().currentUid(), kGuest);
    EXPECT_EQ(DatabaseService::currentUid(), kGuest);
    EXPECT_TRUE(config().knownUids().isEmpty());

    // An open that fails: the uid stays recorded, and asking again opens it once it can.
    QDir().mkpath(profileDir("42") + "/quibbet.db");
    EXPECT_ANY_THROW(await(profiles().switchTo("42")));
    EXPECT_FALSE(profiles().isSwitching());
    EXPECT_FALSE(DatabaseService::isOpen());
    EXPECT_EQ(profiles().currentUid(), "42");
    EXPECT_EQ(config().currentUid(), "42");
    QDir(profileDir("42") + "/quibbet.db").removeRecursively();
    await(profiles().switchTo("42"));
    EXPECT_TRUE(DatabaseService::isOpen());
    EXPECT_EQ(DatabaseService::currentUid(), QString("42"));
}

// Start-up opens the profile without its cards, shows the window, then reads them. Whatever
// happens in between, the cards end up read once for the profile that is open, and the
// profile counts as opened once.
TEST_F(ProfileManagerTest, StartUpReadsTheCardsAfterTheOpenWhateverHappensInBetween) {
    enum class Between { nothing, sameUidOpenedAgain, switchedAway, closed };
    const struct {
        const char* name;
        Between between;
        bool cardsRead;    // the guest's cards in the cache at the end
        int openedRaises;  // by the step that reads the cards (a switch tells of its own open)
    } cases[] = {
        {"nothing", Between::nothing, true, 1},
        {"the same profile asked for again", Between::sameUidOpenedAgain, true, 1},
        {"closed (the window went)", Between::closed, false, 0},
        // Last: the switch records the other profile as the one to open next time.
        {"a switch to another profile", Between::switchedAway, false, 0},
    };
    prepareProfileWithNewCardsPerDay(kGuest, 9);
    await(DatabaseService::init(kGuest));
    seedCards(2, 0);
    await(DatabaseService::close());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetServices();
        config().resetForTesting();
        AppPathProvider::instance().resetForTesting();
        int opened = 0;
        QObject listening;
        QObject::connect(&profiles().openedNotifier(), &ValueNotifier::changed, &listening, [&] { ++opened; });

        await(profiles().initWithoutCards());
        // Open with its settings, for the window's theme and language; no cards yet.
        EXPECT_TRUE(DatabaseService::isOpen());
        EXPECT_TRUE(DeferredCards::pending());
        EXPECT_TRUE(DatabaseService::cardsCache().isEmpty());
        EXPECT_EQ(AppSettings::instance().newCardsPerDay(), 9);
        EXPECT_EQ(opened, 0);

        switch (c.between) {
        case Between::nothing:
            break;
        case Between::sameUidOpenedAgain:
            await(DatabaseService::init(kGuest));
            EXPECT_FALSE(DeferredCards::pending());
            break;
        case Between::switchedAway:
            await(profiles().switchTo("42"));
            break;
        case Between::closed:
            await(DatabaseService::close());
            break;
        }
        opened = 0;
        await(profiles().finishInit());
        EXPECT_EQ(DatabaseService::cardsCache().size(), c.cardsRead ? 2 : 0);
        EXPECT_FALSE(DeferredCards::pending());
        EXPECT_EQ(DatabaseService::isOpen(), c.between != Between::closed);
        EXPECT_EQ(opened, c.openedRaises);
        await(DatabaseService::close());
    }
}
