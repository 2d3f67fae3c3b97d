// The resting metabolic rate: the two coefficient rows, the addend below 18, the cap and the floor.
#include "Daemon/Motion/Calorimetry/QJCalorimetryRestingMetabolicRate.h"

#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"

#include <gtest/gtest.h>

namespace {
QJBodyMetrics body(uint32_t gender, float height, float weight, float age, uint32_t condition = 0) {
    QJBodyMetrics m;
    m.gender = gender, m.heightM = height, m.weightKg = weight, m.age = age, m.condition = condition;
    return m;
}
} // namespace

TEST(RestingMetabolicRateTest, RowsAgeCapAndFloor) {
    EXPECT_NEAR(QJCalorimetryRestingMetabolicRate(body(0, 1.80f, 80, 40), 0), 0.908, 1e-3);
    EXPECT_FLOAT_EQ(QJCalorimetryRestingMetabolicRate(body(0, 1.80f, 80, 40), 3), 1.3f);
    EXPECT_NEAR(QJCalorimetryRestingMetabolicRate(body(1, 1.65f, 60, 40), 0), 0.906, 1e-3);
    // At 16 the age term shrinks and the addend comes on top.
    const float at16 = QJCalorimetryRestingMetabolicRate(body(0, 1.80f, 80, 16), 0);
    const float expected = (46.681f + 5.525f * 180 + 11.699f * 80 - 5.839f * 16) / (80 * 24.0f) + 0.001f;
    EXPECT_NEAR(at16, expected, 1e-6);
    // Activities 0 to 2 skip the floor.
    EXPECT_LT(QJCalorimetryRestingMetabolicRate(body(0, 1.80f, 80, 40), 2), 1.0f);
    // A very light body hits the cap; no weight at all gives the cap too.
    EXPECT_FLOAT_EQ(QJCalorimetryRestingMetabolicRate(body(1, 1.20f, 15, 8), 0), 2.1f);
    EXPECT_FLOAT_EQ(QJCalorimetryRestingMetabolicRate(body(0, 1.80f, 0, 40), 0), 2.1f);
    for (uint32_t activity : {3u, 7u}) {
        const float r = QJCalorimetryRestingMetabolicRate(body(1, 1.60f, 45, 25), activity);
        EXPECT_GE(r, 1.3f);
        EXPECT_LE(r, 2.1f);
    }
}

TEST(RestingMetabolicRateTest, AConditionOnTheWatchCapsAtOne) {
    for (uint32_t condition : {1u, static_cast<uint32_t>(-1)}) {
        EXPECT_LE(QJCalorimetryRestingMetabolicRate(body(1, 1.50f, 30, 10, condition), 0), 1.0f);
        EXPECT_FLOAT_EQ(QJCalorimetryRestingMetabolicRate(body(0, 1.80f, 80, 40, condition), 3), 1.0f);
    }
}
