#include <QApplication>
#include <QDebug>
#include <QLabel>
#include <QMainWindow>

#include "services/single_instance.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quibbet"));
    QApplication::setOrganizationName(QStringLiteral("quibbet"));

    if (!SingleInstance::ensure()) {
        qDebug().noquote() << "[main] SingleInstance lock failed, continuing anyway";
    }

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("quibbet"));
    auto* placeholder = new QLabel(&window);
    placeholder->setAlignment(Qt::AlignCenter);
    window.setCentralWidget(placeholder);
    window.resize(1024, 720);
    window.show();
    return app.exec();
}
