#pragma once
// QJMarigoldStatistics: the quality of the heart-rate stream during a workout session. It counts the
// processed records (measured, interpolated, held; low and high values; dropouts), watches the newest nine
// for a sudden step that hints at a measurement error (logged, at most once every 22.5 s), keeps the
// fitness-session metrics' heart-rate figures up to date while a session runs, and when the session stops
// writes a summary line and sends a session record to the activity logger ("QJActivityLogger"). Records are
// counted in and out of sessions; a session's start resets the counters. Owned by the heart-rate notifier,
// on its silo; not locked.
#include "Daemon/Motion/Calorimetry/QJMarigoldData.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <cstdint>
#include <deque>
#include <functional>

class ALActivityLog;

class QJMarigoldStatistics {
public:
    static constexpr size_t kNReturn = 9; // records in the step-detection window
    // Good heart rates below kVeryLow or above kVeryHigh count as very low or very high; the low and high
    // counts use lowThreshold and highThreshold (docs/HeartRate.md).
    static constexpr double kVeryLow = 60;
    static constexpr double kVeryHigh = 180;

    // Where the session record goes: the activity logger by default.
    using ActivityLogSink = std::function<void(const ALActivityLog&)>;
    explicit QJMarigoldStatistics(ActivityLogSink sink = nullptr);

    void startSession(QJMotionActivity::Type type);
    void setUserMaxMarigold(double rate) { userMaxMarigold = rate; }
    void setUserMinMarigold(float rate) { userMinMarigold = rate; }
    void addSample(const QJMarigoldData& sample);
    void setOnset(const QJMarigoldData& onset, int32_t reason);
    void setPersistedOnset(double rate) { persistedMinHR = rate; }
    void stopSession();

    // The counting limits of nLowMarigold and nHighMarigold.
    double highThreshold = 180;
    double lowThreshold = 60;

    // The state, newest record first in the window. Fields that feed the session report carry the report
    // property's name.
    std::deque<QJMarigoldData> window;
    double windowMax;
    double windowMin;
    double sumAll = 0;
    double sumGood = 0;
    double lastGoodStartTime = 0;
    int32_t activityType = 0;
    uint16_t nMarigold = 0;
    uint16_t nVeryLowMarigold = 0;
    uint16_t nLowMarigold = 0;
    uint16_t nHighMarigold = 0;
    uint16_t nVeryHighMarigold = 0;
    uint16_t nGoodMarigold = 0;
    uint16_t nInterpolatedMarigold = 0;
    uint16_t nSampleAndHoldMarigold = 0;
    uint16_t nDropout = 0;
    int32_t onsetReason = -1;
    double onsetMarigold = -1;
    double persistedMinHR = 0;
    double userMaxMarigold = -1; // not yet known; also the upper bound of the user's range, off while -1
    float userMinMarigold = -1;  // the lower bound
    double minGoodMarigold;
    double maxGoodMarigold;
    double meanMarigold = -1;
    double meanGoodMarigold = -1;
    double firstMarigoldStartTime;
    double longestDropout = 0;
    double totalDropoutTime = 0;
    double sessionStartTime;
    double sessionEndTime; // +infinity: not ended
    bool active = false;
    double lastErrorLogTime;

    // The step detection over the window (exposed for tests).
    bool windowShowsStep() const;

private:
    void resetCounters();
    void recomputeExtremes(bool maximum, bool minimum);
    void logErrorStatistics();
    void logSessionStatistics();

    ActivityLogSink fSink;
};
