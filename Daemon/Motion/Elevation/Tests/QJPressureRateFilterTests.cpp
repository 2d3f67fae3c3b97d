// The pressure-rate filter: the smoother's outputs before the rate is known, the window taking over at
// the 164th sample with the configuration of the measured rate, gaps, reset and the window mean.
#include "Daemon/Motion/Elevation/QJPressureRateFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct Output {
    size_t sample; // 1-based
    uint64_t stamp;
    uint64_t time;
};

// Feeds n samples every interval microseconds from start (values from value(i)) and collects every output
// the filter produces (a new stamp); last is the newest stamp seen.
template <class Value>
std::vector<Output> run(QJPressureRateFilter& f, size_t n, uint64_t interval, Value value, uint64_t start,
                        uint64_t& last) {
    std::vector<Output> out;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t t = start + i * interval;
        f.update({value(i), t});
        const bool has = f.windowState() == 2 || f.smootherState() == 2;
        if (has && f.outputTimestamp() != last) {
            out.push_back({i + 1, f.outputTimestamp(), t});
            last = f.outputTimestamp();
        }
    }
    return out;
}

constexpr uint64_t kStart = 100000000; // 100 s

TEST(QJPressureRateFilter, FirstSampleSeedsTheSmootherWithoutOutput) {
    QJPressureRateFilter f(1);
    f.update({1000.0f, kStart});
    EXPECT_EQ(f.windowState(), 1);
    EXPECT_EQ(f.smootherState(), 1);
    EXPECT_EQ(f.outputValue(), -1.0f);
    // After reset the next sample behaves like the very first one, whether the window was still
    // measuring (50 samples) or established at the fast configuration (200 samples at 31.25 Hz), and
    // what follows is the run of a new filter.
    for (size_t before : {50u, 200u}) {
        QJPressureRateFilter used(1);
        uint64_t last = 0;
        run(
            used, before, 32000, [](size_t i) { return 1000.0f + float(i % 7); }, kStart, last);
        used.reset();
        used.update({990.0f, kStart + 10000000});
        EXPECT_EQ(used.windowState(), 1) << before;
        EXPECT_EQ(used.smootherState(), 1) << before;
        EXPECT_EQ(used.outputValue(), -1.0f) << before;
        QJPressureRateFilter fresh(1);
        fresh.update({990.0f, kStart + 10000000});
        uint64_t lastUsed = 0, lastFresh = 0;
        const auto value = [](size_t i) { return 990.0f + float(i % 5); };
        const auto a = run(used, 300, 45000, value, kStart + 10045000, lastUsed);
        const auto b = run(fresh, 300, 45000, value, kStart + 10045000, lastFresh);
        ASSERT_EQ(a.size(), b.size()) << before;
        for (size_t i = 0; i < a.size(); ++i)
            EXPECT_EQ(a[i].stamp, b[i].stamp) << before << " output " << i;
        EXPECT_EQ(used.outputValue(), fresh.outputValue()) << before;
        EXPECT_EQ(used.measuredRate(), fresh.measuredRate()) << before;
    }
}

TEST(QJPressureRateFilter, At25HzTheSmootherThenTheWindowOfTheMiddleConfiguration) {
    QJPressureRateFilter f(1);
    uint64_t last = 0;
    auto value = [](size_t i) { return 1000.0f + float(i % 7) * 0.01f; };
    const auto out = run(f, 164 + 100, 40000, value, kStart, last);
    ASSERT_GE(out.size(), 8u);
    // The smoother: about once a second, stamped 1,591,549 us before its sample.
    std::vector<size_t> smootherSamples;
    size_t k = 0;
    for (; k < out.size() && out[k].sample < 164; ++k) {
        EXPECT_EQ(out[k].time - out[k].stamp, 1591549u);
        smootherSamples.push_back(out[k].sample);
    }
    EXPECT_EQ(smootherSamples, (std::vector<size_t>{27, 53, 79, 105, 131, 157}));
    // The window from sample 164: 25 Hz measured, 128 taps stamped 2,560,000 us back, every 25 samples.
    ASSERT_LT(k, out.size());
    EXPECT_EQ(out[k].sample, 164u);
    EXPECT_FLOAT_EQ(f.measuredRate(), 25.0f);
    EXPECT_EQ(f.halfWindowMicroseconds(), 2560000);
    EXPECT_EQ(f.outputStep(), 25);
    for (size_t j = k; j < out.size(); ++j) {
        EXPECT_EQ(out[j].sample, 164u + 25 * (j - k));
        EXPECT_EQ(out[j].time - out[j].stamp, 2560000u);
    }
    EXPECT_EQ(f.smootherState(), 0);
}

TEST(QJPressureRateFilter, WindowMeanAtSample164IsTheWeightedMeanOfSamples37To164) {
    QJPressureRateFilter f(1);
    uint64_t last = 0;
    auto value = [](size_t i) { return 1000.0f + 0.5f * std::sin(float(i) * 0.3f); };
    run(f, 164, 40000, value, kStart, last);
    ASSERT_EQ(f.windowState(), 2);
    // Independent form: weights from the polynomial by distance from the centre of samples 37..164.
    const double c[6] = {-0.0305972639, 0.157100990, 0.0183854830, -0.867855847, 0.0405281633, 1.99051690};
    double sum = 0, weights = 0;
    for (int i = 0; i < 64; ++i) {
        const double x = double(63 - i) / 25.0;
        const double w = ((((c[0] * x + c[1]) * x + c[2]) * x + c[3]) * x + c[4]) * x + c[5];
        sum += w * (double(value(size_t(36 + i))) + double(value(size_t(36 + 127 - i))));
        weights += w;
    }
    EXPECT_NEAR(f.outputValue(), sum / (2 * weights), 1e-3);
}

TEST(QJPressureRateFilter, ConfigurationsByMeasuredRate) {
    struct Case {
        float rate;
        int32_t decimation, offset, length;
    } cases[] = {{32.0f, 32, 0, 164},   {28.51f, 32, 0, 164}, {28.5f, 25, 36, 128}, {25.0f, 25, 36, 128},
                 {22.51f, 25, 36, 128}, {22.5f, 20, 60, 104}, {18.0f, 20, 60, 104}};
    for (const Case& c : cases) {
        const auto got = QJPressureRateFilter::configurationForRate(c.rate);
        EXPECT_EQ(got.decimation, c.decimation) << c.rate;
        EXPECT_EQ(got.offset, c.offset) << c.rate;
        EXPECT_EQ(got.length, c.length) << c.rate;
    }
}

TEST(QJPressureRateFilter, AtLowRatesTheWindowTakesTheMedianOfThreeOnceEstablished) {
    QJPressureRateFilter f(1);
    uint64_t last = 0;
    // 20 Hz: the 104-tap window; a single spike after the window is established is removed by the median.
    run(
        f, 200, 50000, [](size_t) { return 1000.0f; }, kStart, last);
    ASSERT_EQ(f.windowState(), 2);
    EXPECT_EQ(f.outputStep(), 20);
    EXPECT_EQ(f.halfWindowMicroseconds(), 2600000);
    const auto out = run(
        f, 40, 50000, [](size_t i) { return i == 3 ? 2000.0f : 1000.0f; }, kStart + 200 * 50000, last);
    ASSERT_FALSE(out.empty());
    EXPECT_FLOAT_EQ(f.outputValue(), 1000.0f);
}

TEST(QJPressureRateFilter, GapsOf80MsHandTheOutputBackToTheSmoother) {
    for (uint64_t gap : {79000u, 80000u}) {
        QJPressureRateFilter f(1);
        uint64_t last = 0;
        run(
            f, 200, 40000, [](size_t) { return 1000.0f; }, kStart, last);
        ASSERT_EQ(f.windowState(), 2);
        const uint64_t next = kStart + 199 * 40000 + gap;
        f.update({1001.0f, next});
        EXPECT_EQ(f.windowState(), gap < 80000 ? 2 : 0) << gap;
        // After the gap, the next output comes from the smoother, seeded with the last window output.
        const auto out = run(
            f, 40, 40000, [](size_t) { return 1001.0f; }, next + 40000, last);
        ASSERT_FALSE(out.empty()) << gap;
        EXPECT_EQ(out[0].time - out[0].stamp, gap < 80000 ? 2560000u : 1591549u) << gap;
    }
}

TEST(QJPressureRateFilter, AFlatWindowGivesItsValueAndStampsNeverWrap) {
    QJPressureRateFilter f(1);
    uint64_t last = 0;
    // Starting at the clock's origin: stamps before 0 stay at 0 instead of wrapping.
    const auto out = run(
        f, 300, 40000, [](size_t) { return 987.25f; }, 0, last);
    EXPECT_FLOAT_EQ(f.outputValue(), 987.25f);
    for (const Output& o : out)
        EXPECT_LE(o.stamp, o.time);
    EXPECT_GT(out.size(), 5u);
}

} // namespace
