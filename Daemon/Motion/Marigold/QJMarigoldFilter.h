#pragma once
// QJMarigoldFilter: the heart-rate quality filter of the heart-rate interpolator. It judges each platform
// sample: outside a workout session only fully confident samples pass; inside one the activity's
// thresholds apply with hysteresis (one failure stops acceptance at once, recovery takes a run of good
// samples), except during the session's first 120 s, when every sample that meets the thresholds passes.
// Every decision is logged with its reason. Owned by the interpolator, on the heart-rate notifier's silo;
// not locked.
//
// Reasons: 1 accepted; -1 the sample is an error; -4 / -6 outside a session, thresholds met / not met;
// -5 thresholds not met; -7 the heart-rate mode is not 1; -8 held back by the hysteresis; -9 more than
// 60 s since the previous sample; -10 an invalid state.
#include "Daemon/Motion/Calorimetry/QJMarigoldData.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <cstdint>

enum QJMarigoldFilterHeartRateQuality : int32_t {
    kQJMarigoldFilterReject = 0,
    kQJMarigoldFilterAccept = 1,
};

class QJMarigoldFilter {
public:
    enum State : int32_t { kStateGood = 0, kStateBad = 1, kStateRecovering = 2, kStateProbation = 3 };

    QJMarigoldFilter() = default;

    QJMarigoldFilterHeartRateQuality checkMarigold(const QJMarigoldData& sample,
                                                   const QJMotionActivity::Type& activityType,
                                                   const bool& sessionActive);
    // The thresholds alone: a heart rate of at least h and a confidence of at least c, by the situation
    // (the onset tracker uses this test too).
    static bool meetsQualityThresholds(const QJMarigoldData& sample, int32_t activityType,
                                       bool sessionActive);
    // The session starts now (absolute time): both counts 0, state bad.
    void startSession();
    void stopSession();

    State state() const { return fState; }
    int32_t lastReason() const { return fLastReason; }
    double sessionStart() const { return fSessionStart; }

private:
    void reset();

    int32_t fFailCount = 0;
    int32_t fPassCount = 0;
    State fState = kStateBad;
    double fSessionStart = 0; // absolute; 0 outside sessions
    double fGap = 0;
    QJMarigoldData fPrevious;
    int32_t fLastReason = 0;
};
