#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "models/app_settings.h"

namespace {

class AppSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { AppSettings::instance().resetForTesting(); }
    void TearDown() override { AppSettings::instance().resetForTesting(); }
};

QVariantList asTexts(const QList<double>& values) {
    QVariantList texts;
    for (double v : values) texts.append(QString::number(v, 'g', 17));
    return texts;
}

TEST_F(AppSettingsTest, NormalizeWeightsAcceptsOnlyTwentyOneNumbers) {
    const QList<double> defaults = AppSettings::defaultFsrsWeights();
    ASSERT_EQ(defaults.size(), 21);

    QVariantList mixed = asTexts(defaults);
    mixed[0] = 3;  // an integer
    mixed[1] = QJsonValue(1.5);
    mixed[2] = QStringLiteral(" 2.25 ");
    QList<double> mixedExpected = defaults;
    mixedExpected[0] = 3;
    mixedExpected[1] = 1.5;
    mixedExpected[2] = 2.25;

    QVariantList letters = asTexts(defaults);
    letters[20] = QStringLiteral("abc");
    QVariantList withBool = asTexts(defaults);
    withBool[5] = true;
    QVariantList withNull = asTexts(defaults);
    withNull[5] = QVariant();

    struct Row {
        const char* name;
        QVariant value;
        std::optional<QList<double>> expected;
    };
    const Row rows[] = {
        {"list of doubles", QVariant::fromValue(defaults), defaults},
        {"21 texts", asTexts(defaults), defaults},
        {"decoded JSON", QJsonDocument::fromJson(QJsonDocument(QJsonArray::fromVariantList(asTexts(defaults)))
                                                      .toJson())
                             .toVariant(),
         defaults},
        {"numbers, JSON values and padded text", mixed, mixedExpected},
        {"20 values", QVariant::fromValue(defaults.mid(1)), std::nullopt},
        {"22 values", QVariant::fromValue(defaults + QList<double>{1}), std::nullopt},
        {"a text of letters", letters, std::nullopt},
        {"a boolean", withBool, std::nullopt},
        {"a null element", withNull, std::nullopt},
        {"a text of 21 numbers", QStringLiteral("0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20"),
         std::nullopt},
        {"a number", QVariant(21), std::nullopt},
        {"nothing", QVariant(), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(AppSettings::normalizeWeights(row.value), row.expected);
    }
}

TEST_F(AppSettingsTest, SettersClamp) {
    AppSettings& settings = AppSettings::instance();
    EXPECT_EQ(settings.fsrsWeights(), AppSettings::defaultFsrsWeights());
    EXPECT_TRUE(settings.fuzzEnabled());
    EXPECT_EQ(settings.maximumInterval(), 36500);

    QList<double> weights = AppSettings::defaultFsrsWeights();
    weights.removeLast();
    settings.setFsrsWeights(weights);
    EXPECT_EQ(settings.fsrsWeights(), AppSettings::defaultFsrsWeights());
    weights.append(0.5);
    settings.setFsrsWeights(weights);
    EXPECT_EQ(settings.fsrsWeights(), weights);

    for (auto [given, held] : {std::pair{0, 1}, {-5, 1}, {30, 30}, {36501, 36500}}) {
        settings.setMaximumInterval(given);
        EXPECT_EQ(settings.maximumInterval(), held) << given;
    }
}

}  // namespace
