/*
 * Answers road queries near a point, at a node and along a move from a feature service that this
 * object creates for itself. The service is set up to give roads with their points already in the
 * direction of travel, and two-way roads once for each direction, so travel ahead runs from
 * projection 0 to 1. Roads at a node come through queryAt, which remembers answers in
 * fJunctionAnswers; roadsAtIntersection and moveOnRoad each apply their own filter to them. An
 * error from the service is handed to the query state when the query finishes.
 */
#include "Daemon/Positioning/MapMatching/QJGeoMapFeatureAccessGeometry.h"

#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/MapMatching/QJGeoAccessGeometryCommon.h"
#include "Daemon/Positioning/MapMatching/QJMapMatchingLog.h"
#include "Platform/Env/PVLocationShifter.h"
#include "Platform/Log/PVAssert.h"

#include <algorithm>

namespace {

using Common = QJGeoAccessCommon;

// Roads a travel may continue on: rail, or open both ways, or one-way along its (oriented) points.
bool travelsAlong(const PVMapRoadData& road) {
    return road.isRail || road.travelDirection == 0 || road.travelDirection == 1;
}

} // namespace

QJGeoMapFeatureAccessGeometry::QJGeoMapFeatureAccessGeometry()
    : fShifter(std::make_unique<PVLocationShifter>()), fCalc(std::make_unique<QJDistanceCalc>()) {
    fQueue = PVDispatchQueue::createSerial("qj_geo_access_map_feature_geometry_queue");
    QJGeoMapAccessTileLoader::setTileMemoryCacheAndCountLimits();
    fFeatureAccess = PVMapFeatureAccess::create(fQueue);
    if (!fFeatureAccess) {
        QJMM_FAULT("Assertion failed,fKRTMapFeatureAccess==nil");
        PV_ASSERT(fFeatureAccess != nullptr);
    }
    fFeatureAccess->setAllowsNetworkTileLoading(true);
    // The rest of the class relies on this setting and the next: a road can be walked from its
    // first point to its last without working out its direction, and turning back on a two-way
    // road means taking its other copy.
    fFeatureAccess->setFlipsRoadsAgainstTravelDirection(true);
    fFeatureAccess->setVisitsTwoWayRoadsTwice(true);
}

QJGeoMapFeatureAccessGeometry::~QJGeoMapFeatureAccessGeometry() {
    fFeatureAccess.reset();
    fQueue.reset();
}

void QJGeoMapFeatureAccessGeometry::setAllowNetworkTileLoad(bool allowed) {
    // What the service can find at a node may depend on whether it can fetch tiles, so answers
    // remembered under the old setting are dropped.
    fJunctionAnswers.clear();
    fFeatureAccess->setAllowsNetworkTileLoading(allowed);
}

void QJGeoMapFeatureAccessGeometry::provideCacheHint(const QJMapCrumb& crumb, double radius) {
    // Comes before the early return, so remembered answers are dropped even when no preload
    // follows. A preload can bring in roads that an earlier answer lacked.
    fJunctionAnswers.clear();
    if (!fFeatureAccess->allowsNetworkTileLoading())
        return;
    fFeatureAccess->preloadRoadTiles(
        crumb.latitude, crumb.longitude, radius, [](const std::optional<PVMapError>& error) {
            if (error)
                QJMM_DEFAULT("#Warning QJMM,provideCacheHint reported "
                             "error:%{public}lld (%{public}s) \"%s\"",
                             (long long)error->code, error->domain.c_str(), error->description.c_str());
        });
}

bool QJGeoMapFeatureAccessGeometry::shift(QJMapCrumb& crumb, bool& shifted) {
    return Common::shift(*fShifter, crumb, shifted);
}

bool QJGeoMapFeatureAccessGeometry::interpolateOnRoad(QJMapCrumb& crumb, const QJMapRoadPtr& road,
                                                      bool forward, const double* projections, int count) {
    return Common::interpolateOnRoad(*fCalc, crumb, road, forward, projections, count);
}

bool QJGeoMapFeatureAccessGeometry::roadsWithinDistance(DistanceQueryResultList& results,
                                                        const QJMapCrumb& crumb, double radius, bool) {
    auto state = std::make_shared<Common::QueryState>();
    double latitude = crumb.latitude, longitude = crumb.longitude;
    bool ok = Common::performQuery(
        state,
        [&] {
            return fFeatureAccess->findRoads(
                latitude, longitude, radius,
                [state](const PVMapRoadRef& road) {
                    if (Common::keptByDistanceQueries(*road))
                        state->add(road);
                },
                [state](const std::optional<PVMapError>& error) { state->finish(error); });
        },
        fQueue, true);
    if (!ok) {
        QJMM_DEBUG("#Warning QJMM, query failed (roadsWithinDistance)");
        return false;
    }
    for (const PVMapRoadRef& source : state->takeRoads()) {
        QJMapRoadPtr road = Common::makeRoad(*fCalc, source, -1);
        if (!road) {
            QJMM_INFO(
                "#Warning QJMM, KRTMapFeatureRoad id,%{private}lld,has less than two coordinate,%{public}ld",
                (long long)source->id, long(source->points.size()));
            QJMM_DEFAULT("#Warning QJMM, makeRoadFromKRTMapFeatureRoad returned nullptr");
            // One road that cannot be made fails the whole query. The list is emptied, entries
            // from before the call included, so no partial answer goes with the false return.
            results.clear();
            return false;
        }
        DistanceQueryResult result;
        if (Common::distanceResult(*fCalc, road, latitude, longitude, result))
            results.push_back(result);
    }
    return true;
}

bool QJGeoMapFeatureAccessGeometry::roadsAtIntersection(QJMapCrumb& crumb,
                                                        IntersectionQueryResultList* outgoing,
                                                        IntersectionQueryResultList* incoming, bool ahead,
                                                        const QJMapRoadPtr& road, bool forward,
                                                        double projection, double distance,
                                                        double& distanceToIntersection) {
    if (!road) {
        QJMM_DEFAULT("#Warning QJMM, input road is nullptr");
        return false;
    }
    const Common::RoadPayload* payload = Common::payloadOf(road);
    if (!payload) {
        QJMM_DEFAULT("#Warning QJMM, input roadFeature is nullptr");
        return false;
    }
    bool atLast = ahead == forward;
    distanceToIntersection = atLast ? (1 - projection) * road->length : projection * road->length;
    if (distanceToIntersection > distance) {
        // With length 100, projection 0.4 and atLast true the node is 60 away; a distance of 50
        // then gives -1 with a true return, and neither crumb nor the lists are changed.
        distanceToIntersection = -1;
        return true;
    }
    double end = atLast ? 1 : 0;
    interpolateOnRoad(crumb, road, atLast, &end, 1);
    if (!outgoing && !incoming)
        return true;
    // A road that cannot be made is skipped so that the others still get listed, but the call then
    // returns false. The lists can therefore hold entries beside a false return.
    bool madeAll = true;
    auto query = [&](PVMapIntersectionQuery which, IntersectionQueryResultList& list) {
        // The filter goes by id alone, so both copies of the current road are left out and turning
        // back is not among the results.
        int64_t id = road->roadId;
        std::vector<PVMapRoadRef> roads;
        if (!queryAt(
                payload->road, which, [id](const PVMapRoadData& r) { return r.id != id && travelsAlong(r); },
                roads))
            return false;
        for (const PVMapRoadRef& source : roads) {
            QJMapRoadPtr made = Common::makeRoad(*fCalc, source, -1);
            if (!made) {
                QJMM_DEFAULT("#Warning QJMM, makeRoadFromKRTMapFeatureRoad returned nullptr");
                madeAll = false;
                continue;
            }
            list.push_back({made, true, 0, false});
        }
        return true;
    };
    if (outgoing &&
        !query(atLast ? PVMapIntersectionQuery::kLeavingNext : PVMapIntersectionQuery::kLeavingPrevious,
               *outgoing)) {
        QJMM_DEFAULT("#Warning QJMM, outgoing roads query failed (roadsAtIntersection)");
        return false;
    }
    if (incoming &&
        !query(atLast ? PVMapIntersectionQuery::kArrivingNext : PVMapIntersectionQuery::kArrivingPrevious,
               *incoming)) {
        QJMM_DEFAULT("#Warning QJMM, incoming roads query failed (roadsAtIntersection)");
        return false;
    }
    return madeAll;
}

// Gives the roads at one end of road that pass keep, from memory if the node has been asked about
// before. The filter runs after the lookup and is not part of what is stored, so callers with
// different filters can share an answer. out is emptied first, even when the call then fails.
bool QJGeoMapFeatureAccessGeometry::queryAt(const PVMapRoadRef& road, PVMapIntersectionQuery which,
                                            const std::function<bool(const PVMapRoadData&)>& keep,
                                            std::vector<PVMapRoadRef>& out) {
    out.clear();
    if (!road || road->points.empty())
        return false;
    // The service answers by the node alone: the same node and direction give the same roads whichever
    // road asks.
    const bool next =
        which == PVMapIntersectionQuery::kLeavingNext || which == PVMapIntersectionQuery::kArrivingNext;
    // Next and previous just choose the end, so they are not part of the key. A road ending at a
    // node asked with kLeavingNext and one starting there asked with kLeavingPrevious find the
    // same answer.
    const bool leaving =
        which == PVMapIntersectionQuery::kLeavingNext || which == PVMapIntersectionQuery::kLeavingPrevious;
    const QJRoadPoint& node = next ? road->points.back() : road->points.front();
    const JunctionAnswer* answer = nullptr;
    // Coordinates are compared exactly, without a tolerance: a node given with slightly different
    // values misses the stored answer and costs one more request, but does not get the roads of
    // another node.
    for (const JunctionAnswer& a : fJunctionAnswers)
        if (a.leaving == leaving && a.latitude == node[0] && a.longitude == node[1]) {
            answer = &a;
            break;
        }
    std::vector<PVMapRoadRef> fetched;
    if (!answer) {
        auto state = std::make_shared<Common::QueryState>();
        bool ok = Common::performQuery(
            state,
            [&] {
                return fFeatureAccess->findRoadsAt(
                    road, which, [state](const PVMapRoadRef& r) { state->add(r); },
                    [state](const std::optional<PVMapError>& error) { state->finish(error); });
            },
            fQueue, true);
        if (!ok)
            return false; // a failed or incomplete answer is asked again
        fetched = state->takeRoads();
        // When the store is full nothing is evicted: the new answer is used once from fetched and
        // asked for again next time.
        if (fJunctionAnswers.size() < kMaximumJunctionAnswers) {
            fJunctionAnswers.push_back({node[0], node[1], leaving, std::move(fetched)});
            answer = &fJunctionAnswers.back();
        }
    }
    // Once stored, the roads have been moved out of fetched and have to be read through answer.
    // That points into fJunctionAnswers, so nothing, keep included, may add to it or clear it
    // before the loop is done.
    const std::vector<PVMapRoadRef>& roads = answer ? answer->roads : fetched;
    for (const PVMapRoadRef& r : roads)
        if (keep(*r))
            out.push_back(r);
    return true;
}

bool QJGeoMapFeatureAccessGeometry::moveOnRoad(DistanceQueryResult& position, double distance,
                                               RoadInfoList& path) {
    distance = std::clamp(distance, -kMaximumMoveDistance, kMaximumMoveDistance);
    return moveOnRoadInternal(position.projection, distance, path, position, 30);
}

bool QJGeoMapFeatureAccessGeometry::moveOnRoadInternal(double projection, double distance, RoadInfoList& path,
                                                       DistanceQueryResult& position, int depth) {
    const QJMapRoadPtr road = position.road;
    if (!road) {
        QJMM_DEFAULT("#Warning QJMM, input road is nullptr");
        return false;
    }
    const Common::RoadPayload* payload = Common::payloadOf(road);
    if (!payload) {
        QJMM_DEFAULT("#Warning QJMM, input roadFeature is nullptr");
        return false;
    }
    const auto& points = payload->road->points;
    if (points.size() < 2) {
        QJMM_DEFAULT("#Warning QJMM, KRTMapFeatureRoad id,%{private}lld,has less than two coordinate "
                     "(moveOnRoadInternal),%{public}ld",
                     (long long)road->roadId, long(points.size()));
        return false;
    }
    bool forwards = distance >= 0;
    double d = std::fabs(distance);
    double left = forwards ? (1 - projection) * road->length : projection * road->length;
    // distance keeps its sign, so one formula serves both ways: projection 0.6, length 200 and
    // distance -40 give 0.4. If the distance reaches the end, next is 1 or 0, and the position
    // stays there when no road is chosen.
    double next = left > d && road->length > 0 ? projection + distance / road->length : (forwards ? 1 : 0);
    bool stay = depth < 0 || left > d;
    if (!stay) {
        // The first point tells the two copies of a two-way road apart. The opposite copy starts
        // at the other end and passes the filter, so a travel may turn back at a node.
        QJRoadPoint first = points.front();
        int64_t id = road->roadId;
        std::vector<PVMapRoadRef> candidates;
        // The road itself (the same copy: same identifier and first point) is not offered again.
        if (!queryAt(
                payload->road,
                forwards ? PVMapIntersectionQuery::kLeavingNext : PVMapIntersectionQuery::kArrivingPrevious,
                [id, first](const PVMapRoadData& r) {
                    return travelsAlong(r) && !(r.id == id && Common::samePoint(r.points.front(), first));
                },
                candidates)) {
            QJMM_DEBUG("QJMM, query failed (moveOnRoad)");
            return false;
        }
        PVMapRoadRef chosen;
        if (!candidates.empty()) {
            if (forwards) {
                chosen = candidates[fRandom() % candidates.size()];
            } else {
                // Going back follows the path already travelled: the first candidate whose id is
                // in path is taken. If there is none, the position stops at the node and the call
                // still succeeds, with the rest of the distance unused.
                for (const PVMapRoadRef& c : candidates)
                    if (std::any_of(path.begin(), path.end(),
                                    [&](const RoadInfo& i) { return i.roadId == c->id; })) {
                        chosen = c;
                        break;
                    }
            }
        }
        if (chosen) {
            QJMapRoadPtr made = Common::makeRoad(*fCalc, chosen, -1);
            position.road = made;
            if (!made) {
                QJMM_DEFAULT("#Warning QJMM, makeRoadFromKRTMapFeatureRoad returned nullptr");
                return false;
            }
            position.forward = true;
            // The next road takes what this one did not use up: with left 30, a distance of 50
            // leaves 20 and one of -50 leaves -20. Entry is at projection 0 going forwards and at
            // 1 going back.
            double rest = forwards ? distance - left : distance + left;
            return moveOnRoadInternal(forwards ? 0 : 1, rest, path, position, depth - 1);
        }
    }
    QJRoadPoint point{};
    double course = 0;
    Common::interpolateProjections(*fCalc, points.size(), points.data(), payload->lengths, payload->total,
                                   next, point, course);
    position.latitude = point[0];
    position.longitude = point[1];
    // The course needs no reversal, because the points already run in the direction of travel.
    position.course = float(course);
    position.projection = next;
    return true;
}
