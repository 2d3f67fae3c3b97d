/*
 * Checks the helpers shared by the map geometries: polyline projection and interpolation, end
 * matching, snapping a crumb, the counted tile loader, and the wait that turns an asynchronous map
 * request into a synchronous answer. The polyline tests build small roads in metres around one
 * reference point, so expected distances and courses can be worked out by hand. The loader and the
 * shared map access are state of the whole process, so the tests that change them put them back.
 * In the request tests the callbacks share ownership of a QueryState with the waiting side, which
 * lets an answer come after the wait has ended.
 */
#include "Daemon/Positioning/MapMatching/QJGeoAccessGeometryCommon.h"

#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_geo_access_geometry_common_tests {

namespace {

// Metres to degrees near 46.6 N, for building roads of known shape.
constexpr double kLat = 46.6, kLon = 6.7;
constexpr double kDegLat = 1 / 111150.0;
const double kDegLon = 1 / (111150.0 * std::cos(kLat * M_PI / 180));

// Takes metres north and east of the reference point; at(0, 0) is the point that the closest-point
// tests query from.
QJRoadPoint at(double north, double east) {
    return {kLat + north * kDegLat, kLon + east * kDegLon};
}

PVMapRoadRef mapRoad(std::vector<QJRoadPoint> points, int64_t id = 1, int32_t direction = 0) {
    auto r = std::make_shared<PVMapRoadData>();
    r->id = id;
    r->travelDirection = direction;
    r->points = std::move(points);
    return r;
}

TEST(QJGeoAccessCommon, ClosestPointAndInterpolationAtTheEdges) {
    QJDistanceCalc calc;
    // An inner vertex between courses 350 and 10: on it the distance is 0 and the course their mean, 0.
    std::vector<QJRoadPoint> bend = {at(-100 * std::cos(10 * M_PI / 180), 100 * std::sin(10 * M_PI / 180)),
                                     at(0, 0),
                                     at(100 * std::cos(10 * M_PI / 180), 100 * std::sin(10 * M_PI / 180))};
    // Starting at -1, which neither a distance nor a projection can be, shows that the call wrote
    // both values.
    double distance = -1, projection = -1;
    ASSERT_TRUE(
        QJGeoAccessCommon::findClosestPointOnRoad(calc, kLat, kLon, 3, bend.data(), distance, projection));
    EXPECT_NEAR(distance, 0, 1e-6);
    EXPECT_NEAR(projection, 0.5, 1e-6);
    std::vector<double> lengths;
    double total = 0;
    QJGeoAccessCommon::getSegmentLengths(calc, 3, bend.data(), lengths, total);
    ASSERT_EQ(lengths.size(), 2u);
    QJRoadPoint point{};
    double course = -1;
    // The first segment's share of the total length is the projection of the middle vertex, so the
    // point must equal that vertex exactly, not just nearly.
    ASSERT_TRUE(QJGeoAccessCommon::interpolateProjections(calc, 3, bend.data(), lengths, total,
                                                          lengths[0] / total, point, course));
    EXPECT_EQ(point, bend[1]);
    // Courses just either side of north must both pass: 359.97 becomes -0.03 here, and 0.03 stays
    // 0.03.
    EXPECT_NEAR(std::fmod(course + 180, 360) - 180, 0, 0.05);

    // Two identical points: the distance to that point, projection 0.
    std::vector<QJRoadPoint> dot = {at(30, 40), at(30, 40)};
    ASSERT_TRUE(
        QJGeoAccessCommon::findClosestPointOnRoad(calc, kLat, kLon, 2, dot.data(), distance, projection));
    // 30 m north and 40 m east make a 3-4-5 triangle, hence 50 m. The segment has no length to
    // divide by, so the projection has to be set to 0 explicitly.
    EXPECT_NEAR(distance, 50, 0.2);
    EXPECT_EQ(projection, 0);

    // Projection 0.9999995: the last point and the last segment's course.
    std::vector<QJRoadPoint> ell = {at(0, 0), at(0, 100), at(100, 100)};
    // The road is 200 m long, so this projection is 0.1 mm before its end; the result is the last
    // vertex itself, and the course is north, that of the second leg.
    QJGeoAccessCommon::getSegmentLengths(calc, 3, ell.data(), lengths, total);
    ASSERT_TRUE(QJGeoAccessCommon::interpolateProjections(calc, 3, ell.data(), lengths, total, 0.9999995,
                                                          point, course));
    EXPECT_EQ(point, ell[2]);
    EXPECT_NEAR(course, 0, 0.05);

    // Two segments as near as each other: the first one in point order gives the projection.
    std::vector<QJRoadPoint> hairpin = {at(0, -10), at(20, -10), at(20, 10), at(0, 10)};
    // The point is 10 m from the start of the first leg and 10 m from the end of the last. Taking
    // the later leg would give projection 1 instead of 0.
    ASSERT_TRUE(
        QJGeoAccessCommon::findClosestPointOnRoad(calc, kLat, kLon, 4, hairpin.data(), distance, projection));
    EXPECT_NEAR(distance, 10, 0.05);
    EXPECT_NEAR(projection, 0, 1e-6);
}

TEST(QJGeoAccessCommon, BadPolylinesAndProjectionsNoSegmentHoldAnswerSafely) {
    QJDistanceCalc calc;
    std::vector<QJRoadPoint> one = {at(0, 0)};
    double distance = 0, projection = 0;
    EXPECT_FALSE(
        QJGeoAccessCommon::findClosestPointOnRoad(calc, kLat, kLon, 1, one.data(), distance, projection));
    // The count claims two points but there is no array; the null pointer has to be noticed before
    // a point is read.
    EXPECT_FALSE(
        QJGeoAccessCommon::findClosestPointOnRoad(calc, kLat, kLon, 2, nullptr, distance, projection));
    EXPECT_EQ(QJGeoAccessCommon::makeRoad(calc, mapRoad(one), -1), nullptr)
        << "fewer than two points: refused";

    std::vector<QJRoadPoint> ell = {at(0, 0), at(0, 100), at(100, 100)};
    std::vector<double> lengths;
    double total = 0;
    QJGeoAccessCommon::getSegmentLengths(calc, 3, ell.data(), lengths, total);
    // Each case brings its own lengths and total, apart from the points, so that they can
    // disagree. In the second case the projection asks for about 199.9998 m while the segments add
    // up to 199.9 m: no segment contains it, and the last point is the answer.
    struct Case {
        const char* what;
        double projection;
        std::vector<double> lengths;
        double total;
        QJRoadPoint expected;
    } cases[] = {
        {"not a number", NAN, lengths, total, ell[0]},
        {"past every segment by rounding", 0.9999989, {lengths[0], lengths[1] * 0.999}, total, ell[2]},
        {"a road of length 0", 0.5, {0, 0}, 0, ell[0]},
        {"on the last vertex", 1 - 5e-7 - 1e-7, lengths, total, ell[2]},
    };
    for (const Case& c : cases) {
        QJRoadPoint point{};
        double course = -1;
        EXPECT_TRUE(QJGeoAccessCommon::interpolateProjections(calc, 3, ell.data(), c.lengths, c.total,
                                                              c.projection, point, course))
            << c.what;
        EXPECT_EQ(point, c.expected) << c.what;
        // Even without a usable projection or length the course must be a real one in [0, 360); a
        // value that is not a number fails both comparisons.
        EXPECT_TRUE(course >= 0 && course < 360) << c.what;
    }
}

TEST(QJGeoAccessCommon, EndMatchingAndSnappingBackwards) {
    QJDistanceCalc calc;
    std::vector<QJRoadPoint> road = {at(0, 0), at(0, 100)};
    EXPECT_TRUE(QJGeoAccessCommon::isConnectedToStartOfRoad(calc, 2, road.data(), road[0]));
    EXPECT_FALSE(QJGeoAccessCommon::isConnectedToStartOfRoad(calc, 2, road.data(), road[1]));
    pvtest::LogCapture capture;
    // This point is about 90 m from the start and 11 m from the end, so it matches neither. The
    // answer is false as for the far end above, but the warning tells the two cases apart.
    EXPECT_FALSE(QJGeoAccessCommon::isConnectedToStartOfRoad(calc, 2, road.data(), at(5, 90)));
    EXPECT_TRUE(capture.contains("#Warning QJMM,isConnectedToStartOfRoad,disconnected road"));

    // The crumb travels against the point order (forward is false), so the snapped course is the
    // road's course turned by 180 degrees: 90 becomes 270, and 270 becomes 90.
    for (auto [east, expected] : {std::pair{100.0, 270.0}, std::pair{-100.0, 90.0}}) {
        QJMapRoadPtr r = QJGeoAccessCommon::makeRoad(calc, mapRoad({at(0, 0), at(0, east)}, 7), -1);
        ASSERT_NE(r, nullptr);
        QJMapCrumb crumb;
        double projections[] = {0.25, 0.75};
        ASSERT_TRUE(QJGeoAccessCommon::interpolateOnRoad(calc, crumb, r, false, projections, 2));
        EXPECT_NEAR(crumb.snapCourse, expected, 0.05);
        // The mean of 0.25 and 0.75, exact in binary, so it can be compared without a tolerance.
        EXPECT_EQ(crumb.projection, 0.5);
        EXPECT_EQ(crumb.roadSegmentId, 7);
        QJMapCrumb untouched;
        untouched.projection = 0.3;
        // With no projections there is no mean to take: the call fails and must leave the crumb as
        // it was.
        EXPECT_FALSE(QJGeoAccessCommon::interpolateOnRoad(calc, untouched, r, true, projections, 0));
        EXPECT_EQ(untouched.projection, 0.3);
    }
}

TEST(QJGeoMapAccessTileLoader, CountsEnablersAndSetsTheLimitsOnce) {
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    int before = QJGeoMapAccessTileLoader::enabledCount();
    // The count belongs to the process, so an enable left over from another test would spoil the
    // numbers below.
    ASSERT_EQ(before, 0);
    // A disable too many warns and leaves the count at 0; a negative count would swallow the next
    // enable.
    QJGeoMapAccessTileLoader::disable();
    EXPECT_TRUE(capture.contains("#Warning QJMM, Trying to disable tile loader when none enabled"));
    EXPECT_EQ(QJGeoMapAccessTileLoader::enabledCount(), 0);
    QJGeoMapAccessTileLoader::enable();
    QJGeoMapAccessTileLoader::enable();
    // Two enables need two disables: after the first the count is 1 and the loader stays open, and
    // the second closes it.
    QJGeoMapAccessTileLoader::disable();
    EXPECT_TRUE(PVMapTileLoader::current().isOpen());
    EXPECT_EQ(QJGeoMapAccessTileLoader::enabledCount(), 1);
    QJGeoMapAccessTileLoader::disable();
    EXPECT_FALSE(PVMapTileLoader::current().isOpen());
    EXPECT_TRUE(capture.contains("QJMM, no clients remaining, closing tile loader"));
    EXPECT_EQ(PVMapTileLoader::current().decoderCount(), 1u);

    QJGeoMapAccessTileLoader::setTileMemoryCacheAndCountLimits();
    QJGeoMapAccessTileLoader::setTileMemoryCacheAndCountLimits();
    EXPECT_TRUE(capture.contains("QJMM, memory cache and tile count limit already set"));
}

// A request answered after the wait gave up (held past 100 ms, then answered as if at 150 ms): the
// query fails, and the late answer writes only into the request's own state.
TEST(QJGeoAccessCommon, ALateAnswerFailsTheQueryAndDoesNoHarm) {
    pvsim::MapData::reset();
    pvsim::MapData::addRoad(*mapRoad({at(0, 0), at(0, 100)}, 5));
    auto queue = PVDispatchQueue::createSerial("test.mapdata.late");
    auto access = PVMapFeatureAccess::create(queue);
    pvtest::LogCapture capture;
    for (bool late : {true, false}) {
        pvsim::MapData::holdAnswers(late);
        // The callbacks hold this state by shared pointer, so a late answer still has a valid
        // object to write into after performQuery has returned.
        auto state = std::make_shared<QJGeoAccessCommon::QueryState>();
        // The callback holds this flag by reference, so the drain at the end of the round must run
        // before the flag goes out of scope.
        bool onQueue = true;
        bool ok = QJGeoAccessCommon::performQuery(
            state,
            [&] {
                return access->findRoads(
                    kLat, kLon, 50,
                    [state, &onQueue, queue](const PVMapRoadRef& r) {
                        onQueue = onQueue && queue->isCurrent();
                        state->add(r);
                    },
                    [state](const std::optional<PVMapError>& e) { state->finish(e); });
            },
            queue, true);
        EXPECT_EQ(ok, !late);
        EXPECT_TRUE(onQueue) << "answers run on the callback queue, wherever its turn runs";
        EXPECT_EQ(state->takeRoads().size(), late ? 0u : 1u);
        pvsim::MapData::releaseHeldAnswers();
        pvtest::drain();
        // Holds in both rounds for different reasons: the late answer adds nothing, and the road
        // that came in time was already handed out by the first takeRoads.
        EXPECT_TRUE(state->takeRoads().empty()) << "a cancelled request delivers no roads";
    }
    EXPECT_EQ(capture.count("#Warning QJMM, GeoMapFeatureAccess query timed out"), 1u);

    // The map-access variant: a request the service never answers is cancelled at the time-out.
    auto mapAccess = PVMapAccess::shared();
    // The shared access outlives this test, so its callback queue is set back to null at the end.
    mapAccess->setCallbackQueue(queue);
    pvsim::MapData::setFailRequests(true);
    auto state = std::make_shared<QJGeoAccessCommon::QueryState>();
    // The last argument is false for this service and true for the feature access above; the two
    // warnings differ in the service they name. The completion callback carries no error here, so
    // the state is finished with an empty one.
    EXPECT_FALSE(QJGeoAccessCommon::performQuery(
        state,
        [&] {
            return mapAccess->findRoads(
                kLat, kLon, 50, [state](const PVMapRoadRef& r) { state->add(r); },
                [state] { state->finish(std::nullopt); });
        },
        queue, false));
    EXPECT_TRUE(capture.contains("#Warning QJMM, GeoMapAccess query timed out"));
    mapAccess->setCallbackQueue(nullptr);
    pvsim::MapData::reset();
    pvtest::drain();
}

} // namespace

}  // namespace qj_geo_access_geometry_common_tests
