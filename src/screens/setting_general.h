#pragma once

#include <QAbstractButton>
#include <QFont>
#include <QList>
#include <QMap>
#include <QString>
#include <QWidget>

#include <functional>

#include "l10n/app_locale.h"
#include "widgets/theme_mode.h"

class AutoTooltipText;
class QLabel;
class QScrollArea;
class ToggleSwitch;

// The general settings: the interface language and the theme. The language table labels
// every locale the settings page may show (the system's may be any); the dialog offers 18.

// One entry of the language table.
struct LanguagePresentation {
    QString englishName;
    QString nativeName;
    QString flag;  // a flag emoji
};

// Language key ("de", "zh_TW") -> entry; 19 entries (Arabic labels a system locale only).
const QMap<QString, LanguagePresentation>& languagePresentations();
// The locales the language dialog offers, in its order.
const QList<AppLocale>& dialogLocales();

// The language code, then "_" and the country code when the locale has one.
QString localeKeyFromLocale(const AppLocale& locale);
// "auto": the system's locale; "a_b_c": language a, country c; else a language alone.
AppLocale localeFromKey(const QString& key);
// "🇩🇪 German - Deutsch"; a language the table lacks by its code in title case ("Sv").
QString localeLabel(const AppLocale& locale);
// The first letter of each blank-separated word upper-cased, the rest lower-cased.
QString titleCase(const QString& text);
// What the settings page's language row reads for a language key: for "auto", the
// catalogue's automatic text, " - " and the system locale's label.
QString languageSubtitle(const QString& languageKey);
// The icon of a theme mode, the same on the settings page and in the theme dialog.
QString themeModeIcon(ThemeMode mode);
// The icon of the colourful mode.
QString colorfulModeIcon();
// `font` with the colour emoji font behind it, so that flags show as flags.
QFont fontWithFlags(QFont font);

// One choice row of the two dialogs: a label (an icon before it when given), filled when
// selected, hand cursor, Enter or Space or a click chooses it; Up and Down move between the
// rows of its dialog.
class SettingChoiceRow : public QAbstractButton {
    Q_OBJECT
public:
    enum Corners { none = 0, top = 1, bottom = 2, all = 3 };
    SettingChoiceRow(const QString& label, const QString& icon, bool selected, int corners, qreal radius,
                     QWidget* parent = nullptr);

    bool isSelected() const { return m_selected; }
    QString label() const { return m_label; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyColors();
    QString m_label;
    QString m_icon;
    bool m_selected;
    int m_corners;
    qreal m_radius;
    QLabel* m_iconLabel = nullptr;
    AutoTooltipText* m_text = nullptr;
};

// The language dialog's content: the automatic row over the 18 languages. A choice hands
// the key and its locale to `onSelected` and closes the dialog.
class LanguageDialog : public QWidget {
    Q_OBJECT
public:
    LanguageDialog(QString languageKey, std::function<void(QString, AppLocale)> onSelected,
                   QWidget* parent = nullptr);

    const QString& languageKey() const { return m_languageKey; }
    SettingChoiceRow* autoRow() const { return m_autoRow; }
    // In the order of dialogLocales().
    const QList<SettingChoiceRow*>& languageRows() const { return m_rows; }
    QScrollArea* scrollArea() const { return m_scroll; }

private:
    void choose(const QString& key, const AppLocale& locale);

    QString m_languageKey;
    std::function<void(QString, AppLocale)> m_onSelected;
    SettingChoiceRow* m_autoRow = nullptr;
    QList<SettingChoiceRow*> m_rows;
    QScrollArea* m_scroll = nullptr;
};

// The theme dialog's content: the three modes and the colourful switch.
class ThemeDialog : public QWidget {
    Q_OBJECT
public:
    ThemeDialog(ThemeMode themeMode, std::function<void(ThemeMode)> onThemeChanged, std::function<void()> onChanged,
                QWidget* parent = nullptr);

    // system, light, dark.
    const QList<SettingChoiceRow*>& modeRows() const { return m_rows; }
    ToggleSwitch* colorfulSwitch() const { return m_colorful; }

private:
    // "system", "light" or "dark": applies and stores the mode, tells the caller, closes.
    void applyThemeSelection(const QString& choice);

    std::function<void(ThemeMode)> m_onThemeChanged;
    std::function<void()> m_onChanged;
    QList<SettingChoiceRow*> m_rows;
    ToggleSwitch* m_colorful = nullptr;
};

// Opens the language dialog on the window of `context`; the choice arrives through
// `onSelected` (key, locale). Closing it otherwise selects nothing.
void showLanguageDialog(QWidget* context, const QString& languageKey,
                        std::function<void(QString key, AppLocale locale)> onSelected);

// Opens the theme dialog on the window of `context`: a mode choice is applied through
// `onThemeChanged`, stored as `themeMode`, and `onChanged` lets the caller refresh; the
// colourful switch stores its setting and calls `onChanged` too, leaving the dialog open.
void showThemeDialog(QWidget* context, ThemeMode themeMode, std::function<void(ThemeMode)> onThemeChanged,
                     std::function<void()> onChanged);
