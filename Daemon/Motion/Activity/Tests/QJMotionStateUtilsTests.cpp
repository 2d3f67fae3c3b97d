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
    // The line prints the activity type numbers, 4 for walking and 5 for driving, not the
    // coprocessor's values 16 and 4096.
    EXPECT_EQ(legacy.levelOf("MotionState,Motion,From,4,To,5,"), 2);
    // With an empty tag the line ends straight after the last comma. The next check makes sure
    // that no second newline follows.
    EXPECT_TRUE(legacy.contains(",workoutDetectionTime,0.000000,\n"));
    EXPECT_FALSE(legacy.contains("\n\n"));
}

// The hint bits are motion, gps, bb, wifi, bt from the lowest; the line names them in another order.
TEST(QJMotionStateUtils, TheChangeLineNamesEachHintBit) {
    // Each case sets a single bit, so two swapped hints would show up. Bit 1, for example, must
    // turn on gpsHint, which is printed last.
    const std::pair<uint32_t, const char*> cases[] = {
        {1u << 0, "motionHint,1,bbHint,0,wifiHint,0,btHint,0,gpsHint,0,"},
        {1u << 1, "motionHint,0,bbHint,0,wifiHint,0,btHint,0,gpsHint,1,"},
        {1u << 2, "motionHint,0,bbHint,1,wifiHint,0,btHint,0,gpsHint,0,"},
        {1u << 3, "motionHint,0,bbHint,0,wifiHint,1,btHint,0,gpsHint,0,"},
        {1u << 4, "motionHint,0,bbHint,0,wifiHint,0,btHint,1,gpsHint,0,"},
    };
    for (auto [bit, text] : cases) {
        SCOPED_TRACE(text);
        // A new capture for each case keeps a line logged by an earlier one from satisfying this
        // check.
        QJLegacyLineCapture legacy;
        QJMotionActivity from, to;
        to.hints = bit;
        to.workoutDetectionType = 62;
        QJMotionStateUtils::logChange(from, to, "T");
        EXPECT_TRUE(legacy.contains(text));
        // The word tag is printed as a label before the workout fields, while the tag's value, T
        // here, comes at the very end of the line.
        EXPECT_TRUE(legacy.contains(",tag,workoutDetectionType,62,workoutDetectionTime,0.000000,T\n"));
    }
}

// Values are matched whole, not bit by bit: 12 gives 7 although 8 alone gives 0, and 0x1020, which
// joins the bits of two known types, gives 0. Several values may share one result, as 32 and
// 0x30000 both give 41.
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
    record.workoutDetectionType = 0x100000;
    record.workoutDetectionTime = 99;
    record.exitState = 5;
    record.vehicularConfidence = 7;
    record.mounted = 2;
    record.ssLikelihoodSum = 0.5f;
    QJMotionActivity activity;
    activity.tilt = 3; // the conversion starts from a fresh activity: tilt and exitTime are its own
    activity.hints = 0x100; // a bit beyond the five hints stays
    QJMotionStateUtils::toMotionActivity(activity, record);
    EXPECT_EQ(activity.type, QJMotionActivity::kTypeDriving);
    // The raw type goes through the same mapping as the main type, so 16 becomes 4, just as
    // 0x100000 becomes workout type 61 below.
    EXPECT_EQ(activity.rawMotionType, 4);
    EXPECT_EQ(activity.confidence, QJMotionActivity::kConfidenceHigh);
    EXPECT_TRUE(activity.flag);
    // Only the low five bits of the flags are taken: 0xFF gives 0x1F, which joins the 0x100
    // already present to make 0x11F.
    EXPECT_EQ(activity.hints, 0x11Fu);
    EXPECT_TRUE(activity.standing);
    EXPECT_DOUBLE_EQ(activity.startTime, 1234);
    EXPECT_EQ(activity.workoutDetectionType, 61);
    EXPECT_DOUBLE_EQ(activity.workoutDetectionTime, 99);
    EXPECT_EQ(activity.exitC, 5);
    EXPECT_EQ(activity.vehicularConfidence, 7);
    EXPECT_EQ(int(activity.mountedState), 2);
    EXPECT_FLOAT_EQ(activity.ssLikelihoodSum, 0.5f);
    EXPECT_EQ(activity.tilt, QJMotionActivity{}.tilt);
    EXPECT_EQ(activity.exitTime, QJMotionActivity{}.exitTime);
    // Confidences 2 and 3 both convert to high, and only 3 sets the flag. Reusing the same
    // activity also shows that a flag set earlier is cleared.
    record.confidence = 2;
    QJMotionStateUtils::toMotionActivity(activity, record);
    EXPECT_EQ(activity.confidence, QJMotionActivity::kConfidenceHigh);
    EXPECT_FALSE(activity.flag);
}

// The second argument is the derived speed, and a negative speed counts as none. The result is 1
// for a GPS location with its own speed, 2 for a Wi-Fi location with a derived one, and 0
// otherwise in these cases.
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
    // Types 25 and 26 collapse to 0, while their neighbour 24 passes through unchanged and marks
    // the lower edge.
    EXPECT_EQ(QJMotionActivityCollapseType(25), 0);
    EXPECT_EQ(QJMotionActivityCollapseType(26), 0);
    EXPECT_EQ(QJMotionActivityCollapseType(24), 24);
}

} // namespace
