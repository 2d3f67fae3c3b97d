// The VO2max preprocessor's heart-rate range: its starting values, the range following the body metrics
// until pairs are seen, and the maximum rising only after enough confident pairs.
#include "Daemon/Motion/Calorimetry/QJVO2MaxRecords.h"

#include "Platform/Testing/PVExpectTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>
namespace {

using pvtest::Expected;
using pvtest::expectTable;

TEST(QJVO2MaxRecordsTests, HeartRateRangeStartsFromItsValues) {
    const QJVO2MaxHeartRateRange range;
    const QJBodyMetrics& m = range.bodyMetrics();
    // The metrics' own hrmax is 0 while the range's maximum is 187, so the maximum doesn't come
    // from that field; -1 marks an observed extreme before the first pair.
    expectTable({
        {"minimum heart rate", range.minimum(), 65},
        {"maximum heart rate", range.maximum(), 187},
        {"gender", double(m.gender), 0},
        {"height", m.heightM, 0},
        {"weight", m.weightKg, 0},
        {"VO2max", m.vo2max, 0},
        {"age", m.age, 30},
        {"hrmin", m.hrmin, 65},
        {"hrmax", m.hrmax, 0},
        {"hronset", m.hronset, 65},
        {"pal", m.pal, 0},
        {"condition", double(m.condition), 0},
        {"running VO2max", m.runningVo2max, 0},
        {"observed minimum", range.observedMinimum(), -1},
        {"observed maximum", range.observedMaximum(), -1},
        {"above-maximum confidence sum", range.aboveMaximumConfidenceSum(), 0},
        {"above-maximum pairs", double(range.aboveMaximumCount()), 0},
        {"confident above-maximum sum", range.confidentAboveMaximumSum(), 0},
        {"confident above-maximum pairs", double(range.confidentAboveMaximumCount()), 0},
    });
}

TEST(QJVO2MaxRecordsTests, HeartRateRangeFollowsBodyMetricsUntilPairsAreSeen) {
    QJBodyMetrics m;
    m.age = 40;
    m.hrmin = 55;
    m.hronset = 70;
    QJVO2MaxHeartRateRange range;
    range.updateWithBodyMetrics(m);
    // Distinct hrmin and hronset values show which one sets the minimum: 55, not 70.
    EXPECT_EQ(range.minimum(), 55);
    // Matches 208 - 0.7 x age: 208 - 28 = 180 here, and 208 - 21 = 187 at the default age of 30.
    EXPECT_EQ(range.maximum(), 180);

    range.updateWithPair(50, 0.5f);
    EXPECT_EQ(range.observedMinimum(), 50);
    EXPECT_EQ(range.minimum(), 50);
    // A later, higher heart rate must not lift the minimum back up.
    range.updateWithPair(70, 0.5f);
    EXPECT_EQ(range.minimum(), 50);
    m.age = 20;
    range.updateWithBodyMetrics(m);
    EXPECT_EQ(range.bodyMetrics().age, 20) << "the copy changes";
    // m.hrmin is still 55, so a range that followed the metrics again would give 55 here.
    EXPECT_EQ(range.minimum(), 50) << "but not the range, once a pair was seen";
}

TEST(QJVO2MaxRecordsTests, TheMaximumRisesOnlyAfterMoreThanTwentyConfidentPairsAbovePrediction) {
    QJVO2MaxHeartRateRange range;
    // 150 lies between 65 and 187, so it sets both observed extremes but moves neither bound.
    range.updateWithPair(150, 0.95f);
    EXPECT_EQ(range.observedMinimum(), 150);
    EXPECT_EQ(range.observedMaximum(), 150);
    EXPECT_EQ(range.minimum(), 65);
    EXPECT_EQ(range.maximum(), 187);
    // The pair at 150 must not count towards the threshold, or these twenty would already make 21.
    for (int i = 0; i < 20; ++i)
        range.updateWithPair(200, 0.95f);
    EXPECT_EQ(range.maximum(), 187);
    range.updateWithPair(200, 0.95f);
    EXPECT_EQ(range.observedMaximum(), 200);
    EXPECT_EQ(range.maximum(), 200);
    // The cap is 1.15 x 187 = 215.05, taken from the prediction and not from the raised 200. Even
    // the plain mean of the 61 high pairs, (21 x 200 + 40 x 250) / 61 = 232.8, exceeds it.
    for (int i = 0; i < 40; ++i)
        range.updateWithPair(250, 0.99f);
    EXPECT_FLOAT_EQ(range.maximum(), 1.15f * 187) << "never above 1.15 times the prediction";
}

} // namespace
