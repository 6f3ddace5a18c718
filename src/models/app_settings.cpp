/*
 * Supplies the built-in settings values, checks scheduler weights, adjusts review intervals and
 * parses MCP hints. The constructor and any later reset run the same code, so both leave the same
 * state. Weight lists pass through two stages: each element becomes a double, then the whole list
 * is checked for values the scheduler cannot use. Fuzzing draws from one random source shared by
 * the whole process, held outside the settings object.
 */
#include "models/app_settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRandomGenerator>

#include <cmath>

#include "models/record_values.h"
#include "utils/errors.h"
#include "utils/number_format.h"

namespace {

// Built on first use and returned by reference, so that the setter can replace it in place. While
// it is empty, nextRandom falls back to Qt's global generator.
std::function<double()>& randomSource() {
    static std::function<double()> source;
    return source;
}

double nextRandom() {
    if (randomSource()) return randomSource()();
    return QRandomGenerator::global()->generateDouble();
}

// Tries a plain number, then a JSON number wrapped in a variant, then text: "0.5" gives 0.5, while
// "abc" or an empty text gives nothing.
std::optional<double> weightValue(const QVariant& element) {
    if (RecordValues::isNumber(element)) return element.toDouble();
    if (element.typeId() == QMetaType::QJsonValue && element.toJsonValue().isDouble()) {
        return element.toJsonValue().toDouble();
    }
    bool ok = false;
    const double parsed = element.toString().toDouble(&ok);
    if (!ok) return std::nullopt;
    return parsed;
}

}  // namespace

AppSettings::AppSettings() { resetForTesting(); }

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
    // Still needed after parsing, because texts such as "inf" and "nan" convert successfully to
    // doubles.
    if (weightsProblem(weights)) return std::nullopt;
    return weights;
}

std::optional<QString> AppSettings::weightsProblem(const QList<double>& weights) {
    // A non-finite weight, or w20 <= 0 (the forgetting curve divides by it), would make
    // every interval non-finite.
    for (qsizetype i = 0; i < weights.size(); ++i) {
        if (!std::isfinite(weights.at(i))) return QStringLiteral("Weight w%1 must be a finite number").arg(i);
    }
    if (weights.size() == weightCount && !(weights.last() > 0))
        return QStringLiteral("Weight w%1 must be greater than 0").arg(weightCount - 1);
    return std::nullopt;
}


// With u in [0, 1), 2 * u - 1 runs from -1 up to just below 1. For 10 days, u = 0 gives 9.5 and u
// = 0.75 gives 10.25, provided the maximum interval allows it. The early return skips the cap too,
// and the result may be fractional.
double AppSettings::applyFuzz(double days) const {
    if (!m_fuzzEnabled || days < 2) return days;
    const double u = nextRandom();
    return clampTo(days + 0.05 * days * (2 * u - 1), 1.0, static_cast<double>(m_maximumInterval));
}

int AppSettings::clampToMaxInterval(int days) const { return clampTo(days, 1, m_maximumInterval); }

// Acts on the whole process, and resetForTesting does not undo it.
void AppSettings::setRandomSourceForTesting(std::function<double()> source) { randomSource() = std::move(source); }

// Some settings live both in a plain field and in a notifier, such as the ranking switch and the
// API port, so both must be set together. The defaults also repeat the initialisers in the class,
// and a changed default has to be changed in both places.
void AppSettings::resetForTesting() {
    m_requestRetention = 0.9;
    m_maximumInterval = maxIntervalLimit;
    m_fsrsWeights = defaultFsrsWeights();
    m_newCardsPerDay = 50;
    m_maxReviewsPerDay = 200;
    m_fuzzEnabled = true;
    m_leechThreshold = 8;
    m_leechAction = LeechAction::tag;
    m_loadBalance = true;
    m_initialized = false;
    m_uid.reset();
    m_colorfulModeNotifier.setValue(true);
    m_autoBackupNotifier.setValue(false);
    m_autoSyncNotifier.setValue(false);
    m_readRangeNotifier.setValue(2);
    m_autoSpeakNotifier.setValue(false);
    m_listenModeNotifier.setValue(false);
    m_listenReadRangeNotifier.setValue(2);
    m_reviewFontSizeNotifier.setValue(28.0);
    m_rankingEnabledNotifier.setValue(true);
    m_rankingEnabled = true;
    m_rankingNickname = QStringLiteral("quibbet");
    m_lastUploadedRankingNickname.reset();
    m_lastRankingUploadDate.reset();
    m_reminderEnabled = true;
    m_reminderDays = allWeekdays();
    m_reminderTime = QStringLiteral("20:00");
    m_reminderEnabledNotifier.setValue(true);
    m_localApiEnabled = true;
    m_localApiEnabledNotifier.setValue(true);
    m_extensionEnabled = true;
    m_mcpEnabled = true;
    m_apiPort = 6868;
    m_apiPortNotifier.setValue(6868);
    m_mcpHints.clear();
}

// The local API is on while the extension or MCP needs it, so this must run after either flag
// changes. Turning one off while the other stays on changes nothing and leaves the notifier alone.
// The field is set before the notifier, so the two already agree when the notifier takes the new
// value.
void AppSettings::updateLocalApiEnabled() {
    const bool enabled = m_extensionEnabled || m_mcpEnabled;
    if (enabled == m_localApiEnabled) return;
    m_localApiEnabled = enabled;
    m_localApiEnabledNotifier.setValue(enabled);
}

QString AppSettings::getMcpHint(const QString& key, const QString& fallback) const {
    // A missing key yields an empty string, so missing and empty hints both take the fallback.
    const QString hint = m_mcpHints.value(key);
    return hint.isEmpty() ? fallback : hint;
}

QHash<QString, QString> AppSettings::parseMcpHintsPayload(const QString& body) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) throw TypeError(QStringLiteral("MCP hints: ") + error.errorString());
    if (!doc.isObject()) throw TypeError(QStringLiteral("MCP hints: the payload is not a JSON object"));
    const QJsonValue hints = doc.object().value(QStringLiteral("hints"));
    QHash<QString, QString> out;
    // An object without hints, or with a null there, is valid and gives an empty table rather than
    // an error.
    if (hints.isUndefined() || hints.isNull()) return out;
    if (!hints.isObject()) throw TypeError(QStringLiteral("MCP hints: \"hints\" is not a JSON object"));
    const QJsonObject object = hints.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) out.insert(it.key(), NumberFormat::jsonValueText(it.value()));
    return out;
}

