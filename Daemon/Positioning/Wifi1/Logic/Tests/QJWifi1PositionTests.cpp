// Positions through the whole logic on synthetic layouts: access points at known places, each heard with
// an RSSI from a log-distance path-loss model with noise (fixed seeds), their stored positions a little
// off as a server's are. The fix must hold the truth within its reported accuracy in most trials, and
// its confidence and integrity follow the access points used.
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/Wifi1/Logic/Tests/QJWifi1TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_wifi1_position_tests {

using namespace wifi1test;

namespace {

constexpr double kLat0 = 47.6205, kLon0 = -122.3493;
constexpr double kMetresPerDegLat = 111200;
const double kMetresPerDegLon = 111200 * std::cos(kLat0 * M_PI / 180);

struct Layout {
    std::vector<std::pair<double, double>> apsMetres; // east, north of the origin
    double truthEast = 0, truthNorth = 0;
};

struct Trial {
    bool fix = false;
    double error = 0;
    double accuracy = 0;
    int used = 0;
    int32_t confidence = 0;
    uint32_t integrity = 0;
    size_t unknownAsked = 0;
};

// One scan of the layout: every access point within hearing, RSSI = -40 - 10·3·log10(d) + N(0, 4) dB.
Trial runTrial(const Layout& layout, std::mt19937& random, double unknownShare) {
    std::normal_distribution<double> noise(0, 4), storeError(0, 8);
    std::uniform_real_distribution<double> unit(0, 1);
    Harness h;
    std::vector<AccessPoint> heard;
    Types::MacSet unknown;
    for (size_t i = 0; i < layout.apsMetres.size(); ++i) {
        auto [east, north] = layout.apsMetres[i];
        double d = std::max(1.0, std::hypot(east - layout.truthEast, north - layout.truthNorth));
        int rssi = int(std::lround(-40 - 30 * std::log10(d) + noise(random)));
        if (rssi < -95)
            continue;
        uint64_t mac = 0x0a0000000000 + i + 1;
        heard.push_back(ap(mac, rssi, 1 + int(i % 11), kNow - 0.3));
        if (unit(random) < unknownShare) {
            unknown.insert(QJMacAddress(mac));
            continue;
        }
        h.store->add(mac, kLat0 + (north + storeError(random)) / kMetresPerDegLat,
                     kLon0 + (east + storeError(random)) / kMetresPerDegLon, 20 + 30 * unit(random),
                     int32_t(100 + 100 * unit(random)), 5 + 10 * unit(random));
    }
    Types::SystemState s = baseState();
    s.currentLocationUpdateRequest = QJWifiLocationUpdateRequest(Request::kTypeClientUpdate, false, kNow - 1);
    s.currentLocationUpdateRequest.setNumOfRequestedScans(1);
    s.lastPxrRequestTime = kNow - 60;
    Output o = h.apply(scan(heard, kNow, QJWifiService_Type::kScanTypeStage1), s);
    Trial t;
    if (o.pxrRequest) {
        t.unknownAsked = o.pxrRequest->macAddresses.size();
        EXPECT_TRUE(o.pxrRequest->macAddresses == unknown)
            << "the server is asked about exactly the unknown ones";
    }
    if (!o.locationToNotify)
        return t;
    const QJDaemonLocation& fix = o.locationToNotify->first;
    t.fix = true;
    t.accuracy = fix.horizontalAccuracy;
    t.used = o.state.lastComputedLocation.numberOfVuvUsedInCalculation;
    t.confidence = fix.confidence;
    t.integrity = fix.integrity;
    double north = (+fix.coordinate.latitude - kLat0) * kMetresPerDegLat;
    double east = (+fix.coordinate.longitude - kLon0) * kMetresPerDegLon;
    t.error = std::hypot(east - layout.truthEast, north - layout.truthNorth);
    return t;
}

Layout grid(std::mt19937& random, int count, double extent) {
    std::uniform_real_distribution<double> place(-extent / 2, extent / 2);
    Layout layout;
    for (int i = 0; i < count; ++i)
        layout.apsMetres.emplace_back(place(random), place(random));
    layout.truthEast = place(random) * 0.6;
    layout.truthNorth = place(random) * 0.6;
    return layout;
}

} // namespace

TEST(QJWifi1Position, SyntheticLayoutsHoldTheTruthWithinTheReportedAccuracy) {
    struct Row {
        const char* name;
        int aps;
        double extent;
        uint32_t seed;
        double minimumWithin; // the share of fixes holding the truth; more than half everywhere
    } rows[] = {{"dense office, 30 access points in 200 m", 30, 200, 11, 0.8},
                {"street, 15 in 400 m", 15, 400, 23, 0.6},
                {"sparse, 6 in 250 m", 6, 250, 37, 0.5}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::mt19937 random(row.seed);
        int fixes = 0, within = 0;
        for (int trial = 0; trial < 200; ++trial) {
            Layout layout = grid(random, row.aps, row.extent);
            Trial t = runTrial(layout, random, 0);
            if (!t.fix)
                continue;
            ++fixes;
            within += t.error <= t.accuracy;
            EXPECT_GE(t.accuracy, 20) << "never reported better than 20 m";
            EXPECT_EQ(t.confidence, std::min(2 * t.used + 63, 80));
            uint32_t integrity = t.confidence < 65    ? 0
                                 : t.confidence <= 68 ? 25
                                 : t.confidence <= 78 ? 50
                                                      : 75;
            EXPECT_EQ(t.integrity, integrity);
            EXPECT_LE(t.used, 18);
        }
        EXPECT_GT(fixes, 150);
        EXPECT_GT(double(within) / fixes, row.minimumWithin) << within << " of " << fixes;
    }
}

TEST(QJWifi1Position, UnknownAccessPointsAreAskedOfTheServer) {
    std::mt19937 random(5);
    int asked = 0;
    for (int trial = 0; trial < 50; ++trial) {
        Layout layout = grid(random, 12, 150);
        Trial t = runTrial(layout, random, 0.7);
        asked += t.unknownAsked > 0;
    }
    EXPECT_GT(asked, 25) << "most scans with mostly unknown access points query the server";
}

}  // namespace qj_wifi1_position_tests
