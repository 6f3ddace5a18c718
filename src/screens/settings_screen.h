#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QList>
#include <QPointer>
#include <QPromise>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "l10n/app_locale.h"
#include "models/tts_voice.h"
#include "widgets/theme_mode.h"

class AutoTooltipText;
class ProfileHeader;
class QLabel;
class QScrollArea;

// One row of a settings card: an icon, a title over a subtitle (or a widget in its place),
// and a chevron when the row opens something. Only a row with a tap action takes clicks,
// the keyboard focus and the hand cursor.
class SettingTile : public QAbstractButton {
    Q_OBJECT
public:
    explicit SettingTile(QString icon, QWidget* parent = nullptr);

    void setTexts(const QString& title, const QString& subtitle);
    // Shown in place of the subtitle text; the tile takes it.
    void setSubtitleWidget(QWidget* widget);
    // None: the row does nothing when clicked.
    void setTapAction(std::function<void()> onTap);
    bool hasTapAction() const { return bool(m_onTap); }
    // Which corners of the card the row touches, for its hover fill.
    void setCardEdges(bool first, bool last);

    QString title() const;
    QString subtitle() const;
    AutoTooltipText* subtitleLabel() const { return m_subtitle; }
    bool showsChevron() const;
    void applyColors();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString m_iconName;
    QLabel* m_icon = nullptr;
    QLabel* m_title = nullptr;
    AutoTooltipText* m_subtitle = nullptr;
    QLabel* m_chevron = nullptr;
    std::function<void()> m_onTap;
    bool m_first = false;
    bool m_last = false;
};

// The theme row's line: the mode's icon and label, then the colourful mode's icon and
// label, the latter in the primary colour while colourful mode is on.
class ThemeLine : public QWidget {
    Q_OBJECT
public:
    explicit ThemeLine(QWidget* parent = nullptr);
    void showMode(ThemeMode mode, const QString& modeLabel, const QString& colorfulLabel, bool colorful);
    QString text() const;
    bool colorfulHighlighted() const { return m_colorful; }

private:
    QLabel* m_modeIcon;
    QLabel* m_modeText;
    QLabel* m_colorfulIcon;
    QLabel* m_colorfulText;
    bool m_colorful = false;
};

// The Settings section: the account header, then four cards of rows, each opening one
// settings dialog. The page keeps what its rows show (the language key, the speech voice,
// the Piper paths, the version), applies a language choice and an imported configuration's
// language and theme through the shell's callbacks, and updates its texts and colours in
// place when the shell changes them.
class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    enum Row { theme, language, reminder, fsrs, configuration, integrations, voice, piper, about, rowCount };
    static constexpr qreal kCardRadius = 18;
    static constexpr int kMaxCardWidth = 720;
    inline static const QString kListenerKey = QStringLiteral("settings_screen");

    // languageKey: "auto", a language code, or language and country joined by "_".
    SettingsScreen(QString languageKey, ThemeMode themeMode, std::function<void(ThemeMode)> onThemeChanged,
                   std::function<void(AppLocale, QString languageKey)> onLocaleChanged, QWidget* parent = nullptr);
    ~SettingsScreen() override;

    // The shell rebuilt with these values: a new language key replaces the page's own.
    void setRootSettings(const QString& languageKey, ThemeMode themeMode);

    // The configuration import's callback: applies the language and theme of the imported
    // settings (already stored) to the shell.
    void applyImportedThemeAndLocale(const QVariantMap& configuration);

    static QString themeModeLabel(ThemeMode mode);
    // "UTC+8": the offset in whole hours, truncated toward zero.
    static QString timeZoneText(int offsetSeconds);

    // The local time's offset from UTC in seconds; tests give their own.
    void setUtcOffsetSourceForTesting(std::function<int()> source) { m_utcOffset = std::move(source); }

    const QString& languageKey() const { return m_languageKey; }
    ThemeMode themeMode() const { return m_themeMode; }
    SettingTile* tile(Row row) const { return m_tiles[row]; }
    QAbstractButton* integrationsTile() const { return m_tiles[integrations]; }
    ThemeLine* themeLine() const { return m_themeLine; }
    QScrollArea* scrollArea() const { return m_scroll; }
    QWidget* cardColumn() const { return m_column; }
    const QList<TtsVoice>& ttsVoices() const { return m_ttsVoices; }
    bool loadingVoices() const { return m_loadingVoices; }
    const std::optional<QString>& selectedVoice() const { return m_selectedVoice; }
    const std::optional<QString>& piperCommandPath() const { return m_piperCommandPath; }
    const std::optional<QString>& piperModelDir() const { return m_piperModelDir; }
    QColor profileHeaderColor() const { return m_profileHeaderColor; }
    ProfileHeader* profileHeader() const { return m_profileHeader; }

signals:
    // The page showed its state again (a change of its own, the language, the theme or the
    // sign-in).
    void refreshed();

protected:
    void changeEvent(QEvent* event) override;

private:
    SettingTile* buildSettingTile(Row row, const QString& icon);
    void refresh();
    void selectLocale(const QString& key, const AppLocale& locale);
    void openThemeDialog();
    void openLanguageDialog();
    void openVoiceDialog();
    void openPiperDialog();
    static QCoro::Task<QList<TtsVoice>> loadTtsVoices(QPointer<SettingsScreen> self,
                                                     std::function<void()> onUpdated = {});
    // Completes `promise` with the version even when the page is gone by then: an about dialog
    // opened from it may still wait on it.
    static QCoro::Task<void> awaitVersion(QPointer<SettingsScreen> self, std::shared_ptr<QPromise<QString>> promise);

    QString m_viewLanguageKey;
    ThemeMode m_themeMode;
    std::function<void(ThemeMode)> m_onThemeChanged;
    std::function<void(AppLocale, QString)> m_onLocaleChanged;

    QList<TtsVoice> m_ttsVoices;
    std::optional<QString> m_selectedVoice;
    bool m_loadingVoices = false;
    std::optional<QString> m_piperCommandPath;
    std::optional<QString> m_piperModelDir;
    QString m_languageKey;
    std::optional<QString> m_version;  // none until it is known
    QFuture<QString> m_versionFuture;
    QColor m_profileHeaderColor;
    std::function<int()> m_utcOffset;

    QScrollArea* m_scroll = nullptr;
    QWidget* m_column = nullptr;
    QWidget* m_headerSlot = nullptr;
    ProfileHeader* m_profileHeader = nullptr;
    SettingTile* m_tiles[rowCount] = {};
    ThemeLine* m_themeLine = nullptr;
};
