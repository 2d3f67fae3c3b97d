/*
 * Takes heart-rate records one by one and turns them into running counts, a step check and one
 * summary per session. addSample updates the window and its extremes, tests for a step, then adds
 * the record to the counts and sums. startSession clears the counts but not the window, so a
 * session's first records share it with earlier ones. stopSession computes the means, has them
 * logged and sent to the sink, and only then empties the window. Infinities stand for "nothing
 * yet", so the first real value wins every comparison.
 */
#include "Daemon/Motion/Marigold/QJMarigoldStatistics.h"

#include "Daemon/Motion/Marigold/QJMarigoldLog.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALHeartRate.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace {

constexpr double kStatisticsInfinity = std::numeric_limits<double>::infinity();
constexpr double kDropoutGap = 9;          // s between good records
constexpr double kErrorLogInterval = 22.5; // s between two error lines
constexpr double kOnsetDelayCap = 200;     // s

// Records with interpolation 0 or 1 still enter nMarigold and sumAll in addSample, but not the
// extremes, the low and high counts or the good mean.
bool isGood(const QJMarigoldData& r) {
    return r.interpolation == 2;
}

// A window value as the error line shows it: at most five characters.
std::string cell(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    // A confidence of 0.95 prints as 0.950 and fits; the -1 of an absent record prints as -1.000
    // and is cut to -1.00.
    return std::string(text).substr(0, 5);
}

} // namespace

QJMarigoldStatistics::QJMarigoldStatistics(ActivityLogSink sink)
    : windowMax(-kStatisticsInfinity), windowMin(kStatisticsInfinity), minGoodMarigold(kStatisticsInfinity),
      maxGoodMarigold(-kStatisticsInfinity), firstMarigoldStartTime(-kStatisticsInfinity),
      sessionStartTime(PVAbsoluteTimeGetCurrent()), sessionEndTime(kStatisticsInfinity),
      lastErrorLogTime(-kStatisticsInfinity), fSink(std::move(sink)) {}

// Rescans the window for the sides asked for and leaves the other untouched. With no good record
// left a side stays infinite, which windowShowsStep takes as no step.
void QJMarigoldStatistics::recomputeExtremes(bool maximum, bool minimum) {
    if (maximum)
        windowMax = -kStatisticsInfinity;
    if (minimum)
        windowMin = kStatisticsInfinity;
    for (const auto& r : window) {
        if (!isGood(r))
            continue;
        if (maximum)
            windowMax = std::max(windowMax, r.heartRate);
        if (minimum)
            windowMin = std::min(windowMin, r.heartRate);
    }
}

namespace {
// The good records of a run of the window from index k on while their time stamps are at least limit:
// their count, sum and spread (largest minus smallest, starting from the run's first heart rate). k moves
// past the run.
struct Segment {
    int count = 0;
    double sum = 0;
    double spread = 0;
};

Segment segment(const std::deque<QJMarigoldData>& window, size_t& k, double limit) {
    Segment out;
    if (k == window.size())
        return out;
    double low = window[k].heartRate, high = low;
    // The window runs from newest to oldest, so the first record older than limit ends the run,
    // and k stays on it for the caller's next stretch.
    for (; k < window.size() && window[k].timestamp >= limit; ++k) {
        if (!isGood(window[k]))
            continue;
        ++out.count;
        out.sum += window[k].heartRate;
        low = std::min(low, window[k].heartRate);
        high = std::max(high, window[k].heartRate);
    }
    out.spread = high - low;
    return out;
}
} // namespace

// Compares the mean good rate of the last 15 s with that of 25 to 40 s back. With the newest
// record at 100 s, these are 85 to 100 s and 60 to 75 s; steady means of 90 and 115 differ by 25
// and count as a step. Nine records cover 40 s only if they lie 5 s or more apart on average.
bool QJMarigoldStatistics::windowShowsStep() const {
    // Cheap early exit: for finite rates, two means cannot differ by 20 when the good extremes of
    // the whole window are less than 15 apart.
    if (window.empty() || !std::isfinite(windowMax) || !std::isfinite(windowMin) ||
        windowMax - windowMin < 15)
        return false;
    const double t = window.front().timestamp;
    if (t - window.back().timestamp < 40)
        return false;
    size_t k = 0;
    const Segment recent = segment(window, k, t - 15); // the last 15 s
    if (recent.spread > 5 || recent.count < 2 || k == window.size())
        return false;
    // The records between the two stretches are skipped, so a change still under way there blurs
    // neither mean.
    while (k < window.size() && window[k].timestamp > t - 25)
        ++k;
    if (k == window.size())
        return false;
    const Segment older = segment(window, k, t - 40); // from 25 s to 40 s back
    // At least two good records are needed, which also keeps the division below from a zero count.
    if (older.count < 2 || older.spread > 5)
        return false;
    return std::fabs(older.sum / older.count - recent.sum / recent.count) >= 20;
}

// Needs a non-empty window, which a true windowShowsStep guarantees. The line has kNReturn cells
// however few records there are.
void QJMarigoldStatistics::logErrorStatistics() {
    const QJMarigoldData& newest = window.front();
    // Measured on the records' start times, not the clock: after a line for a record at 100 s, the
    // next needs one later than 122.5 s. The initial -infinity lets the first through.
    if (!(newest.startTime > lastErrorLogTime + kErrorLogInterval))
        return;
    std::string rates, confidences;
    for (size_t i = 0; i < kNReturn; ++i) {
        const bool have = i < window.size();
        if (i) {
            rates += ",";
            confidences += ",";
        }
        rates += cell("%.0f", have ? window[i].heartRate : -1);
        confidences += cell("%.3f", have ? window[i].confidence : -1);
    }
    QJ_HR_DEBUG("MarigoldStatistics-activityType,%d,startTime,%.3f,marigold,%{public}s,confidence,%{public}s",
                activityType, PVAbsoluteTimeGetCurrent(), rates.c_str(), confidences.c_str());
    lastErrorLogTime = newest.startTime;
}

void QJMarigoldStatistics::addSample(const QJMarigoldData& s) {
    const bool good = isGood(s);
    const double rate = s.heartRate;
    bool newMaximum = false, newMinimum = false;
    if (good) {
        // A tie counts as a new extreme. If the window's maximum is 150 and another 150 arrives as
        // the old one drops out, windowMax still holds and no rescan is needed.
        if (windowMin >= rate) {
            windowMin = rate;
            newMinimum = true;
        }
        if (rate >= windowMax) {
            windowMax = rate;
            newMaximum = true;
        }
    }
    window.push_front(s);
    bool maximumLeft = false, minimumLeft = false;
    while (window.size() > kNReturn) {
        const QJMarigoldData old = window.back();
        window.pop_back();
        if (isGood(old)) {
            // Exact comparison works because windowMax is a copy of some record's rate. It may
            // already have been raised by the new record, and then the old one no longer matches.
            maximumLeft = maximumLeft || old.heartRate == windowMax;
            minimumLeft = minimumLeft || old.heartRate == windowMin;
        }
    }
    const bool recomputeMaximum = maximumLeft && !newMaximum;
    const bool recomputeMinimum = minimumLeft && !newMinimum;
    if (recomputeMaximum || recomputeMinimum)
        recomputeExtremes(recomputeMaximum, recomputeMinimum);
    if (windowShowsStep())
        logErrorStatistics();

    ++nMarigold;
    if (good) {
        ++nGoodMarigold;
        nLowMarigold += rate < lowThreshold;
        nVeryLowMarigold += rate < kVeryLow;
        nHighMarigold += rate > highThreshold;
        nVeryHighMarigold += rate > kVeryHigh;
        if (firstMarigoldStartTime == -kStatisticsInfinity)
            firstMarigoldStartTime = s.startTime;
        // The fitness-session figures are the running session's: the collector keeps what it is told
        // until its next session goes out, so a resting record after a workout would mark that one.
        if (active && userMaxMarigold > -1 && (rate > userMaxMarigold || rate < double(userMinMarigold)))
            QJFitnessTrackingMTX::instance().setHRBoundsFailed();
        const double gap = s.startTime - lastGoodStartTime;
        // The new record is already window[0], so window[1] is the one before it. Good records at
        // 100 s and 110 s make a dropout by their gap of 10 s; good at 100 s, held at 105 s and
        // good at 107 s make one of 7 s. In a session the first gap runs from the session's start.
        if (gap > kDropoutGap || (window.size() >= 2 && !isGood(window[1]))) {
            longestDropout = std::max(longestDropout, gap);
            ++nDropout;
            totalDropoutTime += gap;
        }
        lastGoodStartTime = s.startTime;
        minGoodMarigold = std::min(minGoodMarigold, rate);
        maxGoodMarigold = std::max(maxGoodMarigold, rate);
        sumGood += rate;
    } else if (s.interpolation == 0) {
        ++nSampleAndHoldMarigold;
    } else if (s.interpolation == 1) {
        ++nInterpolatedMarigold;
    }
    sumAll += rate;
    if (active)
        QJFitnessTrackingMTX::instance().setHRAvailability(nMarigold, nGoodMarigold);
}

// Reason and rate are kept for the report whatever they are; the fitness metrics hear only of
// reason 0 with a good record. An onset 350 s into the session is passed on as 200.
void QJMarigoldStatistics::setOnset(const QJMarigoldData& onset, int32_t reason) {
    onsetReason = reason;
    onsetMarigold = onset.heartRate;
    if (reason == 0 && onset.interpolation == 2)
        QJFitnessTrackingMTX::instance().setHROnset(
            // The onset's time is the heart-rate sample's: rounded and clamped to int (NaN: 0).
            PVSaturateRoundToInteger<int>(std::min(onset.startTime - sessionStartTime, kOnsetDelayCap)));
}

// Also clears the user's bounds and the persisted rate, so their setters must be called after
// startSession to count for that session. The window, its extremes and the error-log time stay.
void QJMarigoldStatistics::resetCounters() {
    sumAll = sumGood = 0;
    nMarigold = nVeryLowMarigold = nLowMarigold = nHighMarigold = nVeryHighMarigold = 0;
    nGoodMarigold = nInterpolatedMarigold = nSampleAndHoldMarigold = nDropout = 0;
    onsetReason = -1;
    onsetMarigold = -1;
    persistedMinHR = 0;
    userMaxMarigold = -1;
    userMinMarigold = -1;
    minGoodMarigold = kStatisticsInfinity;
    maxGoodMarigold = -kStatisticsInfinity;
    meanMarigold = meanGoodMarigold = -1;
    firstMarigoldStartTime = -kStatisticsInfinity;
    longestDropout = totalDropoutTime = 0;
    sessionEndTime = kStatisticsInfinity;
}

void QJMarigoldStatistics::startSession(QJMotionActivity::Type type) {
    active = true;
    resetCounters();
    activityType = int32_t(type);
    sessionStartTime = lastGoodStartTime = PVAbsoluteTimeGetCurrent();
}

// A second call does nothing. The end time and means must be set before logging, and the sums
// cleared after it; the counters stay readable until the next start.
void QJMarigoldStatistics::stopSession() {
    if (!active)
        return;
    sessionEndTime = PVAbsoluteTimeGetCurrent();
    meanMarigold = nMarigold ? sumAll / nMarigold : -1;
    meanGoodMarigold = nGoodMarigold ? sumGood / nGoodMarigold : -1;
    logSessionStatistics();
    window.clear();
    lastErrorLogTime = -kStatisticsInfinity;
    windowMax = -kStatisticsInfinity;
    windowMin = kStatisticsInfinity;
    sumAll = sumGood = 0;
    active = false;
}

void QJMarigoldStatistics::logSessionStatistics() {
    if (sessionEndTime == kStatisticsInfinity) {
        QJ_HR_FAULT("Something is horribly wrong, trying to log summary before end of session.");
        return;
    }
    // As doubles, zero counts give nan or inf in the log line instead of an integer division by
    // zero. Very low and very high are shares of the good records, low and high of all: 2 very low
    // of 8 good in 10 records log 0.250 and 0.200.
    const double good = nGoodMarigold, all = nMarigold, dropouts = nDropout;
    QJ_HR_INFO(
        "activityType,%d,startTime,%.3f,duration,%.3f,firstMarigoldStartTime,%.3f,nMarigold,%d,nGood,%d,"
        "nInterpolated,%d,nSampleAndHold,%d,onsetReason,%d,onsetMarigold,%.0f,userMaxMarigold,%.0f,"
        "userMinMarigold,%.0f,veryLowMarigold,%.3f,lowMarigold,%.3f,highMarigold,%.3f,"
        "veryHighMarigold,%.3f,minMarigold,%.0f,maxMarigold,%.0f,meanMarigold,%.0f,meanGoodMarigold,%.0f,"
        "longestDropout,%.3f,nDropout,%d,meanDropout,%.3f,persistedOnset,%.0f",
        activityType, sessionStartTime, sessionEndTime - sessionStartTime,
        firstMarigoldStartTime - sessionStartTime, int(nMarigold), int(nGoodMarigold),
        int(nInterpolatedMarigold), int(nSampleAndHoldMarigold), onsetReason, onsetMarigold, userMaxMarigold,
        double(userMinMarigold), nVeryLowMarigold / good, nLowMarigold / all, nHighMarigold / all,
        nVeryHighMarigold / good, minGoodMarigold, maxGoodMarigold, meanMarigold, meanGoodMarigold,
        longestDropout, int(nDropout), totalDropoutTime / dropouts, persistedMinHR);
    ALActivityLog entry;
    entry.setTimestamp(sessionEndTime);
    ALQJSessionMarigold& m = entry.mutableSessionMarigoldData();
    m.setStartTime(sessionStartTime);
    m.setActivityType(activityType);
    m.setNMarigold(nMarigold);
    if (nMarigold != 0) {
        m.setFirstMarigoldStartTime(float(firstMarigoldStartTime));
        m.setMeanMarigold(float(meanMarigold));
        m.setNInterpolatedMarigold(nInterpolatedMarigold);
        m.setNSampleAndHoldMarigold(nSampleAndHoldMarigold);
        m.setOnsetReason(onsetReason);
        m.setUserMaxMarigold(float(userMaxMarigold));
        m.setNGoodMarigold(nGoodMarigold);
        // Without a good record the extremes are still infinite and the mean is -1, so none of
        // these are sent.
        if (nGoodMarigold != 0) {
            m.setMaxGoodMarigold(float(maxGoodMarigold));
            m.setMeanGoodMarigold(float(meanGoodMarigold));
            m.setMinGoodMarigold(float(minGoodMarigold));
            m.setNDropout(nDropout);
            m.setLongestDropout(float(longestDropout));
            m.setTotalDropoutTime(float(totalDropoutTime));
            m.setNHighMarigold(nHighMarigold);
            m.setNLowMarigold(nLowMarigold);
            m.setNVeryHighMarigold(nVeryHighMarigold);
            m.setNVeryLowMarigold(nVeryLowMarigold);
        }
        m.setOnsetMarigold(float(onsetMarigold));
        m.setPersistedMinHR(float(persistedMinHR));
    }
    // Calling an empty std::function would throw, so without a sink the entry is simply dropped.
    if (fSink)
        fSink(entry);
}
