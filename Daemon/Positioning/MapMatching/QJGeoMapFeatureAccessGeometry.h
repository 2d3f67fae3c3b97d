#pragma once
// QJGeoMapFeatureAccessGeometry ("geomapfeatureaccess", the default geometry): the road queries over the
// platform's feature-access interface. Its feature-access object is its own, answers on the geometry's
// private queue, loads tiles by itself and hands out roads already oriented in travel direction, so this
// geometry moves only along the point order of the roads it holds and offers no connected-roads query.
// Used on the engine's silo; every request blocks it for at most 100 ms.
//
// The roads at a node are asked once per match cycle: a cycle moves up to 192 particles over the same few
// junctions, and each request is a round trip through the service's queue. The answers kept are those of
// complete requests (every tile around the node in memory), so a tile loading later cannot change them;
// they are dropped when a cycle starts (provideCacheHint), when tile loading is allowed or refused and on
// clearCache, so a road the service learns of in the middle of a cycle is seen from the next one on.
#include "Daemon/Positioning/MapMatching/QJMapGeometry.h"

#include <functional>
#include <memory>
#include <random>
#include <vector>

class PVLocationShifter;
struct PVMapRoadData;
enum class PVMapIntersectionQuery;
class PVMapFeatureAccess;
class PVDispatchQueue;
class QJDistanceCalc;

class QJGeoMapFeatureAccessGeometry : public QJMapGeometry {
public:
    QJGeoMapFeatureAccessGeometry();
    ~QJGeoMapFeatureAccessGeometry() override;

    std::string description() const override { return {}; }
    void clearCache() override { fJunctionAnswers.clear(); }
    void disable() override {}
    void enable() override {}
    void setAllowNetworkTileLoad(bool allowed) override;
    void provideCacheHint(const QJMapCrumb& crumb, double radius) override;
    bool shift(QJMapCrumb& crumb, bool& shifted) override;
    bool roadsWithinDistance(DistanceQueryResultList& results, const QJMapCrumb& crumb, double radius,
                             bool flag) override;
    bool roadsConnected(ConnectedQueryResultList&, const QJMapRoadPtr&, bool, double, double) override {
        return false;
    }
    bool roadsAtIntersection(QJMapCrumb& crumb, IntersectionQueryResultList* outgoing,
                             IntersectionQueryResultList* incoming, bool ahead, const QJMapRoadPtr& road,
                             bool forward, double projection, double distance,
                             double& distanceToIntersection) override;
    bool moveOnRoad(DistanceQueryResult& position, double distance, RoadInfoList& path) override;
    bool interpolateOnRoad(QJMapCrumb& crumb, const QJMapRoadPtr& road, bool forward,
                           const double* projections, int count) override;

private:
    // One intersection query with the bounded wait; the roads keep accepts, in arrival order.
    bool queryAt(const std::shared_ptr<const PVMapRoadData>& road, PVMapIntersectionQuery which,
                 const std::function<bool(const PVMapRoadData&)>& keep,
                 std::vector<std::shared_ptr<const PVMapRoadData>>& out);
    // Answers kept at most per cycle; past it the requests are made as they come (a crafted tile with
    // many junctions costs time, never memory).
    static constexpr size_t kMaximumJunctionAnswers = 64;
    struct JunctionAnswer {
        double latitude = 0, longitude = 0; // the node, exactly as the road gives it
        bool leaving = false;
        std::vector<std::shared_ptr<const PVMapRoadData>> roads; // unfiltered, in arrival order
    };
    bool moveOnRoadInternal(double projection, double distance, RoadInfoList& path,
                            DistanceQueryResult& position, int depth);

    std::unique_ptr<PVLocationShifter> fShifter;
    std::unique_ptr<QJDistanceCalc> fCalc;
    std::mt19937 fRandom{0};
    std::shared_ptr<PVDispatchQueue> fQueue;
    std::shared_ptr<PVMapFeatureAccess> fFeatureAccess;
    std::vector<JunctionAnswer> fJunctionAnswers;
};
