#pragma once

#include <QCoro/QCoroTask>
#include <QWidget>

#include <optional>

class DialogHost;
class QCheckBox;
class QLabel;
class QPushButton;

// What the user chose in the guest-data prompt.
struct GuestBackupAnswer {
    bool backup = false;      // save the guest cards (false: Cancel)
    bool dontPrompt = false;  // "Don't ask again" was ticked

    bool operator==(const GuestBackupAnswer&) const = default;
};

// Asked after a sign-in while the guest profile still holds cards: save them as a data
// package before the guest profile is deleted, or not. Its answer is a GuestBackupAnswer, or
// nothing when it was dismissed (a click beside it, its close button, Escape).
class GuestBackupDialog : public QWidget {
    Q_OBJECT
public:
    explicit GuestBackupDialog(int guestCardCount, QWidget* parent = nullptr);

    using QWidget::show;
    // Opens the prompt on `host`; nothing when it was dismissed or there is no host.
    static QCoro::Task<std::optional<GuestBackupAnswer>> show(DialogHost* host, int guestCardCount);

    QLabel* subtitle() const { return m_subtitle; }
    QCheckBox* dontPromptBox() const { return m_dontPrompt; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* backupButton() const { return m_backup; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void answer(bool backup);
    void applyColors();

    QLabel* m_subtitle = nullptr;
    QCheckBox* m_dontPrompt = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_backup = nullptr;
};
