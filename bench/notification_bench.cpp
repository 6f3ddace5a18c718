#include <benchmark/benchmark.h>

#include "bench_main.h"
#include "large_collection.h"
#include "services/app_settings_service.h"
#include "services/notification_service.h"
#include "support/async.h"
#include "support/fake_desktop_portal.h"
#include "support/fake_notification_daemon.h"

// Arming the study reminder in a profile of 100,000 cards and 1,000,000 review logs with
// nothing reviewed today: the due counts and the 30-day average come from the whole history.
namespace {

using bench_support::kTimeout;
using test_support::await;

void BM_UpdateStudyReminders(benchmark::State& state) {
    bench_support::Collection::ensure();
    await(AppSettingsService::init(true, QStringLiteral("00000000")), kTimeout);
    PrivateSessionBus bus;
    if (!bus.available()) {
        state.SkipWithError("dbus-daemon is not installed");
        return;
    }
    FakeNotificationDaemon daemon(bus.connect());
    NotificationService& service = NotificationService::instance();
    service.resetForTesting();
    service.setBusForTesting(bus.connect());
    await(service.init(), kTimeout);
    if (!service.pluginReady()) {
        state.SkipWithError("the notification daemon did not answer");
        return;
    }
    for (auto _ : state) {
        await(service.updateStudyReminders(), kTimeout);
    }
    state.counters["pending"] = service.reminderPending() ? 1 : 0;
    service.resetForTesting();
}
BENCHMARK(BM_UpdateStudyReminders)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 30-day average alone (the one query over the log table).
void BM_AverageSecondsPerCard(benchmark::State& state) {
    bench_support::Collection::ensure();
    qint64 average = 0;
    for (auto _ : state) {
        average = await(NotificationService::instance().fetchAverageSecondsPerCard(), kTimeout);
    }
    state.counters["seconds"] = double(average);
}
BENCHMARK(BM_AverageSecondsPerCard)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] { test_support::await(DatabaseService::close()); });
}
