/*
 * Maps a stored index to its rating and a rating to its text.
 */
#include "models/rating.h"

#include "utils/errors.h"

namespace RatingUtil {

Rating fromIndex(int index) {
    if (index < 0 || index >= static_cast<int>(values.size())) {
        throw RangeError(QStringLiteral("Invalid rating index: %1").arg(index));
    }
    return values[static_cast<size_t>(index)];
}

QString toString(Rating r) {
    // Indexed by the enum's value, so the order must match it: good is 2 and gives "Rating.good".
    static const char* const names[] = {"again", "hard", "good", "easy"};
    return QStringLiteral("Rating.") + QLatin1String(names[index(r)]);
}

}  // namespace RatingUtil
