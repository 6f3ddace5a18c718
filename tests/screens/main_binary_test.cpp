#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>

#include "support/temp_home.h"

namespace {

// The built program, started on the offscreen platform with the test's temporary HOME.
class Program {
public:
    Program() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en"));
        // No desktop to ask about its colours.
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(qEnvironmentVariable("QUIBBET_BINARY"), {});
    }
    ~Program() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool started() { return m_process.waitForStarted(10000); }
    bool running() const { return m_process.state() == QProcess::Running; }

    // Waits until a line of the output satisfies `match`; false when the program ended or
    // the time ran out first.
    bool waitForLine(const std::function<bool(const QString&)>& match, int timeoutMs = 30000) {
        QDeadlineTimer deadline(timeoutMs);
        while (true) {
            read();
            for (const QString& line : m_lines) {
                if (match(line)) return true;
            }
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning) return false;
            m_process.waitForReadyRead(200);
        }
    }
    bool waitForLineStarting(const QString& prefix) {
        return waitForLine([&prefix](const QString& line) { return line.startsWith(prefix); });
    }

    QStringList linesStarting(const QString& prefix) {
        read();
        QStringList out;
        for (const QString& line : m_lines) {
            if (line.startsWith(prefix)) out << line;
        }
        return out;
    }
    QString output() {
        read();
        return m_lines.join(u'\n');
    }

private:
    void read() {
        m_pending += QString::fromUtf8(m_process.readAll());
        qsizetype end;
        while ((end = m_pending.indexOf(u'\n')) >= 0) {
            m_lines << m_pending.left(end);
            m_pending.remove(0, end + 1);
        }
    }

    QProcess m_process;
    QStringList m_lines;
    QString m_pending;
};

const QString kFirstFrame = QStringLiteral("[MyApp] first frame:");

const QStringList kStartupLines = {
    QStringLiteral("[main] QApplication initialized"),
    QStringLiteral("[main] SingleInstance OK"),
    QStringLiteral("[main] ProfileManager init done"),
    QStringLiteral("[main] StorageService init done"),
    QStringLiteral("[main] AuthService init done"),
    QStringLiteral("[main] AppSettings init done"),
    QStringLiteral("[main] LocalApiService init done"),
    QStringLiteral("[main] NotificationService init done"),
    QStringLiteral("[main] CloudLogger init done"),
};

TEST(MainBinary, FreshHomeOpensTheGuestProfileAndTheWindow) {
    TempHome home;
    Program program;
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLineStarting(kFirstFrame)) << program.output().toStdString();

    EXPECT_EQ(program.linesStarting(QStringLiteral("[main]")), kStartupLines) << program.output().toStdString();
    EXPECT_EQ(program.linesStarting(kFirstFrame),
              QStringList{QStringLiteral("[MyApp] first frame: window \"quibbet\", section 0")});

    const QString profile = home.path() + QStringLiteral("/.local/share/app.quibbet/00000000");
    EXPECT_TRUE(QFileInfo(profile).isDir());
    EXPECT_TRUE(QFileInfo::exists(profile + QStringLiteral("/quibbet.db")));
    // Write-ahead journal of the open database.
    EXPECT_TRUE(QFileInfo::exists(profile + QStringLiteral("/quibbet.db-wal")));
    EXPECT_TRUE(QFileInfo::exists(home.tempPath() + QStringLiteral("/.quibbet.lock")));
    EXPECT_TRUE(program.running());
}

TEST(MainBinary, HeldLockIsReportedAndTheWindowStillOpens) {
    TempHome home;
    // Another process holding the lock: this test.
    const QByteArray lockPath = QFile::encodeName(home.tempPath() + QStringLiteral("/.quibbet.lock"));
    const int fd = ::open(lockPath.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

    Program program;
    ASSERT_TRUE(program.started());
    EXPECT_TRUE(program.waitForLineStarting(kFirstFrame)) << program.output().toStdString();
    QStringList expected = kStartupLines;
    expected.insert(1, QStringLiteral("[main] SingleInstance lock failed, continuing anyway"));
    EXPECT_EQ(program.linesStarting(QStringLiteral("[main]")), expected) << program.output().toStdString();
    ::close(fd);
}

TEST(MainBinary, FailingStepStopsStartUpAndShowsTheError) {
    TempHome home;
    // A file where the application directory belongs: opening the profile fails.
    ASSERT_TRUE(QDir().mkpath(home.path() + QStringLiteral("/.local/share")));
    QFile blocker(home.path() + QStringLiteral("/.local/share/app.quibbet"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    Program program;
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLineStarting(QStringLiteral("[main] start-up failed: "))) << program.output().toStdString();
    const QStringList failure = program.linesStarting(QStringLiteral("[main] start-up failed: "));
    EXPECT_TRUE(failure.value(0).contains(QStringLiteral("Could not create the application directory")));
    EXPECT_EQ(program.linesStarting(QStringLiteral("[main] ProfileManager init done")), QStringList{});
    // The message box waits for the user; the main window never comes.
    EXPECT_FALSE(program.waitForLine([](const QString& line) { return line.startsWith(kFirstFrame); }, 1500));
    EXPECT_TRUE(program.running());
}

}  // namespace
