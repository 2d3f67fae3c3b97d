#include "Daemon/Shared/Streaming/QJStreamingAwareLocationProvider.h"

#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerServiceStub.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Motion/MotionAlarm/QJRemoteMotionAlarm.h"
#include "Daemon/Shared/LocationProvider/Tests/QJRecordingProvider.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Intersilo/Runtime/Tests/QJProfiledNames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

using namespace QJLocationProvider_Type;
using Strings = std::vector<std::string>;

namespace {

template <int kSource> using SourceLog = pvtest::RecordingProviderLog<kSource>;
template <int kSource> using SourceAdapter = pvtest::RecordingProviderAdapter<kSource>;

struct Heard {
    std::mutex lock;
    std::vector<int> kinds;
    std::vector<int> take() {
        std::lock_guard<std::mutex> g(lock);
        auto out = std::move(kinds);
        kinds.clear();
        return out;
    }
};
void onHeard(int, const Notification& n, const NotificationData&, void* context) {
    auto* h = static_cast<Heard*>(context);
    std::lock_guard<std::mutex> g(h->lock);
    h->kinds.push_back(n);
}

// The paired phone's motion alarm, counting what the provider sends it.
struct AlarmCalls {
    static inline std::atomic<int> registers{0};
    static inline std::atomic<int> unregisters{0};
};
class CountingMotionAlarm : public QJIntersiloService, public virtual QJRemoteMotionAlarmProtocol {
public:
    CountingMotionAlarm()
        : QJIntersiloService(&QJRemoteMotionAlarmProtocol::protocolDescriptor(),
                             &QJRemoteMotionAlarmClientProtocol::protocolDescriptor()) {}
    static QJSiloRef getSilo() {
        static QJSiloRef silo = QJDispatchSilo::create("CountingMotionAlarmSilo");
        return silo;
    }
    void registerClientForRemoteMotionAlarm(std::shared_ptr<QJRemoteMotionAlarmClientProtocol>) override {
        ++AlarmCalls::registers;
    }
    void unregisterClientForRemoteMotionAlarm(std::shared_ptr<QJRemoteMotionAlarmClientProtocol>) override {
        ++AlarmCalls::unregisters;
    }
};

// The client manager, as far as the provider hears it: a notifier of its own kinds, on its own silo.
class ManagerNotifier : public QJClientManagerNotifier {
public:
    explicit ManagerNotifier(std::shared_ptr<QJIntersiloUniverse> universe)
        : QJClientManagerNotifier("client manager double", std::move(universe)) {}
    std::string notificationName(QJClientManager_Type::Notification n) override { return std::to_string(n); }
    bool registerForNotificationInternal(QJClientManager_Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(QJClientManager_Type::Notification) override { return true; }
    void publish(QJClientManager_Type::Notification n) {
        MutexLock l(mutex());
        notifyClientsWithData(n, QJClientManager_Type::NotificationData{}, false);
    }
};
class ManagerAdapter : public qjtest::ClientManagerServiceStub {
public:
    static QJSiloRef getSilo() {
        static QJSiloRef silo = QJDispatchSilo::create("ManagerDoubleSilo");
        return silo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    ~ManagerAdapter() override {
        if (fNotifier)
            getSilo()->async([n = std::move(fNotifier)] {});
    }
    void beginService() override {
        if (!fNotifier)
            fNotifier = std::make_shared<ManagerNotifier>(universe());
        setAdaptedNotifier(fNotifier.get());
    }
    void endService() override { fNotifier->shutdown(); }
    void reduceAccuracyWithReply(QJNotifierDataRef location,
                                 QJReply<void(QJNotifierDataRef)> reply) override {
        reply(std::move(location));
    }
    void publish(QJClientManager_Type::Notification n) {
        getSilo()->sync([&] { fNotifier->publish(n); });
        pvtest::drain();
    }

private:
    std::shared_ptr<ManagerNotifier> fNotifier;
};

class QJStreamingAwareLocationProviderTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        QJDaemonSettings::instance()->synchronize();
        AlarmCalls::registers = 0;
        AlarmCalls::unregisters = 0;
        registerMotionAlarm();
        QJRegisterServiceClass<SourceAdapter<0>>("QJLocationControllerAdapter");
        QJRegisterServiceClass<SourceAdapter<1>>("QJStreamedLocationProviderAdapter");
        QJRegisterServiceClass<ManagerAdapter>("QJClientManagerAdapter");
        QJStreamingAwareLocationProviderAdapter::setMachineFactoryForTesting(machineFactory());
        QJStreamingAwareLocationProviderAdapter::registerServiceClass();
        ASSERT_TRUE(fVendor->ensureServiceIsRunning("QJStreamingAwareLocationProvider"));
        pvtest::drain();
        SourceLog<0>::take();
        SourceLog<1>::take();
        SourceLog<0>::takeCalls();
        SourceLog<1>::takeCalls();
    }
    void TearDown() override {
        fSilo->sync([&] { fClients.clear(); });
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        QJStreamingAwareLocationProviderAdapter::setMachineFactoryForTesting(nullptr);
    }
    // The phone's motion alarm and the state machine the provider is made with: a counting alarm and the
    // watch's machine, unless a test wants others.
    virtual void registerMotionAlarm() { QJRegisterServiceClass<CountingMotionAlarm>("QJRemoteMotionAlarm"); }
    using MachineFactory = std::unique_ptr<QJStreamingAwareLocationProviderStateMachine> (*)();
    virtual MachineFactory machineFactory() {
        return [] {
            return std::unique_ptr<QJStreamingAwareLocationProviderStateMachine>(
                new QJStreamingAwareLocationProviderLocalGPSStateMachine);
        };
    }
    void subscribe(Heard& heard, std::initializer_list<Notification> kinds) {
        fSilo->sync([&] {
            fClients.push_back(
                QJStreamingAwareLocationProvider_Type::Client::create(&onHeard, &heard, fUniverse));
            for (Notification n : kinds)
                fClients.back()->registerForNotification(n);
        });
        pvtest::drain();
    }
    std::shared_ptr<QJStreamingAwareLocationProviderProtocol> proxy() {
        return fVendor->proxyForService<QJStreamingAwareLocationProviderProtocol>(
            "QJStreamingAwareLocationProvider");
    }
    template <int kSource> void publish(Notification n) {
        auto adapter = std::static_pointer_cast<SourceAdapter<kSource>>(fVendor->getServiceWithName(
            kSource == 0 ? "QJLocationController" : "QJStreamedLocationProvider"));
        NotificationData d;
        d.location.coordinate = {47.0, 8.0};
        d.location.horizontalAccuracy = 10;
        d.location.timestamp = clock.absoluteTime();
        adapter->publish(n, d);
        pvtest::drain();
    }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("AwareClientSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::vector<std::unique_ptr<QJStreamingAwareLocationProvider_Type::Client>> fClients;
};

} // namespace

// Without a fine assertion the phone is asked first; when it is unavailable, the local source joins
// with LocationFine, not Location.
TEST_F(QJStreamingAwareLocationProviderTests, DowngradeWithoutAnAccuracyAssertion) {
    Heard heard;
    subscribe(heard, {kNotificationLocation, kNotificationLocationUnavailable});
    EXPECT_TRUE(SourceLog<0>::take().empty());
    EXPECT_EQ(SourceLog<1>::take(), (Strings{"+0", "+9"}));

    publish<1>(kNotificationLocationUnavailable);
    EXPECT_EQ(SourceLog<0>::take(), (Strings{"+1", "+9"}));
    // The watch's own source joins: the phone's unavailability is no loss of location yet.
    EXPECT_TRUE(heard.take().empty());

    // 100 m leaves local GNSS forbidden; 99.9 m allows it; releasing it forbids it again.
    proxy()->takeAccuracyEnablementAssertionForClientWithDesiredAccuracy("subscription", 100);
    pvtest::drain();
    EXPECT_TRUE(SourceLog<0>::take().empty());
    proxy()->takeAccuracyEnablementAssertionForClientWithDesiredAccuracy("subscription", 99.9);
    pvtest::drain();
    EXPECT_EQ(SourceLog<0>::take(), (Strings{"+0", "-1"}));
    proxy()->takeAccuracyEnablementAssertionForClientWithDesiredAccuracy("odometer", -1);
    proxy()->releaseAccuracyEnablementAssertionForClient("subscription");
    pvtest::drain();
    EXPECT_TRUE(SourceLog<0>::take().empty()); // -1 (best) still held
    proxy()->releaseAccuracyEnablementAssertionForClient("odometer");
    proxy()->releaseAccuracyEnablementAssertionForClient("never-took"); // ignored
    pvtest::drain();
    // Location off first (and with it the source's 9, none being left), then LocationFine with its 9.
    EXPECT_EQ(SourceLog<0>::take(), (Strings{"-0", "-9", "+1", "+9"}));

    // The phone delivers again: the local source stops, with its 9.
    publish<1>(kNotificationLocation);
    EXPECT_EQ(SourceLog<0>::take(), (Strings{"-1", "-9"}));
    EXPECT_EQ(heard.take(), std::vector<int>{kNotificationLocation});
}

// The machine decides again at every fix; the source hears only what changes.
TEST_F(QJStreamingAwareLocationProviderTests, ASourceIsSentARegistrationOnlyWhenItChanges) {
    Heard first, second;
    auto withMode = [&](Heard& heard, OperatingMode mode) {
        fSilo->sync([&] {
            fClients.push_back(
                QJStreamingAwareLocationProvider_Type::Client::create(&onHeard, &heard, fUniverse));
            RegInfo info = defaultRegInfo();
            info.operatingMode = mode;
            fClients.back()->registerWithInfo(kNotificationLocation, info);
        });
        pvtest::drain();
    };
    withMode(first, 5);
    EXPECT_EQ(SourceLog<1>::take(), (Strings{"+0", "+9"}));
    EXPECT_EQ(SourceLog<1>::takeCalls(), (Strings{"r0", "r9"}));
    for (int i = 0; i < 3; ++i)
        publish<1>(kNotificationLocation);
    EXPECT_EQ(first.take().size(), 3u);
    EXPECT_TRUE(SourceLog<1>::takeCalls().empty()) << "the same registration is not sent again";

    // A client with a lower operating mode changes the registration: one update at the next decision.
    withMode(second, 3);
    publish<1>(kNotificationLocation);
    publish<1>(kNotificationLocation);
    EXPECT_EQ(SourceLog<1>::takeCalls(), (Strings{"u0"}));
}

// Outside a workout the machine turns the phone's motion alarm off at every decision: the alarm hears
// it once.
TEST_F(QJStreamingAwareLocationProviderTests, TheMotionAlarmHearsOnlyAChange) {
    Heard heard;
    subscribe(heard, {kNotificationLocation});
    for (int i = 0; i < 3; ++i) {
        publish<1>(kNotificationLocation);
        clock.advance(1.0);
    }
    EXPECT_EQ(heard.take().size(), 3u);
    EXPECT_EQ(AlarmCalls::registers, 0);
    EXPECT_EQ(AlarmCalls::unregisters, 1);
}

TEST_F(QJStreamingAwareLocationProviderTests, OtherKindsGoToTheLocalSourceAndFitnessKindsToBoth) {
    Heard heard;
    subscribe(heard, {kNotificationLocationLeech, kNotificationTechnologyStatus,
                      kNotificationInFitnessSession, kNotificationLocationUnavailable});
    EXPECT_EQ(SourceLog<0>::take(), (Strings{"+5", "+7", "+29"}));
    EXPECT_EQ(SourceLog<1>::take(), (Strings{"+29"}));

    // A fix the local source delivers as 5 is published as Location; the Leech client hears it through
    // the kind hierarchy, as 5.
    publish<0>(kNotificationLocationLeech);
    EXPECT_EQ(heard.take(), std::vector<int>{kNotificationLocationLeech});

    fSilo->sync([&] { fClients.clear(); });
    pvtest::drain();
    EXPECT_EQ(SourceLog<0>::take(), (Strings{"-5", "-7", "-29"}));
    EXPECT_EQ(SourceLog<1>::take(), (Strings{"-29"}));
}

// A source's notification reaches the provider through the notification entry: inside its activity, with
// its line while the notifier category's debug lines are on.
TEST_F(QJStreamingAwareLocationProviderTests, ASourcesNotificationRunsInsideItsActivity) {
    Heard heard;
    subscribe(heard, {kNotificationLocationLeech});
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    const unsigned long long entered = PVTraceActivity::enteredCount();
    publish<0>(kNotificationLocationLeech);
    EXPECT_EQ(heard.take(), std::vector<int>{kNotificationLocationLeech});
    EXPECT_GT(PVTraceActivity::enteredCount(), entered);
    EXPECT_TRUE(log.contains("\"QJStreamingAwareLocationProvider::onLocalLocationNotification\""));
}

// The last client of a kind gone: its cached data is cleared, and the line goes to the legacy log too,
// under the unregistration's own name.
TEST_F(QJStreamingAwareLocationProviderTests, ClearingAKindsCacheIsWrittenToTheLegacyLog) {
    QJLegacyLineCapture legacy;
    Heard heard;
    subscribe(heard, {kNotificationTechnologyStatus});
    fSilo->sync([&] { fClients.clear(); });
    pvtest::drain();
    const std::vector<std::string> writers = legacy.signaturesOf("Stream clearing cached notification for 7");
    ASSERT_EQ(writers.size(), 1u);
    EXPECT_NE(writers[0].find("QJStreamingAwareLocationProvider::unregisterForNotificationInternal"),
              std::string::npos)
        << writers[0];
}

// The location controller sends a fix once for each kind registered with it: with a Leech client beside
// a Location client it comes as 5 and as 0, and each client hears it once.
TEST_F(QJStreamingAwareLocationProviderTests, AFixTheLocalSourceSendsAsTwoKindsReachesEachClientOnce) {
    Heard located, leech;
    subscribe(located, {kNotificationLocation, kNotificationLocationUnavailable});
    publish<1>(kNotificationLocationUnavailable);
    proxy()->takeAccuracyEnablementAssertionForClientWithDesiredAccuracy("odometer", -1);
    pvtest::drain();
    subscribe(leech, {kNotificationLocationLeech});
    EXPECT_EQ(SourceLog<0>::take(), (Strings{"+1", "+9", "+0", "-1", "+5"}));
    located.take();
    for (int fix = 0; fix < 2; ++fix) {
        publish<0>(kNotificationLocationLeech);
        publish<0>(kNotificationLocation);
        EXPECT_EQ(located.take(), std::vector<int>{kNotificationLocation});
        EXPECT_EQ(leech.take(), std::vector<int>{kNotificationLocationLeech});
        clock.advance(1.0);
    }
}

// What the machine decides after a fix (here a source's registration update) runs after the fix's way
// on, behind the client that relays the fix: with that client's silo busy while the fixes come, it
// still hears every one, and the source its one update.
TEST_F(QJStreamingAwareLocationProviderTests, ARelayingClientHearsEveryFixWhileTheSourcesAreRegisteredAgain) {
    Heard relay, other;
    auto withInfo = [&](Heard& heard, OperatingMode mode, bool relays) {
        fSilo->sync([&] {
            fClients.push_back(
                QJStreamingAwareLocationProvider_Type::Client::create(&onHeard, &heard, fUniverse));
            RegInfo info = defaultRegInfo();
            info.operatingMode = mode;
            info.relaysToClients = relays;
            fClients.back()->registerWithInfo(kNotificationLocation, info);
        });
        pvtest::drain();
    };
    withInfo(relay, 5, true);
    publish<1>(kNotificationLocation);
    withInfo(other, 3, false);
    EXPECT_EQ(relay.take().size(), 1u);
    other.take(); // the fix kept for a new client
    SourceLog<1>::takeCalls();

    std::atomic<bool> release{false};
    fSilo->async([&] {
        while (!release)
            std::this_thread::yield();
    });
    auto adapter =
        std::static_pointer_cast<SourceAdapter<1>>(fVendor->getServiceWithName("QJStreamedLocationProvider"));
    for (int i = 0; i < 3; ++i) {
        NotificationData d;
        d.location.coordinate = {47.0 + 0.001 * i, 8.0};
        d.location.horizontalAccuracy = 10;
        d.location.timestamp = clock.absoluteTime() - 0.1 * (3 - i);
        adapter->publish(kNotificationLocation, d);
    }
    release = true;
    pvtest::drain();
    EXPECT_EQ(relay.take(), (std::vector<int>(3, kNotificationLocation)));
    EXPECT_EQ(other.take(), (std::vector<int>(3, kNotificationLocation)));
    EXPECT_EQ(SourceLog<1>::takeCalls(), (Strings{"u0"})) << "the lower operating mode, sent once";
}

// Reduced accuracy comes from the local source: a LocationCoarse client's fixes repeat its registration at
// every decision, and the source hears it once, then its end with the source's 9.
TEST_F(QJStreamingAwareLocationProviderTests, ACoarseClientRegistersWithTheLocalSourceOnceUntilItLeaves) {
    Heard heard;
    subscribe(heard, {kNotificationLocationCoarse});
    EXPECT_EQ(SourceLog<0>::take(), (Strings{"+2", "+9"}));
    EXPECT_TRUE(SourceLog<1>::take().empty());
    SourceLog<0>::takeCalls();
    for (int fix = 0; fix < 3; ++fix) {
        publish<0>(kNotificationLocationCoarse);
        clock.advance(1.0);
    }
    EXPECT_EQ(heard.take().size(), 3u);
    EXPECT_TRUE(SourceLog<0>::takeCalls().empty()) << "the same registration is not sent again";
    EXPECT_TRUE(SourceLog<1>::takeCalls().empty());

    fSilo->sync([&] { fClients.clear(); });
    pvtest::drain();
    EXPECT_EQ(SourceLog<0>::take(), (Strings{"-2", "-9"}));
    EXPECT_TRUE(SourceLog<1>::take().empty());
}

// A reset of the clients, or location services switched, drops the provider's retained fix: a client that
// registers afterwards is not handed the stale one.
TEST_F(QJStreamingAwareLocationProviderTests, TheClientManagersResetDropsTheRetainedFix) {
    for (QJClientManager_Type::Notification kind :
         {QJClientManager_Type::kNotificationClientsReset,
          QJClientManager_Type::kNotificationLocationServicesEnabledStatus}) {
        Heard leech;
        subscribe(leech, {kNotificationLocationLeech});
        publish<0>(kNotificationLocationLeech);
        ASSERT_EQ(leech.take(), std::vector<int>{kNotificationLocationLeech}) << kind;

        Heard before;
        subscribe(before, {kNotificationLocationLeech});
        EXPECT_EQ(before.take(), std::vector<int>{kNotificationLocationLeech}) << "retained, " << kind;

        std::static_pointer_cast<ManagerAdapter>(fVendor->getServiceWithName("QJClientManager"))
            ->publish(kind);
        Heard after;
        subscribe(after, {kNotificationLocationLeech});
        EXPECT_TRUE(after.take().empty()) << kind;
        fSilo->sync([&] { fClients.clear(); });
        pvtest::drain();
    }
}

namespace {

// A machine that wants the phone's motion alarm while it has clients and records what the alarm tells.
struct AlarmHeard {
    static inline std::mutex lock;
    static inline std::vector<int> motions;
    static std::vector<int> take() {
        std::lock_guard<std::mutex> g(lock);
        return std::exchange(motions, {});
    }
};
class AlarmWantingMachine : public QJStreamingAwareLocationProviderStateMachine {
public:
    AlarmWantingMachine() : QJStreamingAwareLocationProviderStateMachine(false) {}
    void clientInterestChanged(Notification n, bool interested, double t) override {
        QJStreamingAwareLocationProviderStateMachine::clientInterestChanged(n, interested, t);
        fDelegate->setMotionAlarmRegistration(wantsAny());
    }
    void handleRemoteMotion(MotionDetected motion, double) override {
        std::lock_guard<std::mutex> g(AlarmHeard::lock);
        AlarmHeard::motions.push_back(motion);
    }
};

// The daemon's own remote motion alarm in front of the provider.
class QJStreamingAwareLocationProviderWithTheMotionAlarmTests : public QJStreamingAwareLocationProviderTests {
protected:
    void registerMotionAlarm() override {
        AlarmHeard::take();
        QJRemoteMotionAlarm::registerServiceClass();
    }
    MachineFactory machineFactory() override {
        return [] {
            return std::unique_ptr<QJStreamingAwareLocationProviderStateMachine>(new AlarmWantingMachine);
        };
    }
    // The phone's word, as the streaming connection hands it to the alarm.
    void phoneSays(bool inMotion) {
        auto alarm =
            std::static_pointer_cast<QJRemoteMotionAlarm>(fVendor->getServiceWithName("QJRemoteMotionAlarm"));
        ASSERT_TRUE(alarm);
        QJRemoteMotionAlarm::getSilo()->sync([&] {
            alarm->receivedMessageOfTypeWithPayload(
                kQJLocationStreamingMessageTypeMotionAlarmUpdate,
                PVDictionary::create(
                    {{kQJLocationStreamingMessageInMotionKey, PVBoolean::create(inMotion)}}));
        });
        pvtest::drain();
    }
};

} // namespace

// The provider's registration reaches the alarm with the provider's service object as its return address:
// the alarm answers at once with what it knows (unknown), then with each of the phone's updates, as the
// motion values the provider reads (1 moving, 2 not moving); once the last client leaves it hears nothing.
TEST_F(QJStreamingAwareLocationProviderWithTheMotionAlarmTests, TheAlarmsUpdatesReachTheMachine) {
    if (!QJRemoteMotionAlarm::isSupported())
        GTEST_SKIP() << "the remote motion alarm runs on watches only";
    Heard heard;
    subscribe(heard, {kNotificationLocation});
    EXPECT_EQ(AlarmHeard::take(), (std::vector<int>{kMotionUnknown}));
    phoneSays(true);
    phoneSays(false);
    EXPECT_EQ(AlarmHeard::take(), (std::vector<int>{kMotionMoving, kMotionNotMoving}));
    fSilo->sync([&] { fClients.clear(); });
    pvtest::drain();
    AlarmHeard::take();
    phoneSays(true);
    EXPECT_TRUE(AlarmHeard::take().empty());
}

namespace {

// A machine that arms one of the provider's timers, 10 s ahead, when a client arrives.
struct TimerHeard {
    static inline std::atomic<int> fired{0};
};
class TimerArmingMachine : public QJStreamingAwareLocationProviderStateMachine {
public:
    TimerArmingMachine() : QJStreamingAwareLocationProviderStateMachine(false) {}
    void clientInterestChanged(Notification n, bool interested, double t) override {
        QJStreamingAwareLocationProviderStateMachine::clientInterestChanged(n, interested, t);
        if (fTimer || !interested)
            return;
        fTimer = fDelegate->createTimer();
        fTimer->setHandler([](double) { ++TimerHeard::fired; });
        fTimer->setFireTime(t + 10);
        fTimer->enable();
    }

private:
    std::unique_ptr<Timer> fTimer;
};

class QJStreamingAwareLocationProviderTimerTests : public QJStreamingAwareLocationProviderTests {
protected:
    MachineFactory machineFactory() override {
        return [] {
            return std::unique_ptr<QJStreamingAwareLocationProviderStateMachine>(new TimerArmingMachine);
        };
    }
};

} // namespace

// The machine's timers name themselves to the profiling hook when they fire, as notification callbacks do.
TEST_F(QJStreamingAwareLocationProviderTimerTests, ItsTimersNameThemselvesToTheProfilingHook) {
    QJProfiledNames profiled;
    TimerHeard::fired = 0;
    Heard heard;
    subscribe(heard, {kNotificationLocation});
    clock.advance(10);
    pvtest::drain();
    EXPECT_EQ(TimerHeard::fired.load(), 1);
    EXPECT_TRUE(profiled.contains("QJStreamingAwareLocationProvider::onTimer"));
}
