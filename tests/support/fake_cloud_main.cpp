// The fake cloud service as a program, for scripts: prints "port <n>" and serves until killed.
// Everything else is controlled over HTTP under /_fake/.
#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

#include "support/fake_cloud_service.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    FakeCloudService::Options options;
    const QStringList args = app.arguments();
    options.tls = args.contains(QStringLiteral("--tls"));
    options.ipv6 = args.contains(QStringLiteral("--ipv6"));
    FakeCloudService service;
    if (!service.start(options)) {
        std::fprintf(stderr, "fake_cloud: cannot listen\n");
        return 1;
    }
    std::printf("port %d\n", service.port());
    std::fflush(stdout);
    return app.exec();
}
