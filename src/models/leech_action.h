#pragma once

#include <QString>

// What happens to a card that lapses too often. The setting stores the index.
enum class LeechAction { suspend = 0, tag = 1 };

namespace LeechActionUtil {

inline QString name(LeechAction action) {
    return action == LeechAction::suspend ? QStringLiteral("LeechAction.suspend") : QStringLiteral("LeechAction.tag");
}

// Out-of-range indexes are clamped to the nearest action.
inline LeechAction fromIndex(qint64 index) { return index <= 0 ? LeechAction::suspend : LeechAction::tag; }

}  // namespace LeechActionUtil
