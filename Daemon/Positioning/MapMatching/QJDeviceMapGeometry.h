#pragma once
// QJDeviceMapGeometry ("device"): the road queries over the daemon's own map data (QJMapDataSource and
// its features, QJMapDataSource.h). Every query is synchronous: the source answers from the tiles it
// holds and reports missing data through its status, which makes the query return false (the cache hint
// asks for the tiles, so a later fix finds them). Roads made here hold their feature as payload. Used on
// the engine's silo.
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/MapMatching/QJMapDataFeature.h"
#include "Daemon/Positioning/MapMatching/QJMapGeometry.h"

#include <functional>
#include <memory>
#include <random>

class PVLocationShifter;

class QJDeviceMapGeometry : public QJMapGeometry {
public:
    using SourceProvider = std::function<std::shared_ptr<QJMapDataSource>()>;
    // The source is taken at the first enable: the shared one, or what a test provides.
    explicit QJDeviceMapGeometry(SourceProvider provider = &QJMapDataSource::sharedDataSource);
    ~QJDeviceMapGeometry() override;

    std::string description() const override { return {}; }
    void clearCache() override;
    void disable() override;
    void enable() override;
    void setAllowNetworkTileLoad(bool allowed) override;
    void provideCacheHint(const QJMapCrumb& crumb, double radius) override;
    void provideCacheHint(double latitude, double longitude, double radius);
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

    // The feature behind a road made by this geometry; none for any other road.
    static QJMapDataMultiPointFeatureRef featureOf(const QJMapRoadPtr& road);
    QJMapRoadPtr makeRoad(const QJMapDataMultiPointFeatureRef& feature, int32_t sectionIndex) const;

    const std::shared_ptr<QJMapDataSource>& mapDataSource() const { return fMapDataSource; }
    const QJMapDataCacheHintRef& cacheHint() const { return fMapDataCacheHint; }
    bool connectionsOpen() const { return fConnectionsOpen; }

private:
    bool connected(const QJMapDataMultiPointFeatureRef& feature, bool forward, double projection, double distance,
                   int depth, ConnectedQueryResultList& results, int32_t& status);
    bool move(const QJMapDataMultiPointFeatureRef& feature, bool forward, double projection, double distance,
              int depth, DistanceQueryResult& position, const RoadInfoList& path, int32_t& status);

    SourceProvider fProvider;
    std::shared_ptr<QJMapDataSource> fMapDataSource;
    bool fConnectionsOpen = false;
    QJMapDataCacheHintRef fMapDataCacheHint;
    std::unique_ptr<PVLocationShifter> fShifter;
    QJDistanceCalc fCalc;
    bool fEnabledOnce = false;
    std::mt19937 fRandom{0};
};
