// The autopause provider on the virtual clock, with doubles of the location controller, the motion state
// and the daemon status: monitoring follows the clients, the 900 s timer, sleep and wake, batches, what
// the last client's departure clears, the order of the flags, and the dummy.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Autopause/QJAutopauseProvider.h"
#include "Daemon/Positioning/Autopause/QJAutopauseProviderAdapter.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/LocationProvider/Tests/QJRecordingProvider.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_autopause_provider_tests {

namespace {

using Data = QJAutopauseProvider_Type::NotificationData;
namespace LP = QJLocationProvider_Type;

// A notifier service of the test's own: clients register, the test publishes.
template <class N, class D, class R> class FakeNotifier : public QJNotifier<N, D, char, R> {
public:
    using QJNotifier<N, D, char, R>::QJNotifier;
    std::string notificationName(N n) override { return std::to_string(int(n)); }
    // Both hooks accept every kind without starting any source, so clients receive nothing but
    // what the test publishes.
    bool registerForNotificationInternal(N) override { return true; }
    bool unregisterForNotificationInternal(N) override { return true; }
    size_t registrations(N n) { return this->copyRegistrationsFor(n).size(); }
};

// Turns a fake notifier into a service on a silo of its own. The statics belong to one
// instantiation, so the motion fake and the status fake share neither silo nor latest instance.
// kSilo must point to an array with static storage, because a string literal cannot be a template
// argument.
template <class Fake, const char* kSilo> class FakeAdapter : public QJNotifierServiceAdapter {
public:
    static QJSiloRef getSilo() {
        // Made on the first call and kept until the program ends, so adapters started by later
        // tests run on the same silo.
        static QJSiloRef silo = QJDispatchSilo::create(kSilo);
        return silo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void beginService() override {
        fFake = std::make_shared<Fake>(kSilo, universe());
        // The base gets a raw pointer, so fFake has to hold the notifier for as long as the
        // adapter may use it.
        setAdaptedNotifier(fFake.get());
        latest() = fFake;
    }
    void endService() override { fFake->shutdown(); }
    ~FakeAdapter() override {
        // Hands the adapter's reference to the silo, so the fake is released there, behind work
        // already queued, and not on whichever thread drops the adapter.
        if (fFake)
            getSilo()->async([fake = std::move(fFake)] {});
    }
    // The most recently started fake, held weakly: the static functions can find it, yet it does
    // not live on from one test into the next through this variable.
    static std::weak_ptr<Fake>& latest() {
        static std::weak_ptr<Fake> fake;
        return fake;
    }
    // Notifies on the fake's silo with its mutex held, then drains outside the silo block, so the
    // caller can check the effects at once. If no fake is alive, nothing is sent and no failure is
    // reported.
    template <class N, class D> static void publish(N n, const D& data) {
        getSilo()->sync([&] {
            if (auto fake = latest().lock()) {
                MutexLock lock(fake->mutex());
                fake->notifyClientsWithData(n, data, false);
            }
        });
        pvtest::drain();
    }
    // Gives 0 both when nobody is registered and when no fake is alive, so a check for 0 does not
    // prove that the service runs.
    template <class N> static size_t registered(N n) {
        size_t count = 0;
        getSilo()->sync([&] {
            if (auto fake = latest().lock())
                count = fake->registrations(n);
        });
        return count;
    }

private:
    std::shared_ptr<Fake> fFake;
};

constexpr char kMotionSilo[] = "FakeMotionStateSilo";
constexpr char kStatusSilo[] = "FakeDaemonStatusSilo";

// The location controller: a location provider, as its clients require.
struct LocationController {
    using Adapter = pvtest::RecordingProviderAdapter<0>;
    // Static because the helpers below are; SetUp must set it before any of them is called, and
    // TearDown lets it go so that it does not keep the vendor past the test.
    static inline std::shared_ptr<QJServiceVendor> vendor;
    static std::shared_ptr<Adapter> adapter() {
        return std::dynamic_pointer_cast<Adapter>(vendor->getServiceWithName("QJLocationController"));
    }
    static QJSiloRef getSilo() { return Adapter::getSilo(); }
    static void publish(LP::Notification n, const LP::NotificationData& data) {
        adapter()->publish(n, data);
        pvtest::drain();
    }
    static size_t registered(LP::Notification n) {
        // Registrations and withdrawals of the kind, as the provider saw them.
        size_t count = 0;
        // Replays the log in order and lets the newest entry of this kind decide: "+" gives 1, "-"
        // gives 0, other kinds leave the count alone. The entries "+n", "-n" therefore give 0, and
        // "+n", "-n", "+n" give 1. The result is a state, not a number of clients.
        for (const std::string& e : pvtest::RecordingProviderLog<0>::take())
            count = e == "+" + std::to_string(n) ? 1 : e == "-" + std::to_string(n) ? 0 : count;
        return count;
    }
};
using MotionState = FakeAdapter<FakeNotifier<int32_t, QJMotionActivity, char>, kMotionSilo>;
using DaemonStatus =
    FakeAdapter<FakeNotifier<int32_t, QJDaemonStatus_Type::NotificationData, char>, kStatusSilo>;

// What one client of the provider heard.
struct Heard {
    // The callback and the test may touch the data from different threads, so both sides take this
    // lock.
    std::mutex lock;
    std::vector<Data> data;
    std::vector<Data> take() {
        std::lock_guard<std::mutex> g(lock);
        // Leaves the list empty, so each take covers only what was heard since the one before.
        return std::exchange(data, {});
    }
};
void onPause(int, const int32_t&, const Data& data, void* context) {
    // The context is the raw pointer given to Client::create, so the Heard object must outlive its
    // client and must not move.
    auto* heard = static_cast<Heard*>(context);
    std::lock_guard<std::mutex> g(heard->lock);
    heard->data.push_back(data);
}

// Only time, latitude and type vary. The default type 1 is one that the calculator supports; types
// 6 and 7, used below, are not.
QJDaemonLocation fix(double t, double latitude, int32_t type = 1) {
    QJDaemonLocation l;
    l.timestamp = t;
    l.coordinate = {latitude, 8.0};
    l.horizontalAccuracy = 10;
    l.type = type;
    return l;
}
LP::NotificationData single(const QJDaemonLocation& l) {
    LP::NotificationData d;
    d.location = l;
    return d;
}

// Runs the real provider between fake sources and test clients. Clients live on a silo of their
// own and are touched only there; each helper drains before it returns, so the test can check
// results without waiting.
class AutopauseProviderTest : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        // Has to come before the first client: the adapter chooses between the concrete object and
        // the dummy when its service starts.
        QJPlatformInfo::resetCachesForTesting(52); // a watch with autopause
        QJCommonSetRunLoop(PVRunLoop::main());
        QJAutopauseProviderAdapter::registerServiceClass();
        QJRegisterServiceClass<LocationController::Adapter>("QJLocationControllerAdapter");
        LocationController::vendor = vendor;
        // The log is static, so entries left by an earlier test are dropped before registered()
        // reads it.
        pvtest::RecordingProviderLog<0>::take();
        QJRegisterServiceClass<MotionState>("QJMotionStateAdapter");
        QJRegisterServiceClass<DaemonStatus>("QJDaemonStatusAdapter");
    }
    void TearDown() override {
        // Clients go first and on their own silo, while the services they are registered with
        // still exist; the drain lets that work finish before the vendor retires them.
        silo->sync([&] { clients.clear(); });
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        LocationController::vendor.reset();
        // The platform chosen for the test is cached globally and would otherwise reach later
        // tests.
        QJPlatformInfo::resetCachesForTesting();
    }
    // A new client registered for the pause state.
    Heard& addClient() {
        // Held by pointer because the client keeps the address: the vector may grow with the next
        // client without moving this object.
        heard.push_back(std::make_unique<Heard>());
        Heard* h = heard.back().get();
        silo->sync([&] {
            clients.push_back(QJAutopauseProvider_Type::Client::create(&onPause, h, universe));
            clients.back()->registerForNotification(QJAutopauseProvider_Type::kNotificationPauseState);
        });
        pvtest::drain();
        return *h;
    }
    void removeClient(size_t i) {
        silo->sync([&] {
            // The client object stays in the vector, so the indices of the others hold: removing 0
            // and then 1 takes out both clients.
            clients[i]->unregisterForNotification(QJAutopauseProvider_Type::kNotificationPauseState);
        });
        pvtest::drain();
    }
    // Runs f on the provider's silo, where its state may be read without a race. A dummy provider
    // fails the assertion and f does not run. The assertions return from a void function, which is
    // why timerDate passes its result out through a variable.
    template <class F> void onProvider(F&& f) {
        auto service = std::dynamic_pointer_cast<QJAutopauseProviderAdapter>(
            vendor->getServiceWithName("QJAutopauseProvider"));
        ASSERT_TRUE(service);
        QJAutopauseProviderAdapter::getSilo()->sync([&] {
            auto* concrete = dynamic_cast<QJAutopauseProviderConcrete*>(service->adaptee());
            ASSERT_NE(concrete, nullptr);
            f(*concrete);
        });
    }
    double timerDate() {
        double date = 0;
        onProvider([&](QJAutopauseProviderConcrete& p) { date = p.locationTimerFireDate(); });
        return date;
    }
    // Fixes alternating `metres` north and south of one place, one a second from `t`.
    void stayWithin(double metres, int count, double t) {
        // Metres to degrees of latitude: 150 m gives about 0.00135. Each fix lies that far from
        // the centre, so neighbouring fixes are twice as far apart.
        const double d = metres / 111200;
        auto adapter = LocationController::adapter();
        ASSERT_TRUE(adapter);
        // Time passes only in the timestamps; the virtual clock is not advanced here, so 902 fixes
        // span 901 seconds without bringing the 900 s timer any nearer.
        LocationController::getSilo()->sync([&] {
            for (int i = 0; i < count; ++i)
                adapter->provider->publish(LP::kNotificationLocationBystander,
                                           single(fix(t + i, 47.0 + (i % 2 ? d : -d))));
        });
        pvtest::drain();
    }

    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("AutopauseClientSilo");
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    // Declared before the clients, which hold pointers into it: members are destroyed in reverse
    // order, so the clients go first.
    std::vector<std::unique_ptr<Heard>> heard;
    std::vector<std::unique_ptr<QJAutopauseProvider_Type::Client>> clients;
};

TEST_F(AutopauseProviderTest, TheFirstClientStartsMonitoringAndSilenceMeansPaused) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    Heard& first = addClient();
    // SetUp only registers the classes; it is the first registration that brings the provider into
    // being.
    EXPECT_TRUE(log.contains("PAUSE: Constructing QJAutopauseProviderConcrete"));
    EXPECT_TRUE(log.contains("PAUSE: Starting auto-pause monitoring."));
    EXPECT_EQ(timerDate(), clock.absoluteTime() + 900);
    EXPECT_EQ(LocationController::registered(LP::kNotificationLocationBystander), 1u);
    EXPECT_EQ(MotionState::registered(QJMotionState_Type::kNotificationContextSpectator), 1u);
    EXPECT_EQ(DaemonStatus::registered(QJDaemonStatus_Type::kNotificationSleep), 1u);
    EXPECT_EQ(DaemonStatus::registered(QJDaemonStatus_Type::kNotificationWake), 1u);

    // An unsupported fix does not re-arm the timer.
    clock.advance(500);
    LocationController::publish(LP::kNotificationLocationBystander, single(fix(clock.absoluteTime(), 47, 6)));
    // 500 + 399 is 899 s after arming, one short of the deadline; the next 2 s pass it. Had the
    // fix of type 6 re-armed the timer, it would now be due at 1400 s.
    clock.advance(399);
    EXPECT_TRUE(first.take().empty());
    clock.advance(2);
    EXPECT_EQ(first.take(), (std::vector<Data>{{true, true, true}}));
    EXPECT_TRUE(log.contains("PAUSE: Autopause provider has no location updates for 15 minutes."));
    EXPECT_EQ(timerDate(), kPVRunLoopTimerNever) << "fires once";

    // A later client hears the kept state at once.
    Heard& second = addClient();
    EXPECT_EQ(second.take(), (std::vector<Data>{{true, true, true}}));
    // A supported fix re-arms it.
    clock.advance(100);
    LocationController::publish(LP::kNotificationLocationBystander, single(fix(clock.absoluteTime(), 47)));
    EXPECT_EQ(timerDate(), clock.absoluteTime() + 900);
}

TEST_F(AutopauseProviderTest, SleepDisarmsTheTimerAndWakeRearmsIt) {
    Heard& h = addClient();
    clock.advance(100);
    DaemonStatus::publish(QJDaemonStatus_Type::kNotificationSleep, QJDaemonStatus_Type::NotificationData());
    EXPECT_EQ(timerDate(), kPVRunLoopTimerNever);
    clock.sleep(5000);
    // Far more than 900 s awake, so a timer that was still armed would have fired by now.
    clock.advance(2000);
    EXPECT_TRUE(h.take().empty());
    DaemonStatus::publish(QJDaemonStatus_Type::kNotificationWake, QJDaemonStatus_Type::NotificationData());
    // Waking starts a full 900 s; the 100 s that had passed before the sleep do not count.
    EXPECT_EQ(timerDate(), clock.absoluteTime() + 900);
    clock.advance(899);
    EXPECT_TRUE(h.take().empty());
    clock.advance(2);
    EXPECT_EQ(h.take().size(), 1u);
}

TEST_F(AutopauseProviderTest, ABatchIsFedFixByFix) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    addClient();
    const double t = clock.absoluteTime();
    LP::NotificationData d;
    d.batchedLocations = std::make_shared<QJBatchedLocations>(
        std::vector<QJDaemonLocation>{fix(t, 47), fix(t + 1, 47), fix(t + 2, 47), fix(t + 3, 47, 7)});
    LocationController::publish(LP::kNotificationLocationBystander, d);
    EXPECT_TRUE(log.contains("PAUSE: Batched notification response in auto-pause with 4 locations."));
    // Three, although the log line counts four: the last fix has the unsupported type 7.
    onProvider([](QJAutopauseProviderConcrete& p) { EXPECT_EQ(p.calculator().recentPoints().size(), 3u); });
    // Other kinds of the controller are not locations for autopause.
    LocationController::publish(LP::kNotificationLocation, single(fix(t + 4, 47)));
    onProvider([](QJAutopauseProviderConcrete& p) { EXPECT_EQ(p.calculator().recentPoints().size(), 3u); });
}

TEST_F(AutopauseProviderTest, StayingPutPublishesTheFlagsOtherNavigationFitness) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    Heard& h = addClient();
    // 150 m: beyond the fitness threshold, within the others.
    stayWithin(150, 902, clock.absoluteTime());
    const std::vector<Data> got = h.take();
    ASSERT_EQ(got.size(), 1u);
    uint8_t bytes[3];
    // Reads the flags by position in memory, not by field name, because their order is what this
    // test fixes: other, navigation, fitness.
    std::memcpy(bytes, &got[0], 3);
    EXPECT_EQ(bytes[0], 1) << "other";
    EXPECT_EQ(bytes[1], 1) << "navigation";
    EXPECT_EQ(bytes[2], 0) << "fitness";
    EXPECT_TRUE(log.contains("PAUSE: Pause state changed, notifying - fitness: 0 navigation: 1 other: 1"));
    // Later evaluations with the same flags publish nothing.
    stayWithin(150, 120, clock.absoluteTime() + 902);
    EXPECT_TRUE(h.take().empty());
}

TEST_F(AutopauseProviderTest, TheLastClientLeavingClearsTheKeptStateAndTheFlags) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    addClient();
    addClient();
    QJMotionActivity still;
    still.type = QJMotionActivity::kTypeStatic;
    MotionState::publish(QJMotionState_Type::kNotificationContextSpectator, still);
    // 5000 m is beyond every spread threshold, so only the stillness reported above can cause the
    // pause.
    stayWithin(5000, 902, clock.absoluteTime()); // anywhere: the motion is still
    onProvider([](QJAutopauseProviderConcrete& p) { EXPECT_TRUE(p.calculator().otherPaused()); });
    heard[0]->take();

    removeClient(0);
    onProvider([](QJAutopauseProviderConcrete& p) { EXPECT_TRUE(p.isMonitoring()); });
    removeClient(1);
    EXPECT_TRUE(log.contains("PAUSE: Stopping auto-pause monitoring."));
    onProvider([](QJAutopauseProviderConcrete& p) {
        EXPECT_FALSE(p.isMonitoring());
        EXPECT_FALSE(p.calculator().fitnessPaused() || p.calculator().navigationPaused() ||
                     p.calculator().otherPaused());
    });
    EXPECT_EQ(timerDate(), kPVRunLoopTimerNever);
    EXPECT_EQ(LocationController::registered(LP::kNotificationLocationBystander), 0u);
    EXPECT_EQ(MotionState::registered(QJMotionState_Type::kNotificationContextSpectator), 0u);
    EXPECT_EQ(DaemonStatus::registered(QJDaemonStatus_Type::kNotificationWake), 0u);
    // Longer than the timer's 900 s: one left armed would fire here, and the next client would
    // then hear a kept pause.
    clock.advance(1000);

    Heard& again = addClient();
    EXPECT_TRUE(again.take().empty()) << "nothing kept";
    EXPECT_EQ(timerDate(), clock.absoluteTime() + 900);
}

// The timer fires on the main run loop and then waits for the provider's silo: what the silo ran first
// (a fresh fix, a sleep, the last client leaving) makes that firing stale, and it must not say "paused".
TEST_F(AutopauseProviderTest, AFiringThatWaitedBehindAFixASleepOrTheLastLeaverPublishesNothing) {
    Heard& h = addClient();
    clock.advance(100);
    // Read before the fix arrives. Passing this date to onLocationTimerOnSilo replays the firing
    // it belongs to, without moving the clock to the deadline.
    const double due = timerDate();
    // The firing's work runs after a supported fix that the silo took first.
    onProvider([&](QJAutopauseProviderConcrete& p) {
        // Both calls share one silo block, so nothing can run between them. The fix moves the
        // deadline from 900 to 1000 s after the start, and the firing for 900 no longer matches
        // it.
        p.onLocationNotification(LP::kNotificationLocationBystander, single(fix(clock.absoluteTime(), 47)));
        p.onLocationTimerOnSilo(due);
    });
    pvtest::drain();
    EXPECT_TRUE(h.take().empty()) << "a fix came: not paused";
    EXPECT_EQ(timerDate(), clock.absoluteTime() + 900) << "the fix's deadline stands";

    // ... after a sleep.
    const double next = timerDate();
    DaemonStatus::publish(QJDaemonStatus_Type::kNotificationSleep, QJDaemonStatus_Type::NotificationData());
    onProvider([&](QJAutopauseProviderConcrete& p) { p.onLocationTimerOnSilo(next); });
    pvtest::drain();
    EXPECT_TRUE(h.take().empty()) << "asleep: no deadline";

    // ... after the last client left: nothing may be kept for the next one.
    DaemonStatus::publish(QJDaemonStatus_Type::kNotificationWake, QJDaemonStatus_Type::NotificationData());
    // Taken while the timer is armed again after the wake; once the last client is gone there is
    // no deadline to read.
    const double armed = timerDate();
    removeClient(0);
    onProvider([&](QJAutopauseProviderConcrete& p) { p.onLocationTimerOnSilo(armed); });
    pvtest::drain();
    Heard& later = addClient();
    EXPECT_TRUE(later.take().empty()) << "no stale pause state kept";

    // The firing that is still due does its work.
    clock.advance(901);
    EXPECT_EQ(later.take(), (std::vector<Data>{{true, true, true}}));
}

TEST_F(AutopauseProviderTest, MotionNotificationsOtherThanTheActivityAreWarnings) {
    pvtest::LogCapture log;
    addClient();
    onProvider([](QJAutopauseProviderConcrete& p) {
        QJMotionActivity a;
        // Calls the handler directly, so the kinds need no registration. Kinds 0 and 1 are logged
        // as unexpected, 4 as unknown.
        p.onMotionNotification(0, a);
        p.onMotionNotification(1, a);
        p.onMotionNotification(4, a);
    });
    EXPECT_TRUE(log.contains("#Warning PAUSE: unexpected notification 0"));
    EXPECT_TRUE(log.contains("#Warning PAUSE: unexpected notification 1"));
    EXPECT_TRUE(log.contains("#Warning PAUSE: Unknown notification 4"));
}

TEST_F(AutopauseProviderTest, WithoutPlatformSupportTheDummyOnlyLogs) {
    // Replaces the platform set in SetUp. This still works because no client has started the
    // service yet.
    QJPlatformInfo::resetCachesForTesting(1);
    ASSERT_FALSE(QJPlatformInfo::supportsAutopause());
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    Heard& h = addClient();
    EXPECT_TRUE(log.contains(
        "PAUSE: Autopause not suppored on this platform, constructing QJAutopauseProviderDummy"));
    EXPECT_TRUE(log.contains("PAUSE: Client registered for 0"));
    EXPECT_EQ(LocationController::registered(LP::kNotificationLocationBystander), 0u);
    // More than twice the timer's period, so a concrete provider would have reported a pause.
    clock.advance(2000);
    EXPECT_TRUE(h.take().empty());
    removeClient(0);
    EXPECT_TRUE(log.contains("PAUSE: Client unregistered for 0"));
    // Looks the service up itself, since onProvider accepts only the concrete provider.
    auto service = std::dynamic_pointer_cast<QJAutopauseProviderAdapter>(
        vendor->getServiceWithName("QJAutopauseProvider"));
    ASSERT_TRUE(service);
    EXPECT_NE(dynamic_cast<QJAutopauseProviderDummy*>(service->adaptee()), nullptr);
}

} // namespace

}  // namespace qj_autopause_provider_tests
