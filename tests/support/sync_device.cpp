// A headless device of one cloud user for the tests: it opens the profile under HOME, carries
// out the given steps in order and prints the profile as JSON at the end.
//
//   sync_device --url URL --token TOKEN --user UID [--clock MS] STEP...
//
// Steps: add-group NAME | delete-group NAME | rename-group OLD NEW | add-card ID FRONT BACK GROUP
//        | edit-card ID BACK | bulk N | init-settings (the defaults a profile's first load writes)
//        | rate ID RATING | delete-card ID | set-setting KEY JSON | clock MS | sync | download MEDIA-NAME
//        | save-image FILE | save-audio FILE (stored as the editor stores a picked file)
//        | backup
// Exit status 0 when every step succeeded, 1 with the failure on stderr otherwise.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <optional>

#include "models/flash_card.h"
#include "models/review_log.h"
#include "services/app_settings_service.h"
#include "services/auth_service.h"
#include "storage/database_service.h"
#include "storage/media_service.h"
#include "sync/sync_service.h"
#include "utils/api_client_factory.h"
#include "utils/clock.h"
#include "utils/errors.h"
#include "utils/openssl_exit.h"

namespace {

// The time the clock hook reports, in milliseconds. The hook reads it afresh on each call, so a
// clock step moves time for whatever runs after it.
qint64 s_clockMs = 0;

// Walks through the cache for the card. The reference may go stale once the cache changes, so
// callers copy the card before they await a write. An unknown id throws, which ends the run with
// status 1.
const FlashCard& cachedCard(const QString& id) {
    for (const FlashCard& card : DatabaseService::cardsCache()) {
        if (card.id() == id) return card;
    }
    throw ArgumentError(QStringLiteral("No card ") + id);
}

// The part of the output that needs no await: the cached cards and the group names the service
// reports. Deleted cards still in the cache are printed with their mark, not skipped.
QJsonObject profileJson() {
    QJsonObject out;
    QJsonArray cards;
    for (const FlashCard& card : DatabaseService::cardsCache()) {
        cards.append(QJsonObject{{"id", card.id()},
                                 {"front", card.front()},
                                 {"back", card.back()},
                                 {"group", card.group()},
                                 {"reps", card.reps()},
                                 {"updated_at", double(card.updatedAt())},
                                 {"deleted", card.deletedAt().has_value()},
                                 {"synced", card.synced()}});
    }
    out.insert("cards", cards);
    out.insert("groups", QJsonArray::fromStringList(DatabaseService::getGroups()));
    return out;
}

// Adds the stored rows to the cache's view, so that a test can compare the two. They are read in
// one callback handed to the database service, come back as one object and are merged under their
// final names.
QCoro::Task<QJsonObject> tables() {
    QJsonObject out = profileJson();
    const auto logs = co_await DatabaseService::run([](SqliteDatabase& db) {
        QJsonArray rows;
        db.forEach(QStringLiteral("SELECT id, card_id, synced, ranked FROM cardsrecord ORDER BY rowid"), {},
                   [&rows](const SqliteStatement& row) {
                       rows.append(QJsonObject{{"id", row.text(0)},
                                               {"card_id", row.text(1)},
                                               {"synced", row.int64(2) == 1},
                                               {"ranked", row.int64(3) == 1}});
                   });
        QJsonObject settings;
        // Values are printed as the stored text, not parsed as JSON.
        db.forEach(QStringLiteral("SELECT key, value FROM settings ORDER BY key"), {},
                   [&settings](const SqliteStatement& row) { settings.insert(row.text(0), row.text(1)); });
        QJsonArray groupRows;
        // Rows of deleted groups are kept; IS NOT NULL yields 1 or 0, which turns the time of
        // deletion into a flag.
        db.forEach(QStringLiteral("SELECT id, name, deleted_at IS NOT NULL, synced FROM groups ORDER BY id"),
                   {}, [&groupRows](const SqliteStatement& row) {
                       groupRows.append(QJsonObject{{"id", row.text(0)},
                                                    {"name", row.text(1)},
                                                    {"deleted", row.int64(2) == 1},
                                                    {"synced", row.int64(3) == 1}});
                   });
        QJsonArray notifications;
        db.forEach(QStringLiteral("SELECT id, title FROM notifications ORDER BY id"), {},
                   [&notifications](const SqliteStatement& row) {
                       notifications.append(QJsonObject{{"id", row.int64(0)}, {"title", row.text(1)}});
                   });
        // SQLite's integrity check answers "ok" for a sound database, so damage shows in the same
        // output.
        return QJsonObject{{"logs", rows},
                           {"group_rows", groupRows},
                           {"notifications", notifications},
                           {"settings", settings},
                           {"integrity", db.scalar(QStringLiteral("PRAGMA integrity_check")).toString()}};
    });
    // The media directory's files with the MD5 of their bytes.
    QJsonObject media;
    // Without a media directory the object stays empty but is still printed. Hidden files are
    // included, unreadable ones left out.
    if (const std::optional<QString> directory = co_await MediaService::instance().getMediaDirectory()) {
        for (const QFileInfo& info : QDir(*directory).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name)) {
            QFile file(info.filePath());
            if (!file.open(QIODevice::ReadOnly)) continue;
            media.insert(info.fileName(), QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5).toHex()));
        }
    }
    out.insert("media", media);
    out.insert("logs", logs.value("logs"));
    out.insert("settings", logs.value("settings"));
    out.insert("notifications", logs.value("notifications"));
    out.insert("group_rows", logs.value("group_rows"));
    out.insert("integrity", logs.value("integrity"));
    co_return out;
}

// Takes the words by value, because the coroutine uses them up across its awaits and needs its own
// copy. Each step is awaited before the next is read; an error skips the rest, while earlier steps
// stay done.
QCoro::Task<void> runSteps(QStringList args) {
    while (!args.isEmpty()) {
        const QString step = args.takeFirst();
        // Takes the step's next word. When the list ends after "rename-group A", the first call
        // gives "A" and the second throws "Missing argument of rename-group".
        const auto next = [&args, &step] {
            if (args.isEmpty()) throw ArgumentError(QStringLiteral("Missing argument of ") + step);
            return args.takeFirst();
        };
        if (step == "add-group") {
            co_await DatabaseService::addGroup(next());
        } else if (step == "delete-group") {
            co_await DatabaseService::deleteGroupCompletely(next());
        } else if (step == "rename-group") {
            // Read in a statement of its own: C++ leaves the evaluation order of arguments open,
            // so two next() calls in one argument list could swap the names.
            const QString from = next();
            co_await DatabaseService::renameGroup(from, next());
        } else if (step == "init-settings") {
            co_await AppSettingsService::init(true, AuthService::userId());
        } else if (step == "add-card") {
            const QString id = next();
            const QString front = next();
            const QString back = next();
            const QString group = next();
            // A group name without an id puts the card in the default group instead of failing.
            const QString groupId = DatabaseService::getGroupUuid(group).value_or(QString(kDefaultGroupId));
            co_await DatabaseService::addCard(FlashCard({.id = id, .front = front, .back = back, .groupId = groupId}));
        } else if (step == "edit-card") {
            const QString id = next();
            const QString back = next();
            co_await DatabaseService::updateCard(cachedCard(id).copyWith({.back = back}));
        } else if (step == "rate") {
            const QString id = next();
            const qint64 rating = next().toLongLong();
            // A copy, because the card as it was before the rating is passed along with the new
            // card and the log. With reps 0 the log is marked as a new card and reps becomes 1; a
            // second rating is not marked and makes it 2.
            const FlashCard card = cachedCard(id);
            const ReviewLog log({.cardId = id, .rating = rating, .reviewedAt = Clock::nowMs(), .intervalBefore = 0,
                                 .intervalAfter = 1, .duration = 5, .isNewCard = card.reps() == 0});
            co_await DatabaseService::storeReviewOutcome(card.copyWith({.reps = card.reps() + 1}), log, card);
        } else if (step == "bulk") {
            // n cards "b0".. with one review log each.
            const int n = next().toInt();
            // Ids come from the counter alone: 2 gives cards b0 and b1 with logs b0-l and b1-l,
            // and a repeated step names the same ones. A word that is no number counts as 0 and
            // gives empty lists.
            QList<FlashCard> cards;
            QList<ReviewLog> logs;
            for (int i = 0; i < n; ++i) {
                const QString id = QStringLiteral("b%1").arg(i);
                cards.append(FlashCard({.id = id, .front = id, .back = QStringLiteral("back"), .groupId = QString(kDefaultGroupId)}));
                logs.append(ReviewLog({.id = id + QStringLiteral("-l"), .cardId = id, .rating = 2, .reviewedAt = Clock::nowMs(),
                                       .intervalBefore = 0, .intervalAfter = 1, .duration = 5, .isNewCard = true}));
            }
            co_await DatabaseService::bulkUpsertCards(cards);
            co_await DatabaseService::bulkUpsertLogs(logs);
        } else if (step == "delete-card") {
            co_await DatabaseService::deleteCard(next());
        } else if (step == "set-setting") {
            // KEY JSON: the value as JSON text ("\"07:30\"", "true", "[1,2]").
            const QString key = next();
            // The parser takes only an array or object at the top, so the value is wrapped in
            // brackets. [1,2] becomes [[1,2]] and passes as one value; 1,2 gives two elements and
            // an empty word none, and both are refused.
            const QJsonDocument value = QJsonDocument::fromJson("[" + next().toUtf8() + "]");
            if (!value.isArray() || value.array().size() != 1) throw ArgumentError(QStringLiteral("Bad value of ") + key);
            co_await DatabaseService::setSetting(key, value.array().at(0).toVariant());
        } else if (step == "clock") {
            s_clockMs = next().toLongLong();
        } else if (step == "sync") {
            co_await SyncService::instance().requestSync(SyncReason::manual);
        } else if (step == "backup") {
            // A false result becomes an error, here and in the media steps below, so that the exit
            // status shows it.
            if (!co_await SyncService::instance().exportAndUploadBackup()) throw StateError(QStringLiteral("Backup failed"));
        } else if (step == "download") {
            const QString name = next();
            if (!co_await MediaService::instance().downloadFromCloud(name)) throw StateError(QStringLiteral("No download of ") + name);
        } else if (step == "save-image" || step == "save-audio") {
            const QString path = next();
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) throw FileSystemError(QStringLiteral("Cannot read ") + path);
            const QByteArray bytes = file.readAll();
            const QString extension = QFileInfo(path).suffix();
            const std::optional<QString> ref = step == "save-image" ? co_await MediaService::instance().saveImage(bytes, extension)
                                                                    : co_await MediaService::instance().saveAudio(bytes, extension);
            if (!ref) throw StateError(QStringLiteral("Not stored: ") + path);
        } else {
            throw ArgumentError(QStringLiteral("Unknown step ") + step);
        }
    }
}

QCoro::Task<int> device(QStringList args) {
    QString url, token, user;
    // Options come in pairs before the first step. The loop ends at the first word without "--",
    // and an unknown option is dropped together with its value.
    while (args.size() >= 2 && args.first().startsWith("--")) {
        const QString option = args.takeFirst();
        const QString value = args.takeFirst();
        if (option == "--url") url = value;
        else if (option == "--token") token = value;
        else if (option == "--user") user = value;
        else if (option == "--clock") s_clockMs = value.toLongLong();
    }
    // Installed before the database opens, so that opening it already sees the test's time.
    // Without a start time above 0 the program's own clock stays in use.
    if (s_clockMs > 0) Clock::setForTesting([] { return s_clockMs; });
    ApiClientFactory::setBaseUrlForTesting(QUrl(url));
    AuthService::setSessionToken(token);
    AuthService::setUser(user);
    int status = 0;
    try {
        co_await DatabaseService::init(user);
        co_await MediaService::instance().init(user);
        co_await runSteps(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", qPrintable(errorText(e)));
        status = 1;
    }
    // Placed after the catch block, because co_await is not allowed inside one. A failed step
    // still gets its profile printed if the database is open, and the rows must be read before
    // close().
    if (DatabaseService::isOpen()) {
        const QJsonObject out = co_await tables();
        std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
        co_await DatabaseService::close();
    }
    co_return status;
}

QCoro::Task<void> start(QStringList args) {
    const int status = co_await device(std::move(args));
    QCoreApplication::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    leaveOpenSslCleanUpToThreads();
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    std::optional<QCoro::Task<void>> task;
    // QCoreApplication::exit() acts only on a running event loop. The zero timer fires once exec()
    // runs, so even a task that finishes without suspending can end the program. The task is held
    // in main's frame, which outlives the loop.
    QTimer::singleShot(0, &app, [&task, args] { task.emplace(start(args)); });
    return app.exec();
}
