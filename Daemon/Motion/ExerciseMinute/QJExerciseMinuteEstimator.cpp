/*
 * Collects epochs until 60 s are covered and then decides whether they make a minute.
 * computeExerciseMinutes sends an epoch either to the intensity path, where slideIntensityWindow
 * averages it, or to the push path, which keeps its own burst and minute buffers; both award
 * through recordExerciseMinute. feedBodyMetrics only sets the scale factor for later epochs, as
 * entries already in the window keep the intensity they entered with. Both paths expect epochs in
 * time order. fSessionSeen and fElevationCredited carry what the intensity path learned about an
 * epoch to the recording step.
 */
#include "Daemon/Motion/ExerciseMinute/QJExerciseMinuteEstimator.h"

#include "Daemon/Core/ClientManagement/QJMotionSideServicesProtocol.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModelInput.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaPedestrianModels.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingAllDayMTX.h"
#include "Daemon/Motion/Workout/QJExerciseMinuteData.h"
#include "External/ActivityLogger/QJActivityLoggerClient.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <algorithm>
#include <cmath>

namespace {

const PVLogRef& log() {
    return QJVerbena::log();
}

class ServiceSink final : public QJExerciseMinuteEstimator::Sink {
public:
    explicit ServiceSink(std::shared_ptr<QJIntersiloUniverse> universe) : fUniverse(std::move(universe)) {}
    void logActivity(const ALActivityLog& entry) override { QJActivityLoggerLogData(fUniverse, entry); }
    void recordExerciseMinute(const QJExerciseMinuteData& minute) override {
        // With no universe, vendor or proxy the minute is dropped silently; the estimator gets no
        // result back and does not try again.
        auto vendor = fUniverse ? fUniverse->vendor() : nullptr;
        if (!vendor)
            return;
        if (auto calorimetry =
                vendor->proxyForService<QJVerbenametryNotifierProtocol>("QJVerbenametryNotifier"))
            calorimetry->recordExerciseMinute(minute.recordId, minute.startTime, minute.identifier);
    }

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
};

// Machine and general workouts count here too, so their METs are also scaled by fScaleFactor
// unless the input is running.
bool isPedestrianType(int32_t type) {
    return QJMotionActivity::isTypePedestrian(type) || QJMotionActivity::isTypeIndoorPedestrian(type) ||
           type == QJMotionActivity::kTypeMachineWorkout || type == QJMotionActivity::kTypeWorkout;
}

} // namespace

std::shared_ptr<QJExerciseMinuteEstimator::Sink>
QJExerciseMinuteEstimator::serviceSink(std::shared_ptr<QJIntersiloUniverse> universe) {
    return std::make_shared<ServiceSink>(std::move(universe));
}

QJExerciseMinuteEstimator::QJExerciseMinuteEstimator(std::shared_ptr<Sink> sink) : fSink(std::move(sink)) {}

void QJExerciseMinuteEstimator::feedBodyMetrics(const QJBodyMetrics& m) {
    const double h = m.heightM, w = m.weightKg, a = m.age;
    // With the std::min calls this holds each term between 0.9 and 1.0. The height term reaches
    // 1.0 at 1.55 m, the age term falls from 1.0 at 60 to 0.9 at 70, and the term on weight over
    // height squared falls from 1.0 at 34 to 0.9 at 42.
    auto term = [](double t) { return t <= 0.9 ? 0.9 : t; };
    const double heightTerm = term(std::min(0.5 * h + 0.225, 1.0));
    const double ageTerm = term(std::min(1.6 - 0.01 * a, 1.0));
    const double bmiTerm = term(std::min(1.425 - 0.0125 * w / (h * h), 1.0));
    // Three terms of 0.9 would multiply to 0.729, so the product is floored at 0.9 once more.
    const double bodyFactor = 3.2973001003265380859375 * std::max(0.9, heightTerm * ageTerm * bmiTerm);
    const float c = float(bodyFactor);
    // A body factor of 1.0 gives c of about 3.297, a threshold of about 4.402 and so a scale of
    // 1.0. The floor of 0.9 gives about 2.968, 3.927 and 1.12. The user's own threshold is thus
    // expressed by raising the METs, and the window can compare everyone with kReferenceThreshold.
    const float threshold = (0.3564f * c) * c + (-0.793f * c) + 3.142f;
    fScaleFactor = kReferenceThreshold / double(threshold);
    QJ_COMMON_LOG(log(), kPVLogTypeDefault, 2, "ExerciseMinute,intensity,threshold,%f,scaling factor,%f",
                  double(threshold), fScaleFactor);
}

void QJExerciseMinuteEstimator::computeExerciseMinutes(double mets, const QJVerbenaModelInput& input) {
    // A session of another type sends even a wheelchair user's epoch to the intensity path. The
    // state of the path not taken stays as it was.
    const bool wheelchair =
        input.bodyMetrics.condition != 0 && QJPlatformInfo::isWatch() &&
        (!input.inSession() || QJMotionActivity::isTypeOutdoorWheelchair(input.activityType()));
    if (wheelchair)
        computeWheelchairPushExerciseMinutesAdjustedIntensity(mets, input);
    else
        computeExerciseMinutesUsingIntensity(mets, input);
}

void QJExerciseMinuteEstimator::computeExerciseMinutesUsingIntensity(double mets,
                                                                     const QJVerbenaModelInput& input) {
    const int32_t type = input.activityType();
    float scaled = float(mets);
    if (isPedestrianType(type) && !QJVerbenaPedestrianModel::isRunning(input))
        scaled = float(fScaleFactor * mets);
    else if (type == QJMotionActivity::kTypeYoga)
        scaled = float(mets > kReferenceThreshold ? mets : kReferenceThreshold);

    // Climbing credit. The first sample and a count that went down (the coprocessor reset its counter)
    // only set the reference: no rise is known across them.
    const QJCoarseElevationChangeEntry& sample = input.coarseElevation;
    const double ts = sample.startTime;
    const bool session = input.inSession();
    // A sample already seen or one dated after the epoch is ignored, so repeating the same sample
    // in later epochs earns no second credit.
    if (fLastElevationTime < ts && ts <= input.currentTime) {
        if (!session && fHaveElevationReference && sample.elevationAscended >= fLastElevationAscended &&
            sample.elevationAscended - fLastElevationAscended >= kClimbStep) {
            const double gap = ts - fLastElevationTime;
            // A rise after a long gap cannot be placed in time, so it earns a flat 60 s of
            // historical credit. A rise of 250 cm over 45 s earns 45 s of direct credit, and over
            // 120 s it earns 60 s.
            if (gap > kCreditGap) {
                fHistoricalElevationCredit += kMinute;
                fHistoricalCreditTime = ts;
            } else {
                fElevationCredit = double(float(fElevationCredit) + float(std::min(gap, kMinute)));
            }
        }
        // The reference moves on during a session too, so a climb made there is not credited once
        // the session ends.
        fHaveElevationReference = true;
        fLastElevationTime = ts;
        fLastElevationAscended = sample.elevationAscended;
        fLastElevationDescended = sample.source;
    }
    // Must be set before slideIntensityWindow below, which can reach recordExerciseMinute, where
    // it is read.
    fSessionSeen = session;

    const double d = input.epochEnd - input.epochStart;
    double adjusted = scaled;
    // Direct credit is spent before historical credit. An epoch is lifted whole even if less
    // credit is left than it lasts: 45 s of credit lifts five 10 s epochs. kCreditFloor lies above
    // kReferenceThreshold, so a fully lifted minute passes.
    if (fElevationCredit > 0) {
        fElevationCredited = true;
        adjusted = std::max(double(scaled), kCreditFloor);
        fElevationCredit = std::max(0.0, fElevationCredit - d);
    } else {
        fElevationCredited = fHistoricalElevationCredit > 0;
        if (fElevationCredited) {
            // The life counts from the latest historical rise, which therefore renews any balance
            // still left.
            if (input.currentTime - fHistoricalCreditTime > kHistoricalCreditLife) {
                fHistoricalElevationCredit = 0;
            } else {
                adjusted = std::max(double(scaled), kCreditFloor);
                fHistoricalElevationCredit = std::max(0.0, fHistoricalElevationCredit - d);
            }
        }
    }
    const double avg = slideIntensityWindow(input.currentTime, d, adjusted);
    QJ_COMMON_LOG(
        log(), kPVLogTypeDebug, 2,
        "ExerciseMinute,Intensity,computeTime,%.3f,raw,%f,scaled,%f,elevationAdjusted,%f,elevationCredit,%f,"
        "historicalElevationCredit,%f,windowSize,%lu,avgIntensity,%f",
        input.currentTime, mets, double(scaled), adjusted, fElevationCredit, fHistoricalElevationCredit,
        static_cast<unsigned long>(fIntensityWindow.size()), avg);
}

double QJExerciseMinuteEstimator::slideIntensityWindow(double time, double duration, double intensity) {
    if (time < duration) {
        QJ_COMMON_LOG(log(), kPVLogTypeDefault, 1,
                      "#Warning Invalid timestamps,epochStartTime,%.3f,epochDuration,%.3f", time, duration);
        return 0;
    }
    // An equal time is accepted; an earlier one makes the stored entries useless, so the window
    // restarts with this epoch alone.
    if (!fIntensityWindow.empty() &&
        (fIntensityWindow.back().time > time || fIntensityWindow.front().time > time)) {
        QJ_COMMON_LOG(log(), kPVLogTypeDefault, 1,
                      "#Warning ExerciseMinute,Time rolled back,past.front,%.3f,past.back,%.3f,current,%.3f",
                      fIntensityWindow.front().time, fIntensityWindow.back().time, time);
        fIntensityWindow.clear();
        fIntensityWindow.push_back({time, duration, intensity});
        return 0;
    }
    fIntensityWindow.push_back({time, duration, intensity});
    const IntensityEntry& first = fIntensityWindow.front();
    const double start = first.time - first.duration;
    if (fIntensityWindow.back().time - start < kMinute)
        return 0;
    // Epochs may have gaps between them, so a span of 60 s does not prove 60 s of data. Only the
    // durations summed in covered do, and without a full 60 s nothing is awarded.
    double covered = 0, weighted = 0;
    for (const IntensityEntry& e : fIntensityWindow) {
        if (covered >= kMinute)
            break;
        const double take = std::min(kMinute - covered, e.duration);
        weighted += e.intensity * take;
        covered += take;
    }
    const double avg = weighted / kMinute;
    // Computed before the loop pops the entry that first refers to. Without an award the window
    // moves on by its first epoch; with one it moves by the whole minute, so no second is awarded
    // twice.
    double cut = start + first.duration;
    if (covered >= kMinute && avg >= kReferenceThreshold) {
        recordExerciseMinute(start, avg, ALJXExerciseMinute::kModeThreshold);
        cut = start + kMinute;
    }
    // With 25 s epochs from 0, an award cuts at 60: the entries ending at 25 and 50 go, and the
    // one ending at 75 is shortened to 15 s.
    while (!fIntensityWindow.empty() &&
           cut > fIntensityWindow.front().time - fIntensityWindow.front().duration) {
        IntensityEntry& e = fIntensityWindow.front();
        if (e.time <= cut)
            fIntensityWindow.pop_front();
        else
            e.duration = e.time - cut;
    }
    return avg;
}

// A null sink is allowed; the all-day metrics are still updated.
void QJExerciseMinuteEstimator::recordExerciseMinute(double startTime, double avgIntensity,
                                                     ALJXExerciseMinute::Mode mode) {
    if (!QJPlatformInfo::isWatch())
        return;
    ALActivityLog entry;
    entry.setTimestamp(startTime);
    entry.mutableExerciseMinute().setAvgIntensity(avgIntensity);
    entry.mutableExerciseMinute().setMode(mode);
    if (fSink)
        fSink->logActivity(entry);
    if (!fSessionSeen)
        QJFitnessTrackingAllDayMTX::instance().addExerciseMinuteGrade(fElevationCredited);
    // Cleared after the metrics have read it, so the credit is counted for this minute only.
    fElevationCredited = false;
    if (fSink)
        fSink->recordExerciseMinute(QJExerciseMinuteData{0, startTime, {}});
    QJ_COMMON_LOG(log(), kPVLogTypeDefault, 2, "ExerciseMinute,startTime,%.3f,avgIntensity,%f,mode,%d",
                  startTime, avgIntensity, int(mode));
}

// Recounts from scratch after each buffer change, and an empty buffer gives zeros. The running
// count is an integer, so prorated entries do not leave a fraction in the total.
void QJExerciseMinuteEstimator::totals(const std::deque<PushEntry>& buffer, double& duration, double& count) {
    duration = 0;
    uint32_t total = 0;
    for (const PushEntry& e : buffer) {
        duration += e.duration;
        total = PVSaturateToInteger<uint32_t>(double(total) + e.pushCount); // the coprocessor's counts
    }
    count = total;
}

// Leaves fBurstActive alone; the callers clear it themselves.
void QJExerciseMinuteEstimator::resetPushBuffers() {
    fBurstBuffer.clear();
    fPushBuffer.clear();
    fBurstBufferDuration = fBurstBufferCount = fPushBufferDuration = fPushBufferCount = 0;
}

void QJExerciseMinuteEstimator::computeWheelchairPushExerciseMinutesAdjustedIntensity(
    double, const QJVerbenaModelInput& input) {
    const double d = input.epochEnd - input.epochStart;
    // A push count that went down (the coprocessor reset its counter) counts no pushes.
    const double n = input.steps.pushCount > 0 ? double(input.steps.pushCount) : 0;
    // Stays -1 while no model has awarded; the test for an award below relies on that.
    int32_t awarded = -1;
    double burstCount = 0, minuteCount = 0, coverageCount = 0;
    // A repeated or earlier time discards both buffers and this epoch as well. fLastComputeTime
    // still takes the new time, so collecting resumes with the next later epoch.
    if (input.currentTime <= fLastComputeTime) {
        fBurstActive = false;
        resetPushBuffers();
    } else {
        if (!fBurstActive) {
            const double total = fBurstBufferDuration + d;
            if (total >= kBurstWindow) {
                // Counts only the share of this epoch that fits in the burst window. With 8 s and
                // 10 pushes buffered, an epoch of 4 s and 6 pushes exceeds the window by 1.76 s,
                // adds 3.36 pushes and gives 13.36, which is no burst.
                burstCount = fBurstBufferCount + (d > 0 ? n * (d - (total - kBurstWindow)) / d : 0);
                if (burstCount >= kBurstPushes) {
                    // A burst awards nothing yet. The flag waits until the minute buffer is full,
                    // and no further bursts are looked for meanwhile.
                    fBurstActive = true;
                    fBurstBuffer.clear();
                    totals(fBurstBuffer, fBurstBufferDuration, fBurstBufferCount);
                }
            }
            if (!fBurstActive) {
                fBurstBuffer.push_back({d, n});
                totals(fBurstBuffer, fBurstBufferDuration, fBurstBufferCount);
                while (!fBurstBuffer.empty() && fBurstBufferDuration >= kBurstWindow) {
                    fBurstBuffer.pop_front();
                    totals(fBurstBuffer, fBurstBufferDuration, fBurstBufferCount);
                }
            }
        }
        const double minuteTotal = fPushBufferDuration + d;
        if (minuteTotal < kMinute) {
            fPushBuffer.push_back({d, n});
            totals(fPushBuffer, fPushBufferDuration, fPushBufferCount);
        } else {
            // Splits the epoch at the 60 s mark. With 58 s and 40 pushes buffered, an epoch of 4 s
            // and 6 pushes puts 3 pushes in the minute and 3 beyond it; 43 then passes the
            // threshold model.
            const double overflow = minuteTotal - kMinute;
            const double overflowCount = d > 0 ? overflow / d * n : 0;
            const double inMinute = d > 0 ? n - overflowCount : 0;
            minuteCount = inMinute + fPushBufferCount;
            if (fBurstActive) {
                awarded = ALJXExerciseMinute::kModeBurst;
            } else if (minuteCount > kThresholdPushes) {
                awarded = ALJXExerciseMinute::kModeThreshold;
            } else {
                bool passed = true;
                double accDuration = 0, accCount = 0;
                for (size_t i = 0; i < fPushBuffer.size() && passed; ++i) {
                    PushEntry e = fPushBuffer[i];
                    // The current epoch is not in the buffer yet, so its part inside the minute is
                    // added to a copy of the last entry. Five 10 s entries of 5, 5, 6, 4 and 6
                    // pushes and a 10 s epoch of 6 give segments of 10, 10 and 12, in all 32,
                    // which is enough for coverage.
                    if (i + 1 == fPushBuffer.size()) {
                        e.duration += d - overflow;
                        e.pushCount += inMinute;
                    }
                    accDuration += e.duration;
                    if (accDuration < kCoverageSegment) {
                        accCount += e.pushCount;
                        continue;
                    }
                    const double excess = accDuration - kCoverageSegment;
                    const double excessCount = e.duration > 0 ? excess / e.duration * e.pushCount : 0;
                    if (accCount + e.pushCount - excessCount < kCoverageSegmentPushes)
                        passed = false;
                    // What runs past the segment's end opens the next segment.
                    accDuration = excess;
                    accCount = excessCount;
                }
                coverageCount = minuteCount;
                if (passed && minuteCount >= kCoveragePushes)
                    awarded = ALJXExerciseMinute::kModeCoverage;
            }
            if (awarded >= 0) {
                fBurstActive = false;
                // Kept in a copy because resetPushBuffers zeroes the field.
                const double before = fPushBufferDuration;
                resetPushBuffers();
                QJFitnessTrackingAllDayMTX::instance().addExerciseMinutes(awarded, before);
                recordExerciseMinute(input.epochEnd - before, kCreditFloor, ALJXExerciseMinute::Mode(awarded));
                // The part of the epoch beyond the minute starts both buffers again, so its pushes
                // count towards the next award.
                fBurstBuffer.push_back({overflow, overflowCount});
                totals(fBurstBuffer, fBurstBufferDuration, fBurstBufferCount);
                fPushBuffer.push_back({overflow, overflowCount});
                totals(fPushBuffer, fPushBufferDuration, fPushBufferCount);
            } else {
                fPushBuffer.push_back({d, n});
                totals(fPushBuffer, fPushBufferDuration, fPushBufferCount);
                // Without an award the oldest epochs leave until less than 60 s remain, so the
                // next epoch can complete a minute that starts later.
                while (!fPushBuffer.empty() && fPushBufferDuration >= kMinute) {
                    fPushBuffer.pop_front();
                    totals(fPushBuffer, fPushBufferDuration, fPushBufferCount);
                }
            }
        }
    }
    fLastComputeTime = input.currentTime;
    QJ_COMMON_LOG(
        log(), kPVLogTypeDebug, 2,
        "ExerciseMinute,ComputeTime,%.3f,awardedExerciseMinuteMode,%d,fBurstBufferCount,%.3f,"
        "fBurstBufferDuration,%.3f,fPushBufferCount,%.3f,fPushBufferDuration,%.3f,BurstModelDuration,%.3f,"
        "BurstModelCount,%.3f,BurstModelThreshold,%d,ThresholdModelDuration,%.3f,ThresholdModelCount,%.3f,"
        "ThresholdModelThreshold,%d,CoverageModelDuration,%.3f,CoverageModelCount,%.3f,"
        "CoverageModelThreshold,%d",
        input.currentTime, int(awarded), fBurstBufferCount, fBurstBufferDuration, fPushBufferCount,
        fPushBufferDuration, kBurstWindow, burstCount, int(kBurstPushes), kMinute, minuteCount,
        int(kThresholdPushes), kMinute, coverageCount, int(kCoveragePushes));
}
