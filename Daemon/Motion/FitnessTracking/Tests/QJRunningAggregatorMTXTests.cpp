// The running aggregator on the main silo and the virtual clock: the 600 s run in the 750 s window,
// records that empty it (in a session, GPS odometer distance), the gap after the last running record,
// the query clearing the flag, and no step-count client off a watch's companion.
#include "Daemon/Motion/FitnessTracking/QJRunningAggregatorMTX.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

namespace {

class RunningAggregator : public ::testing::Test {
protected:
    void SetUp() override {
        fAggregator->setSilo(QJSilo::main());
        fAggregator->setVendor(QJServiceVendor::create());
        fAggregator->setValid(true);
        fAggregator->beginService();
    }
    void TearDown() override {
        fAggregator->endService();
        pvtest::drain();
    }
    // A record received at its start time, after advancing the clock by `after` seconds.
    void record(double after, double cadence, bool odometerDistance = false) {
        clock.advance(after);
        QJStepCountEntry e;
        e.startTime = PVAbsoluteTimeGetCurrent();
        e.currentCadence = cadence;
        e.isOdometerDistance = odometerDistance;
        fAggregator->onStepNotification(QJStepCountNotifier_Type::kNotificationStepCountEntry, e);
    }
    // The window keeps its records after a query; a quiet record 751 s later leaves only itself.
    void quiet() { record(751, 0); }
    // How many records 60 s apart at the cadence it takes to set the flag (0: never within 20).
    int recordsUntilRun(double cadence) {
        for (int i = 1; i <= 20; ++i) {
            record(60, cadence);
            if (fAggregator->syncgetCompanionOnlyNoGPSRun())
                return i;
        }
        return 0;
    }

    pvtest::VirtualClockScope clock;
    std::shared_ptr<QJRunningAggregatorMTX> fAggregator = std::make_shared<QJRunningAggregatorMTX>();
};

TEST_F(RunningAggregator, TenMinutesAtRunningCadenceSetTheFlagOnce) {
    EXPECT_FALSE(fAggregator->hasStepCountClient());           // not a watch's companion: idle
    EXPECT_EQ(recordsUntilRun(2.5), 11);                       // ten gaps of 60 s
    EXPECT_FALSE(fAggregator->syncgetCompanionOnlyNoGPSRun()); // the query cleared it
    quiet();
    EXPECT_EQ(recordsUntilRun(2.3), 0);
}

TEST_F(RunningAggregator, SessionsAndGpsDistanceEmptyTheWindow) {
    for (int i = 0; i < 8; ++i)
        record(60, 2.5);
    fAggregator->updateSession(1);
    record(60, 2.5);
    EXPECT_EQ(fAggregator->windowSize(), 0u);
    fAggregator->updateSession(0);
    EXPECT_EQ(recordsUntilRun(2.5), 11); // counting starts again

    quiet();
    for (int i = 0; i < 8; ++i)
        record(60, 2.5);
    record(60, 2.5, true);
    EXPECT_EQ(fAggregator->windowSize(), 0u);
    EXPECT_EQ(recordsUntilRun(2.5), 11);
}

TEST_F(RunningAggregator, TheGapAfterARunningRecordCounts) {
    record(0, 2.5);
    record(600, 0);
    EXPECT_TRUE(fAggregator->syncgetCompanionOnlyNoGPSRun());
    // Records older than 750 s leave the window.
    quiet();
    EXPECT_EQ(fAggregator->windowSize(), 1u);
}

} // namespace
