// The QMI GPS controller over doubles of the two QMI managers, on its own silo with the virtual clock:
// settings, sessions, notification routing, NMEA pipe, shutdown wait, network prompts, and the fix
// pipeline that turns position reports into published GPS fixes.
#include "Daemon/Positioning/Emergency/QJEmergencyMTX.h"
#include "Daemon/Positioning/GPS/Baseband/QJCampOnlyHelper.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerKestrel.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Analytics/QJGnssSessionStatistics.h"
#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Core/FileDownload/QJFileUpdate.h"
#include "Daemon/Core/FileDownload/QJFileUpdateLinks.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/QmiManagerDoubles.h"
#include "Daemon/Positioning/GPS/Components/Nmea.h"
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentProviderProtocol.h"
#include "Daemon/Shared/LocationController/PropagationDataHistory.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Platform/Alerts/PVAlerts.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVThreadSleep.h"
#include "Platform/Time/PVTime.h"
#include "Platform/TimeService/PVTimeService.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace QJQmiClientManager_Type;
using qmitest::has;
using qmitest::Journal;
using qmitest::PdsAnswers;
using qmitest::PdsDouble;

namespace {

// The hub's time under key: the date QJCommonSetCurrentTime stored, or the number a test put there.
std::optional<double> statsTime(const char* key) {
    PVTypeRef value;
    // A missing key gives an empty optional, not 0, so a comparison with a time cannot pass by
    // accident when nothing was stored.
    if (!QJDaemonStats::instance().get(key, value))
        return std::nullopt;
    // The date is tried before the number because the hub holds either: the controller's stamps
    // are dates, while a test plants a plain -1.0 beforehand. Both come out as the same kind of
    // seconds, so a test can compare them directly. A value of another type falls through to the
    // empty optional.
    if (auto date = PVCast<PVDate>(value))
        return date->absoluteTime();
    if (auto number = PVCast<PVNumber>(value)) {
        double out = 0;
        if (number->getDouble(out))
            return out;
    }
    return std::nullopt;
}

// Opens members of the controller to the tests through using-declarations and inherits its
// constructors; it adds no state and overrides nothing, so what runs is the controller's own code.
// The tests write these fields inside onSilo(), where the controller does its work, and mostly
// read them once the silo has drained. A new test that needs another protected member has to add
// it here.
class TestKestrel : public QJGpsControllerKestrel {
public:
    using QJGpsControllerKestrel::fAccelerometer;
    using QJGpsControllerKestrel::fAssistanceStateLocation;
    using QJGpsControllerKestrel::fEmergencySettings;
    using QJGpsControllerKestrel::fEnablePpmLogging;
    using QJGpsControllerKestrel::fEnablePpmReporting;
    using QJGpsControllerKestrel::fEpiInjected;
    using QJGpsControllerKestrel::fFixIntervalMs;
    using QJGpsControllerKestrel::fForceXtra;
    using QJGpsControllerKestrel::fGpsTimeConsistencyCheckCounter;
    using QJGpsControllerKestrel::fGyro;
    using QJGpsControllerKestrel::fInCellularEmergency;
    using QJGpsControllerKestrel::fInsEnabled;
    using QJGpsControllerKestrel::fIsAirborne;
    using QJGpsControllerKestrel::fIsMounted;
    using QJGpsControllerKestrel::fLocationState;
    using QJGpsControllerKestrel::fLogInertialSensors;
    using QJGpsControllerKestrel::fMotionActivity;
    using QJGpsControllerKestrel::fMountExitTime;
    using QJGpsControllerKestrel::fRegisteredForCoarseMotionStates;
    using QJGpsControllerKestrel::fRegisteredForMotionStates;
    using QJGpsControllerKestrel::fSignalEnvironment;
    using QJGpsControllerKestrel::fSimulatorTestMode;
    using QJGpsControllerKestrel::fSpeedFilterEnabled;
    using QJGpsControllerKestrel::fSupportGnssMTXInTestMode;
    using QJGpsControllerKestrel::fSupportMTXInSimulatorMode;
    using QJGpsControllerKestrel::fUseCachedLocation;
    using QJGpsControllerKestrel::fUseSysTime;
    using QJGpsControllerKestrel::QJGpsControllerKestrel;
};

// Collects what the test's client is told. The mutex is there because the callback need not run on
// the test's thread. take() hands over the fixes gathered since the last take() and leaves the
// list empty, which is how a table row sees its own fixes and not those of the row before.
struct Heard {
    std::mutex mutex;
    std::vector<QJDaemonLocation> fixes;
    int unavailable = 0;
    std::vector<QJDaemonLocation> take() {
        // The drain comes before the lock: onHeard() takes the same mutex, so a delivery still on
        // its way would wait for a lock that a draining holder never releases.
        pvtest::drain();
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(fixes, {});
    }
};

// The context is the address passed with the callback when the client is built in make(). It must
// outlive the client, which holds for the fixture because destroy() drops the client while the
// fixture's members still live.
void onHeard(int, const QJLocationProvider_Type::Notification& n,
             const QJLocationProvider_Type::NotificationData& data, void* context) {
    auto* heard = static_cast<Heard*>(context);
    std::lock_guard<std::mutex> lock(heard->mutex);
    if (n == QJLocationProvider_Type::kNotificationLocation)
        heard->fixes.push_back(data.location);
    else if (n == QJLocationProvider_Type::kNotificationLocationUnavailable)
        ++heard->unavailable;
}

// Settings are a process-wide store read when a controller is made, so a value left behind would
// change the next test. TearDown() removes the keys listed here even if an assertion ended the
// test early. A test that sets a key outside this list has to remove it itself, as the tests of
// GpsCampOnlyIgnoreHW and GpsDisableLto do.
const char* const kSettings[] = {"GpsForceUseSystemTime",
                                 "GpsFixAccuracy",
                                 "GpsFixInterval",
                                 "GpsFixTimeout",
                                 "GpsEnablePpmReportingPeriod",
                                 "fExitCoolDownMilliseconds",
                                 "GpsNmeaPipeName",
                                 "GpsLogNmea",
                                 "GpsNvramIgnore",
                                 "GpsTimeConsistencyCheckCounter",
                                 "IgnoreSignalEnvironment",
                                 "GpsSimulatorTestMode",
                                 "GpsSupportMTXInSimulatorMode"};

// Milliseconds since 1970. Less the GPS epoch of 315964800000 this is 1735257600000 ms, which is
// GPS week 2869 and one day, before leap seconds are added. It has to lie past the build date,
// because a fix dated earlier is refused as invalid.
constexpr uint64_t kUtc2035 = 2051222400000ULL; // 2035-01-01 UTC, after the build

// A good fix: every field valid, 95 % ellipse of 10 x 10 m.
FixInfo_t goodFix(double latitude = 37.0, double longitude = -122.0, uint64_t utcMs = kUtc2035) {
    // The baseline that the tests edit one field at a time, so that a refusal can be put down to
    // that field. The mask 0x7FFFFF sets bits 0 to 22; clearing one of them, as the longitude case
    // does with bit 5, withdraws the matching field although its number is still there.
    FixInfo_t fix;
    fix.fSessionStatus = 0;
    fix.fValidityMask = 0x7FFFFF;
    fix.fFixSource = 0x1;
    fix.fUtcTime = utcMs;
    fix.fLeapSeconds = 18;
    fix.fLatitude = latitude;
    fix.fLongitude = longitude;
    fix.fAltitudeWgs84 = 20;
    fix.fAltitudeSeaLevel = 50;
    fix.fHorizontalSpeed = 0;
    fix.fHorizontalSpeedUncertainty = 0.5;
    fix.fHeading = 90;
    fix.fHeadingUncertainty[0] = 0.1f;
    fix.fHorizontalUncertainty = 7;
    // Two accuracies are kept apart on purpose. With a confidence of 95 the published fix takes
    // its accuracy from this ellipse, and 10 by 10 m comes out as 5.0 m. The uncertainty of 7 m
    // above shows up unchanged in the control-plane and emergency reports, so a test can tell
    // which of the two a reader used.
    fix.fSemiMajor = 10;
    fix.fSemiMinor = 10;
    fix.fEllipseAzimuth = 30;
    fix.fVerticalUncertainty = 8;
    fix.fHorizontalConfidence = 95;
    fix.fHdop = 1.2f;
    fix.fVdop = 1.5f;
    return fix;
}

// The signal-environment provider as a notifier the test posts through.
class SignalEnvironmentNotifier : public QJSignalEnvironmentProvider_Type::Notifier {
public:
    using QJSignalEnvironmentProvider_Type::Notifier::Notifier;
    // Journals the registration so that a test can prove that the controller subscribed. For the
    // signal-environment notification the entry reads "sigenv.register:0".
    bool registerForNotificationInternal(QJSignalEnvironmentProvider_Type::Notification n) override {
        Journal::shared().add("sigenv.register:" + std::to_string(n));
        return true;
    }
    bool unregisterForNotificationInternal(QJSignalEnvironmentProvider_Type::Notification) override {
        return true;
    }
    std::string notificationName(QJSignalEnvironmentProvider_Type::Notification n) override {
        return std::to_string(n);
    }
};

// Stands in for the provider that the controller looks up by name through the service vendor. It
// wraps a real notifier, so registration and delivery take the normal path. The notifier hangs on
// the static current(), which lets a test post without having hold of the service instance.
class SignalEnvironmentDouble : public QJNotifierServiceAdapter,
                                public virtual QJSignalEnvironmentProviderProtocol {
public:
    SignalEnvironmentDouble()
        : QJNotifierServiceAdapter(&QJSignalEnvironmentProviderProtocol::protocolDescriptor(),
                                   &QJSignalEnvironmentProviderClientProtocol::protocolDescriptor()) {}
    // One silo shared by all instances and kept across tests. current() has no lock of its own:
    // post() and TearDown() reach it through this silo, and new code that touches it should do the
    // same.
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("test.sigenv");
        return sSilo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    // Never destroyed at exit: the notifier must go on its silo (endService lets it go there).
    static std::shared_ptr<SignalEnvironmentNotifier>& current() {
        static auto* notifier = new std::shared_ptr<SignalEnvironmentNotifier>;
        return *notifier;
    }
    // Delivers a change the way the provider would: on the service's silo, with the notifier's
    // mutex held. If the service has not begun or has ended there is no notifier and the call does
    // nothing.
    static void post(QJSignalEnvironmentProvider_Type::SignalEnvironmentType type) {
        getSilo()->sync([&] {
            if (auto notifier = current()) {
                MutexLock lock(notifier->mutex());
                QJSignalEnvironmentProvider_Type::NotificationData data;
                data.signalEnvironment = type;
                notifier->notifyClientsWithData(
                    QJSignalEnvironmentProvider_Type::kNotificationSignalEnvironment, data, false);
            }
        });
        // The drain lets the controller finish with the change on its own silo, so that a test can
        // check the result as soon as post() returns.
        pvtest::drain();
    }
    // Makes a fresh notifier at the start of the service. current() owns it and the adapter gets a
    // plain pointer, so the notifier has to stay in current() for as long as the adapter may use
    // it.
    void beginService() override {
        current() = std::make_shared<SignalEnvironmentNotifier>("QJSignalEnvironmentProvider", universe());
        setAdaptedNotifier(current().get());
    }
    // The notifier is shut down before the owning pointer is let go. The local copy in the if
    // keeps it alive through the shutdown.
    void endService() override {
        if (auto notifier = current())
            notifier->shutdown();
        current().reset();
    }
    // The controller is exercised through notifications here, so the query methods stay empty:
    // none of them runs its block, and the synchronous one answers false.
    void doAsyncOnSignalEnvironment(QJSignalEnvironmentProviderBlock) override {}
    void doAsyncOnSignalEnvironmentWithReply(QJSignalEnvironmentProviderBlock, QJReply<void()>) override {}
    bool syncgetDoSyncOnSignalEnvironment(QJSignalEnvironmentProviderBlock) override { return false; }
};

// The common stage of the controller tests. The universe ties the controller to one silo and to a
// vendor that hands out the doubles. A test puts its settings and canned answers in place, calls
// make(), acts through onSilo() or a double's post(), and then reads the journal, the log or the
// heard fixes. The controller itself is not built in SetUp(), because it reads its settings as it
// is made.
class KestrelTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("test.kestrel");
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::shared_ptr<TestKestrel> controller;
    std::unique_ptr<QJLocationProvider_Type::Client> client;
    Heard heard;

    void SetUp() override {
        // Pins the hardware type to 14, whatever machine runs the tests. A test for other hardware
        // calls this again before make().
        QJPlatformInfo::resetCachesForTesting(14);
        QJCommonSetLocationServicesForced(true);
        qmitest::registerDoubles();
        QJRegisterServiceClass<SignalEnvironmentDouble>("QJSignalEnvironmentProvider");
        // A predicted-orbit or integrity download a test sets off goes nowhere at once: the default
        // host's name would wait for the resolver.
        QJDaemonSettings::instance()->set("GpsAssistanceHost", std::string("https://127.0.0.1:1"));
        // The canned answers and the journal are shared statics, so both are set back here as well
        // as in TearDown(): a test must not start with what another one left.
        PdsAnswers::shared() = PdsAnswers{};
        Journal::shared().take();
    }
    // The order matters. The controller goes first, while the services it talks to still exist;
    // then the services are retired and their last work is drained; settings, platform values and
    // doubles are put back after that, when nothing is left that could read them.
    void TearDown() override {
        destroy();
        vendor->retireAllServices();
        pvtest::drain();
        for (const char* key : kSettings)
            QJDaemonSettings::instance()->remove(key);
        QJDaemonSettings::instance()->remove("GpsAssistanceHost");
        QJCommonSetLocationServicesForced(false);
        QJPlatformInfo::resetCachesForTesting();
        // The doubles' notifiers are released on their own silos, which is where they have to be
        // destroyed. By now the retired services may have dropped them already, and a second reset
        // is harmless.
        PdsDouble::getSilo()->sync([] { PdsDouble::current().reset(); });
        SignalEnvironmentDouble::getSilo()->sync([] { SignalEnvironmentDouble::current().reset(); });
        PdsAnswers::shared() = PdsAnswers{};
        Journal::shared().take();
    }
    // Builds the controller, starts it and attaches a client, all on the controller's silo. The
    // client is not registered for a notification yet, so the engine stays stopped until
    // subscribe(). Settings have to be in place before this call.
    void make() {
        onSilo([&] {
            controller = std::make_shared<TestKestrel>(universe);
            // Switched off before start(), so that the speed tests can compare the published speed
            // with the one in the report.
            controller->fSpeedFilterEnabled = false;
            controller->start();
            client =
                std::make_unique<QJLocationProvider_Type::Client>(*controller, universe, &onHeard, &heard);
        });
    }
    // Does nothing if there is no controller, so that a test may call it itself and TearDown()
    // again. The client goes first since it was built on a reference to the controller; shutdown()
    // then runs before the last reference is dropped. The shutdown wait measured by one of the
    // tests takes place in here.
    void destroy() {
        if (!controller)
            return;
        onSilo([&] {
            client.reset();
            controller->shutdown();
            controller.reset();
        });
    }
    // Runs the work synchronously on the controller's silo and then drains what it set off
    // elsewhere. Because the call waits for the work, lambdas may capture the test's locals by
    // reference.
    template <class F> void onSilo(F&& f) {
        silo->sync([&] { f(); });
        pvtest::drain();
    }
    // Registering for locations is what makes the controller start the engine; the tests have no
    // separate start step unless they call startLocation() themselves.
    void subscribe() {
        onSilo([&] { client->registerForNotification(QJLocationProvider_Type::kNotificationLocation); });
    }
    // Hands the report straight to the controller and bypasses the manager double. Tests of the
    // routing from the manager post kNotificationFix instead.
    void fix(const FixInfo_t& f) {
        onSilo([&] { controller->processLocationResponse(f); });
    }
    // Moves the virtual clock and then drains, so that timers which came due have run before the
    // test looks. No real time passes.
    void advance(double seconds) {
        clock.advance(seconds);
        pvtest::drain();
    }
};

// --- set-up and settings -------------------------------------------------------------------------------

TEST_F(KestrelTest, FixParametersAndPeriodsOutOfRangeTakeTheirFallbacks) {
    // One row for a setting, its value and the getter that must show the result. The parameters
    // differ in what they fall back to: an accuracy of 0 or 401 becomes 400, an interval of 101
    // becomes 1 and a timeout of 256 becomes 255, each with a warning, while the reporting period
    // is moved to the nearer end of 1 to 3600 with no warning checked.
    struct Case {
        const char* key;
        int value;
        int expected;
        int (TestKestrel::*read)() const;
        const char* warning;
    } cases[] = {
        {"GpsFixAccuracy", 0, 400, &TestKestrel::fixAccuracy,
         "#Warning Invalid gps accuracy mask 0.  Setting to 400"},
        {"GpsFixAccuracy", 401, 400, &TestKestrel::fixAccuracy, "#Warning Invalid gps accuracy mask 401"},
        {"GpsFixAccuracy", 50, 50, &TestKestrel::fixAccuracy, nullptr},
        {"GpsFixInterval", 101, 1, &TestKestrel::fixInterval,
         "#Warning Invalid gps fix interval 101.  Setting to 1"},
        {"GpsFixTimeout", 256, 255, &TestKestrel::fixTimeout,
         "#Warning Invalid gps fix timeout 256.  Setting to 255"},
        {"GpsEnablePpmReportingPeriod", 0, 1, &TestKestrel::ppmReportingPeriod, nullptr},
        {"GpsEnablePpmReportingPeriod", 4000, 3600, &TestKestrel::ppmReportingPeriod, nullptr},
        {"fExitCoolDownMilliseconds", 99999999, QJGpsControllerKestrel::kMaxExitCoolDownMilliseconds,
         &TestKestrel::exitCoolDownMilliseconds, nullptr},
    };
    // A new controller for each row, because the setting is read as the controller is made. The
    // log runs on through the rows; the expected lines name the rejected value, so a row cannot
    // pass on the line of another.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
        QJDaemonSettings::instance()->set(c.key, c.value);
        make();
        EXPECT_EQ(((*controller).*c.read)(), c.expected);
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning));
        }
        destroy();
        QJDaemonSettings::instance()->remove(c.key);
    }
    // Out of range with the setting absent behaves the same.
    make();
    // The setter applies the same check as the setting does: 0 is below the range and turns into
    // 255, the same fallback as for 256.
    onSilo([&] { controller->setFixTimeout(0); });
    EXPECT_EQ(controller->fixTimeout(), 255);
}

TEST_F(KestrelTest, IntegerSettingsThatDoNotConvertKeepTheirDefaults) {
    // These settings are numbers that cannot be turned into an int. They are handled differently
    // from an int that is out of range, which is moved into the range: here the default stays, for
    // example 15 for the consistency counter and 2500 ms for the cool-down.
    struct Case {
        const char* key;
        int expected;
        int (*read)(const TestKestrel&);
    } cases[] = {
        {"GpsTimeConsistencyCheckCounter", 15,
         [](const TestKestrel& k) { return k.fGpsTimeConsistencyCheckCounter; }},
        {"GpsEnablePpmReportingPeriod", 5, [](const TestKestrel& k) { return k.ppmReportingPeriod(); }},
        {"fExitCoolDownMilliseconds", 2500,
         [](const TestKestrel& k) { return k.exitCoolDownMilliseconds(); }},
    };
    for (const auto& c : cases) {
        // A fraction, a number above and one below the range of a 32-bit int, and not-a-number.
        // The conversion has to refuse them before a cast, since casting a double that does not
        // fit an int is undefined in C++.
        for (double value : {2.5, 1e12, -1e12, std::nan("")}) {
            SCOPED_TRACE(std::string(c.key) + " " + std::to_string(value));
            QJDaemonSettings::instance()->set(c.key, value);
            make();
            EXPECT_EQ(c.read(*controller), c.expected);
            destroy();
            QJDaemonSettings::instance()->remove(c.key);
        }
    }
    // A flag whose nearest value is not 0 but which is not a whole number stays off.
    QJDaemonSettings::instance()->set("GpsDisableLto", 1.5);
    make();
    EXPECT_FALSE(controller->xtraReadingDisabled());
    destroy();
    QJDaemonSettings::instance()->remove("GpsDisableLto");
}

TEST_F(KestrelTest, OnOffSettingsAreOnExactlyAtOne) {
    // The switches are compared with 1, not merely tested for being non-zero, so the values 2 and
    // -1 leave them off. A pointer to member lets one loop check all the flags.
    struct Case {
        const char* key;
        bool TestKestrel::*field;
    } cases[] = {
        {"GpsUseSysTime", &TestKestrel::fUseSysTime},
        {"GpsUseCachedLocation", &TestKestrel::fUseCachedLocation},
        {"GpsSimulatorTestMode", &TestKestrel::fSimulatorTestMode},
        {"GpsSupportMTXInSimulatorMode", &TestKestrel::fSupportMTXInSimulatorMode},
        {"GpsSupportGnssMTXInTestMode", &TestKestrel::fSupportGnssMTXInTestMode},
        {"GpsEnablePpmReporting", &TestKestrel::fEnablePpmReporting},
        {"GpsEnablePpmLogging", &TestKestrel::fEnablePpmLogging},
    };
    for (const auto& c : cases) {
        for (int value : {1, 0, 2, -1}) {
            SCOPED_TRACE(std::string(c.key) + " " + std::to_string(value));
            QJDaemonSettings::instance()->set(c.key, value);
            make();
            // The simulator test mode turns the system-time and cached-location switches off.
            const bool simulator = std::string(c.key) == "GpsSimulatorTestMode" && value == 1;
            if (!simulator)
                EXPECT_EQ((*controller).*c.field, value == 1);
            else
                EXPECT_TRUE(controller->fSimulatorTestMode);
            destroy();
            QJDaemonSettings::instance()->remove(c.key);
        }
    }
}

TEST_F(KestrelTest, NvramIgnoreWords) {
    // The two masks follow different rules. GNSS words add bits to the mask that is there: EPH
    // turns 0x4 into 0x10005. Cell words replace the default: one word leaves 0x40 of 0x3FF, and
    // two words leave 0x300. A word that is not known changes neither mask. UTC adds nothing after
    // ALL, because 0x20 is already part of 0x1F1FFF.
    struct Case {
        std::vector<std::string> words;
        uint32_t gnss, cell;
    } cases[] = {
        {{}, 0x4, 0x3FF},
        {{"EPH", "CELL_CELLID"}, 0x4 | 0x10001, 0x40},
        {{"POS"}, 0x4, 0x3FF},
        {{"TIM", "ALL"}, 0x1F1FFF, 0x3FF},
        {{"ALL", "UTC"}, 0x1F1FFF | 0x20, 0x3FF},
        {{"nonsense", "CELL_CUR_SRV_CELL", "CELL_NEIGHBOR_INFOPST"}, 0x4, 0x300},
    };
    for (const auto& c : cases) {
        // applyNvramIgnore() changes both masks in place, so they start from the defaults again
        // for each row.
        uint32_t gnss = 0x4, cell = 0x3FF;
        QJGpsControllerKestrel::applyNvramIgnore(c.words, gnss, cell);
        EXPECT_EQ(gnss, c.gnss) << c.words.size();
        EXPECT_EQ(cell, c.cell) << c.words.size();
    }
}

TEST_F(KestrelTest, ConstructionSendsMasksStartsBothManagersAndRegistersByHardware) {
    make();
    auto calls = Journal::shared().take();
    // The two numbers are the default masks in decimal: 0x4 for GNSS and 0x3FF, which is 1023, for
    // the cell data. No ignore word is set in this test, so they go out unchanged.
    EXPECT_TRUE(has(calls, "pds.setGnssDeleteMask:4:1023"));
    EXPECT_TRUE(has(calls, "pds.start"));
    EXPECT_TRUE(has(calls, "dms.start"));
    EXPECT_TRUE(has(calls, "pds.setOkToSleep:NO"));
    EXPECT_TRUE(has(calls, "register:2"));
    EXPECT_TRUE(has(calls, "register:4")); // NMEA is logged by default
    EXPECT_FALSE(has(calls, "register:6"));
    EXPECT_TRUE(log.contains("Xtra URL = "));

    using HC = QJGpsControllerKestrel::HardwareClass;
    struct Case {
        int hardware;
        HC cls;
        bool comm, prompt;
    } cases[] = {{14, HC::kHardware14, false, false}, {15, HC::kHardware15, true, false},
                 {16, HC::kGroupA, true, true},       {101, HC::kGroupA, true, true},
                 {19, HC::kGroupB, false, false},     {107, HC::kGroupB, false, false},
                 {3, HC::kUnsupported, false, false}};
    // The mapping from hardware type to class and from class to notifications consists of static
    // functions, so the other hardware types can be checked without building a controller for
    // them.
    for (const auto& c : cases) {
        EXPECT_EQ(QJGpsControllerKestrel::hardwareClass(c.hardware), c.cls) << c.hardware;
        auto kinds = QJGpsControllerKestrel::notificationsFor(c.cls, false);
        // Counting to exactly 1 catches a notification that is listed twice as well as one that is
        // absent. The false handed to notificationsFor() leaves NMEA out of the list, as the check
        // below confirms.
        auto registered = [&](Notification n) { return std::count(kinds.begin(), kinds.end(), n) == 1; };
        EXPECT_EQ(registered(kNotificationCommEvent), c.comm) << c.hardware;
        EXPECT_EQ(registered(kNotificationNetworkPrompt), c.prompt) << c.hardware;
        EXPECT_FALSE(registered(kNotificationNmea));
        EXPECT_TRUE(registered(kNotificationWake));
    }
}

TEST_F(KestrelTest, UnsupportedHardwareWorksWithoutPredictedOrbits) {
    // Replaces the type 14 from SetUp() and therefore has to come before make(). A type the
    // controller does not know costs it the predicted orbits, but a client can still start a
    // session.
    QJPlatformInfo::resetCachesForTesting(3);
    make();
    EXPECT_TRUE(controller->xtraReadingDisabled());
    EXPECT_TRUE(log.contains("Unsupported GPS HW type 3."));
    subscribe();
    EXPECT_EQ(controller->locationState(), QJGpsController::kRunning);
}

TEST_F(KestrelTest, OperatingModeThreeNeedsLowPowerPositioning) {
    make();
    onSilo([&] { controller->setSessionOperatingMode(3); });
    // Whether mode 3 is accepted depends on the platform, so the refusal is checked just where
    // low-power positioning is missing. A refused mode leaves the mode that was set before: 0
    // here, and after the request for mode 7 whatever was in force.
    if (!QJPlatformInfo::isLppmEnabled()) {
        EXPECT_EQ(controller->sessionOperatingMode(), 0);
        EXPECT_TRUE(log.contains("#Warning Session operating mode 3 is not supported"));
    }
    onSilo([&] { controller->setSessionOperatingMode(7); });
    EXPECT_TRUE(log.contains("#Warning Session operating mode 7 is not supported"));
    EXPECT_NE(controller->sessionOperatingMode(), 7);
}

// --- sessions ------------------------------------------------------------------------------------------

TEST_F(KestrelTest, ALocationClientStartsTheEngineAndSleepStopsIt) {
    make();
    // Empties the journal of the calls made during construction, so that what follows can be put
    // down to the subscription.
    Journal::shared().take();
    subscribe();
    EXPECT_EQ(controller->locationState(), QJGpsController::kRunning);
    auto calls = Journal::shared().take();
    EXPECT_TRUE(has(calls, "pds.enablePingTimer:YES"));
    EXPECT_TRUE(has(calls, "dms.enablePingTimer:YES"));
    EXPECT_TRUE(has(calls, "pds.sendSetGpsServiceState:YES"));
    // The journal entry lines up with the session parameters: timeout 255, interval 1, accuracy
    // 400 and operating mode 0. Other tests search for this same string to recognise a session
    // start, so a change of defaults shows there too.
    EXPECT_TRUE(has(calls, "pds.startTrackingSession:255:1:400:0"));
    EXPECT_TRUE(has(calls, "pds.sendGetGpsServiceVersion"));
    EXPECT_TRUE(log.contains("@QjxGps, state, 1, Zephyr"));

    // The engine's location response becomes a GPS fix: type 1, accuracy from the 95 % ellipse.
    QJQmiPdsManager_Type::NotificationData data;
    data.fix = goodFix();
    // Posted through the manager double instead of fix(), so that this test also covers the way
    // from the manager's notification to the published location.
    PdsDouble::post(kNotificationFix, data);
    auto fixes = heard.take();
    ASSERT_EQ(fixes.size(), 1u);
    EXPECT_EQ(int(fixes[0].type), 1);
    EXPECT_EQ(double(fixes[0].horizontalAccuracy), 5.0);
    // The altitude is the one above sea level, 50 m, and not the 20 m above the WGS84 ellipsoid
    // that the same report carries.
    EXPECT_EQ(double(fixes[0].altitude), 50.0);

    PdsDouble::post(kNotificationSleep, {});
    EXPECT_EQ(controller->locationState(), QJGpsController::kStopped);
    calls = Journal::shared().take();
    EXPECT_TRUE(has(calls, "pds.enablePingTimer:NO"));
    EXPECT_TRUE(has(calls, "pds.stop"));
    EXPECT_TRUE(has(calls, "pds.sendSetGpsServiceState:NO"));
    EXPECT_TRUE(has(calls, "pds.setOkToSleep:YES"));

    // The client stayed registered while the engine slept, so waking is enough to bring the
    // session back without a new subscription.
    PdsDouble::post(kNotificationWake, {});
    EXPECT_EQ(controller->locationState(), QJGpsController::kRunning);
    EXPECT_TRUE(has(Journal::shared().take(), "pds.setOkToSleep:NO"));
}

TEST_F(KestrelTest, ASessionVotesForCampingAndItsStopAgainst) {
    // The helper takes votes only where it camps: this hardware does with the setting.
    QJDaemonSettings::instance()->set("GpsCampOnlyIgnoreHW", true);
    make();
    ASSERT_NE(controller->campOnlyHelper(), nullptr);
    // A vote of -1 means that the client has not voted yet. A running session sets it to 1 and
    // stopping it sets 0, so a vote against camping can be told from no vote.
    EXPECT_EQ(controller->campOnlyHelper()->voteOf(QJGpsControllerKestrel::kCampOnlyClient), -1);
    subscribe();
    EXPECT_EQ(controller->campOnlyHelper()->voteOf(QJGpsControllerKestrel::kCampOnlyClient), 1);
    EXPECT_TRUE(controller->campOnlyHelper()->isCampingWanted());
    EXPECT_TRUE(log.contains("CAMP: start location periodic voting for camping"));
    onSilo([&] { controller->stopLocationImmediately(); });
    // The screen's vote (the device's lock state) is its own.
    EXPECT_EQ(controller->campOnlyHelper()->voteOf(QJGpsControllerKestrel::kCampOnlyClient), 0);
    QJDaemonSettings::instance()->remove("GpsCampOnlyIgnoreHW");
}

TEST_F(KestrelTest, WithoutAClientNothingStarts) {
    // Set before make() so that the controller never sees a running QMI client. Registering a
    // location client is still accepted, but the start is refused with a warning and the service
    // is not switched on.
    PdsAnswers::shared().clientRunning = false;
    make();
    subscribe();
    EXPECT_EQ(controller->locationState(), QJGpsController::kStopped);
    EXPECT_TRUE(log.contains("#Warning can't startLocation - no client"));
    EXPECT_FALSE(has(Journal::shared().take(), "pds.sendSetGpsServiceState:YES"));
}

// A daemon-status notification enters the controller through its named activity: the line goes to the
// notifier category of the Core log, where the other notifier callbacks write theirs.
TEST_F(KestrelTest, ANotificationEntersThroughItsNamedActivity) {
    make();
    // A second capture that takes the Notifier category alone. The fixture's own capture has no
    // filter and would show the line without proving which category it went to.
    pvtest::LogCapture notifier({std::nullopt, std::string("Notifier"), std::nullopt, std::nullopt},
                                kPVLogTypeDebug);
    onSilo(
        [&] { controller->onStatusNotification(0, QJDaemonStatus_Type::kNotificationBatterySaverMode, {}); });
    EXPECT_TRUE(notifier.contains("\"QJGpsController::onStatusNotification\""));
}

TEST_F(KestrelTest, LocationServicesOffStopsAndClearsData) {
    make();
    subscribe();
    Journal::shared().take();
    // Status 0 means that location services are off. That ends the session although the client is
    // still registered, clears the GNSS data and takes away the control of the cell database.
    onSilo([&] { controller->handleLocationServiceStatus(0); });
    EXPECT_EQ(controller->locationState(), QJGpsController::kStopped);
    auto calls = Journal::shared().take();
    EXPECT_TRUE(has(calls, "pds.clearGnssData"));
    EXPECT_TRUE(has(calls, "pds.enableCellDbControl:NO"));
    onSilo([&] { controller->handleLocationServiceStatus(1); });
    calls = Journal::shared().take();
    EXPECT_TRUE(has(calls, "pds.enableCellDbControl:YES"));
    // No new subscription was made: the client that was registered before the switch-off gets its
    // session back once the services are on again.
    EXPECT_EQ(controller->locationState(), QJGpsController::kRunning);
}

TEST_F(KestrelTest, ShutdownWaitsABoundedTimeOnThePlatformClock) {
    // The rows give the answers to "is the service still enabled", the tracking state, the
    // cool-down and the sleep they must add up to. Two answers of true cost 200000 us, so a poll
    // sleeps 100 ms. With tracking state 2 the full 300 ms are used up although the service is
    // off, and no timeout is logged. A cool-down of 99999999 is cut down, so the last row gives up
    // after 10 s.
    struct Case {
        std::deque<bool> enabled;
        int tracking;
        std::optional<int> coolDown;
        uint64_t sleptUs;
        bool timedOut;
    } cases[] = {
        {{false}, 0, std::nullopt, 0, false},                  // already off: no sleep
        {{true, true, false}, 0, std::nullopt, 200000, false}, // off after two polls
        {{true}, 0, 0, 0, true},                               // no cool-down: never polls
        {{false}, 2, 300, 300000, false},                      // tracking still active
        {{true}, 0, 99999999, 10000000, true},                 // bounded at 10 s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sleptUs);
        if (c.coolDown)
            QJDaemonSettings::instance()->set("fExitCoolDownMilliseconds", *c.coolDown);
        make();
        // The answers are set after make(), so that the construction cannot use up any that are
        // meant for the shutdown.
        PdsAnswers::shared().serviceEnabled = c.enabled;
        PdsAnswers::shared().trackingState = c.tracking;
        // The total is reset just before destroy(), so that it counts the sleeps of the shutdown
        // alone. The sleeps are virtual: the 10 s row takes no such time for real.
        PVThreadSleepResetVirtualTotal();
        log.clear();
        destroy();
        EXPECT_EQ(PVThreadSleepVirtualTotalMicroseconds(), c.sleptUs);
        EXPECT_EQ(log.contains("GPS service shutdown timed out"), c.timedOut);
        auto calls = Journal::shared().take();
        // Both QMI clients are released in each row, also in those where the wait timed out.
        EXPECT_TRUE(has(calls, "pds.releaseClient"));
        EXPECT_TRUE(has(calls, "dms.releaseClient"));
        QJDaemonSettings::instance()->remove("fExitCoolDownMilliseconds");
    }
}

TEST_F(KestrelTest, NmeaPipeIsAPrivateFifoAndCarriesSentences) {
    QJDaemonSettings::instance()->set("GpsLogNmea", 0);
    // The directory in the setting is ignored and just the last part is used: the pipe is made as
    // pty.nmea in the NMEA pipe directory. Naming a pipe also turns NMEA on, so logNmea() reads 1
    // although GpsLogNmea was set to 0.
    QJDaemonSettings::instance()->set("GpsNmeaPipeName", "/tmp/pty.nmea");
    make();
    EXPECT_EQ(controller->logNmea(), 1);
    EXPECT_TRUE(has(Journal::shared().take(), "register:8"));
    subscribe();
    const std::string path = Nmea::pipeDirectory() + "/pty.nmea";
    struct stat st {};
    // lstat() does not follow a link, so a symbolic link under this name would show up as a link
    // and fail the FIFO check. The mode has to be 0600: no access for group or others.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Without O_NONBLOCK, opening a FIFO for reading waits until there is a writer, and a read of
    // an empty one waits for data; a failure would then hang the test. The reader has to be open
    // before the sentences are posted.
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    QJQmiPdsManager_Type::NotificationData data;
    data.sentence = "$GPGGA,1*00\n";
    PdsDouble::post(kNotificationNmea, data);
    data.extendedPosMode = 3;
    data.sentence = "$GPRMC,2*00\n";
    PdsDouble::post(kNotificationExtendedPositionNmea, data);
    char buffer[64] = {};
    ssize_t n = ::read(reader, buffer, sizeof buffer - 1);
    ::close(reader);
    // A failed read returns -1, which is turned into a length of 0, so the comparison fails
    // cleanly instead of building a string from a huge size. The two sentences come from different
    // notifications and must arrive in the order in which they were posted.
    EXPECT_EQ(std::string(buffer, size_t(std::max<ssize_t>(n, 0))), "$GPGGA,1*00\n$GPRMC,2*00\n");
    EXPECT_TRUE(log.contains("Extended Pos Mode 3"));
}

TEST_F(KestrelTest, NetworkPromptsAreBoundedPlainNotices) {
    make();
    // Types 1 and 4 raise an alert under different titles. Type 0 means that no notice is wanted
    // and type 5 is not known; both leave a log line and no alert, which the empty title stands
    // for.
    struct Case {
        int type;
        const char* title;
        const char* logLine;
    } cases[] = {
        {0, nullptr, "Received network prompt indicating no notification - ignoring request."},
        {1, "Network Location Request", "Throwing notification dialog."},
        {4, "Network Privacy Override", "Throwing privacty override notification dialog."},
        {5, nullptr, "Unknown network prompt type 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        QJPdsNetworkPrompt prompt;
        prompt.fNotificationType = c.type;
        // The requestor's text contains format directives on purpose. It comes from the network
        // and has to appear letter by letter in the message, so it must be handled as an argument
        // and not as a format string.
        std::strcpy(prompt.fRequestorId, "%s%n");
        std::strcpy(prompt.fText1, "Carrier");
        std::memset(prompt.fText4, 'x', sizeof prompt.fText4); // no terminating zero: read within the field
        onSilo([&] { controller->processNetworkPrompt(prompt); });
        EXPECT_TRUE(log.contains(c.logLine));
        auto pending = PVAlerts::pending();
        // Alerts collect in a shared list. The count holds for one row because the row before
        // cancelled its alert.
        ASSERT_EQ(pending.size(), c.title ? 1u : 0u);
        if (c.title) {
            EXPECT_EQ(pending[0].header, c.title);
            EXPECT_LE(pending[0].message.size(), QJGpsControllerKestrel::kNetworkPromptLimit);
            // Looks for exactly as many x as the field has bytes, followed by the line end.
            // Reading past the unterminated field, or stopping short of its end, would break the
            // match.
            EXPECT_NE(pending[0].message.find(". Carrier " + std::string(sizeof prompt.fText4, 'x') + "\n"),
                      std::string::npos);
            EXPECT_EQ(pending[0].message.rfind("Location request type ", 0), 0u);
            EXPECT_NE(pending[0].message.find("requestor ID %s%n."), std::string::npos);
            PVAlerts::cancel(pending[0].id);
        }
    }
}

TEST_F(KestrelTest, UnknownNotificationIsAFaultLine) {
    make();
    // Type 13 has no handler. The dispatch has to note that and go on, since the number comes in
    // with the notification.
    onSilo([&] { controller->handleQmiNotificationInternal(0, 13, {}); });
    EXPECT_TRUE(log.contains("Unhandled QMI PDS notification type: 13"));
}

// --- location responses --------------------------------------------------------------------------------

class KestrelFixTest : public KestrelTest {
protected:
    // Starts from a running session with a registered client, so that a report given to fix() goes
    // through the pipeline and out to heard. The session is still waiting for its first fix when a
    // test begins, and first fixes meet extra gates.
    void SetUp() override {
        KestrelTest::SetUp();
        make();
        subscribe();
    }
    // A fix at this UTC time, after a valid time source at the fix's own GPS time, which lets it set the
    // clock.
    void timedFix(uint64_t utc) {
        // UTC in milliseconds since 1970 becomes GPS time by taking off the GPS epoch and adding
        // the leap seconds that GPS does not skip. With 18 of them, 2051222400000 gives
        // 1735257618000 ms, which splits into week 2869 and 86418000 ms of that week.
        const uint64_t gpsMs = utc - 315964800000ULL + uint64_t(QJCommonGetGpsUtcLeapSeconds()) * 1000;
        TimeSource source{1, 5, 0, uint16_t(gpsMs / 604800000ULL), uint32_t(gpsMs % 604800000ULL)};
        // The time source goes first, since the fix may set the clock only if a valid source for
        // its own GPS time came before it. Both calls sit in one block so that nothing else runs
        // on the silo between them.
        onSilo([&] {
            controller->processTimeSource(source);
            controller->processLocationResponse(goodFix(37, -122, utc));
        });
    }
};

TEST_F(KestrelFixTest, ReportsWithoutPositionOrOverTheGatesAreNotPublished) {
    // Each row changes one property of a good report and says whether it may be published. The
    // limits are inclusive: 400.0 m passes and 400.1 m does not, and an HDOP of 200 passes for a
    // first fix. The rows set the confidence to 68 so that the plain uncertainty counts as the
    // accuracy instead of the ellipse. A NaN accuracy has to fail too, which a bare "greater than
    // 400" would let through because comparisons with NaN are false.
    struct Case {
        const char* name;
        void (*edit)(FixInfo_t&);
        bool published;
        const char* logLine;
    } cases[] = {
        {"longitude not valid", [](FixInfo_t& f) { f.fValidityMask &= ~(1u << 5); }, false,
         "@QjxGps, Fix, 0, ll, N/A"},
        {"status not 0", [](FixInfo_t& f) { f.fSessionStatus = 1; }, false, "@QjxGps, Fix, 0, ll, N/A"},
        {"accuracy 400.0",
         [](FixInfo_t& f) { f.fHorizontalConfidence = 68, f.fHorizontalUncertainty = 400.0f; }, true,
         nullptr},
        {"accuracy 400.1",
         [](FixInfo_t& f) { f.fHorizontalConfidence = 68, f.fHorizontalUncertainty = 400.1f; }, false,
         "Exceeds (400.1) expected horizontal uncertainty QOS (400)"},
        {"first fix hdop and accuracy above 200",
         [](FixInfo_t& f) { f.fHorizontalConfidence = 68, f.fHorizontalUncertainty = 201, f.fHdop = 201; },
         false, "too large for a first fix"},
        {"first fix hdop 200",
         [](FixInfo_t& f) { f.fHorizontalConfidence = 68, f.fHorizontalUncertainty = 300, f.fHdop = 200; },
         true, nullptr},
        {"latitude not a number", [](FixInfo_t& f) { f.fLatitude = std::nan(""); }, false,
         "@QjxGps, Fix, 0, ll, N/A"},
        {"longitude off the globe", [](FixInfo_t& f) { f.fLongitude = 180.5; }, false,
         "@QjxGps, Fix, 0, ll, N/A"},
        {"accuracy not a number",
         [](FixInfo_t& f) { f.fHorizontalConfidence = 68, f.fHorizontalUncertainty = std::nanf(""); }, false,
         "expected horizontal uncertainty QOS"},
        {"utc at the GPS epoch", [](FixInfo_t& f) { f.fUtcTime = 315964800000ULL; }, true,
         "GNSS fix with bad utc ms time detected, 315964800000"},
        {"before the build", [](FixInfo_t& f) { f.fUtcTime = 315964800000ULL + 1000; }, false,
         "#Warning,InvalidFix,Gpsweek,0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stopping and starting makes the next report a first fix again, so that the first-fix
        // gate is active in each row and no earlier position has a say.
        onSilo([&] {
            controller->stopLocationImmediately();
            controller->startLocation();
        });
        heard.take();
        log.clear();
        FixInfo_t f = goodFix();
        c.edit(f);
        // Plants a value that no real stamp can have. If the report is published the key must hold
        // the current virtual time exactly, otherwise the -1 must still be there. The virtual
        // clock stands still between the fix and the check, which is what makes an exact
        // comparison possible.
        QJDaemonStats::instance().set("GPS-fix", -1.0);
        advance(1);
        fix(f);
        EXPECT_EQ(heard.take().size(), c.published ? 1u : 0u);
        // A published fix stamps the statistic.
        EXPECT_EQ(statsTime("GPS-fix"), c.published ? PVAbsoluteTimeGetCurrent() : -1.0);
        if (c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine));
        }
    }
}

TEST_F(KestrelFixTest, TheSessionMetricsCountEpochsFixesAndInputsAndAreSubmittedAtTheStop) {
    ASSERT_NE(controller->gnssMTX(), nullptr);
    // Clears the metrics journal, so that the single submission expected at the end belongs to
    // this session.
    mtx::testing::reset();
    onSilo([&] { controller->startLocation(); });
    ASSERT_EQ(controller->locationState(), QJGpsController::kRunning);
    EXPECT_GT(controller->sessionMetrics().fStartTime, 0);
    // An epoch without a position, a fix the engine aided with the injected position, a plain fix.
    FixInfo_t none = goodFix();
    // A report with a non-zero status counts as an epoch but not as a fix. The three reports of
    // this test therefore make 3 epochs, 2 fixes and, through source bit 0x10 in the second one, 1
    // epoch that used assistance.
    none.fSessionStatus = 1;
    fix(none);
    FixInfo_t aided = goodFix();
    aided.fFixSource |= 0x10;
    advance(1);
    fix(aided);
    advance(1);
    fix(goodFix(37.001, -122.0, kUtc2035 + 2000));
    {
        const GNSS::GnssSessionData& d = controller->sessionMetrics();
        EXPECT_EQ(d.fEpochCount, 3u);
        EXPECT_EQ(d.fYieldCount, 2u);
        EXPECT_EQ(d.fAssistanceUsedCountB, 1u);
        EXPECT_NEAR(d.fLatitude, 37.001, 1e-9);
    }
    // The signal environment as the metrics know it; a type they do not count is stored as unknown.
    struct Case {
        int type, stored;
    } environments[] = {{3, 3}, {5, 0}, {6, 6}};
    // Types 3 and 6 are stored as they are, while 5 is stored as 0 and logged as unhandled. The 5
    // stands between the other two, so the stored value has to change on each step.
    for (const auto& c : environments) {
        onSilo([&] { controller->onSignalEnvironmentNotification(c.type); });
        EXPECT_EQ(controller->sessionMetrics().fSignalEnvironment, c.stored) << c.type;
    }
    EXPECT_TRUE(log.contains("#gnssmtx Unhandled signal environment type"));
    // Five samples 0.1 s apart with rising time stamps, which is a full batch that the controller
    // accepts. Gyro data alone goes in, so the accelerometer's flag has to stay false.
    std::vector<QJGyro::Sample> gyro(5);
    for (size_t i = 0; i < gyro.size(); ++i)
        gyro[i].timestamp = 100 + 0.1 * double(i);
    onSilo([&] { controller->setGyroData(gyro.data(), gyro.size()); });
    EXPECT_TRUE(controller->sessionMetrics().fGyroInjected);
    EXPECT_FALSE(controller->sessionMetrics().fAccelInjected);
    // A session of more than a minute becomes one metric when it stops.
    advance(60);
    onSilo([&] { controller->stopLocationImmediately(); });
    EXPECT_TRUE(log.contains("#gnssmtx fImd == nullptr"));
    const auto submitted = mtx::testing::journalFor(0xa0029);
    ASSERT_EQ(submitted.size(), 1u);
    mtx::metrics::LocationGPSSessionStatistics session;
    // The journal holds the message by its base type. CopyFrom() fills the concrete message from
    // it and requires both to be of the same message type, so it checks the type as well.
    session.CopyFrom(*submitted[0].message);
    EXPECT_EQ(session.yieldcount(), 2u);
    EXPECT_GE(session.sessionduration(), 60u);
    // The next session starts a fresh record.
    onSilo([&] { controller->startLocation(); });
    EXPECT_EQ(controller->sessionMetrics().fEpochCount, 0u);
}

// A UTC time equal to the GPS epoch is taken as no time at all. Week and time of week then stay 0
// rather than carry a value worked out from nothing; the good report after it gives week 2869.
TEST_F(KestrelFixTest, BadUtcFixCarriesNoGpsTime) {
    FixInfo_t f = goodFix();
    f.fUtcTime = 315964800000ULL;
    fix(f);
    EXPECT_EQ(controller->currentGpsLocation().week, 0u);
    EXPECT_EQ(controller->currentGpsLocation().towMs, 0u);
    fix(goodFix());
    EXPECT_GT(controller->currentGpsLocation().week, 2000u);
}

// Keeps the full notification data, including the private part with the arrival clocks, where
// Heard keeps the location alone.
struct HeardPayloads {
    std::mutex mutex;
    std::vector<QJLocationProvider_Type::NotificationData> fixes;
};

void onHeardPayload(int, const QJLocationProvider_Type::Notification& n,
                    const QJLocationProvider_Type::NotificationData& data, void* context) {
    auto* heard = static_cast<HeardPayloads*>(context);
    std::lock_guard<std::mutex> lock(heard->mutex);
    if (n == QJLocationProvider_Type::kNotificationLocation)
        heard->fixes.push_back(data);
}

// A fix whose UTC time is unusable is still published: it carries the clocks of its arrival, so the
// location controller's dead reckoning sees a fresh GNSS fix and does not propagate the accessory over it.
TEST_F(KestrelFixTest, BadUtcFixKeepsItsArrivalClocksForItsReaders) {
    // The order of the locals counts: payloads is declared before the reader that is given its
    // address, so it is destroyed after it.
    HeardPayloads payloads;
    std::unique_ptr<QJLocationProvider_Type::Client> reader;
    onSilo([&] {
        reader = std::make_unique<QJLocationProvider_Type::Client>(*controller, universe, &onHeardPayload,
                                                                   &payloads);
        reader->registerForNotification(QJLocationProvider_Type::kNotificationLocation);
    });
    advance(100);
    PropagationDataHistory history;
    QJLocationProvider_Type::NotificationData accessory;
    accessory.location.type = kQJLocationTypeAccessory;
    accessory.locationPrivate.machContinuousTime = QJCommonGetMachContinuousTimeSeconds() - 20;
    history.saveData(accessory);
    history.shallPropagateAccessory(QJCommonGetMachContinuousTimeSeconds() - 1); // a run of reports

    FixInfo_t f = goodFix();
    f.fUtcTime = 315964800000ULL;
    // Both clocks are read before the fix. The virtual clock does not move while the fix is
    // processed, so the published stamps have to equal these values.
    const double mach = QJCommonGetMachAbsoluteTimeSeconds(), cont = QJCommonGetMachContinuousTimeSeconds();
    fix(f);
    // The reader is dropped on the silo before the first ASSERT, which could leave the test early
    // and would otherwise destroy the client on the test's thread.
    onSilo([&] { reader.reset(); });
    std::vector<QJLocationProvider_Type::NotificationData> fixes;
    {
        std::lock_guard<std::mutex> lock(payloads.mutex);
        fixes = payloads.fixes;
    }
    ASSERT_EQ(fixes.size(), 1u);
    EXPECT_DOUBLE_EQ(fixes[0].locationPrivate.machTime, mach);
    EXPECT_DOUBLE_EQ(fixes[0].locationPrivate.machContinuousTime, cont);
    EXPECT_EQ(fixes[0].locationPrivate.timestampGps, 0); // no GNSS time stamp without UTC
    history.saveData(fixes[0]);
    // The accessory stamp is 20 s old and the fix arrived just now. One second later the fix still
    // counts as fresh, so the history must decline to propagate the accessory; with arrival clocks
    // of 0 it would look stale.
    EXPECT_FALSE(history.shallPropagateAccessory(cont + 1));
}

TEST_F(KestrelFixTest, SpeedUncertaintyLimitsAndTheSlowSpeedFloor) {
    // A published speed of -1 means not valid. An uncertainty of 5.0 or more discards the speed
    // and so does one of 0, while 4.9 keeps it. A valid speed below a floor between 0.12 and 0.14
    // m/s is published as 0, not as invalid.
    struct Case {
        float speed, uncertainty;
        double published;
    } cases[] = {{3, 8.0f, -1}, {3, 5.0f, -1}, {3, 4.9f, 3}, {0.12f, 1, 0}, {0.14f, 1, double(0.14f)},
                 {3, 0, -1}};
    fix(goodFix()); // the first fix has no speed
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uncertainty);
        advance(1);
        FixInfo_t f = goodFix(37.01, -122.0);
        f.fUtcTime += 1000;
        f.fHorizontalSpeed = c.speed;
        f.fHorizontalSpeedUncertainty = c.uncertainty;
        fix(f);
        auto fixes = heard.take();
        ASSERT_FALSE(fixes.empty());
        // back() is used because in the first round the list still holds the fix that was sent
        // before the loop.
        EXPECT_NEAR(double(fixes.back().speed), c.published, 1e-6);
    }
}

TEST_F(KestrelFixTest, HoldRuleKeepsAStillFixInPlace) {
    // A report with speed 0 close to the last position is put back onto it: 4 m are held and 5.2 m
    // are not. While airborne nothing is held, whatever the distance.
    struct Case {
        double metresNorth;
        bool airborne;
        bool held;
    } cases[] = {{4, false, true}, {5.2, false, false}, {4, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metresNorth);
        onSilo([&] {
            controller->stopLocationImmediately();
            controller->startLocation();
            controller->fIsAirborne = c.airborne;
        });
        fix(goodFix());
        advance(1);
        // Metres are turned into degrees with 111000 m to the degree of latitude, so 4 m are about
        // 0.000036 degrees.
        FixInfo_t f = goodFix(37.0 + c.metresNorth / 111000.0);
        f.fUtcTime += 1000;
        f.fHorizontalSpeed = 0;
        fix(f);
        auto fixes = heard.take();
        ASSERT_GE(fixes.size(), 2u);
        const double latitude = fixes.back().coordinate.latitude;
        // Exact equality is intended: a held fix repeats the earlier coordinate, so it has to be
        // 37.0 to the last bit, and a fix that was not held differs by far more than rounding.
        EXPECT_EQ(latitude == 37.0, c.held);
        EXPECT_EQ(log.contains("GPS_LOC: Overriding"), c.held);
        // Cleared for the next row, whose check that no override was logged would otherwise find
        // the line of this one.
        log.clear();
    }
}

TEST_F(KestrelFixTest, CourseAccuracyInTheFirstFixesAndAfterAStill) {
    // The heading uncertainty arrives in radians, and the limit in moving fixes lies at 90
    // degrees: 89.999 keeps the course of 90 and 90.1 turns it into -1, the mark for no course.
    struct Case {
        double degrees;
        bool kept;
    } cases[] = {{89.999, true}, {90.1, false}}; // 90 degrees has no exact single-precision radian
    fix(goodFix());                              // a first fix has neither speed nor course
    EXPECT_EQ(double(heard.take().at(0).course), -1.0);
    for (const auto& c : cases) {
        advance(1);
        FixInfo_t f = goodFix();
        f.fHorizontalSpeed = 3; // moving: the static-course rule stays out of it
        f.fHeadingUncertainty[0] = float(c.degrees * M_PI / 180.0);
        fix(f);
        auto fixes = heard.take();
        ASSERT_EQ(fixes.size(), 1u);
        EXPECT_EQ(double(fixes[0].course) == 90.0, c.kept) << c.degrees;
    }
    // Over 30 s without movement a course of 45 degrees' accuracy goes.
    advance(31);
    FixInfo_t f = goodFix();
    // 45 degrees would pass the limit checked in the loop. The course goes because this report has
    // speed 0 and the last moving one is 31 s back, just over the 30 s allowed.
    f.fHeadingUncertainty[0] = float(45.0 * M_PI / 180.0);
    fix(f);
    EXPECT_EQ(double(heard.take().at(0).course), -1.0);
    EXPECT_TRUE(log.contains("Course invalidated due to extended static period"));
}

TEST_F(KestrelFixTest, TimeConsistencyCountsOneSecondFixes) {
    // The counter is the number of one-second steps wanted before the clock is set, so 15 needs 16
    // fixes and 3 needs 4; 0 and 1 both let the first fix set it. In the last row the fix with
    // index 2 comes 1.7 s after the one before, which starts the count again: the steps to the
    // fixes 3, 4 and 5 are the three wanted, so the sixth fix sets the time.
    struct Case {
        int counter;
        int fixesUntilSet; // the fix (from 1) that sets the system time
        int lagAt;         // the fix (from 0) that comes 1.7 s late, or -1
    } cases[] = {{0, 1, -1}, {1, 1, -1}, {15, 16, -1}, {3, 4, -1}, {3, 6, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter);
        onSilo([&] {
            controller->stopLocationImmediately();
            controller->fGpsTimeConsistencyCheckCounter = c.counter;
            controller->startLocation();
        });
        log.clear();
        int setAt = -1;
        uint64_t utc = kUtc2035;
        // Stops at the fix that sets the time. The bound of 20 leaves room for the longest row,
        // which takes 16, and ends the loop with setAt at -1 if the time is never set.
        for (int i = 0; i < 20 && setAt < 0; ++i) {
            if (i > 0) {
                const double step = i == c.lagAt ? 1.7 : 1.0;
                // The virtual clock and the fix's UTC time move by the same amount, so a late fix
                // is late in spacing but its time still agrees with the clock.
                clock.advance(step);
                utc += uint64_t(std::lround(step * 1000));
            }
            timedFix(utc);
            // The time manager hears the fix's UTC time with the line, and never before it.
            const auto calls = Journal::shared().take();
            const bool handed = has(calls, "time.setGpsTime:" + std::to_string(utc));
            if (log.contains("GPS_TIME: Setting system time"))
                setAt = i + 1;
            // The loop ends once setAt has a value, so the right side is true just in the round
            // that logged the line. A time handed over without the line fails, and so does a line
            // with no time handed over.
            EXPECT_EQ(handed, setAt == i + 1) << i;
        }
        EXPECT_EQ(setAt, c.fixesUntilSet);
        if (c.lagAt >= 0) {
            EXPECT_TRUE(log.contains("#Warning GPS_TIME: lagging"));
        }
    }
}

// A fix whose GPS time runs a second back is no second of progress: a run of fixes that steps back and
// forth never sets the system time, though every step is a second long.
TEST_F(KestrelFixTest, TimeConsistencyNeedsTheGpsTimeToAdvance) {
    onSilo([&] {
        controller->stopLocationImmediately();
        controller->fGpsTimeConsistencyCheckCounter = 3;
        controller->startLocation();
    });
    log.clear();
    // The UTC time alternates between the base and one second later while the clock moves on by a
    // second, so every other step runs backwards. With a counter of 3 the fourth fix would set the
    // time if the length of a step were all that counted; eight fixes leave ample room for that to
    // show.
    for (int i = 0; i < 8; ++i) {
        if (i > 0)
            clock.advance(1.0);
        const uint64_t utc = kUtc2035 + (i % 2 ? 1000 : 0);
        timedFix(utc);
        const auto calls = Journal::shared().take();
        EXPECT_FALSE(has(calls, "time.setGpsTime:" + std::to_string(utc))) << i;
    }
    EXPECT_FALSE(log.contains("GPS_TIME: Setting system time"));
}

TEST_F(KestrelFixTest, DpoIndicationCountsOnlyWithinItsWindow) {
    fix(goodFix());
    // A report that the power mode is engaged counts for a fix 0.5 s later but not 1.6 s later;
    // the limit lies at 1.5 s. The round ends with a report of state 0 followed by a fix, so the
    // second round starts from the disengaged state.
    for (double delay : {0.5, 1.6}) {
        SCOPED_TRACE(delay);
        onSilo([&] { controller->processDPOStatusResponse(DpoStatusInfo_t{1}); });
        advance(delay);
        FixInfo_t f = goodFix();
        fix(f);
        EXPECT_EQ(controller->currentGpsLocation().lp, delay < 1.5 ? 1 : 0);
        onSilo([&] { controller->processDPOStatusResponse(DpoStatusInfo_t{0}); });
        advance(0.1);
        fix(f);
    }
    // Cleared so that the warning has to come from the next fix, which follows no new DPO report.
    log.clear();
    fix(goodFix());
    EXPECT_TRUE(log.contains("#Warning potentially missed a DPO status indication"));
}

// The engine's power mode and its sensor use reach the session record the metrics count each epoch.
TEST_F(KestrelFixTest, PowerModeAndSensorUseReachTheSessionMetrics) {
    ASSERT_NE(controller->gnssMTX(), nullptr);
    struct Case {
        const char* name;
        uint8_t dpo;
        uint16_t sensorUsage;
        int32_t powerState;
        uint64_t accelEpochs, gyroEpochs; // the per-bit counters of bits 7 and 6
    } cases[] = {
        {"engaged, accelerometer", 1, 0x1, 1, 1, 0},
        {"not engaged, gyroscope", 0, 0x2, 0, 0, 1},
        {"engaged, both", 1, 0x3, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session has a fresh record, so the counters checked below are 1 or 0 from the one
        // fix of this row and do not add up across the rows.
        onSilo([&] {
            controller->stopLocationImmediately();
            controller->startLocation();
        });
        QJQmiPdsManager_Type::NotificationData data;
        data.dpo.fDpoState = c.dpo;
        // Both reports have to reach the controller before the fix, because the epoch is counted
        // with the power state and sensor use known at that moment.
        PdsDouble::post(kNotificationDpoStatus, data);
        data.sensorUsage = c.sensorUsage;
        PdsDouble::post(kNotificationSensorDataUsage, data);
        EXPECT_EQ(controller->powerState(), c.powerState);
        fix(goodFix());
        const GNSS::GnssSessionData& d = controller->sessionMetrics();
        EXPECT_EQ(d.fPowerState, c.powerState);
        // Asserted first, because at() throws when the key is missing.
        ASSERT_EQ(d.fPowerStateCounts.count(c.powerState), 1u);
        EXPECT_EQ(d.fPowerStateCounts.at(c.powerState), 1u);
        EXPECT_EQ(d.fAssistanceUsedBitCounts[3], c.accelEpochs);
        EXPECT_EQ(d.fAssistanceUsedBitCounts[4], c.gyroEpochs);
    }
}

TEST_F(KestrelFixTest, EmergencyFixesOutsideASessionAreSatelliteOnly) {
    onSilo([&] {
        controller->stopLocationImmediately();
        controller->fInCellularEmergency = true;
    });
    // Outside a session a fix is let through on account of the emergency alone. Sources 0x1 with
    // method 0 and 0x40 with method 1 are published, while 0x10 and 0x80 are held back. The
    // session was stopped beforehand so that the usual path cannot publish these reports.
    struct Case {
        uint32_t sources;
        int method;
        bool published;
    } cases[] = {{0x1, 0, true}, {0x10, 0, false}, {0x80, 2, false}, {0x40, 1, true}};
    for (const auto& c : cases) {
        FixInfo_t f = goodFix();
        f.fFixSource = c.sources;
        f.fPositionMode = c.method;
        fix(f);
        EXPECT_EQ(heard.take().size(), c.published ? 1u : 0u) << c.sources;
    }
    EXPECT_TRUE(log.contains("@EmergencyGps,Fix,1"));
    onSilo([&] { controller->fInCellularEmergency = false; });
}

// --- network requests ----------------------------------------------------------------------------------

class KestrelNetworkTest : public KestrelTest {
protected:
    // Makes the controller but does not subscribe: requests from the network come without a local
    // client, and the state machine has to run without a session.
    void SetUp() override {
        KestrelTest::SetUp();
        make();
    }
    // The tests use these events: with type 2 (UMTS) 0 opens a request and 3 starts it; with type
    // 5 (1X) 0 opens and starts in one step and 3 reports the end; 7 is a failure. Event and type
    // are easy to swap, as both are plain numbers.
    void comm(int32_t event, int32_t type) {
        onSilo([&] { controller->processCellNetworkCommEvent({event, type}); });
    }
    void status(int s) {
        onSilo([&] { controller->processSessionStatus(s); });
    }
    // The report is filled in on the controller's silo and returned as a copy, so a test can keep
    // it and compare it with a later one.
    QJGnssControlPlaneStatusReport report() {
        QJGnssControlPlaneStatusReport r;
        onSilo([&] { controller->getControlPlaneStatusReport(r); });
        return r;
    }
    using S = QJGpsControllerKestrel::NetworkInitiatedGpsState;
};

TEST_F(KestrelNetworkTest, AUmtsStartWithoutOpenStartsAndTheStatusDecides) {
    // Statuses 9 and 1 leave the request running; 5 and 7 abort it, 3 times it out and 2 fails it.
    // The flags grow from 0x107 of a started request: an abort adds 0x80, while a timeout and a
    // failure both add 0x18. The state, not the flags, therefore tells those two apart.
    struct Case {
        int status;
        S state;
        uint32_t flags;
    } cases[] = {{5, S::kAbort, 0x187},   {9, S::kStarted, 0x107}, {1, S::kStarted, 0x107},
                 {3, S::kTimeout, 0x11F}, {2, S::kFailure, 0x11F}, {7, S::kAbort, 0x187}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        comm(0, 0); // a user-plane event changes nothing
        // Sets the machine back to the unknown state, so that each row's start event arrives with
        // no request open. The controller logs that and starts the request all the same.
        onSilo([&] { controller->updateNetworkRequestFSM(S::kUnknown); });
        log.clear();
        comm(3, 2);
        EXPECT_TRUE(log.contains("Start state received, but we were not in open state 2 0"));
        EXPECT_EQ(controller->networkRequestState(), S::kStarted);
        // UMTS requests are supervised in periods of 2 s, against 10 s for 1X.
        EXPECT_DOUBLE_EQ(controller->networkRequestTimer()->nextFireTime(), PVAbsoluteTimeGetCurrent() + 2.0);
        EXPECT_GT(report().time, 0);
        status(c.status);
        EXPECT_EQ(controller->networkRequestState(), c.state);
        EXPECT_EQ(controller->networkRequestFlags(), c.flags);
        if (c.state != S::kStarted) {
            EXPECT_GT(report().endTime, 0);
        }
    }
}

TEST_F(KestrelNetworkTest, OneXProgressKeepsTheRequestAndSilenceTimesItOut) {
    comm(0, 5); // 1X: open and start, 10 s supervision
    ASSERT_EQ(controller->networkRequestState(), S::kStarted);
    EXPECT_EQ(controller->networkRequestInterval(), 10.0);
    // Progress reports come every 9 s, just within the 10 s period. After 63 s the request has
    // outlived its supervision several times over, so it is the reports that keep it going.
    for (int i = 0; i < 7; ++i) {
        advance(9);
        status(1);
    }
    EXPECT_EQ(controller->networkRequestState(), S::kStarted);
    double timedOutAfter = -1;
    // Steps by single seconds to find when silence ends the request. The accepted span of 30 to 40
    // s means that more than one silent 10 s period has to pass; the loop gives up after 60 s.
    for (int s = 1; s <= 60 && timedOutAfter < 0; ++s) {
        advance(1);
        if (controller->networkRequestState() == S::kTimeout)
            timedOutAfter = s;
    }
    EXPECT_GE(timedOutAfter, 30);
    EXPECT_LE(timedOutAfter, 40);
    EXPECT_TRUE(log.contains("In progress response TIMEOUT"));
}

// A reset leaves the supervision timer armed; the periods left over end nothing and report nothing.
TEST_F(KestrelNetworkTest, AResetRequestIsNotTimedOutByTheLeftoverSupervision) {
    ASSERT_NE(controller->emergencyMTX(), nullptr);
    mtx::testing::reset();
    comm(0, 2);
    comm(3, 2);
    ASSERT_EQ(controller->networkRequestState(), S::kStarted);
    onSilo([&] { controller->resetControlPlaneStatus(); });
    EXPECT_EQ(controller->networkRequestState(), S::kUnknown);
    log.clear();
    // 20 s cover ten of the 2 s periods of a UMTS request, more than enough for a leftover timer
    // to act if it still could.
    for (int s = 0; s < 20; ++s)
        advance(1);
    EXPECT_EQ(controller->networkRequestState(), S::kUnknown);
    EXPECT_FALSE(log.contains("network request TIMEOUT"));
    EXPECT_TRUE(mtx::testing::messagesFor<mtx::metrics::LocationEmergencySessionStatistics>(0xa0025).empty());
    EXPECT_EQ(report().statusMask, 0u);
}

// The engine can go on under the network's control after the controller's shutdown, and its reports
// still come: a request started then has no supervision left to run, and ends nothing.
TEST_F(KestrelNetworkTest, ARequestStartedAfterTheShutdownIsNotSupervised) {
    // Shuts the controller down but keeps it alive, as its reports can still come in. destroy()
    // calls shutdown() again at the end of the test, so shutdown() has to stand being called
    // twice.
    onSilo([&] { controller->shutdown(); });
    // Covers both ways into the started state: a UMTS start with no open before it, and a 1X event
    // that opens and starts at once. The timer must stay unarmed after either.
    for (const auto& [event, type] : {std::pair{3, 2}, std::pair{0, 5}}) {
        comm(event, type);
        for (int s = 0; s < 40; ++s)
            advance(1);
        EXPECT_EQ(controller->networkRequestTimer()->nextFireTime(), kQJTimerNever);
    }
    EXPECT_FALSE(log.contains("In progress response TIMEOUT"));
}

TEST_F(KestrelNetworkTest, AFixEndsAStartedRequestAsSuccessAndEmergencyExitResetsTheRecord) {
    subscribe();
    comm(0, 2);
    comm(3, 2);
    // A fix ends a started request as a success. The flags become 0x137, which is the 0x107 of the
    // start plus 0x30. The report carries the raw uncertainty of 7 m, not the 5 m of the published
    // location.
    fix(goodFix(37.5, -122.5));
    EXPECT_EQ(controller->networkRequestState(), S::kSuccess);
    EXPECT_EQ(controller->networkRequestFlags(), 0x137u);
    auto r = report();
    EXPECT_EQ(r.latitude, 37.5);
    EXPECT_EQ(r.accuracy, 7.0);
    EXPECT_GE(r.endTime, r.time);
    EXPECT_TRUE(log.contains("Pushing location fix to control plane"));

    Journal::shared().take();
    onSilo([&] { controller->handleEmergencyStateChange(QJEmergencyController::kCellular); });
    EXPECT_TRUE(has(Journal::shared().take(), "pds.applyEmergencyState"));
    // Going back to no emergency clears the record: the latitude becomes 0 and the time -1. The
    // state of the request is separate and is left at success.
    onSilo([&] { controller->handleEmergencyStateChange(QJEmergencyController::kNone); });
    r = report();
    EXPECT_EQ(r.latitude, 0.0);
    EXPECT_EQ(r.time, -1.0);
    EXPECT_EQ(controller->networkRequestState(), S::kSuccess) << "the state stays";

    // Wi-Fi calling is an emergency, but not a cellular one: local clients keep their session.
    onSilo([&] { controller->handleEmergencyStateChange(QJEmergencyController::kWifi); });
    EXPECT_EQ(controller->locationState(), QJGpsController::kRunning);
    EXPECT_TRUE(log.contains("\"fInWifiEmergency\":1"));
    onSilo([&] { controller->handleEmergencyStateChange(QJEmergencyController::kNone); });
}

// A client held back by a call (the emergency actor) and the session the controller asks of the modem for it,
// in each order of the call's end, the client's release (its unregistration and the emergency's end, which
// reach the controller separately) and the session's start: nothing runs during the call, and once the
// client is gone and the debounce is over the last session asked for is stopped, with the service off.
TEST_F(KestrelNetworkTest, TheSessionForAClientHeldBackByACallEndsAfterItWhateverTheOrder) {
    using E = QJEmergencyController;
    // Names the building blocks so that an order can be written as a list of words and shown in
    // the trace. "call ends" moves from the cellular emergency to the enablement assertion, which
    // is still an emergency, whereas "emergency ends" moves to none.
    const std::map<std::string, std::function<void()>> step = {
        {"subscribe", [&] { subscribe(); }},
        {"unsubscribe",
         [&] {
             onSilo(
                 [&] { client->unregisterForNotification(QJLocationProvider_Type::kNotificationLocation); });
         }},
        {"call ends",
         [&] {
             onSilo([&] { controller->handleEmergencyStateChange(E::kQJEmergencyEnablementAssertion); });
         }},
        {"emergency ends", [&] { onSilo([&] { controller->handleEmergencyStateChange(E::kNone); }); }},
    };
    struct Order {
        std::vector<std::string> steps;
        bool session; // whether a session is asked for once the call is over
    };
    // A session is expected where the client is registered at some moment after the call is over.
    // In the third and fourth orders it leaves while the call still holds it back, so none is
    // asked for.
    const Order orders[] = {
        {{"subscribe", "call ends", "unsubscribe", "emergency ends"}, true},
        {{"subscribe", "call ends", "emergency ends", "unsubscribe"}, true},
        {{"subscribe", "unsubscribe", "call ends", "emergency ends"}, false},
        {{"subscribe", "unsubscribe", "emergency ends"}, false},
        {{"subscribe", "emergency ends", "unsubscribe"}, true},
        {{"call ends", "subscribe", "unsubscribe", "emergency ends"}, true},
        {{"call ends", "subscribe", "emergency ends", "unsubscribe"}, true},
    };
    for (const auto& [order, session] : orders) {
        std::string name;
        for (const auto& s : order)
            name += s + ", ";
        SCOPED_TRACE(name);
        onSilo([&] { controller->handleEmergencyStateChange(E::kCellular); });
        Journal::shared().take();
        std::vector<std::string> calls;
        bool callOver = false;
        for (const auto& s : order) {
            // Once true it stays true for the rest of the order. Either step ends the call,
            // because some orders go straight from the call to no emergency.
            callOver = callOver || s == "call ends" || s == "emergency ends";
            step.at(s)();
            auto made = Journal::shared().take();
            if (!callOver) {
                EXPECT_FALSE(has(made, "pds.startTrackingSession:255:1:400:0")) << "nothing during the call";
            }
            calls.insert(calls.end(), made.begin(), made.end());
        }
        // Long enough for the debounce after the last client's release to run out, so that the
        // stop falls within the calls gathered here.
        advance(30);
        auto after = Journal::shared().take();
        calls.insert(calls.end(), after.begin(), after.end());
        EXPECT_EQ(controller->locationState(), QJGpsController::kStopped);
        // Searches from the end for the last session start. Earlier ones do not matter, since the
        // order may restart a session in between.
        auto last = std::find(calls.rbegin(), calls.rend(), "pds.startTrackingSession:255:1:400:0");
        ASSERT_EQ(last != calls.rend(), session);
        if (!session)
            continue;
        // Running from rbegin() to the hit gives the calls made after the last start, in reverse
        // order. That is good enough because the checks ask whether a call is there and not when
        // it came.
        const std::vector<std::string> since(calls.rbegin(), last);
        EXPECT_TRUE(has(since, "pds.stop"));
        EXPECT_TRUE(has(since, "pds.sendSetGpsServiceState:NO"));
    }
}

TEST_F(KestrelNetworkTest, EachRequestEndsItsEmergencyReportInTheMetrics) {
    using Statistics = mtx::metrics::LocationEmergencySessionStatistics;
    ASSERT_NE(controller->emergencyMTX(), nullptr);
    QJDaemonStats::resetInstanceForTesting();
    mtx::testing::reset();
    auto submitted = [] { return mtx::testing::messagesFor<Statistics>(0xa0025); };
    // One row for each way in which a request can end, with the error code the report must carry.
    // Just the row that ends with a fix has a valid position, so the accuracy, method and source
    // are checked in that row alone.
    struct Case {
        const char* name;
        std::function<void()> end;
        Emergency::SessionErrorCode error;
        bool positionValid;
    } cases[] = {
        {"a fix", [this] { fix(goodFix(37.5, -122.5)); }, Emergency::kSuccess, true},
        {"timeout status", [this] { status(3); }, Emergency::kTimeout, false},
        {"user end", [this] { status(5); }, Emergency::kAborted, false},
        {"failure event", [this] { comm(7, 2); }, Emergency::kNetworkAbort, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        subscribe();
        // The count is taken before the request, so that exactly one report has to be added by
        // this row however many went before.
        const size_t before = submitted().size();
        comm(0, 2);
        comm(3, 2);
        onSilo([&] { controller->fEpiInjected = true; });
        // The three seconds reappear as the time to first fix. They also outlast one 2 s
        // supervision period, which must not end the request by itself.
        advance(3);
        c.end();
        pvtest::drain();
        ASSERT_EQ(submitted().size(), before + 1);
        // Copied, because submitted() returns a temporary list that is gone at the end of the
        // statement.
        const Statistics r = submitted().back();
        EXPECT_EQ(int(r.errorcode()), int(c.error));
        EXPECT_EQ(int(r.sessiontype()), int(Emergency::kControlPlane));
        EXPECT_NE(r.lat(), 37.5) << "never the fine position";
        if (c.positionValid) {
            EXPECT_EQ(r.ttff(), 3);
            EXPECT_EQ(r.accuracy(), 7.0);
            EXPECT_EQ(int(r.methodtype()), int(Emergency::kStandalone)); // fix method 0
            EXPECT_EQ(r.source(), 0x1);
            EXPECT_TRUE(r.vesperinjected());
            EXPECT_EQ(int(r.vesperused()), int(Emergency::kVesperUsageUnused));
        }
        // The report starts again and the injection mark is spent.
        EXPECT_EQ(controller->emergencySessionReport().errorCode, Emergency::kUnknownError);
        EXPECT_FALSE(controller->emergencySessionReport().positionValid);
        EXPECT_FALSE(controller->fEpiInjected);
        EXPECT_TRUE(log.contains("#mtx Entering submitUpdatedEmergencyMetric"));
        // Puts the machine back to the unknown state so that the next row begins without a
        // finished request.
        onSilo([&] { controller->updateNetworkRequestFSM(S::kUnknown); });
    }
    QJDaemonStats::resetInstanceForTesting();
    mtx::testing::reset();
}

// A 1X request ends with the fix, and the network's "done" (event 3) follows; so may a stray failure. The
// request is reported once, with its fix.
TEST_F(KestrelNetworkTest, AnEndingEventAfterTheRequestEndedReportsNothingMore) {
    using Statistics = mtx::metrics::LocationEmergencySessionStatistics;
    QJDaemonStats::resetInstanceForTesting();
    mtx::testing::reset();
    auto submitted = [] { return mtx::testing::messagesFor<Statistics>(0xa0025); };
    subscribe();
    // The state may still follow the late event, to failure or timeout, although the report has
    // gone out already. "1X done" leaves it at success.
    struct Case {
        const char* name;
        std::function<void()> after;
        S state;
    } cases[] = {{"1X done", [this] { comm(3, 5); }, S::kSuccess},
                 {"failure event", [this] { comm(7, 5); }, S::kFailure},
                 {"timeout status",
                  [this] { onSilo([&] { controller->updateNetworkRequestFSM(S::kTimeout); }); },
                  S::kTimeout}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = submitted().size();
        comm(0, 5); // open and start
        advance(3);
        fix(goodFix(37.5, -122.5));
        ASSERT_EQ(controller->networkRequestState(), S::kSuccess);
        c.after();
        pvtest::drain();
        EXPECT_EQ(controller->networkRequestState(), c.state);
        // One report in all for the row. The 3 s and the 7 m checked next belong to the fix, which
        // shows that the late event neither replaced that report nor added another.
        ASSERT_EQ(submitted().size(), before + 1);
        EXPECT_EQ(submitted().back().ttff(), 3);
        EXPECT_EQ(submitted().back().accuracy(), 7.0);
        EXPECT_EQ(controller->networkRequestTimer()->nextFireTime(), kQJTimerNever);
        EXPECT_FALSE(controller->emergencySessionReport().positionValid);
        EXPECT_EQ(controller->emergencySessionReport().errorCode, Emergency::kUnknownError);
    }
    QJDaemonStats::resetInstanceForTesting();
    mtx::testing::reset();
}

TEST_F(KestrelNetworkTest, AWifiCallingSessionIsReportedWithItsFixWhenTheEmergencyEnds) {
    using Statistics = mtx::metrics::LocationEmergencySessionStatistics;
    QJDaemonStats::resetInstanceForTesting();
    mtx::testing::reset();
    auto submitted = [] { return mtx::testing::messagesFor<Statistics>(0xa0025); };
    QJDaemonLocation wifi;
    wifi.coordinate.latitude = 48.1;
    wifi.coordinate.longitude = 11.5;
    wifi.horizontalAccuracy = 30;
    wifi.type = kQJLocationTypeWifi2;
    // A copy that differs in its type alone, so that the source bits of the report can come from
    // nothing but the two types: 0x1 for GNSS and 0x2 for Wi-Fi make 0x3.
    QJDaemonLocation gps = wifi;
    gps.type = kQJLocationTypeGPSCoarse;
    onSilo([&] { controller->handleEmergencyStateChange(QJEmergencyController::kWifi); });
    onSilo([&] {
        controller->cacheEmergencyMTXStatistics(gps);
        controller->cacheEmergencyMTXStatistics(wifi);
    });
    EXPECT_TRUE(submitted().empty()) << "not before the end";
    onSilo([&] { controller->handleEmergencyStateChange(QJEmergencyController::kNone); });
    pvtest::drain();
    ASSERT_EQ(submitted().size(), 1u);
    const Statistics r = submitted()[0];
    EXPECT_EQ(int(r.sessiontype()), int(Emergency::kSIP));
    EXPECT_NE(r.lat(), 48.1) << "never the fine position";
    EXPECT_EQ(r.accuracy(), 30.0);
    EXPECT_EQ(r.source(), 0x3) << "GNSS and Wi-Fi";
    EXPECT_EQ(controller->emergencySessionReport().sessionType, Emergency::kUnknownSession);
    // Without a fix nothing is reported.
    onSilo([&] { controller->handleEmergencyStateChange(QJEmergencyController::kWifi); });
    onSilo([&] { controller->handleEmergencyStateChange(QJEmergencyController::kNone); });
    pvtest::drain();
    EXPECT_EQ(submitted().size(), 1u);
    QJDaemonStats::resetInstanceForTesting();
    mtx::testing::reset();
}

TEST(KestrelEmergencyReport, CommEventProtocolsAndMethodNames) {
    using R = Emergency::QJEmergencySessionReport;
    // Indexed by the type of the network event, from 0 to 11. Types 0 and 3 map to RRLP, 2 to RRC,
    // 5 and 8 to IS801, 9 and 10 to LPP; the others and a negative type have no known protocol.
    const Emergency::PositionProtocol expected[] = {Emergency::kRRLP,
                                                    Emergency::kUnknownProtocol,
                                                    Emergency::kRRC,
                                                    Emergency::kRRLP,
                                                    Emergency::kUnknownProtocol,
                                                    Emergency::kIS801,
                                                    Emergency::kUnknownProtocol,
                                                    Emergency::kUnknownProtocol,
                                                    Emergency::kIS801,
                                                    Emergency::kLPP,
                                                    Emergency::kLPP,
                                                    Emergency::kUnknownProtocol};
    for (int type = 0; type < 12; ++type)
        EXPECT_EQ(QJGpsControllerKestrel::commEventProtocol(type), expected[type]) << type;
    EXPECT_EQ(QJGpsControllerKestrel::commEventProtocol(-1), Emergency::kUnknownProtocol);
    EXPECT_EQ(R::positionMethodToString(Emergency::kMSBased), "kMSBased");
    EXPECT_EQ(R::positionMethodToString(99), "UnhandledMethod");
    R report;
    report.latitude = 1;
    report.errorCode = Emergency::kSuccess;
    report.reset();
    EXPECT_EQ(report.errorCode, Emergency::kUnknownError);
    EXPECT_EQ(report.rat, Emergency::kRadioAccessTechnologyUnknown);
    // An emptied report marks its latitude with kNoCoordinate instead of 0, since 0 is a real
    // place.
    EXPECT_EQ(report.latitude, R::kNoCoordinate);
}

TEST_F(KestrelTest, TelephonyNotificationsReachTheMetricsAndLimitTheService) {
    make();
    subscribe();
    onSilo([&] { controller->startLocation(); });
    ASSERT_EQ(controller->locationState(), QJGpsController::kRunning);
    // Builds the notification from its name, since telephony notifications are told apart by
    // strings. The data stays empty, so the handlers under test act on the name alone.
    auto notify = [&](const char* name) {
        onSilo([&] {
            controller->onTelephonyNotification(0, QJTelephonyService_Type::Notification(name),
                                                QJTelephonyService_Type::NotificationData{});
        });
    };
    // During a cellular emergency an airplane-mode change limits the service; after it, it resumes.
    onSilo([&] { controller->fInCellularEmergency = true; });
    notify("kYVPowerAirplaneModeNotification");
    EXPECT_EQ(controller->locationState(), QJGpsController::kStopped);
    onSilo([&] { controller->fInCellularEmergency = false; });
    // Clearing the emergency flag alone starts nothing. It is the next telephony notification that
    // makes the controller look at the limit again and resume the session for the client that is
    // still registered.
    notify("kQJTelephonyServiceConnectedNotification");
    EXPECT_EQ(controller->locationState(), QJGpsController::kRunning);
    notify("kQJTelephonyServiceResetNotification");
    EXPECT_TRUE(log.contains("#Warning *** baseband disconnect (was the phone rebooted?) ***"));
    notify("kYVPowerRadioModuleResetNotification");
    EXPECT_TRUE(log.contains("#Warning *** baseband reset (was the phone rebooted?) ***"));
    // The metrics hear every notification first (the telephony service's own ones may come before).
    const std::vector<std::string> sent = {
        "kYVPowerAirplaneModeNotification", "kQJTelephonyServiceConnectedNotification",
        "kQJTelephonyServiceResetNotification", "kYVPowerRadioModuleResetNotification"};
    for (const std::string& name : sent)
        EXPECT_TRUE(log.contains("#mtx,onTelephonyNotification," + name)) << name;
}

TEST_F(KestrelTest, TheSignalEnvironmentProvidersChangesReachTheEngine) {
    make();
    EXPECT_TRUE(has(Journal::shared().take(), "sigenv.register:0"));
    SignalEnvironmentDouble::post(QJSignalEnvironmentProvider_Type::SignalEnvDenseUrban);
    EXPECT_EQ(controller->fSignalEnvironment, 3);
    // The line shows the prior value 0 next to the new one, so the value 3 was set by this post
    // and was not there from the start.
    EXPECT_TRUE(log.contains("priorSignalEnvironment,0,newSignalEnvironment,3"));
    EXPECT_EQ(has(Journal::shared().take(), "pds.sendInjectSignalEnvironment"),
              QJPlatformInfo::supportsGnssSignalEnvironment());
    // Ignored while airborne.
    onSilo([&] { controller->fIsAirborne = true; });
    SignalEnvironmentDouble::post(QJSignalEnvironmentProvider_Type::SignalEnvRural);
    // The rural value was posted while airborne, so the dense-urban 3 from before has to remain.
    EXPECT_EQ(controller->fSignalEnvironment, 3);
}

TEST_F(KestrelTest, MetricsAndSignalEnvironmentClientsFollowTheirSettings) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, int>> settings;
        bool mtx, signalEnvironment;
    } cases[] = {
        {"defaults", {}, true, true},
        {"signal environment ignored", {{"IgnoreSignalEnvironment", 1}}, true, false},
        {"simulator test mode", {{"GpsSimulatorTestMode", 1}}, false, true},
        {"simulator test mode with metrics",
         {{"GpsSimulatorTestMode", 1}, {"GpsSupportMTXInSimulatorMode", 1}},
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [key, value] : c.settings)
            QJDaemonSettings::instance()->set(key, value);
        make();
        EXPECT_EQ(controller->emergencyMTX() != nullptr, c.mtx);
        EXPECT_EQ(controller->hasSignalEnvironmentClient(), c.signalEnvironment);
        destroy();
        for (const auto& [key, value] : c.settings)
            QJDaemonSettings::instance()->remove(key);
    }
}

// --- predicted orbits ----------------------------------------------------------------------------------

// Writes the file with size bytes, last changed ageSeconds ago (negative: in the future).
void writeAged(const std::string& path, size_t size, double ageSeconds) {
    // The ASSERTs in here end this helper alone; the calling test goes on and fails at its own
    // checks.
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string bytes(size, 'x');
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    // The age is counted from the virtual clock, so the stamp has to be set by hand: the file
    // system would have used the host's clock. Adding kPVAbsoluteTimeIntervalSince1970 turns the
    // platform's absolute time into Unix time.
    const double when = PVAbsoluteTimeGetCurrent() + kPVAbsoluteTimeIntervalSince1970 - ageSeconds;
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = time_t(when);
    times[0].tv_usec = times[1].tv_usec = 0;
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST_F(KestrelTest, PredictedOrbitDownloadDeadline) {
    const std::string path = root.path() + "/xtra-deadline.bin";
    // Whole seconds, because writeAged() cuts the stamp down to seconds. With a fractional start
    // the expected deadline could be off by up to a second.
    const double now = std::floor(PVAbsoluteTimeGetCurrent());
    struct Case {
        int size;   // -1: no file
        double age; // s
        bool force;
        double expected; // relative to now
        const char* line;
    } cases[] = {
        {100, 259200 - 1, false, 1, nullptr},
        {100, -259201, false, 0, "XTRA file not yet created, or expired"},
        {100, 259201, false, 0, "XTRA file not yet created, or expired"},
        {0, 10, false, 0, "sizeBytes,0,download anew"},
        {-1, 0, false, 0, "XTRA file not yet created"},
        {100, 10, true, 0, "XTRA file force download now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age);
        std::remove(path.c_str());
        // Makes up for the time between the clock's present reading and the rounded now, so that
        // the file's stamp is exactly now less the age of the row.
        if (c.size >= 0)
            writeAged(path, size_t(c.size), PVAbsoluteTimeGetCurrent() - now + c.age);
        const double deadline = QJGpsControllerKestrel::xtraDownloadDeadline(path, now, c.force);
        EXPECT_NEAR(deadline - now, c.expected, 1e-3);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
    }
}

TEST_F(KestrelTest, PredictedOrbitPushIsLimitedToAWeekUnlessForced) {
    make();
    ASSERT_FALSE(controller->xtraFilePath().empty());
    // Six days are pushed, eight are not, and forcing overrides the limit. This limit for handing
    // the file to the engine is separate from the 3 days after which a new download is due.
    struct Case {
        double days;
        bool force;
        bool pushed;
    } cases[] = {{6, false, true}, {8, false, false}, {8, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.days);
        writeAged(controller->xtraFilePath(), 100, c.days * 86400);
        Journal::shared().take();
        onSilo([&] {
            controller->fForceXtra = c.force;
            controller->setAssistanceEphemeris();
        });
        EXPECT_EQ(has(Journal::shared().take(), "pds.pushDownloadedXtra"), c.pushed);
    }
    std::remove(controller->xtraFilePath().c_str());
    // The baseband opening pushes it too, without Location clients.
    writeAged(controller->xtraFilePath(), 100, 3600);
    Journal::shared().take();
    PdsDouble::post(kNotificationBasebandOpened, {});
    EXPECT_TRUE(has(Journal::shared().take(), "pds.pushDownloadedXtra"));
    std::remove(controller->xtraFilePath().c_str());
}

// A predicted-orbit file of version 2 whose GPS prediction data begins at week 2400 and 3 600 000 ms
// (little endian, offsets 21 and 23).
std::string xtraWithHeader() {
    // Starts from zero bytes and fills in just the version and the begin of the prediction. 2400
    // is 0x0960, so the byte 0x60 comes first and 0x09 second. The milliseconds are copied in the
    // byte order of the host, which has to be little endian for this to match the format.
    std::string bytes(100, '\0');
    bytes[6] = 2;
    bytes[21] = char(2400 & 0xff), bytes[22] = char(2400 >> 8);
    const uint32_t ms = 3600000;
    std::memcpy(&bytes[23], &ms, 4);
    return bytes;
}
// 2400 weeks are 1451520000 s, and 3600 s more give 1451523600 s, here in nanoseconds. The product
// is about 1.45e18 and fits in 64 bits but would overflow a 32-bit type by far.
constexpr uint64_t kXtraHeaderGpsNs = 2400ULL * 604800000000000ULL + 3600000ULL * 1000000ULL;

// Does the same as writeAged(), but with contents whose header the controller can read. The stamp
// again counts back from the virtual clock.
void writeXtraWithHeader(const std::string& path, double ageSeconds) {
    const std::string bytes = xtraWithHeader();
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    const double when = PVAbsoluteTimeGetCurrent() + kPVAbsoluteTimeIntervalSince1970 - ageSeconds;
    struct timeval times[2] = {{time_t(when), 0}, {time_t(when), 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST_F(KestrelTest, ADownloadedOrbitFileIsProtectedAndItsHeaderTimeRead) {
    make();
    const std::string path = controller->xtraFilePath();
    ASSERT_FALSE(path.empty());
    const uint64_t expected = kXtraHeaderGpsNs;
    // Too old to be pushed, its header time is read all the same.
    writeXtraWithHeader(path, 8 * 86400);
    Journal::shared().take();
    onSilo([&] { controller->setAssistanceEphemeris(); });
    EXPECT_FALSE(has(Journal::shared().take(), "pds.pushDownloadedXtra"));
    EXPECT_EQ(controller->xtraHeaderGpsNs(), expected);
    EXPECT_TRUE(log.contains("GPSTT,fXtraHeaderGpsNs," + std::to_string(expected)));
    // A fresh download is protected with class 4, pushed and stamped in the statistics.
    writeXtraWithHeader(path, 60);
    QJDaemonStats::instance().set("Eph-update", -1.0);
    // Moves the clock away from the moment the file was written, so that the stamp checked next
    // has to be the time of the update notice.
    advance(5);
    onSilo([&] { controller->onXtraFileUpdated(nullptr, QJFileUpdate::kUpdateStatusFileUpdated); });
    EXPECT_EQ(statsTime("Eph-update"), PVAbsoluteTimeGetCurrent());
    // Begins with a value that is no protection class, so that a call which succeeds without
    // filling it in would be noticed.
    int protection = -1;
    ASSERT_TRUE(QJCommonGetFileProtectionClass(path.c_str(), &protection));
    EXPECT_EQ(protection, QJGpsControllerKestrel::kAssistanceFileProtectionClass);
    EXPECT_TRUE(has(Journal::shared().take(), "pds.pushDownloadedXtra"));
    // A file that is gone cannot be protected: a fault, nothing pushed.
    std::remove(path.c_str());
    QJDaemonStats::instance().set("Eph-update", -1.0);
    onSilo([&] { controller->onXtraFileUpdated(nullptr, QJFileUpdate::kUpdateStatusFileUpdated); });
    EXPECT_TRUE(log.contains("cannot set protection class for assistance file"));
    EXPECT_FALSE(has(Journal::shared().take(), "pds.pushDownloadedXtra"));
    EXPECT_EQ(statsTime("Eph-update"), -1.0) << "no update stamped";
}

TEST_F(KestrelTest, ThePredictedOrbitFileIsDownloadedFromTheAssistanceHostAndPushed) {
    // The file system stamps the download with the host's clock, which the file's age is read against:
    // the virtual clock starts there.
    clock.setAbsoluteTime(std::floor(double(std::time(nullptr)) - kPVAbsoluteTimeIntervalSince1970));
    // Serves the orbit file under the one path the controller should ask for and answers 404 to
    // the rest, so a wrong URL leaves no file and shows in the request list.
    pvtest::HTTPServer server([](const pvtest::HTTPServer::Request& request) {
        return request.target == "/xtra/xtra.bin" ? pvtest::HTTPServer::answer(200, xtraWithHeader())
                                                  : pvtest::HTTPServer::answer(404);
    });
    auto settings = QJDaemonSettings::instance();
    settings->set("GpsAssistanceHost", server.url("/"));
    settings->set(QJFileDownload::kAllowLoopbackHTTPSetting, true);
    QJDaemonCache::instance()->setStoreInterval(0);
    // Reachable over Wi-Fi, without the daemon status service.
    QJFileUpdateLinks links;
    // The download logic asks for the network state before it fetches. The answer is fixed at
    // Wi-Fi, so the result does not depend on the machine.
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
    // Has to come before make(), because with no file on disk the download is due as soon as the
    // controller is made.
    QJFileUpdateLinks::setShared(links);
    QJDaemonStats::instance().set("Eph-update", -1.0);
    const std::string url = server.url("/xtra/xtra.bin");
    // Undoes the shared changes in its destructor, so they are put back even when an ASSERT leaves
    // the test early. The cache entry for this URL goes too, so that no later run takes the file
    // as already fetched.
    struct Restore {
        std::string url;
        ~Restore() {
            QJFileUpdateLinks::setShared(QJFileUpdateLinks::daemon());
            QJDaemonCache::instance()->clear(("FileUpdate." + url).c_str(), -1);
            QJDaemonSettings::instance()->remove("GpsAssistanceHost");
            QJDaemonSettings::instance()->remove(QJFileDownload::kAllowLoopbackHTTPSetting);
        }
    } restore{url};

    make();
    EXPECT_EQ(controller->xtraUrl(), url);
    // No file yet: the download was due at once, and the drain after the construction saw it through.
    pvtest::drain();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/xtra/xtra.bin");
    std::ifstream in(controller->xtraFilePath(), std::ios::binary);
    // Read in binary and compared as a whole, as the file holds zero bytes that would cut a C
    // string short.
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, xtraWithHeader());
    int protection = -1;
    ASSERT_TRUE(QJCommonGetFileProtectionClass(controller->xtraFilePath().c_str(), &protection));
    EXPECT_EQ(protection, QJGpsControllerKestrel::kAssistanceFileProtectionClass);
    EXPECT_GT(statsTime("Eph-update").value_or(-1), 0);
    EXPECT_TRUE(has(Journal::shared().take(), "pds.pushDownloadedXtra"));
    EXPECT_EQ(controller->xtraHeaderGpsNs(), kXtraHeaderGpsNs);
    // Nothing more is fetched before the next period.
    advance(3600);
    EXPECT_EQ(server.requests().size(), 1u);

    // The server and the restored links are locals and go before TearDown() runs. The controller
    // is taken down first, so that it is not left with a server that has gone.
    destroy();
}

// --- time and position assistance ----------------------------------------------------------------------

bool startsWith(const std::vector<std::string>& calls, const std::string& prefix) {
    // rfind() with position 0 can match at the very start alone, which makes it a prefix test that
    // does not search the rest of the string.
    return std::any_of(calls.begin(), calls.end(),
                       [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
}

TEST_F(KestrelFixTest, ReferenceTimeIsFedWithinItsUncertaintyAndRefedOnlyWhenItMoves) {
    struct Case {
        // The largest uncertainty that is accepted is 40.0 s, and 40.1 s is over it. An
        // uncertainty of 0 is refused as well, since it does not describe a usable reference.
        double uncertainty;
        bool fed;
    } cases[] = {{40.0, true}, {40.1, false}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uncertainty);
        const double now = PVAbsoluteTimeGetCurrent();
        pvsim::TimeService::setReferenceTime(now, c.uncertainty, 0);
        Journal::shared().take();
        onSilo([&] {
            // feedAssistanceTime() is called with the controller's mutex held, while
            // setAssistanceTime() further down is called without it. The two must not be swapped
            // in a test.
            MutexLock lock(controller->mutex());
            controller->feedAssistanceTime();
        });
        // The injected time is in milliseconds since 1970 and the uncertainty in milliseconds, so
        // 40.0 s reads 40000. The virtual clock stands still, so the string can be worked out in
        // advance and compared whole.
        const std::string sent = "pds.sendInjectAbsoluteTimeRef:" +
                                 std::to_string(uint64_t((now + kPVAbsoluteTimeIntervalSince1970) * 1000.0)) +
                                 ":" + std::to_string(uint32_t(c.uncertainty * 1000.0)) + ":1:NO";
        EXPECT_EQ(has(Journal::shared().take(), sent), c.fed);
    }
    // Injected: a reference within 5 s of the expected one is not sent again; one 6 s off is.
    pvsim::TimeService::setReferenceTime(PVAbsoluteTimeGetCurrent(), 10, 0);
    onSilo([&] {
        MutexLock lock(controller->mutex());
        controller->feedAssistanceTime();
    });
    Journal::shared().take();
    advance(2);
    // Two seconds after the first injection, the reference is now 4 s ahead of where the injected
    // time would have run to. That lies within the 5 s tolerance and nothing is sent; 6 s ahead is
    // outside it.
    pvsim::TimeService::setReferenceTime(PVAbsoluteTimeGetCurrent() + 4, 10, 0);
    onSilo([&] { controller->setAssistanceTime(); });
    EXPECT_FALSE(startsWith(Journal::shared().take(), "pds.sendInjectAbsoluteTimeRef"));
    pvsim::TimeService::setReferenceTime(PVAbsoluteTimeGetCurrent() + 6, 10, 0);
    onSilo([&] { controller->setAssistanceTime(); });
    EXPECT_TRUE(startsWith(Journal::shared().take(), "pds.sendInjectAbsoluteTimeRef"));
    EXPECT_TRUE(log.contains("#Warning new assistance time"));
    pvsim::TimeService::clearReferenceTime();
}

// A session that found no reference time waits for the time manager's notification; the first fix it
// publishes ends that wait, as a fed reference time does.
TEST_F(KestrelFixTest, TheFirstFixEndsTheWaitForAReferenceTime) {
    // Without a reference time the attempt to feed one has nothing to send and leaves the
    // controller waiting for the time manager's notice. The journal is cleared after that, so that
    // the one unregistration counted later is caused by the fix.
    pvsim::TimeService::clearReferenceTime();
    Journal::shared().take();
    onSilo([&] {
        MutexLock lock(controller->mutex());
        controller->feedAssistanceTime();
    });
    pvtest::drain();
    Journal::shared().take();
    fix(goodFix());
    ASSERT_EQ(heard.take().size(), 1u);
    pvtest::drain();
    auto calls = Journal::shared().take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "time.unregister:0"), 1);
    // Ended once: a later fix has nothing to end.
    advance(1);
    fix(goodFix(37.0001, -122.0, kUtc2035 + 1000));
    pvtest::drain();
    calls = Journal::shared().take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "time.unregister:0"), 0);
}

// A position-reliability report counts for the first fix within 1.5 s of it and for no other.
TEST_F(KestrelFixTest, AReliabilityReportCountsForOneFix) {
    fix(goodFix());
    heard.take();
    // The second step lies 1.2 s after the report and so within the window, yet it gets 0, because
    // the step before has used the report up. In the third step the report is new but 1.6 s old,
    // just too late.
    struct Step {
        const char* name;
        bool report;
        double delay;
        int reliability;
    } steps[] = {
        {"fix 0.2 s after the report", true, 0.2, 1},
        {"the next fix, 1.2 s after the same report", false, 1.0, 0},
        {"a fix 1.6 s after a new report", true, 1.6, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.report) {
            QJQmiPdsManager_Type::NotificationData data;
            data.horizontalReliability = 1;
            // Differs from the horizontal value, so the 1 expected in the first step shows that
            // the horizontal one is the one taken over.
            data.verticalReliability = 2;
            PdsDouble::post(kNotificationPositionReliability, data);
        }
        advance(s.delay);
        fix(goodFix());
        EXPECT_EQ(controller->currentGpsLocation().reliability, s.reliability);
        const auto published = heard.take();
        ASSERT_EQ(published.size(), 1u);
        // Reliability 1 gives the published fix a low confidence; none, that of its 5 m accuracy.
        EXPECT_EQ(published[0].confidence, s.reliability == 1 ? 50 : 90);
    }
}

TEST_F(KestrelFixTest, ForcedSystemTimeHasOneSecondUncertainty) {
    // The fixture's controller was made without the setting, so it is replaced by one that reads
    // it. The time then comes from the system clock with an uncertainty of 1000 ms, and no
    // reference time has to be set.
    destroy();
    QJDaemonSettings::instance()->set("GpsForceUseSystemTime", 1);
    make();
    Journal::shared().take();
    subscribe();
    QJDaemonSettings::instance()->remove("GpsForceUseSystemTime");
    const std::string sent =
        "pds.sendInjectAbsoluteTimeRef:" +
        std::to_string(uint64_t((PVAbsoluteTimeGetCurrent() + kPVAbsoluteTimeIntervalSince1970) * 1000.0)) +
        ":1000:1:NO";
    EXPECT_TRUE(has(Journal::shared().take(), sent));
}

// The longitude is fixed, so that the distance between two such locations depends on the latitude
// alone. The time stamp is the present, so that age is no reason to refuse one.
QJDaemonLocation assistanceLocation(int type, double latitude, double accuracy = 1000) {
    QJDaemonLocation location;
    location.type = type;
    location.coordinate = {latitude, -122.0};
    location.horizontalAccuracy = accuracy;
    location.timestamp = PVAbsoluteTimeGetCurrent();
    return location;
}

// What a session injects reaches its metric: the reference time, each coarse position and each
// tightly-coupled one; here a reference time the time manager announces and a Wi-Fi location the location
// controller announces, while the session runs.
TEST_F(KestrelFixTest, InjectedTimeAndPositionsAreCountedInTheSessionMetric) {
    ASSERT_NE(controller->gnssMTX(), nullptr);
    mtx::testing::reset();
    ASSERT_EQ(controller->locationState(), QJGpsController::kRunning);
    // A copy, unlike the reference taken later, because it has to keep the counts from before the
    // injection while the live record moves on.
    const GNSS::GnssSessionData before = controller->sessionMetrics();
    ASSERT_FALSE(before.fTimeInjected); // no reference time at the start
    struct ClearReferenceTime {
        ~ClearReferenceTime() { pvsim::TimeService::clearReferenceTime(); }
    } clearReferenceTime;
    pvsim::TimeService::setReferenceTime(PVAbsoluteTimeGetCurrent(), 10, 0);
    onSilo([&] { controller->onTimeNotification(QJTimeManager_Type::kNotificationReferenceTime); });
    Journal::shared().take();
    QJLocationProvider_Type::NotificationData data;
    data.location = assistanceLocation(kQJLocationTypeWifi, 38.0, 30);
    data.location.confidence = 90;
    onSilo([&] {
        controller->onLocationNotificationHelper(0, QJLocationProvider_Type::kNotificationLocationUnfiltered,
                                                 data);
    });
    const auto calls = Journal::shared().take();
    // One location leads to two injections: one as a coarse reference position and one through the
    // tightly-coupled path. Both counters rise by one below.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.rfind("pds.sendInjectPositionData", 0) == 0; }),
              2);
    const GNSS::GnssSessionData& d = controller->sessionMetrics();
    EXPECT_TRUE(d.fTimeInjected);
    EXPECT_EQ(d.fReferencePositionCount, before.fReferencePositionCount + 1);
    EXPECT_EQ(d.fTightCouplingPositionCount, before.fTightCouplingPositionCount + 1);
    // Taken out before the stop, because the reference points at the live record, which a later
    // session starts afresh.
    const uint64_t coarse = d.fReferencePositionCount, tight = d.fTightCouplingPositionCount;
    advance(61);
    onSilo([&] { controller->stopLocationImmediately(); });
    const auto submitted = mtx::testing::journalFor(0xa0029);
    ASSERT_EQ(submitted.size(), 1u);
    mtx::metrics::LocationGPSSessionStatistics session;
    session.CopyFrom(*submitted[0].message);
    EXPECT_TRUE(session.timeinjected());
    EXPECT_EQ(session.referencepositioncount(), coarse);
    EXPECT_EQ(session.tightcouplingpositioncount(), tight);
}

TEST_F(KestrelFixTest, AssistanceLocationsAreThrottledAndRefedOnlyFarAway) {
    // Offers a location and tells whether the engine was sent a position. Reading the journal also
    // empties it, so each offer is judged by its own calls.
    auto offer = [&](const QJDaemonLocation& location) {
        onSilo([&] { controller->setAssistanceLocation(location, QJDaemonLocationPrivate{}); });
        return startsWith(Journal::shared().take(), "pds.sendInjectPositionData");
    };
    Journal::shared().take();
    // Area-code positions are coarse assistance only (no tightly-coupled path).
    EXPECT_TRUE(offer(assistanceLocation(kQJLocationTypeLAC, 37.0)));
    // The position last sent is at 37.0 and this one lies 9990 m north of it, just inside the
    // limit of about 10 km, so it is not sent. The next one is still measured from 37.0, as the
    // refused position did not replace it.
    EXPECT_FALSE(offer(assistanceLocation(kQJLocationTypeLAC, 37.0 + 9990.0 / 111000.0)));
    EXPECT_TRUE(offer(assistanceLocation(kQJLocationTypeLAC, 37.0 + 10150.0 / 111000.0)));
    EXPECT_TRUE(log.contains("#Warning new assistance location"));
    // A last position of 12 km accuracy gives way to a 50 m one without the distance test.
    EXPECT_TRUE(offer(assistanceLocation(kQJLocationTypeLAC, 40.0, 12000)));
    // The place is the same, so a distance test would refuse it. It is sent because the position
    // before had an accuracy of 12 km.
    EXPECT_TRUE(offer(assistanceLocation(kQJLocationTypeLAC, 40.0, 50)));

    // The second location comes a full degree away, so distance cannot be the reason for leaving
    // it out. For these types it is ignored because the earlier one is too recent: 5.0 s for type
    // 11 and 9.9 s for the accessory.
    struct Throttle {
        int type;
        double gap;
    } throttles[] = {{11, 5.0}, {kQJLocationTypeAccessory, 9.9}};
    for (const auto& t : throttles) {
        log.clear();
        offer(assistanceLocation(t.type, 45.0));
        advance(t.gap);
        offer(assistanceLocation(t.type, 46.0));
        EXPECT_TRUE(log.contains("Ignoring,locationType," + std::to_string(t.type))) << t.type;
        // Lets the throttle of this row run out before the next row offers its first location.
        advance(20);
    }
}

TEST_F(KestrelTest, AStoppedEngineTakesCoarsePositionsOnlyInAnEmergencyThatAllowsThem) {
    make();
    // With the engine stopped a coarse position goes out in one of the four combinations: an
    // emergency is on and its settings allow it. Neither of the two is enough by itself.
    struct Case {
        bool emergency;
        bool allowed;
        bool fed;
    } cases[] = {{false, false, false}, {false, true, false}, {true, false, false}, {true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.emergency) + "," + std::to_string(c.allowed));
        Journal::shared().take();
        onSilo([&] {
            ASSERT_EQ(controller->fLocationState, QJGpsController::kStopped);
            controller->fAssistanceStateLocation = 1;
            controller->fInCellularEmergency = c.emergency;
            controller->fEmergencySettings.enableCpiDuringEmergencyMode = c.allowed;
            controller->setAssistanceLocation(assistanceLocation(kQJLocationTypeLAC, 37.0),
                                              QJDaemonLocationPrivate{});
            controller->fInCellularEmergency = false;
        });
        EXPECT_EQ(startsWith(Journal::shared().take(), "pds.sendInjectPositionData"), c.fed);
    }
}

// --- motion inputs -------------------------------------------------------------------------------------

TEST(KestrelMotionInputs, StationaryIndicatorAndMountState) {
    using A = QJMotionActivity;
    // The pair is whether the device is stationary and a percentage that goes with it. The frozen
    // types give 99 even at low confidence, while the static type gives 67 or 33 depending on its
    // confidence. Unknown and swimming give false with 1, the least that can be said.
    struct Spi {
        A::Type type;
        A::Confidence confidence;
        bool stationary;
        int percent;
    } spis[] = {{A::kTypeFrozen, A::kConfidenceLow, true, 99},
                {A::kTypeInVehicleFrozen, A::kConfidenceLow, true, 99},
                {A::kTypeStatic, A::kConfidenceHigh, true, 67},
                {A::kTypeStatic, A::kConfidenceLow, true, 33},
                {A::kTypeDriving, A::kConfidenceHigh, false, 67},
                {A::kTypeWalking, A::kConfidenceMedium, false, 33},
                {A::kTypeRunning, A::kConfidenceLow, false, 67},
                {A::kTypeCycling, A::kConfidenceHigh, false, 33},
                {A::kTypeUnknown, A::kConfidenceHigh, false, 1},
                {A::kTypeSwimming, A::kConfidenceHigh, false, 1}};
    for (const auto& c : spis) {
        A activity;
        activity.type = c.type;
        activity.confidence = c.confidence;
        EXPECT_EQ(QJGpsControllerKestrel::stationaryIndicator(activity),
                  std::make_pair(c.stationary, c.percent))
            << int(c.type);
    }
    // Pairs the state and confidence from the motion side with what the engine is told. Mounted
    // with confidence 2, 1 and 0 gives 99, 75 and the state 2 with 100. A confidence that is not
    // known keeps the state but gives 0, and a state that is not known becomes 2 with 100. Those
    // last cases each leave a warning, checked after the loop.
    struct Mount {
        int32_t state, confidence;
        std::pair<int, int> sent;
    } mounts[] = {{0, 2, {0, 100}}, {1, 2, {1, 99}}, {1, 1, {1, 75}},
                  {1, 0, {2, 100}}, {1, 7, {1, 0}},  {4, 2, {2, 100}}};
    pvtest::LogCapture log;
    for (const auto& c : mounts)
        EXPECT_EQ(QJGpsControllerKestrel::engineMountState(c.state, c.confidence), c.sent)
            << c.state << c.confidence;
    EXPECT_TRUE(log.contains("#Warning,GPS_SEN_CFG: low conf for mounted is unexpected"));
    EXPECT_TRUE(log.contains("#Warning,GPS_SEN_CFG: Unknown confidence 7"));
    EXPECT_TRUE(log.contains("#Warning,GPS_SEN_CFG: Unknown mount state 4"));
}

TEST_F(KestrelFixTest, MotionStatesReachTheEngineAndAirborneOverridesThem) {
    QJMotionActivity still;
    still.type = QJMotionActivity::kTypeStatic;
    still.confidence = QJMotionActivity::kConfidenceHigh;
    still.mountedState = QJMotionActivity::kMounted;
    still.mountedConfidence = QJMotionActivity::kConfidenceMedium;
    // Leaving the motion states tells the engine the unknown activity first.
    Journal::shared().take();
    // The unknown activity goes out as not stationary with 1 percent and mount state 0 with 100,
    // so the engine does not keep relying on the last state it was told.
    onSilo([&] { controller->unregisterMotionNotifications(); });
    auto left = Journal::shared().take();
    EXPECT_TRUE(has(left, "pds.sendSetSpiStatus:0:1"));
    EXPECT_TRUE(has(left, "pds.sendSensorCfgMountState:0:100"));
    onSilo([&] { controller->onMotionNotification(1, still); });
    EXPECT_FALSE(has(Journal::shared().take(), "pds.sendSetSpiStatus:1:67"))
        << "not registered for motion states";
    onSilo([&] {
        // The flag is set by hand so that the handler accepts the notification without a real
        // motion source. The same notification was ignored just before, when the flag was off.
        controller->fRegisteredForMotionStates = true;
        controller->onMotionNotification(1, still);
    });
    auto calls = Journal::shared().take();
    EXPECT_TRUE(has(calls, "pds.sendSetSpiStatus:1:67"));
    EXPECT_TRUE(has(calls, "pds.sendSensorCfgMountState:1:75"));
    onSilo([&] {
        controller->updateAirborneActivity(true);
        controller->onMotionNotification(1, still);
    });
    calls = Journal::shared().take();
    // While airborne the stationary flag is forced to 0 although the activity is still static; the
    // 67 percent of the activity are kept. The mount state goes out as 0 with 100 instead of 1
    // with 75.
    EXPECT_TRUE(has(calls, "pds.sendSetSpiStatus:0:67"));
    EXPECT_TRUE(has(calls, "pds.sendSensorCfgMountState:0:100"));
    EXPECT_FALSE(controller->isInertialAidingAllowed());
    onSilo([&] { controller->updateAirborneActivity(false); });
}

// Sensor notifiers of the test's own, posting on the motion thread.
// The fix pipeline hands the last motion activity to the engine again at a session's first fix and then
// at most every 300 s, while the controller follows the motion states, mounted or not.
TEST_F(KestrelFixTest, FixesRefreshTheEngineWithTheLastMotionActivity) {
    QJMotionActivity still;
    still.type = QJMotionActivity::kTypeStatic;
    still.confidence = QJMotionActivity::kConfidenceHigh;
    onSilo([&] {
        controller->stopLocationImmediately();
        controller->startLocation();
        controller->fMotionActivity = still;
        // Not mounted on purpose: the refresh must not depend on the mount.
        controller->fIsMounted = false;
    });
    ASSERT_TRUE(controller->fRegisteredForMotionStates || controller->fRegisteredForCoarseMotionStates);
    Journal::shared().take();
    // Fixes every 20 s keep the session going; the refresh waits for more than 300 s since the last.
    for (int t = 0; t <= 320; t += 20) {
        SCOPED_TRACE(t);
        if (t > 0)
            advance(20);
        log.clear();
        fix(goodFix());
        // The first fix refreshes the engine. At 300 s the limit is reached but not exceeded, so
        // in steps of 20 s the next refresh falls on 320.
        const bool refreshed = t == 0 || t == 320;
        EXPECT_EQ(startsWith(Journal::shared().take(), "pds.sendSetSpiStatus:1:"), refreshed);
        EXPECT_EQ(log.contains("GPS_SEN_AID: Setting last motion activity context"), refreshed);
    }
}

// Two sensor notifiers that belong to the test, so that samples and client counts are under its
// control. The time runs on from one post() to the next; if it started again at 100 the stamps
// would go back and the controller would drop the batch.
struct TestSensors {
    QJMotionNotifier accelerometer{"TestAccelerometer", 1};
    QJMotionNotifier gyro{"TestGyro", 1};
    double time = 100.0;
    void post(int samples) {
        // Samples are posted from the motion thread, where the clients expect them. Both sensors
        // get the same stamps, 0.1 s apart, so their batches fill up together.
        QJMotionCore::runSync([&] {
            for (int i = 0; i < samples; ++i, time += 0.1) {
                QJAccelerometer::Sample a;
                a.timestamp = time;
                a.acceleration = {0.0f, 0.0f, -1.0f};
                accelerometer.notifyClients(0, &a, sizeof a);
                QJGyro::Sample g;
                g.timestamp = time;
                g.rotationRate = {1.0f, 0.0f, 0.0f};
                gyro.notifyClients(0, &g, sizeof g);
            }
        });
        pvtest::drain();
    }
    ssize_t clients() {
        ssize_t n = 0;
        // The count is taken on the motion thread as well, so that it does not run against a
        // registration in progress there.
        QJMotionCore::runSync([&] { n = accelerometer.numberOfClients(0) + gyro.numberOfClients(0); });
        return n;
    }
};

TEST_F(KestrelFixTest, MotionRegistrationsSwitchInertialAidingThroughTheSampleDispatchers) {
    // The controller is given plain pointers to these notifiers. They live on the test's stack,
    // which is why the test destroys the controller itself before it ends.
    TestSensors sensors;
    QJMotionActivity driving;
    driving.type = QJMotionActivity::kTypeDriving;
    driving.confidence = QJMotionActivity::kConfidenceHigh;
    QJMotionActivity walking = driving;
    walking.type = QJMotionActivity::kTypeWalking;
    // Aiding starts mounted in a vehicle, then one condition changes.
    struct Case {
        const char* name;
        void (*change)(TestKestrel&, const QJMotionActivity& walking);
        bool stillOn;
    } cases[] = {
        {"unchanged", [](TestKestrel&, const QJMotionActivity&) {}, true},
        {"walking with confidence", [](TestKestrel& k, const QJMotionActivity& w) { k.fMotionActivity = w; },
         false},
        {"walking, a mount left 60 s ago",
         [](TestKestrel& k, const QJMotionActivity& w) {
             k.fMotionActivity = w;
             k.fMountExitTime = PVAbsoluteTimeGetCurrent() - 60;
         },
         true},
        {"not mounted", [](TestKestrel& k, const QJMotionActivity&) { k.fIsMounted = false; }, false},
        {"rural", [](TestKestrel& k, const QJMotionActivity&) { k.fSignalEnvironment = 1; }, false},
        {"inertial aiding disabled", [](TestKestrel& k, const QJMotionActivity&) { k.fInsEnabled = false; },
         false},
    };
    // Each row brings inertial aiding up in the same way, changes one condition and registers
    // again. The second registration is what makes the controller weigh the conditions anew; a
    // changed field alone does nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        onSilo([&] {
            controller->fAccelerometer = &sensors.accelerometer;
            controller->fGyro = &sensors.gyro;
            controller->fInsEnabled = true;
            controller->fSignalEnvironment = 0;
            controller->fMountExitTime = 0;
            controller->registerMotionNotifications();
            controller->fIsMounted = true;
            controller->fMotionActivity = driving;
            // The first registration follows the motion states; being mounted and driving is set
            // after it, and this second one finds both and switches the aiding on.
            controller->registerMotionNotifications();
        });
        ASSERT_TRUE(controller->inertialAidingOn());
        EXPECT_EQ(sensors.clients(), 2);
        // Batches of 5 reach the engine as 16-byte samples of each sensor.
        Journal::shared().take();
        sensors.post(5);
        auto calls = Journal::shared().take();
        // 80 bytes are 5 samples of 16 bytes. The sensors differ in the second number, 16 for the
        // accelerometer and 17 for the gyro.
        EXPECT_TRUE(has(calls, "pds.sendInjectSensorData:80:16:1:5"));
        EXPECT_TRUE(has(calls, "pds.sendInjectSensorData:80:17:1:5"));

        onSilo([&] {
            c.change(*controller, walking);
            controller->registerMotionNotifications();
        });
        EXPECT_EQ(controller->inertialAidingOn(), c.stillOn);
        EXPECT_EQ(sensors.clients(), c.stillOn ? 2 : 0);
        sensors.post(5);
        EXPECT_EQ(startsWith(Journal::shared().take(), "pds.sendInjectSensorData"), c.stillOn);
        // Without inertial aiding only the coarse states are heard.
        EXPECT_EQ(controller->fRegisteredForCoarseMotionStates, !controller->fInsEnabled);
        // The two registrations exclude each other: with inertial aiding enabled the full motion
        // states are followed, and without it the coarse ones.
        EXPECT_EQ(controller->fRegisteredForMotionStates, controller->fInsEnabled);
        // The session's end leaves the motion states and the sensors.
        onSilo([&] { controller->unregisterMotionNotifications(); });
        EXPECT_FALSE(controller->inertialAidingOn());
        EXPECT_EQ(sensors.clients(), 0);
    }
    // A controller that goes away with aiding on leaves the sensors too.
    onSilo([&] {
        controller->fInsEnabled = true;
        controller->fIsMounted = true;
        controller->fMotionActivity = driving;
        controller->registerMotionNotifications();
        controller->fIsMounted = true;
        controller->registerMotionNotifications();
    });
    ASSERT_TRUE(controller->inertialAidingOn());
    // The check after this needs the sensors to outlive the controller: a count of 0 proves that
    // the controller took its clients off before it went.
    destroy();
    EXPECT_EQ(sensors.clients(), 0);
}

TEST_F(KestrelFixTest, SensorBatchesAreCutToTheBatchAndDroppedWithBadStamps) {
    // A batch is 5 samples. Seven are cut down to the 80 bytes of five and logged. In the last row
    // the step from 1.1 to 1.1 and the one from 1.1 to 1.05 do not rise; the log line speaks of
    // more than one such stamp, and two cause the whole batch to be dropped.
    struct Case {
        std::vector<double> stamps;
        const char* sent; // null: nothing sent
    } cases[] = {
        {{1.0, 1.1, 1.2, 1.3, 1.4}, "pds.sendInjectSensorData:80:16:1:5"},
        {{1.0, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6}, "pds.sendInjectSensorData:80:16:1:5"}, // 7 against 5
        {{1.0, 1.1, 1.1, 1.05, 1.4}, nullptr},                                       // two not increasing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stamps.size());
        std::vector<QJAccelerometer::Sample> samples(c.stamps.size());
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i].timestamp = c.stamps[i] + 100;
        Journal::shared().take();
        onSilo([&] { controller->setAccelerometerData(samples.data(), samples.size()); });
        auto calls = Journal::shared().take();
        if (c.sent) {
            EXPECT_TRUE(has(calls, c.sent));
        } else {
            EXPECT_TRUE(calls.empty());
            EXPECT_TRUE(
                log.contains("More than 1 accelerometer timestamps are not monotonically increasing"));
        }
    }
    EXPECT_TRUE(log.contains("Received more samples (7) than requested (5)"));
    std::vector<QJGyro::Sample> gyro(5);
    for (size_t i = 0; i < gyro.size(); ++i)
        gyro[i].timestamp = 100 + 0.1 * double(i);
    onSilo([&] { controller->setGyroData(gyro.data(), gyro.size()); });
    EXPECT_TRUE(has(Journal::shared().take(), "pds.sendInjectSensorData:80:17:1:5"));
}

TEST_F(KestrelFixTest, LoggedSensorBatchesReachTheBinaryLogAsTheyAreSent) {
    std::vector<QJAccelerometer::Sample> accel(5);
    std::vector<QJGyro::Sample> gyro(5);
    // 0.25, -0.5 and the small whole numbers are exact in single precision, so the records can be
    // compared for equality after the change to double.
    for (size_t i = 0; i < 5; ++i) {
        accel[i].timestamp = gyro[i].timestamp = 100 + 0.1 * double(i);
        accel[i].acceleration = {0.25f, -0.5f, float(i)};
        gyro[i].rotationRate = {1.0f, 2.0f, 3.0f};
    }
    for (const bool logged : {false, true}) {
        SCOPED_TRACE(logged);
        // A new capture for each round, so that the round without logging starts empty and the
        // records of the second cannot be mixed with it.
        qjtest::QJBinaryLogCapture binaryLog;
        onSilo([&] {
            controller->fLogInertialSensors = logged;
            controller->setAccelerometerData(accel.data(), accel.size());
            controller->setGyroData(gyro.data(), gyro.size());
        });
        const auto accelRecords = binaryLog.recordsOf<QJBinaryLogTypes::AccelGps>();
        const auto gyroRecords = binaryLog.recordsOf<QJBinaryLogTypes::GyroGps>();
        ASSERT_EQ(accelRecords.size(), logged ? 5u : 0u);
        ASSERT_EQ(gyroRecords.size(), logged ? 5u : 0u);
        if (!logged)
            continue;
        const double now = PVAbsoluteTimeGetCurrent();
        // Absolute time, the sample's stamp, then the axes in the sensor's own units.
        auto values = [](const auto& r) { return std::vector<double>{r.Time, r.timestamp, r.x, r.y, r.z}; };
        // The fourth sample has the index 3, which gives the stamp 100.3 and a third axis of 3.0.
        // This tells whether the records keep the order of the batch.
        EXPECT_EQ(values(accelRecords[3]), (std::vector<double>{now, 100.3, 0.25, -0.5, 3.0}));
        EXPECT_EQ(values(gyroRecords[0]), (std::vector<double>{now, 100.0, 1.0, 2.0, 3.0}));
    }
    // A batch dropped for its stamps is not logged either.
    accel[2].timestamp = accel[3].timestamp = 99;
    // Two steps in the changed batch fail to rise, from 100.1 to 99 and from 99 to 99, so it is
    // dropped as in the test before. The logging flag is still on from the last round, so an empty
    // log comes from the drop.
    qjtest::QJBinaryLogCapture binaryLog;
    onSilo([&] { controller->setAccelerometerData(accel.data(), accel.size()); });
    EXPECT_TRUE(binaryLog.records().empty());
}

// --- satellites ----------------------------------------------------------------------------------------

TEST_F(KestrelFixTest, SatelliteReportsAreReadWithinTheirEntries) {
    QJQmiSatInfo report;
    // The count is part of the report and cannot be relied on. Reading has to end at the size of
    // the array, whatever the count says.
    report.numSv = 255; // more than the entries the record holds
    const uint32_t all = 0x2 | 0x8 | 0x100 | 0x40 | 0x80;
    // cn0, validity, elevation, azimuth, number, status
    struct Sat {
        float cno;
        uint32_t valid;
        float elevation, azimuth;
        uint8_t prn, status;
    };
    // Six entries leave three satellites. The second lacks bit 0x40 and loses its elevation, the
    // third lacks 0x80 and loses its azimuth; -1 stands for the missing angle. The entry without
    // bit 0x8 and the one with status 6 are left out. Number 5 appears twice.
    const Sat sats[] = {{35, all, 40, 120, 5, 2},           {30, all & ~0x40u, 10, 20, 70, 5},
                        {30, all & ~0x80u, 10, 20, 195, 3}, {30, all & ~0x8u, 10, 20, 9, 2},
                        {30, all, 10, 20, 12, 6},           {44, all, 1, 2, 5, 3}};
    for (size_t i = 0; i < std::size(sats); ++i) {
        const Sat& in = sats[i];
        report.sv[i].cno = in.cno, report.sv[i].valid = in.valid, report.sv[i].elevation = in.elevation;
        report.sv[i].azimuth = in.azimuth, report.sv[i].prn = in.prn,
        report.sv[i].processingStatus = in.status;
    }
    onSilo([&] { controller->processSatelliteInfo(report); });
    const auto& map = controller->satelliteInfoMap();
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(double(map.at(5).cn0), 44.0); // a later entry replaces an earlier one
    EXPECT_EQ(double(map.at(70).elevation), -1.0);
    EXPECT_EQ(double(map.at(195).azimuth), -1.0);

    QJQmiExtSvInFixReport_t used;
    used.svCount = 200; // more than the entries the record holds
    // number, used, usable
    const std::tuple<uint8_t, bool, bool> entries[] = {{5, 1, 1},   {70, 1, 1}, {195, 0, 1},
                                                       {250, 1, 1}, {33, 1, 0}, {2, 1, 1}};
    // std::tie assigns the three parts of an entry to the record's fields in place; the order in
    // the tuple has to match.
    for (size_t i = 0; i < std::size(entries); ++i)
        std::tie(used.sv[i].svid, used.sv[i].svUsed, used.sv[i].svUsable) = entries[i];
    onSilo([&] { controller->populatePerEpochSatelliteInfo(used); });
    const auto& epoch = controller->perEpochSatelliteInfo();
    // Depends on the satellites stored by the first half: 5, 70 and 195. The numbers are turned
    // into the constellation's own: 70 becomes GLONASS 6, which is less 64, and 195 becomes QZSS
    // 3, which is less 192. Number 33 is not usable, and 2 is usable but was not in the map, which
    // gives the warning and no entry.
    ASSERT_EQ(epoch.gps.size(), 1u);
    EXPECT_EQ(epoch.gps[0].satId, 5);
    ASSERT_EQ(epoch.glonass.size(), 1u);
    EXPECT_EQ(epoch.glonass[0].satId, 6);
    ASSERT_EQ(epoch.qzss.size(), 1u);
    EXPECT_EQ(epoch.qzss[0].satId, 3);
    EXPECT_FALSE(epoch.qzss[0].isUsedInFix);
    EXPECT_TRUE(log.contains("#warning Usable satellite not found in satellite info map"));
}

TEST(KestrelPowerState, CodesOfTheUsedSatellites) {
    // By itself a code of 3 gives 3 and a code of 5 gives 2. In a mixture the more frequent one
    // wins: 5, 5, 3 gives 2 and 3, 3, 5 gives 3. One of each gives 2. With 0 next to 5 the result
    // is 0, while 4 next to 5 leaves it at 2. No codes give 0.
    struct Case {
        std::vector<uint8_t> codes;
        int expected;
    } cases[] = {{{}, 0},     {{3}, 3},    {{5}, 2},       {{1}, 0},       {{3, 5}, 2},
                 {{0, 5}, 0}, {{1, 3}, 3}, {{5, 5, 3}, 2}, {{3, 3, 5}, 3}, {{5, 4}, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(QJGpsControllerKestrel::powerStateCode(c.codes), c.expected) << c.codes.size();
}

} // namespace

// --- arbitrary baseband records --------------------------------------------------------------------------

#include "Daemon/Positioning/GPS/Baseband/Tests/KestrelPipelineRules.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <random>

namespace {

TEST(KestrelPipelineInputTest, RandomAndMutatedRecordsKeepTheRules) {
    pvtest::TemporaryRoot root;
    pvtest::LogCapture quiet;
    // The seed is fixed and the standard defines the generator's sequence, so a round that fails
    // can be repeated by its number.
    std::mt19937 random(6801);
    // A valid start: satellites, their use, a DPO status and a good fix.
    std::vector<uint8_t> valid = {1, 3, 3};
    // Appends the bytes of one value in the host's order. The number of bytes follows from the
    // argument's type, so the casts and suffixes at the calls are part of the record's layout: a
    // plain 3 would take four bytes where a uint16_t takes two.
    auto put = [&](const auto& value) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
        valid.insert(valid.end(), bytes, bytes + sizeof value);
    };
    for (uint16_t sv : {3, 70, 301}) {
        put(35.0f), put(uint32_t(0x1CA)), put(40.0f), put(120.0f), put(sv), put(uint8_t(3));
    }
    valid.push_back(2), put(uint32_t(3)), valid.push_back(3);
    for (uint16_t sv : {3, 70, 301})
        put(sv), put(uint8_t(1)), put(uint8_t(1));
    valid.push_back(3), valid.push_back(1);
    valid.push_back(0), valid.push_back(0), put(uint32_t(1)), put(uint32_t(0x7FFFFF)),
        put(uint64_t(kUtc2035));
    valid.push_back(18), put(int32_t(5)), put(37.0), put(-122.0);
    for (float v : {20.f, 50.f, 1.f, 0.f, 90.f, 7.f, 10.f, 10.f, 30.f, 8.f, 0.5f, 0.5f, 1.f, 1.f, 1.f, 0.1f})
        put(v);
    valid.push_back(1), valid.push_back(0);
    // check() returns null when the rules hold and otherwise the text of the broken rule. The
    // valid record is tried first, so that a mistake in its layout is not mistaken for an effect
    // of the mutations.
    ASSERT_EQ(kestrelrules::check(valid.data(), valid.size()), nullptr);

    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> input;
        // Odd rounds damage the valid record, which gets deep into the pipeline before something
        // is off; even rounds use pure noise, which tries the reading of the records themselves.
        if (round % 2) {
            input = valid;
            // The bound is drawn anew before each pass, so at least one and at most six bytes are
            // changed, and small numbers of changes are the more frequent.
            for (int m = 0; m < 1 + int(random() % 6); ++m)
                input[random() % input.size()] = uint8_t(random());
            // Cuts the record at a random length from 0 up to its full size, so that it can end in
            // the middle of a field.
            input.resize(random() % (input.size() + 1));
        } else {
            // Between 0 and 599 bytes, so the empty input can occur too.
            input.resize(random() % 600);
            for (auto& b : input)
                b = uint8_t(random());
        }
        const char* broken = kestrelrules::check(input.data(), input.size());
        // The text is streamed just when the assertion fails, and then the pointer is not null.
        ASSERT_EQ(broken, nullptr) << broken << " round " << round;
    }
}

} // namespace
