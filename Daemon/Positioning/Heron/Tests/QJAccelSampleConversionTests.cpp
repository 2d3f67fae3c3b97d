// The accelerometer sample's log message: metres per second squared with the sign turned, the time on
// the three clocks, and the refused inputs.
#include "Daemon/Positioning/Heron/QJAccelSampleConversion.h"
#include "Daemon/Positioning/Heron/QJPPrivateData.pb.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <limits>

namespace PD = QJP::LogEntry::PrivateData;

TEST(AccelSampleConversionTest, SampleBecomesMetresPerSecondSquaredWithItsTime) {
    pvtest::VirtualClockScope clock;
    QJAccelerometer::Sample sample;
    sample.timestamp = 1.0; // the monotonic clock starts at 1 s on the virtual clock
    sample.acceleration.x = 1, sample.acceleration.y = -0.5f, sample.acceleration.z = 0;
    PD::AccelSample message;
    ConvertQJAccelerometerSampleToProtobuf(sample, &message);
    EXPECT_EQ(message.x_mps2(), -9.80665f);
    EXPECT_EQ(message.y_mps2(), 4.903325f);
    EXPECT_TRUE(message.has_x_mps2() && message.has_y_mps2() && message.has_z_mps2());
    ASSERT_TRUE(message.has_applicable_time());
    EXPECT_EQ(message.applicable_time().monotonicseconds(), 1.0);
    EXPECT_NEAR(message.applicable_time().absolutetime(), clock.absoluteTime(), 1e-6);
    EXPECT_GE(message.applicable_time().continuousseconds(), 1.0);
    ConvertQJAccelerometerSampleToProtobuf(sample, nullptr); // logged, nothing else
}

TEST(AccelSampleConversionTest, NegativeOrInfiniteTimesAreRefused) {
    for (double t :
         {-1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        PD::TimeStamp stamp;
        EXPECT_FALSE(ConvertMachAbsoluteTimeToProtobuf(t, &stamp));
        EXPECT_FALSE(stamp.has_monotonicseconds());
    }
}
