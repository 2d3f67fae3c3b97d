/*
 * Supplies the default behaviour of a map matcher, the factory that picks one by type name, and
 * the simplest matcher. The optional hooks here do nothing or return false, so a matcher overrides
 * those it supports and its engine can call the rest without knowing the type. The simple matcher
 * asks the geometry for nearby roads, drops those whose course disagrees with the fix and keeps
 * the nearest, raising the counters that getMetrics() later hands out.
 */
#include "Daemon/Positioning/MapMatching/QJMapMatcher.h"

#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Daemon/Positioning/MapMatching/QJParticleMapMatcher.h"
#include "Daemon/Positioning/MapMatching/QJOutdoorMatcher.h"
#include "Daemon/Positioning/MapMatching/QJPlosMatcher.h"

#include <cmath>

QJMapMatcher::QJMapMatcher(QJMapGeometryPtr geometry, std::string name)
    : fGeometry(std::move(geometry)), fName(std::move(name)) {}

QJMapMatcher::~QJMapMatcher() = default;

bool QJMapMatcher::propagate(QJDaemonLocation&) {
    return false;
}
void QJMapMatcher::stopPropagation() {}
void QJMapMatcher::reset() {}
void QJMapMatcher::disable() {}
void QJMapMatcher::enable() {}

void QJMapMatcher::setForceNetworkUsage(bool force) {
    fForceNetworkUsage = force;
    if (fGeometry)
        fGeometry->setAllowNetworkTileLoad(force);
}

// This writes the same geometry switch as setForceNetworkUsage(), with the opposite sense, so the
// later of the two calls decides whether tiles may load.
void QJMapMatcher::setDisallowNetworkUsage(bool disallow) {
    fDisallowNetworkUsage = disallow;
    if (fGeometry)
        fGeometry->setAllowNetworkTileLoad(!disallow);
}

void QJMapMatcher::setRouteHint(const std::vector<int64_t>& roadIds, double time) {
    if (&roadIds != &fRouteHint)
        fRouteHint = roadIds;
    fRouteHintTime = time;
}

// Reading clears the counters, so a record holds the counts since the previous read.
void QJMapMatcher::getMetrics(QJDaemonStats_Type::LocationMapMatching& record) {
    record.attempts = fAttempts;
    record.noMatch = fNoMatch;
    record.noData = fNoData;
    fAttempts = fNoMatch = fNoData = 0;
}

void QJMapMatcher::setVerbose(bool verbose) {
    fVerbose = verbose;
}
bool QJMapMatcher::getDirectionOfTravelAssistance(QJGpsAssistant_Type::DirectionOfTravelAssistance&) {
    return false;
}
bool QJMapMatcher::getPosAssistanceForGps(QJGpsAssistant_Type::MapMatchedPositionAssistance&) {
    return false;
}
bool QJMapMatcher::getTunnelBridgeAssistance(QJGpsAssistant_Type::TunnelBridgeAssistance&) {
    return false;
}
bool QJMapMatcher::getTunnelEndPointAssistance(double, QJGpsAssistant_Type::TunnelEndPositionAssistance&) {
    return false;
}
void QJMapMatcher::updateLocation(const QJDaemonLocation&, const QJDaemonLocationPrivate&) {}
void QJMapMatcher::updateMotion(const QJMotionActivity&) {}

std::shared_ptr<QJMapMatcher> QJMapMatcher::create(QJMapGeometryPtr geometry, const std::string& typeName) {
    if (typeName == "scored")
        return std::make_shared<QJScoredMapMatcher>(std::move(geometry), typeName);
    if (typeName == "particle")
        return std::make_shared<QJParticleMapMatcher>(std::move(geometry), typeName);
    if (typeName == "plos")
        return std::make_shared<QJPlosMatcher>(std::move(geometry), typeName);
    if (typeName == "obm")
        return std::make_shared<QJOutdoorMatcher>(std::move(geometry), typeName);
    return std::make_shared<QJSimpleMapMatcher>(std::move(geometry), typeName);
}

namespace {

// Takes the short way round the circle: 355 and 8 differ by 347, which becomes 13. Both courses
// must lie between 0 and 360 for this to hold.
double courseDifference(double a, double b) {
    double d = std::fabs(a - b);
    return d > 180 ? 360 - d : d;
}

} // namespace

bool QJSimpleMapMatcher::match(QJMapCrumb& crumb) {
    ++fAttempts;
    QJMapGeometryPtr geometry = fGeometry;
    geometry->provideCacheHint(crumb, kCacheHintRadius);
    QJMapGeometry::DistanceQueryResultList results;
    if (!geometry->roadsWithinDistance(results, crumb, kSearchRadius, false)) {
        reset();
        ++fNoData;
        return false;
    }
    const QJMapGeometry::DistanceQueryResult* best = nullptr;
    for (const QJMapGeometry::DistanceQueryResult& result : results) {
        // A course of -1 means the fix has none, and then distance alone decides. The negated
        // comparison also drops a road when the difference is not a number; exactly 15 degrees
        // still passes.
        if (crumb.course != -1 && !(courseDifference(result.course, crumb.course) <= kMaximumCourseDelta))
            continue;
        if (!best || result.distance < best->distance)
            best = &result;
    }
    // Finding no road that fits still counts as success: the crumb gets its own position back as
    // the snap. False is kept for a failed road query.
    if (!best) {
        crumb.snapLatitude = crumb.latitude;
        crumb.snapLongitude = crumb.longitude;
        crumb.snapCourse = crumb.course;
        ++fNoMatch;
        return true;
    }
    QJMapGeometry::copyResultToCrumb(crumb, *best);
    crumb.score = best->distance;
    return true;
}
