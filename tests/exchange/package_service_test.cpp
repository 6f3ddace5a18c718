/*
 * Checks card packages, ZIP archives of CSV files, a meta file and media, at two levels. The plain
 * tests call the meta helpers and the archive reader and writer directly, on files in a temporary
 * directory. The fixture tests go through a profile: they add cards, logs and media, export or
 * build an archive, import it and compare database rows and files with what was expected. Several
 * switch to a fresh profile between export and import, so whatever is found afterwards came from
 * the archive. Damage is made by changing bytes of a finished archive or by prepared fixture
 * files, and the error text must name the entry or the problem.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <zip.h>

#include "exchange/import_export_service.h"
#include "exchange/package_archive.h"
#include "exchange/package_service.h"
#include "services/package_fixture.h"

using test_support::await;
using test_support::readAll;
using test_support::writeAll;

namespace {

// The macro has to expand to a string literal, since it is joined to the path at compile time. The
// closing slash lets a test append a bare file name.
const QString kFixtures = QStringLiteral(QUIBBET_SOURCE_DIR "/tests/services/data/packages/");

// Reads the method recorded for an entry in the archive's directory, without unpacking anything.
// zip_discard closes the archive without writing to it.
int compressionOf(const QString& path, const QString& name) {
    zip_t* za = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, nullptr);
    zip_stat_t st;
    zip_stat(za, name.toUtf8().constData(), 0, &st);
    zip_discard(za);
    return st.comp_method;
}

// Answers the import's question about duplicates with no decision at all, whatever the number of
// conflicts. It is a coroutine because the import awaits its callback.
QCoro::Task<std::optional<ImportConflictResult>> refuse(qsizetype, AppLocalizations) { co_return std::nullopt; }

}  // namespace

// Pins the text of the meta file and how it is read back: buildMeta turns a report into "# key:
// value" lines, and parseMeta turns such lines into a map.
TEST(PackageMeta, SizesAndMetaLines) {
    // The unit is picked from the byte count before rounding. 1048575 is still below 1048576, so
    // it is shown in KB, and 1023.999 rounds to "1024.0 KB" instead of moving up to "1.0 MB".
    // Plain bytes carry no decimal.
    const QList<QPair<qint64, QString>> sizes = {{0, "0 B"},           {1023, "1023 B"},        {1024, "1.0 KB"},
                                                 {1536, "1.5 KB"},     {1048575, "1024.0 KB"},  {1048576, "1.0 MB"},
                                                 {1073741824, "1.0 GB"}};
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(ImportExportService::formatBytes(bytes), text) << bytes;

    DataPackageReport report;
    report.groups = {QStringLiteral("A"), QStringLiteral("B")};
    report.cards = 3;
    report.mediaCount = 3;
    report.mediaBytes = 1536;
    report.logCount = 2;
    report.author = QStringLiteral("quibbet");
    report.description = QStringLiteral("first line\nsecond line");
    const QString meta = ImportExportService::buildMeta(report);
    // The order of the lines is fixed, and fields left unset still get their line, with nothing
    // after the colon and space. The log count appears under the key cardsrecord, and the 1536
    // media bytes as 1.5 KB.
    EXPECT_TRUE(meta.startsWith(QStringLiteral("# type: zip\n# groups: A,B\n# cards: 3\n# cardsrecord: 2\n# media: 3(1.5 KB)\n"
                                               "# author: quibbet\n# language: \n# source: \n# description: first line\n")));
    const auto parsed = ImportExportService::parseMeta(meta);
    EXPECT_EQ(parsed.value(QStringLiteral("description")), QStringLiteral("first line"));
    EXPECT_EQ(parsed.value(QStringLiteral("media")), QStringLiteral("3(1.5 KB)"));
    // Nine keys means that the empty language and source are kept as keys, and that the second
    // line of the description did not leak into the map as a further one.
    EXPECT_EQ(parsed.keys().size(), 9);

    // Mixes line endings, spaces, tabs and letter case. Keys are trimmed and folded to lower case,
    // so AUTHOR is found as author; of repeated keys the last wins, 9 here; and a line with an
    // empty key is dropped, which leaves two entries.
    const auto odd = ImportExportService::parseMeta(
        QStringLiteral("#cards : 5\r# Cards:  7  \r\nauthor: x\n#  AUTHOR:\tme\t\n# cards: 9\n#: empty"));
    EXPECT_EQ(odd.value(QStringLiteral("cards")), QStringLiteral("9"));
    EXPECT_EQ(odd.value(QStringLiteral("author")), QStringLiteral("me"));
    EXPECT_EQ(odd.size(), 2);
}

TEST(PackageArchive, EntryNames) {
    // Dots are refused only as a whole path component, so "a..b" passes. One slash at the end
    // marks a directory and is allowed, while an empty component in the middle, as in "a//b", is
    // not.
    const QStringList fine = {"quibbet.csv", "media/a.png", "media/", "notes/x y.txt", "a..b"};
    for (const QString& name : fine) EXPECT_FALSE(package_archive::nameProblem(name)) << name.toStdString();
    // The rule looks at the name alone and does not resolve it: "x/.." would end up inside the
    // archive again and is refused all the same. Drive prefixes, backslashes and control
    // characters are refused on this platform too, although a file name here could hold them.
    const QStringList refused = {"",    "../evil", "/etc/x", "C:\\x", "C:x", "media/../../x", "a//b",
                                 "a\\b", "a\tb",   "a\x01",  "..",    "x/.."};
    for (const QString& name : refused) EXPECT_TRUE(package_archive::nameProblem(name)) << name.toStdString();
}

// Media named like any entry of the media directory, a dangling link too, are read whole
// and checked but not unpacked: the import would not add them.
TEST(PackageArchive, MediaTakenAlreadyAreOnlyChecked) {
    QTemporaryDir dir;
    const QString media = dir.filePath(QStringLiteral("media"));
    ASSERT_TRUE(QDir().mkpath(media));
    const QString file = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.png");
    const QString link = QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.png");
    const QString fresh = QStringLiteral("cccccccccccccccccccccccccccccccc.png");
    writeAll(media + QLatin1Char('/') + file, "mine");
    const QString outside = dir.filePath(QStringLiteral("outside"));
    // The link's target does not exist. QFile::exists follows links and reports such a name as
    // free, so a check built on it would miss that the name is taken.
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(media + QLatin1Char('/') + link).constData()), 0);
    const QString archive = dir.filePath(QStringLiteral("p.zip"));
    // Each entry is a name, the path of a file to read, and bytes held in memory. Here the path is
    // left empty and the bytes are given directly.
    package_archive::write(archive, {{package_archive::kCardsCsv, {}, "front,back\nf,b\n"},
                                     {package_archive::kMediaFolder + file, {}, "first entry"},
                                     {package_archive::kMediaFolder + link, {}, "second entry"},
                                     {package_archive::kMediaFolder + fresh, {}, "third entry"}});

    const QString unpacked = dir.filePath(QStringLiteral("unpacked"));
    ASSERT_TRUE(QDir().mkpath(unpacked));
    const package_archive::Extracted got =
        package_archive::extract(archive, unpacked, {.media = true, .cards = false, .mediaDirectory = media});
    EXPECT_TRUE(got.cardsCsv.isEmpty());
    // Only the name missing from the media directory comes back. The two taken names are neither
    // listed nor, as the file count below shows, written to the unpacking directory.
    EXPECT_EQ(str(got.media), str({unpacked + QStringLiteral("/media/") + fresh}));
    EXPECT_EQ(readAll(got.media.value(0)), QByteArray("third entry"));
    EXPECT_EQ(QDir(unpacked + QStringLiteral("/media")).entryList(QDir::Files).size(), 1);
    EXPECT_EQ(readAll(media + QLatin1Char('/') + file), QByteArray("mine"));
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(QFile::exists(outside));

    // A damaged entry of a name taken is refused all the same.
    QByteArray bytes = readAll(archive);
    // Finding the text literally, and once, shows that the entry was stored without compression,
    // so the replacement below hits its data and nothing else.
    ASSERT_EQ(bytes.count("first entry"), 1);
    // The replacement has the same length, so all offsets and sizes in the archive stay valid and
    // only the checksum of this entry stops matching.
    bytes.replace("first entry", "first entrx");
    writeAll(archive, bytes);
    const QString again = dir.filePath(QStringLiteral("again"));
    ASSERT_TRUE(QDir().mkpath(again));
    try {
        package_archive::extract(archive, again, {.media = true, .mediaDirectory = media});
        ADD_FAILURE() << "a damaged entry was accepted";
    } catch (const PackageError& e) {
        EXPECT_TRUE(errorText(e).contains(package_archive::kMediaFolder + file)) << errorText(e).toStdString();
    }
}

// The CSVs and the media are read side by side, yet with several damaged entries the first in
// the order cards, review logs, media is the one named, however fast the others fail.
TEST(PackageArchive, FirstDamagedEntryInReadingOrderIsNamed) {
    QTemporaryDir dir;
    const QString picture = package_archive::kMediaFolder + QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.png");
    // Long enough that a media entry failing at once fails well before the end of the CSVs.
    QByteArray good = "front,back\n";
    // Rows run up to 26 bytes, which makes roughly 10 MB for each CSV.
    for (int i = 0; i < 400'000; ++i) good += "front " + QByteArray::number(i) + ",back " + QByteArray::number(i * 7) + '\n';
    // The byte 0xFF cannot occur in UTF-8. Placed at the very end, it is met only after the rest
    // of the CSV has been read, which gives a failing media entry the longest head start.
    const QByteArray notUtf8 = good + "\xff\n";
    struct Case {
        bool cardsBad;
        bool logsBad;
        QString named;
    };
    // The picture is damaged in every case. The first row has all three entries bad and expects
    // the cards, the second has logs and picture bad and expects the logs, and the third leaves
    // the picture as the only culprit.
    const QList<Case> table = {
        {true, true, package_archive::kCardsCsv},
        {false, true, package_archive::kLogsCsv},
        {false, false, picture},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.named.toStdString());
        const QString archive = dir.filePath(QStringLiteral("p.zip"));
        package_archive::write(archive, {{package_archive::kCardsCsv, {}, c.cardsBad ? notUtf8 : good},
                                         {package_archive::kLogsCsv, {}, c.logsBad ? notUtf8 : good},
                                         {picture, {}, "picture bytes"}});
        QByteArray bytes = readAll(archive);
        ASSERT_EQ(bytes.count("picture bytes"), 1);
        bytes.replace("picture bytes", "picture bytez");
        writeAll(archive, bytes);
        // Which reader fails first depends on how the threads are scheduled, so one pass could
        // give the right name by luck. Repeating it makes a wrong order more likely to show.
        for (int round = 0; round < 5; ++round) {
            const QString unpacked = dir.filePath(QStringLiteral("unpacked%1").arg(round));
            ASSERT_TRUE(QDir().mkpath(unpacked));
            try {
                package_archive::extract(archive, unpacked, {.logs = true, .media = true});
                ADD_FAILURE() << "a damaged archive was accepted";
            } catch (const PackageError& e) {
                EXPECT_TRUE(errorText(e).startsWith(QStringLiteral("The archive entry \"%1\"").arg(c.named)))
                    << errorText(e).toStdString();
            }
            QDir(unpacked).removeRecursively();
        }
    }
}

// Large files are deflated in pieces side by side: around the piece and round boundaries the
// archive still holds one ordinary deflated entry that reads back byte for byte, checksum
// checked, through libzip and through the import's own reader.
TEST(PackageArchive, LargeEntriesDeflatedInPiecesReadBackWhole) {
    QTemporaryDir dir;
    const qint64 piece = qint64(1) << 20;
    // The first two sizes are the constant itself and one byte more. The others are one byte short
    // of 13 pieces and 12345 bytes past 17 pieces, so the last piece is once nearly full and once
    // very short.
    const QList<qint64> sizes = {package_archive::kSideBySideBytes, package_archive::kSideBySideBytes + 1,
                                 13 * piece - 1, 17 * piece + 12'345};
    for (const qint64 size : sizes) {
        SCOPED_TRACE(size);
        // Text with repeats near and far, as a CSV has them.
        QByteArray text;
        text.reserve(size);
        // A fixed seed with unsigned arithmetic, which wraps on overflow, gives the same text on
        // every run.
        quint32 seed = 7;
        while (text.size() < size) {
            seed = seed * 1103515245u + 12345u;
            text += "\"" + QByteArray::number(seed % 100'000, 16).rightJustified(32, '0') + "\",good,2024-03-05T14:07:09.000+01:00," +
                    QByteArray::number(seed % 97) + "\n";
        }
        // The loop stops after the row that reaches the size, so the text may be too long. Cutting
        // it gives the exact boundary size, usually in the middle of a row, which is harmless as
        // nothing here parses the rows.
        text.truncate(size);
        const QString csv = dir.filePath(QStringLiteral("cards.csv"));
        writeAll(csv, text);
        const QString archive = dir.filePath(QStringLiteral("big.zip"));
        QFile::remove(archive);
        // Starts below zero so that a first report of 0 counts as ordered. Equal values in a row
        // are accepted; a step back or a value above 1.0 is not.
        double last = -1;
        bool ordered = true;
        // The cards come from a file on disk and the meta text from memory, so one archive mixes
        // both sources.
        package_archive::write(archive, {{package_archive::kCardsCsv, csv, {}}, {package_archive::kMetaFile, {}, "# cards: 1\n"}},
                               [&](double done) {
                                   ordered = ordered && done >= last && done <= 1.0;
                                   last = done;
                               });
        EXPECT_TRUE(ordered);
        EXPECT_EQ(compressionOf(archive, package_archive::kCardsCsv), ZIP_CM_DEFLATE);

        // ZIP_CHECKCONS makes libzip compare the archive's records with each other when opening,
        // so inconsistent headers around the joined pieces would fail here and not go unnoticed.
        zip_t* za = zip_open(QFile::encodeName(archive).constData(), ZIP_RDONLY | ZIP_CHECKCONS, nullptr);
        ASSERT_NE(za, nullptr);
        zip_stat_t st;
        ASSERT_EQ(zip_stat(za, package_archive::kCardsCsv.toUtf8().constData(), 0, &st), 0);
        EXPECT_EQ(qint64(st.size), size);
        // Joined pieces could be valid and still compress badly. Less than half the size shows
        // that the repeats in the text are still made use of.
        EXPECT_LT(qint64(st.comp_size), size / 2);
        zip_file_t* in = zip_fopen(za, package_archive::kCardsCsv.toUtf8().constData(), 0);
        ASSERT_NE(in, nullptr);
        // One byte more than expected, so an entry that yields too much data shows up as a longer
        // text and is not cut off at the right length.
        QByteArray back(size + 1, Qt::Uninitialized);
        qint64 got = 0;
        // zip_fread returns 0 at the end and a negative value on an error, and the loop stops on
        // both. An early stop is then seen in the comparison with the original text.
        for (zip_int64_t n; (n = zip_fread(in, back.data() + got, zip_uint64_t(back.size() - got))) > 0;) got += n;
        EXPECT_EQ(zip_fclose(in), 0);  // the checksum
        zip_discard(za);
        back.truncate(got);
        EXPECT_TRUE(back == text);

        const QString unpacked = dir.filePath(QStringLiteral("unpacked%1").arg(size));
        ASSERT_TRUE(QDir().mkpath(unpacked));
        // With default options the cards are unpacked, so the same archive now passes through the
        // import's own reader.
        const package_archive::Extracted files = package_archive::extract(archive, unpacked, {});
        EXPECT_TRUE(readAll(files.cardsCsv) == text);
        QDir(unpacked).removeRecursively();
    }
}

// Exports a profile with two groups, logs and media, imports the archive into an empty one and
// expects the same rows and files.
TEST_F(PackageTest, RoundTripCarriesGroupsLogsAndMedia) {
    const QString picture = QStringLiteral("0123456789abcdef0123456789abcdef.png");
    const QString sound = QStringLiteral("fedcba9876543210fedcba9876543210.mp3");
    // The picture has 8 + 5000 bytes and the sound 3 + 3000, together 8011. Divided by 1024 that
    // is 7.82, which the meta line further down shows as 7.8 KB.
    const QByteArray pictureBytes = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(5000, 'p');
    const QByteArray soundBytes = QByteArray("ID3") + QByteArray(3000, 's');
    writeAll(mediaDir() + QLatin1Char('/') + picture, pictureBytes);
    writeAll(mediaDir() + QLatin1Char('/') + sound, soundBytes);
    // No card mentions this file, so it must appear neither in the archive nor in the media count
    // nor in the new profile.
    writeAll(mediaDir() + QStringLiteral("/unused.png"), "not referenced");

    const QStringList spanish = addCards(QStringLiteral("Spanish"), 3, QStringLiteral("hola"),
                                         QStringLiteral("[media:image:%1] and [media:audio:%2]").arg(picture, sound));
    const QStringList german = addCards(QStringLiteral("German"), 2, QStringLiteral("hallo"),
                                        QStringLiteral("again [media:image:%1]").arg(picture));
    addLog(spanish[0], 1'700'000'000'000, 3);
    addLog(spanish[0], 1'700'000'100'000, 1);
    addLog(german[1], 1'700'000'200'000, 0);
    // Takes the group's name through the join and not its id, so the comparison holds even if the
    // new profile numbers its groups differently. Card ids are included, since the logs refer to
    // them.
    const QStringList cardsBefore = rows(QStringLiteral(
        "SELECT c.id, c.front, c.back, g.name, c.reps, c.stability, c.difficulty, c.state, c.next_review, c.lapses "
        "FROM cards c JOIN groups g ON g.id = c.group_id ORDER BY c.id"));
    const QStringList logsBefore = rows(QStringLiteral(
        "SELECT id, card_id, rating, reviewed_at, interval_before, interval_after, duration FROM cardsrecord ORDER BY id"));

    QList<qsizetype> progress;
    QTemporaryDir out;
    // The first argument asks for the review logs. Progress is reported in percent and may repeat
    // a value but not fall, from 0 to 100.
    const auto path = await(PackageService::exportPackage(
        true, {.includeMedia = true, .description = QStringLiteral("trip"),
               .savePath = out.filePath(QStringLiteral("trip.zip")),
               .onProgress = [&](qsizetype done, qsizetype) { progress << done; }}));
    ASSERT_TRUE(path);
    EXPECT_EQ(progress.first(), 0);
    EXPECT_EQ(progress.last(), 100);
    EXPECT_TRUE(std::is_sorted(progress.cbegin(), progress.cend()));
    const auto entries = entriesOf(*path);
    EXPECT_EQ(str(entries.keys()), str({QStringLiteral("cardsrecord.csv"), QStringLiteral("media/") + picture,
                                        QStringLiteral("media/") + sound, QStringLiteral("quibbet.csv"),
                                        QStringLiteral("quibbetmeta.md")}));
    // The picture is mostly one repeated byte and would deflate to very little, so finding it
    // stored shows that the method does not follow from how well the data compresses.
    EXPECT_EQ(compressionOf(*path, QStringLiteral("media/") + picture), ZIP_CM_STORE);
    EXPECT_EQ(compressionOf(*path, QStringLiteral("quibbet.csv")), ZIP_CM_DEFLATE);
    const auto meta = ImportExportService::parseMeta(QString::fromUtf8(entries.value(QStringLiteral("quibbetmeta.md"))));
    EXPECT_EQ(meta.value(QStringLiteral("type")), QStringLiteral("zip"));
    EXPECT_EQ(meta.value(QStringLiteral("cards")), QStringLiteral("5"));
    EXPECT_EQ(meta.value(QStringLiteral("cardsrecord")), QStringLiteral("3"));
    // The picture is used by both groups but counted once, in number and in bytes.
    EXPECT_EQ(meta.value(QStringLiteral("media")).toStdString(), "2(7.8 KB)");  // two distinct references
    EXPECT_EQ(meta.value(QStringLiteral("groups")), DatabaseService::getGroups().join(QLatin1Char(',')));

    // The archive lies in the directory held by "out", which lives until the end of the test, so
    // it outlasts the change of profile.
    startFreshProfile();
    const ImportSummary summary = await(PackageService::importPackage(*path, true, true));
    EXPECT_EQ(summary.added, 5);
    EXPECT_EQ(summary.logsImported, 3);
    EXPECT_EQ(str(rows(QStringLiteral("SELECT c.id, c.front, c.back, g.name, c.reps, c.stability, c.difficulty, c.state, "
                                      "c.next_review, c.lapses FROM cards c JOIN groups g ON g.id = c.group_id ORDER BY c.id"))),
              str(cardsBefore));
    EXPECT_EQ(str(rows(QStringLiteral("SELECT id, card_id, rating, reviewed_at, interval_before, interval_after, duration "
                                      "FROM cardsrecord ORDER BY id"))),
              str(logsBefore));
    EXPECT_EQ(readAll(mediaDir() + QLatin1Char('/') + picture), pictureBytes);
    EXPECT_EQ(readAll(mediaDir() + QLatin1Char('/') + sound), soundBytes);
    EXPECT_FALSE(QFile::exists(mediaDir() + QStringLiteral("/unused.png")));
    // Owner-only files of their own, whether linked in from the unpacked copy or copied.
    for (const QString& name : {picture, sound}) {
        // lstat does not follow links, so a symbolic link in place of the file would fail the
        // regular file check.
        struct stat info {};
        ASSERT_EQ(::lstat(QFile::encodeName(mediaDir() + QLatin1Char('/') + name).constData(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, mode_t(S_IRUSR | S_IWUSR));
        // A hard link made from the unpacked copy counts as a second name until that copy is
        // removed. A count of 1 shows that the temporary name is gone and the file belongs to the
        // media directory alone.
        EXPECT_EQ(info.st_nlink, nlink_t(1));
    }
    EXPECT_EQ(QDir(mediaDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 2);
    EXPECT_EQ(rows(QStringLiteral("SELECT count(*) AS n FROM cards WHERE synced != 0")), QStringList{"n=0"});
    EXPECT_EQ(rows(QStringLiteral("SELECT count(*) AS n FROM cardsrecord WHERE synced != 0")), QStringList{"n=0"});
    EXPECT_EQ(rows(QStringLiteral("SELECT count(*) AS n FROM groups WHERE synced != 0")), QStringList{"n=0"});
    EXPECT_TRUE(QDir(home.tempPath()).entryList({QStringLiteral("qbs_import_*")}, QDir::AllEntries).isEmpty());
}

// Each refused whole with a message naming the problem: nothing in the profile, its media or
// anywhere under HOME changes, and no temporary directory stays.
TEST_F(PackageTest, HostileArchivesAreRefusedWhole) {
    const QStringList ids = addCards(QStringLiteral("Mine"), 3, QStringLiteral("mine"));
    addLog(ids[0], 1'700'000'000'000);
    writeAll(mediaDir() + QStringLiteral("/x"), "mine");
    await(DatabaseService::setSetting(QStringLiteral("some_setting"), QStringLiteral("kept")));
    // Taken once, before the first archive. What any archive leaves behind would therefore show in
    // its own round and in the rounds after it.
    const QStringList before = picture();
    const QStringList filesBefore = filesUnderHome();

    // Pairs each prepared archive with a part of the message it must cause. For lying.zip only the
    // entry's name is required, not the reason.
    const QList<QPair<QString, QString>> table = {
        {"dotdot.zip", "\"../evil\" leads outside the archive"},
        {"absolute.zip", "\"/etc/x\" is an absolute path"},
        {"drive.zip", "\"C:\\x\" holds a backslash"},
        {"media_dotdot.zip", "\"media/../../x\" leads outside the archive"},
        {"symlink.zip", "\"media/link.png\" is a link or another special file"},
        {"duplicate.zip", "\"quibbet.csv\" appears twice"},
        {"case.zip", "\"Quibbet.csv\" differs from another entry only in case"},
        {"bomb.zip", "\"media/zeros.png\" unpacks to more than 100 times"},
        {"lying.zip", "\"quibbet.csv\""},
        {"encrypted.zip", "\"quibbet.csv\" is encrypted"},
        {"truncated.zip", "The file is not a ZIP archive"},
        {"text.zip", "The file is not a ZIP archive"},
    };
    for (const auto& [file, message] : table) {
        SCOPED_TRACE(file.toStdString());
        const QString copy = home.path() + QStringLiteral("/incoming/") + file;
        QDir().mkpath(home.path() + QStringLiteral("/incoming"));
        // QFile::copy does not overwrite and fails if the target exists.
        QFile::remove(copy);
        ASSERT_TRUE(QFile::copy(kFixtures + file, copy));
        const QString error = failureOf(PackageService::importPackage(copy, true, true));
        EXPECT_TRUE(error.contains(message)) << error.toStdString();
        EXPECT_EQ(str(picture()), str(before));
        QStringList files = filesUnderHome();
        // The incoming copy was put under HOME by the test itself, so it is left out before
        // comparing with the earlier listing.
        files.removeIf([](const QString& path) { return path.startsWith(QStringLiteral("/incoming/")); });
        EXPECT_EQ(str(files), str(filesBefore));
        EXPECT_TRUE(QDir(home.tempPath()).entryList({QStringLiteral("qbs_import_*")}, QDir::AllEntries).isEmpty());
        // An entry named "../evil" would land beside or above the temporary directory, depending
        // on the directory it was resolved against, so both places are checked.
        EXPECT_FALSE(QFile::exists(home.tempPath() + QStringLiteral("/evil")));
        EXPECT_FALSE(QFile::exists(QDir(home.tempPath()).absoluteFilePath(QStringLiteral("../evil"))));
    }
}

// Imports two pictures into a profile where both names are already taken, one by a dangling link
// and one by a file, and expects both to stay as they were.
TEST_F(PackageTest, MediaNeverReplaceOrFollowWhatIsThere) {
    const QString name = QStringLiteral("0123456789abcdef0123456789abcdef.png");
    const QString other = QStringLiteral("11111111111111111111111111111111.png");
    writeAll(mediaDir() + QLatin1Char('/') + name, "picture");
    writeAll(mediaDir() + QLatin1Char('/') + other, "the other picture");
    addCards(QStringLiteral("Pics"), 1, QStringLiteral("pic"), QStringLiteral("[media:image:%1] [media:image:%2]").arg(name, other));
    QTemporaryDir out;
    const auto path = await(PackageService::exportPackage(
        false, {.includeMedia = true, .savePath = out.filePath(QStringLiteral("p.zip"))}));
    ASSERT_TRUE(path);

    startFreshProfile();
    // A dangling link named like one entry, and a file of the other entry's name.
    const QString target = home.path() + QStringLiteral("/outside-target");
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(mediaDir() + QLatin1Char('/') + name).constData()), 0);
    writeAll(mediaDir() + QLatin1Char('/') + other, "already here");
    await(PackageService::importPackage(*path, false, true));
    // Had the import opened the link for writing, the picture would now be at the target. The next
    // check shows that the link was not swapped for a file either.
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_EQ(QFileInfo(mediaDir() + QLatin1Char('/') + name).symLinkTarget(), target);
    EXPECT_EQ(readAll(mediaDir() + QLatin1Char('/') + other), QByteArray("already here"));
    // Qt lists a broken link only with QDir::System. Without that flag the dangling link would be
    // left out and the count would be 1.
    EXPECT_EQ(QDir(mediaDir()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot).size(), 2);
}

// Unpacked on another file system than the media directory, the media are copied: the same
// owner-only files, and nothing left in either place.
TEST_F(PackageTest, MediaUnpackedOnAnotherFileSystemAreCopied) {
    struct stat shm {};
    struct stat media {};
    // The order matters: the device numbers are compared only once both stat calls have succeeded.
    // Equal numbers mean one file system, where this test would not reach the copying path.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(QFile::encodeName(mediaDir()).constData(), &media) != 0 ||
        shm.st_dev == media.st_dev || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second writable file system at /dev/shm";
    }
    const QString name = QStringLiteral("0123456789abcdef0123456789abcdef.png");
    const QByteArray bytes = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(3000, 'q');
    writeAll(mediaDir() + QLatin1Char('/') + name, bytes);
    addCards(QStringLiteral("Pics"), 1, QStringLiteral("pic"), QStringLiteral("[media:image:%1]").arg(name));
    QTemporaryDir out;
    const auto path = await(PackageService::exportPackage(
        false, {.includeMedia = true, .savePath = out.filePath(QStringLiteral("p.zip"))}));
    ASSERT_TRUE(path);

    startFreshProfile();
    QTemporaryDir elsewhere(QStringLiteral("/dev/shm/quibbet-test-XXXXXX"));
    ASSERT_TRUE(elsewhere.isValid());
    // qgetenv returns an empty array both for an unset variable and for an empty one, so the two
    // are told apart here and restored differently below.
    const std::optional<QByteArray> tmpdir =
        qEnvironmentVariableIsSet("TMPDIR") ? std::optional<QByteArray>(qgetenv("TMPDIR")) : std::nullopt;
    // Qt takes its temporary path from TMPDIR, so the import now unpacks on the other file system,
    // from which a hard link into the media directory is impossible. The setting holds for the
    // whole process and is put back right after the import.
    qputenv("TMPDIR", QFile::encodeName(elsewhere.path()));
    const ImportSummary summary = await(PackageService::importPackage(*path, false, true));
    if (tmpdir) {
        qputenv("TMPDIR", *tmpdir);
    } else {
        qunsetenv("TMPDIR");
    }
    EXPECT_EQ(summary.added, 1);
    const QString file = mediaDir() + QLatin1Char('/') + name;
    EXPECT_EQ(readAll(file), bytes);
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(file).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode_t(S_IRUSR | S_IWUSR));
    EXPECT_EQ(QDir(mediaDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 1);
    EXPECT_TRUE(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

// Goes through archives that cannot be imported and then through odd ones that can. The failing
// ones come first, so that an empty card table proves that none of them added anything.
TEST_F(PackageTest, ImportFailuresAreErrors) {
    QTemporaryDir dir;
    // Writes an archive of the given entries into the test's directory and returns its path, ready
    // to be passed to the import.
    const auto makeZip = [&](const QString& file, const QList<package_archive::WriteEntry>& entries) {
        const QString path = dir.filePath(file);
        package_archive::write(path, entries);
        return path;
    };
    const QByteArray cards = "front,back,group\nq1,a1,G\nq2,a2,G\n";
    EXPECT_TRUE(failureOf(PackageService::importPackage(dir.filePath(QStringLiteral("missing.zip")), true, true))
                    .contains(QStringLiteral("does not exist")));
    // The cards file counts only at the top of the archive; the same name inside a directory is
    // not picked up.
    const QString nested = makeZip(QStringLiteral("nested.zip"), {{QStringLiteral("deep/quibbet.csv"), {}, cards}});
    EXPECT_TRUE(failureOf(PackageService::importPackage(nested, true, true)).contains(QStringLiteral("no cards file")));
    // The byte 0xE9 is an accented e in Latin-1. In UTF-8 it opens a sequence of three bytes, and
    // the comma after it cannot continue one, so the text is invalid.
    const QString notUtf8 = makeZip(QStringLiteral("latin1.zip"), {{QStringLiteral("quibbet.csv"), {}, "front,back\ncaf\xe9,x\n"}});
    EXPECT_TRUE(failureOf(PackageService::importPackage(notUtf8, true, true)).contains(QStringLiteral("not UTF-8")));
    EXPECT_EQ(await(DatabaseService::getAllCards()).size(), 0);

    // cards.csv is taken when quibbet.csv is missing, and quibbet.csv wins when both exist.
    const QString alt = makeZip(QStringLiteral("alt.zip"), {{QStringLiteral("cards.csv"), {}, cards}});
    EXPECT_EQ(await(PackageService::importPackage(alt, false, false)).added, 2);
    // Both files hold one row, so the count alone could not tell which was read; the group B
    // exists only in quibbet.csv. That file is also written second, so being first in the archive
    // does not decide.
    const QString both = makeZip(QStringLiteral("both.zip"), {{QStringLiteral("cards.csv"), {}, "front,back,group\nz,z,G\n"},
                                                               {QStringLiteral("quibbet.csv"), {}, "front,back,group\nb1,b,B\n"}});
    EXPECT_EQ(await(PackageService::importPackage(both, false, false)).added, 1);
    EXPECT_TRUE(DatabaseService::getGroups().contains(QStringLiteral("B")));
    // A cards file without rows is no failure.
    const QString empty = makeZip(QStringLiteral("empty.zip"), {{QStringLiteral("quibbet.csv"), {}, "front,back,group\n"}});
    // Logs and media are asked for although the archive has neither, and the result is still an
    // empty summary and not an error.
    EXPECT_EQ(await(PackageService::importPackage(empty, true, true)), ImportSummary{});
}

// Imports a package back into the profile it came from, so its cards are duplicates and the
// question is asked. Without an answer neither cards nor logs nor media may be added.
TEST_F(PackageTest, RefusedDuplicateQuestionEndsAfterTheCards) {
    const QStringList ids = addCards(QStringLiteral("Dup"), 2, QStringLiteral("dup"), QStringLiteral("[media:image:aaaa.png]"));
    writeAll(mediaDir() + QStringLiteral("/aaaa.png"), "png");
    addLog(ids[0], 1'700'000'000'000);
    QTemporaryDir out;
    const auto path = await(PackageService::exportPackage(
        true, {.includeMedia = true, .savePath = out.filePath(QStringLiteral("d.zip"))}));
    ASSERT_TRUE(path);
    // Prepares the profile so that any change would show: no logs are left, and cards and groups
    // are marked as synced, so that a card written by the import with synced = 0 would stand out.
    onDb([](SqliteDatabase& db) {
        db.exec(QStringLiteral("DELETE FROM cardsrecord; UPDATE cards SET synced = 1; UPDATE groups SET synced = 1;"));
        return true;
    });
    // Removed so that the picture could only return through the import.
    QFile::remove(mediaDir() + QStringLiteral("/aaaa.png"));
    const ImportSummary summary =
        await(PackageService::importPackage(*path, true, true, {.selectedGroups = {}, .onConflictCheck = refuse}));
    EXPECT_EQ(summary.logsImported, 0);
    EXPECT_EQ(rows(QStringLiteral("SELECT count(*) AS n FROM cardsrecord")), QStringList{"n=0"});
    EXPECT_EQ(rows(QStringLiteral("SELECT count(*) AS n FROM cards WHERE synced = 0")), QStringList{"n=0"});
    EXPECT_FALSE(QFile::exists(mediaDir() + QStringLiteral("/aaaa.png")));
}

// Covers which cards an export takes, how the file is named and which entries it holds. Only group
// A has logs, and the group Empty has no cards.
TEST_F(PackageTest, ExportChoosesCardsNamesAndEntries) {
    const QStringList a = addCards(QStringLiteral("A"), 2, QStringLiteral("a"));
    addCards(QStringLiteral("B:1"), 1, QStringLiteral("b"));
    addCards(QStringLiteral("Empty"), 0, QStringLiteral("e"));
    addLog(a[0], 1'700'000'000'000);
    addLog(a[1], 1'700'000'000'001);

    // With no card to export the result is empty. This runs before any other export, so the
    // directory must still hold no file at all.
    EXPECT_FALSE(await(PackageService::exportPackage(true, {.groupIds = QStringList{QStringLiteral("Empty")}})));
    const QString exports = home.path() + QStringLiteral("/.local/share/app.quibbet/exports");
    EXPECT_TRUE(QDir(exports).entryList(QDir::Files).isEmpty());

    // The groups are given by name. In the file name they are joined by underscores and the colon
    // is replaced by one too, so A and B:1 become "A_B_1".
    const auto named = await(PackageService::exportPackage(true, {.groupIds = QStringList{QStringLiteral("A"), QStringLiteral("B:1")}}));
    ASSERT_TRUE(named);
    EXPECT_TRUE(QFileInfo(*named).fileName().startsWith(QStringLiteral("quibbet_group_A_B_1_"))) << named->toStdString();
    EXPECT_TRUE(named->endsWith(QStringLiteral(".zip")));
    // Group A does have logs, but they are not asked for, so their CSV is absent and the meta
    // count is 0.
    const auto all = await(PackageService::exportPackage(false, {}));
    ASSERT_TRUE(all);
    EXPECT_TRUE(QFileInfo(*all).fileName().startsWith(QStringLiteral("quibbet_group_all_")));
    EXPECT_FALSE(entriesOf(*all).contains(QStringLiteral("cardsrecord.csv")));
    const auto meta = ImportExportService::parseMeta(QString::fromUtf8(entriesOf(*all).value(QStringLiteral("quibbetmeta.md"))));
    EXPECT_EQ(meta.value(QStringLiteral("cardsrecord")), QStringLiteral("0"));
    EXPECT_EQ(meta.value(QStringLiteral("media")), QStringLiteral("0(0 B)"));

    // Here the logs are asked for, yet none belongs to the chosen card, and an empty log CSV is
    // not added to the archive.
    const auto onlyB = await(PackageService::exportPackage(true, {.groupIds = QStringList{QStringLiteral("B:1")}}));
    ASSERT_TRUE(onlyB);
    const auto entries = entriesOf(*onlyB);
    EXPECT_FALSE(entries.contains(QStringLiteral("cardsrecord.csv")));
    const auto bMeta = ImportExportService::parseMeta(QString::fromUtf8(entries.value(QStringLiteral("quibbetmeta.md"))));
    EXPECT_EQ(bMeta.value(QStringLiteral("cards")), QStringLiteral("1"));
    // The meta line lists the groups of the whole profile, not just the exported one, while the
    // card count covers only the exported cards.
    EXPECT_EQ(bMeta.value(QStringLiteral("groups")).split(QLatin1Char(',')).size(), 4);  // Default, A, B:1, Empty
    // Only the archive stays: the intermediate CSV files are gone.
    const QString appDir = home.path() + QStringLiteral("/.local/share/app.quibbet");
    EXPECT_TRUE(QDir(appDir).entryList({QStringLiteral("*.csv")}, QDir::Files).isEmpty());
}

// The archive holds two groups with one log each. Choosing one group on import must bring in its
// card and that card's log and leave the other log out.
TEST_F(PackageTest, SelectedGroupGetsTheLogsOfItsCards) {
    const QStringList a = addCards(QStringLiteral("A"), 1, QStringLiteral("a"));
    const QStringList b = addCards(QStringLiteral("B"), 1, QStringLiteral("b"));
    addLog(a[0], 1'700'000'000'000);
    addLog(b[0], 1'700'000'000'001);
    QTemporaryDir out;
    const auto path = await(PackageService::exportPackage(true, {.savePath = out.filePath(QStringLiteral("s.zip"))}));
    ASSERT_TRUE(path);
    startFreshProfile();
    // The group was exported as "A" and is chosen as " a ", so spaces around the name and letter
    // case do not matter in the match.
    const ImportSummary summary =
        await(PackageService::importPackage(*path, true, false, {.selectedGroups = QStringList{QStringLiteral(" a ")}}));
    EXPECT_EQ(summary.added, 1);
    EXPECT_EQ(summary.logsImported, 1);
    // The log refers to the id the card had before the export, so card ids have to survive the
    // import.
    EXPECT_EQ(rows(QStringLiteral("SELECT card_id FROM cardsrecord")), QStringList{QStringLiteral("card_id=") + a[0]});
}
