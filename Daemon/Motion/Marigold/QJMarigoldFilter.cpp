#include "Daemon/Motion/Marigold/QJMarigoldFilter.h"

#include "Daemon/Motion/Marigold/QJMarigoldLog.h"
#include "Platform/Time/PVTime.h"

#include <cmath>

PVLogRef QJMarigoldLogHandle() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "HeartRate");
    return log;
}

namespace {

constexpr double kMaximumGap = 60;     // s between two samples' machine times
constexpr double kWarmUp = 120;        // s after a session's start
constexpr int32_t kProbationFails = 2; // failures in probation before the bad state
constexpr int32_t kRecoveryPasses = 3; // passes while recovering before the good state

enum Reason : int32_t {
    kAccepted = 1,
    kError = -1,
    kOutOfSessionMet = -4,
    kNotMet = -5,
    kOutOfSessionNotMet = -6,
    kWrongMode = -7,
    kHysteresis = -8,
    kGap = -9,
    kInvalidState = -10,
};

// The activity types with thresholds of their own.
enum : int32_t {
    kWalking = 4,
    kRunning = 8,
    kElliptical = 2048,
    kRowing = 2071,
    kYoga = 2150,
    kIndoorRunning = 12150,
    kIndoorWalking = 17150,
};

} // namespace

bool QJMarigoldFilter::meetsQualityThresholds(const QJMarigoldData& sample, int32_t activityType,
                                              bool sessionActive) {
    // The fractions are single-precision constants compared in double precision.
    double minimumRate = 0;
    double minimumConfidence = 1.0;
    if (sessionActive) {
        switch (activityType) {
        case kRowing:
            minimumRate = 100;
            minimumConfidence = double(0.9f);
            break;
        case kElliptical:
            minimumRate = 80;
            minimumConfidence = double(0.7f);
            break;
        case kWalking:
        case kRunning:
        case kYoga:
        case kIndoorRunning:
        case kIndoorWalking:
            minimumConfidence = double(0.7f);
            break;
        default:
            minimumConfidence = double(0.3f);
            break;
        }
    }
    // A rate or confidence that is no finite number is no measurement: infinity would pass the minimums,
    // be published and spread into every slot interpolated from it.
    return std::isfinite(sample.heartRate) && std::isfinite(sample.confidence) &&
           sample.heartRate >= minimumRate && sample.confidence >= minimumConfidence;
}

void QJMarigoldFilter::reset() {
    fFailCount = 0;
    fPassCount = 0;
    fState = kStateBad;
}

QJMarigoldFilterHeartRateQuality QJMarigoldFilter::checkMarigold(const QJMarigoldData& sample,
                                                                 const QJMotionActivity::Type& activityType,
                                                                 const bool& sessionActive) {
    fGap = std::fabs(sample.timestamp - fPrevious.timestamp);
    bool accept = false;
    int32_t reason = kInvalidState;
    if (sample.error) {
        reset();
        reason = kError;
    } else if (fGap > kMaximumGap) {
        reset();
        reason = kGap;
    } else if (sample.mode != 1) {
        // Only the platform's continuous mode is usable. (The record's data source, 3 for every platform
        // sample, cannot be what is meant: nothing would ever pass.)
        reset();
        reason = kWrongMode;
    } else if (!sessionActive) {
        reset();
        accept = meetsQualityThresholds(sample, activityType, false);
        reason = accept ? kOutOfSessionMet : kOutOfSessionNotMet;
    } else {
        // The warm-up is measured on absolute time, the clock of the session's start.
        if (sample.startTime - fSessionStart < kWarmUp)
            fState = kStateGood;
        const bool passes = meetsQualityThresholds(sample, activityType, true);
        switch (fState) {
        case kStateGood:
            accept = passes;
            reason = passes ? kAccepted : kNotMet;
            if (!passes)
                fState = kStateProbation;
            break;
        case kStateProbation:
            if (passes) {
                accept = true;
                reason = kAccepted;
                fFailCount = 0;
                fState = kStateGood;
            } else if (fFailCount == kProbationFails) {
                fFailCount = 0;
                fState = kStateBad;
                reason = kNotMet;
            } else {
                ++fFailCount;
                reason = kHysteresis;
            }
            break;
        case kStateBad:
            fFailCount = 0;
            if (passes) {
                fState = kStateRecovering;
                reason = kHysteresis;
            } else {
                reason = kNotMet;
            }
            break;
        case kStateRecovering:
            if (!passes) {
                fPassCount = 0;
                fState = kStateBad;
                reason = kNotMet;
            } else if (fPassCount == kRecoveryPasses) {
                fPassCount = 0;
                fState = kStateGood;
                accept = true;
                reason = kAccepted;
            } else {
                ++fPassCount;
                reason = kHysteresis;
            }
            break;
        default:
            reason = kInvalidState;
            break;
        }
    }
    fPrevious = sample;
    fLastReason = reason;
    QJ_HR_DEBUG(
        "accept,%d,marigold,%.0f,confidence,%.3f,reason,%d,activity,%d,startTime,%.4lf,timestamp,%.4lf,"
        "state,%d,session,%d",
        int(accept), sample.heartRate, sample.confidence, reason, int(activityType), sample.startTime,
        sample.timestamp, int(fState), int(sessionActive));
    return accept ? kQJMarigoldFilterAccept : kQJMarigoldFilterReject;
}

void QJMarigoldFilter::startSession() {
    fSessionStart = PVAbsoluteTimeGetCurrent();
    reset();
}

void QJMarigoldFilter::stopSession() {
    fSessionStart = 0;
}
