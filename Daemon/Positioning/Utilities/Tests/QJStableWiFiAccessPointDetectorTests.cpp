/*
 * Pins the rules by which a detector judges from Wi-Fi scans whether the access points around the
 * wearer stay the same. Scans go in through feedWifiScanResult, which fills a table of 250 slots;
 * evaluateStableAccessPoints then returns the state and three counts. The state depends on earlier
 * evaluations as well as on the table, so the order of feeding, advancing the virtual clock and
 * evaluating matters in these tests.
 */
#include "Daemon/Positioning/Utilities/QJStableWiFiAccessPointDetector.h"

#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Detector = QJStableWiFiAccessPointDetector;

// Starts from Uninitialized and sets four fields, so the tests rest on address, strength,
// timestamp and age alone.
QJWifiService_Type::AccessPoint point(uint64_t mac, int rssi, double timestamp) {
    QJWifiService_Type::AccessPoint ap = QJWifiService_Type::AccessPoint::Uninitialized;
    ap.fMac = QJMacAddress(mac);
    ap.fRssi = rssi;
    ap.fTimestamp = timestamp;
    ap.fAge = 0;
    return ap;
}

// Numbers the access points upward from firstMac: a count of 3 from 0x100 gives 0x100, 0x101 and
// 0x102. A later scan with the same first address therefore shows the same access points again,
// and a smaller count drops the highest ones.
QJWifiService_Type::ScanResult scanOf(uint64_t firstMac, int count, int rssi, double timestamp) {
    QJWifiService_Type::ScanResult scan;
    scan.time = timestamp;
    for (int i = 0; i < count; ++i)
        scan.accessPoints.push_back(point(firstMac + static_cast<uint64_t>(i), rssi, timestamp));
    return scan;
}

// Goes by the add time alone. The slots of a new detector carry a time other than kEmptyTime, so
// they count as occupied until a sweep empties them.
int occupied(const Detector& d) {
    int n = 0;
    for (const auto& slot : d.table())
        n += slot.timeAdded != Detector::kEmptyTime;
    return n;
}

class StableWiFiTests : public pvtest::VirtualClockTest {};

} // namespace

TEST_F(StableWiFiTests, TheTableSweepsKeepsStrengthsAndReplacesOnlyTheWeakest) {
    Detector d;
    d.feedWifiScanResult({});
    EXPECT_EQ(occupied(d), 250) << "a scan without access points changes nothing";
    auto [state, active, initialStable, fresh] = d.evaluateStableAccessPoints();
    EXPECT_EQ(active, 250) << "before the first sweep the constructed slots count";
    EXPECT_EQ(fresh, 250);
    EXPECT_EQ(state, Detector::Initializing);

    const double t0 = clock.absoluteTime();
    // The first scan with content also sweeps out the constructed slots, which is why the count
    // falls from 250 to 1.
    d.feedWifiScanResult(scanOf(0x100, 1, -60, t0));
    EXPECT_EQ(occupied(d), 1);
    d.feedWifiScanResult(scanOf(0x100, 1, -40, t0 + 10));
    EXPECT_EQ(d.table()[0].maxStrength, -60) << "seen again: the entry strength stays";
    EXPECT_EQ(d.table()[0].currentStrength, -40);
    // Age runs from the last sighting at t0 + 10, not from the first at t0, which would already be
    // 100 s ago. Exactly 90 s is still kept; 90.001 s is not.
    d.removeStaleAccessPoints(t0 + 10 + 90);
    EXPECT_EQ(occupied(d), 1);
    d.removeStaleAccessPoints(t0 + 10 + 90.001);
    EXPECT_EQ(occupied(d), 0);

    // Fills the whole table with one strength, so the next two scans can only get in by pushing an
    // entry out.
    d.feedWifiScanResult(scanOf(0x1000, 250, -50, t0 + 200));
    EXPECT_EQ(occupied(d), 250);
    d.feedWifiScanResult(scanOf(0x9000, 1, -50, t0 + 200));
    EXPECT_EQ(std::count_if(d.table().begin(), d.table().end(),
                            [](const auto& s) { return s.id == Detector::idOf(QJMacAddress(0x9000)); }),
              0)
        << "not stronger than the weakest: ignored";
    // The table is kept strongest first, so the newcomer at -49 is found in slot 0, not in the
    // place of the entry it pushed out.
    d.feedWifiScanResult(scanOf(0x9001, 1, -49, t0 + 200));
    EXPECT_EQ(d.table()[0].id, Detector::idOf(QJMacAddress(0x9001))) << "stronger: replaces the weakest";
}

TEST_F(StableWiFiTests, TheStateFollowsTheAccessPointsAroundTheWearer) {
    {
        Detector two;
        two.feedWifiScanResult(scanOf(0x10, 2, -60, clock.absoluteTime()));
        Detector three;
        three.feedWifiScanResult(scanOf(0x10, 3, -60, clock.absoluteTime()));
        // Exactly 120 s still counts as initializing. A millisecond later the number of access
        // points decides: two are too few, three are enough to monitor.
        clock.advance(120);
        EXPECT_EQ(std::get<0>(two.evaluateStableAccessPoints()), Detector::Initializing) << "at 120 s";
        clock.advance(0.001);
        EXPECT_EQ(std::get<0>(two.evaluateStableAccessPoints()), Detector::TooFewAccessPoints);
        EXPECT_EQ(std::get<0>(three.evaluateStableAccessPoints()), Detector::Monitoring);
    }

    Detector d;
    const double t0 = clock.absoluteTime();
    clock.advance(10);
    // Seven scans 20 s apart run from 10 s to 130 s, and the last advance leaves the clock at 150
    // s.
    for (int i = 0; i <= 6; ++i) {
        d.feedWifiScanResult(scanOf(0x100, 5, -60, clock.absoluteTime()));
        clock.advance(20);
    }
    // 150 s in: the five access points seen since 10 s are initial, long-lived and recent.
    EXPECT_EQ(std::get<0>(d.evaluateStableAccessPoints()), Detector::Monitoring);
    // An evaluation moves the state by one step: the one above went from Initializing to
    // Monitoring, and this one reaches Stable over the same table.
    auto [state, active, initialStable, fresh] = d.evaluateStableAccessPoints();
    EXPECT_EQ(state, Detector::Stable);
    EXPECT_EQ(active, 5);
    EXPECT_EQ(initialStable, 5);
    EXPECT_EQ(fresh, 0);

    auto scan = scanOf(0x100, 5, -60, clock.absoluteTime());
    auto many = scanOf(0x5000, 20, -70, clock.absoluteTime());
    scan.accessPoints.insert(scan.accessPoints.end(), many.accessPoints.begin(), many.accessPoints.end());
    d.feedWifiScanResult(scan);
    EXPECT_EQ(std::get<0>(d.evaluateStableAccessPoints()), Detector::Stable) << "20 new against 5: not yet";
    // This scan holds only one address, but the 25 earlier entries stay in the table, so the new
    // ones add up to 21 against the five.
    d.feedWifiScanResult(scanOf(0x6000, 1, -70, clock.absoluteTime()));
    EXPECT_EQ(std::get<0>(d.evaluateStableAccessPoints()), Detector::Changing) << "21 new against 5";
    // By now the entries are far past the 90 s limit, so the state no longer rests on what was
    // last seen.
    clock.advance(300);
    EXPECT_EQ(std::get<0>(d.evaluateStableAccessPoints()), Detector::Changing) << "final";
    (void)t0;
}

// From Monitoring with only three of the initial access points still around: the 10 % test of the largest
// initial count applies only from 31 on.
TEST_F(StableWiFiTests, FewSurvivorsOfManyInitialAccessPointsMeanChanging) {
    struct Case {
        int initial;
        int survivors;
        Detector::State expected;
    };
    const Case cases[] = {
        {40, 3, Detector::Changing}, // 0.1 x 40 = 4 > 3
        {40, 4, Detector::Stable},   // 4 > 4 fails
        {30, 3, Detector::Stable},   // below 31 the 10 % test does not apply
    };
    for (const auto& c : cases) {
        // The clock runs on from case to case, so the times below count from this construction.
        Detector d;
        clock.advance(10);
        // Seen from 10 s to 130 s: initial, long-lived and recent.
        for (int i = 0; i <= 6; ++i) {
            d.feedWifiScanResult(scanOf(0x100, c.initial, -60, clock.absoluteTime()));
            clock.advance(20);
        }
        auto [warm, active, initialStable, fresh] = d.evaluateStableAccessPoints();
        ASSERT_EQ(warm, Detector::Monitoring) << c.initial;
        ASSERT_EQ(initialStable, c.initial);
        // Only the survivors are seen for the next 40 s; the others stay in the table, no longer recent.
        for (int i = 0; i < 2; ++i) {
            d.feedWifiScanResult(scanOf(0x100, c.survivors, -60, clock.absoluteTime()));
            clock.advance(20);
        }
        // The others were last seen at 130 s. At 190 s that is 60 s ago: short of the 90 s that
        // would remove them, but too long to count as recent.
        d.feedWifiScanResult(scanOf(0x100, c.survivors, -60, clock.absoluteTime()));
        auto [state, nowActive, nowInitial, nowFresh] = d.evaluateStableAccessPoints();
        EXPECT_EQ(nowInitial, c.survivors) << c.initial << "/" << c.survivors;
        // No new address came in, so a change of state can only come from the initial ones that
        // dropped out.
        EXPECT_EQ(nowFresh, 0);
        EXPECT_EQ(state, c.expected) << c.initial << "/" << c.survivors;
    }
}

// The id is the RS hash of the address's eight bytes, least significant first; entries of equal strength
// keep the order in which they came, so the one that came last is the first to be replaced.
TEST_F(StableWiFiTests, IdsAreTheAddressHashAndEqualStrengthsKeepTheirOrder) {
    EXPECT_EQ(Detector::idOf(QJMacAddress(0x001a2b3c4d5eull)), 294416578u);
    // Multiplying zero and adding zero bytes stays at zero.
    EXPECT_EQ(Detector::idOf(QJMacAddress(0)), 0u);

    Detector d;
    const double t0 = clock.absoluteTime();
    // Empties the constructed slots first, so that what the table holds afterwards came from this
    // one scan.
    d.removeStaleAccessPoints(t0 + 91);
    QJWifiService_Type::ScanResult scan;
    // The addresses are in neither rising nor falling order, so a sort by address could not pass
    // for arrival order.
    for (uint64_t mac : {0x30, 0x10, 0x20})
        scan.accessPoints.push_back(point(mac, -60, t0 + 91));
    // Added last but expected first: strength goes before arrival.
    scan.accessPoints.push_back(point(0x40, -40, t0 + 91));
    d.feedWifiScanResult(scan);
    const uint64_t order[] = {0x40, 0x30, 0x10, 0x20};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(d.table()[i].id, Detector::idOf(QJMacAddress(order[i]))) << i;
    EXPECT_EQ(d.table()[4].timeAdded, Detector::kEmptyTime);
}
