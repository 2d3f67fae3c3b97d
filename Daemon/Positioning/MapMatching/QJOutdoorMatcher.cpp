/*
 * Scores a fix inside a building against points just outside that building and reports the best
 * one through the crumb. match() works in a local frame in metres with the fix at the origin: it
 * collects footprints, classes the neighbourhood by their count and mean height, samples the
 * containing outline, drops samples that fall in some building and keeps the highest score. The
 * navigation-mode estimator exists only between enable() and disable(); updateLocation() and
 * updateMotion() feed it, and it gates match() unless matching is forced. A result of true means
 * that the pass completed, not that it found a match.
 */
#include "Daemon/Positioning/MapMatching/QJOutdoorMatcher.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/MapMatching/QJMapMatchingLog.h"
#include "Daemon/Positioning/MapMatching/QJPlosPolygon.h"

#include <algorithm>
#include <cmath>

// The arguments are evaluated only when verbose, so they must not have side effects that the
// matcher relies on.
#define OBM_VERBOSE(...)                                                                                          \
    do {                                                                                                         \
        if (fVerbose)                                                                                            \
            QJMM_DEFAULT(__VA_ARGS__);                                                                           \
    } while (0)

QJOutdoorMatcher::QJOutdoorMatcher(QJMapGeometryPtr geometry, const std::string& name)
    : QJMapMatcher(std::move(geometry), name) {
    readSettings();
}

// The base gets its copy of the pointer before the body moves the parameter into
// fBuildingGeometry. Both then refer to one object, and match() needs no cast.
QJOutdoorMatcher::QJOutdoorMatcher(std::shared_ptr<QJGeoAccess3dBuildingGeometry> buildingGeometry,
                                   const std::string& name)
    : QJMapMatcher(buildingGeometry, name) {
    readSettings();
    QJMM_DEBUG("OBM, forcing building geometry");
    fBuildingGeometry = std::move(buildingGeometry);
}

QJOutdoorMatcher::~QJOutdoorMatcher() = default;

void QJOutdoorMatcher::readSettings() {
    auto settings = QJDaemonSettings::instance();
    settings->getExact("GpsForceOutdoorMatching", fForceOutdoorMatching);
    settings->getExact("ObmAllowPositionOverride", fAllowPositionOverride);
    double radius = fSearchRadiusInMeters;
    settings->getExact("ObmSearchRadius", radius);
    // A non-finite radius is replaced before the clamp, because comparisons with NaN are false and
    // the clamp would let it through. A setting of 20 gives 50, 120 stays 120 and 1000 gives 200.
    fSearchRadiusInMeters = float(std::clamp(std::isfinite(radius) ? radius : 50.0, 50.0, 200.0));
    settings->getExact("ObmBumpHorizontalUncertaintyAmidstBuildings",
                       fBumpHorizontalUncertaintyAmidstBuildings);
    double minimum = fMinHorizontalUncertaintyAmidstBuildings;
    settings->getExact("ObmMinHorizontalUncertaintyAmidstBuildings", minimum);
    fMinHorizontalUncertaintyAmidstBuildings = float(std::clamp(std::isfinite(minimum) ? minimum : 25.0, 5.0, 200.0));
    int64_t buildings = fMinBuildingsForBump;
    settings->getExact("ObmMinBuildingsForUncBump", buildings);
    // Clamped while still signed and 64 bits wide, so that -1 becomes 0 and not a huge unsigned
    // count.
    fMinBuildingsForBump = unsigned(std::clamp<int64_t>(buildings, 0, 100000));
    double height = fMinAverageBuildingHeightForUncertaintyBump;
    settings->getExact("ObmAverageBuildingHeightForUncertaintyBump", height);
    fMinAverageBuildingHeightForUncertaintyBump = float(height);
    QJMM_DEBUG("OBM,GpsForceOutdoorMatching,%{public}d,ObmAllowPositionOverride,%{public}d,"
               "fBumpHorizontalUncertaintyAmidstBuildings,%{public}d,fMinBuildingsForBump,%{public}u,"
               "fSearchRadiusInMeters,%{public}f,fMinHorizontalUncertaintyAmidstBuildings,%{public}f,"
               "fMinAverageBuildingHeightForUncertaintyBump,%{public}f",
               int(fForceOutdoorMatching), int(fAllowPositionOverride), int(fBumpHorizontalUncertaintyAmidstBuildings),
               fMinBuildingsForBump, double(fSearchRadiusInMeters), double(fMinHorizontalUncertaintyAmidstBuildings),
               double(fMinAverageBuildingHeightForUncertaintyBump));
}

// Dropping the estimator also drops what it has learnt. Until enable() is called, updates are
// ignored and match() returns false unless matching is forced.
void QJOutdoorMatcher::disable() {
    fNavModeEstimator.reset();
}

// Makes a new estimator even when one exists, so a repeated call starts the mode estimate afresh.
void QJOutdoorMatcher::enable() {
    fNavModeEstimator = std::make_unique<QJNavModeEstimator>();
}

void QJOutdoorMatcher::setVerbose(bool verbose) {
    QJMapMatcher::setVerbose(verbose);
    if (fBuildingGeometry)
        fBuildingGeometry->setVerbose(verbose);
}

void QJOutdoorMatcher::updateLocation(const QJDaemonLocation& fix, const QJDaemonLocationPrivate& privatePart) {
    if (!fNavModeEstimator)
        return;
    OBM_VERBOSE("OBM,update");
    fNavModeEstimator->updateLocation(fix, privatePart);
}

void QJOutdoorMatcher::updateMotion(const QJMotionActivity& activity) {
    if (!fNavModeEstimator)
        return;
    OBM_VERBOSE("OBM,update");
    fNavModeEstimator->updateMotion(activity);
}

// Prepares the covariance for the scoring loop in match(), which must not run before the inverse
// and determinant have been computed for the current crumb.
void QJOutdoorMatcher::setObservationCovarMatrix(const QJMapCrumb& crumb) {
    // -1 stands for no usable course: the fix has none, or its uncertainty is not strictly between
    // 0 and 180 degrees. Otherwise an uncertainty of 10 gives 11.414.
    double courseSd = -1;
    if (crumb.course >= 0 && crumb.courseUncertainty > 0 && crumb.courseUncertainty < 180)
        courseSd = crumb.courseUncertainty + 1.414;
    // The ellipse keeps the direction of the error. If an axis is not positive or the angle is
    // negative, the single horizontal uncertainty is used instead; an angle of 0 is valid, hence
    // >= in that test alone.
    if (crumb.ellipseA95 > 0 && crumb.ellipseB95 > 0 && crumb.ellipseTheta >= 0)
        fObservationCovariance.init(kDefaultVariance, crumb.ellipseA95, crumb.ellipseB95, crumb.ellipseTheta, courseSd);
    else
        fObservationCovariance.init(kDefaultVariance, crumb.horizontalUncertainty, courseSd);
    fObservationCovariance.calcInvAndDet();
    OBM_VERBOSE("OBM, a11,%{public}.5lf,a12,%{public}.5lf,a22,%{public}.5lf,a33,%{public}.5lf",
                fObservationCovariance.inverseEastEast, fObservationCovariance.inverseEastNorth,
                fObservationCovariance.inverseNorthNorth, fObservationCovariance.inverseCourse);
}

bool QJOutdoorMatcher::match(QJMapCrumb& crumb) {
    ++fAttempts;
    crumb.type = 0;
    // Every snap output starts at the crumb's own position, so any early return below leaves a
    // crumb that moves nothing.
    crumb.snapLatitude = crumb.fullSnapLatitude = crumb.rwSnapLatitude = crumb.partialSnapLatitude = crumb.latitude;
    crumb.snapLongitude = crumb.fullSnapLongitude = crumb.rwSnapLongitude = crumb.partialSnapLongitude =
        crumb.longitude;
    crumb.snapCourse = crumb.fullSnapCourse = crumb.course;
    if (fVerbose) {
        fExteriorSamples.clear();
        fInteriorSamples.clear();
    }
    // Forced matching bypasses the estimator entirely and therefore also works after disable().
    if (!fForceOutdoorMatching) {
        if (!fNavModeEstimator) {
            QJMM_LOG(kPVLogTypeError, 1, "#Warning, OBM, cannot estimate nav mode, disabling");
            return false;
        }
        // Another mode is a normal outcome and not a failure, so the result is true although
        // nothing was matched.
        if (fNavModeEstimator->mappedMode() != kQJNavModeRecentlyPedestrian) {
            OBM_VERBOSE("OBM, non-pedestrian, not matching");
            return true;
        }
    }
    const QJMapGeometryPtr geometry = fGeometry;
    if (!geometry) {
        OBM_VERBOSE("#Warning, OBM, no mapGeometry!");
        ++fNoData;
        return false;
    }
    // A matcher built with a general geometry learns here whether it is a building geometry. The
    // cast is tried again on each call until it succeeds.
    if (!fBuildingGeometry)
        fBuildingGeometry = std::dynamic_pointer_cast<QJGeoAccess3dBuildingGeometry>(geometry);
    if (!fBuildingGeometry) {
        OBM_VERBOSE("#Warning, OBM, no geometry!");
        ++fNoData;
        return false;
    }
    fLastCrumb = crumb;
    // Ordinary until the footprints below prove dense, so that the class found for an earlier fix
    // does not carry over.
    fNeighborhoodCharacter.type = 1;
    const double radius = fSearchRadiusInMeters;
    geometry->provideCacheHint(crumb, radius);
    QJGeoAccess3dBuildingGeometry::ExtrudedFootprintsList footprints;
    // A failed query differs from finding no buildings: it resets the matcher and returns false,
    // while an empty list returns true further down.
    if (!fBuildingGeometry->buildingsWithinDistance(footprints, crumb, radius)) {
        OBM_VERBOSE("#Warning, OBM, buildingsWithinDistance,%{public}lf returned false!", radius);
        reset();
        return false;
    }
    OBM_VERBOSE("OBM, %{private}.13lf,%{private}.13lf,numbuildings,%{public}zu,radius,%{public}lf", crumb.longitude,
                crumb.latitude, footprints.size(), radius);
    // Bounds the work, since each sample is later tested against the footprints. Exactly 500
    // buildings still go on.
    if (footprints.size() > kMaximumBuildings) {
        OBM_VERBOSE("#Warning, OBM, buildings.size() %{public}ld > 500. too many buildings. Aborting",
                    long(footprints.size()));
        return false;
    }
    // Apart from leaving nothing to match, an empty list would make the mean below divide zero by
    // zero.
    if (footprints.empty())
        return true;
    double sum = 0;
    for (const auto& f : footprints)
        sum += f.height;
    const double average = sum / double(footprints.size());
    // The count test is strict and the height test is not. With the defaults, 3 buildings
    // averaging 12 are dense, while 2 buildings averaging 40 are not.
    if (footprints.size() > fMinBuildingsForBump && average >= fMinAverageBuildingHeightForUncertaintyBump)
        fNeighborhoodCharacter.type = 2;
    OBM_VERBOSE("OBM,averageBuildingHeight,%{public}.2lf,fNeighborhoodCharacter.type,%{public}d", average,
                fNeighborhoodCharacter.type);

    // The footprints are in the local frame, so {0, 0} is the fix itself.
    auto [inside, index, footprint] = QJGeoAccess3dBuildingGeometry::findContainingFootprint({0, 0}, footprints);
    if (!inside && !fBumpHorizontalUncertaintyAmidstBuildings) {
        OBM_VERBOSE("OBM, not in any building");
        return true;
    }
    OBM_VERBOSE("OBM, %{private}.13lf,%{private}.13lf,building,%{public}zu", crumb.longitude, crumb.latitude, index);
    if (!inside) {
        // Outside a building only the uncertainty can grow. With the default minimum of 25 m, a
        // fix of 10 m in a dense neighbourhood leaves with 25 m and one of 30 m is left alone. The
        // raised crumb is marked usable although its snap position is still its own.
        if (fNeighborhoodCharacter.type == 2 && crumb.horizontalUncertainty < fMinHorizontalUncertaintyAmidstBuildings) {
            const double before = crumb.horizontalUncertainty;
            crumb.score = 0;
            crumb.horizontalUncertainty = fMinHorizontalUncertaintyAmidstBuildings;
            crumb.isUsable = true;
            crumb.type = 3;
            OBM_VERBOSE("OBM, a-priori,%{private}.6lf,%{private}.6lf,hacc,%{public}.2lf,a-posteriori,hacc,%{public}.2lf",
                        crumb.latitude, crumb.longitude, before, crumb.horizontalUncertainty);
        }
        return true;
    }
    if (!footprint) {
        OBM_VERBOSE("#Warning, OBM, no building but point in building!");
        return false;
    }

    const float offset = kOutsideOffset, step = kStepSize;
    std::vector<QJPlosPolygon::Particle> samples = QJPlosPolygon::sampleExteriorPoints(footprint->outline, offset, step);
    const size_t initialSize = samples.size();
    auto inSomeBuilding = [&](const QJPlosPolygon::Point& p) {
        return std::get<0>(QJGeoAccess3dBuildingGeometry::findContainingFootprint(p, footprints));
    };
    // This has to come before the erase below, which removes the very samples that
    // fInteriorSamples records.
    if (fVerbose)
        for (const auto& s : samples)
            if (auto c = fBuildingGeometry->coordinateOfPoint(s.position, crumb.latitude, crumb.longitude))
                (inSomeBuilding(s.position) ? fInteriorSamples : fExteriorSamples).push_back(*c);
    // A point outside this outline can still lie in an adjoining building, so all footprints are
    // tested. If neighbours cover every sample, there is no way out to score and the match fails.
    samples.erase(std::remove_if(samples.begin(), samples.end(),
                                 [&](const QJPlosPolygon::Particle& s) { return inSomeBuilding(s.position); }),
                  samples.end());
    OBM_VERBOSE("OBM, initialSize,%{public}ld,finalSize,%{public}ld", long(initialSize), long(samples.size()));
    if (samples.empty()) {
        OBM_VERBOSE("#Warning, OBM, no exterior particles remaining");
        return false;
    }

    setObservationCovarMatrix(crumb);
    // A sample must score strictly above 0 to win, so scores that underflow to 0 leave best null.
    // On a tie the earlier sample stays.
    double bestScore = 0, bestCourse = -1;
    // Points into samples, which must not change size from here on.
    const QJPlosPolygon::Particle* best = nullptr;
    for (const auto& s : samples) {
        // The offset from the sample to the fix at the origin: a sample at (3, 4) gives east -3
        // and north -4.
        const double east = -s.position.x, north = -s.position.y;
        // With x as the first argument, atan2 yields a course clockwise from north. Heading (1, 0)
        // gives 90; heading (-1, 0) gives -90, which wraps to 270.
        double course = std::atan2(s.heading.x, s.heading.y) * 180 / M_PI;
        if (course < 0)
            course += 360;
        // The smaller angle between the two courses: 350 against 10 differs by 340, which folds to
        // 20. Without a course in the crumb the difference stays 0, so heading favours no sample.
        double delta = 0;
        if (crumb.course >= 0) {
            delta = std::fabs(crumb.course - course);
            delta = std::fmod(delta, 360);
            if (delta > 180)
                delta = 360 - delta;
        }
        double score = 0, varFactor = 0;
        QJMapDataUtil::calculateScoreAndVarFactor(fObservationCovariance, east, north, 0, delta, score, varFactor);
        OBM_VERBOSE("OBM,particleCourse,%{public}.2lf,crumbCourse,%{public}.2lf,deltaCourse,%{public}.2lf,particle,"
                    "%{public}.6lf,%{public}.6lf,crumb,%{public}.6lf,%{public}.6lf,deltaPos,%{public}.6lf,%{public}.6lf,"
                    "score,%{public}.5lg,bestScore,%{public}.5lg,varFactor,%{public}.5lg",
                    course, crumb.course, delta, s.position.x, s.position.y, 0.0, 0.0, east, north, score, bestScore,
                    varFactor);
        if (score > bestScore) {
            bestScore = score;
            bestCourse = course;
            best = &s;
        }
    }
    if (!best) {
        ++fNoMatch;
        return true;
    }
    // Turns the local point back into degrees around the fix; first is the latitude and second the
    // longitude. The crumb's results are written only after this has succeeded.
    const auto coordinate = fBuildingGeometry->coordinateOfPoint(best->position, crumb.latitude, crumb.longitude);
    if (!coordinate) {
        OBM_VERBOSE("#Warning, OBM, LonLat conversion failed,point,%{public}lf,%{public}lf", best->position.x,
                    best->position.y);
        return false;
    }
    const double latitudeBefore = crumb.latitude, longitudeBefore = crumb.longitude, haccBefore = crumb.horizontalUncertainty;
    crumb.isUsable = true;
    crumb.type = 3;
    crumb.score = float(bestScore);
    // Type 3 changes the uncertainty alone, type 1 also moves the snap and full-snap positions and
    // the course. The crumb's own latitude and longitude stay as they were in either case.
    if (fAllowPositionOverride) {
        crumb.type = 1;
        crumb.snapLatitude = crumb.fullSnapLatitude = coordinate->first;
        crumb.snapLongitude = crumb.fullSnapLongitude = coordinate->second;
        crumb.snapCourse = crumb.fullSnapCourse = bestCourse;
    }
    // Adding the distance makes the uncertainty circle around the unmoved fix reach beyond the
    // best sample. A sample at (6, 8) with 12 m gives 10 + 12 = 22 m, which a dense neighbourhood
    // raises to the default minimum of 25 m.
    double hacc = std::hypot(best->position.x, best->position.y) + crumb.horizontalUncertainty;
    if (fNeighborhoodCharacter.type == 2) {
        OBM_VERBOSE("OBM, inflatedHacc, %{public}.2lf, fMinHorizontalUncertaintyAmidstBuildings, %{public}.2lf. "
                    "choosing max",
                    hacc, double(fMinHorizontalUncertaintyAmidstBuildings));
        hacc = std::max(hacc, double(fMinHorizontalUncertaintyAmidstBuildings));
    }
    crumb.horizontalUncertainty = hacc;
    // The best sample's coordinate is as private as the fix's own.
    OBM_VERBOSE("OBM, a-priori,%{private}.6lf,%{private}.6lf,course,%{public}.2lf,hacc,%{public}.2lf,a-posteriori,"
                "%{private}.6lf,%{private}.6lf,course,%{public}.2lf,hacc,%{public}.2lf,bestScore,%{public}.6lg,"
                "bestLonLat,%{private}.6lf,%{private}.6lf,bestCourseInDegrees,%{public}.2lf,"
                "fAllowPositionOverride,%{public}d,",
                latitudeBefore, longitudeBefore, crumb.course, haccBefore, crumb.snapLatitude, crumb.snapLongitude,
                crumb.snapCourse, crumb.horizontalUncertainty, bestScore, coordinate->second, coordinate->first,
                bestCourse, int(fAllowPositionOverride));
    return true;
}
