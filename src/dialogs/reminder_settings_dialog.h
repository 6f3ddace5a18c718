#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QWidget>

#include <array>
#include <functional>

class QLineEdit;
class QPushButton;
class QToolButton;
class ToggleSwitch;

// Whether study reminders are on, on which weekdays and at what time. Save stores the three
// settings and arms the next reminder with localized texts; the close button stores nothing.
class ReminderSettingsDialog : public QWidget {
    Q_OBJECT
public:
    explicit ReminderSettingsDialog(QWidget* parent = nullptr);

    // The time as stored ("7:5" and "07:05" alike): hour and minute, 8 and 30 where unreadable.
    static std::pair<int, int> parseTime(const QString& stored);
    // Minutes the due cards take at 12 seconds each, kept to 1..999.
    static qint64 reminderMinutes(qint64 fresh, qint64 recall);

    bool enabled() const { return m_enabled; }
    QList<int> days() const { return m_days; }
    int hour() const { return m_hour; }
    int minute() const { return m_minute; }

    ToggleSwitch* enableSwitch() const { return m_switch; }
    QPushButton* dayChip(int day) const { return m_chips.at(day); }
    QLineEdit* hourField() const { return m_hourField; }
    QLineEdit* minuteField() const { return m_minuteField; }
    QToolButton* arrow(QLineEdit* field, bool up) const;
    QPushButton* saveButton() const { return m_saveButton; }

signals:
    // The settings were stored and the reminder armed (or the attempt failed); the dialog closes.
    void saveFinished();

private:
    QWidget* buildTimeSpinner(QLineEdit* field, int max, std::function<void(int)> onChanged, int value);
    QToolButton* arrowButton(const QString& icon, const QString& name, std::function<void()> onPressed);
    void setEnabledState(bool enabled);
    void toggleDay(int day, bool selected);
    QCoro::Task<void> save();

    bool m_enabled = true;
    QList<int> m_days;
    int m_hour = 8;
    int m_minute = 30;
    ToggleSwitch* m_switch = nullptr;
    std::array<QPushButton*, 7> m_chips{};
    QWidget* m_chipBox = nullptr;
    QLineEdit* m_hourField = nullptr;
    QLineEdit* m_minuteField = nullptr;
    QPushButton* m_saveButton = nullptr;
    bool m_saving = false;
};

// Opens the reminder dialog over the window of `context`, on a blurred, dimmed copy of it.
void showReminderSettingsDialog(QWidget* context);
