#pragma once

#include <QStringView>
#include <QtGlobal>

#include <optional>

namespace RecordValues {

// parseIsoInstant (record_values.h) on a view, for readers that parse many cells without
// copying them.
std::optional<qint64> parseIsoInstant(QStringView text);

}  // namespace RecordValues
