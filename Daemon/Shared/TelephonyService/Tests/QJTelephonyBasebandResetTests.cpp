// The baseband driver's reset message: with a "VeltrixBaseband" entry in the device registry the
// telephony service follows it, and the driver's reset message (and no other) reaches every client as the
// service's reset notification; without the entry nothing is followed; an ended service lets go.
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Device/PVRegistryInterest.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_telephony_baseband_reset_tests {

using namespace QJTelephonyService_Type;

namespace {

// Keeps only the name. The context must be the address of a string vector, as the cast does not
// check it.
void onTelephony(int, const Notification& n, const NotificationData&, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(n.name());
}

class QJTelephonyBasebandResetTests : public ::testing::Test {
protected:
    void SetUp() override {
        // Both simulations are global, so what an earlier test left in them is cleared before a
        // service can see it.
        pvsim::Telephony::reset();
        pvsim::Registry::reset();
        QJPlatformInfo::resetCachesForTesting(52);
        QJCommonSetRunLoop(PVRunLoop::main());
        QJTelephonyServiceAdapter::registerServiceClass();
        vendor = QJServiceVendor::create();
        universe =
            std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("BasebandClientSilo"), vendor);
    }
    void TearDown() override {
        // The client and the service end before the profile is removed, so the entry is still
        // there while the service lets go of it. Where a test wrote no profile, the removal finds
        // nothing and has no effect.
        client.reset();
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        QJPlatformInfo::resetCachesForTesting();
        std::remove(root.path("etc/vantaged/device.plist").c_str());
        PVDevice::reload();
    }
    // Called before the client is created, so that the registry entry exists before the service
    // looks for it.
    void withBaseband() {
        pvtest::writeDeviceProfile(root, pvtest::registryProfile("baseband", "VeltrixBaseband"));
    }
    size_t resets() const {
        return std::count(heard.begin(), heard.end(), std::string(kQJTelephonyServiceResetNotification));
    }
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    std::shared_ptr<QJServiceVendor> vendor;
    std::shared_ptr<QJIntersiloUniverse> universe;
    // Declared before client, which holds its address as the callback context.
    std::vector<std::string> heard;
    std::unique_ptr<Client> client;
};

TEST_F(QJTelephonyBasebandResetTests, TheDriversResetMessageReachesEveryClient) {
    withBaseband();
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    heard.clear();

    // The returned 1 is the number of followers reached. The message was delivered, so the zero
    // resets below mean that the service filtered it, not that it never arrived.
    EXPECT_EQ(pvsim::Registry::postMessage("baseband", 0xE3FF8001u), 1u); // another message: ignored
    pvtest::drain();
    EXPECT_EQ(resets(), 0u);
    pvsim::Registry::postMessage("baseband", pvsim::Registry::kBasebandResetMessage);
    pvtest::drain();
    EXPECT_EQ(resets(), 1u);

    // Ends the client and then the service, draining after each; the 0 followers checked next show
    // that the interest in the entry ended with them.
    client.reset();
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    EXPECT_EQ(pvsim::Registry::postMessage("baseband", pvsim::Registry::kBasebandResetMessage), 0u);
}

TEST_F(QJTelephonyBasebandResetTests, WithoutTheDriversEntryNothingIsFollowed) {
    // Opened before the client is created, since the line is written as the service starts.
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    EXPECT_TRUE(log.contains("Could not find VeltrixBaseband service"));
    EXPECT_EQ(pvsim::Registry::postMessage("baseband", pvsim::Registry::kBasebandResetMessage), 0u);
}

} // namespace

}  // namespace qj_telephony_baseband_reset_tests
