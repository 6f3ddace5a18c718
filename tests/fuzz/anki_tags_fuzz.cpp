// Tag stripping of one Anki field: any text gives trimmed lines without empty ones, never a
// crash or a hang.
#include <QString>

#include <cstddef>
#include <cstdint>

#include "exchange/text_service.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString field = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString text = TextService::stripAnkiTags(field);
    FUZZ_CHECK(text.size() <= field.size());
    if (text.isEmpty()) return 0;
    for (const QString& line : text.split(u'\n')) FUZZ_CHECK(!line.isEmpty() && TextService::trimText(line) == line);
    return 0;
}
