/*
 * Checks how motion activity types are grouped, named and mapped to a compact index. The
 * predicates are tried over a list of sparse type numbers to show how the groups overlap or
 * exclude each other, and the index mapping is followed there and back, including values that have
 * no index of their own.
 */
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <gtest/gtest.h>

TEST(QJMotionActivityTest, TypePredicatesAreDisjoint) {
    for (int32_t type : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 41, 52, 56}) {
        EXPECT_FALSE(QJMotionActivity::isTypeInVehicle(type) && QJMotionActivity::isTypePedestrian(type))
            << type;
    }
    EXPECT_TRUE(QJMotionActivity::isTypeInVehicle(QJMotionActivity::kTypeDriving));
    EXPECT_TRUE(QJMotionActivity::isTypeInVehicle(QJMotionActivity::kTypeInVehicleStatic));
    // Driving is the vehicle under way: a subset of in-vehicle that leaves out a vehicle at rest.
    for (int32_t type : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 41, 52, 56}) {
        const bool driving =
            type == QJMotionActivity::kTypeDriving || type == QJMotionActivity::kTypeDrivingOther;
        EXPECT_EQ(QJMotionActivity::isTypeDriving(type), driving) << type;
        // Reads as an implication: if the type is driving, it must also be in-vehicle.
        EXPECT_TRUE(!driving || QJMotionActivity::isTypeInVehicle(type)) << type;
    }
    EXPECT_TRUE(QJMotionActivity::isTypePedestrian(QJMotionActivity::kTypeWalkingSlow));
    EXPECT_FALSE(QJMotionActivity::isTypePedestrian(QJMotionActivity::kTypeCycling));
    QJMotionActivity walking;
    walking.type = QJMotionActivity::kTypeWalking;
    EXPECT_TRUE(walking.isMoving());
    EXPECT_STREQ(QJMotionActivity::activityTypeToString(41), "WalkingSlow");
}

TEST(QJMotionActivityTest, TypeIndexesAndConfidenceNames) {
    // Types 0 to 11 keep their number, and 41, 52 and 56 follow as 12, 13 and 14. Everything else
    // listed shares index 15, which maps back to 0, so 62 goes to 15 and returns as 0. Type 12 is
    // not index 12: that slot belongs to 41.
    struct Case {
        int32_t type, index, back;
    } cases[] = {
        {0, 0, 0},    {1, 1, 1},   {5, 5, 5},   {11, 11, 11}, {41, 12, 41},  {52, 13, 52},
        {56, 14, 56}, {12, 15, 0}, {62, 15, 0}, {-1, 15, 0},  {2010, 15, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QJMotionActivity::activityTypeToIndex(c.type), c.index) << c.type;
        EXPECT_EQ(QJMotionActivity::indexToActivityType(c.index), c.back) << c.type;
        // The shared index also stays below the count, so it can address an array of kIndexCount
        // elements.
        EXPECT_LT(c.index, QJMotionActivity::kIndexCount);
    }
    // An index just past the end or below zero falls back to type 0.
    EXPECT_EQ(QJMotionActivity::indexToActivityType(QJMotionActivity::kIndexCount), 0);
    EXPECT_EQ(QJMotionActivity::indexToActivityType(-1), 0);
    EXPECT_STREQ(QJMotionActivity::activityConfidenceToString(0), "Low");
    EXPECT_STREQ(QJMotionActivity::activityConfidenceToString(1), "Medium");
    EXPECT_STREQ(QJMotionActivity::activityConfidenceToString(2), "High");
    EXPECT_STREQ(QJMotionActivity::activityConfidenceToString(3), "Unknown");
}
