/*
 * Each accepted fix enters a sliding window, the batch smoother is rerun over the whole window,
 * and distance is measured along the smoothed positions. update drives everything: it splits the
 * path at the middle sample into a committed part and a part measured afresh on each run, then
 * raises the greatest distance if their sum exceeds it. Smoother failures after the fix is queued
 * go through fail, which resets the window but banks the distance reached so far. configure has to
 * run before the first update, since it hands the smoother its configuration.
 */
#include "Daemon/Motion/Odometer/QJGpsOdometrySmoother.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Odometer/QJOdometerLog.h"
#include "Platform/NavMath/YQGeodesy.h"

#include <algorithm>
#include <cmath>

// One slot more than the window, so that the working vectors need not grow during updates.
QJGpsOdometrySmoother::QJGpsOdometrySmoother() {
    fPoints.reserve(kWindowSize + 1);
    fSmoothed.reserve(kWindowSize + 1);
    fStates.reserve(kWindowSize + 1);
    fCovariances.reserve(kWindowSize + 1);
}

void QJGpsOdometrySmoother::configure() {
    fSmoother.Configure(egret::BatchedGNSSDataSmootherConfig());
    reset();
}

double QJGpsOdometrySmoother::distance(const egret::stGPSsa& a, const egret::stGPSsa& b, double altitude) {
    return fDistanceCalc.calculateDistanceBetweenCoordinates(a.latitude, a.longitude, b.latitude, b.longitude,
                                                             altitude);
}

// With rejected at 0 or above the count is logged and message is ignored, which is why that caller
// may pass null. The reset also discards the sample just queued, so the next update starts an
// empty window.
bool QJGpsOdometrySmoother::fail(const char* message, long rejected) {
    if (rejected >= 0)
        QJ_COMMON_LOG(QJOdometerGnssLog(), kPVLogTypeFault, 0, "GPSODOM,samples rejected,%{public}lu",
                      static_cast<unsigned long>(rejected));
    else
        QJ_COMMON_LOG(QJOdometerGnssLog(), kPVLogTypeFault, 0, "%{public}s", message);
    reset();
    return false;
}

bool QJGpsOdometrySmoother::update(const egret::stGPSsa& sample) {
    fDeltaGreatestDistance = -1;
    // Taken before any step that can fail: a reset from inside this update then banks the full
    // distance, while a reset between updates banks the value from before the latest one.
    fPreviousGreatestDistance = fGreatestDistance;
    // Negated tests so that a NaN uncertainty counts as missing too.
    if (!(sample.speedAccuracy > 0) || !(sample.reserved240 > 0)) {
        QJ_COMMON_LOG(QJOdometerGnssLog(), kPVLogTypeDefault, 2,
                      "#Warning,GPSODOM,position missing speed information");
        // The sample is left out but the window stays, so the next good sample continues from the
        // same history.
        return false;
    }
    const double referenceAltitude = sample.verticalAccuracy > 0 ? sample.altitude : 0;
    // A first sample has nothing to be measured against: the answer is true, yet the delta stays
    // -1.
    fWindow.push_back(sample);
    if (fWindow.size() == 1)
        return true;
    bool wasFull = false;
    if (fWindow.size() > kWindowSize) {
        fWindow.pop_front();
        wasFull = true;
    }
    const std::size_t n = fWindow.size();
    // The smoother takes a pointer to contiguous samples, which a deque does not provide.
    fPoints.assign(fWindow.begin(), fWindow.end());
    int health = 0;
    std::size_t accepted = 0;
    const int status = fSmoother.Run(fPoints.data(), n, health, fUnused, fTimeOfWeek, fWeeks, fStates,
                                     fCovariances, accepted, fFlags);
    if (status != 0 || health != 0)
        return fail("GPSODOM,smoother is unhealthy");
    // The min keeps the unsigned subtraction from wrapping should accepted exceed n while too few
    // states came back; the logged count is then 0.
    if (accepted < n || fStates.size() < n)
        return fail(nullptr, long(n - std::min(accepted, n)));

    // Starting from the raw samples keeps their times and accuracies; only position and speed are
    // overwritten below.
    fSmoothed.assign(fWindow.begin(), fWindow.end());
    for (std::size_t i = 0; i < n; ++i) {
        const egret::BatchedGNSSDataSmoother::State& s = fStates[i];
        double lla[3];
        if (yqnavigation::ECEFToLLA(s.data(), lla) != 0)
            return fail("GPSODOM,Conversion Failed");
        fSmoothed[i].latitude = lla[0] * QJDistanceCalc::kRadiansToDegrees;
        fSmoothed[i].longitude = lla[1] * QJDistanceCalc::kRadiansToDegrees;
        fSmoothed[i].altitude = lla[2];
        fSmoothed[i].speed = std::sqrt(s[3] * s[3] + s[4] * s[4]);
    }
    if (fShaper)
        fShaper(fSmoothed, fShaperContext);

    double windowDistance = 0;
    double delta = 0;
    // The window has slid by one, so index 30 now holds the sample that was at 31. The step from
    // fPrior to it becomes final, and only indices 30 to 59 are measured again.
    if (wasFull) {
        if (!fPriorValid)
            return fail("GPSODOM,Invalid prior location");
        for (std::size_t i = kMiddle; i + 1 < n; ++i)
            windowDistance += distance(fSmoothed[i], fSmoothed[i + 1], referenceAltitude);
        delta = distance(fPrior, fSmoothed[kMiddle], referenceAltitude);
        fCommittedDistance += delta;
        fPrior = fSmoothed[kMiddle];
        QJ_COMMON_LOG(
            QJOdometerGnssLog(), kPVLogTypeDebug, 2,
            "GPSODOM,time,%{private}.3lf,lat,%{private}.10lf,lon,%{private}.10lf,altWGS84,%{private}."
            "3lf,horizontalSpeed,%{public}.3lf",
            fPrior.time, fPrior.latitude, fPrior.longitude, fPrior.altitude, fPrior.speed);
    } else {
        for (std::size_t i = 0; i + 1 < n; ++i) {
            // Reached once per filling, when the 60th sample arrives: the distance from 0 to 30 is
            // committed, sample 30 becomes the prior, and the sum restarts for 30 to 59.
            if (n == kWindowSize && i == kMiddle) {
                fPrior = fSmoothed[kMiddle];
                fPriorValid = true;
                fCommittedDistance = windowDistance;
                windowDistance = 0;
            }
            windowDistance += distance(fSmoothed[i], fSmoothed[i + 1], referenceAltitude);
        }
    }
    const double total = windowDistance + fCommittedDistance;
    // Smoothing again can shorten the path. With 100 m reached and a new total of 98 m the
    // greatest stays 100 and the delta is 0, not -2.
    fGreatestDistance = std::max(fGreatestDistance, total);
    fDeltaGreatestDistance = fGreatestDistance - fPreviousGreatestDistance;
    QJ_COMMON_LOG(
        QJOdometerGnssLog(), kPVLogTypeDebug, 2,
        "GPSODOM,time,%{public}.3lf,greatestD,%{public}.3lf,deltaGreatestD,%{public}.3lf,totalD,%{public}"
        ".3lf,windowD,%{public}.3lf,deltaD,%{public}.3lf,sumDeltaD,%{public}.3lf",
        sample.time, fGreatestDistance, fDeltaGreatestDistance, total, windowDistance, delta,
        fCommittedDistance);
    return true;
}

void QJGpsOdometrySmoother::reset() {
    QJ_COMMON_LOG(QJOdometerGnssLog(), kPVLogTypeDefault, 2,
                  "GPSODOM,resetting storing distance %{private}.3lf", fPreviousGreatestDistance);
    fBankedDistance += fPreviousGreatestDistance;
    // Banked once: a second reset before the next update must not count it again.
    fPreviousGreatestDistance = 0;
    fWindow.clear();
    fGreatestDistance = 0;
    fCommittedDistance = 0;
    fDeltaGreatestDistance = -1;
    fPriorValid = false;
}
