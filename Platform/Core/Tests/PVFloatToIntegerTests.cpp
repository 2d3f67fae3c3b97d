// The checked and saturating conversions of floating values from outside to integers: in range they are
// the plain cast (or std::lround); out of range, where the plain cast is undefined, they say so or clamp.
#include "Platform/Core/PVFloatToInteger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(PVFloatToInteger, Int32TruncatesInRangeAndRefusesOrClampsOutside) {
    struct Case {
        double value;
        std::optional<int32_t> checked;
        int32_t saturated;
    };
    const Case cases[] = {
        {2.5, 2, 2},
        {-2.5, -2, -2},
        {2147483647.9, 2147483647, 2147483647},
        {-2147483648.9, -2147483647 - 1, -2147483647 - 1},
        {2147483648.0, std::nullopt, 2147483647},
        {-2147483649.0, std::nullopt, -2147483647 - 1},
        {1e12, std::nullopt, 2147483647},
        {5e9, std::nullopt, 2147483647},
        {2.34375e9, std::nullopt, 2147483647}, // 200 years of 2.56 s epochs
        {kInfinity, std::nullopt, 2147483647},
        {-kInfinity, std::nullopt, -2147483647 - 1},
        {kNaN, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PVTruncateToInteger<int32_t>(c.value), c.checked) << c.value;
        EXPECT_EQ(PVSaturateToInteger<int32_t>(c.value), c.saturated) << c.value;
    }
    EXPECT_EQ(PVSaturateToInteger<int32_t>(kNaN, -1), -1);
}

TEST(PVFloatToInteger, EveryWidthAndSignednessHasItsOwnBounds) {
    EXPECT_EQ(PVTruncateToInteger<uint8_t>(255.5), uint8_t(255));
    EXPECT_EQ(PVTruncateToInteger<uint8_t>(256.0), std::nullopt);
    EXPECT_EQ(PVTruncateToInteger<uint8_t>(-0.5), uint8_t(0)) << "truncates to 0, which fits";
    EXPECT_EQ(PVTruncateToInteger<uint8_t>(-1.0), std::nullopt);
    EXPECT_EQ(PVSaturateToInteger<uint16_t>(-5.0), 0);
    EXPECT_EQ(PVSaturateToInteger<uint16_t>(70000.0), 65535);
    EXPECT_EQ(PVTruncateToInteger<uint32_t>(4294967295.0), 4294967295u);
    EXPECT_EQ(PVTruncateToInteger<uint32_t>(4294967296.0), std::nullopt);
    // 2^63 is the first double past INT64_MAX; the largest double below it fits.
    EXPECT_EQ(PVTruncateToInteger<int64_t>(9223372036854775808.0), std::nullopt);
    EXPECT_EQ(PVTruncateToInteger<int64_t>(9223372036854774784.0), int64_t(9223372036854774784));
    EXPECT_EQ(PVSaturateToInteger<int64_t>(1e300), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(PVTruncateToInteger<uint64_t>(18446744073709551616.0), std::nullopt);
    // A float source: 2^31 is exact as a float too.
    EXPECT_EQ(PVTruncateToInteger<int32_t>(2147483648.0f), std::nullopt);
    EXPECT_EQ(PVTruncateToInteger<int32_t>(2147483520.0f), 2147483520);
}

TEST(PVFloatToInteger, RoundingFormsRoundHalvesAwayFromZeroAsLround) {
    for (double v : {0.5, 1.5, 2.5, -0.5, -2.5, 1e6 + 0.49, -7.7})
        EXPECT_EQ(PVRoundToInteger<int32_t>(v), int32_t(std::lround(v))) << v;
    EXPECT_EQ(PVRoundToInteger<int32_t>(2147483647.4), 2147483647);
    EXPECT_EQ(PVRoundToInteger<int32_t>(2147483647.5), std::nullopt);
    EXPECT_EQ(PVRoundToInteger<int16_t>(kNaN), std::nullopt);
    EXPECT_EQ(PVSaturateRoundToInteger<int16_t>(40000.0), 32767);
    EXPECT_EQ(PVSaturateRoundToInteger<int16_t>(-40000.0), -32768);
    EXPECT_EQ(PVSaturateRoundToInteger<int16_t>(kNaN, 7), 7);
}

} // namespace
