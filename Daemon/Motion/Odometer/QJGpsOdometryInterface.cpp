/*
 * Turns successive GNSS fixes into a running odometer, a distance step and that step's accuracy,
 * through either the subsampler or the smoother. Both update overloads convert their input to
 * stGPSsa and meet in run, which screens the fix, checks the time since the last one, feeds the
 * engine and rejects steps of impossible speed. An engine must be installed before the first
 * update. Because an engine's total can drop at a reset, a carried distance is added so that the
 * reported odometer doesn't fall with it.
 */
#include "Daemon/Motion/Odometer/QJGpsOdometryInterface.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Odometer/QJGpsOdometrySmoother.h"
#include "Daemon/Motion/Odometer/QJGpsOdometrySubsampler.h"
#include "Daemon/Motion/Odometer/QJOdometerLog.h"
#include "Platform/Log/PVAssert.h"

#include <algorithm>
#include <cmath>

namespace {
bool finite(std::initializer_list<double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Accuracies in range (negated so that NaN is out of range) and every number finite.
bool usableFix(double lat, double lon, double alt, double hAcc, double vAcc, double time) {
    if (!(hAcc > 0 && hAcc <= QJGpsOdometryInterface::kMaxHorizontalAccuracy) || !(vAcc > 0))
        return false;
    return finite({lat, lon, alt, hAcc, vAcc, time});
}

// Both coordinates must be near zero, so real fixes on the equator or on the prime meridian still
// pass.
bool nullIsland(double lat, double lon) {
    return std::fabs(lat) < 1e-7 && std::fabs(lon) < 1e-7;
}

bool locationValid(const QJGpsLocation& l) {
    return l.week != 0 && l.location.timestamp > 0;
}
} // namespace

QJGpsOdometryInterface::QJGpsOdometryInterface()
    : fHardwareGnssGroupA(QJPlatformInfo::isHardwareGnssGroupA()) {}
QJGpsOdometryInterface::~QJGpsOdometryInterface() = default;

void QJGpsOdometryInterface::installSubsampler() {
    fSubsampleDistanceTrack = std::make_unique<QJGpsOdometrySubsampler>(5);
}

void QJGpsOdometryInterface::installSmoother() {
    fSmoother = std::make_unique<QJGpsOdometrySmoother>();
    fSmoother->configure();
}

// The altitude is the caller's, not the location's own. The smoother works from this struct, while
// the subsampler gets the location's altitude through Fix.
void QJGpsOdometryInterface::convertToGPSsa(const QJGpsLocation& g, double altitude, egret::stGPSsa& s) {
    const QJDaemonLocation& l = g.location;
    s = egret::stGPSsa{};
    s.time = QJCommonGpsTimeToPVTime(int(g.week), int(g.towMs));
    s.latitude = l.coordinate.latitude;
    s.longitude = l.coordinate.longitude;
    s.horizontalAccuracy = l.horizontalAccuracy;
    s.speed = l.speed;
    s.course = l.course;
    s.altitude = altitude;
    s.verticalAccuracy = l.verticalAccuracy;
    s.gpsWeek = int32_t(g.week);
    s.gpsTimeOfWeekMs = double(g.towMs);
    s.reserved104 = g.undulation;
    s.speedAccuracy = l.speedAccuracy;
    s.courseAccuracy = l.courseAccuracy;
    s.horizontalAccuracy2 = g.ellipseA;
    s.horizontalAccuracy3 = g.ellipseB;
    s.reserved144[0] = g.ellipseAzimuth;
    s.reserved144[1] = g.hdop;
    s.reserved144[2] = g.vdop;
    s.reserved144[3] = g.odometer;
    s.reserved144[4] = g.timeUncertainty;
    s.reserved144[5] = g.ageOfPowerMode;
    s.reserved192 = g.lp;
    s.reserved200[0] = g.reliability;
    s.reserved200[1] = g.ns;
    s.reserved200[2] = g.ms;
    s.reserved224 = g.sa;
    s.reserved232 = g.verticalSpeed;
    s.reserved240 = g.verticalSpeedAccuracy;
}

void QJGpsOdometryInterface::convertToGPSsa(const GNSS::PerEpochData& e, egret::stGPSsa& s) {
    s = egret::stGPSsa{};
    s.time = e.pvTimeGps;
    s.latitude = e.lat;
    s.longitude = e.lon;
    s.horizontalAccuracy = e.hunc;
    s.speed = e.speed;
    s.course = e.course;
    s.altitude = e.altitude;
    s.verticalAccuracy = e.vunc;
    s.gpsWeek = e.gpsWeek();
    s.gpsTimeOfWeekMs = e.gpsTimeOfWeek() * 1000.0;
    s.reserved104 = e.undulation;
    s.speedAccuracy = e.speedUnc;
    s.courseAccuracy = e.courseUnc;
    s.horizontalAccuracy2 = e.semiMaj;
    s.horizontalAccuracy3 = e.semiMin;
    s.reserved144[0] = e.semiMajAz;
    // An epoch has no counterpart for these fields, so they are set to -1 instead of being left at
    // zero, which could read as a measurement.
    for (int i = 1; i < 6; ++i)
        s.reserved144[i] = -1;
    s.reserved192 = -1;
    for (double& v : s.reserved200)
        v = -1;
    s.reserved224 = -1;
    // An epoch gives no vertical speed: none (0) with a wide uncertainty.
    s.reserved232 = 0;
    s.reserved240 = 10;
}

// The first fix has nothing to be measured from: it succeeds with the interval left at -1. A
// rejected time still becomes the new reference, so one clock step costs one fix: if 90 is
// rejected after 100, a following 91 gives 1 s, not -9 s.
bool QJGpsOdometryInterface::getTimeInterval(double time, double& interval) {
    interval = -1;
    if (fLastTime > 0) {
        interval = time - fLastTime;
        if (interval < kMinInterval) {
            QJ_COMMON_LOG(QJOdometerGnssLog(), kPVLogTypeDefault, 2,
                          "#Warning,GPSODOM,invalid time between positions %{public}lf", interval);
            fLastTime = time;
            return false;
        }
    }
    fLastTime = time;
    return true;
}

bool QJGpsOdometryInterface::isSpeedPossible(double interval, double distance) const {
    const double speed = distance / interval;
    // The negative case catches a positive distance on the first fix, whose interval is -1: 5 m
    // would give -5 m/s.
    if (speed > kMaxSpeed || speed < 0) {
        QJ_COMMON_LOG(QJOdometerGnssLog(), kPVLogTypeError, 2,
                      "GPSODOM,impossible speed,%{public}f,timeInterval,%{public}f,deltaDist,%{public}f",
                      speed, interval, distance);
        return false;
    }
    return true;
}

// Sets both window and multiplier on every call, so leaving an activity also undoes its tuning:
// going from running to walking brings the multiplier back to 1.0. Does nothing when the smoother
// is the engine.
void QJGpsOdometryInterface::configureSubsamplerForActivity(const QJMotionActivity& activity) {
    if (!fSubsampleDistanceTrack)
        return;
    uint32_t window = 5;
    double multiplier = 1.0;
    if (QJMotionActivity::isTypeCycling(activity.type)) {
        window = 3;
    } else if (QJMotionActivity::isTypeSwimming(activity.type)) {
        window = 15;
    } else if (QJMotionActivity::isTypeRunning(activity.type) && QJPlatformInfo::isWatch() &&
               QJPlatformInfo::isHardwareGnssGroupA()) {
        multiplier = 1.02;
    }
    fSubsampleDistanceTrack->changeWindowSize(window);
    fSubsampleDistanceTrack->changeDistanceMultiplier(multiplier);
}

// Combines a position estimate with a speed estimate of the step's error. The cross term makes
// similar accuracies nearly cancel: sc = sp = 2 gives q = 4 + 4 - 7.9504 = 0.0496 and u of about
// 0.22. A result of -1 or 0 makes run report the step as not valid.
double QJGpsOdometryInterface::computeDeltaDistanceAccuracy(const egret::stGPSsa& p, const egret::stGPSsa& c,
                                                            double dt) {
    double sc = std::sqrt(c.horizontalAccuracy2 * c.horizontalAccuracy2 +
                          c.horizontalAccuracy3 * c.horizontalAccuracy3) /
                2.45;
    double sp = std::sqrt(p.horizontalAccuracy2 * p.horizontalAccuracy2 +
                          p.horizontalAccuracy3 * p.horizontalAccuracy3) /
                2.45;
    if (fHardwareGnssGroupA) {
        sc /= 2.45;
        sp /= 2.45;
    }
    if (sc <= 0 && sp <= 0)
        return -1;
    const double q = sc * sc + sp * sp - 1.9876 * sc * sp;
    double u = q > 0 ? std::sqrt(q) : 0;
    if (p.speedAccuracy > 0 && c.speedAccuracy > 0) {
        const double d = fDistanceCalc.calculateDistanceBetweenCoordinates(p.latitude, p.longitude,
                                                                           c.latitude, c.longitude, 0);
        const double h =
            dt * 0.5 * std::sqrt(p.speedAccuracy * p.speedAccuracy + c.speedAccuracy * c.speedAccuracy);
        const double x = dt * (p.speed + c.speed) / 2;
        // A distance that agrees with the mean speed takes the speed-based error; otherwise the
        // larger of the two counts. With dt 1, speeds 3 and 3 and speed accuracies 3 and 4, h is
        // 2.5 and x is 3, so a d of 5 lies between 0 and 6.75, u becomes 2.5 and the result is
        // 1.0.
        u = (std::max(0.0, x - 1.5 * h) < d && d < x + 1.5 * h) ? h : std::max(u, h);
    }
    return u > 0 ? std::max(0.4 * u, 0.25) : u;
}

void QJGpsOdometryInterface::resetEngine() {
    if (fSubsampleDistanceTrack)
        fSubsampleDistanceTrack->reset();
    else if (fSmoother)
        fSmoother->reset();
    // Must follow the reset, since it compares the engine's new total with what was last reported.
    keepReportedOdometer();
}

double QJGpsOdometryInterface::engineOdometer() const {
    if (fSmoother)
        return fSmoother->totalDistance();
    if (fSubsampleDistanceTrack)
        return fSubsampleDistanceTrack->odometer();
    return -1;
}

// Raises the carry just enough to close a drop in the engine's total, and never lowers it. If 1200
// was reported and the engine now reads 0, the carry becomes 1200, and an engine total of 15 is
// then reported as 1215.
void QJGpsOdometryInterface::keepReportedOdometer() {
    const double engine = engineOdometer();
    if (engine >= 0 && engine + fCarriedDistance < fReportedOdometer)
        fCarriedDistance = fReportedOdometer - engine;
}

QJGpsOdometryInterface::Outputs QJGpsOdometryInterface::run(const Fix& f, const egret::stGPSsa& current,
                                                            const egret::stGPSsa* previous, double dt,
                                                            const char* maxIntervalWarning,
                                                            const char* smootherResetWarning) {
    Outputs out;
    // Unusable fixes leave before getTimeInterval, so they don't move the time reference; the next
    // good fix is measured across the gap.
    if (!usableFix(f.latitude, f.longitude, f.altitude, f.horizontalAccuracy, f.verticalAccuracy, f.time))
        return out;
    if (nullIsland(f.latitude, f.longitude)) {
        QJ_COMMON_LOG(QJOdometerGnssLog(), kPVLogTypeFault, 0, "GPSODOM,Null Island not allowed");
        return out;
    }
    double interval = -1;
    if (!getTimeInterval(f.time, interval))
        return out;
    if (interval > kMaxInterval) {
        QJ_COMMON_LOG(QJOdometerGnssLog(), kPVLogTypeDefault, 2, "%{public}s %{public}lf", maxIntervalWarning,
                      interval);
        // The fix that ends a long gap is not fed to the engine, but its time is already the
        // reference for the next interval.
        resetEngine();
        return out;
    }
    if (!fSmoother) {
        PV_ASSERT_MSG(fSubsampleDistanceTrack, "fSubsampleDistanceTrack");
        fSubsampleDistanceTrack->update(f.latitude, f.longitude, f.altitude, f.horizontalAccuracy,
                                        f.verticalAccuracy, f.time);
        out.odometer = fSubsampleDistanceTrack->odometer();
        out.deltaDistance = fSubsampleDistanceTrack->deltaDistance();
        if (out.deltaDistance >= 0 && previous)
            out.deltaDistanceAccuracy = computeDeltaDistanceAccuracy(*previous, current, dt);
    } else if (fSmoother->update(current)) {
        out.odometer = fSmoother->totalDistance();
        out.deltaDistance = fSmoother->deltaDistance();
        if (out.deltaDistance >= 0 && previous)
            out.deltaDistanceAccuracy = computeDeltaDistanceAccuracy(*previous, current, dt);
    }
    // A negative delta means there is no step to check, so it skips the speed test and the
    // odometer is still reported.
    if (out.deltaDistance < 0 || isSpeedPossible(interval, out.deltaDistance)) {
        out.valid = out.deltaDistanceAccuracy > 0;
        if (out.odometer >= 0) {
            out.odometer += fCarriedDistance;
            fReportedOdometer = out.odometer;
        }
        return out;
    }
    if (!fSmoother)
        QJ_COMMON_LOG(QJOdometerGnssLog(), kPVLogTypeDefault, 2,
                      "#Warning,GPSODOM,maximium speed exceeded resetting subsampler");
    else
        QJ_COMMON_LOG(QJOdometerGnssLog(), kPVLogTypeDefault, 2, "%{public}s", smootherResetWarning);
    // The engine has already added the impossible step. Resetting it drops that step, and as
    // fReportedOdometer wasn't updated, the carry resumes from the last accepted total.
    resetEngine();
    return Outputs();
}

void QJGpsOdometryInterface::update(GNSS::PerEpochData& current, const GNSS::PerEpochData& previous,
                                    const QJMotionActivity& activity) {
    if (activity.type != fLastMotionActivity.type) {
        configureSubsamplerForActivity(activity);
        // A new window or multiplier may change the engine's total, so the carry is brought up to
        // date before this epoch runs.
        keepReportedOdometer();
        fLastMotionActivity = activity;
    }
    egret::stGPSsa now, before;
    convertToGPSsa(current, now);
    const bool hasPrevious = previous.posValid;
    double dt = 0;
    if (hasPrevious) {
        convertToGPSsa(previous, before);
        dt = std::fabs(current.pvTimeGps - previous.pvTimeGps);
    }
    const Outputs out =
        run({current.lat, current.lon, current.altitude, current.hunc, current.vunc, current.pvTimeGps}, now,
            hasPrevious ? &before : nullptr, dt, "#Warning GPSODOM,exceeded max interval",
            "#Warning GPSODOM,maximium speed exceeded resetting smoother");
    // Written even when run rejects the epoch, so no earlier values stay in these fields.
    current.odometer = out.odometer;
    current.deltaDistance = out.deltaDistance;
    current.deltaDistanceAccuracy = out.deltaDistanceAccuracy;
    current.odometryValid = out.valid;
}

void QJGpsOdometryInterface::update(const QJGpsLocation& current, const QJGpsLocation& previous,
                                    double altitude, double& odometer, double& deltaDistance,
                                    double& deltaDistanceAccuracy) {
    egret::stGPSsa now, before;
    convertToGPSsa(current, altitude, now);
    const bool hasPrevious = locationValid(previous);
    double dt = 0;
    if (hasPrevious) {
        convertToGPSsa(previous, altitude, before);
        // Weeks are folded into one millisecond count so that a week rollover doesn't break the
        // difference: 500 ms into a week against 604799500 ms into the week before gives 1000 ms,
        // a dt of 1.0 s.
        const int64_t a = int64_t(current.week) * QJGpsLocation::kMsPerWeek + current.towMs;
        const int64_t b = int64_t(previous.week) * QJGpsLocation::kMsPerWeek + previous.towMs;
        dt = double(a > b ? a - b : b - a) / 1000.0;
    }
    const QJDaemonLocation& l = current.location;
    const Outputs out =
        run({l.coordinate.latitude, l.coordinate.longitude, l.altitude, l.horizontalAccuracy,
             l.verticalAccuracy, now.time},
            now, hasPrevious ? &before : nullptr, dt, "#Warning,GPSODOM,exceeded max interval",
            "#Warning,GPSODOM,maximium speed exceeded resetting smoother");
    odometer = out.odometer;
    deltaDistance = out.deltaDistance;
    deltaDistanceAccuracy = out.deltaDistanceAccuracy;
}
