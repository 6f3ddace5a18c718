#include <QApplication>
#include <QDebug>
#include <QLabel>
#include <QMainWindow>

#include "l10n/app_localizations.h"
#include "l10n/localization_scope.h"
#include "services/single_instance.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quibbet"));
    QApplication::setOrganizationName(QStringLiteral("quibbet"));

    if (!SingleInstance::ensure()) {
        qDebug().noquote() << "[main] SingleInstance lock failed, continuing anyway";
    }

    LocalizationScope::instance().setLocaleSetting(QStringLiteral("auto"));

    QMainWindow window;
    auto retitle = [&window] { window.setWindowTitle(AppLocalizations::of().appTitle()); };
    retitle();
    QObject::connect(&LocalizationScope::instance(), &LocalizationScope::changed, &window, retitle);
    auto* placeholder = new QLabel(&window);
    placeholder->setAlignment(Qt::AlignCenter);
    window.setCentralWidget(placeholder);
    window.resize(1024, 720);
    window.show();
    return app.exec();
}
