#pragma once

#include <QString>
#include <array>

// The learner's answer to a card. The index (0..3) is what a review log stores;
// the FSRS grade (1..4) is what the scheduler computes with.
enum class Rating : int { again = 0, hard = 1, good = 2, easy = 3 };

namespace RatingUtil {

inline constexpr std::array<Rating, 4> values{Rating::again, Rating::hard, Rating::good, Rating::easy};

inline constexpr int index(Rating r) { return static_cast<int>(r); }

inline constexpr int grade(Rating r) { return static_cast<int>(r) + 1; }

// The value a stored index names; throws RangeError for an index outside 0..3.
Rating fromIndex(int index);

// "Rating.again", "Rating.hard", ...
QString toString(Rating r);

}  // namespace RatingUtil
