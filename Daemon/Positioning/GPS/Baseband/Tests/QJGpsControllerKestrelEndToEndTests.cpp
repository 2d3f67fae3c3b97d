// In process, end to end: a device with a Kestrel hardware row and a GPS provider set, the two QMI
// managers as doubles behind the vendor, the GPS controller hosted as "QJGnssProvider" and the real
// location controller in front of it. A location client of the location controller gets the engine's
// location response as a GPS fix.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsController.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerKestrel.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/KestrelEndToEndSupport.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/QmiManagerDoubles.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/LocationController/QJLocationController.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_gps_controller_kestrel_end_to_end_tests {

using namespace QJQmiClientManager_Type;
using qmitest::has;
using qmitest::Journal;
using qmitest::PdsDouble;

namespace {

using kestreltest::Heard;
using kestreltest::HostedGpsProvider;
using kestreltest::onHeard;

TEST(KestrelEndToEnd, ALocationClientGetsTheEnginesFixAsAGpsFix) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    // Hardware 14 is a Kestrel row; the provider set has GPS (8) and nothing else.
    pvtest::writeDeviceProfile(root,
                               PVDictionary::create({{"LocationProviders", PVNumber::createSInt64(8)}}));
    QJPlatformInfo::resetCachesForTesting(14);
    QJCommonSetLocationServicesForced(true);
    QJCommonSetRunLoop(PVRunLoop::main());
    qmitest::registerDoubles();
    qmitest::PdsAnswers::shared() = qmitest::PdsAnswers{}; // whatever a test before left
    QJRegisterServiceClass<HostedGpsProvider>("QJGnssProviderAdapter");
    QJDaemonStatusAdapter::registerServiceClass();
    QJDaemonSettings::instance()->set("GpsIgnoreAirplaneMode", 0);
    Journal::shared().take();

    auto silo = QJDispatchSilo::create("test.kestrel.lc");
    auto vendor = QJServiceVendor::create();
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::shared_ptr<QJLocationController> controller;
    std::unique_ptr<QJLocationProvider_Type::Client> client;
    Heard heard;
    silo->sync([&] {
        controller = std::make_shared<QJLocationController>(universe);
        client = std::make_unique<QJLocationProvider_Type::Client>(*controller, universe, &onHeard, &heard);
        client->registerForNotification(QJLocationProvider_Type::kNotificationLocation);
    });
    pvtest::drain();

    auto calls = Journal::shared().take();
    EXPECT_TRUE(has(calls, "pds.sendSetGpsServiceState:YES"));
    EXPECT_TRUE(has(calls, "pds.startTrackingSession:255:1:400:0"));
    EXPECT_TRUE(log.contains("Kestrel instance 14"));

    QJQmiPdsManager_Type::NotificationData data;
    FixInfo_t& fix = data.fix;
    fix.fSessionStatus = 0;
    fix.fValidityMask = 0x7FFFFF;
    fix.fFixSource = 0x1;
    fix.fUtcTime = 2051222400000ULL; // 2035-01-01 UTC, after the build
    fix.fLatitude = 37.33;
    fix.fLongitude = -122.03;
    fix.fAltitudeSeaLevel = 40;
    fix.fSemiMajor = fix.fSemiMinor = 10;
    fix.fEllipseAzimuth = 0;
    fix.fHorizontalConfidence = 95;
    fix.fVerticalUncertainty = 8;
    fix.fHdop = 1;
    PdsDouble::post(kNotificationFix, data);
    pvtest::drain();
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        ASSERT_FALSE(heard.fixes.empty());
        const QJDaemonLocation last = heard.fixes.back();
        EXPECT_EQ(int(last.type), 1);
        EXPECT_EQ(double(last.horizontalAccuracy), 5.0);
        EXPECT_NEAR(double(last.coordinate.latitude), 37.33, 1e-9);
    }

    // Airplane mode from the daemon status service's own radio watch reaches the controller through the
    // registration it made at its start; with "GpsIgnoreAirplaneMode" 0 it limits the service and ends
    // the session, and its end resumes the session for the Location client.
    EXPECT_EQ(PVTransaction::count(QJGpsController::kGpsOnTransaction), 1u);
    pvsim::Radio::setAirplaneMode(true);
    pvtest::drain();
    EXPECT_TRUE(log.contains("airplane mode in progress, limiting service"));
    EXPECT_EQ(PVTransaction::count(QJGpsController::kGpsOnTransaction), 0u);
    Journal::shared().take();
    pvsim::Radio::setAirplaneMode(false);
    pvtest::drain();
    EXPECT_TRUE(log.contains("resuming location serivce"));
    EXPECT_EQ(PVTransaction::count(QJGpsController::kGpsOnTransaction), 1u);
    EXPECT_TRUE(has(Journal::shared().take(), "pds.sendSetGpsServiceState:YES"));

    silo->sync([&] {
        client.reset();
        controller->shutdown();
    });
    pvtest::drain();
    silo->sync([&] { controller.reset(); });
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    PdsDouble::getSilo()->sync([] { PdsDouble::current().reset(); });
    QJCommonSetLocationServicesForced(false);
    QJPlatformInfo::resetCachesForTesting();
    QJDaemonSettings::instance()->remove("GpsIgnoreAirplaneMode");
    pvsim::Radio::reset();
    Journal::shared().take();
}

} // namespace

} // namespace qj_gps_controller_kestrel_end_to_end_tests
