// The QMI watchdog on the virtual clock: each timer's expiry dumps the baseband's logs through the
// telephony service and writes a stack snapshot, at most once every 600 s; the silence timer dumps once
// per start; cancels of idle timers say nothing; a destroyed watchdog runs nothing.
#include "Daemon/Positioning/GPS/Zephyr/QJQmiDiag.h"

#include "Daemon/Core/Diagnostics/QJWriteStackshot.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

std::atomic<int> gStackshots{0};
int countStackshot(const char*, uint64_t) {
    ++gStackshots;
    return 1;
}

class QJQmiDiagTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        pvsim::Telephony::reset();
        QJPlatformInfo::resetCachesForTesting(52);
        QJCommonSetRunLoop(PVRunLoop::main());
        QJTelephonyServiceAdapter::registerServiceClass();
        QJSetCrashSupportForTesting(&countStackshot, nullptr);
        gStackshots = 0;
        vendor = QJServiceVendor::create();
        universe = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("QmiDiagTestSilo"), vendor);
        // The telephony service exists before the first dump, as in the daemon.
        vendor->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService")
            ->syncgetIsRegisteredOnCell();
        pvtest::drain();
        pvsim::Telephony::clearJournal();
        diag = QJQmiDiag::create(universe);
    }
    void TearDown() override {
        diag.reset();
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        QJSetCrashSupportForTesting(nullptr, nullptr);
        QJPlatformInfo::resetCachesForTesting();
    }
    size_t dumps() const {
        size_t n = 0;
        for (auto& call : pvsim::Telephony::journal())
            n += call.name == "DumpBasebandState";
        return n;
    }

    std::shared_ptr<QJServiceVendor> vendor;
    std::shared_ptr<QJIntersiloUniverse> universe;
    std::shared_ptr<QJQmiDiag> diag;
};

TEST_F(QJQmiDiagTests, ExpiriesDumpAtMostOnceEvery600Seconds) {
    struct Case {
        const char* name;
        double gap; // seconds between the two expiries of the processing timer
        size_t dumps;
        size_t tooFrequent;
    };
    const Case cases[] = {{"599 s apart", 599, 1, 1}, {"601 s apart", 601, 2, 0}};
    for (const auto& c : cases) {
        diag = QJQmiDiag::create(universe); // a fresh throttle: the first expiry always dumps
        pvsim::Telephony::clearJournal();
        gStackshots = 0;
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        diag->startProcessPds();
        clock.advance(1.0);
        EXPECT_EQ(dumps(), 1u) << c.name;
        clock.advance(c.gap - 1.0);
        diag->startProcessPds();
        clock.advance(1.0);
        EXPECT_EQ(dumps(), c.dumps) << c.name;
        EXPECT_EQ(size_t(gStackshots), c.dumps) << c.name;
        EXPECT_EQ(log.count("#qmidiag,error,dumping logs with reason,#qmidiag,error,reason,"
                            "com.veltrix.vantaged.processPds,started,"),
                  2u)
            << c.name;
        EXPECT_EQ(log.count("#qmidiag,error,dumpingToFrequent,last,"), c.tooFrequent) << c.name;
    }
    auto journal = pvsim::Telephony::journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_NE(journal.back().text.find(",delay,1 seconds"), std::string::npos) << journal.back().text;
}

TEST_F(QJQmiDiagTests, SilenceDumpsOncePerStartAndStartingProcessingRestartsOnlyARunningSilence) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    diag->startProcessPds(); // silence not running: only the processing timer starts
    diag->stopProcessPds();
    pvtest::drain();
    EXPECT_EQ(log.count("#qmidiag,update,"), 0u);
    EXPECT_EQ(log.count("#qmidiag,start,com.veltrix.vantaged.processPds"), 1u);

    diag->startQmiSilence();
    clock.advance(9.0);
    diag->startProcessPds(); // pushes the silence on by its time-out
    diag->stopProcessPds();
    clock.advance(9.0);
    EXPECT_EQ(log.count("#qmidiag,update,com.veltrix.vantaged.qmiSilence"), 1u);
    EXPECT_EQ(dumps(), 0u);
    clock.advance(1.5);
    EXPECT_EQ(dumps(), 1u);
    EXPECT_EQ(log.count("error,reason,com.veltrix.vantaged.qmiSilence"), 1u);
    // Expired and not restarted: no second report of the same silence.
    clock.advance(30);
    EXPECT_EQ(log.count("error,reason,com.veltrix.vantaged.qmiSilence"), 1u);
    // An expired silence stays active, so a processing start re-arms it; its second expiry, with no start
    // or stop of the silence between, is not reported again, even past the dump throttle.
    clock.advance(600);
    diag->startProcessPds();
    diag->stopProcessPds();
    clock.advance(10.5);
    EXPECT_EQ(log.count("#qmidiag,update,com.veltrix.vantaged.qmiSilence"), 2u);
    EXPECT_EQ(log.count("error,reason,com.veltrix.vantaged.qmiSilence"), 1u);
    EXPECT_EQ(dumps(), 1u);
    // A new start reports the next silence (the last dump is over 600 s old, so it dumps).
    diag->startQmiSilence();
    clock.advance(10.5);
    EXPECT_EQ(log.count("error,reason,com.veltrix.vantaged.qmiSilence"), 2u);
    EXPECT_EQ(dumps(), 2u);
    EXPECT_EQ(log.count("dumpingToFrequent"), 0u);
}

TEST_F(QJQmiDiagTests, CancelsOfIdleTimersSayNothingAndCancelsAfterAnExpiryRecordTheDelay) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    diag->stopPrepareToSleep();
    diag->stopQmiSilence();
    pvtest::drain();
    EXPECT_EQ(log.count("#qmidiag,cancel"), 0u);
    EXPECT_EQ(log.count("maxDelay"), 0u);

    diag->startPrepareToSleep();
    clock.advance(12);
    EXPECT_EQ(dumps(), 1u);
    diag->stopPrepareToSleep();
    pvtest::drain();
    EXPECT_EQ(log.count("#qmidiag,cancel,com.veltrix.vantaged.prepareToSleep"), 1u);
    EXPECT_EQ(log.count("#qmidiag,maxDelay,reason,com.veltrix.vantaged.prepareToSleep,delay,12.00 seconds"),
              1u);
}

TEST_F(QJQmiDiagTests, ADestroyedWatchdogRunsNeitherItsTimersNorItsPostedWork) {
    diag->startProcessPds();
    diag->startPrepareToSleep();
    pvtest::drain();
    diag->startQmiSilence(); // posted, not yet run
    diag.reset();
    clock.advance(20);
    EXPECT_EQ(dumps(), 0u);
    EXPECT_EQ(gStackshots, 0);
}

TEST(QJQmiDiagDeathTests, ATimerWithoutATimeOutIsABrokenInvariant) {
    auto queue = PVDispatchQueue::createSerial("qmidiag.death");
    EXPECT_DEATH(QJQmiDiag::DiagTimer("t", 0, queue, nullptr), "assertion failure in DiagTimer");
    EXPECT_DEATH(QJQmiDiag::DiagTimer("", 5, queue, nullptr), "assertion failure in DiagTimer");
}

} // namespace
