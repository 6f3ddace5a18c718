/*
 * Loads the study figures and runs the profile dialog, in which the nickname and the avatar can be
 * changed and the user can sign out. The figures are read before the dialog exists and stay fixed
 * once it is built, while the identity part is redrawn from AuthService and two state flags by
 * refreshIdentity(). A state change therefore sets its flag first and refreshes afterwards. The
 * longer actions are coroutines that wait for AuthService or a file, and the dialog may be closed
 * meanwhile, so they hold a QPointer to it and test that before touching a member again.
 */
#include "dialogs/profile_dialog.h"

#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "dialogs/account_management_forms.h"
#include "dialogs/profile_header.h"
#include "l10n/app_localizations.h"
#include "services/auth_service.h"
#include "storage/database_service.h"
#include "utils/errors.h"
#include "utils/off_main_thread.h"
#include "utils/start_task.h"
#include "utils/timers.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/color_alpha.h"
#include "widgets/dialog_banner.h"
#include "widgets/dialog_host.h"
#include "widgets/file_dialogs.h"
#include "widgets/progress_indicator.h"
#include "widgets/settings_dialog_frame.h"

namespace {

constexpr int kRowIcon = 16;

// An absent nickname and one made of blanks both come out empty, so callers need a single
// isEmpty() test.
QString trimmedOrEmpty(const std::optional<QString>& text) { return text ? text->trimmed() : QString(); }

// An icon and a text of at most two lines, cut with an ellipsis.
QWidget* iconRow(const QString& icon, QLabel* text, const QWidget* owner) {
    // The row starts without a parent and is owned by the layout it is later added to; `text`
    // moves into it. Only word wrap is set here, the cut to two lines is made by setTwoLines()
    // whenever the text changes. `owner` serves for its pixel ratio alone.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* mark = new QLabel;
    mark->setPixmap(AppIcons::pixmap(icon, AppTheme::current().onSurfaceVariant, kRowIcon, owner->devicePixelRatioF()));
    mark->setFixedSize(kRowIcon, kRowIcon);
    layout->addWidget(mark, 0, Qt::AlignTop);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::NoTextInteraction);
    layout->addWidget(text, 1);
    return row;
}

// At most two lines of `text` in `label`'s width, the second cut with an ellipsis.
void setTwoLines(QLabel* label, const QString& text, int width) {
    // Two lines are estimated as twice the width, measured on the unwrapped text. With a width of
    // 120, a text of up to 240 pixels is set whole; a longer one is cut to 240 less one average
    // character, which leaves some slack for the line break.
    const QFontMetrics metrics(label->font());
    if (metrics.horizontalAdvance(text) <= 2 * width) {
        label->setText(text);
        return;
    }
    label->setText(metrics.elidedText(text, Qt::ElideRight, 2 * width - metrics.averageCharWidth()));
}

// The dark veil with a spinner over the avatar while an upload runs.
class UploadOverlay : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // An alpha of 110 out of 255 dims the avatar to a little over half its brightness and
        // keeps it recognisable. The ellipse fills the widget's rectangle, so it is a circle as
        // long as the overlay is square.
        painter.setBrush(QColor(0, 0, 0, 110));
        painter.drawEllipse(QRectF(rect()));
    }
};

// Counts inside SQLite, so no review rows are loaded. It stands in when the dashboard totals lack
// a review count or cannot be read.
QCoro::Task<qint64> reviewLogCount() {
    co_return co_await DatabaseService::run([](SqliteDatabase& db) {
        return db.scalar(QStringLiteral("SELECT COUNT(*) FROM cardsrecord")).toLongLong();
    });
}

}  // namespace

QString formatDuration(qint64 seconds) {
    // Covers negative values as well as zero. Below, two units at most are shown and the rest is
    // dropped, not rounded: 90061 s is 1 day with 3661 s left, which gives "1d1h", and 59 s gives
    // "0m".
    if (seconds < 1) return QStringLiteral("0m");
    const qint64 days = seconds / 86400;
    const qint64 hours = (seconds % 86400) / 3600;
    const qint64 minutes = (seconds % 3600) / 60;
    if (days >= 1) return QStringLiteral("%1d%2h").arg(days).arg(hours);
    if (hours >= 1) return QStringLiteral("%1h%2m").arg(hours).arg(minutes);
    return QStringLiteral("%1m").arg(minutes);
}

QCoro::Task<ProfileFigures> loadProfileFigures() {
    ProfileFigures figures;
    // C++ does not allow co_await inside a catch block, so the handler only records the failure
    // and the fallback queries run after it.
    bool failed = false;
    try {
        const QVariantMap stats = co_await DatabaseService::getLiveDashboardStats();
        figures.cards = co_await DatabaseService::getTotalCardsCount();
        // A missing total is not the same as a total of zero: only when the key is absent are the
        // log rows counted.
        figures.reviews = stats.contains(QStringLiteral("totalReview")) ? stats.value(QStringLiteral("totalReview")).toLongLong()
                                                                        : co_await reviewLogCount();
        figures.studySeconds = stats.value(QStringLiteral("totalDuration"), 0).toLongLong();
        figures.streak = co_await DatabaseService::getConsecutiveReviewStreak();
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("[Profile] Dashboard figures unavailable: %1").arg(errorText(e));
        failed = true;
    }
    if (!failed) co_return figures;
    // Figures read before the exception are thrown away, so the result never mixes both sources,
    // and the study time stays 0. These queries are outside the try block: if one of them fails
    // too, the exception goes to whoever awaits this function.
    figures = {};
    figures.cards = co_await DatabaseService::getTotalCardsCount();
    figures.reviews = co_await reviewLogCount();
    figures.streak = co_await DatabaseService::getConsecutiveReviewStreak();
    co_return figures;
}

ProfileDialog::ProfileDialog(ProfileFigures figures, std::function<void()> refresh, QWidget* parent)
    : QWidget(parent), m_refresh(std::move(refresh)) {
    setObjectName(QStringLiteral("profileDialog"));
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();

    QWidget* page = addScrollingPage(this);
    page->setObjectName(QStringLiteral("profilePage"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(20, 16, 20, 20);
    column->setSpacing(16);

    m_banner = new DialogBanner(false);
    column->addWidget(m_banner);

    // Avatar and identity.
    auto* identity = new QHBoxLayout;
    identity->setSpacing(16);
    m_avatar = new HeaderAvatar(nullptr, kAvatarSide);
    // Replaces the object name that HeaderAvatar gives itself, so that this avatar can be told
    // from the one in the header.
    m_avatar->setObjectName(QStringLiteral("profileDialogAvatar"));
    connect(m_avatar, &QAbstractButton::clicked, this, [this] {
        // The overlay lets mouse events through, so clicks still arrive here during an upload and
        // have to be dropped.
        if (m_uploading) return;
        startTask(this, changeAvatar());
    });
    m_overlay = new UploadOverlay(m_avatar);
    m_overlay->setObjectName(QStringLiteral("avatarUploadOverlay"));
    // The overlay is a plain child of the avatar and in no layout, so its size is set by hand.
    // That holds because HeaderAvatar fixes its own size to the same side.
    m_overlay->setGeometry(0, 0, kAvatarSide, kAvatarSide);
    m_overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* overlayLayout = new QVBoxLayout(m_overlay);
    auto* spinner = new ProgressIndicator;
    spinner->setLook(22, 2.5, &ColorRoles::onPrimary);
    overlayLayout->addWidget(spinner, 0, Qt::AlignCenter);
    m_overlay->hide();
    identity->addWidget(m_avatar, 0, Qt::AlignTop);

    auto* idColumn = new QVBoxLayout;
    idColumn->setSpacing(6);
    m_nameRow = new QWidget;
    auto* nameLayout = new QHBoxLayout(m_nameRow);
    nameLayout->setContentsMargins(0, 0, 0, 0);
    nameLayout->setSpacing(6);
    auto* userMark = new QLabel;
    userMark->setPixmap(AppIcons::pixmap(QStringLiteral("user"), roles.onSurface, 18, devicePixelRatioF()));
    nameLayout->addWidget(userMark);
    m_nicknameButton = new QPushButton;
    m_nicknameButton->setObjectName(QStringLiteral("profileNickname"));
    m_nicknameButton->setFlat(true);
    m_nicknameButton->setCursor(Qt::PointingHandCursor);
    // With the Ignored policy the text's width does not count as a wish, so a long nickname cannot
    // widen the dialog. The layout sets the width and refreshIdentity() cuts the text to it.
    m_nicknameButton->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_nicknameButton->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: none; padding: 0; font-size: 20px; "
                                                   "font-weight: bold; }"));
    connect(m_nicknameButton, &QPushButton::clicked, this, &ProfileDialog::startEditing);
    nameLayout->addWidget(m_nicknameButton, 1);
    idColumn->addWidget(m_nameRow);

    m_editRow = new QWidget;
    auto* editLayout = new QHBoxLayout(m_editRow);
    editLayout->setContentsMargins(0, 0, 0, 0);
    // The field is filled from the stored nickname only here. Later edits open with whatever it
    // last held.
    m_nicknameField = new QLineEdit(trimmedOrEmpty(AuthService::userNickname()));
    m_nicknameField->setObjectName(QStringLiteral("profileNicknameField"));
    m_nicknameField->setPlaceholderText(l10n.profileNicknameLabel());
    connect(m_nicknameField, &QLineEdit::returnPressed, this, [this] { startTask(this, saveNickname()); });
    editLayout->addWidget(m_nicknameField, 1);
    m_saveNickname = new QToolButton;
    m_saveNickname->setObjectName(QStringLiteral("profileSaveNickname"));
    m_saveNickname->setIcon(QIcon(AppIcons::pixmap(QStringLiteral("check"), roles.primary, 20, devicePixelRatioF())));
    m_saveNickname->setCursor(Qt::PointingHandCursor);
    connect(m_saveNickname, &QToolButton::clicked, this, [this] { startTask(this, saveNickname()); });
    editLayout->addWidget(m_saveNickname);
    m_editRow->hide();
    idColumn->addWidget(m_editRow);

    m_id = plainTextLabel();
    m_id->setObjectName(QStringLiteral("profileUserId"));
    m_idRow = iconRow(QStringLiteral("id-card"), m_id, this);
    idColumn->addWidget(m_idRow);
    m_email = plainTextLabel();
    m_email->setObjectName(QStringLiteral("profileEmail"));
    m_emailRow = iconRow(QStringLiteral("mail"), m_email, this);
    idColumn->addWidget(m_emailRow);
    idColumn->addStretch(1);
    identity->addLayout(idColumn, 1);
    column->addLayout(identity);

    // The figures.
    auto* figuresBox = new QWidget;
    figuresBox->setObjectName(QStringLiteral("profileFigures"));
    figuresBox->setAttribute(Qt::WA_StyledBackground);
    figuresBox->setStyleSheet(QStringLiteral("#profileFigures { background: %1; border-radius: 12px; }")
                                  .arg(roles.surfaceContainerHigh.name()));
    auto* figuresRow = new QHBoxLayout(figuresBox);
    figuresRow->setContentsMargins(8, 12, 8, 12);
    // The order of these four items must match the indexes that figureValue() hands out.
    figuresRow->addWidget(buildStatItem(QStringLiteral("history"), QString::number(figures.reviews), l10n.profileStatReviews(),
                                        &m_figureValues[0]), 1);
    figuresRow->addWidget(buildStatItem(QStringLiteral("clock"), formatDuration(figures.studySeconds), l10n.duration(),
                                        &m_figureValues[1]), 1);
    figuresRow->addWidget(buildStatItem(QStringLiteral("layers"), QString::number(figures.cards), l10n.profileStatCards(),
                                        &m_figureValues[2]), 1);
    figuresRow->addWidget(buildStatItem(QStringLiteral("flame"), QString::number(figures.streak), l10n.weeklyStreak(),
                                        &m_figureValues[3]), 1);
    column->addWidget(figuresBox);

    // The account forms get refreshIdentity() as their callback, not the opener's m_refresh.
    m_account = buildAccountManagementSection(AccountRequests::fromAuthService(), [this] { refreshIdentity(); });
    column->addWidget(m_account);

    m_signOut = new QPushButton(l10n.profileLogoutButton());
    m_signOut->setObjectName(QStringLiteral("profileSignOut"));
    m_signOut->setCursor(Qt::PointingHandCursor);
    m_signOut->setMinimumHeight(40);
    // Both placeholders occur twice and arg() fills each occurrence. The disabled colour needs the
    // HexArgb form, since a plain name() would lose its alpha of 0.38.
    m_signOut->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: 1px solid %1; border-radius: 10px; background: "
                                            "transparent; } QPushButton:disabled { color: %2; border-color: %2; }")
                                 .arg(roles.error.name(), withAlpha(roles.onSurface, 0.38).name(QColor::HexArgb)));
    connect(m_signOut, &QPushButton::clicked, this, [this] { startTask(this, signOut()); });
    column->addWidget(m_signOut);
    column->addStretch(1);

    // Must stay last: it touches widgets created throughout the constructor, fills in the identity
    // texts and sets which rows are visible at first.
    refreshIdentity();
}

// The item owns the value label; `valueLabel` merely receives a pointer to it and may be null.
// Colours are taken from the theme once, when the item is built.
QWidget* ProfileDialog::buildStatItem(const QString& icon, const QString& value, const QString& label, QLabel** valueLabel) {
    const ColorRoles& roles = AppTheme::current();
    auto* item = new QWidget;
    auto* column = new QVBoxLayout(item);
    column->setContentsMargins(2, 0, 2, 0);
    column->setSpacing(2);
    auto* mark = new QLabel;
    mark->setPixmap(AppIcons::pixmap(icon, roles.primary, 20, item->devicePixelRatioF()));
    column->addWidget(mark, 0, Qt::AlignHCenter);
    QLabel* number = plainTextLabel(value);
    QFont bold = number->font();
    bold.setBold(true);
    bold.setPixelSize(18);
    number->setFont(bold);
    number->setAlignment(Qt::AlignCenter);
    column->addWidget(number);
    QLabel* caption = plainTextLabel(label);
    QFont small = caption->font();
    small.setPixelSize(12);
    caption->setFont(small);
    caption->setAlignment(Qt::AlignCenter);
    caption->setWordWrap(true);
    AppTheme::setTextColor(caption, roles.onSurfaceVariant);
    column->addWidget(caption);
    if (valueLabel) *valueLabel = number;
    return item;
}

// Until an avatar has been uploaded from this dialog, the service's address applies. Afterwards
// the address remembered by changeAvatar() takes precedence.
QString ProfileDialog::avatarAddress() const { return m_avatarUrl.isEmpty() ? AuthService::avatarUrl() : m_avatarUrl; }

// The one place where the flags and the account data become visible. It can be called at any time
// after construction and as often as needed, because it sets everything from the current state and
// keeps nothing from the previous call.
void ProfileDialog::refreshIdentity() {
    const AppLocalizations l10n = AppLocalizations::of();
    const std::optional<QString> nickname = AuthService::userNickname();
    const std::optional<QString> email = AuthService::userEmail();
    m_avatar->showUser(true, ProfileHeader::initialOf(nickname, email), avatarAddress());
    // Has to follow showUser(), which sets the hand cursor itself and would hide the busy cursor
    // during an upload.
    m_avatar->setCursor(m_uploading ? Qt::BusyCursor : Qt::PointingHandCursor);
    const QString shown = trimmedOrEmpty(nickname);
    // A blank nickname is replaced by the field's label, so there is still something to click to
    // start editing.
    const QString name = shown.isEmpty() ? l10n.profileNicknameLabel() : shown;
    m_nicknameButton->setToolTip(name);
    // The button's own text may be cut, so the whole name is kept in the tooltip and the
    // "fullText" property. The lower bound of 80, like the 120 below, keeps a very narrow widget
    // from cutting its text to almost nothing.
    m_nicknameButton->setText(m_nicknameButton->fontMetrics().elidedText(name, Qt::ElideRight, qMax(80, m_nicknameButton->width())));
    m_nicknameButton->setProperty("fullText", name);
    m_nameRow->setVisible(!m_editing);
    m_editRow->setVisible(m_editing);
    const QString id = AuthService::userId().value_or(QString());
    m_idRow->setVisible(!id.isEmpty());
    setTwoLines(m_id, id, qMax(120, m_id->width()));
    const QString mail = email.value_or(QString());
    m_emailRow->setVisible(!mail.isEmpty());
    setTwoLines(m_email, mail, qMax(120, m_email->width()));
    m_signOut->setEnabled(AuthService::sessionToken().has_value());
    m_overlay->setVisible(m_uploading);
}

void ProfileDialog::startEditing() {
    m_editing = true;
    // The edit row has to be visible before the field is given the focus.
    refreshIdentity();
    m_nicknameField->setFocus();
}

void ProfileDialog::endEditing() {
    // Ordinary clicks on the dialog come here too, so without an edit there is nothing to refresh.
    // Nothing is saved on this path.
    if (!m_editing) return;
    m_editing = false;
    refreshIdentity();
}

void ProfileDialog::mousePressEvent(QMouseEvent* event) {
    // A tap that no control takes ends editing; what was typed stays for the next edit.
    endEditing();
    QWidget::mousePressEvent(event);
}

void ProfileDialog::announceProfileError(const QString& text) {
    // The previous timer would otherwise clear the new message too early: with errors at 0 s and 3
    // s, the second would vanish at 5 s instead of 8 s. The QPointer is null once the timer object
    // is gone, and deleting null does nothing.
    delete m_errorTimer;
    m_errorText = text;
    m_banner->showMessage(text, true);
    emit errorChanged();
    m_errorTimer = Timers::singleShot(kErrorMs, this, [this] {
        m_errorText.clear();
        m_banner->clearMessage();
        emit errorChanged();
    });
}

QCoro::Task<void> ProfileDialog::saveNickname() {
    QPointer<ProfileDialog> self(this);
    // Editing ends before the request is sent, so the name button is back while the service is
    // still working.
    m_editing = false;
    refreshIdentity();
    const QString text = m_nicknameField->text();
    std::optional<QString> failure;
    try {
        co_await AuthService::updateProfile(text);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    // The dialog may have been destroyed during the wait. From here on members may be used only
    // because this test passed.
    if (!self) co_return;
    // The nickname is stored before it is sent: show it whatever the service said.
    refreshIdentity();
    if (!failure) {
        // The opener is refreshed on success only, and the callback may be empty.
        if (m_refresh) m_refresh();
        co_return;
    }
    const QString message = AppLocalizations::of().errorWithDetails(*failure);
    showSnackBar(message, true);
    announceProfileError(message);
}

void ProfileDialog::setUploading(bool uploading) {
    m_uploading = uploading;
    refreshIdentity();
}

// Picks a file, reads it off the main thread, then uploads it. Cancelling and an empty file end
// the action silently; the upload state begins only once there are bytes to send.
QCoro::Task<void> ProfileDialog::changeAvatar() {
    QPointer<ProfileDialog> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    QByteArray bytes;
    bool tooLarge = false;
    try {
        const std::optional<QString> path = co_await FileDialogs::instance().openFile(
            l10n.profileTitle(), {FileFilter{QStringLiteral("Images"),
                                             {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
                                              QStringLiteral("webp")}}});
        if (!self || !path || path->isEmpty()) co_return;
        struct Read {
            QByteArray bytes;
            bool tooLarge = false;
        };
        // The lambda takes a copy of the path and nothing of the dialog, which may be gone before
        // the read is over.
        const Read read = co_await offMainThread([file = *path]() -> Read {
            QFile source(file);
            if (!source.open(QIODevice::ReadOnly)) throw FileSystemError(QStringLiteral("Cannot open %1").arg(file));
            if (source.size() > kMaxAvatarFileBytes) return Read{{}, true};
            // Bounded even when the size lied (a pipe, a growing file).
            Read out{source.read(kMaxAvatarFileBytes + 1), false};
            // Asking for one byte more than the limit tells a full file from an oversized one:
            // exactly 20971520 bytes pass, while 20971521 bytes are reported as too large.
            if (out.bytes.size() > kMaxAvatarFileBytes) return Read{{}, true};
            return out;
        });
        bytes = read.bytes;
        tooLarge = read.tooLarge;
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("[Profile] Avatar file: %1").arg(errorText(e));
        // One message serves both a picker that failed and a file that could not be opened or
        // read; the log has the details.
        if (self) showSnackBar(l10n.cannotOpenFilePicker(), true);
        co_return;
    }
    if (!self) co_return;
    // The size limit travels as a flag, not as an exception, so that it gets its own banner text.
    if (tooLarge) {
        announceProfileError(QStringLiteral("Image too large"));
        co_return;
    }
    if (bytes.isEmpty()) co_return;
    setUploading(true);
    std::optional<QString> failure;
    try {
        co_await AuthService::setAvatar(bytes);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!self) co_return;
    if (!failure) {
        // Stored before the refresh, because refreshIdentity() asks avatarAddress() for the
        // picture to show.
        m_avatarUrl = AuthService::avatarUrl();
        refreshIdentity();
        if (m_refresh) m_refresh();
        showSnackBar(l10n.saved());
    } else {
        announceProfileError(*failure);
    }
    // Reached after success and failure alike, so the veil does not stay. The signal comes after
    // it, and its receivers already see uploadingAvatar() as false.
    setUploading(false);
    emit avatarUploadFinished();
}

// An error from the service is only logged: the dialog closes and the opener is refreshed either
// way.
QCoro::Task<void> ProfileDialog::signOut() {
    QPointer<ProfileDialog> self(this);
    // Keeps a second click from starting another sign-out during the wait.
    m_signOut->setEnabled(false);
    try {
        co_await AuthService::signOut();
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("[Profile] Sign-out: %1").arg(errorText(e));
    }
    if (!self) co_return;
    // Closing may destroy the dialog and m_refresh with it, so the callback is copied first and
    // called from the local copy.
    std::function<void()> refresh = m_refresh;
    DialogHost::close(this);
    if (refresh) refresh();
}

QCoro::Task<void> showProfileModal(QWidget* context, std::function<void()> refresh) {
    // Loading the figures takes time and the opener may disappear meanwhile; in that case no
    // dialog is opened.
    QPointer<QWidget> opener(context);
    const ProfileFigures figures = co_await loadProfileFigures();
    if (!opener) co_return;
    // Figures and callback are captured by value, so the builder does not depend on this
    // coroutine's frame.
    showCenteredDialog(opener, [figures, refresh](QWidget* dialogContext, const DialogRebuild&) {
        return buildDialogFrame(new ProfileDialog(figures, refresh), dialogContext, AppLocalizations::of().profileTitle());
    });
}

#include "profile_dialog.moc"
