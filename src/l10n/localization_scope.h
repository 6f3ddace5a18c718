#pragma once

#include <QObject>
#include <QString>

#include "l10n/app_localizations.h"

class QTranslator;

// The catalogue the user interface shows now, for the whole process. It follows the
// `locale` setting ("auto", "de", "zh_TW", ...); widgets read it through
// AppLocalizations::of() and set their texts again on `changed`. It also keeps Qt's own
// translations of its standard controls (buttons of dialogs, context menus) in the same
// language. Lives on the user-interface thread.
class LocalizationScope : public QObject {
    Q_OBJECT

public:
    static LocalizationScope& instance();

    AppLocalizations localizations() const { return m_localizations; }
    QString localeSetting() const { return m_setting; }

    // The catalogue a value of the `locale` setting selects: "auto" follows the system's
    // locale. A locale without texts of its own (also "C" and "POSIX") gets English.
    static AppLocalizations resolve(const QString& setting);

public slots:
    // Emits `changed` when the catalogue differs from the one shown so far. Qt's
    // translations are installed from here once a QCoreApplication exists.
    void setLocaleSetting(const QString& value);

signals:
    void changed();

private:
    LocalizationScope();
    void installQtTranslations();

    QString m_setting;
    AppLocalizations m_localizations;
    QTranslator* m_qtTranslator = nullptr;
    QString m_qtTranslationsLocale;
};
