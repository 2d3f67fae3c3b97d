#pragma once
// QJMedianFilter<T>: a running median over the last `windowLength` samples, kept as a sorted array plus
// a ring of the samples in arrival order. A sample replaces the oldest one in the ring and moves it in
// the sorted array by a binary search and a short shift; both arrays are sized to the window once, so
// a full window allocates nothing per sample. A window shortened under a full filter (a subclass may
// change fWindowLength) keeps its count and replaces the oldest sample. getStatistic (or
// QJCommonGetOrderStatistic) reads the maximum, minimum or median. Plain value, one owner.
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
            fHead = (fHead + 1) % count;
            eraseSorted(oldest);
        } else if (count < window()) {
            if (fHead != 0) {
                std::rotate(fOrder.begin(), fOrder.begin() + std::ptrdiff_t(fHead), fOrder.end());
                fHead = 0;
            }
            fOrder.push_back(x);
        } else {
            return; // window 0: nothing is kept
        }
        fSorted.insert(std::upper_bound(fSorted.begin(), fSorted.end(), x), x);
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
    void eraseSorted(const T& value) {
        auto it = std::lower_bound(fSorted.begin(), fSorted.end(), value);
        if (it == fSorted.end() || !(*it == value)) {
            // Values that do not order (NaN) are found by their own kind.
            it = std::find_if(fSorted.begin(), fSorted.end(),
                              [&](const T& v) { return v == value || (v != v && value != value); });
            if (it == fSorted.end())
                it = fSorted.end() - 1;
        }
        fSorted.erase(it);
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

// Smallest (kind 1), the sample at floor(size / 2) from the smallest (kind 2; the upper middle for even
// sizes) or the largest (kind 0). False for an empty filter or another kind.
template <typename T> bool QJCommonGetOrderStatistic(const QJMedianFilter<T>& filter, int kind, T& out) {
    const std::vector<T>& sorted = filter.sortedSamples();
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

template <typename T> bool QJMedianFilter<T>::getStatistic(int kind, T& out) const {
    return QJCommonGetOrderStatistic(*this, kind, out);
}
