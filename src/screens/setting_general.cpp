/*
 * Builds the language and theme dialogs of the settings and turns locales, language keys and theme
 * modes into the labels and icons they show. A dialog is a scrolling column of rounded panels
 * holding choice rows; a row's click goes to the dialog, which hands the choice to the caller's
 * callback and then closes itself if it still exists. Locale keys are the link between the
 * language table, the offered list and the selected row, so all three must spell them alike. Theme
 * settings are stored by coroutines that nobody waits for, and a failure there is only logged.
 */
#include "screens/setting_general.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

#include "l10n/app_localizations.h"
#include "models/app_settings.h"
#include "services/app_settings_service.h"
#include "storage/database_service.h"
#include "utils/errors.h"
#include "utils/start_task.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/dialog_host.h"
#include "widgets/settings_dialog_frame.h"
#include "widgets/toggle_switch.h"

namespace {

// Shared by the panels and by the language rows, which fill a panel edge to edge: with equal radii
// a highlighted end row follows its panel's rounding instead of sticking out at the corner.
constexpr qreal kPanelRadius = 16;
// The theme rows lie inside the padding of their panel, so their rounding doesn't have to match
// the panel's.
constexpr qreal kThemeRowRadius = 12;
// Used for both the fixed size of an icon label and the pixmap put in it, so the two stay equal.
constexpr int kRowIconSize = 20;

// A default-constructed QColor is invalid, so a palette that leaves primaryContainer unset falls
// back to primary.
QColor selectedFill(const ColorRoles& roles) {
    return roles.primaryContainer.isValid() ? roles.primaryContainer : roles.primary;
}

// A rounded panel in a fill colour.
class RoundedPanel : public QWidget {
public:
    // The colour is passed as a function and asked for at every paint, so a repaint after a theme
    // change picks up the new colour without the panel being rebuilt.
    explicit RoundedPanel(std::function<QColor()> fill) : m_fill(std::move(fill)) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), kPanelRadius, kPanelRadius);
        painter.fillPath(path, m_fill());
    }

private:
    std::function<QColor()> m_fill;
};

// Fills `owner` with a scroll area and returns the column to which the caller adds its panels; the
// area itself comes back through `scroll`. The page gets its layout before setWidget, as
// QScrollArea requires, and belongs to the area from then on. `owner` must not have a layout yet.
QVBoxLayout* scrollingColumn(QWidget* owner, QScrollArea*& scroll) {
    auto* outer = new QVBoxLayout(owner);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll = new FittingScrollArea(owner);
    outer->addWidget(scroll);
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    scroll->setWidget(page);
    // Has to follow setWidget, or the page would paint its own background over the dialog's.
    page->setAutoFillBackground(false);  // setWidget turns it on
    return column;
}

// Up and Down move the focus along `rows`.
void focusNeighbour(QWidget* from, int step) {
    // The rows sit several parents below their dialog (panel, page, viewport, scroll area), so the
    // search climbs until it meets one of the two dialog classes. A new dialog using these rows
    // has to be added to this test, or the arrow keys do nothing there.
    QWidget* dialog = from->parentWidget();
    while (dialog && !qobject_cast<LanguageDialog*>(dialog) && !qobject_cast<ThemeDialog*>(dialog)) {
        dialog = dialog->parentWidget();
    }
    if (!dialog) return;
    // Searching from the dialog rather than the panel lets the arrows cross from the automatic row
    // into the language list. The rows come in child order, so the order in which panels and rows
    // are added is the order walked.
    const QList<SettingChoiceRow*> rows = dialog->findChildren<SettingChoiceRow*>();
    // The cast serves a pointer comparison only; the callers pass a SettingChoiceRow.
    const qsizetype at = rows.indexOf(static_cast<SettingChoiceRow*>(from));
    if (at < 0) return;
    const qsizetype next = at + step;
    // The walk stops at both ends and doesn't wrap: Up on the first row leaves the focus where it
    // is.
    if (next < 0 || next >= rows.size()) return;
    rows[next]->setFocus(step > 0 ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

}  // namespace

// ---- The language table ----

const QMap<QString, LanguagePresentation>& languagePresentations() {
    // Built once, on the first call, and shared afterwards. The keys have the form
    // localeKeyFromLocale produces; a bare language key also serves every country without an entry
    // of its own, so "pt_BR" ends up at "pt" while "zh_TW" has its own text.
    static const QMap<QString, LanguagePresentation> table{
        {QStringLiteral("ar"), {QStringLiteral("Arabic"), QStringLiteral("العربية"), QStringLiteral("🇸🇦")}},
        {QStringLiteral("bn"), {QStringLiteral("Bengali"), QStringLiteral("বাংলা"), QStringLiteral("🇧🇩")}},
        {QStringLiteral("de"), {QStringLiteral("German"), QStringLiteral("Deutsch"), QStringLiteral("🇩🇪")}},
        {QStringLiteral("en"), {QStringLiteral("English"), QStringLiteral("English"), QStringLiteral("🇺🇸")}},
        {QStringLiteral("es"), {QStringLiteral("Spanish"), QStringLiteral("Español"), QStringLiteral("🇪🇸")}},
        {QStringLiteral("fr"), {QStringLiteral("French"), QStringLiteral("Français"), QStringLiteral("🇫🇷")}},
        {QStringLiteral("hi"), {QStringLiteral("Hindi"), QStringLiteral("हिन्दी"), QStringLiteral("🇮🇳")}},
        {QStringLiteral("ja"), {QStringLiteral("Japanese"), QStringLiteral("日本語"), QStringLiteral("🇯🇵")}},
        {QStringLiteral("pt"), {QStringLiteral("Portuguese"), QStringLiteral("Português"), QStringLiteral("🇧🇷")}},
        {QStringLiteral("ru"), {QStringLiteral("Russian"), QStringLiteral("Русский"), QStringLiteral("🇷🇺")}},
        {QStringLiteral("zh"), {QStringLiteral("Simplified Chinese"), QStringLiteral("简体中文"), QStringLiteral("🇨🇳")}},
        {QStringLiteral("zh_TW"),
         {QStringLiteral("Traditional Chinese"), QStringLiteral("繁體中文"), QStringLiteral("🇹🇼")}},
        {QStringLiteral("ko"), {QStringLiteral("Korean"), QStringLiteral("한국어"), QStringLiteral("🇰🇷")}},
        {QStringLiteral("it"), {QStringLiteral("Italian"), QStringLiteral("Italiano"), QStringLiteral("🇮🇹")}},
        {QStringLiteral("id"), {QStringLiteral("Indonesian"), QStringLiteral("Bahasa Indonesia"), QStringLiteral("🇮🇩")}},
        {QStringLiteral("tr"), {QStringLiteral("Turkish"), QStringLiteral("Türkçe"), QStringLiteral("🇹🇷")}},
        {QStringLiteral("vi"), {QStringLiteral("Vietnamese"), QStringLiteral("Tiếng Việt"), QStringLiteral("🇻🇳")}},
        {QStringLiteral("nl"), {QStringLiteral("Dutch"), QStringLiteral("Nederlands"), QStringLiteral("🇳🇱")}},
        {QStringLiteral("pl"), {QStringLiteral("Polish"), QStringLiteral("Polski"), QStringLiteral("🇵🇱")}},
    };
    return table;
}

// The sequence of codes here is the sequence of rows in the dialog. A code added here needs a
// table entry too, otherwise its row shows just the title-cased code.
const QList<AppLocale>& dialogLocales() {
    static const QList<AppLocale> locales = [] {
        QList<AppLocale> out;
        for (const char* code : {"en", "de", "ja", "fr", "ko", "zh_TW", "it", "es", "nl", "pt", "pl", "tr", "id",
                                 "vi", "zh", "hi", "ru", "bn"}) {
            out.append(AppLocale::fromSetting(QString::fromLatin1(code)));
        }
        return out;
    }();
    return locales;
}

QString localeKeyFromLocale(const AppLocale& locale) {
    const QString country = locale.countryCode();
    return country.isEmpty() ? locale.languageCode() : locale.languageCode() + QLatin1Char('_') + country;
}

// The first and the last underscore are looked up separately so that a middle part drops out:
// "zh_Hant_TW" gives "zh" from the left and "TW" from the right. With a single underscore, as in
// "zh_TW", both searches find the same one.
AppLocale localeFromKey(const QString& key) {
    if (key == u"auto") return AppLocale::system();
    const qsizetype first = key.indexOf(QLatin1Char('_'));
    if (first < 0) return AppLocale(key);
    return AppLocale(key.left(first), key.mid(key.lastIndexOf(QLatin1Char('_')) + 1));
}

QString titleCase(const QString& text) {
    QStringList words = text.split(QLatin1Char(' '));
    for (QString& word : words) {
        // Two blanks in a row split into an empty word, which is left alone; the join then
        // restores the original spacing.
        if (!word.isEmpty()) word = word.left(1).toUpper() + word.mid(1).toLower();
    }
    return words.join(QLatin1Char(' '));
}

QString localeLabel(const AppLocale& locale) {
    const QMap<QString, LanguagePresentation>& table = languagePresentations();
    auto entry = table.constFind(localeKeyFromLocale(locale));
    // The full key comes first so that "zh_TW" gets the Traditional Chinese entry; only then is
    // the country dropped, which turns an unlisted "de_AT" into "de".
    if (entry == table.cend()) entry = table.constFind(locale.languageCode());
    if (entry == table.cend()) return titleCase(locale.languageCode());
    // The blank belongs to the flag, so an entry without one doesn't start with a space.
    const QString flag = entry->flag.isEmpty() ? QString() : entry->flag + QLatin1Char(' ');
    return flag + entry->englishName + QStringLiteral(" - ") + entry->nativeName;
}

QString languageSubtitle(const QString& languageKey) {
    // Every key but "auto" is labelled directly, including one the dialog doesn't offer.
    if (languageKey != u"auto") return localeLabel(localeFromKey(languageKey));
    // The C and POSIX locales name no language; the program shows its English texts there.
    AppLocale system = AppLocale::system();
    const QString code = system.languageCode();
    // The replacement affects the label only: under the C locale the row reads the automatic text,
    // then "🇺🇸 English - English".
    if (code.isEmpty() || code == u"C" || code == u"POSIX") system = AppLocale(QStringLiteral("en"));
    return AppLocalizations::of().autoLanguage() + QStringLiteral(" - ") + localeLabel(system);
}

QString themeModeIcon(ThemeMode mode) {
    switch (mode) {
        case ThemeMode::system:
            return QStringLiteral("sun-moon");
        case ThemeMode::light:
            return QStringLiteral("sun");
        case ThemeMode::dark:
            return QStringLiteral("moon");
    }
    // Reached only by a value outside the three enumerators. The empty name makes SettingChoiceRow
    // leave out its icon label.
    return {};
}

QString colorfulModeIcon() { return QStringLiteral("palette"); }

QFont fontWithFlags(QFont font) {
    // Qt's own fallback draws the regional-indicator pairs with the colour emoji font; naming
    // that font here would let it take the blanks too.
    return font;
}

// ---- A choice row ----

SettingChoiceRow::SettingChoiceRow(const QString& label, const QString& icon, bool selected, int corners,
                                   qreal radius, QWidget* parent)
    : QAbstractButton(parent), m_label(label), m_icon(icon), m_selected(selected), m_corners(corners),
      m_radius(radius) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    // The label is drawn by a child widget and the button's own text stays empty, so assistive
    // tools need the name set here.
    setAccessibleName(label);
    // Selection isn't the button's checked state: m_selected is fixed at construction, and a click
    // reports a choice without changing the row's look.
    setCheckable(false);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(12);
    if (!icon.isEmpty()) {
        m_iconLabel = new QLabel(this);
        m_iconLabel->setFixedSize(kRowIconSize, kRowIconSize);
        row->addWidget(m_iconLabel);
    }
    m_text = new AutoTooltipText(label, 1, this);
    m_text->setFont(fontWithFlags(m_text->font()));
    row->addWidget(m_text, 1);
    // Comes last because applyColors uses m_text without a check and tints the icon label if there
    // is one.
    applyColors();
}

// Both sizes are taken from the layout around the icon and text, which the constructor always
// installs.
QSize SettingChoiceRow::sizeHint() const { return layout()->sizeHint(); }
QSize SettingChoiceRow::minimumSizeHint() const { return layout()->minimumSize(); }

// Gives the icon and text the colours of the current theme. The icon's tint is baked into its
// pixmap, so this has to run again whenever the palette changes.
void SettingChoiceRow::applyColors() {
    const ColorRoles& roles = AppTheme::current();
    if (m_iconLabel) {
        // The pixmap is requested for the screen's pixel ratio, which keeps the icon sharp on
        // scaled displays.
        m_iconLabel->setPixmap(AppIcons::pixmap(m_icon, m_selected ? roles.primary : roles.onSurfaceVariant,
                                                kRowIconSize, devicePixelRatioF()));
    }
    AppTheme::setTextColor(m_text, m_selected ? roles.onPrimaryContainer : roles.onSurface);
    // Starts from the font in use, so only the weight changes and the size is kept.
    QFont font = m_text->font();
    font.setWeight(m_selected ? QFont::DemiBold : QFont::Normal);
    m_text->setFont(font);
}

void SettingChoiceRow::paintEvent(QPaintEvent*) {
    const ColorRoles& roles = AppTheme::current();
    // The pointer tints the row; the keyboard focus rings it, so the two never look alike.
    const bool hovered = underMouse();
    // An unselected row with neither pointer nor focus paints nothing, and the panel's fill shows
    // through.
    if (!m_selected && !hovered && !hasFocus()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    // Each bit of m_corners rounds a pair of corners. The first language row has `top` only, so
    // with a radius of 16 it gets top = 16 and bottom = 0.
    const qreal top = (m_corners & Corners::top) ? m_radius : 0;
    const qreal bottom = (m_corners & Corners::bottom) ? m_radius : 0;
    QPainterPath path;
    path.moveTo(r.left(), r.top() + top);
    // The outline runs clockwise from the left edge. Qt measures arc angles counter-clockwise from
    // three o'clock, so starting at 180 with a sweep of -90 leads from the left edge up to the top
    // one. With radius 0 the arc has no extent and the straight lines meet in a square corner.
    path.arcTo(QRectF(r.left(), r.top(), 2 * top, 2 * top), 180, -90);
    path.lineTo(r.right() - top, r.top());
    path.arcTo(QRectF(r.right() - 2 * top, r.top(), 2 * top, 2 * top), 90, -90);
    path.lineTo(r.right(), r.bottom() - bottom);
    path.arcTo(QRectF(r.right() - 2 * bottom, r.bottom() - 2 * bottom, 2 * bottom, 2 * bottom), 0, -90);
    path.lineTo(r.left() + bottom, r.bottom());
    path.arcTo(QRectF(r.left(), r.bottom() - 2 * bottom, 2 * bottom, 2 * bottom), 270, -90);
    path.closeSubpath();
    if (m_selected) painter.fillPath(path, selectedFill(roles));
    // Painted after the selection fill, so that the tint also shows on a selected row.
    if (hovered) painter.fillPath(path, roles.hover);
    // The ring is told which colour lies beneath it: the selection fill, or the panel's surface on
    // an unselected row.
    if (hasFocus()) AppTheme::paintFocusRing(painter, path, m_selected ? selectedFill(roles) : roles.surface);
}

void SettingChoiceRow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Sends the same clicked signal as the mouse. The handler may close the dialog, so
            // nothing touches the row afterwards.
            click();
            return;
        case Qt::Key_Down:
            // Handled here and not passed on, even at the end of the list, because QAbstractButton
            // has its own arrow-key focus handling. Space does go to the base class, which presses
            // the button.
            focusNeighbour(this, 1);
            return;
        case Qt::Key_Up:
            focusNeighbour(this, -1);
            return;
        default:
            QAbstractButton::keyPressEvent(event);
    }
}

void SettingChoiceRow::enterEvent(QEnterEvent* event) {
    // The tint depends on underMouse() at paint time, so entering and leaving the row each have to
    // ask for a repaint.
    update();
    QAbstractButton::enterEvent(event);
}

void SettingChoiceRow::leaveEvent(QEvent* event) {
    update();
    QAbstractButton::leaveEvent(event);
}

void SettingChoiceRow::focusInEvent(QFocusEvent* event) {
    QAbstractButton::focusInEvent(event);
    // Keeps the focused row in view while the arrow keys walk the list.
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (auto* scroll = qobject_cast<QScrollArea*>(w)) {
            // Keeps 8 pixels free above or below the row. Only the nearest enclosing scroll area
            // is moved.
            scroll->ensureWidgetVisible(this, 0, 8);
            break;
        }
    }
}

void SettingChoiceRow::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    // A change event can arrive while the base class is still being constructed or before the
    // label exists; the m_text test keeps applyColors from running that early.
    if (event->type() == QEvent::PaletteChange && m_text) applyColors();
}

// ---- The language dialog ----

LanguageDialog::LanguageDialog(QString languageKey, std::function<void(QString, AppLocale)> onSelected,
                               QWidget* parent)
    : QWidget(parent), m_languageKey(std::move(languageKey)), m_onSelected(std::move(onSelected)) {
    setObjectName(QStringLiteral("languageDialog"));
    const AppLocalizations l10n = AppLocalizations::of();
    QVBoxLayout* column = scrollingColumn(this, m_scroll);

    // Captured by value in the fill function below: the panel's look depends on the key the dialog
    // was opened with, while the colours themselves are read at each paint.
    const bool isAuto = m_languageKey == u"auto";
    auto* autoPanel = new RoundedPanel([isAuto] {
        const ColorRoles& roles = AppTheme::current();
        return isAuto ? selectedFill(roles) : roles.surface;
    });
    auto* autoColumn = new QVBoxLayout(autoPanel);
    autoColumn->setContentsMargins(0, 0, 0, 0);
    // This row is alone in its panel, so all four corners are rounded.
    m_autoRow = new SettingChoiceRow(l10n.autoLanguage(), QString(), isAuto, SettingChoiceRow::all, kPanelRadius);
    m_autoRow->setObjectName(QStringLiteral("autoLanguageRow"));
    autoColumn->addWidget(m_autoRow);
    column->addWidget(autoPanel);
    // The system locale is read at the click, not when the dialog is built. With `this` as context
    // the connection ends with the dialog.
    connect(m_autoRow, &QAbstractButton::clicked, this,
            [this] { choose(QStringLiteral("auto"), AppLocale::system()); });

    auto* languages = new RoundedPanel([] { return AppTheme::current().surface; });
    auto* languagesColumn = new QVBoxLayout(languages);
    languagesColumn->setContentsMargins(0, 0, 0, 0);
    languagesColumn->setSpacing(0);
    const QList<AppLocale>& locales = dialogLocales();
    for (qsizetype i = 0; i < locales.size(); ++i) {
        const AppLocale locale = locales[i];
        const QString key = localeKeyFromLocale(locale);
        // Only the outer corners of the list are rounded: of the 18 rows, index 0 gets `top`,
        // index 17 gets `bottom` and those between get 0. A list of one would get both.
        const int corners = (i == 0 ? SettingChoiceRow::top : 0) | (i == locales.size() - 1 ? SettingChoiceRow::bottom : 0);
        // Selection needs an exact key match. A key such as "ar" or "pt_BR" equals none of the
        // offered ones, so no row is marked.
        auto* row = new SettingChoiceRow(localeLabel(locale), QString(), key == m_languageKey, corners, kPanelRadius);
        row->setObjectName(QStringLiteral("languageRow_") + key);
        // Key and locale are copied into the handler, since the loop's variables are gone by the
        // time of a click.
        connect(row, &QAbstractButton::clicked, this, [this, key, locale] { choose(key, locale); });
        languagesColumn->addWidget(row);
        m_rows.append(row);
    }
    column->addWidget(languages);
    // Takes up spare height, so the panels keep their natural size at the top.
    column->addStretch(1);
}

void LanguageDialog::choose(const QString& key, const AppLocale& locale) {
    m_languageKey = key;
    // The callback is the caller's code and may lead to the dialog's destruction, so the dialog is
    // watched across the call and closed only if it survived.
    QPointer<LanguageDialog> self(this);
    if (m_onSelected) m_onSelected(key, locale);
    if (self) DialogHost::close(self);
}

void showLanguageDialog(QWidget* context, const QString& languageKey,
                        std::function<void(QString key, AppLocale locale)> onSelected) {
    // The builder below is a stored function and can't return the dialog to this one, so both
    // share this pointer. Being a QPointer, it turns null if the dialog is destroyed.
    auto opened = std::make_shared<QPointer<LanguageDialog>>();
    // The dialog keeps its copy of the key; a rebuild (none is asked for) would start from it.
    showCenteredDialog(context, [languageKey, onSelected, opened](QWidget* dialogContext, const DialogRebuild&) {
        auto* dialog = new LanguageDialog(languageKey, onSelected);
        *opened = dialog;
        return buildDialogFrame(dialog, dialogContext, AppLocalizations::of().language());
    });
    // Counts on the builder having run within showCenteredDialog. If it hasn't, there is no dialog
    // to focus and the function ends.
    LanguageDialog* shown = *opened;
    if (!shown) return;
    // The keyboard starts on the current choice.
    SettingChoiceRow* current = shown->autoRow();
    // The automatic row remains the target when no language row is selected, which covers "auto"
    // as well as a key the dialog doesn't offer.
    for (SettingChoiceRow* row : shown->languageRows()) {
        if (row->isSelected()) current = row;
    }
    current->setFocus(Qt::OtherFocusReason);
}

// ---- The theme dialog ----

namespace {

// The value is taken by copy because a coroutine goes on after its caller has returned; a
// reference could dangle after the first suspension.
QCoro::Task<void> storeThemeMode(QString value) {
    try {
        co_await DatabaseService::setSetting(QStringLiteral("themeMode"), value);
    } catch (const std::exception& e) {
        // A failed write ends here: the theme already applied stays, but the stored setting isn't
        // updated.
        qWarning().noquote() << QStringLiteral("[Settings] Storing the theme failed: ") + errorText(e);
    }
}

// Stores the switch's new state, then brings the dialog and the caller up to date. All parameters
// are copies or a guarded pointer, because the dialog can be gone when the store finishes.
QCoro::Task<void> storeColorfulMode(QPointer<ToggleSwitch> control, bool on, std::function<void()> onChanged) {
    try {
        co_await AppSettingsService::setColorfulModeEnabled(on);
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("[Settings] Storing the colourful mode failed: ") + errorText(e);
    }
    // A change made while the dialog was closing is stored but shows nowhere.
    if (!control) co_return;
    // Reads the setting back instead of trusting `on`, so after a failed store the switch shows
    // what AppSettings really holds. The caller is told in both cases.
    control->setChecked(AppSettings::instance().colorfulModeEnabled());
    if (onChanged) onChanged();
}

}  // namespace

// Builds a panel of three mode rows and, below it, a panel with the colourful switch. Choosing a
// mode closes the dialog, whereas the switch leaves it open.
ThemeDialog::ThemeDialog(ThemeMode themeMode, std::function<void(ThemeMode)> onThemeChanged,
                         std::function<void()> onChanged, QWidget* parent)
    : QWidget(parent), m_onThemeChanged(std::move(onThemeChanged)), m_onChanged(std::move(onChanged)) {
    setObjectName(QStringLiteral("themeDialog"));
    const AppLocalizations l10n = AppLocalizations::of();
    // Needed only as the output of scrollingColumn; this dialog keeps no pointer to its scroll
    // area.
    QScrollArea* scroll = nullptr;
    QVBoxLayout* column = scrollingColumn(this, scroll);

    auto* modes = new RoundedPanel([] { return AppTheme::current().surface; });
    auto* modesColumn = new QVBoxLayout(modes);
    modesColumn->setContentsMargins(12, 12, 12, 12);
    modesColumn->setSpacing(4);
    auto* heading = new QLabel(l10n.themeMode());
    heading->setTextFormat(Qt::PlainText);
    heading->setObjectName(QStringLiteral("heading"));
    QFont headingFont = heading->font();
    headingFont.setPixelSize(14);
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    heading->setContentsMargins(4, 0, 4, 4);
    AppTheme::setTextColor(heading, AppTheme::current().onSurfaceVariant);
    modesColumn->addWidget(heading);
    // The `choice` strings name the row objects, are what applyThemeSelection compares against and
    // are the values stored, so a change to one has to be made there too.
    const struct {
        ThemeMode mode;
        QString label;
        const char* choice;
    } choices[] = {{ThemeMode::system, l10n.autoTheme(), "system"},
                   {ThemeMode::light, l10n.lightMode(), "light"},
                   {ThemeMode::dark, l10n.darkMode(), "dark"}};
    for (const auto& c : choices) {
        // The rows stand apart with 4 pixels between them, so each one is rounded on all corners,
        // unlike the joined language rows.
        auto* row = new SettingChoiceRow(c.label, themeModeIcon(c.mode), c.mode == themeMode, SettingChoiceRow::all,
                                         kThemeRowRadius);
        row->setObjectName(QStringLiteral("themeRow_") + QLatin1String(c.choice));
        const QString choice = QString::fromLatin1(c.choice);
        connect(row, &QAbstractButton::clicked, this, [this, choice] { applyThemeSelection(choice); });
        modesColumn->addWidget(row);
        m_rows.append(row);
    }
    column->addWidget(modes);

    auto* colorful = new RoundedPanel([] { return AppTheme::current().surface; });
    auto* colorfulRow = new QHBoxLayout(colorful);
    colorfulRow->setContentsMargins(16, 12, 16, 12);
    colorfulRow->setSpacing(12);
    auto* icon = new QLabel;
    icon->setFixedSize(kRowIconSize, kRowIconSize);
    icon->setPixmap(AppIcons::pixmap(colorfulModeIcon(), AppTheme::current().primary, kRowIconSize,
                                     devicePixelRatioF()));
    colorfulRow->addWidget(icon);
    auto* title = new AutoTooltipText(l10n.colorfulModeSwitchTitle());
    AppTheme::setTextColor(title, AppTheme::current().onSurface);
    colorfulRow->addWidget(title, 1);
    m_colorful = new ToggleSwitch;
    m_colorful->setObjectName(QStringLiteral("colorfulSwitch"));
    m_colorful->setAccessibleName(l10n.colorfulModeSwitchTitle());
    m_colorful->setChecked(AppSettings::instance().colorfulModeEnabled());
    colorfulRow->addWidget(m_colorful);
    // Handed on to the coroutine, which uses it to find out whether the switch still exists once
    // the store is done.
    QPointer<ToggleSwitch> control(m_colorful);
    connect(m_colorful, &ToggleSwitch::clicked, this, [this, control](bool on) {
        // Nobody waits: the handler shows the stored value if the dialog is still open.
        startTask(this, storeColorfulMode(control, on, m_onChanged));
    });
    column->addWidget(colorful);
    column->addStretch(1);
}

void ThemeDialog::applyThemeSelection(const QString& choice) {
    // Stays empty for a string that is none of the three, and the method then returns without
    // applying, storing or closing anything.
    std::optional<ThemeMode> mode;
    if (choice == u"system") mode = ThemeMode::system;
    if (choice == u"light") mode = ThemeMode::light;
    if (choice == u"dark") mode = ThemeMode::dark;
    if (!mode) return;
    QPointer<ThemeDialog> self(this);
    const std::function<void()> onChanged = m_onChanged;
    // The mode is applied before its store is started, so the new look doesn't wait for the
    // database.
    if (m_onThemeChanged) m_onThemeChanged(*mode);
    startTask(this, storeThemeMode(choice));
    if (onChanged) onChanged();
    if (self) DialogHost::close(self);
}

// Works like showLanguageDialog: the builder leaves the new dialog in a shared guarded pointer,
// through which the focus is set afterwards.
void showThemeDialog(QWidget* context, ThemeMode themeMode, std::function<void(ThemeMode)> onThemeChanged,
                     std::function<void()> onChanged) {
    auto opened = std::make_shared<QPointer<ThemeDialog>>();
    showCenteredDialog(context, [themeMode, onThemeChanged, onChanged, opened](QWidget* dialogContext,
                                                                              const DialogRebuild&) {
        auto* dialog = new ThemeDialog(themeMode, onThemeChanged, onChanged);
        *opened = dialog;
        DialogFrameOptions options;
        // Chosen when the frame is built, from the theme in force at that moment: white on dark,
        // black on light.
        options.appBarForegroundColor = AppTheme::isDark() ? QColor(Qt::white) : QColor(Qt::black);
        return buildDialogFrame(dialog, dialogContext, AppLocalizations::of().themeMode(), options);
    });
    ThemeDialog* shown = *opened;
    if (!shown) return;
    for (SettingChoiceRow* row : shown->modeRows()) {
        // The three rows cover the three modes, so one of them is selected and no fallback row is
        // needed.
        if (row->isSelected()) row->setFocus(Qt::OtherFocusReason);
    }
}
