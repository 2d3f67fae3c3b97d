/*
 * Estimates how strongly the buildings around a pedestrian's fix block the line of sight to each
 * satellite, and hands the result on as one value per satellite. A match tests each satellite from
 * points on the fix's error ellipse and at its centre against the building footprints in reach,
 * summing weighted votes in fSvPlosMap. sendPlosAssistance then turns those sums into the list for
 * the sink, so it has to follow the match it reports. Unless the force setting is on, enable()
 * must come first, because the navigation mode that admits a fix comes from the estimator it
 * creates. The crumb's position is never moved.
 */
#include "Daemon/Positioning/MapMatching/QJPlosMatcher.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/MapMatching/QJGeoAccess3dBuildingGeometry.h"
#include "Daemon/Positioning/MapMatching/QJMapMatchingLog.h"
#include "Daemon/Positioning/MapMatching/QJPlosPolygon.h"
#include "Platform/Core/PVFloatToInteger.h"

#include <cmath>

namespace {

constexpr double kAxisScale = 1.7324116139070413;
constexpr double kClampedAxis = 50;
constexpr double kOutsideMargin = 5;     // m beyond the outline a point inside a building moves to
constexpr double kTouching = 1e-5;       // m
constexpr double kSecondsFrom1970To2001 = 978307200;

// One building as seen from one test point; built once per point so that every satellite reuses
// the outline geometry.
struct BuildingRecord {
    double distance = 0, height = 0;
    QJPlosPolygon::AzimuthRangeSet ranges;
};

} // namespace

QJPlosMatcher::QJPlosMatcher(QJMapGeometryPtr geometry, const std::string& name)
    : QJMapMatcher(std::move(geometry), name) {
    QJMM_DEBUG("PLOS:kLowestElevationInDegrees,%.2f,kTallestBuildingHeight,%.2f,kLargestDistance,%.2f",
               kLowestElevationInDegrees, kTallestBuildingHeight, kLargestDistance);
    // The setting can only switch forcing on: when absent or false, fForcePlos keeps its default.
    bool force = false;
    if (QJDaemonSettings::instance()->getExact("GpsForcePlos", force) && force)
        fForcePlos = true;
    QJMM_DEBUG("PLOS,GpsForcePlos,%d", int(fForcePlos));
}

QJPlosMatcher::~QJPlosMatcher() = default;

// Without the estimator, updates are ignored and an unforced match returns false.
void QJPlosMatcher::disable() {
    fNavModeEstimator.reset();
}

// Each call replaces the estimator, so what an earlier one had gathered is lost.
void QJPlosMatcher::enable() {
    fNavModeEstimator = std::make_unique<QJNavModeEstimator>();
}

void QJPlosMatcher::updateLocation(const QJDaemonLocation& fix, const QJDaemonLocationPrivate& privatePart) {
    if (fNavModeEstimator)
        fNavModeEstimator->updateLocation(fix, privatePart);
}

void QJPlosMatcher::updateMotion(const QJMotionActivity& activity) {
    if (fNavModeEstimator)
        fNavModeEstimator->updateMotion(activity);
}

// Returns the building search radius, then the major and minor axes. The radius adds
// kLargestDistance to the major axis, so that a point on the ellipse's edge still finds the
// buildings within that distance of it.
std::tuple<double, double, double> QJPlosMatcher::getSearchParameters(const QJMapCrumb& crumb) {
    const double h = crumb.horizontalUncertainty;
    double a = crumb.ellipseA95, b = crumb.ellipseB95;
    if (a < b) {
        QJMM_DEFAULT("#Warning PLOS: majorAxis,%lf < minorAxis,%lf", a, b);
        std::swap(a, b);
    }
    // Written as negated comparisons so that NaN axes land here as well as zero or negative ones.
    // The fallback is a circle: an uncertainty of 60 m gives axes of about 104 m, one of 50 m or
    // less gives kClampedAxis.
    if (!(b > 0) || !(a > 0)) {
        if (h > 50) {
            a = b = h * kAxisScale;
        } else {
            QJMM_DEFAULT("#Warning PLOS: Clamping majorAxis,minorAxis,%fm", kClampedAxis);
            return {kClampedAxis + kLargestDistance, kClampedAxis, kClampedAxis};
        }
    }
    return {a + kLargestDistance, a, b};
}

// The reference is to the member that the next call may replace; match() therefore works on a
// copy.
const std::vector<QJParseXtra::SvInfo>& QJPlosMatcher::getCandidateSvs(const QJMapCrumb& crumb) {
    if (fXtraParser) {
        double position[3] = {0, 0, 0};
        QJDistanceCalc::geodeticToEcef(position[0], position[1], position[2], crumb.latitude, crumb.longitude,
                                       crumb.altitude);
        // A parser that predicts nothing (no almanac for this time, nothing above the mask) leaves the
        // last satellites in place rather than leaving the fix without any.
        auto visible = fXtraParser->getVisibleSvs(crumb.time, position, float(kLowestElevationInDegrees));
        if (!visible.empty())
            fCandidateSvs = std::move(visible);
    }
    return fCandidateSvs;
}

bool QJPlosMatcher::match(QJMapCrumb& crumb) {
    ++fAttempts;
    crumb.type = 0;
    crumb.isUsable = false;
    crumb.isAmbiguous = true;
    crumb.snapLatitude = crumb.fullSnapLatitude = crumb.rwSnapLatitude = crumb.partialSnapLatitude = crumb.latitude;
    crumb.snapLongitude = crumb.fullSnapLongitude = crumb.rwSnapLongitude = crumb.partialSnapLongitude =
        crumb.longitude;
    crumb.snapCourse = crumb.fullSnapCourse = crumb.course;
    // Cleared ahead of every early return, so a skipped or failed match leaves nothing for
    // sendPlosAssistance to send from the previous fix.
    fSvPlosMap.clear();

    if (!fForcePlos) {
        if (!fNavModeEstimator) {
            QJMM_FAULT("PLOS, cannot estimate nav mode, disabling");
            return false;
        }
        // Not being on foot is a handled outcome, hence true, whereas a missing estimator above is
        // a failure.
        if (fNavModeEstimator->mappedMode() != kQJNavModeRecentlyPedestrian) {
            QJMM_DEBUG("PLOS, non-pedestrian, not matching");
            return true;
        }
    }
    const QJMapGeometryPtr geometry = fGeometry;
    if (!geometry) {
        QJMM_FAULT("PLOS: no mapGeometry!");
        ++fNoData;
        return false;
    }
    auto* buildings = dynamic_cast<QJGeoAccess3dBuildingGeometry*>(geometry.get());
    if (!buildings) {
        QJMM_FAULT("PLOS: no geometry!");
        ++fNoData;
        return false;
    }
    const auto [radius, major, minor] = getSearchParameters(crumb);
    geometry->provideCacheHint(crumb, radius);
    QJGeoAccess3dBuildingGeometry::ExtrudedFootprintsList footprints;
    if (!buildings->buildingsWithinDistance(footprints, crumb, radius)) {
        QJMM_DEFAULT("#Warning PLOS: buildingsWithinDistance,%lf returned false!", radius);
        reset();
        return false;
    }
    if (footprints.size() > kMaximumBuildings) {
        QJMM_DEFAULT("#Warning PLOS: buildings.size() %ld > 500. too many buildings. Aborting", long(footprints.size()));
        return false;
    }
    const std::vector<QJParseXtra::SvInfo> svs = getCandidateSvs(crumb);
    if (svs.empty()) {
        QJMM_FAULT("PLOS: no candidate svs for time %{public}lf", crumb.time);
        return false;
    }

    // Converts the ellipse's orientation from degrees to radians as 90 degrees minus theta,
    // wrapped to stay non-negative: 120 gives -30, then 330. A negative theta counts as 0.
    double phi = M_PI / 2 - std::max(crumb.ellipseTheta, 0.0) * M_PI / 180;
    if (phi < 0)
        phi += 2 * M_PI;
    QJPlosPolygon::Polygon points = QJPlosPolygon::makeEllipse({0, 0}, major, minor, phi, 8);
    // The centre must stay last, since the weights below go by index. Points are in metres
    // relative to the fix, which is the origin.
    points.push_back({0, 0});
    for (QJPlosPolygon::Point& point : points) {
        auto [found, index, footprint] = QJGeoAccess3dBuildingGeometry::findContainingFootprint(point, footprints);
        if (!found)
            continue;
        const QJPlosPolygon::Point c = QJPlosPolygon::getClosestPointOnPolygon(point, footprint->outline);
        const double q = std::hypot(c.x - point.x, c.y - point.y);
        // Guards the division by q below: a point practically on the outline has no usable
        // direction to be pushed in.
        if (q < QJPlosPolygon::kEpsilon) {
            QJMM_DEFAULT("#Warning PLOS: polyPoint == candidatePoint");
            point = c;
        } else {
            // Continues through the nearest outline point to kOutsideMargin beyond it: a point 3 m
            // inside moves 8 m in all.
            point = {c.x + (c.x - point.x) * kOutsideMargin / q, c.y + (c.y - point.y) * kOutsideMargin / q};
        }
    }
    for (size_t i = 0; i < points.size(); ++i) {
        // Eight ellipse points at 0.0625 make up one half and the centre the other, so the weights
        // sum to 1.
        const double weight = i < 8 ? 0.0625 : 0.5;
        std::vector<BuildingRecord> records;
        records.reserve(footprints.size());
        for (const auto& f : footprints)
            records.push_back({QJPlosPolygon::distanceToPolygon(points[i], f.outline).first, f.height,
                               QJPlosPolygon::blockedAzimuth(points[i], f.outline)});
        for (const QJParseXtra::SvInfo& sv : svs) {
            const double el = double(sv.elevation) * M_PI / 180, az = double(sv.azimuth) * M_PI / 180;
            // The tangent blows up near the zenith, so -1 stands in and switches the height test
            // off; only a touching building can then block.
            const double t = std::fabs(2 * el - M_PI) < 1e-4 ? -1 : std::tan(el);
            bool blocked = false;
            // A building blocks when its top reaches the sight line at its distance and it covers
            // the satellite's azimuth. At 45 degrees elevation, one 30 m away must be at least 30
            // m high.
            for (const BuildingRecord& r : records)
                if (r.distance < kTouching ||
                    (t > 0 && t * r.distance <= r.height && QJPlosPolygon::isAzimuthInRanges(r.ranges, az))) {
                    blocked = true;
                    break;
                }
            // Sums run from 0.1 (clear everywhere) to 0.9 (blocked everywhere). Blocked from the
            // centre and two ellipse points: 0.625 * 0.9 + 0.375 * 0.1 = 0.6.
            fSvPlosMap[sv.svId] += weight * (blocked ? 0.9 : 0.1);
        }
    }
    return true;
}

// The timestamp is in milliseconds since 1970, rounded and set one second past the fix: a crumb
// time of 0 gives 978307201000.
void QJPlosMatcher::sendPlosAssistance(const QJMapCrumb& crumb) {
    if (fSvPlosMap.empty())
        return;
    // The sums measure blockage, the list its complement: 0.6 is sent as 0.4.
    Assistance list;
    for (const auto& [sv, value] : fSvPlosMap)
        list.push_back({sv, 1.0f - float(value)});
    // The crumb's time is its fix's: clamped to the field (before 1970: 0), never cast out of range.
    const uint64_t timestamp =
        PVSaturateToInteger<uint64_t>(((crumb.time + 1.0) + kSecondsFrom1970To2001) * 1000 + 0.5);
    if (!fSink) {
        QJMM_DEBUG("PLOS: no assistance destination");
        return;
    }
    fSink(timestamp, list);
}
