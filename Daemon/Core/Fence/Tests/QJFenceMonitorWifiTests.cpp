// The Wi-Fi region monitor over the Wi-Fi service and the simulated radio, on the virtual clock:
// coalesced recalculations, exit scan counts, airplane mode, Wi-Fi lost and joined, background events and
// the recent trigger events.
#include "Daemon/Core/Fence/QJFenceMonitorWifi.h"
#include "Daemon/Core/Fence/Tests/QJFenceTestAccessPoints.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJMacAddress.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/WifiService/QJWifiService.h"
#include "Daemon/Shared/WifiService/QJWifiServiceAdapter.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/DeviceState/PVSystemPower.h"
#include "Platform/Net/PVNetSim.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/WiFi/PVWiFiSim.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <algorithm>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_fence_monitor_wifi_tests {

using QJFenceManager_Type::Fence;
using namespace QJFenceMonitor_Type;

namespace {
constexpr double kLat = 46.5, kLon = 6.6;

struct Heard {
    std::vector<std::pair<Notification, NotificationData>> items;
    size_t count(Notification n) const {
        size_t c = 0;
        for (const auto& item : items)
            c += item.first == n ? 1 : 0;
        return c;
    }
};
void onMonitor(int, const Notification& n, const NotificationData& data, void* context) {
    static_cast<Heard*>(context)->items.push_back({n, data});
}

class FenceMonitorWifiTest : public pvtest::VirtualClockTest {
protected:
    explicit FenceMonitorWifiTest(bool tracking = true) : fTracking(tracking) {}
    // What a fixture changes of the platform before the monitor is made.
    virtual void prepare() {}
    // What a fixture does with the powered radio before the monitor is made.
    virtual void poweredOn() {}
    void SetUp() override {
        // The daemon-status service runs in every test (its class stays registered in the process), over
        // a network path that is not Wi-Fi, awake, airplane mode off.
        QJDaemonStatusAdapter::registerServiceClass();
        pvsim::Reachability::reset();
        pvsim::Reachability::setPath(pvsim::Reachability::Path::None);
        pvsim::SystemPower::reset();
        pvsim::Radio::reset();
        prepare();
        // Bit 15: the device offers background Wi-Fi tracking.
        const int64_t providers = (fTracking ? (1 << 15) : 0) | 0x2 | 0x100;
        PVDataRef data = PVPropertyListCreateData(
            PVDictionary::create({{"Answers", PVDictionary::create({{"LocationProviders",
                                                                     PVNumber::createSInt64(providers)}})}}),
            kPVPropertyListXMLFormat_v1_0);
        fRoot.writeFile("etc/vantaged/device.plist",
                        std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting();
        pvsim::WiFi::reset();
        pvsim::WiFi::setPowered(true);
        poweredOn();
        QJWifiService::resetProcessStateForTesting();
        QJCommonSetRunLoop(PVRunLoop::main());
        QJCommonSetLocationServicesForced(true);
        QJWifiServiceAdapter::registerServiceClass();
        QJDaemonSettings::instance()->synchronize();
        fStore = std::make_shared<QJFenceTestAccessPoints>();
        fStore->around(1, kLat, kLon, 40, 100);
        fSilo->sync([&] {
            fMonitor = std::make_shared<QJFenceMonitorWifi>(fUniverse, fStore);
            fClient = Client::create(*fMonitor, &onMonitor, &fHeard, fUniverse);
            for (Notification n : {kNotificationTriggerReceived, kNotificationDelayTriggerReceived,
                                   kNotificationMonitoringAvailable, kNotificationReCheckContinuousEngagement,
                                   kNotificationFenceDownloadRequest})
                fClient->registerForNotification(n);
        });
        pvtest::drain();
    }
    void TearDown() override {
        fSilo->sync([&] {
            fClient.reset();
            fMonitor->shutdown();
            fMonitor.reset();
        });
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        QJWifiServiceAdapter::forgetWorkingObjectForTesting();
        QJCommonSetLocationServicesForced(false);
        pvsim::WiFi::reset();
        QJDaemonSettings::instance()->remove("FenceWiFiScanOnWake");
        pvsim::Reachability::reset();
        pvsim::SystemPower::reset();
        pvsim::Radio::reset();
        pvtest::drain();
    }
    template <class F> void on(F&& work) {
        fSilo->sync([&] { work(*fMonitor); });
        pvtest::drain();
    }
    void wait(double seconds) {
        clock.advance(seconds);
        pvtest::drain();
    }
    static Fence fence(int32_t key = 1, const std::string& name = "f") {
        return Fence("com.example.app", name, "", kLat, kLon, 150, 10, key);
    }

    bool fTracking;
    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("QJFenceManagerSilo");
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::shared_ptr<QJFenceTestAccessPoints> fStore;
    std::shared_ptr<QJFenceMonitorWifi> fMonitor;
    std::unique_ptr<Client> fClient;
    Heard fHeard;
};

class FenceMonitorWifiWithoutTrackingTest : public FenceMonitorWifiTest {
protected:
    FenceMonitorWifiWithoutTrackingTest() : FenceMonitorWifiTest(false) {}
};

// Wi-Fi lost and joined, the wake and the airplane mode come from the daemon-status service, over the
// simulated network path and system power, starting on Wi-Fi in airplane mode; a scan on wake is asked
// for by setting.
class FenceMonitorWifiDaemonStatusTest : public FenceMonitorWifiTest {
protected:
    void prepare() override {
        pvsim::Reachability::setPath(pvsim::Reachability::Path::WiFi);
        pvsim::Radio::setAirplaneMode(true);
        QJDaemonSettings::instance()->set("FenceWiFiScanOnWake", true);
    }
    void path(pvsim::Reachability::Path p) {
        pvsim::Reachability::setPath(p);
        pvtest::drain();
    }
    void power(uint32_t message) {
        pvsim::SystemPower::send(message);
        pvtest::drain();
    }
};

// Joined to a network before the monitor is made.
class FenceMonitorWifiAssociatedTest : public FenceMonitorWifiTest {
protected:
    void poweredOn() override { pvsim::WiFi::associate({"0c:00:00:00:00:09", "home", -50, 6, 0}); }
};
} // namespace

TEST_F(FenceMonitorWifiTest, RecalculationsWithinFiveSecondsAreOne) {
    on([](QJFenceMonitorWifi& m) { m.startMonitoring(fence(1, "a"), true); });
    wait(2);
    on([](QJFenceMonitorWifi& m) {
        m.startMonitoring(fence(1, "a"), false); // the same region again: one entry, the last direction
        m.handleMonitoringDataChanged(fence(1, "a"));
        EXPECT_TRUE(m.isRecalculationPending());
        EXPECT_TRUE(m.isPowerAssertionHeld());
    });
    EXPECT_EQ(fHeard.count(kNotificationReCheckContinuousEngagement), 0u);
    wait(3);
    EXPECT_EQ(fHeard.count(kNotificationReCheckContinuousEngagement), 1u);
    on([](QJFenceMonitorWifi& m) {
        EXPECT_EQ(m.monitoredFenceCount(), 1u);
        EXPECT_FALSE(m.isRecalculationPending());
        EXPECT_FALSE(m.isPowerAssertionHeld());
    });
    wait(10);
    EXPECT_EQ(fHeard.count(kNotificationReCheckContinuousEngagement), 1u);
    EXPECT_FALSE(pvsim::WiFi::programmedExitNetworks().empty());
    EXPECT_TRUE(pvsim::WiFi::programmedEntryNetworks().empty());
}

// Exits at 0 and 100 s, recalculated at 150 s with exit access points and nothing visible: base 6 and
// 150 < 45 * 7 - 10, so 6; at 400 s it would be min(6 + 2, 10) = 8; a sequence of 3600 s is reset.
TEST_F(FenceMonitorWifiTest, ExitScanCounts) {
    struct Case {
        double recalculateAt;
        int64_t count;
    } cases[] = {{150, 6}, {400, 8}, {3600, 6}};
    for (const Case& c : cases) {
        on([](QJFenceMonitorWifi& m) { m.startMonitoring(fence(), false); });
        wait(10);
        pvtest::LogCapture log;
        pvsim::WiFi::raiseBackgroundExit();
        pvtest::drain();
        wait(100);
        pvsim::WiFi::raiseBackgroundExit();
        pvtest::drain();
        wait(c.recalculateAt - 100 - QJFenceMonitorWifi::kRecalculateDelay);
        on([](QJFenceMonitorWifi& m) { EXPECT_TRUE(m.recalculateIfNeeded()); });
        wait(QJFenceMonitorWifi::kRecalculateDelay);
        EXPECT_EQ(pvsim::WiFi::backgroundExitScanCount(), c.count) << c.recalculateAt;
        EXPECT_EQ(log.contains("Fence: exit sequence is too long, reset"), c.recalculateAt >= 3600);
        EXPECT_GE(fHeard.count(kNotificationTriggerReceived), 2u);
        on([](QJFenceMonitorWifi& m) { m.stopMonitoring(fence()); });
        wait(10);
        fHeard.items.clear();
    }
}

TEST_F(FenceMonitorWifiTest, AirplaneModeProgramsEmptyListsWithoutExitScans) {
    on([](QJFenceMonitorWifi& m) { m.startMonitoring(fence(), false); });
    wait(6);
    ASSERT_FALSE(pvsim::WiFi::programmedExitNetworks().empty());
    on([](QJFenceMonitorWifi& m) { m.updateAirplaneAndCompanionState(true, false); });
    wait(6);
    EXPECT_TRUE(pvsim::WiFi::programmedExitNetworks().empty());
    EXPECT_EQ(pvsim::WiFi::backgroundExitScanCount(), 0);
    on([](QJFenceMonitorWifi& m) { EXPECT_FALSE(m.isContinuousMonitoringNeeded()); });
    // Background events are ignored entirely in airplane mode.
    fHeard.items.clear();
    pvsim::WiFi::raiseBackgroundEntry({{"0c:00:00:00:00:01", "", -60, 6, 0}});
    pvsim::WiFi::raiseBackgroundExit();
    pvtest::drain();
    EXPECT_EQ(fHeard.count(kNotificationTriggerReceived), 0u);
}

TEST_F(FenceMonitorWifiTest, WifiLostAndJoined) {
    on([](QJFenceMonitorWifi& m) { m.startMonitoring(fence(), true); });
    wait(6);
    fHeard.items.clear();
    pvtest::LogCapture log;
    on([](QJFenceMonitorWifi& m) { m.onStatusNotification(6, 2, 0, true, false); });
    EXPECT_EQ(fHeard.count(kNotificationTriggerReceived), 0u);
    EXPECT_TRUE(log.contains("Fence: about to sleep or recently woke without WoW, ignoring"));
    on([](QJFenceMonitorWifi& m) {
        EXPECT_EQ(m.getRecentTriggerEvents(PVAbsoluteTimeGetCurrent(), 10), 0x4u);
        m.onStatusNotification(6, 0, 2, true, false); // joined while about to sleep
        EXPECT_FALSE(m.isPowerAssertionHeld());
    });
    ASSERT_EQ(fHeard.count(kNotificationTriggerReceived), 1u);
    EXPECT_TRUE(fHeard.items.back().second.cancelDelayedDeAssociationTrigger);
    on([](QJFenceMonitorWifi& m) {
        m.onStatusNotification(6, 2, 0, false, false); // lost while awake
        EXPECT_TRUE(m.isPowerAssertionHeld());
    });
    EXPECT_EQ(fHeard.count(kNotificationTriggerReceived), 2u);
    EXPECT_EQ(fHeard.count(kNotificationDelayTriggerReceived), 0u); // tracking is available
}

TEST_F(FenceMonitorWifiWithoutTrackingTest, WifiLostTwiceGivesOneDelayedTrigger) {
    on([](QJFenceMonitorWifi& m) { m.startMonitoring(fence(), true); });
    wait(6);
    on([](QJFenceMonitorWifi& m) { EXPECT_TRUE(m.isContinuousMonitoringNeeded()); });
    on([](QJFenceMonitorWifi& m) { m.onStatusNotification(6, 2, 0, false, false); });
    wait(100);
    on([](QJFenceMonitorWifi& m) { m.onStatusNotification(6, 2, 0, false, false); });
    EXPECT_EQ(fHeard.count(kNotificationDelayTriggerReceived), 1u);
    EXPECT_EQ(fHeard.count(kNotificationTriggerReceived), 2u);
}

TEST_F(FenceMonitorWifiTest, RecentTriggerEventsAfterARoamAndABackgroundEntry) {
    on([](QJFenceMonitorWifi& m) { m.startMonitoring(fence(), true); });
    wait(6);
    pvsim::WiFi::roam({"0c:00:00:00:00:09", "home", -50, 6, 0});
    pvtest::drain();
    wait(30);
    pvsim::WiFi::raiseBackgroundEntry({{"0c:00:00:00:00:01", "", -60, 6, 0}});
    pvtest::drain();
    on([](QJFenceMonitorWifi& m) {
        EXPECT_EQ(m.getRecentTriggerEvents(PVAbsoluteTimeGetCurrent(), 400), 0x108u);
    });
    EXPECT_GE(fHeard.count(kNotificationTriggerReceived), 2u);
}

TEST_F(FenceMonitorWifiTest, ARegionWithoutAccessPointsAsksForADownload) {
    on([](QJFenceMonitorWifi& m) { m.startMonitoring(fence(7, "empty"), true); });
    wait(6);
    ASSERT_EQ(fHeard.count(kNotificationFenceDownloadRequest), 1u);
    for (const auto& [n, data] : fHeard.items) {
        if (n == kNotificationFenceDownloadRequest) {
            EXPECT_EQ(data.fence.fenceKey, 7);
        }
    }
}

// On a watch whose phone is near, only the regions monitored while nearby are served.
TEST_F(FenceMonitorWifiTest, WithTheCompanionNearOnlyNearbyRegionsAreServed) {
    ASSERT_TRUE(QJPlatformInfo::isWatch());
    on([](QJFenceMonitorWifi& m) { m.startMonitoring(fence(), false); });
    wait(6);
    ASSERT_FALSE(pvsim::WiFi::programmedExitNetworks().empty());
    on([](QJFenceMonitorWifi& m) { m.updateAirplaneAndCompanionState(false, true); });
    wait(6);
    EXPECT_TRUE(pvsim::WiFi::programmedExitNetworks().empty());
    EXPECT_EQ(pvsim::WiFi::backgroundExitScanCount(), 0);
    on([](QJFenceMonitorWifi& m) { EXPECT_FALSE(m.isContinuousMonitoringNeeded()); });
    Fence nearby = fence();
    nearby.monitorFlags = kFenceFlagNearbyAllowed;
    on([&](QJFenceMonitorWifi& m) { m.startMonitoring(nearby, false); });
    wait(6);
    EXPECT_FALSE(pvsim::WiFi::programmedExitNetworks().empty());
}

TEST_F(FenceMonitorWifiDaemonStatusTest, WifiLostJoinedAndWakeComeFromTheDaemonStatusService) {
    using Path = pvsim::Reachability::Path;
    on([](QJFenceMonitorWifi& m) { m.updateAirplaneAndCompanionState(false, false); });
    on([](QJFenceMonitorWifi& m) { m.startMonitoring(fence(), true); });
    wait(6);
    fHeard.items.clear();
    pvtest::LogCapture log;

    path(Path::None); // lost while awake
    EXPECT_EQ(fHeard.count(kNotificationTriggerReceived), 1u);
    on([](QJFenceMonitorWifi& m) {
        EXPECT_TRUE(m.isPowerAssertionHeld());
        EXPECT_EQ(m.getRecentTriggerEvents(PVAbsoluteTimeGetCurrent(), 10), 0x4u);
        EXPECT_TRUE(m.recalculateIfNeeded());
    });
    wait(6);
    fHeard.items.clear();

    path(Path::WiFi); // joined
    ASSERT_EQ(fHeard.count(kNotificationTriggerReceived), 1u);
    EXPECT_TRUE(fHeard.items.back().second.cancelDelayedDeAssociationTrigger);
    fHeard.items.clear();

    power(kPVSystemPowerMessageSystemWillSleep);
    path(Path::None); // lost while about to sleep: ignored
    EXPECT_EQ(fHeard.count(kNotificationTriggerReceived), 0u);
    EXPECT_TRUE(log.contains("Fence: about to sleep or recently woke without WoW, ignoring"));
    path(Path::WiFi);
    fHeard.items.clear();

    power(kPVSystemPowerMessageSystemWillPowerOn); // the wake asks for a trigger
    EXPECT_TRUE(log.contains("Fence: Device woke; sending trigger"));
    EXPECT_EQ(fHeard.count(kNotificationTriggerReceived), 1u);
    fHeard.items.clear();
    path(Path::None); // lost right after the wake without wake-on-Wi-Fi: ignored
    EXPECT_EQ(fHeard.count(kNotificationTriggerReceived), 0u);
    path(Path::WiFi);

    pvsim::WiFi::setWowEnabled(true);
    pvtest::drain();
    power(kPVSystemPowerMessageSystemWillPowerOn);
    fHeard.items.clear();
    path(Path::None); // with wake-on-Wi-Fi the loss right after the wake counts
    EXPECT_EQ(fHeard.count(kNotificationTriggerReceived), 1u);
}

// A notification of the Wi-Fi service enters the handler in an activity named after it, with the
// notifier's entry line naming the handler and the monitor.
TEST_F(FenceMonitorWifiTest, AWifiNotificationEntersTheHandlersActivity) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    pvsim::WiFi::setWowEnabled(true);
    pvtest::drain();
    EXPECT_TRUE(log.contains("Fence: Got kNotificationWow, WoW"));
    EXPECT_TRUE(
        log.contains("{\"msg\":\"QJFenceMonitorWifi::onWifiNotificationState\", \"event\":\"activity\""));
}

// The monitor takes the airplane mode from the daemon-status service when it is made: no calculation
// then, and no exit scans.
TEST_F(FenceMonitorWifiDaemonStatusTest, AirplaneModeAtConstructionComesFromTheDaemonStatusService) {
    pvtest::LogCapture log;
    on([](QJFenceMonitorWifi& m) { m.startMonitoring(fence(), false); });
    wait(6);
    EXPECT_TRUE(
        log.contains("Fence: avoid fence calculateVUvForFences, numOfFences, <private>, airplane, 1"));
    EXPECT_TRUE(pvsim::WiFi::programmedExitNetworks().empty());
    EXPECT_EQ(pvsim::WiFi::backgroundExitScanCount(), 0);
    EXPECT_FALSE(log.contains("Fence: failed to determine airplane mode"));
}

// A new registrant of the Wi-Fi service hears its kept link status and then its kept power (Wi-Fi on):
// the network joined before stays the associated one, an exit access point of an exit region, until
// Wi-Fi goes off.
TEST_F(FenceMonitorWifiAssociatedTest, TheNetworkJoinedBeforeTheMonitorIsAnExitAccessPoint) {
    pvtest::LogCapture log;
    on([](QJFenceMonitorWifi& m) { m.startMonitoring(fence(), false); });
    wait(6);
    EXPECT_TRUE(log.contains("Fence: Using associated AP"));
    const std::vector<std::string> exits = pvsim::WiFi::programmedExitNetworks();
    const std::string home = QJMacAddress::parse("0c:00:00:00:00:09").toShortString();
    EXPECT_NE(std::find(exits.begin(), exits.end(), home), exits.end());

    // Wi-Fi off leaves no network.
    pvsim::WiFi::setPowered(false);
    pvtest::drain();
    log.clear();
    on([](QJFenceMonitorWifi& m) { m.handleMonitoringDataChanged(fence()); });
    wait(6);
    EXPECT_TRUE(log.contains("Fence: Recalculating monitored WiFis"));
    EXPECT_FALSE(log.contains("Fence: Using associated AP"));
}

}  // namespace qj_fence_monitor_wifi_tests
