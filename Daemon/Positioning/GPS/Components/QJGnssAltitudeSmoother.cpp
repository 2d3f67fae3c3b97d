/*
 * Replaces the smoothed altitude fields of each fix with the output of a one-dimensional Kalman
 * filter. feedPerEpoch drives it: it starts the filter with initKF when there is no usable state,
 * otherwise runs systemPrediction and then, if the fix is good enough, measurementUpdate. The
 * prediction must come first because the update weighs the measurement against the variance that
 * the prediction has just enlarged. fTimeOfState ties the steps together: a negative value means
 * the filter has no state, and each successful step moves it to the current time.
 */
#include "Daemon/Positioning/GPS/Components/QJGnssAltitudeSmoother.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Components/GnssDaemonLocation.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"

#include <cmath>

namespace {
constexpr double kMinimumAltitude = -450, kMaximumAltitude = 8850;
// Starting needs a better fix than updating: an uncertainty of 30 m can correct a running filter
// but cannot start one.
constexpr double kInitMaximumUncertainty = 25, kUpdateMaximumUncertainty = 50;
constexpr double kProcessNoise = 0.09;     // m^2 per second
constexpr double kReinitializeAfter = 120; // seconds without a valid measurement
// The square of a 50 m standard deviation.
constexpr double kMaximumVariance = 2500;  // m^2

// All bounds are exclusive, so an uncertainty of exactly 25 m does not start the filter. A zero or
// negative uncertainty is rejected, as are NaN and infinity.
bool fits(double alt, double unc, double maximumUncertainty) {
    return std::isfinite(alt) && std::isfinite(unc) && alt > kMinimumAltitude && alt < kMaximumAltitude &&
           unc > 0 && unc < maximumUncertainty;
}
} // namespace

void QJGnssAltitudeSmoother::initKF(const double alt, const double altUnc, const double now) {
    // Both times are cleared first, so a rejected fix leaves the filter uninitialized and the next
    // epoch tries again. The estimate, variance and samples keep their old values until a start
    // succeeds.
    fLastValidMeasurementTime = -1;
    fTimeOfState = -1;
    if (fits(alt, altUnc, kInitMaximumUncertainty)) {
        fLastValidMeasurementTime = now;
        fTimeOfState = now;
        fKfX = alt;
        fKfP = altUnc * altUnc;
        // The samples measure distance from the previous estimate, so they say nothing about the
        // new one.
        fSamples.clear();
        fSampleSum = 0;
        SATD_LOG("QJGAS,initKF,KF "
                 "initialized,alt,%{public}.1f,altUnc,%{public}.1f,fLastValidMeasurementTime,%{public}.1f,"
                 "fTimeOfState,%{public}.1f",
                 alt, altUnc, fLastValidMeasurementTime, fTimeOfState);
    } else {
        SATD_LOG("QJGAS,initKF,alt unc invalid for KF initialization,alt,%{public}.1f,altUnc,%{public}.1f,"
                 "fLastValidMeasurementTime,%{public}.1f,fTimeOfState,%{public}.1f",
                 alt, altUnc, fLastValidMeasurementTime, fTimeOfState);
    }
}

bool QJGnssAltitudeSmoother::systemPrediction(const double now, const PVTimeInterval deltaTime,
                                              double& predictedAlt, double& predictedAltUnc) {
    predictedAlt = fKfX;
    // A random walk keeps the altitude and only widens its variance: 10 seconds add 0.9 m^2.
    fKfP += kProcessNoise * std::fabs(deltaTime);
    SATD_LOG_DEBUG(
        "QJGAS,systemPrediction,deltaTime,%{public}.1f,fKfX,%{public}.1f,fKfP,%{public}.1f,fTimeOfState,"
        "%{public}.1f",
        deltaTime, fKfX, fKfP, fTimeOfState);
    if (!(fKfP > 0))
        return false;
    predictedAltUnc = std::sqrt(fKfP);
    // Moving the state time here means the next epoch adds noise for its own interval only, even
    // if no measurement follows.
    fTimeOfState = now;
    return true;
}

bool QJGnssAltitudeSmoother::measurementUpdate(const double alt, const double altUnc, const double now,
                                               double& smoothedAlt, double& smoothedAltUnc) {
    // The oldest sample leaves the sum and the queue together, which keeps the running sum equal
    // to the queue's total.
    if (fSamples.size() >= kMaximumSamples) {
        fSampleSum -= fSamples.front();
        fSamples.pop_front();
    }
    const double y = alt - fKfX;
    // An outlier raises its own measurement variance and so weakens its own pull. With an empty
    // queue, fKfP 16 and altUnc 4, a measurement 4 m above the estimate gives sample 32 and gain
    // 1/3, moving the estimate 1.33 m. One 40 m above gives sample 1616 and gain of about 0.01,
    // moving it only 0.39 m.
    const double sample = altUnc * altUnc + y * y;
    fSamples.push_back(sample);
    fSampleSum += sample;
    const double r = fSampleSum / double(fSamples.size());
    const double k = fKfP / (fKfP + r);
    fKfX += k * y;
    fKfP *= 1 - k;
    if (!(fKfP > 0)) {
        SATD_LOG("#Warning,QJGAS,measurementUpdate,unexpected "
                 "P<=0,P,%{public}.2f,alt,%{public}.2f,fKfX,%{public}.2f,"
                 "K,%{public}.2f,separatelyComputedMeasVariance,%{public}.2f",
                 fKfP, alt, fKfX, k, r);
        return false;
    }
    smoothedAlt = fKfX;
    // This is the spread of recent measurements, not the root of fKfP, which systemPrediction
    // reports.
    smoothedAltUnc = std::sqrt(r);
    fTimeOfState = now;
    fLastValidMeasurementTime = now;
    SATD_LOG_DEBUG(
        "QJGAS,measurementUpdate,alt,%{public}.1f,altUnc,%{public}.1f,K,%{public}.1f,fKfX,%{public}.1f,fKfP,"
        "%{public}.1f,fTimeOfState,%{public}.1f,fLastValidMeasurementTime,%{public}.1f,updatedAltUnc,"
        "%{public}.1f",
        alt, altUnc, k, fKfX, fKfP, fTimeOfState, fLastValidMeasurementTime, smoothedAltUnc);
    return true;
}

void QJGnssAltitudeSmoother::feedPerEpoch(GNSS::DaemonLocation& fix) {
    const double now = QJCommonGetMachContinuousTimeSeconds();
    const double alt = fix.location.altitude;
    const double altUnc = fix.location.verticalAccuracy;
    // An epoch that only starts the filter returns with these values, so the first smoothed
    // altitude comes with a later fix.
    fix.smoothedGPSAltitude = -9999;
    fix.smoothedGPSAltitudeUncertainty = -1;
    // The age counts from the last accepted measurement, not the last prediction, so a run of poor
    // fixes cannot keep the filter going indefinitely. With the last one at 1000 s, an epoch at
    // 1120 s still continues and one at 1121 s starts over.
    if (fTimeOfState < 0 ||
        (fLastValidMeasurementTime > 0 && std::fabs(now - fLastValidMeasurementTime) > kReinitializeAfter)) {
        SATD_LOG("#Warning,QJGAS,initialization "
                 "needed,currentTime,%{public}.1f,fLastValidMeasurementTime,%{public}.1f,"
                 "fTimeOfState,%{public}.1f",
                 now, fLastValidMeasurementTime, fTimeOfState);
        initKF(alt, altUnc, now);
        return;
    }
    // Two fixes at the same clock reading end up here, and the filter restarts from the second.
    if (now - fTimeOfState <= 0) {
        SATD_LOG(
            "#Warning,QJGAS, deltaTime > 0 check failed,reinitialize, currentTime,%{public}.1f,fTimeOfState,"
            "%{public}.1f",
            now, fTimeOfState);
        initKF(alt, altUnc, now);
        return;
    }
    if (!systemPrediction(now, now - fTimeOfState, fix.smoothedGPSAltitude,
                          fix.smoothedGPSAltitudeUncertainty)) {
        SATD_LOG("#Warning,QJGAS,unexpected P < 0,reinitialize, "
                 "currentTime,%{public}.1f,fTimeOfState,%{public}.1f",
                 now, fTimeOfState);
        initKF(alt, altUnc, now);
        return;
    }
    if (fits(alt, altUnc, kUpdateMaximumUncertainty)) {
        if (!measurementUpdate(alt, altUnc, now, fix.smoothedGPSAltitude,
                               fix.smoothedGPSAltitudeUncertainty)) {
            SATD_LOG(
                "#Warning,QJGAS,resetting KF since P < 0,reinitialize, currentTime,%{public}.1f,fTimeOfState,"
                "%{public}.1f",
                now, fTimeOfState);
            initKF(alt, altUnc, now);
            return;
        }
    } else {
        // The fix keeps the predicted altitude and the root of the predicted variance, so output
        // continues through short spells of poor fixes.
        SATD_LOG("#Warning,QJGAS,measurement unappropriate for update,alt,%{public}.2f,altUnc,%{public}.2f,",
                 alt, altUnc);
    }
    if (fKfP > kMaximumVariance) {
        SATD_LOG(
            "#Warning,QJGAS,variance too large to yield,resetting KF,alt,%{public}.2f,variance,%{public}.2f,"
            "fTimeOfState,%{public}.2f",
            alt, fKfP, fTimeOfState);
        fix.smoothedGPSAltitude = -9999;
        fix.smoothedGPSAltitudeUncertainty = -1;
        initKF(alt, altUnc, now);
        return;
    }
    SATD_LOG_DEBUG(
        "QJGAS,yielded,1,fTimeOfState,%{public}.1f,alt,%{public}.1f,altUnc,%{public}.1f,smoothedGPSAltitude,"
        "%{public}.1f,smoothedGPSAltitudeUncertainty,%{public}.1f,fKfX,%{public}.1f,fKfP,%{public}.1f",
        fTimeOfState, alt, altUnc, fix.smoothedGPSAltitude, fix.smoothedGPSAltitudeUncertainty, fKfX, fKfP);
}
