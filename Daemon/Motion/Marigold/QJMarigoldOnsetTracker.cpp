/*
 * Picks the lowest plausible heart rate around a workout's start and answers a scaled copy of it.
 * Each sample first updates the rate-of-change check and only then competes as a candidate, under
 * one set of limits inside a session and another outside. Workout events open and close the
 * session, re-arm the check and decide whether the stored candidate survives. getOnsetMarigold
 * combines that candidate with the session times, or falls back to a minimum.
 */
#include "Daemon/Motion/Marigold/QJMarigoldOnsetTracker.h"

#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Daemon/Motion/Marigold/QJMarigoldFilter.h"
#include "Daemon/Motion/Marigold/QJMarigoldLog.h"
#include "Platform/MotionFramework/JXWorkout.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace {
constexpr double kOnsetInfinity = std::numeric_limits<double>::infinity();
constexpr double kRapidChange = 8;    // bpm a second
constexpr double kSteadyGap = 30;     // s without a sample that re-arms the delta check
constexpr double kShortSession = 300; // s: a candidate survives a session shorter than this
constexpr double kColdStart = 3600;   // s since the last session that caps the candidate
constexpr double kCap = 90;           // bpm

using Event = QJMotionStateMediator_Type::WorkoutEvent;
} // namespace

// Infinite heart rate lets the first accepted sample win the comparison, and the infinitely old
// start time counts as beyond any finite look-back.
QJMarigoldData QJMarigoldOnsetTracker::unsetCandidate() {
    QJMarigoldData d;
    d.heartRate = kOnsetInfinity;
    d.timestamp = -kOnsetInfinity;
    d.startTime = -kOnsetInfinity;
    return d;
}

// The infinite session times make the first workout count as a cold start and keep
// getOnsetMarigold false before any session. DBL_MAX lets the minimum heart rate win the first
// fallback.
QJMarigoldOnsetTracker::QJMarigoldOnsetTracker(const QJBodyMetrics* bodyMetrics, double window,
                                               double lookBack)
    : fSessionStart(-kOnsetInfinity), fSessionStop(-kOnsetInfinity), fWindow(window),
      fBodyMetrics(bodyMetrics), fLookBack(lookBack), fMinCandidate(unsetCandidate()),
      fPersistedOnset(unsetCandidate()), fLastUsedOnset(DBL_MAX) {}

double QJMarigoldOnsetTracker::hrMin() const {
    return fBodyMetrics ? double(fBodyMetrics->hrmin) : 65.0;
}

double QJMarigoldOnsetTracker::hrMax() const {
    return fBodyMetrics ? double(fBodyMetrics->hrmax) : 180.0;
}

void QJMarigoldOnsetTracker::takeCandidate(const QJMarigoldData& s, bool candidate, const char* inOut) {
    if (!candidate) {
        QJ_HR_DEBUG("onset tracker %{public}s reject", inOut);
        return;
    }
    if (s.heartRate < fMinCandidate.heartRate) {
        fMinCandidate = s;
        fHaveOnset = true;
    }
    QJ_HR_DEBUG("%{public}s minMarigoldCandidate,%.0f,startTime,%.3f", inOut, s.heartRate, s.startTime);
}

void QJMarigoldOnsetTracker::pushMarigoldData(const QJMarigoldData& s) {
    const double low = hrMin(), high = hrMax();
    // Points 30% and 20% of the way from minimum to maximum. With the defaults 65 and 180 they are
    // 99.5 and 88 bpm.
    const double fhr7 = 0.7 * low + 0.3 * high;
    const double fhr8 = 0.8 * low + 0.2 * high;
    QJ_HR_DEBUG("marigold,%.0f,timestamp,%.3f,startTime,%.3f,interpolation,%d,confidence,%.0f,fhr(0.7),%.1f,"
                "fhr(0.8),%.1f,heartrateMode,%d,heartrateError,%d,validDeltaHR,%d,lastDeltaHeartRate,%0.3f",
                s.heartRate, s.timestamp, s.startTime, s.interpolation, s.confidence, fhr7, fhr8, s.mode,
                int(s.error), int(fValidDeltaHR), fLastDeltaHeartRate);
    const double now = PVAbsoluteTimeGetCurrent();
    const bool steady = !s.error && s.mode == 1;
    if (steady && s.heartRate >= 40) {
        // The absolute value tolerates samples out of order, and nearly equal start times skip the
        // division below.
        const double dt = std::fabs(double(float(s.startTime - fLastSample.startTime)));
        if (dt > 0.01) {
            // Going from 70 to 90 bpm in 2 s gives 10 bpm a second and disarms the check. A later
            // slow change does not re-arm it; a gap of 30 s does.
            fLastDeltaHeartRate = std::fabs(fLastSample.heartRate - s.heartRate) / dt;
            if (dt >= kSteadyGap) {
                fValidDeltaHR = true;
            } else if (fLastDeltaHeartRate > kRapidChange) {
                fValidDeltaHR = false;
                // startSession reads this to drop a candidate gathered near a rapid change.
                fRapidChangeTime = s.startTime;
            }
        }
        fLastSample = s;
    }
    const bool accepted = QJMarigoldFilter::meetsQualityThresholds(s, fSessionType, fInSession);
    // The session's age is measured at arrival, not from the sample's own time. A sample that has
    // just disarmed the check is refused here too.
    if (accepted && fInSession && now - fSessionStart < fWindow && steady && fValidDeltaHR) {
        if (s.heartRate < fPersistedOnset.heartRate)
            fPersistedOnset = s;
        QJ_HR_DEBUG("onset In session Persisted Onset : %.1f, Onset : %.1f, startTime, %f",
                    fPersistedOnset.heartRate, s.heartRate, fPersistedOnset.startTime);
        // With the default metrics, a confident sample may lie between 40 and 104 bpm, any other
        // between 60 and 88. So 100 bpm passes at confidence 0.8 but not at 0.5.
        const bool candidate =
            (s.confidence > 0.7 && s.heartRate > 40 && s.heartRate < std::max(104.0, fhr7)) ||
            (s.heartRate > 60 && s.heartRate < std::min(kCap, fhr8));
        takeCandidate(s, candidate, "In session");
    } else if (s.interpolation >= 2 && !fInSession && steady && fValidDeltaHR) {
        if (s.heartRate < fPersistedOnset.heartRate)
            fPersistedOnset = s;
        QJ_HR_DEBUG("onset Out of session Persisted Onset : %.1f, Onset : %.1f, startTime, %f",
                    fPersistedOnset.heartRate, s.heartRate, fPersistedOnset.startTime);
        // Stricter than in a session: confidence is required, and the limit is at most 90 bpm.
        const bool candidate = s.confidence > 0.7 && s.heartRate > 40 && s.heartRate < std::min(kCap, fhr7);
        takeCandidate(s, candidate, "Out of session");
    } else {
        QJ_HR_DEBUG("onset tracker reject");
    }
}

void QJMarigoldOnsetTracker::startSession(const Event& e) {
    fInSession = true;
    fSessionType = QJMotionActivity::Type(JXWorkout::QJMotionActivityTypeFromJXWorkoutType(e.workoutType));
    fOnsetReason = -1;
    fValidDeltaHR = true;
    fSessionStart = e.eventTime;
    // With a look-back of 300 s and a start at 1000, a candidate from 650 is too old, and a rapid
    // change at 800 discards even a fresh one.
    if (e.eventTime - fMinCandidate.startTime > fLookBack || e.eventTime - fRapidChangeTime < fLookBack) {
        fMinCandidate = unsetCandidate();
        fHaveOnset = false;
    }
    QJ_HR_DEBUG("onset tracker sessionType,%d,start,%.3f", int(fSessionType), fSessionStart);
}

void QJMarigoldOnsetTracker::stopSession(const Event& e) {
    fSessionType = QJMotionActivity::Type(0);
    fValidDeltaHR = true;
    fInSession = false;
    fSessionStop = e.eventTime;
    // Kept until the next stop, so the next session's onset can tell whether this one was short.
    fSessionDuration = e.eventTime - fSessionStart;
    if (fSessionDuration > kShortSession) {
        fMinCandidate = unsetCandidate();
        fHaveOnset = false;
    }
    QJ_HR_DEBUG("onset tracker sessionType,%d,stop,%.3f, duration,%.0f", int(fSessionType), fSessionStop,
                fSessionDuration);
}

void QJMarigoldOnsetTracker::feedWorkoutEvent(const Event e) {
    QJ_HR_DEBUG("onset tracker got workout event");
    const bool startsWorkout =
        e.eventType == QJMotionStateMediator_Type::kEventStart ||
        (e.eventType == QJMotionStateMediator_Type::kEventUpdate && e.workoutType != 0 &&
         e.workoutType != JXWorkout::kWorkoutTypeUnknown && e.workoutType != JXWorkout::kWorkoutTypeNone);
    // A prediction withdrawn (no workout) before the user started one ends the session it began: kept, it
    // would hold the tracker in a session no stop ever ends, so that no out-of-session candidate is taken
    // and the next workout's start is ignored, its onset never answered. A session the user started ends
    // only with its stop.
    const bool withdrawn = e.eventType == QJMotionStateMediator_Type::kEventUpdate &&
                           (e.workoutType == 0 || e.workoutType == JXWorkout::kWorkoutTypeNone);
    // An update naming a real workout type opens a session just as a start does.
    if (startsWorkout && !fInSession) {
        startSession(e);
        fUserStarted = e.eventType == QJMotionStateMediator_Type::kEventStart;
    } else if (e.eventType == QJMotionStateMediator_Type::kEventStart) {
        // The user's start confirms a session already open without moving its start time, so the
        // window still counts from the first event.
        fUserStarted = true;
    } else if (fInSession &&
               (e.eventType == QJMotionStateMediator_Type::kEventStop || (withdrawn && !fUserStarted))) {
        stopSession(e);
    }
}

bool QJMarigoldOnsetTracker::getOnsetMarigold(QJMarigoldData& out) {
    const double now = PVAbsoluteTimeGetCurrent();
    const double machine = double(PVMachAbsoluteTime()) * 1e-9;
    double scale = 1;
    double deltaTime = -1;
    bool saturate = false;
    if (fHaveOnset && fValidDeltaHR) {
        // The previous session's stop and length: a device's first workout, or one more than an hour after
        // the last, or one after a short workout, caps the candidate.
        if ((fSessionStart - fSessionStop > kColdStart || fSessionDuration < kShortSession) && fInSession) {
            // The cap is written into the stored candidate: once 100 has become 90, a later 95 no
            // longer replaces it.
            fMinCandidate.heartRate = std::min(fMinCandidate.heartRate, kCap);
            saturate = true;
        }
        deltaTime = fMinCandidate.startTime - fSessionStart;
        // A candidate from before the session counts as 0 s late and is scaled by about 0.90, one
        // at 90 s by about 0.68. So 80 bpm becomes about 72 or 54.
        scale = std::exp(std::min(0.0, -0.0031 * std::min(std::max(deltaTime, 0.0), 90.0) - 0.11));
        out = fMinCandidate;
        // Only the copy is scaled, so repeated calls do not compound the factor.
        out.heartRate *= scale;
        fLastUsedOnset = out.heartRate;
        fOnsetReason = 0;
    } else {
        out = QJMarigoldData{};
        out.dataSource = 1;
        out.timestamp = machine;
        out.startTime = now;
        // After an answered onset of 58 with a minimum of 65, this gives 58.
        out.heartRate = std::min(fLastUsedOnset, hrMin());
        fOnsetReason = 3;
    }
    QJ_HR_DEBUG(
        "onsetMarigold,%.0f,reason,%d,scaleApplied,%.2f,startTime,%.3f,interpolation,%d,confidence,%.0f,"
        "deltaTime,%.3f,haveOnset,%d,LastUsedOnset,%f,Hrmin,%f,saturateHR,%d",
        out.heartRate, fOnsetReason, scale, out.startTime, out.interpolation, out.confidence, deltaTime,
        int(fHaveOnset), fLastUsedOnset, hrMin(), int(saturate));
    // The output is filled in either case; the result only tells whether the window is still open.
    return now - fSessionStart < fWindow;
}
