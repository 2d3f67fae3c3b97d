// Bias clustering: balls strictly inside the radius, the largest first (the earlier seed on ties), taken
// members gone for later seeds, low levels left out, the statistics of a cluster, and the ball algorithm
// against a brute-force search.
#include "Daemon/Motion/Compass/QJCompassBiasClustering.h"

#include "Daemon/Motion/Compass/Tests/QJCompassDatabaseTestSupport.h"
#include "Platform/Testing/PVLogCapture.h"

#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_compass_bias_clustering_tests {

using namespace qjcompassdbtest;

namespace {

using Clusters = std::vector<std::shared_ptr<QJCompassBiasCluster>>;

// Turns small sets of bias records, made by hand or at random, into clusters and compares them as
// lists of record indices. The helper run builds a new clustering with a minimum size of three for
// each call, so nothing carries over between cases, and members keeps just the indices of its
// result. Because those lists are compared whole, the order of the clusters and the order inside
// each one are part of what is tested. The last test goes below this level and calls the greedy
// search of the base class directly.
Clusters run(std::vector<QJCompassDatabaseRecord> records, float radius = 7.5f) {
    QJCompassBiasClustering clustering(3);
    clustering.setRecords(std::move(records));
    Clusters out;
    clustering.cluster(out, radius);
    return out;
}

std::vector<std::vector<int>> members(const Clusters& clusters) {
    std::vector<std::vector<int>> out;
    for (const auto& c : clusters)
        out.push_back(c->members);
    return out;
}

} // namespace

TEST(CompassBiasClustering, LevelsAndTheRadiusDecideMembership) {
    struct Case {
        const char* name;
        std::vector<QJCompassDatabaseRecord> records;
        // Expected members are positions in the records as given. Dropping record 0 for its level
        // does not renumber the rest, so that case expects 1, 2 and 3.
        std::vector<std::vector<int>> clusters;
    };
    const std::vector<Case> cases = {
        {"two of level 3 or more",
         {record(0, 3), record(0, 5), record(0, 2), record(0, 1), record(0, 0)},
         {}},
        {"three of level 3 or more", {record(0, 2), record(0, 3), record(0, 4), record(1, 5)}, {{1, 2, 3}}},
        {"exactly at the radius is outside", {record(0, 3), record(0, 3), record(7.5f, 3)}, {}},
        {"just inside the radius", {record(0, 3), record(0, 3), record(7.49f, 3)}, {{0, 1, 2}}},
        {"equal balls: the earlier seed first",
         {record(100, 3), record(100, 3), record(100, 3), record(0, 3), record(0, 3), record(0, 3)},
         {{0, 1, 2}, {3, 4, 5}}},
        {"the largest ball first",
         {record(100, 3), record(100, 3), record(100, 3), record(0, 3), record(0, 3), record(0, 3),
          record(0, 3)},
         {{3, 4, 5, 6}, {0, 1, 2}}},
        // A's ball takes E (7 away); F and G would make a cluster with E, but E is gone.
        {"taken members are no candidates later",
         {record(0, 3), record(0, 3), record(-7, 3), record(-7, 3), record(-7, 3), record(7, 3),
          record(14, 3), record(14, 3)},
         {{0, 1, 2, 3, 4, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(members(run(c.records)), c.clusters);
    }
}

TEST(CompassBiasClustering, StatisticsOfACluster) {
    // The latest time stamp and the highest level both belong to b, the middle record, so taking
    // either from the first or the last member would fail.
    QJCompassDatabaseRecord a = record(2, 3, 45.3f, 60.1f, 100), b = a, c = a;
    b.timestamp = 300;
    b.level = 5;
    c.timestamp = 200;
    a.magneticFieldY = b.magneticFieldY = c.magneticFieldY = 0.1f;
    const Clusters same = run({a, b, c});
    ASSERT_EQ(same.size(), 1u);
    const QJCompassBiasCluster& s = *same[0];
    EXPECT_EQ(s.magnitudeStd, 0);
    EXPECT_EQ(s.inclinationStd, 0);
    // The records hold floats, so a mean can differ from these double literals by about 2e-6,
    // which the tolerance allows.
    EXPECT_NEAR(s.magnitudeMean, 45.3, 1e-5);
    EXPECT_NEAR(s.inclinationMean, 60.1, 1e-5);
    EXPECT_EQ(s.biasMean, QJVector3d<float>(2, 0, 0));
    EXPECT_NEAR(s.magneticFieldMean.y, 0.1f, 1e-7);
    EXPECT_EQ(s.latestTimestamp, 300);
    EXPECT_EQ(s.maximumLevel, 5);
    EXPECT_EQ(s.description(), "%\tCluster Size 3");

    // The deviation divides by n - 1. Magnitudes 40, 42, 44 have squares summing to 8, and 8 / 2
    // gives 2; inclinations 50, 52, 57 around 53 sum to 26, and 26 / 2 gives 13. Dividing by 3
    // would give about 1.63 and 2.94.
    const Clusters spread = run({record(0, 3, 40, 50), record(0, 3, 42, 52), record(0, 3, 44, 57)});
    ASSERT_EQ(spread.size(), 1u);
    EXPECT_DOUBLE_EQ(spread[0]->magnitudeStd, 2);
    EXPECT_NEAR(spread[0]->inclinationStd, std::sqrt(13.0), 1e-12);
}

TEST(CompassBiasClustering, TheBallAlgorithmAgreesWithABruteForceSearch) {
    std::mt19937 random(78);
    std::uniform_real_distribution<float> coordinate(-20, 20);
    std::uniform_int_distribution<int> level(0, 5);
    for (int round = 0; round < 100; ++round) {
        // Sizes run from 5 to 50, and the radius below cycles through 5, 6, 7 and 8.
        std::vector<QJCompassDatabaseRecord> records(size_t(5 + round % 46));
        for (auto& r : records) {
            r.biasX = coordinate(random);
            r.biasY = coordinate(random);
            r.biasZ = coordinate(random);
            r.level = level(random);
        }
        const float radius = 5 + float(round % 4);
        // Brute force: among the remaining candidates (level 3 or more), the first seed of the most
        // neighbours strictly within the radius, as long as it has 3 with itself.
        std::vector<int> candidates;
        for (size_t i = 0; i < records.size(); ++i)
            if (records[i].level > 2)
                candidates.push_back(int(i));
        std::vector<std::vector<int>> expected;
        for (;;) {
            std::vector<int> best;
            for (int seed : candidates) {
                // The seed comes first and its neighbours follow in ascending order, the order the
                // clustering has to reproduce.
                std::vector<int> ball{seed};
                for (int other : candidates)
                    if (other != seed &&
                        QJClusterDistance(records[size_t(seed)], records[size_t(other)]) < radius)
                        ball.push_back(other);
                if (ball.size() >= 3 && ball.size() > best.size())
                    best = ball;
            }
            if (best.empty())
                break;
            // Erasing keeps the remaining candidates in ascending order, so the next pass still
            // meets the earlier seed first.
            std::erase_if(candidates,
                          [&](int i) { return std::find(best.begin(), best.end(), i) != best.end(); });
            expected.push_back(best);
        }
        ASSERT_EQ(members(run(records, radius)), expected) << "round " << round;
    }
}

TEST(CompassBiasClustering, TheGreedyBaseGrowsWithinTheDiameterAndNeedsItsSeed) {
    // The using declarations give the test public access to findClusters and bring in the base's
    // constructors.
    struct Probe : QJCompassBiasClusteringMinDiam {
        using QJCompassBiasClusteringMinDiam::findClusters;
        using QJCompassBiasClusteringMinDiam::QJCompassBiasClusteringMinDiam;
    };
    Probe probe(3);
    // Biases 0, 4, -4 and 9 on one axis.
    probe.setRecords({record(0, 3), record(4, 3), record(-4, 3), record(9, 3)});
    // Seed 0 takes 1 (spread 4), then 2 (spread 8); 3 would spread 13.
    EXPECT_EQ(probe.findClusters(8.5f), (std::vector<std::vector<int>>{{0, 1, 2}}));
    std::vector<int> cluster, remaining;
    // The limit holds between all members, not just towards the seed. From bias 4, bias 0 joins at
    // distance 4; bias 9 is only 5 from the seed but 9 from bias 0, so it stays out at 5.5.
    probe.buildClusterAroundIndex({0, 1, 2, 3}, 1, cluster, remaining, 5.5f);
    EXPECT_EQ(cluster, (std::vector<int>{1, 0}));
    EXPECT_EQ(remaining, (std::vector<int>{2, 3}));

    pvtest::LogCapture log;
    // Index 3 is not in the list, so the cluster is the seed alone and the list comes back whole
    // as the remainder. The two vectors still hold the previous results, which the call must
    // replace.
    probe.buildClusterAroundIndex({0, 2}, 3, cluster, remaining, 7.5f);
    EXPECT_EQ(cluster, (std::vector<int>{3}));
    EXPECT_EQ(remaining, (std::vector<int>{0, 2}));
    EXPECT_TRUE(
        log.contains("Unable to find index (3) to value on which we want to build a cluster around!"));
}

}  // namespace qj_compass_bias_clustering_tests
