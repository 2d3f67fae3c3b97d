// The localizing and recording scan strategies: channels from the histogram and the settings, dwell,
// delays after each kind of notification, and the end of the scan period.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationWifiScanStrategy.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettings.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include "Daemon/Positioning/MicroLocation/Tests/QJMicroLocationTestReadings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_micro_location_wifi_scan_strategy_tests {

namespace analyzer = QJMicroLocationWiFiChannelHistogramAnalyzer;
using Strategy = QJMicroLocationWifiScanStrategy;
using Variant = Strategy::Variant;
using Type = QJWifiService_Type;
using Results = QJWifiScanner::WifiNotificationResults;

namespace {

// A fixed time in seconds to which the tests add tenths. Doubles of this size lie about 1.2e-7
// apart, so a delay got by subtracting two times is inexact; the delay checks allow 1e-6.
constexpr double kNow = 700000000.0;

Type::AccessPoint ap(int32_t channel, int32_t rssi, double timestamp, bool hotspot = false) {
    return mltest::accessPoint(0x112233445566ull, channel, rssi, timestamp, hotspot);
}

// The default scan type is the one the strategy's own scans carry, so a result made without a type
// counts as the answer to our scan; the cases for another client's scan pass a different type.
Results results(Type::Notification n, double time, std::vector<Type::AccessPoint> aps = {},
                Type::ScanType scanType = Type::kScanTypeCustomScanParameters) {
    Results r;
    r.scanTime = time;
    r.notification = n;
    r.notificationData.scanType = scanType;
    r.accessPoints = std::move(aps);
    return r;
}

// The scan's channels without the list's closing -1.
std::vector<int32_t> channels(const Type::ScanParameters& parameters) {
    std::vector<int32_t> list = parameters.getChannels();
    if (!list.empty() && list.back() == -1)
        list.pop_back();
    return list;
}

// Builds the setting's shape, an array of groups of numbers. The numbers are positions in the
// histogram, not channels: in the default order 1, 6, 11, 9, 3 the group {2, 3} means channels 11
// and 9.
PVArrayRef groups(std::initializer_list<std::initializer_list<long>> positions) {
    std::vector<PVTypeRef> outer;
    for (auto group : positions) {
        std::vector<PVTypeRef> inner;
        for (long p : group)
            inner.push_back(PVNumber::createLong(p));
        outer.push_back(PVArray::create(std::move(inner)));
    }
    return PVArray::create(std::move(outer));
}

class MicroLocationWifiScanStrategyTest : public ::testing::Test {
protected:
    // The settings object is one instance shared by the tests. Members are built before SetUp and
    // destroyed after TearDown, so both calls run while this test's temporary root exists.
    void SetUp() override { QJDaemonSettings::instance()->synchronize(); }
    void TearDown() override { QJDaemonSettings::instance()->synchronize(); }
    void set(const char* key, const PVTypeRef& value) { QJDaemonSettings::instance()->set(key, value); }
    static Strategy make(Variant variant, uint32_t durationMs = 1200) {
        return Strategy(variant, analyzer::defaultHistogram(), std::nullopt, durationMs);
    }
    // The channels of the scan the strategy asks for next (no results: the period's first).
    static std::vector<int32_t> next(Strategy& s, double now = kNow) {
        // Passing no results still moves the strategy on to its next channel group, so repeated
        // calls give the channels of successive scans.
        auto settings = s.getNextScanSettings(now, std::nullopt);
        return channels(settings->fScanParameters);
    }

    pvtest::TemporaryRoot root;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
};

} // namespace

TEST_F(MicroLocationWifiScanStrategyTest, DefaultsProbeTheTopFiveOrEveryChannel) {
    Strategy localizing = make(Variant::kLocalizing);
    localizing.beginScanPeriod(kNow);
    EXPECT_EQ(next(localizing), (std::vector<int32_t>{1, 6, 11, 9, 3}));
    const auto& p = localizing.scanParameters();
    EXPECT_EQ(p.getDwellTime(), 110);
    EXPECT_EQ(p.getNumScans(), 1);
    EXPECT_EQ(p.getWifiScanType(), 2);
    EXPECT_EQ(p.getPhyMode(), 14);
    EXPECT_EQ(p.getScanType(), Type::kScanTypeCustomScanParameters);
    EXPECT_FALSE(p.isLowPriority());
    EXPECT_TRUE(log.contains("Setting channels to scan"));

    Strategy recording = make(Variant::kRecording, 8600);
    recording.beginScanPeriod(kNow);
    EXPECT_EQ(next(recording), (std::vector<int32_t>{1, 6, 11, 9, 3, 2, 4, 5, 7, 8, 10, 12, 13}));

    set("MicroLocationsLocalizing80211ScanType", PVNumber::createLong(1));
    // Type 1 brings the dwell down from 110 to 50. It shows before a period has begun or a scan
    // was asked for, so the parameters are set up on construction.
    EXPECT_EQ(make(Variant::kLocalizing).scanParameters().getDwellTime(), 50);
}

TEST_F(MicroLocationWifiScanStrategyTest, TopChannelGroupsCycleAndUnusableGroupsFallBack) {
    struct Case {
        const char* name;
        PVTypeRef setting;
        std::vector<std::vector<int32_t>> scans; // the channels of successive scans of one period
    };
    // Positions run from 0 to 12 over the 13 default channels, so 13 is the first one outside. {0,
    // 13, 2} loses its middle entry and gives 1 and 11. {13, -1} loses both and falls back to the
    // default five, while the group {1} after it still gives channel 6: the fallback is per group.
    // The last case has fourteen zeros and a 1; the cut after 14 keeps the repeats of channel 1
    // and drops channel 6.
    const Case cases[] = {
        {"two groups cycle", groups({{0, 1}, {2, 3}}), {{1, 6}, {11, 9}, {1, 6}}},
        {"a position beyond the histogram is skipped", groups({{0, 13, 2}}), {{1, 11}}},
        {"a group that names nothing: the default group", groups({{13, -1}, {1}}), {{1, 6, 11, 9, 3}, {6}}},
        {"an empty group: the default group", groups({{}}), {{1, 6, 11, 9, 3}}},
        {"an empty setting: the default group", PVArray::create({}), {{1, 6, 11, 9, 3}}},
        {"a wrongly typed element: the default",
         PVArray::create({PVString::create("0")}),
         {{1, 6, 11, 9, 3}}},
        {"at most 14 positions of a group",
         groups({{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}),
         {std::vector<int32_t>(14, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set("MicroLocationsLocalizingTopChannels", c.setting);
        Strategy s = make(Variant::kLocalizing);
        // Two periods on one strategy show the restart. With two groups, three scans end on the
        // first group, so a position carried over would open the second period with {11, 9}
        // instead of {1, 6}.
        for (int period = 0; period < 2; ++period) {
            s.beginScanPeriod(kNow); // each period restarts at the first group
            for (const auto& expected : c.scans)
                EXPECT_EQ(next(s), expected) << "period " << period;
        }
    }
    EXPECT_TRUE(log.contains("PVType must be a PVArray of PVNumbers to convert to an integer list"));

    // An empty histogram still scans: the default channel order stands in.
    set("MicroLocationsLocalizingTopChannels", groups({{0, 1}}));
    // Recording goes through the whole list, so the stored localizing group of two does not cut
    // it: 13 channels come back, not 2.
    Strategy empty(Variant::kRecording, {}, std::nullopt, 8600);
    empty.beginScanPeriod(kNow);
    EXPECT_EQ(next(empty).size(), 13u);
}

// Fixes a due time for our own scan, then delivers a notification before or after it. Another
// client's results restart the nominal delay when usable, leave our due time as it was when not,
// and lead to no new scan once ours is under way.
TEST_F(MicroLocationWifiScanStrategyTest, TheDelayFollowsTheNotification) {
    const double due = kNow + 0.3;
    struct Case {
        const char* name;
        Variant variant;
        std::optional<Results> results;
        double callTime;
        double expected; // < 0: the nominal delay
        const char* line;
    };
    const auto good = ap(6, -60, kNow);
    const auto stale = ap(6, -60, kNow - 10);
    // The numbers follow from the due time: another client's unusable result at 0.1 leaves 0.3 -
    // 0.1 = 0.2 s to wait, and one at 0.4 comes after ours was due. The stale reading is 10 s old
    // against a default maximum age of 3 s, so our own scan brought nothing and the next one goes
    // at once.
    const Case cases[] = {
        {"no results, localizing", Variant::kLocalizing, std::nullopt, kNow, 0.0, "initial delay of 0.000s"},
        {"no results, recording", Variant::kRecording, std::nullopt, kNow, 1.0, "initial delay of 1.000s"},
        {"cached", Variant::kLocalizing,
         [&] {
             auto r = results(Type::kNotificationScan, kNow, {good});
             r.predatesLastActivity = true;
             return r;
         }(),
         kNow + 0.1, Strategy::kNever, "Ignoring a cached notification"},
        {"busy", Variant::kLocalizing, results(Type::kNotificationScanErrorBusy, kNow), kNow + 0.1, 1.0,
         "Got a scan busy error"},
        {"error", Variant::kLocalizing, results(Type::kNotificationScanError, kNow), kNow + 0.1, 1.0,
         "Got a scan error"},
        {"own, usable", Variant::kLocalizing, results(Type::kNotificationScan, kNow + 0.1, {good}),
         kNow + 0.1, -1, "results are relevant. returning scan delay"},
        {"own, nothing usable", Variant::kLocalizing, results(Type::kNotificationScan, kNow + 0.1, {stale}),
         kNow + 0.1, 0.0, "results are NOT relevant. issuing a scan without delay"},
        {"another client's, usable, before ours is due", Variant::kLocalizing,
         results(Type::kNotificationScan, kNow + 0.1, {good}, Type::kScanTypeHarvest2GhzSet1), kNow + 0.1, -1,
         "scan type 0, returning scan delay"},
        {"another client's, nothing usable, before ours is due", Variant::kLocalizing,
         results(Type::kNotificationScan, kNow + 0.1, {}, Type::kScanTypeHarvest2GhzSet1), kNow + 0.1, 0.2,
         "results are NOT relevant. scan type 0, returning scan delay"},
        {"another client's after ours was due", Variant::kLocalizing,
         results(Type::kNotificationScan, kNow + 0.4, {good}, Type::kScanTypeHarvest2GhzSet1), kNow + 0.4,
         Strategy::kNever, "our scan is already in-flight"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The long period keeps its end out of these cases: with 1.2 s, a retry due at 1.1 s could
        // not finish in time and the answer would be kNever instead of 1 s.
        Strategy s = make(c.variant, 8600);
        s.beginScanPeriod(kNow);
        if (c.results) {
            // Our own scan is due at kNow + 0.3: localizing has no initial delay, so ask then.
            s.getNextScanSettings(due, std::nullopt);
            ASSERT_DOUBLE_EQ(s.nextScanDue(), due);
        }
        const auto settings = s.getNextScanSettings(c.callTime, c.results);
        // A negative value stands for the nominal delay, which works as long as kNever itself is
        // not negative.
        const double expected = c.expected < 0 ? s.nominalScanDelay() : c.expected;
        EXPECT_NEAR(settings->fScanDelay.count(), expected, 1e-6);
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        ASSERT_EQ(settings->fNotifications.size(), 1u);
        EXPECT_EQ(settings->fNotifications[0].first, Type::kNotificationScan);
        if (expected != Strategy::kNever) {
            EXPECT_DOUBLE_EQ(s.nextScanDue(), c.callTime + expected);
        }
        // Without this a line of an earlier case could satisfy a later one: "scan type 0,
        // returning scan delay" is also part of the line for results that are not relevant.
        log.clear();
    }
}

TEST_F(MicroLocationWifiScanStrategyTest, NoScanThatWouldOutlastThePeriod) {
    Strategy s = make(Variant::kLocalizing, 1200);
    s.beginScanPeriod(kNow);
    const double duration = s.expectedScanDuration();
    ASSERT_GT(duration, 0.4);
    // Asked for at this moment, a scan would end 0.01 s before the period does, so it still fits.
    EXPECT_NE(s.getNextScanSettings(kNow + 1.2 - duration - 0.01, std::nullopt)->fScanDelay.count(),
              Strategy::kNever);
    // Five channels at a dwell of 110 ms make 0.55 s, so a scan begun at 0.7 would end at 1.25,
    // past the end at 1.2.
    EXPECT_EQ(s.getNextScanSettings(kNow + 0.7, std::nullopt)->fScanDelay.count(), Strategy::kNever);
    EXPECT_TRUE(log.contains("Not enough time for another scan"));
    // An update during the period keeps its end.
    s.update(Variant::kLocalizing, analyzer::defaultHistogram(), std::nullopt, 30);
    EXPECT_DOUBLE_EQ(s.scanPeriodEnd(), kNow + 1.2);
}

TEST_F(MicroLocationWifiScanStrategyTest, ADutyCycleOutsideZeroToOneIsLoggedAndTheDefaultApplies) {
    const double nominal = make(Variant::kLocalizing).nominalScanDelay();
    // Zero is refused like the values below it, so the accepted range is open at its lower end.
    for (double duty : {0.0, -0.5, 1.5}) {
        SCOPED_TRACE(duty);
        set("MicroLocationsLocalizingWifiDutyCyclePercentage", PVNumber::createDouble(duty));
        EXPECT_DOUBLE_EQ(make(Variant::kLocalizing).nominalScanDelay(), nominal);
    }
    EXPECT_TRUE(log.contains("Duty cycle percentage should be between 0 and 1"));
    set("MicroLocationsLocalizingWifiDutyCyclePercentage", PVNumber::createDouble(0.5));
    // At a duty cycle of 0.5 the pause equals the scan, so half of the time is spent scanning.
    EXPECT_NEAR(make(Variant::kLocalizing).nominalScanDelay(),
                make(Variant::kLocalizing).expectedScanDuration(), 1e-6);
}

TEST_F(MicroLocationWifiScanStrategyTest, AMaximumAgeThatIsNotANumberTakesTheDefault) {
    // A preferences file may hold a real "nan": every reading compared as too old with it, so each
    // result of the period was "NOT relevant" and the next scan went at once, scan after scan. Infinity
    // is kept: no reading of the period's first result is too old (later ones need to be newer than the
    // result before, as always).
    struct Case {
        const char* stored;
        double firstAge; // of the access point of the period's first result; later ones are fresh
        double readAs;
        bool logged;
    };
    // For nan even a reading of age 0 is a test, since an ordered comparison with nan is false;
    // for infinity the reading is 1000 s old, which the default of 3 s would refuse.
    const Case cases[] = {{"nan", 0.0, 3.0, true}, {"+infinity", 1000.0, INFINITY, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // Written as a file, not through set(), so the text goes through the property list's own
        // parsing of a real; synchronize() below then makes the settings object read it.
        root.writeFile("var/mobile/Library/Preferences/com.veltrix.vantaged.plist",
                       std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                                   "<key>MicroLocationsMaximumAgeForValidity</key><real>") +
                           c.stored + "</real></dict></plist>");
        chmod(root.path("var/mobile/Library/Preferences/com.veltrix.vantaged.plist").c_str(), 0600);
        QJDaemonSettings::instance()->synchronize();
        log.clear();
        EXPECT_EQ(QJMicroLocationSettings::get(QJMicroLocationSettings::kMaximumAgeForValidity), c.readAs);
        Strategy s = make(Variant::kLocalizing, 8600);
        s.beginScanPeriod(kNow);
        s.getNextScanSettings(kNow, std::nullopt);
        for (int i = 1; i <= 3; ++i) {
            // Results arrive 0.5 s apart. With infinity the first reading is from kNow + 0.5 -
            // 1000; the second is from kNow + 1.0, newer than the result before it at kNow + 0.5,
            // as it has to be.
            const double t = kNow + 0.5 * i;
            const double age = i == 1 ? c.firstAge : 0.0;
            const auto settings =
                s.getNextScanSettings(t, results(Type::kNotificationScan, t, {ap(6, -60, t - age)}));
            EXPECT_NEAR(settings->fScanDelay.count(), s.nominalScanDelay(), 1e-6) << "scan " << i;
        }
        EXPECT_EQ(
            log.contains("\"msg\":\"Setting is not a number\", "
                         "\"key\":\"MicroLocationsMaximumAgeForValidity\", \"event\":\"default applies\"",
                         {.type = kPVLogTypeFault}),
            c.logged);
    }
}

TEST_F(MicroLocationWifiScanStrategyTest, AGoodAccessPointIsValidAndRecent) {
    struct Case {
        const char* name;
        Type::AccessPoint accessPoint;
        bool good;
    };
    // The age limit is inclusive: 3.0 s passes with a maximum of 3.0 and 3.5 s does not. Channel
    // 14 passes although the default channel list stops at 13, while 0 and 36 are refused.
    const Case cases[] = {
        {"channel 6", ap(6, -60, kNow), true},
        {"channel 14", ap(14, -60, kNow), true},
        {"channel 36", ap(36, -60, kNow), false},
        {"channel 0", ap(0, -60, kNow), false},
        {"RSSI 0", ap(6, 0, kNow), false},
        {"hotspot", ap(6, -60, kNow, true), false},
        {"as old as the limit", ap(6, -60, kNow - 3), true},
        {"older than the limit", ap(6, -60, kNow - 3.5), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Strategy::isGoodAccessPoint(c.accessPoint, kNow, 3.0), c.good) << c.name;
    EXPECT_TRUE(log.contains("wifiScanResults"));
}

}  // namespace qj_micro_location_wifi_scan_strategy_tests
