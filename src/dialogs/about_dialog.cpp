/*
 * Builds the about dialog and the licences dialog that its last row leads to. The about dialog is
 * a column of tiles from one shared builder; the application tile starts with an ellipsis and has
 * its title replaced when the version future delivers. The licences dialog waits for the version
 * first, then its view reads the bundled JSON list once and builds one box per entry. After that,
 * tapping and searching just show, hide or redraw parts of those boxes, which are matched to
 * entries by name or by position. Callbacks that run later, and code after an await, reach the
 * calling widget through a QPointer because it may be gone by then.
 */
#include "dialogs/about_dialog.h"

#include <QFile>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QtGlobal>

#include <cmark-gfm.h>
#include <sqlite3.h>

#include "l10n/app_localizations.h"
#include "services/auth_service.h"
#include "storage/database_service.h"
#include "utils/start_task.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/dialog_host.h"
#include "widgets/settings_dialog_frame.h"
#include "widgets/tap_row.h"

namespace {

// File names inside this list are resolved against the same `:/licenses/` directory by
// licenseEntries.
const QString kLicenseList = QStringLiteral(":/licenses/licenses.json");
const QString kEllipsis = QStringLiteral("...");
// Logical pixels: with the margin on both sides the header icon takes 12 + 48 + 12 = 72 in height.
constexpr int kAppIconHeight = 48;
constexpr int kAppIconMargin = 12;

// QLabel guesses by default whether a string is rich text, so a licence containing angle brackets
// could be drawn as markup. The label has no parent; the layout it is added to gives it one.
QLabel* plainLabel(const QString& text) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// A version the library reports at run time, named by the list's "version" field.
QString runtimeVersion(const QString& kind, const QString& applicationVersion) {
    if (kind == QLatin1String("application")) return applicationVersion;
    if (kind == QLatin1String("qt")) return QString::fromLatin1(qVersion());
    if (kind == QLatin1String("sqlite")) return QString::fromLatin1(sqlite3_libversion());
    if (kind == QLatin1String("cmark")) return QString::fromLatin1(cmark_version_string());
    // An unknown or absent kind gives an empty string, and LicensesView then shows the entry's
    // name with no version after it.
    return {};
}

// A resource that cannot be opened reads as an empty string, not as an error. Callers rely on
// this: an unreadable list gives no entries and an unreadable licence file is left out of its
// entry's text.
QString readResource(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

// The scroll area takes ownership of the page. Both callers fill the page's layout before passing
// it in; keep that order.
QScrollArea* scrollingPage(QWidget* page, QWidget* parent) {
    auto* scroll = new FittingScrollArea(parent);
    scroll->setWidget(page);
    return scroll;
}

}  // namespace

// The height is in logical pixels: 24 at a device pixel ratio of 2 asks the icon for 48 device
// pixels.
QPixmap applicationIconPixmap(int height, qreal dpr) {
    // The icon is drawn in the program's blue: a one-colour tint would leave only its tile.
    return AppIcons::applicationIcon().pixmap(QSize(height, height), dpr);
}

// Returns a row without a parent, to be owned by the layout the caller puts it in. The object
// names set here are also lookup keys: the about dialog finds "icon" and "title" through them to
// alter the finished tile.
QWidget* buildAboutListTile(QWidget* context, const QString& icon, const QString& title,
                            const AboutListTileOptions& options) {
    const ColorRoles& roles = AppTheme::current();
    // Without a context widget there is no screen to ask, so pixmaps are made at ratio 1.
    const qreal dpr = context ? context->devicePixelRatioF() : 1.0;
    auto* row = new TapRow(options.onTap);
    row->setObjectName(QStringLiteral("aboutTile"));
    row->setRadius(12);
    row->setFill(roles.surface);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(12, 8, 12, 8);
    line->setSpacing(12);
    auto* iconLabel = new QLabel;
    iconLabel->setObjectName(QStringLiteral("icon"));
    iconLabel->setFixedSize(24, 24);
    // An empty icon name leaves the 24 by 24 slot blank but still in place, so titles line up
    // across rows and the caller can fill the slot itself.
    if (!icon.isEmpty()) iconLabel->setPixmap(AppIcons::pixmap(icon, options.iconColor.value_or(roles.primary), 24, dpr));
    line->addWidget(iconLabel, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleText = new AutoTooltipText(title, 1);
    titleText->setObjectName(QStringLiteral("title"));
    QFont titleFont = titleText->font();
    titleFont.setPixelSize(14);
    titleFont.setWeight(QFont::Medium);
    titleText->setFont(titleFont);
    texts->addWidget(titleText);
    if (options.subtitle) {
        auto* subtitle = new AutoTooltipText(*options.subtitle, 2);
        subtitle->setObjectName(QStringLiteral("subtitle"));
        QFont font = subtitle->font();
        font.setPixelSize(12);
        subtitle->setFont(font);
        QPalette palette = subtitle->palette();
        palette.setColor(QPalette::WindowText, roles.onSurfaceVariant);
        subtitle->setPalette(palette);
        texts->addWidget(subtitle);
    }
    // The stretch gives the texts all the spare width, which pushes a trailing icon to the right
    // edge.
    line->addLayout(texts, 1);
    if (options.trailing) {
        auto* trailing = new QLabel;
        trailing->setObjectName(QStringLiteral("trailing"));
        trailing->setPixmap(AppIcons::pixmap(*options.trailing, roles.onSurfaceVariant, 16, dpr));
        line->addWidget(trailing, 0, Qt::AlignVCenter);
    }
    return row;
}

// A stored text wins over the translated default only if something is left after trimming: a
// missing setting, a null value and one of just spaces all fall back to the translation.
QString aboutDescription() {
    const std::optional<QVariant> stored = DatabaseService::getSettingValue(QStringLiteral("aboutContent"));
    const QString text = stored && !stored->isNull() ? stored->toString().trimmed() : QString();
    return text.isEmpty() ? AppLocalizations::of().aboutContent() : text;
}

QCoro::Task<void> showQuibbetAboutDialog(QWidget* context, std::optional<QFuture<QString>> version) {
    QPointer<QWidget> caller(context);
    // Read once, outside the builder lambda, so each run of the lambda shows the same description,
    // while translations and colours are looked up anew inside it.
    const QString description = aboutDescription();
    showCenteredDialog(context, [caller, description, version](QWidget* dialogContext, const DialogRebuild&) {
        const AppLocalizations l10n = AppLocalizations::of();
        const ColorRoles& roles = AppTheme::current();

        auto* content = new QWidget;
        content->setObjectName(QStringLiteral("aboutDialog"));
        auto* outer = new QVBoxLayout(content);
        outer->setContentsMargins(0, 0, 0, 0);
        auto* page = new QWidget;
        auto* pageColumn = new QVBoxLayout(page);
        pageColumn->setContentsMargins(16, 16, 16, 16);
        // A TapRow with no tap handler, used here just as the rounded, filled background behind
        // the rows.
        auto* panel = new TapRow;
        panel->setRadius(16);
        panel->setFill(roles.surface);
        auto* rows = new QVBoxLayout(panel);
        rows->setContentsMargins(4, 4, 4, 4);
        rows->setSpacing(4);
        pageColumn->addWidget(panel);
        // Takes up spare height so the panel stays at the top when the page is taller than its
        // rows.
        pageColumn->addStretch(1);

        // The application row waits on the version.
        QWidget* appRow = buildAboutListTile(dialogContext, QString(), l10n.aboutAppName() + QStringLiteral(" ") + kEllipsis,
                                             {.subtitle = description});
        appRow->setProperty("aboutRow", QStringLiteral("app"));
        // The tile was built with an empty icon name, so its slot is blank; the application icon
        // goes in as it is, without the tint the tile builder applies.
        auto* icon = appRow->findChild<QLabel*>(QStringLiteral("icon"));
        icon->setPixmap(applicationIconPixmap(24, dialogContext->devicePixelRatioF()));
        rows->addWidget(appRow);
        // With no future passed in, the title keeps its ellipsis for as long as the dialog is
        // open.
        if (version) {
            auto* title = appRow->findChild<AutoTooltipText*>(QStringLiteral("title"));
            // Owned by the title label, so closing the dialog before the version arrives destroys
            // the watcher too and the handler never touches a deleted label.
            auto* watcher = new QFutureWatcher<QString>(title);
            QObject::connect(watcher, &QFutureWatcher<QString>::finished, title, [watcher, title] {
                const QFuture<QString> future = watcher->future();
                // A cancelled future also reports finished, and result() needs a result to exist.
                // The ellipsis stays in that case.
                if (future.isCanceled() || future.resultCount() == 0) return;
                title->setText(AppLocalizations::of().aboutAppName() + QStringLiteral(" ") + future.result());
            });
            // Set after connecting, so a future that finishes at once, or already has, still
            // reaches the handler.
            watcher->setFuture(*version);
        }

        // Captures by reference because it is called just within this builder run. The tap handler
        // inside outlives the run, so it copies the context pointer and the address.
        const auto linkRow = [&](const QString& name, const QString& iconName, const QString& title,
                                 const QString& subtitle, const QString& address, bool trailing) {
            QWidget* row = buildAboutListTile(
                dialogContext, iconName, title,
                {.onTap = [dialogContext, address] { startTask(dialogContext, launchURL(address)); },
                 .subtitle = subtitle,
                 .trailing = trailing ? std::optional<QString>(QStringLiteral("external-link")) : std::nullopt});
            row->setProperty("aboutRow", name);
            rows->addWidget(row);
        };
        // The subtitle shows the bare address while the tap launches it with the mailto: prefix;
        // the other links show and launch the same string.
        linkRow(QStringLiteral("contact"), QStringLiteral("mail"), l10n.contactSupport(), ProductLinks::supportEmail,
                QStringLiteral("mailto:") + ProductLinks::supportEmail, false);
        linkRow(QStringLiteral("website"), QStringLiteral("globe"), l10n.officialWebsite(), ProductLinks::website,
                ProductLinks::website, true);
        linkRow(QStringLiteral("privacy"), QStringLiteral("shield"), l10n.privacyPolicy(), ProductLinks::privacyPage(),
                ProductLinks::privacyPage(), true);
        linkRow(QStringLiteral("terms"), QStringLiteral("file-text"), l10n.termsOfService(), ProductLinks::termsPage(),
                ProductLinks::termsPage(), true);

        // Guards the about dialog inside the tap handler. The licences are opened on the original
        // caller instead, since this dialog is being closed; if the caller is gone, nothing opens.
        QPointer<QWidget> aboutContext(dialogContext);
        QWidget* licenses = buildAboutListTile(dialogContext, QStringLiteral("scale"), l10n.openSourceLicenses(),
                                               {.onTap = [caller, aboutContext] {
                                                   // The about dialog goes first, then the licences open.
                                                   if (aboutContext) DialogHost::close(aboutContext);
                                                   if (caller) startTask(caller, showQuibbetLicensesDialog(caller));
                                               }});
        licenses->setProperty("aboutRow", QStringLiteral("licenses"));
        rows->addWidget(licenses);
        // Wrapped once it is full, so the dialog takes the height the rows need.
        outer->addWidget(scrollingPage(page, content));

        auto* titleWidget = plainLabel(l10n.aboutAppName());
        QFont bold = titleWidget->font();
        bold.setPixelSize(16);
        bold.setBold(true);
        titleWidget->setFont(bold);
        return buildDialogFrame(content, dialogContext, QString(), {.titleWidget = titleWidget});
    });
    // Nothing is awaited here: this statement is what makes the function a coroutine, and the task
    // completes once showCenteredDialog has returned.
    co_return;
}

QCoro::Task<void> showQuibbetLicensesDialog(QWidget* context) {
    QPointer<QWidget> caller(context);
    const QString version = co_await AuthService::appVersion();
    // The caller can be destroyed during the await, so the raw context pointer must not be used
    // from here on.
    if (!caller) co_return;
    showCenteredDialog(caller, [version](QWidget* dialogContext, const DialogRebuild&) {
        return buildDialogFrame(new LicensesView(version), dialogContext,
                                AppLocalizations::of().aboutOpenSourceLicenses());
    });
}

// Entries keep the order of the JSON list, and missing fields become empty strings. Reads the
// resources afresh on each call.
QList<LicenseEntry> licenseEntries(const QString& applicationVersion) {
    QList<LicenseEntry> entries;
    // Invalid or empty JSON gives a null document whose array is empty, so the result is an empty
    // list.
    const QJsonArray list = QJsonDocument::fromJson(readResource(kLicenseList).toUtf8()).array();
    for (const QJsonValue& value : list) {
        const QJsonObject object = value.toObject();
        LicenseEntry entry;
        entry.name = object.value(QLatin1String("name")).toString();
        entry.license = object.value(QLatin1String("license")).toString();
        // The field holds a kind such as "sqlite", not a number; runtimeVersion turns it into the
        // version.
        entry.version = runtimeVersion(object.value(QLatin1String("version")).toString(), applicationVersion);
        QStringList parts;
        const QString notice = object.value(QLatin1String("notice")).toString();
        if (!notice.isEmpty()) parts.append(notice);
        for (const QJsonValue& file : object.value(QLatin1String("files")).toArray()) {
            const QString text = readResource(QStringLiteral(":/licenses/") + file.toString()).trimmed();
            // Skipping empty parts keeps the join free of stray gaps: a notice N with files A and
            // B, where A cannot be read, becomes N, a blank line, then B.
            if (!text.isEmpty()) parts.append(text);
        }
        entry.text = parts.join(QStringLiteral("\n\n"));
        entries.append(entry);
    }
    return entries;
}

// Builds all the boxes up front from m_entries, which the initialiser list has filled already.
// Later changes alter these widgets and never rebuild them.
LicensesView::LicensesView(QString applicationVersion, QWidget* parent)
    : QWidget(parent), m_entries(licenseEntries(applicationVersion)) {
    setObjectName(QStringLiteral("licensesView"));
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(16, 4, 16, 16);
    column->setSpacing(4);

    auto* header = new QVBoxLayout;
    header->setSpacing(2);
    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("appIcon"));
    icon->setPixmap(applicationIconPixmap(kAppIconHeight, devicePixelRatioF()));
    icon->setContentsMargins(kAppIconMargin, kAppIconMargin, kAppIconMargin, kAppIconMargin);
    header->addWidget(icon, 0, Qt::AlignHCenter);
    auto* name = plainLabel(l10n.aboutAppName());
    QFont nameFont = name->font();
    nameFont.setPixelSize(20);
    nameFont.setBold(true);
    name->setFont(nameFont);
    header->addWidget(name, 0, Qt::AlignHCenter);
    m_version = plainLabel(applicationVersion);
    m_version->setObjectName(QStringLiteral("version"));
    AppTheme::setTextColor(m_version, roles.onSurfaceVariant);
    header->addWidget(m_version, 0, Qt::AlignHCenter);
    column->addLayout(header);
    column->addSpacing(8);

    m_search = new QLineEdit;
    m_search->setObjectName(QStringLiteral("licenseSearch"));
    m_search->setPlaceholderText(l10n.search());
    m_search->addAction(AppIcons::icon(QStringLiteral("search"), roles.onSurfaceVariant, 18), QLineEdit::LeadingPosition);
    column->addWidget(m_search);
    column->addSpacing(4);

    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(11);
    for (const LicenseEntry& entry : m_entries) {
        auto* box = new QWidget;
        box->setObjectName(QStringLiteral("licenseEntry"));
        box->setProperty("name", entry.name);
        auto* boxColumn = new QVBoxLayout(box);
        boxColumn->setContentsMargins(0, 0, 0, 0);
        boxColumn->setSpacing(0);
        // Created before the row because the row's tap handler captures it, although it is laid
        // out below the row.
        auto* text = plainLabel(entry.text);
        text->setObjectName(QStringLiteral("licenseText"));
        text->setWordWrap(true);
        text->setFont(mono);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        text->setContentsMargins(12, 4, 12, 12);
        // An explicit hide keeps the text collapsed when its parents are shown; without it the
        // text would appear along with them.
        text->hide();
        QPointer<QLabel> textGuard(text);
        auto* row = new TapRow([this, name = entry.name, textGuard] {
            // Toggles: hidden text is asked to open, shown text to close. isHidden() reports the
            // label's own state, whereas isVisible() would also depend on its parents.
            if (textGuard) setExpanded(name, textGuard->isHidden());
        });
        row->setRadius(12);
        row->setFill(roles.surfaceContainerLow);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(12, 8, 12, 8);
        line->setSpacing(8);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* title = new AutoTooltipText(entry.version.isEmpty() ? entry.name : entry.name + QStringLiteral(" ") + entry.version, 2);
        title->setObjectName(QStringLiteral("title"));
        QFont titleFont = title->font();
        titleFont.setPixelSize(14);
        titleFont.setWeight(QFont::Medium);
        title->setFont(titleFont);
        texts->addWidget(title);
        auto* license = new AutoTooltipText(entry.license, 1);
        license->setObjectName(QStringLiteral("license"));
        QPalette palette = license->palette();
        palette.setColor(QPalette::WindowText, roles.onSurfaceVariant);
        license->setPalette(palette);
        texts->addWidget(license);
        line->addLayout(texts, 1);
        auto* chevron = new QLabel;
        chevron->setObjectName(QStringLiteral("chevron"));
        chevron->setPixmap(AppIcons::pixmap(QStringLiteral("chevron-down"), roles.onSurfaceVariant, 18, devicePixelRatioF()));
        line->addWidget(chevron);
        boxColumn->addWidget(row);
        boxColumn->addWidget(text);
        column->addWidget(box);
        // One box per entry in the same order, so index i means the same entry in both lists.
        // filter() depends on this.
        m_entryWidgets.append(box);
    }
    column->addStretch(1);
    outer->addWidget(scrollingPage(page, this));
    connect(m_search, &QLineEdit::textChanged, this, [this] { filter(); });
}

// Gives the outcome of the last filter even while the view itself is not on screen, because
// isHidden() ignores whether the parents are shown.
QList<QWidget*> LicensesView::shownEntries() const {
    QList<QWidget*> shown;
    for (QWidget* box : m_entryWidgets) {
        if (!box->isHidden()) shown.append(box);
    }
    return shown;
}

// Switches the text and the chevron together so the arrow matches the state. The loop does not
// stop at the first match, so entries sharing a name open and close together; an unknown name
// changes nothing.
void LicensesView::setExpanded(const QString& name, bool open) {
    const ColorRoles& roles = AppTheme::current();
    for (QWidget* box : m_entryWidgets) {
        if (box->property("name").toString() != name) continue;
        // Found by the object names given in the constructor, so renaming either label means
        // changing both places.
        box->findChild<QLabel*>(QStringLiteral("licenseText"))->setVisible(open);
        box->findChild<QLabel*>(QStringLiteral("chevron"))
            ->setPixmap(AppIcons::pixmap(open ? QStringLiteral("chevron-up") : QStringLiteral("chevron-down"),
                                         roles.onSurfaceVariant, 18, devicePixelRatioF()));
    }
}

// Hides whole boxes and leaves the licence text's own state alone, so an entry that was expanded
// is still expanded when it matches again.
void LicensesView::filter() {
    const QString query = m_search->text().trimmed();
    for (int i = 0; i < m_entryWidgets.size(); ++i) {
        const LicenseEntry& entry = m_entries.at(i);
        // An empty query matches everything. Otherwise the name or the licence title must contain
        // it in any case: " mit " is trimmed to "mit" and matches "MIT License". The full licence
        // text is not searched.
        const bool match = query.isEmpty() || entry.name.contains(query, Qt::CaseInsensitive) ||
                           entry.license.contains(query, Qt::CaseInsensitive);
        m_entryWidgets.at(i)->setVisible(match);
    }
}
