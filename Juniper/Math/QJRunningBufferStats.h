#pragma once
// Sliding-window sums for the motion services: QJRunningBufferStats<T> keeps the last `capacity` samples
// with their running sum and sum of squares, so window means and variances cost constant time per sample;
// QJRunningVector3d<T> keeps one such window per axis, filled together. A sample that is not finite (or
// whose square is not) is in the sums only while it is in the window. Plain values, one owner; the
// window grows on the heap up to its capacity.
#include "Juniper/Math/JXAssert.h"
#include "Juniper/Math/QJMedianFilter.h"
#include "Juniper/Math/QJVector3d.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

template <typename T> class QJRunningBufferStats {
public:
    explicit QJRunningBufferStats(uint32_t capacity = 0) : fCapacity(capacity) {}
    virtual ~QJRunningBufferStats() = default;
    QJRunningBufferStats(const QJRunningBufferStats&) = default;
    QJRunningBufferStats& operator=(const QJRunningBufferStats&) = default;

    // With capacity 0 the window stays empty and the sums do not change.
    void update(T x) {
        if (fCapacity == 0)
            return;
        fSamples.push_back(x);
        if (fSamples.size() > fCapacity) {
            T oldest = fSamples.front();
            fSamples.pop_front();
            if (!finite(oldest) || !finite(oldest * oldest)) {
                // Subtracting it would leave the sums NaN for good: they are taken afresh from the window.
                fSum = T(0);
                fSumOfSquares = T(0);
                for (const T& v : fSamples) {
                    fSum += v;
                    fSumOfSquares += v * v;
                }
                return;
            }
            fSum -= oldest;
            fSumOfSquares -= oldest * oldest;
        }
        fSum += x;
        fSumOfSquares += x * x;
    }

    void clear() {
        fSamples.clear();
        fSum = T(0);
        fSumOfSquares = T(0);
    }

    uint32_t capacity() const { return fCapacity; }
    std::size_t count() const { return fSamples.size(); }
    T sum() const { return fSum; }
    T sumOfSquares() const { return fSumOfSquares; }
    const std::deque<T>& samples() const { return fSamples; }

    // The largest and the smallest value of the window. An empty window has neither: asking is the
    // caller's fault, logged, and answered with 0.
    T getMax() const {
        const auto it = std::max_element(fSamples.begin(), fSamples.end());
        return JX_CHECK(it != fSamples.end()) ? *it : T(0);
    }
    T getMin() const {
        const auto it = std::min_element(fSamples.begin(), fSamples.end());
        return JX_CHECK(it != fSamples.end()) ? *it : T(0);
    }
    // An order statistic of the window by kind (QJOrderStatisticKind: 0 the largest, 1 the smallest, 2 the
    // median, the upper middle value for an even count), as the median filter reads its own; false for an
    // empty window or another kind.
    bool getStatistic(int kind, T& out) const {
        std::vector<T> sorted(fSamples.begin(), fSamples.end());
        std::sort(sorted.begin(), sorted.end());
        return QJCommonGetOrderStatistic(sorted, kind, out);
    }

private:
    static bool finite(T v) { return std::isfinite(static_cast<double>(v)); }

    uint32_t fCapacity;
    T fSum = T(0);
    T fSumOfSquares = T(0);
    std::deque<T> fSamples; // oldest first
};

void QJRunningVector3dIndexFault();

template <typename T> class QJRunningVector3d {
public:
    explicit QJRunningVector3d(uint32_t capacity = 0) : fX(capacity), fY(capacity), fZ(capacity) {}
    virtual ~QJRunningVector3d() = default;
    QJRunningVector3d(const QJRunningVector3d&) = default;
    QJRunningVector3d& operator=(const QJRunningVector3d&) = default;

    void update(T x, T y, T z) {
        fX.update(x);
        fY.update(y);
        fZ.update(z);
    }
    void update(const QJVector3d<T>& v) { update(v.x, v.y, v.z); }
    void clear() {
        fX.clear();
        fY.clear();
        fZ.clear();
    }

    std::size_t count() const { return fX.count(); }

    // Per-axis sample variance over the first n values of each window, n being the x window's count,
    // taken about the window's running mean in two sums so that a large mean costs no precision;
    // (0, 0, 0) for fewer than two values.
    QJVector3d<T> variance() const {
        const std::size_t n = fX.count();
        if (n < 2)
            return QJVector3d<T>(T(0), T(0), T(0));
        return QJVector3d<T>(axisVariance(fX, n), axisVariance(fY, n), axisVariance(fZ, n));
    }

    // The i-th sample from the oldest; out of range logs "Index out of bound." and gives (0, 0, 0).
    QJVector3d<T> getSample(std::size_t i) const {
        if (i >= fX.count()) {
            QJRunningVector3dIndexFault();
            return QJVector3d<T>(T(0), T(0), T(0));
        }
        return QJVector3d<T>(fX.samples()[i], fY.samples()[i], fZ.samples()[i]);
    }

    const QJRunningBufferStats<T>& x() const { return fX; }
    const QJRunningBufferStats<T>& y() const { return fY; }
    const QJRunningBufferStats<T>& z() const { return fZ; }

private:
    static T axisVariance(const QJRunningBufferStats<T>& axis, std::size_t n) {
        const T mean = axis.count() ? axis.sum() / T(axis.count()) : T(0);
        T s1 = T(0), s2 = T(0);
        const std::size_t used = n < axis.count() ? n : axis.count();
        for (std::size_t i = 0; i < used; ++i) {
            const T d = axis.samples()[i] - mean;
            s1 += d;
            s2 += d * d;
        }
        return (s2 - s1 * s1 / T(n)) / T(n - 1);
    }

    QJRunningBufferStats<T> fX;
    QJRunningBufferStats<T> fY;
    QJRunningBufferStats<T> fZ;
};
