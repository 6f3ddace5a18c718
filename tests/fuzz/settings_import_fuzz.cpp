// The configuration import's check over any file: it refuses with a text of its own or gives
// entries that leave out the protected keys and the listener switches, where every setting the program reads
// holds a value of the kind it reads, and that the settings store writes and reads back.
#include <QByteArray>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "exchange/settings_import.h"
#include "fuzz_check.h"
#include "models/app_settings.h"
#include "storage/database_service.h"
#include "utils/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    SettingsImport::Configuration read;
    try {
        read = SettingsImport::readConfiguration(bytes);
    } catch (const QuibbetError& e) {
        FUZZ_CHECK(!e.message().isEmpty());
        return 0;
    }
    for (const QString& note : std::as_const(read.notes)) FUZZ_CHECK(!note.isEmpty());
    for (const auto& [key, value] : std::as_const(read.entries)) {
        FUZZ_CHECK(!SettingsImport::neverImported().contains(key));
        FUZZ_CHECK(!SettingsImport::listenerSwitches().contains(key));
        if (key == u"fsrs_weights") FUZZ_CHECK(AppSettings::normalizeWeights(value).has_value());
        if (key == u"review_font_size" || key == u"fsrs_request_retention") {
            FUZZ_CHECK(value.typeId() == QMetaType::Double && std::isfinite(value.toDouble()));
        }
        if (key == u"fsrs_new_cards_per_day" || key == u"tts_read_range") {
            FUZZ_CHECK(value.typeId() == QMetaType::LongLong);
        }
        if (key == u"colorful_mode" || key == u"auto_sync_enabled")
            FUZZ_CHECK(value.typeId() == QMetaType::Bool);
        // What the store writes for a scalar reads back as the same kind of value.
        const QVariant back = DatabaseService::decodeSettingValue(DatabaseService::encodeSettingValue(value));
        if (value.typeId() == QMetaType::Bool) FUZZ_CHECK(back == value);
        if (value.typeId() == QMetaType::LongLong) FUZZ_CHECK(back.toLongLong() == value.toLongLong());
    }
    return 0;
}
