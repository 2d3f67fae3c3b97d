#pragma once
// Reducers: one number for a non-empty list of values (the minimum, the mean, the maximum, the first
// quartile, the median, a truncated mean). The order statistics need the values in ascending order;
// the others also take them unsorted. Pure functions; any thread.
#include <cstdint>
#include <functional>
#include <vector>

using QJReducerFunction = std::function<double(const std::vector<double>& values)>;

enum class QJReducerFunctionType : uint32_t {
    kMinimum = 0,
    kMean = 1,
    kMaximum = 2,
    kFirstQuartile = 3,
    kMedian = 4,
    kTruncatedMean = 5,
    kTypeCount = 6
};
enum class QJReducerContainerKind { kSorted, kUnsorted };

namespace QJReducers {
double minimumValueSorted(const std::vector<double>& sorted);
double minimumValue(const std::vector<double>& values);
double meanValue(const std::vector<double>& values);
double maximumValueSorted(const std::vector<double>& sorted);
double maximumValue(const std::vector<double>& values);
// x[lround(n / 4)].
double firstQuartileValueSorted(const std::vector<double>& sorted);
// x[lround(n / 2)], the last element where that index is past the end (a single value).
double medianValueSorted(const std::vector<double>& sorted);
// The mean of x[floor(0.2 n)] ... x[ceil(0.3 n) - 1].
double truncatedMeanValueSorted(const std::vector<double>& sorted);
} // namespace QJReducers

// The reducer of a type below kTypeCount; the order statistics exist for sorted values only (asking
// for them unsorted, or for another type, is a programming error).
QJReducerFunction QJCreateReducerFunction(QJReducerFunctionType type, QJReducerContainerKind kind);
