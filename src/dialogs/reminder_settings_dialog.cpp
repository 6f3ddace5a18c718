/*
 * Builds the reminder settings dialog, holds the edits in memory and writes them out on save. The
 * constructor copies the stored switch, weekdays and time into members, and the input controls
 * then change only those: the switch through setEnabledState, the chips through toggleDay, the
 * arrows and fields through the callbacks given to buildTimeSpinner. save() copies the members,
 * stores the three settings one after another, fetches the due counts and hands the reminder texts
 * to NotificationService, then closes the dialog. showReminderSettingsDialog is the way in: it
 * lays a blurred picture of the window down first and removes it when the dialog closes.
 */
#include "dialogs/reminder_settings_dialog.h"

#include <QDebug>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "l10n/app_localizations.h"
#include "models/app_settings.h"
#include "services/app_settings_service.h"
#include "services/notification_service.h"
#include "storage/database_service.h"
#include "utils/errors.h"
#include "utils/start_task.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_button.h"
#include "widgets/dialog_host.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/flow_layout.h"
#include "widgets/settings_dialog_frame.h"
#include "widgets/toggle_switch.h"

namespace {

constexpr int kFieldWidth = 56;
constexpr int kSaveHeight = 45;
constexpr qint64 kSecondsPerCard = 12;

// Pads with zeros to at least two places, so 7 gives "07" and 30 stays "30". The fields and the
// stored time share this form.
QString twoDigits(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

// The format is set before the text, so a translation containing markup characters is shown
// literally instead of being detected as rich text.
QLabel* plainLabel(const QString& text) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// Enter ends the edit here; it does not press the dialog's button as well.
class TimeField : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // The base class runs first: it emits editingFinished on Enter and then leaves the event
        // ignored, which would let it travel on to the parent. Accepting it beforehand would be
        // undone.
        QLineEdit::keyPressEvent(event);
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) event->accept();
    }
};

// An arrow that takes the primary colour while the pointer is over it.
class ArrowButton : public QToolButton {
public:
    explicit ArrowButton(QString icon) : m_icon(std::move(icon)) {
        setAutoRaise(true);
        setCursor(Qt::PointingHandCursor);
        setIconSize(QSize(28, 28));
        setFixedSize(44, 32);
        applyColor(false);
    }

protected:
    void enterEvent(QEnterEvent* event) override {
        applyColor(true);
        QToolButton::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        applyColor(false);
        QToolButton::leaveEvent(event);
    }
    void changeEvent(QEvent* event) override {
        // A theme switch arrives as a palette change. The icon is a picture already tinted with
        // the old colours, so it has to be made again, in the hover colour if the pointer is still
        // over the button.
        if (event->type() == QEvent::PaletteChange) applyColor(underMouse());
        QToolButton::changeEvent(event);
    }

private:
    void applyColor(bool hovered) {
        const ColorRoles& roles = AppTheme::current();
        setIcon(AppIcons::icon(m_icon, hovered ? roles.primary : roles.onSurfaceVariant, 28));
    }
    QString m_icon;
};

// The window as it was when the dialog opened, blurred, under the dialog's dimming.
class BlurredBackdrop : public QWidget {
public:
    explicit BlurredBackdrop(QWidget* window) : QWidget(window) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // The picture is taken while this widget is still hidden, so the backdrop does not appear
        // in its own shot.
        const QImage shot = window->grab().toImage();
        // Down to an eighth and back, twice: a soft blur at little cost.
        QImage image = shot;
        for (int pass = 0; pass < 2; ++pass) {
            // A 1600x1200 shot shrinks to 200x150 and is stretched back to 1600x1200, and the
            // detail lost on the way is the blur. The lower bound of 1x1 matters for tiny windows,
            // since scaling to an empty size gives a null image.
            const QSize small = (image.size() / 8).expandedTo(QSize(1, 1));
            image = image.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                        .scaled(shot.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        }
        m_image = image;
        setGeometry(window->rect());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Draws into the whole widget, so after a window resize the same shot is stretched to the
        // new size and not taken again.
        painter.drawImage(rect(), m_image);
    }

private:
    QImage m_image;
};

}  // namespace

// Hour and minute fall back separately: "x:10" gives 8 and 10, while "7" has no minute part and
// gives 7 and 30. An empty string gives 8 and 30.
std::pair<int, int> ReminderSettingsDialog::parseTime(const QString& stored) {
    const QStringList parts = stored.split(QLatin1Char(':'));
    bool hourOk = false;
    bool minuteOk = false;
    const int hour = parts.value(0).toInt(&hourOk);
    const int minute = parts.size() > 1 ? parts.at(1).toInt(&minuteOk) : 0;
    return {hourOk ? hour : 8, minuteOk ? minute : 30};
}

qint64 ReminderSettingsDialog::reminderMinutes(qint64 fresh, qint64 recall) {
    // Negative counts are taken as zero, so one bad count cannot eat into the other.
    const qint64 seconds = (std::max<qint64>(0, fresh) + std::max<qint64>(0, recall)) * kSecondsPerCard;
    // Adding 59 before the division rounds up to whole minutes: 3 new and 4 recall cards make 84
    // seconds, and (84 + 59) / 60 is 2. With no cards the division gives 0, which the clamp lifts
    // to 1.
    return std::clamp<qint64>((seconds + 59) / 60, 1, 999);
}

ReminderSettingsDialog::ReminderSettingsDialog(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("reminderSettingsDialog"));
    const AppSettings& settings = AppSettings::instance();
    const AppLocalizations l10n = AppLocalizations::of();
    m_enabled = settings.reminderEnabled();
    m_days = settings.reminderDays();
    std::tie(m_hour, m_minute) = parseTime(settings.reminderTime());

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    DialogTitleBar* bar = DialogTitleBar::withIcon(QStringLiteral("bell"), l10n.reminderDialogTitle());
    outer->addWidget(bar);

    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(20, 16, 20, 20);
    column->setSpacing(12);

    // The switch tile.
    auto* switchRow = new QHBoxLayout;
    QLabel* switchLabel = plainLabel(l10n.reminderEnable());
    QFont labelFont = switchLabel->font();
    labelFont.setPixelSize(16);
    switchLabel->setFont(labelFont);
    switchRow->addWidget(switchLabel, 1);
    m_switch = new ToggleSwitch;
    m_switch->setObjectName(QStringLiteral("reminderSwitch"));
    m_switch->setAccessibleName(l10n.reminderEnable());
    m_switch->setChecked(m_enabled);
    switchLabel->setBuddy(m_switch);
    // Connected after the initial setChecked, so filling in the stored state does not call
    // setEnabledState before the chips and their box exist.
    connect(m_switch, &ToggleSwitch::toggled, this, [this](bool on) { setEnabledState(on); });
    switchRow->addWidget(m_switch);
    column->addLayout(switchRow);

    // The weekday chips, one wrapping, centred row.
    column->addWidget(plainLabel(l10n.reminderSelectDays()));
    const QStringList dayNames{l10n.dayMon(), l10n.dayTue(), l10n.dayWed(), l10n.dayThu(),
                               l10n.dayFri(), l10n.daySat(), l10n.daySun()};
    auto* chipBox = new QWidget;
    auto* flow = new FlowLayout(nullptr, 8, 8);
    for (int day = 0; day < 7; ++day) {
        auto* chip = new QPushButton(dayNames.at(day));
        chip->setObjectName(QStringLiteral("dayChip%1").arg(day));
        chip->setAccessibleName(dayNames.at(day));
        chip->setCheckable(true);
        chip->setAutoDefault(false);
        chip->setCursor(Qt::PointingHandCursor);
        chip->setChecked(m_days.contains(day));
        // Uses clicked, not toggled, so that only the user's presses reach toggleDay and a
        // setChecked from code leaves m_days alone. Day 0 is Monday, following the order of
        // dayNames.
        connect(chip, &QPushButton::clicked, this, [this, day](bool on) { toggleDay(day, on); });
        m_chips[day] = chip;
        flow->addWidget(chip);
    }
    chipBox->setLayout(flow);
    m_chipBox = chipBox;
    auto* chipRow = new QHBoxLayout;
    chipRow->addStretch(1);
    chipRow->addWidget(chipBox, 100);
    chipRow->addStretch(1);
    column->addLayout(chipRow);

    // The time.
    column->addWidget(plainLabel(l10n.reminderSelectTime()));
    // The object name and accessible name must be set before buildTimeSpinner runs, because it
    // derives the names of the two arrows from them.
    m_hourField = new TimeField;
    m_hourField->setObjectName(QStringLiteral("hourField"));
    m_hourField->setAccessibleName(l10n.reminderSelectTime() + QStringLiteral(" (h)"));
    m_minuteField = new TimeField;
    m_minuteField->setObjectName(QStringLiteral("minuteField"));
    m_minuteField->setAccessibleName(l10n.reminderSelectTime() + QStringLiteral(" (min)"));
    auto* timeRow = new QHBoxLayout;
    timeRow->addStretch(1);
    timeRow->addWidget(buildTimeSpinner(m_hourField, 23, [this](int v) { m_hour = v; }, m_hour));
    QLabel* colon = plainLabel(QStringLiteral(":"));
    QFont colonFont = colon->font();
    colonFont.setPixelSize(32);
    colonFont.setBold(true);
    colon->setFont(colonFont);
    timeRow->addWidget(colon);
    timeRow->addWidget(buildTimeSpinner(m_minuteField, 59, [this](int v) { m_minute = v; }, m_minute));
    timeRow->addStretch(1);
    column->addLayout(timeRow);

    m_saveButton = new QPushButton(l10n.save());
    m_saveButton->setObjectName(QStringLiteral("saveButton"));
    m_saveButton->setAccessibleName(l10n.save());
    m_saveButton->setAutoDefault(false);
    m_saveButton->setFixedHeight(kSaveHeight);
    m_saveButton->setStyleSheet(dialogButtonStyle(true));
    m_saveButton->setCursor(Qt::PointingHandCursor);
    connect(m_saveButton, &QPushButton::clicked, this, [this] {
        // A second press while the coroutine is still waiting would start another save alongside
        // the first.
        if (m_saving) return;
        m_saving = true;
        startTask(this, save());
    });
    column->addSpacing(4);
    column->addWidget(m_saveButton);

    auto* scroll = new FittingScrollArea;
    scroll->setWidget(page);
    // Has to follow setWidget, which turns the background fill on for the widget it is given.
    page->setAutoFillBackground(false);
    outer->addWidget(scroll, 1);
    // Comes last because it touches the switch, each of the seven chips and the chip box, and it
    // also gives the chips their first style sheet.
    setEnabledState(m_enabled);
}

// Relies on the names given in buildTimeSpinner: the up arrow of "hourField" is "hourFieldUp". The
// result is null when no child has that name.
QToolButton* ReminderSettingsDialog::arrow(QLineEdit* field, bool up) const {
    return findChild<QToolButton*>(field->objectName() + (up ? QStringLiteral("Up") : QStringLiteral("Down")));
}

// Puts an up arrow, the field and a down arrow in a column. Each change, by arrow or by typing,
// goes through the one `set` lambda, which updates the shared value, tells the dialog through
// onChanged and rewrites the text if asked. The shared pointer keeps `current` alive and common to
// the copies of the lambdas held by the connections.
QWidget* ReminderSettingsDialog::buildTimeSpinner(QLineEdit* field, int max, std::function<void(int)> onChanged,
                                                  int value) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    // The value lives in the field's owner; the field only shows it. `current` reads it back.
    auto current = std::make_shared<int>(std::clamp(value, 0, max));
    auto set = [field, current, onChanged](int v, bool rewrite) {
        *current = v;
        onChanged(v);
        if (rewrite) field->setText(twoDigits(v));
    };
    const AppLocalizations l10n = AppLocalizations::of();
    // The arrows wrap at both ends: with max 23, up from 23 gives 0 and down from 0 gives 23.
    // Minutes wrap on their own, without moving the hour.
    QToolButton* up = arrowButton(QStringLiteral("chevron-up"), field->objectName() + QStringLiteral("Up"),
                                  [current, max, set] { set(*current >= max ? 0 : *current + 1, true); });
    QToolButton* down = arrowButton(QStringLiteral("chevron-down"), field->objectName() + QStringLiteral("Down"),
                                    [current, max, set] { set(*current <= 0 ? max : *current - 1, true); });
    up->setToolTip(QStringLiteral("+1"));
    up->setAccessibleName(field->accessibleName() + QStringLiteral(" +1"));
    down->setToolTip(QStringLiteral("-1"));
    down->setAccessibleName(field->accessibleName() + QStringLiteral(" -1"));

    field->setText(twoDigits(value));
    field->setMaxLength(2);
    field->setAlignment(Qt::AlignCenter);
    field->setFixedWidth(kFieldWidth);
    field->setInputMethodHints(Qt::ImhDigitsOnly);
    QFont font = field->font();
    font.setPixelSize(28);
    font.setWeight(QFont::DemiBold);
    field->setFont(font);
    // textEdited fires only for the user's typing, so the setText inside `set` does not come back
    // here. The text is left as typed, because turning "1" into "01" at once would fill the two
    // places and block the second digit. Text that is no number, such as an emptied field, keeps
    // the last value.
    connect(field, &QLineEdit::textEdited, field, [max, set](const QString& text) {
        bool ok = false;
        const int typed = text.trimmed().toInt(&ok);
        if (ok) set(std::clamp(typed, 0, max), false);
    });
    // On Enter or loss of focus the field is brought in line with the value: "45" in the hour
    // field becomes "23", "7" becomes "07", and an emptied field shows the last value again.
    connect(field, &QLineEdit::editingFinished, field, [field, current, max, set] {
        bool ok = false;
        const int typed = field->text().trimmed().toInt(&ok);
        set(ok ? std::clamp(typed, 0, max) : *current, true);
    });
    column->addWidget(up, 0, Qt::AlignHCenter);
    column->addWidget(field, 0, Qt::AlignHCenter);
    column->addWidget(down, 0, Qt::AlignHCenter);
    return box;
}

QToolButton* ReminderSettingsDialog::arrowButton(const QString& icon, const QString& name,
                                                 std::function<void()> onPressed) {
    auto* button = new ArrowButton(icon);
    button->setObjectName(name);
    // The dialog is the receiver, so the connection ends with it and onPressed cannot write to
    // members of a destroyed dialog.
    connect(button, &QToolButton::clicked, this, [onPressed = std::move(onPressed)] { onPressed(); });
    return button;
}

// Called by the constructor, by the switch and by save() when no day is chosen. It brings the
// member, the switch and the chips to the same state.
void ReminderSettingsDialog::setEnabledState(bool enabled) {
    m_enabled = enabled;
    // The comparison stops a loop: a call that came from the switch's own signal finds it already
    // matching and does not set it again.
    if (m_switch->isChecked() != enabled) m_switch->setChecked(enabled);
    int rowWidth = 0;
    // While reminders are off the chips do not react; the time stays editable.
    const ColorRoles& roles = AppTheme::current();
    for (QPushButton* chip : m_chips) {
        chip->setEnabled(enabled);
        chip->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 8px; padding: 6px 14px;"
                                           " background: transparent; color: %2; }"
                                           "QPushButton:checked { background: %3; color: %4; border-color: %3; }"
                                           "QPushButton:disabled { color: %5; border-color: %5; }"
                                           "QPushButton:checked:disabled { background: %5; color: %6; }")
                                .arg(roles.outline.name(), roles.onSurface.name(), roles.primary.name(),
                                     roles.onPrimary.name(), roles.outlineVariant.name(), roles.onSurfaceVariant.name()));
        // Measured after the style sheet is set, since its padding and border count in the size
        // hint. The 8 is the gap between chips; one too many is added and taken off below: seven
        // chips of 60 sum to 476, and 468 is seven chips plus six gaps.
        rowWidth += chip->sizeHint().width() + 8;
    }
    // The flow fills its rows from the left: kept as wide as one row of all the chips, the box
    // sits centred between the stretches and wraps when the dialog is narrower.
    m_chipBox->setMaximumWidth(std::max(0, rowWidth - 8));
}

void ReminderSettingsDialog::toggleDay(int day, bool selected) {
    if (!m_enabled) return;
    // Removing first keeps a day from being listed twice, and sorting keeps week order whatever
    // the order of clicks: choosing 2 with {0, 4} gives {0, 2, 4}.
    m_days.removeAll(day);
    if (selected) {
        m_days.append(day);
        std::sort(m_days.begin(), m_days.end());
    }
}

QCoro::Task<void> ReminderSettingsDialog::save() {
    // The dialog can be destroyed while the coroutine is suspended, so after a wait it is reached
    // through this pointer and not through `this`.
    QPointer<ReminderSettingsDialog> self(this);
    // With no weekday chosen nothing could be armed, and an empty stored list reads back as
    // every day: reminders are turned off instead.
    if (m_days.isEmpty() && m_enabled) setEnabledState(false);
    // Copies are taken before the first co_await, so the three stored values belong together even
    // if the user goes on editing or the dialog goes away.
    const bool enabled = m_enabled;
    const QList<int> days = m_days;
    const QString time = twoDigits(m_hour) + QLatin1Char(':') + twoDigits(m_minute);
    try {
        co_await AppSettingsService::setReminderEnabled(enabled);
        co_await AppSettingsService::setReminderDays(days);
        co_await AppSettingsService::setReminderTime(time);
        if (!self || !self->isVisible()) co_return;
        const QMap<QString, qint64> due = co_await DatabaseService::getQuickDueSummary();
        const qint64 fresh = due.value(QStringLiteral("new"), 0);
        const qint64 recall = due.value(QStringLiteral("recall"), 0);
        if (self) {
            const AppLocalizations l10n = AppLocalizations::of();
            NotificationService::ReminderTexts texts{
                l10n.reminderTitle(), l10n.reminderBody(fresh, recall, reminderMinutes(fresh, recall))};
            // Only the texts are passed on, not the switch, days or time; those have been stored
            // by the calls above, which therefore come first.
            co_await NotificationService::instance().updateStudyReminders(texts);
        }
    } catch (...) {
        // An error is logged and goes no further, so the dialog still closes below. Settings
        // stored before the error stay stored, and the steps after it are skipped.
        qWarning().noquote() << QStringLiteral("[ReminderSettingsDialog] save failed: %1")
                                    .arg(errorText(std::current_exception()));
    }
    if (!self) co_return;
    self->m_saving = false;
    emit self->saveFinished();
    DialogHost::close(self);
}

void showReminderSettingsDialog(QWidget* context) {
    DialogHost* host = DialogHost::forWidget(context);
    if (!host) return;
    QWidget* window = host->window();
    DialogOptions options;
    options.dismissible = true;
    options.maxWidth = 600;
    options.widthFactor = 0.85;
    options.maxHeightFactor = 0.8;
    options.radius = 16;
    // Created before host->open so that the shot shows the window without the dialog. The window
    // owns the backdrop and may delete it first, hence the QPointer and the checks in both
    // lambdas.
    QPointer<BlurredBackdrop> backdrop = new BlurredBackdrop(window);
    backdrop->show();
    backdrop->raise();
    // With the backdrop as receiver the connection disappears along with it, so repeated openings
    // leave no old handlers on the host.
    QObject::connect(host, &DialogHost::windowResized, backdrop.data(), [backdrop, window] {
        if (backdrop) backdrop->setGeometry(window->rect());
    });
    // The callback ignores the dialog's result: the backdrop goes whether the dialog was saved or
    // dismissed.
    host->open(new ReminderSettingsDialog, options, [backdrop](std::optional<QVariant>) {
        if (backdrop) backdrop->deleteLater();
    });
}
