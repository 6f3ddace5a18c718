/*
 * Starts the built program as a child process in a temporary home and judges it by the lines it
 * prints, its exit state and the files it leaves. The helper class collects the output, and the
 * tests wait for a marker line such as the first frame before they look at anything else. Most of
 * the work lies in preparing the home beforehand: a held lock, a blocked directory, a damaged
 * database or odd side files. Where the test process opens the database itself, it closes it again
 * before the program is started on the same profile.
 */
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "models/flash_card.h"
#include "services/single_instance.h"
#include "storage/database_service.h"
#include "storage/sqlite_database.h"
#include "support/async.h"
#include "support/temp_home.h"

namespace {

// The built program, started on the offscreen platform with the test's temporary HOME.
class Program {
public:
    // The environment is copied at construction, so a TempHome has to exist before the Program for
    // the child to see its HOME. Standard error is merged into standard output, which lets the
    // tests compare the order of lines from both. The binary's path is taken from QUIBBET_BINARY.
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
    // Kills the child instead of asking it to quit, so it has no chance to close its database
    // cleanly. The wait matters where a test goes on to use the same home: by then the process is
    // gone and its file locks with it.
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
        // Each round tests the whole history again, so a line that was printed before the call
        // matches at once. Waiting in steps of at most 200 ms lets the loop notice the deadline
        // and the end of the process even when nothing more is printed.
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

    // Doesn't wait: it takes in what has arrived so far and filters that. Wait for a later marker
    // line first if an empty result is to mean that the line was not printed.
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
    // The "[main]" lines written before the first frame.
    QStringList mainLinesBeforeFirstFrame() {
        // Stops at the first frame, so "[main]" lines printed later, such as the notification one,
        // are left out. If no frame line has arrived, it gives the "[main]" lines collected so
        // far.
        read();
        QStringList out;
        for (const QString& line : m_lines) {
            if (line.startsWith(QStringLiteral("[MyApp] first frame:"))) break;
            if (line.startsWith(QStringLiteral("[main]"))) out << line;
        }
        return out;
    }

private:
    // A chunk may end in the middle of a line, so the tail stays in m_pending until its newline
    // comes. With "ab\ncd" read, "ab" goes to m_lines and "cd" waits; a later "e\n" completes it
    // as "cde". Matching therefore never sees half a line.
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

// Compared as a whole list, so a step that is added, dropped, renamed or moved in start-up has to
// be changed here too.
const QStringList kStartupLines = {
    QStringLiteral("[main] QApplication initialized"),
    QStringLiteral("[main] SingleInstance OK"),
    QStringLiteral("[main] ProfileManager init done"),
    QStringLiteral("[main] StorageService init done"),
    QStringLiteral("[main] AuthService init done"),
    QStringLiteral("[main] AppSettings init done"),
    QStringLiteral("[main] LocalApiService init done"),
    QStringLiteral("[main] CloudLogger init done"),
};
// After the first frame: it asks the session bus.
const QString kNotificationsDone = QStringLiteral("[main] NotificationService init done");

TEST(MainBinary, FreshHomeOpensTheGuestProfileAndTheWindow) {
    TempHome home;
    Program program;
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLineStarting(kFirstFrame)) << program.output().toStdString();

    EXPECT_EQ(program.mainLinesBeforeFirstFrame(), kStartupLines) << program.output().toStdString();
    EXPECT_TRUE(program.waitForLineStarting(kNotificationsDone)) << program.output().toStdString();
    // Comparing the whole list also proves that the first frame is reported once, not just that it
    // appears.
    EXPECT_EQ(program.linesStarting(kFirstFrame),
              QStringList{QStringLiteral("[MyApp] first frame: window \"quibbet\", section 0")});

    const QString profile = home.path() + QStringLiteral("/.local/share/app.quibbet/00000000");
    EXPECT_TRUE(QFileInfo(profile).isDir());
    EXPECT_TRUE(QFileInfo::exists(profile + QStringLiteral("/quibbet.db")));
    // Write-ahead journal of the open database.
    EXPECT_TRUE(QFileInfo::exists(profile + QStringLiteral("/quibbet.db-wal")));
    EXPECT_TRUE(QFileInfo::exists(SingleInstance::lockFilePath())) << SingleInstance::lockFilePath().toStdString();
    EXPECT_TRUE(program.running());
}

TEST(MainBinary, HeldLockIsReportedAndTheWindowStillOpens) {
    TempHome home;
    // Another process holding the lock: this test.
    const QByteArray lockPath = QFile::encodeName(SingleInstance::lockFilePath());
    // A flock lock belongs to the open file description, so the child, which opens the file anew,
    // is refused even though its parent holds the lock. O_CLOEXEC keeps the descriptor from being
    // handed down to the child. The lock lasts until the descriptor is closed at the end of the
    // test.
    const int fd = ::open(lockPath.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

    Program program;
    ASSERT_TRUE(program.started());
    EXPECT_TRUE(program.waitForLineStarting(kFirstFrame)) << program.output().toStdString();
    QStringList expected = kStartupLines;
    // The report comes second, after "QApplication initialized", and the "SingleInstance OK" line
    // still follows it.
    expected.insert(1, QStringLiteral("[main] SingleInstance lock failed, continuing anyway"));
    EXPECT_EQ(program.mainLinesBeforeFirstFrame(), expected) << program.output().toStdString();
    ::close(fd);
}

TEST(MainBinary, FailingStepStopsStartUpAndShowsTheError) {
    TempHome home;
    // A file where the application directory belongs: opening the profile fails.
    ASSERT_TRUE(QDir().mkpath(home.path() + QStringLiteral("/.local/share")));
    // Opening for writing creates an empty plain file, and a directory of the same name cannot
    // then be made.
    QFile blocker(home.path() + QStringLiteral("/.local/share/app.quibbet"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    Program program;
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLineStarting(QStringLiteral("[main] start-up failed: "))) << program.output().toStdString();
    const QStringList failure = program.linesStarting(QStringLiteral("[main] start-up failed: "));
    // value(0) gives an empty string for an empty list, where an index would be out of range.
    EXPECT_TRUE(failure.value(0).contains(QStringLiteral("Could not create the application directory")));
    EXPECT_EQ(program.linesStarting(QStringLiteral("[main] ProfileManager init done")), QStringList{});
    // The message box waits for the user; the main window never comes.
    EXPECT_FALSE(program.waitForLine([](const QString& line) { return line.startsWith(kFirstFrame); }, 1500));
    EXPECT_TRUE(program.running());
}

}  // namespace

namespace {

// A path that cannot be opened for reading, such as a directory, gives an empty array. Equal
// results before and after therefore prove nothing for a directory, which is why that case has a
// check of its own.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QString kShown = QStringLiteral("[main] shown: ");

}  // namespace

// A profile database that cannot be used stops the start with a message that names the file
// and says what to do; the file is left exactly as it was.
TEST(MainBinary, UnusableDatabaseIsNamedAndLeftUntouched) {
    enum class Kind { randomBytes, truncated, readOnly, directory };
    const struct {
        const char* name;
        Kind kind;
        const char* says;
    } cases[] = {
        {"random bytes", Kind::randomBytes, "is not a quibbet database"},
        {"truncated", Kind::truncated, "is damaged"},
        {"read-only", Kind::readOnly, "is read-only"},
        {"a directory in its place", Kind::directory, "cannot be opened or created"},
    };
    for (const auto& c : cases) {
        // Names the case in each failure message inside this round of the loop.
        SCOPED_TRACE(c.name);
        // Permissions do not bind the super-user.
        if (c.kind == Kind::readOnly && ::geteuid() == 0) continue;
        TempHome home;
        const QString dir = home.path() + QStringLiteral("/.local/share/app.quibbet/00000000");
        const QString db = dir + QStringLiteral("/quibbet.db");
        ASSERT_TRUE(QDir().mkpath(dir));
        if (c.kind == Kind::truncated || c.kind == Kind::readOnly) {
            // A real profile database with some cards, closed cleanly.
            test_support::await(DatabaseService::init(QStringLiteral("00000000")));
            QList<FlashCard> cards;
            // 300 cards with over 200 characters each make more than 60,000 characters of text, so
            // the database spans many pages and cutting it in half takes real content away.
            for (int i = 0; i < 300; ++i) {
                cards.append(FlashCard({.front = QStringLiteral("front %1 ").arg(i) + QString(200, QLatin1Char('x')),
                                        .back = QStringLiteral("back"),
                                        .groupId = kDefaultGroupId}));
            }
            test_support::await(DatabaseService::addCardsBulk(cards));
            test_support::await(DatabaseService::close());
            // SQLite removes the write-ahead journal when the last connection closes cleanly. If
            // one were left, part of the data would be outside the file that is about to be cut or
            // made read-only.
            ASSERT_FALSE(QFile::exists(db + QStringLiteral("-wal")));
        }
        switch (c.kind) {
        case Kind::randomBytes: {
            QByteArray noise;
            // A formula in place of random numbers gives the same bytes on each run. The first two
            // are 17 and 155, so the file does not begin with the text "SQLite format 3" that a
            // database starts with.
            for (int i = 0; i < 8192; ++i) noise.append(char((i * 7919 + 17) % 251));
            QFile file(db);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(noise);
            // Leaving this block closes the file and flushes the bytes, before they are read back
            // for comparison.
            break;
        }
        case Kind::truncated:
            ASSERT_TRUE(QFile::resize(db, QFileInfo(db).size() / 2));
            break;
        case Kind::readOnly:
            ASSERT_TRUE(QFile::setPermissions(db, QFileDevice::ReadOwner));
            break;
        case Kind::directory:
            ASSERT_TRUE(QDir().mkdir(db));
            break;
        }
        // Taken after the damage is done, so the later comparison shows what the program changed
        // and not what the test did.
        const QByteArray before = fileBytes(db);

        Program program;
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(program.waitForLineStarting(kShown)) << program.output().toStdString();
        const QString shown = program.linesStarting(kShown).value(0);
        EXPECT_TRUE(shown.contains(db)) << shown.toStdString();
        EXPECT_TRUE(shown.contains(QLatin1String(c.says))) << shown.toStdString();
        // The message waits for the user; the window never comes.
        EXPECT_TRUE(program.running());
        EXPECT_TRUE(program.linesStarting(kFirstFrame).isEmpty());
        EXPECT_EQ(fileBytes(db), before);
        // fileBytes() is empty for a directory both times, so this is what shows that the
        // directory is still there.
        if (c.kind == Kind::directory) EXPECT_TRUE(QFileInfo(db).isDir());
    }
}

// A second start while one runs shows the running window and ends; it never opens the same
// profile beside it.
TEST(MainBinary, SecondStartRaisesTheFirstAndEnds) {
    TempHome home;
    Program first;
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.waitForLineStarting(kFirstFrame)) << first.output().toStdString();

    // A plain QProcess is used because this start has to end by itself: the test needs its exit
    // status and code, and the helper class gives neither.
    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    second.setProcessEnvironment(env);
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(qEnvironmentVariable("QUIBBET_BINARY"), {});
    ASSERT_TRUE(second.waitForFinished(30000));
    const QString output = QString::fromUtf8(second.readAll());
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(output.contains(QStringLiteral("[main] Another instance is running; asked it to show its window")))
        << output.toStdString();
    EXPECT_FALSE(output.contains(kFirstFrame));
    // The request shows up in the output of the first program, so both ends of the exchange are
    // checked.
    EXPECT_TRUE(first.waitForLineStarting(QStringLiteral("[main] A second start asked for the window")));
    EXPECT_TRUE(first.running());
}

// Where no lock file can be made at all, the program starts as before.
TEST(MainBinary, StartsWithoutALockFileWhenNoneCanBeMade) {
    if (::geteuid() == 0) GTEST_SKIP() << "directory permissions do not bind the super-user";
    TempHome home;
    const QString runtime = home.path() + QStringLiteral("/run");
    // Read and search permission without write permission means that no new file can be created in
    // this directory.
    ASSERT_TRUE(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    Program program;
    ASSERT_TRUE(program.started());
    EXPECT_TRUE(program.waitForLineStarting(kFirstFrame)) << program.output().toStdString();
    EXPECT_EQ(program.linesStarting(QStringLiteral("[main] SingleInstance lock failed, continuing anyway")).size(), 1);
    // Removing entries from a directory needs write permission on it, so it is given back before
    // the temporary home goes out of scope.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Damaged files a user's profile may hold never keep the window from opening.
TEST(MainBinary, DamagedFilesStillOpenTheWindow) {
    TempHome home;
    const QString root = home.path() + QStringLiteral("/.local/share/app.quibbet");
    const QString db = root + QStringLiteral("/00000000/quibbet.db");
    {
        // A first run creates the profile with its tables. The block ends the program before the
        // test writes to the same database.
        Program first;
        ASSERT_TRUE(first.started());
        ASSERT_TRUE(first.waitForLineStarting(kFirstFrame)) << first.output().toStdString();
    }
    {
        SqliteDatabase sqlite(db);
        // SQLite lets an ordinary table hold text in a column declared as a number, so a reader
        // may really meet 'x' there. The row 'good' is sound and gives the damaged log entry a
        // card to refer to.
        sqlite.exec(QStringLiteral(
            "INSERT INTO cards (id, front, back, group_id, reps, next_review, created_at, updated_at) VALUES "
            "('good', 'f', 'b', '00000000000000000000000000000000', 0, 0, 1, 1),"
            "('badreps', 'f', 'b', '00000000000000000000000000000000', 'x', 0, 1, 1),"
            "('badtime', 'f', 'b', '00000000000000000000000000000000', 0, 0, 9e18, 1);"
            "INSERT INTO cardsrecord (id, card_id, rating, reviewed_at, interval_before, interval_after, updated_at) "
            "VALUES ('badlog', 'good', 'x', 1, 0, 1, 1);"));
    }
    QByteArray noise;
    // 131 is odd, so the formula runs through all 256 byte values before it repeats. The 1024
    // bytes hold each value four times, zero bytes and invalid UTF-8 among them.
    for (int i = 0; i < 1024; ++i) noise.append(char((i * 131 + 7) % 256));
    QFile prefs(root + QStringLiteral("/preferences.ini"));
    ASSERT_TRUE(prefs.open(QIODevice::WriteOnly | QIODevice::Truncate));
    prefs.write(noise);
    prefs.close();
    QFile legacy(root + QStringLiteral("/config.json"));
    ASSERT_TRUE(legacy.open(QIODevice::WriteOnly));
    // Used as a directory name, this id would lead out of the application directory.
    legacy.write(R"({"current_active_uid": "../x"})");
    legacy.close();
    const QString log = root + QStringLiteral("/00000000/quibbet.log");
    // mkfifo fails when the name is taken, so the log of the first run has to go. Opening a FIFO
    // for writing normally blocks until somebody reads from it, so a program that opened this log
    // like a plain file could stop there and never show its window.
    QFile::remove(log);
    ASSERT_EQ(::mkfifo(QFile::encodeName(log).constData(), 0600), 0);

    Program program;
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLineStarting(kFirstFrame)) << program.output().toStdString();
    // Review logs are not read at start-up; a reader that meets the damaged one skips it the same way.
    // The cards are read after the first frame.
    for (const char* id : {"badreps", "badtime"}) {
        const QString skipped = QStringLiteral("row %1 skipped").arg(QLatin1String(id));
        EXPECT_TRUE(program.waitForLine([&skipped](const QString& line) { return line.contains(skipped); })) << id;
    }
    // Taken after both waits, so it covers everything printed up to the reports of the skipped
    // rows.
    const QString output = program.output();
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/preferences.ini.damaged")));
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/config.json")));
    EXPECT_TRUE(output.contains(QStringLiteral("is not a regular file")));
}

// A profile without the clean-close mark (a copy, a crash) is checked beside the start-up;
// damage the check finds ends start-up as a failed open does, naming the file, which is left
// as it was and not marked as closed cleanly.
TEST(MainBinary, DamageFoundByTheCheckBesideStartUpEndsItUnwritten) {
    TempHome home;
    const QString db = home.path() + QStringLiteral("/.local/share/app.quibbet/00000000/quibbet.db");
    test_support::await(DatabaseService::init(QStringLiteral("00000000")));
    QList<FlashCard> cards;
    // 600 cards with over 300 characters each hold more than 180,000 characters, which fills at
    // least 43 pages of 4096 bytes. That is what the later check for more than 40 pages relies on.
    for (int i = 0; i < 600; ++i) {
        cards.append(FlashCard({.front = QStringLiteral("front %1 ").arg(i) + QString(300, QLatin1Char('x')),
                                .back = QStringLiteral("back"),
                                .groupId = kDefaultGroupId}));
    }
    test_support::await(DatabaseService::addCardsBulk(cards));
    test_support::await(DatabaseService::close());
    // The clean close just above would vouch for the file, so its mark is taken away to make the
    // program check the database.
    ASSERT_TRUE(QDir(home.path() + QStringLiteral("/.cache/app.quibbet/closed-cleanly")).removeRecursively());
    {
        // Pages in the middle of the cards overwritten, as a failing disk leaves them.
        QFile file(db);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        const qint64 pages = file.size() / 4096;
        ASSERT_GT(pages, 40);
        // In a file of 60 pages this overwrites pages 30 to 33, bytes 122,880 to 139,263. The size
        // and the first page with the database header stay as they were, so the damage is not
        // evident from either.
        for (qint64 page = pages / 2; page < pages / 2 + 4; ++page) {
            file.seek(page * 4096);
            file.write(QByteArray(4096, '\x5a'));
        }
    }
    const QByteArray before = fileBytes(db);

    Program program;
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLineStarting(kShown)) << program.output().toStdString();
    const QString shown = program.linesStarting(kShown).value(0);
    EXPECT_TRUE(shown.contains(db)) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QLatin1String("is damaged"))) << shown.toStdString();
    // One message, even though the check runs beside the rest of start-up.
    EXPECT_EQ(program.linesStarting(kShown).size(), 1);
    EXPECT_TRUE(program.running());
    EXPECT_EQ(fileBytes(db), before);
    // Counts files alone, so the directory itself may exist again as long as it holds no mark.
    EXPECT_TRUE(
        QDir(home.path() + QStringLiteral("/.cache/app.quibbet/closed-cleanly")).isEmpty(QDir::Files));
}
