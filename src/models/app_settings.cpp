#include "models/app_settings.h"

#include <QJsonValue>
#include <QRandomGenerator>

#include "services/database_service.h"
#include "services/global_config_service.h"

namespace {

std::function<double()>& randomSource() {
    static std::function<double()> source;
    return source;
}

double nextRandom() {
    if (randomSource()) return randomSource()();
    return QRandomGenerator::global()->generateDouble();
}

// Unlike std::clamp, defined even when hi < lo.
template <typename T>
T clampTo(T v, T lo, T hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

std::optional<double> weightValue(const QVariant& element) {
    switch (element.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Float:
    case QMetaType::Double:
        return element.toDouble();
    case QMetaType::QJsonValue:
        if (element.toJsonValue().isDouble()) return element.toJsonValue().toDouble();
        break;
    default:
        break;
    }
    bool ok = false;
    const double parsed = element.toString().toDouble(&ok);
    if (!ok) return std::nullopt;
    return parsed;
}

}  // namespace

AppSettings::AppSettings() : m_fsrsWeights(defaultFsrsWeights()) {}

AppSettings& AppSettings::instance() {
    static AppSettings settings;
    return settings;
}

QList<double> AppSettings::defaultFsrsWeights() {
    return {0.212,  1.2931, 2.3065, 8.2956, 6.4133, 0.8334, 3.0194, 0.001,  1.8722, 0.1666, 0.796,
            1.4835, 0.0614, 0.2629, 1.6483, 0.6014, 1.8729, 0.5425, 0.0912, 0.0658, 0.1542};
}

std::optional<QList<double>> AppSettings::normalizeWeights(const QVariant& value) {
    // A text converts to a one-element list in QVariant; it is no list of weights.
    const int type = value.typeId();
    if (type == QMetaType::QString || type == QMetaType::QByteArray || !value.canConvert<QVariantList>()) {
        return std::nullopt;
    }
    const QVariantList elements = value.toList();
    if (elements.size() != weightCount) return std::nullopt;
    QList<double> weights;
    weights.reserve(weightCount);
    for (const QVariant& element : elements) {
        const std::optional<double> w = weightValue(element);
        if (!w) return std::nullopt;
        weights.append(*w);
    }
    return weights;
}

void AppSettings::setMaximumInterval(int days) { m_maximumInterval = clampTo(days, 1, maxIntervalLimit); }

void AppSettings::setFsrsWeights(const QList<double>& weights) {
    if (weights.size() != weightCount) return;
    m_fsrsWeights = weights;
}

void AppSettings::setFuzzEnabled(bool enabled) { m_fuzzEnabled = enabled; }

double AppSettings::applyFuzz(double days) const {
    if (!m_fuzzEnabled || days < 2) return days;
    const double u = nextRandom();
    return clampTo(days + 0.05 * days * (2 * u - 1), 1.0, static_cast<double>(m_maximumInterval));
}

int AppSettings::clampToMaxInterval(int days) const { return clampTo(days, 1, m_maximumInterval); }

void AppSettings::setRandomSourceForTesting(std::function<double()> source) { randomSource() = std::move(source); }

void AppSettings::resetForTesting() {
    m_maximumInterval = maxIntervalLimit;
    m_fsrsWeights = defaultFsrsWeights();
    m_fuzzEnabled = true;
}

QCoro::Task<void> AppSettings::init(bool force, std::optional<QString> uid) {
    co_await GlobalConfigService::instance().init();
    const QString target = uid.value_or(GlobalConfigService::instance().currentUid());
    if (!force && m_initialized && m_uid == target) co_return;
    m_initialized = true;
    m_uid = target;
    m_maximumInterval = static_cast<int>(DatabaseService::getSetting<qint64>(QStringLiteral("fsrs_maximum_interval"), 36500));
    m_fuzzEnabled = DatabaseService::getSetting<bool>(QStringLiteral("fsrs_fuzz_enabled"), true);
    const auto stored = DatabaseService::getSettingValue(QStringLiteral("fsrs_weights"));
    const auto weights = stored ? normalizeWeights(*stored) : std::nullopt;
    if (weights) {
        m_fsrsWeights = *weights;
    } else {
        m_fsrsWeights = defaultFsrsWeights();
        QVariantList list;
        for (double w : m_fsrsWeights) list.append(w);
        co_await DatabaseService::setSetting(QStringLiteral("fsrs_weights"), list);
    }
}
