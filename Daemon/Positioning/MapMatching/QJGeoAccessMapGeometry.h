#pragma once
// QJGeoAccessMapGeometry ("geoaccess"): the road queries over the platform's process-wide map-access
// object, which knows which road tiles are loaded and answers on this geometry's private queue. It holds
// one count of the shared tile loader while enabled. Every request blocks the engine's silo for at most
// 100 ms; one roadsConnected call makes at most kMaximumConnectedRequests requests and gives at most
// kMaximumConnectedResults results (beyond either it fails), since its search branches at every one of
// its eight levels.
#include "Daemon/Positioning/MapMatching/QJMapGeometry.h"

#include <memory>
#include <random>

class PVLocationShifter;
class PVMapAccess;
class PVDispatchQueue;
class QJDistanceCalc;
class QJGeoAccessMapGeometryGeoRestrictionsAllowNetworkLoad;

class QJGeoAccessMapGeometry : public QJMapGeometry {
public:
    static constexpr int kMaximumConnectedRequests = 16;
    static constexpr size_t kMaximumConnectedResults = 64;

    QJGeoAccessMapGeometry();
    ~QJGeoAccessMapGeometry() override;

    std::string description() const override { return {}; }
    void clearCache() override {}
    void disable() override;
    void enable() override;
    void setAllowNetworkTileLoad(bool allowed) override;
    void provideCacheHint(const QJMapCrumb& crumb, double radius) override;
    bool shift(QJMapCrumb& crumb, bool& shifted) override;
    bool roadsWithinDistance(DistanceQueryResultList& results, const QJMapCrumb& crumb, double radius,
                             bool flag) override;
    bool roadsConnected(ConnectedQueryResultList& results, const QJMapRoadPtr& road, bool forward,
                        double projection, double distance) override;
    bool roadsAtIntersection(QJMapCrumb& crumb, IntersectionQueryResultList* outgoing,
                             IntersectionQueryResultList* incoming, bool ahead, const QJMapRoadPtr& road,
                             bool forward, double projection, double distance,
                             double& distanceToIntersection) override;
    bool moveOnRoad(DistanceQueryResult& position, double distance, RoadInfoList& path) override;
    bool interpolateOnRoad(QJMapCrumb& crumb, const QJMapRoadPtr& road, bool forward,
                           const double* projections, int count) override;

    bool isEnabled() const { return fEnabled; }
    bool networkTileLoadAllowed() const;

protected:
    // For the building geometry: the map-access object, its callback queue and the calculator.
    PVMapAccess& mapAccess() const { return *fGeoMapAccess; }
    const std::shared_ptr<PVDispatchQueue>& callbackQueue() const { return fQueue; }
    QJDistanceCalc& distanceCalc() const { return *fCalc; }

private:
    struct Candidate;
    bool roadsConnectedInternal(ConnectedQueryResultList& results, const QJMapRoadPtr& road, bool forward,
                                double projection, double distance, int depth, int& requests);
    bool moveOnRoadInternal(bool forward, double projection, double distance, RoadInfoList& path,
                            DistanceQueryResult& position, int depth);
    // The neighbours a travel leaving road at its last (towards true) or first point may continue on.
    bool continuations(const QJMapRoadPtr& road, bool towardsLast, bool flip, std::vector<Candidate>& out);

    bool fEnabled = false;
    std::unique_ptr<PVLocationShifter> fShifter;
    std::shared_ptr<PVMapAccess> fGeoMapAccess;
    std::shared_ptr<QJGeoAccessMapGeometryGeoRestrictionsAllowNetworkLoad> fRestrictions;
    std::unique_ptr<QJDistanceCalc> fCalc;
    std::mt19937 fRandom{0};
    std::shared_ptr<PVDispatchQueue> fQueue;
};
