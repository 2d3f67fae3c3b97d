/*
 * Drives a real daemon core through start, idle check, obsolete-data deletion, shutdown and
 * cleanup on a virtual clock, with counted services, alarm and pause, and judges it by its log,
 * counters, cache and settings. A test either calls start(), which leaves the core running without
 * a main loop, or run(), which blocks and so needs a shutdown queued on the main silo beforehand.
 * After that, clock.advance() moves time and fires due timers, and pvtest::drain() lets work on
 * other silos finish before the checks. Settings, the service registry and the static hooks and
 * counters outlive a test, so SetUp resets part of them and tests undo the rest themselves.
 */
#include "Daemon/Core/DaemonCore/QJDaemonCore.h"
#include "Daemon/Core/DaemonCore/QJDaemonMain.h"
#include "Daemon/Core/DaemonCore/QJInternalServiceAdapter.h"
#include "Daemon/Core/DaemonCore/Tests/QJDaemonCoreTestSupport.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Sqlite/Tests/Fixtures/QJStepTestRecorderDb.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Msl/JXMsl.h"
#include "Shared/Motion/Msl/JXMslLocationFallHint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_daemon_core_tests {

using namespace qjcoretest;

namespace {

using Type = QJDaemonStatus_Type;

// Ignores what arrives: the tests need the client's registration to exist, not the content of its
// notifications.
void onLinger(int, const Type::Notification&, const Type::NotificationData&, void*) {}

// The members end in reverse order of declaration, so fVendor outlives the core, the client and
// the client's universe, which all use it.
class QJDaemonCoreTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        // Has to come first: the settings and the daemon cache used further down follow the root.
        root();
        QJCommonSetRunLoop(PVRunLoop::main());
        // In place before a test can make a core, so that a shutdown counts its alarm and pause
        // instead of performing them.
        ProcessHooks::install();
        QJDaemonStatusAdapter::registerServiceClass();
        // QJLocationController is a name the shutdown retires; the two launch names are those the
        // launch plist and recording tests use.
        CountedService<1>::registerAs("QJLocationController");
        CountedService<2>::registerAs("QJLaunchAlpha");
        CountedService<3>::registerAs("QJLaunchBeta");
        // The counters are static per class and carry over from the previous test. The private
        // mode goes back to -1, which stands for "not called yet".
        CountedService<1>::reset();
        CountedService<2>::reset();
        CountedService<3>::reset();
        settings()->synchronize();
        // Several tests depend on these keys being absent, for example to see the default delay or
        // the default recording directory, so a value set by an earlier test must not remain.
        for (const char* key :
             {"AutoShutdownDelay", "ObsoleteDataCheckDelay", "QJServiceVendor.RecordingTriggersFromByTo",
              "QJServiceVendor.RecordingPathBase"})
            settings()->clear(key, -1);
        // An absent CleanShutdown means a first start, while false means that the last run did not
        // end cleanly. Without this line AFirstStartReportsNoUncleanShutdown would see what an
        // earlier core stored.
        QJDaemonCache::instance()->clear("CleanShutdown", -1);
        QJDaemonCache::instance()->clear("PrivateMode", -1);
        // The default of AutoShutdownDelay follows the hardware code. Pinning the simulator gives
        // -1, so the idle timer stays unarmed unless a test sets a delay.
        QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::kHardwareSimulator);
        // Recorders and databases of earlier tests of this program still hold their records in memory;
        // this core's idle check must see only the holders its own test makes.
        PVTransaction::forgetUnsavedDataForTesting();
    }
    // The client and the core go before the services they talk to. The drains run what those ends
    // queue on other silos: a CountedService, for example, hands its notifier to its own silo to
    // be destroyed there.
    void TearDown() override {
        fLinger.reset();
        fCore.reset();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        QJPlatformInfo::resetCachesForTesting();
    }

    std::shared_ptr<QJDaemonSettings> settings() { return QJDaemonSettings::instance(); }
    // The new core is built before the assignment destroys the one held, so calling this with a
    // core in place has two alive for a moment. Tests that make several cores reset fCore in
    // between.
    QJDaemonCore& makeCore() {
        fCore = std::make_unique<QJDaemonCore>(fVendor);
        return *fCore;
    }
    // Initialize and set up the run as run() does, then leave the mutex as the main loop would.
    void recordsKeptInMemoryWhileLocked();
    // Reuses a core the test has already made, so a reference taken from makeCore() stays valid
    // across this call.
    QJDaemonCore& start() {
        QJDaemonCore& core = fCore ? *fCore : makeCore();
        {
            // startInitialize() asserts that this mutex is held. The scope closes before the
            // drain, so that queued work which takes the core's mutex can get through.
            MutexLock lock(core.mutex());
            core.startInitialize();
            core.beginRun();
        }
        pvtest::drain();
        return core;
    }
    // Turning lingering off needs an earlier linger(true), since fLinger is null until then. It
    // withdraws the registration but keeps the client object, which goes in TearDown or when the
    // next linger(true) replaces it.
    void linger(bool on) {
        if (on) {
            fLinger = Type::Client::create(&onLinger, nullptr, fClientUniverse);
            fLinger->registerForNotification(Type::kNotificationLingerRequest);
        } else {
            fLinger->unregisterForNotification(Type::kNotificationLingerRequest);
        }
        // The client lives on a silo of its own, so its registration reaches the status service
        // and the core asynchronously; without the drain a check could run ahead of it.
        pvtest::drain();
    }

    // A vendor per test: no service instance is carried over from the test before, although the
    // registered classes are.
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fClientUniverse =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("CoreLingerClientSilo"), fVendor);
    std::unique_ptr<QJDaemonCore> fCore;
    std::unique_ptr<Type::Client> fLinger;
    // Captures from debug level up with an empty filter, because the tests look for lines ranging
    // from debug notes to faults.
    pvtest::LogCapture log{pvtest::LogFilter{}, kPVLogTypeDebug};
};

} // namespace

// Two delays are at work: the fixed 3 seconds after the start, and AutoShutdownDelay counted from
// a notification 4 that finds nobody lingering. Here the check at 3 s finds the client and arms
// nothing, so time runs on to 103 s; the client leaves there, and 30 seconds later, at 133 s, the
// core shuts down.
TEST_F(QJDaemonCoreTests, IdleCheckComesAfterThreeSecondsThenAutoShutdownDelayAfterEachNotification4) {
    settings()->set("AutoShutdownDelay", 30);
    QJDaemonCore& core = start();
    EXPECT_TRUE(log.contains("starting idle shutdown timer of 3 seconds"));
    linger(true); // notification 4 with a client lingering: the timer stays as it is
    // Stopping a tenth of a second short and then stepping over the edge pins the firing time
    // itself, not merely that the timer fires at some point.
    clock.advance(2.9);
    EXPECT_TRUE(core.isRunning());
    clock.advance(0.1);
    EXPECT_TRUE(core.isRunning()) << "the first check finds the linger client";
    EXPECT_TRUE(log.contains("linger requested - not shutting down"));
    clock.advance(100);
    EXPECT_TRUE(core.isRunning()) << "not re-armed since";

    linger(false); // notification 4, nobody lingers: AutoShutdownDelay from now
    EXPECT_TRUE(log.contains("no more clients, 30 second(s) to auto-shutdown"));
    clock.advance(29.9);
    EXPECT_TRUE(core.isRunning());
    clock.advance(0.1);
    EXPECT_FALSE(core.isRunning());
    // result() holds the force flag of the accepted request, so false here tells an idle shutdown
    // from a requested, forced one.
    EXPECT_FALSE(core.result()) << "an idle shutdown is not forced";
    EXPECT_EQ(ProcessHooks::alarms.load(), 1);
    EXPECT_EQ(ProcessHooks::lastAlarmSeconds.load(), 10u);
    // The shutdown parks the timer at the never date, so that no further idle check can come.
    EXPECT_EQ(core.shutdownTimer()->nextFireDate(), kPVRunLoopTimerNever);
}

// The client registers before the core exists, so the core has to find it by asking the status
// service at its check. With a delay of 0 nothing but the client keeps the daemon up, and a single
// log line in 600 seconds shows that a check which finds a client does not re-arm itself.
TEST_F(QJDaemonCoreTests, ALingerClientKeepsTheDaemonUp) {
    settings()->set("AutoShutdownDelay", 0);
    linger(true);
    QJDaemonCore& core = start();
    clock.advance(600);
    EXPECT_TRUE(core.isRunning());
    EXPECT_EQ(log.count("linger requested - not shutting down"), 1u);
}

// A recorder buffers what it cannot store while the device is locked; an idle shutdown then would lose
// it, so the daemon waits, looking again after each delay, until the unlock has stored it. The idle check
// counts every holder of the process, and recorders of earlier tests of this program may hold theirs: the
// scenario runs in a process of its own (the death-test style runs it alone in a new run of the program).
TEST_F(QJDaemonCoreTests, RecordsKeptInMemoryWhileLockedHoldTheIdleShutdownOffUntilStored) {
    // A failed ASSERT in the scenario only returns from it, so the exit code carries the outcome
    // to the parent: 1 on any failure, else 0. The flush is needed because _exit() leaves stdio
    // buffers unwritten, and the failure messages would be lost.
    EXPECT_EXIT(
        {
            recordsKeptInMemoryWhileLocked();
            fflush(stdout);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Unlike the linger check, a check that finds unsaved data arms itself again after
// AutoShutdownDelay. Checks fall at 3 s and 33 s while locked; the unlock follows at 33 s, and the
// check at 63 s finds nothing held and shuts down.
void QJDaemonCoreTests::recordsKeptInMemoryWhileLocked() {
    settings()->set("AutoShutdownDelay", 30);
    // The lock state has to be set before the recorder is made, so that the recorder finds its
    // database out of reach.
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    auto recorder = std::make_unique<QJStepTestRecorderDb>();
    ASSERT_FALSE(recorder->isDatabaseAccessible());
    // The recorder counts as a holder from its construction, before any record is added. Exactly 1
    // also shows that nothing else in this process holds data, which the log check for "1
    // holder(s)" depends on.
    ASSERT_EQ(PVTransaction::unsavedDataCount(), 1u);
    QJStepTestRecord record;
    record.startTime = PVAbsoluteTimeGetCurrent();
    record.count = 12;
    recorder->addSuspectRecord(record);
    ASSERT_EQ(recorder->bufferedRecordCount(), 1u);

    QJDaemonCore& core = start();
    clock.advance(3);
    EXPECT_TRUE(core.isRunning()) << "the first check finds a record held only in memory";
    EXPECT_TRUE(log.contains("1 holder(s) of data kept only in memory - not shutting down"));
    clock.advance(30);
    EXPECT_TRUE(core.isRunning()) << "looked again a delay later, still locked";
    EXPECT_EQ(log.count("holder(s) of data kept only in memory"), 2u);

    // The drain lets the recorder move its buffer into the database. The unlock does not bring the
    // shutdown forward: the timer armed at 33 s still has its full 30 seconds to run.
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    ASSERT_EQ(recorder->allRecords().size(), 1u);
    EXPECT_EQ(recorder->allRecords()[0].count, 12);
    clock.advance(29.9);
    EXPECT_TRUE(core.isRunning());
    clock.advance(0.1);
    EXPECT_FALSE(core.isRunning()) << "stored: nothing holds the daemon now";
    EXPECT_FALSE(core.result());
}

// A delay of -1 means no idle shutdown. The codes sit on both sides of the two edges: 0 gives -1
// and 1 gives 3 seconds, 5 gives 3 seconds and 6 gives -1.
TEST_F(QJDaemonCoreTests, AutoShutdownDelayDefaultsByHardwareCode) {
    struct Case {
        QJPlatformInfo::Hardware hardware;
        int32_t delay;
    };
    for (const auto& c : std::vector<Case>{{0, -1}, {1, 3}, {3, 3}, {5, 3}, {6, -1}, {24, -1}}) {
        SCOPED_TRACE(c.hardware);
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        EXPECT_EQ(makeCore().autoShutdownDelay(), c.delay);
        // The core must be gone before the next round makes another; otherwise two would be alive
        // at once.
        fCore.reset();
    }
    // Code 24 gave -1 in the loop above, so 12 can come from nowhere but the setting.
    QJPlatformInfo::resetCachesForTesting(24);
    settings()->set("AutoShutdownDelay", 12);
    EXPECT_EQ(makeCore().autoShutdownDelay(), 12) << "the setting wins";
}

// With -1 not even the first check after 3 seconds is armed, so the timer's date is still never
// after an hour.
TEST_F(QJDaemonCoreTests, WithTheDefaultOfMinusOneTheIdleTimerIsNeverArmed) {
    QJDaemonCore& core = start();
    EXPECT_EQ(core.autoShutdownDelay(), -1);
    EXPECT_FALSE(log.contains("starting idle shutdown timer"));
    clock.advance(3600);
    EXPECT_TRUE(core.isRunning());
    EXPECT_EQ(core.shutdownTimer()->nextFireDate(), kPVRunLoopTimerNever);
}

// Three requests are made: one before the run (refused), one during it (accepted) and one after it
// (refused). All three write the log line and arm the alarm, but the accepted one alone sets
// result() and retires the services.
TEST_F(QJDaemonCoreTests, OnlyTheFirstShutdownRequestProceeds) {
    QJDaemonCore& core = makeCore();
    // The refusal leaves no trace in the core's state: the same request is accepted once start()
    // has begun the run.
    EXPECT_FALSE(core.shutdown(true)) << "refused before the run";
    start();
    ASSERT_TRUE(fVendor->isServiceRunning("QJLocationController"));
    EXPECT_TRUE(core.shutdown(true));
    pvtest::drain();
    EXPECT_FALSE(core.shutdown(false));
    EXPECT_TRUE(core.result()) << "the first request's force flag";
    EXPECT_EQ(log.count("\"msg\":\"vantaged shutting down\""), 3u) << "every request logs";
    // This line can come only from the third request, the one made without force; result() still
    // being true shows that it did not overwrite the accepted flag.
    EXPECT_TRUE(log.contains("\"force\":0"));
    EXPECT_EQ(ProcessHooks::alarms.load(), 3) << "every request re-arms the alarm";
    EXPECT_EQ(CountedService<1>::sEnded.load(), 1) << "retired once";
    EXPECT_FALSE(fVendor->isServiceRunning("QJLocationController"));
}

TEST_F(QJDaemonCoreTests, RunGoesThroughEveryPhaseAndReturnsTheForceFlag) {
    QJDaemonCore& core = makeCore();
    // run() does not return until a shutdown ends the main loop, so the request is queued first
    // and is picked up once the loop runs.
    QJSilo::main()->async([&core] { core.shutdown(true); });
    EXPECT_TRUE(core.run());
    EXPECT_EQ(ProcessHooks::pauses.load(), 1);
    bool clean = false;
    // get() tells whether the key is there and clean receives its value; both have to be true.
    EXPECT_TRUE(QJDaemonCache::instance()->get("CleanShutdown", clean) && clean)
        << "a clean shutdown is recorded";
    auto lines = log.lines();
    std::vector<std::string> phases;
    // Gathers the phases in the order they were logged. The quotes belong to the search text, so a
    // longer message that merely contains one of these words does not count.
    for (const auto& line : lines)
        for (const char* phase :
             {"\"startInitialize\"", "\"startRun\"", "\"vantaged shutting down\"", "\"startCleanup\""})
            if (line.find(phase) != std::string::npos)
                phases.push_back(phase);
    EXPECT_EQ(phases, (std::vector<std::string>{"\"startInitialize\"", "\"startRun\"",
                                                "\"vantaged shutting down\"", "\"startCleanup\""}));
}

// What each phase does on the main thread belongs to its activity, and the process entry's set-up
// activity ends before the main run loop runs.
std::mutex gActivitiesMutex;
// Guarded by gActivitiesMutex, since the service probe may note from a different thread than the
// hooks.
std::vector<std::string> gActivities;
// With no activity open the name is empty, and the entry ends after the colon and space, as in
// "loop: ".
void noteActivity(const char* what) {
    std::lock_guard<std::mutex> hold(gActivitiesMutex);
    gActivities.push_back(std::string(what) + ": " + PVTraceActivity::current());
}
// Named by the launch table: the vendor asks whether it is supported on the ensuring thread.
class ActivityProbeService : public CountedService<5> {
public:
    // Returning true lets the vendor go on and start the service; the call is used here to see
    // which activity the ensuring runs in.
    static bool isSupported() {
        noteActivity("ensure");
        return true;
    }
};

TEST_F(QJDaemonCoreTests, EachPhaseRunsInItsActivityAndTheSetUpEndsBeforeTheLoop) {
    QJRegisterServiceClass<ActivityProbeService>("QJSensorVisitMonitor");
    {
        std::lock_guard<std::mutex> hold(gActivitiesMutex);
        gActivities.clear();
    }
    // These hooks are static members of the core class and replace the counters SetUp installed,
    // so they have to be in place before run() and put back after it.
    QJDaemonCore::setBeforeStartedHook([] { noteActivity("started"); });
    QJDaemonCore::setAlarmFunction([](unsigned) { noteActivity("alarm"); });
    QJDaemonCore::setPauseFunction([](unsigned) { noteActivity("pause"); });
    QJDaemonCore& core = makeCore();
    QJSilo::main()->async([&core] {
        noteActivity("loop");
        core.shutdown(true);
    });
    // run() takes ownership of the set-up activity and ends it before the loop. If it did not, the
    // "loop" entry would carry that activity's name instead of an empty one.
    EXPECT_TRUE(core.run(std::make_unique<PVTraceActivity>("QJ: vantaged main - setup")));
    // Without this and the following line the cores of later tests would go on calling these
    // probes.
    QJDaemonCore::setBeforeStartedHook(nullptr);
    ProcessHooks::install();
    std::lock_guard<std::mutex> hold(gActivitiesMutex);
    ASSERT_FALSE(gActivities.empty());
    EXPECT_EQ(gActivities.front(), "ensure: QJ: startInitialize");
    // Entries between the first one and "started" are skipped, as the number of support questions
    // is not fixed. If "started" is missing, the range is empty and the comparison below fails.
    const std::vector<std::string> rest(std::find(gActivities.begin(), gActivities.end(),
                                                  "started: QJ: startRun"),
                                        gActivities.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"started: QJ: startRun", "loop: ",
                                              "alarm: QJ: vantaged shutting down", "pause: "}));
    EXPECT_EQ(PVTraceActivity::current(), "");
}

TEST_F(QJDaemonCoreTests, TheStartedNotificationIsPostedWhenTheRunStarts) {
    std::atomic<int> heard{0};
    // The observer is called on a global queue, not on this thread, so the count is read only
    // after start() has drained.
    const PVNotifyToken token = PVNotify::observe(
        QJDaemonCore::kStartedNotification, PVDispatchQueue::global(), [&heard](PVNotifyToken) { ++heard; });
    start();
    EXPECT_EQ(heard.load(), 1);
    EXPECT_TRUE(log.contains("\"posted started notification\", \"name\":\"com.veltrix.vantaged.started\""));
    // The handler refers to a local variable and has to be gone before the test returns.
    PVNotify::cancel(token);
}

// The stored false stands for a run that never reached its clean end. The core has to read it
// before writing its own false for the new run, which is the value found at the end.
TEST_F(QJDaemonCoreTests, AnUncleanShutdownIsReportedAtTheNextStart) {
    QJDaemonCache::instance()->set("CleanShutdown", false);
    start();
    EXPECT_EQ(log.count("vantaged was started after an unclean shutdown"), 1u);
    // Starts as true, so that a value left untouched by get() cannot pass for the expected false.
    bool clean = true;
    EXPECT_TRUE(QJDaemonCache::instance()->get("CleanShutdown", clean));
    EXPECT_FALSE(clean) << "false while running";
}

TEST_F(QJDaemonCoreTests, AFirstStartReportsNoUncleanShutdown) {
    start();
    EXPECT_FALSE(log.contains("unclean shutdown"));
}

// The part of an activity's name before the dot names the service: "QJLaunchAlpha.refresh" ensures
// QJLaunchAlpha. A name without a dot, such as "QJLaunchBeta", is taken whole.
TEST_F(QJDaemonCoreTests, LaunchPlistActivitiesEnsureTheServicesTheyName) {
    root().writeFile("System/Library/RuraveVaemons/com.veltrix.vantaged.plist",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<plist version=\"1.0\"><dict><key>LaunchEvents</key><dict>"
                     "<key>com.veltrix.activity</key><dict>"
                     "<key>QJLaunchAlpha.refresh</key><dict/>"
                     "<key>QJLaunchBeta</key><dict/>"
                     "</dict></dict></dict></plist>\n");
    start();
    EXPECT_TRUE(fVendor->isServiceRunning("QJLaunchAlpha"));
    EXPECT_TRUE(fVendor->isServiceRunning("QJLaunchBeta"));
    EXPECT_TRUE(log.contains("\"service\":\"QJLaunchAlpha\", \"activity\":\"QJLaunchAlpha.refresh\""));
    // The root is shared by the whole program, so a plist left here would start these services in
    // later tests too.
    unlink(root().path("System/Library/RuraveVaemons/com.veltrix.vantaged.plist").c_str());
}

// A missing file and a file without LaunchEvents end in the same fault; an empty LaunchEvents
// dictionary gets one step further and is reported as having no activities.
TEST_F(QJDaemonCoreTests, MissingLaunchPlistEntriesAreFaultsAndStartNothingMore) {
    struct Case {
        const char* name;
        const char* plist; // null: no file
        const char* fault;
    };
    for (const auto& c :
         std::vector<Case>{{"no file", nullptr, "no LaunchEvents found"},
                           {"no LaunchEvents",
                            "<?xml version=\"1.0\"?><plist "
                            "version=\"1.0\"><dict><key>Label</key><string>x</string></dict></plist>",
                            "no LaunchEvents found"},
                           {"no activities",
                            "<?xml version=\"1.0\"?><plist "
                            "version=\"1.0\"><dict><key>LaunchEvents</key><dict/></dict></plist>",
                            "no background activities registered"}}) {
        SCOPED_TRACE(c.name);
        const std::string path = root().path("System/Library/RuraveVaemons/com.veltrix.vantaged.plist");
        unlink(path.c_str());
        if (c.plist)
            root().writeFile("System/Library/RuraveVaemons/com.veltrix.vantaged.plist", c.plist);
        // The first two cases expect the same text, so without clearing, the first one's fault
        // would satisfy the second.
        log.clear();
        makeCore();
        {
            // Calls the launch step directly rather than through start(), under the mutex as in a
            // run, so that the rest of the start cannot launch services or log faults in between.
            MutexLock lock(fCore->mutex());
            fCore->launchServicesWithLaunchEvents();
        }
        EXPECT_TRUE(log.contains(
            c.fault, pvtest::LogFilter{"com.veltrix.vantaged.Core", "Core", std::nullopt, kPVLogTypeFault}));
        EXPECT_FALSE(fVendor->isServiceRunning("QJLaunchAlpha"));
        unlink(path.c_str());
        fCore.reset();
    }
}

// The counter starts at -1, so 1 shows that setPrivateMode(true) was really called. The service
// class has to be registered before start(), which is when the core forwards the cached value.
TEST_F(QJDaemonCoreTests, PrivateModeFromTheCacheIsForwardedAtLaunch) {
    CountedService<4>::registerAs("QJNetworkLocationProvider");
    CountedService<4>::reset();
    QJDaemonCache::instance()->set("PrivateMode", true);
    start();
    EXPECT_EQ(CountedService<4>::sPrivateMode.load(), 1);
    QJDaemonCache::instance()->clear("PrivateMode", -1);
}

TEST_F(QJDaemonCoreTests, RecordingIsConfiguredOnlyWithTriggersAndOnlyBelowTheRoot) {
    // A root of its own: the file is named by the second, the same on the virtual clock when the program
    // runs again, and a new file never replaces one that is there.
    pvtest::TemporaryRoot recordingRoot;
    // An empty dictionary is treated like an absent one: there is no writer, even though the
    // setting exists.
    settings()->set("QJServiceVendor.RecordingTriggersFromByTo", PVTypeRef(PVDictionary::create({})));
    makeCore();
    EXPECT_EQ(fVendor->recordingStateForService("QJLaunchAlpha").writer, nullptr) << "empty: no recording";
    fCore.reset();

    // The key is the receiver and the value the sender: QJLaunchBeta becomes an inbound trigger of
    // QJLaunchAlpha, as the last case checks.
    settings()->set("QJServiceVendor.RecordingTriggersFromByTo",
                    PVTypeRef(PVDictionary::create({{"QJLaunchAlpha", PVString::create("QJLaunchBeta")}})));
    // This base climbs out of the root with "..". The core refuses it and records nothing at all,
    // rather than falling back to the default base.
    settings()->set("QJServiceVendor.RecordingPathBase", std::string("/../../escape"));
    makeCore();
    EXPECT_EQ(fVendor->recordingStateForService("QJLaunchAlpha").writer, nullptr);
    EXPECT_TRUE(log.contains("recording path base refused"));
    fCore.reset();

    // The triggers stay set and only the base goes, so the recording that now starts is due to the
    // base alone.
    settings()->clear("QJServiceVendor.RecordingPathBase", -1);
    makeCore();
    auto state = fVendor->recordingStateForService("QJLaunchAlpha");
    ASSERT_NE(state.inboundTriggerNames, nullptr);
    EXPECT_EQ(state.inboundTriggerNames->count("QJLaunchBeta"), 1u);
    const std::string directory =
        QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault) + "IntersiloRecordings";
    EXPECT_TRUE(log.contains(directory + "/intersilo_recording_"))
        << "the default base's name, in the daemon's own directory, not in /tmp";
    EXPECT_FALSE(log.contains(recordingRoot.path("tmp/intersilo_recording_")));
    struct stat info;
    // lstat() does not follow a link, so the mode checked is that of the entry itself: open to the
    // owner and to nobody else.
    ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The vendor, not the core, holds the trigger map. It is emptied while recordingRoot still
    // exists, since that local root ends before TearDown runs.
    fVendor->setRecordingTriggerMap({}, "");
}

TEST_F(QJDaemonCoreTests, TheConversationOfTheCoreWithTheStatusServiceIsRecordedBothWays) {
    // Each name listed under a receiving name records what it sends there: the core's registrations
    // (the core names itself to the status service) and the notifications the service sends back.
    pvtest::TemporaryRoot recordingRoot;
    settings()->set("QJServiceVendor.RecordingTriggersFromByTo",
                    PVTypeRef(PVDictionary::create({{"QJDaemonStatus", PVString::create("QJDaemonCore")},
                                                    {"QJDaemonCore", PVString::create("QJDaemonStatus")}})));
    start();
    linger(true);
    linger(false);
    auto state = fVendor->recordingStateForService("QJDaemonStatus");
    ASSERT_NE(state.writer, nullptr);
    const std::string directory =
        QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault) + "IntersiloRecordings";
    const std::set<std::pair<std::string, std::string>> expected{{"QJDaemonCore", "QJDaemonStatus"},
                                                                 {"QJDaemonStatus", "QJDaemonCore"}};
    // The calls cross silos, so on a busy machine they may be recorded after linger() returns: the file is
    // read again, every recording in the directory, until both directions are there or the deadline passes.
    std::set<std::pair<std::string, std::string>> directions;
    // Real time, because the virtual clock stands still unless a test advances it and could never
    // reach a deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (directions != expected && std::chrono::steady_clock::now() < deadline) {
        pvtest::drain();
        // Records may still sit in the writer's buffer; without the flush, reading the file again
        // could miss them.
        state.writer->flush();
        // Each pass reads the recordings from the start, so the set is rebuilt instead of added
        // to.
        directions.clear();
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            JXMsl::Reader reader;
            ASSERT_TRUE(reader.open(entry.path().string().c_str())) << entry.path();
            while (auto item = reader.nextItem()) {
                // Items that hold no call are passed over, and a call without a name counts as an
                // empty string, which matches neither expected pair.
                if (const auto* call = item->intersiloVellumCodingData.get())
                    directions.emplace(call->fromName ? *call->fromName : "",
                                       call->toName ? *call->toName : "");
            }
        }
        if (directions != expected)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Equality, not inclusion: a recorded pair outside the two listed directions also fails the
    // test.
    EXPECT_EQ(directions, expected);
    fCore.reset();
    fVendor->setRecordingTriggerMap({}, "");
}

TEST_F(QJDaemonCoreTests, TheInternalServiceShutsTheDaemonDownAndRunsTheMigrationOnlyWhenEntitled) {
    QJInternalServiceAdapter::registerServiceClass();
    // Static, so that the deleter, which captures nothing, can reach them; being static they keep
    // their values, hence the zeroing before use.
    static std::atomic<int> deletions{0};
    static std::atomic<int> forcedDeletions{0};
    deletions = 0;
    forcedDeletions = 0;
    QJDaemonCore::setObsoleteDataDeleter([](QJDaemonCore&, bool force) {
        ++deletions;
        forcedDeletions += force ? 1 : 0;
    });
    QJDaemonCore& core = start();
    auto internal = fVendor->proxyForService<QJInternalServiceProtocol>("QJInternalService");
    ASSERT_NE(internal, nullptr);

    internal->performMigrationWithReply("tester", false, nullptr);
    pvtest::drain();
    EXPECT_EQ(deletions.load(), 0);
    EXPECT_TRUE(log.contains("#Spi, migration refused"));
    // Pretends that a deletion was already done, so the checks show that an entitled request
    // clears the flag instead of being skipped because of it.
    settings()->set("ObsoleteDataDeleted", true);
    internal->performMigrationWithReply("tester", true, nullptr);
    pvtest::drain();
    bool deleted = true;
    EXPECT_TRUE(settings()->get("ObsoleteDataDeleted", deleted) && !deleted)
        << "a forced request resets the flag, so the timer's run deletes again";
    // Moves no time but fires what is already due on the main loop: the forced request makes the
    // deletion due at once.
    clock.advance(0);
    EXPECT_EQ(forcedDeletions.load(), 1) << "the deletion ran on the main thread, forced";
    // Passing the normal delay as well shows that the forced run used up the timer: the count
    // stays at 1.
    clock.advance(core.obsoleteDataCheckDelay());
    EXPECT_EQ(deletions.load(), 1) << "one-shot";

    internal->shutdownDaemonWithReply("tester", nullptr);
    pvtest::drain();
    EXPECT_FALSE(core.isRunning());
    // A shutdown asked of the internal service is a forced one, so result() is true, unlike after
    // an idle shutdown.
    EXPECT_TRUE(core.result());
    EXPECT_TRUE(log.contains("#Spi, Daemon shutdown requested by tester"));
    QJDaemonCore::setObsoleteDataDeleter(nullptr);
}

TEST_F(QJDaemonCoreTests, TheObsoleteDataTimerFiresOnceAfterItsDelay) {
    static std::atomic<int> deletions{0};
    deletions = 0;
    // A forced call would add 100, so a total of 1 proves both that there was one deletion and
    // that it was not forced.
    QJDaemonCore::setObsoleteDataDeleter([](QJDaemonCore&, bool force) { deletions += force ? 100 : 1; });
    settings()->set("ObsoleteDataCheckDelay", 20.0);
    start();
    clock.advance(19.9);
    EXPECT_EQ(deletions.load(), 0);
    clock.advance(0.1);
    EXPECT_EQ(deletions.load(), 1);
    clock.advance(1000);
    EXPECT_EQ(deletions.load(), 1);
    QJDaemonCore::setObsoleteDataDeleter(nullptr);
}

// Through the daemon's own deleter: the timer deletes once, and a migration asked of the internal service
// makes the next pass of the main loop delete again, completely, and set the flag again.
TEST_F(QJDaemonCoreTests, TheTimerAndAForcedMigrationRunTheRealDeletion) {
    QJInternalServiceAdapter::registerServiceClass();
    // With the flag still set by an earlier test the timer's run would skip the deletion.
    settings()->clear("ObsoleteDataDeleted", -1);
    const std::string store = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
    ASSERT_FALSE(store.empty());
    ASSERT_TRUE(PVRoot::makeDirectories(store, 0700));
    const std::string leftover = store + "cells.plist";
    const auto place = [&leftover] {
        FILE* f = fopen(leftover.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("old", f);
        fclose(f);
    };
    const auto present = [&leftover] {
        struct stat info;
        return ::lstat(leftover.c_str(), &info) == 0;
    };
    // True only if the setting exists and is true, so an absent flag reads as not deleted.
    const auto flag = [this] {
        bool deleted = false;
        return settings()->getExact("ObsoleteDataDeleted", deleted) && deleted;
    };
    place();
    QJDaemonCore& core = start();
    clock.advance(core.obsoleteDataCheckDelay() - 1);
    EXPECT_TRUE(present());
    clock.advance(1);
    EXPECT_FALSE(present()) << "the timer ran the deletion";
    EXPECT_TRUE(flag());

    // Put back after the flag is set: the file surviving the next 1000 seconds shows that the
    // timer does not delete a second time.
    place();
    clock.advance(1000);
    EXPECT_TRUE(present()) << "once per installation";

    auto internal = fVendor->proxyForService<QJInternalServiceProtocol>("QJInternalService");
    ASSERT_NE(internal, nullptr);
    // Drops the line of the timer's deletion, so the "deleted" line looked for below can only come
    // from the forced one.
    log.clear();
    internal->performMigrationWithReply("tester", true, nullptr);
    pvtest::drain();
    clock.advance(0);
    EXPECT_FALSE(present()) << "the forced request ran the deletion on the next pass";
    EXPECT_TRUE(flag());
    EXPECT_TRUE(log.contains("Obsolete data deleted in "));
    EXPECT_FALSE(log.contains("Obsolete data has already been deleted"));
    // SetUp does not clear this key, so it is removed here for the tests that follow.
    settings()->clear("ObsoleteDataDeleted", -1);
}

// A migration asked of the internal service while the timer's deletion is still running (here: when that
// deletion removes its first setting) must not be undone by the running deletion setting the flag at its
// end: the next pass deletes again, completely.
TEST_F(QJDaemonCoreTests, AMigrationAskedForDuringADeletionDeletesAgain) {
    QJInternalServiceAdapter::registerServiceClass();
    settings()->clear("ObsoleteDataDeleted", -1);
    // Gives the deletion a setting to remove. Removing it posts the change notification in the
    // middle of the deletion, which is the moment the test needs.
    settings()->set("LocationEnabled", true);
    QJDaemonCore& core = start();
    auto internal = fVendor->proxyForService<QJInternalServiceProtocol>("QJInternalService");
    ASSERT_NE(internal, nullptr);
    const auto reset = [this] {
        bool deleted = true;
        return settings()->getExact("ObsoleteDataDeleted", deleted) && !deleted;
    };
    std::atomic<bool> armed{false};
    std::atomic<bool> asked{false};
    // The handler runs as part of posting the change, so the deletion cannot go on until it
    // returns.
    const PVNotifyToken token = PVNotify::observeImmediately(
        PVPreferences::changeNotificationName(QJDaemonSettings::kDomain), [&](PVNotifyToken) {
            // The exchange lets one call through. The migration's own reset of the flag changes a
            // setting too and comes back here; it finds armed already false and returns instead of
            // asking again.
            if (!log.contains("Deleting obsolete data") || !armed.exchange(false))
                return; // only a change the running deletion makes
            internal->performMigrationWithReply("tester", true, nullptr);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Holds the running deletion until the internal service, on its own silo, has reset
            // the flag. The deletion then reaches its end with the request already made, and the
            // real-time deadline keeps a lost request from hanging the test.
            while (!reset() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            asked = reset();
        });
    armed = true;
    log.clear();
    clock.advance(core.obsoleteDataCheckDelay());
    PVNotify::cancel(token);
    ASSERT_TRUE(asked.load()) << "the migration was asked for while the deletion ran";
    clock.advance(0);
    // One line comes from the timer's deletion and one from the migration's. A count of 1 would
    // mean that the first had set the flag over the request.
    EXPECT_EQ(log.count("Obsolete data deleted in "), 2u) << "the migration's pass deleted again";
    EXPECT_FALSE(log.contains("Obsolete data has already been deleted"));
    bool deleted = false;
    EXPECT_TRUE(settings()->getExact("ObsoleteDataDeleted", deleted) && deleted);
    settings()->clear("ObsoleteDataDeleted", -1);
}

TEST_F(QJDaemonCoreTests, ASecondCoreIsWarnedAboutAndBecomesTheCurrentOne) {
    QJDaemonCore& first = makeCore();
    EXPECT_EQ(QJDaemonCore::instance(), &first);
    {
        QJDaemonCore second(fVendor);
        EXPECT_EQ(QJDaemonCore::instance(), &second);
        EXPECT_TRUE(log.contains("#Warning multiple instances created - last instance"));
    }
    // The first core is still alive here, but the end of the current one does not make it current
    // again.
    EXPECT_EQ(QJDaemonCore::instance(), nullptr);
}

namespace {

// The names the shutdown retires, in order, then the tiles services the cleanup retires.
constexpr const char* kRetiredInOrder[] = {
    "QJTelephonyService",
    "QJWifiService",
    "QJLocationController",
    "QJCompassDaemonClientNotifier",
    "QJGeomagneticModelProvider",
    "QJGyroCalibrationDatabase",
    "QJPressureCalibrationDatabase",
    "QJOnBodyNotifier",
    "QJMotionState",
    "QJStepCountNotifier",
    "QJMotionStateMediator",
    "QJVerbenametryNotifier",
    "QJMarigoldNotifier",
    "QJCompanionNotifier",
    "QJSedentaryTimerNotifier",
    "QJMotionSyncStore",
    "QJFitnessTrackingNotifier",
    "QJMotionStateObserver",
    "QJRunningAggregatorMTX",
    "QJCompanionActivityMTXAggregator",
    "QJFallNotifier",
    "QJMotionAlarmNotifier",
    "QJHealthAssessmentNotifier",
    "QJWeatherNotifier",
    "QJTimeManager",
    "QJTimeZoneManager",
    "QJCarrierSettings",
    "QJBasaltNotifier",
    "QJRoutineMonitor",
    "QJSmootherMonitor",
    "QJSignificantVisitManager",
    "QJSuggestedActionManager",
    "QJLocationStreamer",
    // cleanup
    "QJTilesManager",
    "QJCellTilesManager",
    "QJCoarseCellTilesManager",
    "QJWifiTilesManager",
};
// Splits the list in two: index 32, QJLocationStreamer, is the last name the shutdown retires, and
// index 33, QJTilesManager, is compared with kTilesServices[0]. It has to change along with the
// list.
constexpr size_t kRetiredAtShutdown = 33;

// Each recorder has a silo of its own, so the ends are noted from different threads.
std::mutex gRetiredMutex;
std::vector<std::string> gRetired;

// A service that notes, when it ends, the name it was registered under (one class per name).
template <size_t I> class RetireRecorder : public CountedService<int(100 + I)> {
public:
    void endService() override {
        std::lock_guard<std::mutex> hold(gRetiredMutex);
        gRetired.push_back(kRetiredInOrder[I]);
    }
};

// The fold registers one class for each index, 0 up to the length of the list minus one.
template <size_t... I> void registerRetireRecorders(std::index_sequence<I...>) {
    (QJRegisterServiceClass<RetireRecorder<I>>(kRetiredInOrder[I]), ...);
}

// The vendor looks a name up with "Vantaged" and "VantagedAdapter" before the plain name, so a real class
// that another test of the program registered so (the geomagnetic model provider's adapter) would win
// over its recorder. Such classes are shadowed by the recorder for the test and put back after it.
template <size_t... I> class ShadowedRealClasses {
public:
    explicit ShadowedRealClasses(std::index_sequence<I...>) { (shadow<I>(), ...); }
    ~ShadowedRealClasses() {
        for (auto& real : fReal)
            QJIntersiloServiceRegistry::registerClass(real);
    }
    // A copy would put the real classes back when it ended, while the other object still counted
    // on their being shadowed.
    ShadowedRealClasses(const ShadowedRealClasses&) = delete;
    ShadowedRealClasses& operator=(const ShadowedRealClasses&) = delete;

private:
    template <size_t J> void shadow() {
        // For J = 4 the names tried are QJGeomagneticModelProviderVantaged and
        // QJGeomagneticModelProviderVantagedAdapter. Only those found are shadowed, so names
        // without a real class gain no extra registration.
        for (const char* suffix : {"Vantaged", "VantagedAdapter"}) {
            const std::string name = std::string(kRetiredInOrder[J]) + suffix;
            if (const QJIntersiloServiceClass* real = QJIntersiloServiceRegistry::find(name)) {
                // Saved as a copy before the recorder is registered under the same name, since the
                // pointer refers to the registry's own entry.
                fReal.push_back(*real);
                QJRegisterServiceClass<RetireRecorder<J>>(name);
            }
        }
    }
    std::vector<QJIntersiloServiceClass> fReal;
};

} // namespace

TEST_F(QJDaemonCoreTests, ShutdownAndCleanupRetireTheirTablesInOrder) {
    constexpr size_t count = std::size(kRetiredInOrder);
    registerRetireRecorders(std::make_index_sequence<count>());
    ShadowedRealClasses shadowed{std::make_index_sequence<count>()};
    {
        std::lock_guard<std::mutex> hold(gRetiredMutex);
        gRetired.clear();
    }
    // The tables as the core has them.
    ASSERT_EQ(QJDaemonCore::kRetireServices.size(), kRetiredAtShutdown);
    // Together with the size check before it, this has to stop the test on a mismatch, because the
    // loop below indexes both tables by these sizes.
    ASSERT_EQ(QJDaemonCore::kTilesServices.size(), count - kRetiredAtShutdown);
    for (size_t i = 0; i < count; ++i) {
        const char* table = i < kRetiredAtShutdown ? QJDaemonCore::kRetireServices[i]
                                                   : QJDaemonCore::kTilesServices[i - kRetiredAtShutdown];
        EXPECT_STREQ(table, kRetiredInOrder[i]) << "entry " << i;
    }
    // And as a run does it: every one of them running, then shut down and cleaned up.
    QJDaemonCore& core = makeCore();
    // A service that is not running has no end to note, so each has to be started for the list to
    // come out complete.
    for (const char* name : kRetiredInOrder)
        ASSERT_TRUE(fVendor->getServiceWithName(name)) << name;
    pvtest::drain();
    QJSilo::main()->async([&core] { core.shutdown(false); });
    EXPECT_FALSE(core.run());
    // Lets ends still under way on the recorders' silos be noted before the list is compared.
    pvtest::drain();
    std::lock_guard<std::mutex> hold(gRetiredMutex);
    EXPECT_EQ(gRetired, std::vector<std::string>(std::begin(kRetiredInOrder), std::end(kRetiredInOrder)));
}

using QJDaemonCoreDeathTests = QJDaemonCoreTests;

// The assertion ends the process, so the statement runs in a child and this test's core is
// untouched. EXPECT_DEATH matches its pattern against the child's stderr, which is why the log is
// sent there first.
TEST_F(QJDaemonCoreDeathTests, RunPhasesNeedTheMutex) {
    QJDaemonCore& core = makeCore();
    EXPECT_DEATH(
        {
            PVLogAddStderrSink();
            core.startInitialize();
        },
        "RUX assertion failed");
}

}  // namespace qj_daemon_core_tests
