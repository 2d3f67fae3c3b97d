// The GNSS controller over a device double on the virtual clock: what it builds from its settings, its
// operating modes, when sessions start and stop, and how it cleans and converts fixes.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Motion/PedometerAssistance/QJGNSSPedometerAssistanceController.h"
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceMotion.h"
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistancePosition.h"
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceSignalEnv.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantTypes.h"
#include "Daemon/Positioning/GPS/Components/QJGnssInterference.h"
#include "Daemon/Positioning/GPS/Device/QJGnssAssistanceFile.h"
#include "Daemon/Positioning/GPS/ScheduledDwell/QJScheduledDwellController.h"
#include "Daemon/Positioning/GPS/Tests/GnssControllerTestSupport.h"
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentProviderTypes.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJDigitalElevationModel.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/DeviceState/PVSystemPower.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/TimeService/PVTimeService.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Tools/fake-satd/FakeSatd.h"

#include <cmath>
#include <fstream>
#include <memory>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_gnss_controller_tests {

using namespace gnsstest;

namespace {

// Holds the controller under test and the two sinks it delivers into. A test first puts its
// settings in place, then calls make or running, and then drives the controller and the device
// double on the silo.
class ControllerTest : public GnssTest {
protected:
    std::unique_ptr<QJGnssController> controller;
    // One entry for each delivered response, holding that response's fixes in order: back()[0] is
    // the first fix of the latest response. A response without fixes adds no entry.
    std::vector<std::vector<GNSS::DaemonLocation>> delivered;
    size_t measurements = 0;

    void make() {
        onSilo([&] {
            // Built on the silo that its universe belongs to. The two sinks capture the fixture,
            // so the controller may not outlive it. By the time make returns, the factory has run
            // and device points at the new double.
            controller = std::make_unique<QJGnssController>(
                universe, [this](std::vector<GNSS::DaemonLocation> v) { delivered.push_back(std::move(v)); },
                [this](gnss::MeasurementData&&) { ++measurements; });
        });
    }
    void TearDown() override {
        // Destroyed on the silo, as it was built, and before the base removes the factory and the
        // settings. A test that has already dropped its controller skips this.
        if (controller)
            onSilo([&] { controller.reset(); });
        GnssTest::TearDown();
    }
    // A controller whose device is ready and has a running session.
    void running() {
        // Connecting first matters for what the tests count: a client that starts before the
        // connect is only marked, and its session begins with the connect.
        make();
        onSilo([&] {
            device->raise(QJGnssDeviceFacade::DeviceConnect);
            controller->clientStart();
        });
        // A fatal failure returns from this helper, not from the test that called it.
        ASSERT_TRUE(controller->isSessionRunning());
    }
    // A Wi-Fi fix north metres north of the test's place, as the location controller publishes it.
    static QJLocationProvider_Type::NotificationData wifi(double north, int32_t confidence) {
        QJLocationProvider_Type::NotificationData d;
        d.location.type = kQJLocationTypeWifi;
        // One degree of latitude is taken as 111195 m, so north = 5 moves the fix by about
        // 0.000045 degrees; the longitude stays put.
        d.location.coordinate.latitude = 37.3346 + north / 111195.0;
        d.location.coordinate.longitude = -122.009;
        d.location.horizontalAccuracy = 30;
        d.location.confidence = confidence;
        d.location.referenceFrame = 1;
        d.location.timestamp = PVAbsoluteTimeGetCurrent();
        return d;
    }
    // Calls the conversion by itself, so a case needs neither a connected device nor a session.
    GNSS::DaemonLocation convert(const GNSS::PerEpochData& e) {
        GNSS::DaemonLocation out;
        controller->convertToDaemonLocation(out, e);
        return out;
    }
};

// Builds one controller for each pair of settings and asks which parts it has. Simulator mode
// drops all of them; conformance mode keeps the feeders but has no time transfer and no metrics,
// which is why the table has three separate columns for them.
TEST_F(ControllerTest, SettingsDecideWhichComponentsExist) {
    struct Case {
        const char* name;
        bool simulator, conformance;
        bool timeTransfer, feeders, metrics;
    };
    const Case cases[] = {
        {"normal", false, false, true, true, true},
        {"simulator", true, false, false, false, false},
        {"conformance", false, true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJDaemonSettings::instance()->set("GpsSimulatorTestMode", c.simulator);
        QJDaemonSettings::instance()->set("GpsConformanceTestMode", c.conformance);
        // The log grows over the whole loop, so the count before make is subtracted. After the
        // normal case it stands at 1: the simulator case must leave it there and the conformance
        // case must bring it to 2.
        const size_t pressureAsked = log.count("GBRO,NotSupportByPlatform");
        make();
        // Outside simulator mode the pressure feeder is always asked for; this device class has none.
        EXPECT_EQ(log.count("GBRO,NotSupportByPlatform") - pressureAsked, c.feeders ? 1u : 0u);
        EXPECT_EQ(controller->isSimulatorMode(), c.simulator);
        EXPECT_EQ(controller->isConformanceMode(), c.conformance);
        EXPECT_EQ(controller->hasTimeTransfer(), c.timeTransfer);
        EXPECT_EQ(controller->hasUndulationCache(), c.feeders);
        EXPECT_EQ(controller->hasSpeedFilter(), c.feeders);
        EXPECT_EQ(controller->hasSpoofingMonitor(), c.feeders);
        EXPECT_EQ(controller->pedometerAssistance() != nullptr, c.feeders);
        EXPECT_EQ(controller->hasOdometer(), c.feeders);
        EXPECT_EQ(controller->hasGnssMTX(), c.metrics);
        EXPECT_EQ(controller->hasEmergencyMTX(), c.metrics);
        // Dropped before the next make. Assigning over a live controller would build the new one
        // while the old one still ran in the same universe.
        onSilo([&] { controller.reset(); });
    }
}

// The GPS assistant's map records: a direction of travel goes to the device with its line showing the
// record's machine time as "machtime" (its continuous time is the "timestamp"); tunnels, vehicle speed and
// gyro records are not the device's; any other number is noticed.
TEST_F(ControllerTest, MapAssistanceReachesTheDeviceWithItsLines) {
    make();
    // The two times differ on purpose of the check below: were they swapped on the way, both log
    // lines would carry the wrong number.
    QJGpsAssistant_Type::DirectionOfTravelAssistance dot;
    dot.machTime = 1234.5;
    dot.machContinuousTime = 2000.25;
    onSilo([&] {
        controller->handleGpsAssistantNotification(QJGpsAssistant_Type::kNotificationDirectionOfTravel,
                                                   QJGpsAssistant_Type::NotificationData::of(dot));
    });
    // The double keeps no record of map vectors, so the log lines are what shows that the record
    // was passed on.
    EXPECT_TRUE(log.contains("\"timestamp\":\"2000.250000\""));
    EXPECT_TRUE(log.contains("\"machtime\":\"1234.500000\""));
    EXPECT_TRUE(log.contains("Tried to injectAssistanceMapVector"));
    // Clears the lines of the first notification, so the next check covers the three ignored
    // numbers alone.
    log.clear();
    for (int32_t ignored : {2, 3, 6})
        onSilo([&] { controller->handleGpsAssistantNotification(ignored, {}); });
    EXPECT_FALSE(log.contains("Unsupported notification"));
    onSilo([&] { controller->handleGpsAssistantNotification(7, {}); });
    // The line names the number, so an unknown notification can be told from the log.
    EXPECT_TRUE(log.contains("\"notification\":7"));
}

TEST_F(ControllerTest, SimulatorModeInjectsTheSimulatorFile) {
    QJDaemonSettings::instance()->set("GpsSimulatorTestMode", true);
    // Replaces the fixture's factory because the file path has to be on the double before the
    // controller's constructor asks for it; setting it after make would be too late. TearDown
    // clears this factory like the other one.
    QJGnssController::setDeviceFactoryForTesting(
        [this](PVDispatchQueueRef,
               std::map<QJGnssDeviceFacade::QJGnssDeviceEvent, QJGnssDeviceFacade::EventCallback>&& e,
               QJGnssDeviceFacade::LocationEventCallback l, QJGnssDeviceFacade::MeasurementEventCallback m,
               QJGnssDeviceFacade::SleepCallback s, QJGnssDeviceFacade::WattloggingCallback,
               QJGnssDeviceFacade::EmergencyMTXCallback, bool, bool) {
            auto d = std::make_unique<DeviceDouble>(std::move(e), std::move(l), std::move(m), std::move(s));
            d->simulatorFile = "/sim/assist.bin";
            device = d.get();
            return d;
        });
    make();
    // No connect was raised: in simulator mode the file goes in while the controller is being
    // built.
    EXPECT_EQ(device->count("injectAssistanceFile:/sim/assist.bin"), 1u);
    EXPECT_TRUE(log.contains("#simu,assistanceFileInjected"));
}

// Shows that both settings count as on for the value 1 alone and differ in what absence means. Low
// power is off when absent and stays off for 2; the speed filter is on when absent and goes off
// for 0 and for 2.
TEST_F(ControllerTest, LowPowerAndSpeedFilterSettings) {
    struct Case {
        const char* name;
        int lowPower;    // -1: absent
        int speedFilter; // -1: absent
        bool lowPowerOn, speedFilterOn;
    };
    const Case cases[] = {
        {"absent", -1, -1, false, true},
        {"low power 1", 1, 1, true, true},
        {"low power 2", 2, 0, false, false},
        {"filter 2", -1, 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = QJDaemonSettings::instance();
        // Both keys go first in each round. The last case needs low power absent, while the case
        // before it has left a 2 behind.
        settings->remove("GpsLowPowerEnable");
        settings->remove("GpsEnableSpeedMedianFilter");
        if (c.lowPower >= 0)
            settings->set("GpsLowPowerEnable", c.lowPower);
        if (c.speedFilter >= 0)
            settings->set("GpsEnableSpeedMedianFilter", c.speedFilter);
        // The controller is built after the settings are in place and dropped at the end of the
        // round, so each case has one of its own.
        make();
        EXPECT_EQ(controller->isLowPowerEnabled(), c.lowPowerOn);
        EXPECT_EQ(controller->hasSpeedFilter(), c.speedFilterOn);
        onSilo([&] { controller.reset(); });
    }
}

TEST_F(ControllerTest, AnEmptyPipeNameFallsBackToTheEnabledSwitch) {
    QJDaemonSettings::instance()->set("GpsNmeaPipeName", std::string());
    make();
    EXPECT_FALSE(log.contains("nmea", {}) && log.contains("refused"));
}

TEST_F(ControllerTest, OperatingModesInAndOutOfASession) {
    make();
    onSilo([&] {
        // Building the controller already writes a change from 0 to 0. The log is cleared after
        // this check so that the next one sees only what the repeated mode 0 writes, which is
        // nothing.
        EXPECT_TRUE(log.contains("OperatingModeFrom,0,OperatingModeTo,0"));
        log.clear();
        controller->updateOperatingMode(0); // the same mode with both actions installed: nothing
        EXPECT_FALSE(log.contains("OperatingModeFrom"));
        controller->updateOperatingMode(10); // outside a session: only the actions change
        EXPECT_EQ(controller->operatingMode(), 10);
        EXPECT_EQ(device->count("start"), 0u);
        device->raise(QJGnssDeviceFacade::DeviceConnect);
        // The first start of the device, made while the operating mode is 10.
        controller->clientStart();
        controller->updateOperatingMode(0); // in a session, without a restart: the device keeps running
        EXPECT_EQ(device->count("start"), 1u);
        EXPECT_EQ(device->count("stop"), 0u);
        // From here the double answers yes to isRestartRequired, so the next mode change must stop
        // and start the device. The start count of 2 is the client's start plus this restart.
        device->restartRequired = true;
        controller->updateOperatingMode(10); // the device asks for a restart
        EXPECT_EQ(device->count("stop"), 1u);
        EXPECT_EQ(device->count("start"), 2u);
        controller->updateOperatingMode(3); // another mode keeps the actions and the context
        EXPECT_EQ(controller->operatingMode(), 3);
        // Operating mode and context mode are two values: the first follows the request to 3, the
        // second is the mode in the context that a start hands to the device, and it stays 0.
        EXPECT_EQ(controller->operatingContextMode(), 0);
    });
}

TEST_F(ControllerTest, SendToDeviceOnlyWhenTheDeviceIsReady) {
    make();
    onSilo([&] {
        int ran = 0;
        // Before the connect the function is refused and false comes back.
        EXPECT_FALSE(controller->sendToDevice([&](QJGnssDeviceFacade&) { ++ran; }));
        device->raise(QJGnssDeviceFacade::DeviceConnect);
        EXPECT_TRUE(controller->sendToDevice([&](QJGnssDeviceFacade&) { ++ran; }));
        // One run, not two: the refused function was dropped, not kept until the device became
        // ready.
        EXPECT_EQ(ran, 1);
    });
}

// Follows the session through two stops. The first is taken back within the 30 s debounce, so the
// device never notices; the second runs its full time and ends the session.
TEST_F(ControllerTest, StopAndStartWithinTheDebounceKeepTheSession) {
    running();
    onSilo([&] { controller->clientStop(); });
    EXPECT_TRUE(controller->isStopTimerRunning());
    // The transaction is held for as long as the session lives, including the time the stop timer
    // runs.
    EXPECT_EQ(PVTransaction::count(QJGnssController::kSessionTransaction), 1u);
    advance(20);
    onSilo([&] { controller->clientStart(); });
    EXPECT_TRUE(log.contains("GNSS,already running"));
    EXPECT_FALSE(controller->isStopTimerRunning());
    // Now 60 s after the stop. A timer that the new start had failed to cancel would have fired at
    // 30 s and left a "stop" in the record.
    advance(40);
    EXPECT_EQ(device->count("stop"), 0u);
    EXPECT_EQ(device->count("start"), 1u);
    // Gone for good: the device stops 30 s later and the session transaction ends.
    onSilo([&] { controller->clientStop(); });
    // The two steps, 29.9 s and 0.1 s, close in on the 30 s limit from both sides: still running
    // just before it, stopped when it is reached.
    advance(29.9);
    EXPECT_EQ(device->count("stop"), 0u);
    advance(0.1);
    EXPECT_EQ(device->count("stop"), 1u);
    EXPECT_FALSE(controller->isSessionRunning());
    EXPECT_EQ(PVTransaction::count(QJGnssController::kSessionTransaction), 0u);
    EXPECT_FALSE(controller->isEngaged());
}

// The client's wish and the session are separate. Without a ready device a start only leaves the
// mark, and a stop takes it away at once, with no timer because there is no session to hold open.
TEST_F(ControllerTest, ClientStopWithoutASessionOnlyDisengages) {
    make();
    onSilo([&] {
        controller->clientStart(); // device not ready: engaged, no session
        EXPECT_TRUE(log.contains("#Warning,Not starting,Device not ready"));
        EXPECT_TRUE(controller->isEngaged());
        EXPECT_FALSE(controller->isSessionRunning());
        controller->clientStop();
        EXPECT_FALSE(controller->isEngaged());
        EXPECT_FALSE(controller->isStopTimerRunning());
        // Marked again while the device is still not ready, so that the connect on the next line
        // finds a client waiting.
        controller->clientStart();
        device->raise(QJGnssDeviceFacade::DeviceConnect); // the session starts on connect
        EXPECT_TRUE(controller->isSessionRunning());
    });
}

TEST_F(ControllerTest, ApSleepWakeDisconnectAndDeviceSleep) {
    running();
    // The whole chain runs in one silo block without moving the clock, so each stop seen here is
    // immediate and owes nothing to the 30 s debounce.
    onSilo([&] {
        device->raise(QJGnssDeviceFacade::ApSleep);
        EXPECT_FALSE(controller->isSessionRunning());
        device->raise(QJGnssDeviceFacade::ApWake);
        EXPECT_TRUE(controller->isSessionRunning());
        // Removes the mark but leaves the session in its debounce. The sleep then ends that
        // session, and the wake has no client to restart it for.
        controller->clientStop();
        device->raise(QJGnssDeviceFacade::ApSleep);
        device->raise(QJGnssDeviceFacade::ApWake); // no client is marked: stays stopped
        EXPECT_FALSE(controller->isSessionRunning());
        controller->clientStart();
        EXPECT_TRUE(controller->isSessionRunning());
        // A disconnect also takes the readiness away, so it needs a new connect before the marked
        // client gets its session back.
        device->raise(QJGnssDeviceFacade::DeviceDisconnect);
        EXPECT_FALSE(controller->isSessionRunning());
        EXPECT_FALSE(controller->isDeviceReady());
        device->raise(QJGnssDeviceFacade::DeviceConnect);
        EXPECT_TRUE(controller->isSessionRunning());
        // The device's own sleep comes through a separate callback, not through the events, and
        // leaves the same state as a disconnect: no session and a device that is not ready.
        device->sleep();
        EXPECT_FALSE(controller->isSessionRunning());
        EXPECT_FALSE(controller->isDeviceReady());
    });
}

// Walks the states 0 to 11 and holds the static classification and the controller's behaviour
// against the same list. In a cellular state a client gets no session until local clients are
// allowed, and loses it when the allowance is withdrawn; in the other states the session runs
// throughout.
TEST_F(ControllerTest, CellularEmergenciesLimitTheServiceWifiOnesDoNot) {
    make();
    onSilo([&] { device->raise(QJGnssDeviceFacade::DeviceConnect); });
    for (int state = 0; state <= 11; ++state) {
        SCOPED_TRACE(state);
        const bool cellular =
            state == 1 || state == 2 || state == 3 || state == 6 || state == 7 || state == 8 || state == 10;
        EXPECT_EQ(QJGnssController::isCellularEmergency(state), cellular);
        onSilo([&] {
            controller->handleEmergencyStateChange(QJEmergencyController::EmergencyState(state));
            controller->clientStart();
            EXPECT_EQ(controller->isSessionRunning(), !cellular);
            controller->allowLocalClientsInEmergency(true);
            EXPECT_TRUE(controller->isSessionRunning());
            controller->allowLocalClientsInEmergency(false);
            EXPECT_EQ(controller->isSessionRunning(), !cellular);
            // Leaves the emergency before the client stops, so the next round starts from no
            // emergency and no marked client.
            controller->handleEmergencyStateChange(QJEmergencyController::kNone);
            controller->clientStop();
        });
        // Outlasts the 30 s debounce. Otherwise the next state would find the previous round's
        // session still running, and its clientStart would prove nothing.
        advance(31);
    }
}

TEST_F(ControllerTest, LocationServicesOffStopsAtOnceAndOnRestarts) {
    running();
    onSilo([&] {
        // Notification 4 carries the location services switch, 0 for off and 1 for on. Switching
        // off ends the session without the debounce.
        controller->onClientManagerNotification(4, 0);
        EXPECT_FALSE(controller->isSessionRunning());
        EXPECT_EQ(device->count("disableLocationServices"), 1u);
        EXPECT_TRUE(log.contains("#GnssAssistancePosition, Clearing cached refLoc"));
        controller->onClientManagerNotification(4, 0); // the same state again: nothing
        EXPECT_EQ(device->count("disableLocationServices"), 1u);
        // A start while the services are off leaves the client marked without a session; switching
        // them on again is what starts it.
        controller->clientStart();
        EXPECT_FALSE(controller->isSessionRunning());
        controller->onClientManagerNotification(4, 1);
        EXPECT_EQ(device->count("enableLocationServices"), 1u);
        EXPECT_TRUE(controller->isSessionRunning());
        // A number the controller does not know only leaves a warning that names it.
        controller->onClientManagerNotification(9, 0);
        EXPECT_TRUE(log.contains("#Warning,unhandled notification,9"));
    });
}

TEST_F(ControllerTest, ConversionAccuracyReliabilityAndContent) {
    make();
    struct Case {
        double hunc;
        int32_t reliability, content;
        int32_t confidence, type;
        uint32_t integrity;
        int32_t contentClass;
    };
    // The first two cases sit on either side of 149 m: with reliability 0, 148.9 m is plain GPS
    // with confidence 90 and integrity 75, while 149 m is coarse with 72 and 50. Reliability 2 and
    // 1 bring 68 and 25, at 5 m as at 500 m. In the last case reliability 4 gives integrity 75
    // although the fix is coarse, and the confidence stays at 72. The last column shows the
    // content values 0 and 1 in class 1, 3 and 4 in class 2, and 5 in class 0.
    const Case cases[] = {
        {148.9, 0, 5, 90, kQJLocationTypeGPS, 75, 0},     {149, 0, 0, 72, kQJLocationTypeGPSCoarse, 50, 1},
        {5, 2, 3, 68, kQJLocationTypeGPS, 25, 2},         {500, 1, 1, 68, kQJLocationTypeGPSCoarse, 25, 1},
        {500, 4, 4, 72, kQJLocationTypeGPSCoarse, 75, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hunc);
        auto e = epoch(37, -122, c.hunc);
        e.reliability = c.reliability;
        e.gnssContent = c.content;
        auto out = convert(e);
        EXPECT_EQ(int(out.location.confidence), c.confidence);
        EXPECT_EQ(int(out.location.type), c.type);
        EXPECT_EQ(unsigned(out.location.integrity), c.integrity);
        EXPECT_EQ(out.contentClass, c.contentClass);
        // The device's altitude less its undulation: 40 - 32.5 = 7.5 m.
        EXPECT_DOUBLE_EQ(double(out.location.altitude), 40 - 32.5);
        EXPECT_DOUBLE_EQ(double(out.location.lifespan), 8.0);
    }
    auto e = epoch();
    // The speed and course numbers themselves stay in the fix, so it is the validity flags that
    // decide. An invalid value goes out as -1.
    e.speedValid = false;
    e.courseValid = false;
    auto out = convert(e);
    EXPECT_EQ(double(out.location.speed), -1);
    EXPECT_EQ(double(out.location.courseAccuracy), -1);
}

// The device's spoofing flags reach the spoofing monitor in a session, and its verdict goes with the
// delivered fix (the private record's auxiliary flag) and into the device's session counts.
TEST_F(ControllerTest, TheSpoofingVerdictGoesWithEachDeliveredFix) {
    running();
    struct Step {
        uint64_t flags;
        bool spoofed;
    };
    // Two clean epochs clear the build-time and ephemeris-time checks; bit 6 holds for five epochs.
    const Step steps[] = {{0, false}, {0, false}, {1u << 6, true}, {0, true},       {0, true},
                          {0, true},  {0, true},  {0, false},      {1u << 8, false}};
    double lat = 37.3346;
    for (const Step& step : steps) {
        advance(1);
        // About 1.1 m north for each second, which agrees with the 1.3 m/s the fix reports; the
        // fixes look like a walk and not like jumps.
        lat += 0.00001;
        auto e = epoch(lat);
        e.gnssContent = 4;
        e.spoofingFlags = step.flags;
        // Each response must add exactly one delivery. The fatal checks also keep back() from
        // being called on an empty vector.
        const size_t before = delivered.size();
        onSilo([&] { device->deliver({e}); });
        ASSERT_EQ(delivered.size(), before + 1);
        ASSERT_FALSE(delivered.back().empty());
        EXPECT_EQ(delivered.back().back().locationPrivate.auxiliaryFlag, step.spoofed);
    }
    // Adds up the nine steps: one of the two opening epochs is still undetermined, the five from
    // bit 6 on are spoofed, and the other three are authentic. Bit 8 is remembered in the flags
    // although its epoch is not called spoofed.
    std::array<int32_t, 3> counts{};
    uint64_t flags = 0;
    onSilo([&] {
        counts = device->fSessionData.fSimulationEpochCounts;
        flags = device->fSessionData.fSimulationFlags;
    });
    EXPECT_EQ(counts, (std::array<int32_t, 3>{1, 5, 3})); // undetermined, spoofed, authentic
    EXPECT_EQ(flags, (uint64_t(1) << 6) | (uint64_t(1) << 8));
}

TEST_F(ControllerTest, TtffThenTtfAndTheFixLineKeepsPositionsPrivate) {
    running();
    // The time in the fix line is counted from the session's start for the first fix, here 4.00,
    // and from the previous fix after that, 1.00 for the second one.
    advance(4);
    onSilo([&] { device->deliver({epoch()}); });
    ASSERT_EQ(delivered.size(), 1u);
    // The label and type are bare %s, shown private like every bare string; the positions are private.
    EXPECT_TRUE(log.contains("Pos,1,<private>,<private>,Accuracy,5.000,<private>,4.00,Speed,1.300,"));
    EXPECT_TRUE(log.contains(",Distance,-1.000,"));
    EXPECT_TRUE(log.contains(",LP,3,SA,-1,")); // the receiver's power mode, 3 unless it says otherwise
    advance(1);
    auto lowPower = epoch(37.3347);
    // Only the power mode and a slightly moved latitude set this fix apart, so the LP value in its
    // line must change from 3 to 1.
    lowPower.powerMode = 1;
    onSilo([&] { device->deliver({lowPower}); });
    EXPECT_TRUE(log.contains("Accuracy,5.000,<private>,1.00,"));
    EXPECT_TRUE(log.contains(",LP,1,SA,-1,"));
}

TEST_F(ControllerTest, CourseRules) {
    running();
    onSilo([&] {
        // Both fixes report course 10. An uncertainty of 95 makes the first go out as -1, while
        // the usual 8 lets the second keep its course.
        auto loose = epoch();
        loose.courseUnc = 95; // early in a run of fixes: dropped
        device->deliver({loose});
        EXPECT_EQ(double(delivered.back()[0].location.course), -1);
        auto tight = epoch();
        device->deliver({tight});
        EXPECT_EQ(double(delivered.back()[0].location.course), 10);
    });
    // Static for more than 30 s: a course with 45 or more is dropped, a tighter one kept.
    advance(31);
    // Both resting fixes are delivered at the same moment, 31 s on, so both fall under the rule
    // for a long standstill.
    onSilo([&] {
        auto still = epoch();
        still.speed = 0;
        still.courseUnc = 45;
        device->deliver({still});
        EXPECT_TRUE(log.contains("Course invalidated due to extended static period"));
        EXPECT_EQ(double(delivered.back()[0].location.course), -1);
        // The uncertainty is the one field that changes between the two deliveries: 45 lies on the
        // limit and is dropped, 44 is kept.
        still.courseUnc = 44;
        device->deliver({still});
        EXPECT_EQ(double(delivered.back()[0].location.course), 10);
    });
}

// Pedometer assistance needs two things at once, a running session and operating mode 0. The test
// takes away each in turn and reads the state machine's name.
TEST_F(ControllerTest, PedometerAssistanceRunsWithTheNormalModesSessions) {
    make();
    auto* pedometer = controller->pedometerAssistance();
    ASSERT_NE(pedometer, nullptr);
    const std::string disabled = "PedometerAssistanceDisabledState";
    onSilo([&] {
        // The mode is already 0 here; what is missing is the session.
        EXPECT_EQ(pedometer->stateName(), disabled);
        device->raise(QJGnssDeviceFacade::DeviceConnect);
        controller->clientStart();
        EXPECT_NE(pedometer->stateName(), disabled);
        // The session goes on through this change, so it is the mode alone that disables the
        // assistance, and going back to 0 enables it again.
        controller->updateOperatingMode(10); // the time mode has no pedometer assistance
        EXPECT_EQ(pedometer->stateName(), disabled);
        controller->updateOperatingMode(0);
        EXPECT_NE(pedometer->stateName(), disabled);
        controller->clientStop();
    });
    advance(31); // the debounce ends the session
    onSilo([&] {
        EXPECT_FALSE(controller->isSessionRunning());
        EXPECT_EQ(pedometer->stateName(), disabled);
    });
}

TEST_F(ControllerTest, PedometerCommandsReachTheDevice) {
    running();
    auto* pedometer = controller->pedometerAssistance();
    ASSERT_NE(pedometer, nullptr);
    // A walk whose pace the GNSS speed confirms gives a speed command; one it contradicts, a constraint.
    auto walk = [&](double pace, double gnssSpeed, double t0) {
        // Feeds five step entries a second apart, with a GNSS fix before the fourth and before the
        // fifth. Whether the device gets a speed or a constraint depends on how the fixes' speed
        // compares with the band the steps allow.
        QJMotionActivity walking;
        walking.type = QJMotionActivity::kTypeWalking;
        walking.confidence = QJMotionActivity::kConfidenceHigh;
        pedometer->HandleMotionStateNotification(walking);
        for (int i = 0; i < 5; ++i) {
            if (i >= 3) {
                QJDaemonLocation l;
                l.type = kQJLocationTypeGPS;
                // The wall time has a large offset, but machTime below is the same t0 + i as the
                // step entry's timestamp, so fixes and steps can be matched on the machine clock.
                l.timestamp = 700000000 + t0 + i;
                l.speed = gnssSpeed;
                l.speedAccuracy = 0.3;
                QJDaemonLocationPrivate p;
                p.machTime = t0 + i;
                pedometer->HandleLocationNotification(l, p);
            }
            QJStepCountEntry e;
            e.timestamp = e.startTime = t0 + i;
            e.rawDistance = 1.3 * i;
            // Paces are seconds per metre, the reciprocal of speed, so the faster speed gives the
            // lower bound. For 1.4 m/s the pace is 0.714, between 0.649 and 0.794, which are the
            // speeds 1.54 and 1.26 m/s. A GNSS speed of 1.4 lies inside this band; 1.7 lies
            // outside it.
            e.accelerometerPace.calibrated = 1 / pace;
            e.accelerometerPace.lowerBound = 1 / (pace * 1.1);
            e.accelerometerPace.upperBound = 1 / (pace * 0.9);
            pedometer->HandleStepCountNotification(e);
        }
    };
    onSilo([&] { walk(1.4, 1.4, 100); });
    EXPECT_GE(device->count("pedometerSpeed"), 1u);
    EXPECT_TRUE(log.contains("injectassistancepedometerspeed"));
    onSilo([&] {
        controller->updateOperatingMode(10); // disabled and enabled again: the histories start afresh
        controller->updateOperatingMode(0);
        // The same steps against a GNSS speed of 1.7 m/s, with times that start 100 s later than
        // in the first walk.
        walk(1.4, 1.7, 200);
    });
    EXPECT_GE(device->count("pedometerConstraint"), 1u);
}

TEST_F(ControllerTest, TheOdometerAndTheSatellitesReachThePrivateRecord) {
    running();
    auto moving = [](int i) {
        // The steps of 0.00001 degrees are about 1.1 m north, and the fixes come one second apart,
        // so position, speed 1.1 and course 0 tell the same story.
        auto e = epoch(37.3346 + i * 1e-5);
        e.course = 0;
        e.speed = 1.1;
        return e;
    };
    for (int i = 0; i < 6; ++i) {
        onSilo([&] { device->deliver({moving(i)}); });
        advance(1);
    }
    const auto& last = delivered.back()[0].locationPrivate;
    // Both distances need a run of fixes, which is why they are read after the sixth one.
    EXPECT_GT(double(last.odometer), 0);
    EXPECT_GT(double(last.deltaDistance), 0);

    auto e = moving(6);
    // The last flag of a satellite says whether the fix uses it. The second GPS satellite is
    // tracked but unused: the report has to list it with isUsedInFix false, not leave it out.
    e.satellites[GNSS::SatSystem::kGps] = {{5, 41.f, 30.f, 120.f, true, true},
                                           {12, 22.f, 10.f, 200.f, true, false}};
    e.satellites[GNSS::SatSystem::kGalileo] = {{3, 35.f, 45.f, 80.f, true, true}};
    e.satellites[GNSS::SatSystem::kBeidou] = {{7, 30.f, 50.f, 90.f, true, true}};
    onSilo([&] { device->deliver({e}); });
    // Copied out of the delivered fix. Systems for which the device listed no satellites must come
    // out empty.
    const SatelliteReport report = delivered.back()[0].locationPrivate.satelliteReport;
    ASSERT_EQ(report.gps.size(), 2u);
    EXPECT_EQ(report.gps[0].satId, 5);
    EXPECT_DOUBLE_EQ(report.gps[0].cno, 41);
    EXPECT_DOUBLE_EQ(report.gps[0].elevation, 30);
    EXPECT_DOUBLE_EQ(report.gps[0].azimuth, 120);
    EXPECT_TRUE(report.gps[0].isUsedInFix);
    EXPECT_FALSE(report.gps[1].isUsedInFix);
    EXPECT_EQ(report.galileo.size(), 1u);
    EXPECT_TRUE(report.glonass.empty());
    EXPECT_TRUE(report.qzss.empty());
}

// Two fixes at the same place and time, first with model 2 and undulation 30, then with model 1
// and 33. The second must go out with the 30 of model 2, so a coarser model does not replace what
// is already known there.
TEST_F(ControllerTest, UndulationOfTheFinerModelIsReused) {
    running();
    onSilo([&] {
        auto fine = epoch();
        fine.undulationModel = 2;
        fine.undulation = 30;
        device->deliver({fine});
        auto coarse = epoch();
        coarse.undulationModel = 1;
        coarse.undulation = 33;
        device->deliver({coarse});
        EXPECT_EQ(delivered.back()[0].locationPrivate.undulationModel, 2);
        EXPECT_FLOAT_EQ(float(delivered.back()[0].locationPrivate.undulation), 30.f);
    });
}

// The watch's controller smooths the altitude of the last fix of each response before handing it on:
// the first fix only starts the filter, the next one a second later carries the smoothed value.
TEST_F(ControllerTest, TheLastFixOfAResponseCarriesTheSmoothedAltitude) {
    running();
    // Two fixes in one response, so that the last one can be told from the others.
    onSilo([&] { device->deliver({epoch(), epoch()}); });
    ASSERT_EQ(delivered.back().size(), 2u);
    // -9999 and -1 stand for "no smoothed value". The first response only gives the filter its
    // start at 7.5 m with an uncertainty of 8 m.
    EXPECT_EQ(delivered.back()[1].smoothedGPSAltitude, -9999);
    EXPECT_EQ(delivered.back()[1].smoothedGPSAltitudeUncertainty, -1);
    EXPECT_TRUE(log.contains("QJGAS,initKF,KF initialized,alt,7.5,altUnc,8.0,"));
    advance(1);
    auto higher = epoch();
    higher.altitude = 42; // 9.5 m above the geoid, 2 m above the estimate
    onSilo([&] { device->deliver({epoch(), higher}); });
    ASSERT_EQ(delivered.back().size(), 2u);
    const auto& first = delivered.back()[0];
    const auto& last = delivered.back()[1];
    EXPECT_EQ(first.smoothedGPSAltitude, -9999); // only the last fix is smoothed
    // The filter's step worked by hand. The estimate's variance is 8 squared plus 0.09 for the
    // second gone by, 64.09; the new fix counts with 64 + 4 = 68. The gain is 64.09 / 132.09,
    // about 0.485, so of the 2 m difference some 0.97 m is taken over: 7.5 becomes about 8.47. The
    // expected uncertainty is the root of 68, about 8.25 m.
    const double p = 64 + 0.09, r = 64 + 4, k = p / (p + r);
    EXPECT_NEAR(last.smoothedGPSAltitude, 7.5 + k * 2, 1e-6);
    EXPECT_NEAR(last.smoothedGPSAltitudeUncertainty, std::sqrt(r), 1e-6);
}

// The elevation model's surroundings: one elevation tile, no downloads.
struct OneDemTile : QJDigitalElevationModel::Environment {
    std::string path;
    explicit OneDemTile(std::string p) : path(std::move(p)) {}
    // Gives the same tile for any coordinate; whether a place has terrain is then up to the bounds
    // inside the tile.
    bool tileFilePath(double, double, std::string& out, bool& accessible) override {
        out = path;
        accessible = true;
        return true;
    }
    bool deleteTileFile(const std::string&) override { return true; }
    void requestTileDownload(double, double, const QJTileFileDownloadDetails&) override {}
    bool isWifiAssociated() override { return false; }
    // Fixed, and earlier than the 9e8 timestamp of the availability file the test writes, so by
    // this clock that file has not reached its expiration age.
    double now() override { return 800000000; }
    double continuousTime() override { return 1000; }
    // Reports success but schedules nothing, so no download can come in the middle of the test.
    bool scheduleAvailabilityDownload(const std::string&, const std::string&, double) override {
        return true;
    }
    void cancelAvailabilityDownload() override {}
};

// The terrain feeder's ground altitude and slope, found for the last fix of a response, go out with that
// fix to the provider.
TEST_F(ControllerTest, TheLastFixOfAResponseCarriesTheTerrain) {
    const std::string cache = root.makeDirectory("dem") + "/";
    // The availability file names the tile whose corner is 47.0, 8.0, the same corner the
    // elevation tile below is written with.
    tiletest::makeTile(cache + "qjdavl.avl", R"({"kind": "avl", "minLat": 40, "maxLat": 50, "timestamp": 9e8,
        "expirationAge": 100000000, "available": [[47.0, 8.0]]})");
    std::string samples;
    // One sample for each of the 6 by 6 grid points, all 0, so the ground is flat.
    for (int i = 0; i < 36; ++i)
        samples += (samples.empty() ? "" : ", ") + std::string("0");
    const std::string tile = root.path("dem.tile");
    tiletest::makeTile(
        tile, R"({"kind": "dem", "sections": "none", "block": {"nrows": 6, "ncols": 6, "samples": [)" +
                  samples +
                  R"(], "xll": 8.0, "yll": 47.0, "cellsize": 0.001, "minalt": 100.0,
                     "maxalt": 400.0, "scale": 1.0, "uncertainty": 2.0}})");
    // Puts the setting and the model factory in place for this test and takes both back when the
    // body is left, also when a fatal check leaves it early. Neither is undone by the fixture's
    // TearDown.
    struct Scope {
        explicit Scope(QJGnssController::DemModelFactory factory) {
            QJDaemonSettings::instance()->set("DemEnable", true);
            QJGnssController::setDemModelFactoryForTesting(std::move(factory));
        }
        ~Scope() {
            QJGnssController::setDemModelFactoryForTesting(nullptr);
            QJDaemonSettings::instance()->remove("DemEnable");
        }
    } scope([tile, cache] {
        return std::make_unique<QJDigitalElevationModel>(std::make_unique<OneDemTile>(tile),
                                                         "https://tiles.test/3/v2", cache);
    });
    // Comes after the scope, because the setting and the factory have to be there when the
    // controller is built.
    running();
    // The middle of the grid: six points 0.001 degrees apart reach from 47.0 to 47.005 and from
    // 8.0 to 8.005.
    auto onTheTile = epoch(47.0025, 8.0025);
    // Both fixes lie at the same place, so only their position in the response can explain why one
    // has terrain and the other has none.
    onSilo([&] { device->deliver({epoch(47.0025, 8.0025), onTheTile}); });
    ASSERT_TRUE(log.contains("DEM,altitude available"));
    ASSERT_EQ(delivered.back().size(), 2u);
    EXPECT_EQ(delivered.back()[0].locationPrivate.groundAltitudeUncertainty, -1); // only the last fix's
    EXPECT_NEAR(delivered.back()[1].locationPrivate.groundAltitude, 101.3, 1e-6);
    EXPECT_GT(delivered.back()[1].locationPrivate.groundAltitudeUncertainty, 0);
}

// An empty response counts as an epoch, but not when it follows the last counted one too soon.
// Either way it never reaches the client.
TEST_F(ControllerTest, EmptyResponsesAreThrottledAndMeasurementsPassThrough) {
    running();
    auto epochs = [&] { return device->fSessionData.fEpochCount; };
    onSilo([&] { device->deliver({}); });
    const auto first = epochs();
    advance(0.5);
    onSilo([&] { device->deliver({}); }); // 0.5 s later: dropped after its log line
    EXPECT_EQ(epochs(), first);
    // Now 1 s after the counted response and 0.5 s after the dropped one. That this one counts
    // shows that a dropped response does not restart the waiting time.
    advance(0.5);
    onSilo([&] { device->deliver({}); });
    EXPECT_EQ(epochs(), first + 1);
    EXPECT_TRUE(delivered.empty());
    // Three lines for two counted epochs: the line is written before the throttle decides.
    EXPECT_EQ(log.count("validFix,0,"), 3u);
    onSilo([&] { device->deliverMeasurements({}); });
    EXPECT_EQ(measurements, 1u);
}

} // namespace

namespace {

TEST_F(ControllerTest, TimeAssistanceRunsWithTheBaseAssistanceAndOnEpochsWithoutAPosition) {
    // The simulated time service is shared state, so it is reset before the test and once more at
    // its end.
    pvsim::TimeService::reset();
    // Set before the controller exists, since the connect already feeds the time. The uncertainty
    // of 3.0 has to come out unchanged in the pair the device receives.
    pvsim::TimeService::setReferenceTime(PVAbsoluteTimeGetCurrent(), 3.0, 0);
    running(); // priming on the connect without a client feeds once, the session's start once more
    EXPECT_EQ(log.count("QJGnssAssistanceTime,singleShot"), 1u);
    EXPECT_EQ(device->count("injectTime"), 2u);
    ASSERT_EQ(device->timeAssistance.size(), 2u);
    EXPECT_DOUBLE_EQ(device->timeAssistance[1].second, 3.0);
    EXPECT_EQ(log.count("Injecting time assistance to GNSS platform"), 2u);
    onSilo([&] { device->deliver({epoch()}); }); // with a position: nothing
    EXPECT_EQ(device->count("injectTime"), 2u);
    advance(1);
    // An epoch without a position is what asks for fresh time; the fix a second earlier asked for
    // nothing.
    onSilo([&] { device->deliver({}); }); // the first empty batch refreshes
    EXPECT_EQ(device->count("injectTime"), 3u);
    for (int i = 0; i < 15; ++i) {
        // Steps of a whole second keep the empty batches clear of the throttle, which drops those
        // that follow within half a second.
        advance(1);
        onSilo([&] { device->deliver({}); });
    }
    EXPECT_EQ(device->count("injectTime"), 3u); // 15 s later: not yet
    // The sixteenth second after the last refresh. With 15 s not enough and 16 s enough, the limit
    // is fixed to within one step.
    advance(1);
    onSilo([&] { device->deliver({}); });
    EXPECT_EQ(device->count("injectTime"), 4u);
    // The session is brought to its end before the simulated time is reset.
    onSilo([&] { controller->clientStop(); });
    advance(31);
    onSilo([&] { EXPECT_FALSE(controller->isSessionRunning()); });
    pvsim::TimeService::reset();
}

TEST_F(ControllerTest, SignalEnvironmentRunsWithTheNormalModesSessions) {
    running();
    auto* feeder = controller->signalEnvironmentAssistance();
    ASSERT_NE(feeder, nullptr);
    onSilo([&] {
        EXPECT_TRUE(feeder->isRegistered());
        feeder->onSigEnvNotification(0, QJSignalEnvironmentProvider_Type::SignalEnvDenseUrban);
        // While airborne, a new environment is remembered but not sent, and landing does not send
        // it either: the count for type 1 is still 0 after this block.
        controller->updateAirborneActivity(true);
        feeder->onSigEnvNotification(0, QJSignalEnvironmentProvider_Type::SignalEnvRural); // stored only
        controller->updateAirborneActivity(false);
    });
    EXPECT_EQ(device->count("signalEnvironment:3"), 1u);
    EXPECT_EQ(device->count("signalEnvironment:1"), 0u);
    // Just past a minute. The refresh is not driven by a timer of its own but by the next epoch,
    // and it sends the type that was stored during the flight.
    advance(61);
    onSilo([&] { device->deliver({epoch()}); }); // the minute's refresh
    EXPECT_EQ(device->count("signalEnvironment:1"), 1u);
    // The per-epoch record carries the type in force, whatever its age.
    EXPECT_TRUE(log.contains("{\"msg\":\"PerEpoch\", \"signalEnvironment\":1, "));
    onSilo([&] { controller->updateOperatingMode(10); }); // the time mode has none
    EXPECT_FALSE(feeder->isRegistered());
}

TEST_F(ControllerTest, PositionAssistanceRunsWithTheBaseAssistanceAndEmergencies) {
    running();
    auto* feeder = controller->positionAssistance();
    ASSERT_NE(feeder, nullptr);
    onSilo([&] {
        EXPECT_TRUE(feeder->isRunning());
        // A Wi-Fi fix at the test's own place with confidence 75. It passes the feeder's checks
        // and goes to the device as a normal reference.
        feeder->onLocationNotification(QJLocationProvider_Type::kNotificationLocationLeech, wifi(0, 75));
    });
    ASSERT_EQ(device->count("injectPosition"), 1u);
    EXPECT_EQ(device->positions[0].assistanceType, gnss::kNormalReference);
    EXPECT_EQ(
        log.count("{\"msg\":\"GnssEvent\", \"event\":\"Injecting position assistance to GNSS platform\", "
                  "\"location\":<private>}"),
        1u);
    // The signal environment reaches the feeder, the emergency state and the Vesper permission too.
    onSilo([&] {
        controller->signalEnvironmentAssistance()->onSigEnvNotification(
            0, QJSignalEnvironmentProvider_Type::SignalEnvUrban);
        // The settings come before the state change, so the permission is known when the emergency
        // begins. State 4 is not a cellular one, so the session is not cut off and the feeder can
        // be watched through the emergency.
        QJEmergencyController::LocationSettings settings;
        settings.enableCpiDuringEmergencyMode = true;
        controller->handleEmergencySettingsChange(settings, 0);
        controller->handleEmergencyStateChange(QJEmergencyController::EmergencyState(4)); // Wi-Fi calling
    });
    EXPECT_TRUE(feeder->inEmergency());
    EXPECT_TRUE(feeder->emergencyRegistrationsMade());
    onSilo([&] { controller->handleEmergencyStateChange(QJEmergencyController::kNone); });
    EXPECT_FALSE(feeder->inEmergency());
    // The time mode's sessions have it too: it is part of the base assistance.
    onSilo([&] { controller->updateOperatingMode(10); });
    EXPECT_TRUE(feeder->isRunning());
    onSilo([&] { controller->clientStop(); });
    // The feeder stops with the session, once the debounce has run out, not with the mode change
    // before it.
    advance(31);
    onSilo([&] { EXPECT_FALSE(controller->isSessionRunning()); });
    EXPECT_FALSE(feeder->isRunning());
}

// A privacy reset forgets the reference position kept for the next session along with the receiver's
// data: the next start does not hand the position of before the reset back to the receiver.
TEST_F(ControllerTest, APrivacyResetForgetsTheCachedReferencePosition) {
    running();
    auto* feeder = controller->positionAssistance();
    ASSERT_NE(feeder, nullptr);
    onSilo([&] {
        feeder->onLocationNotification(QJLocationProvider_Type::kNotificationLocationLeech, wifi(0, 75));
    });
    ASSERT_EQ(device->count("injectPosition"), 1u);
    // Ends the session in the usual way, after which a position may be kept for the next start.
    // The reset has to find that position and remove it.
    onSilo([&] { controller->clientStop(); });
    advance(31);
    constexpr const char* kNoneCached = "#GnssAssistancePosition, cached reference location not available";
    // The log may already hold this line from the first start, so the test asks for exactly one
    // more.
    const size_t noneCached = log.count(kNoneCached);
    onSilo([&] {
        ASSERT_FALSE(controller->isSessionRunning());
        // Notification 0 is the privacy reset. It arrives while no session runs, so it has to
        // reach the kept position without one.
        controller->onClientManagerNotification(0, 0);
        controller->clientStart();
        ASSERT_TRUE(controller->isSessionRunning());
    });
    EXPECT_EQ(device->count("injectPosition"), 1u) << "the position of before the reset stays out";
    EXPECT_EQ(log.count(kNoneCached), noneCached + 1);
}

// Sends the same moved fix in two motion contexts. When static, the position is held and the speed
// becomes 0; when walking, the fix goes out with its own values.
TEST_F(ControllerTest, MotionContextsHoldAStaticPositionAndZeroItsSpeed) {
    running();
    auto* feeder = controller->motionAssistance();
    ASSERT_NE(feeder, nullptr);
    QJMotionActivity still;
    still.type = QJMotionActivity::kTypeStatic;
    still.confidence = QJMotionActivity::kConfidenceHigh;
    onSilo([&] { feeder->onMotionNotification(1, still); });
    EXPECT_EQ(device->count("motion:2"), 1u);
    auto first = epoch();
    first.speed = 0.3; // slow enough for the speed filter's median too
    onSilo([&] { device->deliver({first}); });
    advance(1);
    // Differs from the first fix in all that is to be held: about 5 m further north, 3 m higher
    // and a course of 20 in place of 10. Without the hold the altitude would be 43 - 32.5 = 10.5
    // m.
    auto moved = epoch(37.3346 + 5 / 111195.0);
    moved.speed = 0.3;
    moved.altitude = 43;
    moved.course = 20;
    onSilo([&] { device->deliver({moved}); });
    ASSERT_EQ(delivered.size(), 2u);
    // Held: the previous fix's position, altitude and course, at rest.
    EXPECT_DOUBLE_EQ(delivered[1][0].location.coordinate.latitude, 37.3346);
    EXPECT_DOUBLE_EQ(delivered[1][0].location.altitude, 40 - 32.5);
    EXPECT_DOUBLE_EQ(delivered[1][0].location.course, 10);
    EXPECT_EQ(double(delivered[1][0].location.speed), 0);
    // Walking: neither.
    still.type = QJMotionActivity::kTypeWalking;
    // Only the type has changed; the confidence is still high. This context is the one the record
    // further down shows, with motionState 4.
    onSilo([&] { feeder->onMotionNotification(1, still); });
    advance(1);
    onSilo([&] { device->deliver({moved}); });
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_NE(double(delivered[2][0].location.coordinate.latitude), 37.3346);
    EXPECT_GT(double(delivered[2][0].location.speed), 0);
    // The per-epoch record carries the last context.
    EXPECT_TRUE(log.contains("{\"msg\":\"PerEpoch\", \"signalEnvironment\":0, \"motionState\":4, "
                             "\"motionConfidence\":2, \"mountedState\":0, \"mountedConfidence\":0, "
                             "\"isRecentlyStepping\":0, \"isFullDutyCycleNeeded\":"));
    EXPECT_TRUE(log.contains("\"allowGnssIns\":0, \"wasAccelSent\":0, \"wasGyroSent\":0, "
                             "\"wasPressureSent\":0, \"wasDemSent\":0, \"demAlt\":"));
    // The session's end sends an unknown activity; the watch never asks for inertial aiding.
    onSilo([&] { controller->updateOperatingMode(10); });
    EXPECT_EQ(device->count("motion:0"), 1u);
    EXPECT_FALSE(controller->isInertialStreaming());
}

// Without an override holder, a motion context decides the dwell duty cycling: only with low power
// enabled, not when the motion needs every fix, and not on this hardware while in LTE band 13.
TEST_F(ControllerTest, MotionContextsAllowDwellDutyCyclingOnlyWithLowPower) {
    struct Case {
        const char* name;
        int lowPower; // -1: absent
        bool fullDutyCycle, band13;
        bool allowed;
    };
    const Case cases[] = {
        {"low power absent", -1, false, false, false},
        {"low power on", 1, false, false, true},
        {"full duty cycle needed", 1, true, false, false},
        {"band 13", 1, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJDaemonSettings::instance()->remove("GpsLowPowerEnable");
        if (c.lowPower >= 0)
            QJDaemonSettings::instance()->set("GpsLowPowerEnable", c.lowPower);
        make();
        onSilo([&] {
            // The starting point of each case. As soon as somebody holds the override, a motion
            // context no longer decides the duty cycling.
            ASSERT_EQ(controller->dutyCycleOverrideCounter(), 0);
            if (c.band13)
                controller->handleLTEBand13State(true);
            GNSS::Context context;
            context.activity.type = QJMotionActivity::kTypeStatic;
            context.needFullDutyCycle = c.fullDutyCycle;
            // No connect is raised in this test; the permission is expected at the double all the
            // same.
            controller->handleMotionContext(context);
            // The two counts are opposite, so each context sends exactly one answer. A refusal is
            // sent too, not merely left out.
            EXPECT_EQ(device->count("allowDwellDutyCycling"), c.allowed ? 1u : 0u);
            EXPECT_EQ(device->count("forbidDwellDutyCycling"), c.allowed ? 0u : 1u);
        });
        // The controller goes at the end of the round, and the band 13 state with it, since that
        // state cannot be cleared on a live one.
        onSilo([&] { controller.reset(); });
    }
}

// A downloaded predicted-orbit or integrity file gets data-protection class D before it is injected; one
// that cannot be protected is injected all the same, with a warning.
TEST_F(ControllerTest, DownloadedAssistanceFilesAreProtectedThenInjected) {
    make();
    const std::string orbits = PVRoot::path("/var/db/gnss-orbits.bin");
    const std::string integrity = PVRoot::path("/var/db/gnss-integrity.bin");
    // The folder has to exist before the files are written. The files have to be real because
    // their protection class is read back below.
    ASSERT_TRUE(PVRoot::makeDirectories(PVRoot::path("/var/db"), 0700, nullptr));
    for (const std::string& path : {orbits, integrity})
        std::ofstream(path) << "data";
    auto file = [](const std::string& path) {
        return std::make_shared<QJGnssAssistanceFileGeneric>("", path);
    };
    onSilo([&] {
        controller->onAssistanceFileDownloaded(file(orbits));
        controller->onRtiFileDownloaded(file(integrity));
    });
    for (const std::string& path : {orbits, integrity}) {
        // Starts at -1, so a class that was never filled in cannot pass for the expected 4, which
        // is how class D reads back.
        int protection = -1;
        ASSERT_TRUE(QJCommonGetFileProtectionClass(path.c_str(), &protection)) << path;
        EXPECT_EQ(protection, 4) << path;
    }
    EXPECT_TRUE(log.contains("file," + orbits + ",ClassD"));
    // The orbit file is found in the double's record. The integrity file takes another way to the
    // device, which the double does not record, so its log line is checked.
    EXPECT_EQ(device->count("injectAssistanceFile:" + orbits), 1u);
    EXPECT_TRUE(log.contains("injectRtiFile"));
    // Never created, so there is nothing to set a protection class on. The two handlers word their
    // warnings differently, which lets each be checked for itself.
    const std::string gone = PVRoot::path("/var/db/gone.bin");
    onSilo([&] {
        controller->onAssistanceFileDownloaded(file(gone));
        controller->onRtiFileDownloaded(file(gone));
    });
    EXPECT_TRUE(log.contains("#Warning,cannot set protection class,assistance file," + gone));
    EXPECT_TRUE(log.contains("#Warning,cannot set protection class for assistance file," + gone));
    // Both handlers were given this path, but only the orbit handler goes through
    // injectAssistanceFile, hence 1 and not 2.
    EXPECT_EQ(device->count("injectAssistanceFile:" + gone), 1u);
}

TEST_F(ControllerTest, Band13StaysSetAndTbfSwitchesTheContext) {
    running();
    onSilo([&] {
        controller->handleLTEBand13State(true);
        EXPECT_TRUE(controller->isBand13Set());
        // Leaving band 13 does not clear the state; the controller says so in the log and keeps
        // it.
        controller->handleLTEBand13State(false);
        EXPECT_TRUE(log.contains("fB13 currently set,not resetting it"));
        EXPECT_TRUE(controller->isBand13Set());

        QJGnssTBFCommand enable;
        enable.enable = true;
        // Makes the change of context go through a stop and a start, so the new mode shows up in
        // the context the double keeps.
        device->restartRequired = true;
        controller->manageTBF(enable); // operating mode 0: pedestrian duty cycling, with the restart
        EXPECT_EQ(controller->operatingContextMode(), 20);
        EXPECT_EQ(device->lastContext.mode, 20);
        EXPECT_EQ(device->count("tbf:1"), 1u);
        // A command as it is constructed is a disable; the context mode returns from 20 to 0.
        QJGnssTBFCommand disable;
        controller->manageTBF(disable);
        EXPECT_EQ(controller->operatingContextMode(), 0);
        EXPECT_EQ(device->count("tbf:0"), 1u);

        // Outside operating mode 0 an enable is overridden: the device is told to disable.
        controller->updateOperatingMode(10);
        controller->manageTBF(enable);
        EXPECT_EQ(controller->operatingContextMode(), 0);
        EXPECT_TRUE(log.contains("TBF,overriding command for operatingMode,10,operatingContextMode,0"));
        EXPECT_TRUE(log.contains("TBF,Command,Disable"));
        // The enable given in mode 10 left no "tbf:1" behind. It went out as a second "tbf:0", and
        // the context mode stayed 0.
        EXPECT_EQ(device->count("tbf:1"), 1u);
        EXPECT_EQ(device->count("tbf:0"), 2u);
    });
}

} // namespace

namespace {

TEST_F(ControllerTest, CellularEmergencyStartsThePreemptiveSessionUnlessExempt) {
    make();
    onSilo([&] {
        device->raise(QJGnssDeviceFacade::DeviceConnect);
        controller->handleEmergencyStateChange(QJEmergencyController::kCellular);
        EXPECT_EQ(device->count("startPreemptive"), 1u);
        EXPECT_TRUE(controller->isEmergencySession());
        // From one cellular state to another is no new emergency, so the preemptive session that
        // runs is not started a second time.
        controller->handleEmergencyStateChange(QJEmergencyController::EmergencyState(2)); // still cellular
        EXPECT_EQ(device->count("startPreemptive"), 1u);
        controller->handleEmergencyStateChange(QJEmergencyController::kNone);
        EXPECT_EQ(device->count("stopPreemptive"), 1u);
        EXPECT_FALSE(controller->isEmergencySession());
        // With local clients allowed, the ordinary sessions go on during the emergency, and the
        // next one starts no preemptive session. The count of 1 still dates from the first
        // emergency.
        controller->allowLocalClientsInEmergency(true);
        controller->handleEmergencyStateChange(QJEmergencyController::kCellular);
        EXPECT_EQ(device->count("startPreemptive"), 1u); // exempt: no preemptive session
    });
}

// A session during a cellular emergency, or one that a cellular emergency comes into, is an emergency
// session in its metric.
TEST_F(ControllerTest, SessionsInACellularEmergencyAreMarkedAsEmergencies) {
    make();
    onSilo([&] {
        device->raise(QJGnssDeviceFacade::DeviceConnect);
        controller->clientStart();
        ASSERT_TRUE(controller->isSessionRunning());
        EXPECT_FALSE(device->fSessionData.fIsEmergency);
        // Without this allowance the cellular emergency would end the session, and there would be
        // none left to mark.
        controller->allowLocalClientsInEmergency(true);
        controller->handleEmergencyStateChange(QJEmergencyController::EmergencyState(1));
        ASSERT_TRUE(controller->isSessionRunning());
        EXPECT_TRUE(device->fSessionData.fIsEmergency) << "the emergency came into the session";
        controller->clientStop();
    });
    // Lets the session end, so that the next start opens a new one with data of its own and does
    // not continue the old one.
    advance(31);
    onSilo([&] {
        ASSERT_FALSE(controller->isSessionRunning());
        controller->clientStart(); // still in the emergency: the new session is one too
        ASSERT_TRUE(controller->isSessionRunning());
        EXPECT_TRUE(device->fSessionData.fIsEmergency);
        // The emergency ends first, then the session. The mark belongs to a session, so the one
        // after it starts unmarked.
        controller->handleEmergencyStateChange(QJEmergencyController::kNone);
        controller->clientStop();
    });
    advance(31);
    onSilo([&] {
        controller->clientStart();
        EXPECT_FALSE(device->fSessionData.fIsEmergency);
    });
}

// A session's metric carries the cellular uplink that the interference monitor last heard.
TEST_F(ControllerTest, TheSessionMetricCarriesTheUplink) {
    running();
    ASSERT_TRUE(controller->hasGnssMTX());
    ASSERT_NE(controller->interference(), nullptr);
    onSilo([&] {
        auto info = PVMutableDictionary::create();
        info->setValue("kUplinkFreqBwValid", PVBoolean::create(true));
        info->setValue("kUplinkFreqKey", PVNumber::createDouble(1920000000.0));
        info->setValue("kUplinkBwKey", PVNumber::createDouble(10000000.0));
        // Handed straight to the interference monitor, so the test covers the way from there into
        // the session's data.
        controller->interference()->onTelephonyNotification(
            QJTelephonyService_Type::Notification("kUplinkFreqBwNotification"),
            QJTelephonyService_Type::NotificationData(std::move(info)));
        controller->clientStop();
    });
    advance(31);
    onSilo([&] { ASSERT_FALSE(controller->isSessionRunning()); });
    // Telephony gives hertz and the metric carries megahertz: 1920000000 becomes 1920 and 10000000
    // becomes 10. The values are read after the session has ended.
    EXPECT_FLOAT_EQ(device->fSessionData.fTransFreq, 1920.0f);
    EXPECT_FLOAT_EQ(device->fSessionData.fTransBW, 10.0f);
}

TEST_F(ControllerTest, NilrBeginAndEnd) {
    running();
    onSilo([&] {
        // The lockout is set, yet the begin that follows is still acted on: it is noted in the
        // log, the client's session ends and a preemptive one starts.
        controller->handleNilrLockoutStatus(true);
        device->raise(QJGnssDeviceFacade::NilrBegin);
        EXPECT_TRUE(log.contains("NILR begin triggered when NILR is locked out"));
        EXPECT_FALSE(controller->isSessionRunning());
        EXPECT_EQ(device->count("startPreemptive"), 1u);
        // Leaves the client marked without a session. The end of NILR then stops the preemptive
        // session and gives the client its own back.
        controller->clientStart(); // NILR limits the service
        EXPECT_FALSE(controller->isSessionRunning());
        device->raise(QJGnssDeviceFacade::NilrEnd);
        EXPECT_EQ(device->count("stopPreemptive"), 1u);
        EXPECT_TRUE(controller->isSessionRunning()); // the client is still marked
    });
}

TEST_F(ControllerTest, LiftingTheLockoutInACellularEmergencyStopsTheSession) {
    make();
    onSilo([&] {
        device->raise(QJGnssDeviceFacade::DeviceConnect);
        // With the lockout in place, a client's session may run during a cellular emergency, where
        // it would otherwise be refused.
        controller->handleNilrLockoutStatus(true);
        controller->handleEmergencyStateChange(QJEmergencyController::kCellular);
        controller->clientStart();
        EXPECT_TRUE(controller->isSessionRunning());
        // Takes that exemption away in the middle of the emergency, so the session ends at once,
        // without the debounce.
        controller->handleNilrLockoutStatus(false);
        EXPECT_FALSE(controller->isSessionRunning());
        EXPECT_EQ(device->count("startPreemptive"), 1u);
    });
}

TEST_F(ControllerTest, TheEndOfAWifiEmergencySubmitsACachedSipReport) {
    // The statistics object and the store of submitted messages are shared between tests; both are
    // emptied before and after, so the counts belong to this test alone.
    QJDaemonStats::resetInstanceForTesting();
    mtx::testing::reset();
    auto submitted = [] {
        // Reads the store anew at each call, so the same helper serves for the check before the
        // report and the one after it.
        return mtx::testing::messagesFor<mtx::metrics::LocationEmergencySessionStatistics>(0xa0025);
    };
    make();
    onSilo([&] {
        controller->handleEmergencyStateChange(QJEmergencyController::EmergencyState(4));
        // A Wi-Fi emergency that ends without a cached report submits nothing, not even an empty
        // message.
        controller->handleEmergencyStateChange(QJEmergencyController::kNone); // nothing cached yet
        EXPECT_TRUE(submitted().empty());
        // State 9 is a Wi-Fi emergency like state 4, so its end leads to the submission too.
        controller->handleEmergencyStateChange(QJEmergencyController::EmergencyState(9));
        QJDaemonLocation location;
        location.coordinate.latitude = 37;
        location.coordinate.longitude = -122;
        location.horizontalAccuracy = 20;
        location.type = kQJLocationTypeWifi;
        controller->cacheEmergencyMTXStatistics(location);
        // A position of the Wi-Fi type is entered as source 0x02.
        EXPECT_EQ(controller->emergencyReport().source, 0x02);
        controller->handleEmergencyStateChange(QJEmergencyController::kNone);
        ASSERT_EQ(submitted().size(), 1u);
        EXPECT_NE(submitted()[0].lat(), 37.0) << "never the fine position";
        // Cleared after the submission, so the end of a later emergency cannot send the same
        // report again.
        EXPECT_FALSE(controller->emergencyReport().positionValid); // reset afterwards
    });
    QJDaemonStats::resetInstanceForTesting();
    mtx::testing::reset();
}

// The controller's emergency lines are on the emergency log, where the rest of an emergency is told.
TEST_F(ControllerTest, EmergencyLinesAreOnTheEmergencyLog) {
    make();
    // Listens to one subsystem and category only. The fixture's own capture takes in all logs and
    // could not show on which of them a line was written.
    pvtest::LogCapture emergency({"com.veltrix.vantaged.Position", "Emergency"});
    onSilo([&] {
        controller->handleEmergencyStateChange(QJEmergencyController::EmergencyState(4));
        QJDaemonLocation location;
        location.coordinate.latitude = 37;
        location.coordinate.longitude = -122;
        location.type = kQJLocationTypeWifi;
        // Caching the position writes the third of the expected lines; the state change before it
        // writes the other two.
        controller->cacheEmergencyMTXStatistics(location);
    });
    for (const char* line :
         {"\"#pounder, Updating emergency state\", \"wasInWifiEmergency\":0, \"fInWifiEmergency\":1}",
          "\"GnssEvent\", \"state\":4, \"wasInCellularEmergency\":0, \"inCellularEmergencyNow\":0}",
          "\"#mtx #pounder location log\""}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(emergency.contains(line));
    }
}

// The emergency metrics hear the controller's telephony notifications: the uplink a session report
// carries is the last one telephony announced.
TEST_F(ControllerTest, TelephonyNotificationsReachTheEmergencyMetrics) {
    QJDaemonStats::resetInstanceForTesting();
    mtx::testing::reset();
    auto submitted = [] {
        return mtx::testing::messagesFor<mtx::metrics::LocationEmergencySessionStatistics>(0xa0025);
    };
    make();
    ASSERT_TRUE(controller->hasEmergencyMTX());
    onSilo([&] {
        auto info = PVMutableDictionary::create();
        info->setValue("kUplinkFreqBwValid", PVBoolean::create(true));
        info->setValue("kUplinkFreqKey", PVNumber::createDouble(1920000000.0));
        info->setValue("kUplinkBwKey", PVNumber::createDouble(10000000.0));
        // Goes in at the controller, not at the interference monitor as in the session metric's
        // test, because here the controller itself has to pass it on.
        controller->onTelephonyNotification(
            QJTelephonyService_Type::Notification("kUplinkFreqBwNotification"),
            QJTelephonyService_Type::NotificationData(std::move(info)));
        // Begins after telephony has spoken, so the metrics must have kept the uplink until the
        // report is cached and sent.
        controller->handleEmergencyStateChange(QJEmergencyController::EmergencyState(4));
        QJDaemonLocation location;
        location.coordinate.latitude = 37;
        location.coordinate.longitude = -122;
        location.horizontalAccuracy = 20;
        location.type = kQJLocationTypeWifi;
        controller->cacheEmergencyMTXStatistics(location);
        controller->handleEmergencyStateChange(QJEmergencyController::kNone);
    });
    ASSERT_EQ(submitted().size(), 1u);
    // Hertz have become megahertz here as well, 1920 and 10.
    EXPECT_FLOAT_EQ(submitted()[0].transfreq(), 1920.0f);
    EXPECT_FLOAT_EQ(submitted()[0].transbw(), 10.0f);
    QJDaemonStats::resetInstanceForTesting();
    mtx::testing::reset();
}

// A device's emergency session report reaches the metrics with position assistance's Vesper block.
TEST_F(ControllerTest, DeviceEmergencyReportsCarryTheVesperBlock) {
    make();
    // The factory kept the callback when the controller built its device. Calling it plays the
    // part of a device that has finished an emergency session.
    ASSERT_TRUE(emergencyMetrics);
    onSilo([&] { emergencyMetrics(Emergency::QJEmergencySessionReport{}); });
    EXPECT_TRUE(log.contains("#mtx,fEmergencyMTX CB"));
    EXPECT_TRUE(log.contains("#GnssAssistancePosition,getVesperMTXData"));
    EXPECT_TRUE(log.contains("#mtx,handleEmergencySessionReport"));
}

// On hardware 96 and 97 a device's session report carries the carrier's Vesper permission, with position
// assistance or without it (simulator mode with its metrics on); other hardware leaves it to the device.
TEST_F(ControllerTest, TheVesperPermissionReachesTheMetricsWithOrWithoutPositionAssistance) {
    struct Case {
        QJPlatformInfo::Hardware hardware;
        bool simulator;
        bool vesperEnabled;
    };
    // The case on hardware 96 runs in simulator mode and so without position assistance; the one
    // on 97 runs in normal mode with it. The last has simulator mode on the test's usual hardware,
    // where the permission must not show up.
    for (const Case& c : {Case{96, true, true}, Case{97, false, true}, Case{kGnssWatch, true, false}}) {
        SCOPED_TRACE(std::to_string(c.hardware) + (c.simulator ? " simulator" : ""));
        // Emptied in each round, so the single message expected below is the one of this case.
        QJDaemonStats::resetInstanceForTesting();
        mtx::testing::reset();
        // Replaces the hardware that SetUp chose, before the controller is built. TearDown takes
        // the override away.
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        QJDaemonSettings::instance()->set("GpsSimulatorTestMode", c.simulator);
        // Simulator mode by itself builds no emergency metrics; this setting brings them back.
        QJDaemonSettings::instance()->set("GpsSupportMTXInSimulatorMode", c.simulator);
        make();
        ASSERT_TRUE(emergencyMetrics);
        onSilo([&] {
            QJEmergencyController::LocationSettings settings;
            // Permitted in all three cases, so a false in the message comes from the hardware and
            // not from the carrier's setting.
            settings.enableCpiDuringEmergencyMode = true;
            controller->handleEmergencySettingsChange(settings, 0);
            // A control-plane session's summary as the baseband-integrated engine hands it over.
            Emergency::QJEmergencySessionReport report;
            report.sessionType = Emergency::kControlPlane;
            emergencyMetrics(report);
        });
        const auto submitted = mtx::testing::messagesFor<mtx::metrics::LocationEmergencySessionStatistics>(0xa0025);
        ASSERT_EQ(submitted.size(), 1u);
        EXPECT_EQ(submitted[0].vesperenabled(), c.vesperEnabled);
        onSilo([&] { controller.reset(); });
    }
    QJDaemonStats::resetInstanceForTesting();
    mtx::testing::reset();
}

} // namespace

namespace {

TEST_F(ControllerTest, DeviceSleepReleasesTheDutyCycleOverrideOnce) {
    QJDaemonSettings::instance()->set("GpsEnableTBF", 1);
    running();
    // Read while the controller was built, so it can go at once. It is not among the keys TearDown
    // removes and would otherwise stay for the next test.
    QJDaemonSettings::instance()->remove("GpsEnableTBF");
    ASSERT_TRUE(controller->hasTBFController());
    // The TBF controller holds the override for as long as the session runs.
    EXPECT_EQ(controller->dutyCycleOverrideCounter(), 1);
    onSilo([&] {
        device->sleep();
        EXPECT_EQ(controller->dutyCycleOverrideCounter(), 0);
        EXPECT_FALSE(controller->isDeviceReady());
        // A second release would bring the counter to -1, and the next session's hold would then
        // give 0 where 1 is expected.
        device->sleep(); // no session any more: nothing more to release
        EXPECT_EQ(controller->dutyCycleOverrideCounter(), 0);
        device->raise(QJGnssDeviceFacade::DeviceConnect);
        EXPECT_EQ(controller->dutyCycleOverrideCounter(), 1); // the marked client's new session
    });
}

} // namespace

namespace {

// Scheduled dwell is one of operating mode 0's assistance actions: it runs with that mode's sessions,
// holding the duty-cycle override, and never in mode 10 (time only).
TEST_F(ControllerTest, ScheduledDwellRunsInModeZerosSessionsWithTheDutyCycleOverride) {
    make();
    EXPECT_EQ(controller->scheduledDwellController(), nullptr); // no setting
    // The first controller was built without the setting. It has to go, because only a new one
    // gets a scheduled dwell controller.
    onSilo([&] { controller.reset(); });
    QJDaemonSettings::instance()->set("GpsEnableScheduledDwell", 1);
    running();
    QJDaemonSettings::instance()->remove("GpsEnableScheduledDwell");
    ASSERT_NE(controller->scheduledDwellController(), nullptr);
    // Asks the controller afresh on each call, so the name is the state at that moment.
    auto dwell = [&] { return controller->scheduledDwellController()->stateName(); };
    onSilo([&] {
        EXPECT_EQ(dwell(), "ScheduledDwellAsleepState");
        EXPECT_EQ(controller->dutyCycleOverrideCounter(), 1);
        EXPECT_EQ(device->count("allowDwellDutyCycling"), 1u) << "the first holder allows duty cycling";
        EXPECT_TRUE(log.contains("Overriding assistance motion duty cycle control"));

        controller->updateOperatingMode(10); // in the session, without a restart
        EXPECT_EQ(dwell(), "ScheduledDwellDisabledState");
        // The hold ends with the mode's action while the session goes on. No "forbid" is sent:
        // giving the override back only lets motion contexts decide again.
        EXPECT_EQ(controller->dutyCycleOverrideCounter(), 0);
        EXPECT_TRUE(log.contains("Withdrawing assistance motion duty cycle control override"));
        EXPECT_EQ(device->count("forbidDwellDutyCycling"), 0u) << "the device keeps its last permission";

        controller->updateOperatingMode(0);
        EXPECT_EQ(dwell(), "ScheduledDwellAsleepState");
        EXPECT_EQ(controller->dutyCycleOverrideCounter(), 1);
        // The counter rose from 0 to 1 a second time, so the permission was sent a second time.
        EXPECT_EQ(device->count("allowDwellDutyCycling"), 2u);

        device->sleep(); // the session stops at once
        EXPECT_EQ(dwell(), "ScheduledDwellDisabledState");
        EXPECT_EQ(controller->dutyCycleOverrideCounter(), 0);

        // A mode-10 session leaves it off.
        controller->updateOperatingMode(10);
        device->raise(QJGnssDeviceFacade::DeviceConnect);
        ASSERT_TRUE(controller->isSessionRunning());
        EXPECT_EQ(dwell(), "ScheduledDwellDisabledState");
        EXPECT_EQ(controller->dutyCycleOverrideCounter(), 0);
    });
}

// ---- over the real daemon device, the fake GNSS daemon and the daemon status ----

// The vendor the device's shared-vendor universe gets while a test runs, with the real daemon status.
std::shared_ptr<QJServiceVendor>& statusVendor() {
    // Allocated once and never freed, so no destructor runs at the end of the process, when other
    // static objects may already be gone.
    static auto* vendor = new std::shared_ptr<QJServiceVendor>();
    return *vendor;
}
std::shared_ptr<QJServiceVendor> provideStatusVendor() {
    // A plain function, since the provider is set as a function pointer and cannot capture the
    // fixture; the vendor is therefore reached through a static.
    return statusVendor();
}

// Installs no device factory, so the controller builds its real device, which talks to the fake
// daemon. A power message thus travels the whole way: from the simulated system power to the
// daemon status, through the shared vendor to the device, and from there to the controller as an
// event.
class ControllerOverDaemonTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    pvsim::FakeSatd satd;
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("test.gnss.controller.satd");
    std::shared_ptr<QJIntersiloUniverse> universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    std::unique_ptr<QJGnssController> controller;

    void SetUp() override {
        QJPlatformInfo::resetCachesForTesting(kGnssWatch);
        QJCommonSetLocationServicesForced(true);
        pvsim::SystemPower::reset();
        // The daemon status has to be known as a service, and the vendor and its provider have to
        // be in place, before a controller builds a device that looks for it.
        QJDaemonStatusAdapter::registerServiceClass();
        statusVendor() = QJServiceVendor::create();
        QJIntersiloUniverse::setSharedVendorProvider(&provideStatusVendor);
        // A daemon that fails to start ends the test here, and its body does not run.
        ASSERT_TRUE(satd.start());
    }
    void TearDown() override {
        // The order counts: first the controller, and its device with it, then the services they
        // used, then the work still queued. The provider is put back to the shared instance before
        // the test's vendor is let go, so a later request cannot be answered with an empty
        // pointer.
        if (controller)
            onSilo([&] { controller.reset(); });
        statusVendor()->retireAllServices();
        pvtest::drain();
        QJIntersiloUniverse::setSharedVendorProvider(&QJServiceVendor::sharedInstance);
        statusVendor().reset();
        pvsim::SystemPower::reset();
        QJCommonSetLocationServicesForced(false);
        QJPlatformInfo::resetCachesForTesting();
    }
    template <class F> void onSilo(F&& f) {
        silo->sync([&] { f(); });
        pvtest::drain();
    }
    bool running() {
        bool on = false;
        // Only asks, unlike the helper of the same name in the other fixture, which builds a
        // controller and starts a session. The state is read on the silo, where the controller
        // changes it.
        onSilo([&] { on = controller->isSessionRunning(); });
        return on;
    }
};

// The processor's sleep, as the daemon status publishes it, stops the session through the device's ApSleep;
// its wake starts it again for the client.
TEST_F(ControllerOverDaemonTest, TheProcessorsSleepAndWakeStopAndRestartTheSession) {
    onSilo([&] {
        controller = std::make_unique<QJGnssController>(
            universe, [](std::vector<GNSS::DaemonLocation>) {}, [](gnss::MeasurementData&&) {});
    });
    bool ready = false; // the daemon's STATUS builds the device, which reports DeviceConnect
    // Waits in steps of 0.05 s for the daemon's answer, 20 at most, so one virtual second in all.
    // The drain after each step lets the messages between daemon, device and controller get
    // through.
    for (int i = 0; i < 20 && !ready; ++i) {
        clock.advance(0.05);
        pvtest::drain();
        onSilo([&] { ready = controller->isDeviceReady(); });
    }
    // Without a ready device the client would only be marked, and the checks on sleep and wake
    // would have no session to watch.
    ASSERT_TRUE(ready);
    onSilo([&] { controller->clientStart(); });
    ASSERT_TRUE(running());

    // The clock does not move from here on, so the session has to end at once and not through the
    // 30 s debounce.
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillSleep);
    pvtest::drain();
    EXPECT_TRUE(log.contains("QJGnssController::handleApSleep"));
    EXPECT_FALSE(running());
    // No new clientStart is made: the client kept its mark through the sleep, and the wake
    // restarts the session for it.
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillPowerOn);
    pvtest::drain();
    EXPECT_TRUE(log.contains("QJGnssController::handleApWake"));
    EXPECT_TRUE(running());
}

} // namespace

} // namespace qj_gnss_controller_tests
