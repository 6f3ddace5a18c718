#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

#include <chrono>

#include "services/ranking_service.h"
#include "sync_devices_fixture.h"
#include "sync_run_fixture.h"

namespace {

using namespace std::chrono_literals;

// The run's ranking step: a refused or hung upload is reported and the run goes on; the next
// run sends the same reviews, once.
class RankingRunTest : public SyncRunTest {
protected:
    void TearDown() override {
        RankingService::setTimeoutForTesting(std::nullopt);
        SyncRunTest::TearDown();
    }
    qint64 uploadedReviews() const {
        qint64 n = 0;
        const QJsonObject days = cloud.dailyStats(uid);
        for (const QString& day : days.keys()) n += qint64(days.value(day).toObject().value("reviews").toDouble());
        return n;
    }
};

TEST_F(RankingRunTest, AFailedUploadLetsTheRunGoOn) {
    RankingService::setTimeoutForTesting(700ms);
    const QStringList cards = addCards(2);
    for (int i = 0; i < 3; ++i) {
        test_support::await(DB::addReviewLog(ReviewLog({.id = QStringLiteral("r%1").arg(i), .cardId = cards.at(i % 2), .rating = 2,
                                                        .reviewedAt = timers.nowMs() - i, .intervalBefore = 0,
                                                        .intervalAfter = 1, .duration = 4, .isNewCard = i == 0})));
    }
    for (const Fault::Kind kind : {Fault::Kind::Status, Fault::Kind::Drop, Fault::Kind::Hold}) {
        Fault fault = Fault::of(kind, -1);
        fault.status = 429;
        fault.pathPrefix = QStringLiteral("/v1/u/dailystat");
        cloud.addFault(fault);
        ASSERT_EQ(sync(), std::nullopt);
        EXPECT_TRUE(result);
        // A hung upload stays held: the service never saw it.
        cloud.clearFaults();
        EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM cardsrecord WHERE ranked = 1")), 0);
        EXPECT_EQ(uploadedReviews(), 0);
    }
    // The logs went up with the run all the same.
    EXPECT_EQ(unsyncedLogs(), 0);
    ASSERT_EQ(sync(), std::nullopt);
    EXPECT_EQ(uploadedReviews(), 3);
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM cardsrecord WHERE ranked = 1")), 3);
    ASSERT_EQ(sync(), std::nullopt);
    EXPECT_EQ(uploadedReviews(), 3);
}

// Two devices of one user: A rates 3 cards and syncs, B syncs, rates 2 and syncs. The service
// counts 5 reviews, not the 8 that B would send if it counted A's pulled reviews again.
class RankingDevicesTest : public SyncDevicesFixture {};

TEST_F(RankingDevicesTest, ReviewsAreCountedOnceAcrossDevices) {
    const qint64 nine = QDateTime(QDate(2026, 3, 10), QTime(9, 0)).toMSecsSinceEpoch();
    const qint64 minute = 60'000;
    device(a.path(), nine,
           {"add-card", "c1", "one", "1", "Default", "add-card", "c2", "two", "2", "Default", "add-card", "c3", "three", "3",
            "Default", "rate", "c1", "2", "rate", "c2", "2", "rate", "c3", "3", "sync"});
    const QJsonObject onB = device(b.path(), nine + 5 * minute, {"sync", "rate", "c1", "3", "rate", "c2", "1", "sync"});
    qint64 reviews = 0;
    const QJsonObject days = cloud.dailyStats(uid);
    for (const QString& day : days.keys()) reviews += qint64(days.value(day).toObject().value("reviews").toDouble());
    EXPECT_EQ(reviews, 5);
    EXPECT_EQ(days.keys(), QStringList{"2026-03-10"});
    const QJsonArray logs = onB.value("logs").toArray();
    ASSERT_EQ(logs.size(), 5);
    for (const QJsonValue& log : logs) EXPECT_TRUE(log.toObject().value("ranked").toBool());
    // A later run of A sends nothing more.
    device(a.path(), nine + 10 * minute, {"sync"});
    EXPECT_EQ(cloud.dailyStats(uid), days);
}

}  // namespace
