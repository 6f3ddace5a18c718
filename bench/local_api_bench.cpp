#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QJsonArray>

#include <memory>

#include "bench_main.h"
#include "bench_profile.h"
#include "models/app_settings.h"
#include "models/flash_card.h"
#include "services/database_service.h"
#include "services/local_api_service.h"
#include "support/async.h"
#include "support/http_client.h"

namespace {

constexpr int kCards = 100'000;

using bench_support::kTimeout;
using test_support::await;

std::unique_ptr<bench_support::Profile> profile;
int port = 0;

// 100,000 cards; one in twenty holds the word "harbour".
void largeProfile() {
    if (profile) return;
    profile = std::make_unique<bench_support::Profile>();
    QList<FlashCard> cards;
    cards.reserve(kCards);
    for (int i = 0; i < kCards; ++i) {
        const QString common = i % 20 == 0 ? QStringLiteral(" harbour") : QString();
        cards.append(FlashCard({.id = QStringLiteral("c%1").arg(i),
                                .front = QStringLiteral("question %1 about rivers%2").arg(i).arg(common),
                                .back = QStringLiteral("answer %1 with some longer explanation text").arg(i),
                                .groupId = kDefaultGroupId,
                                .updatedAt = 1'700'000'000'000LL + i}));
    }
    await(DatabaseService::addCardsBulk(cards), kTimeout);
    port = test_support::freeLoopbackPort();
    await(AppSettings::instance().setApiPort(port));
    if (!await(LocalApiService::instance().start())) qFatal("local API did not start");
}

// GET /v1/cards/search over 127.0.0.1, from sending the request to the parsed answer.
void BM_SearchOverHttp(benchmark::State& state) {
    largeProfile();
    const QString path = state.range(0) == 0 ? QStringLiteral("/v1/cards/search?q=harbour&limit=50")
                                             : QStringLiteral("/v1/cards/search?limit=50");
    qsizetype found = 0;
    for (auto _ : state) {
        const test_support::HttpReply reply = test_support::httpRequest(port, "GET", path);
        found = reply.json().value(QStringLiteral("cards")).toArray().size();
    }
    if (found != 50) state.SkipWithError("expected 50 cards");
    state.SetLabel(state.range(0) == 0 ? "common word" : "empty query");
}
BENCHMARK(BM_SearchOverHttp)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] {
        LocalApiService::instance().stop();
        profile.reset();
    });
}
