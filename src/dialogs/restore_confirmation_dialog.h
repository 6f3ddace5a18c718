#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <array>
#include <optional>

class QCheckBox;
class QPushButton;
class SecretField;

// Asked before a signed-in snapshot restore wipes the cloud copy: three marks to tick and the
// account password. Its answer is the password as typed, or nothing.
class RestoreConfirmationDialog : public QWidget {
    Q_OBJECT
public:
    explicit RestoreConfirmationDialog(QWidget* parent = nullptr);

    // Opens the dialog on the window of `context`; nothing when it was closed without a confirm
    // (or the window has no dialog host).
    using QWidget::show;
    static QCoro::Task<std::optional<QString>> show(QWidget* context);

    // The marks: cloud, local, acknowledgement.
    QCheckBox* mark(int index) const { return m_marks.at(index); }
    SecretField* passwordField() const { return m_password; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* confirmButton() const { return m_confirm; }
    bool canConfirm() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void refreshConfirm();
    void applyColors();

    std::array<QCheckBox*, 3> m_marks{};
    SecretField* m_password = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_confirm = nullptr;
    QWidget* m_header = nullptr;
};
