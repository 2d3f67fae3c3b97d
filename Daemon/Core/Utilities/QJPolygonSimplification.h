#pragma once
// Simplification of a polyline of geographic points to a tolerance in metres, and the length of the
// simplified line. The points are first placed in three-dimensional metres (DPPoint::convertLatLon);
// then either Douglas-Peucker or a dynamic program that finds the fewest vertices whose largest
// deviation stays below the tolerance. Meant for short polylines: the dynamic program keeps n × n tables.
// Plain functions without state; any thread.
#include <cstdint>
#include <vector>

struct DPPoint {
    // Before conversion x is the latitude and y the longitude (degrees), z 0; afterwards metres.
    double x = 0;
    double y = 0;
    double z = 0;

    // In place; a latitude beyond ±90 or a longitude beyond ±180, or either not a number, leaves the
    // point as it is (a fault is logged).
    void convertLatLon();
};

using PointList = std::vector<DPPoint>;

enum SimplifyType : int32_t {
    kSimplifyTypeDouglasPeucker = 0,
    kSimplifyTypeDynamicProgram = 1,
    // Sums the deviations; the deviation measure for it is not implemented (every chord counts 0).
    DynamicProgramArea = 2,
};

// The largest deviation of the points strictly between first and last from the chord first–last, and
// the index of the farthest of them (−1 when there is none or every deviation is 0).
double curveSegmentCompare(const PointList& list, int first, int last, int32_t type, int& farthest);

// Replaces out with in[first..last] simplified; a negative first means the whole list.
void DouglasPeuckerPolygonSimplify(PointList& out, const PointList& in, double tolerance, int first = -1,
                                   int last = -1);

// Replaces out with the simplified line and sets length to the sum of its chords. Type 0 is
// Douglas-Peucker, any other the dynamic program (type 2 sums deviations).
void DynamicProgramPolygonSimplify(PointList& out, double& length, const PointList& in, int32_t type,
                                   double tolerance);

// The length (m) of a path of geographic points (latitude and longitude in degrees) simplified to a
// tolerance in metres, the points first placed in three-dimensional metres by DPPoint::convertLatLon (the
// altitude is not used). The two-argument form is Douglas-Peucker (type 0); the three-argument form takes
// any type of DynamicProgramPolygonSimplify. A point out of range cannot be placed and is left out (its
// degrees would otherwise be read as metres), with the placement's fault line; fewer than two points
// give 0.
struct QJPolygonSimplifier {
    struct LLA {
        double latitude = 0;
        double longitude = 0;
        double altitude = 0;
    };
    static double simplifiedLength(const std::vector<LLA>& points, double threshold);
    static double simplifiedLength(const std::vector<LLA>& points, double threshold, int32_t type);
};
