#pragma once
// Groups stored compass calibrations into clusters of nearby biases (quality-threshold style, over a
// precomputed distance matrix). QJClusterAlgorithm and QJSimpleCluster are written over any record type
// with a QJClusterDistance overload; QJCompassBiasClustering makes them concrete for compass
// calibrations: level 2 and lower never join, and a cluster is the ball of records strictly within the
// radius of its seed. QJCompassBiasCluster keeps the members' means and spreads.
#include "Daemon/Motion/Compass/QJCompassDatabaseRecord.h"
#include "Juniper/Math/QJVector3d.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

// The Euclidean distance between the two biases, in float.
float QJClusterDistance(const QJCompassDatabaseRecord& a, const QJCompassDatabaseRecord& b);

void QJClusterAlgorithmLogMissingSeed(int seed);

template <class Record> class QJClusterAlgorithm {
public:
    using Indices = std::vector<int>;

    explicit QJClusterAlgorithm(int32_t minimumClusterSize)
        : fMinimumClusterSize(minimumClusterSize), fRecords(std::make_shared<std::vector<Record>>()) {}
    virtual ~QJClusterAlgorithm() = default;

    // Greedy growth: the candidate whose largest distance to the members is smallest joins, until that
    // distance exceeds the radius.
    virtual void buildClusterAroundIndex(const Indices& candidates, int seed, Indices& cluster,
                                         Indices& remaining, float radius) const {
        remaining = candidates;
        cluster = {seed};
        auto it = std::find(remaining.begin(), remaining.end(), seed);
        if (it == remaining.end()) {
            QJClusterAlgorithmLogMissingSeed(seed);
            return;
        }
        remaining.erase(it);
        while (!remaining.empty()) {
            size_t best = 0;
            float bestSpread = 0;
            for (size_t r = 0; r < remaining.size(); ++r) {
                float spread = 0;
                for (int member : cluster)
                    spread =
                        std::max({spread, distance(remaining[r], member), distance(member, remaining[r])});
                if (r == 0 || spread < bestSpread) {
                    best = r;
                    bestSpread = spread;
                }
            }
            if (bestSpread > radius)
                break;
            cluster.push_back(remaining[best]);
            remaining.erase(remaining.begin() + std::ptrdiff_t(best));
        }
    }
    // Moves candidates that may not join any cluster to excluded; the base keeps all.
    virtual void filterCandidates(Indices& candidates, Indices& excluded) const {
        (void)candidates;
        (void)excluded;
    }

    const std::shared_ptr<std::vector<Record>>& records() const { return fRecords; }
    void setRecords(std::vector<Record> records) {
        fRecords = std::make_shared<std::vector<Record>>(std::move(records));
    }
    int32_t minimumClusterSize() const { return fMinimumClusterSize; }
    float distance(int i, int j) const { return fMatrix[size_t(i) * fCount + size_t(j)]; }

protected:
    // The member lists of the clusters of the current records, largest first at each step.
    std::vector<Indices> findClusters(float radius) {
        const std::vector<Record>& records = *fRecords;
        fCount = records.size();
        fMatrix.assign(fCount * fCount, 0.0f);
        for (size_t i = 0; i < fCount; ++i)
            for (size_t j = 0; j < fCount; ++j)
                fMatrix[i * fCount + j] = QJClusterDistance(records[i], records[j]);
        Indices candidates;
        for (size_t i = 0; i < fCount; ++i)
            candidates.push_back(int(i));
        Indices excluded;
        filterCandidates(candidates, excluded);
        std::vector<Indices> found;
        for (;;) {
            Indices best, bestRemaining;
            for (int seed : candidates) {
                Indices cluster, remaining;
                buildClusterAroundIndex(candidates, seed, cluster, remaining, radius);
                if (int32_t(cluster.size()) >= fMinimumClusterSize && cluster.size() > best.size()) {
                    best = std::move(cluster);
                    bestRemaining = std::move(remaining);
                }
            }
            if (best.empty())
                break;
            candidates = std::move(bestRemaining);
            found.push_back(std::move(best));
        }
        return found;
    }

private:
    int32_t fMinimumClusterSize;
    size_t fCount = 0;
    std::vector<float> fMatrix; // (i, j) at i * n + j
    std::shared_ptr<std::vector<Record>> fRecords;
};

template <class Record> class QJSimpleCluster {
public:
    QJSimpleCluster(std::shared_ptr<const std::vector<Record>> records, std::vector<int> members)
        : records(std::move(records)), members(std::move(members)) {}
    virtual ~QJSimpleCluster() = default;
    virtual void computeStatistics() {}
    virtual std::string description() const { return "%\tCluster Size " + std::to_string(members.size()); }

    const Record& member(size_t i) const { return (*records)[size_t(members[i])]; }

    std::shared_ptr<const std::vector<Record>> records;
    std::vector<int> members; // indices into records, in member order
};

class QJCompassBiasCluster : public QJSimpleCluster<QJCompassDatabaseRecord> {
public:
    using QJSimpleCluster::QJSimpleCluster;
    void computeStatistics() override;

    double magnitudeMean = 0;
    double magnitudeStd = 0;
    double inclinationMean = 0;
    double inclinationStd = 0;
    QJVector3d<float> biasMean{0, 0, 0};
    QJVector3d<float> magneticFieldMean{0, 0, 0};
    double latestTimestamp = 0;
    int32_t maximumLevel = 0;
};

class QJCompassBiasClusteringMinDiam : public QJClusterAlgorithm<QJCompassDatabaseRecord> {
public:
    using QJClusterAlgorithm::QJClusterAlgorithm;
};

class QJCompassBiasClustering : public QJCompassBiasClusteringMinDiam {
public:
    using QJCompassBiasClusteringMinDiam::QJCompassBiasClusteringMinDiam;

    // The ball: every remaining candidate strictly within radius of the seed, in candidate order.
    void buildClusterAroundIndex(const Indices& candidates, int seed, Indices& cluster, Indices& remaining,
                                 float radius) const override;
    // Level 2 and lower never join a cluster.
    void filterCandidates(Indices& candidates, Indices& excluded) const override;

    // Replaces clusters with those of the current records.
    void cluster(std::vector<std::shared_ptr<QJCompassBiasCluster>>& clusters, float radius);
};
