/*
 * Gives package tests a profile on disk that they can fill, close, reopen or replace, and ways to
 * compare its state before and after an operation. The fixture opens the database and the media
 * service together for one fixed uid, and its helpers wait for each asynchronous call, so tests
 * read as plain sequential code. The free functions read an archive back and turn a task's failure
 * into text.
 */
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QStringList>

#include <zip.h>

#include "exchange/text_service.h"
#include "models/review_log.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/global_config_service.h"
#include "storage/media_service.h"
#include "storage/sqlite_database.h"
#include "support/async.h"
#include "support/files.h"
#include "support/temp_home.h"

// The entries of an archive by name, with their bytes.
inline QMap<QString, QByteArray> entriesOf(const QString& path) {
    // Keyed and sorted by name, so the order of entries in the archive is lost; of two entries
    // with one name the later wins.
    QMap<QString, QByteArray> out;
    int code = 0;
    zip_t* za = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code);
    // An ASSERT can't be used in a function that returns a value, so the failure is recorded here
    // and the next line leaves with an empty map.
    EXPECT_NE(za, nullptr) << path.toStdString();
    if (!za) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, zip_uint64_t(i), 0, &st);
        QByteArray bytes(qsizetype(st.size), Qt::Uninitialized);
        zip_file_t* file = zip_fopen_index(za, zip_uint64_t(i), 0);
        zip_fread(file, bytes.data(), st.size);
        zip_fclose(file);
        out.insert(QString::fromUtf8(st.name), bytes);
    }
    // Frees the handle without writing anything back to the archive.
    zip_discard(za);
    return out;
}

// The lines of a list, for readable failures.
inline std::string str(const QStringList& list) { return list.join(QLatin1Char('\n')).toStdString(); }

// The text of the failure a task ends with; empty when it succeeds.
template <typename T>
QString failureOf(QCoro::Task<T> task) {
    try {
        test_support::await(std::move(task), 120000);
    } catch (const std::exception& e) {
        // Only exceptions derived from std::exception become text; others pass through to the
        // test.
        return errorText(e);
    }
    return {};
}

// A guest profile in a temporary HOME with helpers to fill it and to take a picture of
// everything an import or restore could change.
class PackageTest : public ::testing::Test {
public:
    void SetUp() override { open(); }
    void TearDown() override {
        // Runs while home still exists, since members are destroyed only after TearDown.
        test_support::await(DatabaseService::close());
        MediaService::instance().resetForTesting();
    }

    void open() {
        test_support::await(DatabaseService::init(QStringLiteral("00000000")));
        test_support::await(MediaService::instance().init(QStringLiteral("00000000")));
    }

    // Drops what the services hold in memory and reads the same files again, to check what really
    // reached the disk.
    void reopen() {
        test_support::await(DatabaseService::close());
        MediaService::instance().resetForTesting();
        open();
    }

    // Spelled out by hand, so it must agree with the uid that open() passes to the services.
    QString profileDir() const { return home.path() + QStringLiteral("/.local/share/app.quibbet/00000000"); }
    QString dbPath() const { return profileDir() + QStringLiteral("/quibbet.db"); }
    QString mediaDir() {
        return *test_support::await(MediaService::instance().getMediaDirectory());
    }

    // Closes the profile and moves its directory away, so the next open starts empty.
    void startFreshProfile() {
        // The database must be closed before the move, or its connection would go on using the
        // moved file.
        test_support::await(DatabaseService::close());
        MediaService::instance().resetForTesting();
        // Fails if the ".old" directory already exists, so this works once per test. A failure
        // returns from this helper only and leaves the profile closed.
        ASSERT_TRUE(QDir().rename(profileDir(), profileDir() + QStringLiteral(".old")));
        open();
    }

    QString group(const QString& name) { return test_support::await(DatabaseService::getOrCreateGroupByName(name)); }

    // `count` cards in the group; fronts are "<prefix> <n>".
    QStringList addCards(const QString& groupName, int count, const QString& prefix, const QString& back = QStringLiteral("b")) {
        const QString groupId = group(groupName);
        QList<FlashCard> cards;
        QStringList ids;
        for (int i = 0; i < count; ++i) {
            // The values vary with the index so that mixed-up cards show: card 7 gets reps 2,
            // stability 8.5 and state 1.
            FlashCard card({.front = QStringLiteral("%1 %2").arg(prefix).arg(i), .back = back, .groupId = groupId,
                            .reps = i % 5, .stability = 1.5 + i, .difficulty = 4.25, .state = i % 3});
            // Ids keep the order of creation: ids[i] belongs to the card with front "<prefix> i".
            ids << card.id();
            cards << card;
        }
        test_support::await(DatabaseService::addCardsBulk(cards), 120000);
        return ids;
    }

    void addLog(const QString& cardId, qint64 at, qint64 rating = 2) {
        test_support::await(DatabaseService::addReviewLog(ReviewLog({.cardId = cardId, .rating = rating, .reviewedAt = at,
                                                                     .intervalBefore = 1, .intervalAfter = 3,
                                                                     .duration = 7, .isNewCard = false})));
    }

    template <typename F>
    auto onDb(F job) {
        return test_support::await(DatabaseService::run(std::move(job)));
    }

    QStringList rows(const QString& sql) {
        return onDb([sql](SqliteDatabase& db) {
            QStringList out;
            for (const QVariantMap& row : db.query(sql)) {
                QStringList cells;
                // A QVariantMap runs in key order, so cells are sorted by column name and not as
                // selected: id 1 with front x gives "front=x|id=1". A NULL and an empty text look
                // the same.
                for (auto it = row.cbegin(); it != row.cend(); ++it) cells << it.key() + QLatin1Char('=') + it.value().toString();
                out << cells.join(QLatin1Char('|'));
            }
            return out;
        });
    }

    // Cards, logs, groups and settings as stored, plus the media directory's entries.
    QStringList picture() {
        QStringList out;
        // The fixed order in each query lets two pictures be compared line by line.
        out << rows(QStringLiteral("SELECT * FROM cards ORDER BY id"));
        out << rows(QStringLiteral("SELECT * FROM cardsrecord ORDER BY id"));
        out << rows(QStringLiteral("SELECT * FROM groups ORDER BY id"));
        out << rows(QStringLiteral("SELECT * FROM settings ORDER BY key"));
        out << QStringLiteral("cache %1 cards, groups %2")
                   .arg(test_support::await(DatabaseService::getAllCards()).size())
                   .arg(DatabaseService::getGroups().join(QLatin1Char(',')));
        // Looks at the top level only. System and Hidden bring in broken links and dot files,
        // which would otherwise go unnoticed.
        QDirIterator it(mediaDir(), QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            const QString path = it.next();
            out << QStringLiteral("media %1 %2 %3").arg(it.fileName()).arg(it.fileInfo().size()).arg(it.fileInfo().symLinkTarget());
        }
        return out;
    }

    // Every file under HOME but the profile database's own files.
    QStringList filesUnderHome() const {
        QStringList out;
        QDirIterator it(home.path(), QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // Matching part of the path also leaves out SQLite's side files, such as
            // quibbet.db-wal.
            if (!path.contains(QStringLiteral("/quibbet.db"))) out << path.mid(home.path().size());
        }
        // The iterator promises no order, so sorting makes two lists comparable.
        out.sort();
        return out;
    }

    // Constructed with the fixture, so it is in place before SetUp opens the profile.
    TempHome home;
};
