/*
 * Gives tests the cloud services dialog on a real window, backed by a fake cloud service. A test
 * usually signs in, may prepare faults or local cards, opens the dialog with open() or
 * openWithFigures(), and then looks at buttons, the current message and the fake's request log.
 * The dialog's refresh callback only counts its calls in a member.
 */
#pragma once

#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include "auth_test_fixture.h"
#include "dialogs/cloud_services_dialog.h"
#include "l10n/localization_scope.h"
#include "support/async.h"
#include "sync/sync_service.h"
#include "widgets/dialog_host.h"

// The cloud services dialog on a shown window, with the fake cloud service and its user.
class CloudServicesTest : public AuthWidgetTest {
protected:
    void SetUp() override {
        AuthWidgetTest::SetUp();
        LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
    }
    void TearDown() override {
        // The dialog goes first, while the services and the window it was opened with still exist;
        // the base class takes its part down last.
        if (host) host->dismissTop();
        flushDeletes();
        SyncService::setInstanceForTesting(nullptr);
        AuthWidgetTest::TearDown();
    }

    // A failed ASSERT leaves only this helper, so the calling test goes on unless it checks for
    // the failure itself.
    void signIn() {
        test_support::await(AuthService::signInWithPassword(kEmail, kPassword));
        ASSERT_TRUE(AuthService::sessionToken().has_value());
    }

    // Returns null when no panel opened or when the panel holds no such dialog; callers must check
    // before using it.
    CloudServicesDialog* open() {
        showCloudServicesDialog(window.get(), [this] { ++refreshes; });
        flushDeletes();
        if (!host->topPanel()) return nullptr;
        return host->topPanel()->findChild<CloudServicesDialog*>();
    }

    // Waits first for the figures and then for the layout to settle. If the scroll bar keeps a
    // range, the failure is recorded but the dialog is still returned.
    CloudServicesDialog* openWithFigures() {
        CloudServicesDialog* dialog = open();
        if (!dialog) return nullptr;
        waitUntil([&] { return dialog->storageView() == CloudServicesDialog::StorageView::figures; });
        // The panel grows to the figures a few posted layout passes later, and then needs no scrolling.
        auto* scroll = dialog->findChild<QScrollArea*>();
        // The null check turns a missing scroll area into a failed wait instead of a crash.
        EXPECT_TRUE(waitUntil([&] { return scroll && scroll->verticalScrollBar()->maximum() == 0; }));
        return dialog;
    }

    // The top dialog's button with this text.
    QPushButton* topButton(const QString& text) const {
        if (!host->topPanel()) return nullptr;
        // Hidden buttons are skipped, so a button with the right text on a page not shown does not
        // count.
        for (QPushButton* button : host->topPanel()->findChildren<QPushButton*>()) {
            if (button->text() == text && button->isVisible()) return button;
        }
        return nullptr;
    }

    QString snack() const { return FloatingSnackBarService::instance().currentMessage().value_or(QString()); }

    // Counts exact matches of method and path, while a fault() matches by the start of the path.
    int requestsTo(const QByteArray& method, const QString& path) const {
        int n = 0;
        for (const auto& r : cloud.requestLog()) n += r.method == method && r.path == path;
        return n;
    }

    // Only builds the fault; the caller has to hand it to the fake service.
    FakeCloudService::Fault fault(const QByteArray& method, const QString& path, int status, QByteArray body, int times = -1) {
        FakeCloudService::Fault f = FakeCloudService::Fault::answer(status, std::move(body), times);
        f.method = method;
        f.pathPrefix = path;
        return f;
    }

    qsizetype localCards() { return test_support::await(DatabaseService::getTotalCardsCount()); }

    // The group is looked up by name before it is created, so cards from repeated calls share one
    // group. Its id is needed for the card, hence the wait in between.
    void addLocalCard(const QString& front) {
        const QString group = test_support::await(DatabaseService::getOrCreateGroupByName(QStringLiteral("Words")));
        test_support::await(DatabaseService::addCard(FlashCard({.front = front, .back = QStringLiteral("back"), .groupId = group})));
    }

    int refreshes = 0;
};
