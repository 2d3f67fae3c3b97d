// The carrier settings over the simulated telephony: the shipped carrier bundle is read, a new carrier
// reloads the domain and tells clients once, other telephony notifications and writes change nothing.
#include "Daemon/Core/CarrierSettings/QJCarrierSettings.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Root/PVResources.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonyServer.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

void onCarrier(int, const QJCarrierSettings_Type::Notification& n,
               const QJCarrierSettings_Type::NotificationData&, void* context) {
    static_cast<std::vector<int>*>(context)->push_back(n);
}

class QJCarrierSettingsTests : public ::testing::Test {
protected:
    void SetUp() override {
        pvsim::Telephony::reset();
        QJPlatformInfo::resetCachesForTesting(52);
        QJCommonSetRunLoop(PVRunLoop::main());
        QJTelephonyServiceAdapter::registerServiceClass();
        QJCarrierSettingsAdapter::registerServiceClass();
        vendor = QJServiceVendor::create();
        universe = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("CarrierClientSilo"), vendor);
    }
    void TearDown() override {
        client.reset();
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        QJPlatformInfo::resetCachesForTesting();
    }
    // A carrier key as a holder on another silo reads it.
    std::string carrierName() {
        std::string name;
        auto proxy = vendor->proxyForService<QJCarrierSettingsProtocol>("QJCarrierSettings");
        proxy->syncgetDoSyncOnCarrierSettings(
            [&](QJCarrierSettings& settings) { settings.get("CarrierName", name); });
        return name;
    }

    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    std::shared_ptr<QJServiceVendor> vendor;
    std::shared_ptr<QJIntersiloUniverse> universe;
    std::vector<int> heard;
    std::unique_ptr<QJCarrierSettings_Type::Client> client;
};

TEST_F(QJCarrierSettingsTests, NewCarrierReloadsAndTellsClientsOnce) {
    ASSERT_TRUE(pvsim::Telephony::installCarrierBundle(PVResources::path("Telephony/carrier.plist")));
    client = QJCarrierSettings_Type::Client::create(&onCarrier, &heard, universe);
    client->registerForNotification(QJCarrierSettings_Type::kNotificationCarrierSettingsChanged);
    pvtest::drain();
    EXPECT_EQ(carrierName(), "Veltrix Mobile");
    EXPECT_TRUE(heard.empty());

    const std::string path = root.path() + "/other-carrier.plist";
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                           "<key>CarrierName</key><string>Other Carrier</string></dict></plist>";
    ASSERT_TRUE(pvsim::Telephony::installCarrierBundle(path));
    pvtest::drain();
    EXPECT_EQ(heard, std::vector<int>{0});
    EXPECT_EQ(carrierName(), "Other Carrier");
}

TEST_F(QJCarrierSettingsTests, WritesAndOtherNotificationsChangeNothing) {
    ASSERT_TRUE(pvsim::Telephony::installCarrierBundle(PVResources::path("Telephony/carrier.plist")));
    client = QJCarrierSettings_Type::Client::create(&onCarrier, &heard, universe);
    client->registerForNotification(QJCarrierSettings_Type::kNotificationCarrierSettingsChanged);
    pvtest::drain();
    pvtest::LogCapture log;
    auto proxy = vendor->proxyForService<QJCarrierSettingsProtocol>("QJCarrierSettings");
    proxy->syncgetDoSyncOnCarrierSettings(
        [](QJCarrierSettings& settings) { settings.set("CarrierName", std::string("Mine")); });
    EXPECT_EQ(carrierName(), "Veltrix Mobile");
    proxy->syncgetDoSyncOnCarrierSettings([](QJCarrierSettings& settings) {
        settings.onTelephonyNotification("kQJTelephonyServiceResetNotification");
    });
    pvtest::drain();
    EXPECT_TRUE(log.contains("should not write to carrier bundle"));
    EXPECT_TRUE(log.contains("received unknown notification"));
    EXPECT_TRUE(heard.empty());
}

TEST_F(QJCarrierSettingsTests, MalformedBundleIsRefusedWhole) {
    const std::string path = root.path() + "/broken.plist";
    std::ofstream(path) << "<plist><array><string>not a dictionary";
    pvtest::LogCapture log;
    EXPECT_FALSE(pvsim::Telephony::installCarrierBundle(path));
    EXPECT_FALSE(pvsim::Telephony::installCarrierBundle(root.path() + "/missing.plist"));
    pvtest::drain();
    EXPECT_TRUE(log.contains("not installed"));
}

} // namespace
