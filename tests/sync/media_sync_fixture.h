/*
 * Gives the media tests a signed-in profile in a temporary home, wired to a fake cloud and a
 * manually advanced clock. Tests put files in the media directory, cards in the database and files
 * or faults in the cloud, then run an engine step to its end and compare the request log, the
 * cloud and the directory. SetUp must finish before a helper touches a file, because it fills the
 * directory path last. The media service and the registered engine are shared by the process, so
 * TearDown resets them for the next test.
 */
#pragma once

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <chrono>
#include <optional>

#include "models/flash_card.h"
#include "services/account_fixture.h"
#include "services/auth_service.h"
#include "services/cloud_fixture.h"
#include "storage/database_service.h"
#include "storage/media_service.h"
#include "support/async.h"
#include "support/fake_cloud_service.h"
#include "support/manual_timers.h"
#include "support/temp_home.h"
#include "sync/sync_service.h"
#include "utils/clock.h"
#include "utils/errors.h"

// The engine with its media steps open to the tests.
class MediaEngine : public SyncService {
public:
    using SyncService::markRemoteMediaAsRedundant;
    using SyncService::syncMediaInventory;
    using SyncService::uploadCardMedia;
};

// A signed-in profile of the fake cloud's user with its media directory, the manual clock and
// an engine that is the process's one.
class MediaCloudTest : public ::testing::Test {
protected:
    using DB = DatabaseService;
    using Fault = FakeCloudService::Fault;

    // The database and the media service are opened for the same user. The engine is registered as
    // a bare pointer, so the fixture keeps ownership and must clear the registration before the
    // engine is destroyed.
    void SetUp() override {
        AuthService::setUser(signedIn.user());
        cloud.setClock(timers.nowMs());
        test_support::await(DB::init(signedIn.user()));
        media.resetForTesting();
        test_support::await(media.init(signedIn.user()));
        media.setCloudTimeoutForTesting(std::chrono::milliseconds(1500));
        SyncService::setInstanceForTesting(engine.get());
        dir = test_support::await(media.getMediaDirectory()).value();
    }
    void TearDown() override {
        // Answers held by a Hold fault are let go first, while the services they belong to are
        // still open.
        cloud.releaseHeld();
        SyncService::setInstanceForTesting(nullptr);
        test_support::await(DB::close());
        media.resetForTesting();
        account_test::resetServices();
    }

    // A file of the media directory, its time `ageMs` before the program's clock.
    void writeFile(const QString& name, const QByteArray& bytes, qint64 ageMs = 0) {
        // The name is joined on unchecked, so "../secret.txt" writes beside the media directory.
        QFile file(dir + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << name.toStdString();
        file.write(bytes);
        // Flushed before the time is set, since bytes written later would move the modification
        // time again.
        file.flush();
        file.setFileTime(QDateTime::fromMSecsSinceEpoch(Clock::nowMs() - ageMs), QFileDevice::FileModificationTime);
    }
    bool present(const QString& name) const { return QFileInfo::exists(dir + QLatin1Char('/') + name); }
    QByteArray bytesOf(const QString& name) const {
        QFile file(dir + QLatin1Char('/') + name);
        // A missing file and an empty one both give an empty array; use present() to tell them
        // apart.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Every entry of the media directory, sorted.
    QStringList entries() const {
        // The hidden and system filters also bring up dot files and broken links, so stray entries
        // show.
        return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

    QList<FakeCloudService::LoggedRequest> requestsTo(const QString& prefix, const QByteArray& method = {}) const {
        QList<FakeCloudService::LoggedRequest> out;
        for (const auto& r : cloud.requestLog()) {
            // This is a prefix match: "/v1/media" also takes in "/v1/media/exists" and
            // "/v1/media/download/". An empty method matches every method.
            if (r.path.startsWith(prefix) && (method.isEmpty() || r.method == method)) out.append(r);
        }
        return out;
    }
    qsizetype mediaRequests() const { return requestsTo(QStringLiteral("/v1/media")).size(); }

    // Cards "<prefix>0".. with these sides, stored unsynced.
    void addCards(const QList<QPair<QString, QString>>& sides, const QString& prefix = QStringLiteral("m")) {
        QList<FlashCard> cards;
        for (qsizetype i = 0; i < sides.size(); ++i) {
            // Ids restart at 0 on each call, so a second batch in one test needs its own prefix.
            cards.append(FlashCard({.id = prefix + QString::number(i), .front = sides[i].first, .back = sides[i].second,
                                    .groupId = QString(kDefaultGroupId)}));
        }
        test_support::await(DB::bulkUpsertCards(cards));
    }

    template <typename T>
    T run(QCoro::Task<T> task, QList<qint64>* waits = nullptr) {
        return cloud_test::runAdvancing(std::move(task), timers, waits, 30000, 10'000);
    }
    void run(QCoro::Task<void> task, QList<qint64>* waits = nullptr) { run(cloud_test::asValue(std::move(task)), waits); }

    static constexpr qint64 kTwoDays = 2 * 24 * 3600 * 1000LL;

    TempHome home;
    ManualTimers timers;
    // Declared before cloud and uid, which are initialised from it in declaration order.
    cloud_test::SignedInCloud signedIn{std::chrono::milliseconds(1500), account_test::kEmail, account_test::kPassword};
    FakeCloudService& cloud = signedIn.cloud;
    qint64 uid = signedIn.uid;
    MediaService& media = MediaService::instance();
    std::unique_ptr<MediaEngine> engine = std::make_unique<MediaEngine>();
    QString dir;
};
