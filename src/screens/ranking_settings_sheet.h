#pragma once

#include <QCoro/QCoroTask>
#include <QDate>
#include <QLocale>
#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class ToggleSwitch;

// The ranking settings: whether this profile's daily figures join the public ranking, the
// public nickname, and the deletion of the records already uploaded. Only Save stores; the
// close button leaves the settings as they were.
class RankingSettingsSheet : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxNickname = 20;

    // `onSaved` runs after a save was stored and the sheet closed.
    explicit RankingSettingsSheet(std::function<void()> onSaved, QWidget* parent = nullptr);

    bool enabled() const { return m_enabled; }
    ToggleSwitch* enabledSwitch() const { return m_switch; }
    QLineEdit* nicknameField() const { return m_nickname; }
    QLabel* counterLabel() const { return m_counter; }
    QPushButton* saveButton() const { return m_save; }
    QPushButton* deleteButton() const { return m_delete; }
    // The "Last upload" line, or none before the first accepted upload.
    QLabel* lastUploadLabel() const { return m_lastUpload; }

    // The date in the locale's numeric year-month-day form ("3/7/2026" in English).
    static QString numericDate(const QDate& date, const QLocale& locale);

signals:
    // A save or a deletion has finished (whatever its outcome).
    void saveFinished();
    void deleteFinished(bool deleted);

private:
    void setEnabledShown(bool enabled);
    void updateCounter();
    static QCoro::Task<void> save(QPointer<RankingSettingsSheet> self);
    static QCoro::Task<void> deleteData(QPointer<RankingSettingsSheet> self);

    std::function<void()> m_onSaved;
    bool m_enabled = true;
    ToggleSwitch* m_switch = nullptr;
    QWidget* m_nicknameBox = nullptr;
    QLineEdit* m_nickname = nullptr;
    QLabel* m_counter = nullptr;
    QPushButton* m_save = nullptr;
    QWidget* m_saveRow = nullptr;
    QVBoxLayout* m_saveColumn = nullptr;
    QPushButton* m_delete = nullptr;
    QLabel* m_lastUpload = nullptr;
};

// Opens the sheet over everything on the window of `context`; `onSaved` runs after a save.
void showRankingSettingsSheet(QWidget* context, std::function<void()> onSaved);
