#include "Daemon/Motion/Workout/QJTemperatureSwingHistogram.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint32_t kNone = QJTemperatureSwingHistogram::kUnnumbered;

// A histogram of window 4 whose first window (which never counts a swing) is done; then temps, one a
// second, from time 100.
QJTemperatureSwingHistogram afterFirstWindow(const std::vector<float>& temps) {
    QJTemperatureSwingHistogram h(4);
    for (int i = 0; i < 4; ++i)
        h.addSample(kNone, 1 + i, 20.0f);
    double time = 100;
    for (float t : temps)
        h.addSample(kNone, time++, t);
    return h;
}

int onlyBin(const QJTemperatureSwingHistogram& h, int skip) {
    int found = -1;
    for (int i = 0; i < QJTemperatureSwingHistogram::kBins; ++i) {
        const uint32_t count = h.bins()[size_t(i)] - (i == skip ? 1 : 0);
        if (count == 1)
            found = found == -1 ? i : -2;
        else if (count != 0)
            return -3;
    }
    return found;
}

} // namespace

TEST(TemperatureSwingHistogramTest, FirstWindowCountsNoSwing) {
    QJTemperatureSwingHistogram h(3);
    for (float t : {10.0f, 30.0f, 50.0f})
        h.addSample(kNone, 5, t);
    EXPECT_EQ(h.bins()[11], 1u);
    EXPECT_EQ(onlyBin(h, -1), 11);
}

TEST(TemperatureSwingHistogramTest, SwingsByDirection) {
    // The next window opens with the sample that closed the previous one (20.0), then three more.
    struct Case {
        std::vector<float> temps;
        int bin;
    } cases[] = {
        {{21.0f, 22.0f, 23.6f, 23.6f}, 15}, // rises 3.6 -> +4
        {{19.0f, 17.0f, 16.4f, 16.4f}, 7},  // falls 3.6 -> -4
        {{25.0f, 30.0f, 35.0f, 35.0f}, 22}, // +15: the last bin
        {{10.0f, 5.0f, 5.0f, 5.0f}, 0},     // -15
        {{80.0f, 20.0f, 21.0f, 21.0f}, 12}, // 80 takes no part: +1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bin);
        EXPECT_EQ(onlyBin(afterFirstWindow(c.temps), 11), c.bin);
    }
}

TEST(TemperatureSwingHistogramTest, SwingsOfHalfADegreeRoundAwayFromZero) {
    // The coprocessor's temperatures are tenths of a degree made floats. The difference of the two floats
    // is 9.5 (10.5) exactly, while the same floats widened to double differ by a hair less.
    auto tenths = [](int t) { return float(t / 10.0); };
    struct Case {
        int from, to;
        int bin;
    } cases[] = {
        {-174, -79, 21}, // -17.4 rising to -7.9: +10
        {-79, -174, 1},  // falling: -10
        {-184, -79, 22}, // +10.5: +11
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        QJTemperatureSwingHistogram h(2);
        h.addSample(kNone, 1, 20.0f);
        h.addSample(kNone, 2, tenths(c.from)); // ends the first window (no swing) and opens the next
        h.addSample(kNone, 3, tenths((c.from + c.to) / 2));
        h.addSample(kNone, 4, tenths(c.to));
        EXPECT_EQ(onlyBin(h, 11), c.bin);
    }
}

TEST(TemperatureSwingHistogramTest, RepeatedIndexRestartsTheWindow) {
    QJTemperatureSwingHistogram h(2);
    h.addSample(1, 1, 20.0f); // opens the window (the last index is the largest after a reset)
    h.addSample(2, 2, 20.0f);
    h.addSample(3, 3, 20.0f); // first window: no swing
    ASSERT_EQ(h.bins()[11], 1u);
    h.addSample(4, 4, 25.0f);
    h.addSample(4, 5, 30.0f); // repeated: restarts with itself, counts nothing
    h.addSample(3, 6, 30.0f); // older: the same
    h.addSample(5, 7, 31.0f);
    h.addSample(6, 8, 32.0f); // 30 -> 32 over the restarted window: +2
    EXPECT_EQ(h.bins()[13], 1u);
    EXPECT_EQ(onlyBin(h, 11), 13);
}
