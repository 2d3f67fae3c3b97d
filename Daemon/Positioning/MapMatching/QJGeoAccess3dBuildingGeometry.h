#pragma once
// QJGeoAccess3dBuildingGeometry ("plos"): the map-access geometry with buildings. Besides every road
// operation of QJGeoAccessMapGeometry it preloads building tiles with the road tiles and answers the
// extruded building footprints within a distance of a coordinate, in the local frame centred there
// (x metres east, y metres north), for the line-of-sight and outdoor matchers. A query blocks its caller
// at most 0.1 s. Used on the outdoor engine's silo.
#include "Daemon/Positioning/MapMatching/QJGeoAccessMapGeometry.h"
#include "Daemon/Positioning/MapMatching/QJPlosPolygon.h"

#include <optional>
#include <tuple>
#include <utility>
#include <vector>

class QJGeoAccess3dBuildingGeometry : public QJGeoAccessMapGeometry {
public:
    static constexpr double kQueryTimeout = 0.1; // s

    // One building section: its height and its outline in the platform's order (neither closed nor
    // reordered), with the outline's bounds.
    struct ExtrudedFootprint {
        double height = 0;
        QJPlosPolygon::Polygon outline;
        QJPlosPolygon::Bounds bounds;
    };
    using ExtrudedFootprintsList = std::vector<ExtrudedFootprint>;

    QJGeoAccess3dBuildingGeometry();
    ~QJGeoAccess3dBuildingGeometry() override;

    void provideCacheHint(const QJMapCrumb& crumb, double radius) override;
    // Appends the footprints within distance of the coordinate; false (the list untouched) when the
    // building tiles are not all loaded or the query fails or times out.
    bool buildingsWithinDistance(ExtrudedFootprintsList& footprints, const double& latitude, const double& longitude,
                                 const double& distance);
    bool buildingsWithinDistance(ExtrudedFootprintsList& footprints, const QJMapCrumb& crumb, double distance);
    // The coordinate of a point of the frame centred on (latitude, longitude); none beyond 70 km.
    std::optional<std::pair<double, double>> coordinateOfPoint(const QJPlosPolygon::Point& point, double latitude,
                                                               double longitude);
    // The first footprint whose bounds (edges included) and outline (even-odd) hold the point; when none
    // does, found is false and the index is the list's size.
    static std::tuple<bool, size_t, const ExtrudedFootprint*>
    findContainingFootprint(const QJPlosPolygon::Point& point, const ExtrudedFootprintsList& footprints);
};
