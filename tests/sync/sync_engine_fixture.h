/*
 * Gives the sync tests an engine that records its runs instead of syncing, and a base fixture that
 * pairs it with hand-driven timers. Only the run itself is replaced: gating, debounce, ticks and
 * locking stay those of SyncService, so whatever lands in runs has passed them. A test sets script
 * to decide how a run ends.
 */
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "models/app_settings.h"
#include "support/manual_timers.h"
#include "sync/sync_service.h"
#include "utils/clock.h"

// An engine whose run is a script: by default it takes the lock as the real run does (silent
// unless manual) and succeeds.
class ScriptedEngine : public SyncService {
public:
    struct Run {
        SyncReason reason;
        bool force;
        qint64 atMs;
        bool operator==(const Run&) const = default;
    };
    using Script = std::function<QCoro::Task<bool>(ScriptedEngine& engine, SyncReason reason)>;

    QList<Run> runs;
    Script script;

    QList<SyncReason> reasons() const {
        QList<SyncReason> out;
        for (const Run& r : runs) out.append(r.reason);
        return out;
    }

protected:
    QCoro::Task<bool> syncDataInternal(SyncReason reason, bool force) override {
        runs.append({reason, force, Clock::nowMs()});
        // The run is recorded before this point, so a throwing or refused one is still listed. A
        // script bypasses the lock unless it takes it itself.
        if (script) co_return co_await script(*this, reason);
        TaskLock lock = acquireLockInternal(TaskLockState::syncing, reason != SyncReason::manual);
        // The result is computed before lock is destroyed, so the lock is free again once the run
        // has ended.
        co_return bool(lock);
    }
};

class SyncEngineTest : public ::testing::Test {
protected:
    // Requests other than manual ones are refused while this setting is off.
    void SetUp() override { AppSettings::instance().autoSyncNotifier().setValue(true); }
    void TearDown() override { AppSettings::instance().resetForTesting(); }

    std::optional<QString> noticeCode() {
        const auto& notice = engine.noticeNotifier().value();
        return notice ? std::optional<QString>(notice->code) : std::nullopt;
    }

    // Declared before engine, so the manual timers are there first and outlive it.
    ManualTimers timers;
    ScriptedEngine engine;
};
