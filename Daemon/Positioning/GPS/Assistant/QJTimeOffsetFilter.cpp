/*
 * Turns noisy pairs of time stamps into a smoothed clock offset with an uncertainty. Each call to
 * update first rejects offsets that are not finite, then collects samples until windowVariance
 * yields a usable fR, then either restarts the state through reinitialise or runs one Kalman step
 * on fX and fP. Every path writes both outputs, so the return value alone tells a tracked offset
 * from a provisional one.
 */
#include "Daemon/Positioning/GPS/Assistant/QJTimeOffsetFilter.h"

#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <cmath>

namespace {

PVLogRef filterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}

constexpr double kMaximumMeasurementVariance = 0.25; // s²
constexpr double kJumpTest = 20.25;                  // 4.5 sigma, squared
constexpr double kOutlierTest = 9;                   // 3 sigma, squared
// Ten seconds without a sample add 5.625e-4 s², a drift of about 0.024 s at one sigma.
constexpr double kProcessNoiseRate = 5.625e-5;       // s² per second of internal time
// A floor for the reported uncertainty only; fP itself may fall below it.
constexpr double kMinimumVariance = 2.25e-6;         // (0.0015 s)²

} // namespace

QJTimeOffsetFilter::QJTimeOffsetFilter(const double& maximumGap, const uint32_t& varianceWindow,
                                       bool useMedian, const double& varianceScale)
    : fMaximumGap(maximumGap), fVarianceWindow(varianceWindow), fOffsets(varianceWindow),
      fUseMedian(useMedian), fVarianceScale(varianceScale) {}

// The sample variance (divisor n − 1) of the offsets about their mean; 0 for fewer than two.
double QJTimeOffsetFilter::windowVariance() const {
    const auto& samples = fOffsets.samples();
    const size_t n = samples.size();
    if (n < 2)
        return 0;
    double mean = 0;
    for (double s : samples)
        mean += s;
    mean /= double(n);
    double squares = 0;
    for (double s : samples)
        squares += (s - mean) * (s - mean);
    return squares / double(n - 1);
}

void QJTimeOffsetFilter::reinitialise(double internalTime, double z, double& filteredOffset,
                                      double& offsetUncertainty) {
    // So wide a variance gives the next Kalman step a gain close to 1, and the estimate then
    // follows that sample almost entirely.
    fP = kInitialVariance;
    fX = z;
    filteredOffset = fX;
    offsetUncertainty = kInitialUncertainty;
    fInitialised = true;
    fLastTime = internalTime;
    // Offsets from before the restart must not outvote the new ones. The restarting sample is not
    // added either, so the median first acts on the third tracked sample.
    if (fUseMedian)
        fMedian.reset();
}

bool QJTimeOffsetFilter::update(const double& internalTime, const double& externalTime,
                                double& filteredOffset, double& offsetUncertainty) {
    const double raw = internalTime - externalTime;
    // Time stamps come from outside: an offset that is not a number would stay in every later estimate.
    if (!std::isfinite(raw)) {
        PVLOG_ERROR(filterLog(),
                    "#Warning time offset not finite,internalTimeSecs,%.6lf,externalTimeSecs,%.6lf",
                    internalTime, externalTime);
        filteredOffset = raw;
        offsetUncertainty = kInitialUncertainty;
        return false;
    }
    if (!fMeasurementNoiseReady) {
        fOffsets.update(raw);
        bool accepted = false;
        if (fOffsets.count() >= fVarianceWindow) {
            // The scale applies to the standard deviation, hence its square: with a scale of 2, a
            // sample variance of 1/16 gives 0.25, which the strict limit below refuses.
            fR = fVarianceScale * fVarianceScale * windowVariance();
            accepted = fR > 0 && fR < kMaximumMeasurementVariance;
            if (accepted)
                PVLOG_DEFAULT(filterLog(), "Estimated,time offset measurement variance(s^2),%.12g", fR);
            else
                PVLOG_DEFAULT(filterLog(),
                              "#Warning Unacceptable,time offset measurement variance(s^2),%.12g", fR);
        }
        if (!accepted) {
            filteredOffset = raw;
            offsetUncertainty = kInitialUncertainty;
            fLastTime = internalTime;
            return false;
        }
        // No return here: the accepted sample also initialises the state, so with a window of 20
        // the 21st sample is the first tracked.
        fMeasurementNoiseReady = true;
    }

    // A gap of exactly the maximum still tracks, and a step back in time is negative and so never
    // counts as a gap.
    if (!fInitialised || internalTime - fLastTime > fMaximumGap) {
        reinitialise(internalTime, raw, filteredOffset, offsetUncertainty);
        return false;
    }

    const double previousTime = fLastTime;
    fLastTime = internalTime;
    double z = raw;
    if (fUseMedian) {
        fMedian.addSample(raw);
        if (fMedian.size() >= 3)
            QJCommonGetOrderStatistic(fMedian, kQJOrderStatisticMedian, z);
    }

    if (fP + fR <= 0) {
        fMeasurementNoiseReady = false;
        reinitialise(internalTime, raw, filteredOffset, offsetUncertainty);
        PVLOG_FAULT(filterLog(), "Unexpected,state plus measurement covariance < 0.");
        return false;
    }

    const double v = z - fX;
    // Measured against the variance before process noise, because the result decides how much
    // noise to add.
    const double vtest2 = v * v / (fP + fR);
    double q = 0;
    double r = fR;
    if (vtest2 > kJumpTest) {
        // The added variance pulls the gain towards 1, so a real jump is followed at once: v of 60
        // s gives q of 3600 s², and with r below 0.25 the gain exceeds 0.9999.
        q = v > kInitialUncertainty ? kInitialVariance : v * v;
    } else {
        // A sample stamped before the previous one adds no noise: a negative one would drive the
        // state variance below zero and the uncertainty to its floor.
        q = kProcessNoiseRate * std::max(0.0, internalTime - previousTime);
        if (vtest2 > kOutlierTest)
            r = 2 * fR;
    }
    fLastQ = q;
    const double k = (fP + q) / (fP + q + r);
    const double p = (fP + q) * (1 - k);
    const double x = fX + v * k;
    // A jump so large that its square overflows would leave the state not a number for good.
    if (!std::isfinite(p) || !std::isfinite(x)) {
        PVLOG_ERROR(filterLog(), "#Warning time offset jump beyond range,v,%.9g,reinitialising", v);
        reinitialise(internalTime, raw, filteredOffset, offsetUncertainty);
        return false;
    }
    // The state changes only after both results proved finite.
    fP = p;
    fX = x;
    offsetUncertainty = std::sqrt(std::max(fP, kMinimumVariance));
    filteredOffset = fX;
    PVLOG_DEBUG(
        filterLog(),
        "internalTimeSecs,%.6lf,externalTimeSecs,%.6lf,filteredOffsetSecs,%.6lf,offsetUncertaintySecs,"
        "%.9g,R,%.9g,Q,%.9g,v,%.9g,vtest2,%.9g",
        internalTime, externalTime, fX, offsetUncertainty, r, q, v, vtest2);
    return true;
}
