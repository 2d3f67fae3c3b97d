/*
 * Drives the watchdog with a virtual clock or with direct calls of checkNow(), against sample
 * service classes whose silos can be held busy. Most tests use a watchdog of their own from the
 * fixture and read its records and the captured log; a test handler collects the implicated
 * classes where the process must survive. The death tests leave that handler unset, so the real
 * chain runs in a child process whose exit status and stderr are matched. Two tests use the shared
 * watchdog and the shared vendor, which outlive each test, so these end the tracking they started.
 */
#include "Shared/Intersilo/Heartbeat/QJServiceVendorHeartbeat.h"

#include "Daemon/Core/Diagnostics/QJWriteStackshot.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloServiceMock.h"
#include "Shared/Logging/Legacy/QJDaemonLegacyLogging.h"
#include "Shared/Logging/Legacy/QJLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Configuration = QJServiceVendorHeartbeat::Configuration;

// Service classes of the tests: only their class-level operations matter here.
template <int N> struct SiloOf {
    // One silo for each N, made on first use and kept for the whole process. Classes with the same
    // N therefore share a silo.
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("HeartbeatSample" + std::to_string(N) + "Silo");
        return sSilo;
    }
};

// The class uses the real becameFatallyBlocked, so without a test handler a blocked sample goes
// through the same chain as a real service.
template <int N> QJIntersiloServiceClass sampleClass(std::string name) {
    QJIntersiloServiceClass c;
    c.name = std::move(name);
    c.isSupported = [] { return true; };
    c.getSilo = &SiloOf<N>::getSilo;
    c.performSyncOnSilo = [](const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); };
    c.becameFatallyBlocked = &QJIntersiloService::becameFatallyBlocked;
    return c;
}

// Holds a silo busy until released.
class Blocker {
public:
    // The block holds a copy of the shared future and no reference to the Blocker. Everything
    // queued on the silo after it, pings included, waits until release().
    explicit Blocker(const QJSiloRef& silo) {
        auto opened = fOpen.get_future().share();
        silo->async([opened] { opened.wait(); });
    }
    ~Blocker() { release(); }
    // A promise takes one value and a second set_value() throws, so the flag lets a test release
    // early and still run the destructor.
    void release() {
        if (!fReleased) {
            fReleased = true;
            fOpen.set_value();
        }
    }

private:
    std::promise<void> fOpen;
    bool fReleased = false;
};

// State 1 is the one that lets the watchdog run, so the interval alone decides here whether it is
// on.
Configuration on(double interval = 15) {
    Configuration c;
    c.checkInterval = interval;
    c.locationServicesState = 1;
    return c;
}

// These objects have static storage because the records keep their addresses, and the tests
// compare those addresses.
const QJIntersiloServiceClass kAlpha = sampleClass<1>("QJHeartbeatAlpha");
const QJIntersiloServiceClass kBeta = sampleClass<2>("QJHeartbeatBeta");
const QJIntersiloServiceClass kGamma = sampleClass<3>("QJHeartbeatGamma");
// Shares the silo of kAlpha through the template argument 1, which gives the tests two residents
// on one record.
const QJIntersiloServiceClass kAlphaNeighbour = sampleClass<1>("QJHeartbeatAlphaNeighbour");

class QJServiceVendorHeartbeatTests : public pvtest::VirtualClockTest {
protected:
    // Lets queued work finish while the log capture and the watchdog still exist; the fixture
    // destroys them after this.
    void TearDown() override { pvtest::drain(); }
    // Captures from debug level, since the messages about resuming, suspending, starting and
    // ending are debug lines.
    pvtest::LogCapture log{pvtest::LogFilter{}, kPVLogTypeDebug};
    QJServiceVendorHeartbeat watchdog;
};

} // namespace

TEST_F(QJServiceVendorHeartbeatTests, OffWhenTheIntervalIsNotPositiveOrLocationServicesAreOff) {
    struct Case {
        const char* name;
        double interval;
        int locationServices;
    };
    // The first three cases switch off through the interval with state 1, the last two through the
    // state with a valid interval. NaN is caught because it is not greater than 0.
    for (const auto& c : std::vector<Case>{{"zero", 0, 1},
                                           {"negative", -5, 1},
                                           {"NaN", std::nan(""), 1},
                                           {"location services off", 15, 0},
                                           {"unavailable", 15, 2}}) {
        SCOPED_TRACE(c.name);
        // A new watchdog for each case: "already disabled" is logged only when the previous
        // interval was 0 as well.
        QJServiceVendorHeartbeat off;
        log.clear();
        Configuration configuration = on(c.interval);
        configuration.locationServicesState = c.locationServices;
        off.applyConfiguration(configuration);
        EXPECT_TRUE(log.contains("Heartbeat tracking already disabled"));
        EXPECT_EQ(off.checkInterval(), 0);
        off.startTracking(kAlpha);
        // With a 15 s interval, 100 s would have brought six checks, so a count of 0 shows the
        // timer is not running.
        clock.advance(100);
        ASSERT_NE(off.recordForSilo(kAlpha.getSilo()), nullptr);
        EXPECT_EQ(off.recordForSilo(kAlpha.getSilo())->synCount.load(), 0) << "no pings sent";
    }
}

TEST_F(QJServiceVendorHeartbeatTests, ChecksComeOneIntervalAfterTheConfigurationAndThenEveryInterval) {
    watchdog.startTracking(kAlpha);
    watchdog.applyConfiguration(on(15));
    EXPECT_TRUE(log.contains("Heartbeat tracking resumed"));
    auto record = watchdog.recordForSilo(kAlpha.getSilo());
    ASSERT_NE(record, nullptr);
    // 14.9 s lies just short of the interval; the next 0.1 s completes it and brings exactly one
    // check.
    clock.advance(14.9);
    EXPECT_EQ(record->synCount.load(), 0);
    clock.advance(0.1);
    EXPECT_EQ(record->synCount.load(), 1);
    // Five more intervals after the first check make six pings.
    for (int i = 0; i < 5; ++i)
        clock.advance(15);
    EXPECT_EQ(record->synCount.load(), 6);
    EXPECT_EQ(record->ackCount.load(), 6) << "a silo that answers is never behind";
    EXPECT_FALSE(log.contains("#Warning Heartbeat underflow"));

    // The old interval is 15, so this takes the "already enabled" branch and must not resume the
    // timer a second time.
    watchdog.applyConfiguration(on(15));
    EXPECT_TRUE(log.contains("Heartbeat tracking already enabled"));
    Configuration off = on(0);
    watchdog.applyConfiguration(off);
    EXPECT_TRUE(log.contains("Heartbeat tracking suspended"));
    // Four intervals' worth of time; the count stays at 6 because the timer is suspended.
    clock.advance(60);
    EXPECT_EQ(record->synCount.load(), 6) << "suspended: no more checks";
}

TEST_F(QJServiceVendorHeartbeatTests, ASiloBlockedForEightChecksWarnsAndRecovers) {
    std::vector<QJIntersiloServiceClass::FatallyBlockedList> fatal;
    watchdog.setFatallyBlockedHandlerForTesting([&](const auto& classes) { fatal.push_back(classes); });
    watchdog.startTracking(kAlpha);
    pvtest::drain();
    auto record = watchdog.recordForSilo(kAlpha.getSilo());
    {
        Blocker blocker(kAlpha.getSilo());
        // The nine checks see deficits 0 to 8. Those of 0 and 1 are silent and 2 to 8 warn, hence
        // seven lines, with the line for deficit 2 at index 0.
        for (int i = 0; i < 9; ++i)
            watchdog.checkNow();
        std::vector<std::string> warnings;
        for (const auto& line : log.lines())
            if (line.find("#Warning Heartbeat underflow") != std::string::npos)
                warnings.push_back(line);
        ASSERT_EQ(warnings.size(), 7u) << "deficits 2 to 8";
        for (int deficit = 2; deficit <= 8; ++deficit)
            EXPECT_NE(warnings[deficit - 2].find("\"deficit\":" + std::to_string(deficit)),
                      std::string::npos);
        EXPECT_NE(warnings[0].find("HeartbeatSample1Silo"), std::string::npos);
        // The ninth check saw 8 and then sent its own ping, so 9 are now open. Only a tenth check
        // would find the silo fatally blocked.
        EXPECT_EQ(record->deficit(), 9);
    }
    // The end of the scope above released the silo, so the nine queued answers can run now.
    pvtest::drain();
    EXPECT_EQ(record->deficit(), 0) << "the queued pings are answered at once";
    watchdog.checkNow();
    EXPECT_TRUE(fatal.empty());
    EXPECT_FALSE(log.contains("going to crash now"));
}

TEST_F(QJServiceVendorHeartbeatTests, EveryBlockedSiloIsImplicatedSortedByNameThenVantaged) {
    std::vector<QJIntersiloServiceClass::FatallyBlockedList> fatal;
    watchdog.setFatallyBlockedHandlerForTesting([&](const auto& classes) { fatal.push_back(classes); });
    // Tracked in reverse order of name, so the sorted result below cannot come from the order of
    // the calls.
    watchdog.startTracking(kGamma);
    watchdog.startTracking(kBeta);
    watchdog.startTracking(kAlpha);
    pvtest::drain();
    {
        // Beta stays free and answers its pings, so it must be absent from the list.
        Blocker gamma(kGamma.getSilo()), alpha(kAlpha.getSilo());
        // The tenth check is the first to see 9 unanswered pings, which gives exactly one call of
        // the handler. As the handler returns, an eleventh check would call it again.
        for (int i = 0; i < 10; ++i)
            watchdog.checkNow();
    }
    pvtest::drain();
    ASSERT_EQ(fatal.size(), 1u);
    std::vector<std::string> names;
    for (const auto* c : fatal[0])
        names.push_back(c->name);
    EXPECT_EQ(names, (std::vector<std::string>{"QJHeartbeatAlpha", "QJHeartbeatGamma", "_Vantaged"}));
    EXPECT_EQ(fatal[0].back(), QJIntersiloServiceRegistry::find(QJIntersiloPlaceholderServices::kVantaged))
        << "the chain ends in the runtime's own placeholder";
    EXPECT_EQ(log.count("#Warning Heartbeat underflow; going to crash now!"), 2u);
}

TEST_F(QJServiceVendorHeartbeatTests, ServicesOnOneSiloShareARecord) {
    watchdog.startTracking(kAlpha);
    watchdog.startTracking(kAlphaNeighbour);
    watchdog.startTracking(kBeta);
    // Three classes but two silos. The read waits for the barriers queued by the calls above, so
    // no drain is needed.
    EXPECT_EQ(watchdog.trackedSiloCount(), 2u);
    EXPECT_EQ(watchdog.recordForSilo(kAlpha.getSilo())->svcClass, &kAlpha) << "the first class is named";
    watchdog.stopTracking(&kAlpha);
    // The class that started the record is gone, but its neighbour still counts as a resident.
    EXPECT_NE(watchdog.recordForSilo(kAlpha.getSilo()), nullptr);
    watchdog.stopTracking(&kAlphaNeighbour);
    watchdog.stopTracking(nullptr);
    EXPECT_EQ(watchdog.recordForSilo(kAlpha.getSilo()), nullptr);
    EXPECT_EQ(watchdog.trackedSiloCount(), 1u);
    EXPECT_TRUE(log.contains("Heartbeat tracking commenced"));
    EXPECT_TRUE(log.contains("Heartbeat tracking terminated"));
}

TEST_F(QJServiceVendorHeartbeatTests, ConfigurationComesFromTheDaemonSettings) {
    pvtest::TemporaryRoot root;
    auto settings = QJDaemonSettings::instance();
    settings->synchronize();
    Configuration defaults = QJServiceVendorHeartbeat::readConfiguration();
    EXPECT_EQ(defaults.checkInterval, 15.0);
    settings->set("QJServiceVendor.HeartbeatCheckInterval", PVNumber::createDouble(2.5));
    // The default is true on internal builds or with debug logging on; there a false result can
    // only come from this setting.
    settings->set("HeartAttackStackshot", PVTypeRef(PVBoolean::create(false)));
    Configuration read = QJServiceVendorHeartbeat::readConfiguration();
    EXPECT_EQ(read.checkInterval, 2.5);
    EXPECT_FALSE(read.stackshot);
    // Removes both overrides, since the settings object is not owned by this test.
    settings->clear("QJServiceVendor.HeartbeatCheckInterval", -1);
    settings->clear("HeartAttackStackshot", -1);
}

// The watchdog is installed once per process, on the daemon's vendor.
TEST_F(QJServiceVendorHeartbeatTests, TheVendorTellsTheSharedWatchdogWhatToTrack) {
    // Installing takes effect once per process, so this call does nothing if another test has
    // already made it.
    auto vendor = QJServiceVendor::sharedInstance();
    QJServiceVendorHeartbeat::installOnVendor(vendor);
    QJServiceVendorHeartbeat& shared = QJServiceVendorHeartbeat::shared();
    EXPECT_NE(shared.recordForSilo(QJSilo::main()), nullptr) << "the main silo is always watched";
    shared.startTracking(kGamma);
    EXPECT_NE(shared.recordForSilo(kGamma.getSilo()), nullptr);
    // Kgamma has a single resident on the shared watchdog, so one stop removes its record again.
    shared.stopTracking(&kGamma);
    EXPECT_EQ(shared.recordForSilo(kGamma.getSilo()), nullptr);
}

using QJServiceVendorHeartbeatDeathTests = QJServiceVendorHeartbeatTests;

TEST_F(QJServiceVendorHeartbeatDeathTests, AFatallyBlockedSiloEndsTheProcessWithStatus70) {
    // The block runs in a child process and the pattern is matched against its stderr. Since the
    // pattern starts with the stackshot line, it also checks that the snapshot comes before the
    // chain's message.
    EXPECT_EXIT(
        {
            PVLogAddStderrSink();
            QJSetCrashSupportForTesting(
                [](const char* message, uint64_t) {
                    // Stands in for the real snapshot and leaves a marker that the pattern can
                    // find.
                    fprintf(stderr, "stackshot %s\n", message);
                    return 1;
                },
                nullptr);
            Configuration configuration = on(15);
            configuration.stackshot = true;
            watchdog.applyConfiguration(configuration);
            watchdog.startTracking(kBeta);
            Blocker blocker(kBeta.getSilo());
            for (int i = 0; i < 10; ++i)
                watchdog.checkNow();
        },
        ::testing::ExitedWithCode(70),
        "stackshot HeartAttack(.|\n)*vantaged became fatally blocked. Implicated services: \\(\n    "
        "QJHeartbeatBeta,\n    _Vantaged\n\\)");
}

// A silo that hangs while it holds the legacy log (in the middle of a record of the log file, on a stalled
// disk) must not keep the watchdog from ending the process.
TEST_F(QJServiceVendorHeartbeatDeathTests, ASiloHungInsideTheLegacyLogStillEndsTheProcess) {
    // Ten checks make the silo fatal as before. If the chain blocked on the log, the alarm signal
    // would kill the child, and that does not count as an exit with status 70.
    EXPECT_EXIT(
        {
            alarm(10); // a chain that waited for the log would never end the process: fail, not hang
            PVLogAddStderrSink();
            QJLogInstallHooks();
            watchdog.applyConfiguration(on(15));
            watchdog.startTracking(kBeta);
            std::promise<void> holding;
            kBeta.getSilo()->async([&holding] {
                // Lives as long as the endless loop below, so the silo never gives the log back.
                QJ::Log::logfile_streambuf record;
                // Signalled after the record exists, so the checks cannot start before the silo
                // holds the log.
                holding.set_value();
                // pause() returns after a handled signal, so the loop keeps the silo stuck.
                for (;;)
                    pause();
            });
            holding.get_future().wait();
            for (int i = 0; i < 10; ++i)
                watchdog.checkNow();
        },
        ::testing::ExitedWithCode(70), "vantaged became fatally blocked. Implicated services");
}

TEST_F(QJServiceVendorHeartbeatDeathTests, ANegativeDeficitIsABrokenInvariant) {
    watchdog.startTracking(kBeta);
    auto record = watchdog.recordForSilo(kBeta.getSilo());
    ASSERT_NE(record, nullptr);
    // An answer without a ping gives 0 - 1 = -1, and the check must stop on it. This happens in
    // the child, so the record in the test process keeps its counts.
    EXPECT_DEATH(
        {
            PVLogAddStderrSink();
            record->ack();
            watchdog.checkNow();
        },
        "Deltafied deficit should be non-negative");
}

namespace {
// A service the vendor can make, on a silo of its own.
class WatchedService : public QJIntersiloServiceMock {
public:
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("HeartbeatWatchedSilo");
        return sSilo;
    }
};
} // namespace

TEST_F(QJServiceVendorHeartbeatTests, AServiceTheVendorMakesIsWatchedUntilItIsRetired) {
    auto vendor = QJServiceVendor::sharedInstance();
    QJServiceVendorHeartbeat::installOnVendor(vendor);
    QJServiceVendorHeartbeat& shared = QJServiceVendorHeartbeat::shared();
    // A retired name stays unavailable: each run of the test makes a name of its own.
    static int sRun = 0;
    const std::string name = "QJHeartbeatWatched" + std::to_string(++sRun);
    QJRegisterServiceClass<WatchedService>(name);
    ASSERT_NE(vendor->getServiceWithName(name), nullptr);
    // Lets the start hook and the barrier it queues run before the record is read.
    pvtest::drain();
    auto record = shared.recordForSilo(WatchedService::getSilo());
    ASSERT_NE(record, nullptr) << "the vendor's service is tracked";
    // The same address as the registry's entry: the vendor passes the registered class object
    // itself to the hook.
    EXPECT_EQ(record->svcClass, QJIntersiloServiceRegistry::find(name));
    vendor->retireServiceWithName(name);
    // Retiring also reaches the watchdog through queued work, so the record is looked up after the
    // drain.
    pvtest::drain();
    EXPECT_EQ(shared.recordForSilo(WatchedService::getSilo()), nullptr) << "its retirement ends the tracking";
}
