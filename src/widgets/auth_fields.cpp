/*
 * Builds the password, code and e-mail inputs, the strength meter, the busy button and the caption
 * and error labels. The custom widgets hold a little state each (echo mode, text length, strength,
 * busy flags), and private methods turn it into what is seen; setters and events both end in them.
 * Colours are read from AppTheme::current() when those methods run, and changeEvent() runs them
 * again on a palette change, so widgets already on screen follow the theme. The eye, the counter
 * and the spinner lie over their parent outside any layout: resizeEvent() places them, and text
 * margins or leading spaces reserve their room.
 */
#include "widgets/auth_fields.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QToolButton>

#include "l10n/app_localizations.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_button.h"
#include "widgets/progress_indicator.h"

namespace {

// Side of the eye icon in pixels. The button round it is 10 larger, 18 + 10 = 28, and that width
// is also reserved as the text margin.
constexpr int kEyeSize = 18;
constexpr int kFieldHeight = 36;

// Base colours only: they reach the screen through readable(), which moves them to another shade
// where they would not read on the surface.
const QColor kRed(0xE5, 0x39, 0x35);
const QColor kOrange(0xFB, 0x8C, 0x00);
const QColor kGreen(0x43, 0xA0, 0x47);

// Goes by the theme at the moment of the call, so a stored result goes stale when the theme
// changes; CodeField and StrengthRow ask again on PaletteChange. It fits text laid on the
// `surface` role, not on other fills.
QColor readable(const QColor& color) { return AppTheme::readableText(color, AppTheme::current().surface); }

}  // namespace

QColor authErrorColor() { return readable(kRed); }
QColor authSuccessColor() { return readable(kGreen); }

// ---- Secret field ----

SecretField::SecretField(QWidget* parent) : QLineEdit(parent) {
    setEchoMode(QLineEdit::Password);
    setMinimumHeight(kFieldHeight);
    setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    // Otherwise selected text could be dragged out of the field while it is shown in clear, past
    // the copy and cut blocks below.
    setDragEnabled(false);
    m_eye = new QToolButton(this);
    m_eye->setObjectName(QStringLiteral("eyeButton"));
    m_eye->setCursor(Qt::PointingHandCursor);
    // A press on the eye must leave keyboard focus in the field, so that typing goes on where it
    // was.
    m_eye->setFocusPolicy(Qt::NoFocus);
    m_eye->setAutoRaise(true);
    m_eye->setIconSize(QSize(kEyeSize, kEyeSize));
    m_eye->setFixedSize(kEyeSize + 10, kEyeSize + 10);
    // Held down: shown; released, or the pointer leaving the pressed button: hidden.
    connect(m_eye, &QToolButton::pressed, this, [this] { setRevealed(true); });
    connect(m_eye, &QToolButton::released, this, [this] { setRevealed(false); });
    setTextMargins(0, 0, m_eye->width(), 0);
    paintEye();
}

// The echo mode is the only record of this state, and revealed() reads it back, so it has to be
// set before paintEye() picks the colour.
void SecretField::setRevealed(bool on) {
    setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
    paintEye();
}

// The colour is fixed when the icon is made, so a new icon is needed after each change of state or
// theme.
void SecretField::paintEye() {
    const QColor color = revealed() ? AppTheme::current().primary : AppTheme::current().onSurfaceVariant;
    m_eye->setIcon(AppIcons::icon(QStringLiteral("eye"), color, kEyeSize));
}

void SecretField::keyPressEvent(QKeyEvent* event) {
    // Also while shown in clear, the secret stays out of the clipboard.
    if (event->matches(QKeySequence::Copy) || event->matches(QKeySequence::Cut)) {
        // Accepted although nothing is done, so that the key press does not travel on to the
        // parent widget.
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void SecretField::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = createStandardContextMenu();
    for (QAction* action : menu->actions()) {
        // Qt gives its standard actions these object names. The captions are translated, so they
        // could not be used to find copy and cut.
        const QString name = action->objectName();
        if (name == QLatin1String("edit-copy") || name == QLatin1String("edit-cut")) action->setVisible(false);
    }
    // The caller owns the standard menu and popup() returns at once, so the menu has to delete
    // itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void SecretField::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    // Right end with a gap of 4, centred in height: in a field of 200 by 36 the 28 px eye goes to
    // x = 200 - 28 - 4 = 168, y = (36 - 28) / 2 = 4.
    m_eye->move(width() - m_eye->width() - 4, (height() - m_eye->height()) / 2);
}

void SecretField::focusOutEvent(QFocusEvent* event) {
    // While the eye is held down its own release does the masking, so a focus loss in that time
    // leaves the text shown.
    if (!m_eye->isDown()) setRevealed(false);
    QLineEdit::focusOutEvent(event);
}

void SecretField::changeEvent(QEvent* event) {
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) paintEye();
}

// ---- Code field ----

CodeField::CodeField(QWidget* parent) : QLineEdit(parent) {
    setMaxLength(AuthRules::kCodeLength);
    setMinimumHeight(kFieldHeight);
    setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
    m_counter = new QLabel(this);
    m_counter->setObjectName(QStringLiteral("counter"));
    m_counter->setTextFormat(Qt::PlainText);
    // Clicks on the counter go through to the field under it.
    m_counter->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont font = m_counter->font();
    font.setPixelSize(12);
    m_counter->setFont(font);
    // One digit wider than the longest count, plus 4 px. The width is fixed so that the text
    // margin below holds for every count.
    m_counter->setFixedWidth(m_counter->fontMetrics().horizontalAdvance(QStringLiteral("66/6")) + 4);
    m_counter->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setTextMargins(0, 0, m_counter->width() + 8, 0);
    connect(this, &QLineEdit::textChanged, this, [this] { showCount(); });
    showCount();
}

// Goes by length alone: the digit hint does not stop letters from a hardware keyboard, so a full
// count does not mean a valid code.
void CodeField::showCount() {
    const qsizetype count = text().size();
    m_counter->setText(QStringLiteral("%1/%2").arg(count).arg(AuthRules::kCodeLength));
    AppTheme::setTextColor(m_counter, count == AuthRules::kCodeLength ? authSuccessColor()
                                                                       : AppTheme::current().onSurfaceVariant);
}

void CodeField::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    m_counter->setGeometry(width() - m_counter->width() - 8, 0, m_counter->width(), height());
}

void CodeField::changeEvent(QEvent* event) {
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) showCount();
}

// ---- Strength row ----

class StrengthRow::Bar : public QWidget {
public:
    // The bar itself: a rounded track over the whole width with the coloured part painted on top.
    // Its fields are plain data, so whoever sets them must call update(), as showStrength() does.
    explicit Bar(QWidget* parent) : QWidget(parent) { setFixedHeight(4); }
    qreal fraction = 1.0 / 3;
    QColor color;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppTheme::current().surfaceContainerHighest);
        painter.drawRoundedRect(QRectF(rect()), 2, 2);
        painter.setBrush(color);
        // `fraction` runs from 0 to 1: at 0.33 a bar 300 px wide is coloured for 99 px.
        painter.drawRoundedRect(QRectF(0, 0, width() * fraction, height()), 2, 2);
    }
};

StrengthRow::StrengthRow(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(8);
    m_bar = new Bar(this);
    row->addWidget(m_bar, 1, Qt::AlignVCenter);
    m_label = new QLabel(this);
    m_label->setObjectName(QStringLiteral("strengthLabel"));
    m_label->setTextFormat(Qt::PlainText);
    QFont font = m_label->font();
    font.setPixelSize(12);
    font.setWeight(QFont::Medium);
    m_label->setFont(font);
    row->addWidget(m_label);
    // Must run before the first paint: the label has no text yet and the bar's colour is still an
    // invalid QColor.
    showStrength();
}

QColor StrengthRow::colorOf(PasswordStrength strength) {
    switch (strength) {
        case PasswordStrength::weak: return readable(kRed);
        case PasswordStrength::medium: return readable(kOrange);
        // Leaves the switch for the return below, which gives every path a result.
        case PasswordStrength::strong: break;
    }
    return readable(kGreen);
}

void StrengthRow::setStrength(PasswordStrength strength) {
    m_strength = strength;
    showStrength();
}

// Sets bar and label together from m_strength, so the two cannot disagree. Safe to repeat, which
// the palette change relies on.
void StrengthRow::showStrength() {
    const AppLocalizations l10n = AppLocalizations::of();
    const QColor color = colorOf(m_strength);
    m_bar->color = color;
    switch (m_strength) {
        case PasswordStrength::weak:
            m_bar->fraction = 0.33;
            m_label->setText(l10n.passwordWeak());
            break;
        case PasswordStrength::medium:
            m_bar->fraction = 0.66;
            m_label->setText(l10n.passwordMedium());
            break;
        case PasswordStrength::strong:
            m_bar->fraction = 1.0;
            m_label->setText(l10n.passwordStrong());
            break;
    }
    AppTheme::setTextColor(m_label, color);
    m_bar->update();
}

void StrengthRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) showStrength();
}

// ---- Busy button ----

BusyButton::BusyButton(QWidget* parent) : QPushButton(parent) {
    setMinimumHeight(40);
    setCursor(Qt::PointingHandCursor);
    // Has to exist before applyStyle(), which uses it, and which changeEvent() may call again
    // while the style sheet is being set.
    m_spinner = new ProgressIndicator(this);
    m_spinner->setObjectName(QStringLiteral("spinner"));
    m_spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_spinner->hide();
    applyStyle();
}

void BusyButton::setDanger(bool danger) {
    m_danger = danger;
    applyStyle();
}

void BusyButton::applyStyle() {
    const ColorRoles& roles = AppTheme::current();
    // The disabled look is onSurface made translucent, 12% for the fill and 50% for the text, so
    // it suits both light and dark themes.
    QColor fill = roles.onSurface;
    fill.setAlphaF(0.12);
    QColor text = roles.onSurface;
    text.setAlphaF(0.5);
    const auto rgba = [](const QColor& c) {
        return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
    };
    const QString base =
        m_danger ? QStringLiteral(
                       "QPushButton { background: #D32F2F; color: white; border: none; border-radius: 8px;"
                       " padding: 10px 20px; font-weight: 600; }"
                       "QPushButton:hover { background: #B71C1C; }")
                 : dialogButtonStyle(true);
    // The disabled rule comes last: for rules of equal weight the later one wins, so it also beats
    // the hover colour.
    const QString sheet = base + QStringLiteral("QPushButton:disabled { background: %1; color: %2; }").arg(rgba(fill), rgba(text));
    // A new sheet repolishes the button, which reports a palette change again.
    if (sheet != styleSheet()) setStyleSheet(sheet);
    // A busy button is usually disabled too: white on its pale grey would not show.
    QColor ColorRoles::*spinnerRole = !isEnabled() ? &ColorRoles::onSurface
                                            : m_danger   ? &ColorRoles::onError
                                                         : &ColorRoles::onPrimary;
    m_spinner->setLook(16, 2, spinnerRole);
}

void BusyButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    // The sheet holds theme colours as fixed numbers, and the spinner's role depends on
    // isEnabled(), so both events call for a new style.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange) applyStyle();
}

void BusyButton::setLabel(const QString& label) {
    m_label = label;
    // Through setBusy() with the present flags, so that a label changed during a request keeps its
    // room for the spinner.
    setBusy(m_busy, m_spinnerOnly);
}

void BusyButton::setBusy(bool busy, bool spinnerOnly) {
    m_busy = busy;
    m_spinnerOnly = spinnerOnly;
    // Room before the label for the spinner.
    setText(busy ? (spinnerOnly ? QString() : QStringLiteral("      ") + m_label) : m_label);
    m_spinner->setVisible(busy);
    // After setText(), since the position is measured from the text now on the button.
    placeSpinner();
}

void BusyButton::placeSpinner() {
    const QSize side = m_spinner->sizeHint();
    m_spinner->resize(side);
    int x = (width() - side.width()) / 2;
    if (!m_spinnerOnly) {
        // The text, leading spaces included, is centred, so its left edge is where the spinner
        // belongs: with a width of 200 and a text of 80, x = 60. With no text the spinner itself
        // is centred.
        const int textWidth = fontMetrics().horizontalAdvance(text());
        x = (width() - textWidth) / 2;
    }
    m_spinner->move(x, (height() - side.height()) / 2);
}

void BusyButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    placeSpinner();
}

// ---- Captions and error lines ----

QLineEdit* emailInput(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(QStringLiteral("emailField"));
    field->setMinimumHeight(kFieldHeight);
    // Hints to input methods only; the address is not checked here.
    field->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    return field;
}

void nameField(QWidget* field, const QString& caption) {
    field->setAccessibleName(caption);
    // The eye has only an icon, so without a name assistive technology would have nothing to read
    // out for it.
    if (auto* secret = qobject_cast<SecretField*>(field)) secret->eyeButton()->setAccessibleName(caption);
}

QLabel* fieldCaption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // With the default format Qt would guess, and a text that looks like markup would be shown as
    // rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    label->setFont(font);
    return label;
}

QLabel* fieldError(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPixelSize(12);
    label->setFont(font);
    // A hidden widget takes no room in a layout, so a form has no gap here until an error shows.
    label->hide();
    return label;
}

// The colour is worked out at each showing, from the theme then in use. On hiding, `text` is
// ignored and the line keeps its old words.
void setFieldError(QLabel* line, const QString& text, bool show) {
    if (show) {
        line->setText(text);
        AppTheme::setTextColor(line, authErrorColor());
    }
    line->setVisible(show);
}
