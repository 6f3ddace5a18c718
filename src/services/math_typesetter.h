#pragma once

#include <QCache>
#include <QColor>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>

#include <atomic>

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

// TeX to images through MathJax, bundled as a resource and run in a QJSEngine on a worker
// thread of its own, so the user interface never waits for the engine. Results are cached
// by formula, style, size and colour; the engine's SVG output is cached by formula and style,
// so another colour or size costs a redraw, not another typesetting run.
// Lives on the user-interface thread; all members but the worker's are touched only there.
class MathTypesetter : public QObject {
    Q_OBJECT

public:
    // One instance for the process, owned by the application object.
    static MathTypesetter& instance();

    explicit MathTypesetter(QObject* parent = nullptr);
    ~MathTypesetter() override;

    static QString cacheKey(const MathRequest& request);

    // The finished result, or nullptr while it has not been typeset (the pointer stays valid
    // until the next call that may insert into the cache).
    const MathImage* cached(const MathRequest& request) const;

    // Starts typesetting unless the result is cached or already on its way; `ready` follows.
    void request(const MathRequest& request);

    // The result, waiting for the worker when needed.
    QCoro::Task<MathImage> typeset(MathRequest request);

    // Loads the engine and typesets a small formula in the background, so the first card
    // with math does not pay for the start.
    void warmUp();

    // How many formulas the engine has typeset (warm-up excluded); a cache hit adds nothing.
    int engineRuns() const { return m_engineRuns.load(); }
    // The thread the engine runs on (for checks that it is never the user-interface thread).
    QThread* engineThread() const { return m_thread; }
    // Thread the engine last ran a formula on, null before the first.
    QThread* lastRunThread() const { return m_lastRunThread.load(); }

    void clearCache();

signals:
    // The result for `key` (see cacheKey) is in the cache.
    void ready(const QString& key);

private:
    friend class MathTypesetterWorker;
    void finish(const QString& key, const MathImage& image);

    QThread* m_thread = nullptr;
    MathTypesetterWorker* m_worker = nullptr;
    QCache<QString, MathImage> m_cache;
    QSet<QString> m_pending;
    std::atomic<int> m_engineRuns{0};
    std::atomic<QThread*> m_lastRunThread{nullptr};
};
