#pragma once

#include <QCache>
#include <QColor>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QImage>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <vector>

class QThread;
class MathTypesetterWorker;

// One formula as the card view wants to see it.
struct MathRequest {
    QString tex;
    bool display = false;        // display style, else text (inline) style
    qreal pixelSize = 16;        // pixel size of the surrounding text
    QColor color = Qt::black;
    qreal devicePixelRatio = 1;  // of the screen the image is drawn on
};

// The typeset formula, or why there is none.
struct MathImage {
    QImage image;         // carries devicePixelRatio; draw at deviceIndependentSize()
    qreal baseline = 0;   // logical pixels from the top to the text baseline
    QString error;        // set when the engine rejected the formula or is unusable

    bool ok() const { return error.isEmpty() && !image.isNull(); }
};

// TeX to images through MathJax, bundled as a resource and run in QJSEngines on worker threads
// of their own, so the user interface never waits for an engine. Results are cached by formula,
// style, size and colour; the engines' SVG output is cached by formula and style, so another
// colour or size costs a redraw, not another typesetting run.
//
// Card text is outside input, so every formula has a time budget: an engine still busy with
// one after kBudget is interrupted and the formula counts as rejected. Two engines share the
// work, newest request first, so a formula that takes its whole budget holds up no other.
// Lives on the user-interface thread; all members but the workers' are touched only there.
class MathTypesetter : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kBudget{2000};
    static constexpr int kEngines = 2;
    // A formula drawn larger than this (in device pixels) is refused before it is drawn.
    static constexpr int kMaxImageSide = 32768;
    static constexpr qint64 kMaxImagePixels = qint64(2048) * 2048;

    // One instance for the process, owned by the application object.
    static MathTypesetter& instance();
    // The process's instance when there is one (nothing once the application is gone).
    static MathTypesetter* existingInstance();

    explicit MathTypesetter(QObject* parent = nullptr);
    ~MathTypesetter() override;

    static QString cacheKey(const MathRequest& request);

    // The finished result, or nullptr while it has not been typeset (the pointer stays valid
    // until the next call that may insert into the cache).
    const MathImage* cached(const MathRequest& request) const;

    // Starts typesetting unless the result is cached or already on its way; `ready` follows.
    void request(const MathRequest& request);
    // One who asked for `key` no longer waits for it: when nobody does and it has not started,
    // it is dropped, so a card left behind does not hold up the next one.
    void release(const QString& key);

    // The result, waiting for the worker when needed.
    QCoro::Task<MathImage> typeset(MathRequest request);

    // Loads the engine and typesets a small formula in the background, so the first card
    // with math does not pay for the start. Once; later calls do nothing.
    void warmUp();
    bool warmedUp() const { return m_warmedUp; }

    // How many formulas the engines have typeset (warm-up excluded); a cache hit adds nothing.
    int engineRuns() const { return m_engineRuns.load(); }
    // The thread of the engine that takes a formula when all are idle (for checks that it is
    // never the user-interface thread).
    QThread* engineThread() const;
    // Thread an engine last ran a formula on, null before the first.
    QThread* lastRunThread() const { return m_lastRunThread.load(); }
    // Formulas waiting for an engine.
    int queuedCount() const { return int(m_queue.size()); }

    void clearCache();
    void setBudgetForTesting(std::chrono::milliseconds budget) { m_budget = budget; }

signals:
    // The result for `key` (see cacheKey) is in the cache.
    void ready(const QString& key);

private:
    friend class MathTypesetterWorker;
    struct Engine;
    struct Job {
        MathRequest request;
        int waiters = 0;
        bool running = false;
    };

    void dispatch();
    void finish(Engine* engine, const QString& key, const MathImage& image);
    void checkBudgets();

    std::vector<std::unique_ptr<Engine>> m_engines;
    QHash<QString, Job> m_jobs;   // asked for and not finished
    std::deque<QString> m_queue;  // waiting for an engine, newest first
    QCache<QString, MathImage> m_cache;
    QTimer m_watchdog;
    std::chrono::milliseconds m_budget = kBudget;
    quint64 m_nextSerial = 0;
    std::atomic<int> m_engineRuns{0};
    // Set as the typesetter goes (after the application object, whose child it is): formulas
    // still queued then must not make an engine, which needs the application.
    std::atomic<bool> m_closing{false};
    bool m_warmedUp = false;
    std::atomic<QThread*> m_lastRunThread{nullptr};

    // Engine output shared by the workers.
    struct SvgResult {
        QString svg;
        QString error;
    };
    QMutex m_svgMutex;
    QCache<QString, SvgResult> m_svgs;
};
