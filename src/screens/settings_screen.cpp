/*
 * Shows the settings page as cards of tappable rows below an account header. refresh is the
 * centre: it rewrites the row texts, icons and colours from members and current settings, and
 * dialogs, the sign-in listener, language changes and palette changes all lead back to it. It
 * needs the tiles and the theme line, so the constructor builds those before starting any work
 * that may call it. Two coroutines, for the voice list and the version, finish later and reach the
 * page through a QPointer. Theme and language choices also go out through callbacks, and the
 * owner's values return through setRootSettings.
 */
#include "screens/settings_screen.h"

#include <QDateTime>
#include <QDebug>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include "dialogs/about_dialog.h"
#include "dialogs/configuration_dialog.h"
#include "dialogs/fsrs_settings_dialog.h"
#include "dialogs/piper_dialog.h"
#include "dialogs/profile_header.h"
#include "dialogs/reminder_settings_dialog.h"
#include "dialogs/tts_voice_dialog.h"
#include "l10n/app_localizations.h"
#include "l10n/localization_scope.h"
#include "models/app_settings.h"
#include "screens/setting_general.h"
#include "screens/setting_mcp.h"
#include "services/auth_service.h"
#include "services/tts_service.h"
#include "storage/database_service.h"
#include "utils/errors.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/auto_tooltip_text.h"

namespace {

constexpr int kIconSize = 22;
constexpr int kChevronSize = 18;
constexpr int kLineIconSize = 14;
constexpr int kShadow = 3;

// A stored setting's text form; none when it is absent (or null).
std::optional<QString> storedText(const QString& key) {
    const std::optional<QVariant> value = DatabaseService::getSettingValue(key);
    // An empty stored string is passed on as an empty string, not as "none". refresh therefore
    // tests for both before it shows a voice or a Piper path.
    if (!value || value->isNull()) return std::nullopt;
    return value->toString();
}

// Falls back to the plain surface colour when the theme leaves the container role unset, as an
// invalid colour would not give the card a usable fill.
QColor cardColor(const ColorRoles& roles) {
    return roles.surfaceContainerHighest.isValid() ? roles.surfaceContainerHighest : roles.surface;
}

// A rounded card on a faint shadow; its rows lie inside the shadow's margin.
class SettingsCard : public QWidget {
public:
    SettingsCard() {
        setObjectName(QStringLiteral("settingsCard"));
        auto* column = new QVBoxLayout(this);
        // The margins are 3, 2, 3 and 4 pixels, left, top, right and bottom: the shadow sits one
        // pixel low. paintEvent insets the card by the same amounts, so the two must change
        // together or the rows would leave the painted card.
        column->setContentsMargins(kShadow, kShadow - 1, kShadow, kShadow + 1);
        column->setSpacing(0);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const ColorRoles& roles = AppTheme::current();
        const QRectF card = QRectF(rect()).adjusted(kShadow, kShadow - 1, -kShadow, -kShadow - 1);
        QColor shadow = roles.shadow.isValid() ? roles.shadow : QColor(Qt::black);
        // Each ring is a filled shape lying over the larger ones, so the shadow darkens towards
        // the card. At 0.05 per layer the coverage is about 0.05, 0.10 and 0.14 from the outside
        // in. The largest ring, at i = 3, just reaches the widget's edges.
        for (int i = kShadow; i >= 1; --i) {
            shadow.setAlphaF(roles.dark ? 0.10 : 0.05);
            QPainterPath ring;
            ring.addRoundedRect(card.adjusted(-i, -i + 1, i, i + 1), SettingsScreen::kCardRadius + i,
                                SettingsScreen::kCardRadius + i);
            painter.fillPath(ring, shadow);
        }
        QPainterPath path;
        path.addRoundedRect(card, SettingsScreen::kCardRadius, SettingsScreen::kCardRadius);
        // Painted last so that the card covers the middle of the filled shadow shapes.
        painter.fillPath(path, cardColor(roles));
    }
};

// A one-pixel line in the divider colour at 30 %.
class CardDivider : public QWidget {
public:
    CardDivider() { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override {
        QColor color = AppTheme::current().divider();
        // Scales the alpha the divider colour already has instead of replacing it: 0.5 becomes
        // 0.15.
        color.setAlphaF(color.alphaF() * 0.3);
        QPainter(this).fillRect(rect(), color);
    }
};

QLabel* lineLabel() {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(12);
    label->setFont(font);
    return label;
}

QLabel* lineIcon() {
    auto* icon = new QLabel;
    // The fixed size holds the icon's place before a pixmap is set, so the text beside it does not
    // shift.
    icon->setFixedSize(kLineIconSize, kLineIconSize);
    return icon;
}

}  // namespace

// ---- Row ----

SettingTile::SettingTile(QString icon, QWidget* parent) : QAbstractButton(parent), m_iconName(std::move(icon)) {
    setAttribute(Qt::WA_Hover);
    // A row starts inert and cannot be focused; setTapAction turns focus on when it is given an
    // action.
    setFocusPolicy(Qt::NoFocus);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 12, 12);
    row->setSpacing(14);
    m_icon = new QLabel(this);
    m_icon->setFixedSize(kIconSize, kIconSize);
    row->addWidget(m_icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("title"));
    m_title->setTextFormat(Qt::PlainText);
    m_title->setWordWrap(true);
    QFont titleFont = m_title->font();
    titleFont.setPixelSize(15);
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);
    texts->addWidget(m_title);
    m_subtitle = new AutoTooltipText(QString(), 1, this);
    m_subtitle->setObjectName(QStringLiteral("subtitle"));
    QFont small = fontWithFlags(m_subtitle->font());
    small.setPixelSize(12);
    m_subtitle->setFont(small);
    texts->addWidget(m_subtitle);
    row->addLayout(texts, 1);
    m_chevron = new QLabel(this);
    m_chevron->setFixedSize(kChevronSize, kChevronSize);
    row->addWidget(m_chevron);
    applyColors();
    // Read at the click: a row's action may come and go.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_onTap) m_onTap();
    });
}

void SettingTile::setTexts(const QString& title, const QString& subtitle) {
    m_title->setText(title);
    m_subtitle->setText(subtitle);
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
}

void SettingTile::setSubtitleWidget(QWidget* widget) {
    // Item 1 is the text column, between the icon at 0 and the chevron at 2. The cast relies on
    // the order in which the constructor fills the row.
    auto* texts = static_cast<QVBoxLayout*>(layout()->itemAt(1)->layout());
    // replaceWidget hands back the old layout item, which the caller must delete; the subtitle
    // label itself survives as a hidden child, because setTexts, subtitle and applyColors still
    // use it. A second call would not find the label in the layout and would insert nothing.
    delete texts->replaceWidget(m_subtitle, widget);
    m_subtitle->hide();
}

void SettingTile::setTapAction(std::function<void()> onTap) {
    // An empty function makes the row inert: no hand cursor, no focus, no chevron and no hover
    // tint. The action is stored first because applyColors and paintEvent look at m_onTap to
    // decide what to draw.
    m_onTap = std::move(onTap);
    if (m_onTap) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    } else {
        unsetCursor();
        setFocusPolicy(Qt::NoFocus);
    }
    applyColors();
    update();
}

// Records which corners paintEvent rounds. It does not repaint, so it is meant for the time before
// the row is shown, as in the constructor of SettingsScreen.
void SettingTile::setCardEdges(bool first, bool last) {
    m_first = first;
    m_last = last;
}

QString SettingTile::title() const { return m_title->text(); }

QString SettingTile::subtitle() const { return m_subtitle->text(); }

// applyColors sets a null pixmap on a row without an action, so the pixmap itself tells whether
// the chevron is visible.
bool SettingTile::showsChevron() const { return m_chevron->pixmap().isNull() == false; }

void SettingTile::applyColors() {
    const ColorRoles& roles = AppTheme::current();
    const qreal dpr = devicePixelRatioF();
    m_icon->setPixmap(AppIcons::pixmap(m_iconName, roles.primary, kIconSize, dpr));
    // No chevron, but its space: the texts of every row line up.
    m_chevron->setPixmap(m_onTap ? AppIcons::pixmap(AppIcons::next, roles.onSurfaceVariant, kChevronSize, dpr)
                                 : QPixmap());
    AppTheme::setTextColor(m_title, roles.onSurface);
    AppTheme::setTextColor(m_subtitle, roles.onSurfaceVariant);
}

QSize SettingTile::sizeHint() const { return layout()->sizeHint(); }

QSize SettingTile::minimumSizeHint() const { return layout()->minimumSize(); }

void SettingTile::paintEvent(QPaintEvent*) {
    // The pointer tints the row; the keyboard focus rings it, so the two never look alike.
    const bool hovered = underMouse();
    // An inert row paints nothing of its own; its labels are child widgets and draw themselves.
    if (!m_onTap || !(hovered || hasFocus())) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The card clips its rows: the fill follows the card's rounded corners.
    const QRectF r = QRectF(rect());
    // Starts with all four corners rounded and squares off the halves that do not touch a card
    // edge. A first row of several gets its lower half filled to the corners, a middle row both
    // halves, and the sole row of a card none.
    const qreal radius = SettingsScreen::kCardRadius;
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    QPainterPath square;
    if (!m_first) square.addRect(QRectF(r.left(), r.top(), r.width(), r.height() / 2));
    if (!m_last) square.addRect(QRectF(r.left(), r.center().y(), r.width(), r.height() / 2));
    const QPainterPath shape = path.united(square);
    if (hovered) painter.fillPath(shape, AppTheme::current().hover);
    if (hasFocus()) AppTheme::paintFocusRing(painter, shape, AppTheme::current().surface);
}

void SettingTile::keyPressEvent(QKeyEvent* event) {
    // QAbstractButton reacts to Space by itself but not to Return or Enter, so these are added
    // here. click() takes the same route as the mouse, through the clicked signal to m_onTap.
    if (m_onTap && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void SettingTile::enterEvent(QEnterEvent* event) {
    // paintEvent reads underMouse, so the row has to be repainted whenever the pointer enters or
    // leaves.
    update();
    QAbstractButton::enterEvent(event);
}

void SettingTile::leaveEvent(QEvent* event) {
    update();
    QAbstractButton::leaveEvent(event);
}

// ---- Theme line ----

ThemeLine::ThemeLine(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("themeLine"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    m_modeIcon = lineIcon();
    m_modeText = lineLabel();
    m_colorfulIcon = lineIcon();
    m_colorfulText = lineLabel();
    row->addWidget(m_modeIcon);
    row->addWidget(m_modeText);
    row->addSpacing(12);
    row->addWidget(m_colorfulIcon);
    row->addWidget(m_colorfulText);
    row->addStretch(1);
}

void ThemeLine::showMode(ThemeMode mode, const QString& modeLabel, const QString& colorfulLabel, bool colorful) {
    const ColorRoles& roles = AppTheme::current();
    const qreal dpr = devicePixelRatioF();
    m_colorful = colorful;
    // The second icon and its label take the primary colour while the colourful mode is on and the
    // muted one otherwise. The theme mode beside them is muted in either case.
    const QColor accent = colorful ? roles.primary : roles.onSurfaceVariant;
    m_modeIcon->setPixmap(AppIcons::pixmap(themeModeIcon(mode), roles.onSurfaceVariant, kLineIconSize, dpr));
    m_modeText->setText(modeLabel);
    AppTheme::setTextColor(m_modeText, roles.onSurfaceVariant);
    m_colorfulIcon->setPixmap(AppIcons::pixmap(colorfulModeIcon(), accent, kLineIconSize, dpr));
    m_colorfulText->setText(colorfulLabel);
    AppTheme::setTextColor(m_colorfulText, accent);
}

QString ThemeLine::text() const { return m_modeText->text() + QLatin1Char(' ') + m_colorfulText->text(); }

// ---- The page ----

SettingsScreen::SettingsScreen(QString languageKey, ThemeMode themeMode,
                               std::function<void(ThemeMode)> onThemeChanged,
                               std::function<void(AppLocale, QString languageKey)> onLocaleChanged, QWidget* parent)
    : QWidget(parent),
      m_viewLanguageKey(std::move(languageKey)),
      m_themeMode(themeMode),
      m_onThemeChanged(std::move(onThemeChanged)),
      m_onLocaleChanged(std::move(onLocaleChanged)),
      m_utcOffset([] { return QDateTime::currentDateTime().offsetFromUtc(); }) {
    setObjectName(QStringLiteral("settingsScreen"));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("settingsScroll"));
    m_scroll->setAccessibleName(AppLocalizations::of().settings());
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(m_scroll);

    auto* page = new QWidget;
    auto* centring = new QHBoxLayout(page);
    centring->setContentsMargins(16, 16, 16, 16);
    centring->addStretch(1);
    m_column = new QWidget;
    m_column->setObjectName(QStringLiteral("settingsColumn"));
    m_column->setMaximumWidth(kMaxCardWidth);
    m_column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The stretch factors 1, 1000 and 1 give the column nearly the whole width of a narrow window.
    // Once it reaches kMaxCardWidth, the two outer stretches share the rest equally and keep it
    // centred.
    centring->addWidget(m_column, 1000);
    centring->addStretch(1);
    auto* column = new QVBoxLayout(m_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    // The account header's place; the header comes once its colour is known (below).
    m_headerSlot = new QWidget;
    m_headerSlot->setObjectName(QStringLiteral("profileHeaderSlot"));
    auto* slotLayout = new QVBoxLayout(m_headerSlot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_headerSlot);

    const auto card = [this, column](std::initializer_list<std::pair<Row, QString>> rows) {
        auto* box = new SettingsCard;
        int index = 0;
        for (const auto& [row, icon] : rows) {
            if (index > 0) box->layout()->addWidget(new CardDivider);
            SettingTile* tile = buildSettingTile(row, icon);
            // In a card of two rows the first gets (true, false) and the second (false, true); the
            // single "about" row gets (true, true) and is rounded all round.
            tile->setCardEdges(index == 0, index == int(rows.size()) - 1);
            box->layout()->addWidget(tile);
            ++index;
        }
        column->addWidget(box);
    };
    card({{theme, QStringLiteral("sun-moon")}, {language, QStringLiteral("languages")}});
    card({{reminder, QStringLiteral("bell")},
          {fsrs, QStringLiteral("brain")},
          {configuration, QStringLiteral("file-cog")},
          {integrations, QStringLiteral("plug")}});
    card({{voice, QStringLiteral("audio-lines")}, {piper, QStringLiteral("square-terminal")}});
    card({{about, QStringLiteral("info")}});
    column->addStretch(1);
    m_scroll->setWidget(page);
    page->setAutoFillBackground(false);  // setWidget turns it on

    m_themeLine = new ThemeLine;
    // From here on the theme row shows this line in place of its subtitle label, which is why
    // refresh passes that row an empty subtitle.
    m_tiles[theme]->setSubtitleWidget(m_themeLine);

    QPointer<SettingsScreen> self(this);
    // The tap actions belong to tiles that are children of this page, so they can capture this
    // directly. Callbacks handed to dialogs or services may be called after the page is gone and
    // capture the QPointer instead.
    m_tiles[theme]->setTapAction([this] { openThemeDialog(); });
    m_tiles[language]->setTapAction([this] { openLanguageDialog(); });
    m_tiles[reminder]->setTapAction([this] { showReminderSettingsDialog(this); });
    m_tiles[fsrs]->setTapAction([this] { showFSRSSettingsDialog(this); });
    m_tiles[integrations]->setTapAction([this] { showIntegrationsDialog(this); });
    m_tiles[piper]->setTapAction([this] { openPiperDialog(); });
    m_tiles[about]->setTapAction([this] { auto opening = showQuibbetAboutDialog(this, m_versionFuture); });
    m_tiles[configuration]->setTapAction([this, self] {
        showConfigurationDialog(this, [self](const QVariantMap& imported) {
            if (self) self->applyImportedThemeAndLocale(imported);
        });
    });
    // The voice row takes taps once the first scan has ended (see refresh).

    // As the page starts: the version (not awaited), the three settings, the language key,
    // the voice scan (not awaited), the sign-in listener, the header's tint.
    auto versionPromise = std::make_shared<QPromise<QString>>();
    versionPromise->start();
    m_versionFuture = versionPromise->future();
    auto version = awaitVersion(self, versionPromise);
    // These are read before the voice scan starts, since loadTtsVoices passes the Piper command
    // and model directory on to TTSService.
    m_selectedVoice = storedText(QStringLiteral("ttsVoice"));
    m_piperCommandPath = storedText(QStringLiteral("piperCommandPath"));
    m_piperModelDir = storedText(QStringLiteral("piperModelDir"));
    m_languageKey = m_viewLanguageKey;
    // Runs up to its first suspension right here, including a call to refresh, at a point where
    // the profile header does not exist yet. refresh tests for the header for that reason.
    // Dropping the returned task at the end of the constructor does not cancel the scan.
    auto scan = loadTtsVoices(self);
    AuthService::addListener(kListenerKey, [self] {
        if (self) self->refresh();
    });
    m_profileHeaderColor = QColor(0x7C, 0x4D, 0xFF);
    m_profileHeaderColor.setAlphaF(0.45);
    m_profileHeader = new ProfileHeader(AppTheme::current().surface, m_profileHeaderColor, [self] {
        if (self) self->refresh();
    });
    slotLayout->addWidget(m_profileHeader);

    connect(&LocalizationScope::instance(), &LocalizationScope::changed, this, &SettingsScreen::refresh);
    refresh();
}

// Uses the key given to addListener, so the service does not keep a callback for a page that no
// longer exists.
SettingsScreen::~SettingsScreen() { AuthService::removeListener(kListenerKey); }

// Records the tile under its row number. refresh goes through m_tiles without null checks, so
// every row needs a tile before the first refresh.
SettingTile* SettingsScreen::buildSettingTile(Row row, const QString& icon) {
    auto* tile = new SettingTile(icon);
    tile->setObjectName(QStringLiteral("settingTile%1").arg(int(row)));
    m_tiles[row] = tile;
    return tile;
}

// Works from members and in-memory settings and does not read the stored texts again. Code that
// changes a stored voice or Piper path has to update the member first, then call this.
void SettingsScreen::refresh() {
    const AppLocalizations l10n = AppLocalizations::of();
    m_tiles[theme]->setTexts(l10n.themeMode(), QString());
    m_themeLine->showMode(m_themeMode, themeModeLabel(m_themeMode), l10n.themeColorful(),
                          AppSettings::instance().colorfulModeEnabled());
    m_tiles[language]->setTexts(l10n.language(), languageSubtitle(m_languageKey));
    m_tiles[reminder]->setTexts(l10n.settingsReminder(), l10n.settingsReminderSubtitle());
    m_tiles[fsrs]->setTexts(l10n.fsrsSettings(), l10n.fsrsSettingsDesc());
    m_tiles[configuration]->setTexts(l10n.configuration(),
                                     l10n.configurationImportExport() + QStringLiteral(", ") + l10n.dataCleanup());
    m_tiles[integrations]->setTexts(l10n.integrations(), l10n.integrationsSubtitle());
    m_tiles[voice]->setTexts(l10n.ttsVoice(),
                             m_selectedVoice && !m_selectedVoice->isEmpty() ? *m_selectedVoice : l10n.autoVoice());
    m_tiles[piper]->setTexts(QStringLiteral("Piper"), m_piperCommandPath && !m_piperCommandPath->isEmpty()
                                                          ? *m_piperCommandPath
                                                          : l10n.piperPathHint());
    // Shows "..." in place of the number until awaitVersion has filled m_version.
    m_tiles[about]->setTexts(l10n.about(), l10n.versionLabel(m_version.value_or(QStringLiteral("..."))));
    // No voice list to offer while the scan runs.
    if (m_loadingVoices) {
        // Removing the action also hides the chevron and takes the row out of the focus order.
        // When the scan has ended the action is put back once; later refreshes see it and leave it
        // in place.
        m_tiles[voice]->setTapAction({});
    } else if (!m_tiles[voice]->hasTapAction()) {
        m_tiles[voice]->setTapAction([this] { openVoiceDialog(); });
    }
    // The icons are pixmaps drawn in the theme's colours, so they are drawn anew. This follows the
    // changes to the actions above and covers the tiles whose action did not change.
    for (SettingTile* tile : m_tiles) tile->applyColors();
    if (m_profileHeader) {
        m_profileHeader->setColors(AppTheme::current().surface, m_profileHeaderColor);
        m_profileHeader->rebuild();
    }
    emit refreshed();
}

void SettingsScreen::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The theme line is created after the tiles, so its existence shows that refresh has
    // everything it needs. Earlier palette changes are ignored.
    if (event->type() == QEvent::PaletteChange && m_themeLine) refresh();
}

void SettingsScreen::setRootSettings(const QString& languageKey, ThemeMode themeMode) {
    m_themeMode = themeMode;
    // The owner's language replaces the page's own only when it differs from the one last passed
    // in. If the user has just picked "de" and the owner reports a new theme together with its old
    // "en", the row keeps showing "de". The theme mode is taken over every time.
    if (languageKey != m_viewLanguageKey) {
        m_viewLanguageKey = languageKey;
        m_languageKey = languageKey;
    }
    refresh();
}

QString SettingsScreen::themeModeLabel(ThemeMode mode) {
    const AppLocalizations l10n = AppLocalizations::of();
    switch (mode) {
        case ThemeMode::system:
            return l10n.autoTheme();
        case ThemeMode::light:
            return l10n.lightMode();
        case ThemeMode::dark:
            return l10n.darkMode();
    }
    // Reached only for a value outside the three enumerators; the switch has no default.
    return {};
}

QString SettingsScreen::timeZoneText(int offsetSeconds) { return AuthService::timezoneLabel(offsetSeconds); }

void SettingsScreen::openVoiceDialog() {
    QPointer<SettingsScreen> self(this);
    showTtsVoiceDialog(
        this, m_ttsVoices, m_selectedVoice, m_loadingVoices,
        [self]() -> QCoro::Task<QList<TtsVoice>> {
            // A rescan started in the dialog goes through the same function as the first one, so
            // the page's list and loading flag are updated while the dialog receives the voices as
            // the result.
            co_return co_await loadTtsVoices(self, [self] {
                if (self) self->refresh();
            });
        },
        [self] {
            if (!self) return;
            // The callback brings no value, so the choice is read back from the stored setting.
            // The dialog must have stored it before calling.
            self->m_selectedVoice = storedText(QStringLiteral("ttsVoice"));
            self->refresh();
        });
}

void SettingsScreen::openPiperDialog() {
    QPointer<SettingsScreen> self(this);
    showPiperDialog(this, m_piperCommandPath, m_piperModelDir,
                    [self](const QString& command, const std::optional<QString>& modelDir) {
                        if (!self) return;
                        // Updates the page's copies, which the next loadTtsVoices hands to
                        // TTSService. An absent model directory clears the earlier one.
                        self->m_piperCommandPath = command;
                        self->m_piperModelDir = modelDir;
                        self->refresh();
                    });
}

void SettingsScreen::openThemeDialog() {
    QPointer<SettingsScreen> self(this);
    // The chosen mode is not stored in m_themeMode here. It goes to the owner through
    // m_onThemeChanged and comes back through setRootSettings, so a refresh before that still
    // shows the former mode.
    showThemeDialog(this, m_themeMode, m_onThemeChanged, [self] {
        if (self) self->refresh();
    });
}

void SettingsScreen::openLanguageDialog() {
    QPointer<SettingsScreen> self(this);
    showLanguageDialog(this, m_languageKey, [self](const QString& key, const AppLocale& locale) {
        if (self) self->selectLocale(key, locale);
    });
}

void SettingsScreen::selectLocale(const QString& key, const AppLocale& locale) {
    QPointer<SettingsScreen> self(this);
    // The row shows the choice at once, before the owner is told and before anything is stored. A
    // failed store is logged and does not undo the choice.
    m_languageKey = key;
    refresh();
    if (m_onLocaleChanged) m_onLocaleChanged(locale, key);
    // The key is passed as a parameter and so is copied into the coroutine's frame, where it
    // outlives this call. The store starts before the check on self below, so the choice is
    // written even if the owner's callback destroyed the page.
    [](QString stored) -> QCoro::Task<void> {
        try {
            co_await DatabaseService::setSetting(QStringLiteral("locale"), stored);
        } catch (const std::exception& e) {
            qWarning().noquote() << QStringLiteral("[Settings] Storing the language failed: ") + errorText(e);
        }
    }(key);
    // The locale callback may have destroyed the page, and m_utcOffset is a member.
    if (!self) return;
    const QString timezone = timeZoneText(m_utcOffset());
    // "auto" has a meaning for this page and its stored setting; the account is given "en" in its
    // place, while any other key is sent unchanged.
    const QString accountLanguage = key == u"auto" ? QStringLiteral("en") : key;
    AuthService::updateLanguageAndTimezone(accountLanguage, timezone);
}

void SettingsScreen::applyImportedThemeAndLocale(const QVariantMap& configuration) {
    QPointer<SettingsScreen> self(this);
    const QVariant locale = configuration.value(QStringLiteral("locale"));
    const QString localeText = locale.isNull() ? QString() : locale.toString();
    if (!localeText.isEmpty()) {
        if (m_onLocaleChanged) m_onLocaleChanged(localeFromKey(localeText), localeText);
        // The owner may rebuild its pages on a language change. If this page went with them, the
        // rest is skipped, the theme included.
        if (!self) return;
        m_languageKey = localeText;
        refresh();
    }
    const QVariant mode = configuration.value(QStringLiteral("themeMode"));
    const QString modeText = mode.isNull() ? QString() : mode.toString();
    // A non-empty "themeMode" decides alone and "darkMode" is not looked at. The older key counts
    // only if it holds a real boolean: false selects light, while the text "true" is ignored.
    // After m_onThemeChanged no member is touched, so the callback may destroy the page.
    if (!modeText.isEmpty()) {
        // Anything but "light" and "system" (an older "auto" too) is dark.
        const ThemeMode chosen = modeText == u"light"    ? ThemeMode::light
                                 : modeText == u"system" ? ThemeMode::system
                                                         : ThemeMode::dark;
        if (m_onThemeChanged) m_onThemeChanged(chosen);
        return;
    }
    const QVariant darkMode = configuration.value(QStringLiteral("darkMode"));
    if (darkMode.typeId() == QMetaType::Bool && m_onThemeChanged) {
        m_onThemeChanged(darkMode.toBool() ? ThemeMode::dark : ThemeMode::light);
    }
}

QCoro::Task<QList<TtsVoice>> SettingsScreen::loadTtsVoices(QPointer<SettingsScreen> self,
                                                           std::function<void()> onUpdated) {
    // Marks the scan as running and refreshes, which disables the voice row, and gives TTSService
    // the current Piper paths before it is asked for voices.
    if (self) {
        self->m_loadingVoices = true;
        self->refresh();
        TTSService::setPiperConfig(self->m_piperCommandPath, self->m_piperModelDir);
    }
    QList<TtsVoice> voices;
    try {
        voices = co_await TTSService::getAvailableVoices();
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("[Settings] Listing the voices failed: ") + errorText(e);
    }
    // Tested again because the page can be destroyed during the wait. After a failure the list is
    // empty, but the flag is still cleared; otherwise the voice row would stay disabled.
    if (self) {
        self->m_ttsVoices = voices;
        self->m_loadingVoices = false;
        self->refresh();
    }
    // Called after the page's own state is up to date, and also when the page is gone, so the
    // callback has to do its own check.
    if (onUpdated) onUpdated();
    co_return voices;
}

QCoro::Task<void> SettingsScreen::awaitVersion(QPointer<SettingsScreen> self,
                                               std::shared_ptr<QPromise<QString>> promise) {
    QString version;
    try {
        version = co_await AuthService::appVersion();
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("[Settings] Reading the version failed: ") + errorText(e);
        // A failure still yields a version text, so the promise gets a result and the row leaves
        // its "..." state.
        version = QStringLiteral("0.0.0");
    }
    // The promise is completed before the page is checked, so whoever waits on the future gets an
    // answer even if the page has been closed.
    promise->addResult(version);
    promise->finish();
    if (!self) co_return;
    self->m_version = version;
    self->refresh();
}
