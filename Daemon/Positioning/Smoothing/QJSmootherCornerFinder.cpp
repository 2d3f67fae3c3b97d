/*
 * Converts GNSS fixes to local metres and analyses them in two independent ways. The corner search
 * scores sliding windows with line fits, then splits the index range at the best score, again and
 * again, until no remaining piece holds a score above the threshold. The track test works in a
 * fixed order: convert, look for a loop, then judge the loop's shape. Both keep their working data
 * in locals, and both use the return value to say whether an answer was produced and an output
 * parameter for the answer itself.
 */
#include "Daemon/Positioning/Smoothing/QJSmootherCornerFinder.h"

#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/Smoothing/QJSmootherLineFit.h"
#include "Daemon/Positioning/Smoothing/QJSmoothingLog.h"
#include "Platform/NavMath/YQGeodesy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

// The function-local static creates the log on the first call, and the language guarantees a
// single creation even when threads race here.
PVLogRef QJSmoothingLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}

namespace {

constexpr int kWindow = 40;
constexpr int kHalf = 20;
constexpr double kCornerScore = 6.0;

// The result of setPoints can go unread because both callers pass exactly N rows of 3 columns,
// which it accepts. Accepting also clears the previous fit, so when fit() gives up on a non-finite
// value the residual is NaN, not the last window's number.
template <int N> double fitResidual(QJSmootherLineFit<N>& fit, const yqmatrix::YQMatrixBase<double>& rows) {
    fit.setPoints(rows);
    fit.fit();
    return fit.residualSum();
}

} // namespace

bool QJSmootherCornerFinder::findCorners(const std::vector<egret::stGPSsa>& points,
                                         std::vector<int>& corners) {
    const int n = int(points.size());
    std::vector<std::array<double, 3>> enu(points.size());
    double origin[3] = {0, 0, 0};
    for (int i = 0; i < n; ++i) {
        const double lla[3] = {points[i].latitude * 0.017453292519943295,
                               points[i].longitude * 0.017453292519943295, points[i].altitude};
        double ecef[3];
        // Conversion comes before the length check, so even a track too short for corners returns
        // false when one of its points cannot be converted.
        if (yqnavigation::LLAToECEF(lla, ecef) != 0) {
            QJ_SMOOTHING_FAULT("HEALTH_SMOOTH: Could not convert LLA Coordinate %.7lf,%.7lf to ECEF", lla[0],
                               lla[1]);
            return false;
        }
        // The origin has to be set before the first ECEFToENU call: the first fix becomes the
        // origin, and all later points share its frame.
        if (i == 0)
            std::copy(ecef, ecef + 3, origin);
        if (yqnavigation::ECEFToENU(ecef, origin, enu[i].data()) != 0) {
            QJ_SMOOTHING_FAULT("HEALTH_SMOOTH: Could not convert ECEF Coordinate %.3lf,%.3lf,%.3lf to ENU",
                               ecef[0], ecef[1], ecef[2]);
            return false;
        }
    }
    // At exactly 40 points there would be no window start to score, so 41 is the shortest track
    // examined. Returning here also keeps an empty track away from the division by n below.
    if (n <= kWindow) {
        QJ_SMOOTHING_DEFAULT("HEALTH_SMOOTH: No corners found, input segment too short.");
        corners.clear();
        return true;
    }
    double speedSum = 0.0;
    for (const egret::stGPSsa& p : points)
        speedSum += p.speed;
    const double meanSpeed = speedSum / n;

    // Score of every window start; the first half's residual is the second half's of the window 20
    // starts earlier, kept in a ring.
    std::vector<double> score(std::size_t(n - kWindow));
    std::array<double, kHalf> ring{};
    QJSmootherLineFit<kWindow> whole;
    QJSmootherLineFit<kHalf> half;
    yqmatrix::YQMatrix<kWindow, 3> rows(kWindow, 3);
    yqmatrix::YQMatrix<kHalf, 3> halfRows(kHalf, 3);
    for (int a = 0; a < n - kWindow; ++a) {
        for (int j = 0; j < kWindow; ++j) {
            rows(j, 0) = enu[a + j][0];
            rows(j, 1) = enu[a + j][1];
            // Scaling time by one mean speed makes it a length comparable with the other two
            // columns: with a mean of 3, a point 10 after the start gets 30. A stop on a straight
            // road therefore bends the line as well. If any speed is NaN, so is the mean; every
            // fit then stays undone and no corner is found.
            rows(j, 2) = meanSpeed * (points[a + j].time - points[0].time);
        }
        const double c = fitResidual(whole, rows);
        double e = 0.0;
        if (a >= kHalf) {
            // For a = 25, slot 5 still holds the residual that start 5 stored for points 25 to 44,
            // which are this window's first half. The slot must be read before this pass
            // overwrites it below.
            e = ring[a % kHalf];
        } else {
            for (int j = 0; j < kHalf; ++j)
                for (int k = 0; k < 3; ++k)
                    halfRows(j, k) = rows(j, k);
            e = fitResidual(half, halfRows);
        }
        for (int j = 0; j < kHalf; ++j)
            for (int k = 0; k < 3; ++k)
                halfRows(j, k) = rows(kHalf + j, k);
        const double f = fitResidual(half, halfRows);
        ring[a % kHalf] = f;
        // A whole-window residual of 90 against halves of 5 and 5 scores 9, above the threshold of
        // 6. A divisor near zero gets 1e12 instead, which passes the threshold whatever c is. A
        // NaN residual gives a NaN score, which loses every comparison in the search below.
        score[a] = std::fabs(e + f) <= 1e-12 ? 1e12 : c / (e + f);
    }

    // Intervals are half-open index ranges still to be searched; the explicit stack takes the
    // place of recursion.
    std::vector<std::pair<int, int>> intervals{{0, n}};
    std::vector<int> found;
    while (!intervals.empty()) {
        const auto [s, t] = intervals.back();
        intervals.pop_back();
        if (!(s < t - kWindow))
            continue;
        int best = -1;
        double bestScore = kCornerScore;
        // The bound keeps each window inside [s, t), so no window spans a corner already found.
        // The strict comparison keeps the earliest of equal scores.
        for (int a = s; a < t - kWindow; ++a)
            if (score[a] > bestScore) {
                bestScore = score[a];
                best = a;
            }
        if (best < 0)
            continue;
        // The corner is the first point of the window's second half. With n = 100 and best = 30 it
        // is 50, leaving [0, 50) and [51, 100). Since the corner belongs to neither piece and each
        // piece keeps 20 points clear at its ends, two corners are at least 21 indices apart.
        const int corner = best + kHalf;
        found.push_back(corner);
        if (corner - s >= kWindow)
            intervals.emplace_back(s, corner);
        if (t - corner - 1 >= kWindow)
            intervals.emplace_back(corner + 1, t);
    }
    // The stack visits the right-hand piece first, so corners are not found in track order.
    std::sort(found.begin(), found.end());
    corners = std::move(found);
    return true;
}

// Altitudes are passed as zero, so only horizontal position counts. Results are appended to out,
// which is not cleared first; on failure it keeps the points converted so far.
bool QJRunningTrackDetector::convertLLA2ENU(const std::vector<egret::stGPSsa>& points,
                                            std::vector<Coordinate>& out) {
    if (points.empty())
        return false;
    QJDistanceCalc calc;
    const egret::stGPSsa& reference = points.front();
    for (const egret::stGPSsa& p : points) {
        Coordinate c{};
        if (!calc.calcDeltaNEU(c[0], c[1], c[2], reference.latitude, reference.longitude, 0.0, p.latitude,
                               p.longitude, 0.0)) {
            QJ_SMOOTHING_INFO(
                "#Warning,QJRTD,Could not convert LLA Coordinate %{Private}.7lf,%{Private}.7lf to ENU",
                p.latitude, p.longitude);
            return false;
        }
        out.push_back(c);
    }
    return true;
}

namespace {

// Horizontal distance under 20 m, compared as squares to avoid a root. Offsets of 12 and 16 give
// exactly 400 and do not count as close.
bool close(const QJRunningTrackDetector::Coordinate& a, const QJRunningTrackDetector::Coordinate& b) {
    const double dn = a[0] - b[0], de = a[1] - b[1];
    return dn * dn + de * de < 400.0;
}

} // namespace

bool QJRunningTrackDetector::findLoop(const std::vector<Coordinate>& coordinates, std::size_t& loopStart,
                                      std::size_t& loopEnd) {
    const std::size_t n = coordinates.size();
    if (n == 0)
        return false;
    std::size_t k = 0;
    // The fast index first has to leave the 20 m circle around the start, or the points near the
    // start would look like a return to it. A track that stays inside has no loop.
    while (k < n && close(coordinates[k], coordinates[0]))
        k += 2;
    if (k >= n)
        return false;
    std::size_t j = 0;
    while (k < n) {
        // The fast index gains one sample per step on the slow one, so the gap between them grows
        // until it matches a lap. Waiting for j = 101 means a match found here spans more than 100
        // samples.
        if (j >= 101 && close(coordinates[k], coordinates[j])) {
            loopStart = j;
            loopEnd = k;
            return true;
        }
        ++j;
        k += 2;
        if (j >= n)
            return false;
    }
    // The fast index ran off the end: a long track may still come back to where it began. The loop is
    // then the stretch from the first early point the last point meets up to the last point.
    if (n > 100) {
        const Coordinate& last = coordinates[n - 1];
        // Stopping at n - 101 keeps at least 100 samples between the two ends, so the last point
        // is not matched with its own recent neighbours.
        for (std::size_t i = 0; i < n - 100; ++i)
            if (close(last, coordinates[i])) {
                loopStart = i;
                loopEnd = n - 1;
                return true;
            }
    }
    return false;
}

bool QJRunningTrackDetector::isRunningTrackByDistToCenter(const std::vector<Coordinate>& loop) {
    const std::size_t m = loop.size();
    if (m == 0)
        return false;
    double cn = 0.0, ce = 0.0;
    for (const Coordinate& c : loop) {
        cn += c[0];
        ce += c[1];
    }
    cn /= double(m);
    ce /= double(m);
    int outside = 0;
    for (const Coordinate& c : loop) {
        const double dn = c[0] - cn, de = c[1] - ce;
        const double d2 = dn * dn + de * de;
        // The limits are the squares of 21.5 and 103.7.
        if (d2 < 462.25 || d2 > 10753.69)
            ++outside;
        // Dividing by the full size lets the loop stop as soon as the verdict is certain: of 200
        // points, 20 may lie outside and the 21st rejects.
        if (double(outside) / double(m) > 0.1) {
            QJ_SMOOTHING_DEFAULT("QJRTD,non-track detected,numOutOfBoundaryPoints,%d,numOfPoints,%lu",
                                 outside, (unsigned long)m);
            return false;
        }
    }
    QJ_SMOOTHING_DEFAULT("QJRTD,track detected,numOutOfBoundaryPoints,%d,numOfPoints,%lu", outside,
                         (unsigned long)m);
    return true;
}

// isTrack is written only when the function returns true. Tracks of 43 to 100 points are accepted,
// but findLoop needs more than that, so their answer is no track.
bool QJRunningTrackDetector::detectRunningTrack(const std::vector<egret::stGPSsa>& points, bool& isTrack) {
    if (points.size() <= 42) {
        QJ_SMOOTHING_DEFAULT("QJRTD,too few points to detect");
        return false;
    }
    std::vector<Coordinate> coordinates;
    coordinates.reserve(points.size());
    if (!convertLLA2ENU(points, coordinates))
        QJ_SMOOTHING_ERROR("QJRTD,failed to convert input points to enu coordinates");
    std::size_t start = 0, end = 0;
    if (!findLoop(coordinates, start, end)) {
        isTrack = false;
        return true;
    }
    if (start >= coordinates.size() || end >= coordinates.size() || start >= end) {
        // Indices outside what was converted cannot be examined: not a track.
        QJ_SMOOTHING_ERROR("QJRTD,loopStartIndex,%lu,loopEndIndex,%lu,out of enuCoordinates size,%lu",
                           (unsigned long)start, (unsigned long)end, (unsigned long)coordinates.size());
        isTrack = false;
        return true;
    }
    QJ_SMOOTHING_DEFAULT("QJRTD,loop detected from,%.1lf,to%.1lf", points[start].time, points[end].time);
    // The copy leaves out the point at end, which lies close to start and would count the meeting
    // place twice in the mean.
    isTrack = isRunningTrackByDistToCenter(std::vector<Coordinate>(
        coordinates.begin() + std::ptrdiff_t(start), coordinates.begin() + std::ptrdiff_t(end)));
    return true;
}
