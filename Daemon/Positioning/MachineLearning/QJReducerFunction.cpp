/*
 * Implements the reducers as free functions that each assert a non-empty list and then either
 * index into it, scan it or average it. The factory pairs a type with a container kind: minimum
 * and maximum have a cheap form for sorted values and a scanning form for unsorted ones, and the
 * mean is shared. The functions with a sorted name read by position and do not check the order.
 */
#include "Daemon/Positioning/MachineLearning/QJReducerFunction.h"

#include "Platform/Log/PVAssert.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace QJReducers {

double minimumValueSorted(const std::vector<double>& sorted) {
    PV_ASSERT(sorted.size() > 0);
    return sorted.front();
}

double minimumValue(const std::vector<double>& values) {
    PV_ASSERT(values.size() > 0);
    return *std::min_element(values.begin(), values.end());
}

double meanValue(const std::vector<double>& values) {
    PV_ASSERT(values.size() > 0);
    // The start value is 0.0 and not 0, because accumulate sums in the type of its start value and
    // an int would drop the fractions.
    return std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
}

double maximumValueSorted(const std::vector<double>& sorted) {
    PV_ASSERT(sorted.size() > 0);
    return sorted.back();
}

double maximumValue(const std::vector<double>& values) {
    PV_ASSERT(values.size() > 0);
    return *std::max_element(values.begin(), values.end());
}

double firstQuartileValueSorted(const std::vector<double>& sorted) {
    PV_ASSERT(sorted.size() > 0);
    // lround rounds halves away from zero: 2 values give lround(0.5) = 1, the second one, and 5
    // give lround(1.25) = 1.
    return sorted[std::min(size_t(std::lround(0.25 * double(sorted.size()))), sorted.size() - 1)];
}

double medianValueSorted(const std::vector<double>& sorted) {
    PV_ASSERT(sorted.size() > 0);
    return sorted[std::min(size_t(std::lround(0.5 * double(sorted.size()))), sorted.size() - 1)];
}

double truncatedMeanValueSorted(const std::vector<double>& sorted) {
    PV_ASSERT(sorted.size() > 0);
    const size_t n = sorted.size();
    // Rounding outwards keeps the range non-empty for n of 1 or more. For n = 4 it is floor(0.8) =
    // 0 to ceil(1.2) = 2, the first two values.
    const size_t lo = size_t(std::floor(0.2 * double(n)));
    const size_t hi = size_t(std::ceil(0.3 * double(n)));
    const size_t numElements = hi - lo;
    PV_ASSERT(numElements > 0);
    return std::accumulate(sorted.begin() + long(lo), sorted.begin() + long(hi), 0.0) / double(numElements);
}

} // namespace QJReducers

QJReducerFunction QJCreateReducerFunction(QJReducerFunctionType type, QJReducerContainerKind kind) {
    PV_ASSERT_MSG(uint32_t(type) < uint32_t(QJReducerFunctionType::kTypeCount), "Invalid type chosen");
    const bool sorted = kind == QJReducerContainerKind::kSorted;
    switch (type) {
    case QJReducerFunctionType::kMinimum:
        return sorted ? QJReducers::minimumValueSorted : QJReducers::minimumValue;
    case QJReducerFunctionType::kMean:
        return QJReducers::meanValue;
    case QJReducerFunctionType::kMaximum:
        return sorted ? QJReducers::maximumValueSorted : QJReducers::maximumValue;
    default:
        break;
    }
    // Only the order statistics get this far, and they have no form for unsorted values.
    PV_ASSERT_MSG(sorted, "Unsupported reducer function");
    switch (type) {
    case QJReducerFunctionType::kFirstQuartile:
        return QJReducers::firstQuartileValueSorted;
    case QJReducerFunctionType::kMedian:
        return QJReducers::medianValueSorted;
    default:
        return QJReducers::truncatedMeanValueSorted;
    }
}
