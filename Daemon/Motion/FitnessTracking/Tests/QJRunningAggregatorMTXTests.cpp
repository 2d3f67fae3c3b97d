// The running aggregator on the main silo and the virtual clock: the 600 s run in the 750 s window,
// records that empty it (in a session, GPS odometer distance), the gap after the last running record,
// the query clearing the flag, and no step-count client off a watch's companion.
#include "Daemon/Motion/FitnessTracking/QJRunningAggregatorMTX.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Motion/Utilities/Tests/QJSimulatedSPU.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifier.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifierAdapter.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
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

// On a watch's companion, beside the real step-count notifier that the vendor starts when the
// aggregator's client registers: the records it publishes reach the aggregator with their cadence.
class RunningAggregatorOnACompanion : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        pvtest::writeDeviceProfile(
            fRoot, PVDictionary::create({{"Answers", PVDictionary::create({{"watch-companion", PVBoolean::trueValue()}})}}));
        fSPU = std::make_unique<QJSimulatedSPU>();
        QJStepCountNotifierAdapter::registerServiceClass();
        fVendor = QJServiceVendor::create();
        fAggregator->setSilo(QJSilo::main());
        fAggregator->setVendor(fVendor);
        fAggregator->setValid(true);
        fAggregator->beginService();
        pvtest::drain();
        fSteps = std::dynamic_pointer_cast<QJStepCountNotifierAdapter>(
            fVendor->getServiceWithName(QJStepCountNotifier_Type::kServiceName));
    }
    void TearDown() override {
        fAggregator->endService();
        fSteps.reset();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        fSPU.reset();
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting();
        SqliteTest::TearDown();
    }
    // The step-count notifier takes one record at the current time, after `after` seconds.
    void steps(double after, double cadence) {
        clock.advance(after);
        auto batch = std::make_shared<std::vector<QJStepCountEntry>>(1);
        QJStepCountEntry& e = batch->front();
        e.timestamp = e.startTime = PVAbsoluteTimeGetCurrent();
        e.firstStepTime = e.startTime - after;
        e.count = fCount += uint32_t(cadence * after);
        e.currentCadence = cadence;
        QJStepCountNotifierAdapter::getSilo()->sync([&] { fSteps->adaptee()->update(batch); });
        pvtest::drain();
    }

    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot fRoot;
    std::unique_ptr<QJSimulatedSPU> fSPU;
    std::shared_ptr<QJServiceVendor> fVendor;
    std::shared_ptr<QJStepCountNotifierAdapter> fSteps;
    std::shared_ptr<QJRunningAggregatorMTX> fAggregator = std::make_shared<QJRunningAggregatorMTX>();
    uint32_t fCount = 0;
};

TEST_F(RunningAggregatorOnACompanion, TenMinutesOfRunningRecordsFromTheStepCountNotifierSetTheFlag) {
    ASSERT_TRUE(QJPlatformInfo::isWatchCompanion());
    ASSERT_TRUE(fAggregator->hasStepCountClient());
    ASSERT_NE(fSteps, nullptr);
    for (int i = 0; i < 11; ++i)
        steps(60, 2.5);
    EXPECT_GT(fAggregator->windowSize(), 0u);
    EXPECT_TRUE(fAggregator->syncgetCompanionOnlyNoGPSRun());
}

} // namespace
