#pragma once
// QJMedianFilter<T>: a running median over the last `windowLength` samples, kept as a sorted array plus
// a ring of the samples in arrival order. A sample replaces the oldest one in the ring and, found by a
// binary search, in the sorted array, where it then moves to its place over the values in between. Both
// arrays are sized to the window once, so a full window allocates nothing per sample. A window shortened
// under a full filter (a subclass may change fWindowLength) keeps its count and replaces the oldest
// sample. getStatistic (or QJCommonGetOrderStatistic) reads the maximum, minimum or median. A sample that
// is not a number (a sensor's) orders after every number, so the array stays in order through it and is
// whole again when it leaves the window. Plain value, one owner.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

template <typename T> class QJMedianFilter {
public:
    explicit QJMedianFilter(int32_t windowLength) : fWindowLength(windowLength) {
        const std::size_t reserve = std::min<std::size_t>(window(), kReserveLimit);
        fOrder.reserve(reserve);
        fSorted.reserve(reserve);
    }
    virtual ~QJMedianFilter() = default;
    QJMedianFilter(const QJMedianFilter&) = default;
    QJMedianFilter& operator=(const QJMedianFilter&) = default;
    QJMedianFilter(QJMedianFilter&&) = default;
    QJMedianFilter& operator=(QJMedianFilter&&) = default;

    virtual void reset() {
        fOrder.clear();
        fSorted.clear();
        fHead = 0;
    }

    virtual void addSample(T x) {
        const std::size_t count = fOrder.size();
        if (count > 0 && count >= window()) {
            const T oldest = fOrder[fHead];
            fOrder[fHead] = x;
            if (++fHead == count)
                fHead = 0;
            if (!same(oldest, x)) // an equal value leaves the sorted array as it is
                replaceSorted(oldest, x);
            return;
        }
        if (count == 0 && window() == 0)
            return; // window 0: nothing is kept
        if (fHead != 0) {
            std::rotate(fOrder.begin(), fOrder.begin() + std::ptrdiff_t(fHead), fOrder.end());
            fHead = 0;
        }
        fOrder.push_back(x);
        fSorted.insert(std::upper_bound(fSorted.begin(), fSorted.end(), x, before), x);
    }

    // kind 0 the largest kept value, 1 the smallest, 2 the median (the upper middle for an even count);
    // false, out untouched, without samples or for another kind.
    bool getStatistic(int kind, T& out) const;

    std::size_t size() const { return fSorted.size(); }
    int32_t windowLength() const { return fWindowLength; }
    // Smallest first.
    const std::vector<T>& sortedSamples() const { return fSorted; }

protected:
    int32_t fWindowLength;

private:
    static constexpr std::size_t kReserveLimit = 1024;
    std::size_t window() const { return fWindowLength > 0 ? std::size_t(fWindowLength) : 0; }
    // The order of the sorted array: numbers by value, then every value that is not a number.
    static bool before(const T& a, const T& b) {
        const bool aNumber = a == a;
        const bool bNumber = b == b;
        return aNumber && bNumber ? a < b : aNumber && !bNumber;
    }
    static bool same(const T& a, const T& b) { return a == b || (a != a && b != b); }
    // The oldest value's slot takes x, which then moves to its place by shifting the values in between
    // one step: the sorted values of an erase and an insert, in one short pass.
    void replaceSorted(const T& oldest, const T& x) {
        auto it = std::lower_bound(fSorted.begin(), fSorted.end(), oldest, before);
        if (it == fSorted.end() || !same(*it, oldest))
            it = fSorted.end() - 1; // not reached: the oldest sample is in the array
        std::size_t i = std::size_t(it - fSorted.begin());
        const std::size_t n = fSorted.size();
        if (before(oldest, x)) {
            for (; i + 1 < n && before(fSorted[i + 1], x); ++i)
                fSorted[i] = fSorted[i + 1];
        } else {
            for (; i > 0 && before(x, fSorted[i - 1]); --i)
                fSorted[i] = fSorted[i - 1];
        }
        fSorted[i] = x;
    }

    std::vector<T> fOrder; // arrival order, a ring whose oldest entry is at fHead
    std::size_t fHead = 0;
    std::vector<T> fSorted;
};

enum QJOrderStatisticKind : int {
    kQJOrderStatisticMax = 0,
    kQJOrderStatisticMin = 1,
    kQJOrderStatisticMedian = 2,
};

// Of samples sorted ascending: the smallest (kind 1), the sample at floor(size / 2) from the smallest
// (kind 2; the upper middle for even sizes) or the largest (kind 0). False when empty or for another kind.
template <typename T> bool QJCommonGetOrderStatistic(const std::vector<T>& sorted, int kind, T& out) {
    if (sorted.empty())
        return false;
    switch (kind) {
    case kQJOrderStatisticMin:
        out = sorted.front();
        return true;
    case kQJOrderStatisticMedian:
        out = sorted[std::size_t(double(sorted.size()) * 0.5)];
        return true;
    case kQJOrderStatisticMax:
        out = sorted.back();
        return true;
    default:
        return false;
    }
}

template <typename T> bool QJCommonGetOrderStatistic(const QJMedianFilter<T>& filter, int kind, T& out) {
    return QJCommonGetOrderStatistic(filter.sortedSamples(), kind, out);
}

template <typename T> bool QJMedianFilter<T>::getStatistic(int kind, T& out) const {
    return QJCommonGetOrderStatistic(*this, kind, out);
}
