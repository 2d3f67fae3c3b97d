#include "Daemon/Motion/Odometer/QJGpsOdometryInterface.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"

#include <algorithm>
#include <cmath>

namespace {
int32_t gpsWeek(const GNSS::PerEpochData& e) {
    return int32_t(double(e.time.gpsNs) / 1e9 / 604800.0);
}
double gpsTimeOfWeekSeconds(const GNSS::PerEpochData& e) {
    return std::fmod(double(e.time.gpsNs) / 1e9, 604800.0);
}
} // namespace

QJGpsOdometryInterface::QJGpsOdometryInterface(bool subsample) {
    if (subsample)
        fSubsampler = std::make_unique<QJGpsOdometrySubsampler>();
}

void QJGpsOdometryInterface::convertToGPSsa(const QJGpsLocation& g, double altitude, egret::stGPSsa& s) {
    const QJDaemonLocation& l = g.location;
    s = egret::stGPSsa{};
    s.time = l.timestamp;
    s.latitude = l.coordinate.latitude;
    s.longitude = l.coordinate.longitude;
    s.horizontalUncertainty = l.horizontalAccuracy;
    s.speed = l.speed;
    s.course = l.course;
    s.ellipsoidalAltitude = altitude;
    s.verticalUncertainty = l.verticalAccuracy;
    s.gpsWeek = int32_t(g.week);
    s.gpsTimeOfWeekMs = double(g.towMs);
    s.undulation = g.undulation;
    s.speedUncertainty = l.speedAccuracy;
    s.courseUncertainty = l.courseAccuracy;
    s.semiMajor = g.ellipseA;
    s.semiMinor = g.ellipseB;
    s.semiMajorAzimuth = g.ellipseAzimuth;
    s.carriedFloat1 = g.hdop;
    s.carriedFloat2 = g.vdop;
    s.carriedDouble1 = g.odometer;
    s.carriedInt1 = g.lp;
    s.carriedByte1 = g.sa;
    s.reliability = g.reliability;
    s.carriedByte2 = g.vtow;
    s.carriedByte3 = g.ctow;
    s.carriedDouble3 = g.timeUncertainty;
    s.carriedInt2 = g.ns;
    // Truncated toward zero; a value that does not fit (or NaN) carries nothing.
    s.carriedDouble3Truncated =
        std::isfinite(g.timeUncertainty) && std::fabs(g.timeUncertainty) < 2147483648.0
            ? int32_t(g.timeUncertainty)
            : -1;
    s.carriedDouble2 = g.ageOfPowerMode;
    s.carriedInt3 = g.ms;
    s.verticalSpeed = g.verticalSpeed;
    s.verticalSpeedUncertainty = g.verticalSpeedAccuracy;
}

void QJGpsOdometryInterface::convertToGPSsa(const GNSS::PerEpochData& e, egret::stGPSsa& s) {
    s = egret::stGPSsa{};
    // Seconds, like a location's sample: the fix time is already an absolute time in seconds.
    s.time = e.time.pvTime;
    s.latitude = e.lat;
    s.longitude = e.lon;
    s.horizontalUncertainty = e.hunc;
    s.speed = e.speed;
    s.course = e.course;
    s.ellipsoidalAltitude = e.altitude;
    s.verticalUncertainty = e.vunc;
    s.gpsWeek = gpsWeek(e);
    s.gpsTimeOfWeekMs = gpsTimeOfWeekSeconds(e) * 1000.0;
    s.undulation = e.undulation;
    s.speedUncertainty = e.speedUnc;
    s.courseUncertainty = e.courseUnc;
    s.semiMajor = e.semiMaj;
    s.semiMinor = e.semiMin;
    s.semiMajorAzimuth = e.semiMajAz;
    s.verticalSpeed = 0;
    s.verticalSpeedUncertainty = 10;
}

double QJGpsOdometryInterface::distanceUncertainty(const egret::stGPSsa& p, const egret::stGPSsa& c,
                                                   double dt) {
    double ac = std::sqrt(c.semiMajor * c.semiMajor + c.semiMinor * c.semiMinor) / 2.45;
    double ap = std::sqrt(p.semiMajor * p.semiMajor + p.semiMinor * p.semiMinor) / 2.45;
    if (QJPlatformInfo::isHardwareGnssGroupA()) {
        ac /= 2.45;
        ap /= 2.45;
    }
    if (ac <= 0 && ap <= 0)
        return -1;
    const double q = ac * ac + ap * ap - 1.9876 * ac * ap;
    const double u = q > 0 ? std::sqrt(q) : 0;
    double result = u;
    if (p.speedUncertainty > 0 && c.speedUncertainty > 0) {
        const double d = fDistanceCalc.calculateDistanceBetweenCoordinates(p.latitude, p.longitude,
                                                                           c.latitude, c.longitude, 0);
        const double h =
            dt * 0.5 *
            std::sqrt(p.speedUncertainty * p.speedUncertainty + c.speedUncertainty * c.speedUncertainty);
        const double r = 1.5 * h;
        const double e = (p.speed + c.speed) * 0.5 * dt;
        const double lo = std::max(e - r, 0.0);
        result = (lo < d && d < e + r) ? h : std::max(u, h);
    }
    return result > 0 ? std::max(0.4 * result, 0.25) : result;
}

void QJGpsOdometryInterface::configureSubsampler(const QJMotionActivity& activity) {
    if (!fSubsampler)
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
    fSubsampler->changeWindowSize(window);
    fSubsampler->changeDistanceMultiplier(multiplier);
}

void QJGpsOdometryInterface::setGyroBiasCallback(JXGyroBiasEstimator::Callback callback, void* userData) {
    fGyroBiasEstimator.setCallback(callback, userData);
}

bool QJGpsOdometryInterface::feedGyro(const float rate[3], uint64_t timestamp) {
    if (fLastGyroTimeUs != 0) {
        const uint64_t gap = timestamp - fLastGyroTimeUs; // earlier: a huge gap
        if (gap > kGyroRestartGap) {
            fGyroBiasEstimator.reset(gap);
            if (fHasBiasFit)
                fTemperatureFit.setFit(fBiasFit);
            if (fLastGyroTemperature != FLT_MAX)
                fTemperatureFit.feedGyroTemperature(fLastGyroTemperature);
        }
    }
    fLastGyroTimeUs = timestamp;
    return fGyroBiasEstimator.feedGyro(rate, timestamp);
}

void QJGpsOdometryInterface::feedGyroTemperature(float temperature) {
    fTemperatureFit.feedGyroTemperature(temperature);
    fLastGyroTemperature = temperature;
}

void QJGpsOdometryInterface::setBiasFit(const JXLinearTemperatureFit::Parameters& fit) {
    fHasBiasFit = true;
    fBiasFit = fit;
    fTemperatureFit.setFit(fit);
}
