#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QSlider>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

#include "models/leech_action.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QToolButton;
class ToggleSwitch;

// The values the FSRS dialog edits, taken from the settings when it opens.
struct FSRSWorkingCopy {
    double requestRetention = 0.9;
    int maximumInterval = 36500;
    int newCardsPerDay = 50;
    int maxReviewsPerDay = 200;
    bool fuzzEnabled = true;
    int leechThreshold = 8;
    LeechAction leechAction = LeechAction::tag;
    bool loadBalance = true;

    static FSRSWorkingCopy fromSettings();
    static FSRSWorkingCopy defaults() { return {}; }
    bool operator==(const FSRSWorkingCopy&) const = default;
};

// A slider on the step index k = 0..divisions whose value is min + k (max - min) / divisions.
// The wheel scrolls the page around it rather than moving it.
class FSRSStepSlider : public QSlider {
    Q_OBJECT
public:
    FSRSStepSlider(double minimum, double maximum, int divisions, QWidget* parent = nullptr);

    double valueAt(int step) const;
    // The step nearest to `value`, the nearer end for a value outside the range.
    int nearestStep(double value) const;
    // Puts the handle at the step nearest to `value` without telling anyone.
    void showValue(double value);

signals:
    // The user moved the handle to a new step.
    void valueChosen(double value);

protected:
    void wheelEvent(QWheelEvent* event) override;

private:
    double m_minimum;
    double m_maximum;
    int m_divisions;
};

// One slider row: the title with the value text at the right, the description, the slider.
class FSRSSliderTile : public QWidget {
    Q_OBJECT
public:
    FSRSSliderTile(const QString& title, const QString& description, double value, double minimum, double maximum,
                   int divisions, const QString& valueText, std::function<void(double)> onChanged,
                   QWidget* parent = nullptr);

    FSRSStepSlider* slider() const { return m_slider; }
    QLabel* valueLabel() const { return m_value; }
    // Shows a value that did not come from the slider (opening, a reset, a failed store).
    void showValue(double value, const QString& valueText);
    void setValueText(const QString& text);

private:
    FSRSStepSlider* m_slider;
    QLabel* m_value;
};

// The coloured strip over the top of the dialog: a white icon and message, green or red.
class FSRSMessageStrip : public QWidget {
    Q_OBJECT
public:
    explicit FSRSMessageStrip(QWidget* parent = nullptr);
    void setMessage(const QString& text, bool isError);
    QString text() const;
    bool isError() const { return m_error; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* m_icon;
    QLabel* m_text;
    bool m_error = false;
};

// The content of the FSRS settings dialog. Every control stores its value at once through
// the settings; the dialog has no save step.
class FSRSSettingsDialog : public QWidget {
    Q_OBJECT
public:
    enum Slider { retention, maximumInterval, newCards, maxReviews, leechThreshold };
    enum Slot { weightsSlot, rescheduleSlot, resetSlot };
    static constexpr qint64 kMessageMs = 3000;

    FSRSSettingsDialog(FSRSWorkingCopy copy, QString weightsText, QWidget* parent = nullptr);

    static FSRSSliderTile* buildFSRSSliderTile(const QString& title, const QString& description, double value,
                                                double minimum, double maximum, int divisions,
                                                const QString& valueText, std::function<void(double)> onChanged);

    const FSRSWorkingCopy& workingCopy() const { return m_copy; }
    FSRSSliderTile* sliderTile(Slider slider) const { return m_tiles.at(slider); }
    ToggleSwitch* fuzzSwitch() const { return m_fuzz; }
    ToggleSwitch* loadBalanceSwitch() const { return m_loadBalance; }
    QComboBox* leechActionBox() const { return m_leechAction; }
    QPlainTextEdit* weightsField() const { return m_weights; }
    QToolButton* resetWeightsButton() const { return m_resetWeights; }
    QToolButton* saveWeightsButton() const { return m_saveWeights; }
    QWidget* rescheduleEntry() const { return m_reschedule; }
    QWidget* resetEntry() const { return m_reset; }
    FSRSMessageStrip* messageStrip() const { return m_strip; }
    QScrollArea* scrollArea() const { return m_scroll; }
    bool rescheduleRunning() const { return m_rescheduleRunning; }

    // The value text of a slider for a value.
    static QString valueText(Slider slider, double value);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Message {
        std::optional<QString> text;
        bool isError = false;
        QPointer<QObject> clearTimer;
    };

    QWidget* buildSection(const QString& heading, QWidget* body, QWidget* parent);
    QWidget* buildSwitchRow(const QString& title, const QString& description, ToggleSwitch* control);
    QWidget* buildWeightsEditor();
    QWidget* buildActionRow(const QString& icon, const QString& title, const QString& description,
                            std::function<void()> onTap);
    void showWorkingCopy();
    double copyValue(Slider slider) const;
    void setCopyValue(Slider slider, double value);
    void setMessage(Slot slot, const QString& text, bool isError);
    void showMessage();
    void placeStrip();
    void setRescheduleRunning(bool running);

    static QCoro::Task<void> storeSlider(QPointer<FSRSSettingsDialog> self, Slider slider, double position);
    static QCoro::Task<void> storeSwitch(QPointer<FSRSSettingsDialog> self, bool fuzz, bool on);
    static QCoro::Task<void> storeLeechAction(QPointer<FSRSSettingsDialog> self, LeechAction action);
    static QCoro::Task<void> saveWeights(QPointer<FSRSSettingsDialog> self);
    static QCoro::Task<void> rescheduleAll(QPointer<FSRSSettingsDialog> self);
    static QCoro::Task<void> resetToDefaults(QPointer<FSRSSettingsDialog> self);

    FSRSWorkingCopy m_copy;
    std::array<FSRSSliderTile*, 5> m_tiles{};
    ToggleSwitch* m_fuzz = nullptr;
    ToggleSwitch* m_loadBalance = nullptr;
    QComboBox* m_leechAction = nullptr;
    QPlainTextEdit* m_weights = nullptr;
    QToolButton* m_resetWeights = nullptr;
    QToolButton* m_saveWeights = nullptr;
    QWidget* m_reschedule = nullptr;
    QLabel* m_rescheduleIcon = nullptr;
    QWidget* m_reset = nullptr;
    QScrollArea* m_scroll = nullptr;
    FSRSMessageStrip* m_strip = nullptr;
    std::array<Message, 3> m_messages;
    bool m_rescheduleRunning = false;
    bool m_rescheduleHadFocus = false;
};

// Opens the FSRS settings dialog on the window of `context`; does not wait for it to close.
void showFSRSSettingsDialog(QWidget* context);

// The confirmation of the FSRS dialog's reset and reschedule: true only for Confirm.
QCoro::Task<bool> showFSRSConfirmDialog(QWidget* context, QString title, QString text);
