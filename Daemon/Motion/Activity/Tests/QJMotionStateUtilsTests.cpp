// The coprocessor record's conversion, the type mapping and the speed source.
#include "Daemon/Motion/Activity/QJMotionStateUtils.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <gtest/gtest.h>

namespace {

// The change line goes to the legacy log too, as one line.
TEST(QJMotionStateUtils, TheChangeLineReachesTheLegacyLog) {
    QJLegacyLineCapture legacy;
    QJMotionActivity from, to;
    from.type = QJMotionActivity::kTypeWalking;
    to.type = QJMotionActivity::kTypeDriving;
    QJMotionStateUtils::logChange(from, to, "");
    EXPECT_EQ(legacy.levelOf("MotionState,Motion,From,4,To,5,"), 2);
    EXPECT_TRUE(legacy.contains(",workoutDetectionTime,0.000000,\n"));
    EXPECT_FALSE(legacy.contains("\n\n"));
}

TEST(QJMotionStateUtils, TypeMapping) {
    const std::pair<uint32_t, int> cases[] = {
        {1, 1},        {2, 2},         {4, 3},         {12, 7},     {16, 4},      {32, 41},     {64, 8},
        {128, 6},      {256, 10},      {512, 11},      {0x1000, 5}, {0x2000, 52}, {0x3000, 56}, {0x4000, 56},
        {0x30000, 41}, {0x100000, 61}, {0x200000, 62}, {0x1020, 0}, {0, 0},       {8, 0}};
    for (auto [value, type] : cases)
        EXPECT_EQ(QJMotionStateUtils::activityTypeFromCoprocessorType(value), type) << value;
}

TEST(QJMotionStateUtils, ConversionConfidenceAndHints) {
    QJMotionCoprocessorInterface::MotionState record;
    record.motionType = 0x1000;
    record.rawMotionType = 16;
    record.confidence = 3;
    record.vehicularFlags = 0xFF;
    record.standing = true;
    record.startTime = 1234;
    QJMotionActivity activity;
    activity.hints = 0x100; // a bit beyond the five hints stays
    QJMotionStateUtils::toMotionActivity(activity, record);
    EXPECT_EQ(activity.type, QJMotionActivity::kTypeDriving);
    EXPECT_EQ(activity.rawMotionType, 4);
    EXPECT_EQ(activity.confidence, QJMotionActivity::kConfidenceHigh);
    EXPECT_TRUE(activity.flag);
    EXPECT_EQ(activity.hints, 0x11Fu);
    EXPECT_TRUE(activity.standing);
    EXPECT_DOUBLE_EQ(activity.startTime, 1234);
    record.confidence = 2;
    QJMotionStateUtils::toMotionActivity(activity, record);
    EXPECT_EQ(activity.confidence, QJMotionActivity::kConfidenceHigh);
    EXPECT_FALSE(activity.flag);
}

TEST(QJMotionStateUtils, SpeedSource) {
    QJDaemonLocation gps;
    gps.type = kQJLocationTypeGPS;
    gps.speed = 3;
    EXPECT_EQ(QJMotionStateUtils::speedSourceOf(gps, -1), 1);
    gps.speed = -1;
    EXPECT_EQ(QJMotionStateUtils::speedSourceOf(gps, 2.0), 0); // not 2: only a Wi-Fi location's derived speed
    QJDaemonLocation wifi;
    wifi.type = kQJLocationTypeWifi;
    EXPECT_EQ(QJMotionStateUtils::speedSourceOf(wifi, 2.0), 2);
    EXPECT_EQ(QJMotionStateUtils::speedSourceOf(wifi, -1), 0);
    EXPECT_EQ(QJMotionActivityCollapseType(25), 0);
    EXPECT_EQ(QJMotionActivityCollapseType(26), 0);
    EXPECT_EQ(QJMotionActivityCollapseType(24), 24);
}

} // namespace
