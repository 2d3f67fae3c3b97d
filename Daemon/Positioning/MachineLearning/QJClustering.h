#pragma once
// General clustering over points given as vectors of doubles, for the micro-location learning passes:
// mean shift (the modes of a point cloud), agglomerative hierarchical clustering over a packed distance
// matrix with a choice of linkage (and the cut of its merge tree into labelled clusters), and k-means
// refinement of given centres. Nothing is kept between calls; everything runs on the caller's thread.
// Failures are plain false results.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

using QJPoint = std::vector<double>;

// Maps two points of one dimension to a non-negative distance.
class QJDistanceFunction {
public:
    virtual ~QJDistanceFunction() = default;
    virtual double distance(const QJPoint& a, const QJPoint& b) const = 0;
};

class QJEuclideanSquaredDistanceFunction : public QJDistanceFunction {
public:
    double distance(const QJPoint& a, const QJPoint& b) const override;
};

class QJEuclideanDistanceFunction : public QJDistanceFunction {
public:
    double distance(const QJPoint& a, const QJPoint& b) const override;
};

// Maps two points, or the distance d >= 0 between two, to a weight in [0, 1]. Each kernel is built from a
// width sigma > 0 (and the exponential one from a power > 0); the factories check them first, so other
// values are programming errors.
class QJKernelFunction {
public:
    virtual ~QJKernelFunction() = default;
    virtual double weight(const QJPoint& a, const QJPoint& b) const = 0;
    virtual double weight(double distance) const = 0;
};

// exp(-gamma |a - b|^2) with gamma = 1 / (2 bandwidth^2).
class QJGaussianKernelFunction : public QJKernelFunction {
public:
    explicit QJGaussianKernelFunction(double bandwidth);
    double weight(const QJPoint& a, const QJPoint& b) const override;
    double weight(double distance) const override;

private:
    double fGamma;
};

// The kernels of a distance alone; on two points they weigh the Euclidean distance.
class QJDistanceKernelFunction : public QJKernelFunction {
public:
    using QJKernelFunction::weight;
    double weight(const QJPoint& a, const QJPoint& b) const override;
};

// exp(-d / sigma).
class QJLaplacianKernelFunction : public QJDistanceKernelFunction {
public:
    explicit QJLaplacianKernelFunction(double sigma);
    using QJDistanceKernelFunction::weight;
    double weight(double distance) const override;

private:
    double fGamma;
};

// exp(-(d / sigma)^power).
class QJExponentialKernelFunction : public QJDistanceKernelFunction {
public:
    QJExponentialKernelFunction(double sigma, double power);
    using QJDistanceKernelFunction::weight;
    double weight(double distance) const override;

private:
    double fPower;
    double fScale; // 1 / sigma^power
};

// 1 below sigma, 0 from sigma on.
class QJUniformKernelFunction : public QJDistanceKernelFunction {
public:
    explicit QJUniformKernelFunction(double sigma);
    using QJDistanceKernelFunction::weight;
    double weight(double distance) const override;

private:
    double fSigma;
};

class QJMeanShiftClustering {
public:
    static constexpr double kConvergence = 1e-8;
    static constexpr double kMergeDistance = 0.01;
    static constexpr int kMaximumIterations = 50;

    QJMeanShiftClustering(std::unique_ptr<QJDistanceFunction> distance,
                          std::unique_ptr<QJKernelFunction> kernel);

    // False without points, with an empty first point, with points of different dimensions, or when the
    // modes still move after the 51st pass.
    bool findModes(const std::vector<QJPoint>& points, int& modeCount, std::vector<QJPoint>& modes) const;

private:
    std::unique_ptr<QJDistanceFunction> fDistance;
    std::unique_ptr<QJKernelFunction> fKernel;
};

struct QJClusterMerge {
    int32_t first;
    int32_t second;
    float distance;
};

// The packed symmetric distance matrix of n points: the distance of points i <= j at j(j + 1)/2 + i.
class QJPackedDistanceMatrix {
public:
    explicit QJPackedDistanceMatrix(int32_t n) : fCount(n), fValues(size_t(n) * size_t(n + 1) / 2, 0.0f) {}
    int32_t count() const { return fCount; }
    float get(int32_t i, int32_t j) const { return fValues[index(i, j)]; }
    void set(int32_t i, int32_t j, float value) { fValues[index(i, j)] = value; }

private:
    static size_t index(int32_t i, int32_t j) {
        if (i > j)
            std::swap(i, j);
        return size_t(j) * size_t(j + 1) / 2 + size_t(i);
    }
    int32_t fCount;
    std::vector<float> fValues;
};

struct QJActiveCluster {
    int32_t identifier;
    int32_t size;
};

// The distance between the merged cluster of a and b and the cluster c.
using QJLinkageFunction = std::function<float(const QJPackedDistanceMatrix& matrix, const QJActiveCluster& a,
                                              const QJActiveCluster& b, const QJActiveCluster& c)>;

float QJSingleLinkage(const QJPackedDistanceMatrix& matrix, const QJActiveCluster& a,
                      const QJActiveCluster& b, const QJActiveCluster& c);
// Both ignore a distance at or above the largest float; both that large give the largest float.
float QJCompleteLinkage(const QJPackedDistanceMatrix& matrix, const QJActiveCluster& a,
                        const QJActiveCluster& b, const QJActiveCluster& c);
float QJAverageLinkage(const QJPackedDistanceMatrix& matrix, const QJActiveCluster& a,
                       const QJActiveCluster& b, const QJActiveCluster& c);

// A complete agglomerative clustering: n - 1 merges in merge order (the matrix is overwritten). The merged
// cluster keeps the second identifier. When every remaining pair is at the largest float or beyond, the
// first remaining pair is merged at the largest float, so the run still gives n - 1 merges and any finite
// threshold of getClusterLabels cuts those merges. An empty linkage throws std::bad_function_call.
std::vector<QJClusterMerge> QJHierarchicalClustering(QJPackedDistanceMatrix& matrix,
                                                     const QJLinkageFunction& linkage);

// Cuts the merge tree: labels (merges + 1 of them) 0 ... result - 1. thresholds[i - 1] bounds the merges
// that may stay once i clusters exist (the last threshold for more); at least minimumClusters clusters.
// The thresholds stay doubles and each merge distance is widened to meet them: narrowed to floats, a
// threshold such as 7.3 would round up onto a merge just above it and keep that merge.
// An empty threshold list or a minimum below 1 is a programming error.
int32_t getClusterLabels(const std::vector<QJClusterMerge>& merges, std::vector<int32_t>& labels,
                         const std::vector<double>& thresholds, int32_t minimumClusters);
int32_t getClusterLabels(const std::vector<QJClusterMerge>& merges, std::vector<int32_t>& labels,
                         double threshold);

class QJKMeansClustering {
public:
    static constexpr double kConvergence = 0.05;
    static constexpr int kMaximumIterations = 50;

    // Refines the first k of the initial centres over the points. False without centres or points, with
    // an empty first centre or point, with dimensions that differ, with k outside 1 ... number of
    // centres, or without convergence after the 51st pass.
    static bool refineCenters(const std::vector<QJPoint>& initialCenters, const std::vector<QJPoint>& points,
                              int32_t k, std::vector<QJPoint>& centers);
};
