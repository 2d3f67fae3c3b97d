/*
 * Reduces a fast stream of attitudes to an occasional description of wrist heading and turning.
 * update converts each sample into seven direction channels, filters and thins them twice, takes
 * sliding medians and hands these to accumulateAngleDeltas, which extends the angle and heading
 * windows; fill then reads the windows into a Turn. Filters, counters and windows live in State
 * and carry over between calls, so samples must arrive in order and at a steady rate. The channels
 * advance in lockstep, which is why one counter per stage and the size of one median filter speak
 * for all seven.
 */
#include "Daemon/Motion/Workout/QJWorkoutPredictorTurnDetector.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Workout/QJWorkoutLog.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorDMInput.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorTurnFilter.h"
#include "Juniper/Math/JXQueue.h"
#include "Juniper/Math/JXSensorFusionMekf.h"
#include "Juniper/Math/QJMedianFilter.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <array>
#include <cmath>

// A digital filter's cutoff scales with its input rate, so this set belongs to the full-rate
// samples and setB to the stream already thinned by 11. Changing the sample rate shifts both
// cutoffs; changing kDecimation shifts that of setB.
const QJTurnFilterCoefficients& QJTurnFilterCoefficients::setA() {
    static const QJTurnFilterCoefficients set{{
        {{1, 2, 1}, {1, -1.57523997778812, 0.626334259159124}, 0.000183216023369653, 1},
        {{1, 2, 1}, {1, -1.76882785992375, 0.826201332947637}, 1, 1},
    }};
    return set;
}

const QJTurnFilterCoefficients& QJTurnFilterCoefficients::setB() {
    static const QJTurnFilterCoefficients set{{
        {{1, 2, 1}, {1, -1.88660958262015, 0.890339736282816}, 8.98486146413968e-07, 1},
        {{1, 2, 1}, {1, -1.9492159580272, 0.953069895329187}, 1, 1},
    }};
    return set;
}

namespace {

// This order is shared by the input array, both filter stages and the medians, and update splits
// the medians into vectors by it.
constexpr int kChannels = 7; // crown x, y, face x, y, gravity x, y, z
constexpr float kPi = 3.1415927f;

template <std::size_t N> std::array<QJTurnFilter, N> filters(const QJTurnFilterCoefficients& set) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<QJTurnFilter, N>{((void)I, QJTurnFilter(set))...};
    }
    (std::make_index_sequence<N>{});
}

// An unwrapped heading: the raw headings of the last two median steps, the whole turns counted so far
// and the window of unwrapped values.
struct Heading {
    float current = 0;
    float previous = 0;
    int32_t wraps = 0;
    QJSlidingWindowStats window{QJWorkoutPredictorTurnDetector::kHeadingWindow};

    // The heading of a horizontal vector; a vector with no length keeps the previous heading.
    static float of(const JXVector<float, 2>& v, float previous) {
        const float length = std::sqrt(v[0] * v[0] + v[1] * v[1]);
        // The negated comparison also catches a NaN length, which would pass a test for length <=
        // 0.
        if (!(length > 0))
            return previous;
        return std::atan2(v[1] / length, v[0] / length);
    }

    void add(float heading) {
        current = heading;
        if (window.size() < 2) {
            window.push(previous);
        } else {
            // atan2 jumps by a whole turn at plus or minus pi, so a step larger than pi is taken
            // as a crossing. From 3.0 to -3.0 wraps becomes 1 and the stored value is 6.283 - 3.0
            // = 3.283, a move of 0.283 instead of -6. The opposite crossing subtracts a turn.
            if (std::fabs(current - previous) > kPi)
                wraps += current < previous ? 1 : -1;
            window.push(float(wraps) * 2 * kPi + current);
        }
        previous = current;
    }

    // Needs a full window: index 5 is read without a check, and n - 1 would wrap around on an
    // empty one.
    void summarize(float& stdDev, float& heading, float& net, float& total) {
        window.update();
        // Rounding can leave a variance slightly below 0, whose square root would be NaN.
        stdDev = std::sqrt(std::max(window.variance(), 0.0f));
        const std::size_t n = window.size();
        // Index 5 of 10 lies four steps before the newest, the same median step as the oldest of
        // the five vectors that fill copies, so heading and vector in a Turn belong together.
        heading = window[5];
        // Net change compares only the two ends, while total change follows the path: headings 0,
        // 0.5, 0 add nothing to the first and 1.0 to the second.
        net = std::fabs(window[n - 1] - window[0]);
        total = 0;
        for (std::size_t i = 1; i < n; ++i)
            total += std::fabs(window[i] - window[i - 1]);
    }
};

} // namespace

struct QJWorkoutPredictorTurnDetector::State {
    std::array<QJTurnFilter, kChannels> stage1 = filters<kChannels>(QJTurnFilterCoefficients::setA());
    std::array<QJTurnFilter, kChannels> stage2 = filters<kChannels>(QJTurnFilterCoefficients::setB());
    std::array<QJMedianFilter<float>, kChannels> medians = [] {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<QJMedianFilter<float>, kChannels>{
                ((void)I, QJMedianFilter<float>(kMedianWindow))...};
        }
        (std::make_index_sequence<kChannels>{});
    }();
    uint32_t stage1Counter = 0;
    uint32_t stage2Counter = 0;
    // -FLT_MAX marks that no direction is stored yet; a component of a unit vector cannot reach
    // it.
    std::array<float, 3> previousGravityDirection{-FLT_MAX, -FLT_MAX, -FLT_MAX};
    QJSlidingWindowStats gravityAngles{kHeadingWindow};
    JXQueue<JXVector<float, 3>, kVectorHistory> gravityVectors;
    JXQueue<JXVector<float, 2>, kVectorHistory> crownVectors;
    JXQueue<JXVector<float, 2>, kVectorHistory> faceVectors;
    Heading headingCrown;
    Heading headingFace;
    bool droppedNonFinite = false;
};

QJWorkoutPredictorTurnDetector::QJWorkoutPredictorTurnDetector() : fState(std::make_unique<State>()) {}
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
QJWorkoutPredictorTurnDetector::~QJWorkoutPredictorTurnDetector() = default;

bool QJWorkoutPredictorTurnDetector::update(const QJWorkoutPredictorDMInput& sample, Turn& out) {
    State& s = *fState;
    // The matrix formulas below hold for a unit quaternion. With w = 1 and the rest 0 they give
    // crown (1, 0), face (0, 0) and gravity (0, 0, -1).
    const float x = sample.attitude.x, y = sample.attitude.y, z = sample.attitude.z, w = sample.attitude.w;
    // A value that is no number would stay in the filters' states for as long as the detector lives.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) || !std::isfinite(w)) {
        // The flag is not reset, so a detector logs this once however many samples it drops. A
        // dropped sample does not advance the counters either.
        if (!s.droppedNonFinite)
            QJ_COMMON_LOG(QJWorkoutLog(), kPVLogTypeError, 0,
                          "Turn detector: attitude is not a number; sample dropped");
        s.droppedNonFinite = true;
        return false;
    }
    // Crown (R00, R10), face (R02, R12) and gravity -(R20, R21, R22) of the attitude's rotation matrix.
    const float in[kChannels] = {
        1 - 2 * (y * y + z * z), 2 * (x * y + w * z),    2 * (x * z + w * y),        2 * (y * z - w * x),
        -(2 * (x * z - w * y)),  -(2 * (y * z + w * x)), -(1 - 2 * (x * x + y * y)),
    };
    float stage1[kChannels];
    // The filters must see each sample, including those whose output is discarded below, because
    // their state builds on every input. Filtering before thinning also keeps fast motion from
    // aliasing into the slower stream.
    for (int i = 0; i < kChannels; ++i)
        stage1[i] = s.stage1[i].filter(in[i]);
    // Counter values 0 to 9 return; at 10, the 11th call, the output goes on and the count
    // restarts.
    if (s.stage1Counter++ < kDecimation - 1)
        return false;
    s.stage1Counter = 0;

    float stage2[kChannels];
    for (int i = 0; i < kChannels; ++i)
        stage2[i] = s.stage2[i].filter(stage1[i]);
    if (s.stage2Counter++ < kDecimation - 1)
        return false;
    s.stage2Counter = 0;

    for (int i = 0; i < kChannels; ++i)
        s.medians[i].addSample(stage2[i]);
    if (s.medians[0].size() < kMedianWindow)
        return false;
    float m[kChannels] = {};
    // The median is taken per channel, so the resulting vectors need not have unit length; the
    // heading and gravity steps normalize them.
    for (int i = 0; i < kChannels; ++i)
        s.medians[i].getStatistic(kQJOrderStatisticMedian, m[i]);
    const JXVector<float, 2> crown(m[0], m[1]), face(m[2], m[3]);
    const JXVector<float, 3> gravity(m[4], m[5], m[6]);
    s.crownVectors.push(crown);
    s.faceVectors.push(face);
    s.gravityVectors.push(gravity);

    if (!accumulateAngleDeltas(crown, face, gravity))
        return false;
    fill(out);
    return true;
}

bool QJWorkoutPredictorTurnDetector::accumulateAngleDeltas(const JXVector<float, 2>& crown,
                                                           const JXVector<float, 2>& face,
                                                           const JXVector<float, 3>& gravity) {
    State& s = *fState;
    const float length =
        std::sqrt(gravity[0] * gravity[0] + gravity[1] * gravity[1] + gravity[2] * gravity[2]);
    const std::array<float, 3> direction{gravity[0] / length, gravity[1] / length, gravity[2] / length};
    // The first median step only stores a reference direction and adds no heading, so the angle
    // and heading windows start together and fill over the next ten steps.
    if (s.previousGravityDirection[0] == -FLT_MAX) {
        s.previousGravityDirection = direction;
        return false;
    }
    const auto& p = s.previousGravityDirection;
    const float dot = p[0] * direction[0] + p[1] * direction[1] + p[2] * direction[2];
    // Rounding can push the dot product of two unit vectors just past 1, where acos returns NaN;
    // one such value would spoil the sum until it left the window.
    s.gravityAngles.push(std::acos(std::clamp(dot, -1.0f, 1.0f)));
    s.previousGravityDirection = direction;

    s.headingCrown.add(Heading::of(crown, s.headingCrown.previous));
    s.headingFace.add(Heading::of(face, s.headingFace.previous));

    float bodySum = 0;
    for (std::size_t i = 0; i < s.gravityAngles.size(); ++i)
        bodySum += s.gravityAngles[i];
    QJ_COMMON_LOG(QJWorkoutLog(), kPVLogTypeDebug, 2,
                  "headingCrown,%f,headingFace,%f,bodySum,%f,cx,%f,cy,%f,fx,%f,fy,%f,gx,%f,gy,%f,gz,%f",
                  double(s.headingCrown.current), double(s.headingFace.current), double(bodySum),
                  double(crown[0]), double(crown[1]), double(face[0]), double(face[1]), double(gravity[0]),
                  double(gravity[1]), double(gravity[2]));
    // Each step adds one value to both heading windows and to the gravity angles, so the size of
    // the crown window answers for all three.
    return s.headingCrown.window.size() == kHeadingWindow;
}

void QJWorkoutPredictorTurnDetector::fill(Turn& out) const {
    // const protects only the pointer, not the State behind it: summarize refreshes the window
    // statistics.
    State& s = *fState;
    s.headingCrown.summarize(out.crownHeadingStdDev, out.crownHeading, out.crownHeadingNetChange,
                             out.crownHeadingTotalChange);
    s.headingFace.summarize(out.faceHeadingStdDev, out.faceHeading, out.faceHeadingNetChange,
                            out.faceHeadingTotalChange);
    const JXVector<float, 2>& crown = s.crownVectors[0];
    const JXVector<float, 2>& face = s.faceVectors[0];
    const JXVector<float, 3>& gravity = s.gravityVectors[0];
    out.crownX = crown[0];
    out.crownY = crown[1];
    out.faceX = face[0];
    out.faceY = face[1];
    // The stamp comes from the clock at the time of the call, not from the sample, so samples
    // processed late get a late time.
    out.time = PVAbsoluteTimeGetCurrent() - kTimeOffset;
    // Cleared first because a default Turn holds -FLT_MAX here and a reused one its earlier sum.
    out.bodySum = 0;
    for (std::size_t i = 0; i < s.gravityAngles.size(); ++i)
        out.bodySum += s.gravityAngles[i];
    out.gravityX = gravity[0];
    out.gravityY = gravity[1];
    out.gravityZ = gravity[2];
}
