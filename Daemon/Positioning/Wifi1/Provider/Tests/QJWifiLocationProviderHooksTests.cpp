// The Wi-Fi location provider over a dependency object that records what it is asked: which
// subscriptions the first and last client of each kind add and drop, that the refresh timer fires at the
// date the logic was told, and that a provider destroyed without a shutdown drops its links first.
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProvider.h"
#include "Daemon/Positioning/Network/QJManagedDavezadaZatabase.h"
#include "Daemon/Shared/WifiService/Tests/QJWifiServiceTestSupport.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Time/PVTime.h"

#include <mutex>
#include <string>
#include <vector>

namespace qj_wifi_location_provider_hooks_tests {

using namespace QJLocationProvider_Type;

namespace {

// Records every subscription change and the calls the tests look at; the logic's time is the clock's
// plus an offset.
class RecordingExternal final : public QJWifiLocationProvider::IExternal {
public:
    std::vector<std::string> calls;
    int shutdowns = 0;
    int retryResets = 0;
    double timeOffset = 0;
    std::optional<bool> radioPowered; // what the Wi-Fi service holds; none without it
    int powerQueries = 0;

    std::vector<std::string> take() { return std::exchange(calls, {}); }

    bool isWatch() override { return true; }
    void shutdown() override { ++shutdowns; }
    void registerForWifiNotification(int32_t n) override { note("wifi+", n); }
    void registerForMotionNotification(int32_t n) override { note("motion+", n); }
    void registerForNetworkLocationNotification(int32_t n) override { note("network+", n); }
    void registerForStatusNotification(int32_t n) override { note("status+", n); }
    void unregisterForWifiNotification(int32_t n) override { note("wifi-", n); }
    void unregisterForMotionNotification(int32_t n) override { note("motion-", n); }
    void unregisterForNetworkLocationNotification(int32_t n) override { note("network-", n); }
    void unregisterForStatusNotification(int32_t n) override { note("status-", n); }
    void notifyClients(Notification, bool) override {}
    void notifyClientsWithData(Notification, const NotificationData&, bool) override {}
    bool startWifiScan(QJWifiService_Type::ScanType, bool, bool) override { return false; }
    void getScanResult(std::vector<QJWifiService_Type::AccessPoint>& out, double& time) override {
        out.clear(), time = 0;
    }
    void getBackgroundScanCacheResult(std::vector<QJWifiService_Type::AccessPoint>& out,
                                      double& time) override {
        out.clear(), time = 0;
    }
    bool isEncryptedDataLocked() override { return false; }
    bool isEncryptedDataUnavailable() override { return false; }
    bool isAssociated() override { return false; }
    QJWifiService_Type::AssociationState getAssociatedState(bool) override {
        return QJWifiService_Type::kNotAssociated;
    }
    bool isLocationServicesEnabled() override { return true; }
    void resetNetworkLocationRetryCounters(const char* clientName) override {
        EXPECT_STREQ(clientName, "QJWifiLocationProvider");
        ++retryResets;
    }
    int32_t queryLocationsForWifis(const std::vector<QJMacAddress>&, bool, bool) override { return -1; }
    bool setWifiPower(bool on) override {
        calls.push_back(on ? "power-on" : "power-off");
        return true;
    }
    bool setAutoJoin(bool on) override {
        calls.push_back(on ? "autojoin-on" : "autojoin-off");
        return true;
    }
    std::optional<bool> isWifiPowered() override {
        ++powerQueries;
        return radioPowered;
    }
    double getCurrentTime() override { return PVAbsoluteTimeGetCurrent() + timeOffset; }
    bool hasMotionCapability() override { return false; }
    QJMotionActivity getMotionActivity() override { return {}; }

private:
    void note(const char* what, int32_t n) { calls.push_back(what + std::to_string(n)); }
};

void ignore(int, const Notification&, const NotificationData&, void*) {}

class WifiLocationProviderHooksTest : public wifitest::WifiServiceTest {
protected:
    void SetUp() override {
        WifiServiceTest::SetUp();
        fAccessPoints = std::make_shared<QJWifiAccessPointLocationService>(
            std::make_unique<QJManagedDavezadaZatabaseBase::FunctionExternal>([] { return false; }), false);
        fUniverse2 = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("WifiHooksTestSilo"), fVendor);
        onSilo([this] { make(); });
    }
    void TearDown() override {
        onSilo([this] {
            fClients.clear();
            if (fProvider)
                fProvider->shutdown();
            fProvider.reset();
        });
        WifiServiceTest::TearDown();
    }
    void make() {
        fProvider = std::make_shared<QJWifiLocationProvider>(
            fUniverse2,
            [this](QJWifiLocationProvider&) {
                fExternal = std::make_shared<RecordingExternal>();
                return fExternal;
            },
            fAccessPoints);
    }
    template <class F> void onSilo(F&& work) {
        fUniverse2->silo()->sync(std::forward<F>(work));
        pvtest::drain();
    }
    // A new client of the provider registered for n; its index.
    size_t addClient(Notification n) {
        size_t index = 0;
        onSilo([&] {
            fClients.push_back(std::make_unique<QJLocationProvider_Type::Client>(
                *fProvider, fUniverse2, &ignore, nullptr));
            fClients.back()->registerForNotification(n);
            index = fClients.size() - 1;
        });
        return index;
    }
    void dropClient(size_t index) {
        onSilo([&] { fClients[index].reset(); });
    }
    std::vector<std::string> take() {
        std::vector<std::string> calls;
        onSilo([&] { calls = fExternal->take(); });
        return calls;
    }

    std::shared_ptr<QJWifiAccessPointLocationService> fAccessPoints;
    std::shared_ptr<QJIntersiloUniverse> fUniverse2;
    std::shared_ptr<QJWifiLocationProvider> fProvider;
    std::shared_ptr<RecordingExternal> fExternal;
    std::vector<std::unique_ptr<QJLocationProvider_Type::Client>> fClients;
};

using Calls = std::vector<std::string>;

} // namespace

// What the first and the last client of each kind add and drop: a bystander only resets the server's
// retry counters; the batched clients keep the server and status subscriptions after the last location
// client, which takes only the coarse movement with it.
TEST_F(WifiLocationProviderHooksTest, TheFirstAndLastClientOfEachKindChangeTheSubscriptions) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    ASSERT_EQ(take(), Calls{});
    const size_t bystander = addClient(kNotificationLocationBystander);
    EXPECT_EQ(take(), Calls{});
    EXPECT_EQ(fExternal->retryResets, 1);
    EXPECT_FALSE(log.contains("@WifiLogic, handleInput"));

    const size_t batched = addClient(kNotificationWifiLocationBatched);
    EXPECT_EQ(take(), (Calls{"wifi+12", "network+3", "network+1", "status+3", "status+6"}));
    EXPECT_EQ(fExternal->retryResets, 1);

    const size_t location = addClient(kNotificationLocation);
    EXPECT_EQ(take(), (Calls{"motion+0", "network+3", "network+1", "status+3", "status+6"}));
    EXPECT_EQ(fExternal->retryResets, 2);
    EXPECT_TRUE(log.contains("@WifiLogic, handleInput, Location::LocationOrLocationSpectatorClientRegistration"));

    // A second location client changes nothing.
    const size_t second = addClient(kNotificationLocation);
    EXPECT_EQ(take(), Calls{});
    dropClient(second);
    EXPECT_EQ(take(), Calls{});

    dropClient(location);
    EXPECT_EQ(take(), Calls{"motion-0"});
    EXPECT_TRUE(log.contains("@WifiEntry, noregistrants"));

    dropClient(batched);
    EXPECT_EQ(take(), (Calls{"wifi-12", "network-3", "network-1", "status-6"}));
    dropClient(bystander);
    EXPECT_EQ(take(), Calls{});
}

// The timer is armed for the logic's own time plus the delay, the date the logic reads back as
// clientUpdateTimerFireTime on its next event; here the logic's time runs 4 s behind the run loop's
// (as when the cycle began before a long synchronous call), so a 6 s delay comes due 2 s from now.
TEST_F(WifiLocationProviderHooksTest, TheRefreshTimerFiresAtTheDateTheLogicWasGiven) {
    addClient(kNotificationLocation);
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    double armed = 0, logicNow = 0;
    onSilo([&] {
        fExternal->timeOffset = -4;
        fProvider->onClientNotification(4, 1); // location services on
        fProvider->onWifiNotification(0, QJWifiService_Type::kNotificationScanError, {});
        armed = fProvider->timerFireTime();
        logicNow = fProvider->state().currentTime;
    });
    ASSERT_TRUE(log.contains("WifiTimer, set, scanerror, 6"));
    EXPECT_DOUBLE_EQ(armed, logicNow + 6);
    EXPECT_FALSE(log.contains("@WifiLogic, entry, timer"));
    clock.advance(2.5);
    pvtest::drain();
    EXPECT_TRUE(log.contains("@WifiLogic, entry, timer"));
}

// A provider destroyed without a shutdown shuts down first, so that no link of its dependency object
// outlives the provider it calls.
TEST_F(WifiLocationProviderHooksTest, ADestroyedProviderShutsDownFirst) {
    std::shared_ptr<RecordingExternal> external;
    onSilo([&] {
        external = fExternal;
        fProvider.reset();
    });
    EXPECT_EQ(external->shutdowns, 1);
    onSilo([&] { make(); });
}

} // namespace qj_wifi_location_provider_hooks_tests

namespace qj_wifi_location_provider_hooks_tests {

// The emergency controller's state and the radio's kept power come from two silos: an emergency that
// reaches the logic first still finds the radio off (asked of the Wi-Fi service) and turns it on, while
// without an answer the logic keeps its default and asks nothing; once the power has come it is not asked.
TEST_F(WifiLocationProviderHooksTest, AnEmergencyBeforeTheRadiosPowerAsksItAndTurnsAnOffRadioOn) {
    struct Case {
        std::optional<bool> radio;
        Calls expected;
    };
    for (const Case& c : {Case{false, {"autojoin-off", "power-on"}}, Case{true, {}}, Case{std::nullopt, {}}}) {
        onSilo([&] {
            fProvider->shutdown();
            make();
            fExternal->radioPowered = c.radio;
        });
        take();
        onSilo([&] { fProvider->handleEmergencyStateChange(1); });
        EXPECT_EQ(take(), c.expected) << (c.radio ? int(*c.radio) : -1);
        onSilo([&] { fProvider->handleEmergencyStateChange(0); });
        take();
    }
    onSilo([&] {
        fProvider->shutdown();
        make();
        fExternal->radioPowered = false;
        QJWifiService_Type::NotificationData power;
        power.power = true;
        fProvider->onWifiNotification(0, QJWifiService_Type::kNotificationPower, power);
        fProvider->handleEmergencyStateChange(1);
    });
    EXPECT_EQ(take(), Calls{});
    int queries = -1;
    onSilo([&] { queries = fExternal->powerQueries; });
    EXPECT_EQ(queries, 0);
}

} // namespace qj_wifi_location_provider_hooks_tests
