/*
 * Exercises the profile dialog of a signed-in user against a fake cloud service, together with the
 * study time format and the header that opens the dialog. The fixture signs in before each test,
 * open awaits the modal and finds the dialog in the host's top panel, and refreshes counts the
 * calls of the callback handed to it. Outcomes are compared across the dialog's widgets,
 * AuthService, the user held by the fake service and the snack bar. Saves, uploads and signing out
 * end asynchronously, so tests wait for a signal or a condition before they check.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "dialogs/profile_dialog.h"
#include "dialogs/profile_header.h"
#include "l10n/localization_scope.h"
#include "services/profile_manager.h"
#include "support/fake_file_dialogs.h"
#include "support/screenshot.h"
#include "sync/sync_service.h"
#include "utils/file_bytes.h"
#include "widgets/auth_test_fixture.h"
#include "widgets/avatar_loader.h"
#include "widgets/avatar_ring.h"
#include "widgets/dialog_banner.h"

namespace {

TEST(ProfileDurationTest, FormatsTheStudyTime) {
    // Units are rounded down and only the two largest are kept: 125 s is 2 min 5 s and gives 2m,
    // and 90000 s is 86400 + 3600 and gives 1d1h. A negative time counts as zero, and 86399 s, one
    // second short of a day, still shows hours and minutes.
    const QList<QPair<qint64, QString>> cases = {{-5, "0m"},     {0, "0m"},       {59, "0m"},      {125, "2m"},
                                                 {3600, "1h0m"}, {3660, "1h1m"}, {86400, "1d0h"}, {90000, "1d1h"},
                                                 {86399, "23h59m"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(formatDuration(seconds), text) << seconds;
}

class ProfileDialogTest : public AuthWidgetTest {
protected:
    void SetUp() override {
        AuthWidgetTest::SetUp();
        LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
        // The loader is shared by the process, so it is reset before and after each test to keep
        // one test's pictures out of the next.
        AvatarLoader::resetForTesting();
        test_support::await(AuthService::signInWithPassword(kEmail, kPassword));
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // session.
        ASSERT_TRUE(AuthService::sessionToken().has_value());
    }
    void TearDown() override {
        AvatarLoader::resetForTesting();
        AuthWidgetTest::TearDown();
    }

    // The await covers the opening only; the dialog is still up when this returns. The result is
    // null when the host shows no panel, so callers assert on it before use.
    ProfileDialog* open() {
        test_support::await(showProfileModal(window.get(), [this] { ++refreshes; }));
        flushDeletes();
        if (!host->topPanel()) return nullptr;
        return host->topPanel()->findChild<ProfileDialog*>();
    }

    // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value. A
    // second call with the same name overwrites the file.
    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString path = home.path() + QLatin1Char('/') + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // One plain colour lets a test recognise the picture by a single pixel after its round trip
    // through the service.
    QString pngFile(QColor color) {
        QImage image(120, 80, QImage::Format_RGB32);
        image.fill(color);
        return writeFile(QStringLiteral("avatar.png"), encodePng(image));
    }

    // Taps the avatar with `file` chosen and waits until the dialog is done with it.
    void chooseAvatar(ProfileDialog* dialog, const QString& file) {
        // The answer and the spy must be in place before the click, or a quick upload could end
        // unseen. The number of earlier calls is kept because a test may choose several files in
        // the same dialog.
        files.answer(file);
        QSignalSpy uploaded(dialog, &ProfileDialog::avatarUploadFinished);
        const int before = files.calls().size();
        QTest::mouseClick(dialog->avatar(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return files.calls().size() > before; }));
        // An empty or refused file ends without an upload; let the read finish either way.
        waitUntil([&] { return uploaded.count() > 0; }, nullptr, 1500);
    }

    // An empty string stands for no message on show.
    QString snack() const { return FloatingSnackBarService::instance().currentMessage().value_or(QString()); }

    FakeFileDialogs files;
    int refreshes = 0;
};

TEST_F(ProfileDialogTest, ShowsTheIdentityAndTheFigures) {
    ProfileDialog* dialog = open();
    ASSERT_NE(dialog, nullptr);
    const AppLocalizations l10n = AppLocalizations::of();
    EXPECT_EQ(dialog->nicknameButton()->property("fullText").toString(), QStringLiteral("Ann"));
    EXPECT_EQ(dialog->idLabel()->text(), user());
    EXPECT_EQ(dialog->emailLabel()->text(), kEmail);
    EXPECT_EQ(dialog->avatar()->initial(), QStringLiteral("A"));
    // The figures go by index: 0 is reviews, 1 study time, 2 cards and 3 the streak. This user has
    // not studied, so the first two are at zero.
    EXPECT_EQ(dialog->figureValue(0)->text(), QStringLiteral("0"));
    EXPECT_EQ(dialog->figureValue(1)->text(), QStringLiteral("0m"));
    EXPECT_TRUE(dialog->signOutButton()->isEnabled());
    EXPECT_NE(dialog->accountSection(), nullptr);
    // The user has no picture yet: the address is the service's and the letter stays.
    EXPECT_TRUE(dialog->avatarAddress().startsWith(cloud.baseUrl() + QStringLiteral("/a/") + user()));
}

// A studied profile: three live cards (a fourth deleted) and review logs on five of the last
// six days, read first unsynced, then after a sync handed the older ones to the service and two
// more were rated.
TEST_F(ProfileDialogTest, TheFiguresOfAStudiedProfile) {
    const QString group = test_support::await(DatabaseService::getOrCreateGroupByName(QStringLiteral("Words")));
    for (const char* front : {"Hund", "Katze", "Maus", "Pferd"}) {
        test_support::await(DatabaseService::addCard(
            FlashCard({.front = QString::fromLatin1(front), .back = QStringLiteral("back"), .groupId = group})));
    }
    const QList<FlashCard> cards = test_support::await(DatabaseService::getAllCards());
    // The indexes below rely on exactly four cards.
    ASSERT_EQ(cards.size(), 4);
    // The list was read before the deletion, so indexes 0 to 2 go on naming the three live cards,
    // and rate uses only those.
    test_support::await(DatabaseService::deleteCard(cards.at(3).id()));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 day = 86'400'000;
    // Adds one review log. The time of the review is in milliseconds since the epoch, the study
    // time in seconds; the other values stay the same because the figures checked here do not turn
    // on them.
    auto rate = [&](int card, qint64 at, qint64 seconds) {
        test_support::await(DatabaseService::addReviewLog(ReviewLog({.cardId = cards.at(card).id(), .rating = 2,
                                                                     .reviewedAt = at, .intervalBefore = 1,
                                                                     .intervalAfter = 2, .duration = seconds,
                                                                     .isNewCard = false})));
    };
    // Today twice, yesterday, the day before: a three-day streak; five days ago is outside it.
    rate(0, now - 60'000, 600);
    rate(1, now - 120'000, 600);
    rate(2, now - day, 1200);
    rate(0, now - 2 * day, 1800);
    rate(1, now - 5 * day, 3600);

    struct Expected {
        const char* reviews;
        const char* time;
        const char* cards;
        const char* streak;
    };
    // Opens a new dialog each time so that the figures are read afresh, and closes it so that the
    // next check starts with an empty host.
    auto check = [&](const Expected& want) {
        ProfileDialog* dialog = open();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->figureValue(0)->text(), QString::fromLatin1(want.reviews));
        EXPECT_EQ(dialog->figureValue(1)->text(), QString::fromLatin1(want.time));
        EXPECT_EQ(dialog->figureValue(2)->text(), QString::fromLatin1(want.cards));
        EXPECT_EQ(dialog->figureValue(3)->text(), QString::fromLatin1(want.streak));
        host->dismissTop();
        flushDeletes();
    };
    {
        SCOPED_TRACE("nothing synced");
        // 600 + 600 + 1200 + 1800 + 3600 = 7800 s, which is 2 h 10 min. The deleted card is not
        // counted.
        check({"5", "2h10m", "3", "3"});  // 7800 s
    }

    // The service now holds the five logs and reports their totals; the two new ones are
    // counted on top, nothing twice.
    test_support::await(SyncService::instance().requestSync(SyncReason::manual, true), 30000);
    // Without this the next check could pass on the local logs alone, with the service's totals
    // playing no part.
    ASSERT_EQ(cloud.logs(uid).size(), 5);
    rate(2, now - 30'000, 300);
    rate(1, now - 10'000, 600);
    {
        SCOPED_TRACE("after a sync and two more ratings");
        // 5 + 2 = 7 reviews and 7800 + 300 + 600 = 8700 s, which is 2 h 25 min. Adding the
        // service's five to all seven local logs would show 12. The new ratings are from today, so
        // the streak does not grow.
        check({"7", "2h25m", "3", "3"});  // 8700 s
    }
}

TEST_F(ProfileDialogTest, BlanksRemoveTheNicknameAndATapElsewhereEndsEditing) {
    ProfileDialog* dialog = open();
    ASSERT_NE(dialog, nullptr);
    dialog->nicknameButton()->click();
    EXPECT_TRUE(dialog->editingNickname());
    dialog->nicknameField()->setText(QStringLiteral("draft"));
    // A tap beside every control ends editing without saving and keeps the text.
    QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(dialog->width() - 4, dialog->height() - 4));
    EXPECT_FALSE(dialog->editingNickname());
    EXPECT_EQ(AuthService::userNickname().value_or(QString()), QStringLiteral("Ann"));
    dialog->nicknameButton()->click();
    EXPECT_EQ(dialog->nicknameField()->text(), QStringLiteral("draft"));

    // A nickname of blanks counts as none: the stored one is removed and the button falls back to
    // its label.
    dialog->nicknameField()->setText(QStringLiteral("   "));
    dialog->saveNicknameButton()->click();
    // The callback runs once the save has succeeded, so its count marks the end of the save.
    ASSERT_TRUE(waitUntil([&] { return refreshes > 0; }));
    EXPECT_FALSE(dialog->editingNickname());
    EXPECT_TRUE(AuthService::userNickname().value_or(QString()).isEmpty());
    // The service may hold the removed nickname as absent or as empty; both pass.
    EXPECT_FALSE(cloud.user(uid)->hasNickname && !cloud.user(uid)->nickname.isEmpty());
    EXPECT_EQ(dialog->nicknameButton()->property("fullText").toString(), AppLocalizations::of().profileNicknameLabel());
    EXPECT_TRUE(dialog->errorMessage().isEmpty());
}

TEST_F(ProfileDialogTest, ARefusedNicknameShowsTheMessageAndTheBanner) {
    ProfileDialog* dialog = open();
    ASSERT_NE(dialog, nullptr);
    // The fault is added after the dialog has opened, so it meets the save and not the loading.
    // The path prefix keeps it to the user's own endpoint.
    FakeCloudService::Fault refused = FakeCloudService::Fault::answer(500, R"({"error":"Server unhappy"})", -1);
    refused.pathPrefix = QStringLiteral("/v1/u/me");
    cloud.addFault(refused);
    dialog->nicknameButton()->click();
    dialog->nicknameField()->setText(QStringLiteral("Bea"));
    // A refused save does not call the refresh callback, so the error signal has to mark the end
    // here.
    QSignalSpy changed(dialog, &ProfileDialog::errorChanged);
    dialog->saveNicknameButton()->click();
    ASSERT_TRUE(waitUntil([&] { return changed.count() > 0; }));
    EXPECT_TRUE(dialog->errorMessage().startsWith(QStringLiteral("Error: ")));
    EXPECT_EQ(snack(), dialog->errorMessage());
    EXPECT_EQ(dialog->errorBanner()->text(), dialog->errorMessage());
    EXPECT_EQ(refreshes, 0);
    // Stored locally before it was sent: the new name shows.
    EXPECT_EQ(dialog->nicknameButton()->property("fullText").toString(), QStringLiteral("Bea"));
}

TEST_F(ProfileDialogTest, APngAvatarUploadsAndShows) {
    ProfileDialog* dialog = open();
    ASSERT_NE(dialog, nullptr);
    AvatarRing* ring = dialog->avatar()->ring();
    chooseAvatar(dialog, pngFile(Qt::red));
    // A fatal assertion inside chooseAvatar leaves only that helper, so the test has to ask
    // whether one failed.
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(dialog->uploadingAvatar());
    EXPECT_FALSE(cloud.user(uid)->avatar.isEmpty());
    ASSERT_EQ(files.calls().size(), 1);
    ASSERT_EQ(files.calls().first().filters.size(), 1);
    EXPECT_EQ(files.calls().first().filters.first().extensions,
              (QStringList{QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"), QStringLiteral("webp")}));
    EXPECT_EQ(snack(), AppLocalizations::of().saved());
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(dialog->avatarAddress(), AuthService::avatarUrl());
    // The upload ends before the picture has been loaded back into the ring, so the picture needs
    // a wait of its own.
    ASSERT_TRUE(waitUntil([&] { return !ring->image().isNull(); }));
    // The pixel is compared within wide bounds rather than with pure red, which leaves room for
    // colour shifts from encoding and scaling.
    const QColor middle = ring->image().pixelColor(ring->image().rect().center());
    EXPECT_GT(middle.red(), 200);
    EXPECT_LT(middle.blue(), 60);
}

TEST_F(ProfileDialogTest, ABadFileShowsTheBannerFiveSecondsAfterTheLastFailure) {
    ProfileDialog* dialog = open();
    ASSERT_NE(dialog, nullptr);
    // Created before the first failure, so that the timer of the message follows this clock.
    ManualTimers timers;
    // The name passes the picker's filter, but the bytes do not decode.
    const QString junk = writeFile(QStringLiteral("junk.png"), QByteArray("this is no picture"));
    chooseAvatar(dialog, junk);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(dialog->errorMessage(), QStringLiteral("Image decode failed"));
    EXPECT_TRUE(cloud.user(uid)->avatar.isEmpty());
    // The second failure comes at 3000 ms and moves the end of the message from 5000 to 8000. It
    // must therefore still show at 6000 and be gone at 8001.
    timers.advance(3000);
    chooseAvatar(dialog, junk);
    timers.advance(3000);
    // Six seconds after the first, three after the second: still shown.
    EXPECT_EQ(dialog->errorMessage(), QStringLiteral("Image decode failed"));
    timers.advance(2001);
    EXPECT_TRUE(dialog->errorMessage().isEmpty());
    EXPECT_TRUE(dialog->errorBanner()->text().isEmpty());
}

TEST_F(ProfileDialogTest, EmptyAndHugeFilesAreNotSent) {
    ProfileDialog* dialog = open();
    ASSERT_NE(dialog, nullptr);
    // Clears what opening the dialog has requested, so that the log holds only what follows from
    // the chosen files.
    cloud.clearLog();
    // The snack bar may already show something, so an empty file is judged by leaving the message
    // unchanged, not by there being none.
    const QString before = snack();
    chooseAvatar(dialog, writeFile(QStringLiteral("empty.png"), {}));
    EXPECT_TRUE(dialog->errorMessage().isEmpty());
    EXPECT_EQ(snack(), before);
    EXPECT_FALSE(dialog->uploadingAvatar());

    QFile huge(home.path() + QStringLiteral("/huge.png"));
    ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
    // One byte over the limit. Setting the length spares the test from writing the content.
    ASSERT_TRUE(huge.resize(ProfileDialog::kMaxAvatarFileBytes + 1));
    huge.close();
    chooseAvatar(dialog, huge.fileName());
    EXPECT_EQ(dialog->errorMessage(), QStringLiteral("Image too large"));
    for (const auto& request : cloud.requestLog()) EXPECT_NE(request.path, QStringLiteral("/v1/u/me")) << "nothing sent";
    EXPECT_EQ(refreshes, 0);

    // A file that cannot be read at all: the picker message.
    chooseAvatar(dialog, home.path() + QStringLiteral("/missing.png"));
    EXPECT_EQ(snack(), AppLocalizations::of().cannotOpenFilePicker());
}

TEST_F(ProfileDialogTest, SignOutClosesTheDialogOnTheGuestProfile) {
    ProfileDialog* dialog = open();
    ASSERT_NE(dialog, nullptr);
    // Tells a destroyed dialog from one that is only hidden. Deletion is deferred, so it is
    // checked after the flush and not as soon as the host's count drops.
    QPointer<ProfileDialog> guard(dialog);
    dialog->signOutButton()->click();
    ASSERT_TRUE(waitUntil([&] { return host->dialogCount() == 0; }));
    flushDeletes();
    EXPECT_TRUE(guard.isNull());
    EXPECT_EQ(refreshes, 1);
    EXPECT_FALSE(AuthService::sessionToken().has_value());
    EXPECT_EQ(ProfileManager::instance().currentUid(), kGuest);
}

TEST_F(ProfileDialogTest, TheHeaderOpensTheProfile) {
    int rebuilt = 0;
    auto* header = new ProfileHeader(AppTheme::current().surface, QColor(0x7C, 0x4D, 0xFF, 115), [&] { ++rebuilt; });
    // The window takes ownership of the header, so the bare new needs no delete.
    window->setCentralWidget(header);
    header->rebuild();
    flushDeletes();
    ASSERT_TRUE(header->signedIn());
    QTest::mouseClick(header->avatar(), Qt::LeftButton);
    // The tap only starts the opening, so the dialog is waited for before the panel is searched.
    ASSERT_TRUE(waitUntil([&] { return host->dialogCount() == 1; }));
    flushDeletes();
    EXPECT_NE(host->topPanel()->findChild<ProfileDialog*>(), nullptr);
}

TEST_F(ProfileDialogTest, Screenshots) {
    // Each look yields two pictures, and the nickname has to be set before each opening. The pass
    // begins by setting Ann again because the one before it ended with a blank name.
    forEachDialogLook([&](const QString& look) {
        // The letter: the user has no picture.
        AuthService::setUserNickname(QStringLiteral("Ann"));
        ProfileDialog* dialog = open();
        ASSERT_NE(dialog, nullptr);
        // The result is ignored on purpose: a load that takes longer than 3 s changes the picture
        // but fails no check.
        waitUntil([&] { return !dialog->avatar()->ring()->isLoading(); }, nullptr, 3000);
        saveScreenshot(window.get(), QStringLiteral("profile_dialog_letter_") + look);
        host->dismissTop();
        flushDeletes();
        // The icon: a blank nickname.
        AuthService::setUserNickname(QStringLiteral(" "));
        dialog = open();
        ASSERT_NE(dialog, nullptr);
        saveScreenshot(window.get(), QStringLiteral("profile_dialog_icon_") + look);
        host->dismissTop();
        flushDeletes();
    });
    // The image.
    applyLook(false, {1280, 900}, "en");
    // The loop ended with a blank nickname, so the name is restored before the last picture.
    AuthService::setUserNickname(QStringLiteral("Ann"));
    ProfileDialog* dialog = open();
    ASSERT_NE(dialog, nullptr);
    // This comes last because the uploaded picture stays with the user and would take the place of
    // the letter and the icon in later pictures.
    chooseAvatar(dialog, pngFile(QColor(0x26, 0xA6, 0x9A)));
    ASSERT_TRUE(waitUntil([&] { return dialog->avatar()->hasImage(); }));
    saveScreenshot(window.get(), QStringLiteral("profile_dialog_image_light_wide"));
}

}  // namespace
