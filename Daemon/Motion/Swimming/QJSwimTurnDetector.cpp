/*
 * Turns a stream of attitude samples into wall-turn reports. Samples with a new time stamp go
 * through the heading path first, and the stroke store is consulted only when that path reports
 * nothing. Both paths keep a latch, so a lasting condition is reported once, and both record their
 * last turn time, from which the style path counts strokes. The filters are recursive, so samples
 * must arrive in order and without gaps.
 */
#include "Daemon/Motion/Swimming/QJSwimTurnDetector.h"

#include "Daemon/Motion/Swimming/QJSwimFusionInput.h"
#include "Daemon/Motion/Utilities/QJCommonNumerics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace QJSwimTurn {

namespace {
// One Kahan-compensated addition.
void compensatedAdd(float& sum, float& compensation, float x) {
    const float y = x - compensation;
    const float t = sum + y;
    // Keeps what rounding added to the sum beyond y, for the next call to take off. Reassociating
    // this expression would reduce it to zero.
    compensation = (t - sum) - y;
    sum = t;
}
} // namespace

void QJSlidingWindowStats::addSample(float x) {
    if (fValues.full()) {
        // Read before the push, while the value leaving the window is still at the front.
        const float oldest = fValues[0];
        compensatedAdd(fSum, fSumCompensation, x - oldest);
        compensatedAdd(fSumSquares, fSumSquaresCompensation, x * x - oldest * oldest);
    } else {
        compensatedAdd(fSum, fSumCompensation, x);
        compensatedAdd(fSumSquares, fSumSquaresCompensation, x * x);
    }
    fValues.push(x);
    fValid = true;
}

float QJBiquadCascade::step(float x) {
    float value = x;
    for (std::size_t i = 0; i < fSections.size(); ++i) {
        const Section& s = fSections[i];
        float& w1 = fState[i][0];
        float& w2 = fState[i][1];
        const float w0 = float(s.gainIn * double(value) - s.a1 * double(w1) - s.a2 * double(w2));
        value = float(s.gainOut * (double(w0) + 2.0 * double(w1) + double(w2)));
        w2 = w1;
        w1 = w0;
    }
    return value;
}

} // namespace QJSwimTurn

namespace {

// The first section's gainIn scales the whole cascade to unit gain for a constant input: 16 *
// 0.000183216 / (0.0510943 * 0.0573735) = 1, the divisors being 1 + a1 + a2 of each section.
constexpr std::array<QJSwimTurn::QJBiquadCascade::Section, 2> kFullRate{{
    {-1.57523997778812, 0.626334259159124, 0.000183216023369653, 1.0},
    {-1.76882785992375, 0.826201332947637, 1.0, 1.0},
}};
constexpr std::array<QJSwimTurn::QJBiquadCascade::Section, 2> kDecimated{{
    {-1.88660958262015, 0.890339736282816, 8.98486146413968e-07, 1.0},
    {-1.9492159580272, 0.953069895329187, 1.0, 1.0},
}};
// Accumulated direction change (rad); from index 10 on (above 1.2398) the sum is a turn.
constexpr float kThresholds[16] = {0.0f,    0.4288f, 0.8135f, 1.0884f, 1.1214f, 1.1544f, 1.1874f, 1.2004f,
                                   1.2233f, 1.2398f, 1.3013f, 1.5832f, 1.814f,  2.1439f, 2.8035f, 3.3972f};
constexpr int kTurnThresholdIndex = 10;
// A unit direction never has both components this small, so the marker cannot be mistaken for one.
constexpr float kMarker = std::numeric_limits<float>::min(); // no previous direction yet
constexpr double kStyleWindow = 12.0;                        // s of strokes for the dominant style
constexpr double kStyleTurnDelay = 6.0;                      // s

// Index of the first threshold not below the magnitude: -1.25 passes 1.2398 and stops at 1.3013,
// giving 10, a turn; 1.2398 itself gives 9.
int thresholdIndex(float sum) {
    const float magnitude = std::fabs(sum);
    for (int i = 0; i < 16; ++i)
        if (magnitude <= kThresholds[i])
            return i;
    return 16;
}

} // namespace

QJSwimTurnDetector::QJSwimTurnDetector()
    : fA(kFullRate), fB(kFullRate), fC(kDecimated), fD(kDecimated), fPrevious{kMarker, kMarker},
      fAngles(QJSwimTurn::QJSlidingWindowStats::kMaxCapacity) {}

// Signed angle from the previous direction to n, from cross and dot product: (1, 0) to (0, 1)
// gives +pi/2, to (0, -1) gives -pi/2. Because of the sign, swaying back and forth cancels in the
// window's sum.
float QJSwimTurnDetector::headingChange(const std::array<float, 2>& n) const {
    const std::array<float, 2>& p = fPrevious;
    if (p[0] == kMarker && p[1] == kMarker)
        return 0.0f;
    return std::atan2(p[0] * n[1] - p[1] * n[0], n[1] * p[1] + p[0] * n[0]);
}

bool QJSwimTurnDetector::updateHeading(const QJSwimFusionInput& sample) {
    const float x = sample.attitude[0], y = sample.attitude[1], z = sample.attitude[2],
                w = sample.attitude[3];
    // First two rows of the rotation matrix; the formulas hold for a unit quaternion.
    const float r00 = 2 * w * w + 2 * x * x - 1, r01 = 2 * (x * y - w * z), r02 = 2 * (x * z + w * y);
    const float r10 = 2 * (x * y + w * z), r11 = 2 * w * w + 2 * y * y - 1, r12 = 2 * (y * z - w * x);
    const float rotation[9] = {r00, r01, r02, r10, r11, r12, 0.0f, 0.0f, 0.0f}; // the third row is not read
    const QJCommonXY diagonal = QJCommonProjectUnitDiagonal(rotation);
    // Runs on each sample, before the decimation return, so that fast motion is damped before nine
    // of ten values are dropped.
    const float u = fA.step(diagonal.x);
    const float v = fB.step(diagonal.y);
    if (++fDecimation < kDecimation)
        return false;
    const float uf = fC.step(u), vf = fD.step(v);
    // The second filters run during warm-up so they settle; the 100th decimated value, sample
    // 1000, is the first one used.
    fWarmUp = std::min(fWarmUp + 1, kWarmUp);
    bool turn = false;
    if (fWarmUp == kWarmUp) {
        const float length = std::sqrt(uf * uf + vf * vf);
        // A direction of no length has no heading: it changes nothing.
        if (length > 0 && std::isfinite(length)) {
            const std::array<float, 2> direction{uf / length, vf / length};
            const float change = headingChange(direction);
            fPrevious = direction;
            fAngles.addSample(change);
        }
        if (thresholdIndex(fAngles.sum()) >= kTurnThresholdIndex) {
            // The sum can stay high for many steps after one turn; only the step that crosses the
            // threshold reports it.
            turn = !fTurnLatched;
            fTurnLatched = true;
        } else {
            fTurnLatched = false;
        }
    }
    fDecimation = 0;
    return turn;
}

// Writes turnTime only for a style turn; a heading turn leaves the caller's value.
bool QJSwimTurnDetector::detectTurn(const QJSwimFusionInput& sample, const QJSwimDataStoreInterface& store,
                                    double& turnTime, double now) {
    if (sample.timestamp == fLastSampleTime)
        return false;
    fLastSampleTime = sample.timestamp;
    if (updateHeading(sample)) {
        if (fLastStyleTurn >= now)
            return false;
        fLastHeadingTurn = now;
        return true;
    }
    // The store's queries are pure: asked only where their answers decide something.
    const bool backstroke = store.getDominantStyle(100, now - kStyleWindow, now) == kQJSwimStyleBackstroke;
    if (backstroke == fBackstrokeLatched)
        return false;
    // Flipped before the stroke check, so a switch refused there is not tried again.
    fBackstrokeLatched = !fBackstrokeLatched;
    const double t = now - kStyleTurnDelay;
    const double since = std::max(fLastHeadingTurn, fLastStyleTurn);
    // With now = 100 and the last turn at 60, strokes are counted from 60 to 94: counts of 25 and
    // 30 differ by 5, a turn at 94. Signed arithmetic keeps a falling count negative.
    if (t > since && int64_t(store.getStrokeCountAt(t)) - int64_t(store.getStrokeCountAt(since)) >=
                         int64_t(kStyleTurnStrokes)) {
        turnTime = t;
        fLastStyleTurn = t;
        return true;
    }
    return false;
}

bool QJSwimTurnDetector::detect(const QJSwimFusionInput& newest, QJSwimDataStoreInterface& store,
                                double& turnTime, double, double oldestTimestamp) {
    return detectTurn(newest, store, turnTime, oldestTimestamp);
}
