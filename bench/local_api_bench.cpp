#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTimer>

#include <atomic>
#include <memory>
#include <thread>

#include <time.h>

#include "bench_main.h"
#include "bench_profile.h"
#include "localapi/local_api_service.h"
#include "models/flash_card.h"
#include "services/app_settings_service.h"
#include "storage/database_service.h"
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
    await(AppSettingsService::setApiPort(port));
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

constexpr int kConnections = 50;
constexpr int kPerConnection = 10;

// Sends `kPerConnection` pipelined searches on each of `kConnections` connections at once and
// reads every answer; the number of answers with 50 cards.
int searchFromAnotherThread() {
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int c = 0; c < kConnections; ++c) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
        if (!socket->waitForConnected(10'000)) return 0;
        QByteArray requests;
        for (int r = 0; r < kPerConnection; ++r) {
            const char* word = r % 2 == 0 ? "harbour" : "rivers";
            requests += QByteArray("GET /v1/cards/search?q=") + word + "&limit=50 HTTP/1.1\r\nHost: 127.0.0.1:" +
                        QByteArray::number(port) + "\r\n\r\n";
        }
        socket->write(requests);
        socket->flush();
        sockets.push_back(std::move(socket));
    }
    int full = 0;
    for (const auto& socket : sockets) {
        QByteArray buffer;
        for (int answered = 0; answered < kPerConnection;) {
            const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
            if (headEnd >= 0) {
                const QByteArray head = buffer.left(headEnd).toLower();
                const qsizetype at = head.indexOf("content-length:");
                const qsizetype length = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
                if (buffer.size() >= headEnd + 4 + length) {
                    const QByteArray body = buffer.mid(headEnd + 4, length);
                    if (head.startsWith("http/1.1 200") &&
                        QJsonDocument::fromJson(body).object().value(QStringLiteral("cards")).toArray().size() == 50)
                        ++full;
                    buffer.remove(0, headEnd + 4 + length);
                    ++answered;
                    continue;
                }
            }
            if (!socket->waitForReadyRead(60'000)) return full;
            buffer += socket->readAll();
        }
    }
    return full;
}

// Milliseconds of processor time this thread has used.
qint64 threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// 500 searches at once over 100,000 cards, sent from another thread. `ui_stretch_ms` is the
// longest time this (the UI) thread went without running its event loop meanwhile;
// `ui_busy_ms` the most processor time it spent in one such stretch (the rest of a stretch
// is time the system gave to other threads).
void BM_ConcurrentSearches(benchmark::State& state) {
    largeProfile();
    qint64 longest = 0;
    qint64 busiest = 0;
    int full = 0;
    for (auto _ : state) {
        QEventLoop loop;
        QElapsedTimer sinceTick;
        qint64 cpuAtTick = threadCpuMs();
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longest = std::max(longest, sinceTick.restart());
            const qint64 cpu = threadCpuMs();
            busiest = std::max(busiest, cpu - cpuAtTick);
            cpuAtTick = cpu;
        });
        std::atomic<int> answered = 0;
        sinceTick.start();
        ticker.start();
        std::thread client([&] {
            answered = searchFromAnotherThread();
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        loop.exec();
        client.join();
        full = answered;
    }
    if (full != kConnections * kPerConnection) state.SkipWithError("not every search was answered with 50 cards");
    state.counters["answered"] = full;
    state.counters["ui_stretch_ms"] = static_cast<double>(longest);
    state.counters["ui_busy_ms"] = static_cast<double>(busiest);
}
BENCHMARK(BM_ConcurrentSearches)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr qint64 kOversizedBytes = 100LL * 1024 * 1024;

// Sends a 100 MB card body, declared (arg 0) or chunked (arg 1), as fast as the server takes
// it, until the server answers and closes; the status line it answered with.
QByteArray sendOversizedBody(bool chunked) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
    if (!socket.waitForConnected(10'000)) return {};
    QByteArray head = "POST /v1/cards/new HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    head += chunked ? QByteArray("Transfer-Encoding: chunked\r\n")
                    : "Content-Length: " + QByteArray::number(kOversizedBytes) + "\r\n";
    socket.write(head + "\r\n");
    // A declared length over the cap is answered at once; reading that answer first keeps the
    // kernel's reset (data sent to a closed socket) from discarding it.
    QByteArray answer;
    if (socket.waitForReadyRead(chunked ? 0 : 2'000)) answer = socket.readAll();
    const QByteArray piece(1024 * 1024, 'x');
    const QByteArray chunk = QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    for (qint64 sent = 0; answer.isEmpty() && sent < kOversizedBytes && socket.state() == QAbstractSocket::ConnectedState;
         sent += piece.size()) {
        socket.write(chunked ? chunk : piece);
        while (socket.bytesToWrite() > 0 && socket.state() == QAbstractSocket::ConnectedState) {
            socket.waitForBytesWritten(100);
            if (socket.isOpen()) answer += socket.readAll();
        }
    }
    while (!answer.contains("\r\n") && socket.isOpen() &&
           socket.waitForReadyRead(10'000))
        answer += socket.readAll();
    return answer.left(answer.indexOf("\r\n"));
}

// A 100 MB body is refused with 413 without being held: `peak_growth_mb` is how far the
// process's peak resident memory rose above what it held before the request.
void BM_OversizedBodyRefused(benchmark::State& state) {
    largeProfile();
    const bool chunked = state.range(0) == 1;
    double growth = 0;
    QByteArray status;
    for (auto _ : state) {
        const double before = bench_support::residentMb();
        bench_support::resetPeakRss();
        QEventLoop loop;
        std::thread client([&] {
            status = sendOversizedBody(chunked);
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        loop.exec();
        client.join();
        growth = std::max(growth, bench_support::peakRssMb() - before);
    }
    // While the client is still sending, the server's close may reach it as a reset before the
    // 413 is read; any other answer means the body was taken.
    if (!status.isEmpty() && !status.startsWith("HTTP/1.1 413"))
        state.SkipWithError(("expected 413, got " + status).constData());
    state.counters["answered_413"] = status.isEmpty() ? 0 : 1;
    state.counters["peak_growth_mb"] = growth;
    state.SetLabel(chunked ? "chunked" : "content-length");
}
BENCHMARK(BM_OversizedBodyRefused)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] {
        LocalApiService::instance().stop();
        profile.reset();
    });
}
