// The newer QMI GPS controller over doubles of the two QMI managers, on its own silo with the virtual
// clock: settings, the operating mode chosen from the registrations, sleep and wake masks, notification
// routing, and time transfer (pulses to the platform time service, fixes re-stamped from the offset).
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerMerlin.h"

#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Core/FileDownload/QJFileUpdate.h"
#include "Daemon/Core/FileDownload/QJFileUpdateLinks.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/Tests/AssistanceFileRules.h"
#include "Daemon/Positioning/GPS/AssistanceLog/Tests/AssistanceLogTestSupport.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistant.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsAltitudeFilter.h"
#include "Daemon/Positioning/GPS/Baseband/QJImdHelper.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/KestrelEndToEndSupport.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/KestrelPipelineRules.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/MerlinAidingRules.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/QmiManagerDoubles.h"
#include "Daemon/Positioning/GPS/CPI/QJGpsCpiHandler.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceTypes.h"
#include "Daemon/Positioning/GPS/ScheduledDwell/QJScheduledDwellController.h"
#include "Daemon/Shared/Context/QJMotionState.h"
#include "Daemon/Shared/Context/Tests/QJMotionStateTestService.h"
#include "Daemon/Shared/LocationProvider/Tests/QJRecordingProvider.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifier.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Platform/Time/PVTime.h"
#include "Platform/TimeService/PVTimeService.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslPressureRotation.h"
#include "Shared/Motion/Msl/Logger/Testing/JXMslLoggerCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_gps_controller_merlin_tests {

using namespace QJQmiClientManager_Type;
using qmitest::has;
using qmitest::Journal;
using qmitest::PdsAnswers;
using qmitest::PdsDouble;

namespace {

// Stands in for the controller in these tests. The using-declarations open protected members so
// that a test can set up a state or read a result directly, and each override first records its
// call and then, by a switch or in all cases, hands it to the real method. Tests touch these
// members inside the silo, or after a drain has left the silo idle.
class TestMerlin : public QJGpsControllerMerlin {
public:
    using QJGpsControllerMerlin::fBadVehicleSpeed;
    using QJGpsControllerMerlin::fControlPlane;
    using QJGpsControllerMerlin::fCpiHandler;
    using QJGpsControllerMerlin::fCurrentGpsLocation;
    using QJGpsControllerMerlin::fDpoEngaged;
    using QJGpsControllerMerlin::fEmergencySettings;
    using QJGpsControllerMerlin::fForceMounted;
    using QJGpsControllerMerlin::fImaginaryFix;
    using QJGpsControllerMerlin::fInCellularEmergency;
    using QJGpsControllerMerlin::fIsAirborne;
    using QJGpsControllerMerlin::fLastAssistanceLocation;
    using QJGpsControllerMerlin::fLastCellLocation;
    using QJGpsControllerMerlin::fLastLocation;
    using QJGpsControllerMerlin::fLastLocationPrivate;
    using QJGpsControllerMerlin::fLocationState;
    using QJGpsControllerMerlin::fMotionActivity;
    using QJGpsControllerMerlin::fMotionAiding;
    using QJGpsControllerMerlin::fNetworkRequestState;
    using QJGpsControllerMerlin::fPressureWindow;
    using QJGpsControllerMerlin::fPreviousGpsLocation;
    using QJGpsControllerMerlin::fRegisteredForMotionStates;
    using QJGpsControllerMerlin::fRtiFileUpdate;
    using QJGpsControllerMerlin::fSignalQualityMonitor;
    using QJGpsControllerMerlin::fSpeedFilterEnabled;
    using QJGpsControllerMerlin::fSpeedStats10;
    using QJGpsControllerMerlin::fSpeedStats20;
    using QJGpsControllerMerlin::fSuplHelper;
    using QJGpsControllerMerlin::fSupportsTimeTransfer;
    using QJGpsControllerMerlin::fXtraHeaderGpsNs;
    using QJGpsControllerMerlin::injectAssistancePedometerSpeed;
    using QJGpsControllerMerlin::injectAssistancePedometerSpeedConstraint;
    using QJGpsControllerMerlin::injectAssistanceScheduledDwell;
    using QJGpsControllerMerlin::isStepping;
    using QJGpsControllerMerlin::QJGpsControllerMerlin;
    using QJGpsControllerMerlin::recordDemAltitude;
    using QJGpsControllerMerlin::updateJammingStatus;
    // The terrain model's answer for every fix (none while demAnswer is negative; the controller's own
    // model answers with modelAnswers).
    double demAnswer = -1;
    // Takes precedence over demAnswer: while it is set the base class answers, whatever demAnswer
    // holds.
    bool modelAnswers = false;
    // Stands where the controller asks for the terrain under a fix. It answers true and fills all
    // three outputs, or returns false and leaves them as they were, so a caller may read them on
    // true alone.
    bool demAltitude(QJDigitalElevationModel::Fix& fix, QJDigitalElevationModel::ReliabilityIndication& r,
                     double& undulation) override {
        if (modelAnswers)
            return QJGpsControllerMerlin::demAltitude(fix, r, undulation);
        // Zero counts as an answer here; a negative value means that there is no terrain.
        if (demAnswer < 0)
            return false;
        // The ground altitude, its uncertainty and the reliability are fixed, and demAnswer alone
        // varies, handed out as the undulation. With demAnswer at 30 the controller ends up with
        // 30 as its terrain altitude, which is what the terrain test reads back through
        // getDemAltitude.
        fix.groundAltitude = 40;
        fix.groundAltitudeUncertainty = 3;
        r = QJDigitalElevationModel::kReliabilityHigh;
        undulation = demAnswer;
        return true;
    }
    // The vehicle sets the controller decided to send, in order. A set refused by the controller's
    // own checks never gets here, so an empty vector proves a refusal.
    std::vector<VehicleData> sent;
    // Set to hand the sets on to the manager as the controller does.
    bool forwardVehicleData = false;
    void sendInjectVehicleData(const VehicleData& data) override {
        // Recorded before the forwarding switch is looked at, so a set appears here even when the
        // manager is not given it.
        sent.push_back(data);
        if (forwardVehicleData)
            QJGpsControllerMerlin::sendInjectVehicleData(data);
    }
    // Holds a copy of each emergency report at the moment it is submitted. A report still being
    // built is not here; for an accepted session it is read through emergencySessionReport
    // instead.
    std::vector<Emergency::QJEmergencySessionReport> reports;
    void submitUpdatedEmergencyMetric(Emergency::QJEmergencySessionReport report) override {
        // The copy is taken before the base class runs, so it shows the report as the controller
        // handed it in, whatever the base method goes on to do.
        reports.push_back(report);
        QJGpsControllerMerlin::submitUpdatedEmergencyMetric(report);
    }
    // The paths the controller asked to have injected, recorded whether or not the file was then
    // read. Tests clear it before the step they look at.
    std::vector<std::string> rtiPushed;
    // Set to read the file with the controller's own injector, as the daemon does.
    bool realRtiInjector = false;
    // By default this reports success without opening the file, which lets tests write a few plain
    // bytes as the integrity file and look at the push alone. With realRtiInjector set the
    // contents matter and the file must carry a valid signature.
    bool injectRtiDataFromFile(const std::string& path, uint32_t maxBytes) override {
        rtiPushed.push_back(path);
        return realRtiInjector ? QJGpsControllerMerlin::injectRtiDataFromFile(path, maxBytes) : true;
    }
    // The activities the Wi-Fi and cell providers' locations arrived in.
    std::vector<std::string> providerActivities;
    // The trace activity is read on entry, before the base handler runs, so what is recorded is
    // the activity the location was delivered in and not one the handler may open itself.
    void onWifiLocationProviderNotification(const QJDaemonLocation& location) override {
        providerActivities.push_back(PVTraceActivity::current());
        QJGpsControllerMerlin::onWifiLocationProviderNotification(location);
    }
    void onCellLocationProviderNotification(const QJDaemonLocation& location) override {
        providerActivities.push_back(PVTraceActivity::current());
        QJGpsControllerMerlin::onCellLocationProviderNotification(location);
    }
};

// What the fixture's two clients were told. The callback runs on the controller's silo while the
// checks run on the test's thread, hence the mutex; a test drains first and then takes the lock to
// read.
struct Heard {
    std::mutex mutex;
    // Both clients share one record, so this counts deliveries and not distinct fixes: with two
    // clients registered for locations, one published fix would add two.
    int fixes = 0;
    std::vector<bool> active;
    std::vector<int> quality;
    std::vector<bool> userPlane;
    std::vector<std::string> xtra;
};

// The callback given to both clients. The lists keep the order of arrival, which several tests
// compare exactly, and a notification of another kind is dropped without a trace.
void onHeard(int, const QJLocationProvider_Type::Notification& n,
             const QJLocationProvider_Type::NotificationData& data, void* context) {
    // The context is the pointer passed when the client was made; the record must outlive the
    // clients, which it does as a member of the fixture.
    auto* heard = static_cast<Heard*>(context);
    std::lock_guard<std::mutex> lock(heard->mutex);
    if (n == QJLocationProvider_Type::kNotificationLocation)
        ++heard->fixes;
    else if (n == QJLocationProvider_Type::kNotificationActive)
        heard->active.push_back(data.technologyStatus.active);
    else if (n == QJLocationProvider_Type::kNotificationSignalQuality)
        heard->quality.push_back(int(data.signalQuality));
    else if (n == QJLocationProvider_Type::kNotificationUserPlaneRequest)
        heard->userPlane.push_back(data.active);
    else if (n == QJLocationProvider_Type::kNotificationXtraFileAvailable)
        heard->xtra.push_back(data.xtraFileAvailable.where);
}

// The settings removed after each test, since the settings object outlives the fixture. A test
// that sets a key not listed here has to remove it itself, or the next test's controller is
// constructed with it.
const char* const kSettings[] = {"GPSTTNumPulses",
                                 "GPSTTRepeatInterval",
                                 "GpsUseXpi",
                                 "StepCountEnable",
                                 "GPSOdometryType",
                                 "GpsGlcdInterval",
                                 "GpsUseHighRateInertialAiding",
                                 "GpsForceSuplSupportIgnoringHw",
                                 "GpsFakeHardwareType"};

// 2035-01-01 UTC: after the build (fixes and pulses dated before the build are refused).
constexpr double kNow = 2051222400.0 - kPVAbsoluteTimeIntervalSince1970;
// Used both in the fixes and in the pulses, so that GPS and UTC times built here agree. A pulse
// that differed from the fixes by this amount would shift restamped fixes by 18 s.
constexpr int kLeap = 18;

// The same instant as kNow, in milliseconds since 1970. A fix built from it is dated at the
// virtual present as long as the clock has not been advanced; a test that advances the clock adds
// the elapsed milliseconds.
constexpr uint64_t kUtcNowMs = 2051222400000ULL;

// A complete, healthy engine fix for the given UTC time in milliseconds. Tests change one or two
// fields of it, so that a refusal or a changed result can be put down to those fields.
FixInfo_t goodFix(uint64_t utcMs) {
    FixInfo_t fix;
    // Status 0 is a response with a position. The prior-fix test sets 1 instead, which leaves the
    // controller's current location empty.
    fix.fSessionStatus = 0;
    // Sets the low 23 bits, marking the fields as present. The speed test clears the whole mask to
    // get a fix whose speed is not to be used.
    fix.fValidityMask = 0x7FFFFF;
    fix.fFixSource = 0x1;
    fix.fUtcTime = utcMs;
    fix.fLeapSeconds = kLeap;
    fix.fLatitude = 37.0;
    fix.fLongitude = -122.0;
    // The two altitudes differ on purpose: the engine's own undulation is 20 - 50 = -30 m. The
    // terrain test tells by this figure whether the engine's value or the terrain model's 30 m was
    // used.
    fix.fAltitudeWgs84 = 20;
    fix.fAltitudeSeaLevel = 50;
    fix.fHorizontalSpeedUncertainty = 0.5;
    fix.fHeading = 90;
    fix.fHeadingUncertainty[0] = 0.1f;
    // This and the vertical uncertainty of 8 are the figures that the SUPL test expects back as
    // the accuracies of the emergency report.
    fix.fHorizontalUncertainty = 7;
    fix.fSemiMajor = 10;
    fix.fSemiMinor = 10;
    fix.fVerticalUncertainty = 8;
    fix.fHorizontalConfidence = 95;
    fix.fHdop = 1.2f;
    fix.fVdop = 1.5f;
    return fix;
}

// A pulse taken at the present: GPS time of the virtual clock's absolute time, ticks around now.
TimeTransfer pulseNow(int source = 1, float uncMs = 0.1f, double latency = 0.0005) {
    // Builds a pulse in the form the manager delivers: the engine's GPS time on one side, the
    // processor's ticks before and after on the other. The clock is read when the function is
    // called, so a pulse kept while the clock advances becomes an old one.
    TimeTransfer pulse;
    // The engine speaks GPS time, which runs ahead of UTC by the leap seconds, so both the epoch
    // offset and kLeap are added to the absolute time. Leaving kLeap out would put the pulse 18 s
    // before the fixes.
    const double gps = PVAbsoluteTimeGetCurrent() + 662342400.0 + kLeap;
    // The conversion to an integer drops the fraction, which gives the whole weeks; the rest goes
    // into milliseconds of the week. At kNow the sum is 1735257618 s: week 2869, which starts at
    // 1735171200, and 86418000 ms.
    pulse.bbPulseTime.gpsWeek = uint16_t(gps / 604800.0);
    // Rounded and not cut, because the subtraction of two large doubles may come out a hair below
    // the whole millisecond.
    pulse.bbPulseTime.gpsMs = uint32_t(std::llround((gps - pulse.bbPulseTime.gpsWeek * 604800.0) * 1000.0));
    pulse.bbPulseTime.timeUncMs = uncMs;
    pulse.bbPulseTime.timeSource = int8_t(source);
    pulse.bbPulseTime.leapSeconds = kLeap;
    // One reading serves for both tick values, so their distance is exactly the latency asked for.
    const uint64_t now = PVMachAbsoluteTime();
    pulse.apPulseTime.absoluteTimeBefore = now;
    // The ticks are nanoseconds here: a latency of 0.0005 s is 500000 ticks. The controller works
    // with the mean of the two, so half the latency shows up in the offset it keeps.
    pulse.apPulseTime.absoluteTimeAfter = now + uint64_t(std::llround(latency * 1e9));
    return pulse;
}

// The fixture of nearly all tests here: one controller on a silo of its own, the QMI managers
// replaced by doubles that write their calls to the Journal, and a virtual clock. SetUp makes no
// controller, since settings, hardware and answers are read during construction; a test arranges
// those first and then calls make.
class MerlinTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    // Declared ahead of the silo, the vendor and the universe, so the virtual clock is in force
    // before they are constructed and time moves only when a test advances it.
    pvtest::VirtualClockScope clock{kNow};
    // Captures from the debug level up, because many checks look for debug lines. Lines pile up
    // until a test clears them, so a check for a line that could have been logged earlier needs a
    // clear first.
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("test.merlin");
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::shared_ptr<TestMerlin> controller;
    // Both clients refer to the controller and have to be released before it; destroy does so.
    std::unique_ptr<QJLocationProvider_Type::Client> first, second;
    Heard heard;

    // Puts the state shared by the whole process into a known condition: platform answers,
    // location services, service doubles, scripted manager answers and time service. Nothing here
    // may depend on a controller, as none exists yet.
    void SetUp() override {
        // Hardware 20 has neither time transfer nor SUPL. Tests that need another engine reset the
        // caches again with their number, before make.
        QJPlatformInfo::resetCachesForTesting(20);
        QJCommonSetLocationServicesForced(true);
        qmitest::registerDoubles();
        // The manager double answers from this shared object; a fresh one drops what an earlier
        // test scripted.
        PdsAnswers::shared() = PdsAnswers{};
        pvsim::TimeService::reset();
        // A predicted-orbit or integrity download a test sets off goes nowhere at once: the default
        // host's name would wait for the resolver.
        QJDaemonSettings::instance()->set("GpsAssistanceHost", std::string("https://127.0.0.1:1"));
        // Empties the journal, so that the first take of a test begins with its own calls.
        Journal::shared().take();
    }
    // Undoes SetUp in the opposite direction: the controller goes first, while its services still
    // run, and the process-wide state is put back last. It also runs after a failed assertion,
    // which is why the clean-up sits here and not at the end of the tests.
    void TearDown() override {
        // Does nothing when the test has already released its controller.
        destroy();
        // The services are retired after the controller is gone, so a shutting-down controller can
        // still reach them; the drain lets their last work finish before the shared state below is
        // reset.
        vendor->retireAllServices();
        pvtest::drain();
        for (const char* key : kSettings)
            QJDaemonSettings::instance()->remove(key);
        QJDaemonSettings::instance()->remove("GpsAssistanceHost");
        QJCommonSetLocationServicesForced(false);
        QJPlatformInfo::resetCachesForTesting();
        // The double's instance is dropped on the silo it works on, so the release cannot run
        // alongside one of its calls.
        PdsDouble::getSilo()->sync([] { PdsDouble::current().reset(); });
        PdsAnswers::shared() = PdsAnswers{};
        pvsim::TimeService::reset();
        Journal::shared().take();
    }
    // Constructs and starts the controller on its silo and gives it two clients, then drains. A
    // test that wants a second controller calls destroy first; the old clients would otherwise
    // still refer to the old controller.
    void make() {
        onSilo([&] {
            controller = std::make_shared<TestMerlin>(universe);
            // Switched off after construction so that the speeds a test feeds in are not filtered
            // on their way to the checks.
            controller->fSpeedFilterEnabled = false;
            // Set by hand because hardware 20 does not support it. The constructor has run by then
            // and has not registered for the manager's pulses, so tests made this way hand pulses
            // straight to the handler through pulse().
            controller->fSupportsTimeTransfer = true;
            controller->start();
            // Clients are made once the controller has started, and are registered for nothing
            // yet; a session begins with the first registerWithMode.
            first =
                std::make_unique<QJLocationProvider_Type::Client>(*controller, universe, &onHeard, &heard);
            second =
                std::make_unique<QJLocationProvider_Type::Client>(*controller, universe, &onHeard, &heard);
        });
    }
    // A device that answers for time transfer: the controller registers for the engine's pulses itself.
    void makeWithTimeTransferHardware() {
        // Unlike setting fSupportsTimeTransfer afterwards, the device's own answer is in place
        // before construction, so the controller registers for the pulses and they can be posted
        // through the manager double.
        pvtest::writeDeviceProfile(
            root, PVDictionary::create(
                      {{"Answers", PVDictionary::create({{"gps-time-transfer", PVBoolean::trueValue()}})}}));
        // The platform answers are cached; without this reset the profile just written would go
        // unnoticed and the assertion below would fail.
        QJPlatformInfo::resetCachesForTesting(20);
        ASSERT_TRUE(QJPlatformInfo::supportsGpsTimeTransfer());
        make();
    }
    // The counterpart of make. It may be called at any point and more than once, since a missing
    // controller is simply passed over; tests that loop over settings call it between rounds and
    // TearDown calls it again.
    void destroy() {
        if (!controller)
            return;
        onSilo([&] {
            // The order matters: the clients refer to the controller, and shutdown must run while
            // the object still exists, on the silo that owns its timers and services.
            first.reset();
            second.reset();
            controller->shutdown();
            controller.reset();
        });
    }
    // Runs the work on the controller's silo and waits for it, then drains so that whatever the
    // work posted, to the manager double included, has happened too. On return the journal and the
    // records can be read from the test's thread. Work that needs the controller's lock takes it
    // inside the lambda, so it is free again before the drain.
    template <class F> void onSilo(F&& f) {
        silo->sync([&] { f(); });
        pvtest::drain();
    }
    // Registers for locations in the given mode. Because of the drain, the session start has
    // reached the manager double on return and the journal shows its calls.
    void registerWithMode(QJLocationProvider_Type::Client& client, int mode) {
        QJLocationProvider_Type::RegInfo info;
        info.operatingMode = mode;
        onSilo([&] { client.registerWithInfo(QJLocationProvider_Type::kNotificationLocation, info); });
    }
    // Ends only the location registration. When the last client of a mode-0 session leaves, the
    // session debounces first; a test that needs it stopped either advances the clock or calls
    // stopLocationImmediately.
    void unregister(QJLocationProvider_Type::Client& client) {
        onSilo([&] { client.unregisterForNotification(QJLocationProvider_Type::kNotificationLocation); });
    }
    // Hands a pulse directly to the controller's handler. The handler is called with the
    // controller's lock held, so this helper takes it; posting kNotificationTimeTransfer instead
    // goes by way of the manager double and needs time-transfer hardware.
    void pulse(const TimeTransfer& p) {
        onSilo([&] {
            MutexLock lock(controller->mutex());
            controller->handleQmiTimeTransfer(p);
        });
    }
    // Moves the virtual clock and then lets the work of the timers that came due finish. No real
    // time passes.
    void advance(double seconds) {
        clock.advance(seconds);
        pvtest::drain();
    }
    // Counts whole calls: an entry that merely begins with the text does not count. Tests that
    // care for the call name alone use count_if with a prefix.
    static size_t countOf(const std::vector<std::string>& calls, const std::string& call) {
        return size_t(std::count(calls.begin(), calls.end(), call));
    }
    // The place of the first equal entry, or -1 when there is none. As -1 is less than any place
    // found, a check that one call precedes another passes on an absent call; such tests first
    // assert that the earlier call is there.
    static ptrdiff_t indexOf(const std::vector<std::string>& calls, const std::string& call) {
        auto it = std::find(calls.begin(), calls.end(), call);
        return it == calls.end() ? -1 : it - calls.begin();
    }
};

// --- set-up -------------------------------------------------------------------------------------------

TEST_F(MerlinTest, SettingsTakeTheirRules) {
    using O = QJGpsControllerMerlin::OdometryType;
    // One row is one setting with one value, tried on a controller of its own. A text of null
    // means the integer is written. The rows with odd values show the fallbacks: a repeat interval
    // of 0 becomes 420 s, an interval of -3 becomes 30, and an unknown odometry name leaves
    // sub-sampling.
    struct Case {
        const char* key;
        const char* text; // string settings
        int value;
        // The line expected in the log during construction, or null where the value alone is
        // checked.
        const char* line;
        bool (*check)(const TestMerlin&);
    } cases[] = {
        {"GPSTTRepeatInterval", nullptr, 0, "GPSTTRepeatInterval,420.0",
         [](const TestMerlin& m) { return m.timeTransferRepeatInterval() == 420.0; }},
        {"GPSTTRepeatInterval", nullptr, 60, "GPSTTRepeatInterval,60.0",
         [](const TestMerlin& m) { return m.timeTransferRepeatInterval() == 60.0; }},
        {"GPSTTNumPulses", nullptr, 0, "GPSTTNumPulses,0",
         [](const TestMerlin& m) { return m.timeTransferNumPulses() == 0; }},
        // No value turns the pedestrian motion path off; a 1 says it is on.
        {"GpsUseXpi", nullptr, 0, nullptr, [](const TestMerlin& m) { return m.pedestrianXpiEnabled(); }},
        {"GpsUseXpi", nullptr, 1, "Enabling pedestrian XPI functionality.",
         [](const TestMerlin& m) { return m.pedestrianXpiEnabled(); }},
        // The switch alone: whether the step-count service is there is asked when a session starts.
        {"StepCountEnable", nullptr, 1, "StepCountEnable,1",
         [](const TestMerlin& m) { return m.stepCountEnabled(); }},
        {"StepCountEnable", nullptr, 2, "StepCountEnable,0",
         [](const TestMerlin& m) { return !m.stepCountEnabled(); }},
        {"GpsGlcdInterval", nullptr, -3, "GLCD,GpsGlcdInterval,30", [](const TestMerlin&) { return true; }},
        {"GPSOdometryType", "Smoother", 0, "GPSOdometryType: Smoother",
         [](const TestMerlin& m) { return m.odometryType() == O::kSmoother; }},
        {"GPSOdometryType", "Bogus", 0, "Invalid type for GPSOdometryType",
         [](const TestMerlin& m) { return m.odometryType() == O::kSubSample; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + (c.text ? c.text : std::to_string(c.value)));
        if (c.text)
            QJDaemonSettings::instance()->set(c.key, std::string(c.text));
        else
            QJDaemonSettings::instance()->set(c.key, c.value);
        // Cleared before construction, so a line left by the previous row's controller cannot
        // satisfy this row.
        log.clear();
        make();
        EXPECT_TRUE(c.check(*controller));
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
        // The controller is released before the key is removed; the next row then starts from the
        // defaults and constructs anew, which is when settings are read.
        destroy();
        QJDaemonSettings::instance()->remove(c.key);
    }
}

TEST_F(MerlinTest, StepCountAidingAsksForTheServiceAtEachSessionStart) {
    // The answer about the service is asked at the start of a session and not kept from
    // construction. The test shows it by changing the device's answer while one controller lives
    // on.
    make(); // no step-count service on this device yet
    registerWithMode(*first, 0);
    EXPECT_FALSE(controller->hasStepCountClient());
    EXPECT_TRUE(log.contains("Enable Step Count in GPS,1,hasStepCountSupport,0"));
    // Leaving by unregistering alone would let the session debounce, and the next registration
    // would not be a fresh start. The immediate stop makes sure that the second session begins
    // from the stopped state.
    onSilo([&] { controller->stopLocationImmediately(); });
    unregister(*first);

    // The service came after the controller: the next session takes it.
    pvtest::writeDeviceProfile(
        root, PVDictionary::create({{"Answers", PVDictionary::create({{"ExtraMotionCapabilities",
                                                                       PVNumber::createSInt64(1 << 20)}})}}));
    // Needed for the new profile to be seen: the earlier answer, no step-count support, is cached.
    QJPlatformInfo::resetCachesForTesting(20);
    registerWithMode(*first, 0);
    EXPECT_TRUE(controller->hasStepCountClient());
    onSilo([&] { controller->stopLocationImmediately(); });
    // The client lasts as long as the session; the stop gives it up, and the next start would ask
    // again.
    EXPECT_FALSE(controller->hasStepCountClient());
}

TEST_F(MerlinTest, ConstructionSendsEnhancedNavigationAndRegistersTheExtraNotifications) {
    // The setting must be there before make, since the enhanced-navigation call is sent on the way
    // up. The value 0 turns into NO.
    QJDaemonSettings::instance()->set("GpsUseHighRateInertialAiding", 0);
    make();
    auto calls = Journal::shared().take();
    EXPECT_TRUE(has(calls, "pds.setUseEnhancedNavConfig:NO"));
    // Registrations are checked by number, as the double writes them down. The list below holds
    // the ones that depend on the platform, so the two loops together show what a device of this
    // kind hears and does not hear.
    for (int n : {19, 26, 15, 30, 16, 29, 31})
        EXPECT_TRUE(has(calls, "register:" + std::to_string(n))) << n;
    // Time transfer and SUPL are decided by the platform (hardware 20 has neither).
    for (int n : {27, 24, 25, 28})
        EXPECT_FALSE(has(calls, "register:" + std::to_string(n))) << n;
    EXPECT_TRUE(log.contains("Fire up GpsControllerMerlin."));
    EXPECT_EQ(controller->wakeEventReportMask(), QJGpsControllerMerlin::kWakeEventReportMask);
    // Without SUPL nothing may wake the processor, so the mask sent on sleep is empty. With SUPL,
    // further down, the sleep mask consists of exactly the SUPL bits and the wake mask gains the
    // same bits.
    EXPECT_EQ(controller->sleepEventReportMask(), 0u);
    // Support for SUPL is settled during construction, so the second half needs a new controller.
    destroy();

    // Where SUPL is supported the SUPL requests and ends are heard and their event bits asked for.
    QJDaemonSettings::instance()->set("GpsForceSuplSupportIgnoringHw", true);
    // The journal was emptied by the first take, but the calls of the shutdown in between are in
    // the next take as well; the checks therefore look for registrations that the first controller
    // was shown not to make.
    make();
    calls = Journal::shared().take();
    for (int n : {24, 25, 28})
        EXPECT_TRUE(has(calls, "register:" + std::to_string(n))) << n;
    EXPECT_EQ(controller->wakeEventReportMask(),
              QJGpsControllerMerlin::kWakeEventReportMask | QJGpsControllerMerlin::kSuplEventReportBits);
    EXPECT_EQ(controller->sleepEventReportMask(), QJGpsControllerMerlin::kSuplEventReportBits);
    destroy();
    QJDaemonSettings::instance()->remove("GpsForceSuplSupportIgnoringHw");
}

// Construction in its steps: the settings, the odometry and the interference helper's action come before
// the GPS assistant client and the SUPL helper's set-up, which come last.
TEST_F(MerlinTest, ConstructionSetsUpSuplLast) {
    QJDaemonSettings::instance()->set("GpsForceSuplSupportIgnoringHw", true);
    make();
    const auto lines = log.lines();
    // The place of the first line that contains the text, or -1.
    const auto at = [&](const std::string& text) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos)
                return ptrdiff_t(i);
        return ptrdiff_t(-1);
    };
    const ptrdiff_t fireUp = at("Fire up GpsControllerMerlin."), settings = at("DEM,DemEnable,"),
                    odometry = at("GPSOdometryType: SubSample"), imd = at("IMD: setupImdHelper"),
                    supl = at("event,kEventDisable");
    // Asserting the first place is enough: each further comparison demands a place greater than
    // the one before, so a line that was never logged, at -1, fails its own comparison.
    ASSERT_GE(fireUp, 0);
    EXPECT_LT(fireUp, settings);
    EXPECT_LT(settings, odometry);
    EXPECT_LT(odometry, imd);
    EXPECT_LT(imd, supl);
    destroy();
    QJDaemonSettings::instance()->remove("GpsForceSuplSupportIgnoringHw");
}

// --- operating mode and sessions ------------------------------------------------------------------------

TEST_F(MerlinTest, TheOperatingModeFollowsTheRegistrations) {
    // Walks one session through its life: started in mode 0, joined in mode 10, debounced when the
    // mode-0 client leaves, restarted for the client that remains, and stopped. The mode in force
    // is the lowest one registered.
    make();
    registerWithMode(*first, 0);
    auto calls = Journal::shared().take();
    EXPECT_EQ(controller->fLocationState, QJGpsController::kRunning);
    EXPECT_TRUE(has(calls, "pds.allowApBbTimeSync:YES"));
    // Counted and not merely looked for, since a start sent twice would also contain the call.
    EXPECT_EQ(countOf(calls, "pds.startTrackingSession:255:1:400:0"), 1u);
    EXPECT_EQ(controller->operatingMode(), 0);

    // A second client in mode 10: the minimum stays 0, the session is not restarted.
    registerWithMode(*second, 10);
    calls = Journal::shared().take();
    EXPECT_FALSE(has(calls, "pds.startTrackingSession:255:1:400:0"));
    EXPECT_TRUE(has(calls, "pds.sendSetTimeTransferConfig:1")); // a mode-10 registration enables pulses

    // The mode-0 client leaves: the session debounces (pulses on), then restarts in mode 10.
    unregister(*first);
    // With the mode-0 client gone the engine is not stopped at once. The session first debounces,
    // and pulses are switched on for that time.
    calls = Journal::shared().take();
    EXPECT_EQ(controller->fLocationState, QJGpsController::kDebouncing);
    EXPECT_TRUE(has(calls, "pds.sendSetTimeTransferConfig:1"));
    // Seven virtual seconds outlast the debounce. The controller then finds the mode-10 client
    // still registered and starts the session again for it.
    advance(7);
    calls = Journal::shared().take();
    EXPECT_EQ(controller->operatingMode(), 10);
    // In mode 10 the coarse-position handler may not use Wi-Fi; the next test shows that mode 0
    // allows it again.
    EXPECT_FALSE(controller->cpiHandlerWifiAllowed());
    EXPECT_EQ(controller->fLocationState, QJGpsController::kRunning);
    EXPECT_TRUE(has(calls, "pds.startTrackingSession:255:1:400:0"));

    // The last client of a mode-10 session stops the engine at once, pulses off.
    unregister(*second);
    // A mode-10 session has no debounce: the state is stopped without the clock having moved.
    calls = Journal::shared().take();
    EXPECT_EQ(controller->fLocationState, QJGpsController::kStopped);
    EXPECT_TRUE(has(calls, "pds.sendSetTimeTransferConfig:0"));
}

// The reverse of joining with a higher mode. Mode 0 arriving in a mode-10 session lowers the
// minimum, and a running engine session cannot simply be changed over, so it is cancelled and
// started again.
TEST_F(MerlinTest, ADifferentModeWhileRunningRestartsTheSession) {
    make();
    registerWithMode(*first, 10);
    EXPECT_EQ(controller->operatingMode(), 10);
    Journal::shared().take();
    registerWithMode(*second, 0);
    auto calls = Journal::shared().take();
    EXPECT_EQ(controller->operatingMode(), 0);
    EXPECT_TRUE(controller->cpiHandlerWifiAllowed());
    const auto cancel = indexOf(calls, "pds.sendCancelOngoingSession");
    // Asserted first, because a cancel at -1 would make the comparison below hold with no cancel
    // at all.
    ASSERT_GE(cancel, 0);
    EXPECT_GT(indexOf(calls, "pds.startTrackingSession:255:1:400:0"), cancel);
}

TEST_F(MerlinTest, BatchedRegistrationsAndStopsOutsideASessionDoNothing) {
    make();
    // A batched registration is answered with a log line and starts no session, so the state stays
    // stopped.
    onSilo([&] { first->registerForNotification(QJLocationProvider_Type::kNotificationLocationBatched); });
    EXPECT_TRUE(log.contains("Client registered for batched.  Batched is no longer supported "));
    EXPECT_EQ(controller->fLocationState, QJGpsController::kStopped);
    Journal::shared().take();
    // Stopped, then debouncing: stopLocation_nl sends nothing, not even the time-transfer enable.
    onSilo([&] {
        // The method expects the controller's lock to be held by its caller; the same holds for
        // the second call below.
        MutexLock lock(controller->mutex());
        controller->stopLocation_nl();
    });
    // Outside a session a stop must have no effect. Were the enable sent here, the engine would
    // put out pulses with no session to use them.
    EXPECT_FALSE(has(Journal::shared().take(), "pds.sendSetTimeTransferConfig:1"));
    registerWithMode(*first, 0);
    unregister(*first);
    EXPECT_EQ(controller->fLocationState, QJGpsController::kDebouncing);
    Journal::shared().take();
    onSilo([&] {
        MutexLock lock(controller->mutex());
        controller->stopLocation_nl();
    });
    // While debouncing the stop is already under way, so a second one sends nothing whatever: the
    // whole journal is compared, not just one call.
    EXPECT_TRUE(Journal::shared().take().empty());
}

TEST_F(MerlinTest, SleepSendsItsMaskBeforeStoppingAndWakeBeforeRestarting) {
    make();
    registerWithMode(*first, 0);
    Journal::shared().take();
    // Both masks are read before the sleep and turned into the exact calls to look for.
    const std::string sleepMask =
        "pds.sendSetEventReport:" + std::to_string(controller->sleepEventReportMask());
    const std::string wakeMask =
        "pds.sendSetEventReport:" + std::to_string(controller->wakeEventReportMask());
    // Posted through the manager double, so the notification takes the controller's own route, and
    // it is worked off by the time the journal is read.
    PdsDouble::post(kNotificationSleep, {});
    auto calls = Journal::shared().take();
    // Guards the comparison below against a mask that was never sent.
    ASSERT_GE(indexOf(calls, sleepMask), 0);
    // The event mask goes out while the service is still on; the service is switched off next, and
    // the consent to sleep comes last. Consent given earlier would let the system sleep with the
    // engine still running.
    EXPECT_LT(indexOf(calls, sleepMask), indexOf(calls, "pds.sendSetGpsServiceState:NO"));
    EXPECT_LT(indexOf(calls, "pds.sendSetGpsServiceState:NO"), indexOf(calls, "pds.setOkToSleep:YES"));
    EXPECT_EQ(controller->fLocationState, QJGpsController::kStopped);

    PdsDouble::post(kNotificationWake, {});
    calls = Journal::shared().take();
    ASSERT_GE(indexOf(calls, wakeMask), 0);
    // On waking the order is turned round: consent is withdrawn first, then the full event mask is
    // restored, and then the session starts, so the engine's first reports are already asked for.
    EXPECT_LT(indexOf(calls, "pds.setOkToSleep:NO"), indexOf(calls, wakeMask));
    EXPECT_LT(indexOf(calls, wakeMask), indexOf(calls, "pds.startTrackingSession:255:1:400:0"));
    EXPECT_EQ(controller->fLocationState, QJGpsController::kRunning);
}

// The manager's satellite information carries no report of the satellites used in the fix: it renews
// the satellite map only, and the used report of the epoch stays for the fix that follows it.
TEST_F(MerlinTest, SatelliteInformationKeepsTheUsedSatellitesOfTheEpoch) {
    make();
    QJQmiPdsManager_Type::NotificationData info;
    // numSv says how many entries of the fixed array count; the second entry would be left unread
    // with 1.
    info.satInfo.numSv = 2;
    // Each entry carries its own validity bits; system, signal strength and processing status are
    // marked here as present.
    const uint32_t all = QJQmiClientManager_Type::QJQmiSatInfo::kValidSystem |
                         QJQmiClientManager_Type::QJQmiSatInfo::kValidCn0 |
                         QJQmiClientManager_Type::QJQmiSatInfo::kValidStatus;
    info.satInfo.sv[0].valid = info.satInfo.sv[1].valid = all;
    // One satellite of each system: number 5 is taken as GPS and number 70 as GLONASS, which the
    // sizes of the two lists confirm below.
    info.satInfo.sv[0].prn = 5, info.satInfo.sv[0].processingStatus = 2, info.satInfo.sv[0].cno = 40;
    info.satInfo.sv[1].prn = 70, info.satInfo.sv[1].processingStatus = 2, info.satInfo.sv[1].cno = 30;
    PdsDouble::post(kNotificationSatelliteInfo, info);
    // The used report names the same two satellites. It arrives between two pieces of satellite
    // information, which is the order in which the second could wipe it out.
    QJQmiPdsManager_Type::NotificationData used;
    used.svInFix.svCount = 2;
    used.svInFix.sv[0].svid = 5, used.svInFix.sv[0].svUsed = used.svInFix.sv[0].svUsable = true;
    used.svInFix.sv[1].svid = 70, used.svInFix.sv[1].svUsed = used.svInFix.sv[1].svUsable = true;
    PdsDouble::post(kNotificationSvUseInFix, used);
    ASSERT_EQ(controller->perEpochSatelliteInfo().gps.size(), 1u);
    EXPECT_EQ(controller->powerState(), 3);

    // Were the used report cleared along with the satellite map, both lists would be empty here
    // and the fix that follows would count no satellites.
    PdsDouble::post(kNotificationSatelliteInfo, info); // the next epoch's information
    EXPECT_EQ(controller->perEpochSatelliteInfo().gps.size(), 1u);
    EXPECT_EQ(controller->perEpochSatelliteInfo().glonass.size(), 1u);
    EXPECT_EQ(controller->powerState(), 3);
}

// Takes the notifications that the newer controller adds, one after another, and looks at the
// state or the log line each one leaves.
TEST_F(MerlinTest, TheManagersExtraNotificationsAreRouted) {
    make();
    onSilo([&] { first->registerForNotification(QJLocationProvider_Type::kNotificationActive); });
    QJQmiPdsManager_Type::NotificationData data;
    // Service state 2 is passed on to clients as active and 1 as not active, in this order in the
    // list below.
    data.value = 2;
    PdsDouble::post(kNotificationGpsServiceState, data);
    data.value = 1;
    PdsDouble::post(kNotificationGpsServiceState, data);
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        EXPECT_EQ(heard.active, (std::vector<bool>{true, false}));
    }
    // A report of 4 marks the fixes as imaginary and a report of 0 clears the mark again.
    data.value = 4;
    PdsDouble::post(kNotificationSpoofingReport, data);
    EXPECT_EQ(controller->fImaginaryFix, 1);
    data.value = 0;
    PdsDouble::post(kNotificationSpoofingReport, data);
    EXPECT_EQ(controller->fImaginaryFix, 0);

    // With no network request under way the engine's turn-off is merely logged.
    PdsDouble::post(kNotificationEngineOff, {});
    EXPECT_TRUE(log.contains("GPSNI: engine turn off in state 0"));
    onSilo([&] {
        MutexLock lock(controller->mutex());
        // Put into the started state by hand. In this state the engine's turn-off is the end of
        // the request, taken as a success, and the state has to move on.
        controller->fNetworkRequestState = QJGpsControllerKestrel::kStarted;
    });
    PdsDouble::post(kNotificationEngineOff, {});
    EXPECT_TRUE(log.contains("GPSNI: engine turn off. Assume success"));
    EXPECT_NE(controller->networkRequestState(), QJGpsControllerKestrel::kStarted);

    // LTE communication events drive the network-request state with their own interval.
    data.commEvent.fPdsCommEventProtocol = 10;
    data.commEvent.fPdsCommEventType = 0;
    PdsDouble::post(kNotificationCommEvent, data);
    EXPECT_EQ(controller->networkRequestInterval(), QJGpsControllerMerlin::kLteNetworkRequestInterval);
    EXPECT_TRUE(log.contains("received LTE CommEvent 0x0 0xa - handling state"));
}

// --- what a periodic session starts and its stop ends --------------------------------------------------

// The next session starts from its own speeds: a stop starts the CPI handler over (its speeds and its last
// request) and empties the two speed statistics of the speed filter and the duty-cycle rule.
TEST_F(MerlinTest, AStopLeavesTheNextSessionNoneOfItsSpeeds) {
    make();
    ASSERT_NE(controller->fCpiHandler, nullptr);
    registerWithMode(*first, 0);
    // Dates a fix by the seconds since kNow, so it stays in step with the virtual clock, and gives
    // it the speed to be counted.
    const auto fixAt = [](double elapsed, float speed) {
        FixInfo_t fix = goodFix(kUtcNowMs + uint64_t(std::llround(elapsed * 1000)));
        fix.fHorizontalSpeed = speed;
        return fix;
    };
    // Five fixes one second apart, the first at kNow itself. Each adds one speed to both
    // statistics, hence the counts of 5.
    for (int i = 0; i < 5; ++i) {
        if (i > 0)
            advance(1);
        const FixInfo_t fix = fixAt(i, 8.0f);
        onSilo([&] { controller->processLocationResponse(fix); });
    }
    double lastRequest = 0;
    onSilo([&] {
        // These conditions must hold before the stop. Without samples and a request time to clear,
        // the zeros checked afterwards would prove nothing.
        MutexLock lock(controller->mutex());
        ASSERT_EQ(controller->fSpeedStats20.count(), 5u);
        ASSERT_EQ(controller->fSpeedStats10.count(), 5u);
        ASSERT_GT(controller->fCpiHandler->speedSampleCount(), 0u);
        lastRequest = controller->fCpiHandler->lastRequestTime();
        ASSERT_GT(lastRequest, 0.0);
    });
    unregister(*first);
    onSilo([&] { controller->stopLocationImmediately(); });
    onSilo([&] {
        MutexLock lock(controller->mutex());
        EXPECT_EQ(controller->fSpeedStats20.count(), 0u);
        EXPECT_EQ(controller->fSpeedStats10.count(), 0u);
        EXPECT_EQ(controller->fCpiHandler->speedSampleCount(), 0u);
        EXPECT_EQ(controller->fCpiHandler->lastRequestTime(), 0.0);
    });

    // Two seconds on, the next session's first fix is its statistics' only speed, and the handler asks
    // for a coarse position at once rather than waiting out the last session's request interval.
    advance(2);
    registerWithMode(*first, 0);
    // The clock has moved four seconds during the first session and two since, so 6 dates this fix
    // at the present.
    const FixInfo_t fix = fixAt(6, 1.0f);
    onSilo([&] { controller->processLocationResponse(fix); });
    onSilo([&] {
        MutexLock lock(controller->mutex());
        EXPECT_EQ(controller->fSpeedStats20.count(), 1u);
        // The count alone would miss a sum that was not cleared: with a remainder of the last
        // session it would be 41 and not 1.
        EXPECT_FLOAT_EQ(controller->fSpeedStats20.sum(), 1.0f);
        EXPECT_EQ(controller->fSpeedStats10.count(), 1u);
        EXPECT_EQ(controller->fCpiHandler->speedSampleCount(), 1u);
        EXPECT_GT(controller->fCpiHandler->lastRequestTime(), lastRequest);
    });
}

// No watch of this build has pressure assistance: the start says so; the stop turns the aiding off and
// starts the altitude filter over.
TEST_F(MerlinTest, APeriodicSessionTurnsPressureAidingOnAndItsStopTurnsItOff) {
    make();
    log.clear();
    registerWithMode(*first, 0);
    EXPECT_TRUE(log.contains("GPS_SEN_AID: Barometer is NOT supported!"));
    // Twenty-five samples at 0.05 s span 1.2 s, more than the twenty that a pressure window needs,
    // and the tiny steps of 0.001 keep the pressure from being quite constant.
    std::vector<QJPressure::Sample> batch;
    for (int i = 0; i < 25; ++i)
        batch.push_back({10.0 + 0.05 * i, 95.0f + 0.001f * float(i % 3), 20.0f});
    onSilo([&] { controller->setPressureSensorData(batch.data(), batch.size()); });
    onSilo([&] {
        MutexLock lock(controller->mutex());
        // Either sign will do to show that the filter has taken something in; after the stop both
        // have to be gone.
        ASSERT_TRUE(controller->altitudeFilter()->smoothedAltitude().valid ||
                    !controller->altitudeFilter()->longTermWindow().empty());
    });
    log.clear();
    onSilo([&] { controller->stopLocationImmediately(); });
    // The stop switches the aiding off even though the start found no barometer support, so the
    // engine is never left with it on.
    EXPECT_TRUE(log.contains("GPS_SEN_AID: Pressure Sensor data,enabled,0"));
    onSilo([&] {
        MutexLock lock(controller->mutex());
        EXPECT_FALSE(controller->altitudeFilter()->smoothedAltitude().valid);
        EXPECT_TRUE(controller->altitudeFilter()->longTermWindow().empty());
    });
}

// Kestrel's start resets the session record; the environment the start sends is in it again.
TEST_F(MerlinTest, APeriodicStartKeepsTheSignalEnvironmentInTheSessionRecord) {
    QJPlatformInfo::resetCachesForTesting(96); // a device whose engine takes the signal environment
    ASSERT_TRUE(QJPlatformInfo::supportsGnssSignalEnvironment());
    make();
    // The environment is learned before the session. Since the start clears the session record,
    // the value survives only because the start writes it again as it sends it.
    onSilo([&] { controller->onSignalEnvironmentNotification(3); });
    EXPECT_EQ(controller->sessionMetrics().fSignalEnvironment, 3);
    Journal::shared().take();
    registerWithMode(*first, 0);
    ASSERT_EQ(controller->fLocationState, QJGpsController::kRunning);
    // Together with the value below this shows that the record holds what the engine was given.
    EXPECT_TRUE(has(Journal::shared().take(), "pds.sendInjectSignalEnvironment"));
    EXPECT_EQ(controller->sessionMetrics().fSignalEnvironment, 3);
}

// The manager's predicted-orbit reports: an injected file counts, and both digest the file with the check
// result of the report.
TEST_F(MerlinTest, PredictedOrbitReportsReachTheSessionMetrics) {
    make();
    const std::string path = root.writeFile("xtra2.bin", std::string(2048, 'x'));
    QJQmiPdsManager_Type::NotificationData data;
    data.fText = path;
    data.fResult = 0;
    PdsDouble::post(kNotificationXtraInjected, data);
    // A reference to the controller's live record, so the checks after the second report see its
    // effect without asking again.
    const GNSS::GnssSessionData& metrics = controller->sessionMetrics();
    EXPECT_EQ(metrics.fAssistanceFileRequestCount, 1u);
    EXPECT_EQ(metrics.fEphemerisFileDigests.size(), 1u);
    EXPECT_TRUE(metrics.fEphemerisIntegrityChecked);
    EXPECT_EQ(metrics.fEphemerisIntegrityCheckResult, 0);
    EXPECT_TRUE(metrics.fEphemerisFileTimeValid);
    data.fResult = 3; // too small: not injected
    PdsDouble::post(kNotificationXtraNotInjected, data);
    // The file that was not injected adds no request, but its digest is kept, which makes two
    // digests against one request. The check result is that of the later report.
    EXPECT_EQ(metrics.fAssistanceFileRequestCount, 1u);
    EXPECT_EQ(metrics.fEphemerisFileDigests.size(), 2u);
    EXPECT_EQ(metrics.fEphemerisIntegrityCheckResult, 3);
    // Predicted-orbit files and integrity files are recorded apart; these reports must not end up
    // among the latter.
    EXPECT_TRUE(metrics.fRtiFileDigests.empty());
}

// A baseband that opens (again) is given the satellite blacklist, while the file is young enough.
TEST_F(MerlinTest, AnOpenedBasebandIsGivenTheIntegrityFile) {
    QJPlatformInfo::resetCachesForTesting(96); // a device whose engine takes a satellite blacklist
    make();
    ASSERT_FALSE(controller->rtiDisabled());
    std::ofstream(controller->rtiFilePath()) << "rti";
    // Changed at the (virtual) present, well within the week a push allows.
    struct utimbuf times {};
    // The file system stamps the file with the host's time, while its age is judged by the virtual
    // clock in 2035. Left as written it would look years old and would not be pushed.
    times.actime = times.modtime = time_t(PVAbsoluteTimeGetCurrent() + kPVAbsoluteTimeIntervalSince1970);
    ASSERT_EQ(::utime(controller->rtiFilePath().c_str(), &times), 0);
    // Construction may have led to a push of its own; the list is cleared so that the one below
    // belongs to the opened baseband.
    controller->rtiPushed.clear();
    PdsDouble::post(kNotificationBasebandOpened, {});
    EXPECT_EQ(controller->rtiPushed, std::vector<std::string>{controller->rtiFilePath()});
    EXPECT_TRUE(log.contains("Pushing #rti to Zephyr"));
    ::unlink(controller->rtiFilePath().c_str());
}

// The reopened baseband's push holds the controller's lock all the way through the real injector: a
// signed file on disk reaches the engine as its blacklist, once, and counts as a request.
TEST_F(MerlinTest, AnOpenedBasebandIsGivenTheSignedIntegrityFileThroughTheInjector) {
    const assistancerules::TestKeys keys;
    ASSERT_TRUE(keys.signer.ok());
    // The key file is readable by others but writable by its owner only, and it is in place before
    // the controller is made.
    ASSERT_EQ(::chmod(root.writeFile("etc/vantaged/gnss-rti-keys", keys.text()).c_str(), 0644), 0);
    QJPlatformInfo::resetCachesForTesting(96);
    make();
    ASSERT_FALSE(controller->rtiDisabled());
    const std::string path = controller->rtiFilePath();
    // One record that bars satellites, followed by the signature record. The last byte 0x05 has
    // bits 0 and 2 set, which are GPS satellites 1 and 3, hence the 2 at the head of the blacklist
    // call.
    const auto bytes = assistancerules::rtiFile(
        {{101, {0x00, 0x00, 0x00, 0x05}}, assistancerules::signatureRecord()}, 0, &keys.signer);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    struct utimbuf times {};
    times.actime = times.modtime = time_t(PVAbsoluteTimeGetCurrent() + kPVAbsoluteTimeIntervalSince1970);
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
    uint64_t requestsBefore = 0;
    onSilo([&] {
        // Switched on for this test, so the push goes on into the controller's own injector, where
        // the signature is checked and the contents are decoded.
        controller->realRtiInjector = true;
        requestsBefore = controller->sessionMetrics().fRtiFileRequestCount;
    });
    Journal::shared().take();
    // The push runs on the controller's silo; the drain's deadline ends the program should it stick there.
    PdsDouble::post(kNotificationBasebandOpened, {});
    pvtest::drain(pvtest::kWaitSeconds);
    const auto calls = Journal::shared().take();
    // Exactly one call: pushing twice would be as wrong as not at all, and would also raise the
    // request count by two.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "pds.sendSetBlackList:2:0:0:0:0"), 1)
        << (calls.empty() ? "" : calls.back());
    onSilo([&] { EXPECT_EQ(controller->sessionMetrics().fRtiFileRequestCount, requestsBefore + 1); });
    EXPECT_FALSE(log.contains("QJGpsControllerKestrel,inject#rtiDataFromFile,failed"));
    ::unlink(path.c_str());
}

// The integrity file comes from its server through the real updater: once in place it is protected and,
// the baseband's client running, pushed to the engine.
TEST_F(MerlinTest, ADownloadedIntegrityFileIsProtectedAndPushed) {
    // The file system stamps the download with the host's clock, which the file's age is read against.
    clock.setAbsoluteTime(std::floor(double(std::time(nullptr)) - kPVAbsoluteTimeIntervalSince1970));
    // Answers a single path and refuses others, so a request for a wrong file shows up as a file
    // that never arrives.
    pvtest::HTTPServer server([](const pvtest::HTTPServer::Request& request) {
        return request.target == "/rti/rti.bin" ? pvtest::HTTPServer::answer(200, "rti contents")
                                                : pvtest::HTTPServer::answer(404);
    });
    const std::string url = server.url("/rti/rti.bin");
    QJDaemonSettings::instance()->set("GpsRtiUrl", url);
    // The test server speaks plain HTTP on the loopback address, which the downloader accepts only
    // with this setting.
    QJDaemonSettings::instance()->set(QJFileDownload::kAllowLoopbackHTTPSetting, true);
    QJDaemonCache::instance()->setStoreInterval(0);
    // Replaces what the updater asks of its surroundings: the network is always reachable over
    // Wi-Fi, the status client registers for nothing, and the device is not a watch. The download
    // then depends on the controller and the server alone.
    QJFileUpdateLinks links;
    links.syncgetReachability = [](const std::shared_ptr<QJIntersiloUniverse>&) {
        return int32_t(QJFileUpdateLinks::kReachabilityWiFi);
    };
    struct QuietStatus : QJFileUpdateStatusClient {
        void registerForNotification(int32_t) override {}
        void unregisterForNotification(int32_t) override {}
    };
    links.makeStatusClient = [](QJFileUpdateLinks::StatusCallback, void*,
                                const std::shared_ptr<QJIntersiloUniverse>&) {
        return std::unique_ptr<QJFileUpdateStatusClient>(new QuietStatus);
    };
    links.isWatch = [] { return false; };
    QJFileUpdateLinks::setShared(links);
    // Puts the shared links, the cache entry and the settings back when the test body is left,
    // also by a failed assertion. All of them outlive the test, and a later test would otherwise
    // download through these links.
    struct Restore {
        std::string url;
        ~Restore() {
            QJFileUpdateLinks::setShared(QJFileUpdateLinks::daemon());
            QJDaemonCache::instance()->clear(("FileUpdate." + url).c_str(), -1);
            QJDaemonSettings::instance()->remove("GpsRtiUrl");
            QJDaemonSettings::instance()->remove(QJFileDownload::kAllowLoopbackHTTPSetting);
        }
    } restore{url};

    QJPlatformInfo::resetCachesForTesting(96); // a device whose engine takes a satellite blacklist
    make();
    ASSERT_FALSE(controller->rtiDisabled());
    const std::string path = controller->rtiFilePath();
    // Reads the list on the silo, where it is written. It does not drain, as the wait below calls
    // it again and again while the download is still running.
    auto pushed = [&] {
        std::vector<std::string> seen;
        silo->sync([&] { seen = controller->rtiPushed; });
        return seen;
    };
    // No file yet: the download is due at once.
    ASSERT_TRUE(pvtest::waitUntil([&] { return !pushed().empty(); }));
    // A single push: the arrival of the file and the push belong together one to one, and the
    // server has seen one request.
    EXPECT_EQ(pushed(), std::vector<std::string>{path});
    ASSERT_EQ(server.requests().size(), 1u);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "rti contents");
    // Starts at a value that is no protection class the check could accept, so a call that left it
    // unset would be noticed.
    int protection = -1;
    ASSERT_TRUE(QJCommonGetFileProtectionClass(path.c_str(), &protection));
    EXPECT_EQ(protection, QJGpsControllerKestrel::kAssistanceFileProtectionClass);
    EXPECT_TRUE(log.contains("Pushing #rti to Zephyr"));

    // Without the baseband's client the downloaded file waits for the next start.
    PdsAnswers::shared().clientRunning = false;
    silo->sync([&] { controller->rtiPushed.clear(); });
    onSilo([&] { controller->onRtiFileUpdated(QJFileUpdate::kUpdateStatusFileUpdated); });
    EXPECT_TRUE(pushed().empty());
    destroy();
    ::unlink(path.c_str());
}

// Shutdown is Kestrel's first, whose stop turns the aiding off; then the interference helper goes and the
// integrity file's downloads stop: no rate, no deadline, nothing scheduled.
TEST_F(MerlinTest, ShutdownStopsTheSessionThenTheIntegrityDownload) {
    QJPlatformInfo::resetCachesForTesting(96);
    make();
    registerWithMode(*first, 0);
    ASSERT_FALSE(controller->rtiDisabled());
    // A plain pointer to an object the controller owns. It is good until the controller is
    // released, so the checks on it are made inside the lambda below, between shutdown and reset.
    QJFileUpdate* update = controller->fRtiFileUpdate.get();
    ASSERT_NE(update, nullptr);
    ASSERT_EQ(update->updateRate(), QJGpsControllerMerlin::kRtiRefreshAge);
    ASSERT_GT(update->deadline(), 0.0); // no file yet: due at once
    log.clear();
    // Does by hand what destroy does, in the same order, because the updater has to be looked at
    // after the shutdown and before the release. TearDown then finds no controller and passes over
    // it.
    onSilo([&] {
        first.reset();
        second.reset();
        controller->shutdown();
        // A rate and a deadline of -1 mean that no update is wanted, and the timer set to never
        // shows that nothing is left that could call back into a released controller.
        EXPECT_EQ(update->updateRate(), -1.0);
        EXPECT_EQ(update->deadline(), -1.0);
        EXPECT_EQ(update->nextFireTime(), kQJTimerNever);
        controller.reset();
    });
    const auto lines = log.lines();
    const auto at = [&](const std::string& text) {
        const auto it = std::find_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
        return it == lines.end() ? ptrdiff_t(-1) : it - lines.begin();
    };
    const ptrdiff_t stop = at("GpsController shutdown stop"),
                    pressure = at("GPS_SEN_AID: Pressure Sensor data,enabled,0"),
                    steps = at("Disable Step Count Aiding in GPS"), imd = at("IMD: teardownImdHelper");
    // With the stop known to be logged, the lines that follow from it must come later, and the
    // interference helper goes after the pressure aiding.
    ASSERT_GE(stop, 0);
    EXPECT_GT(pressure, stop);
    EXPECT_GT(steps, stop);
    EXPECT_GT(imd, pressure);
}

// The Wi-Fi and cell providers' locations, heard in a cellular emergency, each arrive in an activity
// named after their handler.
TEST_F(MerlinTest, WifiAndCellLocationsArriveInTheirOwnActivities) {
    using Wifi = pvtest::RecordingProviderAdapter<1>;
    using Cell = pvtest::RecordingProviderAdapter<2>;
    // Recording providers take the place of the Wi-Fi and cell services under their names, so the
    // test can publish a location as those services would.
    QJRegisterServiceClass<Wifi>("QJWifiLocationProviderAdapter");
    QJRegisterServiceClass<Cell>("QJUnifiedCellLocationProviderAdapter");
    make();
    onSilo([&] {
        MutexLock lock(controller->mutex());
        // Both conditions are needed for the controller to listen to these providers: the settings
        // must allow coarse positions in an emergency, and the emergency must be a cellular one.
        controller->fEmergencySettings.enableCpiDuringEmergencyMode = true;
        controller->fInCellularEmergency = true;
        controller->onEmergencyEntry();
    });
    ASSERT_TRUE(controller->wifiLocationClientRegistered());
    auto wifi = std::static_pointer_cast<Wifi>(vendor->getServiceWithName("QJWifiLocationProviderAdapter"));
    auto cell =
        std::static_pointer_cast<Cell>(vendor->getServiceWithName("QJUnifiedCellLocationProviderAdapter"));
    ASSERT_NE(wifi, nullptr);
    ASSERT_NE(cell, nullptr);
    QJLocationProvider_Type::NotificationData data;
    data.location.coordinate.latitude = 37.5;
    data.location.coordinate.longitude = -122.25;
    data.location.horizontalAccuracy = 30;
    wifi->publish(QJLocationProvider_Type::kNotificationLocation, data);
    // Drained after each publication, which fixes the order of the two activities compared below.
    pvtest::drain();
    cell->publish(QJLocationProvider_Type::kNotificationLocation, data);
    pvtest::drain();
    onSilo([&] {
        EXPECT_EQ(
            controller->providerActivities,
            (std::vector<std::string>{"QJ: QJGpsControllerMerlin::onWifiLocationProviderNotification",
                                      "QJ: QJGpsControllerMerlin::onCellLocationProviderNotification"}));
    });
    EXPECT_TRUE(log.contains("WiFi location notification received,isEmergency,1"));
    EXPECT_TRUE(log.contains("Cell location notification received,isEmergency,1"));
}

TEST_F(MerlinTest, ScheduledDwellFollowsTheSessionOnTestingHardware) {
    make();
    // Without the setting no dwell controller is made at all; a null pointer is the normal state
    // here.
    EXPECT_EQ(controller->scheduledDwellController(), nullptr); // no setting
    destroy();
    // Both the hardware and the setting are needed, and both are read when the controller is
    // constructed, hence the order: destroy, change, make.
    QJPlatformInfo::resetCachesForTesting(52);
    QJDaemonSettings::instance()->set("GpsEnableScheduledDwellForTesting", 1);
    make();
    ASSERT_NE(controller->scheduledDwellController(), nullptr);
    EXPECT_EQ(controller->scheduledDwellController()->stateName(), "ScheduledDwellDisabledState");
    registerWithMode(*first, 0);
    // The state machine follows the session: disabled without one, asleep once it runs, and
    // disabled again when the system goes to sleep.
    EXPECT_EQ(controller->scheduledDwellController()->stateName(), "ScheduledDwellAsleepState");
    PdsDouble::post(kNotificationSleep, {});
    EXPECT_EQ(controller->scheduledDwellController()->stateName(), "ScheduledDwellDisabledState");
}

TEST_F(MerlinTest, DwellAndPedometerCommandsReachTheEngineThroughTheDeviceShim) {
    make();
    Journal::shared().take();
    onSilo([&] {
        QJScheduledDwellCommand dwell;
        dwell.enable = true;
        // The period does not pass through unchanged: 5000 asked for here arrives at the manager
        // as 1500.
        dwell.dwellPeriod = 5000.0;
        controller->injectAssistanceScheduledDwell(dwell);
        // The time 0 becomes 978307200000 in the call, the absolute-time epoch in milliseconds
        // since 1970. The last value is raised from 0.0001 to 0.001, which a float prints as
        // 0.00100000005.
        controller->injectAssistancePedometerSpeed({0, 0, 1.5, 0.0001});
        controller->injectAssistancePedometerSpeedConstraint({0, 0, 2, 1, 0.5}); // refused: max below min
    });
    const auto calls = Journal::shared().take();
    EXPECT_TRUE(has(calls, "pds.sendInjectGNSSMeasurementControl:YES:1500"));
    EXPECT_TRUE(has(calls, "pds.sendInjectSpeedData:0:978307200000:1.5:0.00100000005"));
    // Looked for by prefix, so a constraint sent with whatever values would be found; a refused
    // one must not reach the manager in any form.
    EXPECT_EQ(
        std::count_if(calls.begin(), calls.end(),
                      [](const std::string& c) { return c.rfind("pds.sendInjectSpeedInequality", 0) == 0; }),
        0);
    // Each command counts in the session metrics, sent or not.
    EXPECT_EQ(controller->sessionMetrics().fAlongTrackVelocityRequestCount, 1u);
    EXPECT_EQ(controller->sessionMetrics().fSpeedConstraintRequestCount, 1u);
    EXPECT_FALSE(log.contains("no baseband dwell shim"));
}

TEST_F(MerlinTest, TheInterferenceHelperFollowsTheSessionAndGivesTheMetricsTheirBand) {
    make();
    ASSERT_NE(controller->imdHelper(), nullptr);
    EXPECT_EQ(controller->imdHelper()->numberOfActions(), 1u);
    // The uplink as the telephony service reports it, in hertz. The session metrics carry it in
    // megahertz: 836.5e6 becomes 836.5 and 5e6 becomes 5.
    auto info = PVMutableDictionary::create();
    info->setValue(QJTelephonyService_Type::kUplinkFreqBwValid, PVBoolean::create(true));
    info->setValue(QJTelephonyService_Type::kUplinkFreqKey, PVNumber::createDouble(836.5e6));
    info->setValue(QJTelephonyService_Type::kUplinkBwKey, PVNumber::createDouble(5e6));
    onSilo([&] {
        // Given to the helper before the session starts, so the band is known by the time the
        // session's record is completed.
        controller->imdHelper()->onTelephonyNotification(
            0, QJTelephonyService_Type::Notification(QJTelephonyService_Type::kUplinkFreqBwNotification),
            QJTelephonyService_Type::NotificationData(info));
    });
    Journal::shared().take();
    // The start of the session sets the helper's location state, and that change runs its one
    // action, which is why a blanking call appears without a change in the Wi-Fi link.
    registerWithMode(*first, 0);
    EXPECT_EQ(controller->imdHelper()->periodicLocationState(), 1);
    // The action hands the engine the Wi-Fi link (none here) and the map's state.
    EXPECT_TRUE(has(Journal::shared().take(), "pds.sendWlanBlankingData:NO:NO:-1:NO"));
    onSilo([&] { controller->handleEmergencyStateChange(QJEmergencyController::kCellular); });
    EXPECT_TRUE(controller->imdHelper()->isInEmergencyCall());
    onSilo([&] {
        MutexLock lock(controller->mutex());
        // Reports a link on channel 6. The 6 and the YES before it reappear in the call below.
        controller->updateJammingStatus(true, 6, true);
    });
    // Blanking needs the running session besides a 2.4 GHz link.
    EXPECT_TRUE(has(Journal::shared().take(),
                    std::string("pds.sendWlanBlankingData:") +
                        (controller->fLocationState == QJGpsController::kRunning ? "YES" : "NO") +
                        ":YES:6:NO"));
    // The stop takes the helper's location state back to 0 and brings the band into the session's
    // metrics, so the checks on the metrics have to come after it.
    onSilo([&] { controller->stopLocationImmediately(); });
    EXPECT_EQ(controller->imdHelper()->periodicLocationState(), 0);
    EXPECT_FLOAT_EQ(controller->sessionMetrics().fTransFreq, 836.5f);
    EXPECT_FLOAT_EQ(controller->sessionMetrics().fTransBW, 5.0f);
    // The metrics ask the helper for the band; the line would say that the helper was already gone
    // at that point.
    EXPECT_FALSE(log.contains("#gnssmtx fImd == nullptr"));
    destroy();
    EXPECT_TRUE(log.contains("IMD: teardownImdHelper"));
}

TEST_F(MerlinTest, WithoutTheCoexistenceFeatureThereIsNoInterferenceHelper) {
    // This key is not among those the fixture removes, so the test removes it itself.
    QJDaemonSettings::instance()->set("ImdCoexEnable", 0);
    make();
    EXPECT_EQ(controller->imdHelper(), nullptr);
    QJDaemonSettings::instance()->remove("ImdCoexEnable");
}

TEST_F(MerlinTest, WifiAndCellLocationsAreHeardOnlyInACellularEmergencyAndLoggedPrivately) {
    make();
    // Of the two conditions, either one alone leaves both clients unregistered.
    struct Case {
        bool cpiAllowed, cellular, registered;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cpiAllowed) + std::to_string(c.cellular));
        onSilo([&] {
            MutexLock lock(controller->mutex());
            // The two conditions are set by hand and the entry handler is called as an emergency
            // would call it, with the lock held.
            controller->fEmergencySettings.enableCpiDuringEmergencyMode = c.cpiAllowed;
            controller->fInCellularEmergency = c.cellular;
            controller->onEmergencyEntry();
        });
        EXPECT_EQ(controller->wifiLocationClientRegistered(), c.registered);
        EXPECT_EQ(controller->cellLocationClientRegistered(), c.registered);
        onSilo([&] {
            MutexLock lock(controller->mutex());
            controller->onEmergencyExit();
        });
        // After the exit neither client may remain, whether or not the entry registered one;
        // otherwise locations would go on arriving outside the emergency.
        EXPECT_FALSE(controller->wifiLocationClientRegistered());
        EXPECT_FALSE(controller->cellLocationClientRegistered());
    }
    QJDaemonLocation wifi;
    wifi.coordinate.latitude = 37.1234567;
    wifi.coordinate.longitude = -122.7654321;
    wifi.horizontalAccuracy = 30;
    // The handlers are called directly, as no client is registered any more. The last row left the
    // cellular emergency set, hence isEmergency,1 in both lines.
    onSilo([&] {
        controller->onWifiLocationProviderNotification(wifi);
        controller->onCellLocationProviderNotification(wifi);
    });
    EXPECT_TRUE(log.contains(
        "WiFi location notification received,isEmergency,1,lat,<private>,lon,<private>,hacc,30.0"));
    EXPECT_TRUE(log.contains(
        "Cell location notification received,isEmergency,1,lat,<private>,lon,<private>,hacc,30.0"));
    EXPECT_FALSE(log.contains("37.1234567"));
}

TEST_F(MerlinTest, UserPlaneChangesAndNewPredictedOrbitsAreNotifiedOnce) {
    make();
    onSilo([&] {
        first->registerForNotification(QJLocationProvider_Type::kNotificationUserPlaneRequest);
        controller->onNewXtraFile(); // no client of 24 yet: nothing
        first->registerForNotification(QJLocationProvider_Type::kNotificationXtraFileAvailable);
    });
    onSilo([&] {
        controller->setUserPlaneRequestActive(true);
        // A repeated request changes nothing and is not announced; the list below has one true and
        // one false for three calls.
        controller->setUserPlaneRequestActive(true);
        controller->setUserPlaneRequestActive(false);
        controller->onNewXtraFile();
    });
    std::lock_guard<std::mutex> lock(heard.mutex);
    EXPECT_EQ(heard.userPlane, (std::vector<bool>{true, false}));
    // Of the two new files, the first came before the registration for this notification and is
    // not made up for later.
    ASSERT_EQ(heard.xtra.size(), 1u);
    // The notification carries the path of the file, which a client can open without asking the
    // controller.
    EXPECT_EQ(heard.xtra[0], controller->xtraFilePath());
}

// --- fix post-processing ----------------------------------------------------------------------------

TEST_F(MerlinTest, TheExtendedDpoStatusGivesTheSignalQuality) {
    // The rows give the rule. An engaged engine yields 2. When it is not engaged the reasons
    // decide: none gives 0, 0x100 and 0x1 give 1, 0x400 gives 2. The strongest flag raises the
    // result to 2 even where the reasons would give 1 or 0.
    struct Case {
        bool engaged;
        uint64_t reasons;
        bool strongest;
        int indicator;
    } cases[] = {{true, 0, false, 2},    {false, 0, false, 0},     {false, 0x100, false, 1},
                 {false, 0x1, false, 1}, {false, 0x400, false, 2}, {false, 0x100, true, 2},
                 {false, 0, true, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(QJGpsControllerMerlin::extendedDpoIndicator(c.engaged, c.reasons, c.strongest), c.indicator)
            << c.reasons;

    make();
    // This client asks for signal quality and not for locations, so it starts no session. The
    // first report therefore falls outside a session although somebody is listening.
    onSilo([&] { second->registerForNotification(QJLocationProvider_Type::kNotificationSignalQuality); });
    QJQmiPdsManager_Type::NotificationData data;
    data.dpo.fDpoState = 0;
    data.dpo.fDisengageReasons = 0x100;
    PdsDouble::post(kNotificationDpoState, data); // no session: not notified
    EXPECT_TRUE(log.contains("Not notifying"));
    registerWithMode(*first, 0);
    PdsDouble::post(kNotificationDpoState, data);
    data.dpo.fDisengageReasons = 0;
    PdsDouble::post(kNotificationDpoState, data);
    // Not engaged and yet without a reason is a state the engine should not report; it is logged
    // as a warning and still passed on as 0.
    EXPECT_TRUE(log.contains("#Warning Unknown DPO disengagement state"));
    data.dpo.fDpoState = 1;
    PdsDouble::post(kNotificationDpoState, data);
    EXPECT_TRUE(controller->goodSignal());
    std::lock_guard<std::mutex> lock(heard.mutex);
    // The start of the session may bring reports of its own, so the last three are compared. The
    // size is asserted first, since going back three from the end needs that many.
    ASSERT_GE(heard.quality.size(), 3u);
    EXPECT_EQ(std::vector<int>(heard.quality.end() - 3, heard.quality.end()), (std::vector<int>{1, 0, 2}));
}

TEST_F(MerlinTest, ATerrainAltitudeServesForNinetyMinutes) {
    make();
    double altitude = -1;
    // Before a terrain altitude has been recorded there is nothing to serve.
    onSilo([&] { EXPECT_FALSE(controller->getDemAltitude(altitude)); });
    struct Case {
        // The limit is inclusive: 90 minutes are 5400 s, and one second more is too old.
        double age;
        bool used;
    } cases[] = {{5400, true}, {5401, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age);
        onSilo([&] {
            MutexLock lock(controller->mutex());
            controller->recordDemAltitude(123.0, PVAbsoluteTimeGetCurrent() - c.age);
            EXPECT_EQ(controller->getDemAltitude(altitude), c.used);
            // A refusal sets the output to 0 and does not leave the caller's old value, so the
            // return value must be looked at to tell it from an altitude of 0.
            EXPECT_EQ(altitude, c.used ? 123.0 : 0.0);
            // Once too old it stays invalid.
            if (!c.used) {
                EXPECT_FALSE(controller->getDemAltitude(altitude));
            }
        });
    }
}

TEST_F(MerlinTest, AResponseOutsideASessionIsIgnoredAfterThePipeline) {
    make();
    Journal::shared().take();
    onSilo([&] { controller->processLocationResponse(goodFix(kUtcNowMs)); });
    EXPECT_TRUE(log.contains("Controller state not running, ignoring location response"));
    // The re-enabling of pulses belongs to the part behind the state check; if it ran here, the
    // engine would be asked for pulses without a session.
    EXPECT_FALSE(has(Journal::shared().take(), "pds.sendSetTimeTransferConfig:1"));
}

// --- time transfer ----------------------------------------------------------------------------------

TEST_F(MerlinTest, PulsesReachTheTimeServiceOnlyWhenUsable) {
    make();
    // Sets the stage for a pulse: no fix at all, or one published a second ago. Both locations are
    // cleared first, so that a row without a prior fix does not inherit that of the row before.
    auto withPrior = [&](bool prior) {
        onSilo([&] {
            MutexLock lock(controller->mutex());
            controller->fCurrentGpsLocation.reset();
            controller->fPreviousGpsLocation.reset();
            if (prior) {
                QJGpsController::GpsLocation& fix = controller->fPreviousGpsLocation;
                // GPS time of one second ago, built as in pulseNow, so that week, time of week and
                // timestamp of the fix speak of the same instant.
                const double gps = PVAbsoluteTimeGetCurrent() + 662342400.0 + kLeap - 1.0;
                fix.week = uint32_t(gps / 604800.0);
                fix.towMs = uint32_t(std::llround((gps - fix.week * 604800.0) * 1000.0));
                fix.location.timestamp = PVAbsoluteTimeGetCurrent() - 1.0;
                fix.location.horizontalAccuracy = 5;
                fix.positionSourceBits = 0x3;
                controller->fCurrentGpsLocation = fix;
            }
        });
    };
    // One pulse for each source and limit. Sources 1 and 15 are taken without a fix, and source 9
    // needs one. The limits are inclusive: 10.0 ms of uncertainty and 0.001 s of latency pass,
    // 10.01 ms and 0.0011 s do not. The log prints one decimal, so 10.01 appears as 10.0.
    struct Case {
        const char* name;
        TimeTransfer pulse;
        bool prior;
        const char* source; // null: not taken
        const char* line;
    } cases[] = {
        {"transfer", pulseNow(1), false, "TimeSourceBBTimeTransfer", "GPSTT,TMProvideBBTime"},
        {"tagging", pulseNow(15), false, "TimeSourceBBTimeTagging", nullptr},
        {"gnss at 10.0 ms", pulseNow(4, 10.0f), true, "TimeSourceGnss", "GPSTT,isPrevGpsPosValid,1"},
        {"gnss valid position", pulseNow(5, 1.0f), true, "TimeSourceGnssValidPos", nullptr},
        {"gnss at 10.01 ms", pulseNow(4, 10.01f), true, nullptr, "GPSTT,poorGnssTimeUnc,10.0,maxUnc,10.0"},
        {"source 9 without a prior fix", pulseNow(9), false, nullptr,
         "GPSTT,no valid position yet,bbTimeSource,9,discarding"},
        {"source 9 with a prior fix", pulseNow(9), true, "TimeSourceGnss", nullptr},
        {"source 3", pulseNow(3), false, nullptr, "GPSTT,unexpected time source,3"},
        {"latency 0.001 s", pulseNow(1, 0.1f, 0.001), false, "TimeSourceBBTimeTransfer", nullptr},
        {"latency 0.0011 s", pulseNow(1, 0.1f, 0.0011), false, nullptr, "GPSTT,AP pulse latency > 0.001"},
    };
    cases[0].pulse.bbPulseTime.timeSource = 1;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        withPrior(c.prior);
        pvsim::TimeService::reset();
        log.clear();
        pulse(c.pulse);
        auto taken = pvsim::TimeService::journal();
        if (c.source) {
            ASSERT_EQ(taken.size(), 1u);
            EXPECT_EQ(taken[0].source, c.source);
            // The ticks are handed to the time service unchanged, since the service relates them
            // to the UTC time given with them.
            EXPECT_EQ(taken[0].ticksBefore, c.pulse.apPulseTime.absoluteTimeBefore);
        } else {
            EXPECT_TRUE(taken.empty());
        }
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
    }

    // Malformed pulses: each still counts.
    struct Bad {
        // Each row spoils one field of an otherwise usable pulse, so the refusal can be traced to
        // that field, and each has a log line of its own.
        const char* name;
        void (*spoil)(TimeTransfer&);
        const char* line;
    } bad[] = {
        {"no ticks",
         [](TimeTransfer& p) { p.apPulseTime.absoluteTimeBefore = p.apPulseTime.absoluteTimeAfter = 0; },
         "GPSTT,unexpected,invalid AP pulse time"},
        {"ticks reversed",
         [](TimeTransfer& p) {
             std::swap(p.apPulseTime.absoluteTimeBefore, p.apPulseTime.absoluteTimeAfter);
         },
         "GPSTT,absoluteTimeBefore > absoluteTimeAfter,discarding"},
        {"leap unknown", [](TimeTransfer& p) { p.bbPulseTime.leapSecondUnc = 1; },
         "GPSTT,timeTransfer.bbPulseTime.leapSecondUncInSec > 0"},
        {"no leap", [](TimeTransfer& p) { p.bbPulseTime.leapSeconds = 0; },
         "GPSTT,unexpected,timeTransfer.bbPulseTime.leapSeconds == 0"},
        {"before the build", [](TimeTransfer& p) { p.bbPulseTime.gpsWeek = 1000; },
         "#Warning,GPSTT,imag,1,NotSettingTime,Gpsweek,1000"},
        {"bias not finite", [](TimeTransfer& p) { p.bbPulseTime.timeBiasMs = NAN; },
         "GPSTT,unexpected,timeBiasMs"},
        // Not handed over as an uncertainty of 0, an exact time.
        {"uncertainty below 0", [](TimeTransfer& p) { p.bbPulseTime.timeUncMs = -2.0f; },
         "GPSTT,unexpected,timeUncMs"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        pvsim::TimeService::reset();
        onSilo([&] {
            MutexLock lock(controller->mutex());
            // Enabling the output starts the count of pulses over. A count of 1 after the spoiled
            // pulse therefore shows that it was counted, although it was not taken.
            controller->sendSetTimeTransferConfig(true);
        });
        // The latency is not 0 here: with equal ticks, swapping them would leave the pulse in
        // order and that row would test nothing. At 0.0006 s it is still below the limit.
        TimeTransfer p = pulseNow(1, 0.1f, 0.0006);
        b.spoil(p);
        pulse(p);
        EXPECT_TRUE(pvsim::TimeService::journal().empty());
        EXPECT_TRUE(log.contains(b.line));
        EXPECT_EQ(controller->timeTransferCount(), 1);
    }
}

// The prior fix of a pulse is the session's last published fix: an engine response without a position
// between them does not make the fix unusable.
TEST_F(MerlinTest, APulseAfterAResponseWithoutPositionStillHasItsPriorFix) {
    make();
    struct Case {
        const char* name;
        int source;
        const char* taken; // null: not taken
    } cases[] = {
        {"source 9 takes the prior fix", 9, "TimeSourceGnss"},
        {"source 5 still sees a valid position", 5, "TimeSourceGnssValidPos"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        onSilo([&] {
            MutexLock lock(controller->mutex());
            // A reference to the controller's own field, filled in place and then copied to the
            // current location, so both speak of the same fix.
            QJGpsController::GpsLocation& fix = controller->fPreviousGpsLocation;
            fix.reset();
            const double gps = PVAbsoluteTimeGetCurrent() + 662342400.0 + kLeap - 1.0;
            fix.week = uint32_t(gps / 604800.0);
            fix.towMs = uint32_t(std::llround((gps - fix.week * 604800.0) * 1000.0));
            fix.location.timestamp = PVAbsoluteTimeGetCurrent() - 1.0;
            fix.location.horizontalAccuracy = 5;
            fix.positionSourceBits = 0x3;
            controller->fCurrentGpsLocation = fix;
        });
        FixInfo_t none = goodFix(kUtcNowMs);
        // A response without a position. It empties the current location, as the week of 0 below
        // shows, and leaves the previous one alone.
        none.fSessionStatus = 1;
        onSilo([&] { controller->processLocationResponse(none); });
        EXPECT_EQ(controller->fCurrentGpsLocation.week, 0u);
        pvsim::TimeService::reset();
        log.clear();
        pulse(pulseNow(c.source, 1.0f));
        // The answer is taken from the previous location, which is still there; judging by the
        // current one would turn both pulses away.
        EXPECT_TRUE(log.contains("GPSTT,isPrevGpsPosValid,1"));
        auto taken = pvsim::TimeService::journal();
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0].source, c.taken);
    }
}

TEST_F(MerlinTest, APulseMoreThanAWeekFromThePredictedOrbitHeaderIsNotTaken) {
    make();
    // A week in nanoseconds is about 6.0e14, and the GPS times built from it about 1.7e18, so both
    // fit the signed 64-bit arithmetic below.
    constexpr uint64_t kWeekNs = 604800ULL * 1000000000ULL;
    const TimeTransfer p = pulseNow(1);
    const uint64_t pulseNs =
        uint64_t(p.bbPulseTime.gpsWeek) * kWeekNs + uint64_t(p.bbPulseTime.gpsMs) * 1000000ULL;
    // The header's time is moved against one fixed pulse. One millisecond less than a week is
    // still accepted; one millisecond more is refused on either side.
    struct Case {
        int64_t headerOffsetNs; // header time - pulse time
        bool taken;
    } cases[] = {{0, true},
                 {int64_t(kWeekNs) - 1000000, true},
                 {int64_t(kWeekNs) + 1000000, false},
                 {-int64_t(kWeekNs) - 1000000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headerOffsetNs);
        onSilo([&] {
            MutexLock lock(controller->mutex());
            controller->fXtraHeaderGpsNs = uint64_t(int64_t(pulseNs) + c.headerOffsetNs);
            controller->sendSetTimeTransferConfig(true);
        });
        pvsim::TimeService::reset();
        pulse(p);
        EXPECT_EQ(pvsim::TimeService::journal().size(), c.taken ? 1u : 0u);
    }
}

TEST_F(MerlinTest, TheTenthPulseTurnsOutputOffAndIsStillTaken) {
    make();
    onSilo([&] {
        MutexLock lock(controller->mutex());
        // Starts the count of pulses at 0, so the tenth one in the loop is the tenth for the
        // controller as well.
        controller->sendSetTimeTransferConfig(true);
    });
    Journal::shared().take();
    for (int i = 1; i <= 10; ++i) {
        pulse(pulseNow());
        advance(1);
        // The comparison is made in each round: the call must appear in the tenth and must not
        // appear in the nine before it.
        EXPECT_EQ(has(Journal::shared().take(), "pds.sendSetTimeTransferConfig:0"), i == 10) << i;
    }
    // All ten reach the time service. The tenth switches the output off and is not itself lost.
    EXPECT_EQ(pvsim::TimeService::journal().size(), 10u);
    // Back at 0, ready for the next time the output is enabled.
    EXPECT_EQ(controller->timeTransferCount(), 0);
}

TEST_F(MerlinTest, FixesAreRestampedFromTheLastPulse) {
    make();
    // Calls the step that dates a fix and returns its three outputs. They start at -1, a value
    // that no valid result has here, so an output left untouched can be recognised.
    auto restamp = [&](double gpsTime) {
        double fixTime = -1, mach = -1, cont = -1;
        onSilo([&] {
            MutexLock lock(controller->mutex());
            controller->locationProcessingLocationTimestamp(fixTime, gpsTime, mach, cont);
        });
        return std::make_tuple(fixTime, mach, cont);
    };
    // Before any pulse nothing is re-stamped: the fix keeps its time, the clocks are now.
    auto [t0, m0, c0] = restamp(kNow);
    // Still the starting value: the step did not write the fix time, and the caller's own remains
    // in force.
    EXPECT_EQ(t0, -1);
    EXPECT_DOUBLE_EQ(m0, QJCommonGetMachAbsoluteTimeSeconds());

    // With a latency of 0 both ticks are equal and their mean is the present itself, which keeps
    // the comparisons below free of half a latency.
    pulse(pulseNow(1, 0.1f, 0.0));
    // 0.1 ms comes out as 600000 ns, and 0.5 ms further down as 1000000 ns: the uncertainty kept
    // is half a millisecond above the engine's figure in both cases.
    EXPECT_EQ(controller->bbTimeUncertaintyNs(), 600000);
    advance(2);
    // A fix valid 0.5 s before now is stamped 0.5 s in the past on every clock.
    const double validAt = PVAbsoluteTimeGetCurrent() - 0.5;
    auto [t1, m1, c1] = restamp(validAt);
    // The pulse is two seconds old by now. The offset between the clocks still holds, so the fix
    // is placed by its own time and not by that of the pulse.
    EXPECT_NEAR(t1, PVAbsoluteTimeGetCurrent() - 0.5, 1e-3);
    EXPECT_NEAR(m1, QJCommonGetMachAbsoluteTimeSeconds() - 0.5, 1e-3);
    EXPECT_NEAR(c1, QJCommonGetMachContinuousTimeSeconds() - 0.5, 1e-3);

    // A fix time in the future of the monotonic clock invalidates the offset until the next pulse.
    restamp(PVAbsoluteTimeGetCurrent() + 100);
    // The offset is not deleted but marked with an uncertainty too large for use. The same request
    // that was answered before is now left alone, as the next lines show.
    EXPECT_EQ(controller->bbTimeUncertaintyNs(), QJGpsControllerMerlin::kRestampDisabledUncNs);
    EXPECT_TRUE(log.contains("#Warning out of bounds estimatedMachTimeOfFix"));
    auto [t2, m2, c2] = restamp(validAt);
    EXPECT_EQ(t2, -1);

    // 1 ms of uncertainty (0.5 ms rounded up) is already too much; sleep clears the offset.
    pulse(pulseNow(1, 0.5f, 0.0));
    EXPECT_EQ(controller->bbTimeUncertaintyNs(), 1000000);
    // The pulse itself is accepted and its offset kept, yet at 1000000 ns it is not used for
    // fixes.
    EXPECT_EQ(std::get<0>(restamp(PVAbsoluteTimeGetCurrent() - 0.5)), -1);
    pulse(pulseNow(1, 0.1f, 0.0));
    PdsDouble::post(kNotificationSleep, {});
    // The monotonic clock cannot be relied on across the sleep, so both the uncertainty and the
    // time of the pulse are cleared; the last pulse above had made them usable again.
    EXPECT_EQ(controller->bbTimeUncertaintyNs(), 0);
    EXPECT_EQ(controller->meanMachTimeOfPulse(), 0);
}

// The manager's pulse, as the engine reports it, gives the fixes of the real pipeline their time of
// validity: up to 10 s back; a fix further back keeps the time it arrived.
TEST_F(MerlinTest, APulseFromTheManagerRestampsThePublishedFixes) {
    makeWithTimeTransferHardware();
    registerWithMode(*first, 0);
    advance(60); // the monotonic clock reaches further back than the oldest fix below
    QJQmiPdsManager_Type::NotificationData data;
    // Built from the present clock, after the 60 s, so the offset is exact to the rounding of a
    // millisecond.
    data.timeTransfer = pulseNow(1, 0.1f, 0.0);
    PdsDouble::post(kNotificationTimeTransfer, data);
    ASSERT_EQ(pvsim::TimeService::journal().size(), 1u);
    advance(2);
    // Turns an absolute time into the milliseconds since 1970 that an engine fix carries.
    auto utcMs = [](double absolute) {
        return uint64_t(std::llround((absolute + kPVAbsoluteTimeIntervalSince1970) * 1000.0));
    };
    // The fix is dated the given number of seconds in the past. Nine seconds are still believed;
    // twelve are beyond the ten allowed, so the published time falls back to the arrival and the
    // delay is logged.
    struct Case {
        const char* name;
        double age;      // s the fix's time lies behind the present
        double expected; // s the published time lies behind it
        const char* line;
    } cases[] = {
        {"half a second", 0.5, 0.5, nullptr},
        {"nine seconds", 9.0, 9.0, nullptr},
        {"twelve seconds", 12.0, 0.0, "excessive mach time delay,12.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const double now = PVAbsoluteTimeGetCurrent();
        onSilo([&] { controller->processLocationResponse(goodFix(utcMs(now - c.age))); });
        // Checked on the absolute and on the monotonic time, as a fix with one of them moved and
        // the other not would contradict itself. The 2 ms allow for times rounded to milliseconds.
        EXPECT_NEAR(double(controller->fLastLocation.timestamp), now - c.expected, 2e-3);
        EXPECT_NEAR(controller->fLastLocationPrivate.machTime,
                    QJCommonGetMachAbsoluteTimeSeconds() - c.expected, 2e-3);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
        advance(1);
    }
}

// Each accepted pulse leaves its offset in the assistance log while that log is on.
TEST_F(MerlinTest, AnAcceptedPulseIsLoggedAsAMachTimeOffset) {
    makeWithTimeTransferHardware();
    // Off comes first, so that an entry found in the second round cannot stem from a log left on.
    // The pulse is accepted both times; the log alone decides on the entry.
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on);
        assistancelogtest::ScopedAssistanceLog assistance(on, 0, on ? "test-on" : "test-off");
        QJQmiPdsManager_Type::NotificationData data;
        data.timeTransfer = pulseNow(1, 0.25f, 0.0004);
        PdsDouble::post(kNotificationTimeTransfer, data);
        const auto entries = assistance.entries();
        ASSERT_EQ(entries.size(), on ? 1u : 0u);
        if (!on)
            continue;
        const auto& record = entries[0].public_data_capture().gnss_assistance().mach_time_offset();
        EXPECT_NEAR(record.applicable_mach_absolute_time_s(), controller->meanMachTimeOfPulse(), 1e-9);
        // The log has the same offset that the controller applies to the fixes, with the time it
        // holds for, so a reader can repeat the restamping.
        EXPECT_NEAR(record.gps_pv_absolute_time_minus_mach_absolute_time_s(),
                    controller->bbTimeMinusMachTime(), 1e-6);
        // The engine's own 0.25 ms, without the half millisecond that the controller adds for its
        // internal use.
        EXPECT_NEAR(record.time_unc_s(), 0.00025, 1e-9);
        // The offset is the present's absolute time less the pulse's mean tick time.
        EXPECT_NEAR(controller->bbTimeMinusMachTime(),
                    PVAbsoluteTimeGetCurrent() - QJCommonGetMachAbsoluteTimeSeconds() - 0.0002, 1e-3);
    }
}

TEST_F(MerlinTest, AFixReenablesPulsesAfterTheRepeatInterval) {
    make();
    registerWithMode(*first, 0);
    Journal::shared().take();
    // No pulse yet: the first fix re-enables at once.
    onSilo([&] { controller->processLocationResponse(goodFix(kUtcNowMs)); });
    // The engine has given no pulse so far, so no repeat interval is running and the first fix of
    // the session asks for one.
    EXPECT_TRUE(has(Journal::shared().take(), "pds.sendSetTimeTransferConfig:1"));
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        EXPECT_EQ(heard.fixes, 1);
    }
    pulse(pulseNow());
    advance(1);
    onSilo([&] { controller->processLocationResponse(goodFix(kUtcNowMs + 1000)); });
    // A second after the pulse the interval is still running, and the fix must not switch the
    // output on again.
    EXPECT_FALSE(has(Journal::shared().take(), "pds.sendSetTimeTransferConfig:1"));
    advance(QJGpsControllerMerlin::kDefaultTimeTransferRepeatInterval);
    onSilo([&] { controller->processLocationResponse(goodFix(kUtcNowMs + 422000)); });
    // By now 421 s have gone by since the pulse, one more than the default interval of 420 s, and
    // the next fix enables the output again.
    EXPECT_TRUE(has(Journal::shared().take(), "pds.sendSetTimeTransferConfig:1"));
}

TEST_F(MerlinTest, FixesRunTheOdometryInterface) {
    make();
    registerWithMode(*first, 0);
    // The distance published with each fix, read from the private part of the last location.
    std::vector<double> odometer;
    for (int i = 0; i < 12; ++i) {
        if (i > 0)
            advance(1);
        FixInfo_t fix = goodFix(kUtcNowMs + uint64_t(i) * 1000);
        fix.fLatitude = 37.0 + i * 10.0 / 111000.0; // 10 m north a second
        fix.fHorizontalSpeed = 10;
        fix.fHeading = 0;
        onSilo([&] { controller->processLocationResponse(fix); });
        odometer.push_back(double(controller->fLastLocationPrivate.odometer));
    }
    // Published fixes carry a distance from the first on, and it never falls.
    EXPECT_GE(odometer.front(), 0.0);
    for (size_t i = 1; i < odometer.size(); ++i)
        EXPECT_GE(odometer[i], odometer[i - 1]) << i;
    // Twelve fixes have eleven gaps of 10 m, 110 m in all. The bounds are wide, since the odometry
    // works on smoothed and sub-sampled fixes and need not give the exact sum.
    EXPECT_GT(odometer.back(), 50.0);
    EXPECT_LT(odometer.back(), 130.0);
}

// Random pulses and DPO reports, alone and after a fix, keep the offset finite, the indicator in range
// and the fixes sound (the fuzz rules).
TEST(MerlinPulseInput, RandomPulsesKeepTheRules) {
    // A fixed seed, so the same inputs are tried in each run and the round named in a failure can
    // be reproduced.
    std::mt19937 random(69);
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> input;
        const int records = 1 + int(random() % 6);
        for (int r = 0; r < records; ++r) {
            // The first byte of a record is its kind. Each third round begins with a fix, of kind
            // 0; apart from that, even places hold a pulse, 7, and odd places a DPO report, 8.
            input.push_back(round % 3 == 0 && r == 0 ? 0 : r % 2 ? 8 : 7);
            // Each kind has a fixed number of bytes after it: 31 for a pulse, 9 for a DPO report
            // and 90 for a fix. With another length the next record would start at the wrong byte.
            const size_t bytes = input.back() == 7 ? 31 : input.back() == 8 ? 9 : 90;
            for (size_t b = 0; b < bytes; ++b)
                input.push_back(uint8_t(random()));
        }
        // Null means that the rules held; otherwise it is the text of the broken one, which goes
        // into the failure message.
        const char* broken = kestrelrules::check(input.data(), input.size());
        ASSERT_EQ(broken, nullptr) << broken << " round " << round;
    }
}

// --- post-processing ---------------------------------------------------------------------------------

TEST_F(MerlinTest, TheSpeedStepKeepsOnlyUsableSpeeds) {
    make();
    // A speed is taken over only when it is marked valid and its uncertainty lies above 0 and
    // below the limit: 11.5 passes, 12 does not. The return value tells the caller to skip the
    // course. It is true for an unusable uncertainty, but false when the speed was simply not
    // there.
    struct Case {
        bool valid;
        float uncertainty;
        float speed;
        double lastSpeed, lastAccuracy;
        bool skipsCourse;
        double speedOut, accuracyOut;
    } cases[] = {
        {false, 1.0f, 5.0f, -1, -1, false, -1, -1},
        {true, 12.0f, 5.0f, -1, -1, true, -1, -1},
        {true, 0.0f, 5.0f, -1, -1, true, -1, -1},
        {true, 11.5f, 5.0f, -1, -1, false, 5.0, 11.5},
        // Coming to a stop keeps the last, larger accuracy.
        {true, 0.5f, 0.05f, 2.0, 3.0, false, 0.05, 3.0},
        {true, 0.5f, 1.0f, 2.0, 3.0, false, 1.0, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.uncertainty) + " " + std::to_string(c.speed));
        onSilo([&] {
            MutexLock lock(controller->mutex());
            FixInfo_t fix = goodFix(kUtcNowMs);
            if (!c.valid)
                fix.fValidityMask = 0;
            fix.fHorizontalSpeed = c.speed;
            fix.fHorizontalSpeedUncertainty = c.uncertainty;
            // The stop rule compares with the last published fix, so its speed and accuracy are
            // part of the input. Going from 2.0 to 0.05 m/s keeps the accuracy of 3.0 in place of
            // the new 0.5; going to 1.0 m/s does not.
            controller->fLastLocation.speed = c.lastSpeed;
            controller->fLastLocation.speedAccuracy = c.lastAccuracy;
            QJDaemonLocation location;
            // Starts as unknown, so a speed that is refused can be seen to stay at -1.
            location.speed = location.speedAccuracy = -1;
            EXPECT_EQ(controller->locationProcessingSpeed(location, fix), c.skipsCourse);
            EXPECT_NEAR(double(location.speed), c.speedOut, 1e-6);
            EXPECT_NEAR(double(location.speedAccuracy), c.accuracyOut, 1e-6);
        });
    }
}

TEST_F(MerlinTest, TheLowDutyCycleFollowsWalking) {
    ASSERT_TRUE(QJPlatformInfo::supportsGnssLowDutyCycle() && !QJPlatformInfo::isTablet());
    const int walking = QJMotionActivity::kTypeWalking, driving = QJMotionActivity::kTypeDriving;
    // The rule sets the low-power mode from steps, activity and average speed. Fifteen steps in
    // the interval are not enough and twenty are; an average of 6 m/s still passes for stepping
    // slowly and 7 does not. A time transfer in progress or a DPO configuration keeps the rule
    // from sending anything.
    struct Case {
        const char* name;
        uint32_t steps; // in the last 30 s
        bool engaged;
        int activity;
        float speed;
        bool timeTransfer, dpoConfig;
        const char* call; // null: no request
    } cases[] = {
        {"walking turns DPO off", 20, true, walking, 1.0f, false, false, "pds.setLowPowerMode:NO"},
        {"15 steps is not stepping", 15, true, walking, 1.0f, false, false, nullptr},
        {"driving keeps DPO", 20, true, driving, 1.0f, false, false, nullptr},
        {"not stepping turns DPO on", 0, false, walking, 1.0f, false, false, "pds.setLowPowerMode:YES"},
        {"stepping slowly keeps it off", 20, false, walking, 6.0f, false, false, nullptr},
        {"a fast average turns DPO on", 20, false, walking, 7.0f, false, false, "pds.setLowPowerMode:YES"},
        {"a DPO configuration is left", 0, false, walking, 1.0f, false, true, nullptr},
        {"time transfer stops the rule", 0, false, walking, 1.0f, true, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The manager double is scripted before the controller is made; both answers are put back
        // at the end of each round.
        PdsAnswers::shared().timeTransferEnabled = c.timeTransfer;
        PdsAnswers::shared().dpoConfig = c.dpoConfig;
        make();
        QJStepCountEntry entry;
        // Two cumulative counts are needed to get a number of steps: 100 twenty seconds ago and
        // 100 plus the row's steps one second ago, both within the 30 s looked at.
        entry.startTime = PVAbsoluteTimeGetCurrent() - 20;
        entry.count = 100;
        onSilo([&] { controller->onStepCountNotification(entry); });
        entry.startTime = PVAbsoluteTimeGetCurrent() - 1;
        entry.count = 100 + c.steps;
        onSilo([&] { controller->onStepCountNotification(entry); });
        Journal::shared().take();
        onSilo([&] {
            MutexLock lock(controller->mutex());
            // Set directly, so the rule starts from the state that the row names and not from what
            // the engine reported.
            controller->fDpoEngaged = c.engaged;
            controller->fMotionActivity.type = QJMotionActivity::Type(c.activity);
            // Twenty equal samples make the average equal to the row's speed.
            for (int i = 0; i < 20; ++i)
                controller->fSpeedStats20.update(c.speed);
            controller->updateGnssLowDutyCycleConfig();
            // Within 3 s the rule is not evaluated again.
            controller->updateGnssLowDutyCycleConfig();
        });
        const auto calls = Journal::shared().take();
        const size_t requests = size_t(std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
            return call.rfind("pds.setLowPowerMode", 0) == 0;
        }));
        // One request for two evaluations shows that the second was held back. Rows without a
        // request must have none of either kind.
        EXPECT_EQ(requests, c.call ? 1u : 0u);
        if (c.call) {
            EXPECT_TRUE(has(calls, c.call));
        }
        EXPECT_EQ(log.contains("GLDC,isGPSTTEnabled,1,stop here"), c.timeTransfer);
        destroy();
        PdsAnswers::shared() = PdsAnswers{};
    }
}

TEST_F(MerlinTest, TheFiftyFirstStepRecordDropsTheOldest) {
    make();
    // The ids run from 0 to 50. Fifty records are kept, so the record with id 0 has gone and 1 is
    // at the front.
    for (int i = 0; i < 51; ++i) {
        QJStepCountEntry entry;
        entry.recordId = i;
        onSilo([&] { controller->onStepCountNotification(entry); });
    }
    onSilo([&] {
        ASSERT_EQ(controller->stepRecords().size(), 50u);
        EXPECT_EQ(int(controller->stepRecords().front().entry.recordId), 1);
    });
}

TEST_F(MerlinTest, ATerrainAltitudeGivesTheFixItsAltitudeAndKeepsTheBarometerOut) {
    make();
    registerWithMode(*first, 0);
    // From here each fix finds terrain, with 30 as its undulation; until now the double had no
    // answer.
    controller->demAnswer = 30;
    Journal::shared().take();
    QJQmiPdsManager_Type::NotificationData data;
    data.fix = goodFix(kUtcNowMs);
    PdsDouble::post(kNotificationFix, data);
    auto calls = Journal::shared().take();
    // The position call carries the time and the coordinates, so the test compares its beginning
    // and its last three fields. The length is checked before six characters are counted back from
    // the end.
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
        return call.rfind("pds.sendInjectPositionData:", 0) == 0 && call.size() > 6 &&
               call.compare(call.size() - 6, 6, ":0:4:1") == 0;
    }));
    double altitude = 0;
    onSilo([&] { EXPECT_TRUE(controller->getDemAltitude(altitude)); });
    EXPECT_EQ(altitude, 30.0);

    // The next fix takes its sea-level altitude from the terrain's undulation while it is 90 minutes young.
    struct Age {
        double age;
        double altitude;
    } ages[] = {{5400, 20.0 - 30.0}, {5401, 50.0}};
    for (const auto& a : ages) {
        SCOPED_TRACE(a.age);
        onSilo([&] {
            MutexLock lock(controller->mutex());
            controller->recordDemAltitude(30, PVAbsoluteTimeGetCurrent() - a.age);
            QJDaemonLocation location;
            location.timestamp = PVAbsoluteTimeGetCurrent();
            location.altitude = 50;
            double undulation = 0;
            // Called directly with a location whose altitude is already filled in, so a step that
            // changes nothing leaves the 50 in place.
            controller->locationProcessingUndulation(goodFix(kUtcNowMs), location, undulation);
            EXPECT_EQ(double(location.altitude), a.altitude);
            EXPECT_EQ(undulation, a.age <= 5400 ? 30.0 : -30.0);
        });
    }

    // A barometric altitude less than 5 s after a terrain one is not injected.
    QJDaemonLocation terrain;
    // The same location serves for the terrain and the barometric altitude; the last argument of
    // the call tells them apart, 0 for terrain and 1 for the barometer.
    terrain.type = kQJLocationTypeGPS;
    terrain.verticalAccuracy = 5;
    terrain.timestamp = PVAbsoluteTimeGetCurrent();
    const uint64_t demBefore = controller->sessionMetrics().fDemRequestCount;
    onSilo([&] {
        MutexLock lock(controller->mutex());
        controller->feedAssistanceDEM(terrain, 3, 30, 0);
    });
    Journal::shared().take();
    onSilo([&] {
        MutexLock lock(controller->mutex());
        QJDaemonLocation barometric = terrain;
        // The first barometric altitude comes 4.9 s after the terrain one and is held back; the
        // second, at 5.1 s, is sent. One position call in the journal is therefore the right
        // number.
        barometric.timestamp = terrain.timestamp + 4.9;
        controller->feedAssistanceDEM(barometric, 3, 30, 1);
        barometric.timestamp = terrain.timestamp + 5.1;
        controller->feedAssistanceDEM(barometric, 3, 30, 1);
    });
    calls = Journal::shared().take();
    // The session counts the terrain altitude and marks the barometric one.
    EXPECT_EQ(controller->sessionMetrics().fDemRequestCount, demBefore + 1);
    EXPECT_TRUE(controller->sessionMetrics().fPressureInjected);
    EXPECT_TRUE(log.contains("Keep altitude living on DEM"));
    EXPECT_EQ(std::count_if(
                  calls.begin(), calls.end(),
                  [](const std::string& call) { return call.rfind("pds.sendInjectPositionData:", 0) == 0; }),
              1);
}

// With the setting's default the controller runs the daemon's elevation model: each fix asks it for the
// terrain (here it has no availability file, so no tile is available); while airborne it is not used.
TEST_F(MerlinTest, FixesReachTheElevationModelExceptWhileAirborne) {
    make();
    // The controller's own model takes over from the fixed answer, so its log lines show whether
    // it was asked.
    controller->modelAnswers = true;
    registerWithMode(*first, 0);
    log.clear();
    QJQmiPdsManager_Type::NotificationData data;
    data.fix = goodFix(kUtcNowMs);
    onSilo([&] { controller->updateAirborneActivity(true); });
    // The line written on the change still shows the state being left, 0; the fix that follows
    // logs the new one.
    EXPECT_TRUE(log.contains("QJGCMerlin,fIsAirborne,0"));
    PdsDouble::post(kNotificationFix, data);
    EXPECT_TRUE(log.contains("DEM,isUseOfDemInappropriate,true,fIsAirborne,1"));
    // The model is not asked at all while airborne. The check holds for the whole log since it was
    // cleared, so it has to be made before the activity ends.
    EXPECT_FALSE(log.contains("DEM,tile not available"));
    onSilo([&] { controller->updateAirborneActivity(false); });
    advance(1);
    data.fix = goodFix(kUtcNowMs + 1000);
    PdsDouble::post(kNotificationFix, data);
    EXPECT_TRUE(log.contains("DEM,tile not available"));
}

TEST_F(MerlinTest, ACellLocationRightAfterAGoodWifiOneIsDropped) {
    make();
    // All three conditions count: a Wi-Fi location of confidence above 68, and less than a second
    // between it and the cell location. With 68, or with a whole second, the cell location is
    // used.
    struct Case {
        int confidence;
        double gap;
        bool dropped;
    } cases[] = {{70, 0.5, true}, {68, 0.5, false}, {70, 1.0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.confidence) + " " + std::to_string(c.gap));
        log.clear();
        onSilo([&] {
            {
                // The lock is held for the preparation alone and is released at the end of this
                // block, before the notification is handed to the controller.
                MutexLock lock(controller->mutex());
                controller->fLastCellLocation.horizontalAccuracy = 500;
                controller->fLastAssistanceLocation.type = kQJLocationTypeWifi;
                controller->fLastAssistanceLocation.confidence = c.confidence;
                controller->fLastAssistanceLocation.horizontalAccuracy = 30;
                controller->fLastAssistanceLocation.timestamp = PVAbsoluteTimeGetCurrent();
            }
            QJLocationProvider_Type::NotificationData data;
            data.location.type = kQJLocationTypeCell;
            data.location.horizontalAccuracy = 800;
            // The gap is put into the cell location's own timestamp; the rule compares the times
            // of the two locations and the clock does not move.
            data.location.timestamp = PVAbsoluteTimeGetCurrent() + c.gap;
            controller->onLocationNotificationHelper(
                0, QJLocationProvider_Type::kNotificationLocationUnfiltered, data);
        });
        EXPECT_EQ(log.contains("Ignoring,location.type,6,recentGoodWifi"), c.dropped);
    }
}

// --- integrity file and sensor aiding ---------------------------------------------------------------

TEST_F(MerlinTest, LocationServicesOnAskForTheIntegrityFileAtOnceUnlessItIsDisabled) {
    QJPlatformInfo::resetCachesForTesting(96); // a device whose engine takes a satellite blacklist
    // Location services that come on ask for a download at once. Services that go off do not, and
    // neither does a controller whose integrity file is disabled, as it has no file to ask for.
    struct Case {
        const char* name;
        int state;
        bool disabled;
        bool forced;
    } cases[] = {{"on", 1, false, true}, {"off", 0, false, false}, {"on, file disabled", 1, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.disabled)
            QJDaemonSettings::instance()->set("GpsDisableRti", 1);
        make();
        ASSERT_EQ(controller->rtiDisabled(), c.disabled);
        log.clear();
        onSilo([&] { controller->handleLocationServiceStatus(c.state); });
        EXPECT_EQ(log.contains("RTI file force download now"), c.forced);
        destroy();
        QJDaemonSettings::instance()->remove("GpsDisableRti");
    }
}

TEST_F(MerlinTest, TheIntegrityFileIsDueAfterThirtySixHoursAndPushedForSevenDays) {
    QJPlatformInfo::resetCachesForTesting(96); // a device whose engine takes a satellite blacklist
    ASSERT_TRUE(QJPlatformInfo::supportsSvBlacklist());
    // The name of the cache file is the last part of the address. An address that ends in a slash,
    // or has no slash at all, gives no name, and an empty result has to be treated as a refusal.
    EXPECT_EQ(QJGpsControllerMerlin::cacheFileForUrl("https://h.example/x/"), "");
    EXPECT_EQ(QJGpsControllerMerlin::cacheFileForUrl("nofile"), "");
    QJDaemonSettings::instance()->set("GpsRtiUrl", std::string("https://h.example/x/"));
    make();
    // With an unusable address the integrity file is switched off altogether, so nothing is
    // downloaded to or read from an empty path.
    EXPECT_TRUE(controller->rtiDisabled());
    EXPECT_TRUE(log.contains("Unable to parse #rti file from url https://h.example/x/"));
    destroy();
    QJDaemonSettings::instance()->remove("GpsRtiUrl");

    make();
    ASSERT_FALSE(controller->rtiDisabled());
    const std::string path = controller->rtiFilePath();
    ASSERT_FALSE(path.empty());
    // Writes the file and dates it back by the given age, measured on the virtual clock. The time
    // is cut to whole seconds, which is why the deadlines below are compared to within one second.
    const auto writeAged = [&](double age) {
        std::ofstream(path) << "rti";
        const double unix = PVAbsoluteTimeGetCurrent() - age + kPVAbsoluteTimeIntervalSince1970;
        struct utimbuf times {};
        times.actime = times.modtime = time_t(unix);
        ASSERT_EQ(::utime(path.c_str(), &times), 0);
    };
    const double now = PVAbsoluteTimeGetCurrent();
    // The refresh age of 129600 s is 36 hours. A file that old or older is due now; a younger one
    // is due when it reaches that age, so a file of 1000 s is due in 128600 s.
    struct Deadline {
        double age;
        double due;
    } deadlines[] = {{129600, now}, {129601, now}, {1000, now - 1000 + 129600}};
    deadlines[0].due = now - 129600 + 129600;
    for (const auto& d : deadlines) {
        SCOPED_TRACE(d.age);
        writeAged(d.age);
        EXPECT_NEAR(QJGpsControllerMerlin::assistanceFileDeadline(path, now, false, 129600, "RTI", true),
                    d.due, 1.0);
    }
    // Seven days are 604800 s and still count as young enough. The clock stands on a whole second
    // here, so a difference of one second is not lost when the file time is cut.
    struct Push {
        double age;
        bool pushed;
    } pushes[] = {{604800, true}, {604801, false}};
    for (const auto& p : pushes) {
        SCOPED_TRACE(p.age);
        writeAged(p.age);
        // Cleared in each round; with the file accepted in the first round its push would
        // otherwise still be in the list in the second.
        controller->rtiPushed.clear();
        const uint64_t pushedBefore = controller->sessionMetrics().fRtiFileRequestCount;
        const size_t digestsBefore = controller->sessionMetrics().fRtiFileDigests.size();
        onSilo([&] {
            MutexLock lock(controller->mutex());
            // Decides by the age of the file whether to hand it to the injector. The double's
            // injector does not read it, so the contents play no part here.
            controller->feedSvBlacklist();
        });
        EXPECT_EQ(controller->rtiPushed.size(), p.pushed ? 1u : 0u);
        // The session counts a push, and digests the file whether it was pushed or too old.
        EXPECT_EQ(controller->sessionMetrics().fRtiFileRequestCount, pushedBefore + (p.pushed ? 1u : 0u));
        EXPECT_EQ(controller->sessionMetrics().fRtiFileDigests.size(), digestsBefore + 1);
        EXPECT_TRUE(controller->sessionMetrics().fRtiFileTimeValid);
    }
    // A link in the file's place is never read through.
    const std::string target = path + ".target";
    std::ofstream(target) << "rti";
    ::unlink(path.c_str());
    // The path now leads to a readable, fresh file, but by way of a link. Both the deadline and
    // the push treat it as if there were no file.
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    log.clear();
    // Exactly now, with no tolerance, as no file time enters into it.
    EXPECT_EQ(QJGpsControllerMerlin::assistanceFileDeadline(path, now, false, 129600, "RTI", true), now);
    controller->rtiPushed.clear();
    onSilo([&] {
        MutexLock lock(controller->mutex());
        controller->feedSvBlacklist();
    });
    EXPECT_TRUE(controller->rtiPushed.empty());
    EXPECT_TRUE(log.contains("RTI file not yet created"));
    ::unlink(path.c_str());
    ::unlink(target.c_str());
}

// The window's figures are checked on a static function with hand-made samples first; the second
// part runs a batch through the controller to see that it keeps the window within those limits.
TEST_F(MerlinTest, ThePressureWindowNeedsTwentySamplesWithinASecond) {
    std::vector<QJGpsControllerMerlin::PressureSample> window;
    // The samples rise by 0.001 each with an alternating 0.002 on top. Twenty of them at 0.05 s
    // span 0.95 s, just inside the second; the twenty-first is for the oversized window.
    for (int i = 0; i < 21; ++i)
        window.push_back({100.0 + 0.05 * i, 95.0 + 0.001 * i + (i % 2 ? 0.002 : -0.002)});
    log.clear();
    const auto full = std::vector(window.begin(), window.begin() + 20);
    const auto [pressure, uncertainty] = QJGpsControllerMerlin::pressureFromWindow(full);
    std::vector<double> sorted;
    for (const auto& s : full)
        sorted.push_back(s.pressure);
    std::sort(sorted.begin(), sorted.end());
    // With twenty values the median lies between the tenth and the eleventh in order. The result
    // must be close to it, and the uncertainty close to the 0.002 by which the samples alternate.
    EXPECT_NEAR(pressure, (sorted[9] + sorted[10]) / 2, 0.004);
    EXPECT_NEAR(uncertainty, 0.002, 0.0006);
    // Too few samples give zeros without a warning, since a window fills up at each start. More
    // than twenty also give zeros but are logged, as the window should never grow that far.
    EXPECT_EQ(QJGpsControllerMerlin::pressureFromWindow(std::vector(window.begin(), window.begin() + 19)),
              std::make_pair(0.0, 0.0));
    EXPECT_FALSE(log.contains("unexpected pressure window size"));
    EXPECT_EQ(QJGpsControllerMerlin::pressureFromWindow(window), std::make_pair(0.0, 0.0));
    EXPECT_TRUE(log.contains("#Warning unexpected pressure window size,21"));
    auto spread = full;
    // Stretches the window to 1.01 s by moving the last sample. The count is still right, so it is
    // the time span alone that makes the result zero.
    spread.back().timestamp = spread.front().timestamp + 1.01;
    EXPECT_EQ(QJGpsControllerMerlin::pressureFromWindow(spread), std::make_pair(0.0, 0.0));
    // The standard pressure of 101.325 lies at altitude 0, and 89.875 at about 1000 m.
    EXPECT_NEAR(QJGpsControllerMerlin::barometricAltitude(101.325), 0.0, 1e-9);
    EXPECT_NEAR(QJGpsControllerMerlin::barometricAltitude(89.875), 1000.0, 2.0);

    // A batch keeps the window at 20 and skips a sample out of order.
    make();
    std::vector<QJPressure::Sample> batch;
    for (int i = 0; i < 25; ++i)
        batch.push_back({10.0 + 0.05 * i, 95.0f, 20.0f});
    // One of the twenty-five samples is dated before the others and is skipped. Twenty-four
    // remain, more than the window takes, so it ends at its full size of 20.
    batch[5].timestamp = 1.0;
    onSilo([&] { controller->setPressureSensorData(batch.data(), batch.size()); });
    EXPECT_TRUE(log.contains("#Warning Pressure: time stamp out of order"));
    onSilo([&] {
        MutexLock lock(controller->mutex());
        EXPECT_EQ(controller->fPressureWindow.size(), 20u);
    });
}

TEST_F(MerlinTest, GpsLogBarometerWritesEachSampleToTheSensorLog) {
    for (bool logged : {false, true}) {
        SCOPED_TRACE(logged);
        QJDaemonSettings::instance()->set("GpsLogBarometer", logged);
        make();
        // Made after the controller, so it holds the records from here on and none of the
        // construction.
        qjtest::QJBinaryLogCapture binaryLog;
        // The second sample goes back in time. The pressure window refuses such a sample, but the
        // log is meant to show the sensor's output as it was, so all three are expected.
        const QJPressure::Sample batch[] = {{10.0, 95.0f, 20.0f}, {9.0, 95.5f, 21.0f}, {10.05, 96.0f, 22.0f}};
        onSilo([&] { controller->setPressureSensorData(batch, 3); });
        std::vector<std::vector<double>> written;
        for (const auto& record : binaryLog.recordsOf<QJBinaryLogTypes::Pressure>())
            written.push_back({record.timestamp, record.pressure, record.temperature});
        // Each sample as it came, the one out of order too.
        const std::vector<std::vector<double>> expected = {
            {10.0, 95.0, 20.0}, {9.0, 95.5, 21.0}, {10.05, 96.0, 22.0}};
        // With the setting off not a single record may be written, not even an empty one.
        EXPECT_EQ(written, logged ? expected : std::vector<std::vector<double>>{});
        destroy();
        QJDaemonSettings::instance()->remove("GpsLogBarometer");
    }
}

// The motion-sensor log gets each barometer sample too, as the barometer's own item, so a reader of that
// log sees the samples the engine was aided with beside the sensor's.
TEST_F(MerlinTest, GpsLogBarometerWritesEachSampleToTheMotionSensorLog) {
    for (bool logged : {false, true}) {
        SCOPED_TRACE(logged);
        QJDaemonSettings::instance()->set("GpsLogBarometer", logged);
        make();
        qjtest::JXMslLoggerCapture msl;
        ASSERT_TRUE(msl.active());
        const QJPressure::Sample batch[] = {{10.0, 95.0f, 20.0f}, {9.0, 95.5f, 21.0f}};
        onSilo([&] { controller->setPressureSensorData(batch, 2); });
        std::vector<std::vector<double>> written;
        for (const auto& item : msl.items())
            if (const JXMsl::Pressure* p = item->pressure.get()) {
                EXPECT_TRUE(item->has.cftime);
                // The presence flags are checked apart from the values, as a reader of the log
                // ignores a field whose flag is not set.
                EXPECT_TRUE(p->has.timestamp && p->has.pressure && p->has.temperature);
                written.push_back({p->timestamp, p->pressure, p->temperature});
            }
        const std::vector<std::vector<double>> expected = {{10.0, 95.0, 20.0}, {9.0, 95.5, 21.0}};
        EXPECT_EQ(written, logged ? expected : std::vector<std::vector<double>>{});
        destroy();
        QJDaemonSettings::instance()->remove("GpsLogBarometer");
    }
}

// --- map and vehicle assistance ----------------------------------------------------------------------

QJGpsControllerMerlin::VehicleSpeedSet speedSet(double base, int count, double speed) {
    // Samples of one constant speed, 0.1 s apart. A count above the maximum is kept in sampleCount
    // but not filled in, so a set can claim 51 samples without writing past the arrays.
    QJGpsControllerMerlin::VehicleSpeedSet set;
    set.baseTime = base;
    set.speedType = QJGpsControllerMerlin::kCombinedVehicleSpeed;
    set.sampleCount = count;
    for (int i = 0; i < std::min(count, QJGpsControllerMerlin::kMaxVehicleSamples); ++i) {
        // Fifty samples end 4.9 s after the base time. A next set based 5.0 s later thus follows
        // after the same 0.1 s and continues the odometer without a gap.
        set.offsets[i] = 0.1 * i;
        set.speeds[i] = speed;
    }
    return set;
}

// The odometer is the sum of speed times gap over sets that follow one another. The test goes
// through the refusals, then the running sum, then the comparison with the fixes, and then the
// restart after a gap.
TEST_F(MerlinTest, VehicleSpeedsBecomeOdometerEntriesUnlessTheyDisagreeWithTheFixes) {
    make();
    onSilo([&] {
        EXPECT_FALSE(controller->processGpsAssistantVehicleSpeed(speedSet(100, 51, 10)));
        auto wrongType = speedSet(100, 5, 10);
        wrongType.speedType = 1;
        EXPECT_FALSE(controller->processGpsAssistantVehicleSpeed(wrongType));
        // The first set only records its end.
        EXPECT_FALSE(controller->processGpsAssistantVehicleSpeed(speedSet(100, 50, 10)));
        EXPECT_TRUE(controller->sent.empty());
        // The next set 0.1 s on continues the odometer: 50 gaps of 0.1 s at 10 m/s.
        EXPECT_TRUE(controller->processGpsAssistantVehicleSpeed(speedSet(100 + 5.0, 50, 10)));
    });
    ASSERT_EQ(controller->sent.size(), 1u);
    EXPECT_EQ(controller->sent[0].odometer.size(), 50u);
    // Fifty gaps of 0.1 s at 10 m/s make 50 m. The first of them is the one between the two sets,
    // for which the end of the first set had to be known.
    EXPECT_NEAR(controller->vehicleOdometer(), 50.0, 1e-6);
    EXPECT_TRUE(log.contains("GRANITE,vehicleSpeed,invalid sample count,51"));
    EXPECT_TRUE(log.contains("GRANITE,only combined vehicle speed type supported"));

    // With a fix at 10 m/s and an accuracy of 1 the tolerance is 12 m/s: 22.1 blocks vehicle speeds.
    onSilo([&] {
        MutexLock lock(controller->mutex());
        // The fix is made by hand, as no session is running. The tolerance around its 10 m/s is
        // 12: a speed of 21.9 is 11.9 off and passes, 22.1 is 12.1 off and does not.
        controller->fCurrentGpsLocation.location.horizontalAccuracy = 5;
        controller->fCurrentGpsLocation.location.speed = 10;
        controller->fCurrentGpsLocation.location.speedAccuracy = 1;
        EXPECT_TRUE(controller->processGpsAssistantVehicleSpeed(speedSet(100 + 10.0, 50, 21.9)));
        EXPECT_FALSE(controller->processGpsAssistantVehicleSpeed(speedSet(100 + 15.0, 50, 22.1)));
        EXPECT_TRUE(controller->badVehicleSpeed());
        // This set agrees with the fix and is refused all the same: once a gross error has been
        // seen, vehicle speeds stay blocked.
        EXPECT_FALSE(controller->processGpsAssistantVehicleSpeed(speedSet(100 + 20.0, 50, 10)));
    });
    EXPECT_TRUE(log.contains("GRANITE,vehicleSpeedGrossError,22.1,gpsSpeed,10.0,discarding"));
    EXPECT_TRUE(log.contains("GRANITE,badGraniteSpeed"));
    // A gap inside a set discards it and starts the odometer again.
    onSilo([&] {
        MutexLock lock(controller->mutex());
        // Lifted by hand, so that the refusal below is due to the gap and not to the earlier
        // error.
        controller->fBadVehicleSpeed = false;
        auto gap = speedSet(100 + 25.0, 5, 10);
        // The offsets now run 0, 0.1, 0.2, 2.0, 0.4. The distance covered in the jump is unknown,
        // so the sum cannot be carried on and starts again from 0.
        gap.offsets[3] = 2.0;
        EXPECT_FALSE(controller->processGpsAssistantVehicleSpeed(gap));
        EXPECT_EQ(controller->vehicleOdometer(), 0.0);
    });
}

TEST_F(MerlinTest, AMapMatchedPositionIsInjectedAsACircle) {
    make();
    Journal::shared().take();
    QJGpsControllerMerlin::MapMatchedPosition position{PVAbsoluteTimeGetCurrent(), 37.5, -122.25, 30, 40, 10};
    onSilo([&] { EXPECT_TRUE(controller->processGpsAssistantMapMatchedPosition(position)); });
    // A position that is not a number is refused before anything reaches the manager; the count of
    // calls at the end covers both attempts.
    position.latitude = std::nan("");
    onSilo([&] { EXPECT_FALSE(controller->processGpsAssistantMapMatchedPosition(position)); });
    // Only the injected position counts in the session.
    EXPECT_EQ(controller->sessionMetrics().fMapMatchedPositionCount, 1u);
    const auto calls = Journal::shared().take();
    // The axes of 30 and 40 m combine to 50 m, and divided by 2.45 this is the radius of 20.4 m
    // that the call shows as 20.
    EXPECT_TRUE(has(calls, "pds.sendInjectPositionData:" + std::to_string(kUtcNowMs) +
                               ":37.5000:-122.2500:20:3000:3:0:7"));
    EXPECT_EQ(
        std::count_if(calls.begin(), calls.end(),
                      [](const std::string& c) { return c.rfind("pds.sendInjectPositionData:", 0) == 0; }),
        1);
}

// Family 8 and 9 engines take the 95 % ellipse itself; a non-finite azimuth would reach the engine there.
TEST_F(MerlinTest, AMapMatchedPositionIsInjectedAsAnEllipseWhereTheEngineTakesOne) {
    // Hardware 84 has an engine that takes an ellipse. It must be set before the controller is
    // made.
    QJPlatformInfo::resetCachesForTesting(84);
    make();
    Journal::shared().take();
    QJGpsControllerMerlin::MapMatchedPosition position{PVAbsoluteTimeGetCurrent(), 37.5, -122.25, 30, 40, 10};
    onSilo([&] { EXPECT_TRUE(controller->processGpsAssistantMapMatchedPosition(position)); });
    position.azimuth = std::nan("");
    onSilo([&] { EXPECT_FALSE(controller->processGpsAssistantMapMatchedPosition(position)); });
    const auto calls = Journal::shared().take();
    // The axes and the azimuth go through as they are, 30, 40 and 10, with no conversion to a
    // circle.
    EXPECT_TRUE(has(calls, "pds.sendInjectPositionDataWithEllipse:" + std::to_string(kUtcNowMs) +
                               ":37.5000:-122.2500:30:40:10:3000:3:0:7"));
    EXPECT_EQ(
        std::count_if(calls.begin(), calls.end(),
                      [](const std::string& c) { return c.rfind("pds.sendInjectPositionData", 0) == 0; }),
        1);
}

TEST_F(MerlinTest, VehicleYawRatesNeedTheZAxisAndStopAtAGrossRate) {
    make();
    QJGpsControllerMerlin::VehicleGyroSet set;
    set.baseTime = 100;
    set.sampleCount = 3;
    // Only the x axis is marked as present. The yaw rate is read from z, and the 90 there must not
    // be used as long as its axis is not marked.
    set.axisPresent[0] = true;
    for (int i = 0; i < 3; ++i)
        set.samples[i] = {0.1 * i, {5, 0, 90}};
    onSilo([&] { EXPECT_FALSE(controller->processGpsAssistantVehicleGyro(set)); });
    EXPECT_TRUE(log.contains("GRANITE,vehicleGyro,numSamples,3,flags,0"));
    EXPECT_TRUE(controller->sent.empty());
    set.axisPresent[2] = true;
    onSilo([&] { EXPECT_TRUE(controller->processGpsAssistantVehicleGyro(set)); });
    ASSERT_EQ(controller->sent.size(), 1u);
    // The vehicle reports degrees per second and the engine takes radians: 90 becomes half of pi.
    EXPECT_NEAR(controller->sent[0].yawRates[0].second, M_PI / 2, 1e-9);
    // A turn of 261 degrees per second, here in the negative direction, is beyond what a vehicle
    // does. It marks the gyro as bad.
    set.samples[1].rates[2] = -261;
    onSilo([&] {
        EXPECT_FALSE(controller->processGpsAssistantVehicleGyro(set));
        set.samples[1].rates[2] = 0;
        // With the rate back at 0 the set is in order, but the mark stays and the gyro is no
        // longer used.
        EXPECT_FALSE(controller->processGpsAssistantVehicleGyro(set));
    });
    EXPECT_TRUE(controller->badVehicleGyro());
    EXPECT_TRUE(log.contains("GRANITE,badGraniteGyro"));
    set.sampleCount = 0;
    onSilo([&] { EXPECT_FALSE(controller->processGpsAssistantVehicleGyro(set)); });
    EXPECT_TRUE(log.contains("#Warning GRANITE,invalid gyro sample count,0"));
}

TEST_F(MerlinTest, VehicleSetsReachTheManagerAsOdometerOrYawEntries) {
    make();
    // The controller's own sending runs as well, so the journal shows what the manager is given
    // and not just what the handlers decided.
    controller->forwardVehicleData = true;
    QJGpsControllerMerlin::VehicleGyroSet gyro;
    gyro.baseTime = 100;
    gyro.sampleCount = 3;
    gyro.axisPresent[2] = true;
    for (int i = 0; i < 3; ++i)
        gyro.samples[i] = {0.1 * i, {0, 0, 10}};
    // Based at 205, it follows the set at 200 by 0.1 s. The set at 200 is the first one and is
    // refused, having merely marked its end.
    auto reverse = speedSet(200 + 5.0, 4, 10);
    reverse.gear = QJGpsControllerMerlin::kReverseGear;
    reverse.flags = 1;
    Journal::shared().take();
    onSilo([&] {
        EXPECT_TRUE(controller->processGpsAssistantVehicleGyro(gyro));
        EXPECT_FALSE(controller->processGpsAssistantVehicleSpeed(speedSet(200, 50, 10)));
        EXPECT_TRUE(controller->processGpsAssistantVehicleSpeed(reverse));
        // A time the engine's 32-bit milliseconds cannot hold is not handed on.
        auto late = gyro;
        // In milliseconds this is 5e9, and 32 bits end at 4294967295. The handler still answers
        // true; the entry is dropped later, when the data for the manager is put together, and
        // that leaves a warning.
        late.baseTime = 5e6;
        EXPECT_TRUE(controller->processGpsAssistantVehicleGyro(late));
    });
    const auto calls = Journal::shared().take();
    // A set goes out as either odometer or yaw entries, and the figures of the other kind are 0.
    // The figure after the four odometer entries is 3 for reverse gear with the flag set; the
    // assistant's test sends reverse gear without the flag and gets 1.
    EXPECT_TRUE(has(calls, "pds.sendInjectVehicleData:odometer:0:0:gyro:3:4"));
    EXPECT_TRUE(has(calls, "pds.sendInjectVehicleData:odometer:4:3:gyro:0:0"));
    EXPECT_EQ(
        std::count_if(calls.begin(), calls.end(),
                      [](const std::string& c) { return c.rfind("pds.sendInjectVehicleData:", 0) == 0; }),
        2);
    EXPECT_TRUE(log.contains("#Warning GRANITE,vehicleData,gyro entry out of range"));
    // Speed and gyro both flowing only turn inertial aiding off where it is on; here it never was.
    onSilo([&] { EXPECT_FALSE(controller->inertialAidingOn()); });
    EXPECT_FALSE(log.contains("GRANITE,vehicleSpeedActive,vehicleGyroActive,turnOffInertialSensorAiding"));
}

TEST_F(MerlinTest, ADirectionOfTravelGoesToTheEngineUnlessItsCourseIsUnusable) {
    make();
    // A course of 0 is due north and valid, while a negative one means unknown. An uncertainty of
    // 0.01 is refused and 0.02 is taken; values that are not numbers are refused in either field.
    struct Case {
        double course, uncertainty;
        bool sent;
    } cases[] = {
        {90, 5, true},     {0, 0.02, true},          {-1, 5, false},
        {90, 0.01, false}, {std::nan(""), 5, false}, {90, std::nan(""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.course) + " " + std::to_string(c.uncertainty));
        Journal::shared().take();
        log.clear();
        QJGpsControllerMerlin::DirectionOfTravel dot;
        dot.time = PVAbsoluteTimeGetCurrent();
        dot.latitude = 37.5;
        dot.longitude = -122.25;
        dot.course = c.course;
        dot.courseUncertainty = c.uncertainty;
        // Read anew for each row, since the count goes on through the whole test.
        const uint64_t countedBefore = controller->sessionMetrics().fMapVectorRequestCount;
        onSilo([&] { EXPECT_EQ(controller->processGpsAssistantDirectionOfTravel(dot), c.sent); });
        // The session counts each direction of travel sent.
        EXPECT_EQ(controller->sessionMetrics().fMapVectorRequestCount, countedBefore + (c.sent ? 1u : 0u));
        const auto calls = Journal::shared().take();
        if (c.sent) {
            char expected[120];
            std::snprintf(expected, sizeof expected, "pds.sendInjectDirectionOfTravel:%llu:%.1f:%.1f:3",
                          static_cast<unsigned long long>(kUtcNowMs), c.course, c.uncertainty);
            EXPECT_TRUE(has(calls, expected));
        } else {
            EXPECT_TRUE(log.contains("DOT,invalid assistance"));
            // A refused direction leaves no call of any kind, so the whole journal is compared.
            EXPECT_TRUE(calls.empty());
        }
        // The positions are private.
        EXPECT_FALSE(log.contains("lat,37.5"));
    }
}

// --- the GPS assistant's records ---------------------------------------------------------------------

// The GPS assistant service in the test's universe, as the daemon runs it; what it publishes goes
// through its own notifier, as its setters do once a record passes their checks.
class MerlinAssistantTest : public MerlinTest {
protected:
    using N = QJGpsAssistant_Type::Notification;
    // The order here is the order of the answers from subscribed().
    static constexpr N kRecords[] = {QJGpsAssistant_Type::kNotificationDirectionOfTravel,
                                     QJGpsAssistant_Type::kNotificationMapMatchedPosition,
                                     QJGpsAssistant_Type::kNotificationVehicleSpeed,
                                     QJGpsAssistant_Type::kNotificationVehicleGyro};

    // The base fixture comes first, as it sets up the process-wide state. The assistant is
    // registered before any controller is made, so a session finds it.
    void SetUp() override {
        MerlinTest::SetUp();
        QJGpsAssistantAdapter::registerServiceClass();
        assistant = vendor->proxyForService<QJGpsAssistantProtocol>("QJGpsAssistant");
        ASSERT_NE(assistant, nullptr);
    }
    void TearDown() override {
        // The proxy is given up before the base fixture retires the services.
        assistant.reset();
        MerlinTest::TearDown();
    }
    // Runs work on the assistant's own silo. The drain before lets registrations still under way
    // arrive, and the one after lets the published records reach the controller and its calls
    // reach the journal.
    void onAssistant(std::function<void(QJGpsAssistant&)> work) {
        pvtest::drain();
        assistant->syncgetDoSyncOnGpsAssistant(std::move(work));
        pvtest::drain();
    }
    // Which of the four records have a client.
    std::vector<bool> subscribed() {
        std::vector<bool> out;
        onAssistant([&](QJGpsAssistant& a) {
            for (N n : kRecords)
                out.push_back(a.hasClients(n));
        });
        return out;
    }
    // Publishes as the service does: with its lock held, and only to a notification that has
    // clients. Without a session nothing is sent, and the controller's handlers are not called at
    // all.
    template <class T> void publish(N n, const T& record) {
        onAssistant([&](QJGpsAssistant& a) {
            MutexLock lock(a.mutex());
            if (a.hasClients(n))
                a.notifyClientsWithData(n, QJGpsAssistant_Type::NotificationData::of(record), false);
        });
    }
    // Publishes one of each record and answers the engine calls they made.
    std::vector<std::string> publishOneOfEach() {
        Journal::shared().take();
        // The assistant dates its records by the continuous clock and the engine wants UTC. The
        // handler has to convert, so the times are given as distances from the present.
        const double continuousNow = double(PVMachContinuousTime()) * 1e-9;
        QJGpsAssistant_Type::DirectionOfTravelAssistance road;
        // Two seconds ago, which must come out as kUtcNowMs - 2000 in the engine's call; the
        // position below lies one second back.
        road.machContinuousTime = continuousNow - 2.0;
        road.latitude = 37.5;
        road.longitude = -122.25;
        road.azimuth = 90;
        road.azimuthUncertainty = 5;
        publish(QJGpsAssistant_Type::kNotificationDirectionOfTravel, road);
        QJGpsAssistant_Type::MapMatchedPositionAssistance position;
        position.machContinuousTime = continuousNow - 1.0;
        position.latitude = 37.5;
        position.longitude = -122.25;
        position.semiMajorAxis = 30;
        position.semiMinorAxis = 40;
        publish(QJGpsAssistant_Type::kNotificationMapMatchedPosition, position);
        // The first speed batch only marks its end; the second, 0.1 s on, goes out with its reverse gear.
        for (int i = 0; i < 2; ++i) {
            QJNmeaSCD speed;
            // Four samples based at 100 end at 100.3. The second batch is based at 100.4, 0.1 s
            // later, and so continues the first.
            speed.baseTime = 100 + 0.4 * i;
            // The first flag byte holds the kind of speed and the second the gear; without the
            // combined kind the batch would be refused.
            speed.producerFlags[0] = QJGpsControllerMerlin::kCombinedVehicleSpeed;
            speed.producerFlags[1] = QJGpsControllerMerlin::kReverseGear;
            speed.sampleCount = 4;
            for (int k = 0; k < 4; ++k) {
                speed.sampleTimeOffset[k] = 0.1 * k;
                speed.speed[k] = 10;
            }
            publish(QJGpsAssistant_Type::kNotificationVehicleSpeed, speed);
        }
        QJNmeaGCD gyro;
        gyro.baseTime = 101;
        gyro.sampleCount = 3;
        // Marks the z axis, which carries the yaw rate.
        gyro.axisValid[2] = 1;
        for (int k = 0; k < 3; ++k)
            gyro.samples[k] = {0.1 * k, {0, 0, 10}};
        publish(QJGpsAssistant_Type::kNotificationVehicleGyro, gyro);
        return Journal::shared().take();
    }
    std::shared_ptr<QJGpsAssistantProtocol> assistant;
};

TEST_F(MerlinAssistantTest, APeriodicSessionTakesTheAssistantsRecordsAndItsStopLetsThemGo) {
    make();
    // The vehicle calls are looked for in the journal, so the controller has to hand them on.
    controller->forwardVehicleData = true;
    const std::vector<bool> none(4, false), all(4, true);
    EXPECT_EQ(subscribed(), none) << "no registration outside a session";
    // This also proves that the calls found later come through the registrations made by the
    // session.
    EXPECT_TRUE(publishOneOfEach().empty());

    registerWithMode(*first, 0);
    ASSERT_EQ(controller->fLocationState, QJGpsController::kRunning);
    EXPECT_EQ(subscribed(), all);
    const auto calls = publishOneOfEach();
    EXPECT_TRUE(
        has(calls, "pds.sendInjectDirectionOfTravel:" + std::to_string(kUtcNowMs - 2000) + ":90.0:5.0:3"));
    // 50 m of ellipse axes make a circle of 20.4 m.
    EXPECT_TRUE(has(calls, "pds.sendInjectPositionData:" + std::to_string(kUtcNowMs - 1000) +
                               ":37.5000:-122.2500:20:3000:3:0:7"));
    EXPECT_TRUE(has(calls, "pds.sendInjectVehicleData:odometer:4:1:gyro:0:0"));
    EXPECT_TRUE(has(calls, "pds.sendInjectVehicleData:odometer:0:0:gyro:3:4"));
    // Four gaps of 0.1 s at 10 m/s, the first being the one between the two batches.
    EXPECT_NEAR(controller->vehicleOdometer(), 4.0, 1e-9);

    unregister(*first);
    // One second beyond the debounce, so the session has really ended and has let its
    // registrations go.
    advance(QJGpsController::kDefaultDebounceTimeout + 1);
    ASSERT_EQ(controller->fLocationState, QJGpsController::kStopped);
    EXPECT_EQ(subscribed(), none);
    EXPECT_TRUE(publishOneOfEach().empty());

    // A later session registers again.
    registerWithMode(*first, 0);
    // A stop must leave the controller able to register anew, or the second session would run
    // without assistance.
    EXPECT_EQ(subscribed(), all);
}

TEST_F(MerlinAssistantTest, TheHandlersChecksHoldForPublishedRecords) {
    make();
    registerWithMode(*first, 0);
    Journal::shared().take();
    // A negative course, a count past the batch and a gyro set without z go nowhere.
    QJGpsAssistant_Type::DirectionOfTravelAssistance road;
    // The time is a proper one, so the negative course is the reason for the refusal.
    road.machContinuousTime = double(PVMachContinuousTime()) * 1e-9;
    road.azimuth = -1;
    road.azimuthUncertainty = 5;
    publish(QJGpsAssistant_Type::kNotificationDirectionOfTravel, road);
    QJNmeaSCD speed;
    speed.producerFlags[0] = QJGpsControllerMerlin::kCombinedVehicleSpeed;
    // One more than a batch can hold. The record itself is delivered; the handler has to refuse it
    // before it reads a sample by this count.
    speed.sampleCount = 51;
    publish(QJGpsAssistant_Type::kNotificationVehicleSpeed, speed);
    QJNmeaGCD gyro;
    gyro.sampleCount = 2;
    gyro.axisValid[0] = 1;
    publish(QJGpsAssistant_Type::kNotificationVehicleGyro, gyro);
    EXPECT_TRUE(Journal::shared().take().empty());
    // Nothing was even decided for sending, as the list is filled ahead of the manager.
    EXPECT_TRUE(controller->sent.empty());
    EXPECT_TRUE(log.contains("DOT,invalid assistance"));
    EXPECT_TRUE(log.contains("GRANITE,vehicleSpeed,invalid sample count,51"));
    EXPECT_TRUE(log.contains("GRANITE,vehicleGyro,numSamples,2,flags,0"));
    // A number the controller does not take.
    onSilo([&] {
        MutexLock lock(controller->mutex());
        // Called directly, since the controller does not register for this notification and the
        // service would not deliver it.
        controller->onGpsAssistantNotificationInternal(QJGpsAssistant_Type::kNotificationTunnelBridge, {});
    });
    EXPECT_TRUE(log.contains("#Warning Unsupported notification 4"));
}

TEST_F(MerlinTest, ADirectionOfTravelIsLoggedAsAMapVectorOnlyWhileTheAssistanceLogIsOn) {
    make();
    QJGpsControllerMerlin::DirectionOfTravel dot;
    dot.time = PVAbsoluteTimeGetCurrent();
    dot.course = 90;
    dot.courseUncertainty = 5;
    dot.roadWidth = 7;
    dot.startLatitude = 37.5;
    dot.length = 120;
    dot.isTunnel = true;
    // The same direction is sent in both rounds and accepted in both; just the entry in the log
    // depends on the switch.
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on);
        assistancelogtest::ScopedAssistanceLog assistance(on, 0, on ? "test-on" : "test-off");
        onSilo([&] { EXPECT_TRUE(controller->processGpsAssistantDirectionOfTravel(dot)); });
        const auto entries = assistance.entries();
        ASSERT_EQ(entries.size(), on ? 1u : 0u);
        if (!on)
            continue;
        const auto& record = entries[0].public_data_capture().gnss_assistance().map_vector();
        // The record describes the road segment: its azimuth is the course, and the tunnel and
        // bridge flags are kept apart, so setting one must not show up in the other.
        EXPECT_DOUBLE_EQ(record.segment_azimuth_deg(), 90);
        EXPECT_DOUBLE_EQ(record.segment_width_m(), 7);
        EXPECT_DOUBLE_EQ(record.segment_start_latitude_deg(), 37.5);
        EXPECT_DOUBLE_EQ(record.segment_length_m(), 120);
        EXPECT_TRUE(record.segment_is_tunnel());
        EXPECT_FALSE(record.segment_is_bridge());
    }
}

TEST_F(MerlinTest, InertialBatchesAreLoggedByTheLogsLevelAndTheInertialSwitch) {
    // Level 0 logs what the engine is given, level 1 every batch.
    struct Case {
        int level;
        bool forceDisableIns, logged;
    } cases[] = {{0, false, true}, {0, true, false}, {1, true, true}, {1, false, true}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + std::to_string(c.forceDisableIns));
        // At the head of the loop, since the inertial switch is read during construction and each
        // row needs a controller of its own. The last one is released by TearDown.
        destroy();
        QJDaemonSettings::instance()->set("GpsForceDisableINS", c.forceDisableIns);
        make();
        QJDaemonSettings::instance()->remove("GpsForceDisableINS");
        assistancelogtest::ScopedAssistanceLog assistance(true, c.level, "test-" + std::to_string(round++));
        // Batches of different size, three gyro and two accelerometer samples, so that a mix-up of
        // the two would be seen.
        std::vector<QJGyro::Sample> gyro(3);
        std::vector<QJAccelerometer::Sample> accel(2);
        for (size_t i = 0; i < gyro.size(); ++i)
            gyro[i].timestamp = 100 + 0.1 * double(i);
        for (size_t i = 0; i < accel.size(); ++i)
            accel[i].timestamp = 100 + 0.1 * double(i);
        onSilo([&] {
            controller->setGyroData(gyro.data(), gyro.size());
            controller->setAccelerometerData(accel.data(), accel.size());
        });
        const auto entries = assistance.entries();
        // One entry for each batch, not one for each sample, in the order in which the batches
        // came.
        ASSERT_EQ(entries.size(), c.logged ? 2u : 0u);
        if (!c.logged)
            continue;
        EXPECT_EQ(entries[0].public_data_capture().gnss_assistance().gyro().sample_size(), 3);
        EXPECT_EQ(entries[1].public_data_capture().gnss_assistance().accel().sample_size(), 2);
    }
}

TEST(MerlinMotionRecord, ActivitiesMapToTheEnginesMotionStates) {
    using A = QJMotionActivity;
    // Each row gives an activity with its confidence and the engine's state, mode, sub-mode and
    // probability expected for it. Walking needs at least medium confidence to count as walking,
    // running does not. A static device has state 1 on the ground and state 2 when airborne, with
    // the probability down from 99.9 to 99.
    struct Case {
        int32_t type;
        A::Confidence confidence;
        A::MountedState mounted;
        bool airborne;
        int state, mode, subMode;
        float probability;
    } cases[] = {
        {A::kTypeFrozen, A::kConfidenceLow, A::kNotMounted, false, 1, 1, 0, 99.99f},
        {A::kTypeStatic, A::kConfidenceHigh, A::kNotMounted, false, 1, 1, 0, 99.9f},
        {A::kTypeStatic, A::kConfidenceMedium, A::kNotMounted, false, 1, 1, 0, 95.0f},
        {A::kTypeMoving, A::kConfidenceHigh, A::kNotMounted, false, 2, 0, 0, 90.0f},
        {A::kTypeWalkingSlow, A::kConfidenceHigh, A::kNotMounted, false, 2, 0, 0, 90.0f},
        {A::kTypeWalking, A::kConfidenceMedium, A::kNotMounted, false, 2, 1, 1, 99.0f},
        {A::kTypeWalking, A::kConfidenceLow, A::kNotMounted, false, 2, 0, 0, 90.0f},
        {A::kTypeDriving, A::kConfidenceHigh, A::kMounted, false, 2, 2, 0, 99.9f},
        {A::kTypeDrivingOther, A::kConfidenceHigh, A::kNotMounted, false, 2, 2, 0, 99.0f},
        {A::kTypeVehicularInHand, A::kConfidenceLow, A::kNotMounted, false, 2, 0, 0, 90.0f},
        {A::kTypeCycling, A::kConfidenceHigh, A::kNotMounted, false, 2, 0, 0, 90.0f},
        {A::kTypeRunning, A::kConfidenceLow, A::kNotMounted, false, 2, 1, 2, 99.9f},
        {A::kTypeInVehicleFrozen, A::kConfidenceLow, A::kNotMounted, false, 1, 2, 0, 99.99f},
        {A::kTypeInVehicleStatic, A::kConfidenceLow, A::kNotMounted, false, 1, 2, 0, 95.0f},
        {0, A::kConfidenceHigh, A::kNotMounted, false, 0, 0, 0, 0.0f},
        {A::kTypeStatic, A::kConfidenceHigh, A::kNotMounted, true, 2, 1, 0, 99.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " conf " + std::to_string(c.confidence) + " airborne " +
                     std::to_string(c.airborne));
        A activity;
        activity.type = QJMotionActivity::Type(c.type);
        activity.confidence = c.confidence;
        activity.mountedState = c.mounted;
        // A static function of its two arguments, so neither a controller nor a session is needed.
        const auto info = QJGpsControllerMerlin::motionDataFor(activity, c.airborne);
        EXPECT_EQ(info.state, c.state);
        EXPECT_EQ(info.mode, c.mode);
        EXPECT_EQ(info.subMode, c.subMode);
        EXPECT_FLOAT_EQ(info.confidence, c.probability);
        // The record is valid from now on, and its timeout is the largest value of 16 bits.
        EXPECT_EQ(info.age, 0);
        EXPECT_EQ(info.timeout, 0xFFFF);
    }
}

// Each motion state sent to the engine is counted, and its codes are what the session's epochs count.
TEST_F(MerlinTest, MotionStatesSentToTheEngineReachTheSessionMetrics) {
    make();
    using A = QJMotionActivity;
    // The last three figures are the session's own codes for movement, activity and mounting, and
    // differ from those sent to the engine. Unsure walking still counts as moving but its activity
    // becomes 0; the unknown type gives 0 for both.
    struct Case {
        const char* name;
        A::Type type;
        A::Confidence confidence;
        A::MountedState mount;
        int32_t movingState, motionActivity, mountedState;
    } cases[] = {
        {"frozen", A::kTypeFrozen, A::kConfidenceHigh, A::kNotMounted, 3, 2, 2},
        {"static", A::kTypeStatic, A::kConfidenceLow, A::kNotMounted, 1, 2, 2},
        {"walking, sure", A::kTypeWalking, A::kConfidenceMedium, A::kNotMounted, 2, 2, 2},
        {"walking, unsure", A::kTypeWalking, A::kConfidenceLow, A::kNotMounted, 2, 0, 2},
        {"driving, mounted", A::kTypeDriving, A::kConfidenceHigh, A::kMounted, 2, 3, 1},
        {"cycling", A::kTypeCycling, A::kConfidenceLow, A::kNotMounted, 2, 4, 2},
        {"running", A::kTypeRunning, A::kConfidenceLow, A::kNotMounted, 2, 5, 2},
        {"in vehicle, frozen", A::kTypeInVehicleFrozen, A::kConfidenceHigh, A::kMounted, 3, 3, 1},
        {"in vehicle, static", A::kTypeInVehicleStatic, A::kConfidenceHigh, A::kNotMounted, 1, 3, 2},
        {"unknown", A::kTypeUnknown, A::kConfidenceHigh, A::kNotMounted, 0, 0, 2},
    };
    // Starts from the count already there and is raised before each comparison, so every row must
    // add exactly one.
    uint64_t sent = controller->sessionMetrics().fMotionContextRequestCountA;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        A activity;
        activity.type = c.type;
        activity.confidence = c.confidence;
        activity.mountedState = c.mount;
        onSilo([&] {
            MutexLock lock(controller->mutex());
            // Without a session neither flag is set, and the notification would be ignored; they
            // are put in place by hand.
            controller->fMotionAiding = true;
            controller->fRegisteredForMotionStates = true;
            controller->onMotionNotification(0, activity);
        });
        const GNSS::GnssSessionData& d = controller->sessionMetrics();
        EXPECT_EQ(d.fMotionContextRequestCountA, ++sent);
        EXPECT_EQ(d.fMovingState, c.movingState);
        EXPECT_EQ(d.fMotionActivity, c.motionActivity);
        EXPECT_EQ(d.fMountedState, c.mountedState);
    }
}

TEST_F(MerlinTest, MotionStatesGoToTheEngineAsMotionRecordsWhateverGpsUseXpiSays) {
    // The value -1 stands for no setting at all, so the default is covered along with both values.
    for (int xpi : {1, 0, -1}) {
        SCOPED_TRACE(xpi);
        if (xpi >= 0)
            QJDaemonSettings::instance()->set("GpsUseXpi", xpi);
        make();
        QJMotionActivity walking;
        walking.type = QJMotionActivity::kTypeWalking;
        walking.confidence = QJMotionActivity::kConfidenceHigh;
        Journal::shared().take();
        // The lock is held for both notifications, as the handler expects. The second one, number
        // 3, must leave no trace, which the count of one mount-state call confirms.
        onSilo([&] {
            MutexLock lock(controller->mutex());
            controller->fMotionAiding = true;
            controller->fRegisteredForMotionStates = true;
            controller->onMotionNotification(0, walking);
            // The other motion notifications carry no state for the engine.
            controller->onMotionNotification(3, walking);
        });
        const auto calls = Journal::shared().take();
        // A 0 leaves the pedestrian motion path on: the record goes, Kestrel's stationary indicator not.
        EXPECT_TRUE(has(calls, "pds.sendInjectMotionData:2:1:1:99.00:0:65535"));
        EXPECT_FALSE(std::any_of(calls.begin(), calls.end(), [](const std::string& c) {
            return c.rfind("pds.sendSetSpiStatus:", 0) == 0;
        }));
        EXPECT_EQ(std::count_if(
                      calls.begin(), calls.end(),
                      [](const std::string& c) { return c.rfind("pds.sendSensorCfgMountState:", 0) == 0; }),
                  1);
        destroy();
        QJDaemonSettings::instance()->remove("GpsUseXpi");
    }
}

// The motion-state service in the test's universe: the daemon's own motion-state object (its base, on
// settings of the test's), so that activities reach the controller through its notifier, as they do when
// a coprocessor report changes the state or a new client hears the current one.
QJFakeMotionSettings gMotionSettings;
// Gives the test service its motion-state object, with settings kept in a global, as the object
// holds a pointer to them.
std::shared_ptr<QJMotionState> makeMotionState(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    return std::make_shared<QJMotionState>(universe, &gMotionSettings);
}
using MotionStateService = QJMotionStateTestService<QJMotionState, &makeMotionState>;

// Adds a real motion-state service to the fixture. The service says that it is supported only
// while a test of this class runs, so controllers in other tests are not handed motion states.
class MerlinMotionStateTest : public MerlinTest {
protected:
    void SetUp() override {
        MerlinTest::SetUp();
        // The registry belongs to the process, so the class is registered once, by the first test
        // that gets here.
        static const bool registered = [] {
            QJRegisterServiceClass<MotionStateService>("QJMotionStateAdapter");
            return true;
        }();
        (void)registered;
        MotionStateService::supported = true;
    }
    void TearDown() override {
        // The controller and the services go first; support is withdrawn once nobody is left to
        // ask for it.
        MerlinTest::TearDown();
        MotionStateService::supported = false;
    }
    // A changed state, as the coprocessor variant sets it: stamped with the report's mach time.
    static void setMotionState(const QJMotionActivity& activity) {
        // The change is made on the service's own silo, from where its notifier carries it to the
        // controller. The caller drains afterwards.
        MotionStateService::getSilo()->sync([&] {
            auto state = MotionStateService::latest.lock();
            // Leaves the lambda and not the test when it fails; the test then goes on and fails at
            // the entries it does not find.
            ASSERT_NE(state, nullptr);
            state->setMotionState(activity);
        });
    }
};

// The step-count service in the test's universe: the daemon's own notifier with an in-memory history, so
// that entries reach the controller through its store and its publication.
std::shared_ptr<QJStepCountNotifier> makeStepCounts(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    // A notifier that is told that it is supported and whose callback does nothing, so entries
    // come from the test alone.
    return std::make_shared<QJStepCountNotifier>(universe, true, [](int32_t, bool) {});
}
using StepCountService = QJMotionStateTestService<QJStepCountNotifier, &makeStepCounts>;

// What the step-count service publishes (the last stored entry to a first client, then each one stored)
// becomes the session's step records with the entry's own time and count, and the duty-cycle rule sees
// the steps of its interval.
TEST_F(MerlinTest, TheStepCountServicesEntriesBecomeTheSessionsStepRecords) {
    static const bool registered = [] {
        QJRegisterServiceClass<StepCountService>("QJStepCountNotifierAdapter");
        return true;
    }();
    (void)registered;
    StepCountService::supported = true;
    // Other tests of the program have no step-count service, whatever this one's outcome.
    const std::shared_ptr<void> unsupported(nullptr, [](void*) { StepCountService::supported = false; });
    vendor = QJServiceVendor::create(); // it knows the classes registered before it was made
    // The universe refers to a vendor, so it has to be made again for the new one; the controller
    // made below takes its services from here.
    universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    pvtest::writeDeviceProfile(
        root, PVDictionary::create({{"Answers", PVDictionary::create({{"ExtraMotionCapabilities",
                                                                       PVNumber::createSInt64(1 << 20)}})}}));
    QJPlatformInfo::resetCachesForTesting(20);
    make();
    registerWithMode(*first, 0);
    ASSERT_TRUE(controller->hasStepCountClient());
    pvtest::drain();
    const double now = PVAbsoluteTimeGetCurrent();
    auto batch = std::make_shared<std::vector<QJStepCountEntry>>();
    // Cumulative counts with their times relative to now: 60 steps between the first and the last,
    // 30 in each of the two gaps.
    for (auto [t, count] : std::vector<std::pair<double, uint32_t>>{{-20, 100}, {-10, 130}, {-1, 160}}) {
        QJStepCountEntry e;
        e.timestamp = e.startTime = now + t;
        e.firstStepTime = now + t - 1;
        e.count = count;
        batch->push_back(e);
    }
    StepCountService::getSilo()->sync([&] {
        auto steps = StepCountService::latest.lock();
        ASSERT_NE(steps, nullptr);
        steps->update(batch);
    });
    pvtest::drain();
    onSilo([&] {
        MutexLock lock(controller->mutex());
        const auto& records = controller->stepRecords();
        // At least three and not exactly three, because a first client is also given the last
        // entry stored before. The entries of this batch are therefore counted from the end.
        ASSERT_GE(records.size(), 3u);
        EXPECT_DOUBLE_EQ(records.back().entry.startTime, now - 1);
        EXPECT_EQ(records.back().entry.count - records[records.size() - 3].entry.count, 60u);
        // Sixty steps lie within the last 30 s, more than the 15 asked for. Within the last 5 s
        // there is a single entry, which gives no difference and so no steps.
        EXPECT_TRUE(controller->isStepping(15, 30));
        EXPECT_FALSE(controller->isStepping(15, 5));
    });
    onSilo([&] { controller->stopLocationImmediately(); });
    // The controller and the services of the new vendor are released here, while the service class
    // still counts as supported; the guard above withdraws that when the test returns.
    destroy();
    vendor->retireAllServices();
    pvtest::drain();
}

// The motion context and the turn state apply from the activity's own time, however late the controller
// hears it: live, or when a session that starts later registers and is handed the current state.
TEST_F(MerlinMotionStateTest, MotionRecordsCarryTheActivitysTimeNotTheTimeTheyArrived) {
    // A negative delay means that the session is already running when the state changes. In the
    // other row the session starts 20 s later and gets the state as a new client does.
    struct Case {
        const char* name;
        double late; // s between the state's report and the controller's registration
    } cases[] = {{"heard live", -1}, {"handed to a session 20 s later", 20}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        assistancelogtest::ScopedAssistanceLog assistance(true, 0, "test-motion-" + std::to_string(round++));
        onSilo([&] {
            MutexLock lock(controller->mutex());
            // The aiding is switched on by hand, but the registration is left to the session, as
            // that is the path being tested.
            controller->fMotionAiding = true;
        });
        QJMotionActivity walking;
        walking.type = QJMotionActivity::kTypeWalking;
        walking.confidence = QJMotionActivity::kConfidenceHigh;
        walking.mountedState = QJMotionActivity::kMounted;
        if (c.late < 0)
            registerWithMode(*first, 0);
        // Stamped just before it is set. After the 20 s of the second row the clock is well past
        // this value, so a record stamped on arrival would differ plainly.
        walking.timestamp = QJCommonGetMachAbsoluteTimeSeconds();
        setMotionState(walking);
        pvtest::drain();
        if (c.late >= 0) {
            advance(c.late);
            registerWithMode(*first, 0);
        }
        advance(1);
        const auto entries = assistance.entries();
        std::vector<QJP::LogEntry::PublicData::GnssAssistance> motion;
        // The session writes other records too; the motion context and the turn state are picked
        // out, and they come in this order.
        for (const auto& e : entries) {
            const auto& record = e.public_data_capture().gnss_assistance();
            if (record.has_motion_activity_context() || record.has_turn_state_assistance())
                motion.push_back(record);
        }
        ASSERT_EQ(motion.size(), 2u);
        const auto& context = motion[0].motion_activity_context();
        ASSERT_TRUE(context.activity_context().has_applicable_time());
        // Compared for equality, since the activity's time has to be passed on as it is and not
        // measured again.
        EXPECT_DOUBLE_EQ(context.activity_context().applicable_time().mach_absolute_time_s(),
                         walking.timestamp);
        ASSERT_TRUE(context.mount_state().has_applicable_time());
        EXPECT_DOUBLE_EQ(context.mount_state().applicable_time().mach_absolute_time_s(), walking.timestamp);
        ASSERT_TRUE(motion[1].has_turn_state_assistance());
        ASSERT_TRUE(motion[1].turn_state_assistance().has_applicable_time());
        EXPECT_DOUBLE_EQ(motion[1].turn_state_assistance().applicable_time().mach_absolute_time_s(),
                         walking.timestamp);
        unregister(*first);
        destroy();
    }
}

TEST_F(MerlinTest, DecodedIntegrityContentsBecomeTheEnginesBlacklist) {
    make();
    qmi::pds::RtiContents contents;
    // The bits count from the end of the bytes. In the last byte 0x05 bits 0 and 2 are set; GPS
    // numbers start at 1, which makes them 1 and 3. Galileo numbers start at 0, and the 0x08 in
    // the first of five bytes is bit 35.
    const uint8_t gps[4] = {0x00, 0x00, 0x00, 0x05};           // satellites 1 and 3
    const uint8_t galileo[5] = {0x08, 0x00, 0x00, 0x00, 0x01}; // satellites 0 and 35
    ASSERT_TRUE(contents.fillUnusableForConstellation(qmi::pds::kGps, gps, sizeof gps));
    ASSERT_TRUE(contents.fillUnusableForConstellation(qmi::pds::kGalileo, galileo, sizeof galileo));
    Journal::shared().take();
    onSilo([&] { controller->onRtiContents(contents); });
    const auto calls = Journal::shared().take();
    // The call shows how many satellites each constellation has in its list: two for GPS at the
    // front and two for Galileo at the end.
    EXPECT_TRUE(has(calls, "pds.sendSetBlackList:2:0:0:0:2")) << (calls.empty() ? "" : calls.back());
}

// --- network-initiated SUPL --------------------------------------------------------------------------

SuplInfo suplInit(const char* slp, const char* eslp = nullptr, int trigger = kSupleTriggerSingleShot) {
    // Builds the request as the manager would decode it. A null e-slp leaves the emergency
    // notification out, while an empty one puts it in with an address of length 0; the decision
    // treats these two differently.
    SuplInfo info;
    info.receiveTlvs.set(kSuplInitInfoValid, true);
    info.suplInitInfo.ucSupl_mode = 1; // SET-based
    info.suplInitInfo.ucSupl_qop_hor_acc = 10;
    info.suplInitInfo.ucSupl_qop_delay = 4;
    // The length counts and not a terminator, which is not copied. The names used here are short
    // enough for the one byte of the length and for the array.
    info.suplInitInfo.ucSupl_slp_server_url_len = uint8_t(std::strlen(slp));
    std::memcpy(info.suplInitInfo.supl_slp_server_url, slp, std::strlen(slp));
    if (eslp) {
        info.receiveTlvs.set(kSuplEmergencyNotificationValid, true);
        info.emergencyNotification.eslpUrlLength = uint8_t(std::strlen(eslp));
        std::memcpy(info.emergencyNotification.eslpUrl, eslp, std::strlen(eslp));
    }
    if (trigger != kSupleTriggerSingleShot) {
        // A single shot is the default and needs no trigger field, so the field is marked as
        // present for the other kinds alone.
        info.receiveTlvs.set(kSuplTriggerTypeValid, true);
        info.triggerType = trigger;
    }
    return info;
}

TEST(MerlinSupl, SuplInitCodesGiveTheReportsMethodAccuracyAndTimeout) {
    EXPECT_EQ(QJGpsControllerMerlin::suplMethodType(4), 3);
    EXPECT_EQ(QJGpsControllerMerlin::suplMethodType(10), 0);
    // The accuracy code k stands for 10 * (1.1^k - 1) metres: 1.1^10 is 2.5937, which gives
    // 15.937. The delay code is a power of two in seconds, so 4 gives 16.
    EXPECT_NEAR(QJGpsControllerMerlin::suplRequestedAccuracy(10), 15.937, 1e-3);
    EXPECT_EQ(QJGpsControllerMerlin::suplRequestedTimeout(4), 16.0);
}

TEST_F(MerlinTest, ASuplInitIsDecidedByTheCarrierSettings) {
    // SUPL hardware: the controller's SUPL helper answers the engine.
    QJDaemonSettings::instance()->set("GpsForceSuplSupportIgnoringHw", true);
    make();
    // The flags are the carrier's settings and the state of the device; the last three figures are
    // the answer to the engine, 1 for accepted, the error code of the report and the kind of
    // request. Code 26 is the value a report starts with, so an accepted request still has it.
    struct Case {
        const char* name;
        bool inSession, enabled, emergency, allowNonEmergency, allowWithoutEslp, allowMismatch, wildcard;
        SuplInfo info;
        int decision, errorCode, reportType;
    } cases[] = {
        {"in a session", true, true, true, true, true, false, false, suplInit(""), 0, 25, 1},
        {"periodic trigger", false, true, true, true, true, false, false, suplInit("", nullptr, 0), 0, 7, 2},
        {"area trigger", false, true, true, true, true, false, false, suplInit("", nullptr, 1), 0, 7, 3},
        {"SUPL off", false, false, true, true, true, false, false, suplInit(""), 0, 24, 1},
        {"no emergency", false, true, false, false, true, false, false, suplInit(""), 0, 26, 1},
        {"empty e-slp", false, true, true, false, false, false, false, suplInit("x", ""), 1, 26, 1},
        {"e-slp mismatch", false, true, true, false, false, false, false, suplInit("", "e.other.net"), 0, 23,
         1},
        {"e-slp wildcard", false, true, true, false, false, false, true, suplInit("", "e.example.net"), 1, 26,
         1},
        {"no e-slp", false, true, true, false, false, false, false, suplInit("h.example.net"), 0, 24, 1},
        {"h-slp match", false, true, false, true, true, false, false, suplInit("h.example.net"), 1, 26, 1},
        {"h-slp mismatch", false, true, true, false, true, false, false, suplInit("other.net"), 0, 23, 1},
        {"allow mismatch", false, true, true, false, true, true, false, suplInit("other.net"), 1, 26, 1},
        // The address rules are the emergency settings' own: case counts, and with the wildcard switch
        // the programmed host (as the settings admit it) is the pattern.
        {"h-slp in other case", false, true, true, false, true, false, false, suplInit("H.example.net"), 0, 23,
         1},
        {"h-slp wildcard", false, true, true, false, true, false, true, suplInit("e-slp.x.example.net"), 1, 26,
         1},
        {"h-slp invalid", false, true, true, false, true, false, true, suplInit("!"), 0, 23, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Journal::shared().take();
        log.clear();
        onSilo([&] {
            MutexLock lock(controller->mutex());
            controller->reports.clear();
            auto& supl = controller->fEmergencySettings.supl;
            controller->fEmergencySettings.suplSupported = c.enabled;
            // All four switches are written in each row, as the settings stay in the controller
            // from one row to the next.
            supl.setFlag(QJEmergencyController::SuplSettings::kAllowNonEmergencySupl, c.allowNonEmergency);
            supl.setFlag(QJEmergencyController::SuplSettings::kAllowSuplWithoutEmergencyNotification,
                         c.allowWithoutEslp);
            supl.setFlag(QJEmergencyController::SuplSettings::kAllowHslpMismatch, c.allowMismatch);
            supl.setFlag(QJEmergencyController::SuplSettings::kAllowHslpWildCard, c.wildcard);
            // The wildcard rows have a pattern in place of the address. It is applied to the
            // address the network sent, so e-slp.x.example.net fits and the single character of
            // the last row does not.
            supl.hslpAddress = c.wildcard ? "e.*.example.net" : "h.example.net";
            controller->fInCellularEmergency = c.emergency;
            ASSERT_TRUE(controller->fSuplHelper);
            controller->fSuplHelper->setEnabled(c.enabled);
            if (c.inSession) {
                // The mismatch is allowed for a moment, so that the first request is accepted and
                // a session exists. The row's own value is then put back before the second request
                // comes, which is refused because of the session and not because of its address.
                supl.setFlag(QJEmergencyController::SuplSettings::kAllowHslpMismatch, true);
                controller->handleQmiEmergencySuplInit(suplInit("any.net"));
                ASSERT_TRUE(controller->suplNiSessionActive());
                supl.setFlag(QJEmergencyController::SuplSettings::kAllowHslpMismatch, c.allowMismatch);
            }
            controller->handleQmiEmergencySuplInit(c.info);
        });
        const auto calls = Journal::shared().take();
        EXPECT_TRUE(has(calls, "pds.sendSuplNiResponse:" + std::to_string(c.decision)));
        EXPECT_TRUE(log.contains("SUPL: NiResp," + std::to_string(c.decision)));
        EXPECT_TRUE(log.contains("#mtx SUPL init fields"));
        onSilo([&] {
            MutexLock lock(controller->mutex());
            // A refused request is finished and its report has been submitted, so it is the last
            // in the list. An accepted one is still under way and its report is read from the
            // controller.
            const auto& report =
                c.decision == 1 ? controller->emergencySessionReport() : controller->reports.back();
            EXPECT_EQ(report.errorCode, c.errorCode);
            EXPECT_EQ(report.requestReportType, c.reportType);
            EXPECT_EQ(report.sessionType, 2);
            EXPECT_EQ(report.methodType, 2);
            // Refusing a second request must not end the first: in the row with a session the
            // network still controls the engine.
            EXPECT_EQ(controller->isGpsControlledByNetwork(), c.decision == 1 || c.inSession);
            // The next case starts outside a session: disabling the helper ends it through the controller.
            controller->fSuplHelper->setEnabled(false);
            EXPECT_FALSE(controller->suplNiSessionActive());
        });
        // Addresses are the network's and stay out of the log.
        EXPECT_FALSE(log.contains("other.net"));
    }
}

TEST_F(MerlinTest, TheHelperSendsTheCarriersUdpPortConfigurationNotItsSuplPort) {
    QJDaemonSettings::instance()->set("GpsForceSuplSupportIgnoringHw", true);
    make();
    QJEmergencyController::LocationSettings settings;
    settings.suplSupported = true;
    // Two figures that could be confused. The engine is to be given the configuration 3 and never
    // the server's port, so the two calls are checked one for and one against.
    settings.supl.port = 7275;
    settings.supl.udpPortConfig = 3;
    Journal::shared().take();
    onSilo([&] { controller->handleEmergencySettingsChange(settings, QJEmergencyController::kCarrierChanged); });
    const auto calls = Journal::shared().take();
    EXPECT_TRUE(has(calls, "pds.sendSetSuplUdpConfig:3"));
    EXPECT_FALSE(has(calls, "pds.sendSetSuplUdpConfig:7275"));
    QJDaemonSettings::instance()->remove("GpsForceSuplSupportIgnoringHw");
}

TEST_F(MerlinTest, TheEnginesSuplEndEndsAnAcceptedSessionWithItsReport) {
    QJDaemonSettings::instance()->set("GpsForceSuplSupportIgnoringHw", true);
    make();
    onSilo([&] { first->registerForNotification(QJLocationProvider_Type::kNotificationUserPlaneRequest); });
    // Each row accepts a request, lets twelve seconds pass, perhaps gives a fix, a session status
    // or the baseband's end status, and then ends the session. On a failure the error code follows
    // from the session status alone; a success keeps what the fix left in the report.
    struct Case {
        bool success;
        bool fix;       // the engine's fix during the session
        int32_t status; // a position-report session status during the session, or -1
        int32_t reason; // notification 25 (the baseband's SUPL END status) before the end, or -1
        int errorCode;
        bool positionValid;
        uint32_t flags;
    } cases[] = {
        {true, true, -1, -1, 0, true, 0x130 | 7},
        // The baseband's normal ending (status 5) before a successful end is a success.
        {true, true, -1, 5, 0, true, 0x130 | 7},
        // A success end leaves the report's error code: without a fix it stays unknown.
        {true, false, -1, -1, 26, false, 0x130 | 7},
        {false, true, 3, -1, 2, false, 0x118 | 7},
        {false, true, 5, -1, 1, false, 0x180 | 7},
        // The baseband's failure code is its own, not an end reason: a failed end says general failure.
        {false, true, -1, 1, 26, false, 0x118 | 7},
        {false, true, -1, -1, 26, false, 0x118 | 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.success) + " fix " + std::to_string(c.fix) + " status " +
                     std::to_string(c.status) + " reason " + std::to_string(c.reason));
        QJQmiPdsManager_Type::NotificationData data;
        data.supl = suplInit("");
        onSilo([&] {
            MutexLock lock(controller->mutex());
            // The lock is held throughout, and the notifications are handed to the internal
            // handler, so request, connection events and state checks form one uninterrupted
            // sequence.
            controller->reports.clear();
            controller->fEmergencySettings.suplSupported = true;
            controller->fEmergencySettings.supl.setFlag(
                QJEmergencyController::SuplSettings::kAllowSuplWithoutEmergencyNotification, true);
            controller->fInCellularEmergency = true;
            controller->fSuplHelper->setEnabled(true);
            controller->handleQmiNotificationInternal(0, kNotificationNetworkInitiatedSupl, data);
            EXPECT_TRUE(controller->suplNiSessionActive());
            EXPECT_TRUE(controller->fSuplHelper->isActive());
            EXPECT_TRUE(controller->userPlaneRequestActive());
            // The user-plane connection opens and starts.
            controller->processCellNetworkCommEvent({0, 9});
            controller->processCellNetworkCommEvent({3, 9});
        });
        // Twelve virtual seconds pass between request and end. They return as the time to the
        // first fix and as the distance between start time and end.
        advance(12);
        onSilo([&] {
            MutexLock lock(controller->mutex());
            EXPECT_EQ(controller->emergencySessionReport().protocol, 3); // LPP
            // The engine's fix during the session is the session's: the network's record and the report.
            if (c.success && c.fix) {
                // A fix is fed in the successful rows alone. In the failed rows the fix flag has a
                // smaller meaning: it says that the report has a stop time, which there is the
                // time of the end.
                controller->processLocationResponse(goodFix(kUtcNowMs));
                const Emergency::QJEmergencySessionReport report = controller->emergencySessionReport();
                EXPECT_TRUE(report.positionValid);
                EXPECT_EQ(report.latitude, 37.0);
                EXPECT_EQ(report.longitude, -122.0);
                EXPECT_EQ(report.accuracy, 7.0);
                EXPECT_EQ(report.verticalAccuracy, 8.0);
                EXPECT_NEAR(report.ttff, 12.0, 1e-6);
                EXPECT_EQ(report.source, 1u); // GNSS
                EXPECT_EQ(report.methodType, Emergency::kStandalone);
                // The fix has already turned the error code into success, before the end arrives.
                // That is why a success without a fix is left with the unknown code.
                EXPECT_EQ(report.errorCode, Emergency::kSuccess);
                EXPECT_EQ(controller->fControlPlane.latitude, 37.0);
            }
            if (c.status >= 0)
                controller->processSessionStatus(c.status);
            if (c.reason >= 0) {
                // The baseband's end status comes as a notification of its own, ahead of the end.
                QJQmiPdsManager_Type::NotificationData reason;
                reason.value = c.reason;
                controller->handleQmiNotificationInternal(0, kNotificationExtendedPositionStatusFailure,
                                                          reason);
            }
            QJQmiPdsManager_Type::NotificationData end;
            end.suplEnd.success = c.success;
            controller->handleQmiNotificationInternal(0, kNotificationSuplEnd, end);
            EXPECT_FALSE(controller->suplNiSessionActive());
            EXPECT_FALSE(controller->userPlaneRequestActive());
            EXPECT_EQ(controller->networkRequestFlags(), c.flags);
            // One report for one session: neither the fix nor the status nor the end may submit
            // another.
            ASSERT_EQ(controller->reports.size(), 1u);
            const auto report = controller->reports[0];
            EXPECT_EQ(report.errorCode, c.errorCode);
            EXPECT_EQ(report.positionValid, c.positionValid);
            EXPECT_EQ(report.protocol, 3);
            // The clock has not moved since the twelve seconds, so the start of the session lies
            // exactly that far back.
            EXPECT_NEAR(report.startTime, PVAbsoluteTimeGetCurrent() - 12, 1e-6);
            // The fix's time, or the end's of a failure; a success without a fix has none.
            if (c.fix)
                EXPECT_EQ(report.stopTime, PVAbsoluteTimeGetCurrent());
            else
                EXPECT_EQ(report.stopTime, Emergency::QJEmergencySessionReport{}.stopTime);
            EXPECT_EQ(report.sessionType, Emergency::kUserPlane);
        });
    }
    // A failed end with no reason is a general failure of the helper, which the report files as unknown.
    EXPECT_TRUE(log.contains("SUPL: unhandled end reason 4"));
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        // The request for the user plane goes on with each acceptance and off with each end, so
        // the clients hear one pair for each row and nothing in between.
        std::vector<bool> onThenOff;
        for (size_t i = 0; i < std::size(cases); ++i) {
            onThenOff.push_back(true);
            onThenOff.push_back(false);
        }
        EXPECT_EQ(heard.userPlane, onThenOff);
    }
    EXPECT_TRUE(log.contains("SUPL: Pushing location fix to control plane"));
    EXPECT_TRUE(log.contains("#mtx location fix"));
    EXPECT_FALSE(log.contains("-122.0")); // coordinates stay private
    // An end or a fix outside a session changes nothing.
    log.clear();
    onSilo([&] {
        MutexLock lock(controller->mutex());
        // The rows have left their last report in the list; it is emptied so that a report for the
        // stray end would be seen.
        controller->reports.clear();
        controller->handleQmiNotificationInternal(0, kNotificationSuplEnd, {});
        EXPECT_TRUE(controller->reports.empty());
        controller->processLocationResponse(goodFix(kUtcNowMs));
        // The fix is processed as such but is not entered in a report, as no session asked for it.
        EXPECT_FALSE(controller->emergencySessionReport().positionValid);
    });
    EXPECT_FALSE(log.contains("SUPL: Pushing location fix to control plane"));
    EXPECT_TRUE(log.contains("#Warning SUPL: end without a SUPL NI session"));
}

TEST_F(MerlinTest, ASuplHelperAnswersAndEndsTheSessionInsteadOfTheController) {
    // Notes what it is told and keeps a state of its own, which the test can set at odds with the
    // controller's. Unlike the controller's own helper it sends nothing and ends nothing.
    struct Helper : QJGpsControllerMerlin::SuplHelper {
        // Points to a list of the test, because the helper itself is released before the calls are
        // compared.
        std::vector<std::string>* calls;
        bool active = false;
        bool isActive() const override { return active; }
        void handleSuplInit(const SuplInfo&, int decision) override {
            active = decision == 1;
            calls->push_back("init:" + std::to_string(decision));
        }
        void handleSuplEnd(bool success) override {
            calls->push_back(std::string("end:") + (success ? "1" : "0"));
        }
        void setSuplEndStatus(int32_t status) override {
            calls->push_back("status:" + std::to_string(status));
        }
    };
    make();
    std::vector<std::string> helperCalls;
    Journal::shared().take();
    onSilo([&] {
        MutexLock lock(controller->mutex());
        auto helper = std::make_unique<Helper>();
        helper->calls = &helperCalls;
        // Takes the place of the controller's helper, which hardware 20 does not have. From now on
        // the answers and the end are left to it.
        controller->fSuplHelper = std::move(helper);
        controller->fEmergencySettings.suplSupported = true;
        controller->fEmergencySettings.supl.setFlag(
            QJEmergencyController::SuplSettings::kAllowSuplWithoutEmergencyNotification, true);
        controller->fInCellularEmergency = true;
        QJQmiPdsManager_Type::NotificationData data;
        data.supl = suplInit("");
        controller->handleQmiNotificationInternal(0, kNotificationNetworkInitiatedSupl, data);
        // The same data object is used for the end status and then for the end; each handler reads
        // its own field.
        data.value = 1;
        controller->handleQmiNotificationInternal(0, kNotificationExtendedPositionStatusFailure, data);
        data.suplEnd.success = true;
        controller->handleQmiNotificationInternal(0, kNotificationSuplEnd, data);
        // The helper ends the session when it sees fit; a helper that lost it is told in the log.
        EXPECT_TRUE(controller->suplNiSessionActive());
        static_cast<Helper*>(controller->fSuplHelper.get())->active = false;
        EXPECT_TRUE(controller->isGpsControlledByNetwork());
        // Ends the session from the outside, as a helper does when it has finished.
        controller->handleQmiEmergencySuplSessionStop(QJGpsControllerMerlin::kSuplEndSuccess);
        EXPECT_FALSE(controller->suplNiSessionActive());
        // Released while the list it points to still exists, and with the lock held, as the
        // controller's handlers use it under the lock.
        controller->fSuplHelper.reset();
    });
    EXPECT_EQ(helperCalls, (std::vector<std::string>{"init:1", "status:1", "end:1"}));
    EXPECT_TRUE(log.contains("#Warning SUPL: fSuplNiSessionActive,1,fSuplHelper.isActive(),0 MISMATCH"));
    const auto calls = Journal::shared().take();
    // The answer to the engine is the helper's business. A call here would mean that the
    // controller answered as well and the engine got two responses.
    EXPECT_FALSE(std::any_of(calls.begin(), calls.end(),
                             [](const std::string& c) { return c.rfind("pds.sendSuplNiResponse", 0) == 0; }));
}

TEST_F(MerlinTest, CarrierSettingsReachTheManager) {
    make();
    Journal::shared().take();
    QJEmergencyController::LocationSettings settings;
    settings.suplSupported = true;
    settings.supl.hslpAddress = "h.example.net";
    // Called without the lock, in contrast to the internal handlers; the settings are read back
    // under the lock below.
    onSilo([&] { controller->handleEmergencySettingsChange(settings, 0); });
    EXPECT_TRUE(has(Journal::shared().take(), "pds.applyCarrierBundleLocationSettings"));
    onSilo([&] {
        MutexLock lock(controller->mutex());
        EXPECT_TRUE(controller->fEmergencySettings.suplSupported);
    });
    // Without SUPL there is no helper, so no state.
    EXPECT_TRUE(log.contains("SUPL: carrier settings update, prevSuplState,-1,newSuplState,1"));
    destroy();

    // The previous state is the helper's: disabled (2) at first, idle (0) once the settings enabled it.
    QJDaemonSettings::instance()->set("GpsForceSuplSupportIgnoringHw", true);
    make();
    // Construction logs lines of its own; the ones looked for must come from the change of
    // settings.
    log.clear();
    onSilo([&] { controller->handleEmergencySettingsChange(settings, 0); });
    EXPECT_TRUE(log.contains("SUPL: carrier settings update, prevSuplState,2,newSuplState,1"));
    settings.suplSupported = false;
    // Switching SUPL off again shows the state the helper had reached, idle, and shows that the
    // line is written before the change takes effect.
    onSilo([&] { controller->handleEmergencySettingsChange(settings, 0); });
    EXPECT_TRUE(log.contains("SUPL: carrier settings update, prevSuplState,0,newSuplState,0"));
}

TEST(MerlinAidingInput, RandomSuplInitsKeepTheRules) {
    std::mt19937 random(110);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> input;
        // Twelve records of one kind byte, 4 or 5, and 40 random bytes each. Several in a row
        // matter, since a request may meet the session that an earlier one opened.
        for (int r = 0; r < 12; ++r) {
            input.push_back(uint8_t(4 + random() % 2));
            for (size_t b = 0; b < 40; ++b)
                input.push_back(uint8_t(random()));
        }
        const char* broken = merlinrules::check(input.data(), input.size());
        ASSERT_EQ(broken, nullptr) << broken << " round " << round;
    }
}

// Found by fuzzing: a denied SUPL INIT of QoP delay code 129 asks for 2^129 s, whose submitted report's log
// line converted it to 64 bits unchecked (undefined behaviour, caught by the sanitizers).
TEST(MerlinAidingInput, ASuplInitAskingMoreSecondsThanSixtyFourBitsHoldIsReported) {
    // Kept as an input of its own, because the random rounds are not sure to hit this combination
    // of fields again.
    const auto input = pvtest::bytesFromHex("190089008a0081");
    const char* broken = merlinrules::check(input.data(), input.size());
    EXPECT_EQ(broken, nullptr) << broken;
}

TEST(MerlinAidingInput, RandomVehicleAndBarometerRecordsKeepTheRules) {
    std::mt19937 random(114);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> input;
        const int records = 1 + int(random() % 8);
        for (int r = 0; r < records; ++r) {
            // Kinds 0 to 3 with 20 to 319 bytes each. The rules read as much as they need, so a
            // record may be cut short or run over into bytes meant for the next.
            input.push_back(uint8_t(random() % 4));
            const size_t bytes = 20 + random() % 300;
            for (size_t b = 0; b < bytes; ++b)
                input.push_back(uint8_t(random()));
        }
        const char* broken = merlinrules::check(input.data(), input.size());
        ASSERT_EQ(broken, nullptr) << broken << " round " << round;
    }
}

// Whatever bytes a GPS assistant record holds, the controller reads only the samples its count allows
// and sends only what the vehicle rules let through.
TEST(MerlinAidingInput, RandomGpsAssistantRecordsKeepTheRules) {
    std::mt19937 random(116);
    for (int round = 0; round < 100; ++round) {
        std::vector<uint8_t> input;
        const int records = 1 + int(random() % 6);
        for (int r = 0; r < records; ++r) {
            // Two kinds of record are mixed, the second of them twice as often, so that records
            // arrive in a controller that has already taken others in.
            input.push_back(random() % 3 == 0 ? 3 : 6);
            input.push_back(uint8_t(random()));
            // Mostly zero bytes, so that counts and flags often come out small.
            for (size_t b = 0; b < sizeof(QJGpsAssistant_Type::NotificationData); ++b)
                input.push_back(random() % 4 == 0 ? uint8_t(random()) : 0);
        }
        const char* broken = merlinrules::check(input.data(), input.size());
        ASSERT_EQ(broken, nullptr) << broken << " round " << round;
    }
}

// --- end to end -------------------------------------------------------------------------------------

// A Merlin-row device: the provider hosted as the daemon hosts it builds the newer controller, whose
// session reaches the manager double with the client's mode, and the engine's fix reaches the client.
TEST_F(MerlinTest, AMerlinRowProfileGivesAClientItsGpsFix) {
    // The name the Kestrel end-to-end test registers too: the registry is process-wide.
    QJRegisterServiceClass<kestreltest::HostedGpsProvider>("QJGnssProviderAdapter");
    // This test does not use the fixture's controller or its record: the provider makes a
    // controller of its own, and TearDown finds none to release.
    kestreltest::Heard got;
    std::unique_ptr<QJLocationProvider_Type::Client> client;
    onSilo([&] {
        // The client names the service and not a controller, so the vendor creates the provider,
        // which in turn chooses the controller that suits the hardware.
        client = QJLocationProvider_Type::Client::create("QJGnssProviderAdapter", universe,
                                                         &kestreltest::onHeard, &got);
    });
    QJLocationProvider_Type::RegInfo info;
    // Mode 10 is recognisable from outside by the pulses being enabled at once, as seen in the
    // call below; it shows that the client's mode has come through the provider.
    info.operatingMode = 10;
    onSilo([&] { client->registerWithInfo(QJLocationProvider_Type::kNotificationLocation, info); });
    auto calls = Journal::shared().take();
    EXPECT_TRUE(has(calls, "pds.allowApBbTimeSync:YES"));
    EXPECT_TRUE(has(calls, "pds.startTrackingSession:255:1:400:0"));
    EXPECT_TRUE(has(calls, "pds.sendSetTimeTransferConfig:1"));
    EXPECT_TRUE(has(calls, "pds.setDpoStatusReport:YES"));
    EXPECT_TRUE(has(calls, "register:19"));

    QJQmiPdsManager_Type::NotificationData data;
    data.fix = goodFix(kUtcNowMs);
    PdsDouble::post(kNotificationFix, data);
    {
        std::lock_guard<std::mutex> lock(got.mutex);
        // Exactly one: the fix must not be delivered twice on its way through the provider.
        ASSERT_EQ(got.fixes.size(), 1u);
        EXPECT_NEAR(double(got.fixes[0].coordinate.latitude), 37.0, 1e-6);
    }
    PdsDouble::post(kNotificationSleep, {});
    EXPECT_TRUE(
        has(Journal::shared().take(),
            "pds.sendSetEventReport:" + std::to_string(QJPlatformInfo::supportsSupl()
                                                           ? QJGpsControllerMerlin::kSuplEventReportBits
                                                           : 0)));
    // Released on the silo it was made on, before TearDown retires the provider.
    onSilo([&] { client.reset(); });
}

} // namespace

} // namespace qj_gps_controller_merlin_tests
