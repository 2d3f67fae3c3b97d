// The heat threads' duty cycle, passes and sleep, and two real threads with a tiny load, stopped by the
// test.
#include "Shared/Motion/DeviceMotion/QJSensorTemperatureController.h"

#include "Platform/Process/PVCPUUsageMonitor.h"
#include "Shared/Motion/DeviceMotion/Tests/QJEventually.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(SensorTemperatureControllerTest, DutyCyclePassesAndSleep) {
    struct Case {
        float load;
        float duty;
        uint32_t passes;
        int64_t sleepForOneMillisecond;
    };
    // Loads below 0.01 and NaN end at the 0.01 floor, and loads above 1 at 1. One millisecond of
    // work at duty 0.01 needs 0.001 x (1 / 0.01 - 1) = 0.099 s of sleep, at 0.5 an equal
    // millisecond, and at 1 none.
    for (const Case& c :
         {Case{0, 0.01f, 100, 99000}, Case{0.005f, 0.01f, 100, 99000}, Case{0.5f, 0.5f, 5000, 1000},
          Case{1.0f, 1.0f, 10000, 0}, Case{1.5f, 1.0f, 10000, 0}, Case{NAN, 0.01f, 100, 99000}}) {
        SCOPED_TRACE(c.load);
        const float duty = QJSensorTemperatureController::dutyCycle(c.load);
        EXPECT_EQ(duty, c.duty);
        EXPECT_EQ(QJSensorTemperatureController::passes(duty, 10000), c.passes);
        // One microsecond of slack, because 0.01f is not exactly 0.01.
        EXPECT_NEAR(double(QJSensorTemperatureController::sleepMicroseconds(0.001, duty)),
                    double(c.sleepForOneMillisecond), 1.0);
    }
}

// A pass sums the products of count float pairs (2 x count floats), whatever it is carried.
TEST(SensorTemperatureControllerTest, LoadKernelSumsTheProductsOfItsPairs) {
    const float first[6] = {1, 2, 3, 4, 5, 6};
    const float second[6] = {0.5f, 0.25f, 2, 1, 10, 100};
    struct Case {
        size_t count;
        float carried;
        float sum;
    };
    // The pairs add 1 x 0.5 + 2 x 0.25 = 1, then 3 x 2 + 4 x 1 = 10, then 5 x 10 + 6 x 100 = 650,
    // which gives 1, 11 and 661. The carried value differs in each case and must not reach the
    // sum.
    for (const Case& c : {Case{0, 7, 0}, Case{1, 0, 1}, Case{2, 99, 11}, Case{3, -1, 661}}) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(QJSensorTemperatureController::loadKernel(first, second, c.count, c.carried), c.sum);
    }
}

TEST(SensorTemperatureControllerTest, TwoThreadsRunUntilTheControllerGoes) {
    // The count is shared by the whole process, so the test compares with this baseline and not
    // with zero.
    const int before = QJSensorTemperatureController::liveThreadStates();
    {
        QJSensorTemperatureController controller(4); // a few passes a cycle: the test stays light
        EXPECT_TRUE(PVCPUUsageMonitor::isDisabled());
        EXPECT_EQ(QJSensorTemperatureController::liveThreadStates(), before + 2);
        controller.setLoad(0.5f);
        const uint64_t cycles = QJSensorTemperatureController::cyclesRun();
        EXPECT_TRUE(
            qjtest::eventually([&] { return QJSensorTemperatureController::cyclesRun() >= cycles + 6; }));
    }
    // Checked without waiting: the monitor must be enabled again by the time the destructor
    // returns. The threads finish in their own time, so their count is polled.
    EXPECT_FALSE(PVCPUUsageMonitor::isDisabled());
    EXPECT_TRUE(qjtest::eventually([&] {
        return QJSensorTemperatureController::liveThreadStates() == before;
    })) << "each thread ends after its cycle and frees its state";
}

} // namespace
