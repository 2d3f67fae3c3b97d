/*
 * Turns the map service's asynchronous building search into a blocking call, and its answer into
 * polygons in metres around the query point. The service's handlers fill a shared BuildingQuery,
 * the caller waits on its dispatch group, and outlines are converted only after that wait
 * succeeds. A search needs its tiles loaded beforehand, which is what the cache hint asks for. The
 * last two functions work in the same frame: one leads from a point back to a coordinate, the
 * other looks a point up among the footprints.
 */
#include "Daemon/Positioning/MapMatching/QJGeoAccess3dBuildingGeometry.h"

#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/MapMatching/QJMapMatchingLog.h"
#include "Platform/MapData/PVMapData.h"

#include <mutex>

namespace {

// What one query's handlers fill; they hold it, so a handler after the time-out writes here only.
struct BuildingQuery {
    std::mutex lock;
    std::vector<PVMapBuildingRef> buildings;
    bool left = false;
    PVDispatchGroup group;
    // Completion, cancellation, time-out and a missing request can each end the query, and more
    // than one may do so, yet the group is entered once. The flag lets just the first call leave
    // it, which keeps enter and leave balanced.
    void leave() {
        std::lock_guard<std::mutex> guard(lock);
        if (left)
            return;
        left = true;
        group.leave();
    }
};

} // namespace

QJGeoAccess3dBuildingGeometry::QJGeoAccess3dBuildingGeometry() = default;
QJGeoAccess3dBuildingGeometry::~QJGeoAccess3dBuildingGeometry() = default;

void QJGeoAccess3dBuildingGeometry::provideCacheHint(const QJMapCrumb& crumb, double radius) {
    QJGeoAccessMapGeometry::provideCacheHint(crumb, radius);
    mapAccess().preloadBuildingTiles(crumb.latitude, crumb.longitude, radius, [] {});
}

bool QJGeoAccess3dBuildingGeometry::buildingsWithinDistance(ExtrudedFootprintsList& footprints, const QJMapCrumb& crumb,
                                                            double distance) {
    return buildingsWithinDistance(footprints, crumb.latitude, crumb.longitude, distance);
}

bool QJGeoAccess3dBuildingGeometry::buildingsWithinDistance(ExtrudedFootprintsList& footprints,
                                                            const double& latitude, const double& longitude,
                                                            const double& distance) {
    const double lat0 = latitude, lon0 = longitude, d = distance;
    if (!mapAccess().buildingTilesLoaded(lat0, lon0, d)) {
        QJMM_DEBUG("QJMM, GeoMapAccess did not have sufficient data available (buildingsWithinDistance)");
        return false;
    }
    auto query = std::make_shared<BuildingQuery>();
    query->group.enter();
    PVMapRequestRef request = mapAccess().findBuildings(
        lat0, lon0, d,
        [query](const PVMapBuildingRef& building) {
            // Once the query has been left the list no longer grows, so a late building cannot
            // change an answer already given up or being read.
            std::lock_guard<std::mutex> guard(query->lock);
            if (!query->left)
                query->buildings.push_back(building);
        },
        [query] { query->leave(); });
    if (!request) {
        QJMM_INFO("#Warning QJMM,GeoMapAccess query returned,nullptr");
        // No handler will end a query that has no request, so the enter above is balanced here.
        query->leave();
        return false;
    }
    request->setCancellationHandler([query] { query->leave(); });
    // The order matters: cancel first so no new work starts, then let handlers already queued run
    // out, then mark the query as left.
    if (!query->group.wait(kQueryTimeout)) {
        request->cancel();
        if (const auto& queue = callbackQueue())
            queue->sync([] {}); // no handler of this query runs any more after this
        QJMM_DEFAULT("#Warning QJMM, GeoMapAccess query timed out");
        query->leave();
        return false;
    }
    std::vector<PVMapBuildingRef> buildings;
    {
        std::lock_guard<std::mutex> guard(query->lock);
        buildings = query->buildings;
    }
    QJDistanceCalc& calc = distanceCalc();
    for (const PVMapBuildingRef& building : buildings)
        for (const PVMapBuildingSection& section : building->sections) {
            ExtrudedFootprint footprint;
            footprint.height = section.height;
            for (const auto& p : section.points) {
                double north = 0, east = 0, up = 0;
                if (!calc.calcDeltaNEU(north, east, up, lat0, lon0, 0, p[0], p[1], 0))
                    north = east = 0;
                // x is east and y is north, the reverse of the latitude, longitude order of the
                // input: a corner 30 m north and 10 m east of the centre is stored as {10, 30}.
                footprint.outline.push_back({east, north});
            }
            // The bounds must be taken before the footprint is moved into the list.
            footprint.bounds = QJPlosPolygon::boundingBox(footprint.outline);
            footprints.push_back(std::move(footprint));
        }
    return true;
}

std::optional<std::pair<double, double>>
QJGeoAccess3dBuildingGeometry::coordinateOfPoint(const QJPlosPolygon::Point& point, double latitude, double longitude) {
    double outLatitude = 0, outLongitude = 0, outAltitude = 0;
    // The offset is passed north first, hence y before x.
    if (!distanceCalc().offsetToCoordinate(outLatitude, outLongitude, outAltitude, latitude, longitude, 0, point.y,
                                           point.x, 0))
        return std::nullopt;
    return std::make_pair(outLatitude, outLongitude);
}

std::tuple<bool, size_t, const QJGeoAccess3dBuildingGeometry::ExtrudedFootprint*>
QJGeoAccess3dBuildingGeometry::findContainingFootprint(const QJPlosPolygon::Point& point,
                                                       const ExtrudedFootprintsList& footprints) {
    // The cheap bounds test spares most outlines the polygon test. Where footprints overlap, the
    // lowest index wins. The returned pointer refers into the caller's list and is valid only
    // while that list is unchanged.
    for (size_t i = 0; i < footprints.size(); ++i)
        if (QJPlosPolygon::boundsContain(footprints[i].bounds, point) &&
            QJPlosPolygon::isPointInPolygon(footprints[i].outline, point))
            return {true, i, &footprints[i]};
    return {false, footprints.size(), nullptr};
}
