/*
 * Measures how long a path of latitude/longitude points is once small deviations have been
 * smoothed away. Points are first placed in space in metres, then thinned either by recursive
 * splitting at the farthest point or by a table search for the fewest chords, and the straight
 * pieces that remain are summed. Both methods rate a chord with the same deviation function, so
 * the tolerance is a distance in metres for either.
 */
#include "Daemon/Core/Utilities/QJPolygonSimplification.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"
#include "Platform/NavMath/YQGeodesy.h"

#include <cmath>
#include <cstddef>

namespace {

constexpr double kEquatorialRadius = 6378137;
constexpr double kPolarRadius = 6356752.314245;
constexpr double kDegreesPerRadian = 57.295779513;

PVLogRef simplifyLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Utility", "Utility");
    return log;
}

// Each line goes to both channels: faults at legacy level 0, the rest at level 2.
#define QJ_SIMPLIFY_FAULT(format, ...)                                                                       \
    QJ_COMMON_LOG(simplifyLog(), kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_SIMPLIFY_DEFAULT(format, ...)                                                                     \
    QJ_COMMON_LOG(simplifyLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)

double distance(const DPPoint& a, const DPPoint& b) {
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

double polylineLength(const PointList& list) {
    double length = 0;
    for (size_t i = 1; i < list.size(); ++i)
        length += distance(list[i - 1], list[i]);
    return length;
}

// A table of rows × columns, zero-filled.
template <class T> class Table {
public:
    Table(size_t rows, size_t columns) : fColumns(columns), fCells(rows * columns, T{}) {}
    // Cells are stored row by row: with 4 columns, at(2, 1) is cell 9. Indices are not checked.
    T& at(size_t row, size_t column) { return fCells[row * fColumns + column]; }

private:
    size_t fColumns;
    std::vector<T> fCells;
};

// A coordinate that is not a number counts as out of range: placed, it would spread NaN through every
// deviation and the length.
bool placeable(double latitude, double longitude) {
    return std::fabs(latitude) / 90 <= 1 && longitude >= -180 && longitude <= 180;
}

} // namespace

// Converts in place: x and y go in as degrees and come out as metres, so a second call on the same
// point would misread them. A point out of range is logged and keeps its degrees, which means
// callers must filter it out themselves.
void DPPoint::convertLatLon() {
    const double latitude = x, longitude = y;
    const double s = std::fabs(latitude) / 90;
    if (!placeable(latitude, longitude)) {
        QJ_SIMPLIFY_FAULT("Lat/lon is out of range for conversion.");
        return;
    }
    // The radius is blended linearly by latitude, an approximation of the ellipsoid. At 45 degrees
    // s is 0.5 and r is the mean of the two radii, about 6367444.66.
    const double r = s * kPolarRadius + (1 - s) * kEquatorialRadius;
    // The angle is measured from the north pole, so latitude 90 gives 0 and the whole radius goes
    // into z.
    const double theta = (90 - latitude) / kDegreesPerRadian;
    const double lambda = longitude / kDegreesPerRadian;
    x = r * std::sin(theta) * std::cos(lambda);
    y = r * std::sin(theta) * std::sin(lambda);
    z = r * std::cos(theta);
}

// Returns the largest distance of the points strictly between first and last from the segment
// joining them, with the index of that point in farthest. With no point in between, or none off
// the segment, the result is 0 and farthest is -1.
double curveSegmentCompare(const PointList& list, int first, int last, int32_t type, int& farthest) {
    if (type == DynamicProgramArea) {
        QJ_SIMPLIFY_FAULT("DynamicProgramArea distance is not implemented");
        return 0;
    }
    farthest = -1;
    if (last - first < 2 || first < 0 || size_t(last) >= list.size())
        return 0;
    const DPPoint& a = list[size_t(first)];
    const DPPoint& b = list[size_t(last)];
    const double abx = b.x - a.x, aby = b.y - a.y, abz = b.z - a.z;
    const double abSquared = abx * abx + aby * aby + abz * abz;
    double largest = 0;
    for (int i = first + 1; i < last; ++i) {
        const DPPoint& p = list[size_t(i)];
        // Starting from a covers both a projection before the segment and a segment of zero
        // length, as when a path returns to its start, where the division would fail.
        DPPoint nearest = a;
        if (abSquared > 0) {
            // With a at the origin and b at (10, 0, 0), the point (4, 3, 0) has t = 0.4 and
            // deviation 3, while (13, 4, 0) has t = 1.3, is measured to b and deviates by 5.
            const double t = ((p.x - a.x) * abx + (p.y - a.y) * aby + (p.z - a.z) * abz) / abSquared;
            if (t > 1)
                nearest = b;
            else if (t >= 0)
                nearest = DPPoint{a.x + t * abx, a.y + t * aby, a.z + t * abz};
        }
        const double deviation = distance(p, nearest);
        if (deviation > largest) {
            largest = deviation;
            farthest = i;
        }
    }
    return largest;
}

void DouglasPeuckerPolygonSimplify(PointList& out, const PointList& in, double tolerance, int first,
                                   int last) {
    // A negative first asks for the whole list. For an empty list last becomes -1 and the next
    // check reports it.
    if (first < 0) {
        first = 0;
        last = int(in.size()) - 1;
    }
    if (last < first) {
        QJ_SIMPLIFY_FAULT("Input to Douglas-Peucker algorithm must have at least one vertex.");
        return;
    }
    if (size_t(last) >= in.size()) {
        QJ_SIMPLIFY_FAULT("Douglas-Peucker range %d..%d is outside the %zu points", first, last, in.size());
        return;
    }
    int farthest = -1;
    const double deviation = curveSegmentCompare(in, first, last, kSimplifyTypeDouglasPeucker, farthest);
    // With no inner point, or none off the chord, the range is copied whole, inner points
    // included.
    if (last - first < 2 || farthest < 0) {
        out.assign(in.begin() + first, in.begin() + last + 1);
        return;
    }
    if (deviation > tolerance) {
        PointList head, tail;
        // farthest lies strictly between the ends, so both halves are shorter than the range and
        // the recursion ends.
        DouglasPeuckerPolygonSimplify(head, in, tolerance, first, farthest);
        DouglasPeuckerPolygonSimplify(tail, in, tolerance, farthest, last);
        // The split point closes head and opens tail; skipping tail's first entry keeps it single.
        // Halves {0, 2} and {2, 4} join to {0, 2, 4}.
        head.insert(head.end(), tail.begin() + 1, tail.end());
        out = std::move(head);
        return;
    }
    out = PointList{in[size_t(first)], in[size_t(last)]};
}

// Tries two chords, then three and so on, and stops at the first count whose error is below the
// tolerance. The tables grow with the square of the number of points and the work with up to its
// cube, so long paths are costly.
void DynamicProgramPolygonSimplify(PointList& out, double& length, const PointList& in, int32_t type,
                                   double tolerance) {
    // out is emptied before in is read, so the two must not be the same list.
    out.clear();
    length = 0;
    if (type == kSimplifyTypeDouglasPeucker) {
        // An empty list gets Douglas-Peucker's own fault line and leaves out empty.
        DouglasPeuckerPolygonSimplify(out, in, tolerance);
        length = polylineLength(out);
        return;
    }
    if (in.empty())
        return; // no chords to count

    const size_t n = in.size();
    const size_t m = n - 1; // chords
    // E[i][k]: the deviation of the points between i and k from the chord i–k.
    Table<double> E(n, n);
    for (size_t i = 0; i < n; ++i)
        for (size_t k = i; k < n; ++k) {
            int farthest = -1;
            E.at(i, k) = curveSegmentCompare(in, int(i), int(k), type, farthest);
        }
    // D[i][j]: the best error covering points 0..i+1 with j+1 chords; P[i][j]: where its last chord starts.
    Table<double> D(m, m);
    Table<int> P(m, m);
    for (size_t i = 0; i < m; ++i) {
        D.at(i, 0) = E.at(0, i + 1);
        P.at(i, 0) = 0;
    }
    // A single chord is never taken: the search starts with two.
    for (size_t j = 1; j < m; ++j) {
        // j+1 chords over j+2 points leave no point out, so the error is 0.
        P.at(j, j) = int(j);
        D.at(j, j) = 0;
        for (size_t i = j + 1; i < m; ++i) {
            double best = 1e300;
            int bestStart = int(j);
            // The last chord runs from k to i+1 and the j chords before it must reach k, which
            // needs k to be at least j.
            for (size_t k = j; k <= i; ++k) {
                const double before = D.at(k - 1, j - 1);
                const double chord = E.at(k, i + 1);
                // Outside the area type, a path is as bad as its worst chord: 2 before and 5 now
                // cost 5, so 4 and 3 win with 4.
                const double cost = type == DynamicProgramArea ? before + chord : std::fmax(before, chord);
                if (cost < best) {
                    best = cost;
                    bestStart = int(k);
                }
            }
            D.at(i, j) = best;
            P.at(i, j) = bestStart;
        }
        if (D.at(m - 1, j) < tolerance) {
            out.assign(j + 2, DPPoint{});
            int slot = int(j) + 1;
            out[size_t(slot)] = in[n - 1];
            // Walks back from the end, each entry of P giving the start of the chord that ends at
            // k. With 5 points and j = 1, slot 2 takes point 4; if P(3, 1) is 2, slot 1 takes
            // point 2, and P(1, 0) = 0 puts point 0 in slot 0.
            int k = int(m);
            int level = int(j);
            while (k != 0) {
                if (slot == 0) {
                    QJ_SIMPLIFY_FAULT(
                        "Programming error. Number of points in backtrack do not match expected (1).");
                    break;
                }
                k = P.at(size_t(k - 1), size_t(level));
                --level;
                --slot;
                out[size_t(slot)] = in[size_t(k)];
            }
            if (slot != 0 || k != 0)
                QJ_SIMPLIFY_FAULT(
                    "Programming error. Number of points in backtrack do not match expected (2): "
                    "%{public}d, %{public}d",
                    slot, k);
            length = polylineLength(out);
            return;
        }
    }
    // The last count tried has error 0, so this is reached only with fewer than three points or a
    // tolerance that is not above zero.
    QJ_SIMPLIFY_DEFAULT("#Warning Never achieved the desired simplification. Using the original curve.");
    out = in;
    length = polylineLength(out);
}

double QJPolygonSimplifier::simplifiedLength(const std::vector<LLA>& points, double threshold) {
    return simplifiedLength(points, threshold, kSimplifyTypeDouglasPeucker);
}

double QJPolygonSimplifier::simplifiedLength(const std::vector<LLA>& points, double threshold, int32_t type) {
    PointList placed;
    placed.reserve(points.size());
    for (const LLA& p : points) {
        DPPoint point{p.latitude, p.longitude, 0};
        point.convertLatLon(); // logs a point it cannot place
        // Tests the original degrees, since point already holds metres by now. A dropped point
        // leaves its neighbours joined directly.
        if (placeable(p.latitude, p.longitude))
            placed.push_back(point);
    }
    if (placed.size() < 2)
        return 0;
    PointList simplified;
    double length = 0;
    DynamicProgramPolygonSimplify(simplified, length, placed, type, threshold);
    return length;
}
