/*
 * Runs the calculator's Wi-Fi centroid on hand-made sets of access points and checks the number
 * used, the position and the accuracies that come back. ap() builds an access point relative to a
 * fixed clock and calc() hands the calculator that same clock, so ages are exact and results
 * repeat. The later tests describe layouts in metres, which place() turns into coordinates around
 * a given centre, so that one layout can be compared with itself beside the 180 degree meridian.
 * An accuracy of -1 is how these tests recognise that there is no fix.
 */
#include "Daemon/Positioning/XPlatform/QJLocationCalculator.h"

#include "Daemon/Core/Utilities/QJDistanceCalc.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr double kNow = 1000000;

// The scan time is kNow - age, so age is what the calculator sees as seconds since the scan. The
// altitude is fixed at 20, which the altitude check further down relies on.
QJWifiAPLocation ap(uint64_t mac, double lat, double lon, int32_t rssi, double hacc = 30, double age = 0.5,
                    int32_t score = 70, int32_t reach = 150, double vacc = -1) {
    QJWifiAPLocation a(QJMacAddress(mac), lat, lon, 20, hacc, vacc, kNow - 100, reach, 6, 0, score);
    a.setScanInfo(rssi, 6, kNow - age);
    return a;
}

struct Result {
    QJDaemonLocation location;
    uint32_t used = 0;
};

Result calc(const std::vector<QJWifiAPLocation>& aps, const QJDaemonLocation& hint = {}) {
    Result r;
    QJLocationCalculator::calculateWifiCentroidRssiMaxreach(aps, r.used, hint, r.location, kNow, 1000);
    return r;
}

double metres(double lat1, double lon1, double lat2, double lon2) {
    return QJDistanceCalc::distanceBetween(lat1, lon1, lat2, lon2);
}

} // namespace

// The hint lies thousands of kilometres away and one scan is 30 s old, yet a lone access point
// still gives a fix. With two access points, scans only 6 s old give none (OldScansWeighNothing).
TEST(QJLocationCalculator, OneAccessPointIsTheFixWhateverItsAgeOrTheHint) {
    QJDaemonLocation farHint;
    farHint.coordinate = {10, 10};
    farHint.horizontalAccuracy = 50;
    farHint.timestamp = kNow;
    farHint.type = 1;
    for (double age : {0.5, 30.0}) {
        Result r = calc({ap(1, 37, -122, -70, 40, age)}, farHint);
        EXPECT_EQ(r.used, 1u);
        EXPECT_EQ(+r.location.coordinate.latitude, 37);
        EXPECT_EQ(+r.location.horizontalAccuracy, 165);
        EXPECT_EQ(r.location.referenceFrame, 1);
    }
    // A reported accuracy of 40 came out as 165 above, while 400 stays 400: the reported value
    // counts once it is the larger.
    EXPECT_EQ(+calc({ap(1, 37, -122, -70, 400)}).location.horizontalAccuracy, 400);
}

TEST(QJLocationCalculator, OutliersAndClusterExtent) {
    // 0.02 degrees of latitude is about 2.2 km.
    Result two = calc({ap(1, 37, -122, -60), ap(2, 37.02, -122, -61)});
    EXPECT_EQ(two.used, 0u) << "more than 1000 m apart: one goes, one is not enough";
    EXPECT_EQ(+two.location.horizontalAccuracy, -1);

    // The outlier is also the strongest at -50, so signal strength does not save it. The other two
    // are about 55 m apart.
    Result three = calc({ap(1, 37, -122, -60), ap(2, 37.0005, -122, -62), ap(3, 37.045, -122, -50)});
    EXPECT_EQ(three.used, 2u) << "the one 5 km away is removed";
    // The tolerance covers the whole stretch between the two survivors, so the check does not
    // depend on how their weights divide.
    EXPECT_NEAR(+three.location.coordinate.latitude, 37.00025, 0.0003);
}

TEST(QJLocationCalculator, StrongestEighteenEnterAndScoreBreaksTies) {
    std::vector<QJWifiAPLocation> aps;
    // RSSI falls from -50 to -69 and the positions span only some 21 m, so the limit of eighteen,
    // not the distance rule, is what drops two.
    for (int i = 0; i < 20; ++i)
        aps.push_back(ap(uint64_t(i + 1), 37 + i * 1e-5, -122, -50 - i));
    EXPECT_EQ(calc(aps).used, 18u);

    // Equal RSSI: the higher score wins the last place; the loser sits far off and would pull the fix.
    std::vector<QJWifiAPLocation> tie;
    // Seventeen at -50 fill all places but one, which leaves the two at -60 to compete for the
    // eighteenth.
    for (int i = 0; i < 17; ++i)
        tie.push_back(ap(uint64_t(i + 1), 37, -122, -50));
    tie.push_back(ap(100, 37.003, -122, -60, 30, 0.5, 10));
    tie.push_back(ap(101, 37.0001, -122, -60, 30, 0.5, 90));
    Result r = calc(tie);
    EXPECT_EQ(r.used, 18u);
    EXPECT_LT(+r.location.coordinate.latitude, 37.0002);
}

// The hint filter is undone only when it would reject everything. If at least one access point
// passes, the rejected ones stay out, even when too few remain for a fix.
TEST(QJLocationCalculator, HintFilterAndItsRevert) {
    QJDaemonLocation hint;
    hint.coordinate = {38, -122}; // about 110 km north
    hint.horizontalAccuracy = 100;
    hint.timestamp = kNow - 10;
    hint.type = 1;
    Result r = calc({ap(1, 37, -122, -60), ap(2, 37.0005, -122, -62)}, hint);
    EXPECT_EQ(r.used, 2u) << "both rejected, the filter is reverted";

    hint.coordinate = {37.2, -122}; // 22 km: within the 35 km floor of the hint radius
    EXPECT_EQ(calc({ap(1, 37, -122, -60), ap(2, 37.0005, -122, -62)}, hint).used, 2u);

    hint.coordinate = {38, -122};
    // The third is about 1.1 km from the hint and passes; the first two are about 110 km away and
    // do not.
    std::vector<QJWifiAPLocation> mixed{ap(1, 37, -122, -60), ap(2, 37.0005, -122, -62),
                                        ap(3, 37.99, -122, -70)};
    Result filtered = calc(mixed, hint);
    EXPECT_EQ(filtered.used, 0u) << "only the one near the hint remains of three: no fix";
}

TEST(QJLocationCalculator, ClusterAcrossTheAntimeridian) {
    // The two are about 220 m apart across the meridian, although their longitudes differ by
    // 359.998. A plain mean would put the fix at longitude 0.
    Result r = calc({ap(1, 0, -179.999, -60), ap(2, 0, 179.999, -60)});
    EXPECT_EQ(r.used, 2u);
    // Longitudes lie in (-180, 180]: 180 itself is allowed, -180 is not. The fix may fall on
    // either side, hence the absolute value below.
    EXPECT_GT(+r.location.coordinate.longitude, -180);
    EXPECT_LE(+r.location.coordinate.longitude, 180);
    EXPECT_GT(std::fabs(+r.location.coordinate.longitude), 179.99);
}

TEST(QJLocationCalculator, OldScansWeighNothing) {
    Result r = calc({ap(1, 37, -122, -60, 30, 6), ap(2, 37.0001, -122, -60, 30, 6)});
    EXPECT_EQ(+r.location.horizontalAccuracy, -1);
    // The count is taken without regard to weight, so a count of 2 does not prove a fix; the
    // accuracy must be checked.
    EXPECT_EQ(r.used, 2u);
}

TEST(QJLocationCalculator, WeightRules) {
    double k = 28.284271247461902;
    EXPECT_DOUBLE_EQ(QJLocationCalculator::weight(-50, 300, 10, 0.5),
                     QJLocationCalculator::weight(-50, 300, k, 0.2))
        << "below K the accuracy counts as K: A = 1";
    // A scan time in the future (negative age) counts as age 0.
    EXPECT_DOUBLE_EQ(QJLocationCalculator::weight(-60, 100, 10, -3),
                     QJLocationCalculator::weight(-60, 100, 10, 0));
    // The weight is cut to exactly 0 at 5 s; the decay alone would still leave exp(-4/5), about
    // 0.45 of the weight at 1 s.
    EXPECT_EQ(QJLocationCalculator::weight(-60, 100, 10, 5), 0);
    // A signal of -120 weighs as much as one of -95, so very weak readings do not sink further.
    EXPECT_DOUBLE_EQ(QJLocationCalculator::weight(-120, 100, 10, 0),
                     QJLocationCalculator::weight(-95, 100, 10, 0));
    double fresh = QJLocationCalculator::weight(-60, 100, 10, 1);
    // Two more seconds of age multiply the weight by exp(-2/5), about 0.67.
    EXPECT_NEAR(QJLocationCalculator::weight(-60, 100, 10, 3), fresh * std::exp(-2.0 / 5), 1e-12);
}

TEST(QJLocationCalculator, AccuracyAndAltitudeFromTheWeightedSums) {
    // Two equal access points 60 m apart with vertical accuracy: the fix is midway; the horizontal
    // accuracy is 0.75 of the mean of their accuracy and their distance from the fix.
    QJWifiAPLocation a = ap(1, 37, -122, -60, 40, 0.5, 70, 150, 8);
    QJWifiAPLocation b = ap(2, 37 + 60 / 111000.0, -122, -60, 40, 0.5, 70, 150, 8);
    Result r = calc({a, b});
    ASSERT_EQ(r.used, 2u);
    double half = metres(37, -122, +r.location.coordinate.latitude, -122);
    EXPECT_NEAR(half, 30, 0.5);
    // With the fix 30 m from each, this is (20 + 15) * 0.75 = 26.25.
    EXPECT_NEAR(+r.location.horizontalAccuracy, (40 * 0.5 + half * 0.5) * 0.75, 0.5);
    // Both altitudes are 20, so the vertical distance from the fix is 0 and only the accuracy of 8
    // counts: 4 * 0.75 = 3.
    EXPECT_NEAR(+r.location.verticalAccuracy, (0 * 0.5 + 8 * 0.5) * 0.75, 1e-6);
    EXPECT_NEAR(+r.location.altitude, 20, 1e-9);
}

namespace {

// An access point of a layout, placed in metres from the layout's centre.
struct PlacedAp {
    double north;
    double east;
    int32_t rssi;
    double hacc = 30;
    double vacc = -1;
};

struct Layout {
    const char* name;
    std::vector<PlacedAp> aps;
    uint32_t used; // as evaluated away from the meridian
};

// Brings a longitude into (-180, 180]: 190 becomes -170, and -180 becomes 180.
double wrapped(double longitude) {
    while (longitude > 180)
        longitude -= 360;
    while (longitude <= -180)
        longitude += 360;
    return longitude;
}

// Addresses count up from 1, so each access point of a layout is distinct. The east scale uses the
// centre's latitude for the whole layout: 5000 m is about 0.045 degrees at the equator but 0.43 at
// latitude 84.
std::vector<QJWifiAPLocation> place(const Layout& layout, double latitude, double longitude) {
    constexpr double kMetresPerDegree = 111320;
    std::vector<QJWifiAPLocation> aps;
    uint64_t mac = 1;
    for (const PlacedAp& p : layout.aps) {
        double lat = latitude + p.north / kMetresPerDegree;
        double lon = wrapped(longitude + p.east / (kMetresPerDegree * std::cos(latitude * M_PI / 180)));
        aps.push_back(ap(mac++, lat, lon, p.rssi, p.hacc, 0.5, 70, 150, p.vacc));
    }
    return aps;
}

} // namespace

// A layout gives the same answer wherever it lies: placed away from the meridian, centred on it, and with
// the meridian through either side of it, at the equator, at mid latitude and near either pole (where
// the same metres span many more degrees of longitude).
TEST(QJLocationCalculator, ALayoutGivesTheSameAnswerOnEitherSideOfTheMeridian) {
    const std::vector<Layout> layouts = {
        {"a pair and an outlier 5 km west", {{0, 55, -60}, {0, -55, -60}, {0, -5000, -60}}, 2},
        {"the strongest is the outlier, 5 km east", {{0, 0, -70}, {40, 30, -72}, {0, 5000, -50}}, 2},
        {"a tight four", {{0, 0, -60, 30, 8}, {100, 150, -65, 40, 10}, {-80, -120, -70}, {30, 250, -75}}, 4},
        {"two 3 km apart", {{0, -1500, -60}, {0, 1500, -62}}, 0},
        {"a line 2.4 km long loses its ends",
         {{0, -1200, -80}, {0, -600, -60}, {0, 0, -55}, {0, 300, -65}, {0, 1200, -85}},
         3},
        {"an outlier 20 km north-east", {{0, 0, -60}, {-200, 100, -66}, {14000, 14000, -58}}, 2},
    };
    // Where the meridian runs, in metres east of the layout's centre; the first placement lies far off.
    const double meridianOffsets[] = {0, 60, -60, 800, -800, 2500, -2500, 4900};
    for (double latitude : {0.0, 37.0, 84.0, -86.5}) {
        for (const Layout& layout : layouts) {
            SCOPED_TRACE(std::string(layout.name) + " at latitude " + std::to_string(latitude));
            const double referenceLongitude = -120;
            Result reference = calc(place(layout, latitude, referenceLongitude));
            // The moved placements are compared with this result, so a wrong reference ends the
            // test here.
            ASSERT_EQ(reference.used, layout.used);
            for (double offset : meridianOffsets) {
                SCOPED_TRACE("meridian " + std::to_string(offset) + " m east of the centre");
                // An offset of 60 puts the centre 60 m west of the meridian; -60 gives a value
                // just above 180, which wraps to just above -180.
                double centre = wrapped(180 - offset / (111320 * std::cos(latitude * M_PI / 180)));
                Result moved = calc(place(layout, latitude, centre));
                EXPECT_EQ(moved.used, reference.used);
                EXPECT_NEAR(+moved.location.horizontalAccuracy, +reference.location.horizontalAccuracy, 1e-3);
                EXPECT_NEAR(+moved.location.verticalAccuracy, +reference.location.verticalAccuracy, 1e-3);
                EXPECT_NEAR(+moved.location.coordinate.latitude, +reference.location.coordinate.latitude,
                            1e-9);
                EXPECT_GT(+moved.location.coordinate.longitude, -180);
                EXPECT_LE(+moved.location.coordinate.longitude, 180);
                // A layout without a fix, such as the two 3 km apart, has no longitude to compare.
                if (reference.location.horizontalAccuracy > 0) {
                    // The shifted reference can pass 180 while the moved fix has wrapped to the
                    // negative side, so the two are compared through deltaLongitude and not by
                    // subtraction.
                    double shift = centre - referenceLongitude;
                    EXPECT_NEAR(
                        QJDistanceCalc::deltaLongitude(+reference.location.coordinate.longitude + shift,
                                                       +moved.location.coordinate.longitude),
                        0, 1e-9);
                }
            }
        }
    }
}

TEST(QJLocationCalculator, AnOutlierAcrossTheMeridianIsRemoved) {
    Result r = calc({ap(1, 0, -179.9995, -60), ap(2, 0, 179.9995, -60), ap(3, 0, 179.955, -60)});
    EXPECT_EQ(r.used, 2u);
    // The remaining pair is about 111 m apart, so each lies some 56 m from the fix: (30 + 56) / 2
    // * 0.75 is about 32. The third, 5 km west, would spoil this.
    EXPECT_LT(+r.location.horizontalAccuracy, 40);
    EXPECT_GT(std::fabs(+r.location.coordinate.longitude), 179.999);
}
