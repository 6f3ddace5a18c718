/*
 * Runs package exports, imports and a snapshot export against a fake screen saver on a private
 * session bus and checks that each operation takes one inhibition and returns its cookie. The fake
 * and ScreenAwake both connect to the same PrivateSessionBus, so calls reach the fake only while
 * the event loop turns, which waitFor() sees to after an operation has ended. The bus given to
 * ScreenAwake stays set beyond the operation, so both tests put it back with std::nullopt as their
 * last step.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QThread>

#include "exchange/import_export_service.h"
#include "exchange/package_service.h"
#include "services/package_fixture.h"
#include "support/fake_desktop_portal.h"
#include "utils/screen_awake.h"

using test_support::await;

namespace {

// The desktop's screen saver: counts Inhibit and UnInhibit calls and hands out cookies.
class FakeScreenSaver : public QDBusVirtualObject {
public:
    static inline const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");

    explicit FakeScreenSaver(QDBusConnection bus) : m_bus(std::move(bus)) {
        m_bus.registerService(kService);
        m_bus.registerVirtualObject(kPath, this);
    }
    ~FakeScreenSaver() override {
        m_bus.unregisterObject(kPath);
        m_bus.unregisterService(kService);
    }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Returning false leaves the message unhandled, and Qt then answers the caller with an
        // error reply.
        if (message.interface() != kService) return false;
        if (message.member() == u"Inhibit") {
            ++inhibits;
            // The cookie grows before it is sent, so the first caller gets 101 and the nth gets
            // 100 + n.
            connection.send(message.createReply(uint(++m_cookie)));
        } else if (message.member() == u"UnInhibit") {
            // A call without arguments yields an invalid QVariant here and is recorded as 0, a
            // value no Inhibit reply has carried.
            released << message.arguments().value(0).toUInt();
            connection.send(message.createReply());
        } else {
            return false;
        }
        return true;
    }

    int inhibits = 0;
    QList<uint> released;

private:
    QDBusConnection m_bus;
    uint m_cookie = 100;
};

bool waitFor(const std::function<bool()>& done) {
    QDeadlineTimer deadline(5000);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
    // Asked once more after the deadline, so a condition met in the last pass still counts.
    return done();
}

}  // namespace

// One Inhibit and one UnInhibit, with its cookie, per export (snapshots too) and import, whether it worked,
// had nothing to do or failed.
TEST_F(PackageTest, ExportsAndImportsKeepTheScreenAwake) {
    PrivateSessionBus bus;
    if (!bus.available()) GTEST_SKIP() << "dbus-daemon is not installed";
    FakeScreenSaver saver(bus.connect());
    ScreenAwake::setBusForTesting(bus.connect());

    QTemporaryDir out;
    const QString path = out.filePath(QStringLiteral("p.zip"));
    const QString hostile = QStringLiteral(QUIBBET_SOURCE_DIR "/tests/services/data/packages/dotdot.zip");
    // The order matters: the first export needs an empty profile, the second adds the cards and
    // writes the file that the third imports.
    const QList<std::function<void()>> operations = {
        [&] { EXPECT_FALSE(await(PackageService::exportPackage(false, {.savePath = path}))); },  // no cards
        [&] {
            addCards(QStringLiteral("G"), 2, QStringLiteral("g"));
            EXPECT_TRUE(await(PackageService::exportPackage(true, {.savePath = path})));
        },
        [&] { EXPECT_NO_THROW(await(PackageService::importPackage(path, true, true))); },
        [&] { EXPECT_TRUE(await(ImportExportService::exportSnapshotPackage({}, {}, {}, {}, out.path(), {}))); },
        [&] { EXPECT_ANY_THROW(await(PackageService::importPackage(hostile, true, true))); },
        [&] { EXPECT_ANY_THROW(await(PackageService::importPackage(out.filePath(QStringLiteral("none.zip")), true, true))); },
    };
    int n = 0;
    for (const auto& operation : operations) {
        SCOPED_TRACE(n);
        ++n;
        operation();
        EXPECT_TRUE(waitFor([&] { return saver.inhibits == n && saver.released.size() == n; }))
            << saver.inhibits << " inhibits, " << saver.released.size() << " released";
        // Counts run on across the operations: after the third one n is 3, and released[2] must be
        // 103. value() gives 0 instead of failing hard if the wait above ran out.
        EXPECT_EQ(saver.released.value(n - 1), uint(100 + n));
    }
    ScreenAwake::setBusForTesting(std::nullopt);
}

// Without the service nothing fails.
TEST_F(PackageTest, MissingScreenSaverIsNoError) {
    PrivateSessionBus bus;
    if (!bus.available()) GTEST_SKIP() << "dbus-daemon is not installed";
    // No FakeScreenSaver is registered on this bus, so the service name has no owner.
    ScreenAwake::setBusForTesting(bus.connect());
    addCards(QStringLiteral("G"), 1, QStringLiteral("g"));
    QTemporaryDir out;
    EXPECT_TRUE(await(PackageService::exportPackage(false, {.savePath = out.filePath(QStringLiteral("p.zip"))})));
    ScreenAwake::setBusForTesting(std::nullopt);
}
