/*
 * Checks three small record types: a storage summary read from loosely typed JSON, a media file
 * entry that acts as a set key, and a voice description with optional parts. Most cases concern
 * the summary, whose number parser must give some 64-bit integer for whatever value arrives and
 * falls back to 0.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QSet>
#include <limits>
#include <unordered_set>

#include "models/media_manifest_entry.h"
#include "models/storage_summary.h"
#include "models/tts_voice.h"

namespace {
// Both ends of the 64-bit range, which the parser returns for numbers too large or too small to
// fit.
constexpr qint64 kMax = std::numeric_limits<qint64>::max();
constexpr qint64 kMin = std::numeric_limits<qint64>::min();
}  // namespace

TEST(StorageSummaryTest, ReadsEachFieldFromItsKey) {
    const StorageSummary empty = StorageSummary::fromJson({});
    for (qint64 v : {empty.activeBytes, empty.redundantBytes, empty.backupBytes, empty.quotaBytes,
                     empty.mediaBytes, empty.cardCount, empty.cardLimit}) {
        EXPECT_EQ(v, 0);
    }

    // Real JSON text is parsed here so that the values have the types Qt gives them. The row mixes
    // numbers, numeric strings, a fraction and a null; 5368709120 does not fit in 32 bits, and the
    // limit of -1 must stay negative.
    const StorageSummary s = StorageSummary::fromJson(QJsonDocument::fromJson(R"({
        "active_bytes": 1, "redundant_bytes": "2", "backup_bytes": 3.7, "quota_bytes": "5368709120",
        "media_bytes": null, "card_count": 6, "card_limit": -1, "unrelated": 9})")
                                                          .toVariant()
                                                          .toMap());
    EXPECT_EQ(s.activeBytes, 1);
    EXPECT_EQ(s.redundantBytes, 2);
    EXPECT_EQ(s.backupBytes, 3);
    EXPECT_EQ(s.quotaBytes, 5'368'709'120);
    EXPECT_EQ(s.mediaBytes, 0);
    EXPECT_EQ(s.cardCount, 6);
    EXPECT_EQ(s.cardLimit, -1);

    // A string has to be numeric to its end, so "1024abc" gives 0 and not 1024.
    for (const auto& [value, expected] : std::initializer_list<std::pair<QVariant, qint64>>{
             {"1024", 1024}, {1.9, 1}, {true, 0}, {"1024abc", 0}}) {
        EXPECT_EQ(StorageSummary::fromJson({{"quota_bytes", value}}).quotaBytes, expected)
            << value.toString().toStdString();
    }
}

TEST(StorageSummaryTest, ParseValueCoversEveryKindOfValue) {
    // Doubles are cut towards zero, so -1.9 gives -1, and values out of range stop at the nearest
    // limit instead of wrapping. Strings may have outer white space, a sign and a 0x prefix:
    // "-0x10" is -16. A string with a fraction gives 0, unlike the same number as a double. NaN,
    // bools, lists and maps give 0 too.
    const struct {
        QVariant value;
        qint64 expected;
    } cases[] = {
        {QVariant(), 0},
        {QVariant::fromValue(nullptr), 0},
        {5, 5},
        {qint64(-7), -7},
        {5u, 5},
        {-1.9, -1},
        {0.99, 0},
        {1e30, kMax},
        {-1e30, kMin},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<qulonglong>::max(), kMax},
        {false, 0},
        {" \t42\n", 42},
        {"-12", -12},
        {"+8", 8},
        {"0x1F", 31},
        {"-0x10", -16},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        {"99999999999999999999999", kMax},
        {"-99999999999999999999999", kMin},
        {"1.5", 0},
        {"", 0},
        {"-", 0},
        {"0x", 0},
        {"1 2", 0},
        {QVariantList{1}, 0},
        {QVariantMap{{"a", 1}}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StorageSummary::parseValue(c.value), c.expected) << c.value.toString().toStdString();
    }
}

// Equal entries must have equal hashes or the hash sets would keep both. Since the size takes no
// part in equality, it must not enter either hash. The name is compared with case, so "Image.png"
// is a different entry.
TEST(MediaManifestEntryTest, EqualityAndHashFollowTheFileNameOnly) {
    const MediaManifestEntry first("image.png", 0);
    const MediaManifestEntry second("image.png", 10);
    const MediaManifestEntry other("Image.png", 0);
    EXPECT_TRUE(first == second);
    EXPECT_FALSE(first == other);
    EXPECT_EQ(qHash(first), qHash(second));
    EXPECT_EQ(std::hash<MediaManifestEntry>{}(first), std::hash<MediaManifestEntry>{}(second));

    QSet<MediaManifestEntry> set;
    set.insert(first);
    set.insert(second);
    set.insert(other);
    ASSERT_EQ(set.size(), 2);
    // Looking up the second entry finds the stored first one, whose size 0 shows that inserting an
    // equal entry did not replace it.
    EXPECT_EQ(set.find(second)->size(), 0) << "the set keeps the first entry";

    std::unordered_set<MediaManifestEntry> stdSet{first, second};
    EXPECT_EQ(stdSet.size(), 1u);
}

TEST(MediaManifestEntryTest, JsonHasFileNameThenSize) {
    // The size is above the 32-bit range and must be written as plain digits, without an exponent.
    const QJsonObject json = MediaManifestEntry("a b.mp3", 5'000'000'000).toJson();
    EXPECT_EQ(QJsonDocument(json).toJson(QJsonDocument::Compact),
              R"({"fileName":"a b.mp3","size":5000000000})");
}

TEST(TtsVoiceTest, LanguageAndNameMayBeNothing) {
    // Fields left out of the initializer take their defaults, which for the two optional ones is
    // no value.
    const TtsVoice voice{.id = "en_US-amy-medium", .displayName = "Amy"};
    EXPECT_EQ(voice.language, std::nullopt);
    EXPECT_EQ(voice.name, std::nullopt);
}
