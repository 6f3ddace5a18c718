/*
 * Builds the integrations dialog: a port field, two switched sections sharing one server status,
 * and configuration snippets for four MCP clients. The constructor assembles the controls through
 * the build helpers, which also record widgets in members so that applyColors can recolour them.
 * Afterwards a click or keystroke changes a setting, the port text or m_selectedClient, and
 * refresh rewrites the dependent controls from that state. Settings are written by small
 * coroutines holding the dialog through a QPointer, since it may be gone before the write ends.
 * The status lines use the saved port, the snippets the typed one.
 */
#include "screens/setting_mcp.h"

#include <QClipboard>
#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "l10n/app_localizations.h"
#include "localapi/local_api_service.h"
#include "models/app_settings.h"
#include "services/app_settings_service.h"
#include "utils/api_client_factory.h"
#include "widgets/accessible_names.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/flow_layout.h"
#include "widgets/settings_dialog_frame.h"
#include "widgets/toggle_switch.h"

namespace {

const QString kExtensionIcon = QStringLiteral("puzzle");
const QString kMcpIcon = QStringLiteral("bot");
const QString kChromeZipPath = QStringLiteral("/d/quibbet.chrome.zip");
const QString kUserscriptPath = QStringLiteral("/d/quibbet.user.js");

const QColor kRunningColor(0x43, 0xA0, 0x47);
const QColor kStoppedColor(0xE5, 0x39, 0x35);

constexpr int kIconSize = 20;
constexpr int kDotSize = 8;

// The format is fixed before the text is set. With QLabel's default automatic detection, a text
// containing something like "<b>" would be rendered as markup instead of being shown as written.
QLabel* plainLabel(const QString& text = {}) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QFont sized(QFont font, int pixels) {
    font.setPixelSize(pixels);
    return font;
}

// The system's fixed-width font is the starting point; the style hint steers Qt towards another
// monospaced family if that one cannot be matched.
QFont monospace(int pixels) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(pixels);
    return font;
}

// Sets two palette roles because widgets differ in which they draw with: a QLabel uses WindowText,
// text-entry widgets use Text. Starting from the widget's own palette leaves its other roles as
// they were.
void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

// The port is inserted as text and is not checked here. A typed "7000" lands between the host and
// "/mcp"; an empty field leaves nothing after the colon. The range check belongs to savePort, so a
// snippet can show a port that could not be saved.
QString serversForm(const QString& port) {
    return QStringLiteral("{\n"
                          "  \"mcpServers\": {\n"
                          "    \"quibbet\": {\n"
                          "      \"url\": \"http://127.0.0.1:%1/mcp\"\n"
                          "    }\n"
                          "  }\n"
                          "}")
        .arg(port);
}

QString remoteForm(const QString& port) {
    return QStringLiteral("{\n"
                          "  \"mcp\": {\n"
                          "    \"quibbet\": {\n"
                          "      \"type\": \"remote\",\n"
                          "      \"url\": \"http://127.0.0.1:%1/mcp\",\n"
                          "      \"enabled\": true\n"
                          "    }\n"
                          "  }\n"
                          "}")
        .arg(port);
}

QString tableForm(const QString& port) {
    return QStringLiteral("[mcp_servers.quibbet]\n"
                          "url = \"http://127.0.0.1:%1/mcp\"")
        .arg(port);
}

// The colours are written into the returned string, so a chip has to be given a new style both
// when the selection moves and when the theme changes. refresh handles the first, applyColors the
// second.
QString chipStyle(bool selected) {
    const ColorRoles& roles = AppTheme::current();
    if (selected) {
        return QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %1; border-radius: 12px;"
                              " padding: 4px 14px; font-weight: 600; }")
            .arg(roles.primary.name(), roles.onPrimary.name());
    }
    // The hover colour is written as #AARRGGBB because a plain name() drops the alpha channel,
    // which would turn a translucent tint into a solid fill.
    return QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: 12px;"
                          " padding: 4px 14px; }"
                          "QPushButton:hover { background: %3; }")
        .arg(roles.onSurface.name(), roles.outline.name(), roles.hover.name(QColor::HexArgb));
}

QString outlinedStyle() {
    const ColorRoles& roles = AppTheme::current();
    // An alpha of 0.4 becomes 0x66 in the style sheet, so the border reads "#66" followed by the
    // primary colour's six digits. The HexArgb format below is what carries it through.
    QColor border = roles.primary;
    border.setAlphaF(0.4);
    return QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: 8px;"
                          " padding: 5px 12px; font-size: 12px; }"
                          "QPushButton:hover { background: %3; }")
        .arg(roles.primary.name(), border.name(QColor::HexArgb), roles.hover.name(QColor::HexArgb));
}

}  // namespace

// ---- Snippets ----

QString mcpConfigForPlatform(int index, const QString& port) {
    // The index is the client's position in the names list of mcpClientName, and
    // mcpConfigPathForPlatform uses the same numbering. A new client needs an entry in all three
    // functions and a higher kMcpClientCount, which sizes the chip array and bounds the loops over
    // it.
    switch (index) {
    case 0:
        return serversForm(port);
    case 1:
    case 3:
        return remoteForm(port);
    case 2:
        return tableForm(port);
    default:
        return {};
    }
}

QString mcpConfigPathForPlatform(int index) {
    switch (index) {
    case 0:
        return QStringLiteral("~/.config/Claude/claude_desktop_config.json");
    case 1:
        return QStringLiteral("~/.cursor/mcp.json");
    case 2:
        return QStringLiteral("~/.codex/config.toml");
    case 3:
        return QStringLiteral("~/.config/opencode/opencode.json");
    default:
        return {};
    }
}

QString mcpClientName(int index) {
    static const QStringList names{QStringLiteral("Claude"), QStringLiteral("Cursor"), QStringLiteral("Codex"),
                                   QStringLiteral("OpenCode")};
    // value() returns an empty string for an index outside the list, where operator[] would assert
    // or read out of bounds.
    return names.value(index);
}

// The caller owns the button until a layout or parent takes it. Its style is fixed from the theme
// at creation, so a holder that outlives a theme change has to set the style again, as applyColors
// does. The object name is a default that the dialog replaces with a specific one.
QPushButton* buildOutlinedButton(const QString& text, const QString& toolTip) {
    auto* button = new QPushButton(text);
    button->setObjectName(QStringLiteral("outlinedButton"));
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(outlinedStyle());
    if (!toolTip.isEmpty()) button->setToolTip(plainToolTip(toolTip));
    return button;
}

// ---- Status line ----

LocalApiStatusLine::LocalApiStatusLine(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    // The left margin reserves the dot's 8 pixels plus an 8-pixel gap, 16 in total. The dot is
    // painted there by paintEvent and is not a child widget, so the layout knows nothing of it.
    row->setContentsMargins(kDotSize + 8, 0, 0, 0);
    row->setSpacing(0);
    m_label = plainLabel();
    m_label->setObjectName(QStringLiteral("statusText"));
    m_label->setFont(sized(m_label->font(), 12));
    m_label->setWordWrap(true);
    row->addWidget(m_label, 1);
}

void LocalApiStatusLine::setState(bool running, int port) {
    m_running = running;
    const AppLocalizations l10n = AppLocalizations::of();
    const std::optional<QString> failure = LocalApiService::instance().startFailureText(l10n);
    // A running server wins over any failure text. When it is stopped, the reason for a failed
    // start is shown if there is one, otherwise the plain "stopped" text. The dot is red in both
    // stopped cases.
    m_label->setText(running ? l10n.localApiRunning(QString::number(port)) : failure.value_or(l10n.localApiStopped()));
    setTextColor(m_label, AppTheme::current().onSurfaceVariant);
    // Changing the label repaints the label; the dot belongs to this widget and needs its own
    // repaint to follow m_running.
    update();
}

QString LocalApiStatusLine::text() const { return m_label->text(); }

QColor LocalApiStatusLine::dotColor() const { return m_running ? kRunningColor : kStoppedColor; }

void LocalApiStatusLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(dotColor());
    // The dot is centred on one line of text, not on the label's full height, so it stays beside
    // the first line when a long failure text wraps. With a 16-pixel line it starts (16 - 8) / 2 =
    // 4 pixels below the label's top.
    const QRect text = m_label->geometry();
    const int lineHeight = m_label->fontMetrics().height();
    painter.drawEllipse(QRectF(0, text.top() + (lineHeight - kDotSize) / 2.0, kDotSize, kDotSize));
}

// ---- The dialog ----

IntegrationsDialog::IntegrationsDialog(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("integrationsDialog"));
    const AppLocalizations l10n = AppLocalizations::of();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new FittingScrollArea(this);
    outer->addWidget(scroll);

    // The page and the controls below are created without a parent. Adding them to a layout
    // installed on a widget, and finally handing the page to the scroll area, gives them their
    // owners.
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("integrationsPage"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    column->addWidget(buildPortRow());

    m_extensionSwitch = new ToggleSwitch;
    m_extensionSwitch->setObjectName(QStringLiteral("extensionSwitch"));
    m_status[0] = new LocalApiStatusLine;
    m_chrome = buildOutlinedButton(l10n.downloadChromeExtension(), l10n.downloadChromeExtensionTooltip());
    m_chrome->setObjectName(QStringLiteral("chromeButton"));
    m_userscript = buildOutlinedButton(l10n.installUserscript(), l10n.installUserscriptTooltip());
    m_userscript->setObjectName(QStringLiteral("userscriptButton"));
    column->addWidget(buildIntegrationSection(kExtensionIcon, l10n.browserExtension(), m_extensionSwitch, m_status[0],
                                               l10n.browserExtensionDesc(), nullptr, nullptr, nullptr,
                                               {m_chrome, m_userscript}));

    m_mcpSwitch = new ToggleSwitch;
    m_mcpSwitch->setObjectName(QStringLiteral("mcpSwitch"));
    m_status[1] = new LocalApiStatusLine;
    m_note = plainLabel(l10n.mcpServerNote());
    m_note->setObjectName(QStringLiteral("mcpNote"));
    m_note->setWordWrap(true);
    QFont noteFont = sized(m_note->font(), 11);
    noteFont.setItalic(true);
    m_note->setFont(noteFont);
    m_copy = buildOutlinedButton(l10n.copyConfig());
    m_copy->setObjectName(QStringLiteral("copyButton"));
    column->addWidget(buildIntegrationSection(kMcpIcon, l10n.mcpServer(), m_mcpSwitch, m_status[1],
                                               l10n.mcpServerDesc(), buildChips(), buildSnippetBox(), m_note,
                                               {m_copy}));
    column->addStretch(1);
    scroll->setWidget(page);
    page->setAutoFillBackground(false);  // setWidget turns it on

    // Stored (which may start or stop the server), then shown as it is.
    const auto storeSwitch = [](QPointer<IntegrationsDialog> self, bool extension, bool on) -> QCoro::Task<void> {
        // The lambda captures nothing and takes its values as parameters, because a coroutine
        // keeps its parameters in its own frame while captures live in the lambda object, which
        // may be gone after the first suspension. The QPointer is tested after the wait, as the
        // dialog can be destroyed meanwhile.
        co_await (extension ? AppSettingsService::setExtensionEnabled(on)
                            : AppSettingsService::setMcpEnabled(on));
        if (self) self->refresh();
    };
    connect(m_extensionSwitch, &ToggleSwitch::clicked, this, [this, storeSwitch](bool on) { storeSwitch(this, true, on); });
    connect(m_mcpSwitch, &ToggleSwitch::clicked, this, [this, storeSwitch](bool on) { storeSwitch(this, false, on); });
    // The base address is read at the click, so a change to it while the dialog is open is
    // respected. Both download paths begin with a slash and are appended directly.
    connect(m_chrome, &QPushButton::clicked, this,
            [] { launchURL(ApiClientFactory::cloudBaseUrl().toString() + kChromeZipPath); });
    connect(m_userscript, &QPushButton::clicked, this,
            [] { launchURL(ApiClientFactory::cloudBaseUrl().toString() + kUserscriptPath); });
    connect(m_copy, &QPushButton::clicked, this, &IntegrationsDialog::copyConfig);

    // Filling the field emits textChanged, which runs refresh, and that touches the switches,
    // status lines, chips and snippet. The text may therefore be set only after every control
    // exists. The explicit refresh below also covers the case where the text did not change and no
    // signal came.
    m_portField->setText(QString::number(AppSettings::instance().apiPort()));
    applyColors();
    refresh();
}

QWidget* IntegrationsDialog::buildPortRow() {
    const AppLocalizations l10n = AppLocalizations::of();
    auto* rowWidget = new QWidget;
    rowWidget->setObjectName(QStringLiteral("portRow"));
    auto* row = new FlowLayout(rowWidget, 8, 8);
    QLabel* label = plainLabel(l10n.localPort());
    label->setFont(sized(label->font(), 14));
    label->setMinimumHeight(32);
    row->addWidget(label);

    m_portField = new QLineEdit;
    m_portField->setObjectName(QStringLiteral("portField"));
    label->setBuddy(m_portField);
    m_portField->setAccessibleName(l10n.localPort());
    m_portField->setFont(monospace(14));
    m_portField->setFixedSize(80, 32);
    m_portField->setMaxLength(5);
    // Limits typing to at most five digits, which still admits "", "0" and "70000". savePort
    // rejects those.
    m_portField->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), m_portField));
    m_portField->setAlignment(Qt::AlignCenter);
    row->addWidget(m_portField);

    m_save = buildOutlinedButton(l10n.save());
    m_save->setObjectName(QStringLiteral("saveButton"));
    m_save->setMinimumHeight(32);
    row->addWidget(m_save);
    m_restore = buildOutlinedButton(l10n.restoreDefault());
    m_restore->setObjectName(QStringLiteral("restoreButton"));
    m_restore->setMinimumHeight(32);
    row->addWidget(m_restore);

    // The snippet follows every keystroke; the field itself is left alone.
    connect(m_portField, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(m_portField, &QLineEdit::returnPressed, this, &IntegrationsDialog::savePort);
    connect(m_save, &QPushButton::clicked, this, &IntegrationsDialog::savePort);
    connect(m_restore, &QPushButton::clicked, this, &IntegrationsDialog::restoreDefaultPort);
    return rowWidget;
}

QWidget* IntegrationsDialog::buildChips() {
    auto* chips = new QWidget;
    chips->setObjectName(QStringLiteral("clientChips"));
    auto* flow = new FlowLayout(chips, 8, 8);
    for (int index = 0; index < kMcpClientCount; ++index) {
        auto* chip = new QPushButton(mcpClientName(index));
        chip->setObjectName(QStringLiteral("clientChip"));
        chip->setCursor(Qt::PointingHandCursor);
        // A checkable button flips itself when clicked, so clicking the selected chip would
        // uncheck it. The chips are in no exclusive group; refresh restores the rule that exactly
        // the chip at m_selectedClient is checked.
        chip->setCheckable(true);
        connect(chip, &QPushButton::clicked, this, [this, index] {
            m_selectedClient = index;
            refresh();
        });
        m_chips[index] = chip;
        flow->addWidget(chip);
    }
    return chips;
}

QWidget* IntegrationsDialog::buildSnippetBox() {
    m_snippetBox = new QWidget;
    m_snippetBox->setObjectName(QStringLiteral("snippetBox"));
    // Asks Qt to paint the background, border and rounded corners that applyColors gives this bare
    // QWidget through its style sheet.
    m_snippetBox->setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(m_snippetBox);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(6);
    m_path = new AutoTooltipText;
    m_path->setObjectName(QStringLiteral("configPath"));
    QFont pathFont = sized(m_path->font(), 11);
    pathFont.setItalic(true);
    m_path->setFont(pathFont);
    column->addWidget(m_path);
    m_snippet = plainLabel();
    m_snippet->setObjectName(QStringLiteral("snippet"));
    m_snippet->setFont(monospace(12));
    m_snippet->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_snippet->setCursor(Qt::IBeamCursor);
    column->addWidget(m_snippet);
    return m_snippetBox;
}

QWidget* IntegrationsDialog::buildIntegrationSection(const QString& icon, const QString& title,
                                                       ToggleSwitch* toggle, LocalApiStatusLine* status,
                                                       const QString& description, QWidget* middle, QWidget* extra,
                                                       QWidget* bottom, const QList<QPushButton*>& buttons) {
    auto* section = new QWidget;
    section->setObjectName(QStringLiteral("integrationSection"));
    nameRow(toggle, title, description);
    section->setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(14, 12, 14, 14);
    column->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    QLabel* iconLabel = plainLabel();
    iconLabel->setFixedSize(kIconSize, kIconSize);
    // m_icons and m_iconNames run in parallel: entry i of one belongs to entry i of the other.
    // They must grow together, since applyColors pairs them by index to redraw each icon.
    m_icons.append(iconLabel);
    m_iconNames.append(icon);
    header->addWidget(iconLabel);
    QLabel* titleLabel = plainLabel(title);
    titleLabel->setObjectName(QStringLiteral("sectionTitle"));
    titleLabel->setWordWrap(true);
    QFont titleFont = sized(titleLabel->font(), 15);
    titleFont.setBold(true);
    titleLabel->setFont(titleFont);
    header->addWidget(titleLabel, 1);
    header->addWidget(toggle);
    column->addLayout(header);
    column->addSpacing(2);
    column->addWidget(status);

    QLabel* descriptionLabel = plainLabel(description);
    descriptionLabel->setObjectName(QStringLiteral("sectionDescription"));
    descriptionLabel->setWordWrap(true);
    descriptionLabel->setFont(sized(descriptionLabel->font(), 12));
    m_descriptions.append(descriptionLabel);
    column->addWidget(descriptionLabel);
    // The three optional parts keep this order and a null one is skipped. The extension section
    // passes null for each of them.
    for (QWidget* part : {middle, extra, bottom}) {
        if (part) column->addWidget(part);
    }
    auto* buttonRow = new QWidget;
    auto* flow = new FlowLayout(buttonRow, 8, 8);
    for (QPushButton* button : buttons) flow->addWidget(button);
    column->addWidget(buttonRow);
    m_sections.append(section);
    return section;
}

// Colours are baked into pixmaps, style sheets and palettes, so none of them follows a theme
// change by itself. This sets them again and needs every control to exist, which is why the
// constructor calls it near its end.
void IntegrationsDialog::applyColors() {
    const ColorRoles& roles = AppTheme::current();
    for (QWidget* section : m_sections) {
        // The selector names the section's object name, which keeps the background from spreading
        // to the child widgets. Renaming the object in buildIntegrationSection would lose the
        // style.
        section->setStyleSheet(QStringLiteral("#integrationSection { background: %1; border-radius: 14px; }")
                                   .arg(roles.surfaceContainerLow.name()));
    }
    for (qsizetype i = 0; i < m_icons.size(); ++i) {
        m_icons[i]->setPixmap(AppIcons::pixmap(m_iconNames[i], roles.primary, kIconSize, devicePixelRatioF()));
    }
    for (QLabel* description : m_descriptions) setTextColor(description, roles.onSurfaceVariant);
    m_snippetBox->setStyleSheet(
        QStringLiteral("#snippetBox { background: %1; border: 1px solid %2; border-radius: 10px; }")
            .arg(roles.surfaceContainerHighest.name(), roles.outlineVariant.name()));
    setTextColor(m_path, roles.onSurfaceVariant);
    setTextColor(m_snippet, roles.onSurface);
    setTextColor(m_note, roles.dark ? QColor(0xEF, 0x9A, 0x9A) : QColor(0xB7, 0x1C, 0x1C));
    for (QPushButton* button : {m_save, m_restore, m_chrome, m_userscript, m_copy}) button->setStyleSheet(outlinedStyle());
    m_portField->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 8px; background: %2;"
                                              " color: %3; padding: 0 4px; }"
                                              "QLineEdit:focus { border: 1px solid %4; }")
                                   .arg(roles.outline.name(), roles.surface.name(), roles.onSurface.name(),
                                        roles.primary.name()));
    for (int index = 0; index < kMcpClientCount; ++index) m_chips[index]->setStyleSheet(chipStyle(index == m_selectedClient));
}

void IntegrationsDialog::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A palette change that arrives before any section is built is passed over, because
    // applyColors dereferences controls the constructor has not created yet.
    if (event->type() == QEvent::PaletteChange && !m_sections.isEmpty()) applyColors();
}

QString IntegrationsDialog::portText() const { return m_portField->text(); }

QString IntegrationsDialog::shownSnippet() const { return m_snippet->text(); }

// Leaves m_portField alone: writing to it here would emit textChanged and call refresh again,
// besides moving the cursor while the user types.
void IntegrationsDialog::refresh() {
    const AppSettings& settings = AppSettings::instance();
    m_extensionSwitch->setChecked(settings.extensionEnabled());
    m_mcpSwitch->setChecked(settings.mcpEnabled());
    const bool running = LocalApiService::instance().isRunning();
    // Uses the saved port, since that is the one the settings hold for the server. If 6868 is
    // saved and 7000 has been typed, a running status still says 6868 while the snippet below
    // already says 7000.
    for (LocalApiStatusLine* status : m_status) status->setState(running, settings.apiPort());
    for (int index = 0; index < kMcpClientCount; ++index) {
        m_chips[index]->setChecked(index == m_selectedClient);
        m_chips[index]->setStyleSheet(chipStyle(index == m_selectedClient));
    }
    m_path->setText(mcpConfigPathForPlatform(m_selectedClient));
    m_snippet->setText(mcpConfigForPlatform(m_selectedClient, portText()));
}

void IntegrationsDialog::savePort() {
    bool ok = false;
    const int port = portText().toInt(&ok);
    // An empty field fails the conversion, and "0" or "70000" falls outside 1 to 65535. In these
    // cases nothing is stored and the typed text stays.
    if (!ok || port < 1 || port > 65535) return;
    [](QPointer<IntegrationsDialog> self, int port) -> QCoro::Task<void> {
        co_await AppSettingsService::setApiPort(port);
        if (self) self->refresh();
    }(this, port);
}

void IntegrationsDialog::restoreDefaultPort() {
    // Setting the text updates the snippet at once through textChanged. The refresh after the
    // store has finished then brings the status lines up to the saved port.
    m_portField->setText(QString::number(kDefaultPort));
    [](QPointer<IntegrationsDialog> self) -> QCoro::Task<void> {
        co_await AppSettingsService::setApiPort(kDefaultPort);
        if (self) self->refresh();
    }(QPointer<IntegrationsDialog>(this));
}

void IntegrationsDialog::copyConfig() {
    // Builds the snippet from the same inputs as refresh, so the clipboard gets what is displayed,
    // including a typed port that has not been saved.
    QGuiApplication::clipboard()->setText(mcpConfigForPlatform(m_selectedClient, portText()));
    showSnackBar(AppLocalizations::of().copied());
}

void showIntegrationsDialog(QWidget* context) {
    showCenteredDialog(context, [](QWidget* dialogContext, const DialogRebuild&) {
        // The content keeps its port text and chosen client and updates itself in place.
        return buildDialogFrame(new IntegrationsDialog, dialogContext, AppLocalizations::of().integrations());
    });
}
