#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

#include "models/flash_card.h"
#include "models/review_log.h"
#include "services/account_fixture.h"
#include "services/auth_service.h"
#include "services/cloud_fixture.h"
#include "storage/database_service.h"
#include "storage/media_service.h"
#include "support/async.h"
#include "support/fake_cloud_service.h"
#include "support/manual_timers.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "sync/sync_service.h"
#include "utils/errors.h"

// The fault for requests of this method to paths starting with `path`.
inline FakeCloudService::Fault faultOn(const QByteArray& method, const QString& path, FakeCloudService::Fault f) {
    f.method = method;
    f.pathPrefix = path;
    return f;
}

// An engine that records the card media uploads and downloads it was asked for and the
// re-arming of the study reminders.
class RecordingEngine : public SyncService {
public:
    QStringList mediaUploads;
    QStringList mediaDownloads;
    // The files a download finds, by name; the others fail.
    QHash<QString, QByteArray> cloudMedia;
    // Awaited before a download answers and before the pull starts (a test acts or waits there).
    std::function<QCoro::Task<void>(QString)> beforeDownload;
    std::function<QCoro::Task<void>()> beforePull;
    int reminderRearms = 0;

protected:
    QCoro::Task<bool> uploadCardMedia(FlashCard card, CardRepository) override {
        mediaUploads.append(card.id());
        co_return true;
    }
    QCoro::Task<void> syncDownstream(CardRepository repository, QString userId) override {
        if (beforePull) co_await beforePull();
        co_await SyncService::syncDownstream(repository, userId);
    }
    QCoro::Task<std::optional<QString>> downloadMediaFile(QString name) override {
        mediaDownloads.append(name);
        if (beforeDownload) co_await beforeDownload(name);
        if (!cloudMedia.contains(name)) co_return std::nullopt;
        const std::optional<QString> dir = co_await MediaService::instance().getMediaDirectory();
        if (!dir) co_return std::nullopt;
        QFile file(*dir + QLatin1Char('/') + name);
        if (!file.open(QIODevice::WriteOnly)) co_return std::nullopt;
        file.write(cloudMedia.value(name));
        co_return file.fileName();
    }
    QCoro::Task<void> rearmStudyReminders() override {
        ++reminderRearms;
        co_return;
    }
};

// A signed-in profile of the fake cloud's user, with the manual clock and a real engine.
class SyncRunTest : public ::testing::Test {
protected:
    using DB = DatabaseService;
    using Fault = FakeCloudService::Fault;

    void SetUp() override {
        AuthService::setUser(signedIn.user());
        // The service's clock is the program's: what it stamps compares with local edits.
        cloud.setClock(timers.nowMs());
        test_support::await(DB::init(signedIn.user()));
        engine.setDiagnosticSinkForTesting([this](const QString& line) { lines.append(line); });
    }
    void TearDown() override {
        cloud.releaseHeld();
        test_support::await(DB::close());
        DB::syncInProgress = false;
        account_test::resetServices();
    }

    // One manual run to its end: the failure's text, or none.
    std::optional<QString> sync(QList<qint64>* waits = nullptr) {
        try {
            result = cloud_test::runAdvancing(engine.requestSync(SyncReason::manual), timers, waits, 60000, kMaxStepMs);
        } catch (const std::exception& e) {
            result = false;
            return errorText(e);
        }
        return std::nullopt;
    }

    // Cards "<prefix>0".. in the given group (Default when none).
    QStringList addCards(int n, const QString& prefix = QStringLiteral("c"), const QString& groupId = QString()) {
        QList<FlashCard> cards;
        QStringList ids;
        for (int i = 0; i < n; ++i) {
            const QString id = prefix + QString::number(i);
            ids << id;
            cards.append(FlashCard({.id = id, .front = QStringLiteral("front ") + id, .back = QStringLiteral("back"),
                                    .groupId = groupId.isEmpty() ? QString(kDefaultGroupId) : groupId}));
        }
        test_support::await(DB::bulkUpsertCards(cards));
        return ids;
    }
    // n logs of the card, ids "<card>-l0"..
    void addLogs(const QString& cardId, int n) {
        QList<ReviewLog> logs;
        for (int i = 0; i < n; ++i) {
            logs.append(ReviewLog({.id = cardId + QStringLiteral("-l") + QString::number(i), .cardId = cardId, .rating = 2,
                                   .reviewedAt = 1'700'000'000'000 + i, .intervalBefore = 0, .intervalAfter = 1,
                                   .duration = 3, .isNewCard = i == 0}));
        }
        test_support::await(DB::bulkUpsertLogs(logs));
    }

    qint64 scalar(const QString& sql) {
        return test_support::await(DB::run([sql](SqliteDatabase& db) { return db.scalar(sql).toLongLong(); }));
    }
    qint64 unsyncedCards() { return scalar(QStringLiteral("SELECT count(*) FROM cards WHERE synced = 0")); }
    qint64 unsyncedLogs() { return scalar(QStringLiteral("SELECT count(*) FROM cardsrecord WHERE synced IS NOT 1")); }
    qint64 localCards() { return scalar(QStringLiteral("SELECT count(*) FROM cards")); }
    qint64 localLogs() { return scalar(QStringLiteral("SELECT count(*) FROM cardsrecord")); }

    // Requests of this method to this path.
    int requests(const QByteArray& method, const QString& path) const {
        int n = 0;
        for (const auto& r : cloud.requestLog()) n += r.method == method && r.path == path;
        return n;
    }
    int dataRequests() const {
        int n = 0;
        for (const auto& r : cloud.requestLog()) {
            n += r.path.startsWith(QStringLiteral("/v1/cards")) || r.path.startsWith(QStringLiteral("/v1/groups")) ||
                 r.path.startsWith(QStringLiteral("/v1/cardsrecord"));
        }
        return n;
    }
    bool hasLine(const QString& text) const { return lines.contains(text); }
    bool hasLineStarting(const QString& text) const {
        for (const QString& l : lines) {
            if (l.startsWith(text)) return true;
        }
        return false;
    }
    std::optional<QString> noticeCode() {
        const auto& notice = engine.noticeNotifier().value();
        return notice ? std::optional<QString>(notice->code) : std::nullopt;
    }
    // Each id once in the service's cards (live ones) and logs.
    qsizetype cloudLiveCards() const {
        qsizetype n = 0;
        for (const QJsonValue& c : cloud.cards(uid)) n += c.toObject().value(QStringLiteral("deleted_at")).isNull();
        return n;
    }

    static constexpr qint64 kMaxStepMs = 120'000;

    TempHome home;
    ManualTimers timers;
    cloud_test::SignedInCloud signedIn{std::chrono::milliseconds(1500), account_test::kEmail, account_test::kPassword};
    FakeCloudService& cloud = signedIn.cloud;
    qint64 uid = signedIn.uid;
    RecordingEngine engine;
    QStringList lines;
    bool result = false;
};
