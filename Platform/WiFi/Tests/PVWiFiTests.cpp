/*
 * Checks the scan-fixture parser by itself, then drives the simulated Wi-Fi device through its
 * client calls: scans, power, fixture playback and ranging. The simulator's state is shared by the
 * whole process, so the fixture class resets it around each test. A device test sets up the
 * simulated air or peers, registers or starts something with a pointer to a local recorder, then
 * drains the loop or advances the virtual clock before it looks at what the callback recorded.
 * Looking before that step is deliberate in several tests: it shows that nothing is delivered
 * inside the call itself.
 */
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/WiFi/PVWiFi.h"
#include "Platform/WiFi/PVWiFiScanFixture.h"
#include "Platform/WiFi/PVWiFiSim.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace pvsim::WiFi;

TEST(PVWiFiScanFixtureTests, ReadsScansWithEscapedSsidsAndSkipsComments) {
    // The comment and the blank line yield no scan, so three remain. The second has an offset and
    // no access points, which is valid; the third has leading spaces and ends in a carriage
    // return.
    FixtureParseResult r =
        parseScanFixture("# header\n"
                         "\n"
                         "0 0:1a:2b:3c:4d:5e,Cafe%20Net%2C1,-60,6,0.5 aa:bb:cc:dd:ee:ff,,-128,165,0\n"
                         "2.5\n"
                         "  7   1:2:3:4:5:6,x,0,1,86400000\r\n");
    ASSERT_TRUE(r.ok()) << r.error;
    // Fatal on purpose: the lines below index into the vector and would read past its end if a
    // scan were missing.
    ASSERT_EQ(r.scans.size(), 3u);
    EXPECT_EQ(r.scans[0].offset, 0);
    ASSERT_EQ(r.scans[0].accessPoints.size(), 2u);
    EXPECT_EQ(r.scans[0].accessPoints[0].bssid, "0:1a:2b:3c:4d:5e");
    // Spaces part the access points and commas part their fields, so an SSID holding either must
    // carry them as %20 and %2C.
    EXPECT_EQ(r.scans[0].accessPoints[0].ssid, "Cafe Net,1");
    EXPECT_EQ(r.scans[0].accessPoints[0].rssi, -60);
    EXPECT_EQ(r.scans[0].accessPoints[0].channel, 6);
    EXPECT_DOUBLE_EQ(r.scans[0].accessPoints[0].age, 0.5);
    // Two commas in a row are an empty SSID, not a missing field; the fields after it keep their
    // places.
    EXPECT_EQ(r.scans[0].accessPoints[1].ssid, "");
    EXPECT_TRUE(r.scans[1].accessPoints.empty());
    // The age is the last field before \r\n, so reading it as a number also shows that the
    // carriage return is not taken as part of it.
    EXPECT_EQ(r.scans[2].accessPoints[0].age, 86400000);
    // The percent sign has to be escaped as well, or the reader would take it for the start of an
    // escape.
    EXPECT_EQ(escapeFixtureSsid("Cafe Net,1%"), "Cafe%20Net%2C1%25");
}

TEST(PVWiFiScanFixtureTests, RefusesMalformedLinesWithTheirNumber) {
    struct Case {
        const char* text;
        size_t line;
    } cases[] = {
        {"x 1:2:3:4:5:6,a,-1,1,0\n", 1},
        {"-1\n", 1},
        {"nan\n", 1},
        {"inf\n", 1},
        {"5\n4\n", 2},
        {"1 1:2:3:4:5,a,-1,1,0\n", 1},
        {"1 1:2:3:4:5:6:7,a,-1,1,0\n", 1},
        {"1 123:2:3:4:5:6,a,-1,1,0\n", 1},
        {"1 1:2:3:4:5:g,a,-1,1,0\n", 1},
        {"1 1:2:3:4:5:6,a,-1,1\n", 1},
        {"1 1:2:3:4:5:6,a,-1,1,0,9\n", 1},
        {"1 1:2:3:4:5:6,a%2,-1,1,0\n", 1},
        {"1 1:2:3:4:5:6,a%zz,-1,1,0\n", 1},
        {"1 1:2:3:4:5:6,aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa,-1,1,0\n", 1},
        {"1 1:2:3:4:5:6,a,40000,1,0\n", 1},
        {"1 1:2:3:4:5:6,a,-1,1.5,0\n", 1},
        {"1 1:2:3:4:5:6,a,-1,1,-0.1\n", 1},
        {"1 1:2:3:4:5:6,a,-1,1,1e300\n", 1},
        {"ok\n", 1},
    };
    for (const auto& c : cases) {
        FixtureParseResult r = parseScanFixture(c.text);
        EXPECT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.errorLine, c.line) << c.text;
        // In the two-line case the first line is valid by itself, yet its scan must not survive
        // the refusal of the second.
        EXPECT_TRUE(r.scans.empty()) << c.text;
    }
    // The explicit length keeps the zero byte. Built from the literal alone, the string would end
    // at it and hold just "1", a valid scan without access points.
    std::string nul("1\0", 2);
    EXPECT_FALSE(parseScanFixture(nul).ok());
    EXPECT_FALSE(parseScanFixture(std::string(kFixtureMaxLineBytes + 1, ' ')).ok());
    std::string many = "1";
    // The <= adds one entry more than the limit allows. Each entry is well formed, so no single
    // one of them is a reason to refuse the line.
    for (size_t i = 0; i <= kFixtureMaxAccessPoints; ++i)
        many += " 1:2:3:4:5:6,a,-1,1,0";
    EXPECT_FALSE(parseScanFixture(many).ok());
}

// Random bytes and mutated fixtures: refused or read whole, within the limits, never a crash.
TEST(PVWiFiScanFixtureTests, RandomInputIsRefusedOrReadWhole) {
    // The fixed seed gives the same sequence of edits in each run, so a failing round can be
    // repeated.
    std::mt19937 random(20261227);
    const std::string seed =
        "0 0:1a:2b:3c:4d:5e,Cafe%20Net,-60,6,0.5 aa:bb:cc:dd:ee:ff,,-70,11,1\n3 1:2:3:4:5:6,x,0,1,2\n";
    // Mostly characters with a role in the format, so an insertion tends to give a nearly valid
    // line instead of plain noise. Arbitrary bytes come from the overwriting case below.
    const std::string alphabet = "0123456789abcdefABCDEF:,.%- \n\t#exn";
    for (int round = 0; round < 3000; ++round) {
        std::string text = seed;
        // Between one and eight edits: few enough that part of the texts still parse and reach the
        // checks on the scans.
        int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits; ++e) {
            // The position may equal the length. An insertion then appends, while erasing and
            // overwriting need an existing byte and do nothing. The + 1 also keeps the divisor
            // above zero.
            size_t at = random() % (text.size() + 1);
            switch (random() % 3) {
            case 0:
                text.insert(at, 1, alphabet[random() % alphabet.size()]);
                break;
            case 1:
                if (at < text.size())
                    text.erase(at, 1);
                break;
            default:
                if (at < text.size())
                    text[at] = static_cast<char>(random() % 256);
            }
        }
        FixtureParseResult r = parseScanFixture(text);
        // Either outcome is acceptable after random edits; what counts is that a refusal comes
        // with no scans and a success keeps the limits checked below.
        if (!r.ok()) {
            EXPECT_TRUE(r.scans.empty());
            continue;
        }
        double last = 0;
        for (const auto& scan : r.scans) {
            EXPECT_GE(scan.offset, last);
            last = scan.offset;
            for (const auto& ap : scan.accessPoints) {
                EXPECT_LE(ap.ssid.size(), 32u);
                EXPECT_GE(ap.age, 0);
            }
        }
    }
}

TEST(PVWiFiScanFixtureTests, TheShippedFixtureReads) {
    // Reads the real resource file, so an edit that breaks its format fails here with the parser's
    // message and line.
    FixtureParseResult r = loadScanFixture(PVResources::path("WiFi/scans.txt"));
    ASSERT_TRUE(r.ok()) << r.error << " line " << r.errorLine;
    EXPECT_GE(r.scans.size(), 3u);
}

namespace {

// What the scan, power and update callbacks record. It travels as the untyped context pointer, so
// a test must pass a Heard to the callbacks that cast to it. lastError starts at -1 to tell "no
// answer yet" from a delivered 0.
struct Heard {
    std::vector<std::string> events;
    WiFiNetworkListRef lastNetworks;
    int lastError = -1;
};

void onScan(const WiFiDeviceClientRef&, const WiFiNetworkListRef& networks, int error, void* context) {
    auto* heard = static_cast<Heard*>(context);
    heard->events.push_back("scan");
    heard->lastNetworks = networks;
    heard->lastError = error;
}
void onPower(const WiFiDeviceClientRef&, void* context) {
    static_cast<Heard*>(context)->events.push_back("power");
}
// Leaves lastError alone: the update's int argument is ignored, so that field speaks for requested
// scans only.
void onUpdate(const WiFiDeviceClientRef&, const PVDictionaryRef&, const WiFiNetworkListRef& networks, int,
              void* context) {
    auto* heard = static_cast<Heard*>(context);
    heard->events.push_back("update");
    heard->lastNetworks = networks;
}

// Gives each test one manager, scheduled on the main run loop, and its single device, with the
// platform clock under the test's control.
class PVWiFiSimTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        // Comes before the manager is created, so that settings, journal and peers of an earlier
        // test cannot reach this one.
        reset();
        manager = WiFiManagerClientCreate(nullptr, 0);
        ASSERT_NE(manager, nullptr);
        // Names the loop on which the device's callbacks are delivered; the tests then run it
        // through drain or by advancing the clock.
        WiFiManagerClientScheduleWithRunLoop(manager, PVRunLoop::main(), kPVRunLoopCommonModes);
        auto devices = WiFiManagerClientCopyDevices(manager);
        ASSERT_TRUE(devices && devices->size() == 1);
        device = devices->front();
    }
    void TearDown() override {
        // The manager leaves the loop before the simulator's state is cleared, in the reverse
        // order of SetUp.
        WiFiManagerClientUnscheduleFromRunLoop(manager);
        reset();
    }
    WiFiManagerClientRef manager;
    WiFiDeviceClientRef device;
};

} // namespace

TEST_F(PVWiFiSimTests, AScanAnswersWithTheAirOnTheRequestedChannelsAfterTheScanTime) {
    // Three access points on channels 1, 6 and 36. The request below names 1 and 36, so the one on
    // channel 6 must be missing and two networks remain.
    setAir({{"0:0:0:0:0:1", "a", -50, 1, 0.5},
            {"0:0:0:0:0:2", "b", -60, 6, 1},
            {"0:0:0:0:0:3", "c", -70, 36, 0}});
    Heard heard;
    auto channels = PVArray::create({PVDictionary::create({{"CHANNEL", PVNumber::createSInt32(1)}}),
                                     PVDictionary::create({{"CHANNEL", PVNumber::createSInt32(36)}})});
    ASSERT_EQ(WiFiDeviceClientScanAsync(device, PVDictionary::create({{"SCAN_CHANNELS", channels}}), &onScan,
                                        &heard),
              0);
    // Draining runs what is ready without moving the clock. An empty record here shows that the
    // scan waits for time to pass and not just for a turn of the loop.
    pvtest::drain();
    EXPECT_TRUE(heard.events.empty()) << "the scan takes its time on the platform clock";
    clock.advance(0.2);
    ASSERT_EQ(heard.events, std::vector<std::string>{"scan"});
    ASSERT_TRUE(heard.lastNetworks);
    ASSERT_EQ(heard.lastNetworks->size(), 2u);
    // The air is described in seconds but the AGE property is in milliseconds: the first network's
    // 0.5 becomes 500.
    auto age = PVCast<PVNumber>(WiFiNetworkGetProperty(heard.lastNetworks->front(), "AGE"));
    double ms = 0;
    ASSERT_TRUE(age && age->getDouble(ms));
    EXPECT_EQ(ms, 500);
    EXPECT_EQ(journalOf("WiFiDeviceClientScanAsync").size(), 1u);

    // A start error is the call's return value. A completion error, tried next, lets the call
    // return 0 and reaches the callback after the scan time.
    setScanStartError(kWiFiErrorBusy);
    EXPECT_EQ(WiFiDeviceClientScanAsync(device, nullptr, &onScan, &heard), kWiFiErrorBusy);
    setScanStartError(0);
    setScanCompletionError(kWiFiErrorRefused);
    EXPECT_EQ(WiFiDeviceClientScanAsync(device, nullptr, &onScan, &heard), 0);
    clock.advance(0.2);
    EXPECT_EQ(heard.lastError, kWiFiErrorRefused);
    // The first scan left a list in this field, so null shows that the failed scan's callback ran
    // and passed no networks.
    EXPECT_EQ(heard.lastNetworks, nullptr);
}

TEST_F(PVWiFiSimTests, CallbacksRunOnTheScheduledLoopAndStopWhenUnregistered) {
    Heard heard;
    WiFiDeviceClientRegisterPowerCallback(device, &onPower, &heard);
    WiFiManagerClientSetPower(manager, true);
    EXPECT_TRUE(heard.events.empty()) << "delivered on the run loop, not inside the call";
    pvtest::drain();
    EXPECT_EQ(heard.events, std::vector<std::string>{"power"});
    EXPECT_EQ(WiFiDeviceClientGetPower(device), 1);
    // From here a power request is accepted without changing the radio, so the state stays at 1
    // after the request for false.
    setPowerFollowsRequests(false);
    WiFiManagerClientSetPower(manager, false);
    pvtest::drain();
    EXPECT_EQ(WiFiDeviceClientGetPower(device), 1) << "the radio keeps its state";
    // This changes the radio itself and leaves a notification waiting. Unregistering before the
    // drain must silence it, although it was raised while the callback was still set.
    setPowered(false);
    WiFiDeviceClientRegisterPowerCallback(device, nullptr, nullptr);
    pvtest::drain();
    // The one event is the first power-on. The count also shows that the request the radio ignored
    // raised no event.
    EXPECT_EQ(heard.events.size(), 1u) << "unregistered before the delivery ran";
}

TEST_F(PVWiFiSimTests, AFixturePlaysItsScansAsScanUpdatesOnThePlatformClock) {
    Heard heard;
    WiFiDeviceClientRegisterScanUpdateCallback(device, &onUpdate, 1, &heard);
    FixtureParseResult r =
        parseScanFixture("1 0:0:0:0:0:1,a,-50,1,0\n4 0:0:0:0:0:2,b,-60,6,0 0:0:0:0:0:3,c,-61,6,0\n");
    ASSERT_TRUE(r.ok());
    // The false asks for a single pass, without starting over after the last scan.
    playFixture(r.scans, false);
    clock.advance(0.9);
    EXPECT_TRUE(heard.events.empty());
    // The clock now stands at 0.9 + 0.1 = 1 s, the first line's offset. The advance by 3 below
    // reaches 4 s, the offset of the second.
    clock.advance(0.1);
    ASSERT_EQ(heard.events.size(), 1u);
    EXPECT_EQ(heard.lastNetworks->size(), 1u);
    clock.advance(3);
    ASSERT_EQ(heard.events.size(), 2u);
    EXPECT_EQ(heard.lastNetworks->size(), 2u);
    clock.advance(60);
    EXPECT_EQ(heard.events.size(), 2u) << "played once";
    // The air holds the last line: a requested scan finds it.
    Heard scan;
    WiFiDeviceClientScanAsync(device, nullptr, &onScan, &scan);
    clock.advance(0.2);
    EXPECT_EQ(scan.lastNetworks->size(), 2u);
}

// A world's scans keep the world's time: started 13 s after the world's clock with rounds of 6 s, the
// fixture is in its third round at 1 s: the air is that of the scan at 0 at once, the scan at 4 comes
// 3 s later and the next round's first at 5 s.
TEST_F(PVWiFiSimTests, AFixtureStartedAfterItsClockGoesOnWithTheScanOfTheMoment) {
    Heard heard;
    WiFiDeviceClientRegisterScanUpdateCallback(device, &onUpdate, 1, &heard);
    FixtureParseResult r =
        parseScanFixture("0 0:0:0:0:0:1,a,-50,1,0\n4 0:0:0:0:0:2,b,-60,6,0 0:0:0:0:0:3,c,-61,6,0\n");
    ASSERT_TRUE(r.ok());
    // Taken before the advance, so the fixture's zero lies 13 s in the past when playback begins:
    // two full rounds of 6 s and 1 s of the third.
    const uint64_t start = PVMachAbsoluteTime();
    clock.advance(13);
    playFixture(r.scans, 6.0, start);
    pvtest::drain();
    ASSERT_EQ(heard.events.size(), 1u);
    EXPECT_EQ(heard.lastNetworks->size(), 1u);
    // Now 15.9 s after the start. The third round began at 12 s, so its second scan is due at 12 +
    // 4 = 16 s, and the fourth round opens at 18 s.
    clock.advance(2.9);
    EXPECT_EQ(heard.events.size(), 1u);
    clock.advance(0.1);
    ASSERT_EQ(heard.events.size(), 2u);
    EXPECT_EQ(heard.lastNetworks->size(), 2u);
    clock.advance(2);
    ASSERT_EQ(heard.events.size(), 3u);
    EXPECT_EQ(heard.lastNetworks->size(), 1u) << "the next round, 6 s after the one before";
    // This playback repeats without end, so the test has to stop it.
    stopFixture();
}

namespace {
// The two vectors are filled separately: a ranging completion adds to both, a ranging report only
// to results. Matching indexes therefore hold only while no reports are recorded in the same
// object.
struct RangingHeard {
    std::vector<PVArrayRef> results;
    std::vector<int> errors;
};
void onRanging(const WiFiDeviceClientRef&, const PVArrayRef& results, int error, void* context) {
    auto* heard = static_cast<RangingHeard*>(context);
    heard->results.push_back(results);
    heard->errors.push_back(error);
}
void onRangingReport(const WiFiDeviceClientRef&, const PVArrayRef& results, void* context) {
    static_cast<RangingHeard*>(context)->results.push_back(results);
}

// A request as the Wi-Fi service sends it: six address octets, the key when there is one, the count.
PVDictionaryRef requestPeer(std::vector<uint8_t> mac, std::vector<uint8_t> key, int32_t measurements) {
    PVDictionary::Map entries;
    // A request carries the address as raw octets, whereas bursts and the recorded request show it
    // as text with colons.
    entries["STATION_MAC"] = PVData::create(std::move(mac));
    if (!key.empty())
        entries["RANGING_PMK"] = PVData::create(std::move(key));
    entries["RANGING_NUM_MEASUREMENTS"] = PVNumber::createSInt32(measurements);
    return PVDictionary::create(std::move(entries));
}

// Returns -1 for a null dictionary, an absent entry and a value that cannot be read as an integer.
// A check fails instead of crashing, but a stored -1 would look the same as a missing one.
int32_t intOf(const PVDictionaryRef& d, const char* key) {
    int32_t value = -1;
    auto n = d ? d->valueForKeyAs<PVNumber>(key) : nullptr;
    return n && n->getSInt32(value) ? value : -1;
}
double doubleOf(const PVDictionaryRef& d, const char* key) {
    double value = -1;
    auto n = d ? d->valueForKeyAs<PVNumber>(key) : nullptr;
    return n && n->getDouble(value) ? value : -1;
}
} // namespace

TEST_F(PVWiFiSimTests, ABurstCarriesStatusDeviationAndRoundTripTimes) {
    // The values follow the order of the checks below: address, status, distance, deviation,
    // flags, features, then the samples as pairs of signal strength and round-trip time.
    RangingBurst burst{"aa:bb:cc:dd:ee:01", 2, 3.5, 0.25, 1, 2, {{-40, 400}, {-42, 410}}};
    PVDictionaryRef record = makeRangingBurst(burst);
    auto mac = record->valueForKeyAs<PVString>("STATION_MAC");
    ASSERT_TRUE(mac);
    EXPECT_EQ(mac->str(), "aa:bb:cc:dd:ee:01");
    EXPECT_EQ(intOf(record, "RANGING_STATUS"), 2);
    EXPECT_EQ(doubleOf(record, "RANGING_DISTANCE"), 3.5);
    EXPECT_EQ(doubleOf(record, "RANGING_SD"), 0.25);
    EXPECT_EQ(intOf(record, "RANGING_FLAGS"), 1);
    EXPECT_EQ(intOf(record, "RANGING_FEATURES"), 2);
    // No field of the burst was given for this count; it agrees with the two samples.
    EXPECT_EQ(intOf(record, "RANGING_VALID_COUNT"), 2);
    auto results = record->valueForKeyAs<PVArray>("RANGING_RESULTS");
    ASSERT_TRUE(results);
    ASSERT_EQ(results->count(), 2u);
    EXPECT_EQ(intOf(PVCast<PVDictionary>(results->valueAt(1)), "RANGING_RSSI"), -42);
    EXPECT_EQ(intOf(PVCast<PVDictionary>(results->valueAt(1)), "RANGING_RTT"), 410);
    // The same burst given twice yields two records, so entries with equal addresses are not
    // merged.
    EXPECT_EQ(makeRangingBursts({burst, burst})->count(), 2u);
}

TEST_F(PVWiFiSimTests, StartRangingAnswersThePeersInRangeWithTheirKeys) {
    const std::vector<uint8_t> key(64, 0x5A), otherKey(64, 0x11);
    // The first address is in upper case, yet it must match a request made of octets, so letter
    // case plays no part in finding a peer. The last entry has no valid address and must do no
    // harm.
    setRangingPeers({{{"AA:BB:CC:DD:EE:01", 0, 2.0, 0.5, 0, 0, {{-40, 130}}}, key},
                     {{"aa:bb:cc:dd:ee:02", 0, 4.0, 0.5, 0, 2, {{-50, 270}}}, {}},
                     {{"aa:bb:cc:dd:ee:03", 0, 1.0, 0.5, 0, 0, {}}, key},
                     {{"not an address", 0, 1.0, 0.5, 0, 0, {}}, {}}});
    // Peer 02 needs no key and answers, 01 is asked with its own key and answers, 03 is asked with
    // a different key, 04 is not in the air, and the string is no request at all. That leaves two
    // answers.
    auto request = PVArray::create({requestPeer({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x02}, {}, 8),
                                    requestPeer({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01}, key, 8),
                                    requestPeer({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x03}, otherKey, 8),
                                    requestPeer({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x04}, key, 8),
                                    PVString::create("not a peer")});
    RangingHeard heard;
    ASSERT_EQ(WiFiDeviceClientRangingStartAsync(device, request, &onRanging, &heard, 2.5), 0);
    EXPECT_TRUE(heard.results.empty()) << "completed on the run loop";
    pvtest::drain();
    ASSERT_EQ(heard.results.size(), 1u);
    EXPECT_EQ(heard.errors[0], 0);
    // In the request's order; the peer asked with another key and the absent one do not answer.
    ASSERT_EQ(heard.results[0]->count(), 2u);
    auto first = PVCast<PVDictionary>(heard.results[0]->valueAt(0));
    auto second = PVCast<PVDictionary>(heard.results[0]->valueAt(1));
    // Distance 4.0 belongs to peer 02, which was asked first although it was set up second.
    EXPECT_EQ(doubleOf(first, "RANGING_DISTANCE"), 4.0);
    EXPECT_EQ(intOf(first, "RANGING_FEATURES"), 2);
    EXPECT_EQ(doubleOf(second, "RANGING_DISTANCE"), 2.0);

    // The record keeps the peers that did not answer as well, so it holds four entries against two
    // results.
    const auto asked = lastRangingRequest();
    ASSERT_EQ(asked.size(), 4u) << "the element that is no peer is left out";
    EXPECT_EQ(asked[0].mac, "aa:bb:cc:dd:ee:02");
    EXPECT_TRUE(asked[0].key.empty());
    EXPECT_EQ(asked[1].key, key);
    EXPECT_EQ(asked[1].measurements, 8);
    EXPECT_EQ(lastRangingTimeout(), 2.5);

    setRangingStartError(5);
    // The refused call asks for a timeout of 1.0, which differs from the accepted 2.5, so the
    // check below can tell which of them was kept.
    EXPECT_EQ(WiFiDeviceClientRangingStartAsync(device, PVArray::create({}), &onRanging, &heard, 1.0), 5);
    pvtest::drain();
    EXPECT_EQ(heard.results.size(), 1u) << "a refused start completes nothing";
    EXPECT_EQ(lastRangingTimeout(), 2.5) << "and is not the last accepted start";
}

TEST_F(PVWiFiSimTests, TheRangeableStateFollowsAcceptedChanges) {
    EXPECT_FALSE(rangeable());
    const std::vector<uint8_t> key(64, 0x22);
    auto peers = PVArray::create({requestPeer({1, 2, 3, 4, 5, 6}, key, 4)});
    ASSERT_EQ(WiFiDeviceClientSetRangeable(device, true, peers), 0);
    EXPECT_TRUE(rangeable());
    ASSERT_EQ(rangeablePeers().size(), 1u);
    // Octets 1 to 6 come back as two digits each, zero-padded.
    EXPECT_EQ(rangeablePeers()[0].mac, "01:02:03:04:05:06");
    EXPECT_EQ(rangeablePeers()[0].key, key);

    setRangeableError(3);
    EXPECT_EQ(WiFiDeviceClientSetRangeable(device, false, peers), 3);
    EXPECT_TRUE(rangeable()) << "a refused change leaves the state";
    setRangeableError(0);
    // Switching off needs no peer list, and it empties the one stored by the earlier call.
    ASSERT_EQ(WiFiDeviceClientSetRangeable(device, false, nullptr), 0);
    EXPECT_FALSE(rangeable());
    EXPECT_TRUE(rangeablePeers().empty());
    // Three calls: on, the refused off and the accepted off. The refused one changed no state but
    // is journaled all the same.
    EXPECT_EQ(journalOf("WiFiDeviceClientSetRangeable").size(), 3u);

    // Peers ranging this device report through the ranging-report callback.
    RangingHeard heard;
    WiFiDeviceClientRegisterRangingReportCallback(device, &onRangingReport, &heard);
    raiseRangingReport(makeRangingBursts({{"01:02:03:04:05:06", 0, 1.5, 0.3, 0, 0, {{-45, 100}}}}));
    pvtest::drain();
    ASSERT_EQ(heard.results.size(), 1u);
    EXPECT_EQ(heard.results[0]->count(), 1u);

    // Switches ranging on once more, so that the reset has a state to clear and the checks after
    // it mean something.
    ASSERT_EQ(WiFiDeviceClientSetRangeable(device, true, peers), 0);
    reset();
    EXPECT_FALSE(rangeable());
    EXPECT_TRUE(lastRangingRequest().empty());
    // The timeout reads -1 when no accepted start is on record.
    EXPECT_EQ(lastRangingTimeout(), -1);
}
