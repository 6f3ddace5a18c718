/*
 * Checks what a user sees when the program cannot start: the text made from the caught exception,
 * and the message box that shows it. The text is compared for the kinds of database error and for
 * a file system error, in English and once in German. The box is then shown and its picture
 * sampled, because it has to find the theme by itself from the stored settings.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QMessageBox>
#include <QTest>

#include "l10n/localization_scope.h"
#include "screens/startup_failure.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/screenshot.h"
#include "support/temp_home.h"
#include "widgets/app_theme.h"

using test_support::await;

namespace {

class StartupFailureTest : public ::testing::Test {
protected:
    // The database is closed while `home` still exists, as members are destroyed only after
    // TearDown. Language and theme are shared by the process and would otherwise leak into later
    // tests.
    void TearDown() override {
        await(DatabaseService::close());
        LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
        AppTheme::apply(false);
    }
    TempHome home;
};

// Packs the error as a caught exception would be. The path is only text here, no such file is
// opened, and the detail "x" must not turn up in the messages.
std::exception_ptr openError(DatabaseOpenError::Kind kind) {
    return std::make_exception_ptr(DatabaseOpenError(kind, QStringLiteral("/home/u/quibbet.db"), QStringLiteral("x")));
}

}  // namespace

TEST_F(StartupFailureTest, TextNamesTheFileWhatIsWrongAndWhatToDo) {
    LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
    using Kind = DatabaseOpenError::Kind;
    // The database kinds get a sentence and advice of their own; the last row shows the general
    // form, a fixed opening followed by the exception's own message.
    const struct {
        std::exception_ptr failure;
        const char* expected;
    } cases[] = {
        {openError(Kind::notADatabase),
         "/home/u/quibbet.db is not a quibbet database. The file was left untouched; move it elsewhere to start with "
         "an empty profile."},
        {openError(Kind::damaged),
         "The database /home/u/quibbet.db is damaged. The file was left untouched; move it elsewhere to start with an "
         "empty profile."},
        {openError(Kind::readOnly),
         "The database /home/u/quibbet.db is read-only. Make the file and its folder writable, then start quibbet "
         "again."},
        {openError(Kind::cannotOpen),
         "The database /home/u/quibbet.db cannot be opened or created. Make sure its folder is writable and nothing "
         "else has that name, then start quibbet again."},
        {openError(Kind::diskFull), "The disk holding /home/u/quibbet.db is full. Free some space, then start quibbet again."},
        {std::make_exception_ptr(FileSystemError(QStringLiteral("Could not create the directory /x: Permission denied"))),
         "quibbet could not start: Could not create the directory /x: Permission denied"},
    };
    for (const auto& c : cases) EXPECT_EQ(startupFailureText(c.failure).toStdString(), c.expected);

    LocalizationScope::instance().setLocaleSetting(QStringLiteral("de"));
    EXPECT_EQ(startupFailureText(openError(Kind::damaged)),
              QStringLiteral("Die Datenbank /home/u/quibbet.db ist beschädigt. Die Datei wurde nicht verändert; "
                             "verschieben Sie sie, um mit einem leeren Profil zu starten."));
}

// The message follows the theme of the stored settings: dark by default, light when chosen.
TEST_F(StartupFailureTest, BoxFollowsTheTheme) {
    const QString text = startupFailureText(openError(DatabaseOpenError::Kind::damaged));
    // Dark has to come first: no database is open yet, so there is no stored choice. The second
    // round opens one and stores "light".
    for (bool light : {false, true}) {
        SCOPED_TRACE(light ? "light" : "dark");
        if (light) {
            await(DatabaseService::init(QStringLiteral("00000000")));
            await(DatabaseService::setSetting(QStringLiteral("themeMode"), QStringLiteral("light")));
        }
        // Built after the setting is stored, and told nothing of the theme.
        const std::unique_ptr<QMessageBox> box = makeStartupFailureBox(text);
        box->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get()));
        EXPECT_EQ(box->text(), text);
        // As plain text, a path containing "<" or "&" is shown as it is and not read as markup.
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        const QImage shot(saveScreenshot(box.get(), light ? QStringLiteral("startup_failure_light")
                                                          : QStringLiteral("startup_failure_dark")));
        // A point 4 pixels from the lower left corner lies on the box's background, clear of text
        // and buttons. Lightness runs from 0 to 255, so 128 splits dark from light.
        const QColor background = shot.pixelColor(4, shot.height() - 4);
        EXPECT_EQ(background.lightness() > 128, light) << background.name().toStdString();
    }
}
