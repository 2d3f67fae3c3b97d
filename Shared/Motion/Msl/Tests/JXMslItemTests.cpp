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

}  // namespace jx_msl_item_tests
