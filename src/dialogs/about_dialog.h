#pragma once

#include <QColor>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "utils/api_client_factory.h"

class QLabel;
class QLineEdit;

struct AboutListTileOptions {
    std::optional<QColor> iconColor = std::nullopt;  // the primary colour when none
    std::function<void()> onTap = {};
    std::optional<QString> subtitle = std::nullopt;
    std::optional<QString> trailing = std::nullopt;  // an icon name
};

// One compact row of the about dialog: icon, title (and subtitle) and a trailing icon, on a
// rounded surface; tappable only with `onTap`. `icon` is an icon name, or empty with the
// pixmap set afterwards on the child "icon".
QWidget* buildAboutListTile(QWidget* context, const QString& icon, const QString& title,
                            const AboutListTileOptions& options = {});

// The application icon `height` high.
QPixmap applicationIconPixmap(int height, qreal dpr);

// The about dialog's description: the setting aboutContent trimmed, or the catalogue's text
// when it is absent or blank.
QString aboutDescription();

// Opens the about dialog; `version` is awaited by its application row ("..." until it
// arrives, and throughout without one). Completes once the dialog is open.
QCoro::Task<void> showQuibbetAboutDialog(QWidget* context, std::optional<QFuture<QString>> version);

// Awaits the application version, then opens the licence view. Completes once it is open.
QCoro::Task<void> showQuibbetLicensesDialog(QWidget* context);

// One component of the licence view.
struct LicenseEntry {
    QString name;
    QString license;
    QString version;  // empty where the library does not report it
    QString text;     // the notice and the full licence text
};

// The reviewed list of what the program links or bundles, with the versions the libraries
// report at run time; `applicationVersion` is quibbet's own.
QList<LicenseEntry> licenseEntries(const QString& applicationVersion);

// The licence view: a header with the icon, name and version, a search field and one
// expandable entry per component.
class LicensesView : public QWidget {
    Q_OBJECT
public:
    LicensesView(QString applicationVersion, QWidget* parent = nullptr);

    QLineEdit* searchField() const { return m_search; }
    QLabel* versionLabel() const { return m_version; }
    const QList<LicenseEntry>& entries() const { return m_entries; }
    // The entries shown for the search, as widgets named "licenseEntry" (property "name").
    QList<QWidget*> shownEntries() const;
    // Opens or closes the text of the entry named `name`.
    void setExpanded(const QString& name, bool open);

private:
    void filter();

    QList<LicenseEntry> m_entries;
    QList<QWidget*> m_entryWidgets;
    QLineEdit* m_search = nullptr;
    QLabel* m_version = nullptr;
};
