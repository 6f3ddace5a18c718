/*
 * Runs CloudLogger and LogEntry against a real log file in a temporary home directory, with the
 * local zone pinned and the clock replaced by a number the test sets. An entry passes from a log
 * call into the in-memory list, its notifier and the current profile's file, and the tests compare
 * these places. Resetting the logger empties its memory but leaves the file, so a reset followed
 * by init plays the part of a new process. Other tests replace the file itself with oversized
 * content, a FIFO or a device, or fill the disk under it.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "profile_seed.h"
#include "services/activity_log.h"
#include "storage/app_path_provider.h"
#include "storage/global_config_service.h"
#include "support/small_disk.h"

using seed::localMs;
using test_support::await;

namespace {

// The clock callback reads a field of this object, so TearDown has to remove it before the fixture
// is destroyed. The logger is a process-wide singleton and is reset on both sides of a test, so no
// entries leak from one test into the next.
class ActivityLogTest : public ::testing::Test {
protected:
    // The expected lines spell out local wall-clock times, so the zone is fixed here instead of
    // being taken from the machine.
    ActivityLogTest() : zone("Europe/Berlin") {}

    void SetUp() override {
        CloudLogger::instance().resetForTesting();
        // The callback reads the field at each call, so a test moves time forward just by adding
        // milliseconds to it.
        Clock::setForTesting([this] { return now; });
        now = localMs(2024, 5, 1, 9, 3, 7);
    }
    void TearDown() override {
        CloudLogger::instance().resetForTesting();
        Clock::setForTesting({});
    }

    // Only builds the path and creates nothing, which lets a test assert that the profile
    // directory does not exist yet.
    QString logPath(const QString& uid = "00000000") {
        return QDir(home.path()).filePath(".local/share/app.quibbet/" + uid + "/quibbet.log");
    }
    QByteArray fileText(const QString& uid = "00000000") {
        QFile f(logPath(uid));
        // The marker keeps an absent file apart from an empty one; the clearing test relies on
        // that difference.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // Asking for the profile directory first makes it exist, since opening a file does not create
    // its parent. A failed assertion here leaves only this helper, and the calling test carries
    // on.
    void writeFile(const QByteArray& content, const QString& uid = "00000000") {
        await(AppPathProvider::instance().getProfileDirectory(uid));
        QFile f(logPath(uid));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }
    static QStringList messages(const QList<LogEntry>& entries) {
        QStringList out;
        for (const LogEntry& e : entries) out.append(e.message());
        return out;
    }

    seed::ScopedTimeZone zone;
    TempHome home;
    CloudLogger& logger = CloudLogger::instance();
    qint64 now = 0;
};

TEST_F(ActivityLogTest, LinesHaveTheExactFormat) {
    // The 999 milliseconds must vanish from the line: the expected second is 07, cut and not
    // rounded up to 08.
    const QDateTime at(QDate(2024, 5, 1), QTime(9, 3, 7, 999));
    EXPECT_EQ(LogEntry(at, LogType::backup, "Backup completed successfully").toLogLine(),
              "[2024-05-01 09:03:07] [BACKUP] Backup completed successfully");
    // The error text goes on lines of its own after "Stack: ", so one entry can span several
    // lines. The closing newline is not part of toLogLine; it shows up only in the file.
    EXPECT_EQ(LogEntry(at, LogType::error, "Sync failed: x", QString("boom\nat frame")).toLogLine(),
              "[2024-05-01 09:03:07] [ERROR] Sync failed: x\nStack: boom\nat frame");
    EXPECT_EQ(toString(LogType::mcp), "LogType.mcp");

    // The same through the logger, into the current profile's file, directory created.
    ASSERT_FALSE(QFile::exists(QFileInfo(logPath()).path()));
    await(logger.logBackup("Backup completed successfully"));
    // Five hours in milliseconds, so the entries after this point carry 14:03:07 while the first
    // keeps 09:03:07.
    now += 3600 * 1000 * 5;
    await(logger.logError("Sync failed: timeout", StateError("timeout")));
    await(logger.logSync("s"));
    await(logger.logMedia("m"));
    await(logger.logMcp("tools/list"));
    EXPECT_EQ(fileText(),
              "[2024-05-01 09:03:07] [BACKUP] Backup completed successfully\n"
              "[2024-05-01 14:03:07] [ERROR] Sync failed: timeout\nStack: timeout\n"
              "[2024-05-01 14:03:07] [SYNC] s\n"
              "[2024-05-01 14:03:07] [MEDIA] m\n"
              "[2024-05-01 14:03:07] [MCP] tools/list\n");
    ASSERT_EQ(logger.entries().size(), 5);
    EXPECT_EQ(logger.entries()[1].error(), QString("timeout"));
}

TEST_F(ActivityLogTest, ParsingSkipsWhatIsNoEntry) {
    struct Case {
        const char* line;
        std::optional<LogType> type;
        const char* message;
    };
    // A case without a type must be refused as a whole. Accepted lines all carry the same time,
    // and their message comes back trimmed, possibly empty.
    const Case cases[] = {
        {"[2024-05-01 09:03:07] [SYNC] Sync done", LogType::sync, "Sync done"},
        {"[2024-05-01 09:03:07] [MEDIA]    padded message  ", LogType::media, "padded message"},
        {"[2024-05-01 09:03:07] [MCP] ", LogType::mcp, ""},
        {"[2024-05-01 09:03:07] [MCP]", LogType::mcp, ""},
        {"[2024-05-01 09:03:07] [WARN] not ours", std::nullopt, ""},
        {"[2024-05-01 09:03:07] [sync] lower case", std::nullopt, ""},
        {"[2024-02-30 09:03:07] [SYNC] no such day", std::nullopt, ""},
        {"[2024-05-01 09:03:07]", std::nullopt, ""},  // 21 characters
        {"Stack: boom at frame 12345", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto entry = LogEntry::fromLogLine(c.line);
        ASSERT_EQ(entry.has_value(), c.type.has_value());
        if (!entry) continue;
        EXPECT_EQ(entry->type(), *c.type);
        EXPECT_EQ(entry->message(), c.message);
        EXPECT_EQ(entry->timestamp(), QDateTime(QDate(2024, 5, 1), QTime(9, 3, 7)));
        EXPECT_FALSE(entry->error().has_value());
    }
}

TEST_F(ActivityLogTest, MemoryKeepsTheNewest200WhileTheFileKeepsEveryLine) {
    QSignalSpy published(&logger.entriesNotifier(), &LogEntriesNotifier::changed);
    // Entry 201 pushes out entry 1, so memory runs from 2 to 201. The notifier still fires for
    // each call, and the file keeps all 201 lines.
    for (int i = 1; i <= 201; ++i) await(logger.logSync(QString("entry %1").arg(i)));
    EXPECT_EQ(published.count(), 201);
    ASSERT_EQ(logger.entries().size(), 200);
    EXPECT_EQ(logger.entries().first().message(), "entry 2");
    EXPECT_EQ(logger.entries().last().message(), "entry 201");
    EXPECT_EQ(messages(logger.entriesNotifier().value()), messages(logger.entries()));
    EXPECT_EQ(fileText().count('\n'), 201);

    // Entries written before init stay; loaded ones go in front, up to 200 together.
    logger.resetForTesting();
    await(logger.logSync("before init"));
    await(logger.init());
    ASSERT_EQ(logger.entries().size(), 200);
    EXPECT_EQ(logger.entries().first().message(), "entry 4");
    EXPECT_EQ(logger.entries()[198].message(), "before init");
    EXPECT_EQ(logger.entries().last().message(), "before init");
}

TEST_F(ActivityLogTest, AnErrorEntryReadsBackAfterARestartWithoutItsError) {
    await(logger.logSync("first"));
    await(logger.logError("Sync failed: 500", QString("server said no")));
    await(logger.logMedia("  spaced  "));
    // Adds an unknown type, an empty line, a blank line and a short one. Together with the
    // "Stack:" line of the error entry they must all be skipped, leaving three entries.
    writeFile(fileText() + "[2024-05-01 09:03:07] [WARN] foreign\n\n   \nshort\n");

    logger.resetForTesting();  // a new process
    await(logger.init());
    const QList<LogEntry>& entries = logger.entries();
    EXPECT_EQ(messages(entries), (QStringList{"first", "Sync failed: 500", "spaced"}));
    EXPECT_EQ(entries[1].type(), LogType::error);
    EXPECT_FALSE(entries[1].error().has_value());
    // Loaded once per process.
    await(logger.init());
    EXPECT_EQ(entries.size(), 3);
}

TEST_F(ActivityLogTest, FilePast5MiBIsCutToItsLast1000Lines) {
    const QByteArray padding(7000, 'x');
    auto bigFile = [&](int lines) {
        QByteArray content;
        // For 1500 lines the width is 4000 bytes. For 800 it is 7500, but the padding supplies at
        // most 7000, giving about 5.6 MB, which is still above 5 MiB (5,242,880 bytes).
        const int width = 6'000'000 / lines;
        for (int i = 0; i < lines; ++i) {
            QByteArray line = "[2024-05-01 09:00:00] [SYNC] line " + QByteArray::number(i) + " ";
            content += line + padding.left(width - line.size() - 1) + "\n";
        }
        return content;
    };
    // 800 long lines past the bound: too few lines to cut.
    writeFile(bigFile(800));
    await(logger.logSync("after 800"));
    EXPECT_EQ(fileText().count('\n'), 801);

    writeFile(bigFile(1500));
    await(logger.logSync("after 1500"));
    const QByteArray trimmed = fileText();
    EXPECT_EQ(trimmed.count('\n'), 1000);
    EXPECT_TRUE(trimmed.startsWith("[2024-05-01 09:00:00] [SYNC] line 501 "));
    EXPECT_TRUE(trimmed.endsWith("[2024-05-01 09:03:07] [SYNC] after 1500\n"));
}

// A cut that does not fit on the disk leaves the log whole. The disk is filled so that every
// whole 64 KiB piece of the copy fits and only its buffered last bytes do not.
TEST_F(ActivityLogTest, ACutThatFillsTheDiskKeepsTheWholeLog) {
    const QString dir = QFileInfo(logPath()).absolutePath();
    QDir().mkpath(dir);
    test_support::SmallDisk disk(dir, 16 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "this process may not mount a small file system";
    const QByteArray added = "[2024-05-01 09:03:07] [SYNC] after\n";
    // That is 64 pieces of 64 KiB, 4,194,304 bytes, plus a remainder of 100 bytes that is meant
    // not to fit.
    const qint64 kept = 64 * 1024 * 64 + 100;  // the last 1000 lines, the added one with them
    QByteArray content;
    auto line = [](int i, qint64 width) {
        const QByteArray head = "[2024-05-01 09:00:00] [SYNC] line " + QByteArray::number(i) + " ";
        return head + QByteArray(width - head.size() - 1, 'x') + "\n";
    };
    // These 3,000,000 bytes are the part the cut would drop; they lift the file over the size
    // bound.
    for (int i = 0; i < 500; ++i) content += line(i, 6000);
    const qint64 rest = kept - added.size();
    // Spreads the bytes so that the sum is exact: 4,194,369 over 999 lines is 4198 each with 567
    // left over, so the first 567 lines get one byte more.
    for (int i = 0; i < 999; ++i) content += line(500 + i, rest / 999 + (i < rest % 999 ? 1 : 0));
    ASSERT_GT(content.size(), CloudLogger::kMaxFileBytes);
    writeFile(content);

    struct statvfs fs {};
    ASSERT_EQ(::statvfs(QFile::encodeName(dir).constData(), &fs), 0);
    // Filling this much leaves exactly the 64 whole pieces free and nothing for the last 100
    // bytes.
    const qint64 spare = qint64(fs.f_bavail) * qint64(fs.f_frsize) - (kept - 100);
    ASSERT_GT(spare, 0);
    QFile filler(dir + "/filler");
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
    ASSERT_EQ(filler.write(QByteArray(spare, 'f')), spare);
    // Closing flushes the filler, so its space is really taken before the logger writes.
    filler.close();

    await(logger.logSync("after"));
    const QByteArray after = fileText();
    EXPECT_EQ(after.size(), content.size() + added.size());
    EXPECT_TRUE(after.endsWith(added));
    // The listing also proves that the failed cut leaves no partial copy behind.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files), (QStringList{"filler", "quibbet.log"}));
}

// Only the tail the log keeps is read at start, however large the file has grown.
TEST_F(ActivityLogTest, AHugeLogLoadsItsNewestEntriesFromTheTail) {
    QByteArray content;
    content.reserve(45'000'000);
    // About 49 MB in 400,000 lines; the newest 200 are 399800 to 399999.
    for (int i = 0; i < 400'000; ++i) {
        content += "[2024-05-01 09:00:00] [SYNC] entry " + QByteArray::number(i) + " " + QByteArray(80, 'x') + "\n";
    }
    writeFile(content);
    await(logger.init());
    const QList<LogEntry>& entries = logger.entries();
    ASSERT_EQ(entries.size(), CloudLogger::kMaxEntries);
    EXPECT_TRUE(entries.first().message().startsWith("entry 399800 "));
    EXPECT_TRUE(entries.last().message().startsWith("entry 399999 "));
}

// Something other than a regular file under the log's name is skipped with a warning: a FIFO
// would otherwise hang the start for ever.
TEST_F(ActivityLogTest, AFifoOrDeviceInPlaceOfTheLogIsSkipped) {
    // Static because a message handler is a plain function pointer, so the lambda below cannot
    // capture anything.
    static QStringList warnings;
    const auto previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtWarningMsg) warnings.append(text);
    });
    await(AppPathProvider::instance().getProfileDirectory("00000000"));
    const QString fifo = home.path() + "/fifo";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    for (const QString& target : {fifo, QStringLiteral("/dev/zero")}) {
        SCOPED_TRACE(target.toStdString());
        warnings.clear();
        // Removes only the link of the previous round, not what it points to.
        QFile::remove(logPath());
        ASSERT_TRUE(QFile::link(target, logPath()));
        logger.resetForTesting();
        await(logger.init(), 5000);
        await(logger.logSync("still works"), 5000);
        await(logger.clearLogs(), 5000);
        EXPECT_TRUE(logger.entries().isEmpty());
        // One warning per file and process, not one per entry.
        EXPECT_EQ(warnings.size(), target == fifo ? 1 : 0) << warnings.join('\n').toStdString();
    }
    qInstallMessageHandler(previous);
}

TEST_F(ActivityLogTest, ClearingEmptiesMemoryAndFile) {
    await(logger.logSync("one"));
    await(logger.logSync("two"));
    await(logger.clearLogs());
    EXPECT_TRUE(logger.entries().isEmpty());
    EXPECT_TRUE(logger.entriesNotifier().value().isEmpty());
    // Clearing leaves an empty file in place; a deleted one would read as the missing marker.
    EXPECT_EQ(fileText(), "");
    await(logger.logSync("three"));
    EXPECT_EQ(fileText(), "[2024-05-01 09:03:07] [SYNC] three\n");
    logger.clearMemory();
    EXPECT_TRUE(logger.entries().isEmpty());
    EXPECT_EQ(fileText(), "[2024-05-01 09:03:07] [SYNC] three\n");
}

TEST_F(ActivityLogTest, AProfileSwitchShowsOnlyTheNewProfilesEntries) {
    await(GlobalConfigService::instance().init());
    await(logger.init());
    await(logger.logSync("guest activity"));
    writeFile("[2024-04-01 10:00:00] [BACKUP] Backup completed successfully\n", "42");

    await(GlobalConfigService::instance().setCurrentUid("42"));
    // The uid has to be switched first, because the reload reads the log of whichever profile is
    // current.
    await(logger.reloadForCurrentProfile());
    EXPECT_EQ(messages(logger.entries()), QStringList{"Backup completed successfully"});
    EXPECT_EQ(messages(logger.entriesNotifier().value()), QStringList{"Backup completed successfully"});

    await(logger.logMcp("tools/call"));
    EXPECT_TRUE(fileText("42").endsWith("[MCP] tools/call\n"));
    EXPECT_EQ(fileText("00000000"), "[2024-05-01 09:03:07] [SYNC] guest activity\n");
}

}  // namespace
