#pragma once
// QJMedianFilter<T>: a running median over the last `windowLength` samples, kept as a sorted multiset
// plus the arrival order of its entries, so each sample costs one logarithmic insertion and erasure.
// getStatistic (or QJCommonGetOrderStatistic) reads the maximum, minimum or median. Plain value, one owner.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <set>

template <typename T> class QJMedianFilter {
public:
    explicit QJMedianFilter(int32_t windowLength) : fWindowLength(windowLength) {}
    virtual ~QJMedianFilter() = default;

    // The history holds iterators into the multiset: a copy rebuilds both so that it never points into
    // the source.
    QJMedianFilter(const QJMedianFilter& other) : fWindowLength(other.fWindowLength) { copyFrom(other); }
    QJMedianFilter& operator=(const QJMedianFilter& other) {
        if (this != &other) {
            fWindowLength = other.fWindowLength;
            fHistory.clear();
            fSorted.clear();
            copyFrom(other);
        }
        return *this;
    }
    // Moving a multiset keeps its iterators valid, now into the new owner.
    QJMedianFilter(QJMedianFilter&&) = default;
    QJMedianFilter& operator=(QJMedianFilter&&) = default;

    virtual void reset() {
        fHistory.clear();
        fSorted.clear();
    }

    virtual void addSample(T x) {
        std::size_t window = fWindowLength > 0 ? std::size_t(fWindowLength) : 0;
        if (window > 0 && fHistory.size() == window) {
            // A full window reuses the oldest sample's node: no allocation per sample.
            auto node = fSorted.extract(fHistory.front());
            fHistory.pop_front();
            node.value() = x;
            fHistory.push_back(fSorted.insert(std::move(node)));
            return;
        }
        fHistory.push_back(fSorted.insert(x));
        if (fHistory.size() > window) {
            fSorted.erase(fHistory.front());
            fHistory.pop_front();
        }
    }

    // kind 0 the largest kept value, 1 the smallest, 2 the median (the upper middle for an even count);
    // false, out untouched, without samples or for another kind.
    bool getStatistic(int kind, T& out) const;

    std::size_t size() const { return fSorted.size(); }
    int32_t windowLength() const { return fWindowLength; }
    const std::multiset<T>& sortedSamples() const { return fSorted; }

protected:
    void copyFrom(const QJMedianFilter& other) {
        for (auto it : other.fHistory)
            fHistory.push_back(fSorted.insert(*it));
    }

    int32_t fWindowLength;
    std::deque<typename std::multiset<T>::iterator> fHistory; // oldest first
    std::multiset<T> fSorted;
};

enum QJOrderStatisticKind : int {
    kQJOrderStatisticMax = 0,
    kQJOrderStatisticMin = 1,
    kQJOrderStatisticMedian = 2,
};

// Smallest (kind 1), the sample at floor(size / 2) from the smallest (kind 2; the upper middle for even
// sizes) or the largest (kind 0). False for an empty filter or another kind.
template <typename T> bool QJCommonGetOrderStatistic(const QJMedianFilter<T>& filter, int kind, T& out) {
    const std::multiset<T>& sorted = filter.sortedSamples();
    if (sorted.empty())
        return false;
    switch (kind) {
    case kQJOrderStatisticMin:
        out = *sorted.begin();
        return true;
    case kQJOrderStatisticMedian: {
        auto it = sorted.begin();
        std::advance(it, std::size_t(double(sorted.size()) * 0.5));
        out = *it;
        return true;
    }
    case kQJOrderStatisticMax:
        out = *sorted.rbegin();
        return true;
    default:
        return false;
    }
}

template <typename T> bool QJMedianFilter<T>::getStatistic(int kind, T& out) const {
    return QJCommonGetOrderStatistic(*this, kind, out);
}
