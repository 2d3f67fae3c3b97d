// The GPS controller's assistance locations: which locations of other sources are fed to the engine and
// with what confidence, the emergency cross checks, tightly-coupled grading and validity, and the
// ellipsoidal altitude with its uncertainty floors.
#include "Daemon/Positioning/GPS/Baseband/Tests/GpsControllerTestSupport.h"
#include "Platform/Time/PVTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Builds synthetic locations a known distance from a reference point, hands them to the GPS
// controller on its silo and compares what it returns, stores, logs or feeds onward. The subclass
// opens up protected state so that a test can plant earlier fixes and read the results, and it
// records fed locations instead of passing them on. Most checks are tables whose rows overwrite
// the state they depend on. The feeding and altitude tests are sequences: the last fix, the fed
// list, the log and an environment variable carry over from step to step, so their order matters.
class AssistController : public gpstest::QuietController {
public:
    using QJGpsController::fInCellularEmergency;
    using QJGpsController::fLastAltitudeAssistanceTime;
    using QJGpsController::fLastCellLocation;
    using QJGpsController::fLastLacLocation;
    using QJGpsController::fLastLocation;
    using QJGpsController::fTightlyCoupledHorizontalReliability;
    using QJGpsController::fTightlyCoupledLocation;
    using QJGpsController::fTightlyCoupledVerticalReliability;
    using QuietController::QuietController;
    // Filled on the silo and read by the test body after deliver() returns; it keeps growing until
    // a test clears it, so the counts are cumulative.
    std::vector<QJDaemonLocation> fed;

    // Does not call the base method, so a location counts as fed exactly when the controller gets
    // as far as this call.
    void setAssistanceLocation(const QJDaemonLocation& location, const QJDaemonLocationPrivate&) override {
        fed.push_back(location);
    }
};

constexpr double kLatitude = 37.3, kLongitude = -122.0;
constexpr double kMetresPerDegree = 111195.0; // along a meridian, near enough for these distances

// The offset is purely northward, so the distance to another location made here is the difference
// of their northMetres: 2000 m gives 2000 / 111195 = 0.018 degrees. The age is in seconds before
// the current platform time, and fields not set here keep their defaults.
QJDaemonLocation at(int type, double northMetres, double accuracy, int confidence, double age = 1) {
    QJDaemonLocation l;
    l.type = type;
    l.coordinate = {kLatitude + northMetres / kMetresPerDegree, kLongitude};
    l.horizontalAccuracy = accuracy;
    l.confidence = confidence;
    l.timestamp = PVAbsoluteTimeGetCurrent() - age;
    return l;
}

class GpsAssistanceTest : public gpstest::ControllerTest<AssistController> {
protected:
    void deliver(
        const QJDaemonLocation& location,
        QJLocationProvider_Type::Notification n = QJLocationProvider_Type::kNotificationLocationUnfiltered) {
        QJLocationProvider_Type::NotificationData data;
        data.location = location;
        onSilo([&] { controller->onLocationNotificationHelper(0, n, data); });
    }
    // The result comes back through a captured local, which relies on onSilo finishing the block
    // before it returns.
    int viaCell(const QJDaemonLocation& location) {
        int confidence = 0;
        onSilo([&] { confidence = controller->getVerifiedConfidenceViaCell(location); });
        return confidence;
    }
};

TEST_F(GpsAssistanceTest, AWifiLocationIsCheckedAgainstTheLastCell) {
    struct Case {
        std::optional<double> cellNorth; // none: no cell location stored
        int expected;
    } cases[] = {{2000, 90}, {6000, 69}, {std::nullopt, 69}};
    for (const auto& c : cases) {
        // A row without a cell stores a default location, which the controller treats as none and
        // which also wipes the cell of the row before.
        controller->fLastCellLocation =
            c.cellNorth ? at(kQJLocationTypeCell, *c.cellNorth, 5000, 50) : QJDaemonLocation{};
        EXPECT_EQ(viaCell(at(kQJLocationTypeWifi, 0, 30, 90)), c.expected);
    }
    EXPECT_TRUE(log.contains("No previous cell location stored.\n"));
    // Other types and low confidences keep theirs.
    EXPECT_EQ(viaCell(at(kQJLocationTypeCell, 0, 1000, 68)), 68);
    // No cell is stored at this point, yet 65 stays 65: the 69 of the failed check is an upper
    // limit, not a value that is assigned.
    EXPECT_EQ(viaCell(at(kQJLocationTypeWifi, 0, 30, 65)), 65);
}

TEST_F(GpsAssistanceTest, EmergencyCrossChecks) {
    controller->fInCellularEmergency = true;
    // In an emergency the result can drop to -1, not just to 69. A Wi-Fi location of 80 with
    // nothing to compare against falls to 65, while one that starts at 65 ends at -1. A cell 50 km
    // away needs the LAC to vouch for it, whereas one 30 km away is enough without a LAC.
    struct Case {
        int type;
        int confidence;
        std::optional<double> cellNorth, lacNorth;
        int expected;
    } cases[] = {
        {kQJLocationTypeCell, 90, std::nullopt, std::nullopt, -1},
        {kQJLocationTypeWifi, 80, std::nullopt, std::nullopt, 65},
        {kQJLocationTypeWifi, 65, std::nullopt, std::nullopt, -1},
        {kQJLocationTypeWifi, 80, 50000, 100000, 80},
        {kQJLocationTypeWifi, 80, 50000, 200000, 69},
        {kQJLocationTypeWifi, 80, 30000, std::nullopt, 80},
        {kQJLocationTypeWifi, 70, 50000, 100000, 65},
        {kQJLocationTypeWifi, 60, 1000, 1000, -1},
    };
    for (const auto& c : cases) {
        controller->fLastCellLocation =
            c.cellNorth ? at(kQJLocationTypeCell, *c.cellNorth, 3000, 50) : QJDaemonLocation{};
        controller->fLastLacLocation =
            c.lacNorth ? at(kQJLocationTypeLAC, *c.lacNorth, 20000, 50) : QJDaemonLocation{};
        EXPECT_EQ(viaCell(at(c.type, 0, 30, c.confidence)), c.expected)
            << c.type << " " << c.confidence << " " << c.cellNorth.value_or(-1) << " "
            << c.lacNorth.value_or(-1);
    }
    EXPECT_TRUE(log.contains("LAC cross check passed,conf,80\n"));
    // Comes from the row with the LAC 200 km away, beyond the 150 km threshold; the row at 100 km
    // passes and keeps its 80.
    EXPECT_TRUE(log.contains("LAC cross check failed,threshold,150000.0,confPrior,80,reduced conf,69\n"));
    EXPECT_TRUE(log.contains("conf doesn't meet E911 requirement,confPrior,60,reduced conf,-1\n"));
}

TEST_F(GpsAssistanceTest, WhichLocationsAreFed) {
    // The controller has a fix of its own, fresh.
    controller->fLastLocation = at(kQJLocationTypeGPS, 0, 5, 90, 0);
    deliver(at(kQJLocationTypeGPS, 10, 20, 90, 3));
    EXPECT_TRUE(controller->fed.empty());
    // Differs from the location before only in age, 8 s instead of 3 s: a GPS location close in
    // time to the controller's own fix is not fed back.
    deliver(at(kQJLocationTypeGPS, 10, 20, 90, 8));
    ASSERT_EQ(controller->fed.size(), 1u);
    EXPECT_TRUE(log.contains("feeding a GPS location back to GPS as assistance"));

    // Only notification 10 counts.
    deliver(at(kQJLocationTypeWifi, 500, 30, 90), QJLocationProvider_Type::kNotificationLocation);
    EXPECT_EQ(controller->fed.size(), 1u);

    // A weak location is held back while the own fix is fresh, and fed once it is 10 s old.
    QJDaemonLocation weak = at(kQJLocationTypeWifi, 400, 30, 60);
    deliver(weak);
    EXPECT_EQ(controller->fed.size(), 1u);
    controller->fLastLocation.timestamp -= 10;
    // The new timestamp makes this a different location from the one just held back, so the
    // duplicate rule tested further down has no part in the result.
    weak.timestamp += 0.5;
    deliver(weak);
    ASSERT_EQ(controller->fed.size(), 2u);
    // Without a fix of its own the controller has no reason to hold back a weak location, so the
    // counts below depend on the duplicate rule alone.
    controller->fLastLocation = QJDaemonLocation{};
    controller->fed.clear();

    // The same location twice is fed once, unless its confidence rose.
    QJDaemonLocation wifi = at(kQJLocationTypeWifi, 900, 30, 60);
    deliver(wifi);
    deliver(wifi);
    EXPECT_EQ(controller->fed.size(), 1u);
    // Position and timestamp stay the same; the rise from 60 to 68 is all that gets the location
    // fed again.
    wifi.confidence = 68;
    deliver(wifi);
    EXPECT_EQ(controller->fed.size(), 2u);
    EXPECT_TRUE(log.contains("not feeding location"));
    EXPECT_TRUE(log.contains("CPI: location assistance"));

    // Cell and LAC locations are remembered for the cross checks.
    deliver(at(kQJLocationTypeCell, 3000, 1500, 50));
    deliver(at(kQJLocationTypeLAC, 9000, 15000, 50));
    EXPECT_TRUE(controller->fLastCellLocation.isValid());
    EXPECT_TRUE(controller->fLastLacLocation.isValid());

    // An old location is widened before it is fed.
    QJDaemonLocation old = at(kQJLocationTypeWifi, 20000, 100, 90, 90);
    old.verticalAccuracy = 50;
    old.altitude = 10;
    // The cell remembered above lies 17 km from this location; clearing it keeps that leftover out
    // of the cross check.
    controller->fLastCellLocation = QJDaemonLocation{};
    deliver(old);
    ASSERT_FALSE(controller->fed.empty());
    // The list still holds earlier entries, so back() picks the newest. At 90 s old, 100 m
    // horizontal has become 500 m and 50 m vertical has become 200 m.
    EXPECT_EQ(double(controller->fed.back().horizontalAccuracy), 500.0);
    EXPECT_EQ(double(controller->fed.back().verticalAccuracy), 200.0);

    // Coordinates stay private in these lines.
    for (const auto& line : log.lines())
        if (line.find("CPI: location assistance") != std::string::npos ||
            line.find("not feeding location") != std::string::npos ||
            line.find("feeding a GPS location back") != std::string::npos) {
            // Repeats kLatitude as text; if the constant changes, this string must change with it
            // or the search no longer looks for anything real.
            EXPECT_EQ(line.find("37.3"), std::string::npos) << line;
        }
}

TEST_F(GpsAssistanceTest, TightlyCoupledGradingAndValidity) {
    // Low confidence widens the accuracy: at 60 a cell's 800 m becomes 3000 m and a Wi-Fi's 40 m
    // becomes 65 m, both with reliability 2. At 70 and 85 the 40 m stays, with reliability 3 and
    // 4. The vertical grade is 0 when the vertical accuracy is -1.
    struct Case {
        int type;
        double accuracy;
        double verticalAccuracy;
        int confidence;
        double age;
        bool valid;
        double gradedAccuracy;
        int horizontal, vertical;
    } cases[] = {
        {kQJLocationTypeCell, 800, -1, 60, 1, true, 3000, 2, 0},
        {kQJLocationTypeWifi, 40, -1, 60, 1, true, 65, 2, 0},
        {kQJLocationTypeWifi, 40, 10, 85, 1, true, 40, 4, 4},
        {kQJLocationTypeWifi2, 40, 10, 70, 1, true, 40, 3, 3},
        {kQJLocationTypeWifi, 40, -1, 85, 11, false, -1, 0, 0},
        {kQJLocationTypeGPS, 40, -1, 85, 1, false, -1, 0, 0},
        {kQJLocationTypeWifi, 20000, -1, 85, 1, false, -1, 0, 0},
    };
    for (const auto& c : cases) {
        QJDaemonLocation l = at(c.type, 0, c.accuracy, c.confidence, c.age);
        l.verticalAccuracy = c.verticalAccuracy;
        bool valid = false;
        onSilo(
            [&] { valid = controller->setTightlyCoupledAssistanceLocation(l, QJDaemonLocationPrivate{}); });
        EXPECT_EQ(valid, c.valid) << c.type << " " << c.accuracy;
        // Checked for refused rows too: the first of them follows a valid row, so -1 shows that a
        // refusal invalidates the stored location instead of leaving the old one.
        EXPECT_EQ(double(controller->fTightlyCoupledLocation.horizontalAccuracy), c.gradedAccuracy) << c.type;
        // The zeros in the refused rows are fillers and are not compared.
        if (c.valid) {
            EXPECT_EQ(controller->fTightlyCoupledHorizontalReliability, c.horizontal);
            EXPECT_EQ(controller->fTightlyCoupledVerticalReliability, c.vertical);
        }
    }
    EXPECT_TRUE(log.contains("#Warning TIGHT-COUPLING: invalid assistance location, age 11.0 > max 10.0"));
    EXPECT_TRUE(log.contains("#Warning TIGHT-COUPLING: invalid assistance location, type 1 not supported"));
}

TEST_F(GpsAssistanceTest, CoarsePositionValidity) {
    // Altitude counts only with a positive vertical accuracy: 9000 m is refused with 5 but
    // accepted with -1. An accuracy of 0, one of 200001 m and a negative age are refused as well.
    struct Case {
        double accuracy, verticalAccuracy, altitude, age;
        bool valid;
    } cases[] = {{30, -1, 0, 1, true},   {0, -1, 0, 1, false},    {200001, -1, 0, 1, false},
                 {30, -1, 0, -1, false}, {30, 5, 9000, 1, false}, {30, -1, 9000, 1, true},
                 {30, 5, -451, 1, false}};
    for (const auto& c : cases) {
        QJDaemonLocation l = at(kQJLocationTypeWifi, 0, c.accuracy, 70);
        l.verticalAccuracy = c.verticalAccuracy;
        l.altitude = c.altitude;
        // Starts as the opposite of the expected value, so a block that never ran would fail the
        // row.
        bool valid = !c.valid;
        // The age is a separate argument; the location's own timestamp is 1 s old in every row.
        onSilo([&] { valid = controller->isCoarsePositionAssistanceValid(l, c.age); });
        EXPECT_EQ(valid, c.valid) << c.accuracy << " " << c.altitude << " " << c.age;
    }
}

TEST_F(GpsAssistanceTest, EllipsoidalAltitudeAndItsUncertaintyFloors) {
    auto convert = [&](double altitude, double vunc) {
        struct {
            bool valid;
            double altitude, vunc;
        } out{};
        onSilo([&] {
            controller->getEllipsoidalAltitudeAndVuncFromAltitude(kLatitude, kLongitude, altitude, vunc,
                                                                  out.valid, out.altitude, out.vunc);
        });
        return out;
    };
    auto bad = convert(9000, 10);
    EXPECT_FALSE(bad.valid);
    EXPECT_EQ(bad.vunc, 3000);
    EXPECT_TRUE(log.contains("#Warning bad altitude,9000.00000000"));
    // Needed for the negative check below, which would otherwise find the warning logged by the
    // first conversion.
    log.clear();
    // Zero uncertainty means there is no altitude to judge, so the same 9000 m is refused without
    // a warning.
    auto none = convert(9000, 0);
    EXPECT_FALSE(none.valid);
    EXPECT_EQ(none.altitude, 0);
    EXPECT_EQ(none.vunc, 3000);
    EXPECT_FALSE(log.contains("#Warning bad altitude"));

    // Without a geoid grid the altitude stays and 30 m are added.
    struct Restore {
        // A copy, because the pointer from getenv may not survive a later setenv; the optional
        // tells an unset variable from an empty one.
        std::optional<std::string> previous;
        Restore() {
            if (const char* value = getenv("VANTAGED_RESOURCES"))
                previous = value;
        }
        ~Restore() {
            if (previous)
                setenv("VANTAGED_RESOURCES", previous->c_str(), 1);
            else
                unsetenv("VANTAGED_RESOURCES");
        }
    } restore;
    setenv("VANTAGED_RESOURCES", root.path("none").c_str(), 1);
    // 2 + 30 = 32 m. This and the steps below need the resource path to be looked up again after
    // each change of the variable.
    auto ungridded = convert(100, 2);
    EXPECT_TRUE(ungridded.valid);
    EXPECT_EQ(ungridded.altitude, 100);
    EXPECT_EQ(ungridded.vunc, 32);

    // With a grid (all -20 m here) the undulation is added and the floors apply.
    std::string grid;
    // One value per 10 degree node, 19 latitudes by 36 longitudes, or 684 in all. As they are
    // equal, interpolation gives -20 at any position.
    for (int i = 0; i < 19 * 36; ++i)
        grid += "-20 ";
    root.writeFile("grid/GPS/DMA10by10Geoid.txt", grid);
    setenv("VANTAGED_RESOURCES", root.path("grid").c_str(), 1);
    // 100 + (-20) = 80 m, and the uncertainty of 2 is raised to the floor of 5.
    auto gridded = convert(100, 2);
    EXPECT_EQ(gridded.altitude, 80);
    EXPECT_EQ(gridded.vunc, 5);
    EXPECT_TRUE(log.contains("ApplyingVuncLowerBound"));
    // The range is closed at the top as well: 5000 comes down to 3000, the value also reported for
    // a refused altitude.
    EXPECT_EQ(convert(100, 5000).vunc, 3000);
    // Altitude assistance 10 s ago lifts the floor from 5 to 15; at 40 s ago, below, it is back to
    // 5.
    controller->fLastAltitudeAssistanceTime = PVAbsoluteTimeGetCurrent() - 10;
    EXPECT_EQ(convert(100, 2).vunc, 15);
    controller->fLastAltitudeAssistanceTime = PVAbsoluteTimeGetCurrent() - 40;
    EXPECT_EQ(convert(100, 2).vunc, 5);

    // The shipped grid: around 37.3 N, 122 W its nodes are -37 and -23 m at 40 N, -40 and -42 m at 30 N
    // (130 and 120 W), so the undulation is -30.066 m and the uncertainty keeps its own value.
    unsetenv("VANTAGED_RESOURCES");
    auto shipped = convert(100, 40);
    EXPECT_TRUE(shipped.valid);
    // Weights are 0.8 towards 120 W and 0.73 towards 40 N. The 40 N row gives -25.8 and the 30 N
    // row -41.6, so 0.73 * -25.8 + 0.27 * -41.6 = -30.066.
    EXPECT_NEAR(shipped.altitude, 100 - 30.066, 1e-3);
    EXPECT_EQ(shipped.vunc, 40);
}

} // namespace
