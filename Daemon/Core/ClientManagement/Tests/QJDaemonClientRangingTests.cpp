// Peer ranging and micro-location run by the session: entitlement and per-peer checks, the request
// handed to a peer-ranging service double, results and errors back to the client, and micro-location
// measurements gated by the micro-location bit, with a notifier double.
#include "Daemon/Core/ClientManagement/QJClientKey.h"
#include "Daemon/Core/ClientManagement/Tests/QJServiceDoubles.h"
#include "Daemon/Core/ClientManagement/Tests/QJSessionFeatureTestSupport.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationNotifier_Type.h"
#include "Daemon/Shared/Bluetooth/QJPeerRangingNotifierProtocol.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <algorithm>
#include <mutex>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_daemon_client_ranging_tests {

namespace {

constexpr const char* kService = "com.veltrix.test.ranging";
constexpr const char* kPeerRanging = "kQJConnectionMessagePeerRanging";
constexpr const char* kPeersKey = "kQJConnectionMessageRangingPeersKey";

using qjtest::NotifierDouble;
using qjtest::PublishingNotifier;

using RangingNotifier =
    PublishingNotifier<QJPeerRangingNotifier_Type::Notification, QJPeerRangingNotifier_Type::NotificationData>;
using MicroNotifier = PublishingNotifier<QJMicroLocationNotifier_Type::Notification,
                                         QJMicroLocationNotifier_Type::NotificationData,
                                         QJMicroLocationNotifier_Type::RegistrationInfo>;

std::mutex gMutex;
std::vector<std::pair<bool, QJPeerRangeRequest>> gRequests; // (started, request)

class PeerRangingDouble
    : public NotifierDouble<RangingNotifier, QJPeerRangingNotifierProtocol, PeerRangingDouble> {
public:
    void newRequest(QJPeerRangeRequest request) override {
        std::lock_guard<std::mutex> lock(gMutex);
        gRequests.emplace_back(true, std::move(request));
    }
    void cancelRequest(QJPeerRangeRequest request) override {
        std::lock_guard<std::mutex> lock(gMutex);
        gRequests.emplace_back(false, std::move(request));
    }
};
class MicroLocationDouble
    : public NotifierDouble<MicroNotifier, QJNotifierServiceProtocol, MicroLocationDouble> {};

// A key of a key's length, its bytes 1, 2, 3, ...
std::vector<uint8_t> aKey() {
    std::vector<uint8_t> key(kQJMaxNumberOfBytesInSecureKey);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = uint8_t(i + 1);
    return key;
}

PVDictionaryRef peer(uint64_t address, std::vector<uint8_t> key = aKey()) {
    return PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create("_QJRangingPeer")},
                                 {"macAddress", PVNumber::createUInt64(address)},
                                 {"secureRangingKeyID", PVData::create(std::move(key))}});
}

PVArrayRef unarchivedArray(const QJConnectionMessageRef& message, const char* key) {
    auto payload = qjtest::payloadOf(message);
    auto data = payload ? payload->valueForKeyAs<PVData>(key) : nullptr;
    if (!data)
        return nullptr;
    return PVCast<PVArray>(PVKeyedArchiveCopyRootObject(
        data, {"PVArray", "PVDictionary", "PVString", "PVNumber", "PVData", "PVDate", "_QJRangingPeer",
               "_QJRangingPeerDistance", "PVError"}));
}

uint64_t addressOf(const PVTypeRef& value) {
    auto dictionary = PVCast<PVDictionary>(value);
    auto number = dictionary ? dictionary->valueForKeyAs<PVNumber>("macAddress") : nullptr;
    uint64_t address = 0;
    if (number)
        number->getUInt64(address);
    return address;
}

int64_t codeOf(const PVTypeRef& value) {
    auto dictionary = PVCast<PVDictionary>(value);
    auto number = dictionary ? dictionary->valueForKeyAs<PVNumber>("code") : nullptr;
    int64_t code = -1;
    if (number)
        number->getSInt64(code);
    return code;
}

QJPeerRangingResult result(uint64_t address, double distance) {
    QJPeerRangingResult r;
    r.peer.macAddress = address;
    r.date = 800000000;
    r.distance = distance;
    r.accuracy = 0.5;
    return r;
}

class SessionRanging : public qjtest::SessionFeatureTest {
protected:
    const char* serviceName() const override { return kService; }
    static void SetUpTestSuite() {
        QJRegisterServiceClass<PeerRangingDouble>("QJPeerRangingNotifierAdapter");
        QJRegisterServiceClass<MicroLocationDouble>("QJMicroLocationNotifierAdapter");
    }
    void SetUp() override {
        std::lock_guard<std::mutex> lock(gMutex);
        gRequests.clear();
        SessionFeatureTest::SetUp();
    }
    void TearDown() override {
        SessionFeatureTest::TearDown();
        QJPlatformInfo::resetCachesForTesting();
    }
    void requestRanging(bool subscribe, std::vector<PVTypeRef> peers) {
        subscribe_(subscribe, PVArray::create(std::move(peers)));
    }
    void subscribe_(bool subscribe, PVTypeRef peers) {
        this->subscribe(kPeerRanging, subscribe,
                        {{kPeersKey, peers},
                         {"kQJConnectionMessageRangingPeerInitiatorKey", PVBoolean::create(true)},
                         {"kQJConnectionMessageRangingPeerTimeoutKey", PVNumber::createDouble(2.5)}});
    }
};

} // namespace

TEST_F(SessionRanging, AnEntitledRequestStartsRangingToItsPeers) {
    connect({"com.veltrix.vantaged.peer_ranging"});
    requestRanging(true, {peer(0xA1B2C3D4E5F6), peer(0x112233445566)});
    {
        std::lock_guard<std::mutex> lock(gMutex);
        ASSERT_EQ(gRequests.size(), 1u);
        EXPECT_TRUE(gRequests[0].first);
        const QJPeerRangeRequest& request = gRequests[0].second;
        EXPECT_TRUE(request.initiator);
        EXPECT_EQ(request.timeout, 2.5);
        ASSERT_EQ(request.peers.size(), 2u);
        EXPECT_EQ(request.peers[0].macAddress(), 0xA1B2C3D4E5F6u);
        EXPECT_EQ(request.peers[1].type(), 4) << "the session's burst size";
        PVDataRef key = request.peers[0].getSecureRangingKeyID();
        ASSERT_TRUE(key);
        EXPECT_EQ(std::vector<uint8_t>(key->bytes(), key->bytes() + key->length()), aKey());
    }
    auto processed = receivedNamed("kQJConnectionMessagePeerRangingRequestProcessed");
    ASSERT_EQ(processed.size(), 1u);
    auto peers = unarchivedArray(processed[0], kPeersKey);
    ASSERT_NE(peers, nullptr);
    ASSERT_EQ(peers->count(), 2u);
    EXPECT_EQ(addressOf(peers->valueAt(1)), 0x112233445566u);
    EXPECT_FALSE(log.contains("A1B2C3D4E5F6")) << "hardware addresses are private";
    onSession([](QJDaemonClient& s) { EXPECT_TRUE(s.isSubscribed(kPeerRanging)); });

    // Results and errors from the service: three distances in one message, one error with its peer.
    QJPeerRangingNotifier_Type::NotificationData data;
    data.results = {result(1, 1.5), result(2, 2.5), result(3, 3.5)};
    QJPeerRangingError error;
    error.peer.macAddress = 4;
    error.domain = "kQJErrorDomain";
    error.code = 5;
    data.errors = {error};
    pvtest::LogCapture debugLog({}, kPVLogTypeDebug);
    PeerRangingDouble::onNotifier(
        [&](RangingNotifier& n) { n.publish(QJPeerRangingNotifier_Type::kNotificationPeerRanging, data); });
    EXPECT_TRUE(
        debugLog.contains("\"QJDaemonClient::onPeerRangeNotification\", \"event\":\"activity\", \"this\""));
    auto ranges = receivedNamed(kPeerRanging);
    ASSERT_EQ(ranges.size(), 1u);
    auto distances = unarchivedArray(ranges[0], kPeersKey);
    ASSERT_NE(distances, nullptr);
    ASSERT_EQ(distances->count(), 3u);
    auto third = PVCast<PVDictionary>(distances->valueAt(2));
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(PVKeyedArchiveClassName(third), "_QJRangingPeerDistance");
    EXPECT_EQ(addressOf(third->valueForKey("peer")), 3u);
    auto errors = receivedNamed("kQJConnectionMessagePeerRangingError");
    ASSERT_EQ(errors.size(), 1u);
    auto errorList = unarchivedArray(errors[0], "kQJConnectionMessageErrorsKey");
    auto errorPeers = unarchivedArray(errors[0], kPeersKey);
    ASSERT_TRUE(errorList && errorPeers);
    ASSERT_EQ(errorList->count(), 1u);
    EXPECT_EQ(codeOf(errorList->valueAt(0)), 5);
    EXPECT_EQ(addressOf(errorPeers->valueAt(0)), 4u);

    // Errors only: no ranging message.
    data.results.clear();
    PeerRangingDouble::onNotifier(
        [&](RangingNotifier& n) { n.publish(QJPeerRangingNotifier_Type::kNotificationPeerRanging, data); });
    EXPECT_EQ(receivedNamed(kPeerRanging).size(), 1u);
    EXPECT_EQ(receivedNamed("kQJConnectionMessagePeerRangingError").size(), 2u);
}

TEST_F(SessionRanging, AnUnentitledRequestGetsCodeOneForEachPeer) {
    connect({});
    requestRanging(true, {peer(10), peer(11)});
    auto errors = receivedNamed("kQJConnectionMessagePeerRangingError");
    ASSERT_EQ(errors.size(), 1u);
    auto errorList = unarchivedArray(errors[0], "kQJConnectionMessageErrorsKey");
    auto peers = unarchivedArray(errors[0], kPeersKey);
    ASSERT_TRUE(errorList && peers);
    ASSERT_EQ(errorList->count(), 2u);
    EXPECT_EQ(codeOf(errorList->valueAt(0)), 1);
    EXPECT_EQ(codeOf(errorList->valueAt(1)), 1);
    EXPECT_EQ(addressOf(peers->valueAt(1)), 11u);
    EXPECT_TRUE(receivedNamed("kQJConnectionMessagePeerRangingRequestProcessed").empty());
    onSession([](QJDaemonClient& s) { EXPECT_FALSE(s.isSubscribed(kPeerRanging)); });
    std::lock_guard<std::mutex> lock(gMutex);
    EXPECT_TRUE(gRequests.empty());
}

TEST_F(SessionRanging, EachMalformedPeerGetsItsErrorAndNothingElseHappens) {
    connect({"com.veltrix.vantaged.peer_ranging"});
    requestRanging(true, {peer(20), PVString::create("peer"),
                          PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create("_QJRangingPeer")},
                                                {"macAddress", PVString::create("20")}}),
                          PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create("_QJRangingPeer")},
                                                {"macAddress", PVNumber::createSInt32(-1)}}),
                          PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create("_QJRangingPeer")},
                                                {"macAddress", PVNumber::createSInt32(21)},
                                                {"secureRangingKeyID", PVString::create("key")}}),
                          // A key the Wi-Fi service could not hand on: anything but 64 bytes.
                          peer(22, {1, 2, 3}), peer(23, std::vector<uint8_t>(65, 7))});
    auto errors = receivedNamed("kQJConnectionMessagePeerRangingError");
    ASSERT_EQ(errors.size(), 1u);
    auto errorList = unarchivedArray(errors[0], "kQJConnectionMessageErrorsKey");
    auto peers = unarchivedArray(errors[0], kPeersKey);
    ASSERT_TRUE(errorList && peers);
    EXPECT_EQ(errorList->count(), 6u);
    EXPECT_EQ(peers->count(), 6u);
    EXPECT_EQ(addressOf(peers->valueAt(4)), 22u);
    EXPECT_TRUE(receivedNamed("kQJConnectionMessagePeerRangingRequestProcessed").empty());
    onSession([](QJDaemonClient& s) { EXPECT_FALSE(s.isSubscribed(kPeerRanging)); });
    // Peers that are no array at all: logged, nothing sent.
    subscribe_(true, PVString::create("peers"));
    EXPECT_EQ(receivedNamed("kQJConnectionMessagePeerRangingError").size(), 1u);
    std::lock_guard<std::mutex> lock(gMutex);
    EXPECT_TRUE(gRequests.empty());
}

TEST_F(SessionRanging, MicroLocationsNeedTheEntitlementTheBitAndPlatformSupport) {
    connect({"com.veltrix.vantaged.private_info"});
    setContext(1u << 8);
    subscribe("kQJConnectionMessageMicroLocation", true);
    std::string key;
    onSession([&](QJDaemonClient& s) {
        EXPECT_TRUE(s.isSubscribed("kQJConnectionMessageMicroLocation"));
        key = QJClientKey::keyString(s.getClientName());
    });
    MicroLocationDouble::onNotifier([&](MicroNotifier& n) {
        auto registrations = n.registrationsOf(QJMicroLocationNotifier_Type::kNotificationMicroLocation);
        ASSERT_EQ(registrations.size(), 1u);
        EXPECT_EQ(registrations[0].clientKey, key);
    });
    QJMicroLocationNotifier_Type::NotificationData data;
    data.measurement.timestamp = 800000000;
    boost::uuids::uuid kitchen{}, desk{};
    kitchen.data[0] = 0xAB;
    desk.data[15] = 0x01;
    data.measurement.resultsByDomain = {{"work", {{desk, 0.25}}}, {"home", {{kitchen, 0.75}, {desk, 0.5}}}};
    pvtest::LogCapture debugLog({}, kPVLogTypeDebug);
    MicroLocationDouble::onNotifier(
        [&](MicroNotifier& n) { n.publish(QJMicroLocationNotifier_Type::kNotificationMicroLocation, data); });
    EXPECT_TRUE(debugLog.contains(
        "\"QJDaemonClient::onMicroLocationNotification\", \"event\":\"activity\", \"this\""));
    auto sent = receivedNamed("kQJConnectionMessageMicroLocation");
    ASSERT_EQ(sent.size(), 1u);
    auto payload = qjtest::payloadOf(sent[0]);
    auto archived =
        payload ? payload->valueForKeyAs<PVData>("kQJConnectionMessageMicroLocationKey") : nullptr;
    ASSERT_NE(archived, nullptr);
    auto object = PVCast<PVDictionary>(PVKeyedArchiveCopyRootObject(
        archived, {"PVArray", "PVDictionary", "PVString", "PVNumber", "PVDate", "PVData",
                   kQJMicroLocationMeasurementClass, kQJMicroLocationResultClass, kQJMicroLocationClass}));
    ASSERT_NE(object, nullptr);
    auto date = object->valueForKeyAs<PVDate>("timestamp");
    ASSERT_NE(date, nullptr);
    EXPECT_EQ(date->absoluteTime(), 800000000);
    // Per domain the places in the record's order, each with its 16 bytes and its probability unchanged.
    auto byDomain = object->valueForKeyAs<PVDictionary>("resultsByDomain");
    ASSERT_NE(byDomain, nullptr);
    EXPECT_EQ(byDomain->entries().size(), 2u);
    ASSERT_NE(byDomain->valueForKeyAs<PVArray>("work"), nullptr);
    auto home = byDomain->valueForKeyAs<PVArray>("home");
    ASSERT_NE(home, nullptr);
    ASSERT_EQ(home->count(), 2u);
    const std::pair<boost::uuids::uuid, double> expected[] = {{kitchen, 0.75}, {desk, 0.5}};
    for (size_t i = 0; i < 2; ++i) {
        auto result = PVCast<PVDictionary>(home->valueAt(i));
        ASSERT_NE(result, nullptr);
        auto place = result->valueForKeyAs<PVDictionary>("microlocation");
        ASSERT_NE(place, nullptr);
        auto uuid = place->valueForKeyAs<PVData>("uuid");
        ASSERT_NE(uuid, nullptr);
        ASSERT_EQ(uuid->length(), 16u);
        EXPECT_TRUE(std::equal(uuid->bytes(), uuid->bytes() + 16, expected[i].first.data));
        auto probability = result->valueForKeyAs<PVNumber>("probability");
        ASSERT_NE(probability, nullptr);
        double p = 0;
        probability->getDouble(p);
        EXPECT_EQ(p, expected[i].second);
    }

    // Without the micro-location bit the measurement is dropped, not held back.
    setContext(0);
    MicroLocationDouble::onNotifier(
        [&](MicroNotifier& n) { n.publish(QJMicroLocationNotifier_Type::kNotificationMicroLocation, data); });
    EXPECT_EQ(receivedNamed("kQJConnectionMessageMicroLocation").size(), 1u);
    EXPECT_TRUE(log.contains("is not authorized to receive microlocations"));
    onSession([](QJDaemonClient& s) { EXPECT_EQ(s.pendingMessageCount(), 0u); });
}

TEST_F(SessionRanging, MicroLocationRequestsThatCannotBeServedChangeNothing) {
    connect({});
    subscribe("kQJConnectionMessageMicroLocation", true);
    onSession([](QJDaemonClient& s) { EXPECT_FALSE(s.isSubscribed("kQJConnectionMessageMicroLocation")); });
    EXPECT_TRUE(log.contains("does not have appropriate entitlement to access MicroLocation SPI"));

    // A device without Wi-Fi positioning has no micro-location.
    QJPlatformInfo::Hardware without = 0;
    for (QJPlatformInfo::Hardware h = 1; h < 256 && !without; ++h)
        if (QJPlatformInfo::providersForHardware(h) != 0 &&
            !(QJPlatformInfo::providersForHardware(h) & QJPlatformInfo::kProviderLocationWifi))
            without = h;
    if (!without)
        GTEST_SKIP() << "every known device has Wi-Fi positioning";
    QJPlatformInfo::resetCachesForTesting(without);
    client.reset();
    pvtest::drain();
    connect({"com.veltrix.vantaged.private_info"});
    subscribe("kQJConnectionMessageMicroLocation", true);
    onSession([](QJDaemonClient& s) { EXPECT_FALSE(s.isSubscribed("kQJConnectionMessageMicroLocation")); });
    EXPECT_TRUE(log.contains("MicroLocations are not available on this platform."));

    // The current micro-location, asked directly, is not available there either.
    const size_t before = log.count("MicroLocations are not available on this platform.");
    client->send("kQJConnectionMessageRequestMicroLocation");
    EXPECT_EQ(log.count("MicroLocations are not available on this platform."), before + 1);
}

TEST(RangingPeersReader, RandomPeersArraysAreSortedIntoGoodAndBadWithoutLoss) {
    std::mt19937 random(26);
    auto value = [&random](int depth, auto& self) -> PVTypeRef {
        switch (random() % (depth > 2 ? 4 : 6)) {
        case 0:
            return PVNumber::createSInt64(int64_t(random()) - int64_t(random()) * 65536);
        case 1:
            return PVString::create(std::string(random() % 8, 'x'));
        case 2:
            return PVData::create(std::vector<uint8_t>(
                random() % 2 ? kQJMaxNumberOfBytesInSecureKey : random() % 12, uint8_t(random())));
        case 3:
            return PVNumber::createDouble(double(random()) / 7.0);
        case 4: {
            PVDictionary::Map fields;
            if (random() % 4)
                fields.emplace(kPVKeyedArchiveClassKey,
                               PVString::create(random() % 3 ? "_QJRangingPeer" : "X"));
            if (random() % 4)
                fields.emplace("macAddress", self(depth + 1, self));
            if (random() % 2)
                fields.emplace("secureRangingKeyID", self(depth + 1, self));
            return PVDictionary::create(std::move(fields));
        }
        default: {
            std::vector<PVTypeRef> items;
            for (unsigned i = random() % 4; i > 0; --i)
                items.push_back(self(depth + 1, self));
            return PVArray::create(std::move(items));
        }
        }
    };
    for (int round = 0; round < 2000; ++round) {
        std::vector<PVTypeRef> items;
        for (unsigned i = random() % 6; i > 0; --i)
            items.push_back(value(0, value));
        auto peers = PVArray::create(std::move(items));
        std::vector<QJRangingPeerInternal> good;
        std::vector<PVTypeRef> bad;
        QJDaemonClient::readRangingPeers(*peers, 3, good, bad);
        ASSERT_EQ(good.size() + bad.size(), peers->count());
        for (const auto& p : good)
            EXPECT_EQ(p.type(), 3);
    }
}

}  // namespace qj_daemon_client_ranging_tests
