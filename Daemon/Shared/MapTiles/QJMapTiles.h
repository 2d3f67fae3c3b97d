#pragma once
// Map tile coordinates and driving-side regions: pure functions for the map data sources.
//
// The normalized plane is spherical Mercator scaled to [0, 1]: x from longitude -180 (0) to +180 (1), y
// growing northwards (0.5 on the equator). A tile key holds the zoom in its low 6 bits, the column in
// bits 6-31 and the row from the north in bits 32-57. The driving side comes from three sets of boxes
// in Resources/MapTiles/DrivingSideRegions.txt, read once.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct QJPlanePoint {
    double x = 0, y = 0, z = 0;
};
struct QJTileBounds {
    double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

enum QJDrivingSide : int32_t {
    kQJDrivingSideUndetermined = 0,
    kQJDrivingSideLeft = 1,
    kQJDrivingSideRight = 2,
};

QJPlanePoint QJMapTileProjectLatLon(double latitude, double longitude);
// (latitude, longitude) of a plane point.
std::pair<double, double> planeToGeographic(double x, double y);
// (plane units per metre at the latitude, passThrough unchanged). Latitudes beyond +-90 count as +-90; a
// latitude that is not a number has no scale (NaN).
std::pair<double, double> planeUnitsPerMetre(double latitude, double passThrough);
QJTileBounds QJMapTileKeyBounds(uint64_t key);
// A tile-local point (fractions of the tile, taken in single precision) on the plane.
QJPlanePoint tilePointToPlane(uint64_t key, float u, float v);

bool inRightDrivingRegion(double latitude, double longitude);
bool inLeftDrivingRegion(double latitude, double longitude);
bool inUncertainDrivingRegion(double latitude, double longitude);
// Right-hand boxes first, then left-hand, then uncertain (0); outside all, right (2).
QJDrivingSide drivingSideAt(double latitude, double longitude);

// The scale table: 181 values, one per half degree of absolute latitude (times 1e-8: units per metre),
// built once from Resources/MapTiles/LatitudeScaleAnchors.txt; all NaN when that file is missing or refused.
const float* QJMapTileLatitudeScaleTable();

// One anchor row: plane units per metre x 1e8 at an absolute latitude in degrees.
struct QJLatitudeScaleAnchor {
    double degrees;
    double value;
};
// Reads the anchors' text ('#' comments, "degrees value" lines): the first at 0 degrees, degrees
// strictly growing below 90, values positive and within a float, at least two, and the table they give
// finite, positive and never falling. false with a reason (and no anchors) otherwise.
bool QJMapTileParseLatitudeScaleAnchors(std::string_view text, std::vector<QJLatitudeScaleAnchor>& anchors,
                                        std::string& error);
// The 181-row table those anchors give (anchors as QJMapTileParseLatitudeScaleAnchors accepts them).
std::array<float, 181> QJMapTileBuildLatitudeScaleTable(const std::vector<QJLatitudeScaleAnchor>& anchors);
