// The run's settings and statistics steps: SyncService::syncSettings and syncGlobalStats.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <exception>

#include "models/app_settings.h"
#include "services/app_settings_service.h"
#include "services/auth_service.h"
#include "services/notification_service.h"
#include "storage/database_service.h"
#include "sync/sync_service.h"
#include "utils/api_client_factory.h"
#include "utils/errors.h"

namespace {

// Runs two steps of a sync run for the signed-in user: it reconciles grouped settings with the
// user record on the service, and it copies the service's total figures into the local statistics.
// The settings step takes a snapshot of the local values, sends those that differ from the last
// stored agreement, reads the record back, applies what came from elsewhere and stores the new
// agreement last. Without a session token both steps end quietly. Other code can run at each
// await, so the run is checked again after storage calls. A failure is logged and ends only its
// own step, unless the run itself is no longer current.
const QStringList kBoolKeys{QStringLiteral("fsrs_fuzz_enabled"), QStringLiteral("fsrs_load_balance"),
                            QStringLiteral("tts_auto_read"),     QStringLiteral("colorful_mode"),
                            QStringLiteral("auto_sync_enabled"), QStringLiteral("auto_backup_enabled"),
                            QStringLiteral("reminder_enabled")};
// These lists decide the type check in acceptableSetting. A synced key that is in none of them
// needs a branch of its own there, or every value except null is refused for it.
const QStringList kIntKeys{QStringLiteral("fsrs_maximum_interval"),   QStringLiteral("fsrs_new_cards_per_day"),
                           QStringLiteral("fsrs_max_reviews_per_day"), QStringLiteral("fsrs_leech_threshold"),
                           QStringLiteral("fsrs_leech_action"),        QStringLiteral("tts_read_range"),
                           QStringLiteral("tts_listen_read_range")};
const QStringList kTextKeys{QStringLiteral("ttsVoice"), QStringLiteral("locale"), QStringLiteral("reminder_time")};

// JSON numbers arrive as doubles. The bound lies just under 2^53, so an accepted value is exact
// and its cast to qint64 is defined: 20.0 passes, 20.5 and 1e16 do not.
bool isWholeNumber(const QJsonValue& value) {
    if (!value.isDouble()) return false;
    const double d = value.toDouble();
    return std::isfinite(d) && std::trunc(d) == d && std::abs(d) < 9.0e15;
}

// A service value in the form the settings cache holds.
QVariant settingValue(const QJsonValue& value) {
    // Whole numbers are stored as integers, so 20 does not go in as a double; a fraction such as
    // 0.9 falls through to toVariant.
    if (isWholeNumber(value)) return QVariant::fromValue<qlonglong>(static_cast<qint64>(value.toDouble()));
    if (value.isNull()) return QVariant();
    return value.toVariant();
}

QJsonValue jsonOf(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return QJsonValue(QJsonValue::Null);
    return QJsonValue::fromVariant(value);
}

// The current value of a key; none when the cache lacks it.
std::optional<QJsonValue> localValue(const QString& key) {
    const std::optional<QVariant> value = DatabaseService::getSettingValue(key);
    if (!value || !value->isValid() || value->isNull()) return std::nullopt;
    return jsonOf(*value);
}

// Absent equals only absent. A JSON null held in the optional is not the same as none, so
// syncSettings turns a remote null into nullopt before it compares.
bool sameValue(const std::optional<QJsonValue>& a, const std::optional<QJsonValue>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return *a == *b;
}

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// A value the settings write the first time a profile is loaded: the profile holds it without
// anyone having chosen it, so it is no change to send.
bool isWrittenDefault(const QString& key, const QJsonValue& value) {
    if (key == QLatin1String("auto_backup_enabled")) return value == QJsonValue(false);
    if (key == QLatin1String("reminder_enabled")) return value == QJsonValue(true);
    if (key == QLatin1String("reminder_days")) return value == QJsonValue(QStringLiteral("0,1,2,3,4,5,6"));
    if (key == QLatin1String("reminder_time")) return value == QJsonValue(QStringLiteral("20:00"));
    // Weights count as the default only if the array has the same length and each element equals
    // its default exactly; one differing number makes the whole list a choice to send.
    if (key == QLatin1String("fsrs_weights")) {
        const QList<double> defaults = AppSettings::defaultFsrsWeights();
        if (!value.isArray() || value.toArray().size() != defaults.size()) return false;
        for (qsizetype i = 0; i < defaults.size(); ++i) {
            if (!value.toArray().at(i).isDouble() || value.toArray().at(i).toDouble() != defaults.at(i))
                return false;
        }
        return true;
    }
    // A key without a branch above has no self-written default, so any value of it counts as
    // chosen.
    return false;
}

// Whether this device changed the key since the last agreement: a value differing from the
// agreed one, or (with none agreed) one other than what the profile writes by itself.
bool changedSinceAgreement(const QString& key, const std::optional<QJsonValue>& local,
                           const QJsonObject& base) {
    // A key with no local value is no change, so clearing a setting here is not sent. This also
    // lets the caller dereference the value once the function has returned true.
    if (!local) return false;
    // A null in the agreement means the key had no value then, and is treated like a missing key.
    // With "20:00" agreed for reminder_time, a local "21:30" is a change; with null agreed, a
    // local "20:00" is not, because the profile writes that by itself.
    const QJsonValue agreed = base.value(key);
    if (!agreed.isUndefined() && !agreed.isNull()) return agreed != *local;
    return !isWrittenDefault(key, *local);
}

}  // namespace

// The member is the field of the user record that carries the group, and the keys are the settings
// inside it. The list is built once and returned by reference. A key added here must also be known
// to acceptableSetting, or the service's values for it will be turned away.
const QList<SyncService::SettingsGroup>& SyncService::syncedSettings() {
    static const QList<SettingsGroup> groups{
        {QStringLiteral("settings_fsrs"),
         {QStringLiteral("fsrs_request_retention"), QStringLiteral("fsrs_maximum_interval"), QStringLiteral("fsrs_weights"),
          QStringLiteral("fsrs_new_cards_per_day"), QStringLiteral("fsrs_max_reviews_per_day"),
          QStringLiteral("fsrs_fuzz_enabled"), QStringLiteral("fsrs_learning_steps"), QStringLiteral("fsrs_leech_threshold"),
          QStringLiteral("fsrs_leech_action"), QStringLiteral("fsrs_load_balance")}},
        {QStringLiteral("settings_ui"),
         {QStringLiteral("tts_read_range"), QStringLiteral("tts_auto_read"), QStringLiteral("tts_listen_read_range"),
          QStringLiteral("ttsVoice"), QStringLiteral("locale"), QStringLiteral("colorful_mode"),
          QStringLiteral("auto_sync_enabled"), QStringLiteral("auto_backup_enabled")}},
        {QStringLiteral("settings_reminder"),
         {QStringLiteral("reminder_enabled"), QStringLiteral("reminder_days"), QStringLiteral("reminder_time")}},
    };
    return groups;
}

// Checks only the shape of a value from the service before it replaces a local one. Null fits each
// key because it stands for a setting without a value.
bool SyncService::acceptableSetting(const QString& key, const QJsonValue& value) {
    if (value.isNull()) return true;
    if (kBoolKeys.contains(key)) return value.isBool();
    if (kIntKeys.contains(key)) return isWholeNumber(value);
    if (kTextKeys.contains(key)) return value.isString();
    if (key == QLatin1String("fsrs_request_retention")) return value.isDouble() && std::isfinite(value.toDouble());
    if (key == QLatin1String("fsrs_weights"))
        return value.isArray() && AppSettings::normalizeWeights(value.toArray().toVariantList()).has_value();
    // Stored as text, read back as a number when it names one day.
    if (key == QLatin1String("reminder_days")) return value.isString() || isWholeNumber(value);
    // Learning steps may come as a text, a list or a single number; what they contain is not
    // checked here.
    if (key == QLatin1String("fsrs_learning_steps")) return value.isString() || value.isArray() || value.isDouble();
    return false;
}

// syncSettings calls this only after the settings have been reloaded, so the reminders are not
// updated ahead of the values just received.
QCoro::Task<void> SyncService::rearmStudyReminders() { co_await NotificationService::instance().updateStudyReminders(); }

// Works key by key against the agreement. If "en" was agreed for locale, the device still has "en"
// and the record says "de", nothing is sent and "de" is stored here. If the device has "fr"
// instead, "fr" is sent first and the record read back afterwards decides the outcome.
QCoro::Task<void> SyncService::syncSettings() {
    const std::optional<QString> token = co_await AuthService::getSessionToken();
    if (!token || token->isEmpty()) co_return;
    // The profile may have changed while the token was awaited. This check stands outside the try,
    // so an exception from it goes straight to the caller.
    ensureRunCurrent();
    try {
        // The values at the start: a setting changed while this step works keeps its new value.
        QHash<QString, std::optional<QJsonValue>> pushed;
        // Despite its name, pushed holds every synced key, sent or not, with none for a key that
        // has no value. Both the choice of what to send and the later check for changes made
        // meanwhile rely on it.
        for (const SettingsGroup& group : syncedSettings()) {
            for (const QString& key : group.keys) pushed.insert(key, localValue(key));
        }
        // Only what changed here since the last agreement is sent, so a change made on another
        // device is read back instead of being overwritten. Without a record nothing is sent.
        const std::optional<QVariant> baseValue = DatabaseService::getSettingValue(kSettingsBaseKey);
        const auto client = ApiClientFactory::create();
        const ApiHeaders headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token->toUtf8()}};
        if (baseValue && baseValue->isValid() && !baseValue->isNull()) {
            const QJsonObject base = parseJsonMap(*baseValue);
            QJsonObject request;
            qsizetype sent = 0;
            for (const SettingsGroup& group : syncedSettings()) {
                QJsonObject values;
                for (const QString& key : group.keys) {
                    const std::optional<QJsonValue>& value = pushed.value(key);
                    if (!changedSinceAgreement(key, value, base)) continue;
                    values.insert(key, *value);
                }
                sent += values.size();
                // Each group travels as JSON text inside the outer JSON, for example
                // "{\"locale\":\"de\"}" under settings_ui. A group without changes goes along as
                // "{}".
                request.insert(group.member, QString::fromUtf8(compact(values)));
            }
            if (sent > 0) {
                diagnostic(QStringLiteral("Settings: sending %1 changed values").arg(sent));
                co_await client->put(QStringLiteral("/v1/u/me"), compact(request), headers, /*acceptEveryStatus=*/true);
                requestDone();
            }
        }

        // Asked for even when nothing was sent, since this answer brings in changes from other
        // devices. Accepting every status means an error status is handled by the check below and
        // not by an exception.
        const ApiResponse response = co_await client->get(QStringLiteral("/v1/u/me"), headers, /*acceptEveryStatus=*/true);
        requestDone();
        if (response.statusCode != 200) co_return;
        const QJsonObject answer = parseJsonMap(QVariant(response.body));
        const QJsonValue user = answer.value(QStringLiteral("user"));
        // Anything but a literal true for success, or a user that is no object, ends the step
        // before a setting or the agreement is touched. The same local changes then still differ
        // from the agreement in the next run.
        if (answer.value(QStringLiteral("success")) != QJsonValue(true) || !user.isObject()) co_return;
        // The agreement: the record's value of each key it holds, else the value this device
        // had and did not send.
        QJsonObject record;
        for (const SettingsGroup& group : syncedSettings()) {
            for (const QString& key : group.keys) {
                const std::optional<QJsonValue>& value = pushed.value(key);
                // Null is written for a key without a value, so the record names every synced key.
                // changedSinceAgreement reads that null as nothing agreed.
                record.insert(key, value ? *value : QJsonValue(QJsonValue::Null));
            }
        }
        for (const SettingsGroup& group : syncedSettings()) {
            const QJsonValue text = user.toObject().value(group.member);
            // A missing, null or empty field just skips its group, while a number or an object
            // there fails the step. Groups handled earlier in the loop keep what was already
            // applied, but the agreement is not stored.
            if (!text.isString() && !text.isNull() && !text.isUndefined())
                throw TypeError(QStringLiteral("%1 is not a text").arg(group.member));
            if (!text.isString() || text.toString().isEmpty()) continue;
            const QJsonObject values = parseJsonMap(text.toString());
            // applyServerBlob: the service's value replaces a setting this device left alone.
            bool changed = false;
            for (const QString& key : group.keys) {
                if (!values.contains(key)) continue;
                const QJsonValue remote = values.value(key);
                // Recorded before the checks below, so the agreement follows the service even
                // where the local value stays. A setting the user changed during this step then
                // differs from the agreement and is sent in the next run.
                record.insert(key, remote);
                // Read again because the awaits above let other code run. If the value no longer
                // matches the snapshot, the newer local one wins.
                const std::optional<QJsonValue> local = localValue(key);
                if (!sameValue(local, pushed.value(key))) continue;
                const std::optional<QJsonValue> remoteOrNone =
                    remote.isNull() ? std::nullopt : std::optional<QJsonValue>(remote);
                if (sameValue(remoteOrNone, local)) continue;
                if (!acceptableSetting(key, remote)) {
                    failureLine(QStringLiteral("Settings: kept the local %1, the service's value does not fit it").arg(key));
                    continue;
                }
                co_await DatabaseService::setSetting(key, settingValue(remote));
                ensureRunCurrent();
                changed = true;
            }
            if (!changed) continue;
            // The stored values are reloaded once per changed group, and before the reminders are
            // rearmed.
            co_await AppSettingsService::init(true, AuthService::userId());
            ensureRunCurrent();
            if (group.member == QLatin1String("settings_reminder")) {
                co_await rearmStudyReminders();
                ensureRunCurrent();
            }
        }
        // Stored last: if anything above throws, the previous agreement stays in force and the
        // comparison starts from it again.
        co_await DatabaseService::setSetting(kSettingsBaseKey, QString::fromUtf8(compact(record)));
        ensureRunCurrent();
    } catch (const std::exception& e) {
        // With the profile switched, the run gone or its lock lost, the exception must go on to
        // stop the whole run. The order matters: m_run is tested before its lock is used.
        if (!runProfileCurrent() || !m_run || !m_run->lock->isHeld()) throw;
        failureLine(QStringLiteral("Failed to sync settings: %1").arg(errorText(e)));
    }
}

// Goes one way only: the service's totals are handed to local storage and nothing is sent.
QCoro::Task<void> SyncService::syncGlobalStats() {
    const std::optional<QString> token = co_await AuthService::getSessionToken();
    if (!token || token->isEmpty()) co_return;
    ensureRunCurrent();
    try {
        const auto client = ApiClientFactory::create();
        const ApiResponse response = co_await client->get(
            QStringLiteral("/v1/u/substatus"),
            {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token->toUtf8()}}, /*acceptEveryStatus=*/true);
        requestDone();
        diagnostic(QStringLiteral("syncGlobalStats: response status=%1").arg(response.statusCode));
        if (response.statusCode != 200) co_return;
        const QJsonObject body = parseJsonMap(QVariant(response.body));
        // A missing or null total counts as 0, while a text or a fraction throws. Both totals are
        // read before the update, so a malformed one means neither is stored.
        const auto total = [&body](const char* key) -> qint64 {
            const QJsonValue v = body.value(QLatin1String(key));
            if (v.isUndefined() || v.isNull()) return 0;
            if (!isWholeNumber(v)) throw TypeError(QStringLiteral("%1 is not an integer").arg(QLatin1String(key)));
            return static_cast<qint64>(v.toDouble());
        };
        const qint64 duration = total("totalduration");
        const qint64 reviews = total("totalreviews");
        diagnostic(QStringLiteral("syncGlobalStats: cloud values: duration=%1, reviews=%2").arg(duration).arg(reviews));
        // When there is no user id, the totals go under the id "00000000".
        co_await DatabaseService::updateUserStats(AuthService::userId().value_or(QStringLiteral("00000000")), duration, reviews);
        ensureRunCurrent();
        diagnostic(QStringLiteral("Global stats synced: duration=%1, reviews=%2").arg(duration).arg(reviews));
    } catch (const std::exception& e) {
        if (!runProfileCurrent() || !m_run || !m_run->lock->isHeld()) throw;
        failureLine(QStringLiteral("Failed to sync global stats: %1").arg(errorText(e)));
    }
}
