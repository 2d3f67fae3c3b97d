// The workout geofence on a silo of its own, over the location framework's fake and the virtual clock:
// which positions install a fence, the two time limits, what reaches the delegate, authorization; and the
// fence through the daemon's own location framework to the region manager's stand-in.
#include "Daemon/Motion/Workout/QJWorkoutGeoFenceController.h"

#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/Utilities/QJFilteredLocationFramework.h"
#include "Platform/LocationFramework/PVFakeLocationFramework.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Location = PVLocationFramework::Location;
using Controller = QJWorkoutGeoFenceController;

// The counts are plain ints without a lock, so the tests read them only after pvtest::drain() or
// clock.advance() has let the pending callbacks run.
struct CountingDelegate : QJWorkoutGeoFenceControllerDelegate {
    int exits = 0;
    int timeouts = 0;
    void didExitGeoFence() override { ++exits; }
    void didTimeoutGeoFence() override { ++timeouts; }
};

// Each test gets a new fake framework and a new controller. The controller is used only inside
// fSilo->sync(), and the helpers drain afterwards, so that a test sees the settled result of a
// step in the fake's journal or in the delegate's counts.
class WorkoutGeoFence : public pvtest::VirtualClockTest {
protected:
    void SetUp() override { make(Controller::kAuthorized, true); }
    void TearDown() override { destroy(); }

    // The fake is fully configured and made the shared framework before the controller is built:
    // the constructor receives only the delegate and the silo, so the shared instance is its way
    // to the fake. A controller from an earlier make() has to go through destroy() first.
    void make(int status, bool regionsAvailable) {
        fFramework = std::make_shared<pvtest::FakeLocationFramework>();
        fFramework->setRegionMonitoringAvailable(regionsAvailable);
        fFramework->setAuthorizationStatus(status);
        PVLocationFramework::setShared(fFramework);
        fSilo->sync([&] { fController = std::make_unique<Controller>(&fDelegate, fSilo); });
        pvtest::drain();
    }
    // May be called repeatedly: a test that calls it itself gets it again from TearDown(), where a
    // null fController skips the first part.
    void destroy() {
        if (fController)
            fSilo->sync([&] {
                // The stop has to precede the release, because releasing a controller with a
                // requested fence trips an assertion (see WorkoutGeoFenceDeath).
                fController->stopGeoFence();
                fController.reset();
            });
        // Work still queued runs while the fake is the shared framework; only then is it taken
        // away.
        pvtest::drain();
        PVLocationFramework::setShared(nullptr);
    }
    // Runs f on the controller's silo and hands its result back by value. The result type must be
    // default-constructible and assignable, so f cannot return void or a reference.
    template <class F> auto on(F f) {
        decltype(f(std::declval<Controller&>())) result{};
        fSilo->sync([&] { result = f(*fController); });
        return result;
    }
    void start(double radius = 150) {
        fSilo->sync([&] { fController->startGeoFenceWithRadius(radius); });
        pvtest::drain();
    }
    void stop() {
        fSilo->sync([&] { fController->stopGeoFence(); });
        pvtest::drain();
    }
    // A position of age seconds (negative: from the future) with the horizontal accuracy given.
    void locate(double age, double accuracy, double latitude = 47.5) {
        Location l;
        l.latitude = latitude;
        l.longitude = 8.25;
        l.horizontalAccuracy = accuracy;
        // Taken from the virtual clock, so the age is exact: an age of 14 stamps the position 14 s
        // before now, an age of -20 stamps it 20 s ahead.
        l.timestamp = clock.absoluteTime() - age;
        fFramework->deliverLocation(l);
        pvtest::drain();
    }
    // Goes all the way to a monitored fence: the position only makes the controller ask for the
    // region, and the fake's confirmation completes the install. The ASSERT at the end leaves this
    // helper only; the calling test would go on after a failure.
    void install() {
        start();
        locate(1, 10);
        fFramework->confirmRegionStart(Controller::kFenceIdentifier);
        pvtest::drain();
        ASSERT_TRUE(on([](Controller& c) { return c.isFenceInstalled(); }));
    }

    std::shared_ptr<pvtest::FakeLocationFramework> fFramework;
    // The silo and the delegate are declared before fController, so they are destroyed after it.
    std::shared_ptr<QJDispatchSilo> fSilo = QJDispatchSilo::create("GeoFenceTestSilo");
    CountingDelegate fDelegate;
    std::unique_ptr<Controller> fController;
};

TEST_F(WorkoutGeoFence, OnlyAFreshAccuratePositionInstallsTheFenceAndOnlyOnce) {
    start(150);
    const auto before = fFramework->journal();
    EXPECT_TRUE(before.updating);
    EXPECT_EQ(before.lastAccuracy, 100);
    // The region left by an earlier run was removed at construction and again at the start.
    EXPECT_EQ(before.regionStops.size(), 2u);

    // Each entry breaks one condition while the other value is good. The limits themselves are
    // refused: 15 s is too old and 100 m too coarse. A time 20 s in the future and a negative
    // accuracy are refused as well.
    const struct {
        double age, accuracy;
    } refused[] = {{20, 10}, {-20, 10}, {15, 10}, {1, 100}, {1, 250}, {1, -1}};
    for (const auto& r : refused) {
        locate(r.age, r.accuracy);
        EXPECT_TRUE(fFramework->journal().regionStarts.empty()) << r.age << " s, " << r.accuracy << " m";
    }
    // Just inside both limits (14 < 15 s, 99 < 100 m). The latitude differs from the 47.5 of the
    // refused positions, so the check of the region's centre shows that it comes from this
    // position and not from an earlier one.
    locate(14, 99, 47.25);
    auto journal = fFramework->journal();
    ASSERT_EQ(journal.regionStarts.size(), 1u);
    EXPECT_EQ(journal.regionStarts[0].identifier, Controller::kFenceIdentifier);
    EXPECT_DOUBLE_EQ(journal.regionStarts[0].radius, 150);
    EXPECT_DOUBLE_EQ(journal.regionStarts[0].latitude, 47.25);
    EXPECT_TRUE(journal.regionStarts[0].nearbyAllowed);
    // Location updates end as soon as the region is requested, before the framework has confirmed
    // it.
    EXPECT_FALSE(journal.updating);
    EXPECT_TRUE(on([](Controller& c) { return c.isAttemptingFenceInstall(); }));

    // While the install is under way another position installs nothing, nor once it is confirmed.
    locate(0, 5);
    fFramework->confirmRegionStart(Controller::kFenceIdentifier);
    pvtest::drain();
    locate(0, 5);
    EXPECT_EQ(fFramework->journal().regionStarts.size(), 1u);
    // The confirmation moves the controller from attempting to monitoring; the two states do not
    // overlap here.
    EXPECT_TRUE(on([](Controller& c) { return c.isMonitoringRegion() && !c.isAttemptingFenceInstall(); }));
    ASSERT_TRUE(on([](Controller& c) { return c.installedRegion().has_value(); }));
}

TEST_F(WorkoutGeoFence, TheSearchForAPositionEndsAfterSixtySeconds) {
    start();
    clock.advance(59.9);
    EXPECT_TRUE(fFramework->journal().updating);
    // Opened after the first 59.9 s, so the message has to come from the next 0.2 s, which cross
    // the limit at 60.1 s.
    pvtest::LogCapture log;
    clock.advance(0.2);
    EXPECT_TRUE(log.contains("#gfc Timed out location updates"));
    EXPECT_FALSE(fFramework->journal().updating);
    EXPECT_TRUE(fFramework->journal().regionStarts.empty());
    // No fence is made in this workout: the search stays over.
    clock.advance(6000);
    // The 6000 s exceed the ninety minutes of monitoring too. The delegate hears neither of the
    // search's end nor of a monitoring timeout, since no fence was ever monitored.
    EXPECT_EQ(fDelegate.timeouts, 0);
}

TEST_F(WorkoutGeoFence, MonitoringTimesOutAfterNinetyMinutes) {
    install();
    // The search timer went with the install.
    clock.advance(5399);
    // Ninety minutes are 5400 s: 5399 s stay below, and the next 1.5 s reach 5400.5 s.
    EXPECT_EQ(fDelegate.timeouts, 0);
    clock.advance(1.5);
    EXPECT_EQ(fDelegate.timeouts, 1);
    clock.advance(6000);
    // The timer fires once and does not repeat, although another 6000 s would hold a second
    // period.
    EXPECT_EQ(fDelegate.timeouts, 1);
}

TEST_F(WorkoutGeoFence, AnExitAfterTheStopReachesNoDelegate) {
    install();
    fFramework->exitRegion(Controller::kFenceIdentifier);
    pvtest::drain();
    EXPECT_EQ(fDelegate.exits, 1);
    // Compared relative to this count, because the journal already holds the removals made at
    // construction and at the start.
    const size_t stopsBefore = fFramework->journal().regionStops.size();
    stop();
    EXPECT_EQ(fFramework->journal().regionStops.size(), stopsBefore + 1);
    EXPECT_FALSE(on([](Controller& c) { return c.inWorkout() || c.installedRegion().has_value(); }));
    // The fake is told to report an exit for the removed region, as a late event would arrive; the
    // controller has to drop it.
    fFramework->exitRegion(Controller::kFenceIdentifier);
    pvtest::drain();
    EXPECT_EQ(fDelegate.exits, 1);
    // Neither does the monitoring timer once stopped.
    clock.advance(6000);
    EXPECT_EQ(fDelegate.timeouts, 0);
}

TEST_F(WorkoutGeoFence, WithoutAuthorizationOrRegionMonitoringTheStartIsRefused) {
    // The first two cases vary the authorization with region monitoring available; the last keeps
    // a good authorization and takes region monitoring away, so each condition is shown to refuse
    // the start by itself.
    const struct {
        int status;
        bool available;
    } cases[] = {{2, true}, {0, true}, {Controller::kAuthorized, false}};
    for (const auto& c : cases) {
        // Stops and releases the controller from SetUp() or from the previous case, which is still
        // in its workout after the refused start.
        destroy();
        make(c.status, c.available);
        // A new capture for each case, so a message from the case before cannot satisfy the check.
        pvtest::LogCapture log;
        start();
        EXPECT_TRUE(log.contains("#gfc Could not start geofence, check authorizations")) << c.status;
        EXPECT_FALSE(fFramework->journal().updating);
        // The controller stays in its workout until it is stopped.
        EXPECT_TRUE(on([](Controller& ctl) { return ctl.inWorkout(); }));
    }
}

TEST_F(WorkoutGeoFence, AuthorizationChanges) {
    // While idle a change is only stored.
    fFramework->setAuthorizationStatus(3);
    // Drained between the two changes, so the first is handled before the second is made.
    pvtest::drain();
    fFramework->setAuthorizationStatus(Controller::kAuthorized);
    pvtest::drain();
    EXPECT_EQ(on([](Controller& c) { return c.authorizationStatus(); }), Controller::kAuthorized);
    install();
    pvtest::LogCapture log;
    fFramework->setAuthorizationStatus(2);
    pvtest::drain();
    EXPECT_TRUE(log.contains("#gfc No longer authorized, stopping geofence"));
    // Losing the authorization ends the whole workout and removes the region, whereas a refused
    // start or a failed region leaves inWorkout() true.
    EXPECT_FALSE(on([](Controller& c) { return c.inWorkout() || c.isFenceInstalled(); }));
    EXPECT_EQ(fFramework->journal().regionStops.back().identifier, Controller::kFenceIdentifier);
}

TEST_F(WorkoutGeoFence, FailuresAndRegionState) {
    start();
    locate(0, 10);
    // The failure comes in place of the confirmation: the attempt is given up, but the workout
    // goes on.
    fFramework->failRegion(Controller::kFenceIdentifier, 5);
    pvtest::drain();
    EXPECT_FALSE(on([](Controller& c) { return c.isAttemptingFenceInstall() || c.isMonitoringRegion(); }));
    EXPECT_TRUE(on([](Controller& c) { return c.inWorkout(); }));
    // Not drained by itself; the drain after failWithError() delivers both events. The state is
    // stored even though the region has failed before and none is monitored.
    fFramework->determineState(Controller::kFenceIdentifier, PVLocationFramework::kRegionStateInside);
    pvtest::LogCapture log;
    fFramework->failWithError(1);
    pvtest::drain();
    EXPECT_EQ(on([](Controller& c) { return c.regionState(); }), 1);
    EXPECT_TRUE(log.contains("#gfc Generic failure with error"));
    EXPECT_TRUE(on([](Controller& c) { return c.inWorkout(); }));
}

// The fence through the daemon's own location framework: fixes from the location controller's stand-in,
// regions as fences of the region manager's stand-in, which confirms each fence it is given as the
// manager does. What the controller asks reaches the manager, and the manager's answers reach the
// controller and its delegate.
class ControllerStandIn : public QJLocationProvider {
public:
    using QJLocationProvider::QJLocationProvider;
    void publish(QJLocationProvider_Type::Notification n,
                 const QJLocationProvider_Type::NotificationData& data) {
        MutexLock lock(mutex());
        notifyClientsWithData(n, data, false);
    }
};

class FenceManagerStandIn : public QJFenceManager_Type::Notifier {
public:
    using QJFenceManager_Type::Notifier::Notifier;
    void publish(QJFenceManager_Type::Notification n, const QJFenceManager_Type::Fence& fence) {
        MutexLock lock(mutex());
        QJFenceManager_Type::NotificationData data;
        data.fence = fence;
        notifyClientsWithData(n, data, false);
    }

protected:
    std::string notificationName(QJFenceManager_Type::Notification n) override { return std::to_string(n); }
    // Every kind of notification is accepted, so a client can register for whichever it needs; the
    // tests decide what is published.
    bool registerForNotificationInternal(QJFenceManager_Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(QJFenceManager_Type::Notification) override { return true; }
};

class WorkoutGeoFenceInTheDaemon : public pvtest::VirtualClockTest {
protected:
    using Framework = QJFilteredLocationFramework;
    void SetUp() override {
        fServiceSilo->sync([&] {
            fLocations = std::make_shared<ControllerStandIn>("QJFilteredLocationController", fUniverse);
            fFences = std::make_shared<FenceManagerStandIn>("QJFenceManager", fUniverse);
        });
        fFramework =
            std::make_shared<Framework>([this](Framework::NotifierClient::Callback callback, void* context) {
                std::unique_ptr<Framework::NotifierClient> client;
                fServiceSilo->sync([&] {
                    client = std::make_unique<Framework::NotifierClient>(*fLocations, fUniverse, callback,
                                                                         context);
                });
                return client;
            });
        // Asked for the value at each call, whatever the bundle, so a test can change fStatus
        // after the setup.
        fFramework->setAuthorizationSource(
            [this](const std::optional<std::string>&,
                   const std::optional<std::string>&) -> std::optional<int> { return fStatus.load(); });
        // Always yields a key, derived from the path alone: a path "x" gives "key-x", a missing
        // path gives "key-".
        fFramework->setRegionKeySource(
            [](const std::optional<std::string>&, const std::optional<std::string>& path) {
                return std::optional<std::string>("key-" + path.value_or(""));
            });
        Framework::RegionService service;
        service.available = [] { return true; };
        service.makeClient = [this](QJFenceManager_Type::Client::Callback callback, void* context) {
            std::unique_ptr<QJFenceManager_Type::Client> client;
            fServiceSilo->sync([&] {
                client =
                    std::make_unique<QJFenceManager_Type::Client>(*fFences, callback, context, fUniverse);
            });
            return client;
        };
        // Records each request, then answers an add with the setup-completed notification; a
        // removal is only recorded. The inner block releases fSentMutex before the answer is
        // queued.
        service.send = [this](Framework::RegionRequest request, const QJFenceManager_Type::Fence& fence) {
            {
                std::lock_guard<std::mutex> lock(fSentMutex);
                fSent.emplace_back(request, fence);
            }
            // The fence is captured by value, since the reference may no longer be valid when the
            // service silo runs the block.
            if (request == Framework::kRegionAdd)
                fServiceSilo->async([this, fence] {
                    fFences->publish(QJFenceManager_Type::kNotificationFenceSetupCompleted, fence);
                });
        };
        fFramework->setRegionService(service);
        PVLocationFramework::setShared(fFramework);
        fSilo->sync([&] { fController = std::make_unique<Controller>(&fDelegate, fSilo); });
        pvtest::drain();
    }
    // There is no null check as in the other fixture, so a test that replaces the controller has
    // to leave one behind.
    void TearDown() override {
        fSilo->sync([&] {
            fController->stopGeoFence();
            fController.reset();
        });
        // Confirmations queued by send() use fFences, so they must have run before the pointers
        // are reset below.
        pvtest::drain();
        fServiceSilo->sync([&] {
            fLocations->shutdown();
            fFences->shutdown();
            fLocations.reset();
            fFences.reset();
        });
        pvtest::drain();
        PVLocationFramework::setShared(nullptr);
    }
    // Returns a copy made under the lock, so a test can hold on to entries while further requests
    // are recorded.
    std::vector<std::pair<Framework::RegionRequest, QJFenceManager_Type::Fence>> sent() {
        std::lock_guard<std::mutex> lock(fSentMutex);
        return fSent;
    }
    template <class F> auto on(F f) {
        decltype(f(std::declval<Controller&>())) result{};
        fSilo->sync([&] { result = f(*fController); });
        return result;
    }
    // A fresh, accurate fix from the location controller.
    void publishFix() {
        QJLocationProvider_Type::NotificationData fix;
        // An age of 2 s and an accuracy of 30 m are well within the limits of 15 s and 100 m, so
        // this fix installs the fence.
        fix.location.coordinate = {47.5, 8.25};
        fix.location.horizontalAccuracy = 30;
        fix.location.timestamp = clock.absoluteTime() - 2;
        fServiceSilo->sync([&] { fLocations->publish(QJLocationProvider_Type::kNotificationLocation, fix); });
        pvtest::drain();
    }

    // What the client manager answers for the workout bundle: "when in use" once the user chose it; a
    // system service's record without a choice is authorized always (3).
    std::atomic<int> fStatus{Controller::kAuthorized};
    // Declared before fUniverse, whose initializer uses it.
    std::shared_ptr<QJDispatchSilo> fServiceSilo = QJDispatchSilo::create("GeoFenceServicesSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(fServiceSilo, QJServiceVendor::create());
    std::shared_ptr<ControllerStandIn> fLocations;
    std::shared_ptr<FenceManagerStandIn> fFences;
    std::shared_ptr<Framework> fFramework;
    std::mutex fSentMutex;
    std::vector<std::pair<Framework::RegionRequest, QJFenceManager_Type::Fence>> fSent;
    std::shared_ptr<QJDispatchSilo> fSilo = QJDispatchSilo::create("GeoFenceTestSilo");
    CountingDelegate fDelegate;
    std::unique_ptr<Controller> fController;
};

TEST_F(WorkoutGeoFenceInTheDaemon, AFixBecomesTheManagersFenceAndItsExitReachesTheDelegate) {
    ASSERT_EQ(on([](Controller& c) { return c.authorizationStatus(); }), Controller::kAuthorized);
    fSilo->sync([&] { fController->startGeoFenceWithRadius(200); });
    pvtest::drain();

    publishFix();

    const auto requests = sent();
    ASSERT_FALSE(requests.empty());
    // The last request is the one of interest; removals of a left-over region may stand before it.
    // Both references point into the local copy, so they stay valid after the stop below.
    const auto& request = requests.back().first;
    const auto& fence = requests.back().second;
    EXPECT_EQ(request, Framework::kRegionAdd);
    EXPECT_EQ(fence.identifier, Controller::kFenceIdentifier);
    EXPECT_DOUBLE_EQ(fence.latitude, 47.5);
    EXPECT_DOUBLE_EQ(fence.longitude, 8.25);
    EXPECT_DOUBLE_EQ(fence.distance, 200);
    // 11 is 1 + 2 + 8: three flags are set and the bit of value 4 is not.
    EXPECT_EQ(fence.monitorFlags, 11u) << "entry, exit and nearby";
    // No confirmation is made by the test itself: send() has queued it, and the drain in
    // publishFix() has delivered it.
    EXPECT_TRUE(on([](Controller& c) { return c.isFenceInstalled() && c.isMonitoringRegion(); }));

    // The fence goes back exactly as the manager received it, so its identifier and bundle match
    // what the framework registered.
    fServiceSilo->sync([&] { fFences->publish(QJFenceManager_Type::kNotificationFenceExited, fence); });
    pvtest::drain();
    EXPECT_EQ(fDelegate.exits, 1);

    fSilo->sync([&] { fController->stopGeoFence(); });
    pvtest::drain();
    const auto after = sent();
    EXPECT_EQ(after.back().first, Framework::kRegionRemove);
    EXPECT_EQ(after.back().second.identifier, Controller::kFenceIdentifier);
    // The removal has to name the same bundle as the add, not just the same identifier.
    EXPECT_EQ(after.back().second.bundleId, fence.bundleId);
}

// The workout bundle is a system service: until the user makes a choice for it, the client manager
// authorizes it always, which allows a fence as well as "when in use" does.
TEST_F(WorkoutGeoFenceInTheDaemon, ABundleAuthorizedAlwaysGetsItsFence) {
    // Storing a value in fStatus notifies nobody, so the controller from SetUp() is replaced by
    // one built after the change.
    fSilo->sync([&] {
        fController->stopGeoFence();
        fController.reset();
    });
    pvtest::drain();
    fStatus = kQJAuthorizationStatusAuthorizedAlways;
    fSilo->sync([&] { fController = std::make_unique<Controller>(&fDelegate, fSilo); });
    pvtest::drain();
    ASSERT_EQ(on([](Controller& c) { return c.authorizationStatus(); }),
              kQJAuthorizationStatusAuthorizedAlways);
    EXPECT_TRUE(on([](Controller& c) { return c.isGeoFenceAuthorizedAndPossible(); }));

    pvtest::LogCapture log;
    fSilo->sync([&] { fController->startGeoFenceWithRadius(200); });
    pvtest::drain();
    // Checked apart from the install, so a failure shows whether the start was refused or the fix
    // led to no fence.
    EXPECT_FALSE(log.contains("#gfc Could not start geofence, check authorizations"));
    publishFix();
    ASSERT_FALSE(sent().empty());
    EXPECT_EQ(sent().back().first, Framework::kRegionAdd);
    EXPECT_TRUE(on([](Controller& c) { return c.inWorkout() && c.isFenceInstalled(); }));
}

// EXPECT_DEATH runs the block in a child process, so the abort does not end the test run. No
// position is delivered: the request alone, without an installed fence, already obliges the owner
// to call stopGeoFence() before the release.
TEST(WorkoutGeoFenceDeath, ReleasingARequestedFenceIsABrokenInvariant) {
    EXPECT_DEATH(
        {
            auto silo = QJDispatchSilo::create("GeoFenceDeathSilo");
            CountingDelegate delegate;
            silo->sync([&] {
                auto controller = std::make_unique<Controller>(&delegate, silo);
                controller->startGeoFenceWithRadius(100);
                controller.reset();
            });
        },
        "assertion failure");
}

} // namespace
