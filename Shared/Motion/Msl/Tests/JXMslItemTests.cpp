// The log item: its encoding, merging decode and text order.
#include "Shared/Motion/Msl/JXMslAccelAccessory.h"
#include "Shared/Motion/Msl/JXMslFitnessStatus.h"
#include "Shared/Motion/Msl/JXMslGyroMagnetometer.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslMotionState.h"
#include "Shared/Motion/Msl/JXMslWorkoutRecorder.h"
#include "Shared/Motion/Msl/Tests/JXMslTestSupport.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace jx_msl_item_tests {

using namespace JXMsl;
using jxmsltest::fromHex;
using jxmsltest::hexOf;

TEST(JXMslItemTests, Encoding) {
    Item item;
    EXPECT_EQ(hexOf(item), "");
    item.cftime = 1.0, item.has.cftime = 1;
    EXPECT_EQ(hexOf(item), "09 00 00 00 00 00 00 f0 3f");
    item.mutableAccel();
    EXPECT_EQ(hexOf(item), "09 00 00 00 00 00 00 f0 3f ca 3e 00");
    // Sub-messages follow in ascending tag order whatever order they were made in.
    item.mutableAccessoryAccel();
    item.mutableDoubleTap();
    EXPECT_EQ(hexOf(item), "09 00 00 00 00 00 00 f0 3f 82 01 00 ca 3e 00 e2 80 01 00");
}

TEST(JXMslItemTests, DecodingMergesSkipsAndFails) {
    Item item;
    item.mutableGyro()->x = 1, item.gyro->has.x = 1;
    // An accel and an unknown tag 12 varint: the gyro stays, the unknown field is skipped.
    std::vector<uint8_t> bytes = fromHex("60 07 ca 3e 05 15 00 00 80 3f");
    ASSERT_TRUE(item.decode(bytes.data(), bytes.size()));
    ASSERT_TRUE(item.gyro && item.accel);
    EXPECT_EQ(item.accel->x, 1.0f);
    EXPECT_EQ(item.gyro->x, 1.0f);

    // A cut sub-message fails; what came before it stays.
    Item cut;
    bytes = fromHex("09 00 00 00 00 00 00 f0 3f d2 3e 05 15 00");
    EXPECT_FALSE(cut.decode(bytes.data(), bytes.size()));
    EXPECT_TRUE(cut.has.cftime);
    // A cftime cut short stays marked present with its old value.
    Item shortTime;
    bytes = fromHex("09 00 00");
    EXPECT_FALSE(shortTime.decode(bytes.data(), bytes.size()));
    EXPECT_TRUE(shortTime.has.cftime);
    EXPECT_EQ(shortTime.cftime, 0.0);

    // The accessor makes once.
    Item m;
    EXPECT_EQ(m.mutableAccel(), m.mutableAccel());
    // A repeated sub-message field replaces the first.
    bytes = fromHex("ca 3e 05 15 00 00 80 3f ca 3e 05 1d 00 00 00 40");
    ASSERT_TRUE(m.decode(bytes.data(), bytes.size()));
    EXPECT_FALSE(m.accel->has.x);
    EXPECT_TRUE(m.accel->has.y);
}

TEST(JXMslItemTests, TextOrderAndRecordsMovedIn) {
    Item item;
    item.mutableBasebandSpeed();
    item.mutableBTConnection();
    item.mutableWorkoutRecorderWorkoutEvent();
    item.mutableAccel();
    item.cftime = 2, item.has.cftime = 1;
    auto tap = std::make_unique<TapAccept>();
    tap->peakMagnitude = 1.5, tap->has.peakMagnitude = 1;
    item.setTapAccept(std::move(tap));
    EXPECT_EQ(item.text("item"), "item {\n"
                                 "  accel {\n  }\n"
                                 "  bTConnection {\n  }\n"
                                 "  basebandSpeed {\n  }\n"
                                 "  cftime: 2\n"
                                 "  tapAccept {\n    peakMagnitude: 1.5\n  }\n"
                                 "  workoutRecorderWorkoutEvent {\n  }\n"
                                 "}\n");
}


// Each workout-recording record rides in an item field of its own, so a reader tells it from the same
// kind of record of the other loggers: the field numbers are the file format. A wrapper holding a default
// super is "0a 00" inside its field; the health-store values have no super.
TEST(JXMslItemTests, WorkoutRecorderRecordsHaveFieldsOfTheirOwn) {
    struct Case {
        const char* name;
        void (*make)(Item&);
        bool (*present)(const Item&);
        const char* key;
    };
    const Case cases[] = {
        {"accel", [](Item& i) { i.mutableWorkoutRecorderAccel()->mutableSuper(); },
         [](const Item& i) { return bool(i.workoutRecorderAccel && i.workoutRecorderAccel->super); }, "9a 01"},
        {"bodyMetrics", [](Item& i) { i.mutableWorkoutRecorderBodyMetrics()->mutableSuper(); },
         [](const Item& i) { return bool(i.workoutRecorderBodyMetrics && i.workoutRecorderBodyMetrics->super); },
         "a2 01"},
        {"elevation", [](Item& i) { i.mutableWorkoutRecorderElevation()->mutableSuper(); },
         [](const Item& i) { return bool(i.workoutRecorderElevation && i.workoutRecorderElevation->super); },
         "aa 01"},
        {"heartRate", [](Item& i) { i.mutableWorkoutRecorderHeartRate()->mutableSuper(); },
         [](const Item& i) { return bool(i.workoutRecorderHeartRate && i.workoutRecorderHeartRate->super); },
         "b2 01"},
        {"rotationRate", [](Item& i) { i.mutableWorkoutRecorderRotationRate()->mutableSuper(); },
         [](const Item& i) {
             return bool(i.workoutRecorderRotationRate && i.workoutRecorderRotationRate->super);
         },
         "ba 01"},
        {"odometer", [](Item& i) { i.mutableWorkoutRecorderOdometer()->mutableSuper(); },
         [](const Item& i) { return bool(i.workoutRecorderOdometer && i.workoutRecorderOdometer->super); },
         "c2 01"},
        {"workoutEvent", [](Item& i) { i.mutableWorkoutRecorderWorkoutEvent()->mutableSuper(); },
         [](const Item& i) {
             return bool(i.workoutRecorderWorkoutEvent && i.workoutRecorderWorkoutEvent->super);
         },
         "ca 01"},
        {"watchOrientation", [](Item& i) { i.mutableWorkoutRecorderWatchOrientationSettings()->mutableSuper(); },
         [](const Item& i) {
             return bool(i.workoutRecorderWatchOrientationSettings &&
                         i.workoutRecorderWatchOrientationSettings->super);
         },
         "9a 02"},
        {"wifiScanResults", [](Item& i) { i.mutableWorkoutRecorderWifiScanResults()->mutableSuper(); },
         [](const Item& i) {
             return bool(i.workoutRecorderWifiScanResults && i.workoutRecorderWifiScanResults->super);
         },
         "f2 02"},
        {"pressure", [](Item& i) { i.mutableWorkoutRecorderPressure()->mutableSuper(); },
         [](const Item& i) { return bool(i.workoutRecorderPressure && i.workoutRecorderPressure->super); },
         "fa 02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Item item;
        c.make(item);
        const std::string hex = hexOf(item);
        EXPECT_EQ(hex, std::string(c.key) + " 02 0a 00");
        Item back;
        const std::vector<uint8_t> bytes = fromHex(hex);
        ASSERT_TRUE(back.decode(bytes.data(), bytes.size()));
        EXPECT_TRUE(c.present(back));
        EXPECT_EQ(hexOf(back), hex);
        // The plain records stay absent: only the item field tells the kinds apart.
        EXPECT_FALSE(back.accel || back.pressure || back.rotationRate || back.workoutEvent);
    }

    Item vitara;
    vitara.mutableWorkoutRecorderVitaraInfo();
    EXPECT_EQ(hexOf(vitara), "82 02 00");

    // A complete accelerometer sample nests twice: the item's field 19, then super.
    Item accel;
    Accel* a = accel.mutableWorkoutRecorderAccel()->mutableSuper();
    a->timestamp = 1, a->has.timestamp = 1;
    a->x = 1, a->has.x = 1, a->y = 2, a->has.y = 1, a->z = 3, a->has.z = 1;
    const std::string inner = hexOf(*a);
    EXPECT_EQ(hexOf(accel), "9a 01 1a 0a 18 " + inner);
}

}  // namespace jx_msl_item_tests
