/*
 * Runs the cached location controller on its own silo under a virtual clock, with simulated
 * navigation, a fake location framework and a recording upstream provider, and checks when it
 * turns active, when it falls back to off and what it starts or stops on the way. A test changes
 * the surroundings through a helper such as routeStarts or maps, which drains the queues, and then
 * reads the controller through at(), on the controller's silo. Published states also reach a
 * client on a second silo, which collects them in fHeard. The derived fixture adds a real client
 * manager, and has to register and map its services before the base set-up starts the controller.
 */
#include "Daemon/Positioning/Transit/QJCachedLocationController.h"

#include "Daemon/Core/ClientManagement/QJClientAuthorization.h"
#include "Daemon/Core/ClientManagement/QJClientAuthorizationCache.h"
#include "Daemon/Core/ClientManagement/QJClientManagerAdapter.h"
#include "Daemon/Core/ClientManagement/QJFilteredLocationController.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitorAdapter.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/LocationProvider/Tests/QJRecordingProvider.h"
#include "Daemon/Shared/Utilities/QJServiceLocationProvider.h"
#include "Platform/AppState/PVAppState.h"
#include "Platform/LocationFramework/PVLocationFramework.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace {

using Type = QJCachedLocationController_Type;
using Controller = QJCachedLocationController;
using Upstream = pvtest::RecordingProviderAdapter<7>;

// The traffic bundle's framework clients: what they were asked to start.
struct FakeClient : PVLocationFramework::Client {
    // Guards calls and started. The framework's readers take it after their own lock, while add
    // takes it alone, so the order is framework first, then client.
    std::mutex lock;
    std::vector<std::string> calls;
    // Kept apart from calls because FakeFramework::starts() empties that list, while
    // batchesStopped still has to know which client once asked for batches.
    std::set<std::string> started;
    void add(std::string c) {
        std::lock_guard<std::mutex> g(lock);
        // With position 0, rfind can match only at the beginning, so this is a prefix test: "start
        // 2147483645" passes and "stop" does not.
        if (c.rfind("start", 0) == 0)
            started.insert(c);
        // The string is moved away here, so the copy into started has to be made before this line.
        calls.push_back(std::move(c));
    }
    void setAllowsMapCorrection(bool) override {}
    // Only the accuracy goes into the record, as in "start 2147483646". The second argument is
    // dropped, so the tests say nothing about it.
    void startLocationUpdates(int accuracy, double) override { add("start " + std::to_string(accuracy)); }
    void stopLocationUpdates() override { add("stop"); }
    void invalidate() override {}
    bool retrieveAuthorizationStatus(const std::optional<std::string>&, const std::optional<std::string>&,
                                     int& status) override {
        status = 3;
        return true;
    }
    // No location is ever handed out and the buffer stays untouched, so a test that needs a fix
    // has to deliver it by another way.
    bool retrieveLocation(std::vector<uint8_t>&) override { return false; }
    void markAsHavingReceivedLocation() override {}
};
struct FakeFramework : PVLocationFramework::Framework {
    std::mutex lock;
    // Shared ownership keeps a client readable after the code under test has let go of it, so a
    // stop asked just before the release is still seen.
    std::vector<std::shared_ptr<FakeClient>> clients;
    // The event callback is not kept, so these clients never report anything back. They only
    // record what is asked of them.
    PVLocationFramework::ClientRef createClient(const std::optional<std::string>&,
                                                const std::optional<std::string>&,
                                                PVLocationFramework::EventCallback) override {
        auto client = std::make_shared<FakeClient>();
        std::lock_guard<std::mutex> g(lock);
        clients.push_back(client);
        return client;
    }
    // The starts asked since the last call.
    std::vector<std::string> starts() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        for (auto& c : clients) {
            std::lock_guard<std::mutex> g2(c->lock);
            for (auto& call : c->calls)
                if (call.rfind("start", 0) == 0)
                    out.push_back(call);
            // This drops the recorded stops as well, so batchesStopped can afterwards be true only
            // through a stop that came after this call.
            c->calls.clear();
        }
        return out;
    }
    // Whether the client that was asked for batches was stopped last.
    bool batchesStopped() {
        std::lock_guard<std::mutex> g(lock);
        for (auto& c : clients) {
            std::lock_guard<std::mutex> g2(c->lock);
            // The first client that ever asked for batches decides the answer and later ones are
            // not looked at. An empty list, as starts() leaves it, counts as not stopped.
            if (c->started.count("start 2147483645"))
                return !c->calls.empty() && c->calls.back() == "stop";
        }
        return false;
    }
};

// What one notification client has heard, in order of arrival. The lock is there because onState
// appends while a test may be taking.
struct Heard {
    std::mutex lock;
    std::vector<int> states;
    std::vector<int> take() {
        std::lock_guard<std::mutex> g(lock);
        // The exchange hands out the list and leaves an empty one, so a take covers only the
        // states heard since the take before.
        return std::exchange(states, {});
    }
};
// The context is the Heard address given to Client::create, so that object has to outlive the
// client.
void onState(int, const Type::Notification&, const Type::NotificationData& d, void* context) {
    auto* h = static_cast<Heard*>(context);
    std::lock_guard<std::mutex> g(h->lock);
    h->states.push_back(d.state);
}

class QJCachedLocationControllerTests : public pvtest::VirtualClockTest {
protected:
    // The navigation state, settings, bundle file, shared framework and support override are all
    // in place before the service is started, so that the controller finds them when it is built.
    void SetUp() override {
        pvsim::Navigation::reset();
        QJDaemonSettings::instance()->synchronize();
        fRoot.writeFile("System/Library/LocationBundles/Traffic.bundle/Info.plist", "x");
        PVLocationFramework::setShared(fFramework);
        QJCachedLocationControllerAdapter::setSupportedForTesting([] { return true; });
        QJCachedLocationControllerAdapter::registerServiceClass();
        QJAppMonitorRegisterService();
        // The scanner's fixes come from the real filtered location controller, over a recording provider
        // in place of the streaming-aware one.
        QJRegisterServiceClass<Upstream>("QJStreamingAwareLocationProviderAdapter");
        QJFilteredLocationControllerAdapter::registerServiceClass();
        ASSERT_TRUE(fVendor->ensureServiceIsRunning("QJCachedLocationController"));
        pvtest::drain();
        fSilo->sync([&] {
            // The client belongs to fSilo, so it is created there and released there in TearDown.
            // It registers only after the service has started and the queues are drained.
            fClient = Type::Client::create(&onState, &fHeard, fUniverse);
            fClient->registerForNotification(Type::kNotificationCachedLocationControllerStateUpdate);
        });
        pvtest::drain();
    }
    void TearDown() override {
        // The client goes first, on its own silo, while the services it is registered with are
        // still there. The drains let the work of one step finish before the next.
        fSilo->sync([&] { fClient.reset(); });
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        // The support override and the shared framework are static, so they would carry over into
        // the next test if they were left set.
        QJCachedLocationControllerAdapter::setSupportedForTesting(nullptr);
        PVLocationFramework::setShared(nullptr);
        pvsim::Navigation::reset();
    }
    // Runs f on the controller's silo and returns its result. The result is taken before the
    // drain, so it does not show what f itself set going; a second call does. The type of f's
    // result has to be a value with a default, which is why callers with nothing to tell return 0.
    template <class F> auto at(F&& f) {
        auto adapter = std::static_pointer_cast<QJCachedLocationControllerAdapter>(
            fVendor->getServiceWithName("QJCachedLocationController"));
        // decltype does not evaluate its operand, so f is not called here, outside the silo.
        decltype(f(*adapter->adaptee())) result{};
        QJCachedLocationControllerAdapter::getSilo()->sync([&] { result = f(*adapter->adaptee()); });
        pvtest::drain();
        return result;
    }
    // The navigation listener's transit route (its guidance tracking it), delivered on the controller's
    // silo.
    void routeStarts(double duration) {
        PVNavigationRouteSummary route;
        route.transportType = 1;
        route.destination = PVNavigationCoordinate{47.0, 8.0};
        route.travelTime = duration;
        // The guidance goes in before the route, so that the route is reported under a guidance
        // state that keeps it.
        pvsim::Navigation::setGuidanceState({2, 2, 1});
        pvsim::Navigation::setRouteSummary(route);
        pvtest::drain();
    }
    void routeEnds() {
        // A default summary is not a transit route, and such a summary is what ends the running
        // one.
        pvsim::Navigation::setRouteSummary(PVNavigationRouteSummary{});
        pvsim::Navigation::setGuidanceState({});
        pvtest::drain();
    }
    void locationServices(bool on) {
        // The handler is called directly on the controller's silo, so this fixture needs no client
        // manager. The switch travels in second, as 1 or 0.
        at([&](Controller& c) {
            QJClientManager_Type::NotificationData d;
            d.second = on ? 1 : 0;
            c.onClientManagerNotification(QJClientManager_Type::kNotificationLocationServicesEnabledStatus,
                                          d);
            return 0;
        });
    }
    // The shell's state of an application, through the real application monitor.
    void app(QJAppMonitor_Type::Notification n, const std::string& bundle) {
        // Any notification other than a termination is posted as foreground running, so these are
        // the only two shell states the helper can produce.
        pvsim::AppState::postStateChange(1234,
                                         n == QJAppMonitor_Type::kNotificationTerminated
                                             ? PVAppState::kShellStateTerminated
                                             : PVAppState::kShellStateForegroundRunning,
                                         bundle);
        pvtest::drain();
    }
    void maps(QJAppMonitor_Type::Notification n) { app(n, Controller::kMapsBundleIdentifier); }
    int state() {
        return at([](Controller& c) { return static_cast<int>(c.state()); });
    }
    void advance(double s) {
        // The drain lets the work of timers that have come due finish before the test reads on.
        clock.advance(s);
        pvtest::drain();
    }

    // Declared first and so destroyed last, after the members below that may still use files under
    // it.
    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<FakeFramework> fFramework = std::make_shared<FakeFramework>();
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("CachedClientSilo");
    // Built from fSilo and fVendor, so it has to stay declared after both.
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::unique_ptr<Type::Client> fClient;
    // Declared after fClient and so destroyed before it, although the client holds its address.
    // TearDown therefore has to reset the client itself.
    Heard fHeard;
};

} // namespace

TEST_F(QJCachedLocationControllerTests, ConstructionListensAsABystanderOfTheTrafficBundle) {
    EXPECT_EQ(state(), Type::kOff);
    // The whole list is compared, so a second start or another accuracy would fail here.
    EXPECT_EQ(fFramework->starts(), std::vector<std::string>{"start 2147483646"});
    EXPECT_TRUE(fHeard.take().empty());
    EXPECT_TRUE(at([](Controller& c) { return c.routeListener()->isEnabled(); }));
}

// Active lasts max(1.5 x duration, duration + 600 s) without a new route.
TEST_F(QJCachedLocationControllerTests, DebounceFollowsTheExpectedDuration) {
    // 600 s gives max(900, 1200) = 1200, 2000 s gives max(3000, 2600) = 3000 and 0 s gives max(0,
    // 600) = 600. The two formulas meet at 1200 s, so the rows cover both sides and the zero.
    struct Case {
        double duration, active;
    } cases[] = {{600, 1200}, {2000, 3000}, {0, 600}};
    fFramework->starts();
    for (const Case& c : cases) {
        // No case ends its route: Off comes from the debounce alone, and the next case's different
        // travel time starts the controller again.
        routeStarts(c.duration);
        EXPECT_EQ(state(), Type::kActive) << c.duration;
        EXPECT_EQ(fHeard.take(), std::vector<int>{Type::kActive}) << c.duration;
        EXPECT_EQ(at([](Controller& x) { return x.scanMode().mode(); }), QJCachedLocationScanMode::kOn);
        EXPECT_TRUE(at([](Controller& x) { return x.scanMode().scanner().isStarted(); }));
        // Passive batches (the bundle provider also restarts its bystander client on the way).
        auto starts = fFramework->starts();
        EXPECT_EQ(std::count(starts.begin(), starts.end(), "start 2147483645"), 1) << c.duration;
        // Half a second early the state still has to be Active. The other half second lands
        // exactly on the deadline, so the timer has to fire at that moment and not after it.
        advance(c.active - 0.5);
        EXPECT_EQ(state(), Type::kActive) << c.duration;
        advance(0.5);
        EXPECT_EQ(state(), Type::kOff) << c.duration;
        EXPECT_EQ(fHeard.take(), std::vector<int>{Type::kOff}) << c.duration;
        EXPECT_FALSE(at([](Controller& x) { return x.scanMode().scanner().isStarted(); }));
        EXPECT_TRUE(fFramework->batchesStopped()) << c.duration;
        // Once fired, the debounce leaves no time pending, so nothing from this case can cut the
        // next one short.
        EXPECT_EQ(at([](Controller& x) { return x.debounceFireTime(); }), kQJTimerNever);
    }
}

// While the scan mode is on, the scanner is a bystander of the filtered location controller: a good GNSS
// fix pushes the next scan a whole period back, a coarse one does not; off, it hears no fixes.
TEST_F(QJCachedLocationControllerTests, AGoodFixThroughTheFilteredControllerPostponesTheScan) {
    auto upstreamKinds = [] { return pvtest::RecordingProviderLog<7>::take(); };
    auto publish = [&](double accuracy, int32_t type) {
        QJLocationProvider_Type::NotificationData d;
        d.location.coordinate = {47.0, 8.0};
        d.location.horizontalAccuracy = accuracy;
        // Stamped with the virtual time, so the fix is as new as the clock the scanner runs on.
        d.location.timestamp = clock.absoluteTime();
        d.location.type = type;
        // The cast is unchecked. It holds because SetUp registered Upstream under the adapter name
        // of this service.
        std::static_pointer_cast<Upstream>(fVendor->getServiceWithName("QJStreamingAwareLocationProvider"))
            ->publish(QJLocationProvider_Type::kNotificationLocationBystander, d);
        pvtest::drain();
    };
    auto nextScan = [&] { return at([](Controller& c) { return c.scanMode().scanner().nextFireTime(); }); };
    // The result is dropped on purpose: it empties the log of what set-up left there, so that the
    // next comparison sees only the effect of the mode change.
    upstreamKinds();
    // The mode is set directly, without a route, so no debounce is running that could switch it
    // off during the test.
    at([](Controller& c) { return c.scanMode().setScanMode(QJCachedLocationScanMode::kOn); });
    EXPECT_EQ(upstreamKinds(), std::vector<std::string>{"+4"});
    const double first = nextScan();
    EXPECT_NEAR(first, clock.absoluteTime() + 10, 1e-6);
    // With four seconds gone, a postponed scan lands at 14 s from the start and an untouched one
    // stays at 10 s, so the two outcomes can be told apart.
    advance(4);
    publish(50, kQJLocationTypeGPS); // not within 30 m
    publish(10, kQJLocationTypeWifi); // not a GNSS fix
    // Compared exactly, without a tolerance: a fix that does not qualify must leave the timer as
    // it was.
    EXPECT_EQ(nextScan(), first);
    publish(10, kQJLocationTypeGPS);
    EXPECT_NEAR(nextScan(), clock.absoluteTime() + 10, 1e-6);
    at([](Controller& c) { return c.scanMode().setScanMode(QJCachedLocationScanMode::kOff); });
    EXPECT_EQ(upstreamKinds(), std::vector<std::string>{"-4"});
}

TEST_F(QJCachedLocationControllerTests, ARepeatedStartNeitherRearmsNorPublishes) {
    routeStarts(600);
    // Takes away the Active of the first start, so that the empty list further down speaks for the
    // repeated start alone.
    fHeard.take();
    advance(100);
    pvtest::LogCapture log;
    routeStarts(600);
    EXPECT_TRUE(log.contains("QJC: Already in state"));
    EXPECT_TRUE(fHeard.take().empty());
    // A 600 s route lasts 1200 s, of which 100 have passed. Rearming would give 1200 from now
    // instead of the 1100 that are left.
    EXPECT_EQ(at([](Controller& c) { return c.debounceFireTime(); }), clock.absoluteTime() + 1100);
    // A longer route moves the debounce out from now.
    routeStarts(2000);
    // max(3000, 2600) = 3000, counted from now and not from the first start.
    EXPECT_EQ(at([](Controller& c) { return c.debounceFireTime(); }), clock.absoluteTime() + 3000);
    routeEnds();
    // Off stands alone in the list, so moving the debounce did not publish Active a second time.
    EXPECT_EQ(fHeard.take(), std::vector<int>{Type::kOff});
}

TEST_F(QJCachedLocationControllerTests, LocationServicesOffSuspendsAndClearsTheRoute) {
    routeStarts(600);
    at([](Controller& c) {
        // The fix is handed to the controller directly, since the fake framework clients never
        // return one.
        QJDaemonLocation fix;
        fix.coordinate = {47.0, 8.0};
        fix.horizontalAccuracy = 20;
        QJLocationProvider_Type::NotificationData d;
        d.location = fix;
        c.onLocationUpdateNotification(QJLocationProvider_Type::kNotificationLocationBystander, d);
        return 0;
    });
    // The route's start asked for the manifest (no tiles manager holds one here).
    EXPECT_EQ(at([](Controller& c) { return c.preloader().lastManifestRequestTime(); }),
              clock.absoluteTime());
    locationServices(false);
    EXPECT_EQ(state(), Type::kOff);
    EXPECT_EQ(at([](Controller& c) { return c.exceptions(); }),
              Controller::kExceptionLocationServicesDisabled);
    EXPECT_FALSE(at([](Controller& c) { return c.routeListener()->isEnabled(); }));
    // The request time is back at 0: the suspension resets the preloader too, and not only the
    // state.
    EXPECT_EQ(at([](Controller& c) { return c.preloader().lastManifestRequestTime(); }), 0);
    // Route reports while suspended do not arrive; the cleared route is not repeated on resuming.
    routeStarts(600);
    // This leaves navigation without a transit route, so when the listener is enabled again and
    // asks for the current route there is nothing to start. The next test resumes with a route
    // still set.
    routeEnds();
    locationServices(true);
    EXPECT_TRUE(at([](Controller& c) { return c.routeListener()->isEnabled(); }));
    EXPECT_EQ(state(), Type::kOff);
}

// Two exceptions must both be cleared; then the listener repeats its last report, which starts again.
TEST_F(QJCachedLocationControllerTests, ExceptionsAddUpAndResumeRepeatsTheLastRoute) {
    routeStarts(600);
    maps(QJAppMonitor_Type::kNotificationTerminated);
    EXPECT_EQ(state(), Type::kOff);
    routeStarts(900); // the navigation state goes on while suspended (unheard)
    locationServices(false);
    // 5 is 4 + 1, one bit for each of the two causes, so clearing one leaves the other standing.
    EXPECT_EQ(at([](Controller& c) { return c.exceptions(); }), 5u);
    // Location services off cleared the route; the navigation listener's current route is asked for again
    // when the listener is enabled on resuming.
    routeStarts(900);
    maps(QJAppMonitor_Type::kNotificationForegroundRunning);
    // Only the location services bit is left now, and one bit is enough to keep the controller
    // suspended.
    EXPECT_EQ(state(), Type::kOff);
    locationServices(true);
    EXPECT_EQ(at([](Controller& c) { return c.exceptions(); }), 0u);
    EXPECT_EQ(state(), Type::kActive);
    // For 900 s the rule gives max(1350, 1500) = 1500, which shows that the route set during the
    // suspension counts and not the first one of 600 s.
    EXPECT_EQ(at([](Controller& c) { return c.debounce(); }), 1500);

    // Other applications do not count.
    app(QJAppMonitor_Type::kNotificationTerminated, "com.example.other");
    EXPECT_EQ(state(), Type::kActive);
}

TEST_F(QJCachedLocationControllerTests, ScanModeReportsWhetherItChanged) {
    pvtest::LogCapture log;
    EXPECT_TRUE(at([](Controller& c) { return c.scanMode().setScanMode(1); }));
    EXPECT_FALSE(at([](Controller& c) { return c.scanMode().setScanMode(1); }));
    EXPECT_TRUE(log.contains("Already correct power mode, 1"));
    // False also covers a value that is no mode: 7 is refused, and the scanner goes on running as
    // mode 1 left it.
    EXPECT_FALSE(at([](Controller& c) { return c.scanMode().setScanMode(7); }));
    EXPECT_TRUE(at([](Controller& c) { return c.scanMode().scanner().isStarted(); }));
    EXPECT_TRUE(at([](Controller& c) { return c.scanMode().setScanMode(0); }));
    EXPECT_FALSE(at([](Controller& c) { return c.scanMode().scanner().isStarted(); }));
}

TEST_F(QJCachedLocationControllerTests, StatesAreNotRetainedForLaterClients) {
    routeStarts(600);
    // Declared before the client, so that it is destroyed after it; the client keeps its address.
    Heard late;
    std::unique_ptr<Type::Client> client;
    fSilo->sync([&] {
        client = Type::Client::create(&onState, &late, fUniverse);
        client->registerForNotification(Type::kNotificationCachedLocationControllerStateUpdate);
    });
    // Gives a retained state the time to arrive. Without the drain the empty list below would
    // prove nothing.
    pvtest::drain();
    EXPECT_TRUE(late.take().empty());
    routeEnds();
    EXPECT_EQ(late.take(), std::vector<int>{Type::kOff});
    fSilo->sync([&] { client.reset(); });
}

// The filtered location controller's last confident location subscribes to the states when this service
// is enabled: it hears them through its own client, as any other client does.
TEST_F(QJCachedLocationControllerTests, TheLastConfidentLocationHearsTheStates) {
    // The subscriber has to run before the route starts. States are not retained for later
    // clients, so it would otherwise miss the Active.
    ASSERT_TRUE(fVendor->ensureServiceIsRunning("QJFilteredLocationController"));
    pvtest::drain();
    pvtest::LogCapture log;
    routeStarts(600);
    ASSERT_EQ(state(), Type::kActive);
    // The log line is the evidence here, which is why the capture begins before the route. States
    // 1 and 0 are Active and Off.
    EXPECT_TRUE(log.contains("Received a kNotificationCachedLocationControllerStateUpdate notification, state, 1"));
    routeEnds();
    EXPECT_TRUE(log.contains("Received a kNotificationCachedLocationControllerStateUpdate notification, state, 0"));
}

TEST(QJCachedLocationControllerStates, Texts) {
    EXPECT_STREQ(Controller::stateToString(Type::kOff), "Off");
    EXPECT_STREQ(Controller::stateToString(Type::kActive), "Active");
}

// The exceptions as the real client manager reports them: the traffic bundle's authorization (answered
// by the real authorization cache) and the location-services switch. The classes stay registered for the
// whole program, so they go under names of their own that only this fixture's vendor maps to: a
// controller of the other tests, built with a client manager there, would hear location services off.
namespace {
class QJCachedLocationControllerManagerTests : public QJCachedLocationControllerTests {
protected:
    void SetUp() override {
        // Switched on before the manager exists, so that it does not begin by reporting location
        // services as off.
        qjtest::setLocationServices(true);
        QJRegisterServiceClass<QJClientManagerAdapter>("QJClientManagerForCachedControllerTest");
        QJRegisterServiceClass<QJDaemonStatusAdapter>("QJDaemonStatusForCachedControllerTest");
        QJRegisterServiceClass<QJClientAuthorizationCache>(
            "QJClientAuthorizationCacheForCachedControllerTest");
        // The map has to be set before the first request for one of these names. Names not in it,
        // such as QJCachedLocationController, are looked up unchanged.
        fVendor->setServiceReplacementMap(
            {{"QJClientManager", "QJClientManagerForCachedControllerTest"},
             {"QJDaemonStatus", "QJDaemonStatusForCachedControllerTest"},
             {"QJClientAuthorizationCache", "QJClientAuthorizationCacheForCachedControllerTest"}},
            QJServiceVendor::kMissBehaviorSameName);
        fManager = fVendor->proxyForService<QJClientManagerProtocol>("QJClientManager");
        ASSERT_TRUE(fManager);
        pvtest::drain();
        // Called last: the controller is built in there, and by then the manager has to be running
        // under the mapped name.
        QJCachedLocationControllerTests::SetUp();
    }
    // Returns whether the manager stored the status. The drain afterwards lets the change reach
    // the controller, so callers can check its exceptions at once.
    bool authorize(int32_t status) {
        const bool stored = fManager->syncgetSetClientAuthorizationStatusEntity(
            QJClientManager_Type::Name::fromGivenBundlePath(Controller::kTrafficBundle), status, "test");
        pvtest::drain();
        return stored;
    }
    uint32_t exceptions() {
        return at([](Controller& c) { return c.exceptions(); });
    }
    std::shared_ptr<QJClientManagerProtocol> fManager;
};
} // namespace

TEST_F(QJCachedLocationControllerManagerTests, TheTrafficBundleDeniedSuspendsUntilAuthorizedAgain) {
    ASSERT_TRUE(authorize(kQJClientAuthorizationStatusAuthorizedAlways));
    EXPECT_EQ(exceptions(), 0u);
    routeStarts(600);
    ASSERT_EQ(state(), Type::kActive);
    ASSERT_TRUE(authorize(kQJClientAuthorizationStatusDenied));
    EXPECT_EQ(exceptions(), Controller::kExceptionTrafficNotAuthorized);
    EXPECT_EQ(state(), Type::kOff);
    EXPECT_FALSE(at([](Controller& c) { return c.routeListener()->isEnabled(); }));
    // Another bundle's decision does not count.
    ASSERT_TRUE(fManager->syncgetSetClientAuthorizationStatusEntity(
        QJClientManager_Type::Name::fromBundleIdentifier("com.example.other"),
        kQJClientAuthorizationStatusAuthorizedAlways, "test"));
    pvtest::drain();
    EXPECT_EQ(exceptions(), Controller::kExceptionTrafficNotAuthorized);
    // No route is set again after this. Lifting the exception has to be enough to bring the state
    // back to Active.
    ASSERT_TRUE(authorize(kQJClientAuthorizationStatusAuthorizedAlways));
    EXPECT_EQ(exceptions(), 0u);
    EXPECT_TRUE(at([](Controller& c) { return c.routeListener()->isEnabled(); }));
    EXPECT_EQ(state(), Type::kActive) << "the route the listener still holds starts it again";
}

TEST_F(QJCachedLocationControllerManagerTests, TheLocationServicesSwitchSuspendsAndResumes) {
    routeStarts(600);
    ASSERT_EQ(state(), Type::kActive);
    // Turns the switch itself, so the change has to travel through the real manager, unlike
    // locationServices(), which calls the controller's handler directly.
    qjtest::setLocationServices(false);
    pvtest::drain();
    EXPECT_EQ(exceptions(), Controller::kExceptionLocationServicesDisabled);
    EXPECT_EQ(state(), Type::kOff);
    qjtest::setLocationServices(true);
    pvtest::drain();
    EXPECT_EQ(exceptions(), 0u);
    EXPECT_TRUE(at([](Controller& c) { return c.routeListener()->isEnabled(); }));
}
