// The reducers on their index rules, through the factory, for both container kinds.
#include "Daemon/Positioning/MachineLearning/QJReducerFunction.h"

#include <gtest/gtest.h>

TEST(QJReducerFunction, OrderStatisticsAndMeansFollowTheirIndexRules) {
    using T = QJReducerFunctionType;
    const std::vector<double> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    struct Case {
        T type;
        std::vector<double> values;
        double expected;
    };
    // Two values put the first quartile at index lround(0.5) = 1. The median of four is the upper
    // middle one, index 2, not the 2.5 between the two. Of ten values the truncated mean covers
    // index 2 alone, which holds 3.
    const Case cases[] = {
        {T::kMinimum, {3, 4, 9}, 3},
        {T::kMean, {3, 4, 8}, 5},
        {T::kMaximum, {3, 4, 9}, 9},
        {T::kFirstQuartile, {1, 2}, 2},
        {T::kFirstQuartile, {1, 2, 3}, 2},
        {T::kFirstQuartile, {7}, 7},
        {T::kMedian, {1, 2, 3, 4}, 3},
        {T::kMedian, {7}, 7}, // the index rule reads one past a single value
        {T::kTruncatedMean, ten, 3},
        {T::kTruncatedMean, {1, 2, 3, 4}, 1.5},
        {T::kTruncatedMean, {7}, 7},
    };
    // Everything here is requested as sorted, so each list in the table has to be ascending.
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(QJCreateReducerFunction(c.type, QJReducerContainerKind::kSorted)(c.values),
                         c.expected)
            << int(c.type) << " over " << c.values.size();
    // The smallest and largest values are away from the ends, so a reducer that read the first or
    // last element would return 5 or 1 and fail.
    const std::vector<double> unsorted{5, 1, 9, 1};
    EXPECT_EQ(QJCreateReducerFunction(T::kMinimum, QJReducerContainerKind::kUnsorted)(unsorted), 1);
    EXPECT_EQ(QJCreateReducerFunction(T::kMaximum, QJReducerContainerKind::kUnsorted)(unsorted), 9);
    EXPECT_EQ(QJCreateReducerFunction(T::kMean, QJReducerContainerKind::kUnsorted)(unsorted), 4);
}

TEST(QJReducerFunctionDeathTest, EmptyValuesAndUnsortedOrderStatisticsAreProgrammingErrors) {
    // The factory itself fails here, before any values are given; an empty list is only caught
    // when the reducer runs.
    EXPECT_DEATH(QJCreateReducerFunction(QJReducerFunctionType::kMedian, QJReducerContainerKind::kUnsorted),
                 "Unsupported reducer function");
    EXPECT_DEATH(QJCreateReducerFunction(QJReducerFunctionType::kTypeCount, QJReducerContainerKind::kSorted),
                 "Invalid type chosen");
    EXPECT_DEATH(QJReducers::meanValue({}), "assertion failure");
}
