// A motion-sensor log as a sensor trace: accelerometer and gyroscope records in time order, records
// that go back dropped, other records ignored, and a file that is no log refused.
#include "Shared/Motion/Msl/SensorTrace/JXMslSensorTrace.h"

#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Motion/Msl/JXMslAccelAccessory.h"
#include "Shared/Motion/Msl/JXMslGyroMagnetometer.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslWriter.h"

#include <gtest/gtest.h>

namespace {

// Leaves y without a value, so the trace has to show the initial 0 between x and the fixed z of
// -1.
void writeAccel(JXMsl::Writer& writer, double t, float x) {
    JXMsl::Item item;
    JXMsl::Accel* a = item.mutableAccel();
    a->timestamp = t, a->has.timestamp = 1;
    a->x = x, a->has.x = 1;
    a->z = -1, a->has.z = 1;
    writer.write(item);
}

void writeGyro(JXMsl::Writer& writer, double t, float y, uint32_t subType) {
    JXMsl::Item item;
    JXMsl::Gyro* g = item.mutableGyro();
    g->timestamp = t, g->has.timestamp = 1;
    g->y = y, g->has.y = 1;
    g->subType = subType, g->has.subType = 1;
    writer.write(item);
}

} // namespace

TEST(JXMslSensorTraceTests, AccelerometerAndGyroRecordsBecomeTheTrace) {
    pvtest::TemporaryRoot root;
    const std::string path = root.path("motion.msl");
    {
        JXMsl::Writer writer;
        ASSERT_TRUE(writer.open(path.c_str(), 4));
        writeAccel(writer, 100.0, 0.5f);
        writeGyro(writer, 100.005, 12.5f, 0x50300);
        // An item with neither an accel nor a gyro record adds no sample, which is why five
        // written items give three samples.
        JXMsl::Item other;
        other.mutableGyroDt()->dt = 0.01f, other.mutableGyroDt()->has.dt = 1;
        writer.write(other);
        writeAccel(writer, 99.0, 9); // back in time: dropped
        // Measured against the last kept record at 100.005, not the dropped one at 99.0, and its
        // offset counts from the first: 100.01 - 100.0 = 0.01.
        writeAccel(writer, 100.01, 0.25f);
        writer.close();
    }
    pvsim::HID::Trace trace;
    std::string error;
    ASSERT_TRUE(JXMsl::sensorTraceFromFile(path, trace, error)) << error;
    ASSERT_EQ(trace.sensors.size(), 2u);
    EXPECT_EQ(trace.sensors[1].usage, 9u);
    ASSERT_EQ(trace.samples.size(), 3u);
    EXPECT_EQ(trace.samples[0].offset, 0);
    EXPECT_EQ(trace.samples[0].values, (std::vector<double>{0.5, 0, -1}));
    EXPECT_EQ(trace.samples[1].sensor, 1u);
    // Compared with a tolerance because 100.005 has no exact binary form; the first offset is a
    // value minus itself, so it is exactly 0.
    EXPECT_NEAR(trace.samples[1].offset, 0.005, 1e-9);
    EXPECT_EQ(trace.samples[1].values, (std::vector<double>{0, 12.5, 0, 0, 0x50300}));
    EXPECT_NEAR(trace.samples[2].offset, 0.01, 1e-9);
    // The trace's text form reads back whole.
    EXPECT_TRUE(pvsim::HID::parseTrace(pvsim::HID::formatTrace(trace)).ok());

    // The successful call above left error empty, so the text found afterwards must come from this
    // refusal. The trace keeps its earlier samples, since a failed open returns before assigning
    // it.
    root.writeFile("not.msl", "plain text");
    EXPECT_FALSE(JXMsl::sensorTraceFromFile(root.path("not.msl"), trace, error));
    EXPECT_FALSE(error.empty());
}
