// The framework's data status reaches the network location provider through the telephony service and
// its telephony client: the slot's data indicator is what the provider keeps (the same reader as the
// provider's own tests use, fed by the real route).
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderAdapter.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

TEST(QJCellDataStatusRouteTests, DataStatusReachesTheNetworkLocationProvider) {
    pvtest::VirtualClockScope clock;
    pvsim::Telephony::reset();
    QJPlatformInfo::resetCachesForTesting(2); // hardware with a cellular radio
    QJCommonSetRunLoop(PVRunLoop::main());
    QJTelephonyServiceAdapter::registerServiceClass();
    QJNetworkLocationProviderAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    {
        pvtest::LogCapture log;
        ASSERT_NE(vendor->proxyForService<QJNetworkLocationProviderProtocol>("QJNetworkLocationProvider"),
                  nullptr);
        pvtest::drain();
        PVTelephonyDataStatus status;
        status.attached = true;
        status.indicator = 5;
        status.radioTechnology = 7;
        pvsim::Telephony::setDataStatus(1, status);
        pvtest::drain();
        EXPECT_TRUE(log.contains("Nlp, dataindictor, thisslot, 1, both, 5, 0"));

        status.radioTechnology = 6; // refused by the telephony client: nothing reaches the provider
        status.indicator = 2;
        pvsim::Telephony::setDataStatus(1, status);
        pvtest::drain();
        EXPECT_FALSE(log.contains("both, 2, 0"));
    }
    vendor->retireAllServices();
    pvtest::drain();
    QJPlatformInfo::resetCachesForTesting();
}
