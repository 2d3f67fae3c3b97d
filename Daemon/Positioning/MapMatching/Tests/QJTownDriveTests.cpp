// A drive over the fixture town through the engine with the particle matcher on the feature-access
// geometry: east along the Grand-Rue to the three-way junction, left into the one-way Rue du Nord, over
// to the Tunnel du Mont, where the receiver loses the sky and the fixes are propagated, out onto the
// Route du Col, round to the parallel roads and west along the Chemin Haut (the Chemin Bas 17 m beside
// it). Two roads join the fixture's ends into one route; they are the test's own.
//
// The matched track is compared with Tests/Fixtures/town-drive.golden.txt. With
// QJ_MAPMATCHING_WRITE_GOLDEN set, the run writes the file instead (after a deliberate change of the
// matcher's results, and only then).
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/MapMatching/QJDeviceMapGeometry.h"
#include "Daemon/Positioning/MapMatching/QJGeoMapFeatureAccessGeometry.h"
#include "Daemon/Positioning/MapMatching/QJMapMatchingEngine.h"
#include "Daemon/Positioning/MapMatching/QJParticleMapMatcher.h"
#include "Platform/MapData/PVMapData.h"
#include "Platform/Testing/PVDrain.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_town_drive_tests {

namespace {

constexpr int64_t kGrandRueWest = 101, kRueDuNord = 103, kTunnel = 106, kCheminHaut = 110, kCheminBas = 111,
                  kRouteDuCol = 113;
constexpr int64_t kCheminDuMont = 921, kRouteDuLac = 922; // the test's own

constexpr double kMetresPerDegree = 111320.0;
constexpr double kSpeed = 12;         // m/s
constexpr double kNoise = 5;          // m, each axis
constexpr double kJunctionSlack = 25; // m either side of a node where both roads count as right

struct Leg {
    int64_t road;
    double toLatitude, toLongitude;
};

// The route, from its start, leg by leg.
constexpr double kStartLatitude = 46.6040, kStartLongitude = 6.7012;
const Leg kRoute[] = {
    {kGrandRueWest, 46.6040, 6.7050}, {kRueDuNord, 46.6060, 6.7050},  {kRueDuNord, 46.6080, 6.7052},
    {kCheminDuMont, 46.6070, 6.7060}, {kTunnel, 46.6070, 6.7090},     {kRouteDuCol, 46.6070, 6.7130},
    {kRouteDuLac, 46.6030, 6.7130},   {kRouteDuLac, 46.6030, 6.7090}, {kCheminHaut, 46.6030, 6.7062},
};

struct Truth {
    double latitude, longitude, course;
    int64_t road, otherRoad; // otherRoad: the neighbour leg's road near a node, else 0
    bool inTunnel;
};

double metresPerDegreeEast(double latitude) {
    return kMetresPerDegree * std::cos(latitude * M_PI / 180);
}

// Where the car is t seconds after the start.
Truth truthAt(double t) {
    double left = kSpeed * t;
    double latitude = kStartLatitude, longitude = kStartLongitude;
    const size_t legs = sizeof(kRoute) / sizeof(kRoute[0]);
    for (size_t i = 0; i < legs; ++i) {
        const Leg& leg = kRoute[i];
        double north = (leg.toLatitude - latitude) * kMetresPerDegree;
        double east = (leg.toLongitude - longitude) * metresPerDegreeEast(latitude);
        double length = std::hypot(north, east);
        if (left <= length || i + 1 == legs) {
            double f = length > 0 ? std::min(left / length, 1.0) : 1;
            Truth truth{latitude + f * (leg.toLatitude - latitude),
                        longitude + f * (leg.toLongitude - longitude),
                        std::fmod(std::atan2(east, north) * 180 / M_PI + 360, 360),
                        leg.road,
                        0,
                        leg.road == kTunnel};
            if (left < kJunctionSlack && i > 0)
                truth.otherRoad = kRoute[i - 1].road;
            else if (length - left < kJunctionSlack && i + 1 < legs)
                truth.otherRoad = kRoute[i + 1].road;
            return truth;
        }
        left -= length;
        latitude = leg.toLatitude;
        longitude = leg.toLongitude;
    }
    return {};
}

double routeLength() {
    double total = 0, latitude = kStartLatitude, longitude = kStartLongitude;
    for (const Leg& leg : kRoute) {
        total += std::hypot((leg.toLatitude - latitude) * kMetresPerDegree,
                            (leg.toLongitude - longitude) * metresPerDegreeEast(latitude));
        latitude = leg.toLatitude;
        longitude = leg.toLongitude;
    }
    return total;
}

// Gaussian noise of the test's own (Box-Muller over the standard engine), the same on every library.
class Noise {
public:
    double operator()() {
        double u1 = (double(fEngine()) + 1) / 4294967297.0, u2 = double(fEngine()) / 4294967296.0;
        return std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
    }

private:
    std::mt19937 fEngine{2026};
};

PVMapRoadData connector(int64_t id, const char* name, std::vector<std::array<double, 2>> points) {
    PVMapRoadData road;
    road.id = id;
    road.name = name;
    road.travelDirection = 0;
    road.roadClass = 4;
    road.formOfWay = 2;
    road.speedLimit = 30;
    road.points = std::move(points);
    return road;
}

std::string goldenPath() {
    return std::string(QJ_MAPMATCHING_FIXTURES) + "/town-drive.golden.txt";
}

std::string line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string line(const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Drives the route through the engine on a geometry; fixture road ids of the matched roads come from
// roadOf (the device geometry's identifiers name tiles and records). The track is returned.
std::string drive(const std::function<std::shared_ptr<QJMapGeometry>()>& makeGeometry,
                  const std::function<int64_t(int64_t)>& roadOf, bool tunnelsKnown) {
    pvsim::MapData::reset();
    pvsim::MapData::addRoad(
        connector(kCheminDuMont, "Chemin du Mont", {{46.6080, 6.7052}, {46.6070, 6.7060}}));
    pvsim::MapData::addRoad(
        connector(kRouteDuLac, "Route du Lac", {{46.6070, 6.7130}, {46.6030, 6.7130}, {46.6030, 6.7090}}));
    std::string track;
    {
        auto geometry = makeGeometry();
        geometry->enable();
        QJMapMatchingEngine engine(nullptr, geometry,
                                   std::make_shared<QJParticleMapMatcher>(geometry, "particle"));
        Noise noise;
        const double start = 800000000;
        const int seconds = int(routeLength() / kSpeed);
        bool snapping = false;
        int usable = 0, onNord = 0, onHaut = 0, propagated = 0;
        double lastPropagatedLongitude = 0;
        for (int i = 0; i <= seconds; ++i) {
            const Truth truth = truthAt(i);
            QJDaemonLocation fix;
            fix.timestamp = start + i;
            fix.type = kQJLocationTypeGPS;
            fix.speed = kSpeed;
            fix.speedAccuracy = 0.5;
            // Inside the tunnel, beyond its first 30 m, the receiver has no fix: the outage's fixes
            // carry only the time and the last good speed, and the matcher places them.
            const bool outage = truth.inTunnel && truth.longitude > 6.7060 + 30 / metresPerDegreeEast(46.607);
            if (outage) {
                QJDaemonLocation out = fix;
                const bool moved = engine.propagateCoordinates(out);
                if (moved) {
                    ++propagated;
                    const double latitude = out.coordinate.latitude, longitude = out.coordinate.longitude;
                    EXPECT_NEAR(latitude, 46.6070, 2e-6) << "propagated along the tunnel at " << i;
                    EXPECT_GT(longitude, lastPropagatedLongitude) << "and forwards, at " << i;
                    lastPropagatedLongitude = longitude;
                    track +=
                        line("%3d propagated %.7f %.7f %.1f\n", i, latitude, longitude, double(out.course));
                } else {
                    track += line("%3d outage\n", i);
                }
                snapping = false; // a gap this long starts the matcher afresh
                continue;
            }
            const double north = kNoise * noise(), east = kNoise * noise();
            fix.coordinate.latitude = truth.latitude + north / kMetresPerDegree;
            fix.coordinate.longitude = truth.longitude + east / metresPerDegreeEast(truth.latitude);
            fix.horizontalAccuracy = 8;
            fix.course = std::fmod(truth.course + 3 * noise() + 360, 360);
            fix.courseAccuracy = 8;
            QJDaemonLocationPrivate privatePart;
            QJMapCrumb crumb;
            engine.match(fix, privatePart, crumb);
            pvtest::drain(); // tiles a synchronous geometry asked for arrive before the next fix
            const int64_t matched = roadOf(crumb.roadSegmentId);
            const double latitude = fix.coordinate.latitude, longitude = fix.coordinate.longitude;
            if (crumb.isUsable) {
                snapping = true;
                ++usable;
                EXPECT_NE(matched, kCheminBas) << "never the parallel road, at " << i;
                EXPECT_TRUE(matched == truth.road || matched == truth.otherRoad)
                    << "on road " << matched << " instead of " << truth.road << " at " << i;
                onNord += matched == kRueDuNord;
                onHaut += matched == kCheminHaut;
            } else if (snapping) {
                ADD_FAILURE() << "a fix not usable once snapping started, at " << i;
            }
            track += line("%3d %s %lld %.7f %.7f %.1f\n", i, crumb.isUsable ? "usable" : "unusable",
                          (long long)(crumb.isUsable ? crumb.roadSegmentId : 0), latitude, longitude,
                          double(fix.course));
        }
        EXPECT_GT(usable, seconds / 2);
        EXPECT_GT(onNord, 20) << "the turn into the Rue du Nord is followed";
        EXPECT_GT(onHaut, 10) << "the parallel roads are told apart";
        if (tunnelsKnown) {
            EXPECT_GT(propagated, 5) << "the fixes in the tunnel are propagated";
        }
    }
    return track;
}

TEST(QJTownDrive, FollowsTheRoadsTheTurnAndTheTunnelAndMatchesTheGoldenTrack) {
    const std::string track =
        drive([] { return std::make_shared<QJGeoMapFeatureAccessGeometry>(); }, [](int64_t id) { return id; }, true);
    pvsim::MapData::reset();
    pvtest::drain();

    if (std::getenv("QJ_MAPMATCHING_WRITE_GOLDEN")) {
        std::ofstream(goldenPath()) << track;
        GTEST_SKIP() << "wrote " << goldenPath();
    }
    std::ifstream in(goldenPath());
    ASSERT_TRUE(in) << goldenPath();
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(track, golden.str()) << "the matched track differs from the golden file";
}

// The same drive on the device geometry, over the daemon's own map data: the same roads are matched
// (its roads carry no tunnel flag, so the tunnel's fixes are not propagated there).
TEST(QJTownDrive, FollowsTheSameRoadsOnTheDeviceGeometry) {
    QJCommonSetRunLoop(PVRunLoop::main());
    auto source = QJMapDataSource::create(PVResourceManifest::shared().mapMatchingTileSetStyle(),
                                          PVResourceManifest::shared().mapMatchingZoomLevel());
    auto roadOf = [source](int64_t identifier) -> int64_t {
        if (identifier == 0)
            return 0;
        const uint64_t id = uint64_t(identifier);
        const PVVectorTileRef tile = source->tileForKey(QJMapDataSourceBase::makeKey(
            uint32_t(id >> 38), uint32_t((id >> 12) & 0x3ffffff), source->zoomLevel(), source->tileSetStyle()));
        const size_t index = size_t(id & 0xfff);
        return tile && index < tile->lines.size() ? tile->lines[index].roadId : -1;
    };
    drive([source] { return std::make_shared<QJDeviceMapGeometry>([source] { return source; }); }, roadOf, false);
    source->removeAllCacheHints();
    pvsim::MapData::reset();
    pvtest::drain();
}

} // namespace

}  // namespace qj_town_drive_tests
