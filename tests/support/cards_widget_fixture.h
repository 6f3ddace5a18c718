/*
 * Gives widget tests a working profile behind the window: the guest database, settings and media
 * service are opened before a test body runs and put back afterwards. Static helpers store cards,
 * run SQL and read or dismiss the floating message. Asynchronous service calls go through
 * test_support::await, so they finish before the next line and a failing task throws into the
 * test.
 */
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QWidget>

#include <functional>
#include <optional>

#include "dialogs/card_conflict_dialog.h"
#include "l10n/localization_scope.h"
#include "models/app_settings.h"
#include "services/app_settings_service.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/media_service.h"
#include "support/async.h"
#include "support/widget_fixture.h"
#include "widgets/app_theme.h"
#include "widgets/floating_snack_bar.h"

// A shown main window over an open guest profile, with floating messages on that window.
class CardsWidgetTest : public WidgetTest {
protected:
    // Each await returns after its task has finished, so settings and media start on a guest
    // database that is already open.
    void SetUp() override {
        WidgetTest::SetUp();
        test_support::await(DatabaseService::init(AppPathProvider::kGuestUid));
        test_support::await(AppSettingsService::init(true, AppPathProvider::kGuestUid));
        test_support::await(MediaService::instance().init(AppPathProvider::kGuestUid));
        FloatingSnackBarService::instance().setNavigator(host);
    }

    // The snack bar service is a singleton and outlives the test, so it lets go of host before the
    // base tears down. Settings and media are reset last, so the next test does not inherit them.
    void TearDown() override {
        FloatingSnackBarService::instance().setNavigator(nullptr);
        WidgetTest::TearDown();
        test_support::await(DatabaseService::close());
        AppSettings::instance().resetForTesting();
        MediaService::instance().resetForTesting();
    }

public:
    // Stores a card and returns it as the cache holds it (with its group name).
    static FlashCard storeCard(const QString& front, const QString& back,
                               const QString& group = QStringLiteral("Words"),
                               FlashCard::Fields extra = {
                                   .front = QString(), .back = QString(), .groupId = QString()}) {
        // These three members overwrite what extra brought along; the others pass through.
        extra.front = front;
        extra.back = back;
        extra.groupId = test_support::await(DatabaseService::resolveGroupUuid(group));
        const FlashCard card(std::move(extra));
        test_support::await(DatabaseService::addCard(card));
        // value() throws when the new card is not in the cache, so a failed store ends the test
        // here.
        return cached(card.id()).value();
    }

    // A card with deletedAt set counts as absent even when its id matches.
    static std::optional<FlashCard> cached(const QString& id) {
        for (const FlashCard& card : DatabaseService::cardsCache()) {
            if (card.id() == id && !card.deletedAt()) return card;
        }
        return std::nullopt;
    }

    // Runs SQL on the profile's connection (temporary triggers that make writes fail).
    static void execSql(const QString& sql) {
        test_support::await(DatabaseService::run([sql](SqliteDatabase& db) {
            db.exec(sql);
            return true;
        }));
    }

    // A screenshot's look: theme, window size and locale.
    struct Shot {
        const char* name;
        bool dark;
        QSize size;
        const char* locale;
    };
    void applyShot(const Shot& shot) { applyLook(shot.dark, shot.size, shot.locale); }

    static std::optional<QString> message() { return FloatingSnackBarService::instance().currentMessage(); }
    static bool messageIsError() {
        TopSnackBarCard* card = FloatingSnackBarService::instance().currentEntry();
        return card && card->type() == SnackBarType::error;
    }
    static void clearMessage() {
        if (TopSnackBarCard* card = FloatingSnackBarService::instance().currentEntry()) {
            QTest::mouseClick(card, Qt::LeftButton, {}, card->bodyRect().center());
        }
    }

    // Typesetting under the sanitizer on a busy machine takes long.
    static bool waitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 30000); }

    // Null while no panel is open or the top one holds no such dialog; answerConflict polls for
    // this.
    ConflictDialog* conflictDialog() const {
        QWidget* panel = host->topPanel();
        return panel ? panel->findChild<ConflictDialog*>() : nullptr;
    }
    // Waits for the duplicate dialog and answers it: a strategy, or its close button.
    void answerConflict(std::optional<ImportConflictStrategy> strategy) {
        // A failed ASSERT_TRUE returns from this function alone: the calling test goes on unless
        // it checks for a fatal failure itself.
        ASSERT_TRUE(waitFor([this] { return conflictDialog() != nullptr; }));
        if (!strategy) {
            host->dismissTop();
            return;
        }
        for (ConflictOptionRow* row : conflictDialog()->options()) {
            if (row->strategy() == *strategy) {
                QTest::mouseClick(row, Qt::LeftButton);
                return;
            }
        }
        FAIL() << "no such option";
    }
};
