#pragma once
// QJOutdoorMatcher ("obm"): keeps a pedestrian's fix out of buildings. With the footprints around the fix
// from the 3-D building geometry: a fix inside a building is scored against points sampled 2 m outside
// the building's outline (every 5 m, both headings) like the scored matcher scores roads, and leaves
// usable with its uncertainty raised by the distance to the best point (its position moves only with
// "ObmAllowPositionOverride"); among many tall buildings the uncertainty is at least
// "ObmMinHorizontalUncertaintyAmidstBuildings". Only for recent pedestrians (a navigation-mode
// estimator) unless "GpsForceOutdoorMatching" is set. Used on the owner's silo under its lock.
#include "Daemon/Positioning/Indoor/QJNavModeEstimator.h"
#include "Daemon/Positioning/MapMatching/QJGeoAccess3dBuildingGeometry.h"
#include "Daemon/Positioning/MapMatching/QJMapMatcher.h"
#include "Daemon/Positioning/MapMatching/QJScoredMapMatcher.h"

#include <memory>
#include <utility>
#include <vector>

class QJOutdoorMatcher : public QJMapMatcher {
public:
    static constexpr size_t kMaximumBuildings = 500;
    static constexpr float kOutsideOffset = 2.0f;
    static constexpr float kStepSize = 5.0f;
    static constexpr double kDefaultVariance = 160000;

    struct NeighborhoodCharacter {
        int32_t type = 0; // 1 ordinary, 2 dense (many tall buildings)
    };

    QJOutdoorMatcher(QJMapGeometryPtr geometry, const std::string& name);
    QJOutdoorMatcher(std::shared_ptr<QJGeoAccess3dBuildingGeometry> buildingGeometry, const std::string& name);
    ~QJOutdoorMatcher() override;

    bool match(QJMapCrumb& crumb) override;
    void disable() override;
    void enable() override;
    void setVerbose(bool verbose) override;
    void updateLocation(const QJDaemonLocation& fix, const QJDaemonLocationPrivate& privatePart) override;
    void updateMotion(const QJMotionActivity& activity) override;

    void setObservationCovarMatrix(const QJMapCrumb& crumb);

    bool forceOutdoorMatching() const { return fForceOutdoorMatching; }
    bool allowPositionOverride() const { return fAllowPositionOverride; }
    float searchRadius() const { return fSearchRadiusInMeters; }
    float minHorizontalUncertaintyAmidstBuildings() const { return fMinHorizontalUncertaintyAmidstBuildings; }
    const NeighborhoodCharacter& neighborhoodCharacter() const { return fNeighborhoodCharacter; }
    int32_t noMatch() const { return fNoMatch; }
    int32_t noData() const { return fNoData; }

private:
    void readSettings();

    std::shared_ptr<QJGeoAccess3dBuildingGeometry> fBuildingGeometry;
    QJMapDataUtil::CovarInvDet fObservationCovariance;
    std::vector<std::pair<double, double>> fExteriorSamples, fInteriorSamples;
    bool fForceOutdoorMatching = false;
    bool fAllowPositionOverride = false;
    float fSearchRadiusInMeters = 50;
    bool fBumpHorizontalUncertaintyAmidstBuildings = true;
    float fMinHorizontalUncertaintyAmidstBuildings = 25;
    unsigned fMinBuildingsForBump = 2;
    float fMinAverageBuildingHeightForUncertaintyBump = 12;
    std::unique_ptr<QJNavModeEstimator> fNavModeEstimator;
    NeighborhoodCharacter fNeighborhoodCharacter;
    QJMapCrumb fLastCrumb;
};
