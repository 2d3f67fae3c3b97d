#include "Platform/MotionFramework/QJMotionActivity.h"

#include <gtest/gtest.h>

TEST(QJMotionActivityTest, TypePredicatesAreDisjoint) {
    for (int32_t type : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 41, 52, 56}) {
        EXPECT_FALSE(QJMotionActivity::isTypeInVehicle(type) && QJMotionActivity::isTypePedestrian(type))
            << type;
    }
    EXPECT_TRUE(QJMotionActivity::isTypeInVehicle(QJMotionActivity::kTypeDriving));
    EXPECT_TRUE(QJMotionActivity::isTypeInVehicle(QJMotionActivity::kTypeInVehicleStatic));
    EXPECT_TRUE(QJMotionActivity::isTypePedestrian(QJMotionActivity::kTypeWalkingSlow));
    EXPECT_FALSE(QJMotionActivity::isTypePedestrian(QJMotionActivity::kTypeCycling));
    QJMotionActivity walking;
    walking.type = QJMotionActivity::kTypeWalking;
    EXPECT_TRUE(walking.isMoving());
    EXPECT_STREQ(QJMotionActivity::activityTypeToString(41), "WalkingSlow");
}
