#pragma once

// The notification service's test profile (private bus with the fake daemon, ManualTimers, the
// fake cloud service) with a shown main window and its dialog host, for the reminder and
// inbox dialogs.

#include <QMainWindow>
#include <QTest>

#include <memory>

#include "l10n/localization_scope.h"
#include "services/notification_fixture.h"
#include "support/widget_fixture.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_host.h"

class NotificationWidgetTest : public notification_test::NotificationTest {
protected:
    void SetUp() override {
        NotificationTest::SetUp();
        LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
        showTestWindow(window, host);
    }
    void TearDown() override {
        window.reset();
        flushDeletes();
        AppTheme::apply(false);
        LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
        NotificationTest::TearDown();
    }

    static void flushDeletes() {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    void applyLook(bool dark, QSize size, const char* locale) { applyTestLook(window.get(), dark, size, locale); }

    using Look = ScreenshotLook;
    static constexpr Look kLooks[] = {
        {"light_wide", false, {1280, 900}, "en"},
        {"dark_narrow", true, {500, 760}, "en"},
        {"ja_narrow", false, {500, 760}, "ja"},
        {"ja_wide_dark", true, {1280, 900}, "ja"},
    };

    std::unique_ptr<QMainWindow> window;
    DialogHost* host = nullptr;
};
