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
    FixtureParseResult r =
        parseScanFixture("# header\n"
                         "\n"
                         "0 0:1a:2b:3c:4d:5e,Cafe%20Net%2C1,-60,6,0.5 aa:bb:cc:dd:ee:ff,,-128,165,0\n"
                         "2.5\n"
                         "  7   1:2:3:4:5:6,x,0,1,86400000\r\n");
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.scans.size(), 3u);
    EXPECT_EQ(r.scans[0].offset, 0);
    ASSERT_EQ(r.scans[0].accessPoints.size(), 2u);
    EXPECT_EQ(r.scans[0].accessPoints[0].bssid, "0:1a:2b:3c:4d:5e");
    EXPECT_EQ(r.scans[0].accessPoints[0].ssid, "Cafe Net,1");
    EXPECT_EQ(r.scans[0].accessPoints[0].rssi, -60);
    EXPECT_EQ(r.scans[0].accessPoints[0].channel, 6);
    EXPECT_DOUBLE_EQ(r.scans[0].accessPoints[0].age, 0.5);
    EXPECT_EQ(r.scans[0].accessPoints[1].ssid, "");
    EXPECT_TRUE(r.scans[1].accessPoints.empty());
    EXPECT_EQ(r.scans[2].accessPoints[0].age, 86400000);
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
        EXPECT_TRUE(r.scans.empty()) << c.text;
    }
    std::string nul("1\0", 2);
    EXPECT_FALSE(parseScanFixture(nul).ok());
    EXPECT_FALSE(parseScanFixture(std::string(kFixtureMaxLineBytes + 1, ' ')).ok());
    std::string many = "1";
    for (size_t i = 0; i <= kFixtureMaxAccessPoints; ++i)
        many += " 1:2:3:4:5:6,a,-1,1,0";
    EXPECT_FALSE(parseScanFixture(many).ok());
}

// Random bytes and mutated fixtures: refused or read whole, within the limits, never a crash.
TEST(PVWiFiScanFixtureTests, RandomInputIsRefusedOrReadWhole) {
    std::mt19937 random(20261227);
    const std::string seed =
        "0 0:1a:2b:3c:4d:5e,Cafe%20Net,-60,6,0.5 aa:bb:cc:dd:ee:ff,,-70,11,1\n3 1:2:3:4:5:6,x,0,1,2\n";
    const std::string alphabet = "0123456789abcdefABCDEF:,.%- \n\t#exn";
    for (int round = 0; round < 3000; ++round) {
        std::string text = seed;
        int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits; ++e) {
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
    FixtureParseResult r = loadScanFixture(PVResources::path("WiFi/scans.txt"));
    ASSERT_TRUE(r.ok()) << r.error << " line " << r.errorLine;
    EXPECT_GE(r.scans.size(), 3u);
}

namespace {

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
void onUpdate(const WiFiDeviceClientRef&, const PVDictionaryRef&, const WiFiNetworkListRef& networks, int,
              void* context) {
    auto* heard = static_cast<Heard*>(context);
    heard->events.push_back("update");
    heard->lastNetworks = networks;
}

class PVWiFiSimTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        reset();
        manager = WiFiManagerClientCreate(nullptr, 0);
        ASSERT_NE(manager, nullptr);
        WiFiManagerClientScheduleWithRunLoop(manager, PVRunLoop::main(), kPVRunLoopCommonModes);
        auto devices = WiFiManagerClientCopyDevices(manager);
        ASSERT_TRUE(devices && devices->size() == 1);
        device = devices->front();
    }
    void TearDown() override {
        WiFiManagerClientUnscheduleFromRunLoop(manager);
        reset();
    }
    WiFiManagerClientRef manager;
    WiFiDeviceClientRef device;
};

} // namespace

TEST_F(PVWiFiSimTests, AScanAnswersWithTheAirOnTheRequestedChannelsAfterTheScanTime) {
    setAir({{"0:0:0:0:0:1", "a", -50, 1, 0.5},
            {"0:0:0:0:0:2", "b", -60, 6, 1},
            {"0:0:0:0:0:3", "c", -70, 36, 0}});
    Heard heard;
    auto channels = PVArray::create({PVDictionary::create({{"CHANNEL", PVNumber::createSInt32(1)}}),
                                     PVDictionary::create({{"CHANNEL", PVNumber::createSInt32(36)}})});
    ASSERT_EQ(WiFiDeviceClientScanAsync(device, PVDictionary::create({{"SCAN_CHANNELS", channels}}), &onScan,
                                        &heard),
              0);
    pvtest::drain();
    EXPECT_TRUE(heard.events.empty()) << "the scan takes its time on the platform clock";
    clock.advance(0.2);
    ASSERT_EQ(heard.events, std::vector<std::string>{"scan"});
    ASSERT_TRUE(heard.lastNetworks);
    ASSERT_EQ(heard.lastNetworks->size(), 2u);
    auto age = PVCast<PVNumber>(WiFiNetworkGetProperty(heard.lastNetworks->front(), "AGE"));
    double ms = 0;
    ASSERT_TRUE(age && age->getDouble(ms));
    EXPECT_EQ(ms, 500);
    EXPECT_EQ(journalOf("WiFiDeviceClientScanAsync").size(), 1u);

    setScanStartError(kWiFiErrorBusy);
    EXPECT_EQ(WiFiDeviceClientScanAsync(device, nullptr, &onScan, &heard), kWiFiErrorBusy);
    setScanStartError(0);
    setScanCompletionError(kWiFiErrorRefused);
    EXPECT_EQ(WiFiDeviceClientScanAsync(device, nullptr, &onScan, &heard), 0);
    clock.advance(0.2);
    EXPECT_EQ(heard.lastError, kWiFiErrorRefused);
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
    setPowerFollowsRequests(false);
    WiFiManagerClientSetPower(manager, false);
    pvtest::drain();
    EXPECT_EQ(WiFiDeviceClientGetPower(device), 1) << "the radio keeps its state";
    setPowered(false);
    WiFiDeviceClientRegisterPowerCallback(device, nullptr, nullptr);
    pvtest::drain();
    EXPECT_EQ(heard.events.size(), 1u) << "unregistered before the delivery ran";
}

TEST_F(PVWiFiSimTests, AFixturePlaysItsScansAsScanUpdatesOnThePlatformClock) {
    Heard heard;
    WiFiDeviceClientRegisterScanUpdateCallback(device, &onUpdate, 1, &heard);
    FixtureParseResult r =
        parseScanFixture("1 0:0:0:0:0:1,a,-50,1,0\n4 0:0:0:0:0:2,b,-60,6,0 0:0:0:0:0:3,c,-61,6,0\n");
    ASSERT_TRUE(r.ok());
    playFixture(r.scans, false);
    clock.advance(0.9);
    EXPECT_TRUE(heard.events.empty());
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
    const uint64_t start = PVMachAbsoluteTime();
    clock.advance(13);
    playFixture(r.scans, 6.0, start);
    pvtest::drain();
    ASSERT_EQ(heard.events.size(), 1u);
    EXPECT_EQ(heard.lastNetworks->size(), 1u);
    clock.advance(2.9);
    EXPECT_EQ(heard.events.size(), 1u);
    clock.advance(0.1);
    ASSERT_EQ(heard.events.size(), 2u);
    EXPECT_EQ(heard.lastNetworks->size(), 2u);
    clock.advance(2);
    ASSERT_EQ(heard.events.size(), 3u);
    EXPECT_EQ(heard.lastNetworks->size(), 1u) << "the next round, 6 s after the one before";
    stopFixture();
}
