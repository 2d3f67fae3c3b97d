/*
 * Collects one beacon's RSSI samples and condenses the unexpired ones on request. Adding a sample
 * only corrects and appends it; expiry, classification and smoothing happen in
 * getRangeMeasurement. There the samples' class shares give a raw class, a Kalman filter smooths
 * it, and two holds decide what is reported, while a trimmed mean feeds the distance filter.
 * Filter and hold state carries over between calls under the mutex, so a result depends on the
 * measurements before it.
 */
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLERSSIRangeCalculator.h"

#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJRangeDistanceFilter.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVStringFormat.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
using Config = QJBTLERSSIRangeCalculator_Type::Config;
using Sample = QJBTLERSSIRangeCalculator_Type::Sample;

// The values must stay ordered by distance, because the class filter averages them as numbers: an
// estimate of 1.4 rounds to immediate, 1.6 to near.
enum : int32_t { kClassNone = 0, kClassImmediate = 1, kClassNear = 2, kClassFar = 3 };

// The scanner's "not available" value and the offset of its positive encoding.
constexpr int kRssiUnavailable = 126;
// The distance model of the measurement: exponent 1.8 at a reference distance of 1 m.
constexpr double kDistanceDivisor = -18.0;

PVLogRef proximityLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Proximity");
    return log;
}

#define RANGE_LOG(format, ...) QJ_COMMON_LOG(proximityLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)

bool verboseRangeLogging() {
    // The setting is read once per process; a later change has no effect on a running daemon.
    static bool enabled = [] {
        bool value = false;
        if (QJDaemonSettings::instance()->getExact("VerboseRangeLoggingEnabled", value))
            RANGE_LOG("#Warning Overriding VerboseRangeLoggingEnabled,%{private}d", value ? 1 : 0);
        return value;
    }();
    return enabled;
}

// With the default config the limits are about -49.6 dBm at 0.3 m, -67.6 at 3 m and -89.3 at 48 m.
float modelRssi(const Config& config, float distance) {
    return config.txPower - 10.0f * config.pathLossExponent * std::log10(distance / config.referenceDistance);
}

bool isStill(const QJMotionActivity& activity) {
    switch (activity.type) {
    case QJMotionActivity::kTypeFrozen:
    case QJMotionActivity::kTypeStatic:
    case QJMotionActivity::kTypeSemiStationary:
        return true;
    // Movement reported with low confidence counts as stillness.
    case QJMotionActivity::kTypeMoving:
        return activity.confidence == QJMotionActivity::kConfidenceLow;
    default:
        return false;
    }
}

// What one measurement computed, for the verbose line; zeros where it stopped early.
struct Trace {
    int32_t observable = 0;
    double activityFactor = 0;
    int32_t counts[3] = {0, 0, 0}; // immediate, near, far
    double shares[3] = {0, 0, 0};
};

} // namespace

// The stillness clock starts at construction, so the now passed to getRangeMeasurement must come
// from the same clock as PVAbsoluteTimeGetCurrent.
QJBTLERSSIRangeCalculator::QJBTLERSSIRangeCalculator(const Config& config, int16_t rssiOffset,
                                                     const std::string& identifier)
    : fIdentifier(identifier), fConfig(config), fImmediateRssi(modelRssi(config, config.immediateDistance)),
      fNearRssi(modelRssi(config, config.nearDistance)), fFarRssi(modelRssi(config, config.farDistance)),
      fActivityReferenceTime(PVAbsoluteTimeGetCurrent()), fDistanceFilter(std::make_unique<QJRangeDistanceFilter>()),
      fRssiOffset(rssiOffset), fMutex(std::make_unique<BasicMutex>("QJBTLERSSIRangeCalculator-Mutex", false, true)) {}

QJBTLERSSIRangeCalculator::~QJBTLERSSIRangeCalculator() = default;

std::string QJBTLERSSIRangeCalculator::getIdentifier() const {
    MutexLock hold(*fMutex);
    return fIdentifier;
}

void QJBTLERSSIRangeCalculator::setIdentifier(const std::string& identifier) {
    MutexLock hold(*fMutex);
    fIdentifier = identifier;
}

void QJBTLERSSIRangeCalculator::addRSSI(int rssi, int channel, double time) {
    MutexLock hold(*fMutex);
    unlockedAddRSSI(rssi, channel, time);
}

void QJBTLERSSIRangeCalculator::addRSSIs(const QJBTLERSSIRangeCalculator_Type::ScannedSample* samples, size_t count) {
    MutexLock hold(*fMutex);
    for (size_t i = 0; i < count; ++i)
        unlockedAddRSSI(samples[i].rssi, samples[i].channel, samples[i].time);
}

// The caller holds fMutex.
void QJBTLERSSIRangeCalculator::unlockedAddRSSI(int rssi, int channel, double time) {
    if (rssi > kRssiUnavailable)
        return;
    // Positive values are shifted and the rest taken as dBm: with no offset, 66 becomes -60, while
    // -60 and 0 stay as they are.
    long corrected = long(rssi) + (rssi >= 1 ? -kRssiUnavailable : 0) + fRssiOffset;
    // A value outside 16 bits would wrap into the bins as a plausible RSSI; it is noise, not a sample.
    if (corrected < std::numeric_limits<int16_t>::min() || corrected > std::numeric_limits<int16_t>::max())
        return;
    if (corrected <= fConfig.minRssi)
        return;
    // Samples need not arrive in time order, since expiry later tests each one by itself.
    fWindow.push_back(Sample{time, int16_t(corrected), int16_t(channel)});
}

// Takes the raw class as the new estimate and restarts the stillness clock, which brings the
// process noise back to full strength. The jump counter and the holds are left alone.
void QJBTLERSSIRangeCalculator::resetClassFilter(int32_t rawClass, double now) {
    fActivityReferenceTime = now;
    fClassVariance = fConfig.initialVariance;
    fClassEstimate = float(rawClass);
}

// Runs in stages: expire and count, average, pick a raw class, smooth it, apply the holds. A call
// that ends before a raw class is found leaves the class filter and the holds as they were, though
// the distance filter has already advanced if there were samples to average.
bool QJBTLERSSIRangeCalculator::getRangeMeasurement(const QJMotionActivity& activity, double now,
                                                    QJBTLERSSIRangeCalculator_Type::RangeMeasurement& measurement,
                                                    const std::string& uuid, uint16_t major, uint16_t minor) {
    bool verbose = verboseRangeLogging();
    MutexLock hold(*fMutex);
    Trace trace;
    int32_t reported = kClassNone;
    double accuracy = -1;
    int filteredRssi = 0;

    // Every exit goes through here, so the output fields and the verbose line are written in one
    // place. The locals are captured by reference and must be final before the call.
    auto finish = [&](bool success) {
        if (success) {
            measurement.proximity = reported;
            measurement.accuracy = accuracy;
            measurement.rssi = int16_t(filteredRssi);
            measurement.rssiSamples.reserve(measurement.rssiSamples.size() + fWindow.size());
            // Samples are appended to what the vector already holds; it is not cleared here.
            for (const Sample& sample : fWindow)
                measurement.rssiSamples.push_back(int8_t(sample.rssi));
        } else {
            measurement.proximity = kClassNone;
            measurement.accuracy = -1;
            measurement.rssi = 0;
        }
        if (verbose) {
            std::string line;
            PVAppendFormat(line, "time,%f,", now);
            line += "uuid," + uuid + ",";
            PVAppendFormat(line, "major,%u,minor,%u,observable,%d,range,%d,unc,%f,filteredRSSI,%d,",
                           unsigned(major), unsigned(minor), trace.observable, measurement.proximity,
                           measurement.accuracy, success ? filteredRssi : 0);
            PVAppendFormat(line, "activity,%d,confidence,%d,activityFactor,%f,fFilterPk_pre,%f,tx,%f,",
                           int(activity.type), int(activity.confidence), trace.activityFactor,
                           double(fClassVariance), double(fConfig.txPower));
            PVAppendFormat(line, "cntImmediate,%d,cntNear,%d,cntMid,0,cntFar,%d,", trace.counts[0],
                           trace.counts[1], trace.counts[2]);
            PVAppendFormat(line, "pImmediate,%f,pNear,%f,pMid,0,pFar,%f,", trace.shares[0], trace.shares[1],
                           trace.shares[2]);
            PVAppendFormat(line, "number rssi,%zu,rssi,", fWindow.size());
            for (const Sample& sample : fWindow)
                PVAppendFormat(line, "%f,%d,%d,", sample.time, int(sample.rssi), int(sample.channel));
            RANGE_LOG("oV: %{private}s", line.c_str());
        }
        return success;
    };

    // The window's samples by class (immediate, near, far) as a histogram of one bin per dBm counts them;
    // expired samples leave the window, which keeps its order. A sample outside the bins ends the
    // measurement and stays, with every sample after it.
    const int binCount = fConfig.maxRssi - fConfig.minRssi + 1;
    if (binCount <= 0)
        return finish(false);
    int32_t counts[3] = {0, 0, 0};
    std::vector<int16_t>& values = fSortedValues;
    values.clear();
    // Compacts the window in place: kept never passes i, so a write cannot overtake a sample still
    // to be read.
    size_t kept = 0;
    for (size_t i = 0; i < fWindow.size(); ++i) {
        const Sample sample = fWindow[i];
        if (now - sample.time > fConfig.sampleWindow)
            continue;
        if (sample.rssi < fConfig.minRssi || sample.rssi > fConfig.maxRssi) {
            // Closes the gap between the samples kept so far and this one. For expired, valid,
            // outside: kept is 1 and i is 2, so one slot goes and valid, outside remain.
            fWindow.erase(fWindow.begin() + std::ptrdiff_t(kept), fWindow.begin() + std::ptrdiff_t(i));
            return finish(false);
        }
        fWindow[kept++] = sample;
        values.push_back(sample.rssi);
        const float value = float(sample.rssi);
        // By the default limits -49 is immediate, -50 near, -68 far and -90 no class. A sample of
        // no class still enters the mean below, as it is already in values.
        if (!(value < fFarRssi))
            ++counts[value < fNearRssi ? 2 : value < fImmediateRssi ? 1 : 0];
    }
    fWindow.resize(kept);
    if (values.empty())
        return finish(false);

    // Trimmed mean: the weakest 40% and the strongest 10% (rounded up) go, unless nothing would remain.
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // Both counts round up. Five samples lose the two weakest and the strongest, so -90, -80, -70,
    // -66, -50 average to -68. Up to three samples would all be dropped, so all are used.
    const size_t dropLow = (4 * n + 9) / 10;
    const size_t dropHigh = (n + 9) / 10;
    size_t first = 0, last = n;
    if (dropLow + dropHigh < n) {
        first = dropLow;
        last = n - dropHigh;
    }
    double sum = 0;
    for (size_t i = first; i < last; ++i)
        sum += values[i];
    // The conversion cuts toward zero, so a mean of -68.5 becomes -68.
    filteredRssi = int(sum / double(last - first));

    // Inverts the path-loss formula with its own fixed exponent, so the config's pathLossExponent
    // moves only the class limits. At txPower -59, -59 dBm gives 1 m and -77 gives 10 m.
    double distance = std::pow(10.0, (filteredRssi - double(fConfig.txPower)) / kDistanceDivisor);
    accuracy = fDistanceFilter->update(distance, activity, now);

    for (int i = 0; i < 3; ++i)
        trace.counts[i] = counts[i];
    const int32_t total = trace.counts[0] + trace.counts[1] + trace.counts[2];
    // Every sample was weaker than the far limit.
    if (total == 0) {
        accuracy = -1;
        return finish(false);
    }
    for (int i = 0; i < 3; ++i)
        trace.shares[i] = double(trace.counts[i]) / double(total);
    const double pImmediate = trace.shares[0], pNear = trace.shares[1], pFar = trace.shares[2];

    int32_t raw = kClassNone;
    // The order decides, not the largest share: with six near and four far samples, far wins
    // because 0.4 exceeds 0.35. Only when no single share passes are neighbours paired: three of
    // each class give near, as 0.67 exceeds 0.4.
    const double single = fConfig.singleClassThreshold, pair = fConfig.pairClassThreshold;
    if (pFar > single)
        raw = kClassFar;
    else if (pNear > single)
        raw = kClassNear;
    else if (pImmediate > single)
        raw = kClassImmediate;
    else if (pNear + pFar > pair)
        raw = kClassNear;
    else if (pImmediate + pNear > pair)
        raw = kClassImmediate;
    trace.observable = raw;
    if (raw == kClassNone) {
        accuracy = -1;
        return finish(false);
    }

    double factor = 1.0;
    if (isStill(activity)) {
        // With the defaults, 5 s of stillness gives exp(-1), about 0.37, and the floor of 0.1 is
        // reached after about 7.6 s. A smaller factor lets the variance shrink, so the class
        // changes more slowly.
        double stillFor = now - fActivityReferenceTime;
        if (stillFor > fConfig.stillGracePeriod)
            factor = std::max(double(fConfig.minActivityFactor),
                              std::exp(-(stillFor - fConfig.stillGracePeriod) / fConfig.stillDecayTime));
    } else {
        fActivityReferenceTime = now;
    }
    trace.activityFactor = factor;

    // Class filter; the first update (and any after a long silence or a raw immediate) restarts it.
    const bool firstUpdate = fLastMeasurementTime < 0;
    // Must be taken before the time of the last measurement is overwritten.
    const double gap = now - fLastMeasurementTime;
    fLastMeasurementTime = now;
    if (firstUpdate || raw == kClassImmediate || gap > fConfig.maxMeasurementGap) {
        resetClassFilter(raw, now);
    } else {
        const float variance = fClassVariance;
        // From variance 1 and estimate 2, a raw 3 one second later gives gain 0.5, estimate 2.5,
        // which rounds to 3, and variance 0.5 + 0.2 = 0.7 while moving.
        const float gain = variance / (variance + fConfig.measurementNoise);
        fClassVariance = float(variance * (1.0f - gain) + factor * factor * fConfig.processNoise * gap * gap / 2.0);
        fClassEstimate = fClassEstimate + gain * (float(raw) - fClassEstimate);
    }

    int32_t smoothed;
    // Written as a negation so that a NaN estimate lands here too. The negative time makes the
    // next classified measurement restart the filter.
    if (!(fClassEstimate >= 1.0f && fClassEstimate <= 3.0f)) {
        smoothed = kClassNone;
        fLastMeasurementTime = -1;
        fActivityReferenceTime = now;
    } else {
        smoothed = int32_t(std::round(fClassEstimate));
    }
    if (std::abs(smoothed - raw) > fConfig.jumpThreshold) {
        // With jumpCount 3 the fourth disagreement in a row restarts the filter at the raw class.
        // This call still goes on with the old smoothed class; the new estimate shows from the
        // next one.
        if (fJumpCounter++ >= fConfig.jumpCount)
            resetClassFilter(raw, now);
    } else {
        fJumpCounter = 0;
    }

    // Immediate hold: a close beacon stays immediate until two farther results in a row.
    bool heldImmediate = false;
    if (!fHoldImmediate) {
        if (smoothed == kClassImmediate) {
            fHoldImmediate = 1;
            // Taking the immediate hold drops a near hold, so the two are not active together.
            fHoldNear = 0;
            fImmediateExitCount = 0;
            fNearExitCount = 0;
            heldImmediate = true;
        }
    } else if (smoothed == kClassImmediate) {
        fImmediateExitCount = 0;
        heldImmediate = true;
    } else if (smoothed == kClassNone) {
        // A result of no class neither releases the hold nor counts as an exit.
        heldImmediate = true;
    } else if (fImmediateExitCount == 0) {
        fImmediateExitCount = 1;
        heldImmediate = true;
    } else {
        // Second farther result: near or far now passes to the near hold below, so immediate,
        // near, near reports 1, 1, 2.
        fHoldImmediate = 0;
        fImmediateExitCount = 0;
    }

    if (heldImmediate) {
        reported = kClassImmediate;
    } else {
        // Near hold: released by the second other result while moving, the third while still.
        reported = smoothed;
        if (fHoldNear) {
            if (smoothed == kClassNear) {
                fNearExitCount = 0;
            } else {
                const int32_t before = fNearExitCount++;
                // A factor of 1 also covers stillness within the grace period. Near, far, far then
                // reports 2, 2, 3; once the factor has decayed, a third far is needed before 3 is
                // reported.
                if (before > 1 || (before > 0 && factor == 1.0)) {
                    fHoldNear = 0;
                    fNearExitCount = 0;
                } else {
                    reported = kClassNear;
                }
            }
        } else if (smoothed == kClassNear) {
            fHoldNear = 1;
            fNearExitCount = 0;
        }
    }
    return finish(true);
}
