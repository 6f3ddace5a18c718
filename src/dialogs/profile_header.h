#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPointer>
#include <QWidget>

#include <functional>

class ActionSquareButton;
class AvatarRing;
class InboxIconWithBadge;
class QLabel;
class SyncProgressButton;

// What the header's elements open. Each gets the header as context; the profile and cloud
// services dialogs also get the refresh callback, which they call after a change. An empty
// opener makes its element do nothing.
struct ProfileHeaderOpeners {
    std::function<void(QWidget* context, std::function<void()> refresh)> profile;
    std::function<void(QWidget* context)> signIn;
    std::function<void(QWidget* context)> inbox;
    std::function<void(QWidget* context)> syncLog;
    std::function<void(QWidget* context, std::function<void()> refresh)> cloudServices;

    // The program's dialogs: sign-in, profile, inbox, sync log and cloud services.
    static ProfileHeaderOpeners standard();
};

// The round picture of the header: the user's image in the rainbow ring; until an image is
// there, the initial of the name (signed in) or a person icon on a filled circle.
class HeaderAvatar : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kSide = 96;

    explicit HeaderAvatar(QWidget* parent = nullptr, int side = kSide);

    // Signed in or not, the initial (empty: the person icon) and the image's address.
    void showUser(bool signedIn, const QString& initial, const QString& url);
    QString initial() const { return m_initial; }
    bool showsPersonIcon() const { return m_initial.isEmpty() && !hasImage(); }
    bool hasImage() const;
    AvatarRing* ring() const { return m_ring; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_side;
    AvatarRing* m_ring;
    bool m_signedIn = false;
    QString m_initial;
};

// A dark translucent chip with a bold white name, cut with an ellipsis when it does not fit
// (the whole name is then its tooltip), and a small amber mark.
class NameChip : public QAbstractButton {
    Q_OBJECT
public:
    explicit NameChip(QWidget* parent = nullptr);
    void setName(const QString& name);
    QString shownName() const;
    bool isCut() const { return shownName() != text(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateTooltip();
};

// The card that says whether auto-sync and auto-backup are on and opens the cloud services.
class CloudServicesCard : public QAbstractButton {
    Q_OBJECT
public:
    explicit CloudServicesCard(QWidget* parent = nullptr);
    void showState(bool autoSync, bool autoBackup);
    bool autoSyncShown() const { return m_autoSync; }
    bool autoBackupShown() const { return m_autoBackup; }
    QLabel* titleLabel() const { return m_title; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* m_leading;
    QLabel* m_title;
    QLabel* m_syncIcon;
    QLabel* m_syncLabel;
    QLabel* m_backupIcon;
    QLabel* m_backupLabel;
    QLabel* m_trailing;
    bool m_autoSync = false;
    bool m_autoBackup = false;
};

// The account card at the top of the settings page. Signed out: the placeholder avatar and
// the sign-in button. Signed in: the avatar, the name chip and the inbox icon, the live sync
// button and the sync log button, and the cloud services card. rebuild() reads the sign-in and
// the settings again; the sync button follows the engine by itself.
class ProfileHeader : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal kRadius = 20;

    ProfileHeader(QColor surfaceColor, QColor headerColor, std::function<void()> refresh,
                  ProfileHeaderOpeners openers = ProfileHeaderOpeners::standard(), QWidget* parent = nullptr);

    void setColors(QColor surfaceColor, QColor headerColor);
    void setOpeners(ProfileHeaderOpeners openers) { m_openers = std::move(openers); }
    void rebuild();

    // The first letter, upper-cased, of the trimmed nickname, or of the e-mail when there is no
    // nickname; empty for a blank nickname.
    static QString initialOf(const std::optional<QString>& nickname, const std::optional<QString>& email);
    // The nickname when it is there and not empty, else the e-mail, else empty.
    static QString displayNameOf(const std::optional<QString>& nickname, const std::optional<QString>& email);

    bool signedIn() const { return m_signedIn; }
    bool colorful() const { return m_colorful; }
    HeaderAvatar* avatar() const { return m_avatar; }
    QAbstractButton* signInButton() const { return m_signIn; }
    // The signed-in elements; none while signed out.
    NameChip* nameChip() const { return m_name; }
    InboxIconWithBadge* inboxIcon() const { return m_inbox; }
    SyncProgressButton* syncButton() const { return m_sync; }
    ActionSquareButton* syncLogButton() const { return m_syncLog; }
    CloudServicesCard* cloudServicesCard() const { return m_cloud; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void buildSignedIn();
    void dropSignedIn();
    void refreshTexts();
    void openProfile();

    QColor m_surfaceColor;
    QColor m_headerColor;
    std::function<void()> m_refresh;
    ProfileHeaderOpeners m_openers;
    bool m_signedIn = false;
    bool m_colorful = true;

    HeaderAvatar* m_avatar = nullptr;
    QWidget* m_side = nullptr;
    QAbstractButton* m_signIn = nullptr;
    QPointer<QWidget> m_signedInBox;
    NameChip* m_name = nullptr;
    InboxIconWithBadge* m_inbox = nullptr;
    SyncProgressButton* m_sync = nullptr;
    ActionSquareButton* m_syncLog = nullptr;
    CloudServicesCard* m_cloud = nullptr;
};
