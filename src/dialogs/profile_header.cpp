/*
 * Draws the header card with the avatar and, beside it, either a sign-in button or the signed-in
 * controls. rebuild() reads the session and the settings, creates or deletes the signed-in
 * controls when the state flips, and otherwise updates them in place. It runs at construction and
 * when one of the watched settings changes, whereas a language change only renews the texts.
 * Clicks go out through a set of replaceable opener functions, so the header itself does not know
 * which dialog appears. The avatar, the name chip and the cloud card are buttons that paint
 * themselves from the state last handed to them.
 */
#include "dialogs/profile_header.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "dialogs/auth_dialog.h"
#include "dialogs/cloud_services_dialog.h"
#include "dialogs/inbox_dialog.h"
#include "dialogs/profile_dialog.h"
#include "dialogs/sync_log_dialog.h"
#include "dialogs/sync_progress_button.h"
#include "l10n/app_localizations.h"
#include "l10n/localization_scope.h"
#include "models/app_settings.h"
#include "services/auth_service.h"
#include "utils/start_task.h"
#include "widgets/action_square_button.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/avatar_ring.h"
#include "widgets/color_alpha.h"
#include "widgets/inbox_icon_badge.h"

namespace {

// These colours are fixed and not theme roles, because they sit on the chips' own dark fill, which
// is the same in every theme.
const QColor kAmber(0xFF, 0xC1, 0x07);
const QColor kGreen(0x66, 0xBB, 0x6A);
const QColor kBlue(0x42, 0xA5, 0xF5);
const QColor kDim(255, 255, 255, 102);  // white at 40 %
// Dark enough behind white 12-pixel text on every header background.
const QColor kChipFill(0, 0, 0, 140);
const QColor kChipHover(0, 0, 0, 170);
constexpr qreal kChipRadius = 8;

QLabel* iconLabel(QWidget* parent = nullptr) {
    auto* label = new QLabel(parent);
    // Without this the labels would take the mouse events, and the button they lie on would miss
    // clicks made on its icon or text.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

QLabel* textLabel(QWidget* parent = nullptr) {
    auto* label = iconLabel(parent);
    // Plain text keeps a string that looks like markup from being rendered as such.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The card's own colours: white on its dark fill whatever the page's style says.
QString labelStyle(const QColor& color) {
    // The HexArgb form carries the alpha: kDim becomes #66ffffff, where 0x66 is 102. A plain
    // name() would turn it into solid white.
    return QStringLiteral("QLabel { color: %1; font-size: 12px; }").arg(color.name(QColor::HexArgb));
}

// Shared by the name chip and the cloud card so that both look alike. The caller switches
// antialiasing on; the focus ring is matched to the resting fill even while hovered.
void fillChip(QPainter& painter, const QRectF& box, bool hovered, bool focused) {
    QPainterPath shape;
    shape.addRoundedRect(box, kChipRadius, kChipRadius);
    painter.fillPath(shape, hovered ? kChipHover : kChipFill);
    if (focused) AppTheme::paintFocusRing(painter, shape, kChipFill);
}

// The sign-in button: bold label on the primary colour, corners of 8.
class SignInButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit SignInButton(QWidget* parent = nullptr) : QAbstractButton(parent) {
        setObjectName(QStringLiteral("profileSignIn"));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setFixedHeight(40);
        // Makes Qt repaint the button when the pointer enters or leaves; paintEvent() picks its
        // fill by underMouse().
        setAttribute(Qt::WA_Hover);
    }
    QSize sizeHint() const override {
        // Measured in bold because paintEvent() draws in bold. The hint leaves 20 pixels on each
        // side, and a button squeezed below it cuts its label to the width less 16.
        QFont bold = font();
        bold.setBold(true);
        return {QFontMetrics(bold).horizontalAdvance(text()) + 40, 40};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const ColorRoles& roles = AppTheme::current();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        const QColor fill = underMouse() ? roles.primary.lighter(110) : roles.primary;
        painter.fillPath(shape, fill);
        if (hasFocus()) AppTheme::paintFocusRing(painter, shape, fill);
        QFont bold = font();
        bold.setBold(true);
        painter.setFont(bold);
        painter.setPen(roles.onPrimary);
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine,
                         QFontMetrics(bold).elidedText(text(), Qt::ElideRight, width() - 16));
    }
};

}  // namespace

// ---- Openers ----

ProfileHeaderOpeners ProfileHeaderOpeners::standard() {
    // Fills in the real dialogs. Any of these functions may be left empty in another set, since
    // the header tests each one before calling it.
    ProfileHeaderOpeners openers;
    openers.signIn = [](QWidget* context) { showAuthDialog(context); };
    openers.syncLog = [](QWidget* context) { showSyncLogDialog(context); };
    openers.inbox = [](QWidget* context) { showInboxDialog(context); };
    openers.profile = [](QWidget* context, std::function<void()> refresh) {
        // The profile opens through a coroutine that first loads its figures, so it has to be
        // started as a task, unlike the other dialogs here.
        startTask(context, showProfileModal(context, std::move(refresh)));
    };
    openers.cloudServices = [](QWidget* context, std::function<void()> refresh) {
        showCloudServicesDialog(context, std::move(refresh));
    };
    return openers;
}

// ---- Avatar ----

HeaderAvatar::HeaderAvatar(QWidget* parent, int side)
    : QAbstractButton(parent), m_side(side), m_ring(new AvatarRing(side, this)) {
    setObjectName(QStringLiteral("profileAvatar"));
    setFixedSize(side, side);
    // The ring is a child that lies over the whole button, so it must let clicks through to it.
    m_ring->setAttribute(Qt::WA_TransparentForMouseEvents);
    // What paintEvent() draws depends on whether an image is present, so the button is repainted
    // when a load ends.
    connect(m_ring, &AvatarRing::loadFinished, this, [this] { update(); });
}

bool HeaderAvatar::hasImage() const { return !m_ring->image().isNull(); }

// Signed out, the initial and the address are dropped whatever the caller passes, and the avatar
// can no longer take the keyboard focus. The cursor is set on each call, so a caller that wants a
// different one must set it afterwards.
void HeaderAvatar::showUser(bool signedIn, const QString& initial, const QString& url) {
    m_signedIn = signedIn;
    m_initial = signedIn ? initial : QString();
    m_ring->setUrl(signedIn ? url : QString());
    setCursor(signedIn ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(signedIn ? Qt::StrongFocus : Qt::NoFocus);
    setAccessibleName(AppLocalizations::of().profileTitle());
    update();
}

void HeaderAvatar::paintEvent(QPaintEvent*) {
    const ColorRoles& roles = AppTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF inner = QRectF(rect()).adjusted(2, 2, -2, -2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_signedIn ? roles.primary : withAlpha(roles.onSurface, 0.14));
    painter.drawEllipse(inner);
    // The focus circle lies 3 pixels inside the disc and is drawn before the early return below,
    // so it does not depend on whether an image is loaded.
    if (hasFocus()) {
        painter.setPen(QPen(AppTheme::focusRingColor(roles.primary), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(inner.adjusted(3, 3, -3, -3));
    }
    // A loaded image covers all of this (the ring is drawn above).
    if (hasImage()) return;
    // The initial is empty when signed out, and also when the account has neither a nickname nor
    // an e-mail. The user icon is drawn in those cases.
    if (!m_initial.isEmpty()) {
        QFont font = this->font();
        // The letter is 28 pixels at the standard side kSide and scales with the avatar, in whole
        // pixels and never below 8. The icon further down scales the same way from 44.
        font.setPixelSize(qMax(8, m_side * 28 / kSide));
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(AppTheme::labelOn(roles.primary));
        painter.drawText(inner, Qt::AlignCenter, m_initial);
        return;
    }
    const int kIcon = m_side * 44 / kSide;
    // Dividing by 2.0 keeps half pixels, so an odd remainder is still centred: a width of 91 with
    // an icon of 44 gives 23.5.
    painter.drawPixmap(QPointF((width() - kIcon) / 2.0, (height() - kIcon) / 2.0),
                       AppIcons::pixmap(QStringLiteral("user"), Qt::white, kIcon, devicePixelRatioF()));
}

// ---- Name chip ----

NameChip::NameChip(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("profileNameChip"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    QFont bold = font();
    bold.setBold(true);
    bold.setPixelSize(16);
    // The font is set on the widget itself, so the size hint, the cut and the painting all measure
    // with the same one.
    setFont(bold);
    setFixedHeight(32);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

namespace {
// From left to right the chip holds padding, name, gap, mark and padding. Apart from the name that
// takes 10 + 6 + 16 + 10 = 42 pixels, a sum the size functions and shownName() have to agree on.
constexpr int kChipPadding = 10;
constexpr int kMarkSize = 16;
constexpr int kMarkGap = 6;
}  // namespace

void NameChip::setName(const QString& name) {
    setText(name);
    setAccessibleName(name);
    // The size hint depends on the text, so the layout must ask again. The tooltip is renewed here
    // as well, because a new name may be cut, or fit, without any resize.
    updateGeometry();
    updateTooltip();
    update();
}

QString NameChip::shownName() const {
    // A chip 200 pixels wide leaves 158 for the name. Below 42 the room would turn negative, hence
    // the lower bound of 0.
    const int room = width() - 2 * kChipPadding - kMarkGap - kMarkSize;
    return QFontMetrics(font()).elidedText(text(), Qt::ElideRight, qMax(0, room));
}

QSize NameChip::sizeHint() const {
    // Two spare pixels on top of the exact sum keep a name from being cut at its preferred width:
    // a name of 100 pixels asks for 144.
    return {QFontMetrics(font()).horizontalAdvance(text()) + 2 * kChipPadding + kMarkGap + kMarkSize + 2, 32};
}

// Leaves 30 pixels for the name, 72 in total, so a narrow header can shrink the chip and cut the
// name without pushing its neighbours out.
QSize NameChip::minimumSizeHint() const { return {2 * kChipPadding + kMarkGap + kMarkSize + 30, 32}; }

void NameChip::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    updateTooltip();
}

// The tooltip exists only while the name is cut. It depends on the text and on the width, so
// setName() and resizeEvent() both call this.
void NameChip::updateTooltip() { setToolTip(isCut() ? plainToolTip(text()) : QString()); }

void NameChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    fillChip(painter, QRectF(rect()), underMouse(), hasFocus());
    const QString shown = shownName();
    // The mark is placed right after the text as shown, so its position follows the cut name and
    // not the full one. The extra pixel in the text rectangle keeps the last letter from being
    // clipped.
    const int textWidth = QFontMetrics(font()).horizontalAdvance(shown);
    painter.setPen(Qt::white);
    painter.setFont(font());
    painter.drawText(QRect(kChipPadding, 0, textWidth + 1, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     shown);
    painter.drawPixmap(kChipPadding + textWidth + kMarkGap, (height() - kMarkSize) / 2,
                       AppIcons::pixmap(QStringLiteral("badge-check"), kAmber, kMarkSize, devicePixelRatioF()));
}

// ---- Cloud services card ----

CloudServicesCard::CloudServicesCard(QWidget* parent)
    : QAbstractButton(parent),
      m_leading(iconLabel()),
      m_title(textLabel()),
      m_syncIcon(iconLabel()),
      m_syncLabel(textLabel()),
      m_backupIcon(iconLabel()),
      m_backupLabel(textLabel()),
      m_trailing(iconLabel()) {
    setObjectName(QStringLiteral("profileCloudServices"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    // The labels were created without a parent; adding them to this layout makes the card their
    // owner.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(8);
    row->addWidget(m_leading);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    m_title->setStyleSheet(QStringLiteral("QLabel { color: white; font-weight: bold; }"));
    column->addWidget(m_title);
    auto* indicators = new QHBoxLayout;
    indicators->setSpacing(4);
    indicators->addWidget(m_syncIcon);
    indicators->addWidget(m_syncLabel);
    indicators->addSpacing(10);
    indicators->addWidget(m_backupIcon);
    indicators->addWidget(m_backupLabel);
    indicators->addStretch(1);
    column->addLayout(indicators);
    row->addLayout(column, 1);
    row->addWidget(m_trailing);
    // Gives the labels their icons and texts at once, so the card has a sensible size hint before
    // the real switches are known.
    showState(false, false);
}

void CloudServicesCard::showState(bool autoSync, bool autoBackup) {
    // The two switches are kept so that refreshTexts() can pass them back in after a language
    // change, which renews the texts without reading the settings.
    m_autoSync = autoSync;
    m_autoBackup = autoBackup;
    const AppLocalizations l10n = AppLocalizations::of();
    const qreal dpr = devicePixelRatioF();
    m_leading->setPixmap(AppIcons::pixmap(QStringLiteral("cloud"), kAmber, 20, dpr));
    m_trailing->setPixmap(AppIcons::pixmap(QStringLiteral("chevron-right"), kAmber, 18, dpr));
    m_title->setText(l10n.backupManagement());
    m_syncIcon->setPixmap(AppIcons::pixmap(QStringLiteral("refresh-cw"), autoSync ? kGreen : kDim, 13, dpr));
    m_syncLabel->setText(l10n.autoSyncShortLabel());
    m_syncLabel->setStyleSheet(labelStyle(autoSync ? QColor(Qt::white) : kDim));
    m_backupIcon->setPixmap(AppIcons::pixmap(QStringLiteral("database-backup"), autoBackup ? kBlue : kDim, 13, dpr));
    m_backupLabel->setText(l10n.autoBackupShortLabel());
    m_backupLabel->setStyleSheet(labelStyle(autoBackup ? QColor(Qt::white) : kDim));
    setAccessibleName(l10n.backupManagement());
    // What the green and blue marks say to a reader who cannot see them: the switches that are on.
    QStringList on;
    if (autoSync) on.append(l10n.autoSyncLabel());
    if (autoBackup) on.append(l10n.dailySnapshotLabel());
    setAccessibleDescription(on.join(QStringLiteral(", ")));
}

QSize CloudServicesCard::sizeHint() const { return layout()->sizeHint(); }

void CloudServicesCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1-pixel outline in the middle of a pixel row, so it is neither
    // blurred nor clipped at the widget's edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    fillChip(painter, box, underMouse(), hasFocus());
    QPainterPath border;
    border.addRoundedRect(box, kChipRadius, kChipRadius);
    painter.setPen(QPen(QColor(255, 255, 255, 60), 1));
    painter.drawPath(border);
}

// ---- The header ----

ProfileHeader::ProfileHeader(QColor surfaceColor, QColor headerColor, std::function<void()> refresh,
                             ProfileHeaderOpeners openers, QWidget* parent)
    : QWidget(parent),
      m_surfaceColor(std::move(surfaceColor)),
      m_headerColor(std::move(headerColor)),
      m_refresh(std::move(refresh)),
      m_openers(std::move(openers)) {
    setObjectName(QStringLiteral("profileHeader"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(18, 18, 18, 18);
    row->setSpacing(16);
    m_avatar = new HeaderAvatar;
    row->addWidget(m_avatar, 0, Qt::AlignTop);
    // Holds the sign-in button for good and the signed-in controls while there is a session, one
    // above the other in the same column. Only one of the two is visible at a time.
    m_side = new QWidget;
    auto* column = new QVBoxLayout(m_side);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_signIn = new SignInButton;
    column->addWidget(m_signIn, 0, Qt::AlignLeft | Qt::AlignVCenter);
    row->addWidget(m_side, 1);

    connect(m_avatar, &QAbstractButton::clicked, this, [this] {
        // The avatar stays in place in both states, so whether a click means anything is decided
        // at the moment of the click.
        if (m_signedIn) openProfile();
    });
    connect(m_signIn, &QAbstractButton::clicked, this, [this] {
        if (m_openers.signIn) m_openers.signIn(this);
    });
    connect(&LocalizationScope::instance(), &LocalizationScope::changed, this, &ProfileHeader::refreshTexts);
    // The indicators and the card's look follow the switches wherever they are changed.
    AppSettings& settings = AppSettings::instance();
    // A braced list needs a single element type, so the notifiers are cast to their common base.
    for (ValueNotifier* notifier : {static_cast<ValueNotifier*>(&settings.autoSyncNotifier()),
                                    static_cast<ValueNotifier*>(&settings.autoBackupNotifier()),
                                    static_cast<ValueNotifier*>(&settings.colorfulModeNotifier())}) {
        connect(notifier, &ValueNotifier::changed, this, &ProfileHeader::rebuild);
    }
    // None of the connections above follows the session. The header learns of a sign-in or
    // sign-out only when rebuild() runs again.
    rebuild();
}

void ProfileHeader::setColors(QColor surfaceColor, QColor headerColor) {
    m_surfaceColor = std::move(surfaceColor);
    m_headerColor = std::move(headerColor);
    // The colours are used in paintEvent() alone, so a repaint is enough and no child has to be
    // rebuilt.
    update();
}

QString ProfileHeader::initialOf(const std::optional<QString>& nickname, const std::optional<QString>& email) {
    // Blanks are trimmed before the first letter is taken, so " anna" gives "A". An empty result
    // makes the avatar show its user icon.
    const QString source = (nickname ? *nickname : email.value_or(QString())).trimmed();
    if (source.isEmpty()) return {};
    // A letter outside the basic plane is two code units.
    const int length = source.at(0).isHighSurrogate() && source.size() > 1 ? 2 : 1;
    return source.left(length).toUpper();
}

QString ProfileHeader::displayNameOf(const std::optional<QString>& nickname, const std::optional<QString>& email) {
    // An empty nickname counts as none and the e-mail takes its place; without either the name is
    // empty.
    if (nickname && !nickname->isEmpty()) return *nickname;
    return email.value_or(QString());
}

// Safe to repeat: the controls are created or deleted only when the session state differs from
// what is on screen. After those two steps m_signedInBox, m_name and m_cloud are set exactly when
// m_signedIn is true, which the update below relies on.
void ProfileHeader::rebuild() {
    m_signedIn = AuthService::sessionToken().has_value();
    AppSettings& settings = AppSettings::instance();
    m_colorful = settings.colorfulModeEnabled();
    if (m_signedIn && !m_signedInBox) buildSignedIn();
    if (!m_signedIn && m_signedInBox) dropSignedIn();
    m_signIn->setVisible(!m_signedIn);
    m_avatar->showUser(m_signedIn, initialOf(AuthService::userNickname(), AuthService::userEmail()),
                   m_signedIn ? AuthService::avatarUrl() : QString());
    if (m_signedIn) {
        m_name->setName(displayNameOf(AuthService::userNickname(), AuthService::userEmail()));
        m_cloud->showState(settings.autoSyncEnabled(), settings.autoBackupEnabled());
    }
    // Comes after the controls are in place, since a newly built sync log button gets its tooltip
    // and accessible name here.
    refreshTexts();
    update();
}

void ProfileHeader::refreshTexts() {
    const AppLocalizations l10n = AppLocalizations::of();
    m_signIn->setText(l10n.signIn());
    m_signIn->setAccessibleName(l10n.signIn());
    // The button's size hint is computed from its text, so the layout has to be told that it
    // changed.
    m_signIn->updateGeometry();
    m_avatar->setAccessibleName(l10n.profileTitle());
    // The signed-in controls are null while nobody is signed in, yet a language change can arrive
    // at any time.
    if (m_syncLog) {
        m_syncLog->setToolTip(l10n.syncLogTitle());
        m_syncLog->setAccessibleName(l10n.syncLogTitle());
    }
    if (m_cloud) m_cloud->showState(m_cloud->autoSyncShown(), m_cloud->autoBackupShown());
}

// Call it only while m_signedInBox is null: it does not look for an existing box and would add a
// second one. The connections below end with their sender, so dropSignedIn() has none to undo.
void ProfileHeader::buildSignedIn() {
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("profileSignedIn"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(4);
    m_name = new NameChip;
    nameRow->addWidget(m_name);
    m_inbox = new InboxIconWithBadge;
    nameRow->addWidget(m_inbox);
    nameRow->addStretch(1);
    column->addLayout(nameRow);
    column->addSpacing(2);

    auto* syncRow = new QHBoxLayout;
    syncRow->setSpacing(8);
    m_sync = new SyncProgressButton;
    m_sync->setMaximumWidth(SyncProgressButton::kMaxWidth);
    syncRow->addWidget(m_sync);
    // The look is worked out by this function from the button's hover state, so the button matches
    // the other chips in both fills.
    m_syncLog = new ActionSquareButton(QStringLiteral("list"), 16, [](const ActionSquareButton& button) {
        return ActionSquareButton::Look{button.isHovered() ? kChipHover : kChipFill, Qt::white};
    });
    m_syncLog->setObjectName(QStringLiteral("profileSyncLog"));
    m_syncLog->setFixedSize(30, 30);
    m_syncLog->setCursor(Qt::PointingHandCursor);
    m_syncLog->setFocusPolicy(Qt::StrongFocus);
    syncRow->addWidget(m_syncLog);
    syncRow->addStretch(1);
    column->addLayout(syncRow);
    column->addSpacing(8);

    m_cloud = new CloudServicesCard;
    column->addWidget(m_cloud);
    column->addStretch(1);

    connect(m_name, &QAbstractButton::clicked, this, &ProfileHeader::openProfile);
    connect(m_inbox, &QAbstractButton::clicked, this, [this] {
        if (m_openers.inbox) m_openers.inbox(this);
    });
    connect(m_syncLog, &QAbstractButton::clicked, this, [this] {
        if (m_openers.syncLog) m_openers.syncLog(this);
    });
    connect(m_cloud, &QAbstractButton::clicked, this, [this] {
        if (m_openers.cloudServices) m_openers.cloudServices(this, m_refresh);
    });
    // The cast holds because the constructor gives m_side a QVBoxLayout; changing that layout's
    // type means changing this line.
    static_cast<QVBoxLayout*>(m_side->layout())->addWidget(box);
    m_signedInBox = box;
}

void ProfileHeader::dropSignedIn() {
    // The inbox icon's timer and the sync button's connections go with their widgets.
    delete m_signedInBox;
    // The box took its children with it, so the pointers must be cleared: rebuild() decides by the
    // box whether to build again, and refreshTexts() tests the others before using them.
    m_signedInBox = nullptr;
    m_name = nullptr;
    m_inbox = nullptr;
    m_sync = nullptr;
    m_syncLog = nullptr;
    m_cloud = nullptr;
}

// Shared by the avatar and the name chip. The header's own refresh callback goes along, so a
// change made in the profile reaches whoever owns the header.
void ProfileHeader::openProfile() {
    if (m_openers.profile) m_openers.profile(this, m_refresh);
}

void ProfileHeader::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The margins leave just enough room for the shadow. In a header of 200 by 100 the card runs
    // from (3, 1) to (197, 95), and the widest outline below, with i = 3, spans 0 to 200 across
    // and ends at 100.
    const QRectF card = QRectF(rect()).adjusted(3, 1, -3, -5);
    // A soft shadow: a few widening, fading outlines below the card.
    painter.setPen(Qt::NoPen);
    for (int i = 3; i >= 1; --i) {
        QPainterPath shade;
        shade.addRoundedRect(card.translated(0, 2).adjusted(-i, -i + 1, i, i), kRadius + i, kRadius + i);
        // Each outline is very faint, but they overlap: next to the card three layers add up, at
        // the outer rim only one remains, and that makes the fade.
        painter.fillPath(shade, QColor(0, 0, 0, 10));
    }
    QPainterPath shape;
    shape.addRoundedRect(card, kRadius, kRadius);
    QLinearGradient outer(card.topLeft(), card.bottomRight());
    QLinearGradient inner(card.topLeft(), card.bottomRight());
    if (m_colorful) {
        outer.setColorAt(0, withAlpha(m_headerColor, 0.6));
        outer.setColorAt(1, withAlpha(m_headerColor, 0.25));
        inner.setColorAt(0, withAlpha(m_headerColor, 0.4));
        inner.setColorAt(1, withAlpha(m_headerColor, 0.15));
        // The header colour is see-through: the surface below keeps the card solid.
        painter.fillPath(shape, m_surfaceColor);
    } else {
        // Without the colourful mode no solid surface is painted first, so what lies behind the
        // header shows through the card.
        outer.setColorAt(0, withAlpha(m_surfaceColor, 0.85));
        outer.setColorAt(1, withAlpha(m_surfaceColor, 0.65));
        inner.setColorAt(0, withAlpha(Qt::white, 0.4));
        inner.setColorAt(1, withAlpha(Qt::white, 0.05));
    }
    painter.fillPath(shape, outer);
    // The frosted panel inside the card's edge.
    QPainterPath panel;
    // One pixel smaller on each side with a radius smaller by one, so its corners run parallel to
    // the card's and a thin strip of the outer gradient stays visible as an edge.
    panel.addRoundedRect(card.adjusted(1, 1, -1, -1), kRadius - 1, kRadius - 1);
    painter.fillPath(panel, inner);
    painter.setPen(QPen(QColor(255, 255, 255, 50), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(panel);
}

#include "profile_header.moc"
