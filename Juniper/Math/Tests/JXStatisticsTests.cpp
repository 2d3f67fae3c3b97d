/*
 * Checks sliding-window sums and order statistics, a median filter, an in-place median,
 * autocorrelation, a low pass and an IIR filter. The window tests feed more samples than fit, so
 * that what leaves the window matters as much as what enters it. Expected values are worked by
 * hand or come from a slow reference that sorts a plain copy of the window after each sample.
 * Refused reads are checked by presetting the output and seeing it unchanged, and failed
 * conditions by capturing the log.
 */
#include "Juniper/Math/JXIirFilter.h"
#include "Juniper/Math/JXStatistics.h"
#include "Juniper/Math/QJMedianFilter.h"
#include "Juniper/Math/QJRunningBufferStats.h"
#include "Juniper/Math/QJVector3d.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <vector>

namespace {

TEST(QJRunningBufferStatsTests, SlidingSums) {
    QJRunningBufferStats<float> stats(2);
    for (float v : {1.0f, 2.0f, 3.0f})
        stats.update(v);
    // The window of two holds 2 and 3, so the sums are 5 and 4 + 9 = 13, and front() is the oldest
    // sample kept.
    EXPECT_EQ(stats.count(), 2u);
    EXPECT_FLOAT_EQ(stats.sum(), 5.0f);
    EXPECT_FLOAT_EQ(stats.sumOfSquares(), 13.0f);
    EXPECT_EQ(stats.samples().front(), 2.0f);

    // A window of length 0 drops each sample at once, so the sums stay 0.
    QJRunningBufferStats<int> zero(0);
    zero.update(7);
    EXPECT_EQ(zero.count(), 0u);
    EXPECT_EQ(zero.sum(), 0);
    EXPECT_EQ(zero.sumOfSquares(), 0);
}

// A sample that is not a number, or whose square is not finite, stays in the sums only while it is in
// the window: before, subtracting it left the sums NaN for good, and the window's mean and variance
// with them, until the window was cleared.
TEST(QJRunningBufferStatsTests, ASampleThatIsNotFiniteLeavesTheSumsWithItsWindow) {
    struct Case {
        const char* name;
        float bad;
    } cases[] = {{"not a number", NAN}, {"infinite", INFINITY}, {"a square that overflows", 1e30f}};
    for (const Case& c : cases) {
        QJRunningBufferStats<float> stats(2);
        stats.update(c.bad);
        stats.update(1.0f);
        // The squares are tested rather than the sum because 1e30 is itself finite; only its
        // square exceeds the float range.
        EXPECT_FALSE(std::isfinite(stats.sumOfSquares())) << c.name;
        // The bad sample leaves here and the window is {1, 2}. Subtracting it would not be enough
        // even for 1e30: 1e30 + 1 rounds to 1e30, so taking 1e30 away again loses the 1 and gives
        // 2 instead of 3.
        stats.update(2.0f);
        EXPECT_EQ(stats.sum(), 3.0f) << c.name;
        EXPECT_EQ(stats.sumOfSquares(), 5.0f) << c.name;
        stats.update(4.0f);
        EXPECT_EQ(stats.sum(), 6.0f) << c.name;
        EXPECT_EQ(stats.sumOfSquares(), 20.0f) << c.name;
    }
    QJRunningVector3d<double> vectors(2);
    vectors.update(NAN, 0, 0);
    vectors.update(1, 1, 1);
    vectors.update(3, 3, 3);
    // The NaN has left x and the window is {1, 3} on each axis. The mean is 2 and the squared
    // deviations add up to 2; the variance of 2 shows a division by n - 1 = 1, not by n.
    EXPECT_EQ(vectors.x().sum(), 4.0);
    EXPECT_EQ(vectors.variance(), QJVector3d<double>(2, 2, 2));
}

// The extremes and order statistics follow the window as it slides, an old extreme leaving with its sample.
TEST(QJRunningBufferStatsTests, ExtremesAndOrderStatisticsOfTheWindow) {
    struct Case {
        std::vector<float> fed;
        float max, min, median;
    };
    const Case cases[] = {
        {{4.0f}, 4.0f, 4.0f, 4.0f},
        {{9.0f, 1.0f, 5.0f}, 9.0f, 1.0f, 5.0f},
        {{9.0f, 1.0f, 5.0f, 3.0f}, 5.0f, 1.0f, 3.0f},        // 9 has left a window of three
        {{9.0f, 1.0f, 5.0f, 3.0f, 7.0f}, 7.0f, 3.0f, 5.0f}, // so has 1
        {{-2.0f, -2.0f, -6.0f}, -2.0f, -6.0f, -2.0f},
    };
    for (const Case& c : cases) {
        QJRunningBufferStats<float> window(3);
        for (float v : c.fed)
            window.update(v);
        EXPECT_EQ(window.getMax(), c.max) << c.fed.size();
        EXPECT_EQ(window.getMin(), c.min) << c.fed.size();
        float out = 0;
        ASSERT_TRUE(window.getStatistic(kQJOrderStatisticMedian, out));
        EXPECT_EQ(out, c.median) << c.fed.size();
        ASSERT_TRUE(window.getStatistic(kQJOrderStatisticMax, out));
        EXPECT_EQ(out, c.max);
        ASSERT_TRUE(window.getStatistic(kQJOrderStatisticMin, out));
        EXPECT_EQ(out, c.min);
    }

    // An even count reads the upper middle value, as the median filter does.
    QJRunningBufferStats<int> even(4);
    // Sorted, the window is 2, 4, 6, 8, and index 4 / 2 = 2 reads 6.
    for (int v : {8, 2, 6, 4})
        even.update(v);
    int median = 0;
    ASSERT_TRUE(even.getStatistic(kQJOrderStatisticMedian, median));
    EXPECT_EQ(median, 6);
    // 3 names no statistic and is refused although the window has samples.
    EXPECT_FALSE(even.getStatistic(3, median));
}

TEST(QJRunningBufferStatsTests, EmptyWindowHasNoExtremes) {
    QJRunningBufferStats<double> window(4);
    window.update(3.0);
    window.clear();
    pvtest::LogCapture capture;
    // With no samples both extremes are 0 and the failed condition is logged; the process goes on.
    EXPECT_EQ(window.getMax(), 0.0);
    EXPECT_EQ(window.getMin(), 0.0);
    EXPECT_TRUE(capture.contains("it != fSamples.end()"));
    // getStatistic reports the empty window through its return value and must leave the caller's
    // variable as it was.
    double out = 5.0;
    EXPECT_FALSE(window.getStatistic(kQJOrderStatisticMedian, out));
    EXPECT_EQ(out, 5.0);
}

TEST(QJRunningVector3dTests, SamplesAndOutOfRange) {
    QJRunningVector3d<double> v(2);
    v.update(1, 2, 3);
    v.update(QJVector3d<double>(4, 5, 6));
    v.update(7, 8, 9);
    // Index 0 is the oldest sample still in the window: (1, 2, 3) has been pushed out.
    EXPECT_EQ(v.getSample(0), QJVector3d<double>(4, 5, 6));
    EXPECT_EQ(v.getSample(1), QJVector3d<double>(7, 8, 9));

    pvtest::LogCapture capture;
    EXPECT_EQ(v.getSample(2), QJVector3d<double>(0, 0, 0));
    EXPECT_TRUE(capture.contains("Index out of bound."));
}

TEST(QJMatrix3dTests, FirstColumn) {
    // The constructor takes rows, so the first column gathers the first component of each
    // argument.
    QJMatrix3d<float> m({1, 2, 3}, {4, 5, 6}, {7, 8, 9});
    EXPECT_EQ(m.firstColumn(), QJVector3d<float>(1, 4, 7));
}

TEST(QJMedianFilterTests, WindowAndOrderStatistics) {
    QJMedianFilter<double> filter(3);
    for (double v : {5.0, 1.0, 9.0, 7.0})
        filter.addSample(v);
    // The fourth sample pushes out 5, the oldest and not the smallest, so the filter has to
    // remember arrival order beside the sorted order.
    EXPECT_EQ(std::vector<double>(filter.sortedSamples().begin(), filter.sortedSamples().end()),
              (std::vector<double>{1.0, 7.0, 9.0}));
    double out = 0;
    ASSERT_TRUE(QJCommonGetOrderStatistic(filter, kQJOrderStatisticMedian, out));
    EXPECT_EQ(out, 7.0);
    ASSERT_TRUE(QJCommonGetOrderStatistic(filter, kQJOrderStatisticMin, out));
    EXPECT_EQ(out, 1.0);
    ASSERT_TRUE(QJCommonGetOrderStatistic(filter, kQJOrderStatisticMax, out));
    EXPECT_EQ(out, 9.0);
    EXPECT_FALSE(QJCommonGetOrderStatistic(filter, 3, out));

    QJMedianFilter<float> even(4);
    for (float v : {1.0f, 2.0f, 3.0f, 4.0f})
        even.addSample(v);
    float f = 0;
    ASSERT_TRUE(QJCommonGetOrderStatistic(even, kQJOrderStatisticMedian, f));
    EXPECT_EQ(f, 3.0f); // upper middle

    even.reset();
    EXPECT_FALSE(QJCommonGetOrderStatistic(even, kQJOrderStatisticMin, f));
}

TEST(QJMedianFilterTests, GetStatisticCases) {
    struct Case {
        const char* name;
        int32_t window;
        std::vector<float> samples;
        int kind;
        bool found;
        float value;
    } cases[] = {
        {"window 3 over 5, 1, 4, 2: median", 3, {5, 1, 4, 2}, 2, true, 2},
        {"window 3 over 5, 1, 4, 2: largest", 3, {5, 1, 4, 2}, 0, true, 4},
        {"window 3 over 5, 1, 4, 2: smallest", 3, {5, 1, 4, 2}, 1, true, 1},
        {"even count: the upper middle", 4, {1, 2, 3, 4}, 2, true, 3},
        {"window 0 keeps nothing", 0, {1, 2}, 2, false, -7},
        {"a negative window keeps nothing, as 0", -1, {1, 2}, 2, false, -7},
        {"no samples", 5, {}, 0, false, -7},
        {"another kind", 3, {1}, 3, false, -7},
        {"negative kind", 3, {1}, -1, false, -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJMedianFilter<float> filter(c.window);
        for (float x : c.samples)
            filter.addSample(x);
        // No case feeds -7, so finding it afterwards proves that a refused read wrote nothing.
        float out = -7;
        EXPECT_EQ(filter.getStatistic(c.kind, out), c.found);
        EXPECT_EQ(out, c.value);
    }
    QJMedianFilter<float> filter(3);
    filter.addSample(1);
    filter.reset();
    float out = -7;
    EXPECT_FALSE(filter.getStatistic(2, out));
}

TEST(QJMedianFilterTests, CopyIsIndependentOfSource) {
    auto* source = new QJMedianFilter<double>(2);
    source->addSample(1.0);
    source->addSample(2.0);
    // The source is deleted before the copy is used. A copy that still pointed into the source's
    // storage would read freed memory when the next sample drops the oldest.
    QJMedianFilter<double> copy(*source);
    delete source;
    copy.addSample(3.0); // drops 1.0 through the copy's own history
    double out = 0;
    ASSERT_TRUE(QJCommonGetOrderStatistic(copy, kQJOrderStatisticMin, out));
    EXPECT_EQ(out, 2.0);
    EXPECT_EQ(copy.size(), 2u);
}

// Against a plain reference (the samples in arrival order, sorted on every read), with repeated values,
// windows of 1 to 20 and a window shortened and lengthened under a full filter, as the turn state does.
TEST(QJMedianFilterTests, MatchesASortedCopyOfTheWindow) {
    struct Resizable : QJMedianFilter<float> {
        using QJMedianFilter<float>::QJMedianFilter;
        // Changes the length alone and leaves the stored samples as they are, which is the
        // situation under test.
        void setWindowLength(int32_t length) { fWindowLength = length; }
    };
    std::mt19937 random(48);
    std::uniform_int_distribution<int> value(0, 9);
    for (int window : {1, 2, 3, 4, 7, 20}) {
        Resizable filter(window);
        std::deque<float> reference;
        for (int i = 0; i < 400; ++i) {
            if (i == 150)
                filter.setWindowLength(window / 2); // keeps its count, replaces the oldest
            if (i == 250)
                filter.setWindowLength(window + 3);
            // Read after the length changes above, so filter and reference use the same limit for
            // this sample. The clamp keeps a negative length from becoming a huge unsigned number.
            const std::size_t limit = std::size_t(std::max(0, filter.windowLength()));
            // Ten distinct values make repeats frequent, and multiples of 0.25 are exact in float,
            // so the sorted vectors can be compared for equality.
            const float x = float(value(random)) * 0.25f;
            filter.addSample(x);
            reference.push_back(x);
            // At most one sample leaves per step, and this must stay an if, not a while. After 20
            // is shortened to 10 the filter goes on holding 20 samples and replaces the oldest
            // each time. Likewise a window of 1 cut to length 0 still holds one sample, so a
            // median is found below.
            if (reference.size() > limit)
                reference.pop_front();
            std::vector<float> sorted(reference.begin(), reference.end());
            std::sort(sorted.begin(), sorted.end());
            ASSERT_EQ(filter.sortedSamples(), sorted) << "window " << window << " sample " << i;
            float median = -1;
            ASSERT_TRUE(filter.getStatistic(kQJOrderStatisticMedian, median));
            EXPECT_EQ(median, sorted[sorted.size() / 2]);
        }
    }
}

// A sensor value that is not a number orders after every number while it is in the window, and the
// window is in order again once it has gone: before, the first one put the sorted samples out of order
// for good, and every later median, minimum and maximum was wrong until a reset.
TEST(QJMedianFilterTests, ASampleThatIsNotANumberSortsLastAndLeavesTheWindowInOrder) {
    // Plain < is no valid sort order once NaN is present, since NaN would count as equal to every
    // number. Here (5, NaN) is true, (NaN, 5) is false and (NaN, NaN) is false, which puts NaN
    // last and keeps std::sort well defined.
    const auto nanLast = [](double a, double b) { return std::isnan(a) ? false : std::isnan(b) || a < b; };
    // NaN compares unequal to itself, so the vectors' own == would reject matching windows that
    // contain one.
    const auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i]))))
                return false;
        return true;
    };
    QJMedianFilter<double> three(3);
    for (double v : {5.0, double(NAN), 1.0})
        three.addSample(v);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three.sortedSamples()[0], 1.0);
    EXPECT_EQ(three.sortedSamples()[1], 5.0);
    EXPECT_TRUE(std::isnan(three.sortedSamples()[2]));
    // Three more samples replace the whole window without a reset, so the order must have
    // recovered by itself.
    for (double v : {9.0, 7.0, 3.0})
        three.addSample(v);
    EXPECT_EQ(three.sortedSamples(), (std::vector<double>{3.0, 7.0, 9.0}));
    double median = 0;
    ASSERT_TRUE(three.getStatistic(kQJOrderStatisticMedian, median));
    EXPECT_EQ(median, 7.0);

    std::mt19937 random(188);
    for (int window : {1, 2, 4, 5, 7}) {
        QJMedianFilter<double> filter(window);
        std::deque<double> reference;
        for (int i = 0; i < 300; ++i) {
            // About one sample in ten is NaN, so a window can hold several at once and drop them
            // at different steps.
            const double x = random() % 10 == 0 ? NAN : double(random() % 20);
            filter.addSample(x);
            reference.push_back(x);
            if (reference.size() > std::size_t(window))
                reference.pop_front();
            std::vector<double> sorted(reference.begin(), reference.end());
            std::sort(sorted.begin(), sorted.end(), nanLast);
            ASSERT_TRUE(same(filter.sortedSamples(), sorted)) << "window " << window << " sample " << i;
        }
    }
}

TEST(JXStatisticsTests, MedianInPlace) {
    std::vector<float> even{1, 2, 3, 4};
    // An even count averages the two middle values, (2 + 3) / 2 = 2.5, whereas the window classes
    // above return the upper one, 3. The two medians are not interchangeable.
    EXPECT_FLOAT_EQ(getMedianInPlace(even.data(), even.data() + even.size()), 2.5f);
    std::vector<float> odd{3, 1, 2};
    EXPECT_FLOAT_EQ(getMedianInPlace(odd.data(), odd.data() + odd.size()), 2.0f);
    std::vector<float> shuffled{9, -1, 4, 4, 7, 0};
    EXPECT_FLOAT_EQ(getMedianInPlace(shuffled.data(), shuffled.data() + shuffled.size()), 4.0f);
}

TEST(JXStatisticsDeathTest, MedianOfEmptyRangeEndsTheProcess) {
    float x = 0;
    // gtest runs the statement in a child process, so the changed log setting does not carry over
    // to other tests.
    EXPECT_DEATH(
        {
            PVLogSetShowPrivate(true);
            getMedianInPlace(&x, &x);
        },
        "\"condition\":\"size > 0\"");
}

TEST(JXStatisticsTests, Autocorrelation) {
    const float in[4] = {1, 2, 3, 4};
    float out[4];
    QJCommonAutocorrelation(in, out, 4, false);
    // Entry k sums in[i] * in[i + k] over the pairs that exist, without removing the mean or
    // dividing by the number of pairs: 1 + 4 + 9 + 16 = 30 at lag 0 and 1 * 4 = 4 at lag 3.
    EXPECT_FLOAT_EQ(out[0], 30.0f);
    EXPECT_FLOAT_EQ(out[1], 2 + 6 + 12);
    EXPECT_FLOAT_EQ(out[3], 4.0f);
    // With the flag set each entry is divided by the lag 0 value, here 30.
    QJCommonAutocorrelation(in, out, 4, true);
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_FLOAT_EQ(out[1], 20.0f / 30.0f);
}

TEST(JXStatisticsTests, LowPassStartsAsMeanThenSmooths) {
    JXVector3LowPass lp(0.25f);
    lp.update({3.0f, 3.0f, 3.0f});
    EXPECT_FLOAT_EQ(lp.value()[0], 3.0f);
    lp.update({6.0f, 6.0f, 6.0f});
    lp.update({9.0f, 9.0f, 9.0f});
    // The first samples are averaged, (3 + 6 + 9) / 3 = 6. Smoothing by 0.25 from the start would
    // have given 3, 3.75 and then about 5.06.
    EXPECT_FLOAT_EQ(lp.value()[1], 6.0f);
    lp.update({10.0f, 2.0f, 6.0f});
    // From here a quarter of the difference is taken: x goes from 6 to 7, y from 6 to 5, and z
    // stays.
    EXPECT_FLOAT_EQ(lp.value()[0], 6.0f - 0.25f * (6.0f - 10.0f));
    EXPECT_FLOAT_EQ(lp.value()[1], 6.0f - 0.25f * (6.0f - 2.0f));
    EXPECT_FLOAT_EQ(lp.value()[2], 6.0f);
    EXPECT_EQ(lp.count(), 4);
}

TEST(JXIirFilterTests, StartUpPassThroughThenDifferenceEquation) {
    // y[n] = (0.5 x[n] + 0.25 x[n-1] + 0.25 x[n-2] + 0.1 y[n-1] - 0.05 y[n-2]) / 2
    const JXIirFilterParams params{{0.5f, 0.25f, 0.25f, 0, 0}, {2.0f, -0.1f, 0.05f, 0, 0}, 2};
    JXIirFilter filter(&params);
    // An order 2 filter needs two earlier inputs and outputs, so the first two samples pass
    // unchanged and become that history.
    EXPECT_EQ(filter.filter(4.0f), 4.0f);
    EXPECT_EQ(filter.filter(8.0f), 8.0f);
    std::vector<float> x{4, 8, 2, -6, 5, 1, 3};
    std::vector<float> y{4, 8};
    // For n = 2 the sum is 1 + 2 + 1 + 0.8 - 0.2 = 4.6, and dividing by the leading 2 gives 2.3.
    // The feedback coefficients are subtracted, so the stored -0.1 acts as +0.1.
    for (std::size_t n = 2; n < x.size(); ++n) {
        float expected =
            (0.5f * x[n] + 0.25f * x[n - 1] + 0.25f * x[n - 2] + 0.1f * y[n - 1] - 0.05f * y[n - 2]) / 2.0f;
        float got = filter.filter(x[n]);
        EXPECT_NEAR(got, expected, 1e-5f) << n;
        // The filter's own output is kept, not the expected one, so a rounding difference is not
        // carried into later expectations.
        y.push_back(got);
    }
    EXPECT_EQ(filter.lastOutput(), y.back());
    filter.reset();
    // Passing through again shows that reset() dropped the history.
    EXPECT_EQ(filter.filter(-3.0f), -3.0f);
}

TEST(JXIirFilterTests, InvalidParametersLogAndPassThrough) {
    pvtest::LogCapture capture;
    JXIirFilter none(nullptr);
    EXPECT_EQ(none.filter(2.5f), 2.5f);
    const JXIirFilterParams tooHigh{{1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, 5};
    JXIirFilter high(&tooHigh);
    EXPECT_EQ(high.filter(1.5f), 1.5f);
    auto lines = capture.lines();
    // Each of the two filters logs one line and returns its input unchanged. Null parameters are
    // reported as order -1.
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 tests for a prefix. The text after "file " depends on the build, so
    // only the fixed parts on either side of it are compared.
    EXPECT_EQ(
        lines[0].rfind("Assertion failed: (fIirFilterParams != __null) && (fIirFilterParams->filterOrder "
                       "<= kMaxFilterOrder), file ",
                       0),
        0u)
        << lines[0];
    EXPECT_NE(lines[0].find(",filterOrder,-1,maxFilterOrder,4."), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(",filterOrder,5,maxFilterOrder,4."), std::string::npos) << lines[1];
}

} // namespace
