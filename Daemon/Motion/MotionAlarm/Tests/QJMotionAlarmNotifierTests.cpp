// The motion alarm notifier on the main silo and the virtual clock: registration of twins and types,
// the retry waits up to expiry, acknowledgement, uninstalled and path clients, the restore at the first
// unlock and the remote launch's answers. Activity alarms go through the concentrator over the
// simulated SPU.
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Motion/MotionAlarm/QJMotionAlarmNotifier.h"

#include "Daemon/Core/AppLifecycle/QJApplicationLifecycleManager.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerServiceStub.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManager.h"
#include "Platform/Device/PVKeyBag.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Motion/ActivityAlarm/QJActivityAlarmConcentrator.h"
#include "Daemon/Motion/MotionAlarm/QJMotionAlarmDatabase.h"
#include "Daemon/Motion/Utilities/Tests/QJSimulatedSPU.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitorAdapter.h"
#include "Daemon/Shared/Companion/Tests/QJCompanionSimulation.h"
#include "Platform/Apps/PVAppRegistry.h"
#include "Platform/Apps/PVProcessAssertion.h"
#include "Platform/Apps/Tests/PVAppTestSupport.h"
#include "Platform/Coprocessor/PVCoprocessorSim.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// Where the real lifecycle manager's wakes end up.
std::mutex gWakeLock;
std::vector<std::string> gWakes;

class WakeRecorder : public qjtest::ClientManagerServiceStub {
public:
    static QJSiloRef getSilo() {
        static QJSiloRef s = QJDispatchSilo::create("MotionAlarmWakeRecorderSilo");
        return s;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void wakeUpIgnitorManagedClient(std::string name) override {
        std::lock_guard<std::mutex> g(gWakeLock);
        gWakes.push_back(std::move(name));
    }
    void reduceAccuracyWithReply(QJNotifierDataRef location,
                                 QJReply<void(QJNotifierDataRef)> reply) override {
        reply(location);
    }
};

std::vector<std::string> wakes() {
    std::lock_guard<std::mutex> g(gWakeLock);
    return gWakes;
}

using Type = QJMotionAlarm_Type;
constexpr const char* kApp = "com.example.app";

class MotionAlarmNotifier : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        pvsim::ProcessAssertions::reset();
        qjtest::CompanionSimulation::reset();
        fSPU = std::make_unique<QJSimulatedSPU>();
        fConcentrator = std::make_unique<QJActivityAlarmConcentrator>(fSPU->hub());
        QJActivityAlarmConcentrator::setInstanceForTesting(fConcentrator.get());
        pvtest::installApp(root, "App", kApp);
        QJAppMonitorRegisterService();
        fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
        make();
    }
    void TearDown() override {
        fNotifier.reset();
        pvtest::drain();
        fUniverse->vendor()->retireAllServices();
        pvtest::drain();
        QJActivityAlarmConcentrator::setInstanceForTesting(nullptr, false);
        fConcentrator.reset();
        fSPU.reset();
        qjtest::CompanionSimulation::reset();
        SqliteTest::TearDown();
    }
    void make() {
        fNotifier.reset();
        fNotifier = std::make_shared<QJMotionAlarmNotifier>(
            fUniverse, [this] { return std::make_unique<QJMotionAlarmDatabase>(file("alarms.db")); });
        fNotifier->registerClient(kApp, [this](const JXMotionAlarm& alarm, uint32_t code) {
            EXPECT_EQ(code, 100u);
            fFired.push_back(alarm);
        });
    }

    static JXMotionAlarm alarm(const char* name, uint32_t type, uint32_t duration, bool repeats = false,
                               const char* bundle = kApp) {
        JXMotionAlarm a;
        a.name = name;
        a.bundleId = bundle;
        a.type = type;
        a.duration = duration;
        a.repeats = repeats;
        a.state = JXMotionAlarm::kReadyToFire;
        return a;
    }
    struct Answer {
        std::optional<JXMotionAlarm> alarm;
        uint32_t code = 0;
    };
    Answer registerAlarm(const JXMotionAlarm& a) {
        Answer answer;
        fNotifier->registerAlarm(a, [&](const std::optional<JXMotionAlarm>& got, uint32_t code) {
            answer = {got, code};
        });
        return answer;
    }
    Answer acknowledge(const JXMotionAlarm& a) {
        Answer answer;
        fNotifier->acknowledgeAlarm(a, [&](const std::optional<JXMotionAlarm>& got, uint32_t code) {
            answer = {got, code};
        });
        return answer;
    }
    std::optional<JXMotionAlarm> stored(const char* name, const char* bundle = kApp) {
        return fNotifier->databaseForTesting()->getAlarm(bundle, name);
    }

    pvtest::VirtualClockScope clock;
    std::unique_ptr<QJSimulatedSPU> fSPU;
    std::unique_ptr<QJActivityAlarmConcentrator> fConcentrator;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJMotionAlarmNotifier> fNotifier;
    std::vector<JXMotionAlarm> fFired;
};

TEST_F(MotionAlarmNotifier, ATwinKeepsTheStoredAlarmAndAnyDifferenceReplacesIt) {
    Answer first = registerAlarm(alarm("a", 15, 120));
    ASSERT_EQ(first.code, 100u);
    const uint64_t id = first.alarm->alarmId;
    clock.advance(120); // delivered once: Pending0
    ASSERT_EQ(fFired.size(), 1u);
    Answer twin = registerAlarm(alarm("a", 15, 120));
    EXPECT_EQ(twin.code, 100u);
    EXPECT_EQ(twin.alarm->alarmId, id);
    EXPECT_EQ(twin.alarm->state, JXMotionAlarm::kPending0); // the stored state, delivered again
    EXPECT_EQ(fFired.size(), 2u);
    EXPECT_TRUE(fNotifier->hasRetryTimerForTesting(id));
    struct Case {
        const char* what;
        JXMotionAlarm changed;
    };
    for (const Case& c : {Case{"duration", alarm("a", 15, 300)}, Case{"repeats", alarm("a", 15, 300, true)},
                          Case{"type", alarm("a", 4, 300)}}) {
        const uint64_t before = stored("a")->alarmId;
        Answer replaced = registerAlarm(c.changed);
        EXPECT_EQ(replaced.code, 100u) << c.what;
        EXPECT_GT(replaced.alarm->alarmId, before) << c.what;
        EXPECT_EQ(stored("a")->state, JXMotionAlarm::kReadyToFire) << c.what; // as the client sent it
        EXPECT_FALSE(fNotifier->hasRetryTimerForTesting(before)) << c.what;
    }
    EXPECT_EQ(fNotifier->timeAlarmCountForTesting(), 0u);
    EXPECT_EQ(fNotifier->activityAlarmCountForTesting(), 1u);
    EXPECT_EQ(fNotifier->databaseForTesting()->getAllAlarms().size(), 1u);
}

TEST_F(MotionAlarmNotifier, TypesAndTheRefusedRegistrations) {
    EXPECT_EQ(registerAlarm(alarm("time", 15, 10)).code, 100u);
    EXPECT_EQ(registerAlarm(alarm("sixteen", 16, 10)).code, 100u);
    Answer seventeen = registerAlarm(alarm("seventeen", 17, 10));
    EXPECT_EQ(seventeen.code, 103u);
    EXPECT_EQ(seventeen.alarm->alarmId, 0u);
    EXPECT_FALSE(stored("seventeen"));
    EXPECT_EQ(fNotifier->timeAlarmCountForTesting(), 1u);
    EXPECT_EQ(fNotifier->activityAlarmCountForTesting(), 1u);
    // No alarm, no bundle, a repeating time alarm without a period: 107 and nothing stored.
    Answer none;
    fNotifier->registerAlarm(std::nullopt, [&](const std::optional<JXMotionAlarm>& a, uint32_t code) {
        none = {a, code};
    });
    EXPECT_EQ(none.code, 107u);
    EXPECT_FALSE(none.alarm);
    EXPECT_EQ(registerAlarm(alarm("x", 15, 10, false, "")).code, 107u);
    EXPECT_EQ(registerAlarm(alarm("every second", 15, 0, true)).code, 107u);
    EXPECT_FALSE(stored("every second"));
    // At most 32 alarms per bundle; an update of a stored one still goes through.
    for (int i = 2; i < int(Type::kMaxAlarmsPerBundle); ++i)
        ASSERT_EQ(registerAlarm(alarm(("n" + std::to_string(i)).c_str(), 15, 600)).code, 100u);
    EXPECT_EQ(registerAlarm(alarm("one too many", 15, 600)).code, 107u);
    EXPECT_EQ(registerAlarm(alarm("time", 15, 20)).code, 100u);
    EXPECT_EQ(fNotifier->databaseForTesting()->getAlarmsForBundle(kApp).size(), Type::kMaxAlarmsPerBundle);
}

TEST_F(MotionAlarmNotifier, RetryWaitsGrowUntilTheEleventhFireExpiresTheAlarm) {
    struct Case {
        uint32_t duration;
        double wait; // the first retry wait; the n-th is n times it
    };
    for (const Case& c : {Case{30, 60}, Case{61, 61}}) {
        fFired.clear();
        const std::string name = "retry" + std::to_string(c.duration);
        Answer a = registerAlarm(alarm(name.c_str(), 15, c.duration));
        const uint64_t id = a.alarm->alarmId;
        clock.advance(c.duration);
        for (int n = 1; n <= 10; ++n) {
            ASSERT_EQ(fFired.size(), size_t(n)) << c.duration;
            EXPECT_EQ(fFired.back().state, JXMotionAlarm::kPending0 + n - 1);
            EXPECT_NEAR(fNotifier->retryDelayForTesting(id), c.wait * n, 1e-6) << c.duration << " " << n;
            clock.advance(c.wait * n);
        }
        EXPECT_EQ(fFired.size(), 10u); // the eleventh fire expired it without delivering it
        EXPECT_FALSE(stored(name.c_str()));
        EXPECT_FALSE(fNotifier->hasRetryTimerForTesting(id));
        EXPECT_EQ(fNotifier->timeAlarmCountForTesting(), 0u);
    }
    // Each delivery launched the application: a process assertion, released after 10 s.
    EXPECT_EQ(pvsim::ProcessAssertions::journal().size(), 20u);
    EXPECT_EQ(pvsim::ProcessAssertions::heldCount(), 0u);
}

TEST_F(MotionAlarmNotifier, Acknowledgement) {
    Answer once = registerAlarm(alarm("once", 15, 60));
    EXPECT_EQ(acknowledge(*once.alarm).code, 108u); // ReadyToFire
    clock.advance(60);
    Answer ok = acknowledge(alarm("once", 15, 60));
    EXPECT_EQ(ok.code, 100u);
    EXPECT_EQ(ok.alarm->state, JXMotionAlarm::kExpired);
    EXPECT_FALSE(stored("once"));
    EXPECT_EQ(acknowledge(alarm("once", 15, 60)).code, 108u); // gone

    // A repeating time alarm goes back to ReadyToFire and fires again at its period.
    Answer repeating = registerAlarm(alarm("repeating", 15, 100, true));
    clock.advance(100);
    ASSERT_EQ(fFired.size(), 2u);
    // While its retry timer waits, its own period is ignored.
    clock.advance(59);
    EXPECT_EQ(fFired.size(), 2u);
    EXPECT_EQ(acknowledge(alarm("repeating", 15, 100, true)).code, 100u);
    EXPECT_EQ(stored("repeating")->state, JXMotionAlarm::kReadyToFire);
    EXPECT_FALSE(fNotifier->hasRetryTimerForTesting(repeating.alarm->alarmId));
    clock.advance(41);
    EXPECT_EQ(fFired.size(), 3u);

    // An activity alarm fires on its trigger and is acknowledged like a time alarm.
    registerAlarm(alarm("walk", 5, 30));
    fConcentrator->alarmHandler(5, 30, false);
    pvtest::drain();
    ASSERT_EQ(fFired.size(), 4u);
    EXPECT_EQ(acknowledge(alarm("walk", 5, 30)).code, 100u);
    EXPECT_FALSE(stored("walk"));
    EXPECT_EQ(fNotifier->activityAlarmCountForTesting(), 0u);

    // A repeating activity alarm: 103 once its retry timer has gone.
    Answer activity = registerAlarm(alarm("activity", 3, 30, true));
    fConcentrator->alarmHandler(3, 30, false);
    pvtest::drain();
    ASSERT_EQ(fFired.size(), 5u);
    EXPECT_EQ(acknowledge(alarm("activity", 3, 30, true)).code, 103u);
    EXPECT_FALSE(fNotifier->hasRetryTimerForTesting(activity.alarm->alarmId));
}

TEST_F(MotionAlarmNotifier, UninstalledApplicationsLoseTheirAlarmsButPathsNever) {
    registerAlarm(alarm("gone", 15, 10, false, "com.example.gone"));
    registerAlarm(alarm("gone too", 15, 500, false, "com.example.gone"));
    registerAlarm(alarm("tool", 15, 10, false, "/usr/local/bin/tool"));
    clock.advance(10);
    EXPECT_TRUE(fNotifier->databaseForTesting()->getAlarmsForBundle("com.example.gone").empty());
    EXPECT_EQ(fNotifier->timeAlarmCountForTesting(), 1u);
    EXPECT_EQ(stored("tool", "/usr/local/bin/tool")->state, JXMotionAlarm::kPending0);
    EXPECT_TRUE(fNotifier->isApplicationInstalled(kApp));
    EXPECT_FALSE(fNotifier->isApplicationInstalled("com.example.gone"));
}

TEST_F(MotionAlarmNotifier, AnApplicationUninstalledLosesItsAlarmsAtOnce) {
    registerAlarm(alarm("hour", 15, 3600));
    registerAlarm(alarm("walk", 16, 60));
    registerAlarm(alarm("other", 15, 3600, false, "com.example.other"));
    pvtest::drain();
    pvsim::AppRegistry::postNotice(PVAppRegistry::kApplicationsUnregisteredNotification, {kApp});
    pvtest::drain();
    EXPECT_TRUE(fNotifier->databaseForTesting()->getAlarmsForBundle(kApp).empty());
    EXPECT_EQ(fNotifier->activityAlarmCountForTesting(), 0u);
    EXPECT_EQ(fNotifier->timeAlarmCountForTesting(), 1u);
    EXPECT_TRUE(stored("other", "com.example.other"));
    EXPECT_TRUE(fFired.empty());
}

// The clients' callbacks go through the notification entry: named to the profiling hook, on the silo,
// with their activity while the notifier category's debug lines are on.
TEST_F(MotionAlarmNotifier, TheClientCallbacksOpenTheirActivities) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // The notifier's app-monitor client observes the registry from the monitor's own silo, a thread of its
    // own: a notice posted before that observation is in place reaches nobody.
    const std::string unregistered = PVAppRegistry::kApplicationsUnregisteredNotification;
    ASSERT_TRUE(pvtest::waitUntil([&] { return pvsim::AppRegistry::noticeObserverCount(unregistered) > 0; }));
    ASSERT_EQ(pvsim::AppRegistry::postNotice(unregistered, {"com.example.gone"}), 1u);
    qjtest::CompanionSimulation::setConnected(true);
    pvtest::drain();
    ASSERT_TRUE(fNotifier->pairedDeviceConnected());
    for (const char* entry : {"QJMotionAlarmNotifier::onAppMonitorNotification",
                              "QJMotionAlarmNotifier::onCompanionNotification"}) {
        const std::string quoted = std::string("\"") + entry + "\"";
        bool opened = false;
        for (const std::string& line : log.lines())
            opened = opened || (line.find(quoted) != std::string::npos && line.find("activity") != std::string::npos);
        EXPECT_TRUE(opened) << entry;
    }
}

TEST_F(MotionAlarmNotifier, TheFirstUnlockRestoresStoredAlarms) {
    {
        QJMotionAlarmDatabase db(file("alarms.db"));
        struct Row {
            const char* name;
            int32_t state;
        };
        for (const Row& r :
             {Row{"ready", JXMotionAlarm::kReadyToFire}, Row{"pending", JXMotionAlarm::kPending0 + 3},
              Row{"expired", JXMotionAlarm::kExpired}, Row{"unknown", JXMotionAlarm::kUnknown}}) {
            JXMotionAlarm a = alarm(r.name, 15, 3600);
            a.state = r.state;
            ASSERT_TRUE(db.upsertAlarm(a));
        }
    }
    make();                                               // the daemon starts again
    EXPECT_EQ(fNotifier->timeAlarmCountForTesting(), 0u); // nothing armed before the first unlock
    pvtest::LogCapture log;
    QJLegacyLineCapture legacy;
    fNotifier->onDeviceUnlockedSinceBoot(true);
    // Progress lines reach the legacy log at priority 2, error lines at 0.
    EXPECT_EQ(legacy.levelOf("Restoring alarms: 4."), 2);
    EXPECT_EQ(legacy.levelOf("Invalid fire state: "), 0);
    EXPECT_EQ(stored("ready")->state, JXMotionAlarm::kPending0);
    EXPECT_EQ(stored("pending")->state, JXMotionAlarm::kPending0 + 4);
    EXPECT_FALSE(stored("expired"));
    EXPECT_EQ(stored("unknown")->state, JXMotionAlarm::kUnknown);
    EXPECT_TRUE(log.contains("Invalid fire state: ")); // the Unknown one is only logged
    // The lines name the states (the legacy log carries what the unified one keeps private): the refused
    // one, each step of a retry, and the firing on the client.
    for (const std::string& line :
         {std::string("Invalid fire state: Unknown."),
          std::string("Previous alarm state: ReadyToFire, current state: Pending0."),
          std::string("Previous alarm state: Pending3, current state: Pending4."),
          std::string("Firing alarm on client: ") + kApp + ", current state: Pending4."})
        EXPECT_TRUE(legacy.contains(line)) << line;
    EXPECT_TRUE(log.contains("Restoring alarms: 4."));
    EXPECT_TRUE(log.contains("Removing expired alarms: 1."));
    // The pending one reached the subscription when it registered, then both at the restore.
    EXPECT_EQ(fFired.size(), 3u);
    EXPECT_EQ(fNotifier->timeAlarmCountForTesting(), 3u);
    // A subscription arriving later hears every alarm awaiting acknowledgement.
    std::vector<JXMotionAlarm> late;
    fNotifier->registerClient(kApp, [&](const JXMotionAlarm& a, uint32_t) { late.push_back(a); });
    EXPECT_EQ(late.size(), 2u);
}

// An application gone while the daemon was down loses all its alarms at the first of them the restore
// fires; the rest of its rows, already deleted then, arm nothing (a stale trigger would wake the device
// for a row that no longer exists).
TEST_F(MotionAlarmNotifier, TheRestoreArmsNothingForTheAlarmsOfAnApplicationGone) {
    {
        QJMotionAlarmDatabase db(file("alarms.db"));
        for (JXMotionAlarm a : {alarm("first", 15, 3600, true, "com.example.gone"),
                                alarm("second", 15, 600, true, "com.example.gone"),
                                alarm("walk", 16, 60, false, "com.example.gone"), alarm("mine", 15, 3600)})
            ASSERT_TRUE(db.upsertAlarm(a));
    }
    make();
    fNotifier->onDeviceUnlockedSinceBoot(true);
    EXPECT_TRUE(fNotifier->databaseForTesting()->getAlarmsForBundle("com.example.gone").empty());
    EXPECT_EQ(fNotifier->activityAlarmCountForTesting(), 0u);
    EXPECT_EQ(fNotifier->timeAlarmCountForTesting(), 1u); // the installed application's own
    EXPECT_EQ(stored("mine")->state, JXMotionAlarm::kPending0);
}

// The restore through the real data-protection manager: nothing is armed while the watch is locked
// since its start; the key bag's first unlock restores once. The manager goes by a name of this test's
// vendor only.
TEST_F(MotionAlarmNotifier, TheKeyBagsFirstUnlockRestoresThroughTheDataProtectionManager) {
    static std::once_flag once;
    std::call_once(once, [] {
        QJRegisterServiceClass<QJDataProtectionManagerAdapter>("QJMotionAlarmTestDataProtectionAdapter");
    });
    {
        QJMotionAlarmDatabase db(file("alarms.db"));
        JXMotionAlarm ready = alarm("ready", 15, 3600);
        ASSERT_TRUE(db.upsertAlarm(ready));
    }
    // The manager is the process's own: it goes, and the key bag with it, however the test ends.
    struct Restore {
        std::shared_ptr<QJMotionAlarmNotifier>& notifier;
        std::shared_ptr<QJIntersiloUniverse> universe;
        ~Restore() {
            notifier.reset();
            pvtest::drain();
            universe->vendor()->retireAllServices();
            pvtest::drain();
            QJDataProtectionManager::resetSharedInstanceForTesting();
            pvtest::drain();
            pvsim::KeyBag::reset();
        }
    } restore{fNotifier, fUniverse};
    pvsim::KeyBag::reset();
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    fUniverse->vendor()->setServiceReplacementMap(
        {{"QJDataProtectionManager", "QJMotionAlarmTestDataProtection"}},
        QJServiceVendor::kMissBehaviorSameName);
    make();
    pvtest::drain();
    EXPECT_EQ(fNotifier->timeAlarmCountForTesting(), 0u);
    EXPECT_EQ(stored("ready")->state, JXMotionAlarm::kReadyToFire);
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    ASSERT_TRUE(pvtest::waitUntil([&] {
        pvtest::drain();
        return fNotifier->timeAlarmCountForTesting() == 1u;
    }));
    EXPECT_EQ(stored("ready")->state, JXMotionAlarm::kPending0);
    EXPECT_EQ(fFired.size(), 1u);
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked); // later unlocks restore nothing again
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    EXPECT_EQ(stored("ready")->state, JXMotionAlarm::kPending0);
    EXPECT_EQ(fFired.size(), 1u);
}

TEST_F(MotionAlarmNotifier, RemoteLaunchAnswers) {
    std::vector<uint32_t> codes;
    auto record = [&](uint32_t code) { codes.push_back(code); };
    fNotifier->launchRemoteApplication("", record);
    fNotifier->launchRemoteApplication(kApp, record);
    qjtest::CompanionSimulation::setConnected(true);
    pvtest::drain();
    EXPECT_TRUE(fNotifier->pairedDeviceConnected());
    fNotifier->launchRemoteApplication(kApp, record);
    EXPECT_EQ(codes, (std::vector<uint32_t>{107, 109, 100}));
}

TEST_F(MotionAlarmNotifier, AStoredRowWithoutATriggerIsDeletedButAnswers103) {
    JXMotionAlarm orphan = alarm("orphan", 15, 60);
    ASSERT_TRUE(fNotifier->databaseForTesting()->upsertAlarm(orphan)); // stored, never armed
    Answer answer;
    fNotifier->unregisterAlarm(orphan, [&](const std::optional<JXMotionAlarm>& a, uint32_t code) {
        answer = {a, code};
    });
    EXPECT_EQ(answer.code, 103u);
    EXPECT_EQ(answer.alarm->alarmId, orphan.alarmId);
    EXPECT_EQ(answer.alarm->state, JXMotionAlarm::kReadyToFire);
    EXPECT_FALSE(stored("orphan"));
}

TEST_F(MotionAlarmNotifier, TheWatchApplicationOfACompanionIsLaunched) {
    pvtest::installApp(root, "Weather", "com.example.weather.watchapp",
                       {{"PVCompanionAppIdentifier", "com.example.weather"}});
    pvtest::installPlugIn(root, "Weather", "WeatherExt", "com.example.weather.watchapp.ext",
                          PVAppRegistry::kWatchAppExtensionPoint);
    EXPECT_TRUE(fNotifier->launchWatchApplicationForCompanion("com.example.weather"));
    auto journal = pvsim::ProcessAssertions::journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].bundleIdentifier, "com.example.weather.watchapp.ext");
    EXPECT_EQ(journal[0].flags, 3u);
    EXPECT_EQ(journal[0].reason, 2);
    EXPECT_FALSE(fNotifier->launchWatchApplicationForCompanion("com.example.unknown"));
    EXPECT_EQ(pvsim::ProcessAssertions::journal().size(), 1u);
}

// A fire reaches the real lifecycle manager, which wakes the extension's container by the stripped
// identifier and the extension itself by its own. Both services go by names of this test's vendor only,
// so no other test meets them.
TEST_F(MotionAlarmNotifier, AFireWakesTheExtensionUnderItsOwnIdentifier) {
    static std::once_flag once;
    std::call_once(once, [] {
        QJRegisterServiceClass<QJApplicationLifecycleManagerAdapter>("QJMotionAlarmTestLifecycleAdapter");
        QJRegisterServiceClass<WakeRecorder>("QJMotionAlarmTestClientManagerAdapter");
    });
    {
        std::lock_guard<std::mutex> g(gWakeLock);
        gWakes.clear();
    }
    fUniverse->vendor()->setServiceReplacementMap(
        {{"QJApplicationLifecycleManager", "QJMotionAlarmTestLifecycle"},
         {"QJClientManager", "QJMotionAlarmTestClientManager"}},
        QJServiceVendor::kMissBehaviorSameName);
    make();
    const std::string extension = std::string(kApp) + ".pendrelextension";
    std::vector<JXMotionAlarm> fired;
    fNotifier->registerClient(extension, [&](const JXMotionAlarm& a, uint32_t) { fired.push_back(a); });
    ASSERT_EQ(registerAlarm(alarm("wake", 15, 60, false, extension.c_str())).code, 100u);
    clock.advance(60);
    ASSERT_EQ(fired.size(), 1u);
    ASSERT_TRUE(pvtest::waitUntil([&] {
        auto w = wakes();
        return std::find(w.begin(), w.end(), extension) != w.end();
    }));
    auto w = wakes();
    EXPECT_NE(std::find(w.begin(), w.end(), std::string(kApp)), w.end());
}

} // namespace
