// The carrier settings over the simulated telephony: the shipped carrier bundle is read, a new carrier
// reloads the domain and tells clients once, a reload that cannot read the domain keeps its values and
// tells nobody, other telephony notifications and writes change nothing.
#include "Daemon/Core/CarrierSettings/QJCarrierSettings.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Device/PVRegistryInterest.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Root/PVResources.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonyServer.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace {

void onCarrier(int, const QJCarrierSettings_Type::Notification& n,
               const QJCarrierSettings_Type::NotificationData&, void* context) {
    static_cast<std::vector<int>*>(context)->push_back(n);
}

// While it lives every read of a preferences file fails as with no descriptor left.
class NoFreeDescriptor {
public:
    NoFreeDescriptor() { PVPreferences::failReadsForTesting(true); }
    ~NoFreeDescriptor() { PVPreferences::failReadsForTesting(false); }
};

class QJCarrierSettingsTests : public ::testing::Test {
protected:
    void SetUp() override {
        pvsim::Telephony::reset();
        pvsim::Registry::reset();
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
        std::remove(root.path("etc/vantaged/device.plist").c_str());
        PVDevice::reload();
    }
    // Installs the bundle of a carrier that turns location services off.
    void installQuietCarrier() {
        const std::string path = root.path() + "/quiet-carrier.plist";
        std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                               "<key>CarrierName</key><string>Quiet Carrier</string>"
                               "<key>LocationServicesAvailable</key><false/></dict></plist>";
        ASSERT_TRUE(pvsim::Telephony::installCarrierBundle(path));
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
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    ASSERT_TRUE(pvsim::Telephony::installCarrierBundle(path));
    pvtest::drain();
    EXPECT_EQ(heard, std::vector<int>{0});
    EXPECT_EQ(carrierName(), "Other Carrier");
    EXPECT_TRUE(log.contains("\"QJCarrierSettings::onTelephonyNotification\", \"event\":\"activity\""));

    // The reload is not kept as the notification's data: a later client hears nothing until the next one.
    std::vector<int> later;
    auto laterClient = QJCarrierSettings_Type::Client::create(&onCarrier, &later, universe);
    laterClient->registerForNotification(QJCarrierSettings_Type::kNotificationCarrierSettingsChanged);
    pvtest::drain();
    EXPECT_TRUE(later.empty());
    laterClient.reset();
    pvtest::drain();
}

// The carrier's domain file is there but cannot be read at the moment of the new-carrier notification
// (no descriptor left): the values read before stay, location services stay off as the carrier said, and
// no client is told.
TEST_F(QJCarrierSettingsTests, AReloadThatFailsKeepsTheCarriersValuesAndTellsNobody) {
    installQuietCarrier();
    client = QJCarrierSettings_Type::Client::create(&onCarrier, &heard, universe);
    client->registerForNotification(QJCarrierSettings_Type::kNotificationCarrierSettingsChanged);
    pvtest::drain();
    ASSERT_EQ(carrierName(), "Quiet Carrier");
    ASSERT_FALSE(QJCommonIsLocationServicesAvailable());

    pvtest::LogCapture log;
    {
        NoFreeDescriptor full;
        pvsim::Telephony::postServerNotification(kYVCarrierSettingsNewCarrierNotification, nullptr);
        EXPECT_TRUE(pvtest::waitUntil([&] { return log.contains("could not refresh settings"); }));
    }
    pvtest::drain();
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(carrierName(), "Quiet Carrier");
    EXPECT_FALSE(QJCommonIsLocationServicesAvailable());
}

TEST_F(QJCarrierSettingsTests, WritesAndOtherNotificationsChangeNothing) {
    pvtest::writeDeviceProfile(root, pvtest::registryProfile("baseband", "VeltrixBaseband"));
    ASSERT_TRUE(pvsim::Telephony::installCarrierBundle(PVResources::path("Telephony/carrier.plist")));
    client = QJCarrierSettings_Type::Client::create(&onCarrier, &heard, universe);
    client->registerForNotification(QJCarrierSettings_Type::kNotificationCarrierSettingsChanged);
    pvtest::drain();
    pvtest::LogCapture log;
    auto proxy = vendor->proxyForService<QJCarrierSettingsProtocol>("QJCarrierSettings");
    proxy->syncgetDoSyncOnCarrierSettings(
        [](QJCarrierSettings& settings) { settings.set("CarrierName", std::string("Mine")); });
    EXPECT_EQ(carrierName(), "Veltrix Mobile");
    // The baseband's reset reaches the carrier settings as the telephony service's reset notification.
    ASSERT_EQ(pvsim::Registry::postMessage("baseband", pvsim::Registry::kBasebandResetMessage), 1u);
    pvtest::drain();
    EXPECT_TRUE(log.contains("#Warning received unknown notification kQJTelephonyServiceResetNotification "
                             "from telephony service"));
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
