/*
 * Matches each position fix to a road and decides whether the position may be snapped to it. match
 * cleans up the course, builds a covariance from the fix's uncertainties, scores the nearby roads
 * with a normal density and ranks them with penalties for unlikely changes of road. evaluateMatch
 * then applies hysteresis through fOffRoadCount: entering needs two good fixes in a row, leaving
 * needs enough bad evidence. The two halves share fPrevCrumb, which evaluateMatch writes last and
 * prefilterCourse reads on the next fix, so fixes must arrive one by one in time order.
 */
#include "Daemon/Positioning/MapMatching/QJScoredMapMatcher.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/MapMatching/QJMapMatchingLog.h"
#include "Daemon/Shared/MapTiles/QJMapTiles.h"

#include <algorithm>
#include <cmath>
#include <limits>

// Per-fix lines only while the matcher is verbose.
#define QJMM_VERBOSE(format, ...)                                                                            \
    do {                                                                                                     \
        if (fVerbose)                                                                                        \
            QJMM_DEBUG(format __VA_OPT__(, ) __VA_ARGS__);                                                   \
    } while (0)

namespace {

// The factors under the square root of a normal density: (2 pi) cubed for east, north and course
// together, (2 pi) squared for east and north alone.
constexpr double kTwoPiCubed = 248.05021344239853;
constexpr double kTwoPiSquared = 39.47841760435743;
// Stays just below 30 so that a substituted course passes the tests in prefilterCourse that treat
// 30 degrees and more as a poor heading.
constexpr double kHoldCourseUncertainty = 29.9;

double radians(double degrees) {
    return degrees * M_PI / 180;
}

} // namespace

// ---- covariance ----

namespace QJMapDataUtil {

void CovarInvDet::init(double, double horizontalAccuracy, double courseSd) {
    *this = CovarInvDet{};
    if (!(horizontalAccuracy > 0))
        QJMM_FAULT("invalid hunc");
    // The squared accuracy is split evenly between the two axes: 10 m gives a variance of 50 east
    // and 50 north. A course variance of -1 stands for no course.
    fVarEast = fVarNorth = horizontalAccuracy * horizontalAccuracy * 0.5;
    courseVariance = courseSd > 0 ? courseSd * courseSd : -1;
}

void CovarInvDet::init(double defaultVariance, double a95, double b95, double azimuth, double courseSd) {
    *this = CovarInvDet{};
    // Unusable axes fall back to a circle, and the early return leaves the course variance as the
    // reset above set it. setUpCovariance makes the same test before it picks this overload.
    if (!(a95 > 0 && b95 > 0 && azimuth >= 0)) {
        QJMM_FAULT("invalid inputs");
        fVarEast = fVarNorth = defaultVariance;
        return;
    }
    // For a two-dimensional normal error, 2.45 is the ratio of the 95 percent radius to one
    // standard deviation, so a 24.5 m axis becomes 10 m.
    const double a = a95 / 2.45, b = b95 / 2.45;
    const double t = std::tan(-2 * radians(azimuth));
    if (azimuth > 0 && t != 0) {
        // Rotates the ellipse into east and north. With a = 20, b = 10 and an azimuth of 30
        // degrees, t is -1.73 and e is 129.9, which gives variances of 175 east and 325 north. At
        // azimuth 0 this would divide by zero, hence the plain assignment in the other branch.
        const double e = std::sqrt((a * a - b * b) * (a * a - b * b) * 0.25 * t * t / (t * t + 1));
        fVarEastNorth = e;
        fVarEast = (a * a + b * b + 2 * e / t) / 2;
        fVarNorth = (a * a + b * b - 2 * e / t) / 2;
    } else {
        fVarEast = b * b;
        fVarNorth = a * a;
    }
    courseVariance = courseSd > 0 ? courseSd * courseSd : -1;
}

// Must run after the last change to a variance, since scoring reads just the inverse and the
// determinant. The negated comparisons also reject values that are not a number.
bool CovarInvDet::calcInvAndDet() {
    if (!(fVarEast > 0)) {
        QJMM_FAULT("fVarEast <= 0.0");
        return false;
    }
    if (!(fVarNorth > 0)) {
        QJMM_FAULT("fVarNorth <= 0.0");
        return false;
    }
    if (!(fVarEastNorth >= 0)) {
        QJMM_FAULT("fVarEastNorth < 0.0");
        return false;
    }
    const double det2 = fVarEast * fVarNorth - fVarEastNorth * fVarEastNorth;
    // 32400 is 180 squared: a standard deviation of half a turn says nothing about the heading, so
    // the course is dropped and scoring falls back to two dimensions.
    hasCourse = courseVariance > 0 && courseVariance < 32400;
    if (!hasCourse)
        courseVariance = -1;
    // The course is treated as independent of the position, so its variance simply multiplies the
    // determinant and its inverse stands alone.
    determinant = hasCourse ? det2 * courseVariance : det2;
    if (det2 == 0 || determinant == 0) {
        QJMM_FAULT("QJMM, Unexpected determinant of 0");
        inverseEastEast = fVarNorth;
        inverseEastNorth = -fVarEastNorth;
        inverseNorthNorth = fVarEast;
        inverseCourse = hasCourse ? 1 / courseVariance : 0;
        return false;
    }
    inverseEastEast = fVarNorth / det2;
    inverseEastNorth = -fVarEastNorth / det2;
    inverseNorthNorth = fVarEast / det2;
    inverseCourse = hasCourse ? 1 / courseVariance : 0;
    return true;
}

// m is the squared offset measured in standard deviations, and varFactor is that value per
// dimension, so about 1 is an ordinary error whatever the size of the ellipse. With variances of
// 50 and an offset of 10 m east, m is 2, varFactor 1 and the score about 0.00117. Scores with and
// without a course are on different scales, but one fix uses one covariance for all its roads.
void calculateScoreAndVarFactor(const CovarInvDet& c, double east, double north, double, double courseDifference,
                                double& score, double& varFactor) {
    score = 0;
    varFactor = 0;
    if (!(c.determinant > 0)) {
        QJMM_FAULT("determinant <= 0.0");
        return;
    }
    const double m = east * east * c.inverseEastEast + 2 * east * north * c.inverseEastNorth +
                     north * north * c.inverseNorthNorth;
    if (c.hasCourse) {
        const double m3 = m + c.inverseCourse * courseDifference * courseDifference;
        varFactor = m3 / 3;
        score = std::exp(-0.5 * m3) / std::sqrt(kTwoPiCubed * c.determinant);
    } else {
        varFactor = m / 2;
        score = std::exp(-0.5 * m) / std::sqrt(kTwoPiSquared * c.determinant);
    }
}

} // namespace QJMapDataUtil

// ---- the scored matcher ----

QJScoredMapMatcher::QJScoredMapMatcher(QJMapGeometryPtr geometry, std::string name)
    : QJSimpleMapMatcher(std::move(geometry), std::move(name)),
      m_fSkipRMSECheckForScalingEntryThresholds(QJPlatformInfo::isHardwareGnssGroupA()),
      fDistanceCalc(std::make_unique<QJDistanceCalc>()) {
    QJMM_DEBUG("QJMM, m_fSkipRMSECheckForScalingEntryThresholds,%{public}d",
               int(m_fSkipRMSECheckForScalingEntryThresholds));
}

QJScoredMapMatcher::~QJScoredMapMatcher() = default;

// Gives a width in metres. A class outside 0 to 7 gets 5.55 one way or 7.4 two way.
double QJScoredMapMatcher::roadWidth(int32_t roadClass, bool isOneWay) {
    static constexpr double kOneWay[] = {18.5, 14.8, 11.1, 9.25, 7.4, 5.55, 5.55, 5.55};
    static constexpr double kTwoWay[] = {27.75, 25.9, 24.05, 22.2, 20.35, 16.65, 11.1, 9.25};
    const uint32_t index = uint32_t(roadClass); // a negative class is "other"
    if (index < 8)
        return isOneWay ? kOneWay[index] : kTwoWay[index];
    return isOneWay ? 5.55 : 7.4;
}

// One radius for the whole ellipse: axes of 29.4 and 39.2 m scale to 12 and 16 m and give 20 m.
// match searches four times this far, within its limits, and evaluateMatch scales its thresholds
// by it.
double QJScoredMapMatcher::searchUncertainty(const QJMapCrumb& crumb) {
    if (crumb.ellipseA95 > 0 && crumb.ellipseB95 > 0) {
        const double a = crumb.ellipseA95 / 2.45, b = crumb.ellipseB95 / 2.45;
        return std::sqrt(a * a + b * b);
    }
    return crumb.horizontalUncertainty;
}

// Reads the course that prefilterCourse has already corrected. The floors and the widening come
// before calcInvAndDet, because the inverse and the determinant would otherwise describe the old
// variances.
void QJScoredMapMatcher::setUpCovariance(const QJMapCrumb& crumb) {
    double courseSd = -1;
    if (crumb.course >= 0 && crumb.courseUncertainty > 0 && crumb.courseUncertainty < 180)
        courseSd = crumb.courseUncertainty + 1.414;
    if (crumb.ellipseA95 > 0 && crumb.ellipseB95 > 0 && crumb.ellipseTheta >= 0)
        fCovariance.init(kDefaultVariance, crumb.ellipseA95, crumb.ellipseB95, crumb.ellipseTheta, courseSd);
    else
        fCovariance.init(kDefaultVariance, crumb.horizontalUncertainty, courseSd);
    // An ellipse that claims to be too exact is replaced by a circle. The covariance term has to
    // go too, as it belonged to the old axes and could make the determinant negative.
    if (fCovariance.fVarEast + fCovariance.fVarNorth < kMinimumVariance) {
        fCovariance.fVarEast = fCovariance.fVarNorth = kMinimumVariance;
        fCovariance.fVarEastNorth = 0;
    }
    if (fCourseUnstable && fCovariance.courseVariance > 0) {
        const double more = crumb.speed == 0 || crumb.isStatic ? 15 : 3;
        // The extra is added in degrees, to the deviation and not the variance: 10 degrees becomes
        // 13 while moving (variance 169) and 25 at a standstill (625).
        const double sd = std::sqrt(fCovariance.courseVariance) + more;
        fCovariance.courseVariance = sd * sd;
    }
    if (fCovariance.courseVariance > 0 && fCovariance.courseVariance < kMinimumCourseVariance)
        fCovariance.courseVariance = kMinimumCourseVariance;
    fCovariance.calcInvAndDet();
}

// The looked-up side is reused for 120 seconds in either direction of time, and a stored time of 0
// means there has been no lookup yet. prefilterCourse reads fDrivingSide directly, so it sees the
// side found while earlier roads were scored.
int32_t QJScoredMapMatcher::drivingSide(const QJMapCrumb& crumb) {
    if (fDrivingSideTime != 0 && std::fabs(crumb.time - fDrivingSideTime) <= 120)
        return fDrivingSide;
    fDrivingSide = int32_t(drivingSideAt(crumb.latitude, crumb.longitude));
    fDrivingSideTime = crumb.time;
    return fDrivingSide;
}

// Splits the offset into parts along and across the road, with across positive to the right of its
// course, then forgives the part that the road's width explains. A fix in its proper lane is thus
// not scored as if it had missed the centre line.
void QJScoredMapMatcher::applyRoadWidth(double& east, double& north, double& alongTrack, double& acrossTrack,
                                        const QJMapGeometry::DistanceQueryResult& result,
                                        const QJMapCrumb& crumb, double& offset, bool flag) {
    if (east == 0 && north == 0) {
        alongTrack = 0;
        acrossTrack = 0;
        return;
    }
    const double width =
        flag ? 80 : result.road ? roadWidth(result.road->roadClass, result.road->isOneWay) : roadWidth(-1, false);
    const float course = float(radians(result.course));
    const float d = std::sqrt(float(east * east + north * north));
    const float angle = std::atan2(float(east), float(north)) - course;
    float along = d * std::cos(angle);
    float across = d * std::sin(angle);
    if (!fRoadWidthAdjustment) {
        alongTrack = along;
        acrossTrack = across;
        return;
    }
    // Toward the centre line by up to `limit`; `both` false moves only offsets to the left.
    auto move = [&](float limit, bool both) {
        if (!both && across >= 0)
            return false;
        // With a limit of 3 m, 5 m to the right becomes 2 m with an offset of -3, and 2 m to the
        // left becomes 0 with an offset of 2.
        if (std::fabs(across) < limit) {
            offset = -across;
            across = 0;
        } else {
            const float sign = across > 0 ? 1.0f : -1.0f;
            across -= sign * limit;
            offset = -limit * sign;
        }
        return true;
    };
    const float half = float(width / 2);
    bool moved;
    // Traffic on a one-way road may use its full width, so up to half of it is forgiven on either
    // side.
    if (result.road && result.road->isOneWay) {
        moved = move(half, true);
    } else {
        switch (drivingSide(crumb)) {
        case 0:
            moved = move(float(width / 4), true);
            break;
        case 2:
            moved = move(half, true);
            break;
        default:
            moved = move(half, false);
            break;
        }
    }
    if (moved) {
        // Turns the reduced offset back into east and north, since the score is computed from
        // those and not from the parts along and across.
        east = double(along * std::sin(course) + across * std::cos(course));
        north = double(along * std::cos(course) - across * std::sin(course));
    }
    alongTrack = along;
    acrossTrack = across;
}

void QJScoredMapMatcher::calculateScoreAndVarFactor(const QJMapGeometry::DistanceQueryResult& result,
                                                    const QJMapCrumb& crumb, double& score, double& varFactor,
                                                    double& alongTrack, double& acrossTrack,
                                                    double& deltaAzimuth, double& offset, bool flag) {
    score = 0;
    varFactor = 0;
    alongTrack = acrossTrack = deltaAzimuth = offset = 0;
    if (!result.road) {
        // Nothing to measure against: such a result never wins.
        QJMM_DEFAULT("#Warning QJMM, NULL road");
        return;
    }
    double north = 0, east = 0, up = 0;
    // Both ends get the fix's altitude, so the comparison is horizontal.
    fDistanceCalc->calcDeltaNEU(north, east, up, result.latitude, result.longitude, crumb.altitude,
                                crumb.latitude, crumb.longitude, crumb.altitude);
    // Has to precede the scoring below, as it shrinks east and north in place.
    applyRoadWidth(east, north, alongTrack, acrossTrack, result, crumb, offset, flag);
    if (fCovariance.hasCourse)
        deltaAzimuth = courseDifference(crumb.course - double(result.course));
    QJMapDataUtil::calculateScoreAndVarFactor(fCovariance, east, north, up, deltaAzimuth, score, varFactor);
}

void QJScoredMapMatcher::calculateScoreAndVarFactor(const QJMapGeometry::DistanceQueryResult& result,
                                                    const QJMapCrumb& crumb, double& score, double& varFactor) {
    double along, across, delta, offset;
    calculateScoreAndVarFactor(result, crumb, score, varFactor, along, across, delta, offset, false);
}

// Returns false when the geometry has no data to offer, after a reset. True means the fix was
// processed, which includes fixes with no road nearby and fixes that may not be snapped;
// crumb.isUsable carries the verdict on a chosen road.
bool QJScoredMapMatcher::match(QJMapCrumb& crumb) {
    QJMapGeometryPtr geometry = fGeometry;
    updateMountState(crumb);
    ++fAttempts;
    geometry->provideCacheHint(crumb, kCacheHintRadius);

    QJMapGeometry::ConnectedQueryResultList connected;
    if (fPrevRoad && crumb.time - fPrevRoadTime <= kConnectedWindow) {
        // The distance covered since the last match at the mean of the two speeds: 2 s between 10
        // and 14 m/s gives 24 m, which limits how far along the network a connected road is looked
        // for.
        const double travel = (crumb.time - fPrevRoadTime) * (crumb.speed + fPrevSpeed) / 2;
        if (!geometry->roadsConnected(connected, fPrevRoad, fPrevDirection, fPrevProjection, travel)) {
            reset();
            ++fNoData;
            return false;
        }
    }

    // Must come before setUpCovariance and the scoring, which both read the course and uncertainty
    // it rewrites.
    prefilterCourse(crumb);
    setUpCovariance(crumb);

    // clamp passes a value that is not a number straight through, so the call below replaces it
    // with the smallest radius.
    const double radius =
        std::clamp(4 * searchUncertainty(crumb), kMinimumSearchRadius, kMaximumSearchRadius);
    QJMapGeometry::DistanceQueryResultList results;
    if (!geometry->roadsWithinDistance(results, crumb, std::isnan(radius) ? kMinimumSearchRadius : radius,
                                       true)) {
        reset();
        ++fNoData;
        return false;
    }

    // Points into results, so that list must not change while best and second are in use.
    struct Ranked {
        const QJMapGeometry::DistanceQueryResult* result = nullptr;
        double rank = 0;
        double penalty = 1; // what the raw score was divided by
    };
    Ranked best, second;
    double sum = 0;
    for (const QJMapGeometry::DistanceQueryResult& result : results) {
        if (result.road && result.road->isRail)
            continue;
        double w = 0, varFactor = 0;
        calculateScoreAndVarFactor(result, crumb, w, varFactor);
        // The sum takes raw scores while the ranking uses penalised ones, so penalties decide
        // which road wins but do not distort its share of the total.
        sum += w;
        Ranked r{&result, w, 1};
        if (fPrevRoad && result.road && result.road->roadId != fPrevRoad->roadId) {
            const bool isConnected =
                std::any_of(connected.begin(), connected.end(), [&](const auto& c) {
                    // The direction has to agree as well: a connected road reached the wrong way
                    // round still takes the penalty.
                    return c.roadId == result.road->roadId && c.forward == result.forward;
                });
            if (!isConnected)
                r.penalty *= kUnconnectedPenalty;
        }
        if (fPrevRoad && !result.flag)
            r.penalty *= kUnflaggedPenalty;
        r.rank = w / r.penalty;
        if (!best.result || r.rank > best.rank) {
            second = best;
            best = r;
        } else if (!second.result || r.rank > second.rank) {
            second = r;
        }
    }

    // Without a candidate the fix passes through unchanged. evaluateMatch is not run, so
    // fPrevCrumb and fSnapping keep their values and the next fix sees a longer time gap.
    if (!best.result) {
        crumb.snapLatitude = crumb.latitude;
        crumb.snapLongitude = crumb.longitude;
        crumb.snapCourse = crumb.course;
        fPrevRoad.reset();
        ++fNoMatch;
        return true;
    }
    const QJMapGeometry::DistanceQueryResult& chosen = *best.result;
    QJMapGeometry::copyResultToCrumb(crumb, chosen);
    // Multiplying the penalty back restores the raw scores. Raw scores of 0.003 and 0.001 with no
    // others give a score of 0.75 and a ratio of 3. The ratio can fall below 1 when a penalty
    // alone put the runner-up second.
    const double b = best.rank * best.penalty;
    crumb.score = float(sum > 0 ? b / sum : 0);
    if (!second.result) {
        crumb.scoreRatio = std::numeric_limits<float>::infinity();
    } else {
        const double c = second.rank * second.penalty;
        crumb.scoreRatio = float(c > 0 ? b / c : (b > 0 ? std::numeric_limits<double>::infinity() : 0));
    }
    // The snapping decision reads the chosen road's offsets and course difference: computed once more
    // for the chosen result and kept in the crumb.
    double score = 0, offset = 0;
    calculateScoreAndVarFactor(chosen, crumb, score, crumb.varFactor, crumb.alongTrack, crumb.acrossTrack,
                               crumb.deltaAzimuth, offset, false);
    // Remembered for the next fix, where roadsConnected starts from this road, direction and
    // projection.
    fPrevRoad = chosen.road;
    fPrevDirection = chosen.forward;
    fPrevProjection = chosen.projection;
    fPrevSpeed = crumb.speed;
    fPrevRoadTime = crumb.time;
    crumb.fullSnapLatitude = crumb.snapLatitude;
    crumb.fullSnapLongitude = crumb.snapLongitude;
    crumb.fullSnapCourse = crumb.snapCourse;
    // Comes last because evaluateMatch copies the crumb into fPrevCrumb: anything set later, such
    // as the full snap fields, would be missing when the next fix is filtered.
    crumb.isUsable = evaluateMatch(crumb, false);
    if (!crumb.isUsable)
        ++fNoMatch;
    return true;
}

void QJScoredMapMatcher::reset() {
    fOffRoadCount = 0;
    fPrevDirection = true;
    fSnapping = false;
    fPrevProjection = fPrevSpeed = fPrevRoadTime = 0;
    fPrevCrumb = QJMapCrumb{};
    fLastCrumbTime = fMountChangeTime = 0;
    fHoldCourseDiff = fHoldRawCourseUncertainty = 0;
    fCourseUncertaintyInvalid = fHoldHadCourse = fHoldCourse = fHoldRoadIsOneWay = fHoldAtIntersection = false;
    fLastMounted = false;
    fHoldRoadClass = 0;
    fCourseMemory = fCourseMemoryUncertainty = -1;
    fCourseUnstable = false;
    fRoadWidthAdjustment = true;
}

// ---- the course prefilter ----

double QJScoredMapMatcher::courseDifference(double angle) {
    double x = std::fmod(angle, 360.0);
    if (x < 0)
        x += 360;
    if (x > 180)
        x -= 360;
    return std::fabs(x);
}

void QJScoredMapMatcher::updateMountState(const QJMapCrumb& crumb) {
    // A change time of 0 means no fix has been seen, so the first one starts the clock even if the
    // mount state equals the initial value.
    if (crumb.isMounted != fLastMounted || fMountChangeTime == 0) {
        fLastMounted = crumb.isMounted;
        fMountChangeTime = crumb.time;
    }
    fLastCrumbTime = crumb.time;
}

// Works with hysteresis: a swing above 14 degrees between close fixes marks the course unstable,
// and it takes one below 8 to clear it. In between the state stays, so it does not flicker. A
// longer gap or a missing course clears it. setUpCovariance widens the course variance while it is
// set.
void QJScoredMapMatcher::checkCourseStability(const QJMapCrumb& crumb) {
    const QJMapCrumb& prev = fPrevCrumb;
    if (crumb.course >= 0 && prev.course >= 0 && std::fabs(crumb.time - prev.time) < 2.2) {
        const double d = courseDifference(crumb.course - prev.course);
        if (fCourseUnstable && d < 8)
            fCourseUnstable = false;
        else if (!fCourseUnstable && d > 14)
            fCourseUnstable = true;
        return;
    }
    fCourseUnstable = false;
}

void QJScoredMapMatcher::setFilteredCourse(double course, double uncertainty) {
    fLastFilteredCourse = course;
    fLastFilteredCourseUncertainty = uncertainty;
}

void QJScoredMapMatcher::releaseHold() {
    fHoldCourse = fHoldRoadIsOneWay = fHoldAtIntersection = fHoldHadCourse = false;
    fHoldRoadClass = 0;
    fHoldCourseDiff = fHoldRawCourseUncertainty = 0;
}

// Rewrites the crumb's course and uncertainty in place through the two references below. The steps
// build on each other: fill in missing values, apply floors, reject impossible turns, use the
// remembered course, and finally let a hold replace the course with that of the last snapped road.
void QJScoredMapMatcher::prefilterCourse(QJMapCrumb& crumb) {
    const QJMapCrumb& prev = fPrevCrumb;
    double& course = crumb.course;
    double& uncertainty = crumb.courseUncertainty;
    const double dt = crumb.time - prev.time;
    // Written as a negation so that a time difference that is not a number counts as a gap.
    const bool gap = !(std::fabs(dt) < 2.2);
    const double h = fDistanceCalc->calculateDistanceBetweenCoordinates(prev.latitude, prev.longitude,
                                                                         crumb.latitude, crumb.longitude,
                                                                         crumb.altitude);
    const bool prevCourseUsable = prev.course >= 0 && prev.courseUncertainty > 0 && prev.courseUncertainty < 90;

    fCourseUncertaintyInvalid = uncertainty > 179;
    if (uncertainty <= 0 && course >= 0)
        uncertainty = QJCommonCourseAccuracyForSpeed(crumb.speed);
    // A standstill fix without a course borrows the previous one but keeps its own uncertainty: how
    // little it knows of its heading is its own, and the covariance and the scores read it.
    if (course < 0 && uncertainty > 0 && !gap && crumb.speed < 0.001 && prevCourseUsable)
        course = prev.course;
    // An uncertainty above 179 makes the reported course worthless. The road's course stands in
    // while snapping, otherwise a usable recent course with at least 29.9 degrees, otherwise none
    // at all.
    if (course >= 0 && fCourseUncertaintyInvalid) {
        if (fSnapping) {
            course = prev.fullSnapCourse;
            uncertainty = kHoldCourseUncertainty;
        } else if (!gap && prevCourseUsable) {
            course = prev.course;
            uncertainty = std::max(prev.courseUncertainty, kHoldCourseUncertainty);
        } else {
            course = uncertainty = -1;
        }
        setFilteredCourse(course, uncertainty);
    }
    if (uncertainty > 0) {
        // Floors against overconfident headings: a reported 5 degrees becomes 12 at 1 m/s and 6.5
        // at 10 m/s.
        if (uncertainty < 12 && crumb.speed < 2)
            uncertainty = 12;
        else if (uncertainty < 6.5)
            uncertainty = 6.5;
    }
    // A turn faster than 45 degrees per second is doubted but kept, with its uncertainty raised to
    // 30.
    if (course >= 0 && uncertainty > 0 && uncertainty < 30 && dt != 0 && prev.course >= 0 &&
        courseDifference(course - prev.course) / std::fabs(dt) > 45)
        uncertainty = 30;
    // Above 135 degrees per second, with under 5 m moved at under 5 m/s, the turn is taken as
    // noise and the previous course returns with its own uncertainty, replacing the 30 just set.
    // prev.isUsable means the previous fix was snapped.
    if (!fHoldCourse && std::fabs(dt) < 1.4 && dt != 0 && prev.isUsable && course >= 0 && h < 5 &&
        crumb.speed < 5 && prev.course >= 0 && prev.courseUncertainty > 0 &&
        prev.courseUncertainty <= kHoldCourseUncertainty) {
        const double rate = courseDifference(course - prev.course) / std::fabs(dt);
        if (rate > 135) {
            QJMM_VERBOSE("%.1lf QJMM, high course rate,course,%.1lf,priorCourse,%.1lf,speed,%.1lf,"
                         "fabsCourseRate,%.1lf",
                         crumb.time, course, prev.course, crumb.speed, rate);
            course = prev.course;
            uncertainty = prev.courseUncertainty;
            setFilteredCourse(course, uncertainty);
        }
    }
    if (course >= 0) {
        // A precise course at speed is remembered and lends its uncertainty to later slow fixes
        // that still point the same way: after 8 degrees at 10 m/s, a fix at 3 m/s with 25 degrees
        // and a 10 degree turn gets 8. A turn of 30 degrees or more, or a poor course at 5 m/s and
        // above, discards the memory.
        if (uncertainty > 0 && uncertainty < 20 && crumb.speed > 5) {
            fCourseMemory = course;
            fCourseMemoryUncertainty = uncertainty;
        } else if (fCourseMemory >= 0) {
            if (courseDifference(course - fCourseMemory) < 30 && crumb.speed < 5) {
                if (fCourseMemoryUncertainty < uncertainty)
                    uncertainty = fCourseMemoryUncertainty;
            } else {
                fCourseMemory = fCourseMemoryUncertainty = -1;
            }
        }
    }
    checkCourseStability(crumb);

    // The hold below leans on the last snapped point and course, which mean nothing after a long
    // gap or when snapping has stopped.
    if (std::fabs(dt) > 4.9 || !fSnapping) {
        releaseHold();
        return;
    }
    // Where the fix lies across the road of the last snapped point.
    const double width = std::max(roadWidth(fHoldRoadClass, fHoldRoadIsOneWay), 11.1);
    const double e = width / 2 + 7.5;
    double north = 0, east = 0, up = 0;
    fDistanceCalc->calcDeltaNEU(north, east, up, prev.fullSnapLatitude, prev.fullSnapLongitude, crumb.altitude,
                                crumb.latitude, crumb.longitude, crumb.altitude);
    const float distance = std::sqrt(float(north * north + east * east));
    const float across =
        distance * std::sin(std::atan2(float(east), float(north)) - float(radians(prev.fullSnapCourse)));
    const double d = across;
    // Negative values lie to the left of the road. Side 1 allows the wide margin on the left and
    // 7.5 m on the right, side 2 the mirror image, and a quarter of the width either way is
    // accepted regardless.
    const bool onRoad = (fHoldRoadIsOneWay && std::fabs(d) < e) || (fDrivingSide == 1 && -e < d && d < 7.5) ||
                        (fDrivingSide == 2 && -7.5 < d && d < e) || std::fabs(d) < width / 4;
    const double c = course >= 0 ? courseDifference(course - prev.fullSnapCourse) : 0;
    QJMM_VERBOSE("QJMM, course,%.1lf,courseUnc,%.1lf,lastSnapCourse,%.1lf,speed,%.1lf,acrossTrack,%.1f,"
                 "onRoad,%d,widthUsed,%.1lf",
                 course, uncertainty, prev.fullSnapCourse, crumb.speed, double(across), int(onRoad), width);
    const bool slow = crumb.isStatic || (crumb.speed >= 0 && crumb.speed < 0.35);
    // The return above already limits the gap to 4.9 s, so a reversal is recognised only between 3
    // and 4.9 s after the previous fix.
    const bool reversal = c > 135 && !slow && std::fabs(dt) >= 3;
    const double sinceDismount = fLastCrumbTime - fMountChangeTime;
    bool keptOrEngaged = false;
    if (!reversal && c > 30 && onRoad && !crumb.isMounted && sinceDismount >= 0 && sinceDismount < 30 &&
        !fLastMounted) {
        QJMM_VERBOSE("QJMM, Detected course swing after a recent dismount,intervalSinceDismount,%.1lf",
                     sinceDismount);
        fHoldCourse = true;
    } else {
        if (fHoldCourse) {
            // A hold ends once the movement itself shows the heading: above 3 m/s, on a reversal,
            // or when leaving the road while not slow.
            if (crumb.speed > 3 || reversal || (!slow && !onRoad))
                releaseHold();
            else
                keptOrEngaged = true;
        } else if (onRoad && (h < 1.5 || crumb.speed < 1.5)) {
            fHoldCourse = true;
            keptOrEngaged = true;
        }
        if (slow && uncertainty >= 30) {
            fHoldCourse = true;
        } else if (!keptOrEngaged && crumb.isStatic && crumb.speed < 0.35 && c > 30 && !gap && prev.isUsable) {
            fHoldCourse = true;
            QJMM_VERBOSE("QJMM, holdCourse,engaged, large course diff when static,"
                         "fabsCourseDiffWithPriorSnap,%.1lf",
                         c);
        }
    }
    QJMM_VERBOSE("QJMM, holdCourse,engaged,%d,speed,%.1lf,distance,%.1lf", int(fHoldCourse), crumb.speed, h);
    if (fHoldCourse) {
        // The fix's own values are saved before the next lines overwrite them, since
        // shouldOverrideCourseUnc judges by them how far the held course departs from the measured
        // one.
        fHoldCourseDiff = c;
        fHoldHadCourse = course >= 0;
        fHoldRawCourseUncertainty = uncertainty;
        course = prev.fullSnapCourse;
        uncertainty = kHoldCourseUncertainty;
        QJMM_VERBOSE("QJMM, holdCourse,using prior snap,course,%.1lf,courseUnc,%.1lf,fabsCourseDiff,%.1lf",
                     course, uncertainty, c);
    }
}

// Decides whether the course uncertainty should be given as 180, meaning unknown; otherwise the
// argument is left alone. A held course 40 degrees off a raw course with 60 degrees of uncertainty
// qualifies, as 40 exceeds both 15 and 30, while one 25 degrees off does not.
bool QJScoredMapMatcher::shouldOverrideCourseUnc(double& courseUncertainty) {
    if (fCourseUncertaintyInvalid) {
        courseUncertainty = 180;
        return true;
    }
    if (!fHoldCourse)
        return false;
    if (fHoldHadCourse && !(fHoldCourseDiff > 15 && fHoldCourseDiff > fHoldRawCourseUncertainty * 0.5))
        return false;
    courseUncertainty = 180;
    QJMM_VERBOSE("QJMM, holdCourseEngaged,%d,fabsCourseDiffWithPriorSnap,%.1lf,rawCourseUnc,%.1lf,"
                 "newCourseUnc, %.1f",
                 int(fHoldCourse), fHoldCourseDiff, fHoldRawCourseUncertainty, courseUncertainty);
    return true;
}

// ---- the snapping decision ----

namespace {

// The off-road increment of a truncated variance factor (strict, or lenient on course).
int varFactorIncrement(double varFactor, bool lenient) {
    // Comes before the conversion to int, which is undefined for a value that is not a number or
    // does not fit.
    if (!(varFactor >= 0) || varFactor >= 21)
        return 10; // negative, not a number, or above 20
    // Truncation sets the steps: 2.9 still earns the -1 of a good fit. At 11.5 the strict scale
    // adds 2 and the lenient one nothing.
    const int v = int(varFactor);
    if (v <= 2)
        return -1;
    if (v <= 7)
        return 0;
    if (v <= 10)
        return lenient ? 0 : 1;
    if (v <= 12)
        return lenient ? 0 : 2;
    if (v == 13)
        return lenient ? 1 : 3;
    if (v == 14)
        return lenient ? 2 : 3;
    if (v <= 16)
        return 3;
    return 4;
}

} // namespace

// Collects evidence against the road in fOffRoadCount, then updates fSnapping and returns it.
// fPenalised records whether this fix added evidence; it blocks both the clearing of the counter
// and a start of snapping.
bool QJScoredMapMatcher::evaluateMatch(QJMapCrumb& crumb, bool atIntersection) {
    const QJMapCrumb& prev = fPrevCrumb;
    fPenalised = false;
    const int before = fOffRoadCount;
    const int increment = varFactorIncrement(crumb.varFactor, std::fabs(crumb.deltaAzimuth) < 25 || atIntersection);
    fPenalised = increment > 0;
    // The floor at 0 keeps a long run of good fixes from building up credit that would delay
    // leaving the road.
    fOffRoadCount = std::max(0, fOffRoadCount + increment);
    QJMM_VERBOSE("QJMM, varFactorCheck,oldOffRoadCount,%d,newOffRoadCount,%d", before, fOffRoadCount);

    if (crumb.course >= 0 && crumb.courseUncertainty > 0 && crumb.courseUncertainty < 180 &&
        (crumb.speed > 0 || !crumb.isStatic)) {
        // At speed, or with a precise course, a wrong heading weighs more: 50 degrees adds 6
        // instead of 2, and more than 67.5 adds 18, enough by itself to end snapping below.
        const bool fast = crumb.speed > 8.333333333333334 || crumb.courseUncertainty < 20;
        const double b = std::fabs(crumb.deltaAzimuth);
        int add = 0;
        if (atIntersection)
            add = b > 67.5 ? (fast ? 6 : 4) : 0;
        else if (fast)
            add = b > 67.5 ? 18 : b > 45 ? 6 : b > 30 ? 2 : b > 20 ? 1 : 0;
        else
            add = b > 67.5 ? 6 : b > 45 ? 2 : b > 30 ? 1 : 0;
        if (add > 0) {
            const int old = fOffRoadCount;
            fOffRoadCount += add;
            fPenalised = true;
            QJMM_VERBOSE("QJMM, courseCheck,oldOffRoadCount,%d,newOffRoadCount,%d", old, fOffRoadCount);
        }
    }

    const double u = searchUncertainty(crumb);
    const double l = std::max(u, 10.0);
    // Counts a large offset only if the fix is precise enough to mean it and nothing above has
    // already penalised it.
    if (l < 50 && !fPenalised && (std::fabs(crumb.acrossTrack) > 75 || std::fabs(crumb.alongTrack) > 150)) {
        const int old = fOffRoadCount++;
        fPenalised = true;
        QJMM_VERBOSE("QJMM, courseCheck,oldOffRoadCount,%d,newOffRoadCount,%d", old, fOffRoadCount);
    }

    const double dt = prev.time == 0 ? 0 : std::max(0.0, crumb.time - prev.time);
    const double distanceSquared = crumb.alongTrack * crumb.alongTrack + crumb.acrossTrack * crumb.acrossTrack;
    // Squared metres: 100 m normally, 200 m while both this fix and the last snapped one are on a
    // bridge.
    const double limit =
        prev.isUsable && prev.isBridge && crumb.isBridge && !atIntersection ? 40000 : 10000;
    bool decided = false;
    // A timeout or an excessive distance settles the matter, and the entry test is skipped, so
    // snapping cannot restart on the same fix. A static fix is allowed 75 s instead of 4.9.
    if (dt > 75 || (dt > 4.9 && !crumb.isStatic)) {
        QJMM_VERBOSE("QJMM, stopSnapping,timeout,dT,%.1lf,threshold1,%.1lf,threshold2,%.1lf,static,%d", dt, 4.9,
                     75.0, int(crumb.isStatic));
        fSnapping = false;
        decided = true;
    } else if (distanceSquared > limit) {
        QJMM_VERBOSE("QJMM, stopSnapping,distance > %.0lfm,Intersection,%d\n", std::sqrt(limit),
                     int(atIntersection));
        fSnapping = false;
        decided = true;
    }

    if (!decided) {
        if (fSnapping) {
            if (prev.isUsable && crumb.varFactor > 13) {
                const double speed = prev.speed > 0 ? (prev.speed + crumb.speed) / 2 : crumb.speed;
                // Compares the leap between snapped points with what the speed explains: 160 m
                // apart after 2 s at a mean of 20 m/s leaves 120 m, so the 18 added ends snapping
                // a few lines down.
                const double jump = fDistanceCalc->calculateDistanceBetweenCoordinates(
                                        prev.snapLatitude, prev.snapLongitude, crumb.snapLatitude,
                                        crumb.snapLongitude, crumb.altitude) -
                                    dt * speed;
                if (jump > 100) {
                    const int old = fOffRoadCount;
                    fOffRoadCount += 18;
                    fPenalised = true;
                    QJMM_VERBOSE("QJMM, jumpDistanceCheck,oldOffRoadCount,%d,newOffRoadCount,%.0f", old,
                                 double(fOffRoadCount));
                }
            }
            if (crumb.varFactor > 70) {
                QJMM_VERBOSE("QJMM, stopSnapping,varFactor,%.1lf,threshold,%.1lf", crumb.varFactor, 70.0);
                fSnapping = false;
            } else if (fOffRoadCount >= 18) {
                QJMM_VERBOSE("QJMM, stopSnapping,offRoadCount,%d,threshold,%.0f", fOffRoadCount, 18.0);
                fSnapping = false;
            } else if (crumb.isAmbiguous && std::fabs(crumb.acrossTrack) > 3.5 * u) {
                QJMM_VERBOSE("QJMM, stopSnapping,isAmbiguous,1,acrossTrack,%.1lf,acrossTrackThreshold,%.1lf",
                             crumb.acrossTrack, 3.5 * u);
                fSnapping = false;
            } else if (crumb.varFactor < 6.5 && !fPenalised) {
                fOffRoadCount = 0;
                QJMM_VERBOSE("QJMM, reseting offRoadCount,%d", fOffRoadCount);
            }
        } else {
            // The first limit is squared, 20 m or 35 m in all, and the second is metres across the
            // road. Imprecise fixes get the wider pair, precise ones a narrower strip, and
            // narrower still when the crumb favours GPS.
            double distanceLimit = 400, acrossLimit = 20;
            if (crumb.favorGps && u <= 7.5) {
                acrossLimit = 7.5;
            } else if (l >= 30 || m_fSkipRMSECheckForScalingEntryThresholds) {
                distanceLimit = 1225;
                acrossLimit = 35;
            } else if (u <= 7.5) {
                acrossLimit = 13.5;
            }
            if (checkStartSnapping(crumb, distanceLimit, acrossLimit)) {
                fSnapping = true;
                QJMM_VERBOSE("QJMM, startSnapping");
                fOffRoadCount = 0;
            }
        }
        // A stricter state with its own hysteresis: it starts within 0.5 m across the road and
        // lasts until 10 m, an ambiguous match or the end of snapping.
        if (fTightSnapping) {
            if (!fSnapping || crumb.isAmbiguous || std::fabs(crumb.acrossTrack) > 10)
                fTightSnapping = false;
        } else {
            fTightSnapping = checkStartSnapping(crumb, 400, 0.5);
        }
    }
    // Stored after the tests above, which still needed the previous fix. Its isUsable then tells
    // the next fix whether this one was snapped.
    fPrevCrumb = crumb;
    fPrevCrumb.isUsable = fSnapping;
    return fSnapping;
}

// Asks for agreement from two fixes in a row, this one and fPrevCrumb, and reads fPenalised, so it
// must run after evaluateMatch has weighed the current fix.
bool QJScoredMapMatcher::checkStartSnapping(const QJMapCrumb& crumb, double distanceSquaredLimit,
                                            double acrossLimit) const {
    const QJMapCrumb& prev = fPrevCrumb;
    const double l = std::max(searchUncertainty(crumb), 10.0);
    if (fPenalised || crumb.isAmbiguous || prev.isAmbiguous)
        return false;
    if (!(crumb.alongTrack * crumb.alongTrack + crumb.acrossTrack * crumb.acrossTrack < distanceSquaredLimit) ||
        !(std::fabs(crumb.acrossTrack) < acrossLimit) || !(l < 101))
        return false;
    if (!(crumb.varFactor < 3 && prev.varFactor < 3) || !(crumb.speed > 1.67 && prev.speed > 1.67) ||
        !(crumb.course >= 0 && prev.course >= 0) ||
        !(std::fabs(crumb.deltaAzimuth) < 30 && std::fabs(prev.deltaAzimuth) < 30))
        return false;
    const double threshold =
        crumb.course >= 0 && crumb.courseUncertainty > 0 && crumb.courseUncertainty < 20 ? 2.5 : 3;
    // The winner must beat the runner-up clearly, by 2.5 with a precise course and by 3 otherwise;
    // a lone candidate has an infinite ratio and passes.
    if (crumb.scoreRatio > threshold)
        return true;
    // Two very close fits make up for a weak lead. A ratio of 0 is what match stores when both raw
    // scores are 0, so it is let through here as no comparison.
    return crumb.varFactor < 1 && prev.varFactor < 1 && (crumb.scoreRatio == 0 || crumb.scoreRatio > 1.1);
}
