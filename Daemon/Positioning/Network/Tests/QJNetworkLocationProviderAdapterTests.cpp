// The service through the vendor: a position seen on the device is stored through the protocol and
// found again by lookup and best match, a query of cells of no family sends nothing, and the statistics
// and the connection kind answer.
#include "Daemon/Positioning/Network/QJNetworkLocationProviderAdapter.h"

#include "Daemon/Core/ClientManagement/QJClientManagerAdapter.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManager.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderExternal.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderProtocol.h"
#include "Daemon/Positioning/Network/Tests/QJFakeLocationServer.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Net/PVNetSim.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVRunProgram.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

namespace {
// Other tests here register the classes of the provider's neighbours for the whole program; a vendor
// that must run without them retires their names.
void withoutNeighbours(QJServiceVendor& vendor) {
    for (const char* name : {"QJDaemonStatus", "QJDataProtectionManager", "QJTelephonyService"})
        vendor.retireServiceWithName(name);
}

// The end of a test that ran the provider over the simulated telephony and reachability: its services
// retired, the platform's simulations and the settings it set back to their start.
void retireWithTheSimulatedRadios(QJServiceVendor& vendor) {
    pvtest::drain();
    vendor.retireAllServices();
    pvtest::drain();
    QJDataProtectionManager::resetSharedInstanceForTesting();
    pvtest::drain();
    pvsim::Telephony::reset();
    pvsim::Reachability::reset();
    QJCommonSetLocationServicesForced(false);
    QJPlatformInfo::resetCachesForTesting();
    for (const char* key : {"VeltrixLocationServer", "VeltrixLocationServerTrustedCertificates"})
        QJDaemonSettings::instance()->remove(key);
}

// A test of the service through a vendor: a server nobody answers on, location services forced on and
// the provider's class registered; the settings are put back when the scope ends.
class UnansweredServerScope {
public:
    UnansweredServerScope() {
        pvsim::KeyBag::reset();
        QJDaemonSettings::instance()->synchronize();
        QJDaemonSettings::instance()->set("VeltrixLocationServer", "https://127.0.0.1:1/qjls/wloc");
        QJPlatformInfo::resetCachesForTesting(52);
        QJCommonSetLocationServicesForced(true);
        QJNetworkLocationProviderAdapter::registerServiceClass();
    }
    ~UnansweredServerScope() {
        QJCommonSetLocationServicesForced(false);
        QJPlatformInfo::resetCachesForTesting();
        QJDaemonSettings::instance()->remove("VeltrixLocationServer");
    }

private:
    pvtest::TemporaryRoot fRoot;
};
} // namespace

TEST(QJNetworkLocationProviderAdapterTests, OtherSilosStoreLookUpAndQueryThroughTheProtocol) {
    const UnansweredServerScope server;
    auto vendor = QJServiceVendor::create();
    withoutNeighbours(*vendor);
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
}

// The daemon core sends the private mode kept in the cache as the first message to a service that its
// proxy has only just made: the provider is built when the service starts on its silo, and the message,
// queued behind that start, finds it.
TEST(QJNetworkLocationProviderAdapterTests, APrivateModeSentAsTheFirstMessageReachesTheNewProvider) {
    const UnansweredServerScope server;
    for (const bool privateMode : {true, false}) {
        SCOPED_TRACE(privateMode);
        auto vendor = QJServiceVendor::create();
        withoutNeighbours(*vendor);
        {
            auto provider =
                vendor->proxyForService<QJNetworkLocationProviderProtocol>("QJNetworkLocationProvider");
            ASSERT_NE(provider, nullptr);
            provider->setPrivateMode(privateMode);
            EXPECT_EQ(provider->syncgetPrivateMode(), privateMode);
        }
        // Retired, the provider is shut down: the next vendor makes the service, and a provider, anew.
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
    }
}

TEST(QJNetworkLocationProviderAdapterTests, TheCrossSiloPartKeepsItsProviderAndAnswersWithoutServices) {
    auto universe = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    withoutNeighbours(*universe->vendor());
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

// The provider's own cross-silo part hears the real data-protection manager: started while the device
// is locked it keeps the position seen on the device in memory and the obsolete lock cache in place,
// and the first unlock moves the table into the cache database and deletes the lock cache.
TEST(QJNetworkLocationProviderAdapterTests, TheFirstUnlockOfTheDataProtectionManagerReachesTheProvider) {
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    QJDataProtectionManager::resetSharedInstanceForTesting();
    pvsim::KeyBag::reset();
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    QJDaemonSettings::instance()->synchronize();
    QJDaemonSettings::instance()->set("VeltrixLocationServer", "https://127.0.0.1:1/qjls/wloc");
    QJPlatformInfo::resetCachesForTesting(52);
    QJCommonSetLocationServicesForced(true);
    QJDataProtectionManagerAdapter::registerServiceClass();
    QJNetworkLocationProviderAdapter::registerServiceClass();
    const std::string cache = QJDaemonCache::instance()->getPath();
    std::filesystem::create_directories(cache);
    for (const char* suffix : {"", "-journal", "-shm", "-wal"})
        std::ofstream(cache + "/lockCache_encryptedA.db" + suffix) << "old";
    auto vendor = QJServiceVendor::create();
    {
        auto provider =
            vendor->proxyForService<QJNetworkLocationProviderProtocol>("QJNetworkLocationProvider");
        ASSERT_NE(provider, nullptr);
        pvtest::drain();
        QJTelephonyService_Type::Cell cell;
        cell.MCC = 228, cell.MNC = 1, cell.LAC = 300, cell.CI = 77;
        QJDaemonLocation seen;
        seen.coordinate = {46.5, 6.6};
        seen.horizontalAccuracy = 20;
        seen.timestamp = PVAbsoluteTimeGetCurrent();
        provider->setLocationGSMForCell(seen, cell);
        ASSERT_TRUE(provider->syncgetLocationGSMForCell(cell).found);
        EXPECT_EQ(PVTransaction::count("CellLocationLocal-InMemoryDatabase"), 1u);
        // The access-point store, made with the provider, asks the manager itself and moves at the same
        // unlock.
        EXPECT_EQ(PVTransaction::count("WifiLocation-InMemoryDatabase"), 1u);
        EXPECT_TRUE(std::filesystem::exists(cache + "/lockCache_encryptedA.db"));

        pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
        pvtest::drain();
        EXPECT_EQ(PVTransaction::count("CellLocationLocal-InMemoryDatabase"), 0u);
        EXPECT_EQ(PVTransaction::count("WifiLocation-InMemoryDatabase"), 0u);
        EXPECT_TRUE(provider->syncgetLocationGSMForCell(cell).found);
        for (const char* suffix : {"", "-journal", "-shm", "-wal"})
            EXPECT_FALSE(std::filesystem::exists(cache + "/lockCache_encryptedA.db" + suffix)) << suffix;
    }
    clock.advance(2); // ends the manager's transaction that lingers after an unlock
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    QJDataProtectionManager::resetSharedInstanceForTesting();
    pvtest::drain();
    pvsim::KeyBag::reset();
    QJCommonSetLocationServicesForced(false);
    QJPlatformInfo::resetCachesForTesting();
    QJDaemonSettings::instance()->remove("VeltrixLocationServer");
}

// The daemon status service's reachability and the telephony service's data-status reports reach the
// provider: a connection over the cellular radio is broad only while a slot's data indicator is 3 or
// more, one over any other path always is. With the paired-cellular capability the second slot's
// indicator counts as the first's does.
TEST(QJNetworkLocationProviderAdapterTests, ReachabilityAndDataStatusReachTheProvidersBroadConnection) {
    const struct {
        int32_t hardware;
        uint32_t slot;
        const char* three; // the line of indicator 3 on the slot
        const char* one;
    } cases[] = {
        {52, 1, "Nlp, dataindictor, thisslot, 1, both, 3, 0", "Nlp, dataindictor, thisslot, 1, both, 1, 0"},
        {108, 2, "Nlp, dataindictor, thisslot, 2, both, 0, 3", "Nlp, dataindictor, thisslot, 2, both, 0, 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "hardware " << c.hardware << ", slot " << c.slot);
        pvtest::VirtualClockScope clock;
        pvtest::TemporaryRoot root;
        pvsim::KeyBag::reset();
        pvsim::Telephony::reset();
        pvsim::Reachability::reset();
        QJDaemonSettings::instance()->synchronize();
        QJDaemonSettings::instance()->set("VeltrixLocationServer", "https://127.0.0.1:1/qjls/wloc");
        // 52: a watch with a cellular radio, one SIM slot; 108: paired cellular, two slots.
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        QJCommonSetRunLoop(PVRunLoop::main());
        QJCommonSetLocationServicesForced(true);
        QJDaemonStatusAdapter::registerServiceClass();
        QJTelephonyServiceAdapter::registerServiceClass();
        QJNetworkLocationProviderAdapter::registerServiceClass();
        auto status = [](uint32_t indicator) {
            PVTelephonyDataStatus s;
            s.attached = true;
            s.indicator = indicator;
            s.radioTechnology = 7;
            s.cellularDataPossible = true;
            s.activeContexts = 1;
            s.totalActiveContexts = 1;
            return s;
        };
        pvsim::Reachability::setPath(pvsim::Reachability::Path::Cellular);
        pvsim::Telephony::setDataStatus(c.slot, status(3));
        auto vendor = QJServiceVendor::create();
        {
            pvtest::LogCapture log;
            auto provider =
                vendor->proxyForService<QJNetworkLocationProviderProtocol>("QJNetworkLocationProvider");
            ASSERT_NE(provider, nullptr);
            pvtest::drain();
            // The report already there when the provider registers.
            EXPECT_TRUE(log.contains(c.three));
            EXPECT_TRUE(provider->syncgetIsBroadConnection());
            pvsim::Telephony::setDataStatus(c.slot, status(1));
            pvtest::drain();
            EXPECT_TRUE(log.contains(c.one));
            EXPECT_FALSE(provider->syncgetIsBroadConnection());

            pvsim::Reachability::setPath(pvsim::Reachability::Path::None);
            pvtest::drain();
            EXPECT_TRUE(
                log.contains("NETWORK: onStatusNotification, kNotificationReachability, from, 1, to, 0"));
            pvsim::Reachability::setPath(pvsim::Reachability::Path::WiFi);
            pvtest::drain();
            EXPECT_TRUE(
                log.contains("NETWORK: onStatusNotification, kNotificationReachability, from, 0, to, 2"));
            EXPECT_TRUE(provider->syncgetIsBroadConnection());
        }
        retireWithTheSimulatedRadios(*vendor);
    }
}

namespace {
// What a client of the provider heard: (notification, tag, access points stored, cells stored).
struct NearbyHeard {
    std::mutex mutex;
    std::vector<std::array<int32_t, 4>> items;
    std::vector<std::array<int32_t, 4>> copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return items;
    }
};
void onNearbyHeard(int, const QJNetworkLocationProvider_Type::Notification& n,
                   const QJNetworkLocationProvider_Type::NotificationData& d, void* context) {
    auto* heard = static_cast<NearbyHeard*>(context);
    std::lock_guard<std::mutex> lock(heard->mutex);
    heard->items.push_back({n, d.tag, d.wifisStored, d.cellsStored});
}
} // namespace

// A region's nearby query through the protocol, answered by the fake location server: the client
// registered for the end of queries (as the region data download is) hears how many access points the
// query stored, not a count already spent on the publication before it.
TEST(QJNetworkLocationProviderAdapterTests, TheEndOfANearbyQueryTellsItsClientsWhatWasStored) {
    pvtest::TemporaryRoot root;
    const std::string certificates = root.makeDirectory("certificates");
    std::string output;
    ASSERT_TRUE(pvtest::runProgram(
        {"/usr/bin/python3", QJ_FAKE_LOCATION_SERVER, "--make-certificates", certificates}, output));
    qjtest::FakeLocationServer server(certificates, {});
    pvsim::KeyBag::reset();
    pvsim::Telephony::reset();
    pvsim::Reachability::reset();
    pvsim::Reachability::setPath(pvsim::Reachability::Path::WiFi);
    QJDaemonSettings::instance()->synchronize();
    QJDaemonSettings::instance()->set("VeltrixLocationServer", server.url().c_str());
    QJDaemonSettings::instance()->set("VeltrixLocationServerTrustedCertificates",
                                      (certificates + "/ca.pem").c_str());
    QJPlatformInfo::resetCachesForTesting(52);
    QJCommonSetRunLoop(PVRunLoop::main());
    QJCommonSetLocationServicesForced(true);
    QJDaemonStatusAdapter::registerServiceClass();
    QJTelephonyServiceAdapter::registerServiceClass();
    QJNetworkLocationProviderAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    auto universe = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("NearbyClientSilo"), vendor);
    NearbyHeard heard;
    std::unique_ptr<QJNetworkLocationProvider_Type::Client> client;
    {
        auto provider =
            vendor->proxyForService<QJNetworkLocationProviderProtocol>("QJNetworkLocationProvider");
        ASSERT_NE(provider, nullptr);
        universe->silo()->sync([&] {
            client = QJNetworkLocationProvider_Type::Client::create(&onNearbyHeard, &heard, universe);
            client->registerForNotification(QJNetworkLocationProvider_Type::kNotificationQueryFinished);
        });
        // The provider hears the Wi-Fi path before it may query.
        ASSERT_TRUE(pvtest::waitUntil([&] { return provider->syncgetIsBroadConnection(); }));
        QJDaemonLocation where;
        where.coordinate = {37.3318, -122.0312};
        where.horizontalAccuracy = 300;
        const int32_t tag = provider->syncgetQueryNearbysForFenceKeys(where, {7});
        ASSERT_GE(tag, 0);
        ASSERT_TRUE(pvtest::waitUntil([&] { return !heard.copy().empty(); }));
        const std::vector<std::array<int32_t, 4>> expected = {
            {QJNetworkLocationProvider_Type::kNotificationQueryFinished, tag, 2, 0}};
        EXPECT_EQ(heard.copy(), expected);
        universe->silo()->sync([&] { client.reset(); });
    }
    retireWithTheSimulatedRadios(*vendor);
}

// The client manager's own publications reach the provider: location services switched off, and a reset
// of the clients, each clear the positions the caches hold; switching them back on clears nothing.
TEST(QJNetworkLocationProviderAdapterTests, TheClientManagersSwitchAndResetClearTheCaches) {
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    pvsim::KeyBag::reset();
    QJDaemonSettings::instance()->synchronize();
    QJDaemonSettings::instance()->set("VeltrixLocationServer", "https://127.0.0.1:1/qjls/wloc");
    QJPlatformInfo::resetCachesForTesting(52);
    QJCommonSetRunLoop(PVRunLoop::main());
    auto setLocationServices = [](bool enabled) {
        PVPreferences::setValue("LocationServicesEnabledIn8.0", PVBoolean::create(enabled),
                                "com.veltrix.vantaged", "mobile");
        PVPreferences::synchronize("com.veltrix.vantaged", "mobile");
    };
    setLocationServices(true);
    // The client manager under a name of this test alone: the program's other vendors find none.
    QJRegisterServiceClass<QJClientManagerAdapter>("QJClientManagerForNetworkTestAdapter");
    QJNetworkLocationProviderAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    vendor->setServiceReplacementMap({{"QJClientManager", "QJClientManagerForNetworkTest"}},
                                     QJServiceVendor::kMissBehaviorSameName);
    {
        auto provider =
            vendor->proxyForService<QJNetworkLocationProviderProtocol>("QJNetworkLocationProvider");
        ASSERT_NE(provider, nullptr);
        auto manager = vendor->proxyForService<QJClientManagerProtocol>("QJClientManager");
        ASSERT_NE(manager, nullptr);
        pvtest::drain();
        QJTelephonyService_Type::Cell cell;
        cell.MCC = 228, cell.MNC = 1, cell.LAC = 300, cell.CI = 77;
        auto store = [&] {
            QJDaemonLocation seen;
            seen.coordinate = {46.5, 6.6};
            seen.horizontalAccuracy = 20;
            seen.timestamp = PVAbsoluteTimeGetCurrent();
            provider->setLocationGSMForCell(seen, cell);
            return provider->syncgetLocationGSMForCell(cell).found;
        };
        ASSERT_TRUE(store()); // the state published at the start cleared nothing stored after it

        pvtest::LogCapture log;
        setLocationServices(false);
        pvtest::drain();
        EXPECT_TRUE(log.contains("#Warning Location Services disabled, clearing all local cache"));
        EXPECT_FALSE(provider->syncgetLocationGSMForCell(cell).found);

        setLocationServices(true);
        pvtest::drain();
        ASSERT_TRUE(store());
        pvtest::drain();
        EXPECT_TRUE(provider->syncgetLocationGSMForCell(cell).found);

        EXPECT_TRUE(manager->syncgetResetClients());
        pvtest::drain();
        EXPECT_TRUE(log.contains("#Warning Location Services reset, clearing all local cache"));
        EXPECT_FALSE(provider->syncgetLocationGSMForCell(cell).found);
    }
    clock.advance(301); // the reset's keep-alive transaction ends
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    QJDataProtectionManager::resetSharedInstanceForTesting();
    pvtest::drain();
    QJPlatformInfo::resetCachesForTesting();
    QJDaemonSettings::instance()->remove("VeltrixLocationServer");
}
