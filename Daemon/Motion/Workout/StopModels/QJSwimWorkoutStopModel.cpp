/*
 * Ends a swim by counting epochs without swimming evidence and dates the stop from the last
 * swimming time. Each new swim entry is joined with the class, activity and turn of the same time
 * and pushed into a buffer, which is then judged as a whole. Strokes and classes in the buffer
 * decide whether the stop count may grow, while the posture flags can cancel it. Swimming seen
 * during a count has to be confirmed by a second counter before the count is dropped.
 */
#include "Daemon/Motion/Workout/StopModels/QJSwimWorkoutStopModel.h"

#include "Daemon/Motion/Workout/QJWorkoutPredictorInputs.h"
#include "Daemon/Motion/Workout/StopModels/QJStopModelLog.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace {
constexpr int32_t kTier2Walking = 1;
constexpr int32_t kTier2Running = 2;
constexpr int32_t kTier2Swimming = 19;
constexpr int32_t kTier2Undetermined = 25;
constexpr std::size_t kSkippedOldest = 6; // the oldest epochs are left out of the posture test
constexpr int32_t kStopCount = 118;
} // namespace

bool QJSwimWorkoutStopModel::getCurrentEpoch(const QJWorkoutPredictorInputs& inputs, Epoch& epoch) {
    QJWorkoutPredictorSources& sources = inputs.fSources;
    const QJSwimEntry swim = sources.swim().lastItem();
    // Every reader keeps the producers it reads switched on: the classifier and the turn detector run
    // only while somebody asks for their output.
    sources.swim().refreshActive();
    sources.tier2Classification().refreshActive();
    sources.turns().refreshActive();
    inputs.fActivity.refreshActive();

    const double time = swim.startTime;
    if (time == -1 || time == fLastSwimEntryTime)
        return false;
    // The entry is marked as used before the lookups below, so an epoch whose class, activity or
    // turn is missing is dropped and not tried again.
    fLastSwimEntryTime = time;
    // The stroke number is cumulative, so the first entry only sets the base: 40 followed by 46
    // gives a countDiff of 6.
    if (fLastStrokeCount < 0) {
        fLastSwimmingTime = time;
        fLastStrokeCount = swim.numberOfStrokes;
        return false;
    }
    epoch.time = time;
    epoch.countDiff = swim.numberOfStrokes - fLastStrokeCount;
    epoch.style = swim.style;
    fLastStrokeCount = swim.numberOfStrokes;

    QJWorkoutClassifier_Type::QJWorkoutClassifierResult tier2;
    if (!sources.tier2Classification().getItemAt(time, tier2)) {
        QJ_COMMON_LOG(QJStopModelLog(), kPVLogTypeDefault, 2,
                      "SwimStop is unable to get tier2 data!,the last swim time is %{public}f", time);
        return false;
    }
    QJMotionCoprocessorInterface::MotionState activity;
    if (!inputs.fActivity.getItemAt(time, activity)) {
        QJ_COMMON_LOG(QJStopModelLog(), kPVLogTypeDefault, 2,
                      "SwimStop is unable to get activity data!,the last swim time is %{public}f", time);
        return false;
    }
    QJWorkoutPredictorTurnDetector::Turn turn;
    if (!sources.turns().getItemAt(time, turn)) {
        QJ_COMMON_LOG(QJStopModelLog(), kPVLogTypeDefault, 2,
                      "SwimStop is unable to get turn data!,the last swim time is %{public}f", time);
        return false;
    }
    epoch.tier2Type = tier2.workoutType;
    epoch.tier2Time = tier2.startTime;
    epoch.yaw = turn.crownHeadingNetChange * QJStopModelReadings::kDegreesPerRadian;
    epoch.angle = activity.meanAngleX * QJStopModelReadings::kDegreesPerRadian;
    epoch.vectorMag = activity.vectorMagnitude;
    return true;
}

bool QJSwimWorkoutStopModel::isSwimmingLike(const Epoch& newest) const {
    std::array<float, kEpochs> angles{};
    std::size_t n = 0;
    int32_t classedSwimming = 0;
    for (std::size_t i = kSkippedOldest; i < fEpochs.size(); ++i) {
        angles[n++] = fEpochs[i].angle;
        if (fEpochs[i].tier2Type == kTier2Swimming || fEpochs[i].tier2Type == kTier2Undetermined)
            ++classedSwimming;
    }
    // Keeps n - 1 in the quantile from wrapping around when the buffer holds no more than the
    // skipped epochs.
    if (n == 0)
        return false;
    const auto quantile = [&](double q) {
        // The rank is rounded down: 12 angles give ranks 2 and 8. nth_element reorders the local
        // copy, which does no harm to the second call because the values stay the same.
        const std::size_t k = std::size_t(std::floor(double(n - 1) * q));
        std::nth_element(angles.begin(), angles.begin() + std::ptrdiff_t(k),
                         angles.begin() + std::ptrdiff_t(n));
        return angles[k];
    };
    const float q25 = quantile(0.25);
    const float q75 = quantile(0.75);
    return classedSwimming >= 7 && newest.vectorMag > 2.0f && newest.vectorMag < 20.0f && q75 - q25 < 20.0f &&
           newest.angle >= -30.0f && newest.angle <= 45.0f && newest.yaw < 10.0f && fSinceTurn < 36;
}

// Strokes count only with a known style other than 0. The time of the last stroke is preferred,
// and the last swimming class is used when there were none. With neither, lastTime is the lowest
// double, so a caller must have seen swimming before using it.
QJSwimWorkoutStopModel::Summary QJSwimWorkoutStopModel::summarize() const {
    Summary s;
    s.bufferCnt = int32_t(fEpochs.size());
    double lastStrokeTime = std::numeric_limits<double>::lowest();
    double lastSwimTier2Time = std::numeric_limits<double>::lowest();
    for (std::size_t i = 0; i < fEpochs.size(); ++i) {
        const Epoch& e = fEpochs[i];
        if (e.countDiff > 0 && e.style != 0) {
            s.swimStrokes += e.countDiff;
            lastStrokeTime = e.time;
        }
        if (e.tier2Type == kTier2Walking || e.tier2Type == kTier2Running)
            ++s.bufferedPed;
        if (e.tier2Type == kTier2Swimming) {
            ++s.bufferedSwim;
            lastSwimTier2Time = e.tier2Time;
        }
    }
    s.lastTime = s.swimStrokes >= 1 ? lastStrokeTime : lastSwimTier2Time;
    return s;
}

QJWorkoutStopModel::Event QJSwimWorkoutStopModel::update(const QJWorkoutPredictorInputs& inputs) {
    // Gives the stop a base time even if no swimming is ever recognised.
    if (fLastSwimmingTime == -1)
        fLastSwimmingTime = inputs.fCurrentTime;
    Epoch epoch;
    if (!getCurrentEpoch(inputs, epoch))
        return Event::none();
    fEpochs.push(epoch);
    if (!fEpochs.full()) {
        // Pushes a flag while the buffer fills too, so that there is one per epoch; these epochs
        // do not count as swimming-like.
        fSwimmingFlags.push(0);
        return Event::none();
    }
    // isSwimmingLike has to run before fSinceTurn is updated: it sees the epochs since an earlier
    // turn and tests the newest yaw separately.
    fSwimmingFlags.push(isSwimmingLike(epoch) ? 1 : 0);
    fSinceTurn = epoch.yaw > 75.0f ? 0 : fSinceTurn + 1;

    const Summary s = summarize();
    // With 20 epochs buffered, it is not swimming if fewer than 15 are classed as swimming and
    // there are either fewer than 10 strokes (20 * 0.512 = 10.24, cut to 10) or at least one
    // walking or running epoch.
    const bool notSwimming = s.bufferedSwim < int32_t(0.75 * s.bufferCnt) &&
                             (s.swimStrokes < int32_t(s.bufferCnt * 0.2 * 2.56) || s.bufferedPed > 0);
    if (notSwimming) {
        int32_t swimmingLike = 0;
        for (std::size_t i = 0; i < fSwimmingFlags.size(); ++i)
            swimmingLike += fSwimmingFlags[i];
        if (swimmingLike >= 9) {
            fStopCount = 0;
            fResumeCount = 0;
        } else if (fSwimmingFlags[fSwimmingFlags.size() - 1] == 0) {
            // The count starts at the buffer size, since the buffered epochs already lack
            // swimming: with 20 buffered, 98 more reach 118. If the newest flag is set but fewer
            // than nine are, the count stands still.
            fStopCount = fStopCount == 0 ? s.bufferCnt : fStopCount + 1;
        }
    } else if (fStopCount <= 0) {
        fLastSwimmingTime = s.lastTime;
    } else {
        // While swimming is being confirmed, fStopCount is neither raised nor cleared. 16 strokes
        // confirm it at once; more than 3 strokes with over a quarter of the epochs classed as
        // swimming do so from the third epoch, and the 24th confirms it regardless. fResumeCount
        // is not cleared by a single epoch without swimming, so separate spells add up.
        const int32_t r = fResumeCount++;
        if ((s.swimStrokes > 3 && r > 1 && s.bufferedSwim > int32_t(s.bufferCnt * 0.25)) || r >= 23 ||
            (r < 23 && s.swimStrokes >= 16)) {
            fStopCount = 0;
            fResumeCount = 0;
            fLastSwimmingTime = s.lastTime;
        }
    }
    QJ_COMMON_LOG(
        QJStopModelLog(), kPVLogTypeInfo, 2,
        "SwimStop,startTime,%f,tier2Time,%f,epochCount,%d,epochTier2,%ld,bufferCnt,%d,bufferedPed,%d,"
        "bufferedSwim,%d,count,%d,style,%d,lastTime,%f,angle,%f,vectorMag,%f,yaw,%f,sinceTurn,%d",
        epoch.time, epoch.tier2Time, epoch.countDiff, long(epoch.tier2Type), s.bufferCnt, s.bufferedPed,
        s.bufferedSwim, fStopCount, epoch.style, fLastSwimmingTime, double(epoch.angle),
        double(epoch.vectorMag), double(epoch.yaw), fSinceTurn);
    // Reaching the count is not enough while the buffer still holds strokes, unless a walking or
    // running epoch shows that the wearer has left the water.
    if (fStopCount >= kStopCount && (s.swimStrokes == 0 || s.bufferedPed >= 1))
        return Event::stop(1, fLastSwimmingTime + 10.0);
    return Event::none();
}
