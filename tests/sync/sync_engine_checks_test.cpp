/*
 * Exercises the decisions the sync engine makes around a run: whether the clock can be trusted,
 * when it counts as offline, what a failed request means, which progress is shown and which values
 * parse as a JSON object. A test sets the fake service's clock or adds a fault, makes one call and
 * then reads the engine's notifiers, its failure count or the log. Calls the engine does not
 * expose go through the access object. Failures travel as exception pointers, so errors from real
 * requests and errors built by hand reach the same classifiers.
 */
#include <gtest/gtest.h>

#include <QVariantMap>

#include <chrono>
#include <stdexcept>

#include "services/activity_log.h"
#include "services/auth_service.h"
#include "services/cloud_fixture.h"
#include "support/async.h"
#include "support/fake_cloud_service.h"
#include "support/temp_home.h"
#include "sync/remote_provider.h"
#include "sync/sync_service.h"
#include "sync_service_access.h"
#include "utils/api_client_factory.h"
#include "utils/clock.h"

using test_support::await;
using Fault = FakeCloudService::Fault;
using namespace std::chrono_literals;

namespace {

// Wraps an error as if it had been thrown, keeping its concrete type E; the classifiers can then
// be tried on errors no request produced.
template <typename E>
std::exception_ptr failure(E error) {
    return std::make_exception_ptr(std::move(error));
}

// The failure a call ends with.
template <typename F>
std::exception_ptr failureOf(F call) {
    // Any exception type is caught, so the caller can judge it later. A call that ends normally
    // gives null, which callers must check before they treat the result as a failure.
    try {
        call();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

class SyncChecksTest : public ::testing::Test {
protected:
    void SetUp() override {
        CloudLogger::instance().resetForTesting();
        // The lambda reads the member at each call, so device time stands still unless a test
        // changes it.
        Clock::setForTesting([this] { return now; });
    }
    void TearDown() override {
        // The installed clock captures this fixture and must be removed before the fixture is
        // destroyed, or a later reading would use a dead object.
        Clock::setForTesting({});
        CloudLogger::instance().resetForTesting();
    }
    std::optional<QString> noticeCode() {
        const auto& notice = engine.noticeNotifier().value();
        return notice ? std::optional<QString>(notice->code) : std::nullopt;
    }

    // Members are built in this order and destroyed in reverse: the home exists before the
    // signed-in cloud and the engine and outlives both. The cloud reference and the uid are taken
    // from signedIn, and access points at the engine, so each must follow its source.
    TempHome home;
    cloud_test::SignedInCloud signedIn{500ms};
    FakeCloudService& cloud = signedIn.cloud;
    qint64 uid = signedIn.uid;
    qint64 now = 1'750'000'000'000;
    SyncService engine;
    SyncServiceTestAccess access{&engine};
};

}  // namespace

TEST_F(SyncChecksTest, TheClockIsTrustedUpToOneMinuteOfDrift) {
    struct Row {
        qint64 serverAheadMs;
        bool trusted;
    };
    // Exactly 60,000 ms is still accepted, in both directions.
    for (const Row row : {Row{60'000, true}, Row{-60'000, true}, Row{0, true}}) {
        SCOPED_TRACE(row.serverAheadMs);
        cloud.setClock(now + row.serverAheadMs);
        EXPECT_EQ(await(access.checkTimeDrift()), row.trusted);
    }
    // Accepted drift leaves no trace: neither a notice nor a log entry.
    EXPECT_FALSE(noticeCode());
    EXPECT_TRUE(CloudLogger::instance().entries().isEmpty());

    // One millisecond over the limit is enough to block. The message drops the sign and cuts to
    // whole minutes: 60,001 ms gives 1 and -179,999 ms gives 2, although that is almost 3.
    for (const qint64 ahead : {60'001, -179'999}) {
        SCOPED_TRACE(ahead);
        // Without this reset the notice from the first round would satisfy the check in the
        // second.
        engine.noticeNotifier().setValue(std::nullopt);
        cloud.setClock(now + ahead);
        EXPECT_FALSE(await(access.checkTimeDrift()));
        EXPECT_EQ(noticeCode(), "timeDesync");
        QStringList errors;
        for (const LogEntry& entry : CloudLogger::instance().entries()) {
            if (entry.type() == LogType::error) errors.append(entry.message());
        }
        EXPECT_TRUE(errors.contains(ahead > 0 ? "Time drift: 1 min, sync blocked" : "Time drift: 2 min, sync blocked"))
            << errors.join('|').toStdString();
    }
}

TEST_F(SyncChecksTest, AnUnreadableServiceTimeIsTrustedSilently) {
    // An hour of drift would block the sync if the time could be read, so the true result below
    // can only come from the failed request.
    cloud.setClock(now + 3'600'000);
    Fault fault = Fault::answer(500, "{}", -1);
    fault.pathPrefix = QStringLiteral("/v1/u/me");
    cloud.addFault(fault);
    EXPECT_TRUE(await(access.checkTimeDrift()));
    EXPECT_FALSE(noticeCode());
    EXPECT_TRUE(CloudLogger::instance().entries().isEmpty());
}

TEST_F(SyncChecksTest, TwoNetworkFailuresInARowGoOffline) {
    QList<bool> seen;
    QObject::connect(&engine.onlineNotifier(), &ValueNotifier::changed, &engine,
                     [&] { seen.append(engine.onlineNotifier().value()); });
    // A real dropped connection and a real 500 from the service.
    Fault drop = Fault::of(Fault::Kind::Drop, -1);
    drop.pathPrefix = QStringLiteral("/v1/cards");
    cloud.addFault(drop);
    const std::exception_ptr dropped = failureOf([&] { await(RemoteProvider::fetchCardsSince({}, {}, QString::number(uid))); });
    // The drop has to go before the next fault is added, so that the second fetch gets the 500 and
    // not another lost connection.
    cloud.clearFaults();
    cloud.addFault(Fault::answer(500, "oops"));
    const std::exception_ptr status500 = failureOf([&] { await(RemoteProvider::fetchCardsSince({}, {}, QString::number(uid))); });
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(status500);
    EXPECT_TRUE(SyncServiceTestAccess::isNetworkError(dropped));
    EXPECT_FALSE(SyncServiceTestAccess::isNetworkError(status500));
    // The error's type decides, not its wording: a runtime_error that says "timeout" is no network
    // error.
    EXPECT_FALSE(SyncServiceTestAccess::isNetworkError(failure(std::runtime_error("timeout"))));

    access.noteNetworkFailure(dropped);
    EXPECT_EQ(engine.networkFailures(), 1);
    EXPECT_TRUE(engine.onlineNotifier().value());
    // Errors of other kinds neither add to the count nor reset it, so it stays at 1 and the next
    // network failure is the second.
    access.noteNetworkFailure(status500);
    access.noteNetworkFailure(failure(TypeError("bad")));
    EXPECT_EQ(engine.networkFailures(), 1);
    EXPECT_TRUE(engine.onlineNotifier().value());
    access.noteNetworkFailure(failure(NetworkError("timed out", NetworkError::Kind::timeout)));
    EXPECT_EQ(engine.networkFailures(), 2);
    EXPECT_FALSE(engine.onlineNotifier().value());
    access.noteNetworkOk();
    EXPECT_EQ(engine.networkFailures(), 0);
    // Two changes only: offline at the second failure and online again at the success. The first
    // failure and the ignored errors signalled nothing.
    EXPECT_EQ(seen, (QList<bool>{false, true}));
}

TEST_F(SyncChecksTest, BanAndQuotaAreToldByWhatTheServiceAnswered) {
    // Real answers of the service first.
    const auto pushFailure = [&](int status, const QByteArray& body) {
        Fault fault = Fault::answer(status, body);
        fault.pathPrefix = QStringLiteral("/v1/cards");
        cloud.addFault(fault);
        // The id contains the digits 403, as does one of the bodies below, to show that such
        // digits outside the status do not make a quota error.
        FlashCard card({.id = QStringLiteral("c4031"), .front = QStringLiteral("f"), .back = QStringLiteral("b"),
                        .groupId = QStringLiteral("00000000000000000000000000000000")});
        return failureOf([&] { await(RemoteProvider::upsertCards({card}, QString::number(uid))); });
    };
    struct Row {
        const char* name;
        std::exception_ptr failure;
        bool banned;
        bool quota;
    };
    // The rows are evaluated in order, so each push meets the fault it has just added. Suspension
    // wins over a "cards" reason, a 403 with an empty body counts as quota, and a "cards" reason
    // counts only in a service answer, not in plain text. The word "suspended" is enough even
    // without a status.
    const Row rows[] = {
        {"403 card quota", pushFailure(403, R"({"error":"Card limit reached","reason":"cards"})"), false, true},
        {"403 suspended with cards reason", pushFailure(403, R"({"error":"Account suspended","reason":"cards"})"), true, false},
        {"409 naming cards", pushFailure(409, R"({"reason":"cards"})"), false, true},
        {"500 with 403 in the body", pushFailure(500, "card 4031"), false, false},
        {"403 without body", failure(HttpStatusError(403, {})), false, true},
        {"other reason", failure(HttpStatusError(413, R"({"reason":"storage"})")), false, false},
        {"plain text 403", failure(QuibbetError("Upload of 4031 bytes failed")), false, false},
        {"plain text cards reason", failure(QuibbetError(R"(bad {"reason":"cards"})")), false, false},
        {"plain suspended", failure(QuibbetError("Account suspended")), true, false},
        {"refused", failure(NetworkError("refused", NetworkError::Kind::refused)), false, false},
        {"nothing", nullptr, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A push that unexpectedly succeeded would give null and pass the rows expecting false
        // twice; only the last row may be null.
        ASSERT_TRUE(row.failure || std::string(row.name) == "nothing");
        EXPECT_EQ(SyncServiceTestAccess::isBannedError(row.failure), row.banned);
        EXPECT_EQ(SyncServiceTestAccess::isQuotaExceededError(row.failure), row.quota);
    }
    // Confirms that the body's 4031 is part of the error text, so the fourth row really puts those
    // digits before the classifiers.
    EXPECT_EQ(errorText(rows[3].failure), "Request failed: 500: card 4031");
}

TEST_F(SyncChecksTest, ProgressPhasesAreReplacedAndCleared) {
    int changes = 0;
    QObject::connect(&engine.progressNotifier(), &SyncProgressNotifier::changed, &engine, [&] { ++changes; });
    access.emitSyncProgress("Media...", false, false, 0.25);
    EXPECT_EQ(engine.progressNotifier().value(), (SyncProgress{"Media...", 0.25, false}));
    // With the second argument true the given fraction is dropped, so 0.5 is stored as no value.
    // The later 0.75 therefore yields an equal state.
    access.emitSyncProgress("Media...", true, false, 0.5);
    EXPECT_EQ(engine.progressNotifier().value(), (SyncProgress{"Media...", std::nullopt, false}));
    access.emitSyncProgress("Media...", true, false, 0.75);  // the same phase again: no change
    access.emitSyncProgress("Backing up...", false, true);
    EXPECT_EQ(engine.progressNotifier().value(), (SyncProgress{"Backing up...", std::nullopt, true}));
    access.clearSyncProgress();
    access.clearSyncProgress();
    EXPECT_FALSE(engine.progressNotifier().value());
    // Five emits and clears could signal more: 0.25, no fraction, the backup phase and the first
    // clear make four, while the repeated phase and the second clear add none.
    EXPECT_EQ(changes, 4);
}

TEST_F(SyncChecksTest, ParseJsonMapTakesObjectsOnly) {
    // Three sources are accepted: JSON text, a variant map and a JSON object held in a variant.
    EXPECT_EQ(SyncService::parseJsonMap(QStringLiteral(R"({"a":1,"b":{"c":"d"}})")).value("b").toObject().value("c"), "d");
    EXPECT_EQ(SyncService::parseJsonMap(QVariantMap{{"x", 2}}).value("x").toInt(), 2);
    EXPECT_EQ(SyncService::parseJsonMap(QVariant::fromValue(QJsonObject{{"y", true}})).value("y"), true);
    const QVariant wrong[] = {QStringLiteral("[]"), QStringLiteral("{\"a\":"), QStringLiteral(""), QStringLiteral("5"),
                              QVariant(5), QVariant(), QVariant(QVariantList{1})};
    // Valid JSON that is not an object fails the same way as broken text: with a TypeError, not an
    // empty map.
    for (const QVariant& value : wrong) {
        SCOPED_TRACE(value.toString().toStdString());
        EXPECT_THROW(SyncService::parseJsonMap(value), TypeError);
    }
    EXPECT_NO_THROW((void)await(access.buildRepository()));
}
