/*
 * Does the polyline arithmetic, road building and bounded waiting that the map-data geometries
 * share. A road gets its segment lengths once, in makeRoad, and carries them in a payload; later
 * snapping finds that payload through payloadOf and turns a projection, the share of the road's
 * length from 0 at its first point to 1 at its last, into a point and course. For a query,
 * performQuery starts the request, callbacks fill a QueryState through add and finish, and the
 * caller collects the roads with takeRoads. The tile loader at the end is separate: a locked,
 * process-wide count of enabled users that opens the service's loader for the first and closes it
 * after the last.
 */
#include "Daemon/Positioning/MapMatching/QJGeoAccessGeometryCommon.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/MapMatching/QJMapMatchingLog.h"
#include "Platform/Dispatch/PVDispatchInline.h"
#include "Platform/Env/PVLocationShifter.h"

#include <cmath>

namespace {

// Compared with a squared length, so it stands for a segment of about 3 cm. Shorter ones are
// treated as their first point, which avoids dividing by almost nothing.
constexpr double kDegenerateSegment = 0.001; // m²
constexpr double kDegenerateRoad = 0.001;    // m
// Projections this close to an end, 1 mm on a road of 1 km, answer the end vertex itself instead
// of an interpolated point.
constexpr double kAtStart = 1e-6;
constexpr double kAtEnd = 0.999999;
constexpr double kOnVertex = 1e-6;

// Besides freeing the payload, the address of this function marks a road as made here; payloadOf
// compares it before casting.
void releasePayload(void* payload) {
    delete static_cast<QJGeoAccessCommon::RoadPayload*>(payload);
}

// Course in degrees clockwise from north, from 0 up to 360. Due west has north 0 and a negative
// east, so atan2 gives -90 degrees and the full turn added makes it 270. A pair of points the
// local frame cannot relate gives 0, which cannot be told from due north.
double segmentCourse(QJDistanceCalc& calc, const QJRoadPoint& a, const QJRoadPoint& b) {
    double north = 0, east = 0, up = 0;
    if (!calc.calcDeltaNEU(north, east, up, a[0], a[1], 0, b[0], b[1], 0))
        return 0;
    double angle = std::atan2(east, north);
    if (angle < 0)
        angle += 2 * M_PI;
    return angle * 180 / M_PI;
}

} // namespace

const QJGeoAccessCommon::RoadPayload* QJGeoAccessCommon::payloadOf(const QJMapRoadPtr& road) {
    // The payload is an untyped pointer, and another geometry may keep something else there.
    // Without the check of the release function the cast could read a foreign object.
    if (!road || !road->payload || road->releasePayload != &releasePayload)
        return nullptr;
    return static_cast<const RoadPayload*>(road->payload);
}

// Compares degrees per axis, not metres: 1e-7 degrees of latitude is about 1 cm. Longitudes are
// compared as plain numbers.
bool QJGeoAccessCommon::samePoint(const QJRoadPoint& a, const QJRoadPoint& b) {
    return std::fabs(a[0] - b[0]) < kSamePoint && std::fabs(a[1] - b[1]) < kSamePoint;
}

bool QJGeoAccessCommon::findClosestPointOnRoad(QJDistanceCalc& calc, double latitude, double longitude,
                                               size_t count, const QJRoadPoint* points, double& distance,
                                               double& projection) {
    if (count < 2 || !points)
        return false;
    // North and east of each vertex with the query position as origin, so the distance to a point
    // of the road is simply the length of its vector.
    std::vector<std::array<double, 2>> ne(count);
    for (size_t i = 0; i < count; ++i) {
        double up = 0;
        if (!calc.calcDeltaNEU(ne[i][0], ne[i][1], up, latitude, longitude, 0, points[i][0], points[i][1], 0))
            ne[i] = {1e9, 1e9}; // too far for the local frame: never the nearest
    }
    double cumulative = 0, best = -1, bestAlong = 0;
    for (size_t i = 0; i + 1 < count; ++i) {
        const auto& p0 = ne[i];
        const auto& p1 = ne[i + 1];
        double dn = p1[0] - p0[0], de = p1[1] - p0[1];
        double l2 = dn * dn + de * de;
        double t = 0;
        // Projects the origin onto the segment and clamps to its ends. Example: from north 10,
        // east -30 to north 10, east 70, de is 100 and l2 is 10000, so t = 3000 / 10000 = 0.3; the
        // nearest point is north 10, east 0, at distance 10.
        if (l2 >= kDegenerateSegment)
            t = std::clamp((-p0[0] * dn - p0[1] * de) / l2, 0.0, 1.0);
        double d = std::hypot(p0[0] + t * dn, p0[1] + t * de);
        double length = std::sqrt(l2);
        // A negative best means no segment has been taken yet. The strict comparison keeps the
        // earlier segment on a tie, for instance when the nearest point is a vertex shared by two
        // segments.
        if (best < 0 || d < best) {
            best = d;
            bestAlong = cumulative + t * length;
        }
        cumulative += length;
    }
    distance = best;
    // A road shorter than 1 mm has no usable length to divide by and answers its start.
    projection = cumulative < kDegenerateRoad ? 0 : bestAlong / cumulative;
    return true;
}

// Gives one length fewer than there are points, the size interpolateProjections insists on. A
// single point therefore succeeds with an empty list and a total of 0.
bool QJGeoAccessCommon::getSegmentLengths(QJDistanceCalc& calc, size_t count, const QJRoadPoint* points,
                                          std::vector<double>& lengths, double& total) {
    lengths.clear();
    total = 0;
    if (count < 1 || !points)
        return false;
    for (size_t i = 0; i + 1 < count; ++i) {
        double l = calc.calculateDistanceBetweenCoordinates(points[i][0], points[i][1], points[i + 1][0],
                                                            points[i + 1][1], 0);
        lengths.push_back(l);
        total += l;
    }
    return true;
}

// lengths and total must come from getSegmentLengths for these same points. A single point
// succeeds with course 0. When the lengths do not fit the points, the result is false although
// point has already been set, so callers must heed the result.
bool QJGeoAccessCommon::interpolateProjections(QJDistanceCalc& calc, size_t count, const QJRoadPoint* points,
                                               const std::vector<double>& lengths, double total,
                                               double projection, QJRoadPoint& point, double& course) {
    if (count < 1 || !points)
        return false;
    point = points[0];
    course = 0;
    if (count == 1)
        return true;
    if (lengths.size() != count - 1)
        return false;
    auto atFirst = [&] {
        point = points[0];
        course = segmentCourse(calc, points[0], points[1]);
        return true;
    };
    auto atLast = [&] {
        point = points[count - 1];
        course = segmentCourse(calc, points[count - 2], points[count - 1]);
        return true;
    };
    // A road of length 0 has no inside; a projection that is not a number lies nowhere on it.
    if (!(projection >= kAtStart) || total < kDegenerateRoad)
        return atFirst();
    if (projection >= kAtEnd)
        return atLast();
    double covered = 0;
    for (size_t i = 0; i + 1 < count; ++i) {
        double share = lengths[i] / total;
        double end = covered + share;
        // On an inner vertex the course is the mean of the segments that meet there, so it does
        // not jump from one to the other. With lengths 100 and 300 the first segment ends at 0.25,
        // and a projection of 0.25 answers the middle vertex.
        if (std::fabs(projection - end) < kOnVertex) {
            if (i + 2 >= count) // the last vertex: the end of the road
                return atLast();
            point = points[i + 1];
            course = QJCommonMeanHeading(segmentCourse(calc, points[i], points[i + 1]),
                                         segmentCourse(calc, points[i + 1], points[i + 2]));
            return true;
        }
        // The first segment ending beyond the projection contains it. With lengths 100 and 300,
        // projection 0.4 falls in the second: covered is 0.25, share 0.75, and t = 0.15 / 0.75 =
        // 0.2.
        if (end > projection) {
            double t = share > 0 ? (projection - covered) / share : 0;
            point[0] = points[i][0] + t * (points[i + 1][0] - points[i][0]);
            // Longitude needs its own difference and a normalized result, because plain
            // interpolation across the 180 degree meridian would run the long way round the globe.
            point[1] = QJCommonNormalizeDegrees180(
                points[i][1] + t * QJDistanceCalc::deltaLongitude(points[i][1], points[i + 1][1]));
            course = segmentCourse(calc, points[i], points[i + 1]);
            return true;
        }
        covered = end;
    }
    // Rounding left the projection past every segment: the nearer end answers.
    return projection < 0.5 ? atFirst() : atLast();
}

bool QJGeoAccessCommon::isConnectedToStartOfRoad(QJDistanceCalc& calc, size_t count,
                                                 const QJRoadPoint* points, const QJRoadPoint& node) {
    // With no two ends to tell apart, the start is the answer.
    if (count < 2 || !points)
        return true;
    // The start is tested first, so on a closed loop, where both ends are the same point, the node
    // counts as the start.
    if (samePoint(node, points[0]))
        return true;
    if (samePoint(node, points[count - 1]))
        return false;
    QJMM_DEFAULT("#Warning QJMM,isConnectedToStartOfRoad,disconnected road");
    // The node matches neither end, so the nearer one is chosen; equal distances answer the end of
    // the road.
    double first = calc.calculateDistanceBetweenCoordinates(node[0], node[1], points[0][0], points[0][1], 0);
    double last = calc.calculateDistanceBetweenCoordinates(node[0], node[1], points[count - 1][0],
                                                           points[count - 1][1], 0);
    return first < last;
}

QJMapRoadPtr QJGeoAccessCommon::makeRoad(QJDistanceCalc& calc, const PVMapRoadRef& source,
                                         int32_t sectionIndex) {
    if (!source || source->points.size() < 2)
        return nullptr;
    // Held by a unique_ptr until the road is complete, so an exception on the way frees it. From
    // release() on, the road's raw pointer and its release function carry the ownership, and both
    // must be set together.
    auto payload = std::make_unique<RoadPayload>();
    payload->road = source;
    getSegmentLengths(calc, source->points.size(), source->points.data(), payload->lengths, payload->total);
    auto road = std::make_shared<QJMapRoad>();
    road->roadId = source->id;
    road->sectionIndex = sectionIndex;
    if (source->name)
        road->name = *source->name;
    // A rail road is never marked one-way, whatever its travel direction says.
    road->isOneWay = !source->isRail && source->travelDirection != 0;
    road->isRail = source->isRail;
    road->isTunnel = source->isTunnel;
    road->isBridge = source->isBridge;
    road->roadClass = source->roadClass;
    road->formOfWay = source->formOfWay;
    road->travelDirection = source->travelDirection;
    // Converts to metres per second: 30 mph becomes about 13.4 and 50 km/h about 13.9.
    road->speedLimit = source->speedLimit * (source->speedLimitIsMPH ? 0.44704 : 0.277778);
    road->length = payload->total;
    road->startCoordinate[0] = source->points.front()[0];
    road->startCoordinate[1] = source->points.front()[1];
    road->endCoordinate[0] = source->points.back()[0];
    road->endCoordinate[1] = source->points.back()[1];
    road->payload = payload.release();
    road->releasePayload = &releasePayload;
    return road;
}

bool QJGeoAccessCommon::keptByDistanceQueries(const PVMapRoadData& road) {
    return road.isRail || (road.travelDirection != 6 && road.travelDirection != 255);
}

// The return value tells whether the crumb can be used, shifted whether its coordinates are in the
// shifted system. A crumb already marked is left alone, because shifting it twice would displace
// it; one that needs no shift succeeds with shifted false.
bool QJGeoAccessCommon::shift(const PVLocationShifter& shifter, QJMapCrumb& crumb, bool& shifted) {
    if (crumb.isShifted) {
        shifted = true;
        return true;
    }
    if (!shifter.needsShifting(crumb.latitude, crumb.longitude)) {
        shifted = false;
        return true;
    }
    // The shifter works on copies, so a failed shift leaves the crumb as it was.
    double latitude = crumb.latitude, longitude = crumb.longitude, accuracy = crumb.horizontalUncertainty;
    if (!shifter.shiftCoordinate(latitude, longitude, accuracy)) {
        shifted = false;
        return false;
    }
    crumb.latitude = latitude;
    crumb.longitude = longitude;
    crumb.horizontalUncertainty = accuracy;
    crumb.isShifted = true;
    shifted = true;
    return true;
}

bool QJGeoAccessCommon::interpolateOnRoad(QJDistanceCalc& calc, QJMapCrumb& crumb, const QJMapRoadPtr& road,
                                          bool forward, const double* projections, int count) {
    const RoadPayload* payload = payloadOf(road);
    if (count <= 0 || !projections || !payload)
        return false;
    // Several projections are reduced to their mean before the lookup: 0.2 and 0.4 snap the crumb
    // to 0.3.
    double mean = 0;
    for (int i = 0; i < count; ++i)
        mean += projections[i];
    mean /= count;
    QJRoadPoint point{};
    double course = 0;
    const auto& points = payload->road->points;
    if (!interpolateProjections(calc, points.size(), points.data(), payload->lengths, payload->total, mean,
                                point, course))
        return false;
    // Projections follow the stored point order in both directions of travel, so going backward
    // changes only the course: 270 becomes 90.
    if (!forward && course >= 0 && course < 360)
        course = course > 180 ? course - 180 : course + 180;
    // Written only after the lookup succeeded. The snapped position goes into fields of its own,
    // and the crumb's measured latitude and longitude stay.
    crumb.roadName = road->name;
    crumb.roadSegmentId = road->roadId;
    crumb.functionalRoadClass = road->roadClass;
    crumb.formOfWay = road->formOfWay;
    crumb.snapLatitude = point[0];
    crumb.snapLongitude = point[1];
    crumb.snapCourse = course;
    crumb.projection = mean;
    return true;
}

bool QJGeoAccessCommon::distanceResult(QJDistanceCalc& calc, const QJMapRoadPtr& road, double latitude,
                                       double longitude, QJMapGeometry::DistanceQueryResult& result) {
    const RoadPayload* payload = payloadOf(road);
    if (!payload)
        return false;
    double distance = 0, projection = 0;
    const auto& points = payload->road->points;
    if (!findClosestPointOnRoad(calc, latitude, longitude, points.size(), points.data(), distance,
                                projection))
        return false;
    result.road = road;
    result.distance = float(distance);
    result.projection = projection;
    result.forward = road->travelDirection != 2;
    result.flag = false;
    // A throwaway crumb lets interpolateOnRoad supply point and course, so a distance result
    // agrees with a later snap at the same projection. If this step fails, result is already
    // partly filled and must not be used.
    QJMapCrumb scratch;
    if (!interpolateOnRoad(calc, scratch, road, result.forward, &projection, 1))
        return false;
    result.latitude = scratch.snapLatitude;
    result.longitude = scratch.snapLongitude;
    result.course = float(scratch.snapCourse);
    return true;
}

// ---- the bounded wait ----

void QJGeoAccessCommon::QueryState::add(const PVMapRoadRef& road) {
    std::lock_guard<std::mutex> guard(lock);
    roads.push_back(road);
}

void QJGeoAccessCommon::QueryState::finish(const std::optional<PVMapError>& e) {
    {
        std::lock_guard<std::mutex> guard(lock);
        // Completion, cancellation and time-out may all arrive here. The first one decides the
        // error and leaves the group; later ones change nothing.
        if (left)
            return;
        left = true;
        error = e;
    }
    // Left after the lock is released, so the woken caller, which takes the same lock next, does
    // not have to wait for it.
    group.leave();
}

std::vector<PVMapRoadRef> QJGeoAccessCommon::QueryState::takeRoads() {
    std::lock_guard<std::mutex> guard(lock);
    // Moves the roads out, so a second call returns an empty list.
    return std::move(roads);
}

bool QJGeoAccessCommon::performQuery(const QueryStatePtr& state,
                                     const std::function<PVMapRequestRef()>& start,
                                     const PVDispatchQueueRef& queue, bool featureAccess) {
    // Must precede start(), because a callback may finish the state before start() has even
    // returned.
    state->group.enter();
    // The caller holds an idle callback queue's turn while it makes the request, so an answer the service
    // queues at once waits behind that turn, and runs it here, on that queue, instead of waiting for a
    // pool thread to be woken for it and then being woken back itself: those two wake-ups cost several
    // times the query. An answer that comes later, or a queue that is busy, goes the usual way.
    PVBlock turn = [] {};
    const bool held = queue && PVDispatchClaimIdleTurn(*queue, turn);
    PVMapRequestRef request = start();
    // Run before the wait below: answers queued during start() sit behind the claimed turn, and
    // executing them here can complete the group so that the wait returns at once.
    if (held)
        PVDispatchRunClaimedTurnItems(*queue, kAnswersRunHere);
    // A cancelled map-access request thus ends the wait without an error. Feature access gets no
    // such handler and relies on its callbacks or the time-out.
    if (request && !featureAccess)
        request->setCancellationHandler([state] { state->finish(std::nullopt); });
    if (!state->group.wait(kQueryTimeout)) {
        if (request)
            request->cancel();
        if (queue)
            queue->sync([] {});
        QJMM_DEFAULT(featureAccess ? "#Warning QJMM, GeoMapFeatureAccess query timed out"
                                   : "#Warning QJMM, GeoMapAccess query timed out");
        // Nothing more of this request counts, whatever still arrives.
        state->finish(PVMapError{-1, "QJMM", "timed out"});
        return false;
    }
    // The error may have been written on another thread, so it is read under the lock.
    std::lock_guard<std::mutex> guard(state->lock);
    if (featureAccess && state->error) {
        QJMM_DEFAULT(
            "#Warning QJMM,KRTMapFeatureAccessRequest reported error:%{public}lld (%{public}s) \"%s\"",
            (long long)state->error->code, state->error->domain.c_str(), state->error->description.c_str());
        return false;
    }
    return true;
}

// ---- the tile loader ----

namespace {

struct LoaderState {
    std::mutex lock;
    bool limitsSet = false;
    bool decoderRegistered = false;
    int enabledCount = 0;
};

LoaderState& loaderState() {
    // Allocated once and never deleted, so the state stays usable for threads still running while
    // the process exits.
    static LoaderState* s = new LoaderState();
    return *s;
}

constexpr const char* kLoaderClient = "geomapaccess_loader";

} // namespace

void QJGeoMapAccessTileLoader::setTileMemoryCacheAndCountLimits() {
    LoaderState& s = loaderState();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.limitsSet) {
        QJMM_DEBUG("QJMM, memory cache and tile count limit already set");
        return;
    }
    PVMapTileLoader::current().setMemoryCacheCountLimit(kTileCountLimit);
    PVMapTileLoader::current().setMemoryCacheCostLimit(kTileCostLimit);
    QJMM_DEBUG("QJMM,KRTTileLoader memory cache,%d,tile count limit,%d", int(kTileCostLimit),
               int(kTileCountLimit));
    s.limitsSet = true;
}

// Each call needs one matching disable(). The lock is held across the loader calls as well, so
// opening and closing happen in the same order as the count changes.
void QJGeoMapAccessTileLoader::enable() {
    LoaderState& s = loaderState();
    std::lock_guard<std::mutex> guard(s.lock);
    // The decoder is registered before the loader is first opened, and the flag is not reset by
    // disable(), so reopening does not register it again.
    if (!s.decoderRegistered) {
        PVMapTileLoader::current().registerVectorTileDecoder();
        s.decoderRegistered = true;
    }
    if (s.enabledCount == 0) {
        PVMapTileLoader::current().openForClient(kLoaderClient);
        QJMM_DEBUG("QJMM, first client enabled openning tile loader");
    }
    ++s.enabledCount;
    QJMM_DEBUG("QJMM, enabled count,%{public}d", s.enabledCount);
}

void QJGeoMapAccessTileLoader::disable() {
    LoaderState& s = loaderState();
    std::lock_guard<std::mutex> guard(s.lock);
    // A surplus call is logged and ignored. Letting the count drop to -1 would make the next
    // enable() miss the step from 0 that opens the loader.
    if (s.enabledCount == 0) {
        QJMM_DEFAULT("#Warning QJMM, Trying to disable tile loader when none enabled");
        return;
    }
    // With two users, the first disable() leaves the count at 1 and the loader open; the second
    // brings it to 0 and closes it.
    if (--s.enabledCount == 0) {
        PVMapTileLoader::current().closeForClient(kLoaderClient);
        QJMM_DEBUG("QJMM, no clients remaining, closing tile loader");
    } else {
        QJMM_DEBUG("QJMM, enabled count,%{public}d", s.enabledCount);
    }
}

// A snapshot: another thread may change the count as soon as the lock is released.
int QJGeoMapAccessTileLoader::enabledCount() {
    LoaderState& s = loaderState();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.enabledCount;
}
