/*
 * Shows the FSRS settings on one scrolling page and stores slider, switch and drop-down changes as
 * soon as they are made. showFSRSSettingsDialog reads the present settings into an
 * FSRSWorkingCopy, which fills the controls. A control's signal starts a static coroutine that
 * awaits the settings service first and updates m_copy after, so the copy can put a control back
 * when storing fails. The coroutines hold the dialog through a QPointer and test it before
 * touching it after an await, since it may close meanwhile. The weights bypass the copy: their
 * text is parsed and stored only on the save button.
 */
#include "dialogs/fsrs_settings_dialog.h"

#include <QComboBox>
#include <QDebug>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QToolButton>
#include <QTransform>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <cmath>

#include "l10n/app_localizations.h"
#include "l10n/count_text.h"
#include "models/app_settings.h"
#include "models/fsrs_weights_text.h"
#include "services/app_settings_service.h"
#include "services/card_rescheduler.h"
#include "utils/errors.h"
#include "utils/start_task.h"
#include "utils/timers.h"
#include "widgets/accessible_names.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_host.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/settings_dialog_frame.h"
#include "widgets/toggle_switch.h"

namespace {

const QString kResetIcon = QStringLiteral("rotate-ccw");
const QString kSaveIcon = QStringLiteral("save");
const QString kRescheduleIcon = QStringLiteral("refresh-cw");
const QString kWarningIcon = QStringLiteral("triangle-alert");

// FSRSMessageStrip puts white text and a white icon on these two, so they are fixed here and not
// taken from the theme.
const QColor kSuccessColor(0x43, 0xA0, 0x47);
const QColor kErrorColor(0xE5, 0x39, 0x35);

// A slider's range cut into equal steps. The step size is (maximum - minimum) / divisions: {0,
// 200, 20} moves by 10 and {3, 15, 12} by 1, while {1, 36500, 20} moves by 1824.95, which is why
// storeSlider rounds.
struct SliderSpec {
    double minimum;
    double maximum;
    int divisions;
};
// Indexed by FSRSSettingsDialog::Slider.
constexpr SliderSpec kSliders[] = {
    {0.70, 0.99, 28}, {1, 36500, 20}, {0, 200, 20}, {0, 1000, 50}, {3, 15, 12},
};

// The format is set before the text, so a string that looks like markup is shown letter by letter.
// With QLabel's default the label would guess and might render it as rich text.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// The label is made without a parent. The layout it is added to hands it to that layout's widget,
// which then owns it; the same goes for descriptionLabel.
QLabel* titleLabel(const QString& text) {
    QLabel* label = plainLabel(text);
    label->setObjectName(QStringLiteral("title"));
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPixelSize(14);
    font.setWeight(QFont::Medium);
    label->setFont(font);
    return label;
}

QLabel* descriptionLabel(const QString& text) {
    QLabel* label = plainLabel(text);
    label->setObjectName(QStringLiteral("description"));
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPixelSize(12);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, AppTheme::current().onSurfaceVariant);
    label->setPalette(palette);
    return label;
}

// A panel with rounded corners in a container colour.
class SectionPanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // Fills only the rounded shape, so what lies behind shows at the corners. The colour is read
    // at each paint and not kept.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 12, 12);
        painter.fillPath(path, AppTheme::current().surfaceContainerLow);
    }
};

// A row that acts when clicked (or on Enter/Space while focused).
class ActionRow : public QWidget {
public:
    // The row is a bare QWidget, so it has to ask for what a button has by itself: StrongFocus to
    // be reached by Tab and by click, and WA_Hover to be repainted as the pointer comes and goes.
    explicit ActionRow(std::function<void()> onTap) : m_onTap(std::move(onTap)) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setAttribute(Qt::WA_Hover);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // The pointer tints the row; the keyboard focus rings it, so the two never look alike.
        const bool hovered = underMouse();
        // A disabled row draws neither tint nor ring, so the reschedule row looks inert during a
        // run even with the pointer on it.
        if (!isEnabled() || !(hovered || hasFocus())) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 8, 8);
        if (hovered) painter.fillPath(path, AppTheme::current().hover);
        // The last colour is the one SectionPanel paints under the row; change both together.
        if (hasFocus()) AppTheme::paintFocusRing(painter, path, AppTheme::current().surfaceContainerLow);
    }
    void enterEvent(QEnterEvent* event) override {
        update();
        QWidget::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        update();
        QWidget::leaveEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // The tap counts on release and only inside the row, so a user can press, drag off and let
        // go without starting anything. Both the press and the release are accepted to keep them
        // from travelling on to the widgets behind.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) m_onTap();
        event->accept();
    }
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
            m_onTap();
            return;
        }
        // Other keys go to the base class, which leaves them to the parents, so Escape and the
        // like still reach the dialog.
        QWidget::keyPressEvent(event);
    }
    // The focus ring is drawn by paintEvent, so gaining or losing focus has to ask for a repaint.
    void focusInEvent(QFocusEvent* event) override {
        update();
        QWidget::focusInEvent(event);
    }
    void focusOutEvent(QFocusEvent* event) override {
        update();
        QWidget::focusOutEvent(event);
    }

private:
    std::function<void()> m_onTap;
};

// A drop-down that the wheel does not change while the page scrolls past it.
class QuietComboBox : public QComboBox {
public:
    using QComboBox::QComboBox;

protected:
    // An ignored wheel event goes on to the parent widgets and so scrolls the page. Accepting it,
    // or calling the base class, would stop the page or change the setting.
    void wheelEvent(QWheelEvent* event) override { event->ignore(); }
};

// The weights field: monospace, three lines high, 12 across and 8 down of inner space.
class WeightsField : public QPlainTextEdit {
public:
    WeightsField() {
        setObjectName(QStringLiteral("weightsField"));
        QFont mono(QStringLiteral("monospace"));
        mono.setStyleHint(QFont::Monospace);
        mono.setPixelSize(12);
        setFont(mono);
        // With the document's own margin at zero, the viewport margins alone make the inner space,
        // and the height below can be worked out from them.
        document()->setDocumentMargin(0);
        setViewportMargins(12, 8, 12, 8);
        setLineWrapMode(QPlainTextEdit::WidgetWidth);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Tab leaves the field instead of typing a tab character, so the keyboard can reach the
        // two buttons beside it.
        setTabChangesFocus(true);
        // Up to three lines show; more scroll.
        const int lines = 3;
        // Three text lines, plus 16 for the viewport margins above and below (8 + 8), plus 2 * 2
        // for the focus border at its widest, plus 4 more. A line spacing of 15 gives 45 + 16 + 4
        // + 4 = 69. The font must be set before this, as the metrics come from it.
        setFixedHeight(fontMetrics().lineSpacing() * lines + 16 + 2 * 2 + 4);
        updateStyle();
    }
    // The theme's colours are written into the style sheet as text, so the field takes on other
    // colours only when this is called again.
    void updateStyle() {
        const ColorRoles& roles = AppTheme::current();
        setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid %1; border-radius: 4px; background: transparent; }"
                                     "QPlainTextEdit:focus { border: 2px solid %2; }")
                          .arg(roles.outline.name(), roles.primary.name()));
    }
};

}  // namespace

// ---- Working copy ----

FSRSWorkingCopy FSRSWorkingCopy::fromSettings() {
    const AppSettings& s = AppSettings::instance();
    // The values go in by position, so their order must match the order of the members of
    // FSRSWorkingCopy. Many are numbers, and two swapped ones could still compile.
    return {s.requestRetention(), s.maximumInterval(), s.newCardsPerDay(), s.maxReviewsPerDay(),
            s.fuzzEnabled(),      s.leechThreshold(),  s.leechAction(),    s.loadBalance()};
}

// ---- Slider ----

FSRSStepSlider::FSRSStepSlider(double minimum, double maximum, int divisions, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), m_minimum(minimum), m_maximum(maximum), m_divisions(divisions) {
    // QSlider holds whole numbers only, so it counts steps from 0 to divisions and valueAt turns a
    // step into the setting's value.
    setRange(0, divisions);
    setSingleStep(1);
    setPageStep(1);
    setCursor(Qt::PointingHandCursor);
    // Sends the value, not the step. QSlider tracks by default, so a drag emits for every change
    // of step on the way and not just at its end.
    connect(this, &QSlider::valueChanged, this, [this](int step) { emit valueChosen(valueAt(step)); });
}

double FSRSStepSlider::valueAt(int step) const {
    // Step 0 gives the minimum and step m_divisions the maximum. For the retention slider, step 19
    // gives 0.70 + 19 * 0.29 / 28, about 0.8968, which valueText shows as 90%. m_divisions must
    // not be zero.
    return m_minimum + step * (m_maximum - m_minimum) / m_divisions;
}

int FSRSStepSlider::nearestStep(double value) const {
    // Written as a negated comparison so that NaN, for which every comparison is false, also lands
    // on step 0. Values at or beyond either end are caught here and on the next line, so the
    // rounding below only sees values inside the range.
    if (!(value > m_minimum)) return 0;
    if (value >= m_maximum) return m_divisions;
    // A stored value need not lie on a step. Retention 0.9 gives 0.20 / 0.29 * 28 = 19.3, so the
    // handle stands at step 19, whose own value is about 0.8968. Only the handle is moved; the
    // setting stays 0.9 until the user moves the slider.
    return int(std::lround((value - m_minimum) / (m_maximum - m_minimum) * m_divisions));
}

void FSRSStepSlider::showValue(double value) {
    // Without the blocker, setValue would emit valueChanged, then valueChosen, and the dialog
    // would store the value of the nearest step over the exact one it was asked to show.
    const QSignalBlocker quiet(this);
    setValue(nearestStep(value));
}

// As in QuietComboBox, the wheel belongs to the page: scrolling past a slider must not change and
// store a setting.
void FSRSStepSlider::wheelEvent(QWheelEvent* event) { event->ignore(); }

// ---- Slider tile ----

FSRSSliderTile::FSRSSliderTile(const QString& title, const QString& description, double value, double minimum,
                               double maximum, int divisions, const QString& valueText,
                               std::function<void(double)> onChanged, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(2);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    top->addWidget(titleLabel(title), 1);
    m_value = plainLabel(valueText);
    m_value->setObjectName(QStringLiteral("value"));
    QFont bold = m_value->font();
    bold.setPixelSize(14);
    bold.setBold(true);
    m_value->setFont(bold);
    m_value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    top->addWidget(m_value, 0, Qt::AlignTop);
    column->addLayout(top);
    column->addWidget(descriptionLabel(description));
    m_slider = new FSRSStepSlider(minimum, maximum, divisions, this);
    nameRow(m_slider, title, description);
    // showValue blocks the slider's signals, and onChanged is connected only further down, so
    // filling in the first value cannot reach the store handler.
    m_slider->showValue(value);
    column->addWidget(m_slider);
    connect(m_slider, &FSRSStepSlider::valueChosen, this, [onChanged = std::move(onChanged)](double v) { onChanged(v); });
}

// Moves the handle and replaces the text together, without a signal. The text is passed in because
// only the dialog knows the unit; valueText makes it from the exact value, not from the step the
// handle lands on.
void FSRSSliderTile::showValue(double value, const QString& valueText) {
    m_slider->showValue(value);
    setValueText(valueText);
}

void FSRSSliderTile::setValueText(const QString& text) { m_value->setText(text); }

// ---- Message strip ----

FSRSMessageStrip::FSRSMessageStrip(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("messageStrip"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(8);
    m_icon = new QLabel(this);
    m_icon->setFixedSize(20, 20);
    row->addWidget(m_icon, 0, Qt::AlignTop);
    m_text = plainLabel(QString(), this);
    m_text->setObjectName(QStringLiteral("message"));
    m_text->setWordWrap(true);
    QPalette palette = m_text->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    m_text->setPalette(palette);
    row->addWidget(m_text, 1);
    // The strip starts hidden, and setMessage does not show it. Showing, raising, placing and
    // hiding it are left to the dialog's showMessage and placeStrip.
    hide();
}

void FSRSMessageStrip::setMessage(const QString& text, bool isError) {
    m_error = isError;
    m_text->setText(text);
    m_icon->setPixmap(AppIcons::pixmap(isError ? AppIcons::error : AppIcons::success, Qt::white, 20, devicePixelRatioF()));
    // The background is painted by hand from m_error, which no child widget knows of, so a change
    // of colour needs its own repaint.
    update();
}

QString FSRSMessageStrip::text() const { return m_text->text(); }

void FSRSMessageStrip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(path, m_error ? kErrorColor : kSuccessColor);
}

// ---- The dialog ----

FSRSSliderTile* FSRSSettingsDialog::buildFSRSSliderTile(const QString& title, const QString& description,
                                                         double value, double minimum, double maximum, int divisions,
                                                         const QString& valueText,
                                                         std::function<void(double)> onChanged) {
    // The tile has no parent yet. The caller adds it to a layout, which gives it one.
    return new FSRSSliderTile(title, description, value, minimum, maximum, divisions, valueText, std::move(onChanged));
}

// Gives the text beside a slider, for stored values as well as for slider positions. Retention is
// a share shown as a whole percentage, so 0.8968 and 0.9 both read 90%. The two daily limits leave
// the switch and are shown as bare numbers.
QString FSRSSettingsDialog::valueText(Slider slider, double value) {
    const AppLocalizations l10n = AppLocalizations::of();
    switch (slider) {
        case retention:
            return QString::number(value * 100, 'f', 0) + QLatin1Char('%');
        case maximumInterval: {
            const qint64 days = std::llround(value);
            // At the limit or above it, the interval is shown as a word and not as a number of
            // days.
            if (days >= AppSettings::maxIntervalLimit) return l10n.fsrsUnlimited();
            return QString::number(days) + QLatin1Char(' ') + l10n.fsrsDays();
        }
        case leechThreshold:
            return QString::number(std::llround(value)) + QLatin1Char(' ') + l10n.fsrsTimes();
        case newCards:
        case maxReviews:
            break;
    }
    return QString::number(std::llround(value));
}

FSRSSettingsDialog::FSRSSettingsDialog(FSRSWorkingCopy copy, QString weightsText, QWidget* parent)
    : QWidget(parent), m_copy(copy) {
    setObjectName(QStringLiteral("fsrsSettingsDialog"));
    const AppLocalizations l10n = AppLocalizations::of();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The scroll area is made before the message strip. Siblings stack in the order they are made,
    // so the strip lies over the page.
    m_scroll = new FittingScrollArea(this);
    outer->addWidget(m_scroll);

    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("fsrsPage"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    // Builds the tile for one slider and files it in m_tiles under its enum value. showWorkingCopy
    // walks the whole of m_tiles and uses every entry, so each slider must go through here before
    // the constructor ends.
    const auto tile = [this](Slider slider, const QString& title, const QString& description) {
        const SliderSpec& spec = kSliders[slider];
        const double value = copyValue(slider);
        QPointer<FSRSSettingsDialog> self(this);
        FSRSSliderTile* built = buildFSRSSliderTile(title, description, value, spec.minimum, spec.maximum,
                                                     spec.divisions, valueText(slider, value), [self, slider](double v) {
                                                         // Nobody waits: the handler reports through the dialog.
                                                         if (self) startTask(self, storeSlider(self, slider, v));
                                                     });
        // The object name carries the enum's number, such as slider0, so reordering the enum
        // renames the tiles as well as moving their entries in kSliders.
        built->setObjectName(QStringLiteral("slider%1").arg(int(slider)));
        m_tiles[slider] = built;
        return built;
    };

    auto* review = new QWidget;
    auto* reviewColumn = new QVBoxLayout(review);
    reviewColumn->setContentsMargins(0, 0, 0, 0);
    reviewColumn->addWidget(tile(retention, l10n.fsrsRequestRetention(), l10n.fsrsRequestRetentionDesc()));
    reviewColumn->addWidget(tile(maximumInterval, l10n.fsrsMaximumInterval(), l10n.fsrsMaximumIntervalDesc()));
    column->addWidget(buildSection(l10n.fsrsReviewParams(), review, page));

    auto* limits = new QWidget;
    auto* limitsColumn = new QVBoxLayout(limits);
    limitsColumn->setContentsMargins(0, 0, 0, 0);
    limitsColumn->addWidget(tile(newCards, l10n.fsrsNewCardsPerDay(), l10n.fsrsNewCardsPerDayDesc()));
    limitsColumn->addWidget(tile(maxReviews, l10n.fsrsMaxReviewsPerDay(), l10n.fsrsMaxReviewsPerDayDesc()));
    column->addWidget(buildSection(l10n.fsrsDailyLimits(), limits, page));

    auto* advanced = new QWidget;
    auto* advancedColumn = new QVBoxLayout(advanced);
    advancedColumn->setContentsMargins(0, 0, 0, 0);
    QPointer<FSRSSettingsDialog> self(this);
    m_fuzz = new ToggleSwitch;
    m_fuzz->setObjectName(QStringLiteral("fuzzSwitch"));
    // The flag passed to storeSwitch picks the setting: true for fuzz, false for load balancing.
    connect(m_fuzz, &ToggleSwitch::clicked, this, [self](bool on) { startTask(self, storeSwitch(self, true, on)); });
    advancedColumn->addWidget(buildSwitchRow(l10n.fsrsFuzz(), l10n.fsrsFuzzDesc(), m_fuzz));
    advancedColumn->addWidget(tile(leechThreshold, l10n.fsrsLeechThreshold(), l10n.fsrsLeechThresholdDesc()));
    {
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 4, 0, 4);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(titleLabel(l10n.fsrsLeechAction()));
        texts->addWidget(descriptionLabel(l10n.fsrsLeechActionDesc()));
        line->addLayout(texts, 1);
        m_leechAction = new QuietComboBox;
        m_leechAction->setObjectName(QStringLiteral("leechAction"));
        m_leechAction->setFocusPolicy(Qt::StrongFocus);
        nameRow(m_leechAction, l10n.fsrsLeechAction(), l10n.fsrsLeechActionDesc());
        // The action's number is kept as the entry's data, so the order of the entries is free.
        // Both the handler below and showWorkingCopy go by the data and never by the entry's
        // position.
        m_leechAction->addItem(l10n.fsrsSuspend(), int(LeechAction::suspend));
        m_leechAction->addItem(l10n.fsrsTag(), int(LeechAction::tag));
        // activated comes only from a choice made by the user, unlike currentIndexChanged, which
        // setCurrentIndex would also send.
        connect(m_leechAction, &QComboBox::activated, this, [self](int index) {
            if (!self || index < 0) return;
            const QVariant chosen = self->m_leechAction->itemData(index);
            if (!chosen.isValid()) return;
            startTask(self, storeLeechAction(self, LeechActionUtil::fromIndex(chosen.toInt())));
        });
        line->addWidget(m_leechAction, 0, Qt::AlignVCenter);
        advancedColumn->addWidget(row);
    }
    m_loadBalance = new ToggleSwitch;
    m_loadBalance->setObjectName(QStringLiteral("loadBalanceSwitch"));
    connect(m_loadBalance, &ToggleSwitch::clicked, this,
            [self](bool on) { startTask(self, storeSwitch(self, false, on)); });
    advancedColumn->addWidget(buildSwitchRow(l10n.fsrsLoadBalance(), l10n.fsrsLoadBalanceDesc(), m_loadBalance));
    column->addWidget(buildSection(l10n.fsrsAdvancedOptions(), advanced, page));

    // buildWeightsEditor creates m_weights, so it has to run before the text is put in.
    QWidget* weights = buildWeightsEditor();
    m_weights->setPlainText(weightsText);
    column->addWidget(buildSection(l10n.fsrsWeights(), weights, page));

    auto* actions = new QWidget;
    auto* actionsColumn = new QVBoxLayout(actions);
    actionsColumn->setContentsMargins(0, 0, 0, 0);
    actionsColumn->setSpacing(2);
    m_reschedule = buildActionRow(kRescheduleIcon, l10n.fsrsRescheduleAll(), l10n.fsrsRescheduleAllDesc(),
                                  [self] {
                                      if (self) startTask(self, rescheduleAll(self));
                                  });
    m_reschedule->setObjectName(QStringLiteral("rescheduleEntry"));
    // Found by the object name that buildActionRow gives its icon label. The two names must stay
    // equal: setRescheduleRunning uses this pointer without testing it.
    m_rescheduleIcon = m_reschedule->findChild<QLabel*>(QStringLiteral("icon"));
    actionsColumn->addWidget(m_reschedule);
    m_reset = buildActionRow(kResetIcon, l10n.fsrsResetDefaults(), l10n.fsrsResetDefaultsDesc(),
                             [self] {
                                 if (self) startTask(self, resetToDefaults(self));
                             });
    m_reset->setObjectName(QStringLiteral("resetEntry"));
    actionsColumn->addWidget(m_reset);
    column->addWidget(buildSection(l10n.fsrsGlobalActions(), actions, page));
    column->addStretch(1);

    m_scroll->setWidget(page);
    page->setAutoFillBackground(false);  // setWidget turns it on

    // The strip is in no layout, so that a message covers the top of the page instead of pushing
    // it down. placeStrip gives it its place.
    m_strip = new FSRSMessageStrip(this);
    // The sliders already hold their values, but the switches and the drop-down get theirs only
    // here. It must come last, when all the controls exist.
    showWorkingCopy();
}

// The body usually arrives without a parent; adding it to the panel's layout makes the panel its
// owner. The heading's colour is fixed when the section is built, while the panel's background is
// read at each paint.
QWidget* FSRSSettingsDialog::buildSection(const QString& heading, QWidget* body, QWidget* parent) {
    auto* panel = new SectionPanel(parent);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(6);
    QLabel* label = plainLabel(heading);
    label->setObjectName(QStringLiteral("heading"));
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPixelSize(15);
    font.setBold(true);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, AppTheme::current().primary);
    label->setPalette(palette);
    column->addWidget(label);
    column->addWidget(body);
    return panel;
}

QWidget* FSRSSettingsDialog::buildSwitchRow(const QString& title, const QString& description, ToggleSwitch* control) {
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 4, 0, 4);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(titleLabel(title));
    texts->addWidget(descriptionLabel(description));
    line->addLayout(texts, 1);
    line->addWidget(control, 0, Qt::AlignVCenter);
    nameRow(control, title, description);
    return row;
}

QWidget* FSRSSettingsDialog::buildWeightsEditor() {
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    auto* editor = new QWidget;
    auto* column = new QVBoxLayout(editor);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QLabel* hint = plainLabel(l10n.fsrsWeightsHint());
    hint->setObjectName(QStringLiteral("weightsHint"));
    hint->setWordWrap(true);
    QFont small = hint->font();
    small.setPixelSize(11);
    hint->setFont(small);
    QPalette palette = hint->palette();
    // Falls back to the main text colour when the theme has no valid variant, as the hint would
    // otherwise be drawn in whatever an invalid colour turns into.
    palette.setColor(QPalette::WindowText, roles.onSurfaceVariant.isValid() ? roles.onSurfaceVariant : roles.onSurface);
    hint->setPalette(palette);
    column->addSpacing(2);
    column->addWidget(hint);
    column->addSpacing(4);

    auto* row = new QHBoxLayout;
    row->setSpacing(4);
    m_weights = new WeightsField;
    m_weights->setAccessibleName(l10n.fsrsWeights());
    row->addWidget(m_weights, 1);
    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(0);
    // roles is held by reference, which is fine as long as the lambda is only called inside this
    // method.
    const auto iconButton = [&roles](const QString& icon, const QString& name) {
        auto* button = new QToolButton;
        button->setObjectName(name);
        button->setAutoRaise(true);
        button->setIconSize(QSize(22, 22));
        button->setFixedSize(36, 36);
        button->setIcon(AppIcons::icon(icon, roles.primary, 22));
        button->setCursor(Qt::PointingHandCursor);
        return button;
    };
    m_resetWeights = iconButton(kResetIcon, QStringLiteral("resetWeights"));
    setToolTipAndName(m_resetWeights, l10n.fsrsResetDefaults());
    m_saveWeights = iconButton(kSaveIcon, QStringLiteral("saveWeights"));
    setToolTipAndName(m_saveWeights, l10n.save());
    buttons->addWidget(m_resetWeights);
    buttons->addWidget(m_saveWeights);
    buttons->addStretch(1);
    row->addLayout(buttons);
    column->addLayout(row);

    // Puts the default weights into the field and stores nothing. They take effect only when the
    // user saves, so until then the stored weights are still the old ones.
    connect(m_resetWeights, &QToolButton::clicked, this,
            [this] { m_weights->setPlainText(FsrsWeightsText::format(AppSettings::defaultFsrsWeights())); });
    QPointer<FSRSSettingsDialog> self(this);
    connect(m_saveWeights, &QToolButton::clicked, this, [self] { startTask(self, saveWeights(self)); });
    return editor;
}

QWidget* FSRSSettingsDialog::buildActionRow(const QString& icon, const QString& title, const QString& description,
                                            std::function<void()> onTap) {
    // The row is unparented like the other parts. Its icon is named so that the reschedule entry
    // can find it again and turn it during a run.
    auto* row = new ActionRow(std::move(onTap));
    nameRow(row, title, description);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(8, 8, 8, 8);
    line->setSpacing(16);
    auto* iconLabel = new QLabel;
    iconLabel->setObjectName(QStringLiteral("icon"));
    iconLabel->setFixedSize(24, 24);
    // The pixmap is made for the screen's pixel ratio, so it stays sharp on a scaled display. The
    // ratio is the dialog's, as the new label is not yet in a window.
    iconLabel->setPixmap(AppIcons::pixmap(icon, AppTheme::current().primary, 24, devicePixelRatioF()));
    line->addWidget(iconLabel, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(titleLabel(title));
    texts->addWidget(descriptionLabel(description));
    line->addLayout(texts, 1);
    return row;
}

// Reads the member of the working copy behind a slider, with the whole numbers widened to double
// so that all sliders can share one path. The last return is reached only by a value outside the
// enum.
double FSRSSettingsDialog::copyValue(Slider slider) const {
    switch (slider) {
        case retention:
            return m_copy.requestRetention;
        case maximumInterval:
            return m_copy.maximumInterval;
        case newCards:
            return m_copy.newCardsPerDay;
        case maxReviews:
            return m_copy.maxReviewsPerDay;
        case leechThreshold:
            return m_copy.leechThreshold;
    }
    return 0;
}

// The counterpart of copyValue. int() cuts the fraction off, so the value must be rounded first,
// as storeSlider does: 1825.95 would become 1825 here, while 1826 was stored. A new slider needs a
// case in both methods, in valueText and in storeSlider.
void FSRSSettingsDialog::setCopyValue(Slider slider, double value) {
    switch (slider) {
        case retention:
            m_copy.requestRetention = value;
            break;
        case maximumInterval:
            m_copy.maximumInterval = int(value);
            break;
        case newCards:
            m_copy.newCardsPerDay = int(value);
            break;
        case maxReviews:
            m_copy.maxReviewsPerDay = int(value);
            break;
        case leechThreshold:
            m_copy.leechThreshold = int(value);
            break;
    }
}

// Sets the sliders, switches and drop-down from m_copy, at the start, after a reset and when
// storing a switch or the leech action fails. It leaves the weights field alone, as its text is
// not part of the copy and may hold unsaved edits.
void FSRSSettingsDialog::showWorkingCopy() {
    for (int i = 0; i < int(m_tiles.size()); ++i) {
        const auto slider = Slider(i);
        m_tiles[i]->showValue(copyValue(slider), valueText(slider, copyValue(slider)));
    }
    m_fuzz->setChecked(m_copy.fuzzEnabled);
    m_loadBalance->setChecked(m_copy.loadBalance);
    const QSignalBlocker quiet(m_leechAction);
    // findData returns -1 for an action without an entry, which leaves the drop-down with nothing
    // selected.
    m_leechAction->setCurrentIndex(m_leechAction->findData(int(m_copy.leechAction)));
}

// Keeps one message for each slot and starts its clock. Whether it is seen at once is up to
// showMessage, as an earlier slot may still be showing.
void FSRSSettingsDialog::setMessage(Slot slot, const QString& text, bool isError) {
    Message& message = m_messages[slot];
    message.text = text;
    message.isError = isError;
    // A new message in a slot gets its own three seconds.
    delete message.clearTimer;
    QPointer<FSRSSettingsDialog> self(this);
    // If the old timer were left running, a message that replaced another after two seconds would
    // be wiped by that timer one second later. When the time is up only this slot is emptied, and
    // showMessage then picks what to show next.
    message.clearTimer = Timers::singleShot(kMessageMs, this, [self, slot] {
        if (!self) return;
        self->m_messages[slot].text.reset();
        self->showMessage();
    });
    showMessage();
}

// A message that is held back is not lost. If a reset message arrives while a weights message is
// up, it appears when that one runs out, for whatever is left of its own time.
void FSRSSettingsDialog::showMessage() {
    // The weights message first, then the reschedule message, then the reset message.
    for (const Message& message : m_messages) {
        if (!message.text) continue;
        m_strip->setMessage(*message.text, message.isError);
        m_strip->show();
        m_strip->raise();
        // The text may wrap to another number of lines than the last one, so the height is worked
        // out anew for each message.
        placeStrip();
        return;
    }
    m_strip->hide();
}

void FSRSSettingsDialog::placeStrip() {
    // Leaves 12 pixels on either side: a dialog 400 wide gives a strip of 376 starting at 12. A
    // dialog narrower than 24 gives 0, not a negative width.
    const int width = std::max(0, this->width() - 24);
    // The message wraps, so its height depends on the width. The plain size hint would not be
    // measured for this width and could cut the text off.
    const int height = m_strip->layout()->hasHeightForWidth() ? m_strip->layout()->totalHeightForWidth(width)
                                                               : m_strip->sizeHint().height();
    m_strip->setGeometry(12, 8, width, height);
}

void FSRSSettingsDialog::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // No layout moves the strip, so each change of the dialog's size has to.
    placeStrip();
}

// Switches the reschedule row between idle and busy. The flag keeps rescheduleAll from starting a
// second run, the disabled row takes no clicks or keys, and the icon turns. Each call with true
// needs a later call with false, or the row stays locked while the dialog is open.
void FSRSSettingsDialog::setRescheduleRunning(bool running) {
    m_rescheduleRunning = running;
    // Disabled, the row would pass its focus on to Reset to Defaults, where a second Return
    // would start that instead; the page holds the focus for the run and gives it back.
    if (running && m_reschedule->hasFocus()) {
        m_rescheduleHadFocus = true;
        setFocus(Qt::OtherFocusReason);
    }
    m_reschedule->setEnabled(!running);
    if (!running && m_rescheduleHadFocus) {
        m_rescheduleHadFocus = false;
        // The focus goes back only if the page still holds it. If the user has moved to another
        // control during the run, it stays there.
        if (hasFocus()) m_reschedule->setFocus(Qt::OtherFocusReason);
    }
    const QColor color = AppTheme::current().primary;
    const qreal dpr = devicePixelRatioF();
    // The animation is a child of the row and exists only during a run, so finding it tells
    // whether the icon is already turning and no member is needed for it.
    auto* spin = m_reschedule->findChild<QVariantAnimation*>();
    if (!running) {
        // Deleted before the still icon is set, so no further tick can draw over it. Deleting a
        // null pointer does nothing.
        delete spin;
        m_rescheduleIcon->setPixmap(AppIcons::pixmap(kRescheduleIcon, color, 24, dpr));
        return;
    }
    // A repeated call with true keeps the running animation, so the icon does not jump back to its
    // start.
    if (spin) return;
    // The busy indicator: the processing icon turning.
    const QPixmap base = AppIcons::pixmap(AppIcons::processing, color, 24, dpr);
    spin = new QVariantAnimation(m_reschedule);
    // One full turn a second without end. 360 degrees looks the same as 0, so the icon does not
    // jerk when the loop starts over.
    spin->setStartValue(0.0);
    spin->setEndValue(360.0);
    spin->setDuration(1000);
    spin->setLoopCount(-1);
    QLabel* icon = m_rescheduleIcon;
    connect(spin, &QVariantAnimation::valueChanged, icon, [icon, base](const QVariant& angle) {
        // Each frame turns the untouched base image. Turning the last frame further would blur the
        // icon a little more at every tick.
        QPixmap turned(base.size());
        turned.setDevicePixelRatio(base.devicePixelRatio());
        turned.fill(Qt::transparent);
        QPainter painter(&turned);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // The painter works in logical pixels, so the pixel ratio is divided out: a base 48 pixels
        // wide at ratio 2 has its centre at 48 / 2 / 2 = 12. The image is then moved, turned and
        // moved back, so it turns about that centre and not about its corner.
        const QPointF centre(base.width() / base.devicePixelRatio() / 2, base.height() / base.devicePixelRatio() / 2);
        painter.translate(centre);
        painter.rotate(angle.toDouble());
        painter.translate(-centre);
        painter.drawPixmap(0, 0, base);
        // The painter must let go of the pixmap before the label takes a copy of it.
        painter.end();
        icon->setPixmap(turned);
    });
    icon->setPixmap(base);
    spin->start();
}

// ---- Handlers: each stores first, then shows what was stored if the dialog is still open ----

QCoro::Task<void> FSRSSettingsDialog::storeSlider(QPointer<FSRSSettingsDialog> self, Slider slider, double position) {
    // Retention is stored as the slider gives it, every other value as the nearest integer.
    const double value = slider == retention ? position : double(std::lround(position));
    // The rounded value is used for the store, the copy and the text alike. Step 1 of the interval
    // slider gives 1825.95, so 1826 is stored, kept and shown.
    try {
        switch (slider) {
            case retention:
                co_await AppSettingsService::setRequestRetention(value);
                break;
            case maximumInterval:
                co_await AppSettingsService::setMaximumInterval(int(value));
                break;
            case newCards:
                co_await AppSettingsService::setNewCardsPerDay(int(value));
                break;
            case maxReviews:
                co_await AppSettingsService::setMaxReviewsPerDay(int(value));
                break;
            case leechThreshold:
                co_await AppSettingsService::setLeechThreshold(int(value));
                break;
        }
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("[FSRS] Storing a setting failed: ") + errorText(e);
        // The handle already stands where the user left it. m_copy has not been touched, so it
        // still holds the earlier value and both handle and text go back to that.
        if (self) self->m_tiles[slider]->showValue(self->copyValue(slider), valueText(slider, self->copyValue(slider)));
        co_return;
    }
    if (!self) co_return;
    self->setCopyValue(slider, value);
    // Only the text is set, since the handle is where the user put it. Moving it here could pull
    // it back during a drag that has gone on while the store was awaited.
    self->m_tiles[slider]->setValueText(valueText(slider, value));
}

// Stores one of the two switches. The switch has already turned by the time this runs, so success
// only brings the copy up to date, while failure redraws the controls from the copy, which still
// has the old state.
QCoro::Task<void> FSRSSettingsDialog::storeSwitch(QPointer<FSRSSettingsDialog> self, bool fuzz, bool on) {
    try {
        if (fuzz) {
            co_await AppSettingsService::setFuzzEnabled(on);
        } else {
            co_await AppSettingsService::setLoadBalance(on);
        }
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("[FSRS] Storing a setting failed: ") + errorText(e);
        if (self) self->showWorkingCopy();
        co_return;
    }
    if (!self) co_return;
    (fuzz ? self->m_copy.fuzzEnabled : self->m_copy.loadBalance) = on;
}

// Follows storeSwitch: the drop-down already shows the new action, so only a failed store has to
// change what is on screen.
QCoro::Task<void> FSRSSettingsDialog::storeLeechAction(QPointer<FSRSSettingsDialog> self, LeechAction action) {
    try {
        co_await AppSettingsService::setLeechAction(action);
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("[FSRS] Storing a setting failed: ") + errorText(e);
        if (self) self->showWorkingCopy();
        co_return;
    }
    if (self) self->m_copy.leechAction = action;
}

QCoro::Task<void> FSRSSettingsDialog::saveWeights(QPointer<FSRSSettingsDialog> self) {
    if (!self) co_return;
    const AppLocalizations l10n = AppLocalizations::of();
    // The field is read before the first await, so what gets stored is the text as it was at the
    // click, even if the user types on or closes the dialog.
    const QList<double> weights = FsrsWeightsText::parse(self->m_weights->toPlainText());
    // A wrong count is refused before anything is stored. The message tells how many numbers were
    // found, and the text stays in the field to be corrected.
    if (weights.size() != AppSettings::weightCount) {
        self->setMessage(weightsSlot, l10n.fsrsWeightsMustContain19(weights.size()), true);
        co_return;
    }
    try {
        co_await AppSettingsService::setFsrsWeights(weights);
    } catch (const std::exception& e) {
        // A failed store is reported in the strip and not logged. The field keeps its text here
        // too, so the user can change it and save again.
        if (self) self->setMessage(weightsSlot, l10n.fsrsWeightsInvalidFormat(errorText(e)), true);
        co_return;
    }
    if (self) self->setMessage(weightsSlot, l10n.fsrsWeightsSaved(), false);
}

QCoro::Task<void> FSRSSettingsDialog::rescheduleAll(QPointer<FSRSSettingsDialog> self) {
    if (!self || self->m_rescheduleRunning) co_return;
    const AppLocalizations l10n = AppLocalizations::of();
    const bool confirmed =
        co_await showFSRSConfirmDialog(self, l10n.fsrsConfirmReschedule(), l10n.fsrsConfirmRescheduleDesc());
    // Tested again because both the dialog and the flag can change while the question is open. The
    // flag is set only after the answer, so the first test alone would let two questions, both
    // confirmed, start two runs.
    if (!confirmed || !self || self->m_rescheduleRunning) co_return;
    self->setRescheduleRunning(true);
    // The run goes on when the dialog closes; only what it shows there is skipped.
    try {
        const qsizetype count = co_await CardRescheduler::rescheduleAll();
        // With the dialog closed there is no row to release and no strip to write on, so the count
        // is dropped. A failure is still logged below, before the same test.
        if (!self) co_return;
        // The row is released on both ways out, before the message is set, so a failed run can be
        // tried again.
        self->setRescheduleRunning(false);
        self->setMessage(rescheduleSlot, countText(l10n, L10nKey::fsrsCardsRescheduled, count), false);
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("[FSRS] Rescheduling failed: ") + errorText(e);
        if (!self) co_return;
        self->setRescheduleRunning(false);
        self->setMessage(rescheduleSlot, l10n.errorWithDetails(errorText(e)), true);
    }
}

QCoro::Task<void> FSRSSettingsDialog::resetToDefaults(QPointer<FSRSSettingsDialog> self) {
    if (!self) co_return;
    const AppLocalizations l10n = AppLocalizations::of();
    // From the answer until the last store the dialog is not touched, so a confirmed reset carries
    // on even if the dialog closes meanwhile. The weights are not among the values set here; they
    // have their own reset button.
    if (!co_await showFSRSConfirmDialog(self, l10n.fsrsConfirmReset(), l10n.fsrsConfirmResetDesc())) co_return;
    const FSRSWorkingCopy d = FSRSWorkingCopy::defaults();
    try {
        co_await AppSettingsService::setRequestRetention(d.requestRetention);
        co_await AppSettingsService::setMaximumInterval(d.maximumInterval);
        co_await AppSettingsService::setNewCardsPerDay(d.newCardsPerDay);
        co_await AppSettingsService::setMaxReviewsPerDay(d.maxReviewsPerDay);
        co_await AppSettingsService::setFuzzEnabled(d.fuzzEnabled);
        co_await AppSettingsService::setLeechThreshold(d.leechThreshold);
        co_await AppSettingsService::setLeechAction(d.leechAction);
        co_await AppSettingsService::setLoadBalance(d.loadBalance);
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("[FSRS] Resetting the settings failed: ") + errorText(e);
        co_return;
    }
    if (!self) co_return;
    // The copy is replaced first, as showWorkingCopy reads the controls' values from it.
    self->m_copy = d;
    self->showWorkingCopy();
    self->setMessage(resetSlot, l10n.fsrsResetDefaults(), false);
}

// ---- Opening ----

void showFSRSSettingsDialog(QWidget* context) {
    // Settings and weights are read once, before the dialog opens. The builder below captures them
    // by value and so does not depend on this function's locals.
    const FSRSWorkingCopy copy = FSRSWorkingCopy::fromSettings();
    const QString weightsText = FsrsWeightsText::format(AppSettings::instance().fsrsWeights());
    showCenteredDialog(context, [copy, weightsText](QWidget* dialogContext, const DialogRebuild&) {
        // The content keeps its own state and updates its controls in place.
        return buildDialogFrame(new FSRSSettingsDialog(copy, weightsText), dialogContext,
                                AppLocalizations::of().fsrsSettings());
    });
}

// ---- Confirmation ----

namespace {

// The question shown by showFSRSConfirmDialog: a title bar with a warning icon, a text that
// scrolls when it is too long, and a single button. There is no cancel button; closing the dialog
// in any other way is the refusal.
class ConfirmPanel : public QWidget {
public:
    ConfirmPanel(const QString& title, const QString& text) {
        setObjectName(QStringLiteral("fsrsConfirmDialog"));
        const AppLocalizations l10n = AppLocalizations::of();
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 16);
        column->setSpacing(0);

        auto* heading = new QWidget;
        auto* headingRow = new QHBoxLayout(heading);
        headingRow->setContentsMargins(0, 0, 0, 0);
        headingRow->setSpacing(8);
        auto* icon = new QLabel;
        icon->setObjectName(QStringLiteral("warningIcon"));
        icon->setFixedSize(DialogTitleBar::kIconSize, DialogTitleBar::kIconSize);
        headingRow->addWidget(icon);
        QLabel* titleText = plainLabel(title);
        titleText->setObjectName(QStringLiteral("confirmTitle"));
        headingRow->addWidget(titleText);
        auto* bar = new DialogTitleBar(heading);
        // The icon can be filled only now, because titleIcon belongs to the bar and the bar is
        // built around the heading that already contains the icon's label. The label gets its
        // fixed size earlier, so the heading is laid out with room for it.
        icon->setPixmap(bar->titleIcon(kWarningIcon));
        column->addWidget(bar);

        auto* scroll = new FittingScrollArea;
        auto* body = new QWidget;
        auto* bodyColumn = new QVBoxLayout(body);
        bodyColumn->setContentsMargins(20, 16, 20, 8);
        QLabel* explanation = plainLabel(text);
        explanation->setObjectName(QStringLiteral("confirmText"));
        explanation->setWordWrap(true);
        bodyColumn->addWidget(explanation);
        scroll->setWidget(body);
        body->setAutoFillBackground(false);  // setWidget turns it on
        column->addWidget(scroll, 1);

        auto* confirm = new QPushButton(l10n.confirm());
        confirm->setObjectName(QStringLiteral("confirmButton"));
        confirm->setCursor(Qt::PointingHandCursor);
        // Focused when the question opens: Enter confirms, Escape and the close button do not.
        confirm->setDefault(true);
        const ColorRoles& roles = AppTheme::current();
        confirm->setStyleSheet(
            QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 14px;"
                           " padding: 8px 20px; font-weight: 600; }"
                           "QPushButton:hover { background: %3; }")
                .arg(roles.primary.name(), roles.onPrimary.name(), roles.primary.darker(110).name()));
        // The true passed here is what showFSRSConfirmDialog receives as the answer. The button
        // itself serves to find the host that has to close.
        connect(confirm, &QPushButton::clicked, confirm, [confirm] { DialogHost::close(confirm, QVariant(true)); });
        auto* buttons = new QHBoxLayout;
        buttons->setContentsMargins(20, 8, 20, 0);
        buttons->addStretch(1);
        buttons->addWidget(confirm);
        column->addLayout(buttons);
    }
};

}  // namespace

// Asks the question and waits for the answer. Only the confirm button gives true. Without a dialog
// host nothing is shown and the answer is false, so a caller never goes ahead with an action that
// was not confirmed.
QCoro::Task<bool> showFSRSConfirmDialog(QWidget* context, QString title, QString text) {
    DialogHost* host = DialogHost::of(context);
    if (!host) co_return false;
    DialogOptions options;
    options.dismissible = true;
    options.maxWidth = 400;
    options.widthFactor = 0.85;
    options.maxHeightFactor = 0.75;
    options.radius = 16;
    const auto answer = co_await host->show(new ConfirmPanel(title, text), options);
    // The answer is empty when the dialog was closed without a choice, so it is tested before it
    // is read.
    co_return answer && answer->toBool();
}
