#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class AccountManagementSection;
class DialogBanner;
class HeaderAvatar;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QWidget;

// The four study figures of the profile, read from counts (never from copies of all cards and
// review logs).
struct ProfileFigures {
    qint64 cards = 0;
    qint64 reviews = 0;
    qint64 studySeconds = 0;
    qint64 streak = 0;
};

// "0m", "2m", "1h1m", "1d1h": the study time without blanks.
QString formatDuration(qint64 seconds);

// The figures of the open profile: the dashboard totals when they can be read, else the card
// and review-log counts with no study time.
QCoro::Task<ProfileFigures> loadProfileFigures();

// The signed-in user's profile: avatar, nickname, id and e-mail, the study figures, the account
// forms and the sign-out button. The nickname and the avatar are changed here; every change
// goes through AuthService and then calls the opener's refresh callback.
class ProfileDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kErrorMs = 5000;
    static constexpr int kAvatarSide = 90;
    // Larger files are not read at all: no avatar is that big.
    static constexpr qint64 kMaxAvatarFileBytes = 20 * 1024 * 1024;

    ProfileDialog(ProfileFigures figures, std::function<void()> refresh, QWidget* parent = nullptr);

    // Shows `text` in the banner for 5 s after the last announcement.
    void announceProfileError(const QString& text);

    QString errorMessage() const { return m_errorText; }
    bool editingNickname() const { return m_editing; }
    bool uploadingAvatar() const { return m_uploading; }
    QString avatarAddress() const;

    DialogBanner* errorBanner() const { return m_banner; }
    HeaderAvatar* avatar() const { return m_avatar; }
    QWidget* uploadOverlay() const { return m_overlay; }
    QPushButton* nicknameButton() const { return m_nicknameButton; }
    QLineEdit* nicknameField() const { return m_nicknameField; }
    QToolButton* saveNicknameButton() const { return m_saveNickname; }
    QLabel* idLabel() const { return m_id; }
    QLabel* emailLabel() const { return m_email; }
    // The value text of figure 0..3: reviews, study time, cards, streak.
    QLabel* figureValue(int index) const { return m_figureValues[index]; }
    AccountManagementSection* accountSection() const { return m_account; }
    QPushButton* signOutButton() const { return m_signOut; }

signals:
    void errorChanged();
    void avatarUploadFinished();

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    static QWidget* buildStatItem(const QString& icon, const QString& value, const QString& label, QLabel** valueLabel);
    void refreshIdentity();
    void startEditing();
    void endEditing();
    QCoro::Task<void> saveNickname();
    QCoro::Task<void> changeAvatar();
    QCoro::Task<void> signOut();
    void setUploading(bool uploading);

    std::function<void()> m_refresh;
    bool m_editing = false;
    bool m_uploading = false;
    QString m_avatarUrl;
    QString m_errorText;
    QPointer<QObject> m_errorTimer;

    DialogBanner* m_banner;
    HeaderAvatar* m_avatar;
    QWidget* m_overlay;
    QWidget* m_nameRow;
    QPushButton* m_nicknameButton;
    QWidget* m_editRow;
    QLineEdit* m_nicknameField;
    QToolButton* m_saveNickname;
    QWidget* m_idRow;
    QLabel* m_id;
    QWidget* m_emailRow;
    QLabel* m_email;
    QLabel* m_figureValues[4] = {};
    AccountManagementSection* m_account;
    QPushButton* m_signOut;
};

// Loads the figures, then opens the profile on the window of `context`; completes once it is
// open. `refresh` rebuilds the opener after a change.
QCoro::Task<void> showProfileModal(QWidget* context, std::function<void()> refresh);
