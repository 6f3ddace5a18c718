#include <QApplication>
#include <QDebug>
#include <QMainWindow>

#include "l10n/app_localizations.h"
#include "l10n/localization_scope.h"
#include "services/single_instance.h"
#include "utils/value_notifier.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_host.h"
#include "widgets/floating_snack_bar.h"
#include "widgets/responsive_scaffold.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quibbet"));
    QApplication::setOrganizationName(QStringLiteral("quibbet"));

    if (!SingleInstance::ensure()) {
        qDebug().noquote() << "[main] SingleInstance lock failed, continuing anyway";
    }

    LocalizationScope::instance().setLocaleSetting(QStringLiteral("auto"));

    AppTheme::apply(true);
    QMainWindow window;
    FloatingSnackBarService::instance().setNavigator(new DialogHost(&window));

    // The four sections, still without their screens.
    Notifier<int> selectedIndex(0);
    Notifier<bool> zenMode(false);
    auto sections = [] {
        const AppLocalizations l10n = AppLocalizations::of();
        auto empty = [] { return new QWidget; };
        return QList<NavigationSection>{{l10n.statistics(), AppIcons::statistics, empty},
                                        {l10n.review(), AppIcons::review, empty},
                                        {l10n.cardsManagement(), AppIcons::cards, empty},
                                        {l10n.settings(), AppIcons::settings, empty}};
    };
    auto* scaffold = new ResponsiveScaffold(sections(), &selectedIndex, &zenMode, {});
    window.setCentralWidget(scaffold);

    auto retranslate = [&window, scaffold, sections] {
        window.setWindowTitle(AppLocalizations::of().appTitle());
        scaffold->setSections(sections());
    };
    retranslate();
    QObject::connect(&LocalizationScope::instance(), &LocalizationScope::changed, &window, retranslate);
    window.resize(1024, 720);
    window.show();
    return app.exec();
}
