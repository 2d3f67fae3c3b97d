// The sensor-recorder meta header: its bytes, two headers in a row, a short input, and the round trip.
#include "Daemon/Motion/SensorRecorder/QJSensorRecorderSensorMeta.h"

#include <gtest/gtest.h>

namespace {

using namespace QJSensorRecorderSensorMetaSerializer;

TEST(QJSensorRecorderSensorMeta, TheHeaderHasItsFixedBytes) {
    QJSensorRecorderSensorMeta meta;
    meta.dataSize = 1;
    meta.timestamp = 258;
    meta.startTime = 1.0;
    std::vector<uint8_t> out;
    serializeMeta(meta, out);
    const std::vector<uint8_t> want = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    EXPECT_EQ(out, want);
    serializeMeta(meta, out);
    EXPECT_EQ(out.size(), 40u);
}

TEST(QJSensorRecorderSensorMeta, ReadingGivesBackWhatWasWrittenAndRefusesShortInput) {
    QJSensorRecorderSensorMeta meta;
    meta.dataSize = 0xA1B2C3D4;
    meta.timestamp = 0x0102030405060708ull;
    meta.startTime = 623228400.25;
    std::vector<uint8_t> out;
    serializeMeta(meta, out);
    QJSensorRecorderSensorMeta back;
    ASSERT_TRUE(deserializeMeta(back, out.data(), out.size()));
    EXPECT_EQ(back.dataSize, meta.dataSize);
    EXPECT_EQ(back.timestamp, meta.timestamp);
    EXPECT_EQ(back.startTime, meta.startTime);
    QJSensorRecorderSensorMeta untouched;
    EXPECT_FALSE(deserializeMeta(untouched, out.data(), 19));
    EXPECT_EQ(untouched.dataSize, 0u);
}

} // namespace
