#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <functional>

#include "storage/database_service.h"
#include "storage/fts_backfill.h"
#include "support/async.h"

// Waits of the benchmarks, each bounded: a run that goes wrong ends with an error instead of
// hanging.
namespace bench_support {

// Runs the event loop until `done` holds, looking every millisecond; false after `timeoutMs`.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs) {
    if (done()) return true;
    QEventLoop loop;
    QTimer look;
    look.setInterval(1);
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer end;
    end.setSingleShot(true);
    QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);
    end.start(timeoutMs);
    look.start();
    loop.exec();
    return done();
}

// Until search finds a card just stored, as the user waits for it: the full-text rows left
// for later are written and a search for `word` answers a card (the card `cardId`, when
// given). False after `timeoutMs`.
inline bool spinUntilSearchFinds(const QString& word, const QString& cardId, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    const auto left = [&] { return int(std::max<qint64>(0, timeoutMs - clock.elapsed())); };
    for (;;) {
        if (!spinUntil([] { return !FtsBackfill::isPending(); }, left())) return false;
        QStringList ids;
        try {
            ids = test_support::await(DatabaseService::searchCardIds(word, 100), std::max(1, left()));
        } catch (const std::exception&) {
            return false;
        }
        if (cardId.isEmpty() ? !ids.isEmpty() : ids.contains(cardId)) return true;
        if (left() == 0) return false;
        spinUntil([] { return false; }, std::min(5, left()));
    }
}

}  // namespace bench_support
