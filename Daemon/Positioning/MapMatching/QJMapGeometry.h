#pragma once
// QJMapGeometry: the only way a map matcher sees the road network. Road queries (roads near a fix,
// roads connected to a road, roads at an intersection, moving along roads) and a few controls (enable,
// disable, network use, cache hints, the regional coordinate shift). Implementations read the platform's
// map-data service; QJMapGeometry::create builds one by name. A geometry is shared by its engine and the
// engine's matcher and used on the engine's silo; queries report failure by returning false, never by
// throwing.
#include "Daemon/Positioning/MapMatching/QJMapCrumb.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>

// One road. Made by a geometry and then left alone; the payload is the geometry's own object behind the
// road (its polyline), released with the road.
class QJMapRoad {
public:
    QJMapRoad() = default;
    virtual ~QJMapRoad();
    QJMapRoad(const QJMapRoad&) = delete;
    QJMapRoad& operator=(const QJMapRoad&) = delete;

    int64_t roadId = 0;
    int32_t sectionIndex = -1;
    bool isOneWay = false;
    bool isRail = false;
    bool isTunnel = false;
    bool isBridge = false;
    int32_t roadClass = -1;
    int32_t formOfWay = -1;
    double speedLimit = 0; // m/s
    double length = -1.0;  // m
    double startCoordinate[2] = {0, 0};
    double endCoordinate[2] = {0, 0};
    std::string name;
    void* payload = nullptr;
    void (*releasePayload)(void*) = nullptr;
    // 0 open both ways, 1 one-way in point order, 2 one-way against it; 6 and 255 are not for travel.
    int32_t travelDirection = -1;
};
using QJMapRoadPtr = std::shared_ptr<QJMapRoad>;

class QJMapGeometry;
using QJMapGeometryPtr = std::shared_ptr<QJMapGeometry>;

class QJMapGeometry {
public:
    struct DistanceQueryResult {
        QJMapRoadPtr road;
        float distance = 0; // m from the fix to the road's closest point
        bool forward = true;
        bool flag = false;
        float course = 0; // road course at the snapped point, turned when not forward
        double latitude = 0, longitude = 0;
        double projection = 0; // 0 at the road's first point, 1 at its last
    };
    using DistanceQueryResultList = std::list<DistanceQueryResult>;

    struct ConnectedQueryResult {
        int64_t roadId = 0;
        bool forward = true;
        bool flag = false;
    };
    using ConnectedQueryResultList = std::list<ConnectedQueryResult>;

    struct IntersectionQueryResult {
        QJMapRoadPtr road;
        bool forward = true;
        double projection = 0;
        bool flag = false;
    };
    using IntersectionQueryResultList = std::list<IntersectionQueryResult>;

    struct RoadInfo {
        int64_t roadId = 0;
        bool forward = true;
    };
    using RoadInfoList = std::list<RoadInfo>;

    // The distance moveOnRoad moves at most, either way.
    static constexpr double kMaximumMoveDistance = 1050;

    virtual ~QJMapGeometry();
    virtual std::string description() const = 0;
    virtual void clearCache() = 0;
    virtual void disable() = 0;
    virtual void enable() = 0;
    virtual void setAllowNetworkTileLoad(bool allowed) = 0;
    virtual void provideCacheHint(const QJMapCrumb& crumb, double radius) = 0;
    virtual bool shift(QJMapCrumb& crumb, bool& shifted) = 0;
    virtual void setVerbose(bool verbose) { fVerbose = verbose; }
    virtual bool roadsWithinDistance(DistanceQueryResultList& results, const QJMapCrumb& crumb, double radius,
                                     bool flag) = 0;
    virtual bool roadsConnected(ConnectedQueryResultList& results, const QJMapRoadPtr& road, bool forward,
                                double projection, double distance) = 0;
    virtual bool roadsAtIntersection(QJMapCrumb& crumb, IntersectionQueryResultList* outgoing,
                                     IntersectionQueryResultList* incoming, bool ahead,
                                     const QJMapRoadPtr& road, bool forward, double projection,
                                     double distance, double& distanceToIntersection) = 0;
    virtual bool moveOnRoad(DistanceQueryResult& position, double distance, RoadInfoList& path) = 0;
    virtual bool interpolateOnRoad(QJMapCrumb& crumb, const QJMapRoadPtr& road, bool forward,
                                   const double* projections, int count) = 0;

    static void copyResultToCrumb(QJMapCrumb& crumb, const DistanceQueryResult& result);
    // "geoaccess", "geomapfeatureaccess", "device" and "plos" (the map-access geometry with buildings);
    // any other name is logged as a fault and gives an empty pointer.
    static QJMapGeometryPtr create(const std::string& name);

    bool verbose() const { return fVerbose; }

protected:
    bool fVerbose = false;
};
