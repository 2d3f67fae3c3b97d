// The session's location system snapshot: answers mapped into the record, the start values of services
// that are missing, the time-out for a service that stays silent, and no reply once the session is gone.
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestDouble.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientSessionTestSupport.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerProtocol.h"
#include "Daemon/Positioning/Accessory/QJAccessoryLocationProviderProtocol.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothService.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Platform/AppState/PVAppState.h"
#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <sys/stat.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_location_system_state_tests {

namespace {

constexpr const char* kService = "com.veltrix.test.locationsystemstate";

// The data protection manager's double: answers its availability, or keeps the reply unanswered.
std::atomic<bool> gSilent{false};
std::atomic<int32_t> gAvailability{1};
class DataProtectionDouble : public QJNotifierServiceAdapter, public virtual QJDataProtectionManagerProtocol {
public:
    DataProtectionDouble()
        : QJNotifierServiceAdapter(&QJDataProtectionManagerProtocol::protocolDescriptor(),
                                   &QJNotifierServiceClientProtocol::protocolDescriptor()) {}
    static QJSiloRef getSilo() {
        static QJSiloRef s = QJDispatchSilo::create("DataProtectionDoubleSilo");
        return s;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void fetchDataAvailabilityWithReply(QJReply<void(int32_t)> reply) override {
        if (gSilent)
            fHeld.push_back(std::move(reply));
        else
            reply(gAvailability);
    }
    int32_t syncgetDataAvailability() override { return gAvailability; }
    bool syncgetDeviceUnlockedSinceFirstBoot() override { return true; }
    void postDataAvailability() override {}
    // Its notifications have clients too (the companion notifier's): a notifier that publishes nothing.
    void beginService() override {
        if (!fNotifier)
            fNotifier = std::make_shared<Silent>(universe());
        setAdaptedNotifier(fNotifier.get());
    }
    ~DataProtectionDouble() override {
        if (fNotifier)
            getSilo()->async([notifier = std::move(fNotifier)] {});
    }

private:
    struct Silent : QJDataProtectionManager_Type::Notifier {
        explicit Silent(const std::shared_ptr<QJIntersiloUniverse>& universe)
            : QJDataProtectionManager_Type::Notifier("QJDataProtectionManager", universe) {}
        ~Silent() override { shutdown(); }
        std::string notificationName(QJDataProtectionManager_Type::Notification n) override {
            return std::to_string(int(n));
        }
        bool registerForNotificationInternal(QJDataProtectionManager_Type::Notification) override {
            return true;
        }
        bool unregisterForNotificationInternal(QJDataProtectionManager_Type::Notification) override {
            return true;
        }
    };
    std::vector<QJReply<void(int32_t)>> fHeld;
    std::shared_ptr<Silent> fNotifier;
};

std::atomic<bool> gServicesPresent{false};
class DataProtectionDoubleService : public DataProtectionDouble {
public:
    static bool isSupported() { return gServicesPresent; }
};
class DaemonStatusService : public QJDaemonStatusAdapter {
public:
    static bool isSupported() { return gServicesPresent; }
};

// An accessory provider's service that has an accessory connected.
std::atomic<bool> gAccessoryPresent{false};
class AccessoryDoubleService : public QJLocationProviderAdapter,
                               public virtual QJAccessoryLocationProviderProtocol {
public:
    AccessoryDoubleService()
        : QJLocationProviderAdapter(&QJAccessoryLocationProviderProtocol::protocolDescriptor(),
                                    &QJNotifierServiceClientProtocol::protocolDescriptor()) {}
    static bool isSupported() { return gAccessoryPresent; }
    static QJSiloRef getSilo() {
        static QJSiloRef silo = QJDispatchSilo::create("TestAccessoryLocationProviderSilo");
        return silo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void fetchIsAccessoryConnectedWithReply(QJReply<void(bool)> reply) override { reply(true); }
};

class LocationSystemState : public pvtest::VirtualClockTest {
protected:
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::unique_ptr<qjtest::ClientManagerDouble> manager;
    std::unique_ptr<qjtest::TestClient> client;
    std::vector<QJDaemonStats_Type::LocationSystemState> replies;

    static void SetUpTestSuite() {
        QJRegisterServiceClass<DataProtectionDoubleService>("QJDataProtectionManagerAdapter");
        QJRegisterServiceClass<DaemonStatusService>("QJDaemonStatusAdapter");
        QJRegisterServiceClass<AccessoryDoubleService>("QJAccessoryLocationProviderAdapter");
    }
    void SetUp() override {
        chmod(root.path().c_str(), 0755);
        gSilent = false;
        gAvailability = 1;
        gServicesPresent = true;
        manager = std::make_unique<qjtest::ClientManagerDouble>(kService);
        client = std::make_unique<qjtest::TestClient>(kService);
        client->send("kQJConnectionMessageWatchdog");
    }
    void TearDown() override {
        client.reset();
        manager.reset();
        pvtest::drain();
        QJBluetoothServiceAdapter::forgetWorkingObjectForTesting();
        pvtest::drain();
        pvsim::Bluetooth::reset();
        gServicesPresent = false;
        gAccessoryPresent = false;
        pvsim::AppState::reset();
    }
    void snapshot() {
        manager->onSilo([&] {
            QJDaemonClient* session = manager->onlySession();
            ASSERT_NE(session, nullptr);
            session->fetchLocationSystemStateWithReply(
                [this](const QJDaemonStats_Type::LocationSystemState& s) { replies.push_back(s); });
        });
        pvtest::drain();
    }
};

} // namespace

TEST_F(LocationSystemState, TheAnswersAreMappedIntoTheRecord) {
    gAvailability = 0; // protected data unavailable: locked
    snapshot();
    ASSERT_EQ(replies.size(), 1u);
    const auto& s = replies.front();
    EXPECT_TRUE(s.passcodeLocked);
    EXPECT_NE(s.reachability, 1000); // the daemon status service's value, no longer the start value
    EXPECT_FALSE(s.airplaneModeEnabled);
    EXPECT_FALSE(s.powered);
    EXPECT_EQ(s.gpsCoexWifi, 0);
    // No telephony, Wi-Fi, accessory or connected Bluetooth device: their fields keep their start values.
    EXPECT_FALSE(s.cellAvailable);
    EXPECT_FALSE(s.wifiAvailable);
    EXPECT_FALSE(s.accessoryConnected);
    EXPECT_EQ(s.gpsCoexBt, 0);
    EXPECT_TRUE(log.contains("location system state, cell available, 0, wifi available, 0, passcode locked, "
                             "1, airplane mode enabled, 0, accessory connected, 0, reachability, "));

    gAvailability = 1;
    snapshot();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_FALSE(replies.back().passcodeLocked);
}

TEST_F(LocationSystemState, TheAccessoryProviderIsAskedWhereThePlatformHasIt) {
    gAccessoryPresent = true;
    snapshot();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies.front().accessoryConnected);
}

TEST_F(LocationSystemState, TheBluetoothServiceCountsConnectedDevices) {
    QJBluetoothServiceRegisterService();
    pvsim::Bluetooth::setPowered(true);
    pvsim::Bluetooth::DeviceSpec kit;
    kit.address = "00:1a:2b:00:00:01";
    kit.name = "My car";
    pvsim::Bluetooth::addConnectedDevice(kit);
    // The first question makes the service, which attaches on a queue of its own: it may still be
    // attaching when it answers. Once attached it knows the connected kit.
    snapshot();
    pvtest::drain();
    snapshot();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies.back().gpsCoexBt, 1);
    EXPECT_TRUE(log.contains("gpsCoexBt, 1"));
}

TEST_F(LocationSystemState, WithoutAnyServiceTheStartValuesComeAtOnce) {
    gServicesPresent = false;
    // The real data protection manager is linked in as well; retired, it cannot be asked either.
    manager->universe()->vendor()->retireServiceWithName("QJDataProtectionManager");
    // The call returns before its reply runs, also when no service is asked: a caller may still be
    // setting up what the reply completes.
    bool repliedWithinTheCall = false;
    manager->onSilo([&] {
        QJDaemonClient* session = manager->onlySession();
        ASSERT_NE(session, nullptr);
        session->fetchLocationSystemStateWithReply(
            [this](const QJDaemonStats_Type::LocationSystemState& s) { replies.push_back(s); });
        repliedWithinTheCall = !replies.empty();
    });
    pvtest::drain();
    EXPECT_FALSE(repliedWithinTheCall);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies.front().reachability, 1000);
    EXPECT_FALSE(replies.front().passcodeLocked);
}

TEST_F(LocationSystemState, ASilentServiceIsNamedAndTheRestAnswersAfterTheTimeOut) {
    gSilent = true;
    snapshot();
    EXPECT_TRUE(replies.empty());
    clock.advance(kQJLocationSystemStateTimeout - 0.5);
    EXPECT_TRUE(replies.empty());
    clock.advance(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_NE(replies.front().reachability, 1000); // the daemon status service did answer
    EXPECT_FALSE(replies.front().passcodeLocked);
    EXPECT_TRUE(log.contains("no answer from QJDataProtectionManager (data availability) within 3 s"));
    EXPECT_FALSE(log.contains("no answer from QJDaemonStatus"));
    clock.advance(10);
    EXPECT_EQ(replies.size(), 1u);
}

TEST_F(LocationSystemState, ASessionGoneBeforeTheAnswersIsNeverReplied) {
    gSilent = true;
    snapshot();
    client->close();
    pvtest::drain();
    clock.advance(kQJLocationSystemStateTimeout + 1);
    EXPECT_TRUE(replies.empty());
    EXPECT_TRUE(log.contains("location system state, cell available"));
}

}  // namespace qj_location_system_state_tests
