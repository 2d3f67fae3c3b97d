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
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

namespace {

// One vendor's start of the network location provider, fed a data status through the telephony service
// (running first when telephonyFirst, as in the daemon, where the cell provider starts it); the vendor's
// services are retired afterwards.
void expectTheDataStatusReachesTheProvider(bool telephonyFirst) {
    pvsim::Telephony::reset();
    auto vendor = QJServiceVendor::create();
    if (telephonyFirst) {
        ASSERT_TRUE(vendor->ensureServiceIsRunning("QJTelephonyService"));
    }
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
}

class QJCellDataStatusRouteTests : public ::testing::Test {
protected:
    void SetUp() override {
        QJPlatformInfo::resetCachesForTesting(2); // hardware with a cellular radio
        QJCommonSetRunLoop(PVRunLoop::main());
        QJTelephonyServiceAdapter::registerServiceClass();
        QJNetworkLocationProviderAdapter::registerServiceClass();
    }
    void TearDown() override { QJPlatformInfo::resetCachesForTesting(); }
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
};

} // namespace

TEST_F(QJCellDataStatusRouteTests, DataStatusReachesTheNetworkLocationProvider) {
    expectTheDataStatusReachesTheProvider(false);
}

// The provider follows the telephony service of the vendor that started it, and a vendor's retirement
// ends it: a later start, by another vendor, follows that vendor's services with a provider of its own.
TEST_F(QJCellDataStatusRouteTests, AStartAfterARetirementFollowsTheNewVendorsServices) {
    expectTheDataStatusReachesTheProvider(true);
    expectTheDataStatusReachesTheProvider(true);
}
