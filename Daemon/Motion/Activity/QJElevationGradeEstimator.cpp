/*
 * Turns ascent and descent totals into a grade class and a vertical speed. Each usable entry is
 * stored as a time and altitude offset from a common reference, a weighted straight line is fitted
 * to the recent offsets, and the line's rise over the buffer decides between ascending, descending
 * and level. A large miss by the previous line drops the older samples, and a long gap starts
 * afresh. Buffers, line and descent state carry over between calls, so one instance must see one
 * stream, in time order.
 */
#include "Daemon/Motion/Activity/QJElevationGradeEstimator.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

PVLogRef gradeLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Calorimetry");
    return log;
}

#define QJ_GRADE_DEBUG(format, ...)                                                                          \
    QJ_COMMON_LOG(gradeLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)

constexpr double kResetGap = 30;
constexpr float kWindow = 120;
// Also the length of the weight table, so the fit's backward index cannot run past its start.
constexpr size_t kMaxSamples = 120;
constexpr double kDescentHold = 15;
constexpr float kGradeDelta = 2;
// Compared with the squared prediction error: a miss of 1.4 gives 1.96 and is tolerated, 1.5 gives
// 2.25 and is not.
constexpr float kRegimeError = 2;

} // namespace

QJElevationGradeEstimator::QJElevationGradeEstimator(std::optional<bool> hardwareGradeFilter)
    : fTimeBuffer{0}, fAltitudeBuffer{0},
      fHardwareGradeFilter(hardwareGradeFilter ? *hardwareGradeFilter
                                               : QJPlatformInfo::motionCaps().watchElevation()) {
    // DBL_MIN is a tiny positive number, not a negative one, so a first entry stamped later than
    // 30 s becomes the reference through the gap test.
    fLastEntry.startTime = DBL_MIN;
    // Stored smallest first: the last element is 0.98^0 = 1.
    for (int k = int(kMaxSamples) - 1; k >= 0; --k)
        fWeights.push_back(float(std::pow(0.98, k)));
}

// Converting before subtracting lets a larger descent give a negative altitude even from unsigned
// fields; 350 up and 100 down give 2.5.
float QJElevationGradeEstimator::altitudeOf(const QJElevationChangeEntry& entry) {
    return (float(entry.elevationAscended) - float(entry.elevationDescended)) * 0.01f;
}

// Offsets from this entry stay small, so float keeps detail it would lose on full timestamps.
void QJElevationGradeEstimator::restart(const QJElevationChangeEntry& input) {
    fLastEntry = input;
    fReferenceTime = input.startTime;
    fReferenceAltitude = altitudeOf(input);
    fTimeBuffer.assign(1, 0);
    fAltitudeBuffer.assign(1, 0);
}

// On false, out is untouched and there is no estimate, though the sample may already be buffered.
bool QJElevationGradeEstimator::estimateGrade(const QJElevationChangeEntry& input,
                                              QJElevationChangeEntry& out) {
    QJ_GRADE_DEBUG(
        "Input, Elevation, time stamp, %.2lf, elevationAscended, %d, elevationDescended, %d, source, %d",
        input.startTime, int(input.elevationAscended), int(input.elevationDescended), int(input.source));
    if (input.source == 1000)
        return false;
    if (fLastEntry.startTime < 0 || std::fabs(input.startTime - fLastEntry.startTime) > kResetGap) {
        restart(input);
        return false;
    }

    const float t = float(input.startTime - fReferenceTime);
    const float a = altitudeOf(input) - fReferenceAltitude;
    fTimeBuffer.push_back(t);
    fAltitudeBuffer.push_back(a);
    // Offsets 0, 60 and 125 lose the 0, since 125 exceeds the window, and then span 65.
    while (fTimeBuffer.back() - fTimeBuffer.front() > kWindow) {
        if (fTimeBuffer.size() < 2)
            return false;
        QJ_GRADE_DEBUG("Input, Elevation, beyond time window, buffer size, %lu, deltaTime, %f",
                       static_cast<unsigned long>(fTimeBuffer.size()),
                       double(fTimeBuffer.back() - fTimeBuffer.front()));
        fTimeBuffer.pop_front();
        fAltitudeBuffer.pop_front();
    }
    if (fTimeBuffer.size() < 2 || fAltitudeBuffer.size() < 2)
        return false;

    // Must precede the fit, which overwrites fParam: this measures how well the line from earlier
    // samples predicted the new one.
    const float error = fParam[0] * fTimeBuffer.back() + fParam[1] - fAltitudeBuffer.back();

    float sw = 0, st = 0, sa = 0, stt = 0, sta = 0;
    float earliest = fTimeBuffer.back(), latest = fTimeBuffer.back();
    const size_t n = std::min(fTimeBuffer.size(), kMaxSamples);
    for (size_t k = 0; k < n; ++k) {
        // The newest sample (k = 0) weighs 1, the one before it 0.98, and so on back.
        const float w = fWeights[fWeights.size() - 1 - k];
        const float ti = fTimeBuffer[fTimeBuffer.size() - 1 - k];
        earliest = std::min(earliest, ti);
        latest = std::max(latest, ti);
        const float ai = fAltitudeBuffer[fAltitudeBuffer.size() - 1 - k];
        sw += w;
        st += w * ti;
        sa += w * ai;
        stt += w * ti * ti;
        sta += w * ti * ai;
    }
    // Samples all at one time give no line (the determinant is 0, or only rounding): no grade rather than
    // a non-finite or meaningless speed.
    if (earliest == latest)
        return false;
    const float d = stt * sw - st * st;
    const float m = (sta * sw - sa * st) / d;
    const float b = (stt * sa - st * sta) / d;
    // Checked before storing, so a failed fit leaves the previous line for the next prediction.
    if (!std::isfinite(m) || !std::isfinite(b))
        return false;
    fParam[0] = m;
    fParam[1] = b;

    // The old trend no longer holds: keep the two newest samples and take the exact line through
    // them.
    if (error * error > kRegimeError) {
        while (fTimeBuffer.size() > 2) {
            fTimeBuffer.pop_front();
            fAltitudeBuffer.pop_front();
        }
        // Offsets and reference move to the same rounded origin, so each sample still stands for
        // the same absolute time and altitude.
        const double originTime = double(float(fLastEntry.startTime));
        const float originAltitude = altitudeOf(fLastEntry);
        for (size_t i = 0; i < fTimeBuffer.size(); ++i) {
            fTimeBuffer[i] = float((fReferenceTime + double(fTimeBuffer[i])) - originTime);
            fAltitudeBuffer[i] = fAltitudeBuffer[i] + fReferenceAltitude - originAltitude;
        }
        fReferenceTime = originTime;
        fReferenceAltitude = originAltitude;
        // Two samples at one time give no line either.
        if (fTimeBuffer[1] == fTimeBuffer[0])
            return false;
        fParam[0] = (fAltitudeBuffer[1] - fAltitudeBuffer[0]) / (fTimeBuffer[1] - fTimeBuffer[0]);
        fParam[1] = fAltitudeBuffer[0] - fParam[0] * fTimeBuffer[0];
        QJ_GRADE_DEBUG(
            "Input, Elevation, Online grade estimation regime change, time start, %.2lf, "
            "elevationAscended, %d, elevationDescended, %d,input_altitude, %.4f, Prediction Error, %.4f",
            input.startTime, int(input.elevationAscended), int(input.elevationDescended), double(a),
            double(error * error));
    }

    // Rise along the fitted line, not between raw samples: a speed of 0.05 over 60 s gives 3,
    // which is ascending. Exactly 2 either way is not enough.
    const float delta = fParam[0] * (fTimeBuffer.back() - fTimeBuffer.front());
    // A flat stretch soon after a descent still reports descending. With the last clear descent at
    // 100 s, 115 s is still held and 115.5 s is not; held results do not renew the time.
    if (input.startTime - fLastDescentTime > kDescentHold) {
        fLastDescentTime = -1;
        fDescending = false;
    }
    int32_t grade;
    if (delta > kGradeDelta) {
        grade = kAscending;
        fDescending = false;
    } else if (delta < -kGradeDelta) {
        grade = kDescending;
        fDescending = true;
        fLastDescentTime = input.startTime;
    } else {
        grade = fDescending ? kDescending : kLevel;
    }
    // Overrides only the reported class; the speed and the descent state above are kept. Source 1
    // may still report level without the hardware filter.
    if (input.source == 3)
        grade = kNotClassified;
    else if (input.source == 1 && grade != kLevel && !fHardwareGradeFilter)
        grade = kNotClassified;

    out = input;
    out.gradeType = grade;
    out.verticalSpeed = double(fParam[0]);
    QJ_GRADE_DEBUG(
        "Input, Elevation, Online grade estimation, gradeType, %d, time start, %.2lf, altitude delta, "
        "%.2f, vspeed, %.2f, fParam_m, %f, fParam_b, %f,fTimeBufferFront, %f,fTimeBufferBack, %f, "
        "elevationAscended, %d, elevationDescended, %d, input_altitude, %.4f",
        int(grade), input.startTime, double(delta), double(fParam[0]), double(fParam[0]), double(fParam[1]),
        double(fTimeBuffer.front()), double(fTimeBuffer.back()), int(input.elevationAscended),
        int(input.elevationDescended), double(a));
    QJ_GRADE_DEBUG("Input, Elevation, Hardware gradeTypeFilter, gradeType, %d, vspeed, %.4f",
                   int(out.gradeType), out.verticalSpeed);
    // The next call measures its gap, and any change of origin, from this entry.
    fLastEntry = out;
    return true;
}
