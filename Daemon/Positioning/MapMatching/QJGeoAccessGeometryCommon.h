#pragma once
// What the two geometries over the platform's map-data service share: the polyline arithmetic of a road
// (closest point, segment lengths, point and course at a projection, which end a node is), the road
// record they make from a map-data road, the regional shift and the snapping of a crumb onto a road,
// and performQuery, the bounded wait for one asynchronous map-data request.
//
// The routines refuse polylines that are too short instead of ending the process, and a projection
// that no segment contains (rounding, a road of length 0) answers the nearer end. Used on the owning
// engine's silo; each geometry passes its own QJDistanceCalc.
#include "Daemon/Positioning/MapMatching/QJMapGeometry.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/MapData/PVMapData.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class PVLocationShifter;
class QJDistanceCalc;

using QJRoadPoint = std::array<double, 2>; // latitude, longitude

class QJGeoAccessCommon {
public:
    static constexpr double kSamePoint = 1e-7;
    static constexpr double kQueryTimeout = 0.1; // s
    // Items of the callback queue a query runs on its own thread at most (an answer is one or two).
    static constexpr size_t kAnswersRunHere = 4;

    // What a geometry keeps behind each road it makes.
    struct RoadPayload {
        PVMapRoadRef road;
        std::vector<double> lengths;
        double total = 0;
    };
    static const RoadPayload* payloadOf(const QJMapRoadPtr& road);

    // Distance (m) and projection of the point of the road nearest to the crumb. False for fewer than
    // two points.
    static bool findClosestPointOnRoad(QJDistanceCalc& calc, double latitude, double longitude, size_t count,
                                       const QJRoadPoint* points, double& distance, double& projection);
    static bool getSegmentLengths(QJDistanceCalc& calc, size_t count, const QJRoadPoint* points,
                                  std::vector<double>& lengths, double& total);
    static bool interpolateProjections(QJDistanceCalc& calc, size_t count, const QJRoadPoint* points,
                                       const std::vector<double>& lengths, double total, double projection,
                                       QJRoadPoint& point, double& course);
    static bool isConnectedToStartOfRoad(QJDistanceCalc& calc, size_t count, const QJRoadPoint* points,
                                         const QJRoadPoint& node);
    static bool samePoint(const QJRoadPoint& a, const QJRoadPoint& b);

    // A road from map data, or none for fewer than two points.
    static QJMapRoadPtr makeRoad(QJDistanceCalc& calc, const PVMapRoadRef& road, int32_t sectionIndex);
    // Whether a distance query keeps the road (every rail road, any other not coded 6 or 255).
    static bool keptByDistanceQueries(const PVMapRoadData& road);

    static bool shift(const PVLocationShifter& shifter, QJMapCrumb& crumb, bool& shifted);
    static bool interpolateOnRoad(QJDistanceCalc& calc, QJMapCrumb& crumb, const QJMapRoadPtr& road,
                                  bool forward, const double* projections, int count);
    // A result for the road with its closest point (point and course as interpolateOnRoad gives them).
    static bool distanceResult(QJDistanceCalc& calc, const QJMapRoadPtr& road, double latitude,
                               double longitude, QJMapGeometry::DistanceQueryResult& result);

    // The state one request fills. Its callbacks hold it, so a callback that comes after the wait gave
    // up writes here and never into the waiting caller's frame.
    struct QueryState {
        std::mutex lock;
        std::vector<PVMapRoadRef> roads;
        std::optional<PVMapError> error;
        bool left = false;
        PVDispatchGroup group;
        void add(const PVMapRoadRef& road);
        void finish(const std::optional<PVMapError>& e);
        std::vector<PVMapRoadRef> takeRoads();
    };
    using QueryStatePtr = std::shared_ptr<QueryState>;
    // Starts one request (start hands the state to the request's callbacks) and waits at most 100 ms.
    // start runs while the caller holds a turn of an idle queue, so it must never wait for work there.
    // On time-out the request is cancelled and an empty task runs on queue, so that callbacks already
    // queued there have run; the result is then false, as it is when the request reported an error.
    static bool performQuery(const QueryStatePtr& state, const std::function<PVMapRequestRef()>& start,
                             const PVDispatchQueueRef& queue, bool featureAccess);
};

// The process-wide tile loader of the map-data service: open while at least one geometry is enabled,
// memory limits set once. Any thread.
class QJGeoMapAccessTileLoader {
public:
    static constexpr size_t kTileCountLimit = 9;
    static constexpr size_t kTileCostLimit = 153600;
    static void setTileMemoryCacheAndCountLimits();
    static void enable();
    static void disable();
    static int enabledCount();
};
