/*
 * Exercises background scanning and peer ranging against the simulated platform in pvsim, along
 * with two clients built on the service. A test usually sets the simulated radio up, calls
 * start(), registers clients that write into a Heard, and then raises platform events or advances
 * the clock. Work is delivered asynchronously, so pvtest::drain() has to run between an action and
 * the checks on it. Results are read from three sides: what the clients heard, what the service
 * returns, and what the simulated manager was told. The helpers at the top read that last side.
 */
#include "Daemon/Shared/WifiService/QJWifiServiceClient.h"
#include "Daemon/Shared/WifiService/Tests/QJWifiServiceTestSupport.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Log/PVKernelTrace.h"

#include <functional>
#include <iterator>
#include <limits>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_wifi_service_background_tests {

using namespace wifitest;

namespace {

PVDictionaryRef state() {
    return pvsim::WiFi::backgroundScanCacheState();
}

// A missing state, a missing list and an empty list all give 0, so the tests can read 0 as "no
// channels asked for".
size_t stateChannels(const PVDictionaryRef& s) {
    auto list = s ? s->valueForKeyAs<PVArray>("SCAN_CHANNELS") : nullptr;
    return list ? list->count() : 0;
}

// Starts from -1 so that a profile that was never set differs from one set to 0, which is what the
// service sends when it turns the dynamic rate off.
int64_t dynamicRate() {
    auto profile = pvsim::WiFi::deviceProperty("IO80211InterfaceBGDynamicProfileParams");
    int64_t rate = -1;
    if (profile)
        profile->valueForKeyAs<PVNumber>("IO80211InterfaceBGScanDynamicProfileScanFreq")->getSInt64(rate);
    return rate;
}

// Counts messages in the journal, not the current state. A test that cares about one step takes
// the count before it and compares afterwards.
size_t stateMessages() {
    return pvsim::WiFi::journalOf("WiFiManagerClientSetBackgroundScanCacheState").size();
}

// A background-scan-cache record: "AGE" in seconds, as the cache reports it.
WiFiNetworkRef cacheRecord(const std::string& mac, int channel, double age) {
    PVDictionary::Map entries;
    // An empty address leaves the key out altogether, which gives the batches below a record
    // without a BSSID.
    if (!mac.empty())
        entries["BSSID"] = PVString::create(mac);
    entries["CHANNEL"] = PVNumber::createSInt32(channel);
    entries["AGE"] = PVNumber::createDouble(age);
    entries["RSSI"] = PVNumber::createSInt32(-60);
    return std::make_shared<WiFiNetwork>(PVDictionary::create(std::move(entries)), false);
}

// Keeps the order in which the networks were programmed, which several tests check by index. With
// no list set the result is empty; a programmed network must carry a text BSSID, since the cast is
// used unchecked.
std::vector<std::string> programmedAddresses() {
    std::vector<std::string> out;
    if (auto networks = pvsim::WiFi::backgroundScanNetworks()) {
        for (const auto& n : *networks)
            out.push_back(PVCast<PVString>(WiFiNetworkGetProperty(n, "BSSID"))->str());
    }
    return out;
}

// Everything but the address and channel stays at the uninitialized values, so the SSID is empty
// and the age is -1.
Type::AccessPoint point(const char* mac, int channel) {
    Type::AccessPoint a = Type::AccessPoint::Uninitialized;
    a.fMac = QJMacAddress::parse(mac);
    a.fChannel = channel;
    return a;
}

} // namespace

// Three clients ask for 600, 900 and 3600 and leave in that order. The smallest number is the
// fastest rate and wins; each departure shows which request takes over, down to the cache being
// switched off.
TEST_F(WifiServiceTest, TheScanCacheFollowsTheClientsRates) {
    pvsim::WiFi::setPowered(true);
    start();
    Heard a, b, c;
    auto& fast = client(a);
    auto& slower = client(b);
    auto& standard = client(c);

    // The three values are rate, active and rollover, in the order of RegInfo.
    fast.registerWithInfo(Type::kNotificationScanCache, {600, false, false});
    pvtest::drain();
    ASSERT_TRUE(state());
    EXPECT_TRUE(PVCast<PVBoolean>(state()->valueForKey("BGSCAN_CACHE"))->value());
    EXPECT_EQ(stateChannels(state()), 13u) << "UpdateDyn: channels 1 to 13";
    EXPECT_EQ(dynamicRate(), 600);

    // Taken after the first client has settled, so the next check sees only what the two slower
    // registrations cause.
    const size_t messages = stateMessages();
    slower.registerWithInfo(Type::kNotificationScanCache, {900, false, false});
    standard.registerForNotification(Type::kNotificationScanCache); // default: 3600
    pvtest::drain();
    EXPECT_EQ(stateMessages(), messages) << "KeepDyn: the fastest rate stays";

    fast.unregisterForNotification(Type::kNotificationScanCache);
    pvtest::drain();
    // Exactly one more message: losing the fastest client must lead to a single update, not one
    // for each client that remains.
    ASSERT_EQ(stateMessages(), messages + 1);
    EXPECT_EQ(stateChannels(state()), 13u) << "the 900 client now sets the rate";
    EXPECT_EQ(dynamicRate(), 900);

    slower.unregisterForNotification(Type::kNotificationScanCache);
    pvtest::drain();
    EXPECT_EQ(stateChannels(state()), 0u) << "DynOff: only a standard client is left";
    // 0 and not -1, because the profile is overwritten with a zero rate and stays present. The
    // cache itself is still on for the standard client.
    EXPECT_EQ(dynamicRate(), 0);

    standard.unregisterForNotification(Type::kNotificationScanCache);
    pvtest::drain();
    EXPECT_FALSE(PVCast<PVBoolean>(state()->valueForKey("BGSCAN_CACHE"))->value())
        << "the last client turns it off";
}

// Two bad records of ten are dropped and the other eight published, while three bad of ten make
// the service throw the whole batch away.
TEST_F(WifiServiceTest, ScanCacheBatchesAreValidatedAndPublished) {
    pvsim::WiFi::setPowered(true);
    start();
    Heard heard;
    client(heard).registerForNotification(Type::kNotificationScanCache);
    pvtest::drain();
    // Builds ten records of which the first bad ones are broken, each kind just past a limit:
    // index 0 has channel 257, index 1 an age of 86401, index 2 no address. lastAge sets the age
    // of the tenth record alone.
    auto batch = [](int bad, double lastAge) {
        auto list = std::make_shared<WiFiNetworkList>();
        for (int i = 0; i < 10; ++i) {
            std::string mac = "0:0:0:0:1:" + std::to_string(i + 1);
            if (i < bad)
                list->push_back(i % 3 == 0   ? cacheRecord(mac, 257, 1)
                                : i % 3 == 1 ? cacheRecord(mac, 6, 86401)
                                             : cacheRecord("", 6, 1));
            else
                list->push_back(cacheRecord(mac, 6, i == 9 ? lastAge : 1));
        }
        return list;
    };
    pvsim::WiFi::raiseBackgroundScanCache(batch(2, 1));
    pvtest::drain();
    EXPECT_EQ(heard.of(Type::kNotificationScanCache).size(), 1u);
    EXPECT_EQ(fService->syncgetBackgroundScanCacheResult().accessPoints.size(), 8u);

    // Makes the second batch's last sighting a second newer than the first's, so its rejection
    // can't be put down to the rule for repeated batches that ARepeatedScanCacheBatchIsIgnored
    // covers.
    clock.advance(1);
    pvsim::WiFi::raiseBackgroundScanCache(batch(3, 1));
    pvtest::drain();
    EXPECT_EQ(heard.of(Type::kNotificationScanCache).size(), 1u) << "three bad of ten: discarded";
    // The eight access points of the earlier batch are gone too: a discarded batch empties the
    // stored result and doesn't leave the old one standing.
    EXPECT_TRUE(fService->syncgetBackgroundScanCacheResult().accessPoints.empty());
}

// Walks one service through real networks, a manager restart, direct setting, clearing, and
// finally the dummy networks. The steps build on each other, so their order matters: the dummies
// appear only because the real networks were cleared before.
TEST_F(WifiServiceTest, EntryExitAndDummyNetworksStayProgrammedAcrossARestart) {
    pvsim::WiFi::setPowered(true);
    start();
    // Two entry and three exit networks. The last has channel -1 so that the check on index 4 can
    // see how a missing channel is passed on.
    fService->programEntryScanNetworksAndExitScanNetworks(
        {point("0:0:0:0:2:1", 1), point("0:0:0:0:2:2", 6)},
        {point("0:0:0:0:3:1", 11), point("0:0:0:0:3:2", 36), point("0:0:0:0:3:3", -1)});
    pvtest::drain();
    auto programmed = programmedAddresses();
    ASSERT_EQ(programmed.size(), 5u);
    EXPECT_EQ(programmed[0], "0:0:0:0:2:1") << "entry networks first";
    EXPECT_EQ(programmed[2], "0:0:0:0:3:1");
    int32_t count = 0;
    withService([&](QJWifiService& s) { count = s.programmedNetworkCount(); });
    EXPECT_EQ(count, 5);
    // Index 4 is the third exit network: entries fill 0 and 1, exits 2 to 4.
    auto exit3 = (*pvsim::WiFi::backgroundScanNetworks())[4];
    EXPECT_EQ(WiFiNetworkGetProperty(exit3, "CHANNEL"), nullptr) << "no channel for a channel below 0";
    EXPECT_TRUE(PVCast<PVBoolean>(WiFiNetworkGetProperty(exit3, "EXIT_NETWORK"))->value());

    // The restart must lead to one further call that sets the networks; comparing the addresses
    // alone would not show a repeated call.
    const size_t sets = pvsim::WiFi::journalOf("WiFiManagerClientSetBackgroundScanNetworks").size();
    pvsim::WiFi::restartManager();
    pvtest::drain();
    EXPECT_EQ(pvsim::WiFi::journalOf("WiFiManagerClientSetBackgroundScanNetworks").size(), sets + 1);
    EXPECT_EQ(programmedAddresses(), programmed) << "programmed again on the new manager";

    // Setting the lists directly keeps the count; clearing with reset empties it.
    fService->setEntryScanNetworksAndExitScanNetworks({point("0:0:0:0:2:9", 1)}, {});
    pvtest::drain();
    EXPECT_EQ(programmedAddresses(), (std::vector<std::string>{"0:0:0:0:2:9"}));
    // Passing true resets the count as well as the lists, which the check for 0 below relies on.
    fService->clearExitAndEntryScanNetworks(true);
    pvtest::drain();
    withService([&](QJWifiService& s) { count = s.programmedNetworkCount(); });
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(programmedAddresses().empty());

    // An active scan-cache client with no real networks programs the three dummy networks.
    Heard heard;
    auto& active = client(heard);
    // Needed for the later step, where a background scan reports a dummy address and this client
    // is expected to hear the entry.
    active.registerForNotification(Type::kNotificationBackgroundEntry);
    // The rate is the standard 3600; it is the active flag that brings the dummy networks in.
    active.registerWithInfo(Type::kNotificationScanCache, {3600, true, false});
    pvtest::drain();
    auto dummies = programmedAddresses();
    EXPECT_EQ(dummies,
              (std::vector<std::string>{"2:5a:91:4f:51:1d", "2:5a:91:4d:cd:6f", "2:5a:91:4f:51:1c"}));
    // A background scan that reports a dummy address finds it replaced, and the networks programmed again.
    pvsim::WiFi::raiseBackgroundScan(pvsim::WiFi::makeNetworks({ap("2:5a:91:4f:51:1d", "", -60, 1)}));
    pvtest::drain();
    EXPECT_EQ(heard.of(Type::kNotificationBackgroundEntry).size(), 1u);
    dummies = programmedAddresses();
    ASSERT_EQ(dummies.size(), 3u);
    // rfind with position 0 tests for a prefix only. The rest of the new address isn't fixed by
    // the test, hence the message printing it.
    EXPECT_EQ(dummies[0].rfind("12:34:", 0), 0u) << dummies[0];
    pvsim::WiFi::restartManager();
    pvtest::drain();
    // The new manager must get the replaced address, not the three the service began with.
    EXPECT_EQ(programmedAddresses(), dummies);
}

// Follows ranging through an accepted request, a refused one, permission to be ranged, a report
// nobody requested, and a completion with an error. The count of heard notifications runs through
// the whole test, so a step that publishes shifts the indexes of the later ones.
TEST_F(WifiServiceTest, RangingResultsAndErrorsArePublished) {
    pvsim::WiFi::setPowered(true);
    start();
    Heard heard;
    client(heard).registerForNotification(Type::kNotificationPeerRanging);
    pvtest::drain();
    // Filled by the responder through a reference, so it can be inspected once the request has
    // run.
    PVArrayRef request;
    pvsim::WiFi::setRangingResponder([&request](const PVArrayRef& r, int& error) {
        request = r;
        error = 0;
        // One measurement matches the valid count of 1 below; a differing count would get the peer
        // dropped. Features of 2 lead to the target type 1 checked later.
        auto measurement = PVDictionary::create(
            {{"RANGING_RSSI", PVNumber::createSInt32(-40)}, {"RANGING_RTT", PVNumber::createSInt32(1200)}});
        return PVArray::create({PVDictionary::create({{"STATION_MAC", PVString::create("aa:bb:cc:dd:ee:01")},
                                                      {"RANGING_STATUS", PVNumber::createSInt32(0)},
                                                      {"RANGING_DISTANCE", PVNumber::createDouble(3.5)},
                                                      {"RANGING_FEATURES", PVNumber::createSInt32(2)},
                                                      {"RANGING_VALID_COUNT", PVNumber::createSInt32(1)},
                                                      {"RANGING_RESULTS", PVArray::create({measurement})}})});
    });
    QJRangingPeerInternal::SecureKey key{};
    key[0] = 7;
    // The first peer has a key and the second has none, which decides whether RANGING_PMK appears.
    // The last number is how many measurements are asked for.
    QJRangingPeerList peers{{QJMacAddress::parse("aa:bb:cc:dd:ee:01").toUInt64(), key, 4},
                            {QJMacAddress::parse("aa:bb:cc:dd:ee:02").toUInt64(), std::nullopt, 2}};
    pvsim::KernelTrace::clear();
    EXPECT_FALSE(fService->syncgetStartRangingWithPeersAndTimeout(peers, 2.0)) << "false: accepted";
    pvtest::drain();
    ASSERT_TRUE(request);
    ASSERT_EQ(request->count(), 2u);
    auto first = PVCast<PVDictionary>(request->valueAt(0));
    // The request carries the address as six raw bytes, whereas the simulated answer above names
    // the peer by text.
    EXPECT_EQ(PVCast<PVData>(first->valueForKey("STATION_MAC"))->length(), 6u);
    EXPECT_EQ(PVCast<PVData>(first->valueForKey("STATION_MAC"))->bytes()[0], 0xaa);
    EXPECT_EQ(PVCast<PVData>(first->valueForKey("RANGING_PMK"))->length(), 64u);
    EXPECT_FALSE(PVCast<PVDictionary>(request->valueAt(1))->containsKey("RANGING_PMK"));
    ASSERT_EQ(heard.of(Type::kNotificationPeerRanging).size(), 1u);
    auto data = heard.of(Type::kNotificationPeerRanging)[0];
    EXPECT_FALSE(data.rangingError);
    ASSERT_EQ(data.rangeResults.size(), 1u);
    EXPECT_TRUE(data.rangeResults[0].isInitiator);
    EXPECT_EQ(data.rangeResults[0].targetType, 1u);
    EXPECT_EQ(data.rangeResults[0].measurements, (std::vector<QJWifiRangeResult::Measurement>{{-40, 1200}}));

    // Each request and its end are kernel trace points; a refusal ends it with the platform's error.
    auto codes = [] {
        // Keeps the code and first argument of the two ranging trace points, in the order they
        // were recorded, and passes over all other points. The tests clear the trace before each
        // step so that only that step is seen.
        std::vector<std::pair<uint32_t, uint64_t>> out;
        for (const auto& p : pvsim::KernelTrace::points())
            if (p.code == 0x2B9300B9 || p.code == 0x2B9300BA)
                out.emplace_back(p.code, p.arguments[0]);
        return out;
    };
    EXPECT_EQ(codes(), (std::vector<std::pair<uint32_t, uint64_t>>{{0x2B9300B9, 0}, {0x2B9300BA, 0}}));
    pvsim::KernelTrace::clear();
    // The chosen error comes back as the argument of the end point, while the caller only learns
    // true for refused.
    pvsim::WiFi::setRangingStartError(5);
    EXPECT_TRUE(fService->syncgetStartRangingWithPeersAndTimeout(peers, 2.0)) << "true: refused";
    EXPECT_EQ(codes(), (std::vector<std::pair<uint32_t, uint64_t>>{{0x2B9300B9, 0}, {0x2B9300BA, 5}}));
    // Letting peers range is traced the same way: its start, and its end only when refused.
    pvsim::KernelTrace::clear();
    pvsim::WiFi::setRangeableError(7);
    EXPECT_TRUE(fService->syncgetSetAllowBeingRangedEnable(peers, true)) << "true: refused";
    EXPECT_EQ(codes(), (std::vector<std::pair<uint32_t, uint64_t>>{{0x2B9300B9, 0}, {0x2B9300BA, 7}}));
    pvsim::KernelTrace::clear();
    pvsim::WiFi::setRangeableError(0);
    EXPECT_FALSE(fService->syncgetSetAllowBeingRangedEnable(peers, true));
    // No end point here: an accepted permission stays open, unlike an accepted ranging request,
    // which is closed by its answer.
    EXPECT_EQ(codes(), (std::vector<std::pair<uint32_t, uint64_t>>{{0x2B9300B9, 0}}));
    // An empty report raised by the platform is still published. It is the second notification
    // heard, which also shows that the refused start before it published none.
    pvsim::WiFi::raiseRangingReport(PVArray::create({}));
    pvtest::drain();
    ASSERT_EQ(heard.of(Type::kNotificationPeerRanging).size(), 2u) << "a refused start publishes nothing";
    EXPECT_TRUE(heard.of(Type::kNotificationPeerRanging)[1].rangeResults.empty());
    EXPECT_FALSE(heard.of(Type::kNotificationPeerRanging)[1].rangingError);

    // A completion with an error is still parsed and published, marked as an error.
    pvsim::WiFi::setRangingStartError(0);
    // Here the error arrives with the answer and not at the start. The peer has a status of 4, no
    // results and no features, and its valid count of 0 lets it be kept without measurements.
    pvsim::WiFi::setRangingResponder([](const PVArrayRef&, int& error) {
        error = 3;
        return PVArray::create({PVDictionary::create({{"STATION_MAC", PVString::create("aa:bb:cc:dd:ee:02")},
                                                      {"RANGING_STATUS", PVNumber::createSInt32(4)},
                                                      {"RANGING_DISTANCE", PVNumber::createDouble(7)},
                                                      {"RANGING_VALID_COUNT", PVNumber::createSInt32(0)}})});
    });
    // Still false, because the start itself was accepted; the failure shows only in rangingError
    // of the published data.
    EXPECT_FALSE(fService->syncgetStartRangingWithPeersAndTimeout(peers, 2.0));
    pvtest::drain();
    ASSERT_EQ(heard.of(Type::kNotificationPeerRanging).size(), 3u);
    auto failed = heard.of(Type::kNotificationPeerRanging)[2];
    EXPECT_TRUE(failed.rangingError);
    ASSERT_EQ(failed.rangeResults.size(), 1u);
    EXPECT_EQ(failed.rangeResults[0].status, 4);
    EXPECT_TRUE(failed.rangeResults[0].isInitiator);
    EXPECT_TRUE(failed.rangeResults[0].measurements.empty());
}

// Seven entries go in and three come out. One malformed peer must not cost the others, and within
// a peer one malformed measurement must not cost the rest.
TEST(QJWifiServiceRangingTests, MalformedPeersAreSkippedOthersKept) {
    auto n = [](double v) -> PVTypeRef { return PVNumber::createDouble(v); };
    auto i = [](int v) -> PVTypeRef { return PVNumber::createSInt32(v); };
    auto meas = [&](PVTypeRef rtt) {
        return PVDictionary::create({{"RANGING_RSSI", i(-50)}, {"RANGING_RTT", rtt}});
    };
    // A null results or features argument leaves the key out, which is a different case from
    // handing over an empty array.
    auto peer = [&](const char* mac, int count, PVTypeRef results, PVTypeRef features = nullptr) {
        PVDictionary::Map m{{"STATION_MAC", PVString::create(mac)},
                            {"RANGING_STATUS", i(0)},
                            {"RANGING_DISTANCE", n(1)},
                            {"RANGING_VALID_COUNT", i(count)}};
        if (results)
            m["RANGING_RESULTS"] = results;
        if (features)
            m["RANGING_FEATURES"] = features;
        return PVDictionary::create(std::move(m));
    };
    // Eight is the most a peer may have, so these two lists sit on either side of the limit.
    std::vector<PVTypeRef> eight(8, meas(i(100)));
    std::vector<PVTypeRef> nine(9, meas(i(100)));
    auto results = PVArray::create({
        PVString::create("not a dictionary"),
        peer("1:2:3:4:5:1", 8, PVArray::create(eight), i(3)), // kept: 8 measurements, target type 1
        peer("1:2:3:4:5:2", 9, PVArray::create(nine)),        // refused: 9 or more
        peer("1:2:3:4:5:3", 0, nullptr, i(1)),                // kept without measurements
        peer("1:2:3:4:5:4", 4, PVArray::create({meas(i(1)), meas(i(2)), meas(i(3))})), // length differs
        peer("1:2:3:4:5:5", 2,
             PVArray::create({meas(PVString::create("x")), meas(i(5))})), // one bad kept out
        peer("no address", 0, PVArray::create({})),                       // address does not parse: skipped
    });
    auto parsed = QJWifiService::parseRangeResults(results, false);
    // The peers ending in 1, 3 and 5 remain, in their original order. The text entry, the nine
    // measurements, the count of 4 against three results and the unreadable address are dropped.
    ASSERT_EQ(parsed.size(), 3u);
    EXPECT_EQ(parsed[0].measurements.size(), 8u);
    EXPECT_EQ(parsed[0].targetType, 1u);
    EXPECT_FALSE(parsed[0].isInitiator);
    EXPECT_TRUE(parsed[1].measurements.empty());
    // This peer has features of 1, which lacks the deciding bit.
    EXPECT_EQ(parsed[1].targetType, 0u);
    // Two results matched the count of 2, so the peer passed; the one with a text RTT was then
    // left out, and the survivor is the one with RTT 5.
    EXPECT_EQ(parsed[2].measurements.size(), 1u);
    EXPECT_EQ(parsed[2].measurements[0].rtt, 5);
    EXPECT_TRUE(QJWifiService::parseRangeResults(nullptr, true).empty());
}

// The features are a 16-bit mask whatever width of number the platform sends: the bit of value 2 alone
// decides the target type, and a number of any width is read, not taken for a missing one.
TEST(QJWifiServiceRangingTests, TheTargetTypeIsTheFeaturesBitOfValueTwo) {
    struct Case {
        const char* label;
        PVTypeRef features;
        uint32_t targetType;
    };
    // Only the bit of value 2 matters. -32766 is 0x8002 in 16 bits and has it; 0x10002 has it
    // beneath a bit that lies outside the mask; 1, 4 and 0x10004 don't. A string or a missing
    // value counts as no features.
    const Case cases[] = {
        {"16-bit 2", PVNumber::createSInt16(2), 1},
        {"16-bit 3", PVNumber::createSInt16(3), 1},
        {"16-bit 1", PVNumber::createSInt16(1), 0},
        {"16-bit 4", PVNumber::createSInt16(4), 0},
        {"16-bit with the top bit", PVNumber::createSInt16(-32766), 1},
        {"32-bit 0x8002", PVNumber::createSInt32(0x8002), 1},
        {"32-bit 0x10002", PVNumber::createSInt32(0x10002), 1},
        {"32-bit 0x10004", PVNumber::createSInt32(0x10004), 0},
        {"double 2", PVNumber::createDouble(2), 1},
        {"a string", PVString::create("2"), 0},
        {"missing", nullptr, 0},
    };
    for (const auto& c : cases) {
        PVDictionary::Map m{{"STATION_MAC", PVString::create("1:2:3:4:5:6")},
                            {"RANGING_STATUS", PVNumber::createSInt32(0)},
                            {"RANGING_DISTANCE", PVNumber::createDouble(2)},
                            {"RANGING_VALID_COUNT", PVNumber::createSInt32(0)},
                            {"RANGING_RESULTS", PVArray::create({})}};
        // For the "missing" case the key is left out entirely, not set to null.
        if (c.features)
            m["RANGING_FEATURES"] = c.features;
        auto parsed =
            QJWifiService::parseRangeResults(PVArray::create({PVDictionary::create(std::move(m))}), true);
        // The peer is kept in every case, even with a string for its features: bad features cost
        // it the target type, not its place.
        ASSERT_EQ(parsed.size(), 1u);
        EXPECT_EQ(parsed[0].targetType, c.targetType) << c.label;
    }
}

// The request carries each peer's six octets in transmission order; a peer number with bits above the 48
// of an address still gives that address's octets, not the top of a longer text.
TEST(QJWifiServiceRangingTests, TheRequestCarriesTheSixOctetsOfEachPeer) {
    struct Case {
        const char* label;
        uint64_t mac;
        std::vector<uint8_t> octets;
    };
    // The third number is 56 bits wide, and its leading 0x01 must vanish. The second makes sure
    // that leading zero octets are sent, not shortened.
    const Case cases[] = {
        {"an address", 0xaabbccddee01, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01}},
        {"leading zeros", 0x00000a0b0c0d, {0x00, 0x00, 0x0a, 0x0b, 0x0c, 0x0d}},
        {"bits above 48", 0x01aabbccddeeff, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
        {"all 64 bits", ~uint64_t(0), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        // The last argument, 3, is what must come back under RANGING_NUM_MEASUREMENTS; the absent
        // key must leave RANGING_PMK out.
        auto request = QJWifiService::createPVArrayOfPeers({QJRangingPeerInternal(c.mac, std::nullopt, 3)});
        ASSERT_EQ(request->count(), 1u) << c.label;
        auto peer = PVCast<PVDictionary>(request->valueAt(0));
        ASSERT_TRUE(peer) << c.label;
        auto mac = PVCast<PVData>(peer->valueForKey("STATION_MAC"));
        ASSERT_TRUE(mac) << c.label;
        // Comparing whole vectors checks the length as well as the order, so a seventh octet would
        // fail too.
        EXPECT_EQ(std::vector<uint8_t>(mac->bytes(), mac->bytes() + mac->length()), c.octets) << c.label;
        EXPECT_FALSE(peer->containsKey("RANGING_PMK")) << c.label;
        int32_t count = 0;
        auto measurements = peer->valueForKeyAs<PVNumber>("RANGING_NUM_MEASUREMENTS");
        ASSERT_TRUE(measurements && measurements->getSInt32(count)) << c.label;
        EXPECT_EQ(count, 3) << c.label;
    }
}

// ---- the facade and the transit scan-buffer client, on a silo of their own ----

TEST_F(WifiServiceTest, TheFacadeKeepsPowerAndAssociationAndPassesEverythingOn) {
    pvsim::WiFi::setPowered(true);
    start();
    // Declared before the facade, whose callback refers to it, so it also outlives the facade.
    std::vector<Type::Notification> received;
    std::unique_ptr<QJWifiServiceClient> facade;
    // The facade is built, used and destroyed on the universe's silo. Both states are checked in
    // the same block as the construction, before any notification can be delivered there.
    fUniverse->silo()->sync([&] {
        facade = std::make_unique<QJWifiServiceClient>(
            fUniverse, [&received](int, const Type::Notification& n, const Type::NotificationData&) {
                received.push_back(n);
            });
        EXPECT_FALSE(facade->isPowerOn()) << "nothing heard yet";
        EXPECT_FALSE(facade->isAssociated());
    });
    pvtest::drain();
    fUniverse->silo()->sync([&] {
        EXPECT_TRUE(facade->isPowerOn());
        EXPECT_FALSE(facade->isAssociated());
        // An owner may register for a scan, but power, link status and roam are the facade's own
        // registrations. Asking to add or remove them throws, since removing one would stop the
        // facade from following the state.
        facade->registerForNotification(Type::kNotificationScan);
        EXPECT_THROW(facade->registerForNotification(Type::kNotificationPower), std::logic_error);
        EXPECT_THROW(facade->registerForNotification(Type::kNotificationLinkStatus), std::logic_error);
        EXPECT_THROW(facade->unregisterForNotification(Type::kNotificationRoam), std::logic_error);
    });
    pvsim::WiFi::associate(ap("0:1a:2b:3c:4d:5e", "Home", -55, 6));
    pvsim::WiFi::injectScanUpdate({ap("0:0:0:0:0:1", "a", -50, 1)});
    pvtest::drain();
    fUniverse->silo()->sync([&] { EXPECT_TRUE(facade->isAssociated()); });
    // The service's own roam reaches the owner, who never registered for it.
    pvsim::WiFi::roam(ap("0:1a:2b:3c:4d:5f", "Home", -50, 11));
    // The roam has to be delivered before its arrival is looked for in received.
    pvtest::drain();
    fUniverse->silo()->sync([&] {
        EXPECT_NE(std::find(received.begin(), received.end(), Type::kNotificationRoam), received.end());
        EXPECT_TRUE(facade->isAssociated());
        // A roam without an access point, and a link on channel 0, leave it not associated.
        Type::NotificationData roam;
        // Called directly with default data, whose associatedState is empty, to stand for a roam
        // that names no access point.
        facade->onWifiNotification(0, Type::kNotificationRoam, roam);
        EXPECT_FALSE(facade->isAssociated());
        Type::NotificationData channel0;
        // An access point is present this time, but isAssociated also requires a channel above 0.
        channel0.associatedState = Type::AccessPoint::Uninitialized;
        channel0.associatedState->fChannel = 0;
        facade->onWifiNotification(0, Type::kNotificationLinkStatus, channel0);
        EXPECT_FALSE(facade->isAssociated());
    });
    EXPECT_NE(std::find(received.begin(), received.end(), Type::kNotificationPower), received.end());
    EXPECT_NE(std::find(received.begin(), received.end(), Type::kNotificationLinkStatus), received.end());
    EXPECT_NE(std::find(received.begin(), received.end(), Type::kNotificationScan), received.end());
    // Destroyed on the silo it was built on, before received goes out of scope.
    fUniverse->silo()->sync([&] { facade.reset(); });
    EXPECT_THROW(QJWifiServiceClient::wrap_receiver(nullptr), std::logic_error);
}

// The transit client asks for rate 10 with active scanning. Stopping before any start must be
// harmless, a second start must change nothing, and destroying the client must undo its
// registration.
TEST_F(WifiServiceTest, TheTransitClientRegistersTheScanCacheOnceAtItsRate) {
    pvsim::WiFi::setPowered(true);
    start();
    std::unique_ptr<QJTransitWsbClient> transit;
    fUniverse->silo()->sync([&] {
        transit = std::make_unique<QJTransitWsbClient>(fUniverse, 10);
        transit->stopWsb(); // nothing to stop
        transit->startWsb();
        transit->startWsb();
    });
    pvtest::drain();
    EXPECT_EQ(dynamicRate(), 10);
    fUniverse->silo()->sync([&] { EXPECT_TRUE(transit->isWifiPowered()); });
    int dummies = 0;
    // isDummyScan is read through withService; the int merely holds 0 or 1 here.
    withService([&](QJWifiService& s) { dummies = s.isDummyScan(); });
    EXPECT_TRUE(dummies) << "the transit client asks for active background scanning";
    EXPECT_EQ(programmedAddresses().size(), 3u) << "the dummy networks";
    // stopWsb isn't called first, so the checks below show that destruction alone ends the
    // registration.
    fUniverse->silo()->sync([&] { transit.reset(); });
    pvtest::drain();
    EXPECT_FALSE(PVCast<PVBoolean>(state()->valueForKey("BGSCAN_CACHE"))->value());
    withService([&](QJWifiService& s) { dummies = s.isDummyScan(); });
    EXPECT_FALSE(dummies) << "the last active client takes the dummy networks down";
    EXPECT_TRUE(programmedAddresses().empty());
}

// Random answers of the platform, of every shape: parsed without a crash, within the limits.
TEST(QJWifiServiceRangingTests, RandomAnswersAreParsedWithinTheLimits) {
    // A fixed seed gives the same sequence on each run, so a failing round can be reproduced.
    std::mt19937 random(33);
    // Keys of a peer and keys of a measurement are mixed on purpose: either may turn up at the
    // wrong level, with a value of the wrong type.
    const char* keys[] = {"STATION_MAC",      "RANGING_STATUS", "RANGING_DISTANCE",    "RANGING_FLAGS",
                          "RANGING_FEATURES", "RANGING_SD",     "RANGING_VALID_COUNT", "RANGING_RESULTS",
                          "RANGING_RSSI",     "RANGING_RTT"};
    // A std::function, because the lambda calls itself. Beyond depth 2 only the four scalar cases
    // can be drawn, which ends the nesting: the peers start at depth 1, so lists and dictionaries
    // occur at depths 1 and 2.
    std::function<PVTypeRef(int)> value = [&](int depth) -> PVTypeRef {
        switch (random() % (depth > 2 ? 4 : 6)) {
        case 0:
            // Ranges from -5 to 14, so it yields negative counts as well as counts above the limit
            // of 8.
            return PVNumber::createSInt64(static_cast<int64_t>(random() % 20) - 5);
        case 1:
            return PVNumber::createDouble(static_cast<double>(random()) / 1e6);
        case 2:
            return random() % 2 ? PVString::create("aa:bb:cc:dd:ee:0" + std::to_string(random() % 10))
                                : PVString::create("junk");
        case 3:
            return PVBoolean::create(random() % 2);
        case 4: {
            std::vector<PVTypeRef> list;
            // n is drawn once at the start of the loop; drawing it in the condition would change
            // the length at each pass.
            for (unsigned i = 0, n = random() % 10; i < n; ++i)
                list.push_back(value(depth + 1));
            return PVArray::create(std::move(list));
        }
        default: {
            PVDictionary::Map map;
            // Up to nine keys are drawn with repeats, and a repeated key overwrites its value, so
            // the dictionary may end up with fewer entries than n.
            for (unsigned i = 0, n = random() % 10; i < n; ++i)
                map[keys[random() % 10]] = value(depth + 1);
            return PVDictionary::create(std::move(map));
        }
        }
    };
    for (int round = 0; round < 2000; ++round) {
        std::vector<PVTypeRef> peers;
        for (unsigned i = 0, n = random() % 6; i < n; ++i)
            peers.push_back(value(1));
        // Even rounds parse as initiator and odd rounds as responder.
        auto parsed = QJWifiService::parseRangeResults(PVArray::create(peers), round % 2 == 0);
        ASSERT_LE(parsed.size(), peers.size());
        for (const auto& r : parsed)
            ASSERT_LE(r.measurements.size(), 8u);
    }
}

TEST_F(WifiServiceTest, WithoutScanBufferSupportScanCacheRegistrationsDoNothing) {
    // Set before start(), so the service runs without the support from the beginning.
    QJWifiService::setScanBufferSupportForTesting(false);
    start();
    Heard heard;
    // Asks for both a dynamic rate and active scanning, the request that would otherwise send the
    // most.
    client(heard).registerWithInfo(Type::kNotificationScanCache, {600, true, false});
    pvtest::drain();
    EXPECT_EQ(stateMessages(), 0u);
    // Destroying the clients takes their registrations away, and that must send nothing either.
    fClients.clear();
    pvtest::drain();
    EXPECT_EQ(stateMessages(), 0u);
}

TEST_F(WifiServiceTest, AStandardClientKeepsTheStandardScanCacheAndNothingMoreIsSent) {
    pvsim::WiFi::setPowered(true);
    start();
    Heard heard;
    client(heard).registerWithInfo(Type::kNotificationScanCache, {0, false, false});
    pvtest::drain();
    ASSERT_EQ(stateMessages(), 1u) << "only turning the scan buffer on; rate 0 is the standard rate (KeepStd)";
    // The rollover key is left out altogether when no client asks for it, not sent as false.
    EXPECT_EQ(state()->valueForKey("BGSCAN_CACHE_WSB_ROLLOVER"), nullptr);
    EXPECT_EQ(stateChannels(state()), 0u);
    // Null shows that no profile was ever sent, unlike the zero rate sent when a dynamic rate is
    // given up.
    EXPECT_EQ(pvsim::WiFi::deviceProperty("IO80211InterfaceBGDynamicProfileParams"), nullptr);
}

TEST_F(WifiServiceTest, ARepeatedScanCacheBatchIsIgnored) {
    pvsim::WiFi::setPowered(true);
    start();
    Heard heard;
    client(heard).registerForNotification(Type::kNotificationScanCache);
    pvtest::drain();
    // Both batches hold two records for the same addresses, so only the age of the last one tells
    // them apart.
    auto batch = [](double lastAge) {
        auto list = std::make_shared<WiFiNetworkList>();
        list->push_back(cacheRecord("0:0:0:0:1:1", 6, 1));
        list->push_back(cacheRecord("0:0:0:0:1:2", 11, lastAge));
        return list;
    };
    pvsim::WiFi::raiseBackgroundScanCache(batch(1));
    pvtest::drain();
    ASSERT_EQ(heard.of(Type::kNotificationScanCache).size(), 1u);
    const double first = fService->syncgetBackgroundScanCacheResult().time;

    // Ten seconds on, the same two records come again, their last one now 11 s old: seen before the batch.
    clock.advance(10);
    // With the clock 10 s on, an age of 11 s dates the last sighting to the same moment as before:
    // 1 s before the first batch. The first record claims a fresh age of 1, yet the batch still
    // counts as a repeat, so the last record decides.
    pvsim::WiFi::raiseBackgroundScanCache(batch(11));
    pvtest::drain();
    EXPECT_EQ(heard.of(Type::kNotificationScanCache).size(), 1u) << "a repeat is not published";
    // The stored time is untouched, so a repeat doesn't make the old result look newer.
    EXPECT_EQ(fService->syncgetBackgroundScanCacheResult().time, first);

    // A newer sighting with as many records is a new batch.
    clock.advance(10);
    // The last sighting is now 20 s newer than the first batch's, which makes the batch new
    // although it has the same number of records.
    pvsim::WiFi::raiseBackgroundScanCache(batch(1));
    pvtest::drain();
    EXPECT_EQ(heard.of(Type::kNotificationScanCache).size(), 2u);
    EXPECT_GT(fService->syncgetBackgroundScanCacheResult().time, first);
}

// Replacement goes address by address: the one that was found changes, the others keep their value
// and their place in the list. Successive replacements take the prefixes 12:34: and 56:78: in
// turn.
TEST_F(WifiServiceTest, FoundDummyAddressesAreReplacedWithAlternatingPrefixes) {
    pvsim::WiFi::setPowered(true);
    start();
    Heard heard;
    client(heard).registerWithInfo(Type::kNotificationScanCache, {3600, true, false});
    pvtest::drain();
    ASSERT_EQ(programmedAddresses().size(), 3u);
    // Reports the second dummy network, and the next scan the third, so the first is the one that
    // must stay.
    pvsim::WiFi::raiseBackgroundScan(pvsim::WiFi::makeNetworks({ap("2:5a:91:4d:cd:6f", "", -60, 6)}));
    pvtest::drain();
    pvsim::WiFi::raiseBackgroundScan(pvsim::WiFi::makeNetworks({ap("2:5a:91:4f:51:1c", "", -60, 11)}));
    pvtest::drain();
    auto dummies = programmedAddresses();
    ASSERT_EQ(dummies.size(), 3u);
    EXPECT_EQ(dummies[0], "2:5a:91:4f:51:1d") << "not found, kept";
    EXPECT_EQ(dummies[1].rfind("12:34:", 0), 0u) << dummies[1];
    EXPECT_EQ(dummies[2].rfind("56:78:", 0), 0u) << dummies[2];
}

TEST_F(WifiServiceTest, DummyNetworksWaitWhileRealNetworksAreProgrammed) {
    pvsim::WiFi::setPowered(true);
    start();
    fService->programEntryScanNetworksAndExitScanNetworks(
        {point("0:0:0:0:2:1", 1)}, {point("0:0:0:0:3:1", 11), point("0:0:0:0:3:2", 36)});
    pvtest::drain();
    const auto real = programmedAddresses();
    ASSERT_EQ(real.size(), 3u);
    // programDummyNetworks is called directly here, so the test takes the locks itself: the
    // service mutex first, then the internal state mutex.
    withService([](QJWifiService& s) {
        MutexLock lock(s.mutex());
        MutexLock internal(s.internalStateMutex());
        s.programDummyNetworks(true);
    });
    // Even an explicit request leaves the three real networks in place, and the service must not
    // claim to be scanning for dummies.
    EXPECT_EQ(programmedAddresses(), real);
    bool dummy = true;
    withService([&](QJWifiService& s) { dummy = s.isDummyScan(); });
    EXPECT_FALSE(dummy);
}

TEST_F(WifiServiceTest, BackgroundEntryResultsHaveNoAgeLimitAndAnExitEmptiesThem) {
    pvsim::WiFi::setPowered(true);
    start();
    Heard heard;
    auto& c = client(heard);
    c.registerForNotification(Type::kNotificationBackgroundEntry);
    c.registerForNotification(Type::kNotificationBackgroundExit);
    pvtest::drain();
    // The last argument makes the sighting old, to show that background entry results aren't
    // filtered by age.
    pvsim::WiFi::raiseBackgroundScan(pvsim::WiFi::makeNetworks({ap("0:0:0:0:2:1", "home", -60, 6, 4000)}));
    pvtest::drain();
    ASSERT_EQ(heard.of(Type::kNotificationBackgroundEntry).size(), 1u);
    std::vector<Type::AccessPoint> entry;
    double time = 0;
    withService([&](QJWifiService& s) { s.getBackgroundEntryScanResult(entry, time); });
    EXPECT_EQ(entry.size(), 1u) << "an old sighting is kept";

    // Lets the time of the emptied result be told apart from the time of the entry.
    clock.advance(5);
    // A null list is how the simulated platform reports that the networks were left; the client
    // hears it as a background exit.
    pvsim::WiFi::raiseBackgroundScan(nullptr);
    pvtest::drain();
    EXPECT_EQ(heard.of(Type::kNotificationBackgroundExit).size(), 1u);
    const double before = time;
    // The same vector is passed again with its old entry still in it, so the call has to clear it.
    withService([&](QJWifiService& s) { s.getBackgroundEntryScanResult(entry, time); });
    EXPECT_TRUE(entry.empty());
    EXPECT_GT(time, before);
}

// Random background-scan-cache records of every shape: read without a crash, and only sound access points
// are kept.
TEST_F(WifiServiceTest, RandomScanCacheRecordsAreReadWithinTheLimits) {
    pvsim::WiFi::setPowered(true);
    start();
    Heard heard;
    client(heard).registerForNotification(Type::kNotificationScanCache);
    pvtest::drain();
    std::mt19937 random(61);
    // Values that are hard to convert or compare: NaN, infinities, numbers just outside the 32-bit
    // integer ranges, and both sides of the limits for channel (256 and 257) and age (86400 and
    // 86401).
    const double odd[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), 1e300, -1e300, -1, 0, 1, 256, 257,
                          86400, 86401, 4294967296.0, -2147483649.0};
    auto value = [&]() -> PVTypeRef {
        switch (random() % 6) {
        case 0:
            return PVNumber::createSInt64(static_cast<int64_t>(random() % 600) - 100);
        case 1:
            return PVNumber::createDouble(odd[random() % std::size(odd)]);
        case 2:
            return PVString::create(random() % 2 ? "0:0:0:0:1:" + std::to_string(random() % 300) : "junk");
        case 3:
            return PVBoolean::create(random() % 2);
        case 4:
            return PVNumber::createUInt64(std::numeric_limits<uint64_t>::max());
        // Null means the key is left out of the record by the loop below.
        default:
            return nullptr;
        }
    };
    const char* keys[] = {"BSSID", "RSSI", "CHANNEL", "AGE", "AP_MODE"};
    for (int round = 0; round < 300; ++round) {
        auto list = std::make_shared<WiFiNetworkList>();
        for (unsigned i = 0, n = random() % 12; i < n; ++i) {
            PVDictionary::Map entries;
            for (const char* key : keys)
                if (auto v = value())
                    entries[key] = v;
            // About two records in three have their BSSID overwritten with an address text;
            // otherwise most would fail on the address alone and the other fields would seldom be
            // tested.
            if (random() % 3)
                entries["BSSID"] = PVString::create("0:0:0:0:2:" + std::to_string(1 + random() % 250));
            // Roughly one record in twenty is null, which the reader must also survive.
            list->push_back(random() % 20 ? std::make_shared<WiFiNetwork>(
                                                PVDictionary::create(std::move(entries)), random() % 2)
                                          : nullptr);
        }
        // Moves each batch on in time, so that rounds aren't all taken for repeats of one another.
        clock.advance(1);
        pvsim::WiFi::raiseBackgroundScanCache(list);
        pvtest::drain();
        const auto kept = fService->syncgetBackgroundScanCacheResult().accessPoints;
        // A discarded batch leaves an empty result, which passes; the checks below bear on the
        // rounds whose records were kept.
        ASSERT_LE(kept.size(), list->size());
        for (const auto& a : kept) {
            ASSERT_NE(a.fMac.toUInt64(), 0u);
            ASSERT_GE(a.fChannel, 1);
            ASSERT_LE(a.fChannel, 256);
            // A NaN age would fail this comparison too, since NaN isn't greater than or equal to
            // anything.
            ASSERT_GE(a.fAge, 0);
            ASSERT_LE(a.fAge, 86400);
        }
    }
}

// A restarted manager is a new client that knows nothing of the scan buffer: it is turned on there again at
// the clients' rate, and its batches reach the clients.
TEST_F(WifiServiceTest, TheScanCacheComesBackAfterAManagerRestart) {
    pvsim::WiFi::setPowered(true);
    start();
    Heard standardHeard, fastHeard;
    client(standardHeard).registerForNotification(Type::kNotificationScanCache);
    pvtest::drain();
    auto batch = std::make_shared<WiFiNetworkList>();
    batch->push_back(cacheRecord("0:0:0:0:1:1", 6, 1));
    // Shows that batches arrive before the restart, so a silence afterwards would be due to the
    // restart.
    pvsim::WiFi::raiseBackgroundScanCache(batch);
    pvtest::drain();
    ASSERT_EQ(standardHeard.of(Type::kNotificationScanCache).size(), 1u);

    // Counted before the restart: a standard client must cost exactly one message to the new
    // manager.
    const size_t messages = stateMessages();
    pvsim::WiFi::restartManager();
    pvtest::drain();
    ASSERT_EQ(stateMessages(), messages + 1) << "the new manager is told to keep the cache";
    EXPECT_TRUE(PVCast<PVBoolean>(state()->valueForKey("BGSCAN_CACHE"))->value());
    EXPECT_EQ(stateChannels(state()), 0u);
    // Makes the next batch's sighting newer than the one published before the restart.
    clock.advance(5);
    auto later = std::make_shared<WiFiNetworkList>();
    later->push_back(cacheRecord("0:0:0:0:1:2", 11, 1));
    pvsim::WiFi::raiseBackgroundScanCache(later);
    pvtest::drain();
    EXPECT_EQ(standardHeard.of(Type::kNotificationScanCache).size(), 2u) << "the new manager's batches arrive";

    // At a dynamic rate the new manager gets the channels and the profile again.
    client(fastHeard).registerWithInfo(Type::kNotificationScanCache, {600, false, false});
    pvtest::drain();
    // The fast client has taken the scan cache from the standard rate to the dynamic one before
    // the second restart.
    ASSERT_EQ(stateChannels(state()), 13u);
    pvsim::WiFi::restartManager();
    pvtest::drain();
    EXPECT_EQ(stateChannels(state()), 13u);
    EXPECT_EQ(dynamicRate(), 600);
    // The journal runs on across restarts, so its last entry is what the newest manager heard
    // last. Were the plain switch-on sent after the rate, it would show no channels.
    const auto sent = pvsim::WiFi::journalOf("WiFiManagerClientSetBackgroundScanCacheState");
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(stateChannels(PVCast<PVDictionary>(sent.back().argument)), 13u) << "the last message is the rate";
}

// The last ScanCache client that wanted active scanning leaves while the manager restarted without a device:
// the dummy networks, handed to the new manager at the restart, are taken down when the device comes,
// whether another (passive) client stays or none does.
class WifiServiceDummiesWithoutDeviceTest : public WifiServiceTest {
protected:
    // Runs the same departure with or without a passive client staying behind. The dummies must go
    // in both cases, but the scan cache may only stay on in the first.
    void expectTheDummiesGoWhenTheDeviceComes(bool passiveStays) {
        pvsim::WiFi::setPowered(true);
        start();
        Heard activeHeard, passiveHeard;
        auto& active = client(activeHeard);
        active.registerWithInfo(Type::kNotificationScanCache, {3600, true, false});
        if (passiveStays)
            client(passiveHeard).registerWithInfo(Type::kNotificationScanCache, {3600, false, false});
        pvtest::drain();
        ASSERT_EQ(programmedAddresses().size(), 3u) << "the dummy networks";

        // The device is removed before the restart, so the new manager comes up without one.
        pvsim::WiFi::setPresent(false);
        pvsim::WiFi::restartManager();
        pvtest::drain();
        // The active client leaves while there is no device, so taking the dummies down has to
        // wait until one is attached.
        active.unregisterForNotification(Type::kNotificationScanCache);
        pvtest::drain();
        // Presence is restored before the attach is announced, so that the service finds the
        // device when it hears of it.
        pvsim::WiFi::setPresent(true);
        pvsim::WiFi::attachDevice();
        pvtest::drain();
        ASSERT_TRUE(fService->syncgetIsAvailable());

        // Starts as true so that the check can only pass once the service has answered.
        bool dummy = true;
        withService([&](QJWifiService& s) { dummy = s.isDummyScan(); });
        EXPECT_FALSE(dummy);
        EXPECT_TRUE(programmedAddresses().empty()) << programmedAddresses().size() << " still programmed";
        if (passiveStays) {
            ASSERT_TRUE(state());
            EXPECT_TRUE(PVCast<PVBoolean>(state()->valueForKey("BGSCAN_CACHE"))->value())
                << "the passive client keeps the scan cache";
        }
    }
};

TEST_F(WifiServiceDummiesWithoutDeviceTest, NoClientStays) {
    expectTheDummiesGoWhenTheDeviceComes(false);
}

TEST_F(WifiServiceDummiesWithoutDeviceTest, APassiveClientStays) {
    expectTheDummiesGoWhenTheDeviceComes(true);
}

// The device a ScanCache or PeerRanging client registered on may be replaced (a manager restart) or come
// after the registration (attached later, listed at the retry): the clients hear the new device.
class WifiServiceLaterDeviceTest : public WifiServiceTest {
protected:
    enum class Arrival { kRestart, kAttachedLater, kListedAtTheRetry };
    // Each way of arrival is prepared before start(), because the service looks for devices as it
    // comes up. The clients register next, and only then does the new device appear, so the
    // service has to carry their registrations over to it.
    void expectTheClientsHearTheNewDevice(Arrival arrival) {
        pvsim::WiFi::setPowered(true);
        if (arrival == Arrival::kAttachedLater)
            pvsim::WiFi::setPresent(false);
        // Makes the first listing of devices fail; the device is present all along and is found at
        // the retry.
        if (arrival == Arrival::kListedAtTheRetry)
            pvsim::WiFi::setCopyDevicesFailures(1);
        start();
        Heard heard;
        auto& c = client(heard);
        c.registerForNotification(Type::kNotificationScanCache);
        c.registerForNotification(Type::kNotificationPeerRanging);
        pvtest::drain();
        switch (arrival) {
        case Arrival::kRestart:
            pvsim::WiFi::restartManager();
            break;
        case Arrival::kAttachedLater:
            pvsim::WiFi::setPresent(true);
            pvsim::WiFi::attachDevice();
            break;
        case Arrival::kListedAtTheRetry:
            // Takes the clock past the wait before the retry.
            clock.advance(5.1);
            break;
        }
        pvtest::drain();
        // If the device never arrived, the test stops here and doesn't report missing
        // notifications instead.
        ASSERT_TRUE(fService->syncgetIsAvailable());
        ASSERT_TRUE(state());
        EXPECT_TRUE(PVCast<PVBoolean>(state()->valueForKey("BGSCAN_CACHE"))->value());
        auto batch = std::make_shared<WiFiNetworkList>();
        batch->push_back(cacheRecord("0:0:0:0:1:1", 6, 1));
        pvsim::WiFi::raiseBackgroundScanCache(batch);
        // One event of each kind is raised on the new device: a scan cache batch and a ranging
        // report with a single peer.
        pvsim::WiFi::RangingBurst burst;
        burst.mac = "aa:bb:cc:dd:ee:01";
        burst.distance = 2.5;
        pvsim::WiFi::raiseRangingReport(pvsim::WiFi::makeRangingBursts({burst}));
        pvtest::drain();
        // Exactly one of each: none would mean a registration was lost, two that it was made twice
        // on the new device.
        EXPECT_EQ(heard.of(Type::kNotificationScanCache).size(), 1u);
        ASSERT_EQ(heard.of(Type::kNotificationPeerRanging).size(), 1u);
        EXPECT_EQ(heard.of(Type::kNotificationPeerRanging)[0].rangeResults.size(), 1u);
    }
};

TEST_F(WifiServiceLaterDeviceTest, AfterAManagerRestart) {
    expectTheClientsHearTheNewDevice(Arrival::kRestart);
}

TEST_F(WifiServiceLaterDeviceTest, ADeviceAttachedAfterTheirRegistration) {
    expectTheClientsHearTheNewDevice(Arrival::kAttachedLater);
}

TEST_F(WifiServiceLaterDeviceTest, ADeviceListedAtTheRetry) {
    expectTheClientsHearTheNewDevice(Arrival::kListedAtTheRetry);
}

}  // namespace qj_wifi_service_background_tests
