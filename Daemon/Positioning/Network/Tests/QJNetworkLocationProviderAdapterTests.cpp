// The service through the vendor: a position seen on the device is stored through the protocol and
// found again by lookup and best match, a query of cells of no family sends nothing, and the statistics
// and the connection kind answer.
#include "Daemon/Positioning/Network/QJNetworkLocationProviderAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderExternal.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderProtocol.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

TEST(QJNetworkLocationProviderAdapterTests, OtherSilosStoreLookUpAndQueryThroughTheProtocol) {
    pvtest::TemporaryRoot root;
    pvsim::KeyBag::reset();
    QJDaemonSettings::instance()->synchronize();
    QJDaemonSettings::instance()->set("VeltrixLocationServer", "https://127.0.0.1:1/qjls/wloc");
    QJPlatformInfo::resetCachesForTesting(52);
    QJCommonSetLocationServicesForced(true);
    QJNetworkLocationProviderAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    {
        auto provider =
            vendor->proxyForService<QJNetworkLocationProviderProtocol>("QJNetworkLocationProvider");
        ASSERT_NE(provider, nullptr);
        QJTelephonyService_Type::Cell cell;
        cell.MCC = 228, cell.MNC = 1, cell.LAC = 300, cell.CI = 77;
        EXPECT_FALSE(provider->syncgetLocationGSMForCell(cell).found);

        QJDaemonLocation seen;
        seen.coordinate = {46.5, 6.6};
        seen.horizontalAccuracy = 20;
        seen.timestamp = PVAbsoluteTimeGetCurrent();
        provider->setLocationGSMForCell(seen, cell);
        const QJNetworkLocationLookup found = provider->syncgetLocationGSMForCell(cell);
        ASSERT_TRUE(found.found);
        EXPECT_EQ(+found.location.horizontalAccuracy, 5005);
        EXPECT_TRUE(
            provider->syncgetLocationCELLForCell(QJCell(cell, QJTelephonyService_Type::kRatGSM)).found);
        const QJNetworkLocationMatch match =
            provider->syncgetBestMatchLocationForCell(QJCell(cell, QJTelephonyService_Type::kRatUMTS));
        EXPECT_EQ(match.level, 3);
        EXPECT_EQ(+match.location.coordinate.latitude, 46.5);

        // Only cells of no family: nothing to send.
        QJTelephonyService_Type::Cell other = cell;
        other.CI = 78;
        EXPECT_EQ(provider->syncgetQueryLocationsForCellsWifisUseCache(
                      {QJCell(other, QJTelephonyService_Type::kRatInvalid)}, {}, true),
                  -1);
        EXPECT_EQ(provider->syncgetMetric().totalRequests, 0u);
        EXPECT_FALSE(provider->syncgetIsBroadConnection()); // no daemon status service: no path
        EXPECT_FALSE(provider->syncgetPrivateMode());
    }
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    QJCommonSetLocationServicesForced(false);
    QJPlatformInfo::resetCachesForTesting();
    QJDaemonSettings::instance()->remove("VeltrixLocationServer");
}

TEST(QJNetworkLocationProviderAdapterTests, TheCrossSiloPartKeepsItsProviderAndAnswersWithoutServices) {
    auto universe = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    // The part only keeps the provider until it starts, so an address stands in for one.
    alignas(std::max_align_t) unsigned char storage[16];
    auto* provider = reinterpret_cast<QJNetworkLocationProvider*>(storage);
    std::unique_ptr<QJINetworkLocationProviderExternal> part =
        QJNetworkLocationProviderMakeExternal(universe, provider);
    ASSERT_NE(part, nullptr);
    auto& external = static_cast<QJNetworkLocationProviderExternal&>(*part);
    EXPECT_EQ(external.provider(), provider);
    EXPECT_EQ(external.universe(), universe);
    // No daemon status or data-protection service vended: no path, data available.
    EXPECT_EQ(part->getReachability(), 0);
    EXPECT_TRUE(part->isDataAvailable());
}
