/*
 * Checks startTask(), which runs a coroutine on behalf of a context object and hands its value or
 * its error to callbacks. The tasks wait on a promise held by the test, so the test decides when
 * they end and can delete the context before that. A table goes through combinations of callbacks,
 * outcomes and a lost context; for each row the callbacks are counted and the warnings are caught
 * by a message handler. A second test checks that the value itself arrives.
 */
#include <gtest/gtest.h>

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QStringList>
#include <QTest>

#include <memory>

#include "utils/errors.h"
#include "utils/start_task.h"

namespace {

// A Qt message handler is a plain function and carries no state of its own, so the running case
// lends it a list through this pointer. It is null between the cases.
QStringList* g_warnings = nullptr;

// While installed, it swallows messages of other types too.
void collectWarnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtWarningMsg && g_warnings) g_warnings->append(text);
}

// A task that waits for `gate`, then returns its value or fails on a negative one. `done`
// turns true as it ends, after which the helper has already called back (or not).
QCoro::Task<int> gated(QFuture<int> gate, std::shared_ptr<bool> done) {
    const int value = co_await gate;
    *done = true;
    // The value becomes part of the message, so each failing case can be told by its text: -1
    // gives "boom -1".
    if (value < 0) throw QuibbetError(QStringLiteral("boom %1").arg(value));
    co_return value;
}

QCoro::Task<void> gatedVoid(QFuture<int> gate, std::shared_ptr<bool> done) {
    const int value = co_await gate;
    *done = true;
    if (value < 0) throw QuibbetError(QStringLiteral("boom %1").arg(value));
}

}  // namespace

TEST(StartTask, CallsBackOnlyWhileTheContextLivesAndLogsWhatNobodyHandles) {
    enum class Callbacks { both, valueOnly, none, exceptionPtr };
    struct Case {
        const char* name;
        bool isVoid;
        int result;  // negative: the task fails
        Callbacks callbacks;
        bool deleteContext;
        int valueCalls;
        QString error;  // what the error callback received
        int warnings;
    };
    const Case cases[] = {
        {"value delivered", false, 7, Callbacks::both, false, 1, {}, 0},
        {"void value delivered", true, 7, Callbacks::both, false, 1, {}, 0},
        {"error delivered as text", false, -1, Callbacks::both, false, 0, QStringLiteral("boom -1"), 0},
        {"error delivered as exception", false, -2, Callbacks::exceptionPtr, false, 0, QStringLiteral("boom -2"), 0},
        {"void error delivered", true, -3, Callbacks::both, false, 0, QStringLiteral("boom -3"), 0},
        {"context gone before a value", false, 7, Callbacks::both, true, 0, {}, 0},
        {"context gone before an error", false, -4, Callbacks::both, true, 0, {}, 1},
        {"unhandled error is logged once", false, -5, Callbacks::valueOnly, false, 0, {}, 1},
        {"dropped task's error is logged once", true, -6, Callbacks::none, false, 0, {}, 1},
        {"dropped task's value is fine", true, 1, Callbacks::none, false, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList warnings;
        g_warnings = &warnings;
        const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);

        auto* context = new QObject;
        int valueCalls = 0;
        QString error;
        QPromise<int> gate;
        gate.start();
        auto done = std::make_shared<bool>(false);
        // Takes any number of arguments, so that it serves tasks with a value and void tasks
        // alike.
        auto onValue = [&valueCalls](auto&&...) { ++valueCalls; };
        auto onText = [&error](const QString& text) { error = text; };
        // Turned into text, so both kinds of error callback are checked through the same string.
        auto onException = [&error](const std::exception_ptr& failure) { error = errorText(failure); };

        // Generic because the tasks returned by gated and gatedVoid have different types.
        auto start = [&](auto task) {
            switch (c.callbacks) {
                case Callbacks::both: startTask(context, std::move(task), onValue, onText); break;
                case Callbacks::exceptionPtr: startTask(context, std::move(task), onValue, onException); break;
                case Callbacks::valueOnly: startTask(context, std::move(task), onValue); break;
                case Callbacks::none: startTask(context, std::move(task)); break;
            }
        };
        if (c.isVoid) {
            start(gatedVoid(gate.future(), done));
        } else {
            start(gated(gate.future(), done));
        }
        EXPECT_EQ(valueCalls, 0);  // nothing before the task ends
        // The task is still waiting at the gate. From here on neither callback may run, yet an
        // error still has to be logged once.
        if (c.deleteContext) delete context;
        gate.addResult(c.result);
        gate.finish();
        // The wait runs the event loop, which lets the coroutine go on once the gate has its
        // result.
        EXPECT_TRUE(QTest::qWaitFor([&] { return *done; }, 5000));
        // Delivers what is still queued, so that a late callback or a second warning would be
        // counted.
        QCoreApplication::processEvents();

        // Put back before the checks: a failed ASSERT leaves the test, and the handler would go on
        // writing to a list that no longer exists.
        qInstallMessageHandler(previous);
        g_warnings = nullptr;
        if (!c.deleteContext) delete context;

        EXPECT_EQ(valueCalls, c.valueCalls);
        EXPECT_EQ(error, c.error);
        ASSERT_EQ(warnings.size(), c.warnings) << warnings.join(QLatin1Char('\n')).toStdString();
        if (c.warnings > 0) {
            // The prefix is expected even when the context was deleted before the error came up,
            // so it has to be known earlier than that.
            EXPECT_TRUE(warnings.first().startsWith(QStringLiteral("[QObject] "))) << warnings.first().toStdString();
            EXPECT_TRUE(warnings.first().contains(QStringLiteral("boom %1").arg(c.result)));
        }
    }
}

TEST(StartTask, HandsTheValueOver) {
    QObject context;
    QString received;
    QPromise<int> gate;
    gate.start();
    auto done = std::make_shared<bool>(false);
    startTask(&context, gated(gate.future(), done), [&received](int value) { received = QString::number(value); });
    gate.addResult(42);
    gate.finish();
    EXPECT_TRUE(QTest::qWaitFor([&] { return *done; }, 5000));
    EXPECT_EQ(received, QStringLiteral("42"));
}
