#include "Daemon/Core/Utilities/QJPolygonDatabase.h"

#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Ring = std::vector<std::pair<double, double>>; // (latitude, longitude)

struct Zone {
    std::string name;
    Ring points;
};

std::string json(const std::vector<Zone>& zones, bool rtree) {
    std::ostringstream out;
    out.precision(17);
    out << "{\"rtree\": " << (rtree ? "true" : "false") << ", \"zones\": [";
    for (size_t z = 0; z < zones.size(); ++z) {
        out << (z ? ", " : "") << "{\"name\": \"" << zones[z].name << "\", \"points\": [";
        for (size_t i = 0; i < zones[z].points.size(); ++i)
            out << (i ? ", " : "") << "[" << zones[z].points[i].first << ", " << zones[z].points[i].second
                << "]";
        out << "]}";
    }
    out << "]}";
    return out.str();
}

class PolygonDatabaseTest : public ::testing::Test {
protected:
    // A database of the zones built by the fixture tool, opened read-only.
    std::unique_ptr<QJTimeZoneDatabase> make(const std::vector<Zone>& zones, bool rtree = true) {
        const std::string spec =
            root.writeFile("fixture/spec" + std::to_string(fCount) + ".json", json(zones, rtree));
        const std::string out = root.path("fixture/timezone" + std::to_string(fCount++) + ".db");
        const std::string command =
            std::string(QJ_PYTHON) + " " + QJ_TIMEZONE_FIXTURE_TOOL + " " + spec + " " + out;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        auto properties = QJTimeZoneDatabase::defaultProperties();
        properties.path = out;
        return std::make_unique<QJTimeZoneDatabase>(properties);
    }

    pvtest::TemporaryRoot root;
    int fCount = 0;
};

const Ring kSquare = {{0, 0}, {0, 1}, {1, 1}, {1, 0}, {0, 0}};

QJDaemonLocation at(double lat, double lon, double accuracy) {
    QJDaemonLocation l;
    l.coordinate.latitude = lat;
    l.coordinate.longitude = lon;
    l.horizontalAccuracy = accuracy;
    return l;
}

TEST_F(PolygonDatabaseTest, SquareInsideOutsideAndTheResultCache) {
    auto db = make({{"Etc/Square", kSquare}});
    bool inside = false;
    double distance = 0;
    ASSERT_TRUE(db->pointInPolygon(1, 0.5, 0.5, inside, distance));
    EXPECT_TRUE(inside);
    double nearest = 1e300;
    for (auto [lat, lon] : Ring{{0, 0.5}, {0.5, 1}, {1, 0.5}, {0.5, 0}})
        nearest = std::min(nearest, QJDistanceCalc::distanceBetween(0.5, 0.5, lat, lon));
    EXPECT_DOUBLE_EQ(distance, nearest);
    const uint64_t reads = db->vertexQueryCount();
    ASSERT_TRUE(db->pointInPolygon(1, 0.5, 0.5, inside, distance));
    EXPECT_EQ(db->vertexQueryCount(), reads) << "the same point and polygon come from the result cache";
    EXPECT_TRUE(inside);
    ASSERT_TRUE(db->pointInPolygon(1, 0.5, 1.5, inside, distance));
    EXPECT_FALSE(inside);
    ASSERT_TRUE(db->pointInPolygon("Etc/Square", 0.5, 0.5, inside, distance));
    EXPECT_TRUE(inside);
    pvtest::LogCapture log;
    EXPECT_FALSE(db->pointInPolygon("Etc/Nowhere", 0.5, 0.5, inside, distance));
    EXPECT_TRUE(log.contains("#Warning No bounding box found for polygon Etc/Nowhere"));
}

TEST_F(PolygonDatabaseTest, RingsAreNotClosedAndVerticesOnTheRayFollowTheHalfOpenRule) {
    struct Case {
        const char* name;
        Ring ring;
        double lat, lon;
        bool inside;
    };
    const std::vector<Case> cases = {
        // Without its closing point the west edge (1,0)-(0,0) does not exist: west of the square the ray
        // crosses only the east edge.
        {"open ring", {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, 0.5, -0.5, true},
        {"closed ring", kSquare, 0.5, -0.5, false},
        // A vertex east of the point on its latitude: passed through from south to north, it toggles once.
        {"through a vertex", {{0, 0}, {0, 2}, {0.5, 3}, {1, 2}, {1, 0}, {0, 0}}, 0.5, 0.5, true},
        // A notch touching the ray from the south toggles twice; the far edge makes the point inside.
        {"touching from the south",
         {{0, 0}, {0, 2}, {0.5, 3}, {0, 4}, {1, 4}, {1, 0}, {0, 0}},
         0.5,
         0.5,
         true},
        // A notch touching it from the north does not toggle.
        {"touching from the north",
         {{0, 0}, {0, 4}, {1, 4}, {1, 3}, {0.5, 2}, {1, 1}, {1, 0}, {0, 0}},
         0.5,
         0.5,
         true},
        // A point exactly on an edge: the crossing at its own longitude is no crossing.
        {"on the east edge", kSquare, 0.5, 1.0, false},
        {"repeated vertices", {{0, 0}, {0, 1}, {0, 1}, {1, 1}, {1, 0}, {1, 0}, {0, 0}}, 0.5, 0.5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = make({{"Etc/Case", c.ring}});
        bool inside = !c.inside;
        double distance = -2;
        ASSERT_TRUE(db->pointInPolygon(1, c.lat, c.lon, inside, distance));
        EXPECT_EQ(inside, c.inside);
        EXPECT_GE(distance, 0);
    }
    auto db = make({{"Etc/Case", kSquare}});
    bool inside = true;
    double distance = 7;
    ASSERT_TRUE(db->pointInPolygon(1, 0.5, 1.0, inside, distance));
    EXPECT_NEAR(distance, 0, 1e-6);
    auto single = make({{"Etc/Dot", {{0.5, 0.5}}}});
    ASSERT_TRUE(single->pointInPolygon(1, 0.5, 0.5, inside, distance));
    EXPECT_FALSE(inside);
    EXPECT_EQ(distance, -1);
}

// The classic crossing-number test, for points that lie on no edge or vertex (random doubles).
bool bruteForceInside(const Ring& ring, double lat, double lon) {
    bool inside = false;
    for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
        const auto [yi, xi] = ring[i];
        const auto [yj, xj] = ring[j];
        if ((yi > lat) != (yj > lat) && lon < (xj - xi) * (lat - yi) / (yj - yi) + xi)
            inside = !inside;
    }
    return inside;
}

TEST_F(PolygonDatabaseTest, AgreesWithABruteForceCountOnRandomPoints) {
    std::mt19937 random(25);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int polygon = 0; polygon < 6; ++polygon) {
        // A star-shaped ring of random radii, concave in places, closed by repeating its first point.
        const int vertices = 5 + polygon * 4;
        Ring ring;
        for (int v = 0; v < vertices; ++v) {
            const double angle = 2 * M_PI * v / vertices;
            const double radius = 0.3 + 0.7 * unit(random);
            ring.emplace_back(10 + radius * std::sin(angle), 20 + radius * std::cos(angle));
        }
        Ring open = ring;
        ring.push_back(ring.front());
        auto db = make({{"Etc/Star", ring}});
        for (int n = 0; n < 400; ++n) {
            const double lat = 9 + 2 * unit(random), lon = 19 + 2 * unit(random);
            bool inside = false;
            double distance = 0;
            ASSERT_TRUE(db->pointInPolygon(1, lat, lon, inside, distance));
            EXPECT_EQ(inside, bruteForceInside(open, lat, lon))
                << "polygon " << polygon << " point " << lat << "," << lon;
        }
    }
}

TEST_F(PolygonDatabaseTest, CandidatesAreTheBoxesThatHoldThePoint) {
    auto db = make({{"Etc/A", kSquare},
                    {"Etc/B", {{1, 0}, {1, 1}, {2, 1}, {2, 0}, {1, 0}}},
                    {"Etc/C", {{5, 5}, {5, 6}, {6, 6}, {6, 5}, {5, 5}}}});
    std::vector<int64_t> ids;
    ASSERT_TRUE(db->polygonCandidatesForPointWithUncertainty(1.0, 0.5, 0, ids));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2})) << "boundaries included";
    ASSERT_TRUE(db->polygonCandidatesForPointWithUncertainty(0.5, 0.5, 0, ids));
    EXPECT_EQ(ids, (std::vector<int64_t>{1}));
    pvtest::LogCapture log;
    EXPECT_FALSE(db->polygonCandidatesForPointWithUncertainty(91, 0, 0, ids));
    EXPECT_TRUE(log.contains("#Warning Ignoring bogus location"));
    auto noTree = make({{"Etc/A", kSquare}}, false);
    EXPECT_FALSE(noTree->polygonCandidatesForPointWithUncertainty(0.5, 0.5, 0, ids));
    EXPECT_TRUE(
        log.contains("#Warning fBoundingBoxesSelectNearbyStatement not available - rtree module missing "
                     "or db unavailable"));
    std::string name;
    double distance = 0;
    EXPECT_FALSE(noTree->getTimeZoneAndDistance(at(0.5, 0.5, 10), name, distance));
}

TEST_F(PolygonDatabaseTest, TimeZoneInsideNearbyAndLongitudeFallbacks) {
    // One metre of latitude near the equator is about 1/110574 degree.
    const double metre = 1.0 / 110574;
    auto db =
        make({{"Etc/Square", kSquare}, {"Etc/Far", {{-0.3, 0}, {-0.3, 1}, {-0.2, 1}, {-0.2, 0}, {-0.3, 0}}}});
    struct Case {
        const char* name;
        double lat, lon, accuracy;
        bool found;
        std::string zone;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"inside", 0.5, 0.5, 10, true, "Etc/Square", nullptr},
        {"800 m off the coast", -800 * metre, 0.5, 5000, true, "Etc/Square",
         "falling back to closest nearby time zone ID 1"},
        {"1500 m off", -1500 * metre, 0.5, 5000, false, "Etc/GMT+0", "closest polygon is"},
        // Etc/Far's ring is about 17.7 km away: within the search radius (the accuracy, capped at 20 km),
        // but too far to be the point's zone.
        {"found but too far", -0.46, 0.5, 50000, false, "Etc/GMT+0", "closest polygon is"},
        // 25 km away: the accuracy would reach it, the 20 km cap does not.
        {"beyond the cap", -0.3 - 25000 * metre, 0.5, 50000, false, "Etc/GMT+0",
         "not in any time zone polygon; default time zone is Etc/GMT+0"},
        {"far east", -0.45, 100.5, 50000, false, "Etc/GMT-7", "default time zone is Etc/GMT-7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pvtest::LogCapture log;
        std::string name;
        double distance = -5;
        EXPECT_EQ(db->getTimeZoneAndDistance(at(c.lat, c.lon, c.accuracy), name, distance), c.found);
        EXPECT_EQ(name, c.zone);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
        if (c.found && !c.logged) {
            EXPECT_GT(distance, 0);
        } else {
            EXPECT_EQ(distance, 0);
        }
    }
}

// A layout of zones and a point, in degrees east of a reference longitude, gives the same zone and
// distance placed far from the 180th meridian and placed with the meridian at offset 0 (the zones split
// there, as the shipped polygons are, and the point on either side of it).
TEST_F(PolygonDatabaseTest, TheSameLayoutOnEitherSideOfTheMeridianFindsTheSameZone) {
    struct Layout {
        const char* name;
        std::vector<Zone> zones;
        double lat, lon; // the point
        bool found;
    };
    auto square = [](const char* name, double south, double west, double east) {
        return Zone{name,
                    {{south, west}, {south, east}, {south + 1, east}, {south + 1, west}, {south, west}}};
    };
    const std::vector<Layout> layouts = {
        {"a coast just west, the point 550 m east", {square("Etc/West", 0, -0.5, 0)}, 0.5, 0.005, true},
        {"a coast just east, the point 550 m west", {square("Etc/East", 0, 0, 0.5)}, 0.5, -0.005, true},
        {"a cape touching the meridian",
         {{"Etc/Cape", {{0, -0.5}, {0.5, 0}, {1, -0.5}, {0, -0.5}}}},
         0.5,
         0.005,
         true},
        {"inside, the neighbour across",
         {square("Etc/West", 0, -0.5, 0), square("Etc/East", 0, 0, 0.5)},
         0.5,
         0.001,
         true},
        {"at 60 degrees north, 280 m off", {square("Etc/North", 60, -0.5, 0)}, 60.5, 0.005, true},
        {"too far across", {square("Etc/West", 0, -0.5, 0)}, 0.5, 0.02, false},
    };
    // Offset 0 is the meridian itself: 180 for a ring west of it, -180 for one east of it.
    auto place = [](double reference, double offset, bool eastOfMeridian) {
        if (reference != 180)
            return reference + offset;
        if (offset == 0)
            return eastOfMeridian ? -180.0 : 180.0;
        return offset < 0 ? 180 + offset : -180 + offset;
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        std::string names[2];
        double distances[2] = {-1, -1};
        bool found[2] = {false, false};
        for (int i = 0; i < 2; ++i) {
            const double reference = i == 0 ? 20 : 180;
            std::vector<Zone> zones;
            for (const Zone& z : layout.zones) {
                double sum = 0;
                for (const auto& [lat, lon] : z.points)
                    sum += lon;
                Zone placed{z.name, {}};
                for (const auto& [lat, lon] : z.points)
                    placed.points.emplace_back(lat, place(reference, lon, sum > 0));
                zones.push_back(placed);
            }
            auto db = make(zones);
            found[i] = db->getTimeZoneAndDistance(
                at(layout.lat, place(reference, layout.lon, layout.lon > 0), 5000), names[i], distances[i]);
        }
        EXPECT_EQ(found[0], layout.found);
        EXPECT_EQ(found[1], found[0]);
        if (found[0]) { // else the names are the longitudes' whole-hour zones
            EXPECT_EQ(names[1], names[0]);
            EXPECT_NEAR(distances[1], distances[0], 0.01);
        }
    }
}

// Over a pole the search circle holds every longitude: a zone 780 m away on the far side of the pole is
// the nearby zone.
TEST_F(PolygonDatabaseTest, TheNearbySearchReachesOverAPole) {
    for (double sign : {1.0, -1.0}) {
        auto db = make({{"Etc/Beyond",
                         {{sign * 89.99, 175},
                          {sign * 89.99, 180},
                          {sign * 89.998, 180},
                          {sign * 89.998, 175},
                          {sign * 89.99, 175}}}});
        std::string name;
        double distance = -1;
        EXPECT_TRUE(db->getTimeZoneAndDistance(at(sign * 89.995, 0, 5000), name, distance)) << sign;
        EXPECT_EQ(name, "Etc/Beyond");
    }
}

TEST_F(PolygonDatabaseTest, OverlappingZonesGiveTheFirstWithAWarning) {
    auto db = make({{"Etc/First", kSquare},
                    {"Etc/Second", {{0.2, 0.2}, {0.2, 0.8}, {0.8, 0.8}, {0.8, 0.2}, {0.2, 0.2}}}});
    pvtest::LogCapture log;
    std::string name;
    double distance = 0;
    ASSERT_TRUE(db->getTimeZoneAndDistance(at(0.5, 0.5, 10), name, distance));
    EXPECT_EQ(name, "Etc/First");
    EXPECT_TRUE(log.contains("in multiple time zone polygons"));
}

TEST(TimeZoneLongitudeZone, WholeHourNames) {
    const std::vector<std::pair<double, std::string>> cases = {
        {75, "Etc/GMT-5"},   {-120, "Etc/GMT+8"}, {0, "Etc/GMT+0"},     {7.5, "Etc/GMT-1"},
        {7.49, "Etc/GMT+0"}, {-7.5, "Etc/GMT+0"}, {-7.51, "Etc/GMT+1"}, {180, "Etc/GMT-12"},
    };
    for (const auto& [longitude, zone] : cases)
        EXPECT_EQ(QJTimeZoneDatabase::longitudeZoneName(longitude), zone) << longitude;
}

TEST(PolygonDatabaseDeathTest, WritableDatabaseIsRefused) {
    pvtest::TemporaryRoot root;
    QJSqliteDatabase::SqliteProperties p;
    p.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceTimezone;
    p.path = root.path("writable.db");
    EXPECT_DEATH(QJPolygonDatabase{p}, "assertion failure in QJPolygonDatabase");
}

} // namespace
