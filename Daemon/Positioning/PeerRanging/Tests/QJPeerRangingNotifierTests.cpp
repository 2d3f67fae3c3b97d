// The peer ranging service end to end: a client of the sessions' type reaches "QJPeerRangingNotifier"
// through the vendor, whose requests go to the Wi-Fi service on the simulated manager (pvsim::WiFi) and
// whose bursts come back as results and errors. The notifier is one per process, so one scenario runs
// through it, and the process's notifier is forgotten at its end.
#include "Daemon/Positioning/PeerRanging/QJPeerRangingNotifier.h"
#include "Daemon/Positioning/PeerRanging/QJPeerRangingNotifierAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/WifiService/QJWifiService.h"
#include "Daemon/Shared/WifiService/QJWifiServiceAdapter.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/WiFi/PVWiFiSim.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_peer_ranging_notifier_tests {

namespace {

using Type = QJPeerRangingNotifier_Type;

struct Heard {
    std::mutex mutex;
    std::vector<Type::NotificationData> items;
    std::vector<Type::NotificationData> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(items, {});
    }
};

void onHeard(int, const Type::Notification& n, const Type::NotificationData& data, void* context) {
    auto* heard = static_cast<Heard*>(context);
    std::lock_guard<std::mutex> lock(heard->mutex);
    if (n == Type::kNotificationPeerRanging)
        heard->items.push_back(data);
}

void useProviders(const pvtest::TemporaryRoot& root, int64_t providers) {
    PVDataRef data = PVPropertyListCreateData(
        PVDictionary::create(
            {{"Answers", PVDictionary::create({{"LocationProviders", PVNumber::createSInt64(providers)}})}}),
        kPVPropertyListXMLFormat_v1_0);
    root.writeFile("etc/vantaged/device.plist", std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
    PVDevice::reload();
    QJPlatformInfo::resetCachesForTesting();
}

PVDictionaryRef burst(const char* mac, int32_t status, int32_t rtt) {
    auto measurement = PVDictionary::create(
        {{"RANGING_RSSI", PVNumber::createSInt32(-40)}, {"RANGING_RTT", PVNumber::createSInt32(rtt)}});
    return PVDictionary::create({{"STATION_MAC", PVString::create(mac)},
                                 {"RANGING_STATUS", PVNumber::createSInt32(status)},
                                 {"RANGING_DISTANCE", PVNumber::createDouble(3.0)},
                                 {"RANGING_SD", PVNumber::createDouble(0.5)},
                                 {"RANGING_VALID_COUNT", PVNumber::createSInt32(2)},
                                 {"RANGING_RESULTS", PVArray::create({measurement, measurement})}});
}

QJPeerRangeRequest request(bool initiator, std::vector<uint64_t> macs) {
    QJPeerRangeRequest r;
    r.clientDisplayName = "com.example.unlock";
    r.initiator = initiator;
    r.timeout = 2.0;
    QJRangingPeerInternal::SecureKey key;
    key.fill(0x5A);
    for (uint64_t mac : macs)
        r.peers.emplace_back(mac, key, 8);
    return r;
}

std::vector<int64_t> rangeableCalls() {
    std::vector<int64_t> out;
    for (const auto& call : pvsim::WiFi::journalOf("WiFiDeviceClientSetRangeable"))
        out.push_back(call.value);
    return out;
}

constexpr uint64_t kMacA = 0xAABBCCDDEE01;
constexpr uint64_t kMacB = 0xAABBCCDDEE02;
constexpr uint64_t kMacC = 0xAABBCCDDEE03;

} // namespace

TEST(PeerRangingNotifierTest, SupportedWhereTheHardwareRangesPeers) {
    pvtest::TemporaryRoot root;
    useProviders(root, QJPlatformInfo::kProviderLocationWifi);
    EXPECT_FALSE(QJPeerRangingNotifierAdapter::isSupported());
    useProviders(root, QJPlatformInfo::kProviderPeerRanging);
    EXPECT_TRUE(QJPeerRangingNotifierAdapter::isSupported());
    QJPlatformInfo::resetCachesForTesting();
}

TEST(PeerRangingNotifierTest, SessionRequestsReachTheWifiServiceAndResultsComeBack) {
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    useProviders(root, QJPlatformInfo::kProviderPeerRanging | QJPlatformInfo::kProviderLocationWifi);
    pvsim::WiFi::reset();
    pvsim::WiFi::setPowered(true);
    QJWifiService::resetProcessStateForTesting();
    QJCommonSetRunLoop(PVRunLoop::main());
    QJDaemonSettings::instance()->synchronize();
    QJWifiServiceAdapter::registerServiceClass();
    QJPeerRangingNotifierAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    auto universe = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("PeerRangingClientSilo"), vendor);
    pvtest::LogCapture log;

    Heard heard;
    auto client = Type::Client::create(&onHeard, &heard, universe);
    client->registerForNotification(Type::kNotificationPeerRanging);
    pvtest::drain();

    // Initiator: one peer ranges, one reports a failure status.
    PVArrayRef asked;
    pvsim::WiFi::setRangingResponder([&asked](const PVArrayRef& r, int& error) {
        asked = r;
        error = 0;
        return PVArray::create({burst("aa:bb:cc:dd:ee:01", 0, 200), burst("aa:bb:cc:dd:ee:02", 2, 200)});
    });
    client->requestRanging(request(true, {kMacA, kMacB}));
    pvtest::drain();
    ASSERT_TRUE(asked);
    ASSERT_EQ(asked->count(), 2u);
    EXPECT_EQ(PVCast<PVData>(PVCast<PVDictionary>(asked->valueAt(0))->valueForKey("RANGING_PMK"))->length(), 64u);
    auto heardNow = heard.take();
    ASSERT_EQ(heardNow.size(), 1u) << "one notification for the delivery";
    ASSERT_EQ(heardNow[0].results.size(), 1u);
    ASSERT_EQ(heardNow[0].errors.size(), 1u);
    EXPECT_EQ(heardNow[0].results[0].peer.macAddress, kMacA);
    EXPECT_EQ(heardNow[0].results[0].peer.secureRangingKeyID, std::vector<uint8_t>(64, 0x5A));
    EXPECT_TRUE(heardNow[0].results[0].shouldUnlock) << "3.0 m";
    EXPECT_EQ(heardNow[0].results[0].accuracy, 0.5);
    EXPECT_EQ(heardNow[0].errors[0].peer.macAddress, kMacB);
    EXPECT_EQ(heardNow[0].errors[0].code, 1);

    // The Wi-Fi manager refuses to start: every peer hears an error.
    pvsim::WiFi::setRangingStartError(5);
    client->requestRanging(request(true, {kMacA, kMacB, kMacC}));
    pvtest::drain();
    heardNow = heard.take();
    ASSERT_EQ(heardNow.size(), 1u);
    EXPECT_TRUE(heardNow[0].results.empty());
    ASSERT_EQ(heardNow[0].errors.size(), 3u);
    for (const QJPeerRangingError& e : heardNow[0].errors) {
        EXPECT_EQ(e.domain, kQJErrorDomainPrivate);
        EXPECT_EQ(e.code, 1);
    }
    pvsim::WiFi::setRangingStartError(0);

    // The Wi-Fi manager answers a started ranging with an error code and no bursts: every peer of the
    // request hears the error; with a burst it names only that burst's peer.
    const auto answerWithError = [](std::vector<PVTypeRef> bursts) {
        pvsim::WiFi::setRangingResponder([bursts](const PVArrayRef&, int& error) {
            error = 9;
            return PVArray::create(bursts);
        });
    };
    answerWithError({});
    client->requestRanging(request(true, {kMacA, kMacB}));
    pvtest::drain();
    heardNow = heard.take();
    ASSERT_EQ(heardNow.size(), 1u);
    EXPECT_TRUE(heardNow[0].results.empty());
    ASSERT_EQ(heardNow[0].errors.size(), 2u);
    EXPECT_EQ(heardNow[0].errors[0].peer.macAddress, kMacA);
    EXPECT_EQ(heardNow[0].errors[1].peer.macAddress, kMacB);
    EXPECT_EQ(heardNow[0].errors[1].code, 1);
    EXPECT_EQ(heardNow[0].errors[1].domain, kQJErrorDomainPrivate);
    answerWithError({burst("aa:bb:cc:dd:ee:02", 0, 200)});
    client->requestRanging(request(true, {kMacA, kMacB}));
    pvtest::drain();
    heardNow = heard.take();
    ASSERT_EQ(heardNow.size(), 1u);
    EXPECT_TRUE(heardNow[0].results.empty());
    ASSERT_EQ(heardNow[0].errors.size(), 1u);
    EXPECT_EQ(heardNow[0].errors[0].peer.macAddress, kMacB);
    EXPECT_EQ(heardNow[0].errors[0].peer.secureRangingKeyID, std::vector<uint8_t>(64, 0x5A));
    pvsim::WiFi::setRangingResponder(nullptr);

    // Peers in range answer a start by address and key: the one holding the request's key ranges at
    // 2 m (133 x 0.1 ns), the one holding another key stays silent.
    pvsim::WiFi::setRangingPeers(
        {{{"aa:bb:cc:dd:ee:01", 0, 2.0, 0.4, 0, 0, {{-40, 133}, {-41, 133}}}, std::vector<uint8_t>(64, 0x5A)},
         {{"aa:bb:cc:dd:ee:02", 0, 2.0, 0.4, 0, 0, {{-40, 133}}}, std::vector<uint8_t>(64, 0x11)}});
    client->requestRanging(request(true, {kMacA, kMacB}));
    pvtest::drain();
    EXPECT_EQ(pvsim::WiFi::lastRangingTimeout(), 2.0);
    heardNow = heard.take();
    ASSERT_EQ(heardNow.size(), 1u);
    ASSERT_EQ(heardNow[0].results.size(), 1u);
    EXPECT_TRUE(heardNow[0].errors.empty());
    EXPECT_EQ(heardNow[0].results[0].peer.macAddress, kMacA);
    EXPECT_TRUE(heardNow[0].results[0].shouldUnlock);
    EXPECT_EQ(heardNow[0].results[0].accuracy, 0.4);
    pvsim::WiFi::setRangingResponder(nullptr);

    // As target the radio holds the peers' addresses and keys while the request lasts.
    client->requestRanging(request(false, {kMacA}));
    pvtest::drain();
    EXPECT_TRUE(pvsim::WiFi::rangeable());
    ASSERT_EQ(pvsim::WiFi::rangeablePeers().size(), 1u);
    EXPECT_EQ(pvsim::WiFi::rangeablePeers()[0].mac, "aa:bb:cc:dd:ee:01");
    EXPECT_EQ(pvsim::WiFi::rangeablePeers()[0].key, std::vector<uint8_t>(64, 0x5A));
    client->cancelRanging(request(false, {kMacA}));
    pvtest::drain();
    EXPECT_FALSE(pvsim::WiFi::rangeable());

    // Target: rangeable for the peers; a new target request withdraws the earlier one first; cancel ends it.
    pvsim::WiFi::clearJournal();
    client->requestRanging(request(false, {kMacA}));
    client->requestRanging(request(false, {kMacB}));
    client->cancelRanging(request(false, {kMacB}));
    pvtest::drain();
    EXPECT_EQ(rangeableCalls(), (std::vector<int64_t>{1, 0, 1, 0}));
    EXPECT_FALSE(pvsim::WiFi::rangeable());
    EXPECT_TRUE(heard.take().empty());

    // A ranging report delivered with an error code fails the peers it names.
    pvsim::WiFi::setRangeableError(3);
    client->requestRanging(request(false, {kMacC}));
    pvtest::drain();
    heardNow = heard.take();
    ASSERT_EQ(heardNow.size(), 1u) << "the refused rangeable state";
    EXPECT_EQ(heardNow[0].errors.at(0).peer.macAddress, kMacC);
    pvsim::WiFi::setRangeableError(0);

    // Reports of bursts raised as target reach the client while it listens, and not after.
    pvsim::WiFi::raiseRangingReport(PVArray::create({burst("aa:bb:cc:dd:ee:03", 0, 900)}));
    pvtest::drain();
    heardNow = heard.take();
    ASSERT_EQ(heardNow.size(), 1u);
    EXPECT_FALSE(heardNow[0].results.at(0).shouldUnlock) << "13.5 m";
    EXPECT_FALSE(heardNow[0].results.at(0).initiator);
    // A second client shares the notifier's one listening to the Wi-Fi service: the first leaving does
    // not stop the reports the second hears; the last leaving does.
    Heard heardSecond;
    auto second = Type::Client::create(&onHeard, &heardSecond, universe);
    second->registerForNotification(Type::kNotificationPeerRanging);
    pvtest::drain();
    client->unregisterForNotification(Type::kNotificationPeerRanging);
    pvtest::drain();
    pvsim::WiFi::raiseRangingReport(PVArray::create({burst("aa:bb:cc:dd:ee:03", 0, 900)}));
    pvtest::drain();
    EXPECT_TRUE(heard.take().empty());
    EXPECT_EQ(heardSecond.take().size(), 1u) << "still listening for the remaining client";
    second->unregisterForNotification(Type::kNotificationPeerRanging);
    pvtest::drain();
    pvsim::WiFi::raiseRangingReport(PVArray::create({burst("aa:bb:cc:dd:ee:03", 0, 900)}));
    pvtest::drain();
    EXPECT_TRUE(heardSecond.take().empty());
    second.reset();
    client->registerForNotification(Type::kNotificationPeerRanging);
    pvtest::drain();
    client->unregisterForNotification(Type::kNotificationPeerRanging);
    pvtest::drain();
    pvsim::WiFi::raiseRangingReport(PVArray::create({burst("aa:bb:cc:dd:ee:03", 0, 900)}));
    pvtest::drain();
    EXPECT_TRUE(heard.take().empty());
    EXPECT_FALSE(log.contains("5a5a5a5a")) << "keys never reach the log";
    EXPECT_FALSE(log.contains("5A5A5A5A"));

    client.reset();
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    QJPeerRangingNotifierAdapter::forgetNotifierForTesting();
    QJWifiServiceAdapter::forgetWorkingObjectForTesting();
    pvtest::drain();
    pvsim::WiFi::reset();
    QJPlatformInfo::resetCachesForTesting();
}

}  // namespace qj_peer_ranging_notifier_tests
