/*
 * Answers road queries by asking the map access and turning its records into the matcher's own
 * roads and results. Before a request goes out the tiles around the point are checked; callbacks
 * on fQueue then fill a shared QueryState. Records keep the point order of the map data, so the
 * code works out at which end a road meets a node and whether travelDirection permits that way.
 * roadsConnected and moveOnRoad are recursive walks that use continuations to cross a node and
 * carry the unspent distance to the next road.
 */
#include "Daemon/Positioning/MapMatching/QJGeoAccessMapGeometry.h"

#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/MapMatching/QJGeoAccessGeometryCommon.h"
#include "Daemon/Positioning/MapMatching/QJMapMatchingLog.h"
#include "Platform/Env/PVLocationShifter.h"
#include "Platform/Log/PVAssert.h"

#include <algorithm>
#include <atomic>

using Common = QJGeoAccessCommon;

// The geometry writes to the same object that it hands to the map access, so a change shows at the
// next call of allowsNetworkTileLoad without setting the restrictions again. The flag is atomic
// because the asking code may run on another thread.
class QJGeoAccessMapGeometryGeoRestrictionsAllowNetworkLoad : public PVMapNetworkRestrictions {
public:
    bool allowsNetworkTileLoad() const override { return isNetworkTileLoadAllowed.load(); }
    std::atomic<bool> isNetworkTileLoadAllowed{true};
};

// A road that leads on from a node, with the way the position faces on it. When moving backwards
// this is the opposite of the way travelled: a road whose first point is at the node is then
// walked from first to last with forward false.
struct QJGeoAccessMapGeometry::Candidate {
    PVMapRoadRef road;
    bool forward = true;
};

namespace {

// Rail is open both ways whatever its travelDirection says. For other roads this code takes 0 as
// both ways, 1 as along the points and 2 as against them.
bool openBothWays(const PVMapRoadData& road) {
    return road.isRail || road.travelDirection == 0;
}

} // namespace

QJGeoAccessMapGeometry::QJGeoAccessMapGeometry()
    : fShifter(std::make_unique<PVLocationShifter>()),
      fRestrictions(std::make_shared<QJGeoAccessMapGeometryGeoRestrictionsAllowNetworkLoad>()),
      fCalc(std::make_unique<QJDistanceCalc>()) {
    fQueue = PVDispatchQueue::createSerial("qj_geo_access_map_geometry_queue");
    QJGeoMapAccessTileLoader::setTileMemoryCacheAndCountLimits();
    fGeoMapAccess = PVMapAccess::shared();
    // The condition's text as the crash reports have always named it.
    if (!fGeoMapAccess)
        PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__, "fGeoMapAccess!=nullptr");
    fGeoMapAccess->setTileErrorHandler([](const PVMapError& error) {
        QJMM_DEFAULT("#Warning QJMM, Tile Error Reported:%{public}lld (%{public}s) \"%s\"",
                     (long long)error.code, error.domain.c_str(), error.description.c_str());
    });
    fGeoMapAccess->setCallbackQueue(fQueue);
    fGeoMapAccess->setNetworkRestrictions(fRestrictions);
}

QJGeoAccessMapGeometry::~QJGeoAccessMapGeometry() {
    // Gives back the tile loader if enable() took it; otherwise a geometry destroyed while enabled
    // would keep its hold.
    disable();
    fGeoMapAccess.reset();
    fQueue.reset();
    fRestrictions.reset();
}

void QJGeoAccessMapGeometry::disable() {
    if (!fEnabled)
        return;
    QJMM_DEBUG("QJMM, disabling tile loader");
    QJGeoMapAccessTileLoader::disable();
    fEnabled = false;
}

void QJGeoAccessMapGeometry::enable() {
    if (fEnabled)
        return;
    QJMM_DEBUG("QJMM, enabling tile loader");
    QJGeoMapAccessTileLoader::enable();
    fEnabled = true;
}

void QJGeoAccessMapGeometry::setAllowNetworkTileLoad(bool allowed) {
    fRestrictions->isNetworkTileLoadAllowed = allowed;
}

bool QJGeoAccessMapGeometry::networkTileLoadAllowed() const {
    return fRestrictions->isNetworkTileLoadAllowed;
}

void QJGeoAccessMapGeometry::provideCacheHint(const QJMapCrumb& crumb, double radius) {
    fGeoMapAccess->preloadRoadTiles(crumb.latitude, crumb.longitude, radius, [] {});
}

bool QJGeoAccessMapGeometry::shift(QJMapCrumb& crumb, bool& shifted) {
    return Common::shift(*fShifter, crumb, shifted);
}

bool QJGeoAccessMapGeometry::interpolateOnRoad(QJMapCrumb& crumb, const QJMapRoadPtr& road, bool forward,
                                               const double* projections, int count) {
    return Common::interpolateOnRoad(*fCalc, crumb, road, forward, projections, count);
}

bool QJGeoAccessMapGeometry::roadsWithinDistance(DistanceQueryResultList& results, const QJMapCrumb& crumb,
                                                 double radius, bool) {
    double latitude = crumb.latitude, longitude = crumb.longitude;
    // Without this check, an area whose tiles are not loaded could look like one that has no
    // roads.
    if (!fGeoMapAccess->roadTilesLoaded(latitude, longitude, radius)) {
        QJMM_DEBUG("QJMM, GeoMapAccess did not have sufficient data available (roadsWithinDistance)");
        return false;
    }
    // The callbacks hold the state by shared pointer, so one that runs after the wait has timed
    // out still writes to live memory and not to a frame that has gone.
    auto state = std::make_shared<Common::QueryState>();
    bool ok = Common::performQuery(
        state,
        [&] {
            return fGeoMapAccess->findRoads(
                latitude, longitude, radius,
                [state](const PVMapRoadRef& road) {
                    if (Common::keptByDistanceQueries(*road))
                        state->add(road);
                },
                [state] { state->finish(std::nullopt); });
        },
        fQueue, false);
    if (!ok) {
        QJMM_DEFAULT("#Warning QJMM, query failed (roadsWithinDistance)");
        return false;
    }
    std::vector<PVMapRoadRef> roads = state->takeRoads();
    for (const PVMapRoadRef& source : roads) {
        // A two-way road the map data gives as two one-way records is one result.
        if (!source->isRail && source->travelDirection == 2 &&
            std::any_of(roads.begin(), roads.end(), [&](const PVMapRoadRef& o) {
                // Of such a pair the record with travelDirection 1 stays and the one with 2 is
                // dropped. A record with 2 whose partner is not in this answer is kept, so a true
                // one-way road is not lost.
                return o->id == source->id && o->travelDirection == 1;
            }))
            continue;
        QJMapRoadPtr road = Common::makeRoad(*fCalc, source, -1);
        if (!road)
            continue;
        DistanceQueryResult result;
        if (Common::distanceResult(*fCalc, road, latitude, longitude, result))
            results.push_back(result);
    }
    return true;
}

// Appends to out the roads at one end of road that may be travelled next. flip is set when the
// position moves backwards, so that one-way rules are judged by the way it faces and not by the
// way it moves.
bool QJGeoAccessMapGeometry::continuations(const QJMapRoadPtr& road, bool towardsLast, bool flip,
                                           std::vector<Candidate>& out) {
    const Common::RoadPayload* payload = Common::payloadOf(road);
    if (!payload)
        return false;
    const auto& points = payload->road->points;
    QJRoadPoint node = towardsLast ? points.back() : points.front();
    // The far end tells the road being left from another stretch with the same id: such a stretch
    // ends elsewhere and stays a candidate.
    QJRoadPoint opposite = towardsLast ? points.front() : points.back();
    auto state = std::make_shared<Common::QueryState>();
    bool ok = Common::performQuery(
        state,
        [&] {
            return fGeoMapAccess->findRoadsAt(
                payload->road,
                towardsLast ? PVMapIntersectionQuery::kLeavingNext : PVMapIntersectionQuery::kLeavingPrevious,
                [state](const PVMapRoadRef& r) { state->add(r); }, [state] { state->finish(std::nullopt); });
        },
        fQueue, false);
    if (!ok)
        return false;
    for (const PVMapRoadRef& r : state->takeRoads()) {
        if (r->points.size() < 2)
            continue;
        bool forward = Common::isConnectedToStartOfRoad(*fCalc, r->points.size(), r->points.data(), node);
        // Take a neighbour whose last point is at the node, so forward is false. Ordinary travel
        // runs it from last to first and needs travelDirection 2 or a two-way road. With flip,
        // entered becomes true: the position backs along it while facing its last point, which
        // travelDirection 1 permits.
        bool entered = flip ? !forward : forward;
        if (!(openBothWays(*r) || (entered ? r->travelDirection == 1 : r->travelDirection == 2)))
            continue;
        // The road being left is not offered again.
        if (r->id == road->roadId &&
            Common::samePoint(forward ? r->points.back() : r->points.front(), opposite))
            continue;
        out.push_back({r, entered});
    }
    return true;
}

bool QJGeoAccessMapGeometry::roadsConnected(ConnectedQueryResultList& results, const QJMapRoadPtr& road,
                                            bool forward, double projection, double distance) {
    int requests = 0;
    return roadsConnectedInternal(results, road, forward, projection, distance, 7, requests);
}

// Walks the distance through each node and records the roads on which it runs out. With length
// 100, projection 0.7, forward true and distance 50, 30 is left on this road, so each neighbour is
// entered with 20 to go; one of length 80 becomes a result. A failure in one branch fails the
// whole search, and results found before it stay in the list.
bool QJGeoAccessMapGeometry::roadsConnectedInternal(ConnectedQueryResultList& results,
                                                    const QJMapRoadPtr& road, bool forward, double projection,
                                                    double distance, int depth, int& requests) {
    // A path that has crossed too many short roads ends without a result. This is not a failure,
    // so the other branches still count.
    if (depth < 0)
        return true;
    if (!road || !Common::payloadOf(road))
        return false;
    double d = std::fabs(distance);
    // A negative distance turns the walk round at the first level. Deeper levels get rest, which
    // is not below zero, so they keep the direction they are given.
    bool dir = distance < 0 ? !forward : forward;
    double left = dir ? (1 - projection) * road->length : projection * road->length;
    // The comparison is strict: a distance that ends exactly on the node goes on with rest 0, and
    // the roads beyond the node become the results.
    if (left > d) {
        if (results.size() >= kMaximumConnectedResults) {
            QJMM_DEFAULT("#Warning QJMM, roadsConnected gave up after %{public}zu results", results.size());
            return false;
        }
        results.push_back({road->roadId, dir, false});
        return true;
    }
    const auto& points = Common::payloadOf(road)->road->points;
    QJRoadPoint node = dir ? points.back() : points.front();
    if (!fGeoMapAccess->roadTilesLoaded(node[0], node[1], d)) {
        QJMM_DEBUG("QJMM, GeoMapAccess did not have sufficient data available (roadsConnected)");
        return false;
    }
    if (++requests > kMaximumConnectedRequests) {
        QJMM_DEFAULT("#Warning QJMM, roadsConnected gave up after %{public}d requests",
                     kMaximumConnectedRequests);
        return false;
    }
    std::vector<Candidate> neighbours;
    if (!continuations(road, dir, false, neighbours)) {
        QJMM_DEFAULT("#Warning QJMM, query failed (roadsConnected)");
        return false;
    }
    double rest = d - left;
    for (const Candidate& n : neighbours) {
        QJMapRoadPtr made = Common::makeRoad(*fCalc, n.road, 0);
        if (!made)
            continue;
        if (!roadsConnectedInternal(results, made, n.forward, n.forward ? 0 : 1, rest, depth - 1, requests))
            return false;
    }
    // On a road open both ways, turning back is a possible path at every node and not just at a
    // dead end. continuations leaves this road out, so it is followed here from the end just
    // reached.
    if (road->isRail || road->travelDirection == 0)
        if (!roadsConnectedInternal(results, road, !dir, dir ? 1 : 0, rest, depth - 1, requests))
            return false;
    return true;
}

bool QJGeoAccessMapGeometry::roadsAtIntersection(QJMapCrumb& crumb, IntersectionQueryResultList* outgoing,
                                                 IntersectionQueryResultList* incoming, bool ahead,
                                                 const QJMapRoadPtr& road, bool forward, double projection,
                                                 double distance, double& distanceToIntersection) {
    const Common::RoadPayload* payload = Common::payloadOf(road);
    if (!payload)
        return false;
    // The node is the last point when looking ahead on forward travel or behind on reverse travel:
    // with ahead false and forward false, atLast is true.
    bool atLast = ahead == forward;
    distanceToIntersection = atLast ? (1 - projection) * road->length : projection * road->length;
    if (distanceToIntersection > distance) {
        // Tells the caller that the node lies beyond distance. It comes with a true return, and
        // crumb and both lists are left untouched.
        distanceToIntersection = -1;
        return true;
    }
    const auto& points = payload->road->points;
    QJRoadPoint node = atLast ? points.back() : points.front();
    if (!fGeoMapAccess->roadTilesLoaded(node[0], node[1], distanceToIntersection)) {
        QJMM_DEBUG("QJMM, GeoMapAccess did not have sufficient data available (roadsAtIntersection)");
        return false;
    }
    double end = atLast ? 1 : 0;
    interpolateOnRoad(crumb, road, atLast, &end, 1);
    if (!outgoing && !incoming)
        return true;
    // Lists the roads at the node with the way they are travelled and the projection of the end
    // that touches the node. An arriving road whose last point is at the node gives starts false,
    // so direction is true and the projection 1.
    auto query = [&](bool leaving, IntersectionQueryResultList& list) {
        auto state = std::make_shared<Common::QueryState>();
        PVMapIntersectionQuery which = leaving ? (atLast ? PVMapIntersectionQuery::kLeavingNext
                                                         : PVMapIntersectionQuery::kLeavingPrevious)
                                               : (atLast ? PVMapIntersectionQuery::kArrivingNext
                                                         : PVMapIntersectionQuery::kArrivingPrevious);
        bool ok = Common::performQuery(
            state,
            [&] {
                return fGeoMapAccess->findRoadsAt(
                    payload->road, which, [state](const PVMapRoadRef& r) { state->add(r); },
                    [state] { state->finish(std::nullopt); });
            },
            fQueue, false);
        if (!ok)
            return false;
        for (const PVMapRoadRef& r : state->takeRoads()) {
            if (r->points.size() < 2)
                continue;
            bool starts = Common::isConnectedToStartOfRoad(*fCalc, r->points.size(), r->points.data(), node);
            bool direction = leaving ? starts : !starts;
            if (!(openBothWays(*r) || (r->travelDirection == 1 && direction) ||
                  (r->travelDirection == 2 && !direction)))
                continue;
            QJMapRoadPtr made = Common::makeRoad(*fCalc, r, 0);
            if (made)
                list.push_back({made, direction, starts ? 0.0 : 1.0, false});
        }
        return true;
    };
    if (outgoing && !query(true, *outgoing)) {
        QJMM_DEFAULT("#Warning QJMM, outgoing roads query failed (roadsAtIntersection)");
        return false;
    }
    if (incoming) {
        if (!query(false, *incoming)) {
            QJMM_DEFAULT("#Warning QJMM, incoming roads query failed (roadsAtIntersection)");
            return false;
        }
        // The road the caller is on also arrives at the node, so it is added by hand, without a
        // travelDirection test.
        incoming->push_back({road, atLast, atLast ? 1.0 : 0.0, false});
    }
    return true;
}

bool QJGeoAccessMapGeometry::moveOnRoad(DistanceQueryResult& position, double distance, RoadInfoList& path) {
    // The clamp and the depth of 30 both bound the walk: at most 31 nodes can be crossed before it
    // stops on the road it has reached.
    distance = std::clamp(distance, -kMaximumMoveDistance, kMaximumMoveDistance);
    return moveOnRoadInternal(position.forward, position.projection, distance, path, position, 30);
}

bool QJGeoAccessMapGeometry::moveOnRoadInternal(bool forward, double projection, double distance,
                                                RoadInfoList& path, DistanceQueryResult& position,
                                                int depth) {
    const QJMapRoadPtr road = position.road;
    const Common::RoadPayload* payload = Common::payloadOf(road);
    if (!payload)
        return false;
    double d = std::fabs(distance);
    bool backwards = distance < 0;
    bool dir = backwards ? !forward : forward;
    double left = dir ? (1 - projection) * road->length : projection * road->length;
    // With length 200, projection 0.25, dir true and d 50, 150 is left and next is 0.5. If the
    // distance reaches the node, next is that end, 1 or 0, and is used as it stands when the walk
    // cannot go on.
    double next = left > d && road->length > 0
                      ? (dir ? projection + d / road->length : projection - d / road->length)
                      : (dir ? 1 : 0);
    if (!(depth < 0 || left > d)) {
        const auto& points = payload->road->points;
        QJRoadPoint node = dir ? points.back() : points.front();
        if (!fGeoMapAccess->roadTilesLoaded(node[0], node[1], d)) {
            QJMM_DEBUG("QJMM, GeoMapAccess did not have sufficient data available (moveOnRoad)");
            return false;
        }
        std::vector<Candidate> candidates;
        if (!continuations(road, dir, backwards, candidates)) {
            QJMM_DEFAULT("#Warning QJMM, query failed (moveOnRoad)");
            return false;
        }
        const Candidate* chosen = nullptr;
        bool turnAround = false;
        auto inPath = [&](int64_t id) {
            return std::any_of(path.begin(), path.end(), [&](const RoadInfo& i) { return i.roadId == id; });
        };
        // A dead end (no candidates) keeps the position at the end node.
        if (!candidates.empty()) {
            if (!backwards) {
                chosen = &candidates[fRandom() % candidates.size()];
            } else {
                // Going back follows the travelled path: the first candidate whose id is in path
                // wins. If there is none but this two-way road is itself in path, the walk turns
                // round and goes back over it. If neither holds, the position stays at the node
                // and the remaining distance is dropped.
                for (const Candidate& c : candidates)
                    if (inPath(c.road->id)) {
                        chosen = &c;
                        break;
                    }
                turnAround = !chosen && (road->isRail || road->travelDirection == 0) && inPath(road->roadId);
            }
        }
        double rest = (d - left) * (backwards ? -1 : 1);
        if (chosen) {
            QJMapRoadPtr made = Common::makeRoad(*fCalc, chosen->road, 0);
            if (!made)
                return false;
            position.road = made;
            double start = backwards ? (chosen->forward ? 1 : 0) : (chosen->forward ? 0 : 1);
            return moveOnRoadInternal(chosen->forward, start, rest, path, position, depth - 1);
        }
        if (turnAround)
            return moveOnRoadInternal(!forward, next, rest, path, position, depth - 1);
    }
    QJRoadPoint point{};
    double course = 0;
    const auto& points = payload->road->points;
    Common::interpolateProjections(*fCalc, points.size(), points.data(), payload->lengths, payload->total,
                                   next, point, course);
    // The interpolated course follows the order of the points, so a position that faces the other
    // way needs it reversed: 270 becomes 90 and 90 becomes 270. A value outside 0 to 360 is left
    // as it is.
    if (!forward && course >= 0 && course < 360)
        course = course > 180 ? course - 180 : course + 180;
    position.forward = forward;
    position.flag = false;
    position.latitude = point[0];
    position.longitude = point[1];
    position.projection = next;
    position.course = float(course);
    return true;
}
