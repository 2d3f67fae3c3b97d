// The integrity monitor: the speed it assumes from the activity history, the thresholds of its
// comparisons, which network fixes it raises, widens or rejects, and the reset when a reference is newer
// than the fix being checked.
#include "Daemon/Positioning/GPS/Integrity/QJIntegrityMonitor.h"

#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

constexpr double kT0 = 700000000; // s of absolute time
constexpr double kLatitude = 37.0, kLongitude = -122.0;

// A fix north of the base point by `north` metres.
QJDaemonLocation fixAt(int32_t type, double time, double north, double accuracy, int32_t confidence = 70) {
    QJDistanceCalc calc;
    double latitude = 0, longitude = 0, altitude = 0;
    // Uses the same calculator class as the monitor, so the distance measured there matches the
    // offset asked for. EXPECT and not ASSERT, which needs a function returning void.
    EXPECT_TRUE(
        calc.offsetToCoordinate(latitude, longitude, altitude, kLatitude, kLongitude, 0, north, 0, 0));
    QJDaemonLocation l;
    l.type = type;
    l.coordinate = {latitude, longitude};
    l.horizontalAccuracy = accuracy;
    l.timestamp = time;
    // The default of 70 is below the limit of 73, so a Wi-Fi fix counts as low-confidence unless a
    // test passes more.
    l.confidence = confidence;
    return l;
}

double distance(const QJDaemonLocation& a, const QJDaemonLocation& b) {
    QJDistanceCalc calc;
    return calc.calculateDistance(a, b);
}

// The expected values are the mixed speed times dt. Static for 100 s and walking for 100 s average
// 1.5 m/s. Walking known for 30 of 60 s leaves 30 s at 40 m/s, or 21.5 m/s overall. Driving and
// in-vehicle static for 20 s each give 20 m/s. Two records with the same time have no span between
// them, hence 40 m/s.
TEST(QJIntegrityMonitorTests, SpeedFollowsTheActivityHistory) {
    using A = QJMotionActivity;
    struct Case {
        const char* name;
        std::vector<std::pair<double, int32_t>> activities; // (seconds before now, type), oldest first
        double dt;
        double displacement;
    } cases[] = {
        {"no history: 40 m/s", {}, 10, 400},
        {"static for the whole window", {{300, A::kTypeWalking}, {100, A::kTypeStatic}}, 60, 0},
        {"half static, half walking", {{300, A::kTypeWalking}, {100, A::kTypeStatic}}, 200, 1.5 * 200},
        {"walking covers half the window", {{30, A::kTypeWalking}}, 60, 21.5 * 60},
        {"running for the window", {{100, A::kTypeRunning}}, 50, 5 * 50},
        {"driving and in-vehicle static",
         {{40, A::kTypeDriving}, {20, A::kTypeInVehicleStatic}},
         40,
         20 * 40},
        {"times not increasing: other", {{50, A::kTypeWalking}, {50, A::kTypeStatic}}, 60, 40 * 60},
    };
    const double now = kT0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJIntegrityMonitor monitor;
        // The oldest goes in first, since updateActivity puts a record at the front without
        // sorting.
        for (const auto& [before, type] : c.activities)
            monitor.updateActivity(now - before, type, 2);
        EXPECT_NEAR(monitor.maximumDisplacement(c.dt, now), c.displacement, 1e-9);
    }

    QJIntegrityMonitor monitor;
    monitor.updateActivity(now - 300, A::kTypeWalking, 2);
    monitor.updateActivity(now - 100, A::kTypeStatic, 2);
    // k is 1 because one record began inside the 200 s window; the walking record before it gets
    // the remaining 100 s.
    const auto f = monitor.activityFractions(now, 1, 200);
    EXPECT_DOUBLE_EQ(f[QJIntegrityMonitor::kGroupStationary], 50);
    EXPECT_DOUBLE_EQ(f[QJIntegrityMonitor::kGroupWalking], 50);
    EXPECT_EQ(monitor.currentActivity().type, A::kTypeStatic);

    // A fix without a time stamp: no share can be measured, so the default speed holds (not a NaN).
    QJIntegrityMonitor one;
    one.updateActivity(now, A::kTypeStatic, 2);
    // A now of -1 skips the span since the newest record, and a single record offers no other, so
    // nothing is counted. The default 40 m/s over 10 s gives 400 m.
    EXPECT_EQ(one.maximumDisplacement(10, -1), 400);
}

TEST(QJIntegrityMonitorTests, ActivityHistoryKeepsTheNewest299) {
    QJIntegrityMonitor monitor;
    for (int i = 0; i < 305; ++i)
        monitor.updateActivity(kT0 + i, QJMotionActivity::kTypeWalking, 1);
    ASSERT_EQ(monitor.activityHistory().size(), 299u);
    EXPECT_EQ(monitor.activityHistory().front().time, kT0 + 304);
    // Of the records 0 to 304, the six oldest, 0 to 5, have been dropped.
    EXPECT_EQ(monitor.activityHistory().back().time, kT0 + 6);
    monitor.reset();
    EXPECT_EQ(monitor.activityHistory().size(), 299u) << "a reset keeps the activities";
}

// Each case gives a new monitor one reference and then checks a second fix against it. The types
// are written as numbers: 1 is GPS, 4 Wi-Fi and 6 cell.
TEST(QJIntegrityMonitorTests, NetworkFixesAgainstTheirReferences) {
    struct Case {
        const char* name;
        QJDaemonLocation reference; // GNSS or cell, checked first
        QJDaemonLocation location;
        bool rejected;
        double threshold; // of the comparison that decides (GNSS when there is one, else cell)
        int reliability;
        uint32_t integrity;
        bool widened;
        const char* line;
    };
    const uint32_t none = 0;
    // There are no activity records, so a threshold is 40 m/s × dt + 3 × (sum of the accuracies):
    // 10 s with 5 and 65 m gives 610, 5 s with 5 and 860 m gives 2795, 10 s with 1000 and 65 m
    // gives 3595. The two fixes at 2999.9 m lie on either side of the rejection limit of three
    // thresholds, which is 3000 m for one and 2700 m for the other.
    Case cases[] = {
        {"Wi-Fi agrees with GNSS 10 s before", fixAt(1, kT0, 0, 5), fixAt(4, kT0 + 10, 100, 65), false, 610,
         1, 50, false, "locationType,integrityPrior,0,integrityNew,50"},
        {"agreement at 800 m", fixAt(1, kT0, 0, 5), fixAt(4, kT0 + 5, 700, 195), false, 800, 1, 50, false,
         "integrityNew,50"},
        {"agreement at 3 km: class 2", fixAt(1, kT0, 0, 5), fixAt(6, kT0 + 5, 100, 860), false, 2795, 2, 50,
         false, "integrityNew,50"},
        {"agreement at 6 km: class 3, integrity stays", fixAt(1, kT0, 0, 5), fixAt(6, kT0 + 5, 100, 1900),
         false, 5915, 3, none, false, nullptr},
        {"cell 3 km off at a 1 km threshold is widened", fixAt(1, kT0, 0, 5), fixAt(6, kT0 + 10, 2999.9, 195),
         false, 1000, 5, none, true, "huncBump,fromHunc,195.0,toHunc,766.4"},
        {"cell 3 km off at a 900 m threshold is rejected", fixAt(1, kT0, 0, 5),
         fixAt(6, kT0 + 10, 2999.9, 500.0 / 3 - 5), true, 900, 5, none, false,
         "Location rejected by IM,Reason,disagrees with GPS,location type,6"},
        {"GNSS exactly 900 s old is not used", fixAt(1, kT0, 0, 5), fixAt(4, kT0 + 900, 50000, 65), false, 0,
         0, none, false, nullptr},
        {"low-confidence Wi-Fi 6 km beyond the cell", fixAt(6, kT0, 0, 1000),
         fixAt(4, kT0 + 10, 3595 + 6000.5, 65, 70), true, 3595, 4, none, false,
         "Location rejected by IM,Reason,low confidence wifi strongly disagrees with cell,location type,4"},
        {"high-confidence Wi-Fi 6 km beyond the cell is kept", fixAt(6, kT0, 0, 1000),
         fixAt(4, kT0 + 10, 3595 + 6000.5, 65, 80), false, 3595, 4, none, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJIntegrityMonitor monitor;
        // updateIM may change its argument, so it gets copies and the originals stay available for
        // comparison.
        QJDaemonLocation reference = c.reference;
        EXPECT_FALSE(monitor.updateIM(reference));
        EXPECT_TRUE(reference == c.reference) << "a GNSS or lone cell fix is not changed";
        QJDaemonLocation location = c.location;
        // Created after the reference has been checked, so it holds lines from the second fix
        // alone.
        pvtest::LogCapture log;
        EXPECT_EQ(monitor.updateIM(location), c.rejected);
        const bool againstGnss = c.reference.type == kQJLocationTypeGPS;
        const QJIntegrityMonitor::Comparison& decisive =
            againstGnss ? monitor.gnssComparison() : monitor.cellComparison();
        // Class 0 stands for no comparison at all, as with the reference that is exactly 900 s
        // old.
        EXPECT_EQ(decisive.valid, c.reliability != 0);
        if (decisive.valid) {
            EXPECT_NEAR(decisive.threshold, c.threshold, 1e-6);
            EXPECT_NEAR(decisive.excess, distance(c.location, c.reference) - c.threshold, 1e-6);
        }
        EXPECT_EQ(monitor.reliabilityClass(), c.reliability);
        EXPECT_EQ(uint32_t(location.integrity), c.integrity);
        if (c.widened) {
            EXPECT_NEAR(double(location.horizontalAccuracy) - double(c.location.horizontalAccuracy),
                        decisive.excess / 3.5, 1e-9);
            // Checks the formula above against a number worked out by hand: 1999.9 / 3.5 is about
            // 571.4.
            EXPECT_NEAR(double(location.horizontalAccuracy) - double(c.location.horizontalAccuracy), 571.4,
                        0.1);
        } else {
            EXPECT_EQ(double(location.horizontalAccuracy), double(c.location.horizontalAccuracy));
        }
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.line;
        }
        if (c.reliability >= 4) {
            EXPECT_TRUE(log.contains("not reliable or very low reliable,locationType,"));
            EXPECT_TRUE(log.contains(",lat,<private>,lon,<private>"));
        }
        // A fix of class 5 is not remembered.
        const size_t kept = c.location.type == kQJLocationTypeWifi ? monitor.wifiHistory().size()
                                                                   : monitor.cellHistory().size();
        // A class 4 fix counts as remembered even in the case where it is rejected.
        EXPECT_EQ(kept, c.reliability == 5 ? 0u : 1u);
    }
}

TEST(QJIntegrityMonitorTests, HighConfidenceWifiJudgesACellFix) {
    QJIntegrityMonitor monitor;
    QJDaemonLocation wifi = fixAt(kQJLocationTypeWifi, kT0, 0, 30, 80);
    EXPECT_FALSE(monitor.updateIM(wifi));
    EXPECT_EQ(monitor.reliabilityClass(), 0);
    // Threshold 400 + 3 × (30 + 170) = 1000; 2.5 km off is widened, 3.5 km off rejected.
    QJDaemonLocation near = fixAt(kQJLocationTypeCell, kT0 + 10, 2500, 170);
    // An excess of 1500 m is within 2 × 1000, so the accuracy grows by 1500 / 3.5, about 429 m.
    // The excess of the fix at 3500 m is 2500 m and goes beyond that limit.
    EXPECT_FALSE(monitor.updateIM(near));
    EXPECT_TRUE(monitor.wifiComparison().highConfidenceWifi);
    EXPECT_EQ(monitor.reliabilityClass(), 4);
    EXPECT_GT(double(near.horizontalAccuracy), 170);
    pvtest::LogCapture log;
    QJDaemonLocation far = fixAt(kQJLocationTypeCell, kT0 + 10, 3500, 170);
    EXPECT_TRUE(monitor.updateIM(far));
    EXPECT_TRUE(
        log.contains("Location rejected by IM,Reason,disagrees with high confidence wifi,location type,6"));
}

TEST(QJIntegrityMonitorTests, UnsupportedTypesPassUnchanged) {
    for (int32_t type : {2, 5, 7, 8, 10, 11, 12}) {
        SCOPED_TRACE(type);
        QJIntegrityMonitor monitor;
        QJDaemonLocation gnss = fixAt(kQJLocationTypeGPS, kT0, 0, 5);
        monitor.updateIM(gnss);
        pvtest::LogCapture log;
        // Placed 9000 m from a GNSS fix of one second before, where the threshold would be 40 + 3
        // × 15 = 85 m. A Wi-Fi or cell fix here would be rejected, so passing shows that the type
        // was not judged.
        const QJDaemonLocation given = fixAt(type, kT0 + 1, 9000, 10);
        QJDaemonLocation location = given;
        EXPECT_FALSE(monitor.updateIM(location));
        EXPECT_TRUE(location == given);
        EXPECT_TRUE(log.contains("location type," + std::to_string(type) + ",not supported"));
        EXPECT_EQ(monitor.gnssHistory().size(), 1u);
    }
}

TEST(QJIntegrityMonitorTests, ANewerReferenceResetsTheMonitorMidCheck) {
    QJIntegrityMonitor monitor;
    QJDaemonLocation wifi = fixAt(kQJLocationTypeWifi, kT0 - 1, 0, 30, 80);
    QJDaemonLocation gnss = fixAt(kQJLocationTypeGPS, kT0 + 10, 0, 5);
    monitor.updateIM(wifi);
    monitor.updateIM(gnss);
    // 1.5 s older than its reference counts as 1.5 s apart.
    QJDaemonLocation slightlyOld = fixAt(kQJLocationTypeCell, kT0 + 8.5, 0, 500);
    EXPECT_FALSE(monitor.updateIM(slightlyOld));
    EXPECT_TRUE(monitor.gnssComparison().valid);
    EXPECT_EQ(monitor.gnssHistory().size(), 1u);

    pvtest::LogCapture log;
    // One second after the Wi-Fi fix and 10 s before the GNSS fix. The Wi-Fi comparison is made
    // first and succeeds; the GNSS one then triggers the reset, which must undo both.
    QJDaemonLocation cell = fixAt(kQJLocationTypeCell, kT0, 0, 500);
    EXPECT_FALSE(monitor.updateIM(cell));
    EXPECT_TRUE(log.contains(
        "#Warning deltaTime = -10.000, but most negative allowed is -2.000, resetting Integrity Monitor"));
    EXPECT_FALSE(monitor.wifiComparison().valid) << "the comparison made before the reset is cleared too";
    EXPECT_FALSE(monitor.gnssComparison().valid);
    EXPECT_EQ(monitor.reliabilityClass(), 0);
    EXPECT_TRUE(monitor.gnssHistory().empty());
    EXPECT_TRUE(monitor.wifiHistory().empty());
    // slightlyOld had been stored as well, but the reset dropped it, so the one entry is the fix
    // just checked.
    EXPECT_EQ(monitor.cellHistory().size(), 1u) << "the fix checked goes into its emptied history";
}

// The two kinds of NaN are caught in different places. A NaN time fails the age test before any
// comparison, while a NaN accuracy makes the threshold non-finite, which clears the record.
TEST(QJIntegrityMonitorTests, AReferenceWithoutANumberGivesNoComparison) {
    for (bool accuracy : {true, false}) {
        SCOPED_TRACE(accuracy ? "accuracy" : "time");
        QJIntegrityMonitor monitor;
        QJDaemonLocation gnss = fixAt(kQJLocationTypeGPS, kT0, 0, 5);
        if (accuracy)
            gnss.horizontalAccuracy = std::numeric_limits<double>::quiet_NaN();
        else
            gnss.timestamp = std::numeric_limits<double>::quiet_NaN();
        monitor.updateIM(gnss);
        // With a sound GNSS fix the threshold would be 400 + 3 × 35 = 505 m, and a fix 40 km away
        // would be rejected.
        const QJDaemonLocation given = fixAt(kQJLocationTypeWifi, kT0 + 10, 40000, 30, 80);
        QJDaemonLocation wifi = given;
        EXPECT_FALSE(monitor.updateIM(wifi));
        EXPECT_FALSE(monitor.gnssComparison().valid);
        EXPECT_TRUE(wifi == given);
    }
}

TEST(QJIntegrityMonitorTests, HistoriesKeepFourNewestFirst) {
    QJIntegrityMonitor monitor;
    for (int i = 0; i < 6; ++i) {
        // Alternates the types to show that accessory and coarse GPS fixes share one history,
        // which ends up holding those from 2 to 5 s.
        QJDaemonLocation gnss =
            fixAt(i % 2 ? kQJLocationTypeGPSCoarse : kQJLocationTypeAccessory, kT0 + i, 0, 5);
        monitor.updateIM(gnss);
        EXPECT_EQ(monitor.reliabilityClass(), 1);
    }
    ASSERT_EQ(monitor.gnssHistory().size(), 4u);
    EXPECT_EQ(double(monitor.gnssHistory().front().timestamp), kT0 + 5);
    EXPECT_EQ(double(monitor.gnssHistory().back().timestamp), kT0 + 2);
}

} // namespace
