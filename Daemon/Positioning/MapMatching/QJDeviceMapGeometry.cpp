/*
 * Answers the road queries of map matching from a map data source: roads near a crumb, roads
 * reachable along a road, the roads at the next intersection, and a move along the road network.
 * Each road handed out carries a reference to its map feature, and later queries take the feature
 * back from that road. The source is obtained by the first call of enable, so queries for nearby
 * roads fail before it. Connected roads and moves are followed recursively from intersection to
 * intersection, with a depth that bounds the recursion.
 */
#include "Daemon/Positioning/MapMatching/QJDeviceMapGeometry.h"

#include "Daemon/Positioning/MapMatching/QJMapMatchingLog.h"
#include "Platform/Env/PVLocationShifter.h"

#include <algorithm>

namespace {

// Frees the reference that makeRoad allocates. The address of this function also marks a payload
// as made here, which featureOf relies on.
void releaseFeature(void* payload) {
    delete static_cast<QJMapDataMultiPointFeatureRef*>(payload);
}

} // namespace

// The provider is only stored here and called by the first enable. The cache hint exists from the
// start, so it can be registered as soon as there is a source.
QJDeviceMapGeometry::QJDeviceMapGeometry(SourceProvider provider)
    : fProvider(std::move(provider)), fMapDataCacheHint(QJMapDataCacheHint::create()),
      fShifter(std::make_unique<PVLocationShifter>()) {
    fMapDataCacheHint->setPolicy(1);
}

QJDeviceMapGeometry::~QJDeviceMapGeometry() {
    // Undoes the registration made by enable, which took place only if a source was obtained.
    if (fMapDataSource)
        fMapDataSource->removeCacheHint(fMapDataCacheHint);
}

QJMapDataMultiPointFeatureRef QJDeviceMapGeometry::featureOf(const QJMapRoadPtr& road) {
    // The payload is an untyped pointer, so the release function is compared first: a road made
    // elsewhere gives null instead of a bad cast.
    if (!road || !road->payload || road->releasePayload != &releaseFeature)
        return nullptr;
    return *static_cast<QJMapDataMultiPointFeatureRef*>(road->payload);
}

QJMapRoadPtr QJDeviceMapGeometry::makeRoad(const QJMapDataMultiPointFeatureRef& feature, int32_t sectionIndex) const {
    auto road = std::make_shared<QJMapRoad>();
    // A reference of its own keeps the feature available for as long as the road's payload exists.
    road->payload = new QJMapDataMultiPointFeatureRef(feature);
    road->releasePayload = &releaseFeature;
    road->roadId = int64_t(feature->uniqueIdentifier());
    road->sectionIndex = sectionIndex;
    const int32_t direction = feature->travelDirection();
    // One-way means that travel is limited to either one of the source's two directions. The codes
    // belong to the source, so without one the road counts as two-way.
    road->isOneWay = fMapDataSource && (direction == fMapDataSource->travelDirectionPositive() ||
                                        direction == fMapDataSource->travelDirectionNegative());
    road->isRail = feature->isRailway();
    road->roadClass = feature->roadClass();
    road->formOfWay = feature->formOfWay();
    road->name = feature->name().value_or("");
    // Projections 0 and 1 are the two ends of the feature, both taken in its forward sense.
    const QJMapDataLocationFix start = feature->locationFixAtProjection(0, true);
    const QJMapDataLocationFix end = feature->locationFixAtProjection(1, true);
    road->startCoordinate[0] = start.latitude;
    road->startCoordinate[1] = start.longitude;
    road->endCoordinate[0] = end.latitude;
    road->endCoordinate[1] = end.longitude;
    return road;
}

void QJDeviceMapGeometry::clearCache() {
    if (fMapDataSource)
        fMapDataSource->clearTileCache();
    // The hint's tile keys are dropped as well, even when there is no source yet.
    fMapDataCacheHint->setTileKeys({});
}

// Closes the connections but keeps the source and its registered hint, so that enable can reopen
// them. A second call in a row does nothing.
void QJDeviceMapGeometry::disable() {
    if (fConnectionsOpen && fMapDataSource) {
        fMapDataSource->closeConnections();
        fConnectionsOpen = false;
    }
}

void QJDeviceMapGeometry::enable() {
    // The provider is asked once only: if it returns null, later calls do not ask again and the
    // source stays null.
    if (!fEnabledOnce) {
        fEnabledOnce = true;
        fMapDataSource = fProvider ? fProvider() : nullptr;
        if (fMapDataSource)
            fMapDataSource->addCacheHint(fMapDataCacheHint);
        // A new source is taken to be open already, so openConnections is called only after a
        // disable.
        fConnectionsOpen = true;
    }
    if (!fConnectionsOpen && fMapDataSource) {
        fMapDataSource->openConnections();
        fConnectionsOpen = true;
    }
}

// Has an effect only once enable has obtained a source; an earlier setting is not remembered.
void QJDeviceMapGeometry::setAllowNetworkTileLoad(bool allowed) {
    if (fMapDataSource)
        fMapDataSource->setAllowsNetworkUsage(allowed);
}

void QJDeviceMapGeometry::provideCacheHint(const QJMapCrumb& crumb, double radius) {
    provideCacheHint(crumb.latitude, crumb.longitude, radius);
}

void QJDeviceMapGeometry::provideCacheHint(double latitude, double longitude, double radius) {
    if (!fMapDataCacheHint) {
        QJMM_FAULT("mapDataCacheHint is nil!");
        return;
    }
    if (!fMapDataSource) {
        QJMM_FAULT("mapDataSource is nil");
        return;
    }
    if (fMapDataSource->zoomLevel() == 0) {
        QJMM_DEFAULT("#Warning ZOOM LEVEL 0");
        return;
    }
    fMapDataCacheHint->cacheTilesForCenter(latitude, longitude, radius, fMapDataSource->tileSetStyle(),
                                           fMapDataSource->zoomLevel());
}

// The return value tells whether the call succeeded, and shifted whether the crumb changed. A
// place that needs no shift gives true with shifted false.
bool QJDeviceMapGeometry::shift(QJMapCrumb& crumb, bool& shifted) {
    if (!fShifter->needsShifting(crumb.latitude, crumb.longitude)) {
        shifted = false;
        return true;
    }
    // The shifter works on copies, so a failed shift leaves the crumb as it was.
    double latitude = crumb.latitude, longitude = crumb.longitude, accuracy = crumb.horizontalUncertainty;
    if (!fShifter->shiftCoordinate(latitude, longitude, accuracy)) {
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

bool QJDeviceMapGeometry::interpolateOnRoad(QJMapCrumb& crumb, const QJMapRoadPtr& road, bool,
                                            const double* projections, int count) {
    const QJMapDataMultiPointFeatureRef feature = featureOf(road);
    // A negative count is refused, because the cast to size_t below would make it huge.
    if (!feature || count < 0)
        return false;
    // Filled in by the interpolation and stored as the crumb's projection.
    double mean = 0;
    const QJMapDataLocationFix fix = feature->interpolateProjections(projections, size_t(count), &mean);
    crumb.roadName = road->name;
    crumb.roadSegmentId = road->roadId;
    crumb.functionalRoadClass = road->roadClass;
    crumb.formOfWay = road->formOfWay;
    crumb.snapLatitude = fix.latitude;
    crumb.snapLongitude = fix.longitude;
    crumb.snapCourse = fix.course;
    crumb.projection = mean;
    return true;
}

bool QJDeviceMapGeometry::roadsWithinDistance(DistanceQueryResultList& results, const QJMapCrumb& crumb,
                                              double radius, bool) {
    if (!fMapDataSource)
        return false;
    int32_t status = 0;
    auto features = fMapDataSource->multiPointFeaturesWithinDistance(radius, crumb.latitude, crumb.longitude,
                                                                     crumb.course, &status);
    if (status == 1 || !features) {
        QJMM_DEBUG("QJMM, QJMapDataSource did not have sufficient data available (FeaturesWithinDistance)");
        return false;
    }
    for (const QJMapDataMultiPointFeatureRef& feature : *features)
        for (uint32_t s = 0; s < feature->sectionCount(); ++s) {
            const QJMapDataLocationFix fix = feature->locationFixAtProjection(feature->offset(), feature->forward());
            const double distance = fCalc.calculateDistanceBetweenCoordinates(crumb.latitude, crumb.longitude,
                                                                              fix.latitude, fix.longitude, crumb.altitude);
            // Written as a negation so that a NaN distance is dropped too. The radius itself is
            // excluded: with radius 20, a road at exactly 20 is left out.
            if (!(distance < radius))
                continue;
            DistanceQueryResult result;
            result.road = makeRoad(feature, int32_t(s));
            result.distance = float(distance);
            result.forward = feature->forward();
            result.flag = feature->isOnRoute();
            result.course = float(fix.course);
            result.latitude = fix.latitude;
            result.longitude = fix.longitude;
            result.projection = feature->offset();
            // Results are appended; whatever the caller's list already held stays.
            results.push_back(std::move(result));
        }
    return true;
}

bool QJDeviceMapGeometry::roadsConnected(ConnectedQueryResultList& results, const QJMapRoadPtr& road, bool forward,
                                         double projection, double distance) {
    const QJMapDataMultiPointFeatureRef feature = featureOf(road);
    if (!feature)
        return false;
    int32_t status = 0;
    // Depth 7 lets the walk look at up to eight roads in a row, at depths 7 down to 0.
    const bool ok = connected(feature, forward, projection, distance, 7, results, status);
    if (status == 1)
        QJMM_DEBUG("QJMM, QJMapDataSource did not have sufficient data available (RoadsConnectedToRoad)");
    return ok;
}

// Follows every outgoing road at each intersection until the distance is used up, and adds the
// roads on which it ends. A road can appear more than once if several ways lead to it.
bool QJDeviceMapGeometry::connected(const QJMapDataMultiPointFeatureRef& feature, bool forward, double projection,
                                    double distance, int depth, ConnectedQueryResultList& results, int32_t& status) {
    // A branch that runs out of depth ends quietly: it adds no result but does not fail the query.
    if (depth < 0) {
        status = 0;
        return true;
    }
    QJMapDataMultiPointFeature::List outgoing;
    double toIntersection = -1;
    feature->roadsAtIntersection(projection, distance, forward, true, &outgoing, nullptr, nullptr, &toIntersection,
                                 &status);
    if (status != 0)
        return false;
    // -1 means that no intersection comes within the distance, so the walk ends on this road.
    if (toIntersection == -1) {
        results.push_back({int64_t(feature->uniqueIdentifier()), forward, feature->isOnRoute()});
        return true;
    }
    // With 100 to go and the intersection at 30, each outgoing road is followed for the remaining
    // 70.
    const double rest = distance - toIntersection;
    // The first branch that fails ends the whole walk; roads added before it remain in the
    // results.
    for (const auto& entry : outgoing)
        if (!connected(entry, entry->forward(), entry->offset(), rest, depth - 1, results, status))
            return false;
    return true;
}

bool QJDeviceMapGeometry::roadsAtIntersection(QJMapCrumb& crumb, IntersectionQueryResultList* outgoing,
                                              IntersectionQueryResultList* incoming, bool ahead,
                                              const QJMapRoadPtr& road, bool forward, double projection,
                                              double distance, double& distanceToIntersection) {
    distanceToIntersection = 0;
    const QJMapDataMultiPointFeatureRef feature = featureOf(road);
    if (!feature)
        return false;
    QJMapDataMultiPointFeature::List out, in;
    double atIntersection = projection;
    int32_t status = 0;
    // A list the caller did not ask for is passed as null, so only the wanted side is requested.
    feature->roadsAtIntersection(projection, distance, forward, ahead, outgoing ? &out : nullptr,
                                 incoming ? &in : nullptr, &atIntersection, &distanceToIntersection, &status);
    if (status == 1) {
        QJMM_DEBUG("QJMM, QJMapDataSource did not have sufficient data available (RoadsAtNextIntersection)");
        return false;
    }
    if (status != 0)
        return false;
    // No intersection within the distance is a valid answer: the caller sees -1 as the distance,
    // and the crumb and both lists are unchanged.
    if (distanceToIntersection == -1)
        return true;
    double mean = atIntersection;
    const QJMapDataLocationFix fix = feature->interpolateProjections(&atIntersection, 1, &mean);
    // These roads get section index -1, since no particular section is selected at an
    // intersection.
    if (outgoing)
        for (const auto& entry : out)
            outgoing->push_back({makeRoad(entry, -1), entry->forward(), entry->offset(), entry->isOnRoute()});
    if (incoming)
        for (const auto& entry : in)
            incoming->push_back({makeRoad(entry, -1), entry->forward(), entry->offset(), entry->isOnRoute()});
    // The crumb is snapped to the intersection itself, not to the place where the query began.
    crumb.snapLatitude = fix.latitude;
    crumb.snapLongitude = fix.longitude;
    crumb.snapCourse = fix.course;
    crumb.projection = mean;
    return true;
}

bool QJDeviceMapGeometry::moveOnRoad(DistanceQueryResult& position, double distance, RoadInfoList& path) {
    // Held by value, because the move replaces position.road, which may own the last other
    // reference to this feature.
    const QJMapDataMultiPointFeatureRef feature = featureOf(position.road);
    if (!feature)
        return false;
    // Limits the move in both directions; a negative distance means backwards.
    distance = std::clamp(distance, -kMaximumMoveDistance, kMaximumMoveDistance);
    int32_t status = 0;
    const bool ok = move(feature, position.forward, position.projection, distance, 30, position, path, status);
    if (status == 1)
        QJMM_DEBUG("QJMM, QJMapDataSource did not have sufficient data available (MoveOnRoad)");
    return ok;
}

// Moves along one road and calls itself for the next when an intersection comes first. The
// position is written only where the move ends, so a failed query on the way leaves it unchanged.
bool QJDeviceMapGeometry::move(const QJMapDataMultiPointFeatureRef& feature, bool forward, double projection,
                               double distance, int depth, DistanceQueryResult& position, const RoadInfoList& path,
                               int32_t& status) {
    // Kept because a backward move turns the direction of travel, not the direction the position
    // faces.
    const bool startForward = forward;
    const bool backward = distance < 0;
    if (backward) {
        distance = -distance;
        forward = !forward;
    }
    QJMapDataMultiPointFeature::List entries;
    double end = projection, toIntersection = -1;
    // Going backwards, the roads that lead into the intersection are the ones to continue on, so
    // the incoming list is requested instead of the outgoing one.
    feature->roadsAtIntersection(projection, distance, forward, true, backward ? nullptr : &entries,
                                 backward ? &entries : nullptr, &end, &toIntersection, &status);
    if (status != 0)
        return false;
    auto stay = [&] {
        const QJMapDataLocationFix fix = feature->locationFixAtProjection(end, startForward);
        position.latitude = fix.latitude;
        position.longitude = fix.longitude;
        position.course = float(fix.course);
        position.projection = end;
        position.road = makeRoad(feature, -1);
        position.forward = startForward;
        position.flag = feature->isOnRoute();
        return true;
    };
    // The move ends here when the depth is used up, no road continues, or no intersection comes
    // within the distance.
    if (depth < 0 || entries.empty() || toIntersection == -1)
        return stay();
    const double rest = distance - toIntersection;
    QJMapDataMultiPointFeatureRef chosen;
    if (!backward) {
        // Going forwards, any outgoing road may be taken. The list is known not to be empty here,
        // so the remainder is defined.
        chosen = entries[fRandom() % entries.size()];
    } else {
        // Going backwards, the move retraces the given path: it takes the first incoming road
        // whose identifier is in it, and stays at the intersection if there is none.
        for (const auto& entry : entries) {
            const int64_t id = int64_t(entry->uniqueIdentifier());
            if (std::any_of(path.begin(), path.end(), [&](const RoadInfo& r) { return r.roadId == id; })) {
                chosen = entry;
                break;
            }
        }
        if (!chosen)
            return stay();
    }
    // The sign is put back so that the next call turns round again: a move of -50 with the
    // intersection at 20 goes on with -30.
    return move(chosen, chosen->forward(), chosen->offset(), backward ? -rest : rest, depth - 1, position, path,
                status);
}
