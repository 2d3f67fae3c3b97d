// The baseband GPS controller base over a test subclass that records the engine operations, on its own
// silo with an isolated universe and the virtual clock: sessions, debounce, the location timer, sleep,
// service limits, settings, the hardware table, motion duplicates and emergency states.
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/Emergency/Tests/QJEmergencyControllerRecorder.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerKestrel.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerMerlin.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/GpsControllerTestSupport.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJTimer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_gps_controller_tests {

using namespace QJLocationProvider_Type;

namespace {

// The using lines make inherited members public so that test bodies can read them. The overrides
// append a name to calls and do nothing else, so a test sees which engine operation the base chose
// and how often.
class TestGpsController : public gpstest::QuietController {
public:
    using QJGpsController::fDebounceTimeout;
    using QJGpsController::fIgnoreAirplaneMode;
    using QJGpsController::fInCellularEmergency;
    using QJGpsController::fIsMounted;
    using QJGpsController::fReferenceLocation;
    using QJGpsController::fReferenceLocationForced;
    using QJGpsController::fTightlyCoupledAge;
    using QJGpsController::fTightlyCoupledHorizontalReliability;
    using QJGpsController::fTightlyCoupledLocation;
    using QJGpsController::fTightlyCoupledVerticalReliability;
    using QuietController::QuietController;

    // Holds one entry per recorded operation, oldest first. Nothing clears it, so counts run over
    // the whole life of a controller, and a controller built by a later make() starts again from
    // zero.
    std::vector<std::string> calls;
    // The answer syncgetAirplaneMode gives the base. An empty value stands for a failed query,
    // which is also the state of a new controller until a test assigns something.
    std::optional<bool> airplane;
    // Matches whole names, so a misspelt name gives 0 rather than an error. Take care with
    // expectations of zero.
    size_t count(const std::string& what) const {
        return size_t(std::count(calls.begin(), calls.end(), what));
    }

    void setAssistanceTime() override { calls.push_back("setAssistanceTime"); }
    void setAssistanceLocation(const QJDaemonLocation&, const QJDaemonLocationPrivate&) override {
        calls.push_back("setAssistanceLocation");
    }
    // A session start lands in exactly one of these two, depending on the assistance setting. The
    // tests therefore use the "assisted" count as the number of engine starts.
    void startLocationAssisted() override { calls.push_back("assisted"); }
    void startLocationStandalone() override { calls.push_back("standalone"); }
    void onMotionNotification(int, const QJMotionActivity&) override { calls.push_back("motion"); }
    void unregisterMotionNotifications() override { calls.push_back("unregisterMotion"); }

protected:
    std::optional<bool> syncgetAirplaneMode() override { return airplane; }
};

// Collects what the client is told. The mutex covers the callback appending while the test body
// counts, since the two may run on different threads.
struct Heard {
    std::mutex mutex;
    std::vector<Notification> items;
    size_t count(Notification n) {
        std::lock_guard<std::mutex> lock(mutex);
        return size_t(std::count(items.begin(), items.end(), n));
    }
};

// The context is the address of the fixture's heard, passed to the client in make(). Only the kind
// of notification is kept; the payload is ignored.
void onHeard(int, const Notification& n, const NotificationData&, void* context) {
    auto* heard = static_cast<Heard*>(context);
    std::lock_guard<std::mutex> lock(heard->mutex);
    heard->items.push_back(n);
}

// Settings live in a shared instance and would leak into later tests, so TearDown removes every
// key listed here. A test that sets another key must add it to this list or remove it itself, as
// the fake hardware test does with GpsFakeHardwareType.
const char* const kSettings[] = {"GpsDebounceTimeout", "GpsAssistance",        "GpsIgnoreAirplaneMode",
                                 "GpsForceMounted",    "GpsReferenceLocation", "UseMerlinForMarten",
                                 "GpsMotionAiding",    "GpsSensorAiding"};

class GpsControllerTest : public gpstest::ControllerTest<TestGpsController> {
protected:
    // Built from a reference to the controller and a pointer to heard, so it has to be gone before
    // either of them. reset() sees to that by dropping it first.
    std::unique_ptr<Client> client;
    Heard heard;

    // Hardware type 14 is one the table maps to Kestrel. Location services must be forced on,
    // because a controller that finds them off limits its service and a Location client would
    // start nothing.
    void SetUp() override {
        QJPlatformInfo::resetCachesForTesting(14);
        QJCommonSetLocationServicesForced(true);
    }
    // The controller goes first, while the settings and platform values it was built under still
    // stand. Only then is the shared state put back.
    void TearDown() override {
        reset();
        for (const char* key : kSettings)
            QJDaemonSettings::instance()->remove(key);
        QJCommonSetLocationServicesForced(false);
        QJPlatformInfo::resetCachesForTesting();
    }
    // Creates, starts and subscribes on the silo, in that order, because the client needs a live
    // controller. Settings a test relies on are written before this call. Call reset() before
    // making a second controller, so that the old client does not outlive the one it refers to.
    void make() {
        onSilo([&] {
            controller = std::make_shared<TestGpsController>("gps", universe);
            controller->start();
            client = std::make_unique<Client>(*controller, universe, &onHeard, &heard);
        });
    }
    // Drops the client and the controller, for a test that makes another.
    void reset() {
        // Runs on the silo like the client's creation did. TearDown calls reset() again after
        // tests that already did so, and after tests that never made a controller, so both steps
        // have to cope with nothing being there.
        onSilo([&] { client.reset(); });
        destroy();
    }
    void subscribe(Notification n) {
        onSilo([&] { client->registerForNotification(n); });
    }
    void unsubscribe(Notification n) {
        onSilo([&] { client->unregisterForNotification(n); });
    }
    // Reads the state on the silo, where the controller changes it. The value is returned straight
    // after onSilo, so this relies on onSilo waiting until the block has run.
    QJGpsController::LocationState state() {
        QJGpsController::LocationState s{};
        onSilo([&] { s = controller->locationState(); });
        return s;
    }
    // Sends the notification with default data. For airplane mode that means the payload says
    // nothing useful, and the outcome is decided by what the airplane member answers to the
    // controller's query.
    void status(QJDaemonStatus_Type::Notification n) {
        onSilo([&] { controller->onStatusNotification(0, n, QJDaemonStatus_Type::NotificationData{}); });
    }
    // The GPS-on transaction is held while a session is up: the tests expect 1 while running and 0
    // once stopped. A session that ended without releasing it would show here.
    size_t transactions() { return PVTransaction::count(QJGpsController::kGpsOnTransaction); }
};

TEST_F(GpsControllerTest, AFirstLocationClientStartsASessionAndTheTimerReportsUnavailability) {
    make();
    // Subscribed before the Location client, so the report is already being listened for when the
    // session and its timer start.
    subscribe(kNotificationLocationUnavailable);
    subscribe(kNotificationLocation);
    EXPECT_EQ(state(), QJGpsController::kRunning);
    EXPECT_EQ(controller->count("assisted"), 1u);
    EXPECT_EQ(transactions(), 1u);
    EXPECT_NEAR(controller->locationTimer()->nextFireTime(), PVAbsoluteTimeGetCurrent() + 30, 1e-6);
    EXPECT_TRUE(log.contains("location started, first timeout scheduled 30.000 out"));

    // The two steps straddle the 30 second timeout: nothing is heard at 29.9, and one report has
    // arrived by 30.1.
    advance(29.9);
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 0u);
    advance(0.2);
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 1u);
    EXPECT_TRUE(log.contains("#Warning location unavailable timed out"));
    // The timeout reports and does not end the session: the engine keeps running for its client.
    // Motion notifications have been unregistered once by this point.
    EXPECT_EQ(state(), QJGpsController::kRunning);
    EXPECT_EQ(controller->count("unregisterMotion"), 1u);
    advance(60);
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 1u); // the timer is one-shot
}

TEST_F(GpsControllerTest, StandaloneWhenAssistanceIsOff) {
    // Has to be set before make(), so that the controller starts its first session with assistance
    // already off.
    QJDaemonSettings::instance()->set("GpsAssistance", false);
    make();
    subscribe(kNotificationLocation);
    EXPECT_EQ(controller->count("standalone"), 1u);
    EXPECT_EQ(controller->count("assisted"), 0u);
    EXPECT_TRUE(log.contains("#Warning starting standalone GPS as instructed"));
}

TEST_F(GpsControllerTest, TheLastClientLeavingDebouncesAndANewOneCancelsIt) {
    // An absent setting gives the default of 30 seconds. Zero and negative values are not taken as
    // "no debounce" but fall back to the same 30, as the rows for 0 and -5 show.
    struct Case {
        std::optional<int> setting;
        double debounce;
    } cases[] = {{std::nullopt, 30}, {6, 6}, {12, 12}, {0, 30}, {-5, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debounce);
        if (c.setting)
            QJDaemonSettings::instance()->set("GpsDebounceTimeout", *c.setting);
        else
            QJDaemonSettings::instance()->remove("GpsDebounceTimeout");
        // Cleared directly, without the lock, at a point where no client exists to append to it:
        // the previous round ended with reset().
        heard.items.clear();
        make();
        subscribe(kNotificationLocation);
        unsubscribe(kNotificationLocation);
        EXPECT_EQ(state(), QJGpsController::kDebouncing);
        EXPECT_TRUE(controller->isLingerRegistered());
        // A client within the debounce keeps the engine running.
        advance(c.debounce - 1);
        subscribe(kNotificationLocation);
        EXPECT_EQ(state(), QJGpsController::kRunning);
        // Still 1 after the client came back: returning from the debounce keeps the running
        // session and does not start the engine a second time.
        EXPECT_EQ(controller->count("assisted"), 1u);
        EXPECT_TRUE(log.contains("canceling debounce timer"));
        // Moves past the cancelled deadline. With a debounce of 6, the client returned at 5 and
        // the clock now stands at 7, so a timer that was still armed would have stopped the
        // session at 6.
        advance(2);
        EXPECT_EQ(state(), QJGpsController::kRunning);
        // Without one the session stops when the debounce ends.
        unsubscribe(kNotificationLocation);
        // The debounce is counted afresh from the second departure. For a setting of 6 the session
        // is still debouncing after 5.9 seconds and stopped after 6.1.
        advance(c.debounce - 0.1);
        EXPECT_EQ(state(), QJGpsController::kDebouncing);
        advance(0.2);
        EXPECT_EQ(state(), QJGpsController::kStopped);
        EXPECT_FALSE(controller->isLingerRegistered());
        EXPECT_EQ(transactions(), 0u);
        EXPECT_TRUE(log.contains("debounce timeout, stopping GPS"));
        reset();
    }
}

TEST_F(GpsControllerTest, SleepStopsAtOnceAndWakeRestartsOnlyWithClients) {
    make();
    subscribe(kNotificationLocation);
    unsubscribe(kNotificationLocation);
    ASSERT_EQ(state(), QJGpsController::kDebouncing);
    // Sleep does not wait for the debounce to run out: the session stops and gives up its
    // transaction with no clock advance at all.
    status(QJDaemonStatus_Type::kNotificationSleep);
    EXPECT_EQ(state(), QJGpsController::kStopped);
    EXPECT_EQ(transactions(), 0u);
    status(QJDaemonStatus_Type::kNotificationWake);
    EXPECT_EQ(state(), QJGpsController::kStopped); // no Location client

    subscribe(kNotificationLocation);
    status(QJDaemonStatus_Type::kNotificationSleep);
    // Asks for a start directly, although a Location client is present, to show that sleep itself
    // blocks it. The refused request adds nothing to the "assisted" count checked below.
    onSilo([&] { controller->startLocation(); });
    EXPECT_EQ(state(), QJGpsController::kStopped);
    EXPECT_TRUE(log.contains("#Warning Location start requested while device sleeping."));
    status(QJDaemonStatus_Type::kNotificationWake);
    EXPECT_EQ(state(), QJGpsController::kRunning);
    EXPECT_EQ(controller->count("assisted"), 3u); // the first session, the new client's, the wake's
    EXPECT_EQ(transactions(), 1u);
}

TEST_F(GpsControllerTest, AirplaneModeLimitsTheServiceOnlyWhenNotIgnored) {
    // The first row leaves the setting absent, which means airplane mode is ignored. With ignoring
    // turned off, only a definite true limits the service; false and a failed query both leave the
    // session running.
    struct Case {
        std::optional<int> ignore;
        std::optional<bool> airplane;
        bool limited;
        const char* line;
    } cases[] = {
        {std::nullopt, true, false, "airplane mode in progress, gps ignoring and not limiting service"},
        {0, true, true, "airplane mode in progress, limiting service"},
        {0, false, false, nullptr},
        {0, std::nullopt, false, nullptr}, // the query failed
    };
    for (const auto& c : cases) {
        if (c.ignore)
            QJDaemonSettings::instance()->set("GpsIgnoreAirplaneMode", *c.ignore);
        else
            QJDaemonSettings::instance()->remove("GpsIgnoreAirplaneMode");
        make();
        subscribe(kNotificationLocationUnavailable);
        subscribe(kNotificationLocation);
        ASSERT_EQ(state(), QJGpsController::kRunning);
        // Assigned after the session is running, so the change arrives in mid-session. The log is
        // then cleared so that the expected line can only come from this notification.
        controller->airplane = c.airplane;
        log.clear();
        status(QJDaemonStatus_Type::kNotificationAirplaneMode);
        EXPECT_EQ(state(), c.limited ? QJGpsController::kStopped : QJGpsController::kRunning);
        // Limiting the service tells clients at once that location is unavailable, without waiting
        // for the 30 second location timer. An unlimited service sends no such report.
        EXPECT_EQ(heard.count(kNotificationLocationUnavailable), c.limited ? 1u : 0u);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.line;
        }
        // A limited service refuses a start; lifting the limit resumes.
        if (c.limited) {
            onSilo([&] { controller->startLocation(); });
            EXPECT_EQ(state(), QJGpsController::kStopped);
            EXPECT_TRUE(log.contains("#Warning service is limited, not starting location"));
            // The query now answers false, and the same notification that imposed the limit lifts
            // it. The client never unsubscribed, so the session resumes without a new
            // subscription.
            controller->airplane = false;
            status(QJDaemonStatus_Type::kNotificationAirplaneMode);
            EXPECT_EQ(state(), QJGpsController::kRunning);
            EXPECT_TRUE(log.contains("resuming location serivce"));
        }
        reset();
        heard.items.clear();
    }
}

TEST_F(GpsControllerTest, LocationServicesOffOrResetStopADebouncingSession) {
    for (int notification : {QJClientManager_Type::kNotificationLocationServicesEnabledStatus,
                             QJClientManager_Type::kNotificationClientsReset}) {
        make();
        subscribe(kNotificationLocation);
        unsubscribe(kNotificationLocation);
        ASSERT_EQ(state(), QJGpsController::kDebouncing);
        // Enabled status carries its flag in second. A value of 1 must leave the debounce alone,
        // while default data stops the session. The clients reset notification is sent with
        // default data only, so its first step is skipped.
        QJClientManager_Type::NotificationData on;
        on.second = 1;
        if (notification == QJClientManager_Type::kNotificationLocationServicesEnabledStatus) {
            onSilo([&] { controller->onManagerNotification(notification, on); });
            EXPECT_EQ(state(), QJGpsController::kDebouncing);
        }
        QJClientManager_Type::NotificationData off;
        onSilo([&] { controller->onManagerNotification(notification, off); });
        EXPECT_EQ(state(), QJGpsController::kStopped);
        reset();
    }
    // And with location services off nothing starts.
    QJCommonSetLocationServicesForced(false);
    // TearDown turns the forcing off anyway, so nothing has to be restored at the end of this
    // test.
    make();
    subscribe(kNotificationLocation);
    EXPECT_EQ(state(), QJGpsController::kStopped);
    EXPECT_TRUE(log.contains("Location services is turned off, limiting service"));
}

TEST_F(GpsControllerTest, TheHardwareTableChoosesTheController) {
    using C = QJGpsController::ControllerClass;
    // Rows 4, 88 and 50 all give kNone but must log different lines, so the message is the only
    // thing that tells them apart. Type 16 appears twice because the setting moves it from Kestrel
    // to Merlin.
    struct Case {
        int hardware;
        bool merlinForMarten;
        C expected;
        const char* line;
    } cases[] = {
        {4, false, C::kNone, "Grayling unsupported"},
        {15, false, C::kKestrel, "Kestrel instance 15"},
        {16, false, C::kKestrel, "Kestrel instance 16"},
        {16, true, C::kMerlin, "UseMerlinForMarten: Using Merlin instance for Marten"},
        {20, false, C::kMerlin, "Merlin instance 20"},
        {107, false, C::kMerlin, "Merlin instance 107"},
        {88, false, C::kNone, "Sorrel not supported in old QJGpsController 88"},
        {50, false, C::kNone, "#Warning Unsupported GPS HW type 50"},
    };
    for (const auto& c : cases) {
        // The setting is removed as well as set, so that the row that turns it on cannot affect
        // the rows after it.
        if (c.merlinForMarten)
            QJDaemonSettings::instance()->set("UseMerlinForMarten", true);
        else
            QJDaemonSettings::instance()->remove("UseMerlinForMarten");
        EXPECT_EQ(QJGpsController::controllerClassForHardware(c.hardware), c.expected) << c.hardware;
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
}

TEST_F(GpsControllerTest, CreationNamesTheFakedHardwareAndBuildsTheControllerOfItsRow) {
    // The real type becomes 16 so that the warning can be checked for both numbers: the original
    // stays 16 while the faked model follows the row.
    QJPlatformInfo::resetCachesForTesting(16);
    struct Case {
        int fake;
        bool built;
        const char* line;
    } cases[] = {{20, true, "Merlin instance 20"},
                 {14, true, "Kestrel instance 14"},
                 {50, false, "#Warning Unsupported GPS HW type 50"}};
    for (const auto& c : cases) {
        QJDaemonSettings::instance()->set("GpsFakeHardwareType", c.fake);
        std::unique_ptr<QJGpsController> created;
        onSilo([&] { created = QJGpsController::buildForDevice(universe); });
        EXPECT_EQ(created != nullptr, c.built) << c.fake;
        if (created) {
            // Both built controllers report the Kestrel type, Merlin included, so the type cannot
            // tell them apart. The cast on the next line does: it succeeds only for the row with
            // 20.
            EXPECT_EQ(created->getControllerType(), QJGpsControllerKestrel::kControllerType);
            EXPECT_EQ(dynamic_cast<QJGpsControllerMerlin*>(created.get()) != nullptr, c.fake == 20);
            // A created controller is shut down before it is destroyed, and both happen on the
            // silo it was built on. Leaving it to the end of the scope would destroy it on the
            // test's own thread.
            onSilo([&] {
                created->shutdown();
                created.reset();
            });
        }
        QJDaemonSettings::instance()->remove("GpsFakeHardwareType");
        EXPECT_TRUE(log.contains(
            "#Warning Gps controller instatiating with fake hw model, original: 16, faked model: " +
            std::to_string(c.fake)));
        EXPECT_TRUE(log.contains(c.line));
    }
}

TEST_F(GpsControllerTest, DuplicateMotionActivitiesWithinAWindowAreDropped) {
    // The unforced round comes first, while GpsForceMounted is absent; the second round sets it
    // before make().
    for (bool forceMounted : {false, true}) {
        if (forceMounted)
            QJDaemonSettings::instance()->set("GpsForceMounted", 1);
        make();
        QJMotionActivity walking;
        walking.type = QJMotionActivity::kTypeWalking;
        walking.mountedState = QJMotionActivity::kMounted;
        // Differs from walking in the mounted state alone, which is enough for it to count as
        // another activity.
        QJMotionActivity loose = walking;
        loose.mountedState = QJMotionActivity::kNotMounted;
        auto send = [&](const QJMotionActivity& a, int n = 1) {
            onSilo([&] { controller->onMotionNotificationBase(n, a); });
        };
        send(walking);
        advance(0.2);
        send(walking); // dropped
        EXPECT_EQ(controller->count("motion"), 1u);
        // The first activity is now 1.2 seconds old, outside the window, so an identical one is
        // delivered again and the count goes from 1 to 2.
        advance(1);
        send(walking);
        EXPECT_EQ(controller->count("motion"), 2u);
        send(loose); // another activity passes at once
        EXPECT_EQ(controller->count("motion"), 3u);
        // The latest activity says not mounted, so the flag can only be true here because the
        // setting forces it.
        EXPECT_EQ(controller->fIsMounted, forceMounted);
        // The same activity follows immediately but with another notification number. It logs a
        // warning and is still delivered, so it is not treated as a duplicate of the previous one.
        send(loose, 2);
        EXPECT_TRUE(log.contains("#Warning unexpected kNotificationContextSpectator"));
        EXPECT_EQ(controller->count("motion"), 4u);
        reset();
    }
}

TEST_F(GpsControllerTest, OnlyCellularEmergenciesCount) {
    make();
    // The expected flag changes from each row to the next, so a state that failed to update it
    // would leave the wrong value behind and be caught.
    struct Case {
        QJEmergencyController::EmergencyState state;
        bool cellular;
    } cases[] = {{QJEmergencyController::kWifi, false},
                 {QJEmergencyController::kPresumedCellularEmergency, true},
                 {QJEmergencyController::kNone, false},
                 {QJEmergencyController::kCellularS, true},
                 {QJEmergencyController::kQJEmergencyEnablementAssertion, false}};
    for (const auto& c : cases) {
        onSilo([&] { controller->handleEmergencyStateChange(c.state); });
        EXPECT_EQ(controller->fInCellularEmergency, c.cellular) << int(c.state);
    }
    EXPECT_TRUE(log.contains("EMERGENCY: state,10"));
}

// The controller watches the emergency controller for its life on behalf of the GNSS provider, whose
// service gets the calls (the return address goes as the placeholder).
TEST_F(GpsControllerTest, TheControllerMonitorsTheEmergencyStateForItsLife) {
    auto recorder = std::make_shared<QJEmergencyControllerRecorder>();
    // Held in an optional so that the hook can be removed in mid-test with scope.reset(), before
    // the last controller is made.
    std::optional<QJEmergencyControllerRecorder::Scope> scope(std::in_place, recorder);
    make();
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"start"}));
    // Shutdown alone must not end the watch: the recorder still has only "start". The "stop" comes
    // when reset() destroys the controller.
    onSilo([&] { controller->shutdown(); });
    EXPECT_EQ(recorder->calls.size(), 1u) << "shutdown keeps watching";
    reset();
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(recorder->clients, (std::vector<std::string>{"QJGnssProvider"}));
    scope.reset();

    // In an isolated universe without the hook there is no service to watch.
    make();
    // Still the "start" and "stop" of the first controller; a watch by the second one would have
    // added a third call.
    EXPECT_EQ(recorder->calls.size(), 2u);
}

TEST_F(GpsControllerTest, ControlPlaneRequestChangesAreNotifiedOnce) {
    make();
    subscribe(kNotificationControlPlaneRequest);
    // The request starts inactive, so the first true is a change, the second is not, and false is
    // a change again: two notifications for three calls.
    for (bool active : {true, true, false})
        onSilo([&] { controller->setControlPlaneRequestActive(active); });
    EXPECT_EQ(heard.count(kNotificationControlPlaneRequest), 2u);
}

// Stores the coordinates as text, so the controller has to parse them. That is what lets the
// refusal test pass in strings that are not numbers.
QJNameValuePair referenceLocation(std::initializer_list<std::pair<const char*, const char*>> texts) {
    QJNameValuePair reference;
    for (const auto& [key, value] : texts)
        reference.set(key, value);
    return reference;
}

TEST_F(GpsControllerTest, TheReferenceLocationSetting) {
    // A bad optional field does not spoil the whole setting. Here the reliability of 7 is refused
    // and stays 0, and the vertical uncertainty of -3 is refused and stays -1, while the
    // coordinates, altitude, horizontal uncertainty and age are taken.
    auto reference = referenceLocation({{"Latitude", "37.5"}, {"Longitude", "-122.25"}});
    reference.set("HorizontalReliability", 7);
    reference.set("HorizontalUncertainty", 40.0);
    reference.set("Altitude", 120.0);
    reference.set("VerticalUncertainty", -3.0);
    reference.set("Age", 2.5);
    QJDaemonSettings::instance()->set("GpsReferenceLocation", reference);
    make();
    EXPECT_TRUE(controller->fReferenceLocationForced);
    EXPECT_DOUBLE_EQ(double(controller->fReferenceLocation.coordinate.latitude), 37.5);
    EXPECT_DOUBLE_EQ(double(controller->fTightlyCoupledLocation.coordinate.longitude), -122.25);
    EXPECT_DOUBLE_EQ(double(controller->fTightlyCoupledLocation.horizontalAccuracy), 40);
    EXPECT_DOUBLE_EQ(double(controller->fReferenceLocation.altitude), 120);
    EXPECT_DOUBLE_EQ(double(controller->fReferenceLocation.verticalAccuracy), -1);
    EXPECT_EQ(controller->fTightlyCoupledHorizontalReliability, 0);
    EXPECT_DOUBLE_EQ(controller->fTightlyCoupledAge, 2.5);
    EXPECT_TRUE(log.contains("invalid defaults: HorizontalReliability"));
    EXPECT_TRUE(log.contains("invalid defaults: VerticalUncertainty for GpsReferenceLocation"));
    EXPECT_FALSE(log.contains("forcing tightly-coupled assistance"));
    // Coordinates stay private in the log.
    for (const auto& record : log.records())
        if (record.message.find("QJ-force reference location") != std::string::npos) {
            EXPECT_EQ(record.message.find("37.5"), std::string::npos) << record.message;
        }
}

TEST_F(GpsControllerTest, AReferenceLocationThatIsNoCoordinateIsRefused) {
    // Covers text that parses to no finite number, values just outside 90 degrees of latitude and
    // 180 of longitude, a number too large for a double (1e999), and digits followed by other
    // characters (12abc).
    struct Case {
        const char* latitude;
        const char* longitude;
    } cases[] = {{"nan", "10"},  {"10", "inf"},  {"91", "10"}, {"10", "-180.5"},
                 {"1e999", "0"}, {"12abc", "0"}, {"", "0"}};
    for (const auto& c : cases) {
        QJDaemonSettings::instance()->set(
            "GpsReferenceLocation",
            referenceLocation({{"Latitude", c.latitude}, {"Longitude", c.longitude}}));
        // Each row expects the same message, so without clearing, the first row's line would
        // satisfy all the later ones.
        log.clear();
        make();
        EXPECT_FALSE(controller->fReferenceLocationForced) << c.latitude << "," << c.longitude;
        EXPECT_TRUE(log.contains("invalid defaults: Latitude or Longitude for GpsReferenceLocation"));
        reset();
    }
    // A tightly-coupled reference with a vertical reliability says so.
    auto reference = referenceLocation({{"Latitude", "1"}, {"Longitude", "2"}});
    reference.set("Altitude", 10.0);
    reference.set("VerticalReliability", 3);
    QJDaemonSettings::instance()->set("GpsReferenceLocation", reference);
    make();
    EXPECT_EQ(controller->fTightlyCoupledVerticalReliability, 3);
    EXPECT_TRUE(log.contains("forcing tightly-coupled assistance"));
}

} // namespace

}  // namespace qj_gps_controller_tests
