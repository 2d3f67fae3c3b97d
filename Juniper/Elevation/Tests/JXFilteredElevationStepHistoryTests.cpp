// The filtered elevation step history: the first output from four samples, the query rules around the
// outputs, and the reset on a time that does not move forward.
#include "Juniper/Elevation/JXFilteredElevationStepHistory.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kSecond = 1000000;

void feed(JXFilteredElevationStepHistory& h, uint64_t t, float e) {
    h.update({e, t}, {t, 0});
}

TEST(JXFilteredElevationStepHistory, FourSamplesGiveTheFirstOutputOnALineFromTheStart) {
    JXFilteredElevationStepHistory h;
    const float elevations[] = {0, 0, 1, 10};
    for (int i = 0; i < 4; ++i) {
        float out = -1;
        EXPECT_FALSE(h.getFilteredElevation(uint64_t(i) * kSecond, out));
        feed(h, uint64_t(i) * kSecond, elevations[i]);
    }
    EXPECT_FLOAT_EQ(h.elevationBufferMedian(), 0.5f);
    float out = -1;
    ASSERT_TRUE(h.getFilteredElevation(kSecond, out));
    EXPECT_FLOAT_EQ(out, 0.25f);
}

TEST(JXFilteredElevationStepHistory, QueriesAroundTheOutputs) {
    JXFilteredElevationStepHistory h;
    for (int i = 0; i < 6; ++i)
        feed(h, uint64_t(i) * kSecond, float(i));
    // Outputs at 1, 2 and 3 s.
    ASSERT_EQ(h.outputCount(), 3u);
    float newest = 0, oldest = 0, out = 0;
    ASSERT_TRUE(h.getFilteredElevation(3 * kSecond, newest));
    ASSERT_TRUE(h.getFilteredElevation(kSecond, oldest));
    struct Case {
        uint64_t t;
        bool known;
        float expected;
    } cases[] = {{3 * kSecond + 400000, true, newest}, // 0.4 s after the newest: the newest
                 {3 * kSecond + 600000, false, 0},     // 0.6 s after: not known yet
                 {kSecond / 2, true, oldest},          // before the oldest: the oldest
                 {0, true, oldest}};
    for (const Case& c : cases) {
        EXPECT_EQ(h.getFilteredElevation(c.t, out), c.known) << c.t;
        if (c.known) {
            EXPECT_FLOAT_EQ(out, c.expected) << c.t;
        }
    }
    float a = 0, b = 0, mid = 0;
    ASSERT_TRUE(h.getFilteredElevation(2 * kSecond, a));
    ASSERT_TRUE(h.getFilteredElevation(3 * kSecond, b));
    ASSERT_TRUE(h.getFilteredElevation(2 * kSecond + kSecond / 4, mid));
    EXPECT_FLOAT_EQ(mid, a + (b - a) * 0.25f);
}

TEST(JXFilteredElevationStepHistory, ARepeatedTimestampStartsOverWithTheOffendingSample) {
    JXFilteredElevationStepHistory h;
    for (int i = 0; i < 5; ++i)
        feed(h, uint64_t(i) * kSecond, 1.0f);
    ASSERT_EQ(h.outputCount(), 2u);
    feed(h, 4 * kSecond, 1.0f); // does not move forward
    EXPECT_EQ(h.outputCount(), 0u);
    feed(h, 5 * kSecond, 1.0f);
    feed(h, 6 * kSecond, 1.0f);
    EXPECT_EQ(h.outputCount(), 0u);
    feed(h, 7 * kSecond, 1.0f);
    EXPECT_EQ(h.outputCount(), 1u);
    float out = 0;
    ASSERT_TRUE(h.getFilteredElevation(5 * kSecond, out));
    EXPECT_FLOAT_EQ(out, 1.0f);
    // A step count that does not move forward resets as well.
    h.update({1.0f, 8 * kSecond}, {7 * kSecond, 0});
    EXPECT_EQ(h.outputCount(), 0u);
}

// Only a broken caller asks for the median of fewer than three samples: the fault names the buffer's own
// condition and size, and the answer stays a buffered elevation.
TEST(JXFilteredElevationStepHistory, TheMedianOfTooFewSamplesLogsTheBufferCondition) {
    pvtest::LogFilter faults;
    faults.subsystem = "com.veltrix.vantaged.Motion";
    faults.type = kPVLogTypeFault;
    pvtest::LogCapture capture(faults);
    JXFilteredElevationStepHistory h;
    feed(h, kSecond, 2.0f);
    feed(h, 2 * kSecond, 4.0f);
    EXPECT_FLOAT_EQ(h.elevationBufferMedian(), 2.0f);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Assertion failed: fElevationBuffer.size() > 2, file ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("JXFilteredElevationStepHistory.cpp, line "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(",size,2."), std::string::npos) << lines[0];
}

} // namespace
