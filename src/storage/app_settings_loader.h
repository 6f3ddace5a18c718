#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QVariantList>

#include <optional>

// Fills AppSettings from the settings table of the open profile, writing the defaults a new
// profile starts with. The database runs it after each open and after a configuration import;
// AppSettingsService::init is the same load for the services and screens.
class AppSettingsLoader {
public:
    AppSettingsLoader() = delete;

    // Loads the settings of the open profile from the settings cache; once per uid unless forced.
    static QCoro::Task<void> load(bool force = false, std::optional<QString> uid = std::nullopt);

    // How the table holds the FSRS weights and the reminder days.
    static QVariantList weightsValue(const QList<double>& weights);
    static QString daysValue(const QList<int>& days);
};
