#include "screens/settings_screen.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "l10n/app_localizations.h"
#include "screens/setting_mcp.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"

namespace {

constexpr int kIconSize = 22;
constexpr qreal kCardRadius = 18;

// One row of a settings card: an icon, a title over a subtitle, and a chevron when it opens
// something. The whole row takes the click.
class SettingTile : public QAbstractButton {
public:
    SettingTile(const QString& icon, const QString& title, const QString& subtitle) : m_iconName(icon) {
        setObjectName(QStringLiteral("settingTile"));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setAccessibleName(title);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 12, 12, 12);
        row->setSpacing(14);
        m_icon = new QLabel;
        m_icon->setFixedSize(kIconSize, kIconSize);
        row->addWidget(m_icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        m_title = label(title, 15, QFont::DemiBold);
        m_subtitle = label(subtitle, 12, QFont::Normal);
        texts->addWidget(m_title);
        texts->addWidget(m_subtitle);
        row->addLayout(texts, 1);
        m_chevron = new QLabel;
        m_chevron->setFixedSize(18, 18);
        row->addWidget(m_chevron);
        applyColors();
    }

    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!underMouse() && !hasFocus()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Inside the card's rounded corners, not over them.
        QPainterPath tile, card;
        tile.addRect(QRectF(rect()));
        if (parentWidget()) {
            card.addRoundedRect(QRectF(parentWidget()->rect()).adjusted(0.5, 0.5, -0.5, -0.5).translated(-QPointF(pos())),
                                kCardRadius, kCardRadius);
            tile = tile.intersected(card);
        }
        painter.fillPath(tile, AppTheme::current().hover);
    }
    void enterEvent(QEnterEvent* event) override {
        update();
        QAbstractButton::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        update();
        QAbstractButton::leaveEvent(event);
    }
    void changeEvent(QEvent* event) override {
        QAbstractButton::changeEvent(event);
        if (event->type() == QEvent::PaletteChange && m_icon) applyColors();
    }

private:
    static QLabel* label(const QString& text, int pixels, QFont::Weight weight) {
        auto* label = new QLabel;
        label->setTextFormat(Qt::PlainText);
        label->setText(text);
        label->setWordWrap(true);
        QFont font = label->font();
        font.setPixelSize(pixels);
        font.setWeight(weight);
        label->setFont(font);
        return label;
    }

    void applyColors() {
        const ColorRoles& roles = AppTheme::current();
        m_icon->setPixmap(AppIcons::pixmap(m_iconName, roles.primary, kIconSize, devicePixelRatioF()));
        m_chevron->setPixmap(AppIcons::pixmap(AppIcons::next, roles.onSurfaceVariant, 18, devicePixelRatioF()));
        for (auto [label, color] : {std::pair{m_title, roles.onSurface}, std::pair{m_subtitle, roles.onSurfaceVariant}}) {
            QPalette palette = label->palette();
            palette.setColor(QPalette::WindowText, color);
            label->setPalette(palette);
        }
    }

    QString m_iconName;
    QLabel* m_icon = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_subtitle = nullptr;
    QLabel* m_chevron = nullptr;
};

// A rounded card holding rows.
class SettingsCard : public QWidget {
public:
    SettingsCard() {
        setObjectName(QStringLiteral("settingsCard"));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 4, 0, 4);
        column->setSpacing(0);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCardRadius, kCardRadius);
        const ColorRoles& roles = AppTheme::current();
        painter.fillPath(path, roles.surfaceContainerHighest);
        painter.setPen(QPen(roles.outlineVariant, 1));
        painter.drawPath(path);
    }
};

}  // namespace

SettingsScreen::SettingsScreen(QString languageKey, ThemeMode themeMode,
                               std::function<void(ThemeMode)> onThemeChanged,
                               std::function<void(AppLocale, QString languageKey)> onLocaleChanged, QWidget* parent)
    : QWidget(parent),
      m_languageKey(std::move(languageKey)),
      m_themeMode(themeMode),
      m_onThemeChanged(std::move(onThemeChanged)),
      m_onLocaleChanged(std::move(onLocaleChanged)) {
    setObjectName(QStringLiteral("settingsScreen"));
    const AppLocalizations l10n = AppLocalizations::of();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    auto* card = new SettingsCard;
    m_integrationsTile = _buildSettingTile(QStringLiteral("plug"), l10n.integrations(), l10n.integrationsSubtitle(),
                                           [this] { showIntegrationsDialog(this); });
    card->layout()->addWidget(m_integrationsTile);
    column->addWidget(card);
    column->addStretch(1);
}

QAbstractButton* SettingsScreen::_buildSettingTile(const QString& icon, const QString& title,
                                                   const QString& subtitle, std::function<void()> onTap) {
    auto* tile = new SettingTile(icon, title, subtitle);
    connect(tile, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] { onTap(); });
    return tile;
}
