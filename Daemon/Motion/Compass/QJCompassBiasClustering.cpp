/*
 * Computes the geometry and the statistics behind the bias clusters. cluster() has the base class
 * find the member lists, which calls back into filterCandidates once and into
 * buildClusterAroundIndex for each seed it tries, and then wraps each list in a cluster object and
 * fills its means and spreads. Indices always refer to positions in the full record list, so
 * filtering never renumbers anything.
 */
#include "Daemon/Motion/Compass/QJCompassBiasClustering.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Compass/QJCompassLog.h"
#include "Platform/Log/PVAssert.h"

namespace {

// Sample standard deviation through the two sums about the mean; a tiny negative from rounding (all
// values equal) is 0, not NaN.
double sampleDeviation(const std::vector<double>& values, double mean) {
    const size_t n = values.size();
    if (n < 2)
        return 0;
    // In exact arithmetic s1 is 0; subtracting its square over n corrects for the rounding in the
    // mean passed in. For 2, 4, 6 with mean 4, s2 is 8, the variance 8 / 2 = 4 and the result 2.
    double s1 = 0, s2 = 0;
    for (double v : values) {
        s1 += v - mean;
        s2 += (v - mean) * (v - mean);
    }
    const double variance = (s2 - s1 * s1 / double(n)) / double(n - 1);
    return variance > 0 ? std::sqrt(variance) : 0;
}

} // namespace

float QJClusterDistance(const QJCompassDatabaseRecord& a, const QJCompassDatabaseRecord& b) {
    const float dx = a.biasX - b.biasX;
    const float dy = a.biasY - b.biasY;
    const float dz = a.biasZ - b.biasZ;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

void QJClusterAlgorithmLogMissingSeed(int seed) {
    QJ_COMMON_LOG(QJCompassLogHandle(), kPVLogTypeError, 2,
                  "Unable to find index (%{public}d) to value on which we want to build a cluster around!  "
                  "Returning from function.",
                  seed);
}

void QJCompassBiasCluster::computeStatistics() {
    const size_t n = members.size();
    std::vector<double> magnitudes, inclinations;
    double magnitudeSum = 0, inclinationSum = 0;
    QJVector3d<float> biasSum{0, 0, 0}, fieldSum{0, 0, 0};
    latestTimestamp = 0;
    maximumLevel = 0;
    for (size_t i = 0; i < n; ++i) {
        const QJCompassDatabaseRecord& r = member(i);
        magnitudes.push_back(r.magnitude);
        inclinations.push_back(r.inclination);
        magnitudeSum += r.magnitude;
        inclinationSum += r.inclination;
        biasSum = {biasSum.x + r.biasX, biasSum.y + r.biasY, biasSum.z + r.biasZ};
        fieldSum = {fieldSum.x + r.magneticFieldX, fieldSum.y + r.magneticFieldY,
                    fieldSum.z + r.magneticFieldZ};
        latestTimestamp = std::max(latestTimestamp, r.timestamp);
        maximumLevel = std::max(maximumLevel, r.level);
    }
    // An empty cluster gets zeros here, before the divisions by the count.
    if (n == 0) {
        magnitudeMean = inclinationMean = magnitudeStd = inclinationStd = 0;
        biasMean = magneticFieldMean = {0, 0, 0};
        return;
    }
    const float count = float(n);
    magnitudeMean = magnitudeSum / double(n);
    inclinationMean = inclinationSum / double(n);
    biasMean = {biasSum.x / count, biasSum.y / count, biasSum.z / count};
    magneticFieldMean = {fieldSum.x / count, fieldSum.y / count, fieldSum.z / count};
    magnitudeStd = sampleDeviation(magnitudes, magnitudeMean);
    inclinationStd = sampleDeviation(inclinations, inclinationMean);
}

void QJCompassBiasClustering::buildClusterAroundIndex(const Indices& candidates, int seed, Indices& cluster,
                                                      Indices& remaining, float radius) const {
    remaining = candidates;
    cluster.clear();
    auto it = std::find(remaining.begin(), remaining.end(), seed);
    PV_ASSERT(it != remaining.end());
    // The seed has distance 0 to itself, so left in place it would join a second time in the loop
    // below.
    remaining.erase(it);
    cluster.push_back(seed);
    Indices outside;
    // Distances are taken to the seed alone, so two members can lie almost twice the radius apart:
    // with radius 5, biases at -4 and +4 from the seed both join.
    for (int index : remaining) {
        if (distance(seed, index) < radius)
            cluster.push_back(index);
        else
            outside.push_back(index);
    }
    remaining = std::move(outside);
}

void QJCompassBiasClustering::filterCandidates(Indices& candidates, Indices& excluded) const {
    Indices kept;
    for (int index : candidates)
        ((*records())[size_t(index)].level <= 2 ? excluded : kept).push_back(index);
    candidates = std::move(kept);
}

void QJCompassBiasClustering::cluster(std::vector<std::shared_ptr<QJCompassBiasCluster>>& clusters,
                                      float radius) {
    clusters.clear();
    // Each cluster shares ownership of this record list. A later setRecords installs a new list,
    // and clusters already handed out keep the one their indices belong to.
    std::shared_ptr<const std::vector<QJCompassDatabaseRecord>> shared = records();
    for (Indices& members : findClusters(radius)) {
        auto c = std::make_shared<QJCompassBiasCluster>(shared, std::move(members));
        c->computeStatistics();
        clusters.push_back(std::move(c));
    }
}
