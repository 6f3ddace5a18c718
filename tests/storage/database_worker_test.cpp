/*
 * Checks what callers of DatabaseWorker rely on: jobs run one at a time in the order they were
 * handed over, away from the calling thread, and an exception thrown in a job reaches the awaiting
 * caller with its type and message intact.
 */
#include <gtest/gtest.h>

#include <QThread>

#include "storage/database_worker.h"
#include "storage/sqlite_database.h"
#include "support/async.h"
#include "support/temp_home.h"
#include "utils/errors.h"

namespace {
QCoro::Task<QList<int>> runInOrder() {
    auto& worker = DatabaseWorker::instance();
    // Hand over several jobs before awaiting any: they must run one after the other, in order.
    auto order = std::make_shared<QList<int>>();
    // The sleep gives a later job the chance to overtake if jobs ran side by side. The list needs
    // no lock, since the jobs take turns and the coroutine reads it after awaiting all three.
    auto first = worker.run([order] { QThread::msleep(20); order->append(1); });
    auto second = worker.run([order] { order->append(2); });
    auto third = worker.run([order] { return order->size(); });
    co_await std::move(first);
    co_await std::move(second);
    const int sizeSeenByThird = co_await std::move(third);
    QList<int> seen = *order;
    seen.append(sizeSeenByThird);
    co_return seen;
}
}  // namespace

TEST(DatabaseWorker, RunsJobsInOrderOffTheMainThread) {
    // The last 2 is the list size the third job saw: both earlier entries were already there.
    EXPECT_EQ(test_support::await(runInOrder()), (QList<int>{1, 2, 2}));
    QThread* main = QThread::currentThread();
    const bool offMain = test_support::await(DatabaseWorker::instance().run([main] { return QThread::currentThread() != main; }));
    EXPECT_TRUE(offMain);
}

TEST(DatabaseWorker, FailuresKeepTheirTypeAndText) {
    try {
        test_support::await(DatabaseWorker::instance().run([]() -> int { throw StateError("exact text"); }));
        FAIL() << "no exception";
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("exact text"));
    }
    TempHome home;
    const QString path = home.path() + "/x.db";
    try {
        test_support::await(DatabaseWorker::instance().run([path] {
            SqliteDatabase db(path);
            db.execute("SELECT * FROM missing_table");
        }));
        FAIL() << "no exception";
    } catch (const SqliteError& e) {
        EXPECT_TRUE(e.message().contains("no such table")) << e.message().toStdString();
    }
}
