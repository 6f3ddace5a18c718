#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QObject>
#include <QVariant>
#include <functional>
#include <optional>

// The user settings of the open profile, held in memory so every part of the
// program can read them synchronously. One object per process.
class AppSettings : public QObject {
    Q_OBJECT

public:
    static constexpr int weightCount = 21;
    static constexpr int maxIntervalLimit = 36500;

    static AppSettings& instance();

    // The published FSRS-6 default weights w0..w20.
    static QList<double> defaultFsrsWeights();

    // A list of exactly 21 numbers, or texts that parse as numbers, as doubles;
    // anything else gives nothing.
    static std::optional<QList<double>> normalizeWeights(const QVariant& value);

    // Loads the settings of the open profile from the settings cache; once per uid unless forced.
    QCoro::Task<void> init(bool force = false, std::optional<QString> uid = std::nullopt);
    bool initialized() const { return m_initialized; }
    const std::optional<QString>& uid() const { return m_uid; }

    int maximumInterval() const { return m_maximumInterval; }
    QList<double> fsrsWeights() const { return m_fsrsWeights; }
    bool fuzzEnabled() const { return m_fuzzEnabled; }

    void setMaximumInterval(int days);
    // Only a list of exactly 21 weights is taken; any other length changes nothing.
    void setFsrsWeights(const QList<double>& weights);
    void setFuzzEnabled(bool enabled);

    // Moves an interval of at least 2 days by up to 5 % either way when fuzz is on.
    double applyFuzz(double days) const;
    int clampToMaxInterval(int days) const;

    // Uniform doubles in [0, 1) for the fuzz; an empty function restores the default source.
    static void setRandomSourceForTesting(std::function<double()> source);
    void resetForTesting();

private:
    AppSettings();

    int m_maximumInterval = maxIntervalLimit;
    QList<double> m_fsrsWeights;
    bool m_fuzzEnabled = true;
    bool m_initialized = false;
    std::optional<QString> m_uid;
};
