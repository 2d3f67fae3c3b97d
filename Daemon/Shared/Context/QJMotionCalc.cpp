/*
 * Turns accelerometer samples, with GPS speed where there is one, into a motion type, a mounted
 * state and a car-exit state. Each sample enters through accelerometerInput and feeds two paths:
 * per-axis windows that decide static or moving on every twentieth sample, and a timed buffer
 * that, once complete, becomes 30 features for a two-tier classifier. The classifier's answer is
 * then adjusted by GPS speed, by rules on history and mounting, and by the running counters, which
 * set the vehicular flag and the exit state for later windows. Both paths write fType: a static
 * verdict empties the buffer and shuts the classifier out until setMoving opens it again. The
 * order within a window matters, as mounting, type, counters, vehicular flag and exit detection
 * each read what the step before wrote.
 */
#include "Daemon/Shared/Context/QJMotionCalc.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Juniper/Math/QJFft.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Root/PVResources.h"

#include <algorithm>
#include <cmath>

namespace {

PVLogRef calcLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Generic_deprecated");
    return log;
}

// Variance limit below which an axis counts as quiet. 0.0049 is 0.07 squared, so it allows a
// standard deviation of 0.07 in the unit of the samples.
constexpr float kQuiet = 0.0049f;
constexpr double kDegrees = 57.29577951308232;

// The three driving types, by the class names in classificationLabelToMotionType: 5 is
// DrivingMounted, 52 VehicularInHand and 56 DrivingOther. Most rules below treat them alike.
bool isDriving(int t) {
    return t == 5 || t == 52 || t == 56;
}

// The slot of a type in the history durations.
size_t slotOf(int type) {
    // The result is used as a subscript without a further check, so the index must lie inside
    // fHistorySeconds.
    return size_t(QJMotionActivity::activityTypeToIndex(type));
}

// The power of each bin, 1 .. 127 (bin 0 is 0), and the trapezoid energies between neighbours.
void trapezoid(const std::vector<float>& values, std::array<double, 127>& out) {
    static const QJFft fft;
    float magnitude[QJFft::kBins];
    QJFft::magnitudeSpectrum(fft, magnitude, QJFftSource{&values, [](const void* v, std::size_t i) {
                                                             const auto& samples =
                                                                 *static_cast<const std::vector<float>*>(v);
                                                             // Positions past the end read as zero, so a vector
                                                             // shorter than the transform is padded instead of
                                                             // overrun.
                                                             return i < samples.size() ? samples[i] : 0.0f;
                                                         }});
    // magnitude² = (re² + im²) / 256, so the power (re² + im²) × 2^-16 is magnitude² / 256.
    float power[QJFft::kBins];
    // Bin 0 holds the steady part, such as gravity or the mean tilt. Left in, it would swamp
    // out[0], the only energy that touches it.
    power[0] = 0;
    for (size_t k = 1; k < QJFft::kBins; ++k)
        power[k] = magnitude[k] * magnitude[k] / 256.0f;
    // Each value is the mean of two neighbouring powers times the bin width kRate / kWindow.
    // Powers of 2 and 4 give 3 bin widths.
    for (size_t k = 0; k < 127; ++k)
        out[k] = (QJMotionCalc::kRate * 0.5 / double(QJMotionCalc::kWindow)) *
                 (double(power[k]) + (k + 1 < QJFft::kBins ? double(power[k + 1]) : 0.0));
}

// Both ends are included, and to may be at most 126. Neighbouring bands in computeFeatureVector
// therefore share an edge: 32 to 45 and 45 to 60 both count entry 45.
double sumOf(const std::array<double, 127>& t, size_t from, size_t to) {
    double s = 0;
    for (size_t k = from; k <= to; ++k)
        s += t[k];
    return s;
}

} // namespace

void QJMotionCalc::MountedInfo::resetMountedDetermination() {
    // The whole struct is replaced by a default one, so a field added to MountedInfo is reset here
    // by its own initialiser.
    PVLOG_DEBUG(calcLog(), "resetting mount state determination");
    *this = MountedInfo{};
}

QJMotionCalc::QJMotionCalc(const std::string& modelDirectory) {
    const QJPlatformInfo::Hardware hardware = QJPlatformInfo::getHardware();
    // These are variances: 3.24e-4 is a standard deviation of 0.018, about twice the 0.009 behind
    // 8.15e-5. Hardware 2 to 7 thus counts as frozen at a higher noise level.
    fFrozenThreshold = hardware >= 2 && hardware <= 7 ? 3.24e-4f : 8.15e-5f;
    fRaw.reserve(512);
    fRawHalf.reserve(512);
    fMagnitudes.reserve(512);
    fMagnitudesHalf.reserve(512);
    fTimes.reserve(512);
    // Unlike the buffers above, fTilt needs its full length now, because
    // calcTiltAndFrequencyFeatures writes it by index and does not append.
    fTilt.assign(kWindow, 0.0f);
    fFeatures.reserve(30);
    const std::string directory = modelDirectory.empty() ? PVResources::path("Motion") : modelDirectory;
    // Each set of priors sums to 1, and its four values must match the class count of the tier's
    // model file, since the filter refuses counts that do not fit.
    static const double kPriors1[4] = {0.08, 0.33, 0.24, 0.35};
    static const double kPriors2[4] = {0.1, 0.1, 0.275, 0.525};
    // Four rows of four, two rows to a line. Each row sums to 1, for example 0.98 + 0.02 in the
    // first; keep that when changing a value.
    static const double kTransition[16] = {0.98, 0,    0,    0.02, 0, 0.99, 0.01, 0,
                                           0,    0.01, 0.99, 0,    0, 0,    0,    1.0};
    static const double kThresholds[7] = {0.25, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
    fTier1 = std::make_unique<QJBayesianFilter>(directory + "/FilterTier1.csv", kWindowSeconds,
                                                25 * kWindowSeconds, kPriors1, 4, nullptr, 0);
    fTier2 = std::make_unique<QJBayesianFilter>(directory + "/FilterTier2.csv", kWindowSeconds,
                                                25 * kWindowSeconds, kPriors2, 4, kTransition, 16);
    // fTier1 and fTier2 own the filters and the classifier gets raw pointers to them, so neither
    // may be replaced while fClassifier is in use.
    QJBayesianFilter* tiers[2] = {fTier1.get(), fTier2.get()};
    fClassifier = std::make_unique<MCTieredBayesianClassifier>(2, tiers);
    fClassifier->setPosteriorThresholds(kThresholds, 7);
}

// Matches by class name and not by position, so a model file may list its classes in any order. A
// negative or too large label and an unknown name all give 3, the type for no class.
int QJMotionCalc::classificationLabelToMotionType(const MCTieredBayesianClassifier& classifier, int label) {
    if (label < 0 || label >= int(classifier.classNames().size()))
        return 3;
    const std::string& name = classifier.classNames()[size_t(label)];
    static const std::pair<const char*, int> kTable[] = {
        {"Running", 8},          {"Walking", 4},       {"DrivingMounted", 5}, {"WalkingSlow", 41},
        {"VehicularInHand", 52}, {"DrivingOther", 56}, {"SemiStationary", 7}, {"Nothing", 3}};
    for (const auto& [n, type] : kTable)
        if (name == n)
            return type;
    PVLOG_DEBUG(calcLog(), "Unknown classification label.");
    return 3;
}

// The way back from type to label. Type 3 gives -1 without a log line, even if a model has a class
// called Nothing, so callers must expect a negative label: prob turns it into 0 and
// determineTypeOfMotion tests for it.
int QJMotionCalc::motionTypeToClassificationLabel(const MCTieredBayesianClassifier& classifier, int type) {
    const char* name = nullptr;
    switch (type) {
    case 8:
        name = "Running";
        break;
    case 4:
        name = "Walking";
        break;
    case 5:
        name = "DrivingMounted";
        break;
    case 41:
        name = "WalkingSlow";
        break;
    case 52:
        name = "VehicularInHand";
        break;
    case 56:
        name = "DrivingOther";
        break;
    case 7:
        name = "SemiStationary";
        break;
    default:
        if (type != 3)
            PVLOG_DEBUG(calcLog(), "Unknown motion type to convert to classification label");
        return -1;
    }
    return classifier.classIndex(name);
}

// Stores speed and accuracy times 3.6, that is in km/h, while the accuracy limit of 4 applies
// before the conversion. A speed of 5 with accuracy 1 becomes 18 and 3.6, so later rules see a
// lower bound of 14.4. A reading that fails the test, NaN included, also discards the one held
// before.
void QJMotionCalc::setGpsSpeed(double speed, double accuracy, double time) {
    if (!fGpsAidingDisabled && speed >= 0 && accuracy < 4) {
        fGpsValid = true;
        fGpsSpeed = float(speed * 3.6);
        fGpsAccuracy = float(accuracy * 3.6);
        fGpsTime = time;
    } else {
        fGpsValid = false;
        fGpsSpeed = -1;
        fGpsAccuracy = 0;
        fGpsTime = -1;
    }
}

// Reading clears the flag, so one detection is reported once. determineIfMovingOrStatic also
// clears it at the start of each pass, so a flag not fetched by then is lost.
bool QJMotionCalc::takeStaticSpeedFlag() {
    const bool flag = fStaticSpeed;
    fStaticSpeed = false;
    return flag;
}

void QJMotionCalc::fillMotionActivity(QJMotionActivity& a) const {
    a.type = QJMotionActivity::Type(fType);
    a.confidence = QJMotionActivity::Confidence(getMotionConfidence());
    a.mountedState = fMount.mounted ? QJMotionActivity::kMounted : QJMotionActivity::kNotMounted;
    a.mountedConfidence = QJMotionActivity::Confidence(getMountedConfidence());
    a.tilt = float(fMount.meanTilt);
    a.exitC = fExitState;
    // The exit time is given only in states 1 and 2 and when one was stored; -1 stands for none.
    // detectCarExit may keep an old time while the state is 0, and this test hides it.
    a.exitTime = fExitState >= 1 && fExitTime > 0 ? double(float(fExitTime)) : -1;
}

// The order of the first two calls decides the type left behind: resetMovingOrStatic sets 0, and
// resetMotionTypeDetermination then makes it 3 if classification is enabled. The other way round
// it would end at 0 in both cases.
void QJMotionCalc::reset() {
    resetMovingOrStatic();
    resetMotionTypeDetermination();
    fMount.resetMountedDetermination();
    fLastPoll = -1;
    fPreviousIntervalTime = -1;
    fLastDetermination = -1;
    fPreviousType = 3;
    fExitState = 0;
    fDoubleUp = false;
}

// Holds only until the next classified window, when updateTypeHistoryDurations rebuilds all
// durations from the history.
void QJMotionCalc::setTypeHistorySeconds(int type, double seconds) {
    fHistorySeconds[slotOf(type)] = seconds;
}

double QJMotionCalc::hist(int type) const {
    return fHistorySeconds[slotOf(type)];
}

// Starts the next window, either empty or with the second half of the last one. fHalfIndex is the
// place in fTimes where that half began, so dropping that many times lines the rest up with the
// kept samples: with 256 times and index 128, the last 128 stay. With no second half collected
// everything is cleared.
void QJMotionCalc::clearDataBuffers(bool keepSecondHalf) {
    if (!keepSecondHalf || fRawHalf.empty()) {
        fRaw.clear();
        fTimes.clear();
        fMagnitudes.clear();
        fRawHalf.clear();
        fMagnitudesHalf.clear();
    } else {
        fRaw = fRawHalf;
        fMagnitudes = fMagnitudesHalf;
        fTimes.erase(fTimes.begin(), fTimes.begin() + std::ptrdiff_t(std::min(fHalfIndex, fTimes.size())));
        PVLOG_DEBUG(calcLog(), "MCNEW: doubleUpWindow after erase, size,%zu,size2,%zu", fRaw.size(),
                    fTimes.size());
        fRawHalf.clear();
        fMagnitudesHalf.clear();
    }
    // A negative end makes the next sample choose a new one in accelerometerInput, measured from
    // the first kept time when a half was kept.
    fWindowEnd = -1;
    fWindowComplete = false;
    fFeatures.clear();
}

// Works with two clocks: sampleTime orders the samples and bounds the window, while now ages the
// GPS reading and the history and dates the decisions. fNewResult is cleared first, so it is true
// only after the very sample that brought a result.
void QJMotionCalc::accelerometerInput(float x, float y, float z, double sampleTime, double now) {
    fNewResult = false;
    ++fSampleCount;
    const double gap = sampleTime - fLastSampleTime;
    // A first sample, a step back in time or a gap above 0.15 s starts the window over, since the
    // spectrum needs an unbroken run. Samples at 10.00 and 10.20 cannot share a window.
    if (fLastSampleTime < 0 || gap < 0 || gap > 0.15) {
        clearDataBuffers(false);
        // Restarting the interval clock keeps the gap itself out of fIntervals, whose median is
        // used to recognise a low sample rate.
        if (fLastSampleTime >= 0)
            fPreviousIntervalTime = -1;
    }
    fLastSampleTime = sampleTime;
    if (fWindowEnd < 0) {
        if (fDoubleUp && !fRaw.empty() && !fTimes.empty() && fRawHalf.empty()) {
            fWindowEnd = fTimes.front() + kWindowSeconds;
            PVLOG_DEBUG(calcLog(), "MCNEW: using overlapped data window. deltaTime,%.3f,startTime,%.3f",
                        sampleTime - fTimes.front(), fTimes.front());
        } else {
            fWindowEnd = sampleTime + kWindowSeconds;
        }
    }
    const float magnitude = std::sqrt(x * x + y * y + z * z);
    fRaw.push_back({x, y, z});
    fMagnitudes.push_back(magnitude);
    fTimes.push_back(sampleTime);
    // From the midpoint on, samples go into both buffers, so that an overlapping window can start
    // with them. For a window from 10 to 15 s this begins at 12.5 s. The times are not copied;
    // fHalfIndex marks where they begin.
    if (sampleTime >= (fWindowEnd + fTimes.front()) / 2) {
        if (fRawHalf.empty())
            fHalfIndex = fTimes.size() - 1;
        fRawHalf.push_back({x, y, z});
        fMagnitudesHalf.push_back(magnitude);
    }
    // The sample that passes the end is already in the buffers and belongs to the window. The flag
    // then stays set until the buffers are cleared or normaliseWindow refuses them.
    if (sampleTime > fWindowEnd) {
        fWindowComplete = true;
        if (fDoubleUp)
            PVLOG_DEBUG(calcLog(), "MCNEW: size of doubledWindow, %zu", fRaw.size());
    }
    float rx = x, ry = y, rz = z;
    // Turns the sample by the two angles determineIfMovingOrStatic locked, so that a device still
    // at rest reads about zero on x and z with gravity on y. The static tests on the sums of x and
    // z rely on this.
    if (fOrientationLocked) {
        rx = x * fCos1 - z * fSin1;
        const float t = z * fCos1 + x * fSin1;
        rz = t * fCos2 - y * fSin2;
        ry = y * fCos2 + t * fSin2;
    }
    fAxes[0].update(rx);
    fAxes[1].update(ry);
    fAxes[2].update(rz);
    if (fPreviousIntervalTime < 0) {
        if (fAxes[0].count > 0)
            fPreviousIntervalTime = sampleTime;
    } else {
        const double dt = sampleTime - fPreviousIntervalTime;
        if (dt > 0) {
            fIntervals.addSample(float(dt));
            fPreviousIntervalTime = sampleTime;
        } else {
            fPreviousIntervalTime = -1;
        }
    }
    // A GPS reading serves for 3 s. The absolute difference also drops it when now has jumped
    // back.
    if (fGpsValid && std::fabs(now - fGpsTime) > 3)
        fGpsValid = false;
    // Runs before the classification, so that a static verdict empties the window and keeps the
    // classifier from running on this same sample.
    if (fSampleCount % 20 == 0 && fAxes[0].count >= 20)
        manageMovingAndStaticDetection(now);
    manageMotionClassification(now);
    // The history takes one type about every half second, and updateTypeHistoryDurations counts
    // each entry as 0.5 s. After a pause of more than 10 s the old entries would pass for recent
    // ones, so they are dropped.
    if (fLastPoll > 0 && now - fLastPoll > 10) {
        fTypeHistory.clear();
        fTypeHistory.update(fType);
        fLastPoll = now;
    } else if (fLastPoll < 0 || now - fLastPoll >= 0.5) {
        fTypeHistory.update(fType);
        fLastPoll = now;
    }
}

// Fills the buffers directly, with made-up times from 0 in steps of 1 / kRate. The second-half
// buffers, the window end and the complete flag stay as they were.
void QJMotionCalc::loadWindow(const std::vector<std::array<float, 3>>& samples) {
    fRaw = samples;
    fMagnitudes.clear();
    fTimes.clear();
    for (size_t i = 0; i < fRaw.size(); ++i) {
        const auto& v = fRaw[i];
        fMagnitudes.push_back(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
        fTimes.push_back(double(i) / kRate);
    }
}

// Resamples the buffer to kWindow points at kRate by linear interpolation, starting at the first
// time. Since the times do not decrease, j only moves forward and one pass is enough. On failure
// the samples are left untouched.
bool QJMotionCalc::InterpolateSamples() {
    if (fRaw.size() != fTimes.size() || fRaw.empty()) {
        PVLOG_DEBUG(calcLog(),
                    "#Warning Original samples don't have matching timeline. Interpolation failed.");
        return false;
    }
    std::vector<std::array<float, 3>> out;
    out.reserve(kWindow);
    const double t0 = fTimes.front();
    size_t j = 0;
    for (size_t k = 0; k < kWindow; ++k) {
        const double t = t0 + double(k) / kRate;
        while (j + 1 < fTimes.size() && fTimes[j + 1] < t)
            ++j;
        if (t > fTimes.back()) {
            // Only the last two points may lie past the final sample, and they repeat the point
            // before. A larger shortfall fails rather than invent data.
            if (kWindow - k > 2) {
                PVLOG_DEBUG(calcLog(), "Can't extrapolate. Interpolation failed at index = %zu", k);
                return false;
            }
            out.push_back(out.empty() ? fRaw.back() : out.back());
            continue;
        }
        if (j + 1 >= fTimes.size()) {
            out.push_back(fRaw[j]);
            continue;
        }
        const double span = fTimes[j + 1] - fTimes[j];
        // Samples with equal times have no span; the weight 0 takes the earlier one and avoids a
        // division by zero. Otherwise, for times 1.00 and 1.04 and t at 1.01, w is 0.25, so values
        // 0.2 and 0.6 give 0.3.
        const double w = span > 0 ? (t - fTimes[j]) / span : 0;
        std::array<float, 3> v;
        for (size_t c = 0; c < 3; ++c)
            v[c] = float(double(fRaw[j][c]) + w * (double(fRaw[j + 1][c]) - double(fRaw[j][c])));
        out.push_back(v);
    }
    PVLOG_DEBUG(calcLog(), "Interpolating fRawAccSamples to fit 256 window");
    fRaw = std::move(out);
    fMagnitudes.clear();
    for (const auto& v : fRaw)
        fMagnitudes.push_back(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
    return true;
}

// Brings the window to exactly kWindow samples, with d as the number missing. 91 or more missing
// is refused, 1 to 25 too many are cut from the oldest end, and all other differences are
// resampled. A refusal also clears fWindowComplete, which is what manageMotionClassification
// checks instead of the return value.
bool QJMotionCalc::normaliseWindow() {
    const long n = long(fRaw.size());
    const long d = long(kWindow) - n;
    if (d == 0)
        return true;
    if (d >= 91) {
        fWindowComplete = false;
        const float rate = float(kRate) * float(n) / float(kWindow);
        if (!(rate > 8 && rate < 12))
            PVLOG_DEBUG(calcLog(), "MCNEW:Unexpected apparent data rate (Hz) of, %.1lf", double(rate));
        return false;
    }
    if (d >= -25 && d <= -1) {
        PVLOG_DEBUG(calcLog(), "Just a few too many samples, removing from buffer");
        const auto extra = std::ptrdiff_t(n - long(kWindow));
        fRaw.erase(fRaw.begin(), fRaw.begin() + extra);
        fMagnitudes.erase(fMagnitudes.begin(), fMagnitudes.begin() + extra);
        // The times stay whole: the second half's index counts in them, and a kept half takes its times
        // from there.
        if (fRaw.size() != kWindow)
            PVLOG_DEBUG(calcLog(), "MCNEW: Sanity check on fRawAccSamples.size() failed.");
        return true;
    }
    if (!InterpolateSamples()) {
        PVLOG_DEBUG(calcLog(), "MCNEW-Interpolation failed. This Should not have happened.");
        fWindowComplete = false;
        return false;
    }
    return true;
}

// Computes the tilt of each sample and its statistics for the window. It must run before
// determineIfMounted and computeFeatureVector, which both read the results from fMount and fTilt.
bool QJMotionCalc::calcTiltAndFrequencyFeatures() {
    if (fRaw.size() < kWindow) {
        PVLOG_DEBUG(calcLog(), "fRawAccSamples did not have the right size: %{public}d", int(fRaw.size()));
        return false;
    }
    double sum = 0, sumSquares = 0;
    double largest = -1000, smallest = 1000;
    for (size_t i = 0; i < kWindow; ++i) {
        const double x = fRaw[i][0], y = fRaw[i][1], z = fRaw[i][2];
        // The tilt is the angle between the sample and the negative z axis: 0 degrees at (0, 0,
        // -1), 90 when z is 0 and 180 at (0, 0, 1). A sample of (0, -0.6, -0.8) gives about 36.9.
        const double tilt = std::atan2(std::sqrt(x * x + y * y), -z) * kDegrees;
        fTilt[i] = float(tilt);
        // While unmounted, these sums run on across windows, so that determineIfMounted can judge
        // how steady the tilt is over a longer stretch.
        if (!fMount.mounted) {
            fMount.longCount += 1;
            fMount.longSum += tilt;
            fMount.longSumSquares += tilt * tilt;
        }
        sum += tilt;
        sumSquares += tilt * tilt;
        largest = std::max(largest, tilt);
        smallest = std::min(smallest, tilt);
    }
    // The old mean has to be read before it is overwritten. Without one the change becomes -1,
    // which fails every "greater than" test and so counts as no change.
    const double previous = fMount.meanTilt;
    fMount.meanTilt = sum / double(kWindow);
    fMount.tiltChange = previous >= 0 ? std::fabs(previous - fMount.meanTilt) : -1;
    const double n = double(kWindow);
    // Rounding can push the difference slightly below zero for a nearly constant tilt; the clamp
    // keeps the square root from giving NaN.
    fMount.tiltStd = std::sqrt(std::max(0.0, (n * sumSquares - sum * sum) / (n * (n - 1))));
    fMount.maxTilt = largest;
    fMount.minTilt = smallest;
    return true;
}

// Needs a window of kWindow samples and the tilt statistics in fMount. The model files refer to
// features by position, so the order and scaling here can only change together with them. It also
// sets fAccMagStd, which the override and exit rules use as the measure of shaking.
bool QJMotionCalc::computeFeatureVector() {
    fFeatures.assign(30, 0.0);
    double smallest = 100, largest = -100, sum = 0, sumSquares = 0;
    for (size_t i = 0; i < kWindow; ++i) {
        const double m = fMagnitudes[i];
        smallest = std::min(smallest, m);
        largest = std::max(largest, m);
        sum += m;
        sumSquares += m * m;
    }
    const double n = double(kWindow);
    const double s = std::sqrt(std::max(0.0, (n * sumSquares - sum * sum) / (n * (n - 1))));
    fAccMagStd = s;
    const double mean = sum / n;
    int crossings = 0;
    for (size_t k = 1; k < kWindow; ++k) {
        const double previous = fMagnitudes[k - 1] - mean, current = fMagnitudes[k] - mean;
        // Landing on the mean counts as the crossing and leaving it does not, so deviations of -1,
        // 0, 1 count once and not twice.
        if ((previous < 0 && current >= 0) || (previous > 0 && current <= 0))
            ++crossings;
    }
    fFeatures[0] = s;
    fFeatures[1] = largest - smallest;
    fFeatures[2] = crossings;
    fFeatures[3] = fMount.tiltStd;
    fFeatures[4] = fMount.maxTilt - fMount.minTilt;
    std::array<double, 127> t{}, tt{};
    std::vector<float> magnitudes(fMagnitudes.begin(), fMagnitudes.begin() + std::ptrdiff_t(kWindow));
    trapezoid(magnitudes, t);
    trapezoid(fTilt, tt);
    // Eleven bands of three entries, from 0 to 2 up to 30 to 32. The next band starts at 32 again,
    // so that entry counts twice.
    for (size_t i = 0; i <= 10; ++i)
        fFeatures[5 + i] = 10000 * (t[3 * i] + t[3 * i + 1] + t[3 * i + 2]);
    fFeatures[16] = 10000 * sumOf(t, 32, 45);
    fFeatures[17] = 10000 * sumOf(t, 45, 60);
    fFeatures[18] = 10000 * sumOf(t, 60, 76);
    fFeatures[19] = 10000 * sumOf(t, 76, 126);
    // The tilt energies, in eight bands of four covering 0 to 31 and then two wide ones, go in
    // without the factor of 10000 used for the magnitudes.
    for (size_t i = 0; i < 8; ++i)
        fFeatures[20 + i] = tt[4 * i] + tt[4 * i + 1] + tt[4 * i + 2] + tt[4 * i + 3];
    fFeatures[28] = sumOf(tt, 32, 45);
    fFeatures[29] = sumOf(tt, 45, 126);
    return true;
}

// ---- static and mount detection ----

void QJMotionCalc::resetMovingOrStatic() {
    PVLOG_DEBUG(calcLog(), "resetting moving vs. not-moving");
    for (AxisWindow& axis : fAxes)
        axis = AxisWindow{};
    fSampleCount = 0;
    // Type 0 means undecided. manageMotionClassification does not classify in it, and it ends when
    // an axis is no longer quiet or when the locked orientation proves the device static.
    fType = 0;
    fOrientationLocked = false;
}

// The one place that enables classification. It also releases the orientation, so that the axes
// take unrotated samples again until a new lock. Callers clear fStaticCount themselves, as the
// static case still needs the old count to judge the spell that ended.
void QJMotionCalc::setMoving() {
    fType = 3;
    fOrientationLocked = false;
    fClassificationEnabled = true;
    fFrozenCount = 0;
}

// Sample variance from the running sums. Values 1 and 3 have sum 4 and squares 10, so (2 × 10 -
// 16) / (2 × 1) = 2. Fewer than two values keep the default variance, and the clamp absorbs
// rounding below zero.
QJMotionCalc::AxisStatistics QJMotionCalc::computeAxisStatistics(const AxisWindow& axis) {
    AxisStatistics s;
    const double n = double(axis.count);
    s.sum = axis.sum;
    s.mean = n > 0 ? s.sum / n : 0;
    if (n >= 2)
        s.variance = std::max(0.0, (n * double(axis.sumOfSquares) - s.sum * s.sum) / (n * (n - 1)));
    return s;
}

// Moves fType between undecided, moving and static. Becoming static takes at least two passes: one
// with small variances locks the orientation, and a later one must find the rotated x and z sums
// near zero. A static type is left as soon as an axis stirs or the GPS speed contradicts it.
void QJMotionCalc::determineIfMovingOrStatic() {
    const AxisStatistics ax = computeAxisStatistics(fAxes[0]), ay = computeAxisStatistics(fAxes[1]),
                         az = computeAxisStatistics(fAxes[2]);
    fStaticSpeed = false;
    fMotionVariance = std::max({ax.variance, ay.variance, az.variance, -1.0});
    const bool quiet = ax.variance <= kQuiet && ay.variance <= kQuiet;
    bool skipOrientation = false;
    switch (fType) {
    case 0:
        if (!quiet || az.variance > kQuiet) {
            setMoving();
            fStaticCount = 0;
        }
        break;
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 41:
    case 52:
    case 56:
        break;
    case 1:
    case 2:
    case 10:
    case 11: {
        const int g = fStaticCount;
        if ((g > 9 && fVehicularMode) || fDriving > 20)
            fSmt = 0;
        // Movement ends the static spell. A spell of fewer than 9 passes adds to fSmt, which can
        // later bias the classifier towards type 7; a longer one leaves its tilt as the reference
        // that determineIfMounted compares with.
        if (std::fabs(ax.sum) > 0.18 || std::fabs(az.sum) > 0.18 || !quiet || az.variance > kQuiet) {
            if (g < 9)
                ++fSmt;
            else
                fMount.staticReferenceTilt = fCurrentTilt;
            setMoving();
            fStaticCount = 0;
            break;
        }
        if (fMount.staticReferenceTilt >= 0 && g > 10 && fMount.mounted) {
            // A mounted device resting more than 20 degrees from its reference, such as at 45
            // against 70, no longer counts as mounted.
            if (std::fabs(double(fCurrentTilt) - fMount.staticReferenceTilt) > 20) {
                fMount.mounted = false;
                fMount.candidates = 0;
                fMount.meanTilt = fCurrentTilt;
            }
        } else if (!fMount.mounted) {
            fMount.meanTilt = fCurrentTilt;
        }
        fStaticCount = g + 1;
        if (ax.variance < fFrozenThreshold && az.variance < fFrozenThreshold && ay.variance < 6.25e-4) {
            // Until it counts as frozen the device keeps the static kind it has.
            if (++fFrozenCount > 9)
                fType = 1;
        } else {
            fType = 2;
            fFrozenCount = 0;
        }
        fClassificationEnabled = false;
        skipOrientation = true;
        break;
    }
    default:
        PVLOG_DEBUG(calcLog(), "Unexpected default case reached.");
        setMoving();
        fStaticCount = 0;
        break;
    }
    if (!skipOrientation) {
        // With the orientation locked on an earlier pass, the rotated x and z must sum to almost
        // nothing. If they do not, the device has turned since, and the lock is dropped so that a
        // later pass can take a new one.
        if (fOrientationLocked) {
            if (std::fabs(ax.sum) < 0.1 && ay.variance < kQuiet && std::fabs(az.sum) < 0.1) {
                fClassificationEnabled = false;
                fType = 2;
            } else {
                fOrientationLocked = false;
            }
        } else if (ax.variance < 0.001225 && ay.variance < 0.001225 && az.variance < 0.001225) {
            // The first angle turns the mean until x is zero, the second until z is zero too,
            // leaving gravity on y. For a mean of (0, -0.6, -0.8) the first angle is 0, zp is
            // -0.8, the second is about 53.1 degrees, and the rotated mean is (0, -1, 0).
            const double mx = ax.mean, my = ay.mean, mz = az.mean;
            const double angle1 = mz != 0 ? std::atan(mx / mz) : 0;
            fCurrentTilt = mz != 0 ? float(std::atan2(std::sqrt(mx * mx + my * my), -mz) * kDegrees) : 90.0f;
            fCos1 = float(std::cos(angle1));
            fSin1 = float(std::sin(angle1));
            const double zp = mz * fCos1 + fSin1 * mx;
            const double angle2 = my != 0 ? std::atan(zp / my) : 0;
            fCos2 = float(std::cos(angle2));
            fSin2 = float(std::sin(angle2));
            fOrientationLocked = true;
        }
    }
    if (!fClassificationEnabled && fGpsValid) {
        // Speed less accuracy is the least the device can be moving at. With speed 5 and accuracy
        // 3 the margin is 2: type 2 is overruled, while type 1, which needs more than 20, stays
        // static and has the speed flagged and the reading dropped.
        const double margin = double(fGpsSpeed) - double(fGpsAccuracy);
        if (margin > (fType == 1 ? 20.0 : 1.0)) {
            setMoving();
            fStaticCount = 0;
            PVLOG_DEBUG(calcLog(), "GPS speed overrode a static detection.");
        } else if (fGpsSpeed > 0) {
            fStaticSpeed = true;
            fGpsValid = false;
        }
    }
}

// Runs one static pass and then settles what depends on it: a too low sample rate, the wearing
// down of the motion counters, and the vehicular forms of the static types.
void QJMotionCalc::manageMovingAndStaticDetection(double now) {
    const int oldType = fType;
    const int oldConfidence = getMotionConfidence();
    determineIfMovingOrStatic();
    float median = 0;
    // A median interval above 0.07 s means fewer than about 14 samples a second. Movement is then
    // reported as type 9 and any mounting is given up.
    if (fType == 3 && fIntervals.getStatistic(2, median) && median > 0.07f) {
        PVLOG_DEBUG(calcLog(), "MCNEW: Large apparentInverval for moving/static detection,%.2f",
                    double(median));
        fMount.candidates = 0;
        fType = 9;
        fMount.mounted = false;
    }
    if (QJMotionActivity::isTypeStatic(fType)) {
        clearDataBuffers(false);
        fMount.clearLongInterval();
        fMount.longIntervals = 0;
        fMount.longMean = fMount.longStd = fMount.longStartTilt = 0;
        const int g = fStaticCount;
        // The counts fade gradually, so a short stop does not wipe them: walking loses one per
        // pass from the third static pass, the unclear count from the sixth. Running does not
        // outlast a stop at all.
        if (g >= 3) {
            fWalking = std::max(0, fWalking - 1);
            fWalkingSlow = std::max(0, fWalkingSlow - 1);
            if (g >= 6)
                fUnclear = std::max(0, fUnclear - 1);
        }
        fRunning = 0;
        // g is 0 only on the first pass of a static spell, so this runs once per spell. After
        // several short spells a weak driving count loses ground: unmounted with fSmt at 5, an
        // fDriving of 4 goes to 3, then vehicular mode ends and it is set to 2.
        if (g == 0 && fSmt >= 3) {
            if (!fMount.mounted && fDriving >= 1) {
                --fDriving;
                PVLOG_DEBUG(calcLog(), "MCNEW:decrementing drivingCount.dc,%d", fDriving);
            }
            if (fDriving == 0)
                fVehicularMode = false;
            fWalking = std::max(0, fWalking - 1);
            if (!fMount.mounted && fSmt >= 5 && fDriving >= 1 && fDriving <= 5) {
                fClassifier->reset();
                fVehicularMode = false;
                if (fDriving >= 3)
                    fDriving = 2;
            }
        }
        fNewResult = true;
    }
    // In vehicular mode types 1 and 2 become 10 and 11, so that the history can tell a stop during
    // a drive from other rest. The exit rules count the seconds of 10 and 11.
    if (fVehicularMode && fType == 2)
        fType = 11;
    if (fVehicularMode && fType == 1)
        fType = 10;
    if (fType != oldType || getMotionConfidence() != oldConfidence)
        PVLOG_DEBUG(calcLog(),
                    "TIME,%lf,MotionState,%d,%d,isMounted,%d,%d,tilt,%.1f,%.1f,Speedkph,%.1f,IsVehicular,%d",
                    now, fType, getMotionConfidence(), int(fMount.mounted), getMountedConfidence(),
                    fMount.meanTilt, fMount.tiltStd, fGpsValid ? double(fGpsSpeed) : -1.0,
                    int(fVehicularMode));
}

// A device becomes mounted in two ways: its tilt stays near the reference from a long static spell
// for three windows, or four when they overlap, or its tilt stays steady over six unmounted
// windows. A tilt jump above 20 degrees or a spread above 24 undoes it. Needs the tilt statistics
// of the current window.
void QJMotionCalc::determineIfMounted() {
    double& r = fMount.staticReferenceTilt;
    if (r >= 0) {
        // Outside a vehicle a tilt under 25 degrees is close to lying flat and is not accepted as
        // a mount, so the reference is dropped.
        if (!fVehicularMode && r < 25) {
            r = -1;
            fMount.mounted = false;
            fMount.candidates = 0;
        } else if (fMount.tiltStd == 0) {
            PVLOG_DEBUG(calcLog(), "std(tilt)==0, Unexpected");
            fMount.mounted = false;
            fMount.candidates = 0;
        } else if (std::fabs(fMount.meanTilt - r) < 15 && fMount.tiltStd < 13 &&
                   !(!fVehicularMode && fMount.mounted && fMount.meanTilt < 25)) {
            fMount.unmountedIntervals = 0;
            const int before = fMount.candidates++;
            if (before >= (fDoubleUp ? 3 : 2))
                fMount.mounted = true;
        }
    }
    if (fMount.mounted) {
        // The long-stretch sums serve to find a mount. Cleared while mounted, they start afresh
        // after a dismount.
        fMount.clearLongInterval();
        if (fMount.tiltChange > 20) {
            PVLOG_DEBUG(calcLog(), "dismounting,meanTiltAngle,%.1lf, deltaTiltAngle,%.1lf, threshold,%.1lf",
                        fMount.meanTilt, fMount.tiltChange, 20.0);
            fMount.mounted = false;
            fMount.candidates = 0;
        } else if (fMount.tiltStd > 24) {
            PVLOG_DEBUG(calcLog(), "dismounting,stdTiltAngle,%.1lf,threshold,%.1lf", fMount.tiltStd, 24.0);
            fMount.mounted = false;
            fMount.candidates = 0;
        }
        // A window that dismounts counts as one without mounting.
        if (fMount.mounted)
            return;
    }
    const int before = fMount.unmountedIntervals++;
    // The count is compared before it rises, so the reference is dropped on the 41st window in a
    // row without mounting.
    if (r >= 0 && before > 39) {
        PVLOG_DEBUG(calcLog(),
                    "resetting staticReferenceTiltAngle,too many intervals without mounting,"
                    "numberOfConsecutiveUnmountedIntervals,%d",
                    before);
        r = -1;
        fMount.candidates = 0;
    }
    const double n = fMount.longCount;
    if (n < 2)
        return;
    const double variance = (fMount.longSumSquares * n - fMount.longSum * fMount.longSum) / ((n - 1) * n);
    // A constant tilt gives zero, and rounding can give less. The stretch then starts over, as no
    // standard deviation above zero can be taken.
    if (variance <= 0) {
        PVLOG_DEBUG(calcLog(), "fMountedInfo.longInterval.stdLongIntervalTilt <= 0. sqrt not possible");
        fMount.longIntervals = 0;
        fMount.clearLongInterval();
        return;
    }
    fMount.longStd = std::sqrt(variance);
    if (fMount.longIntervals == 0)
        fMount.longStartTilt = fMount.meanTilt;
    const int earlier = fMount.longIntervals++;
    // The stretch goes on while its spread is at most 13 degrees and the window's mean is within
    // 15 of the first one. From the sixth such window on it decides: a flat tilt outside a vehicle
    // clears it, any other tilt mounts the device and becomes the new reference.
    if (fMount.longStd <= 13 && std::fabs(fMount.meanTilt - fMount.longStartTilt) <= 15) {
        if (earlier < 5)
            return;
        fMount.longMean = fMount.longSum / n;
        if (!fVehicularMode && fMount.longMean < 25) {
            fMount.clearLongInterval();
            r = -1;
            fMount.candidates = 0;
        } else {
            r = fMount.meanTilt;
            fMount.mounted = true;
        }
        return;
    }
    fMount.longIntervals = 0;
    fMount.clearLongInterval();
}

// Rates the current type from 0 to 2, mostly by how many windows have supported it. Driving with a
// mount reaches 1 at three windows and 2 at four, other driving at five and seven, and a GPS lower
// bound above 24 km/h gives 2 at once. updateVehicularFlag enters vehicular mode on any driving
// rating above 0.
int QJMotionCalc::getMotionConfidence() const {
    const bool fastGps = fGpsValid && double(fGpsSpeed) - double(fGpsAccuracy) > 24;
    switch (fType) {
    case 1:
    case 10:
        return 2;
    case 2:
    case 11:
        return fGpsValid ? 2 : 1;
    case 3:
    case 9:
        return fMotionVariance > 0.049f ? 2 : fMotionVariance > 0.0147f ? 1 : 0;
    case 4:
        return fWalking > 4 ? 2 : fWalking > 2 ? 1 : 0;
    case 7:
        return fSemiStationary > 6 ? 2 : fSemiStationary > 4 ? 1 : 0;
    case 8:
        return fRunning > 2 ? 2 : fRunning == 2 ? 1 : 0;
    case 41:
        return fWalkingSlow > 10 ? (fWalking < 4 ? 1 : 2) : 0;
    case 5:
    case 52:
    case 56:
        if (fastGps)
            return 2;
        if (fType == 5 && fMount.mounted)
            return fDriving > 3 ? 2 : fDriving == 3 ? 1 : 0;
        return fDriving >= 7 ? 2 : fDriving >= 5 ? 1 : 0;
    default:
        return 0;
    }
}

// When mounted, this rates the mount, reaching 2 from the fourth mounted window. When not, it
// rates the absence of one: walking, running or strong movement make that certain.
int QJMotionCalc::getMountedConfidence() const {
    if (fMount.mounted)
        return fConsecutiveMounted > 3 ? 2 : 1;
    if (fType == 4 || fType == 8)
        return 2;
    if ((fType == 3 || fType == 9) && fMotionVariance > 0.09)
        return 2;
    return 0;
}

// ---- classification ----

void QJMotionCalc::updateTypeHistoryDurations(double now) {
    fHistorySeconds.fill(0);
    fHistorySecondsPoll = now;
    // Each history entry stands for the half second between two polls in accelerometerInput; the
    // two values must change together.
    for (int type : fTypeHistory.samples())
        fHistorySeconds[slotOf(type)] += 0.5;
    PVLOG_DEBUG(
        calcLog(),
        "MCNEW: HistoryDuration,fLastPoll,%3f,frozen,%.2f,static,%.2f,moving,%.2f,walk,%.2f,run,%.2f,ss,%.2f,"
        "drive,%.2f,driveIH,%.2f,driveOT,%.2f,walkSlow,%.2f",
        fHistorySecondsPoll, hist(10) + hist(1), hist(11) + hist(2), hist(3), hist(4), hist(8), hist(7), hist(5),
        hist(52), hist(56), hist(41));
}

void QJMotionCalc::bias(int type, double weight, double now) {
    fClassifier->setClassificationBias(motionTypeToClassificationLabel(*fClassifier, type), now, weight);
}

// A missing class counts as probability 0, so a type without a label never passes a confidence
// limit.
double QJMotionCalc::prob(int label) const {
    return label < 0 ? 0 : fClassifier->getMarginScaledProbForClass(label);
}

void QJMotionCalc::resetMotionTypeDetermination() {
    PVLOG_DEBUG(calcLog(), "resetting motion determination");
    clearDataBuffers(false);
    // Types 10 and 11 hold only in vehicular mode, which ends here, so they return to their plain
    // forms. Every type that is not static falls back to moving, or to undecided while
    // classification is off.
    if (fType == 10)
        fType = 1;
    else if (fType == 11)
        fType = 2;
    else if (fType != 1 && fType != 2)
        fType = fClassificationEnabled ? 3 : 0;
    fWalking = fWalkingSlow = fRunning = fDriving = fSemiStationary = fUnclear = fSmt = fDrivingOverride = 0;
    fVehicularMode = false;
    fClassifier->reset();
}

// Takes a completed window through all classification steps. Without one, it can only turn fresh
// movement during a well-supported drive into type 5 at once, so that pulling away after a stop
// need not wait for a whole window.
void QJMotionCalc::manageMotionClassification(double now) {
    if (!fWindowComplete) {
        if (fType == 3 && fVehicularMode &&
            (fDriving > 10 || (fGpsValid && double(fGpsSpeed) - double(fGpsAccuracy) > 24) ||
             (fDriving >= 6 && fMount.mounted))) {
            fType = 5;
            PVLOG_DEBUG(calcLog(), "MCNEW: fast transition to driving. drivingCount,%d", fDriving);
        }
        return;
    }
    if (!fClassificationEnabled || fType == 0) {
        // Kept for a classification that may come, but not without end.
        if (fRaw.size() >= kMaxBufferedSamples)
            clearDataBuffers(false);
        return;
    }
    fSmt = std::max(0, fSmt - 1);
    normaliseWindow();
    if (fWindowComplete && calcTiltAndFrequencyFeatures()) {
        fFailedWindows = 0;
        // The durations must be fresh before the type is determined, as the override and exit
        // rules read them. The counters then follow the final type, the flag follows the counters,
        // and the exit detection reads them all.
        updateTypeHistoryDurations(now);
        int topChoice = -1;
        determineTypeOfMotion(now, topChoice);
        updateConfidence(topChoice);
        updateVehicularFlag();
        if (fCarExitEnabled)
            detectCarExit(now);
        // Without a GNSS speed the line names the exit confidence "fExitL" and gives the speed as -1.
        if (fGpsValid)
            PVLOG_DEBUG(
                calcLog(),
                "MCNEW: TIME,%lf,MotionState,%d,%d,isMounted,%d,%d,tilt,%.1f,%.1f,Speedkph,%.1f,IsVehicular,%d,"
                "accMagStd,%.3f,smt,%d,fExitC,%d,doubleUp,%d,cmi,%d,exitState,%d,cdi,%d",
                now, fType, getMotionConfidence(), int(fMount.mounted), getMountedConfidence(), fMount.meanTilt,
                fMount.tiltStd, double(fGpsSpeed), int(fVehicularMode), fAccMagStd, fSmt, fExitC, int(fDoubleUp),
                fConsecutiveMounted, fExitState, fDriving);
        else
            PVLOG_DEBUG(
                calcLog(),
                "MCNEW: TIME,%lf,MotionState,%d,%d,isMounted,%d,%d,tilt,%.1f,%.1f,Speedkph,%.1f,IsVehicular,%d,"
                "accMagStd,%.3f,smt,%d,fExitL,%d,doubleUp,%d,cmi,%d,exitState,%d,cdi,%d",
                now, fType, getMotionConfidence(), int(fMount.mounted), getMountedConfidence(), fMount.meanTilt,
                fMount.tiltStd, -1.0, int(fVehicularMode), fAccMagStd, fSmt, fExitC, int(fDoubleUp),
                fConsecutiveMounted, fExitState, fDriving);
        fNewResult = true;
        // With fDoubleUp set the second half is kept, so the next result comes after half a
        // window. detectCarExit sets it while an exit is suspected.
        clearDataBuffers(fDoubleUp);
        return;
    }
    clearDataBuffers(false);
    ++fFailedWindows;
    // Failures count only in a row, as a good window sets the count to 0. The second drops the
    // motion state, and from the third on the mount state goes too.
    if (fFailedWindows >= 2)
        resetMotionTypeDetermination();
    if (fFailedWindows >= 3) {
        fMount.resetMountedDetermination();
        fConsecutiveMounted = 0;
    }
}

void QJMotionCalc::determineTypeOfMotion(double now, int& topChoice) {
    topChoice = -1;
    // Taken before determineIfMounted changes it, as losing the mount within this window is itself
    // a sign that the device was handled.
    const bool wasMounted = fMount.mounted;
    determineIfMounted();
    int classified = 3;
    if (!computeFeatureVector()) {
        PVLOG_DEBUG(calcLog(), "MCNEW: computeFeatureVector returned false");
        fType = 3;
    } else {
        // Many short stops or unclear windows outside a vehicle point to type 7. fSmt is spent by
        // the bias and has to build up again.
        if ((fSmt >= 7 || fUnclear >= 7) && !fMount.mounted && !fVehicularMode) {
            bias(7, 0.85, now);
            PVLOG_DEBUG(calcLog(), "MCNEW:biasing towards SS. smt,%d,unclear,%d", fSmt, fUnclear);
            fSmt = 0;
        }
        topChoice = fClassifier->classify(fFeatures, now);
        fType = classificationLabelToMotionType(*fClassifier, topChoice);
        const bool fresh = fClassifier->isInvalid();
        if (gpsAidedMotionState(fresh, now))
            topChoice = motionTypeToClassificationLabel(*fClassifier, fType);
        // The choice reported on: the type with its posterior, or for no class the classifier's best
        // guess (none while it is fresh).
        classified = fType;
        double posterior = -1;
        if (fType != 3) {
            const int label = motionTypeToClassificationLabel(*fClassifier, fType);
            const auto& probabilities = fClassifier->probabilities();
            if (label >= 0 && size_t(label) < probabilities.size())
                posterior = probabilities[size_t(label)];
        } else if (!fresh) {
            std::vector<std::pair<double, int>> ranked;
            fClassifier->getSortedClassProbabilities(ranked);
            if (!ranked.empty() && ranked[0].first >= 0) {
                classified = classificationLabelToMotionType(*fClassifier, ranked[0].second);
                posterior = ranked[0].first;
            }
        }
        PVLOG_DEBUG(calcLog(),
                    "MCNEW: tieredClassifier,TIME,%lf,motionState,%d,topChoice,%d,prob,%.3f,margin,%.10f.",
                    now, fType, classified, posterior, fClassifier->firstTierEvidence());
    }
    // A type from more than 120 s ago says nothing about the present, so it counts as 3 and the
    // transition rules do not link two separate movements.
    const int previous = now - fLastDetermination > 120 ? 3 : fPreviousType;
    adhocOverrides(wasMounted, previous, classified, now, topChoice);
    fLastDetermination = now;
    fPreviousType = fType;
}

// Sets the type for this window and biases the classifier towards it, so that the following
// decisions lean the same way.
void QJMotionCalc::forceVehicularInHand(double now) {
    bias(52, 0.85, now);
    fType = 52;
}

// Corrects the type by the speed s and its lower bound a. The branches overlap, so their order
// counts. At speed 30 and accuracy 5, a is 25: unmounted walking outside vehicular mode becomes
// type 5, while running is left alone up to 45. The result is true when a rule applied, even if it
// only added a bias and kept the type.
bool QJMotionCalc::gpsAidedMotionState(bool fresh, double now) {
    if (!fGpsValid)
        return false;
    PVLOG_DEBUG(calcLog(), "MCNEW: GPSAiding is on.");
    const double s = fGpsSpeed, a = double(fGpsSpeed) - double(fGpsAccuracy);
    const int old = fType;
    const bool settled = fType == 3 && !fresh;
    bool changed = true;
    if ((settled || fType == 4 || fType == 41 || fType == 7) && s > 18 &&
        (fMount.mounted || fVehicularMode)) {
        forceVehicularInHand(now);
    } else if (s <= 8 && a >= 3.2) {
        if (fType == 4 || fType == 41)
            bias(4, 0.55, now);
        else
            changed = false;
    } else if (a > 8 && a < 24) {
        if (fType == 41 || fType == 7 || (fType == 4 && fVehicularMode)) {
            forceVehicularInHand(now);
        } else if (!settled) {
            changed = false;
        } else {
            // With no class chosen, the ranking shows where the classifier leaned. Leaning to slow
            // walking or type 7 at this speed becomes type 52; the other cases only add a bias,
            // and fType stays 3 for this window.
            std::vector<std::pair<double, int>> ranked;
            fClassifier->getSortedClassProbabilities(ranked);
            const int best =
                ranked.empty() ? 3 : classificationLabelToMotionType(*fClassifier, ranked[0].second);
            const int second =
                ranked.size() > 1 ? classificationLabelToMotionType(*fClassifier, ranked[1].second) : 3;
            if (best == 41 || best == 7)
                forceVehicularInHand(now);
            else if (best == 8 || isDriving(best))
                bias(best, 0.55, now);
            else if (best == 4 && (second == 7 || second == 8 || second == 41))
                bias(8, 0.55, now);
            else
                changed = false;
        }
    } else if (a <= 45 && (a <= 24 || fType == 8)) {
        changed = false;
    } else if (isDriving(fType)) {
        bias(fType, 0.55, now);
    } else if (fType == 41 || fType == 7) {
        forceVehicularInHand(now);
    } else {
        bias(5, 0.85, now);
        fType = 5;
    }
    if (!changed)
        return false;
    // Driving confirmed by GPS removes any suspicion that the car was left.
    if (fExitC != 0 && isDriving(fType))
        fExitC = 0;
    PVLOG_DEBUG(calcLog(), "MCNEW: GPS-speed aided classification,speed,%.3f,from,%d,to,%d", a, old, fType);
    return true;
}

// Runs the GPS and override steps for a type given by the caller, without a window, features or
// counters. It stores the time and type as determineTypeOfMotion does, so the next decision builds
// on it.
void QJMotionCalc::decide(int classifiedType, bool wasMounted, double now, int& topChoice) {
    fType = classifiedType;
    if (gpsAidedMotionState(false, now))
        topChoice = motionTypeToClassificationLabel(*fClassifier, fType);
    const int previous = fLastDetermination >= 0 && now - fLastDetermination > 120 ? 3 : fPreviousType;
    adhocOverrides(wasMounted, previous, fType, now, topChoice);
    fLastDetermination = now;
    fPreviousType = fType;
}

// Tells whether the device was handled in this window: a moderate tilt change with a wide swing,
// such as 12 degrees with a span of 70, or strong shaking, a large tilt change alone, or a lost
// mount.
bool QJMotionCalc::disturbance(bool wasMounted) const {
    return (fMount.tiltChange > 10 && fMount.maxTilt - fMount.minTilt > 60) || fAccMagStd > 0.2 ||
           fMount.tiltChange > 20 || (wasMounted && !fMount.mounted);
}

// Corrects single implausible windows. In vehicular mode it holds on to driving, and outside it
// doubts a sudden type 52. The last step applies to both and forbids a direct change between
// driving and being on foot. topChoice is kept in step with fType, as updateConfidence takes its
// probability from it.
void QJMotionCalc::adhocOverrides(bool wasMounted, int previousType, int classifiedType, double now,
                                  int& topChoice) {
    const double p = fType == 3 ? 0 : prob(topChoice);
    const int typeOnEntry = fType;
    bool overrideApplied = false;
    if (fVehicularMode) {
        fOverrideCount = 0;
        if (fDrivingOverride != 0 && isDriving(fType))
            --fDrivingOverride;
        const bool goodMount = fMount.mounted && fMount.meanTilt > 70 && fMount.meanTilt < 125 &&
                               fMount.tiltStd < 13 && fMount.tiltChange < 12;
        if (fType == 4 && isDriving(previousType)) {
            // Walking is overruled only with a mount held for some windows, and only a few times:
            // up to five with a good mount, three otherwise. A driving window gives one back, and
            // each use costs one driving interval, so real walking gets through in the end.
            if (wasMounted && fMount.mounted && fMount.candidates >= 6 &&
                fDrivingOverride < (goodMount ? 5 : 3) && (p < 0.6 || fDriving >= 16)) {
                fType = previousType;
                fClassifier->reset();
                ++fDrivingOverride;
                fDriving = std::max(0, fDriving - 1);
                overrideApplied = true;
                PVLOG_DEBUG(calcLog(), "MCNEW: low prob walking is overriden by driving. DrivingInterval,%d",
                            fDriving);
            } else {
                fDrivingOverride = 0;
            }
        } else if ((fType == 41 || fType == 7) && isDriving(previousType)) {
            if (wasMounted && fMount.mounted && fDrivingOverride < (goodMount ? 6 : 4) &&
                fMount.candidates > 5 && fDriving > 15) {
                const int was = fType;
                fType = 52;
                if (was == 41)
                    bias(52, 0.55, now);
                else
                    fClassifier->reset();
                ++fDrivingOverride;
                fDriving = std::max(0, fDriving - 1);
                overrideApplied = true;
                PVLOG_DEBUG(calcLog(),
                            "MCNEW: walkingSlow is overriden by VehicularInHand. DrivingInterval,%d",
                            fDriving);
            } else {
                fDrivingOverride = 0;
            }
        } else if (fType == 3 && isDriving(previousType) &&
                   ((wasMounted && fMount.mounted) || isDriving(classifiedType))) {
            fType = previousType;
            bias(previousType, 0.55, now);
            ++fUnclear;
            // Holding on through an unclear window costs two driving intervals, so 5 becomes 3 and
            // anything under 3 becomes 0. The hold thus wears out.
            fDriving = fDriving < 3 ? 0 : fDriving - 2;
            overrideApplied = true;
            PVLOG_DEBUG(calcLog(),
                        "MCNEW: driving hysteresis kicked in to maintain driving state. DrivingIntervals,%d",
                        fDriving);
        }
        // Runs before topChoice is set, as it may take an override back and change fType.
        if (fCarExitEnabled)
            detectExitConditionFMC(wasMounted, previousType, p, overrideApplied, typeOnEntry);
        topChoice = motionTypeToClassificationLabel(*fClassifier, fType);
    } else {
        if (fType == 4 || fType == 8 || ((fType == 41 || fType == 7) && p > 0.7))
            fOverrideCount = 0;
        if (fType == 52) {
            bool skip = false, slow = false;
            if (fGpsValid) {
                const double a = double(fGpsSpeed) - double(fGpsAccuracy);
                skip = a >= 8;
                slow = double(fGpsSpeed) + double(fGpsAccuracy) <= 9.6;
            }
            if (!skip) {
                // Type 52 is replaced by 7 when it is weak or the GPS shows slow movement, at most
                // five times in a row, and only if the history speaks against driving. With 12 s
                // of pedestrian or unclear types and 5 s of type 5 it is replaced; with 6 s of
                // them, more than 10 s of static time is needed too.
                if ((slow || p < 0.725) && fOverrideCount <= 4) {
                    const double pedestrian = hist(4) + hist(8) + hist(7) + hist(3);
                    const bool holds =
                        pedestrian > 10 ? hist(5) < 5.5 : hist(5) < 5.5 && hist(1) + hist(2) > 10;
                    if (holds) {
                        fType = 7;
                        ++fOverrideCount;
                        topChoice = motionTypeToClassificationLabel(*fClassifier, 7);
                        if (slow || fOverrideCount < 2 || (fExitC != 0 && fDoubleUp))
                            fClassifier->reset();
                        PVLOG_DEBUG(calcLog(), "MCNEW: Override VehicularInHand. OverrideCount,%d",
                                    fOverrideCount);
                    } else {
                        fOverrideCount = 0;
                    }
                } else if (p > 0.9 && fOverrideCount > 2) {
                    // A strong result after three or more replaced windows shows that they were
                    // driving after all, so they are credited to fDriving.
                    fDriving += fOverrideCount;
                    fOverrideCount = 0;
                }
            }
        }
        if (previousType == 8 && fType == 3) {
            fType = 4;
            topChoice = motionTypeToClassificationLabel(*fClassifier, 4);
            bias(4, 0.55, now);
            PVLOG_DEBUG(calcLog(), "MCNEW: override moving. running transitions to walking. ");
        }
        if (fSafeguard) {
            if ((previousType == 4 || previousType == 8) && fType == 4 && fAccMagStd > 0.6) {
                fType = 8;
                bias(8, 0.55, now);
                PVLOG_DEBUG(calcLog(), "MCNEW: Safe-guard. Override walking with running. ");
            } else if (fType == 3 && fAccMagStd > 0.9 && fGpsValid && fGpsSpeed > 8 && fGpsSpeed < 24) {
                fType = 8;
                bias(8, 0.55, now);
                PVLOG_DEBUG(calcLog(), "MCNEW: Override moving with running.");
            }
        }
    }
    // A change between driving and being on foot passes through one window of type 3. That window
    // becomes the previous type, so the new one can stand next time. Its counter gets 2 in
    // advance, of which updateConfidence takes one back for type 3.
    const bool toPedestrian = isDriving(previousType) && (fType == 4 || fType == 8 || fType == 41);
    const bool toDriving = (previousType == 4 || previousType == 8) && isDriving(fType);
    if (toPedestrian || toDriving) {
        if (isDriving(fType))
            fDriving += 2;
        else if (fType == 8)
            fRunning += 2;
        else
            fWalking += 2;
        if (fType == 4 || fType == 8) {
            fMount.mounted = false;
            fMount.candidates = 0;
            fVehicularMode = false;
            fDriving = 0;
        }
        fType = 3;
        topChoice = -1;
        // Offsets the increment updateConfidence makes for type 3, so this forced window does not
        // count as an unclear one.
        --fUnclear;
        PVLOG_DEBUG(calcLog(), "MCNEW: State-transition rule is enforced. ");
    }
}

// Adjusts the exit confidence fExitC during vehicular mode: handling the device or pedestrian
// types raise it, calm or very likely driving lowers it. This is the only place where it can rise
// from zero, as updateConfidence adds to it only when it is already above zero.
void QJMotionCalc::detectExitConditionFMC(bool wasMounted, int previousType, double p, bool overrideApplied,
                                          int typeOnEntry) {
    if (!fVehicularMode)
        return;
    const bool disturbed = disturbance(wasMounted);
    const bool steadyMount = wasMounted && fMount.mounted && fMount.meanTilt > 70 && fMount.meanTilt < 125 &&
                             fMount.tiltChange < 12 && fMount.tiltStd < 13;
    if (overrideApplied) {
        // With an exit already suspected and the device being handled, holding on to driving would
        // hide the exit, so the type from before the override comes back.
        if (fExitState >= 1 && disturbed) {
            fType = typeOnEntry;
            fClassifier->reset();
            PVLOG_DEBUG(calcLog(), "MCNEW: CarExit. reverted a driving override.");
            return;
        }
        if (!((fExitC == 0 && fDriving < 11) || steadyMount)) {
            ++fExitC;
            PVLOG_DEBUG(calcLog(), "MCNEW: CarExit. driving override increased exitC, %d", fExitC);
        }
        return;
    }
    const bool fastGps = fGpsValid && double(fGpsSpeed) - double(fGpsAccuracy) >= 8;
    // Considered only when the GPS does not show at least 8 km/h, and only with an exit already
    // suspected or after a mounted drive of 11 intervals or more.
    if (isDriving(fType) && !fastGps && (fExitC != 0 || (fDriving >= 11 && wasMounted))) {
        if (disturbed || (previousType == 5 && fAccMagStd > 0.13 && fType == 52)) {
            bool raised = false;
            if (fExitC != 0 && (p > 0.95 || (p > 0.7 && fType != 52 && fMount.unmountedIntervals == 0))) {
                --fExitC;
                if (fExitC == 0) {
                    // The suspicion is gone, so the count goes back above the 11 intervals asked
                    // for here; it may have been cut to 5 when the suspicion arose.
                    fDriving += 11;
                } else {
                    ++fDriving;
                    fClassifier->reset();
                }
            } else if (fAccMagStd > 0.25 || (wasMounted && !fMount.mounted) || fMount.tiltChange > 20) {
                // More than a second at rest in the vehicle before the disturbance fits parking
                // and getting out, so it counts double. Cutting fDriving to 5 then ends the
                // privileges of a long drive, such as overriding slow walking.
                fExitC += hist(10) + hist(11) > 1 ? 2 : 1;
                fClassifier->reset();
                fDriving = std::min(fDriving, 5);
                raised = true;
            } else if (fExitC != 0) {
                fClassifier->reset();
            } else {
                fExitC = 1;
                fClassifier->reset();
                fDriving = std::min(fDriving, 5);
                raised = true;
            }
            PVLOG_DEBUG(
                calcLog(),
                "MCNEW: CarExit. disturbance detected while driving. Maybe overriden with SS. ExitC,%d, "
                "deltaMeanTiltPrev, %.1f, meanTiltNow, %.1f, maxMinTiltDelta, %.1f",
                fExitC, fMount.tiltChange, fMount.meanTilt, fMount.maxTilt - fMount.minTilt);
            if (raised)
                return;
        } else if (fExitC != 0) {
            if (--fExitC == 0)
                fDriving += 30;
        }
    }
    const bool fasterGps = fGpsValid && double(fGpsSpeed) - double(fGpsAccuracy) >= 18;
    if (!isDriving(fType) && !fasterGps && !(fExitC == 0 && fDriving < 11)) {
        const double q = hist(10) + hist(11);
        if (fType == 3 || fType == 7) {
            fExitC += disturbed && q > 2 ? 2 : 1;
            PVLOG_DEBUG(
                calcLog(),
                "MCNEW: CarExit. SS state detected in vehicular mode. ExitC,%d, deltaMeanTiltPrev, %.1f, "
                "meanTiltNow, %.1f, maxMinTiltDelta, %.1f",
                fExitC, fMount.tiltChange, fMount.meanTilt, fMount.maxTilt - fMount.minTilt);
        } else if (fType == 4 || fType == 8 || fType == 41) {
            // Confident movement on foot after a suspected exit and a longer stop or unclear phase
            // ends the drive at once: mount, vehicular mode and driving count are all cleared.
            if (p > 0.7 && fExitC != 0 && (q > 5 || hist(7) > 4.5 || hist(3) > 9)) {
                fMount.candidates = 0;
                fMount.mounted = false;
                fVehicularMode = false;
                fDriving = 0;
                fExitC += 2;
            } else {
                fExitC += disturbed ? 2 : 1;
            }
            PVLOG_DEBUG(
                calcLog(),
                "MCNEW: CarExit. pedestian state detected in vehicular mode. ExitC,%d, deltaMeanTiltPrev, "
                "%.1f, meanTiltNow, %.1f, maxMinTiltDelta, %.1f",
                fExitC, fMount.tiltChange, fMount.meanTilt, fMount.maxTilt - fMount.minTilt);
        }
    }
}

// Updates the counters of supporting windows. A type raises its own counter only with a
// probability above 0.7, but weakens or clears the others in any case. Must run after the type and
// topChoice are final and before updateVehicularFlag.
void QJMotionCalc::updateConfidence(int topChoice) {
    if (QJMotionActivity::isTypeStatic(fType))
        return;
    const double p = prob(topChoice);
    const bool confident = p > 0.7;
    // Adds to a suspicion that exists but never starts one, so walking without a drive before it
    // cannot build up an exit.
    auto bump = [&] {
        if (fExitC != 0)
            ++fExitC;
    };
    auto down = [](int& c) { c = std::max(0, c - 1); };
    switch (fType) {
    case 3:
        ++fUnclear;
        if (!fVehicularMode && fUnclear % 3 == 0)
            bump();
        fWalkingSlow = 0;
        down(fWalking);
        down(fDriving);
        down(fRunning);
        break;
    case 4:
        if (confident) {
            ++fWalking;
            down(fWalkingSlow);
            if (!fVehicularMode)
                bump();
        }
        fRunning = fDriving = fSemiStationary = fUnclear = 0;
        break;
    case 41:
        // Slow walking needs 0.9 by itself; after counted walking the usual 0.7 is enough.
        if (p > 0.8999999999999999 || (confident && fWalking > 0)) {
            ++fWalkingSlow;
            if (!fVehicularMode)
                bump();
            PVLOG_DEBUG(calcLog(), "MCNEW: Incrementing slowWalking count.");
        }
        if (fWalkingSlow > 10) {
            fRunning = fDriving = fSemiStationary = 0;
            if (fWalkingSlow % 2 == 0 && fWalking > 0)
                ++fWalking;
        }
        if (fUnclear > 0)
            --fUnclear;
        break;
    case 5:
    case 52:
    case 56:
        if (fGpsValid && double(fGpsSpeed) - double(fGpsAccuracy) > 24) {
            fExitC = 0;
            fDoubleUp = false;
            // A GPS lower bound above 24 km/h is worth 20 windows at once and ends any suspected
            // exit along with the overlapping windows.
            fDriving += 20;
            fSemiStationary = 0;
        } else {
            // Type 5 needs support beyond its probability: a mount, a calm window, or, after a
            // suspected exit outside vehicular mode, a tilt that hardly changed.
            if (confident && (fType != 5 || fMount.mounted || (fAccMagStd < 0.13 && fMount.tiltStd < 24) ||
                              (!fVehicularMode && fExitC != 0 && fMount.tiltChange < 3))) {
                const int old = fDriving++;
                // Outside vehicular mode every second confident driving window takes one from the
                // exit confidence, so the suspicion fades more slowly than it grew. Reaching zero
                // is rewarded with ten driving intervals.
                if (old % 2 == 1 && !fVehicularMode && fExitC != 0 && --fExitC == 0)
                    fDriving += 10;
            }
            fSemiStationary = fSemiStationary < 3 ? 0 : fSemiStationary - 1;
        }
        fWalking = fWalkingSlow = fRunning = fUnclear = 0;
        break;
    case 7:
        if (confident) {
            const int old = fSemiStationary++;
            if (!fVehicularMode && old % 2 == 1)
                bump();
        }
        fUnclear = fWalking = fWalkingSlow = fRunning = 0;
        if (!fVehicularMode)
            fDriving = 0;
        else
            down(fDriving);
        break;
    case 8:
        if (confident) {
            ++fRunning;
            if (!fVehicularMode)
                bump();
        }
        fDriving = fSemiStationary = fWalking = fWalkingSlow = fUnclear = 0;
        break;
    default:
        break;
    }
    // State 2 was set by detectCarExit at the end of an earlier window and has been reported
    // since. The confidence starts over, and detectCarExit then returns the state to 0.
    if (fExitState == 2) {
        fDoubleUp = false;
        fExitC = 0;
        PVLOG_DEBUG(calcLog(), "MCNEW: resetting exitConfidence.");
    }
    fConsecutiveMounted = fMount.mounted ? fConsecutiveMounted + 1 : 0;
}

// Vehicular mode starts with driving of at least confidence 1. It ends on foot, after more than
// ten windows of type 7, when fDriving is used up, or through doubt. A mount allows more doubt:
// the seventh unclear window ends the mode with it, the fourth without.
void QJMotionCalc::updateVehicularFlag() {
    if (isDriving(fType)) {
        if (getMotionConfidence() > 0)
            fVehicularMode = true;
    } else if (fType == 7) {
        if (fSemiStationary > 10)
            fVehicularMode = false;
    } else if (fType == 4 || fType == 8) {
        fVehicularMode = false;
        fMount.mounted = false;
        fMount.candidates = 0;
        fDriving = 0;
    }
    if (fVehicularMode &&
        (fUnclear > (fMount.mounted ? 6 : 3) || fWalkingSlow > (fMount.mounted ? 4 : 2) || fDriving == 0))
        fVehicularMode = false;
}

// Turns the exit confidence into a state: 0 for none, 1 for suspected, 2 for confirmed by later
// movement or time. A confidence of 4 is enough for state 1, or 3 with more than 2 s of rest in
// the history. Any confidence above zero also makes the next windows overlap, for quicker results.
void QJMotionCalc::detectCarExit(double now) {
    fDoubleUp = fExitC != 0;
    if (fExitC == 0)
        fExitTime = -1;
    const float u = float(hist(10) + hist(1) + hist(11) + hist(2));
    const float v = float(hist(5) + hist(56) + hist(52));
    PVLOG_DEBUG(calcLog(),
                "MCNEW: CarExit. "
                "fExitCarConfidence,%d,estExitTime,%.3f,motionstate,%d,mounted,%d,static,%g,driving,%g,"
                "consecDriving,%d,consecWalking,%d,consecWalkingSlow,%d,ExitState,%d",
                fExitC, fExitTime, fType, int(fMount.mounted), double(u), double(v), fDriving, fWalking,
                fWalkingSlow, fExitState);
    if (fExitC > 3 || (fExitC == 3 && u > 2)) {
        // The time is taken only on the step from 0 to 1, so it marks the start of the suspicion
        // and not its confirmation.
        if (fExitState == 0)
            fExitTime = now;
        fExitState = 1;
        // The history grows in half seconds, so less than 0.5 means that it holds no driving. The
        // drive is then long past or was never recorded, and a confidence above 10 has to make up
        // for it.
        const bool shortDrive = v < 0.5f && fExitC > 10;
        if (!shortDrive && fExitC < 6)
            return;
        if (shortDrive && fAccMagStd > 0.13 && (fType == 41 || fType == 4) && fWalking + fWalkingSlow > 2) {
            fExitState = 2;
            return;
        }
        // Confirmation needs enough windows on foot, more than 3 or, with at least two of slow
        // walking, more than 2. Otherwise it takes more than four slow-walking windows and 10 s,
        // or 300 s in the case without recorded driving.
        if (fWalking + fRunning > (fWalkingSlow >= 2 ? 2 : 3) || (fWalkingSlow > 4 && now - fExitTime > 10) ||
            (shortDrive && now - fExitTime > 300))
            fExitState = 2;
        return;
    }
    fExitState = 0;
}
