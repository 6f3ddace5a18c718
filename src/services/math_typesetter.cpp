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

#include <cmath>
#include <memory>

namespace {

// MathJax sizes its SVG in ex of its own fonts; an ex of half the text's pixel size matches
// the x-height of common sans-serif text (MathJax's own default of em 16, ex 8).
constexpr qreal kExPerPixelSize = 0.5;
constexpr int kImageCacheBytes = 64 * 1024 * 1024;
constexpr int kSvgCacheChars = 16 * 1024 * 1024;

struct SvgResult {
    QString svg;
    QString error;
};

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
    // Qt's SVG renderer does not know currentColor.
    svg.replace(QLatin1String("currentColor"), request.color.name(QColor::HexRgb));
    const qreal ex = request.pixelSize * kExPerPixelSize;
    const qreal dpr = request.devicePixelRatio > 0 ? request.devicePixelRatio : 1;
    const QSize pixels(qMax(1, qCeil(metrics.widthEx * ex * dpr)), qMax(1, qCeil(metrics.heightEx * ex * dpr)));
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

QString svgKey(const QString& tex, bool display) {
    return (display ? QLatin1Char('D') : QLatin1Char('T')) + tex;
}

}  // namespace

// Owns the JavaScript engine; created, used and destroyed on the worker thread.
class MathTypesetterWorker : public QObject {
public:
    explicit MathTypesetterWorker(MathTypesetter* owner) : m_owner(owner) { m_svgs.setMaxCost(kSvgCacheChars); }

    // Runs on the worker thread.
    void typeset(const QString& key, const MathRequest& request, bool counted) {
        MathImage image;
        const SvgResult svg = svgFor(request.tex, request.display, counted);
        if (!svg.error.isEmpty()) {
            image.error = svg.error;
        } else {
            image = drawSvg(svg.svg, request);
        }
        if (!counted) return;
        QMetaObject::invokeMethod(m_owner, [owner = m_owner, key, image] { owner->finish(key, image); },
                                  Qt::QueuedConnection);
    }

    // Runs on the worker thread: the engine and its values die where they were made.
    void shutdown() {
        m_typeset = QJSValue();
        m_engine.reset();
        m_svgs.clear();
    }

private:
    SvgResult svgFor(const QString& tex, bool display, bool counted) {
        const QString key = svgKey(tex, display);
        if (const SvgResult* hit = m_svgs.object(key)) return *hit;
        SvgResult result = run(tex, display);
        if (counted) {
            m_owner->m_engineRuns.fetch_add(1);
            m_owner->m_lastRunThread.store(QThread::currentThread());
        }
        m_svgs.insert(key, new SvgResult(result), qMax<qsizetype>(1, result.svg.size() + result.error.size()));
        return result;
    }

    SvgResult run(const QString& tex, bool display) {
        if (!load()) return {QString(), m_loadError};
        const QJSValue value = m_typeset.call({QJSValue(tex), QJSValue(display)});
        if (value.isError()) return {QString(), value.toString()};
        const QJSValue error = value.property(QStringLiteral("error"));
        if (!error.isUndefined()) return {QString(), error.toString()};
        const QString svg = value.property(QStringLiteral("svg")).toString();
        if (svg.isEmpty()) return {QString(), QStringLiteral("The math engine gave no output")};
        return {svg, QString()};
    }

    bool load() {
        if (m_engine) return m_loadError.isEmpty();
        m_engine = std::make_unique<QJSEngine>();
        QFile file(QStringLiteral(":/mathjax/mathjax.js"));
        if (!file.open(QIODevice::ReadOnly)) {
            m_loadError = QStringLiteral("The math engine is missing");
        } else {
            const QJSValue result = m_engine->evaluate(QString::fromUtf8(file.readAll()), file.fileName());
            m_typeset = m_engine->globalObject().property(QStringLiteral("QuibbetMath")).property(QStringLiteral("typeset"));
            if (result.isError()) {
                m_loadError = QStringLiteral("The math engine failed to load: ") + result.toString();
            } else if (!m_typeset.isCallable()) {
                m_loadError = QStringLiteral("The math engine has no typeset function");
            }
        }
        if (!m_loadError.isEmpty()) qWarning().noquote() << "[MathTypesetter]" << m_loadError;
        return m_loadError.isEmpty();
    }

    MathTypesetter* m_owner;
    std::unique_ptr<QJSEngine> m_engine;
    QJSValue m_typeset;
    QString m_loadError;
    QCache<QString, SvgResult> m_svgs;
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

MathTypesetter& MathTypesetter::instance() {
    static QPointer<MathTypesetter> typesetter;
    if (!typesetter) typesetter = new MathTypesetter(QCoreApplication::instance());
    return *typesetter;
}

MathTypesetter::MathTypesetter(QObject* parent) : QObject(parent) {
    initMathResource();
    static const bool quiet = [] {
        previousLoggingFilter = QLoggingCategory::installFilter(quietQmlCompiler);
        return true;
    }();
    Q_UNUSED(quiet);
    m_cache.setMaxCost(kImageCacheBytes);
    m_thread = new QThread(this);
    m_thread->setObjectName(QStringLiteral("MathTypesetter"));
    m_worker = new MathTypesetterWorker(this);
    m_worker->moveToThread(m_thread);
    m_thread->start(QThread::LowPriority);
}

MathTypesetter::~MathTypesetter() {
    // The engine must die on its own thread; the worker object itself once that has stopped.
    QMetaObject::invokeMethod(m_worker, [worker = m_worker] { worker->shutdown(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_worker;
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
    if (m_cache.contains(key) || m_pending.contains(key)) return;
    m_pending.insert(key);
    QMetaObject::invokeMethod(m_worker, [worker = m_worker, key, request] { worker->typeset(key, request, true); },
                              Qt::QueuedConnection);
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
    MathRequest request;
    request.tex = QStringLiteral("x^2");
    QMetaObject::invokeMethod(m_worker, [worker = m_worker, request] { worker->typeset(QString(), request, false); },
                              Qt::QueuedConnection);
}

void MathTypesetter::clearCache() {
    m_cache.clear();
}

void MathTypesetter::finish(const QString& key, const MathImage& image) {
    m_pending.remove(key);
    const qsizetype bytes = image.image.sizeInBytes();
    m_cache.insert(key, new MathImage(image), int(qMax<qsizetype>(64, bytes)));
    emit ready(key);
}
