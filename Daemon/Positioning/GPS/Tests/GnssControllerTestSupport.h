/*
 * Gives a GNSS controller its surroundings in a test: a fixed hardware class, location services
 * forced on, a private universe on one silo, a virtual clock and a captured log. The fixture
 * installs a device factory before a controller exists; when the controller asks for its device,
 * the factory builds the recording double, keeps a raw pointer to it and hands the ownership over.
 * From then on requests go from controller to double as strings in a list, and events go back
 * through the callbacks the controller supplied. Controller code runs on the silo, and the queues
 * are drained after each step, so assertions see the settled state.
 */
#pragma once
// A GNSS controller (or provider) on its own silo with an isolated universe, on the virtual clock, over a
// device double that records what the controller asks of it and lets a test raise its events.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/QJGnssController.h"
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentProviderTypes.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace gnsstest {

constexpr QJPlatformInfo::Hardware kGnssWatch = 80;

// Records the controller's calls in order ("start", "stop", "engage", "disengage", "shutdown", ...).
class DeviceDouble : public QJGnssUnknownDevice {
public:
    // The callbacks live in members inherited from the device base, which a derived class cannot
    // name in its initializer list, so they are moved in the body.
    DeviceDouble(std::map<QJGnssDeviceEvent, EventCallback>&& events, LocationEventCallback location,
                 MeasurementEventCallback measurement, SleepCallback sleep) {
        fEventCallbacks = std::move(events);
        fLocationEventCallback = std::move(location);
        fMeasurementEventCallback = std::move(measurement);
        fSleepCallback = std::move(sleep);
    }
    void start(const DeviceOperatingContext_t& context) override {
        calls.push_back("start");
        // Overwritten at each start, so after a restart a test reads the context the device was
        // restarted with.
        lastContext = context;
    }
    void stop() override { calls.push_back("stop"); }
    void shutdown() override { calls.push_back("shutdown"); }
    void engage() override { calls.push_back("engage"); }
    void disengage() override { calls.push_back("disengage"); }
    // Ignores both contexts and leaves no entry in the record; the test decides the answer. With
    // the default of false, a mode change during a session leaves the device running.
    bool isRestartRequired(const DeviceOperatingContext_t&, const DeviceOperatingContext_t&) override {
        return restartRequired;
    }
    void enableLocationServices() override { calls.push_back("enableLocationServices"); }
    void disableLocationServices() override { calls.push_back("disableLocationServices"); }
    void injectTBF(const QJGnssTBFCommand& command) override {
        calls.push_back(command.enable ? "tbf:1" : "tbf:0");
    }
    void sendAllowGnssDwellDutyCycling(bool allowed) override {
        calls.push_back(allowed ? "allowDwellDutyCycling" : "forbidDwellDutyCycling");
    }
    void injectAssistancePedometerSpeed(const QJGNSSPedometerAssistanceCommand&) override {
        calls.push_back("pedometerSpeed");
    }
    void
    injectAssistancePedometerSpeedConstraint(const QJGNSSPedometerConstraintAssistanceCommand&) override {
        calls.push_back("pedometerConstraint");
    }
    void injectAssistanceSignalEnv(QJSignalEnvironmentProvider_Type::SignalEnvironmentType type) override {
        // The number becomes part of the entry, so a test looks for "signalEnvironment:3" and not
        // for the bare name.
        calls.push_back("signalEnvironment:" + std::to_string(int(type)));
    }
    void injectTimeAssistance(PVAbsoluteTime time, PVTimeInterval uncertainty) override {
        calls.push_back("injectTime");
        // Grows in step with the "injectTime" entries: the second pair belongs to the second
        // injection.
        timeAssistance.emplace_back(time, uncertainty);
    }
    void injectAssistanceMotion(QJMotionActivity activity) override {
        calls.push_back("motion:" + std::to_string(int(activity.type)));
    }
    void injectPositionAssistance(const QJGnssPositionAssistanceData& assistance) override {
        calls.push_back("injectPosition");
        positions.push_back(assistance);
    }
    void startEmergencyPreemptiveSession(const DeviceOperatingContext_t&) override {
        calls.push_back("startPreemptive");
    }
    void stopEmergencyPreemptiveSession() override { calls.push_back("stopPreemptive"); }
    FileInfo getSimulatorAssistanceFileInfo() const override {
        // An empty path answers "no file". A test that wants one has to set the path inside its
        // device factory, because the controller asks while it is being built.
        if (simulatorFile.empty())
            return nullptr;
        return std::make_unique<QJGnssAssistanceFileGeneric>("", simulatorFile);
    }
    // Accepts the file and drops the callback, so completion is never reported to the controller.
    bool injectAssistanceFile(std::string path, AssistanceFileCallback) override {
        calls.push_back("injectAssistanceFile:" + path);
        return true;
    }

    // The four methods from here call the controller's handlers directly on the calling thread,
    // which is why tests use them inside onSilo.
    void raise(QJGnssDeviceEvent event) { notifyClient(event); }
    void deliver(std::vector<GNSS::PerEpochData> epochs) { fLocationEventCallback(std::move(epochs)); }
    void deliverMeasurements(gnss::MeasurementData data) { fMeasurementEventCallback(std::move(data)); }
    void sleep() { fSleepCallback(nullptr); }
    size_t count(const std::string& what) const {
        // Whole strings are compared: "motion:2" does not count "motion:0", and "motion" alone
        // counts nothing.
        return size_t(std::count(calls.begin(), calls.end(), what));
    }

    std::vector<std::string> calls;
    std::vector<std::pair<double, double>> timeAssistance;
    std::vector<QJGnssPositionAssistanceData> positions;
    DeviceOperatingContext_t lastContext;
    bool restartRequired = false;
    std::string simulatorFile;
};

// A valid fix as the device hands it over.
inline GNSS::PerEpochData epoch(double lat = 37.3346, double lon = -122.009, double hunc = 5) {
    // With these values the altitude above the geoid is 40 - 32.5 = 7.5 m. Tests change single
    // fields and rely on the rest staying as they are.
    GNSS::PerEpochData e;
    e.posValid = true;
    e.lat = lat;
    e.lon = lon;
    e.hunc = hunc;
    e.vunc = 8;
    e.altitude = 40;
    e.undulation = 32.5;
    e.speedValid = true;
    e.speed = 1.3;
    e.speedUnc = 0.3;
    e.courseValid = true;
    e.course = 10;
    e.courseUnc = 8;
    e.reliability = 4;
    // The clocks are read when the fix is built, not when it is delivered, so a test that wants
    // time between two fixes advances the clock before building the second.
    e.time.pvTime = PVAbsoluteTimeGetCurrent();
    e.time.machContinuousTime = QJCommonGetMachContinuousTimeSeconds();
    e.time.machTime = QJCommonGetMachAbsoluteTimeSeconds();
    e.pvTimeGps = e.time.pvTime;
    return e;
}

class GnssTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("test.gnss.provider");
    // Built from the silo above, so the declaration order matters: members are initialised from
    // top to bottom and destroyed in reverse.
    std::shared_ptr<QJIntersiloUniverse> universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    // Not owned. It points into the device of the latest controller and dangles once that
    // controller is destroyed, until the next one builds its device.
    DeviceDouble* device = nullptr;
    // The emergency-metrics callback the controller handed its device.
    QJGnssDeviceFacade::EmergencyMTXCallback emergencyMetrics;

    void SetUp() override {
        QJPlatformInfo::resetCachesForTesting(kGnssWatch);
        QJCommonSetLocationServicesForced(true);
        // Has to be in place before a controller is built. The lambda holds the fixture's address,
        // so TearDown takes it out again before the fixture dies.
        QJGnssController::setDeviceFactoryForTesting(
            [this](
                PVDispatchQueueRef,
                std::map<QJGnssDeviceFacade::QJGnssDeviceEvent, QJGnssDeviceFacade::EventCallback>&& events,
                QJGnssDeviceFacade::LocationEventCallback location,
                QJGnssDeviceFacade::MeasurementEventCallback measurement,
                QJGnssDeviceFacade::SleepCallback sleep, QJGnssDeviceFacade::WattloggingCallback,
                QJGnssDeviceFacade::EmergencyMTXCallback emergency, bool, bool) {
                auto d = std::make_unique<DeviceDouble>(std::move(events), std::move(location),
                                                        std::move(measurement), std::move(sleep));
                // Taken before the return moves the ownership to the caller.
                device = d.get();
                emergencyMetrics = std::move(emergency);
                return d;
            });
    }
    void TearDown() override {
        // Work still queued may reach the fixture, so it runs out before anything is undone.
        pvtest::drain();
        QJGnssController::setDeviceFactoryForTesting(nullptr);
        // The settings object is shared by the tests of the process, so a key left behind would
        // shape the next test's controller. A test that sets a key outside this list removes it
        // itself.
        for (const char* key : {"GpsSimulatorTestMode", "GpsConformanceTestMode", "GpsLowPowerEnable",
                                "GpsEnableSpeedMedianFilter", "GpsNmeaPipeName", "GpsNmeaPipeEnabled",
                                "GpsSupportMTXInSimulatorMode", "GpsSupportGnssMTXInTestMode"})
            QJDaemonSettings::instance()->remove(key);
        QJCommonSetLocationServicesForced(false);
        QJPlatformInfo::resetCachesForTesting();
    }
    template <class F> void onSilo(F&& f) {
        // The sync returns after f has run; the drain then lets the work that f queued finish
        // before the caller looks at the results.
        silo->sync([&] { f(); });
        pvtest::drain();
    }
    void advance(double seconds) {
        clock.advance(seconds);
        pvtest::drain();
    }
};

} // namespace gnsstest
