#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QMainWindow>
#include <QTest>

#include <memory>

#include "l10n/localization_scope.h"
#include "support/temp_home.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_host.h"

// The light theme and a shown, active main window (offscreen) with its dialog host; for
// fixtures that cannot derive from WidgetTest.
inline void showTestWindow(std::unique_ptr<QMainWindow>& window, DialogHost*& host) {
    AppTheme::apply(false);
    window = std::make_unique<QMainWindow>();
    window->resize(1024, 720);
    host = new DialogHost(window.get());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
}

// One look a screenshot is taken in.
struct ScreenshotLook {
    const char* name;
    bool dark;
    QSize size;
    const char* locale;
};

// A screenshot's look: theme, window size and locale.
inline void applyTestLook(QWidget* window, bool dark, QSize size, const char* locale) {
    AppTheme::apply(dark);
    LocalizationScope::instance().setLocaleSetting(QString::fromLatin1(locale));
    window->resize(size);
    QCoreApplication::processEvents();
}

// Each test gets a temporary HOME, the light theme and a shown main window (offscreen)
// with its dialog host.
class WidgetTest : public ::testing::Test {
protected:
    void SetUp() override { showTestWindow(window, host); }

    void TearDown() override {
        window.reset();
        flushDeletes();
        AppTheme::apply(false);
    }

    // A screenshot's look: theme, window size and locale.
    void applyLook(bool dark, QSize size, const char* locale) { applyTestLook(window.get(), dark, size, locale); }

    // The four looks a dialog is shot in (light wide, dark narrow, Japanese narrow, Japanese dark
    // wide): `shoot` gets the look's name, opens the dialog, saves its picture and closes it.
    // The locale is put back afterwards.
    template <typename Shoot>
    void forEachDialogLook(Shoot shoot) {
        static const ScreenshotLook looks[] = {
            {"light_wide", false, {1280, 900}, "en"},
            {"dark_narrow", true, {500, 760}, "en"},
            {"ja_narrow", false, {500, 760}, "ja"},
            {"ja_wide_dark", true, {1280, 900}, "ja"},
        };
        const QString before = LocalizationScope::instance().localeSetting();
        for (const ScreenshotLook& look : looks) {
            SCOPED_TRACE(look.name);
            applyLook(look.dark, look.size, look.locale);
            shoot(QString::fromLatin1(look.name));
            if (HasFatalFailure()) break;
        }
        LocalizationScope::instance().setLocaleSetting(before);
    }

    // Runs deleteLater() and queued calls now.
    static void flushDeletes() {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

public:
    TempHome home;
    std::unique_ptr<QMainWindow> window;
    DialogHost* host = nullptr;
};
