/*
 * Times one card push and one page read against an in-process FakeCloudService holding 100,000
 * cards. Both benchmarks first call largeService, which seeds the service through the same
 * endpoint the push measures and leaves the service, user id and request headers in globals.
 * Whichever benchmark runs first does the seeding, before its timed loop, and the other reuses it.
 */
#include <benchmark/benchmark.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

#include "bench_main.h"
#include "support/fake_cloud_service.h"
#include "support/http_client.h"

namespace {

constexpr int kCards = 100'000;
// Divides kCards evenly, so seeding takes 200 requests. The limit in BM_ReadPage's path repeats
// this number and has to change with it.
constexpr int kBatch = 500;

std::unique_ptr<FakeCloudService> cloud;
qint64 uid = 0;
test_support::RawHeaders headers;

// Reads the global uid, so the user must exist before a card is built. The times are doubles
// because an integer literal this large can have type long, which is ambiguous among QJsonValue's
// constructors.
QJsonObject card(const QString& id) {
    return {{"id", id},
            {"user_id", QString::number(uid)},
            {"front", QStringLiteral("question %1 about rivers").arg(id)},
            {"back", "answer with some longer explanation text"},
            {"group_id", QString(32, QLatin1Char('0'))},
            {"reps", 3},
            {"stability", 12.5},
            {"difficulty", 5.25},
            {"elapsed_days", 4},
            {"scheduled_days", 9},
            {"lapses", 0},
            {"state", 2},
            {"next_review", 1700086400000.0},
            {"created_at", 1699990000000.0},
            {"updated_at", 1700000000000.0},
            {"last_review", 1699999000000.0},
            {"deleted_at", QJsonValue::Null}};
}

QByteArray batch(int first) {
    QJsonArray cards;
    for (int i = first; i < first + kBatch; ++i) cards.append(card(QStringLiteral("c%1").arg(i)));
    return QJsonDocument(cards).toJson(QJsonDocument::Compact);
}

// 100,000 cards of one user, stored through the API.
void largeService() {
    if (cloud) return;
    cloud = std::make_unique<FakeCloudService>();
    if (!cloud->start()) qFatal("fake cloud did not start");
    cloud->setClock(1'800'000'000'000);  // one updated_at for all: pages continue by id
    uid = cloud->addUser(QStringLiteral("bench@example.org"), QStringLiteral("pw"));
    headers = {{"Authorization", "Bearer " + cloud->issueToken(uid).toLatin1()}, {"Content-Type", "application/json"}};
    for (int first = 0; first < kCards; first += kBatch) {
        if (test_support::httpRequest(cloud->port(), "POST", QStringLiteral("/v1/cards"), batch(first), headers).status != 200) {
            qFatal("seeding failed");
        }
    }
}

// One 500-card push over 127.0.0.1 that replaces stored cards, from request to answer.
void BM_PushBatch(benchmark::State& state) {
    largeService();
    // Covers c40000 to c40499, all seeded before, so repeated pushes add no cards.
    const QByteArray body = batch(40'000);
    int status = 0;
    for (auto _ : state) status = test_support::httpRequest(cloud->port(), "POST", QStringLiteral("/v1/cards"), body, headers).status;
    if (status != 200) state.SkipWithError("push refused");
}
BENCHMARK(BM_PushBatch)->Unit(benchmark::kMillisecond);

// One page of 500 from the middle of the stored order, from request to the parsed list.
void BM_ReadPage(benchmark::State& state) {
    largeService();
    // The since value equals the clock set in largeService, so last_id alone decides where the
    // page starts; change both together.
    const QString path = QStringLiteral("/v1/cards?owner_id=%1&limit=500&since=1800000000000&last_id=c50000").arg(uid);
    qsizetype read = 0;
    for (auto _ : state) {
        const test_support::HttpReply reply = test_support::httpRequest(cloud->port(), "GET", path, {}, headers);
        read = QJsonDocument::fromJson(reply.body).array().size();
    }
    if (read != kBatch) state.SkipWithError("expected a full page");
}
BENCHMARK(BM_ReadPage)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] { cloud.reset(); });
}
