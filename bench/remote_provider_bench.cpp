/*
 * Measures RemoteProvider against a FakeCloudService run by the benchmark itself: first pushing a
 * collection, then reading it back page by page. The service, its one user and the session token
 * are set up once and shared, so the cards pushed by the first benchmark are what the second
 * reads. The read benchmark pushes them itself, untimed, when they are not there. Both check the
 * number of cards at the end.
 */
#include <benchmark/benchmark.h>

#include <QDateTime>

#include <memory>

#include "bench_main.h"
#include "models/flash_card.h"
#include "services/auth_service.h"
#include "support/async.h"
#include "support/fake_cloud_service.h"
#include "sync/remote_provider.h"
#include "utils/api_client_factory.h"

namespace {

constexpr int kCards = 100'000;

std::unique_ptr<FakeCloudService> cloud;
qint64 uid = 0;

// The order counts: the service must be running before its base URL is taken, and the user must
// exist before a token is issued for it.
void startService() {
    if (cloud) return;
    cloud = std::make_unique<FakeCloudService>();
    if (!cloud->start()) qFatal("fake cloud did not start");
    cloud->setClock(1'800'000'000'000);  // one updated_at for all: pages continue by id
    uid = cloud->addUser(QStringLiteral("bench@example.org"), QStringLiteral("pw"));
    ApiClientFactory::setBaseUrlForTesting(QUrl(cloud->baseUrl()));
    AuthService::setSessionToken(cloud->issueToken(uid));
}

// Ids run from c000000 to c099999. The zero padding makes their text order the numeric order, and
// the same ids come out on every call, so a repeated push leaves the count at kCards.
QList<FlashCard> collection() {
    QList<FlashCard> out;
    out.reserve(kCards);
    for (int i = 0; i < kCards; ++i) {
        out.append(FlashCard({.id = QStringLiteral("c%1").arg(i, 6, 10, QLatin1Char('0')),
                              .front = QStringLiteral("question %1 about rivers").arg(i),
                              .back = QStringLiteral("answer with some longer explanation text"),
                              .groupId = QString(32, QLatin1Char('0')),
                              .reps = 3,
                              .stability = 12.5,
                              .difficulty = 5.25,
                              .state = 2}));
    }
    return out;
}

// 100,000 cards pushed in 500-card requests over 127.0.0.1, from the cards to the last answer.
void BM_UpsertCards(benchmark::State& state) {
    startService();
    const QList<FlashCard> cards = collection();
    for (auto _ : state) test_support::await(RemoteProvider::upsertCards(cards, QString::number(uid)), 120'000);
    if (cloud->cards(uid).size() != kCards) state.SkipWithError("not every card arrived");
}
BENCHMARK(BM_UpsertCards)->Unit(benchmark::kSecond)->Iterations(2);

// All 100,000 read back as the pull reads them: pages of 500 continued by (updated_at, id).
void BM_ReadBackInPages(benchmark::State& state) {
    startService();
    if (cloud->cards(uid).size() != kCards) test_support::await(RemoteProvider::upsertCards(collection(), QString::number(uid)), 120'000);
    qsizetype read = 0;
    for (auto _ : state) {
        read = 0;
        // Both empty for the first request, which therefore starts at the beginning.
        std::optional<QString> lastId;
        std::optional<QDateTime> since;
        while (true) {
            const QList<QJsonObject> page =
                test_support::await(RemoteProvider::fetchCardsSince(lastId, since, QString::number(uid)), 60'000);
            read += page.size();
            // A short page ends the reading. 100,000 cards fill 200 pages of 500 exactly, so a
            // 201st, empty page is needed to stop; leaving here also keeps page.last() from
            // running on an empty list.
            if (page.size() < RemoteProvider::kPageSize) break;
            const FlashCard last = FlashCard::fromRemoteMap(page.last().toVariantMap());
            lastId = last.id();
            since = QDateTime::fromMSecsSinceEpoch(last.updatedAt());
        }
    }
    // read restarts at 0 in each iteration, so this checks the last full pass.
    if (read != kCards) state.SkipWithError("not every card was read back");
}
BENCHMARK(BM_ReadBackInPages)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] {
        // The base URL is cleared first, so that the client factory does not keep the address of a
        // service that is gone.
        ApiClientFactory::setBaseUrlForTesting({});
        cloud.reset();
    });
}
