// The location controller finds the unified cell location provider by its service name, on hardware
// with a cellular radio, and keeps it as its cell provider under the name the provider answers.
#include "Daemon/Positioning/Cell/QJUnifiedCellLocationProviderAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/LocationController/QJLocationController.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

namespace {

// Builds a location controller on its own silo, with a vendor that can create the two registered
// services, then reads back which provider it holds as kind two. The simulated platform, the watch
// hardware and the service classes must be in place before the controller is constructed, and the
// drain after construction lets queued work finish before the names are looked at. Teardown runs
// the other way: controller, services, hardware caches.
TEST(QJCellProviderDiscoveryTests, ControllerDiscoversTheCellProviderAsKindTwo) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvsim::KeyBag::reset();
    pvsim::Telephony::reset();
    QJDaemonSettings::instance()->synchronize();
    QJDaemonCache::instance()->setStoreInterval(0);
    QJCommonSetRunLoop(PVRunLoop::main());
    QJPlatformInfo::resetCachesForTesting(52); // a watch with a cellular radio
    ASSERT_TRUE(QJPlatformInfo::supportsCellLocation());
    QJTelephonyServiceAdapter::registerServiceClass();
    QJUnifiedCellLocationProviderAdapter::registerServiceClass();

    auto vendor = QJServiceVendor::create();
    auto silo = QJDispatchSilo::create("ControllerTestSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::shared_ptr<QJLocationController> controller;
    silo->sync([&] { controller = std::make_shared<QJLocationController>(universe); });
    pvtest::drain();
    std::map<QJLocationController::LocationProvider, std::string> names;
    // The map is walked on the controller's silo, and just the names are copied out for the checks
    // below.
    silo->sync([&] {
        for (const auto& [provider, info] : controller->providers())
            names[provider] = info.name;
    });
    ASSERT_EQ(names.count(QJLocationController::kLocationProviderCell), 1u);
    EXPECT_EQ(static_cast<int>(QJLocationController::kLocationProviderCell), 2);
    EXPECT_EQ(names[QJLocationController::kLocationProviderCell], "UnifiedCell");

    // Shutdown and release happen on the silo the controller was created on, before the vendor
    // retires the services.
    silo->sync([&] {
        controller->shutdown();
        controller.reset();
    });
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    // Drops the hardware set above, which would otherwise carry over into later tests of the same
    // process.
    QJPlatformInfo::resetCachesForTesting();
}

} // namespace
