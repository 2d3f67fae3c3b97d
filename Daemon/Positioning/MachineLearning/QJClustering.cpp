#include "Daemon/Positioning/MachineLearning/QJClustering.h"

#include "Platform/Log/PVAssert.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr float kLargestFloat = std::numeric_limits<float>::max();

// Points of different dimensions are our own broken invariant: the sum would read past the shorter one.
double squaredDistance(const QJPoint& a, const QJPoint& b) {
    PV_ASSERT(a.size() == b.size());
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = a[i] - b[i];
        sum += d * d;
    }
    return sum;
}

bool sameDimension(const std::vector<QJPoint>& points, size_t dimension) {
    return std::all_of(points.begin(), points.end(), [&](const QJPoint& p) { return p.size() == dimension; });
}

// Combines two distances, ignoring one at or above the largest float (both: the largest float).
template <class Combine> float finiteLinkage(float ac, float bc, Combine combine) {
    if (ac >= kLargestFloat)
        return bc >= kLargestFloat ? kLargestFloat : bc;
    if (bc >= kLargestFloat)
        return ac;
    return combine(ac, bc);
}

} // namespace

double QJEuclideanSquaredDistanceFunction::distance(const QJPoint& a, const QJPoint& b) const {
    return squaredDistance(a, b);
}

double QJEuclideanDistanceFunction::distance(const QJPoint& a, const QJPoint& b) const {
    return std::sqrt(squaredDistance(a, b));
}

// The factor 1 / (2 bandwidth^2) is made once and multiplied: dividing by 2 bandwidth^2 at each weight
// gives other last bits than the kernel's own definition.
QJGaussianKernelFunction::QJGaussianKernelFunction(double bandwidth)
    : fGamma(1.0 / ((bandwidth + bandwidth) * bandwidth)) {
    PV_ASSERT(bandwidth > 0.0);
}

double QJGaussianKernelFunction::weight(const QJPoint& a, const QJPoint& b) const {
    return std::exp(-fGamma * squaredDistance(a, b));
}

double QJGaussianKernelFunction::weight(double distance) const {
    return std::exp(-fGamma * (distance * distance));
}

double QJDistanceKernelFunction::weight(const QJPoint& a, const QJPoint& b) const {
    return weight(std::sqrt(squaredDistance(a, b)));
}

QJLaplacianKernelFunction::QJLaplacianKernelFunction(double sigma) : fGamma(1.0 / sigma) {
    PV_ASSERT(sigma > 0.0);
}

double QJLaplacianKernelFunction::weight(double distance) const {
    return std::exp(-fGamma * distance);
}

QJExponentialKernelFunction::QJExponentialKernelFunction(double sigma, double power) : fPower(power) {
    PV_ASSERT(power > 0.0);
    PV_ASSERT(sigma > 0.0);
    fScale = 1.0 / std::pow(sigma, power);
}

double QJExponentialKernelFunction::weight(double distance) const {
    return std::exp(-fScale * std::pow(distance, fPower));
}

QJUniformKernelFunction::QJUniformKernelFunction(double sigma) : fSigma(sigma) {
    PV_ASSERT(sigma > 0.0);
}

double QJUniformKernelFunction::weight(double distance) const {
    return distance < fSigma ? 1.0 : 0.0;
}

// ---- mean shift ----

QJMeanShiftClustering::QJMeanShiftClustering(std::unique_ptr<QJDistanceFunction> distance,
                                             std::unique_ptr<QJKernelFunction> kernel)
    : fDistance(std::move(distance)), fKernel(std::move(kernel)) {}

bool QJMeanShiftClustering::findModes(const std::vector<QJPoint>& points, int& modeCount,
                                      std::vector<QJPoint>& modes) const {
    if (points.empty() || points.front().empty() || !fDistance || !fKernel)
        return false;
    const size_t d = points.front().size();
    if (!sameDimension(points, d))
        return false;
    std::vector<QJPoint> current = points;
    for (int iteration = 0; iteration <= kMaximumIterations; ++iteration) {
        const size_t modesAtStart = current.size();
        double shifted = 0;
        for (QJPoint& mode : current) {
            QJPoint sum(d, 0.0);
            double weights = 0;
            for (const QJPoint& x : points) {
                const double w = fKernel->weight(mode, x);
                weights += w;
                for (size_t i = 0; i < d; ++i)
                    sum[i] += w * x[i];
            }
            for (size_t i = 0; i < d; ++i) {
                const double next = sum[i] / weights;
                shifted += (next - mode[i]) * (next - mode[i]);
                mode[i] = next;
            }
        }
        const double convergence = std::sqrt(shifted) / double(d) / double(modesAtStart);
        // A mode goes when a later one lies within the merge distance.
        std::vector<QJPoint> kept;
        for (size_t i = 0; i < current.size(); ++i) {
            bool merged = false;
            for (size_t j = i + 1; j < current.size() && !merged; ++j)
                merged = fDistance->distance(current[i], current[j]) < kMergeDistance;
            if (!merged)
                kept.push_back(current[i]);
        }
        current = std::move(kept);
        if (convergence < kConvergence) {
            modeCount = int(current.size());
            modes = current;
            return true;
        }
    }
    return false;
}

// ---- hierarchical clustering ----

float QJSingleLinkage(const QJPackedDistanceMatrix& matrix, const QJActiveCluster& a,
                      const QJActiveCluster& b, const QJActiveCluster& c) {
    return std::min(matrix.get(a.identifier, c.identifier), matrix.get(b.identifier, c.identifier));
}

float QJCompleteLinkage(const QJPackedDistanceMatrix& matrix, const QJActiveCluster& a,
                        const QJActiveCluster& b, const QJActiveCluster& c) {
    return finiteLinkage(matrix.get(a.identifier, c.identifier), matrix.get(b.identifier, c.identifier),
                         [](float ac, float bc) { return std::max(ac, bc); });
}

float QJAverageLinkage(const QJPackedDistanceMatrix& matrix, const QJActiveCluster& a,
                       const QJActiveCluster& b, const QJActiveCluster& c) {
    return finiteLinkage(matrix.get(a.identifier, c.identifier), matrix.get(b.identifier, c.identifier),
                         [&](float ac, float bc) {
                             return (ac * float(a.size) + bc * float(b.size)) / float(a.size + b.size);
                         });
}

std::vector<QJClusterMerge> QJHierarchicalClustering(QJPackedDistanceMatrix& matrix,
                                                     const QJLinkageFunction& linkage) {
    if (!linkage)
        throw std::bad_function_call();
    std::map<int32_t, int32_t> active; // identifier -> size
    for (int32_t i = 0; i < matrix.count(); ++i)
        active[i] = 1;
    std::vector<QJClusterMerge> merges;
    merges.reserve(active.empty() ? 0 : active.size() - 1);
    while (active.size() > 1) {
        // Without a finite pair (all at the largest float or beyond) the first pair is merged there.
        QJActiveCluster a{active.begin()->first, active.begin()->second};
        QJActiveCluster b{std::next(active.begin())->first, std::next(active.begin())->second};
        float best = kLargestFloat;
        for (auto i = active.begin(); i != active.end(); ++i) {
            for (auto j = std::next(i); j != active.end(); ++j) {
                const float d = matrix.get(i->first, j->first);
                if (d < best) {
                    best = d;
                    a = {i->first, i->second};
                    b = {j->first, j->second};
                }
            }
        }
        merges.push_back({a.identifier, b.identifier, best});
        active.erase(a.identifier);
        active.erase(b.identifier);
        for (const auto& [identifier, size] : active)
            matrix.set(b.identifier, identifier, linkage(matrix, a, b, {identifier, size}));
        active[b.identifier] = a.size + b.size;
    }
    return merges;
}

int32_t getClusterLabels(const std::vector<QJClusterMerge>& merges, std::vector<int32_t>& labels,
                         const std::vector<double>& thresholds, int32_t minimumClusters) {
    PV_ASSERT_MSG(!thresholds.empty(), "!distanceThresholdVector.empty()");
    PV_ASSERT_MSG(minimumClusters > 0, "minNumClusters>0");
    labels.assign(merges.size() + 1, 0);
    int32_t i = 1;
    size_t kept = merges.size(); // merges [0, kept) stay joined
    while (kept > 0) {
        const QJClusterMerge& merge = merges[kept - 1];
        const size_t t = std::min(size_t(i), thresholds.size()) - 1;
        if (!(i < minimumClusters || double(merge.distance) > thresholds[t]))
            break;
        labels[size_t(merge.first)] = i++;
        --kept;
    }
    for (size_t m = kept; m-- > 0;)
        labels[size_t(merges[m].first)] = labels[size_t(merges[m].second)];
    return i;
}

int32_t getClusterLabels(const std::vector<QJClusterMerge>& merges, std::vector<int32_t>& labels,
                         double threshold) {
    return getClusterLabels(merges, labels, std::vector<double>{threshold}, 1);
}

// ---- k-means ----

bool QJKMeansClustering::refineCenters(const std::vector<QJPoint>& initialCenters,
                                       const std::vector<QJPoint>& points, int32_t k,
                                       std::vector<QJPoint>& centers) {
    if (initialCenters.empty() || initialCenters.front().empty() || points.empty() || points.front().empty())
        return false;
    const size_t d = initialCenters.front().size();
    if (k < 1 || size_t(k) > initialCenters.size() || !sameDimension(points, d) ||
        !sameDimension(initialCenters, d))
        return false;
    std::vector<QJPoint> current(initialCenters.begin(), initialCenters.begin() + k);
    for (int iteration = 0; iteration <= kMaximumIterations; ++iteration) {
        std::vector<QJPoint> sums(size_t(k), QJPoint(d, 0.0));
        std::vector<size_t> counts(size_t(k), 0);
        for (const QJPoint& x : points) {
            double bound = 1e10;
            size_t nearest = 0;
            for (size_t c = 0; c < current.size(); ++c) {
                const double distance = std::sqrt(squaredDistance(x, current[c]));
                if (distance < bound) {
                    bound = distance;
                    nearest = c;
                }
            }
            for (size_t i = 0; i < d; ++i)
                sums[nearest][i] += x[i];
            ++counts[nearest];
        }
        size_t settled = 0;
        for (size_t c = 0; c < current.size(); ++c) {
            QJPoint next = current[c];
            if (counts[c] != 0)
                for (size_t i = 0; i < d; ++i)
                    next[i] = sums[c][i] / double(counts[c]);
            if (std::sqrt(squaredDistance(next, current[c])) < kConvergence)
                ++settled;
            current[c] = std::move(next);
        }
        if (settled == current.size()) {
            centers = current;
            return true;
        }
    }
    return false;
}
