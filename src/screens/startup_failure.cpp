/*
 * Turns a start-up failure into words and puts words into a critical message box.
 * startupFailureText rethrows the stored exception so that its type and kind pick the message.
 * makeStartupFailureBox applies the theme and returns the box unshown, owned by the caller;
 * neither function calls the other.
 */
#include "screens/startup_failure.h"

#include <QApplication>
#include <QMessageBox>

#include "l10n/app_localizations.h"
#include "screens/my_app.h"
#include "storage/database_service.h"
#include "utils/desktop_color_scheme.h"
#include "utils/errors.h"
#include "widgets/app_theme.h"

QString startupFailureText(const std::exception_ptr& failure) {
    const AppLocalizations l10n = AppLocalizations::of();
    try {
        // Rethrowing recovers the type held in the pointer, which must not be null.
        std::rethrow_exception(failure);
    } catch (const DatabaseOpenError& e) {
        switch (e.kind()) {
        case DatabaseOpenError::Kind::notADatabase: return l10n.startupNotADatabase(e.path());
        case DatabaseOpenError::Kind::damaged: return l10n.startupDatabaseDamaged(e.path());
        case DatabaseOpenError::Kind::readOnly: return l10n.startupDatabaseReadOnly(e.path());
        case DatabaseOpenError::Kind::cannotOpen: return l10n.startupDatabaseCannotOpen(e.path());
        case DatabaseOpenError::Kind::diskFull: return l10n.startupDiskFull(e.path());
        }
    } catch (...) {
    }
    // Reached by exceptions of other types, which the empty handler swallows, and by a kind that
    // no case matches.
    return l10n.startupFailed(errorText(failure));
}

std::unique_ptr<QMessageBox> makeStartupFailureBox(const QString& text) {
    const ThemeMode theme = MyApp::storedThemeMode();
    DesktopColorScheme& colorScheme = DesktopColorScheme::instance();
    AppTheme::apply(MyApp::showsDarkTheme(theme, &colorScheme));
    auto box = std::make_unique<QMessageBox>(QMessageBox::Critical, AppLocalizations::of().appTitle(), text,
                                             QMessageBox::Ok);
    // With automatic format detection, tag-like characters in a path could be read as markup.
    box->setTextFormat(Qt::PlainText);
    // The desktop may answer while the message is shown.
    QObject::connect(&colorScheme, &DesktopColorScheme::changed, box.get(),
                     [theme, &colorScheme] { AppTheme::apply(MyApp::showsDarkTheme(theme, &colorScheme)); });
    return box;
}
