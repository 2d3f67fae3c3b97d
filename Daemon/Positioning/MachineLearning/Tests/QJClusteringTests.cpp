/*
 * Checks mean shift, hierarchical and k-means clustering, the cutting of merges into labels, and
 * the kernels and distances beneath them. Most cases are small enough to work out by hand. Two
 * tests use random points instead: k-means is compared with the means of two known clouds, and the
 * hierarchical merges with a slow reference written out in the test. Bad input is expected to
 * return false, while broken preconditions are expected to throw or to end the process.
 */
#include "Daemon/Positioning/MachineLearning/QJClustering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kLargest = std::numeric_limits<float>::max();

// The clustering takes ownership of both the distance and the kernel, so each call gives an
// independent object.
QJMeanShiftClustering gaussianMeanShift(double bandwidth) {
    return QJMeanShiftClustering(std::make_unique<QJEuclideanDistanceFunction>(),
                                 std::make_unique<QJGaussianKernelFunction>(bandwidth));
}

// Over the points 0 and 3, a mode below 1.5 weighs 3 twice, one above weighs 0 twice: the modes swing
// between 1 and 2 for ever.
class SwingingKernel : public QJKernelFunction {
public:
    double weight(const QJPoint& mode, const QJPoint& x) const override {
        ++fCalls;
        // From mode 1 the weights are 1 for the point 0 and 2 for 3, so the mean is 6 / 3 = 2;
        // from mode 2 they are 2 and 1, so it is 3 / 3 = 1.
        return (mode[0] < 1.5) == (x[0] > 1.5) ? 2 : 1;
    }
    double weight(double) const override { return 1; } // the mean shift weighs points only
    // Mutable because weight is const; it lets a test count the evaluations.
    mutable int fCalls = 0;
};

// Sets just the listed pairs, each as first index, second index, distance.
QJPackedDistanceMatrix matrixOf(int32_t n, std::initializer_list<std::tuple<int, int, float>> entries) {
    QJPackedDistanceMatrix m(n);
    for (auto [i, j, d] : entries)
        m.set(i, j, d);
    return m;
}

} // namespace

TEST(MeanShift, TwoIdenticalPointsGiveOneModeAndBadInputFails) {
    auto meanShift = gaussianMeanShift(1.0);
    int count = 0;
    std::vector<QJPoint> modes;
    // Both points lead to the same place, so they must be reported as one mode and not as two
    // equal ones.
    ASSERT_TRUE(meanShift.findModes({{2.0, 3.0}, {2.0, 3.0}}, count, modes));
    EXPECT_EQ(count, 1);
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_DOUBLE_EQ(modes[0][0], 2.0);
    EXPECT_DOUBLE_EQ(modes[0][1], 3.0);

    // Two far groups keep two modes, each at its group's centre.
    ASSERT_TRUE(meanShift.findModes({{0.0}, {0.2}, {100.0}, {100.2}}, count, modes));
    ASSERT_EQ(count, 2);
    // With bandwidth 1 a point 100 away weighs about exp(-5000), which is zero in a double, so the
    // groups do not pull on each other.
    EXPECT_NEAR(modes[0][0], 0.1, 1e-6);
    EXPECT_NEAR(modes[1][0], 100.1, 1e-6);

    // In turn: no points, a point without coordinates, and points of different dimensions.
    for (const auto& points : std::vector<std::vector<QJPoint>>{{}, {{}}, {{1.0}, {1.0, 2.0}}})
        EXPECT_FALSE(meanShift.findModes(points, count, modes));
}

TEST(MeanShift, ModesThatStillMoveAfter51PassesFail) {
    auto kernel = std::make_unique<SwingingKernel>();
    // Taken before the move, since the unique_ptr is empty afterwards. The pointer stays valid
    // while meanShift owns the kernel.
    SwingingKernel* swinging = kernel.get();
    QJMeanShiftClustering meanShift(std::make_unique<QJEuclideanDistanceFunction>(), std::move(kernel));
    // A value no successful run gives, so the check below shows that a failure leaves count alone.
    int count = -1;
    std::vector<QJPoint> modes;
    EXPECT_FALSE(meanShift.findModes({{0.0}, {3.0}}, count, modes));
    EXPECT_EQ(count, -1);
    // 51 passes over two modes and two points.
    EXPECT_EQ(swinging->fCalls, 51 * 2 * 2);
}

TEST(Hierarchical, LinkagesOnTheThreePointExample) {
    struct Case {
        const char* name;
        QJLinkageFunction linkage;
        float secondDistance;
    };
    // After 0 and 1 merge at 1, their distances to point 2 are 2 and 3: the minimum is 2, the
    // maximum 3 and the mean 2.5.
    for (const Case& c : {Case{"single", QJSingleLinkage, 2}, Case{"complete", QJCompleteLinkage, 3},
                          Case{"average", QJAverageLinkage, 2.5}}) {
        SCOPED_TRACE(c.name);
        // Built anew for each linkage, because clustering updates the distances as clusters merge.
        auto m = matrixOf(3, {{0, 1, 1}, {0, 2, 2}, {1, 2, 3}});
        const auto merges = QJHierarchicalClustering(m, c.linkage);
        ASSERT_EQ(merges.size(), 2u);
        EXPECT_EQ(merges[0].first, 0);
        EXPECT_EQ(merges[0].second, 1);
        EXPECT_EQ(merges[0].distance, 1);
        // The merged cluster goes on under its second identifier, so the pair of 0 and 1 appears
        // here as 1.
        EXPECT_EQ(merges[1].first, 1);
        EXPECT_EQ(merges[1].second, 2);
        EXPECT_EQ(merges[1].distance, c.secondDistance);
    }
}

TEST(Hierarchical, CompleteAndAverageLinkageIgnoreAnInfiniteDistance) {
    struct Case {
        float ac, bc;
        float complete, average;
    };
    // An infinite distance and the largest float both count as unknown: the other distance is used
    // alone, so infinity and 4 give 4. Two unknowns give the largest float, not infinity. The last
    // case is the ordinary one: of 2 and 4 the maximum is 4 and the mean 3.
    for (const Case& c : {Case{kInf, 4, 4, 4}, Case{4, kLargest, 4, 4}, Case{kInf, kInf, kLargest, kLargest},
                          Case{2, 4, 4, 3}}) {
        auto m = matrixOf(3, {{0, 2, c.ac}, {1, 2, c.bc}});
        // Each cluster is an identifier followed by its size; here all have one point.
        const QJActiveCluster a{0, 1}, b{1, 1}, third{2, 1};
        EXPECT_EQ(QJCompleteLinkage(m, a, b, third), c.complete);
        EXPECT_EQ(QJAverageLinkage(m, a, b, third), c.average);
    }
    // Average linkage weighs by size.
    auto m = matrixOf(3, {{0, 2, 1}, {1, 2, 4}});
    // Sizes 3 and 1 with distances 1 and 4 give (3 * 1 + 1 * 4) / 4 = 1.75, which a float holds
    // exactly.
    EXPECT_EQ(QJAverageLinkage(m, {0, 3}, {1, 1}, {2, 1}), 1.75f);
}

TEST(Hierarchical, AllPairsInfiniteStillGiveEveryMergeAndCutApart) {
    // Points 0 and 1 are close, 2 and 3 are unreachable from everything.
    auto m = matrixOf(4, {{0, 1, 1}, {0, 2, kInf}, {0, 3, kInf}, {1, 2, kInf}, {1, 3, kInf}, {2, 3, kInf}});
    const auto merges = QJHierarchicalClustering(m, QJCompleteLinkage);
    ASSERT_EQ(merges.size(), 3u);
    EXPECT_EQ(merges[0].distance, 1);
    EXPECT_EQ(merges[1].first, 1);
    EXPECT_EQ(merges[1].second, 2);
    // Unreachable clusters still merge, at the largest finite float, so n points give n - 1 merges
    // in any case.
    EXPECT_EQ(merges[1].distance, kLargest);
    EXPECT_EQ(merges[2].distance, kLargest);
    std::vector<int32_t> labels;
    // 1e30 is below the largest float, about 3.4e38, so both merges of unreachable clusters are
    // cut and only the one at distance 1 holds.
    EXPECT_EQ(getClusterLabels(merges, labels, 1e30f), 3);
    // Labels count up from the last point: 3 gets 0, 2 gets 1, and the pair 0 and 1 shares 2.
    EXPECT_EQ(labels, (std::vector<int32_t>{2, 2, 1, 0}));
}

TEST(Hierarchical, EmptyLinkageThrows) {
    QJPackedDistanceMatrix m(2);
    // Calling an empty std::function throws bad_function_call.
    EXPECT_THROW(QJHierarchicalClustering(m, QJLinkageFunction()), std::bad_function_call);
}

TEST(ClusterLabels, ThresholdsAndMinimumCounts) {
    // 0+1 at 1, then {1}+2 at 2, then {2}+3 at 5.
    const std::vector<QJClusterMerge> merges{{0, 1, 1}, {1, 2, 2}, {2, 3, 5}};
    struct Case {
        std::vector<double> thresholds;
        int32_t minimum;
        int32_t clusters;
        std::vector<int32_t> labels;
    };
    // With threshold 3 the merge at 5 is cut, leaving two clusters; a minimum of 3 also undoes the
    // merge at 2. The cases with two thresholds fit a cut from the last merge backwards: 10 admits
    // the merge at 5, so 1.5 has no effect, whereas 4 rejects it and 1.5 then rejects the merge at
    // 2, leaving three clusters.
    for (const Case& c : {Case{{10}, 1, 1, {0, 0, 0, 0}}, Case{{3}, 1, 2, {1, 1, 1, 0}},
                          Case{{3}, 3, 3, {2, 2, 1, 0}}, Case{{0.5}, 1, 4, {3, 2, 1, 0}},
                          Case{{10, 1.5}, 1, 1, {0, 0, 0, 0}}, Case{{4, 1.5}, 1, 3, {2, 2, 1, 0}}}) {
        std::vector<int32_t> labels;
        EXPECT_EQ(getClusterLabels(merges, labels, c.thresholds, c.minimum), c.clusters);
        EXPECT_EQ(labels, c.labels);
    }
    std::vector<int32_t> labels;
    // No merges stands for a single point, which is one cluster labelled 0.
    EXPECT_EQ(getClusterLabels({}, labels, 1.0f), 1);
    EXPECT_EQ(labels, (std::vector<int32_t>{0}));
}

TEST(ClusterLabelsDeathTest, EmptyThresholdsOrNoMinimumAreProgrammingErrors) {
    std::vector<int32_t> labels;
    // The pattern is matched against what the dying process prints to stderr, so the assertion
    // text has to contain the parameter's name.
    EXPECT_DEATH(getClusterLabels({}, labels, {}, 1), "distanceThresholdVector");
    EXPECT_DEATH(getClusterLabels({}, labels, {1.0f}, 0), "minNumClusters");
}

TEST(KMeans, CentresMoveToTheirPointsAndAnIdleCentreStays) {
    std::vector<QJPoint> centers;
    // The first two centres already are the means of their two points each. No point is nearest to
    // the third, which must keep its place and not become a mean over nothing.
    ASSERT_TRUE(QJKMeansClustering::refineCenters({{0.0, 0.0}, {10.0, 10.0}, {-50.0, 80.0}},
                                                  {{1.0, 0.0}, {-1.0, 0.0}, {9.0, 10.0}, {11.0, 10.0}}, 3,
                                                  centers));
    ASSERT_EQ(centers.size(), 3u);
    EXPECT_EQ(centers[0], (QJPoint{0.0, 0.0}));
    EXPECT_EQ(centers[1], (QJPoint{10.0, 10.0}));
    EXPECT_EQ(centers[2], (QJPoint{-50.0, 80.0}));
    // Only the first k centres are refined.
    ASSERT_TRUE(
        QJKMeansClustering::refineCenters({{2.0}, {7.0}, {100.0}}, {{1.0}, {3.0}, {8.0}}, 2, centers));
    // 1 and 3 average to 2, and 8 pulls the centre from 7 to itself; the centre at 100 is dropped
    // from the output.
    EXPECT_EQ(centers, (std::vector<QJPoint>{{2.0}, {8.0}}));
}

// Two centres 0.03 apart, each on its own point: each stays where it is, so both have settled, though
// each also lies within the settling distance of the other's old place.
TEST(KMeans, CentresCloserThanTheSettlingDistanceToEachOtherStillSettle) {
    std::vector<QJPoint> centers;
    ASSERT_TRUE(QJKMeansClustering::refineCenters({{0.0}, {0.03}}, {{0.0}, {0.03}}, 2, centers));
    EXPECT_EQ(centers, (std::vector<QJPoint>{{0.0}, {0.03}}));
}

TEST(KMeans, BadInputFails) {
    std::vector<QJPoint> centers;
    struct Case {
        std::vector<QJPoint> initial, points;
        int32_t k;
    };
    // In turn: no centres, a centre without coordinates, no points, a point without coordinates,
    // more clusters asked for than centres given, zero clusters, and a point of another dimension
    // than the centre.
    for (const Case& c :
         {Case{{}, {{1.0}}, 1}, Case{{{}}, {{1.0}}, 1}, Case{{{1.0}}, {}, 1}, Case{{{1.0}}, {{}}, 1},
          Case{{{1.0}}, {{1.0}}, 2}, Case{{{1.0}}, {{1.0}}, 0}, Case{{{1.0}}, {{1.0, 2.0}}, 1}})
        EXPECT_FALSE(QJKMeansClustering::refineCenters(c.initial, c.points, c.k, centers));
    // One vector is shared by all the cases, so this shows that no failing call wrote to it.
    EXPECT_TRUE(centers.empty());
}

TEST(KMeans, RandomCloudsAlwaysSettleOnTheirMeans) {
    // The fixed seed makes a failure repeatable.
    std::mt19937 random(78);
    std::uniform_real_distribution<double> jitter(-1, 1);
    for (int round = 0; round < 20; ++round) {
        std::vector<QJPoint> points;
        // Even points lie around x = 0 and odd ones around x = 100, 15 in each cloud.
        for (int i = 0; i < 30; ++i)
            points.push_back({(i % 2 ? 100 : 0) + jitter(random), jitter(random)});
        std::vector<QJPoint> centers;
        // Points 0 and 1 start one centre in each cloud, so centre c must end on the mean of the
        // points whose index has the parity of c.
        ASSERT_TRUE(QJKMeansClustering::refineCenters({points[0], points[1]}, points, 2, centers));
        for (int c = 0; c < 2; ++c) {
            double x = 0, y = 0;
            for (int i = c; i < 30; i += 2) {
                x += points[size_t(i)][0] / 15;
                y += points[size_t(i)][1] / 15;
            }
            EXPECT_NEAR(centers[size_t(c)][0], x, 1e-9);
            EXPECT_NEAR(centers[size_t(c)][1], y, 1e-9);
        }
    }
}

// A naive agglomeration over the original distances: every pass measures every pair of active clusters
// from their members (minimum, maximum or mean), merges the first closest pair in identifier order, and
// keeps the second identifier. The matrix updates of the real clustering must agree with it.
TEST(Hierarchical, AgreesWithANaiveAgglomerationOnRandomPoints) {
    enum Rule { kSingle, kComplete, kAverage };
    const std::pair<Rule, QJLinkageFunction> rules[] = {
        {kSingle, QJSingleLinkage}, {kComplete, QJCompleteLinkage}, {kAverage, QJAverageLinkage}};
    std::mt19937 random(112);
    std::uniform_real_distribution<double> coordinate(0.0, 100.0);
    for (int round = 0; round < 10; ++round) {
        // 3, 5, 7 and so on up to 21 points.
        const int n = 3 + round * 2;
        std::vector<QJPoint> points;
        for (int i = 0; i < n; ++i)
            points.push_back({coordinate(random), coordinate(random)});
        const QJEuclideanDistanceFunction euclidean;
        for (const auto& [rule, linkage] : rules) {
            QJPackedDistanceMatrix matrix(n);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < i; ++j)
                    matrix.set(i, j, float(euclidean.distance(points[i], points[j])));
            // Copied before the clustering changes the matrix, since the reference measures from
            // the original distances.
            const QJPackedDistanceMatrix original = matrix;
            const auto merges = QJHierarchicalClustering(matrix, linkage);

            // A map keeps the identifiers ascending, which gives the pair order that settles ties.
            std::map<int32_t, std::vector<int32_t>> active;
            for (int32_t i = 0; i < n; ++i)
                active[i] = {i};
            std::vector<QJClusterMerge> naive;
            while (active.size() > 1) {
                double best = std::numeric_limits<double>::infinity();
                int32_t bestR = -1, bestP = -1;
                for (auto r = active.begin(); r != active.end(); ++r)
                    for (auto p = std::next(r); p != active.end(); ++p) {
                        // Start values for the fold: 1e300 is above any distance here, so the
                        // first one replaces it as the minimum; 0 suits both the maximum and the
                        // sum.
                        double d = rule == kSingle ? 1e300 : 0.0;
                        for (int32_t a : r->second)
                            for (int32_t b : p->second) {
                                const double ab = original.get(a, b);
                                d = rule == kSingle     ? std::min(d, ab)
                                    : rule == kComplete ? std::max(d, ab)
                                                        : d + ab;
                            }
                        // The sum ran over every pair of members, so the mean divides by the
                        // product of the sizes: 2 and 3 members make 6 pairs.
                        if (rule == kAverage)
                            d /= double(r->second.size() * p->second.size());
                        // The strict comparison keeps the first of several equally close pairs.
                        if (d < best) {
                            best = d;
                            bestR = r->first;
                            bestP = p->first;
                        }
                    }
                naive.push_back({bestR, bestP, float(best)});
                // Copied out first, because erasing the entry destroys its members.
                auto members = active[bestR];
                active.erase(bestR);
                active[bestP].insert(active[bestP].end(), members.begin(), members.end());
            }
            ASSERT_EQ(merges.size(), naive.size());
            for (size_t m = 0; m < merges.size(); ++m) {
                EXPECT_EQ(merges[m].first, naive[m].first)
                    << "rule " << rule << ", n " << n << ", merge " << m;
                EXPECT_EQ(merges[m].second, naive[m].second)
                    << "rule " << rule << ", n " << n << ", merge " << m;
                // The clustering works from updated floats and the reference from doubles, so
                // distances may differ by rounding: one part in a thousand, or 0.001 for distances
                // below 1.
                EXPECT_NEAR(merges[m].distance, naive[m].distance, 1e-3f * std::max(1.0f, naive[m].distance));
            }
            std::vector<int32_t> labels;
            // Cutting both merge lists at the same distance must also give the same count and the
            // same labels.
            const int32_t k = getClusterLabels(merges, labels, {20.0f}, 1);
            std::vector<int32_t> naiveLabels;
            EXPECT_EQ(getClusterLabels(naive, naiveLabels, {20.0f}, 1), k);
            EXPECT_EQ(labels, naiveLabels);
        }
    }
}

TEST(Kernels, TheGaussianIsTheExponentialOfItsFactorTimesTheSquaredDistance) {
    // Pairs where dividing by 2 sigma^2 at each weight gives other last bits than the factor's product.
    struct Case {
        double sigma, d;
    };
    for (const Case c : {Case{3, 3.71}, Case{7, 9.54}, Case{4.91, 2.5}, Case{1, std::sqrt(2.0)}}) {
        // For sigma 3 this is 1 / 18. The product order matters, as the results are compared
        // exactly and not within a tolerance.
        const double gamma = 1.0 / ((c.sigma + c.sigma) * c.sigma);
        const double expected = std::exp(-gamma * (c.d * c.d));
        const QJGaussianKernelFunction kernel(c.sigma);
        EXPECT_EQ(kernel.weight(c.d), expected) << c.sigma << " " << c.d;
        // The squared distance between these points is exactly d * d, so the overload for points
        // must give the same bits as the one for a distance.
        EXPECT_EQ(kernel.weight({0.0, 0.0}, {c.d, 0.0}), expected) << c.sigma << " " << c.d;
    }
}

TEST(Distances, EuclideanOverEqualLengths) {
    const QJEuclideanSquaredDistanceFunction squared;
    const QJEuclideanDistanceFunction euclidean;
    // A sum over no coordinates is zero, not an error.
    EXPECT_EQ(squared.distance({}, {}), 0.0);
    EXPECT_EQ(squared.distance({0, 0}, {3, 4}), 25.0);
    EXPECT_EQ(euclidean.distance({0, 0}, {3, 4}), 5.0);
}

TEST(DistancesDeathTest, PointsOfDifferentDimensionsAreOurOwnBrokenInvariant) {
    const QJEuclideanSquaredDistanceFunction squared;
    const QJEuclideanDistanceFunction euclidean;
    const QJGaussianKernelFunction gaussian(1.0);
    const QJLaplacianKernelFunction laplacian(1.0);
    // The squared distance is tried with the longer point on either side, so a check of one side
    // alone would not pass.
    const QJPoint longer{1, 2, 3}, shorter{1};
    EXPECT_DEATH(squared.distance(longer, shorter), "assertion failure in .*squaredDistance");
    EXPECT_DEATH(squared.distance(shorter, longer), "assertion failure in .*squaredDistance");
    // The distance and both kernels must fail inside the same squaredDistance, which holds the
    // length check for them.
    EXPECT_DEATH(euclidean.distance(longer, shorter), "assertion failure in .*squaredDistance");
    EXPECT_DEATH(gaussian.weight(longer, shorter), "assertion failure in .*squaredDistance");
    EXPECT_DEATH(laplacian.weight(longer, shorter), "assertion failure in .*squaredDistance");
}
