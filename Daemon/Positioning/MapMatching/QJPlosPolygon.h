#pragma once
// Planar routines on building outlines for the building-aware matchers, in a flat local frame around a
// fix (x metres east, y metres north): the directions a building hides as seen from a point (azimuths
// from north, clockwise, in radians), closest points, the even-odd inside test, bounding boxes, an
// ellipse as a polygon, an outline pushed outwards by a margin, and candidate positions ("particles")
// spaced along an outline. Outlines are not closed implicitly: a closed ring repeats its first point.
#include <cstddef>
#include <utility>
#include <vector>

namespace QJPlosPolygon {

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
using Polygon = std::vector<Point>;
using PolygonReal2D = std::vector<Point>;

struct Particle {
    Point position;
    Point heading; // a unit vector
};

struct AzimuthRange {
    double start = 0, end = 0; // 0 <= start <= end <= 2 pi
    bool operator==(const AzimuthRange&) const = default;
};
using AzimuthRangeSet = std::vector<AzimuthRange>;

struct Bounds {
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
};

constexpr double kEpsilon = 1.1920928955078125e-6;
// Particles one outline yields at most: a step far smaller than the outline would fill memory.
constexpr size_t kMaximumParticles = 16384;

// The azimuth of target seen from origin, in [0, 2 pi).
double azimuth(const Point& origin, const Point& target);
AzimuthRangeSet blockedAzimuth(const Point& origin, const Polygon& polygon);
void merge_azimuth_ranges(AzimuthRangeSet& set, AzimuthRange range);
bool isAzimuthInRanges(const AzimuthRangeSet& set, double azimuth);

Point closestPointOnSegment(const Point& point, const Point& a, const Point& b);
Point getClosestPointOnPolygon(const Point& point, const Polygon& polygon);
// The distance and the closest point.
std::pair<double, Point> distanceToPolygon(const Point& point, const Polygon& polygon);
bool isPointInPolygon(const Polygon& polygon, const Point& point);

Bounds boundingBox(const Polygon& points);
bool boundsContain(const Bounds& bounds, const Point& point);

Polygon makeEllipse(const Point& center, double semiAxisX, double semiAxisY, double rotation, unsigned count);
// Each point of a closed ring moved outwards by the square root of distance along its corner's
// bisector, whichever way the ring runs. Empty for a negative distance, 3 points or fewer, or an edge
// too small.
PolygonReal2D inflatePolygon(const PolygonReal2D& polygon, float distance);
std::vector<Particle> sampleParticlesOnPolygon(const PolygonReal2D& polygon, float step);
std::vector<Particle> sampleExteriorPoints(const PolygonReal2D& polygon, const float& outsideOffset,
                                           const float& stepSize);

} // namespace QJPlosPolygon
