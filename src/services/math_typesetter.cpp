#include "services/math_typesetter.h"

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QDebug>
#include <QFile>
#include <QJSEngine>
#include <QLoggingCategory>
#include <QPainter>
#include <QPointer>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <QThread>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <utility>

namespace {

// MathJax sizes its SVG in ex of its own fonts; an ex of half the text's pixel size matches
// the x-height of common sans-serif text (MathJax's own default of em 16, ex 8).
constexpr qreal kExPerPixelSize = 0.5;
constexpr int kImageCacheBytes = 64 * 1024 * 1024;
constexpr int kSvgCacheChars = 16 * 1024 * 1024;
// Engine output beyond this is not drawn: parsing it alone would take seconds.
constexpr qsizetype kMaxSvgChars = 4 * 1024 * 1024;
// How often the budgets of running formulas are looked at.
constexpr std::chrono::milliseconds kWatchdogTick{100};

qint64 steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads width, height and vertical-align (all in ex) from the root element.
struct SvgMetrics {
    qreal widthEx = 0;
    qreal heightEx = 0;
    qreal verticalAlignEx = 0;
    bool valid = false;
};

SvgMetrics svgMetrics(const QString& svg) {
    static const QRegularExpression width(QStringLiteral(R"(^<svg[^>]*?\swidth="([0-9.]+)ex")"));
    static const QRegularExpression height(QStringLiteral(R"(^<svg[^>]*?\sheight="([0-9.]+)ex")"));
    static const QRegularExpression align(QStringLiteral(R"(^<svg[^>]*?vertical-align:\s*(-?[0-9.]+)ex)"));
    SvgMetrics m;
    const auto w = width.match(svg);
    const auto h = height.match(svg);
    if (!w.hasMatch() || !h.hasMatch()) return m;
    m.widthEx = w.captured(1).toDouble();
    m.heightEx = h.captured(1).toDouble();
    if (const auto a = align.match(svg); a.hasMatch()) m.verticalAlignEx = a.captured(1).toDouble();
    m.valid = m.widthEx > 0 && m.heightEx > 0;
    return m;
}

MathImage drawSvg(QString svg, const MathRequest& request) {
    MathImage out;
    const SvgMetrics metrics = svgMetrics(svg);
    if (!metrics.valid) {
        out.error = QStringLiteral("The typeset formula has no size");
        return out;
    }
    // Letters MathJax has no glyph paths for come as SVG text, which needs the font database
    // of a graphical application.
    static const bool gui = QCoreApplication::instance() && QCoreApplication::instance()->inherits("QGuiApplication");
    if (!gui && svg.contains(QLatin1String("<text"))) {
        out.error = QStringLiteral("Text in formulas needs a graphical session");
        return out;
    }
    const qreal ex = request.pixelSize * kExPerPixelSize;
    const qreal dpr = request.devicePixelRatio > 0 ? request.devicePixelRatio : 1;
    const qreal width = metrics.widthEx * ex * dpr;
    const qreal height = metrics.heightEx * ex * dpr;
    // \rule{2000em}{2000em} is a few bytes of TeX and would be gigabytes of pixels.
    if (!(width <= MathTypesetter::kMaxImageSide && height <= MathTypesetter::kMaxImageSide &&
          width * height <= qreal(MathTypesetter::kMaxImagePixels)) ||
        svg.size() > kMaxSvgChars) {
        out.error = QStringLiteral("The typeset formula is too large to draw");
        return out;
    }
    // Qt's SVG renderer does not know currentColor.
    svg.replace(QLatin1String("currentColor"), request.color.name(QColor::HexRgb));
    const QSize pixels(qMax(1, qCeil(width)), qMax(1, qCeil(height)));
    QSvgRenderer renderer(svg.toUtf8());
    if (!renderer.isValid()) {
        out.error = QStringLiteral("The typeset formula could not be drawn");
        return out;
    }
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(pixels)));
    }
    if (request.color.alphaF() < 1) {
        QImage faded(image.size(), QImage::Format_ARGB32_Premultiplied);
        faded.fill(Qt::transparent);
        QPainter painter(&faded);
        painter.setOpacity(request.color.alphaF());
        painter.drawImage(0, 0, image);
        painter.end();
        image = faded;
    }
    image.setDevicePixelRatio(dpr);
    out.image = image;
    out.baseline = (metrics.heightEx + metrics.verticalAlignEx) * ex;
    return out;
}

// JavaScript engines are made and destroyed one at a time in the process: two engine threads
// doing so at once (one replacing an interrupted engine while another starts) corrupted the heap.
QMutex& engineLifetimeMutex() {
    static QMutex mutex;
    return mutex;
}

QString svgKey(const QString& tex, bool display) {
    return (display ? QLatin1Char('D') : QLatin1Char('T')) + tex;
}

}  // namespace

// Owns one JavaScript engine; created, used and destroyed on its worker thread.
class MathTypesetterWorker : public QObject {
public:
    explicit MathTypesetterWorker(MathTypesetter* owner) : m_owner(owner) {}

    // Runs on the worker thread. `serial` names the run for interrupt(); 0 is never interrupted.
    void typeset(quint64 serial, const QString& key, const MathRequest& request, MathTypesetter::Engine* engine) {
        MathImage image;
        const MathTypesetter::SvgResult svg = svgFor(serial, request.tex, request.display, engine != nullptr);
        if (!svg.error.isEmpty()) {
            image.error = svg.error;
        } else {
            image = drawSvg(svg.svg, request);
        }
        if (!engine) return;
        QMetaObject::invokeMethod(
            m_owner, [owner = m_owner, engine, key, image] { owner->finish(engine, key, image); }, Qt::QueuedConnection);
    }

    // Any thread: stops the engine when it is still running the formula `serial`.
    void interrupt(quint64 serial) {
        QMutexLocker lock(&m_mutex);
        if (m_engine && serial != 0 && m_running == serial) m_engine->setInterrupted(true);
    }

    // When the formula now running started (steady milliseconds), and which one it is; 0 when idle.
    std::atomic<qint64> runStartedMs{0};
    std::atomic<quint64> runSerial{0};

    // Runs on the worker thread: the engine and its values die where they were made.
    void shutdown() {
        QMutexLocker lock(&m_mutex);
        m_typeset = QJSValue();
        dropEngine();
    }

private:
    // With m_mutex held.
    void dropEngine() {
        QMutexLocker lifetime(&engineLifetimeMutex());
        m_engine.reset();
    }

    MathTypesetter::SvgResult svgFor(quint64 serial, const QString& tex, bool display, bool counted) {
        const QString key = svgKey(tex, display);
        {
            QMutexLocker lock(&m_owner->m_svgMutex);
            if (const MathTypesetter::SvgResult* hit = m_owner->m_svgs.object(key)) return *hit;
        }
        MathTypesetter::SvgResult result = run(serial, tex, display);
        if (counted) {
            m_owner->m_engineRuns.fetch_add(1);
            m_owner->m_lastRunThread.store(QThread::currentThread());
        }
        QMutexLocker lock(&m_owner->m_svgMutex);
        m_owner->m_svgs.insert(key, new MathTypesetter::SvgResult(result),
                               int(qMin<qsizetype>(kSvgCacheChars, qMax<qsizetype>(1, result.svg.size() + result.error.size()))));
        return result;
    }

    MathTypesetter::SvgResult run(quint64 serial, const QString& tex, bool display) {
        if (m_owner->m_closing.load()) return {QString(), QStringLiteral("The math engine is closing")};
        if (!load()) return {QString(), m_loadError};
        {
            QMutexLocker lock(&m_mutex);
            m_running = serial;
            m_engine->setInterrupted(false);
        }
        runStartedMs.store(steadyMs());
        runSerial.store(serial);
        const QJSValue value = m_typeset.call({QJSValue(tex), QJSValue(display)});
        runSerial.store(0);
        bool interrupted = false;
        {
            QMutexLocker lock(&m_mutex);
            m_running = 0;
            interrupted = m_engine->isInterrupted();
            if (interrupted) {
                // Stopped in the middle of its work: the next formula gets a fresh engine.
                m_typeset = QJSValue();
                dropEngine();
            }
        }
        if (interrupted) return {QString(), QStringLiteral("The formula took too long to typeset")};
        if (value.isError()) return {QString(), value.toString()};
        const QJSValue error = value.property(QStringLiteral("error"));
        if (!error.isUndefined()) return {QString(), error.toString()};
        const QString svg = value.property(QStringLiteral("svg")).toString();
        if (svg.isEmpty()) return {QString(), QStringLiteral("The math engine gave no output")};
        return {svg, QString()};
    }

    bool load() {
        if (m_engine) return m_loadError.isEmpty();
        std::unique_ptr<QJSEngine> engine;
        {
            QMutexLocker lifetime(&engineLifetimeMutex());
            engine = std::make_unique<QJSEngine>();
        }
        QFile file(QStringLiteral(":/mathjax/mathjax.js"));
        if (!file.open(QIODevice::ReadOnly)) {
            m_loadError = QStringLiteral("The math engine is missing");
        } else {
            const QJSValue result = engine->evaluate(QString::fromUtf8(file.readAll()), file.fileName());
            m_typeset = engine->globalObject().property(QStringLiteral("QuibbetMath")).property(QStringLiteral("typeset"));
            if (result.isError()) {
                m_loadError = QStringLiteral("The math engine failed to load: ") + result.toString();
            } else if (!m_typeset.isCallable()) {
                m_loadError = QStringLiteral("The math engine has no typeset function");
            }
        }
        if (!m_loadError.isEmpty()) qWarning().noquote() << "[MathTypesetter]" << m_loadError;
        QMutexLocker lock(&m_mutex);
        m_engine = std::move(engine);
        return m_loadError.isEmpty();
    }

    MathTypesetter* m_owner;
    QMutex m_mutex;  // guards m_engine and m_running against interrupt()
    std::unique_ptr<QJSEngine> m_engine;
    quint64 m_running = 0;
    QJSValue m_typeset;
    QString m_loadError;
};

// One worker thread with its engine, and the formula it works on.
struct MathTypesetter::Engine {
    QThread* thread = nullptr;
    MathTypesetterWorker* worker = nullptr;
    QString key;  // running formula, empty when idle
    quint64 serial = 0;
};

static void initMathResource() {
    Q_INIT_RESOURCE(mathjax);
}

// The QML compiler warns about every use-before-declaration in the minified bundle; those are
// legal JavaScript and would bury real warnings.
static QLoggingCategory::CategoryFilter previousLoggingFilter = nullptr;
static void quietQmlCompiler(QLoggingCategory* category) {
    if (previousLoggingFilter) previousLoggingFilter(category);
    if (qstrcmp(category->categoryName(), "qt.qml.compiler") == 0) category->setEnabled(QtWarningMsg, false);
}

namespace {
QPointer<MathTypesetter>& processTypesetter() {
    static QPointer<MathTypesetter> typesetter;
    return typesetter;
}
}  // namespace

MathTypesetter& MathTypesetter::instance() {
    QPointer<MathTypesetter>& typesetter = processTypesetter();
    if (!typesetter) {
        typesetter = new MathTypesetter(QCoreApplication::instance());
        // Gone while the application still exists: its engines need it until they are shut down.
        qAddPostRoutine([] { delete processTypesetter().data(); });
    }
    return *typesetter;
}

MathTypesetter* MathTypesetter::existingInstance() {
    return processTypesetter().data();
}

MathTypesetter::MathTypesetter(QObject* parent) : QObject(parent) {
    initMathResource();
    static const bool quiet = [] {
        previousLoggingFilter = QLoggingCategory::installFilter(quietQmlCompiler);
        return true;
    }();
    Q_UNUSED(quiet);
    m_cache.setMaxCost(kImageCacheBytes);
    m_svgs.setMaxCost(kSvgCacheChars);
    for (int i = 0; i < kEngines; ++i) {
        auto engine = std::make_unique<Engine>();
        engine->thread = new QThread(this);
        engine->thread->setObjectName(QStringLiteral("MathTypesetter%1").arg(i));
        engine->worker = new MathTypesetterWorker(this);
        engine->worker->moveToThread(engine->thread);
        engine->thread->start(QThread::LowPriority);
        m_engines.push_back(std::move(engine));
    }
    m_watchdog.setInterval(kWatchdogTick);
    connect(&m_watchdog, &QTimer::timeout, this, &MathTypesetter::checkBudgets);
}

MathTypesetter::~MathTypesetter() {
    // Engines must die on their own threads; the worker objects once those have stopped.
    m_closing.store(true);
    for (const auto& engine : m_engines) engine->worker->interrupt(engine->serial);
    for (const auto& engine : m_engines) {
        QMetaObject::invokeMethod(engine->worker, [worker = engine->worker] { worker->shutdown(); },
                                  Qt::BlockingQueuedConnection);
        engine->thread->quit();
        engine->thread->wait();
        delete engine->worker;
    }
}

QThread* MathTypesetter::engineThread() const {
    return m_engines.front()->thread;
}

QString MathTypesetter::cacheKey(const MathRequest& r) {
    return QStringLiteral("%1|%2|%3|%4|").arg(r.display ? 'D' : 'T').arg(r.pixelSize).arg(r.color.name(QColor::HexArgb)).arg(r.devicePixelRatio) +
           r.tex;
}

const MathImage* MathTypesetter::cached(const MathRequest& request) const {
    return m_cache.object(cacheKey(request));
}

void MathTypesetter::request(const MathRequest& request) {
    const QString key = cacheKey(request);
    if (m_cache.contains(key)) return;
    auto it = m_jobs.find(key);
    if (it != m_jobs.end()) {
        ++it->waiters;
        if (!it->running) {
            // Asked for again: to the front, as the newest request.
            m_queue.erase(std::find(m_queue.begin(), m_queue.end(), key));
            m_queue.push_front(key);
        }
        return;
    }
    m_jobs.insert(key, Job{request, 1, false});
    m_queue.push_front(key);
    dispatch();
}

void MathTypesetter::release(const QString& key) {
    auto it = m_jobs.find(key);
    if (it == m_jobs.end() || --it->waiters > 0 || it->running) return;
    m_queue.erase(std::find(m_queue.begin(), m_queue.end(), key));
    m_jobs.erase(it);
}

void MathTypesetter::dispatch() {
    for (const auto& engine : m_engines) {
        if (m_queue.empty()) break;
        if (!engine->key.isEmpty()) continue;
        const QString key = m_queue.front();
        m_queue.pop_front();
        Job& job = m_jobs[key];
        job.running = true;
        engine->key = key;
        engine->serial = ++m_nextSerial;
        QMetaObject::invokeMethod(
            engine->worker,
            [worker = engine->worker, serial = engine->serial, key, request = job.request, engine = engine.get()] {
                worker->typeset(serial, key, request, engine);
            },
            Qt::QueuedConnection);
    }
    if (!m_watchdog.isActive()) m_watchdog.start();
}

void MathTypesetter::checkBudgets() {
    bool busy = false;
    const qint64 now = steadyMs();
    for (const auto& engine : m_engines) {
        if (engine->key.isEmpty()) continue;
        busy = true;
        MathTypesetterWorker* worker = engine->worker;
        if (worker->runSerial.load() == engine->serial && now - worker->runStartedMs.load() > m_budget.count())
            worker->interrupt(engine->serial);
    }
    if (!busy) m_watchdog.stop();
}

QCoro::Task<MathImage> MathTypesetter::typeset(MathRequest request) {
    const QString key = cacheKey(request);
    if (const MathImage* hit = cached(request)) co_return *hit;
    QPointer<MathTypesetter> self(this);
    this->request(request);
    while (self) {
        const QString done = co_await qCoro(this, &MathTypesetter::ready);
        if (done != key || !self) continue;
        if (const MathImage* hit = cached(request)) co_return *hit;
        MathImage tooLarge;
        tooLarge.error = QStringLiteral("The typeset formula is too large to keep");
        co_return tooLarge;
    }
    co_return MathImage{{}, 0, QStringLiteral("The math typesetter was shut down")};
}

void MathTypesetter::warmUp() {
    if (std::exchange(m_warmedUp, true)) return;
    MathRequest request;
    request.tex = QStringLiteral("x^2");
    MathTypesetterWorker* worker = m_engines.front()->worker;
    QMetaObject::invokeMethod(worker, [worker, request] { worker->typeset(0, QString(), request, nullptr); },
                              Qt::QueuedConnection);
}

void MathTypesetter::clearCache() {
    m_cache.clear();
}

void MathTypesetter::finish(Engine* engine, const QString& key, const MathImage& image) {
    engine->key.clear();
    engine->serial = 0;
    m_jobs.remove(key);
    const qsizetype bytes = image.image.sizeInBytes();
    if (!m_cache.insert(key, new MathImage(image), int(qMin<qsizetype>(INT_MAX, qMax<qsizetype>(64, bytes))))) {
        // Larger than the whole cache: kept as a failure, so the views that wait for it show
        // its source instead of asking for it again and again.
        m_cache.insert(key, new MathImage{{}, 0, QStringLiteral("The typeset formula is too large to keep")}, 64);
    }
    emit ready(key);
    dispatch();
}
