/*
 * Estimates how far a compass heading may be off, in degrees, and detects when a signal has moved
 * away from its base value for long enough to matter. QJCompassAccuracy gathers inclination and
 * horizontal field through update, and getAccuracy combines that history with the calibration
 * level into one figure. QJThreshold averages samples into observations, compares them with a base
 * taken from the first samples and counts deviations up and down. Both rely on running windows, so
 * results depend on the samples since the last init or reset.
 */
#include "Daemon/Motion/Compass/QJCompassAccuracy.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Compass/QJCompassLog.h"

#include <cmath>

// The compass's lines: unified log and, when it is on, the legacy log.
#define ACCURACY_LOG(type, format, ...)                                                                      \
    QJ_COMMON_LOG(QJCompassLogHandle(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)

QJCompassAccuracy::QJCompassAccuracy(float mean, float scale, std::size_t varianceSampleSize,
                                     std::size_t maxSampleLength, bool coverAttached)
    : fMean(mean), fScale(scale), fDeviationWindow(uint32_t(varianceSampleSize)),
      fDeviationMaximum(maxSampleLength), fHorizontalWindow(uint32_t(varianceSampleSize)),
      fCoverAttached(coverAttached) {
    ACCURACY_LOG(
        kPVLogTypeDefault,
        "mean (%f) scale (%f) variance sample size (%zd) max sample length (%zd), coverAttached (%d)",
        double(mean), double(scale), varianceSampleSize, maxSampleLength, int(coverAttached));
}

void QJCompassAccuracy::init(float mean, float scale, std::size_t varianceSampleSize,
                             std::size_t maxSampleLength) {
    // This is what getAccuracy returns for levels below 1, where -1 means no usable accuracy.
    fDefaultAccuracy = -1.0f;
    fMean = mean;
    fScale = scale;
    fDeviationWindow = QJRunningBufferStats<float>(uint32_t(varianceSampleSize));
    fDeviationMaximum.init(maxSampleLength);
    ACCURACY_LOG(kPVLogTypeDefault, "mean (%f) scale (%f) variance sample size (%zd) max sample length (%zd)",
                 double(mean), double(scale), varianceSampleSize, maxSampleLength);
}

// Stores the squared distance from the expected inclination: with a mean of 60, a reading of 63
// adds 9. The maximum is taken over window means, not single values, so one outlier is diluted by
// its neighbours. The new value must enter the window before its mean is read.
void QJCompassAccuracy::update(float inclination, float horizontal) {
    if (fInclinationCheckEnabled) {
        const float d = inclination - fMean;
        fDeviationWindow.update(d * d);
        fDeviationMaximum.update(QJWindowMean(fDeviationWindow));
    }
    fHorizontalWindow.update(horizontal);
}

// Drops the inclination history but keeps the settings, so fMean and fScale still apply to the
// samples that follow.
void QJCompassAccuracy::reset() {
    fDeviationWindow.clear();
    fDeviationMaximum.clearValues();
}

float QJCompassAccuracy::inclinationAccuracy() const {
    const uint32_t capacity = fDeviationWindow.capacity();
    // With a maximum of 400, a capacity of 4 and a scale of 2 this is 20 / 2 * 2 = 20. The loop
    // below passes bound 15, stops at 30 and returns 15. From 90 upwards the answer is 40. A
    // capacity of 0 would divide by zero, so it counts as no deviation.
    const double e = capacity == 0 ? 0.0
                                   : std::sqrt(double(fDeviationMaximum.maximum())) /
                                         std::sqrt(double(capacity)) * double(fScale);
    static const double kBounds[] = {15, 30, 45, 60, 75, 90};
    float accuracy = 10.0f;
    for (double bound : kBounds) {
        if (e < bound)
            return accuracy;
        accuracy += 5.0f;
    }
    return 40.0f;
}

// The largest angle by which a disturbance of 5 can turn a horizontal field of mean strength h. It
// contributes nothing until the window is full.
float QJCompassAccuracy::horizontalTerm() const {
    if (fHorizontalWindow.capacity() == 0 || fHorizontalWindow.count() < fHorizontalWindow.capacity())
        return 0.0f;
    const double h = QJWindowMean(fHorizontalWindow);
    const double d = 5.0;
    // A field weaker than the disturbance could point anywhere, hence 180. The negated comparison
    // also catches NaN, and h >= d keeps the argument of acos within -1 to 0.
    if (!(h >= d))
        return 180.0f;
    // The worst disturbance is at right angles to the resulting field. For h = 10, c is -0.5 and
    // the angle is atan2(4.33, 7.5) = 30 degrees.
    const double c = -d / h;
    return float(std::fabs(std::atan2(std::sin(std::acos(c)) * d, c * d + h)) * 57.29577951308232);
}

float QJCompassAccuracy::getAccuracy(int level) const {
    if (level < 1)
        return fDefaultAccuracy;
    static const float kBase[] = {10, 15, 25, 30, 35};
    // Counts levels below the maximum. A level above the maximum wraps to a huge unsigned number
    // and falls into the 40 case instead of indexing outside the table.
    const unsigned k = unsigned(fMaxLevel - level);
    const float base = k < 5 ? kBase[k] : 40.0f;
    float result = base;
    if (fInclinationCheckEnabled) {
        // A steep expected field leaves little horizontal component to steer by, so the floor
        // rises by 10 from a mean of 70: a base of 25 becomes 35. The inclination history can only
        // worsen this figure.
        const float raised = fMean >= 70.0f ? base + 10.0f : base;
        result = std::fmax(inclinationAccuracy(), raised);
    }
    if (!fCoverAttached)
        return result;
    result += horizontalTerm();
    if (result <= 0.0f)
        return -1.0f;
    // Rounds up to the next step of 5, so 27 becomes 30. Anything above 35 ends as 40, including
    // the 180 of a weak field.
    for (float step = 10.0f; step <= 35.0f; step += 5.0f)
        if (result <= step)
            return step;
    return 40.0f;
}

void QJThreshold::init(float sampleRate, float observationRate, float observationThreshold,
                       unsigned sampleWindow, unsigned observationWindow, unsigned deviationCount,
                       float standardDeviationThreshold, bool baseTracking) {
    fSampleRate = sampleRate;
    fObservationRate = observationRate;
    fSampleCount = 0;
    fObservationThreshold = observationThreshold;
    fSampleWindow = QJRunningBufferStats<float>(sampleWindow);
    fObservationWindow = QJRunningBufferStats<float>(observationWindow);
    // Integer division turns a count of samples into one of sample windows: 100 samples in windows
    // of 30 give 3.
    fDeviationCountThreshold = sampleWindow == 0 ? 0 : deviationCount / sampleWindow;
    fDeviationCount = 0;
    fStandardDeviationThreshold = standardDeviationThreshold;
    fSquaredDeviationWindow = QJRunningBufferStats<float>(observationWindow);
    fBaseTracking = baseTracking;
    // The base covers a quarter second of samples, for example 25 at 100 Hz.
    fBaseWindow = QJRunningBufferStats<float>(baseTracking ? uint32_t(std::lround(0.25 * sampleRate)) : 1u);
    ACCURACY_LOG(kPVLogTypeDefault,
                 "sample rate (%.3f) observation rate (%.3f) observation threshold (%.3f) deviation count "
                 "threshold (%d) standard deviation threshold (%.3f)",
                 double(sampleRate), double(observationRate), double(observationThreshold),
                 int(fDeviationCountThreshold), double(standardDeviationThreshold));
}

bool QJThreshold::update(float x) {
    ++fSampleCount;
    // The base stops taking samples once full, so later drift is measured against it and not
    // absorbed by it.
    if (fBaseTracking && fBaseWindow.count() < fBaseWindow.capacity())
        fBaseWindow.update(x);
    fSampleWindow.update(x);
    const unsigned sampleCapacity = fSampleWindow.capacity();
    // Goes on once per full window of samples, so each observation averages a separate block.
    if (sampleCapacity == 0 || unsigned(fSampleCount) % sampleCapacity != 0)
        return false;
    fObservationWindow.update(QJWindowMean(fSampleWindow));
    const float dev = x - QJWindowMean(fObservationWindow);
    fSquaredDeviationWindow.update(dev * dev);
    const double ratio =
        fObservationRate > 0.0f ? std::floor(double(fSampleRate) / double(fObservationRate)) : 0.0;
    // Judging also needs a multiple of the rate ratio. At 100 Hz, with 4 Hz observations and
    // windows of 10, the ratio is 25 and the first judgement comes at sample 50. The first test
    // prevents a modulo by zero.
    if (!(ratio >= 1.0) || fSampleCount % int(ratio) != 0)
        return false;
    const float o = QJWindowMean(fObservationWindow);
    const float b = QJWindowMean(fBaseWindow);
    if (std::fabs(o - b) > fObservationThreshold) {
        ++fDeviationCount;
    } else {
        if (fDeviationCount == 0)
            return false;
        // Observations back in range undo earlier deviations one by one, and the return above
        // keeps the count from going negative.
        --fDeviationCount;
    }
    const float sd = std::sqrt(QJWindowMean(fSquaredDeviationWindow));
    // With a threshold of 3, the net count must reach 4. A zero standard deviation, meaning a
    // signal without any variation, never triggers.
    if (!(fDeviationCount > int(fDeviationCountThreshold) && sd != 0.0f))
        return false;
    ACCURACY_LOG(kPVLogTypeDefault,
                 "threshold (%f) was exceeded with observed value (%f) and base value (%f) and standard "
                 "deviation (%f) and count of (%d)",
                 double(fObservationThreshold), double(o), double(b), double(sd), fDeviationCount);
    return true;
}

void QJThreshold::reset(bool keepBase) {
    fSampleCount = 0;
    fSampleWindow.clear();
    fObservationWindow.clear();
    fDeviationCount = 0;
    fSquaredDeviationWindow.clear();
    // A base that never got a sample stays empty, to be taken from the next samples: refilling it with
    // the empty window's mean would compare every later observation with 0.
    if (keepBase && fBaseWindow.count() > 0) {
        // The mean must be read before the clear. Refilling to capacity freezes the base: 5
        // samples averaging 40 in a window of 25 become 25 copies of 40, and update adds no more.
        const float base = QJWindowMean(fBaseWindow);
        fBaseWindow.clear();
        while (fBaseWindow.count() < fBaseWindow.capacity())
            fBaseWindow.update(base);
    } else {
        fBaseWindow.clear();
    }
}
