/*
 * Feeds synthetic strokes through the classifier's whole path, from smoothing and thinning the
 * samples to histories, a period estimate, a window around the middle, fourteen features and two
 * tiers of regression. The features are computed a second time here in double precision, from the
 * same histories and window, and compared. Period and confidence are read back from the debug log,
 * so a LogCapture must exist before classify() is called. Classification needs full histories,
 * which is why most tests begin with fill(). Other tests hold the model parser and the range
 * checks to their limits.
 */
#include "Daemon/Motion/Swimming/QJSwimClassifier.h"
#include "Daemon/Motion/Swimming/QJSwimFusionInput.h"
#include "Daemon/Motion/Swimming/Tests/QJSwimSyntheticStroke.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

// 140 history entries of 7 samples each make 980 samples. An entry covers 0.07 s, so the full
// history is 9.8 s long.
constexpr int kFill = QJSwimClassifier::kHistory * QJSwimClassifier::kDecimation;

using swimtest::Stroke;

// Begins at sample 0 on each call and feeds in order, so equal strokes give equal histories. A
// shorter count leaves the histories partly filled.
void fill(QJSwimClassifier& c, Stroke& stroke, int samples = kFill) {
    for (int i = 0; i < samples; ++i) {
        const QJSwimFusionInput s = stroke.at(i);
        c.feed(s, s.wallTime, s.timestamp);
    }
}

struct V {
    double x, y, z;
};
// Widens to double, so that the reference computation adds no float rounding of its own. The index
// must lie within the history.
V fromHistory(const QJSwimClassifier::History& h, int i) {
    const auto& v = h[std::size_t(i)];
    return {v[0], v[1], v[2]};
}
double norm(const V& v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

// Pearson correlation with optional weights, straight from the definitions.
double correlation(const std::vector<double>& a, const std::vector<double>& b, const std::vector<double>& w) {
    const double sw = std::accumulate(w.begin(), w.end(), 0.0);
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ma += w[i] * a[i] / sw;
        mb += w[i] * b[i] / sw;
    }
    // The sums are not divided by the total weight, because that factor cancels in the quotient
    // below.
    double va = 0, vb = 0, c = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        va += w[i] * (a[i] - ma) * (a[i] - ma);
        vb += w[i] * (b[i] - mb) * (b[i] - mb);
        c += w[i] * (a[i] - ma) * (b[i] - mb);
    }
    // A constant series has no variance; 0 is returned in place of 0 / 0.
    return va > 0 && vb > 0 ? c / std::sqrt(va * vb) : 0;
}

// The 14 features of the classifier's chosen window, in double precision from the definitions.
std::array<double, 14> directFeatures(const QJSwimClassifier& c) {
    // The signs fold mirrored ways of wearing the device onto one: wrist 0 with crown 1 gives +1
    // for both, while wrist 1 with crown 1 gives sA = -1.
    const double sB = c.deviceOrientation().crown != 0 ? 1 : -1;
    const double sA = c.deviceOrientation().wrist == c.deviceOrientation().crown ? -1 : 1;
    const int first = c.windowFirst(), last = c.windowLast(), period = c.windowPeriod();
    // Both ends belong to the window: 40 to 100 is 61 samples.
    const int n = last - first + 1;
    std::vector<V> R, G, U, X;
    for (int i = first; i <= last; ++i) {
        R.push_back(fromHistory(c.rotationHistory(), i));
        G.push_back(fromHistory(c.gravityHistory(), i));
        U.push_back(fromHistory(c.userAccelerationHistory(), i));
        X.push_back(fromHistory(c.headingHistory(), i));
    }
    std::vector<double> unitRy(n), gy(n), rn(n), un(n), ones(n, 1.0);
    for (int j = 0; j < n; ++j) {
        rn[j] = norm(R[j]);
        un[j] = norm(U[j]);
        // A sample without rotation has no direction and counts as 0, which avoids a division by
        // zero.
        unitRy[j] = rn[j] > 0 ? R[j].y / rn[j] : 0;
        gy[j] = G[j].y;
    }
    auto mean = [&](auto f) {
        double s = 0;
        for (int j = 0; j < n; ++j)
            s += f(j);
        return s / n;
    };
    auto extreme = [&](auto f, bool largest) {
        double e = f(0);
        for (int j = 1; j < n; ++j)
            e = largest ? std::max(e, f(j)) : std::min(e, f(j));
        return e;
    };
    std::array<double, 14> f{};
    f[0] = sB * mean([&](int j) { return rn[j] > 0 ? R[j].x / rn[j] : 0.0; });
    // Weighted by the speed of rotation, so slow samples, whose direction means little, hardly
    // count. f4 correlates the same two series with equal weights.
    f[1] = sA * sB * correlation(unitRy, gy, rn);
    double sumUz = 0, sumRy = 0;
    for (int j = 0; j < n; ++j) {
        sumUz += std::fabs(U[j].z);
        sumRy += std::fabs(R[j].y);
    }
    // A quotient of sums equals the quotient of means here, since both run over the same n
    // samples.
    f[2] = sumUz / sumRy;
    const double meanU = mean([&](int j) { return un[j]; });
    double above = 0, aboveGx = 0, all = 0, allGx = 0;
    for (int j = 0; j < n; ++j) {
        all += un[j];
        allGx += un[j] * G[j].x;
        // f3 uses only samples strictly above the mean acceleration, whereas f9 uses them all. A
        // motion of constant strength would have none above, so the strokes fed here have to vary.
        if (un[j] > meanU) {
            above += un[j];
            aboveGx += un[j] * G[j].x;
        }
    }
    f[3] = sA * aboveGx / above;
    f[4] = sA * sB * correlation(gy, unitRy, ones);
    auto horizontal = [&](int j) { return std::sqrt(U[j].x * U[j].x + U[j].z * U[j].z); };
    auto absRy = [&](int j) { return std::fabs(R[j].y); };
    f[5] = (extreme(horizontal, true) - extreme(horizontal, false)) /
           (extreme(absRy, true) - extreme(absRy, false));
    // The sign is applied before the maximum is taken, so a flip picks the other end of the range:
    // for values from -2 to 5 the result is 5, or 2 with sA = -1. f7 does the same with a minimum.
    f[6] = extreme([&](int j) { return sA * R[j].y; }, true);
    f[7] = extreme([&](int j) { return sB * R[j].x; }, false);
    f[8] = extreme([&](int j) { return std::fabs(R[j].x); }, true) / extreme(absRy, true);
    f[9] = sA * allGx / all;

    // f10, step by step.
    int calmEnd = 4;
    // Finds the four neighbouring samples with the least acceleration within the first period. The
    // first run tried is 1 to 4, and on a tie the earlier run stays.
    for (int e = 4; e < period; ++e) {
        auto sum = [&](int end) { return un[end - 3] + un[end - 2] + un[end - 1] + un[end]; };
        if (sum(e) < sum(calmEnd))
            calmEnd = e;
    }
    // The second sample of the calm run: a run of 7 to 10 ends at 10 and gives 8. Angles are
    // measured from the heading there.
    const int ref = calmEnd - 2;
    auto planarAngle = [&](int j) {
        const double a = std::hypot(X[j].x, X[j].y), b = std::hypot(X[ref].x, X[ref].y);
        const double dot = (X[j].x * X[ref].x + X[j].y * X[ref].y) / (a * b);
        // Rounding can push the cosine of two parallel headings slightly past 1, where acos would
        // return NaN.
        return std::acos(std::clamp(dot, -1.0, 1.0));
    };
    int widest = 0;
    // Walks one period forward from the calm sample, wrapping at the end of the window, to the
    // heading turned furthest away. The first of equal angles wins.
    for (int d = 1; d < period; ++d)
        if (planarAngle((ref + d) % n) > planarAngle((ref + widest) % n))
            widest = d;
    const double maxU = extreme([&](int j) { return un[j]; }, true);
    // Averages the squared y rotation from the calm sample to the widest turn, in both periods of
    // the window. In a window of a single period, such as p = 75 with n = 75, the second index
    // wraps onto the first; each sample then counts twice and the average is unchanged.
    double weights = 0, weighted = 0;
    for (int d = 0; d <= widest; ++d)
        for (int j : {(ref + d) % n, (ref + period + d) % n}) {
            // Samples at or below a tenth of the peak acceleration weigh nothing; the others weigh
            // more the further the heading has turned.
            const double w = un[j] > maxU / 10 ? planarAngle(j) : 0;
            weights += w;
            weighted += w * R[j].y * R[j].y;
        }
    // Leaves out the last sample, so that whole periods are averaged: a window of 61 samples with
    // a period of 30 gives 60, exactly two periods.
    double ry2 = 0;
    for (int j = 0; j < n - 1; ++j)
        ry2 += R[j].y * R[j].y;
    f[10] = std::sqrt(weighted / weights) / std::sqrt(ry2 / (n - 1));

    f[11] = std::sqrt(mean([&](int j) { return R[j].x * R[j].x; }));
    double ranges = 0;
    // Sums the range of gravity along each axis; f12 is their mean.
    for (auto component : {&V::x, &V::y, &V::z})
        ranges += extreme([&](int j) { return G[j].*component; }, true) -
                  extreme([&](int j) { return G[j].*component; }, false);
    f[12] = ranges / 3;
    f[13] = mean([&](int j) { return rn[j]; });
    return f;
}

void expectFeaturesMatch(const QJSwimClassifier& c, const char* what) {
    // The tolerance has a fixed and a relative part, since the features differ much in size: a
    // value of 10 may be off by 0.0022, a value near 0 by 0.0002.
    const std::array<double, 14> direct = directFeatures(c);
    for (int i = 0; i < 14; ++i)
        EXPECT_NEAR(c.features()[i], direct[i], 2e-4 + 2e-4 * std::fabs(direct[i])) << what << ", f" << i;
}

// The period and confidence of the newest "Period Estimate Update" line.
bool loggedPeriod(const pvtest::LogCapture& capture, double& period, double& confidence) {
    // Goes on to the end without stopping at a match, so the last matching line decides. A line
    // counts only if both numbers could be read.
    bool found = false;
    for (const std::string& line : capture.lines())
        if (std::sscanf(line.c_str(), "Period Estimate Update,period,%lf,confidence,%lf", &period,
                        &confidence) == 2)
            found = true;
    return found;
}

} // namespace

TEST(QJSwimClassifierTest, UnknownWithoutAPeriodLogUntilTheHistoriesAreFull) {
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    QJSwimClassifier classifier;
    Stroke stroke;
    fill(classifier, stroke, kFill - 1);
    // 979 samples complete 139 groups of seven; the 140th still lacks one sample, which is fed
    // below.
    EXPECT_EQ(classifier.gravityHistory().size(), 139u);
    EXPECT_EQ(classifier.classify(2.0f), kQJSwimStyleUnknown);
    EXPECT_FALSE(capture.contains("Period Estimate Update"));
    // The result is logged even when the period could not be estimated.
    EXPECT_TRUE(capture.contains("ClassificationResult,0,startTime,"));
    const QJSwimFusionInput last = stroke.at(kFill - 1);
    classifier.feed(last, last.wallTime, last.timestamp);
    classifier.classify(2.0f);
    EXPECT_TRUE(capture.contains("Period Estimate Update"));
}

TEST(QJSwimClassifierTest, DecimatorsAverageTheFirstThreeThenSmoothAndPushEverySeventh) {
    QJSwimClassifier classifier;
    // The first three differ, so their mean of 3 cannot be mistaken for the first value, 1, or the
    // third, 6.
    const float values[] = {1, 2, 6, 10, 10, 10, 10};
    for (float v : values) {
        QJSwimFusionInput s;
        s.rotationRate = {v, -v, 0};
        s.attitude = {0, 0, 0, 1};
        classifier.feed(s, 0, 0);
    }
    ASSERT_EQ(classifier.rotationHistory().size(), 1u);
    double smoothed = 3; // the mean of 1, 2, 6
    // Each step closes the fraction k of the distance to 10. After four steps the value is 10 - 7
    // x (1 - k)^4, and the seventh sample pushes it.
    for (int i = 3; i < 7; ++i)
        smoothed = smoothed - double(QJSwimClassifier::kSmoothing) * (smoothed - values[i]);
    EXPECT_NEAR(classifier.rotationHistory()[0][0], smoothed, 1e-5);
    EXPECT_NEAR(classifier.rotationHistory()[0][1], -smoothed, 1e-5);
    // The identity attitude leaves the x unit vector as it is, and averaging equal headings does
    // not change it.
    EXPECT_EQ(classifier.headingHistory()[0], (QJSwimClassifier::Vector{1, 0, 0}));
}

TEST(QJSwimClassifierTest, FeaturesMatchADirectDoublePrecisionComputationOnSyntheticStrokes) {
    // Up to 70 samples (4.9 s) the window spans two periods, beyond it one.
    for (double strokePeriod : {1.4, 2.1, 3.3, 4.6, 5.3}) {
        QJSwimClassifier classifier;
        Stroke stroke{strokePeriod};
        fill(classifier, stroke);
        // Started only after the filling, so the captured period belongs to the classification
        // below.
        pvtest::LogCapture capture({}, kPVLogTypeDebug);
        classifier.classify(float(strokePeriod));
        double period = 0, confidence = 0;
        ASSERT_TRUE(loggedPeriod(capture, period, confidence)) << strokePeriod;
        // Allows about two history steps of 0.07 s.
        EXPECT_NEAR(period, strokePeriod, 0.15) << strokePeriod;
        const int p = int(std::lround(period / 0.07));
        // A period of 2.1 s is p = 30: two periods fit, half is 30 and the window is 40 to 100. A
        // period of 5.3 s gives about p = 76: two would need 152 entries, so half is 38 and the
        // window is 32 to 108. The ends are clipped to 0 and 139, which matters at p = 70.
        const int half = (2 * p > 140 ? p : 2 * p) / 2;
        ASSERT_EQ(classifier.windowLength(), std::min(70 + half, 139) - std::max(70 - half, 0) + 1)
            << strokePeriod;
        EXPECT_EQ(classifier.windowPeriod(), std::min(p, classifier.windowLength())) << strokePeriod;
        const std::string what = "period " + std::to_string(strokePeriod);
        expectFeaturesMatch(classifier, what.c_str());
    }
}

TEST(QJSwimClassifierTest, AWindowOfOnePeriodBeyondSeventySamples) {
    QJSwimClassifier classifier;
    Stroke stroke{5.3};
    fill(classifier, stroke);
    int p = 0;
    // Asks with the same span that classify() gets below, on unchanged histories, so both work
    // with the same p.
    ASSERT_TRUE(classifier.estimatePeriod(p, 5.3f));
    // Without this the test could pass through the two-period branch and not exercise the single
    // period.
    ASSERT_GT(p, 70);
    classifier.classify(5.3f);
    const int half = p / 2;
    EXPECT_EQ(classifier.windowFirst(), 70 - half);
    EXPECT_EQ(classifier.windowLast(), 70 + half);
    EXPECT_EQ(classifier.windowLength(), 2 * half + 1);
    EXPECT_EQ(classifier.windowPeriod(), std::min(p, 2 * half + 1));
}

TEST(QJSwimClassifierTest, PeriodsOutsideHalfToFiveAndAHalfSecondsOrLowConfidenceAreUnknown) {
    struct Case {
        const char* name;
        Stroke stroke;
        bool (*reason)(double period, double confidence);
    };
    // Each case states which rule must have refused it. The last also demands a period within the
    // limits, so that only the confidence can be the reason.
    const std::vector<Case> cases = {
        {"a heading cycle of 0.42 s", Stroke{2.0, 0.42}, [](double p, double) { return p < 0.5; }},
        {"a heading cycle of 7 s", Stroke{2.0, 7.0}, [](double p, double) { return p > 5.5; }},
        // This pseudo-random heading has a period estimate in range, at a confidence of about 0.15.
        {"a noisy heading", Stroke{2.0, 0, true, 4},
         [](double p, double c) { return c < 0.2 && p >= 0.5 && p <= 5.5; }},
    };
    for (const Case& c : cases) {
        QJSwimClassifier classifier;
        Stroke stroke = c.stroke;
        fill(classifier, stroke);
        pvtest::LogCapture capture({}, kPVLogTypeDebug);
        // A value no estimate can give, to show that a refused estimate leaves the caller's
        // variable alone.
        int p = -1;
        EXPECT_FALSE(classifier.estimatePeriod(p, 10.0f)) << c.name;
        EXPECT_EQ(p, -1) << c.name;
        double period = 0, confidence = 0;
        // The estimate is logged before it is refused, which lets the test see the reason.
        ASSERT_TRUE(loggedPeriod(capture, period, confidence)) << c.name;
        EXPECT_TRUE(c.reason(period, confidence))
            << c.name << ": period " << period << ", confidence " << confidence;
        EXPECT_EQ(classifier.classify(10.0f), kQJSwimStyleUnknown) << c.name;
    }
}

TEST(QJSwimClassifierTest, TheFirstStrokeOfASessionSpansTheWholeHistory) {
    // The time since the previous stroke of a first stroke is the whole motion-clock time (or worse);
    // all of these take the full span, as 10 s does.
    QJSwimClassifier classifier;
    Stroke stroke{2.1};
    fill(classifier, stroke);
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    classifier.classify(10.0f);
    // Converting such values to int would be undefined in C++, so the span has to be limited
    // beforehand. NaN needs care of its own: every ordering comparison with it is false, so a
    // plain upper limit would let it through.
    const std::vector<float> firsts = {1e9f, 3.0e38f, INFINITY, NAN};
    // Whole log lines are compared, so period, confidence and result must agree to the printed
    // digit. This works because classify() can be repeated on the same histories.
    const auto reference = capture.lines();
    for (float x : firsts) {
        capture.clear();
        classifier.classify(x);
        EXPECT_EQ(capture.lines(), reference) << x;
    }
    // A negative time is the shortest span, like 0.
    capture.clear();
    classifier.classify(0.0f);
    const auto shortest = capture.lines();
    capture.clear();
    classifier.classify(-5.0f);
    EXPECT_EQ(capture.lines(), shortest);
}

TEST(QJSwimClassifierTest, AHeadingComponentThatDoesNotMoveWeighsNothing) {
    // Yaw only: the heading's z component is 0 throughout, its autocorrelation has nothing to normalise;
    // the other two components still give the period.
    QJSwimClassifier classifier;
    Stroke stroke{2.1};
    stroke.flatHeading = true;
    fill(classifier, stroke);
    int p = 0;
    ASSERT_TRUE(classifier.estimatePeriod(p, 2.1f));
    // p counts history entries; 30 of them make 2.1 s.
    EXPECT_NEAR(p * 0.07, 2.1, 0.15);
}

TEST(QJSwimClassifierTest, FeatureRangesAreInclusive) {
    QJSwimClassifier::Features f = QJSwimClassifier::featureMinimum();
    EXPECT_TRUE(QJSwimClassifier::featuresInRange(f));
    f = QJSwimClassifier::featureMaximum();
    EXPECT_TRUE(QJSwimClassifier::featuresInRange(f));
    for (int i = 0; i < QJSwimClassifier::kFeatureCount; ++i) {
        QJSwimClassifier::Features below = QJSwimClassifier::featureMinimum();
        // The neighbouring float is the smallest possible step outside. Only one feature is moved
        // at a time, so a limit missing for a single index shows.
        below[i] = std::nextafter(below[i], -INFINITY);
        EXPECT_FALSE(QJSwimClassifier::featuresInRange(below)) << i;
        QJSwimClassifier::Features above = QJSwimClassifier::featureMaximum();
        above[i] = std::nextafter(above[i], INFINITY);
        EXPECT_FALSE(QJSwimClassifier::featuresInRange(above)) << i;
        QJSwimClassifier::Features nan = QJSwimClassifier::featureMaximum();
        // A test written as "below the minimum or above the maximum" would accept NaN, since both
        // comparisons are false.
        nan[i] = NAN;
        EXPECT_FALSE(QJSwimClassifier::featuresInRange(nan)) << i;
    }
}

TEST(QJSwimClassifierTest, ModelTextsThatAreNotTheWholeModelAreRefused) {
    const std::string tier1 = "tier1 1 2 3 4 5 6 7 8\n", tier2 = "tier2 1 2 3 4 5 6 7 8 9 10\n";
    const std::string minimum = "minimum -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1\n";
    const std::string maximum = "maximum 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n";
    const std::string header = "SwimStyleClassifier 1\n";
    const std::string good = "# c\n" + header + tier1 + tier2 + minimum + maximum;
    // Every text breaks one rule, and the parser has to refuse it whole. 1e39 is a readable number
    // but lies above the largest float, about 3.4e38; nan would make each range check fail.
    const std::string cases[] = {
        "",
        "SwimStyleClassifier 2\n" + tier1 + tier2 + minimum + maximum,
        header + tier2 + tier1 + minimum + maximum,                                  // order
        header + "tier1 1 2 3 4 5 6 7\n" + tier2 + minimum + maximum,                // short
        header + tier1 + "tier2 1 2 3 4 5 6 7 8 9 10 11\n" + minimum + maximum,      // long
        header + tier1 + tier2 + minimum,                                            // no maximum
        header + tier1 + tier2 + minimum + "maximum 1 1 1 1 1 1 1 1 1 1 1 1 1 -2\n", // crossed range
        header + tier1 + tier2 + minimum + "maximum 1 1 1 1 1 1 1 1 1 1 1 1 1 nan\n",
        header + "tier1 1 2 3 4 5 6 7 1e39\n" + tier2 + minimum + maximum,
        good + maximum, // trailing line
    };
    for (const std::string& text : cases) {
        QJSwimClassifierModel out;
        std::string error;
        EXPECT_FALSE(QJSwimClassifierModel::parse(text, out, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        // A refused model must stay marked as not loaded, since the classifier relies on that
        // flag.
        EXPECT_FALSE(out.loaded) << text;
    }
    QJSwimClassifierModel wide;
    std::string error;
    ASSERT_TRUE(QJSwimClassifierModel::parse(good, wide, error)) << error;
    // The last value of a list shows that the whole line was read and nothing shifted.
    EXPECT_EQ(wide.tier2[9], 10.0f);
    EXPECT_EQ(wide.maximum[13], 1.0f);

    // The shipped model is the trained one.
    const QJSwimClassifierModel& shipped = QJSwimClassifierModel::shipped();
    ASSERT_TRUE(shipped.loaded);
    // Compared exactly, so the text has to carry enough digits for each number to read back as the
    // same float.
    EXPECT_EQ(shipped.tier1,
              (std::array<float, 8>{1.2691940069198608f, 1.0885989665985107f, -0.5621619820594788f,
                                    -5.999228000640869f, -11.703731536865234f, -4.891013145446777f,
                                    6.780142784118652f, 5.273083209991455f}));
    EXPECT_EQ(shipped.tier2,
              (std::array<float, 10>{-15.485316276550293f, -1.824524998664856f, 19.891620635986328f,
                                     -2.8512930870056152f, -6.572506904602051f, 14.13601016998291f,
                                     -0.17292000353336334f, 0.9000359773635864f, 0.8010219931602478f,
                                     1.7121820449829102f}));
    EXPECT_EQ(shipped.minimum, (std::array<float, 14>{-0.64f, -1.0f, 0.055f, -0.83f, -1.0f, 0.07f, 0.3f,
                                                      -28.2f, 0.245f, -0.75f, 0.08f, 0.95f, 0.65f, 1.4f}));
    EXPECT_EQ(shipped.maximum, (std::array<float, 14>{0.67f, 1.0f, 0.9f, 0.925f, 1.0f, 1.18f, 16.0f, 0.6f,
                                                      8.3f, 0.8f, 3.7f, 10.0f, 2.0f, 9.5f}));

    // A stroke the model takes is Unknown with a model that is not loaded.
    QJSwimClassifierModel open;
    // A reference, so it shows what parse() puts into open further down.
    const QJSwimClassifierModel& taken = open;
    // The limits are so wide that no feature falls outside, which leaves the loaded flag as the
    // only difference between the two models.
    std::string ranges = header + tier1 + tier2 + "minimum";
    for (int i = 0; i < 14; ++i)
        ranges += " -1e30";
    ranges += "\nmaximum";
    for (int i = 0; i < 14; ++i)
        ranges += " 1e30";
    ASSERT_TRUE(QJSwimClassifierModel::parse(ranges + "\n", open, error)) << error;
    const QJSwimClassifierModel missing;
    for (const QJSwimClassifierModel* model : {&taken, &missing}) {
        QJSwimClassifier classifier(*model);
        Stroke stroke{2.1};
        fill(classifier, stroke);
        // Unknown exactly when the model is not loaded; the loaded one must name a style.
        EXPECT_EQ(classifier.classify(2.1f) == kQJSwimStyleUnknown, !model->loaded);
    }
}

TEST(QJSwimClassifierTest, BoundedRandomModelTextsNeverCrash) {
    // A fixed seed repeats the same 500 texts on every run, so a failing one can be found again.
    std::mt19937 rng(88);
    const std::string valid = pvtest::readFile(PVResources::path("Motion/SwimStyleClassifier.txt"));
    ASSERT_FALSE(valid.empty());
    const char alphabet[] = "0123456789 -.e\n#x";
    for (int round = 0; round < 500; ++round) {
        std::string text = valid;
        // One to six characters are replaced. The - 1 keeps the terminating zero of the alphabet
        // out of the choice.
        for (int e = 1 + int(rng() % 6); e > 0; --e)
            text[rng() % text.size()] = alphabet[rng() % (sizeof(alphabet) - 1)];
        // Every fifth text is also cut short, possibly to nothing.
        if (round % 5 == 0)
            text.resize(rng() % text.size());
        QJSwimClassifierModel model;
        std::string error;
        // A changed digit can leave a valid model, so both outcomes are allowed. An accepted text
        // must give a usable model, a refused one an error.
        if (QJSwimClassifierModel::parse(text, model, error)) {
            // Holds only if no minimum exceeds its maximum, so it checks the order of all fourteen
            // limits at once.
            EXPECT_TRUE(QJSwimClassifier::featuresInRange(model.maximum, model)) << text;
            QJSwimClassifier classifier(model);
            float f[QJSwimClassifier::kFeatureCount];
            std::copy(model.minimum.begin(), model.minimum.end(), f);
            EXPECT_NE(classifier.runTieredClassifiers(f), kQJSwimStyleUnknown) << text;
        } else {
            EXPECT_FALSE(error.empty()) << text;
        }
    }
}

TEST(QJSwimClassifierTest, TiersPickBackstrokeFirstThenBreaststrokeThenButterfly) {
    struct Case {
        const char* name;
        float f0, f1, f2, f5;
        QJSwimStyleType style;
    };
    // f2 = 0.9 with f5 capped at 0.475 makes tier 2 say butterfly; f0 = 0.6 makes tier 1 say backstroke,
    // f1 = -1 breaststroke.
    const std::vector<Case> cases = {
        {"backstroke over a butterfly tier 2", 0.6f, 0, 0.9f, 1.18f, kQJSwimStyleBackstroke},
        {"breaststroke over a butterfly tier 2", 0, -1, 0.9f, 0.475f, kQJSwimStyleBreaststroke},
        {"butterfly", 0, 0, 0.9f, 1.18f, kQJSwimStyleButterfly},
        {"freestyle", 0, 0, 0.1f, 0.1f, kQJSwimStyleFreestyle},
    };
    for (const Case& c : cases) {
        // Features not named by the case stay 0, so their coefficients drop out of the regressions
        // written out below.
        float f[QJSwimClassifier::kFeatureCount] = {};
        f[0] = c.f0;
        f[1] = c.f1;
        f[2] = c.f2;
        f[5] = c.f5;
        QJSwimClassifier classifier;
        EXPECT_EQ(classifier.runTieredClassifiers(f), c.style) << c.name;
        // The probabilities against the regression written out in double precision.
        const double z0 = 1.2691940069198608 - 0.5621619820594788 * c.f1 - 11.703731536865234 * c.f0;
        // For the backstroke case z0 is about -5.75 and z1 about -1.85, so the third class gets 1
        // / 1.161, about 0.86. With f1 = -1 and f0 = 0, z1 rises to about 7.09 and breaststroke
        // gets about 0.99.
        const double z1 = 1.0885989665985107 - 5.999228000640869 * c.f1 - 4.891013145446777 * c.f0;
        // f5 counts up to 0.475 only, so 1.18 and 0.475 give the same result. With f2 = 0.9 the
        // score is about 9.1, a clear butterfly; with both at 0.1 it is about -12.1, freestyle.
        const double z2 =
            -15.485316276550293 + 19.891620635986328 * c.f2 + 14.13601016998291 * std::min(c.f5, 0.475f);
        // The third class has no score of its own; it counts as 0, and exp(0) is the leading 1.
        const double d1 = 1 + std::exp(z0) + std::exp(z1);
        const auto& p = classifier.tierProbabilities();
        EXPECT_NEAR(p[0], std::exp(z0) / d1, 1e-5) << c.name;
        EXPECT_NEAR(p[1], std::exp(z1) / d1, 1e-5) << c.name;
        EXPECT_NEAR(p[2], 1 / d1, 1e-5) << c.name;
        EXPECT_NEAR(p[3], std::exp(z2) / (1 + std::exp(z2)), 1e-5) << c.name;
        EXPECT_NEAR(p[4], 1 / (1 + std::exp(z2)), 1e-5) << c.name;
    }
}

TEST(QJSwimClassifierTest, OrientationFlipsTheSignedFeatures) {
    // (wrist, crown): sA is -1 when they are equal, sB -1 when the crown is 0.
    struct Case {
        QJWristaraOrientation orientation;
        double sA, sB;
    };
    // Keeps the default orientation, for which both signs must be +1; the comparisons below
    // multiply its features by the signs of each case.
    QJSwimClassifier reference;
    Stroke referenceStroke{2.1};
    fill(reference, referenceStroke);
    reference.classify(2.1f);
    const auto base = reference.features();
    for (const Case& c : std::vector<Case>{{{1, 1}, -1, 1}, {{1, 0}, 1, -1}, {{0, 0}, -1, -1}}) {
        QJSwimClassifier classifier;
        classifier.setDeviceOrientation(c.orientation);
        // A new stroke of the same period feeds the same samples, so the orientation is the only
        // difference.
        Stroke stroke{2.1};
        fill(classifier, stroke);
        classifier.classify(2.1f);
        const std::string what =
            "orientation " + std::to_string(c.orientation.wrist) + "," + std::to_string(c.orientation.crown);
        expectFeaturesMatch(classifier, what.c_str());
        const auto& f = classifier.features();
        EXPECT_NEAR(f[0], c.sB * base[0], 1e-6) << what;
        EXPECT_NEAR(f[1], c.sA * c.sB * base[1], 1e-6) << what;
        EXPECT_NEAR(f[3], c.sA * base[3], 1e-6) << what;
        EXPECT_NEAR(f[4], c.sA * c.sB * base[4], 1e-6) << what;
        EXPECT_NEAR(f[9], c.sA * base[9], 1e-6) << what;
        // Compared exactly, because no sign enters these features and the same arithmetic must
        // give the same bits.
        for (int unsignedFeature : {2, 5, 8, 10, 11, 12, 13})
            EXPECT_EQ(f[unsignedFeature], base[unsignedFeature]) << what << ", f" << unsignedFeature;
        // f6 and f7 take an extreme of signed values, so a flip selects the other end of the range
        // instead of negating the result. Only a change can be required here;
        // expectFeaturesMatch() has already checked the value.
        if (c.sA < 0) {
            EXPECT_NE(f[6], base[6]) << what;
        }
        if (c.sB < 0) {
            EXPECT_NE(f[7], base[7]) << what;
        }
    }
}
