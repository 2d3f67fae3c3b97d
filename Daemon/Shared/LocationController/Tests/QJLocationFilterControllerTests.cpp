// The filter controller on the virtual clock: fixes through the filter, motion reinterpreted in a
// vehicle, the sleep blackout and wakes, the serving cell, map matching and its network permission.
#include "Daemon/Shared/LocationController/QJLocationFilterController.h"

#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerServiceStub.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/MapMatching/QJMapMatcher.h"
#include "Daemon/Positioning/MapMatching/Tests/QJFakeMapGeometry.h"
#include "Daemon/Shared/Context/Tests/QJMotionStateTestService.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/AppState/PVAppState.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <memory>

namespace {

constexpr double kLat = 37.3349;
constexpr double kLon = -122.009;

// Speed, speed accuracy and course stay at the struct's defaults. A test whose outcome depends on
// movement has to set them itself, as the matching tests do with 12 m/s.
QJDaemonLocation fix(int32_t type, double t, double h, double lat = kLat) {
    QJDaemonLocation l;
    l.type = type;
    l.timestamp = t;
    l.coordinate.latitude = lat;
    l.coordinate.longitude = kLon;
    l.horizontalAccuracy = h;
    l.confidence = 70;
    return l;
}

// Takes plain integers and casts them, so that a table row can carry a value outside the
// enumerators, such as the type 77 in the vehicle test.
QJMotionActivity activity(int32_t type, int32_t confidence) {
    QJMotionActivity a;
    a.type = static_cast<QJMotionActivity::Type>(type);
    a.confidence = static_cast<QJMotionActivity::Confidence>(confidence);
    return a;
}

// The client manager, as far as its non-system location clients go.
class LocationClientsManager : public qjtest::ClientManagerServiceStub {
public:
    // A function-local static: the silo is created on the first call and shared by the instances
    // that successive vendors make.
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("QJClientManagerSilo");
        return sSilo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    // Answers at once with the location it was given, so a caller gets its fix back with the
    // accuracy unreduced and no reply stays pending.
    void reduceAccuracyWithReply(QJNotifierDataRef location, QJReply<void(QJNotifierDataRef)> reply) override {
        reply(location);
    }
    // Builds a new array from clients() on each call, so a changed list shows at the next query
    // and an array handed out earlier keeps its contents.
    PVArrayRef syncgetNonSystemLocationClientKeys() override {
        std::vector<PVTypeRef> keys;
        for (const std::string& key : clients())
            keys.push_back(PVString::create(key));
        return PVArray::create(std::move(keys));
    }
    // Static because the vendor, not the test, creates the manager: a test can fill the list
    // before an instance exists. The list outlives instances and tests alike, hence the clear() in
    // SetUp.
    static std::vector<std::string>& clients() {
        static std::vector<std::string> sClients;
        return sClients;
    }
};

// The neighbours are the telephony service over the simulated telephony server (a watch with a cellular
// radio), the client manager above and the simulated home-screen shell; each make() gets a vendor of its
// own, so that the telephony service connects to the server as it is then.
class FilterControllerTest : public pvtest::VirtualClockTest {
protected:
    // The fixture's members, among them a first universe, are already built when this runs, but
    // the controller is not: each test calls make() after arranging simulators, clients and
    // settings.
    void SetUp() override {
        pvsim::Telephony::reset();
        pvsim::AppState::reset();
        QJPlatformInfo::resetCachesForTesting(52);
        QJCommonSetRunLoop(PVRunLoop::main());
        QJTelephonyServiceAdapter::registerServiceClass();
        QJRegisterServiceClass<LocationClientsManager>("QJClientManager");
        LocationClientsManager::clients().clear();
    }
    // The controller goes first, while the services it registered with still exist. The services
    // go next, and the simulators are reset last, when nothing is left to react to the change.
    void TearDown() override {
        controller.reset();
        retire();
        pvsim::Telephony::reset();
        pvsim::AppState::reset();
        QJPlatformInfo::resetCachesForTesting();
    }
    // The first drain runs work already queued, such as what destroying a controller leaves
    // behind, before its services are withdrawn. The second runs what the withdrawal itself
    // queues. The member initializer gives universe a value, so the first make() can call this
    // too.
    void retire() {
        pvtest::drain();
        universe->vendor()->retireAllServices();
        pvtest::drain();
    }
    // Can be called repeatedly in one test: each call gives a new controller, universe and
    // geometry. The flags replace what Environment::platform() would report, so the hardware
    // number set in SetUp does not decide which engines exist.
    void make(bool mapMatching, bool outdoorMatching = false, bool coprocessor = false) {
        QJLocationFilterController::Environment e;
        e.platformSupportsMapMatching = mapMatching;
        e.platformSupportsOutdoorMatching = outdoorMatching;
        e.hasMotionCoprocessor = coprocessor;
        // A new fake starts its counters and journal afresh. That is why the NMEA part of the
        // matching test can expect distanceQueries to be exactly 1 rather than a difference.
        geometry = std::make_shared<QJFakeMapGeometry>();
        geometryName.clear();
        // Records the name the controller asked for and yields null for names other than
        // "geomapfeatureaccess", which is how a setting that names no geometry is played. The
        // lambda captures the fixture, so the controller must not outlive it.
        e.makeGeometry = [this](const std::string& name) -> QJMapGeometryPtr {
            geometryName = name;
            return name == "geomapfeatureaccess" ? geometry : nullptr;
        };
        // Order matters here: retire() works on the current universe, so it has to run before the
        // next statement replaces that universe, or the old vendor's services would stay
        // unretired.
        controller.reset();
        retire();
        // The silo is carried over from the previous universe; only the vendor, and with it the
        // set of services, is new.
        universe = std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
        controller = std::make_unique<QJLocationFilterController>(universe, e);
        // Lets work queued by the constructor run before the test makes its direct calls or looks
        // at the controller's state.
        pvtest::drain();
    }
    // Both accessors dereference without a check. They need make(true) and a geometry that was
    // found; with make(false) mapMatchingEngine() is null.
    QJMapMatchingEngine& engine() { return *controller->mapMatchingEngine(); }
    QJMapMatcher& matcher() { return *engine().matcher(); }

    std::shared_ptr<QJFakeMapGeometry> geometry;
    std::string geometryName;
    // Calls the controller's handler directly, past the notifier and the subscriptions, so a test
    // can deliver a notification the controller never subscribed to.
    void motion(int32_t type, int32_t confidence,
                QJMotionState_Type::Notification n = QJMotionState_Type::kNotificationContext) {
        controller->onMotionNotification(0, n, activity(type, confidence));
    }
    void status(QJDaemonStatus_Type::Notification n, QJDaemonStatus_Type::NotificationData data = {}) {
        controller->onDaemonStatusNotification(0, n, data);
    }
    // Fixes are stamped from the virtual clock, which lets the tests compare timestamps for exact
    // equality instead of within a tolerance.
    double now() const { return clock.absoluteTime(); }

    // Members are destroyed in reverse order, so the controller goes before the universe, silo and
    // geometry it uses, and the temporary root outlasts them. Keep the controller declared last.
    pvtest::TemporaryRoot root;
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("QJLocationControllerSilo");
    std::shared_ptr<QJIntersiloUniverse> universe =
        std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
    std::unique_ptr<QJLocationFilterController> controller;
};

TEST_F(FilterControllerTest, GnssPassesThroughWithItsOwnTime) {
    make(false);
    QJDaemonLocation gnss = fix(kQJLocationTypeGPS, now(), 4);
    gnss.speed = 2;
    gnss.speedAccuracy = 0.4;
    gnss.course = 10;
    ASSERT_TRUE(controller->filterLocation(gnss));
    QJDaemonLocation out;
    ASSERT_TRUE(controller->getFilteredLocation(out));
    EXPECT_EQ(out, gnss);
    // The unary plus yields a copy of the field's value, so that the gtest macro, which takes its
    // arguments by reference, does not bind to the struct's field itself.
    EXPECT_EQ(controller->lastFilteredTime(), +gnss.timestamp);

    // A coarse fix right after it is discarded: no estimate for it.
    EXPECT_FALSE(controller->filterLocation(fix(kQJLocationTypeWifi, now() + 1, 40)));
    EXPECT_FALSE(controller->getFilteredLocation(out));
    // out still held the 4 m fix before the failed call, so -1 shows that getFilteredLocation
    // overwrites its argument even when it returns false. A caller must not expect its previous
    // value to survive.
    EXPECT_EQ(+out.horizontalAccuracy, -1);

    // Types the filter does not know are refused here rather than ending the process.
    pvtest::LogCapture capture;
    EXPECT_FALSE(controller->filterLocation(fix(kQJLocationTypeWifiLegacy, now() + 10, 40)));
    EXPECT_FALSE(controller->filterLocation(fix(kQJLocationTypeUnknown, now() + 10, 40)));
    EXPECT_TRUE(capture.contains("#Warning unsupported location type,5, not filtered"));
}

TEST_F(FilterControllerTest, FilteredEstimateCarriesTheInputTime) {
    make(false);
    // The clock stands still here and only the fixes' own timestamps move: t, t + 20, then t + 15.
    // The third is accepted although it is 5 s older than the second, and the estimate carries t +
    // 15.
    ASSERT_TRUE(controller->filterLocation(fix(kQJLocationTypeWifi, now(), 40)));
    ASSERT_TRUE(controller->filterLocation(fix(kQJLocationTypeWifi, now() + 20, 40)));
    // An input older than the filter's last prediction: the estimate is still stamped with it.
    ASSERT_TRUE(controller->filterLocation(fix(kQJLocationTypeWifi, now() + 15, 40)));
    QJDaemonLocation out;
    ASSERT_TRUE(controller->getFilteredLocation(out));
    EXPECT_EQ(+out.timestamp, now() + 15);
    // The inputs claimed 40 m, yet the estimate reports no better than 65 m: the filter's output
    // accuracy is not simply the input's.
    EXPECT_GE(+out.horizontalAccuracy, 65);
    controller->resetFilter();
    EXPECT_FALSE(controller->getFilteredLocation(out));
}

TEST_F(FilterControllerTest, MotionInAVehicleWithinOneAndAHalfSecondsOfAnAccessorySpeed) {
    // At 12 m/s walking, running, coarse movement and semi-stationary become driving with
    // confidence 2. Static types become their in-vehicle forms, and their confidence rises to 2
    // only when the accessory speed is 0 and the matched fix is stopped too; at 3 m/s with a
    // stopped fix it stays 1. Cycling, unknown and the unlisted type 77 pass unchanged.
    struct Case {
        int32_t type;
        int32_t confidence;
        double accessorySpeed;
        bool stoppedGnss; // the last matched fix is not significantly moving
        int32_t expectedType;
        int32_t expectedConfidence;
    } cases[] = {
        {QJMotionActivity::kTypeWalking, 1, 12, false, QJMotionActivity::kTypeDriving, 2},
        {QJMotionActivity::kTypeRunning, 0, 12, false, QJMotionActivity::kTypeDriving, 2},
        {QJMotionActivity::kTypeWalkingSlow, 1, 12, false, QJMotionActivity::kTypeDriving, 2},
        {QJMotionActivity::kTypeMovingCoarse, 1, 12, false, QJMotionActivity::kTypeDriving, 2},
        {QJMotionActivity::kTypeSemiStationary, 1, 12, false, QJMotionActivity::kTypeDriving, 2},
        {QJMotionActivity::kTypeDriving, 0, 12, false, QJMotionActivity::kTypeDriving, 2},
        {QJMotionActivity::kTypeVehicularInHand, 1, 12, false, QJMotionActivity::kTypeVehicularInHand, 2},
        {QJMotionActivity::kTypeCycling, 1, 12, false, QJMotionActivity::kTypeCycling, 1},
        {QJMotionActivity::kTypeUnknown, 0, 12, false, QJMotionActivity::kTypeUnknown, 0},
        {QJMotionActivity::kTypeStatic, 1, 12, false, QJMotionActivity::kTypeInVehicleStatic, 1},
        {QJMotionActivity::kTypeStatic, 1, 0, false, QJMotionActivity::kTypeInVehicleStatic, 1},
        {QJMotionActivity::kTypeStatic, 1, 0, true, QJMotionActivity::kTypeInVehicleStatic, 2},
        {QJMotionActivity::kTypeFrozen, 0, 0, true, QJMotionActivity::kTypeInVehicleFrozen, 2},
        {QJMotionActivity::kTypeInVehicleStatic, 0, 0, true, QJMotionActivity::kTypeInVehicleStatic, 2},
        {QJMotionActivity::kTypeInVehicleFrozen, 1, 3, true, QJMotionActivity::kTypeInVehicleFrozen, 1},
        {77, 1, 12, false, 77, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.type << "," << c.confidence << " at " << c.accessorySpeed << " m/s");
        // Map matching is on because the row needs engine() and a last matched fix. A new
        // controller per row keeps the accessory speed and matched fix of the row before from
        // deciding this one.
        make(true);
        QJDaemonLocation matched = fix(kQJLocationTypeGPS, now(), 5);
        // The two speeds lie on either side of the 0.5 m/s accuracy: 0.2 is within the uncertainty
        // and counts as not significantly moving, 8 is far beyond it.
        matched.speed = c.stoppedGnss ? 0.2 : 8;
        matched.speedAccuracy = 0.5;
        QJDaemonLocationPrivate privatePart;
        // The result does not matter; the call is made so that the controller holds this fix as
        // its last matched one when the motion arrives.
        controller->matchLocation(matched, privatePart);
        bool valid = false;
        double speed = 0;
        controller->updateVehicleSpeedFromAccessory(now(), c.accessorySpeed, valid, speed);
        clock.advance(0.3);
        pvtest::LogCapture capture;
        motion(c.type, c.confidence);
        // One notification has to reach three consumers with the same reinterpreted type: the
        // integrity monitor, the Kalman filter and the map matching engine. The raw type in any of
        // them would leave them disagreeing about the vehicle.
        EXPECT_EQ(controller->integrityMonitor().currentActivity().type, c.expectedType);
        EXPECT_EQ(controller->integrityMonitor().currentActivity().confidence, c.expectedConfidence);
        EXPECT_EQ(controller->kalmanFilter().longTermNormal().motionType(), c.expectedType);
        EXPECT_EQ(engine().activity().type, c.expectedType);
        // Comparing the two booleans checks both directions: type 77 must be logged as unhandled,
        // and the listed types, including cycling and unknown, must not be.
        EXPECT_EQ(capture.contains("Unhandled case"), c.type == 77);
        clock.advance(10);
    }

    // 1.5 s on, the motion state stands as it is.
    make(false);
    bool valid = false;
    double speed = 0;
    controller->updateVehicleSpeedFromAccessory(now(), 12, valid, speed);
    // At 1.6 s the accessory speed is just too old. The same 12 m/s turned walking into driving in
    // the first table row, where it was 0.3 s old.
    clock.advance(1.6);
    motion(QJMotionActivity::kTypeWalking, 1);
    EXPECT_EQ(controller->integrityMonitor().currentActivity().type, QJMotionActivity::kTypeWalking);
}

TEST_F(FilterControllerTest, FastAccessorySpeedReachesOnlyTheSpeedFilter) {
    make(false);
    bool valid = false;
    double speed = 0;
    // The speed filter takes 16.6666 m/s and returns it unchanged, yet the walking state 0.2 s
    // later is not reinterpreted, though that is well within the 1.5 s that sufficed at 12 m/s.
    // The speed filter and the motion logic therefore apply different limits.
    controller->updateVehicleSpeedFromAccessory(now(), 16.6666, valid, speed);
    EXPECT_TRUE(valid);
    EXPECT_EQ(speed, 16.6666);
    clock.advance(0.2);
    motion(QJMotionActivity::kTypeWalking, 1);
    EXPECT_EQ(controller->integrityMonitor().currentActivity().type, QJMotionActivity::kTypeWalking);

    QJDaemonLocation gnss = fix(kQJLocationTypeGPS, now(), 5);
    gnss.speed = 15;
    // valid and speed are outputs. The GNSS speed arriving 0.2 s after the accessory's replaces it
    // outright: the result is exactly 15, not a blend with 16.6666.
    controller->updateVehicleSpeedWithLocation(gnss, valid, speed);
    EXPECT_TRUE(valid);
    EXPECT_EQ(speed, 15);
}

TEST_F(FilterControllerTest, MotionIsHeldBackForTenSecondsAfterSleep) {
    make(false);
    ASSERT_TRUE(controller->filterLocation(fix(kQJLocationTypeWifi, now(), 40)));
    status(QJDaemonStatus_Type::kNotificationSleep);
    EXPECT_TRUE(controller->isSleeping());
    // Going to sleep is itself a motion update: the controller feeds in an unknown activity with
    // confidence 2, without a notification from the motion service.
    EXPECT_EQ(controller->integrityMonitor().currentActivity().type, QJMotionActivity::kTypeUnknown);
    EXPECT_EQ(controller->integrityMonitor().currentActivity().confidence, 2);
    // Counted after the sleep, so that the entry made by the sleep itself is part of the baseline
    // and the later sums cover only the motion() calls.
    const size_t updates = controller->integrityMonitor().activityHistory().size();

    clock.advance(5);
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    motion(QJMotionActivity::kTypeWalking, 1);
    EXPECT_EQ(controller->integrityMonitor().activityHistory().size(), updates);
    EXPECT_NE(controller->kalmanFilter().longTermNormal().motionType(), QJMotionActivity::kTypeWalking);
    EXPECT_TRUE(capture.contains("Going to sleep. Not providing motion state, 4, to the location KF"));

    motion(QJMotionActivity::kTypeUnknown, 0);
    EXPECT_EQ(controller->integrityMonitor().activityHistory().size(), updates + 1)
        << "an unknown state is not held back";

    // Exactly 10 s after the sleep walking is accepted again, so the end of the interval is not
    // held back. No wake has arrived in between: the elapsed time alone lifts the hold. The
    // history has grown by two, the unknown state at 5 s and this one.
    clock.advance(5);
    motion(QJMotionActivity::kTypeWalking, 1);
    EXPECT_EQ(controller->integrityMonitor().activityHistory().size(), updates + 2);
    EXPECT_EQ(controller->kalmanFilter().longTermNormal().motionType(), QJMotionActivity::kTypeWalking);
}

TEST_F(FilterControllerTest, WakeWithoutSleepFeedsUnknownMotionAtTheLastFilteredTimeOnce) {
    make(false);
    // Kept because the clock moves 30 s before the wake: the expected message must name the time
    // of this fix, not the time at which the wake came.
    const double filtered = now();
    ASSERT_TRUE(controller->filterLocation(fix(kQJLocationTypeWifi, filtered, 40)));
    // Puts the filter in a state other than unknown, so that the motion type checked after the
    // wake shows a real change.
    motion(QJMotionActivity::kTypeWalking, 1);
    clock.advance(30);
    pvtest::LogCapture capture;
    status(QJDaemonStatus_Type::kNotificationWake);
    // std::to_string gives six decimals; cutting at the point plus four characters keeps the point
    // and three digits, so 100.250000 becomes "100.250". The digits are cut off, not rounded.
    EXPECT_EQ(capture.count(
                  "#Warning wake detected with no prior sleep known, sending unknown motion to location KF "
                  "at time, " +
                  std::to_string(filtered).substr(0, std::to_string(filtered).find('.') + 4)),
              1u);
    EXPECT_EQ(controller->kalmanFilter().longTermNormal().motionType(), QJMotionActivity::kTypeUnknown);

    clock.advance(1);
    status(QJDaemonStatus_Type::kNotificationWake);
    EXPECT_EQ(capture.count("#Warning wake detected"), 1u) << "not twice within 2 s";

    // The capture keeps collecting through the test, so the count staying at 1 covers this wake
    // too. It comes 71 s after the first, far outside the 2 s, so it is the known sleep that keeps
    // the warning away.
    clock.advance(10);
    status(QJDaemonStatus_Type::kNotificationSleep);
    clock.advance(60);
    status(QJDaemonStatus_Type::kNotificationWake);
    EXPECT_EQ(capture.count("#Warning wake detected"), 1u) << "a wake after a sleep";
    EXPECT_FALSE(controller->isSleeping());
}

TEST_F(FilterControllerTest, LosingTheServingCellReappliesTheLastCellFix) {
    // Two events count as losing the cell: a registration change that ends unregistered, and a
    // call status change with a call active. The latter needs a valid answer from the telephony
    // server, so the last row, identical but for that, leaves the cell fix alone.
    struct Case {
        const char* notification;
        bool registered, callValid, activeCall, reapplied;
    } cases[] = {
        {QJTelephonyService_Type::kRegistrationStatusChanged, false, true, false, true},
        {QJTelephonyService_Type::kRegistrationStatusChanged, true, true, false, false},
        {QJTelephonyService_Type::kCallStatusChange, true, true, true, true},
        {QJTelephonyService_Type::kCallStatusChange, true, true, false, false},
        {QJTelephonyService_Type::kCallStatusChange, true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.notification << " " << c.registered << c.callValid << c.activeCall);
        pvsim::Telephony::reset();
        pvsim::Telephony::setServerReachable(c.callValid); // no connection: no valid answer
        // Must follow the reachability setting, since the telephony service made here connects, or
        // fails to, according to it.
        make(false);
        const double cellTime = now();
        ASSERT_TRUE(controller->filterLocation(fix(kQJLocationTypeCell, cellTime, 900)));
        clock.advance(60);
        // A registration change also reaches the controller through its own telephony client.
        pvsim::Telephony::Registration registration = pvsim::Telephony::registration();
        registration.status =
            c.registered ? "kYVRegistrationStatusRegisteredHome" : "kYVRegistrationStatusSearching";
        registration.callActive = c.activeCall;
        pvsim::Telephony::setRegistration(registration);
        pvtest::drain();
        // Called directly as well, because the row's notification need not be the one the
        // simulator sent. If the fix is reapplied by both routes, it happens at the same clock
        // time and the expectations below hold either way.
        controller->onTelephonyNotification(0, QJTelephonyService_Type::notificationFromName(c.notification),
                                            {});
        const auto& normal = controller->kalmanFilter().longTermNormal().parameters();
        // Reapplying stamps the old fix with the current time: the last input moves from cellTime
        // to cellTime + 60, and the filter no longer holds the cell as active.
        EXPECT_EQ(+normal.lastInput.timestamp, c.reapplied ? now() : cellTime);
        EXPECT_EQ(normal.activeCell, !c.reapplied);
        clock.advance(60);
    }
}

TEST_F(FilterControllerTest, SubscriptionsFollowThePlatform) {
    make(false);
    // Entries have the form "client,notification" and the vectors are compared whole, so a
    // subscription added, dropped or reordered in the controller must be mirrored here.
    std::vector<std::string> plain = {"QJMotionState,2",
                                      "QJDaemonStatus,2",
                                      "QJDaemonStatus,3",
                                      "QJDaemonStatus,14",
                                      "QJDaemonStatus,16",
                                      "QJSignalEnvironmentProvider,0",
                                      "QJTelephonyService,kYVRegistrationStatusChangedNotification",
                                      "QJTelephonyService,kYVCallStatusChangeNotification"};
    EXPECT_EQ(controller->subscriptions(), plain);
    EXPECT_EQ(controller->mapMatchingEngine(), nullptr);
    EXPECT_EQ(controller->outdoorMatchingEngine(), nullptr);

    // The setting has to be in place while the controller is constructed. It is cleared straight
    // after make(), before the assertions, so that an ASSERT that leaves the test early cannot
    // carry it into the next one.
    QJDaemonSettings::instance()->set("IgnoreSignalEnvironment", true);
    make(true, true, true);
    QJDaemonSettings::instance()->clear("IgnoreSignalEnvironment", -1);
    const auto& s = controller->subscriptions();
    EXPECT_EQ(s.front(), "QJMotionState,1");
    EXPECT_EQ(std::count(s.begin(), s.end(), "QJSignalEnvironmentProvider,0"), 0);
    // rfind with position 0 can match only at the start, which makes it a prefix test. These four
    // entries are absent from the plain list above.
    EXPECT_EQ(std::count_if(s.begin(), s.end(),
                            [](const std::string& x) { return x.rfind("QJAppMonitor,", 0) == 0; }),
              4);
    // An ASSERT, as engine() and matcher() below dereference this pointer.
    ASSERT_NE(controller->mapMatchingEngine(), nullptr);
    EXPECT_EQ(geometryName, "geomapfeatureaccess");
    EXPECT_EQ(engine().geometry(), geometry);
    EXPECT_TRUE(matcher().verbose());
    // Delivered by hand, since there is no subscription to bring it: the handler too must drop the
    // value 1, leaving signalEnv at 0.
    controller->onSignalEnvironmentNotification(0, 0,
                                                {QJSignalEnvironmentProvider_Type::SignalEnvironmentType(1)});
    EXPECT_EQ(controller->networkUsage().signalEnv, 0) << "the signal environment is ignored";
}

TEST_F(FilterControllerTest, OnlyMatchableFixesReachTheEnginesAndNoneWhileAirborne) {
    make(true, true);
    // With queries failing, matchLocation returns false whether or not a fix reaches the engine.
    // The geometry's query counter is therefore what tells the two cases apart.
    geometry->failQuery = true;
    QJDaemonLocationPrivate privatePart;
    struct Case {
        int32_t type;
        bool reaches;
    } cases[] = {{kQJLocationTypeGPS, true},       {kQJLocationTypeAccessory, true},
                 {kQJLocationTypeGPSCoarse, true}, {kQJLocationTypeNMEA, false},
                 {kQJLocationTypeWifi, false},     {kQJLocationTypeCell, false}};
    for (const Case& c : cases) {
        int before = geometry->distanceQueries;
        QJDaemonLocation l = fix(c.type, now(), 5);
        l.speed = 12; // a vehicle's: walking speeds are not matched
        EXPECT_FALSE(controller->matchLocation(l, privatePart)) << "no map data";
        EXPECT_EQ(geometry->distanceQueries - before, c.reaches ? 1 : 0) << c.type;
    }
    controller->updateAirborneActivity(true);
    int before = geometry->distanceQueries;
    QJDaemonLocation gnss = fix(kQJLocationTypeGPS, now(), 5);
    gnss.speed = 12;
    controller->matchLocation(gnss, privatePart);
    EXPECT_EQ(geometry->distanceQueries, before);
    controller->updateAirborneActivity(false);

    // NMEA fixes were turned away in the table above; this setting, read while make() builds the
    // controller, lets them through to the geometry.
    QJDaemonSettings::instance()->set("EnableNMEAMapMatching", 1);
    make(true);
    QJDaemonSettings::instance()->clear("EnableNMEAMapMatching", -1);
    QJDaemonLocation nmea = fix(kQJLocationTypeNMEA, now(), 5);
    nmea.speed = 12;
    controller->matchLocation(nmea, privatePart);
    EXPECT_EQ(geometry->distanceQueries, 1);

    controller->startMapMatching();
    controller->resetMapMatching();
    controller->stopMapMatching();
    // The journal is compared whole, so the matching attempt before must leave no entry, and
    // start, reset and stop must each produce exactly one, in this order.
    EXPECT_EQ(geometry->journal, (std::vector<std::string>{"enable", "clearCache", "disable"}));
}

TEST_F(FilterControllerTest, ForegroundApplicationsAndThermalLevelSetTheNetworkPermission) {
    // The client list and the foreground state are set before make(), because the controller looks
    // them up as it starts; no app notification is delivered before the first expectations.
    LocationClientsManager::clients() = {"com.example.run",
                                         QJLocationFilterController::kMapsBundleIdentifier};
    pvsim::AppState::setApplicationState(QJLocationFilterController::kMapsBundleIdentifier,
                                         PVAppState::kShellStateForegroundRunning);
    make(true, true);
    EXPECT_TRUE(engine().fullSnapEnabled()) << "the maps application was in the foreground at start";
    EXPECT_TRUE(matcher().forceNetworkUsage());

    controller->onAppNotification(0, QJAppMonitor_Type::kNotificationBackgroundRunning,
                                  {1234, QJLocationFilterController::kMapsBundleIdentifier});
    EXPECT_FALSE(engine().fullSnapEnabled());
    EXPECT_FALSE(matcher().forceNetworkUsage());
    // Two separate permissions: a location client in the foreground allows network use in both
    // engines, but full snapping stays off, as that went on only for the maps application.
    controller->onAppNotification(0, QJAppMonitor_Type::kNotificationForegroundRunningForSomeTime,
                                  {1234, "com.example.run"});
    EXPECT_FALSE(engine().fullSnapEnabled());
    EXPECT_TRUE(matcher().forceNetworkUsage());
    EXPECT_TRUE(controller->outdoorMatchingEngine()->matcher()->forceNetworkUsage());
    // The application that came forward last decides. This one is not among the clients, so the
    // permission gained from "com.example.run" is withdrawn.
    controller->onAppNotification(0, QJAppMonitor_Type::kNotificationForegroundRunning,
                                  {1234, "com.example.notes"});
    EXPECT_FALSE(matcher().forceNetworkUsage()) << "not a location client";

    // Thermal notifications carry their level in value, while battery saver uses flag. Level 6
    // forbids network use and 2 lifts that again, so the saver below is tested from an allowed
    // state.
    QJDaemonStatus_Type::NotificationData hot;
    hot.value = 6;
    status(QJDaemonStatus_Type::kNotificationThermalLevel, hot);
    EXPECT_TRUE(matcher().disallowNetworkUsage());
    EXPECT_TRUE(controller->outdoorMatchingEngine()->matcher()->disallowNetworkUsage());
    QJDaemonStatus_Type::NotificationData cool;
    cool.value = 2;
    status(QJDaemonStatus_Type::kNotificationThermalLevel, cool);
    EXPECT_FALSE(matcher().disallowNetworkUsage());
    QJDaemonStatus_Type::NotificationData saver;
    saver.flag = true;
    status(QJDaemonStatus_Type::kNotificationBatterySaver, saver);
    EXPECT_TRUE(matcher().disallowNetworkUsage());
}

class FilterControllerWithDaemonStatusTest : public FilterControllerTest {
protected:
    // Both engines and the real daemon status service, which the controller reaches through its own
    // registration. The service goes under a name only these tests' vendors map to, so the other tests'
    // controllers stay without it.
    void makeWithDaemonStatus() {
        QJRegisterServiceClass<QJDaemonStatusAdapter>("QJDaemonStatusForFilterControllerTest");
        QJLocationFilterController::Environment e;
        e.platformSupportsMapMatching = true;
        e.platformSupportsOutdoorMatching = true;
        geometry = std::make_shared<QJFakeMapGeometry>();
        // Ignores the name, unlike make(), so both engines work whatever geometry is asked for.
        e.makeGeometry = [this](const std::string&) -> QJMapGeometryPtr { return geometry; };
        controller.reset();
        retire();
        universe = std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
        // The replacement must be set before the controller is constructed, as that is when it
        // looks up its services. Names missing from the map resolve to themselves, so the
        // telephony service and the client manager are found as usual.
        universe->vendor()->setServiceReplacementMap(
            {{"QJDaemonStatus", "QJDaemonStatusForFilterControllerTest"}},
            QJServiceVendor::kMissBehaviorSameName);
        controller = std::make_unique<QJLocationFilterController>(universe, e);
        pvtest::drain();
    }
};

// The thermal level as the daemon status service publishes it: past the high threshold the engines'
// matchers may no longer load tiles, back at the low one they may.
TEST_F(FilterControllerWithDaemonStatusTest, TheDaemonStatusThermalLevelReachesTheEngines) {
    makeWithDaemonStatus();
    // The order of the rows matters, since level 4 appears twice with different results: coming up
    // from below it still allows loading, but after 6 it does not, until the level falls to 3.
    // Between the thresholds the previous decision stands.
    struct Case {
        int32_t level;
        bool disallowed;
    } cases[] = {{4, false}, {6, true}, {4, true}, {3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        pvsim::Thermal::setLevel(c.level);
        pvtest::drain();
        EXPECT_EQ(controller->networkUsage().thermalLevel, c.level);
        EXPECT_EQ(matcher().disallowNetworkUsage(), c.disallowed);
        EXPECT_EQ(controller->outdoorMatchingEngine()->matcher()->disallowNetworkUsage(), c.disallowed);
    }
    // Withdraws the simulated level, which is not part of the fixture, and lets the service take
    // note while it still exists, so that later tests do not inherit 3.
    pvsim::Thermal::setLevel(std::nullopt);
    pvtest::drain();
}

// Battery saver as the daemon status service publishes it: with no location application in the
// foreground and no rural signal, the engines' matchers may load no tiles while it is on.
TEST_F(FilterControllerWithDaemonStatusTest, TheDaemonStatusBatterySaverReachesTheEngines) {
    makeWithDaemonStatus();
    // On before off, so that the second pass tests a real release, and the notification state is
    // left at 0 for the tests that follow.
    for (bool saver : {true, false}) {
        SCOPED_TRACE(saver);
        // The post carries just the name, so the state must be written first; a receiver that
        // reads it on the post would otherwise see the old value.
        PVNotify::setState(QJDaemonStatus::kBatterySaverNotification, saver ? 1 : 0);
        PVNotify::post(QJDaemonStatus::kBatterySaverNotification);
        pvtest::drain();
        EXPECT_EQ(controller->networkUsage().batterySaverMode, saver);
        EXPECT_EQ(matcher().disallowNetworkUsage(), saver);
        EXPECT_EQ(controller->outdoorMatchingEngine()->matcher()->disallowNetworkUsage(), saver);
    }
}

TEST_F(FilterControllerTest, RouteHintsArriveOnTheControllerSilo) {
    make(true);
    // The hint goes to a process-wide instance and not to this controller. The drain lets it
    // travel to the controller's silo before the matcher is read.
    QJMapRouteHintController::instance().setRouteHint({7, 11});
    pvtest::drain();
    EXPECT_EQ(matcher().routeHint(), (std::vector<int64_t>{7, 11}));
    EXPECT_EQ(matcher().routeHintTime(), clock.absoluteTime());
    // Both calls pass true, but only type 4 is recorded; for type 2 the engine goes on reporting
    // no clients.
    controller->setGpsAssistantHasClients(4, true);
    controller->setGpsAssistantHasClients(2, true);
    EXPECT_TRUE(engine().assistantHasClients(4));
    EXPECT_FALSE(engine().assistantHasClients(2));
    controller->setGpsSignalQuality(3);
    EXPECT_EQ(engine().signalQuality(), 3);
    QJDaemonLocationPrivate privatePart;
    QJDaemonLocation l = fix(kQJLocationTypeGPS, now(), 5);
    l.speed = 12;
    // The fake geometry has been given no roads, so this one fix counts as an attempt and as a
    // failed match. The speed of 12 m/s matters: at a walking pace it would not be matched at all.
    controller->matchLocation(l, privatePart);
    QJDaemonStats_Type::LocationMapMatching metric;
    controller->fillMapMatchingMetric(metric);
    EXPECT_EQ(metric.attempts, 1);
    EXPECT_EQ(metric.noMatch, 1);
}

// Hardware with a GNSS receiver variant matches (the GNSS watch profile, hardware 80); the built-in
// simulator profile does not.
TEST_F(FilterControllerTest, ThePlatformMatchesOnHardwareWithAGnssReceiverVariant) {
    // Drops the hardware number that SetUp put in, so that platform() below judges the device
    // profile.
    QJPlatformInfo::resetCachesForTesting();
    EXPECT_FALSE(QJLocationFilterController::Environment::platform().platformSupportsMapMatching);
    std::ifstream in(VD_WATCH_GNSS_PROFILE);
    std::string profile((std::istreambuf_iterator<char>(in)), {});
    // A stream that could not be opened also yields an empty string, so a missing profile stops
    // the test here, before anything is written.
    ASSERT_FALSE(profile.empty());
    root.writeFile("etc/vantaged/device.plist", profile);
    // The device must reread its profile before the platform info caches are dropped, as they
    // would otherwise be refilled from the old one.
    PVDevice::reload();
    QJPlatformInfo::resetCachesForTesting();
    QJLocationFilterController::Environment e = QJLocationFilterController::Environment::platform();
    // The profile is removed and both layers are reset before the first expectation on e. The
    // ASSERT below can then end the test early without leaving the GNSS hardware in force for
    // others.
    std::remove(root.path("etc/vantaged/device.plist").c_str());
    PVDevice::reload();
    QJPlatformInfo::resetCachesForTesting();
    EXPECT_TRUE(e.platformSupportsMapMatching);
    ASSERT_TRUE(e.makeGeometry);
    EXPECT_NE(e.makeGeometry("geomapfeatureaccess"), nullptr);
    EXPECT_NE(e.makeGeometry("device"), nullptr);
    // Geometry names are case-sensitive: "device" is found and "Device" is not, which the next
    // test relies on for its bad setting.
    EXPECT_EQ(e.makeGeometry("Device"), nullptr);
}

TEST_F(FilterControllerTest, AGeometrySettingNamingNoGeometryKeepsMapMatchingOff) {
    // Opened before make(), since the warning is logged while the controller is being constructed.
    pvtest::LogCapture capture;
    QJDaemonSettings::instance()->set("MapMatchingGeometryType", "Device");
    make(true);
    QJDaemonSettings::instance()->clear("MapMatchingGeometryType", -1);
    EXPECT_EQ(geometryName, "Device");
    EXPECT_EQ(controller->mapMatchingEngine(), nullptr);
    EXPECT_TRUE(capture.contains("#Warning QJMM, MapMatchingGeometryType names no geometry,Device"));
    QJDaemonLocationPrivate privatePart;
    QJDaemonLocation l = fix(kQJLocationTypeGPS, now(), 5);
    // With no engine there is nothing to match against, and the result is simply false. The two
    // calls after it have no expectation: they must return without touching the null engine.
    EXPECT_FALSE(controller->matchLocation(l, privatePart));
    controller->startMapMatching();
    controller->setGpsAssistantHasClients(0, true);
}

TEST_F(FilterControllerTest, UnexpectedMotionNotificationsAreIgnored) {
    make(false);
    pvtest::LogCapture capture;
    // Movement-coarse and the unlisted number 7 are logged and dropped before reaching the
    // integrity monitor, so the history stays empty. The spectator context below is accepted and
    // gives the first entry.
    motion(QJMotionActivity::kTypeWalking, 1, QJMotionState_Type::kNotificationMovementCoarse);
    motion(QJMotionActivity::kTypeWalking, 1, 7);
    EXPECT_EQ(controller->integrityMonitor().activityHistory().size(), 0u);
    EXPECT_TRUE(capture.contains("#Warning unexpected kNotificationMovementCoarse"));
    EXPECT_TRUE(capture.contains("#Warning Unknown notification 7"));
    motion(QJMotionActivity::kTypeWalking, 1, QJMotionState_Type::kNotificationContextSpectator);
    EXPECT_EQ(controller->integrityMonitor().activityHistory().size(), 1u);
}

// A motion-state service of the test's own, so that activities arrive through the notifier, the client
// and the trampoline on the controller's silo.
class FakeMotionState : public QJMotionState_Type::Notifier {
public:
    using QJMotionState_Type::Notifier::Notifier;
    std::string notificationName(int32_t n) override { return "Motion" + std::to_string(n); }
    // Claims success without starting anything, so clients can register although no motion source
    // stands behind the service.
    bool registerForNotificationInternal(int32_t) override { return true; }
    bool unregisterForNotificationInternal(int32_t) override { return true; }
    // Notifies with the notifier's own mutex held. The test calls it on the service's silo, not on
    // the controller's.
    void publish(int32_t n, const QJMotionActivity& activity) {
        MutexLock lock(mutex());
        notifyClientsWithData(n, activity, false);
    }
};

// A free function because its address is a template argument of the adapter below, which calls it
// to build the service for a universe.
std::shared_ptr<FakeMotionState> makeFakeMotionState(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    return std::make_shared<FakeMotionState>("QJMotionState", universe);
}
using FakeMotionStateAdapter = QJMotionStateTestService<FakeMotionState, &makeFakeMotionState>;

TEST(QJLocationFilterControllerNotifierTest, ActivitiesArriveOnTheControllerSilo) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    QJRegisterServiceClass<FakeMotionStateAdapter>("QJMotionStateAdapter");
    auto vendor = QJServiceVendor::create();
    auto silo = QJDispatchSilo::create("QJLocationControllerSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::unique_ptr<QJLocationFilterController> controller;
    // Built on its own silo, where notifications will also arrive, so that construction and
    // delivery cannot overlap.
    silo->sync([&] {
        QJLocationFilterController::Environment e = QJLocationFilterController::Environment::platform();
        // Decides which motion notification the controller subscribes to: with a coprocessor it is
        // the context one, so the spectator activity published below goes undelivered.
        e.hasMotionCoprocessor = true;
        controller = std::make_unique<QJLocationFilterController>(universe, e);
    });
    pvtest::drain();
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    FakeMotionStateAdapter::getSilo()->sync([] {
        // Taken through a weak pointer, so the test does not keep the service alive. A failing
        // ASSERT here leaves the lambda only; the test goes on and the expectations after it fail
        // as well.
        auto state = FakeMotionStateAdapter::latest.lock();
        ASSERT_NE(state, nullptr);
        QJMotionActivity walking;
        walking.type = QJMotionActivity::kTypeWalking;
        walking.confidence = QJMotionActivity::kConfidenceHigh;
        state->publish(QJMotionState_Type::kNotificationContext, walking);
        state->publish(QJMotionState_Type::kNotificationContextSpectator, walking); // not subscribed
    });
    pvtest::drain();
    // The controller's state is read on its silo, where the notification changes it. A history of
    // exactly one entry shows that the context activity arrived and the spectator one did not.
    silo->sync([&] {
        EXPECT_EQ(controller->integrityMonitor().activityHistory().size(), 1u);
        EXPECT_EQ(controller->integrityMonitor().currentActivity().type, QJMotionActivity::kTypeWalking);
        EXPECT_EQ(controller->kalmanFilter().longTermNormal().parameters().tuning.sigma, 6)
            << "walking tuning";
    });
    EXPECT_TRUE(
        capture.contains("QJLocationFilterController::onMotionNotification", {.category = "Notifier"}));
    // Destroyed on the silo as well, so no handler is running meanwhile, and before the vendor
    // retires the services that the controller's clients are registered with.
    silo->sync([&] { controller.reset(); });
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
}

} // namespace
