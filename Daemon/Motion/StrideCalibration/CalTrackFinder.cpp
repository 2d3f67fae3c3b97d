/*
 * Takes three streams, GNSS fixes, odometer entries and pedometer entries, and turns steady
 * stretches of them into measured tracks. Fixes pass through a raw window of five whose smoothed
 * middle goes to the filtered buffer; the other two streams are stored as they come. After an
 * append the stream's own check runs and may close the track, usually dropping an entry that is
 * itself at fault first. Closing trims the pedometer tail, measures, perhaps calls the handler,
 * and empties the three track buffers but not the raw window. Odometer entries only decide when to
 * close; the reported distances come from the filtered fixes and the pedometer.
 */
#include "Daemon/Motion/StrideCalibration/CalTrackFinder.h"

#include "Daemon/Core/Utilities/QJPolygonSimplification.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationLog.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double kDuplicateInterval = 0.01;
// Seconds, used for the raw fixes and for the odometer entries alike.
constexpr double kGapGps = 2.5;
constexpr double kGapPedometer = 3.84;
constexpr double kMaxFilteredAccuracy = 24;
constexpr double kMaxSpeed = 13;
// Seconds: the rough distance limit below counts only once the odometer entries span more than
// this.
constexpr double kRoughDistanceSpan = 15;
constexpr double kRoughDistanceMax = 200;
constexpr double kMaxTimeSpan = 500;
constexpr double kMinDistanceGps = 100;
// A fraction, so 0.2 allows the mean fix speed to be 20 percent off the path speed either way.
constexpr double kMaxSpeedError = 0.2;
constexpr double kSimplifyTolerance = 6.7;

// Coordinates are private: the unified log shows them only with private logging enabled.
void logFix(const char* type, const PVLocationFramework::Location& l, int32_t source) {
    JX_TRACK_FIX_LOG("Type,%{public}s,Pos,%d,%{private}+.10f,%{private}+.10f,Accuracy,%.3f,Speed,%0.3f,"
                     "Course,%0.3f,Altitude,%{private}0.3f,VerticalAccuracy,%.3f,Timestamp,%0.3f,Source,%d",
                     type, 1, l.latitude, l.longitude, l.horizontalAccuracy, l.speed, l.course, l.altitude,
                     l.verticalAccuracy, l.timestamp, source);
}

// The buffer must hold at least two entries; with fewer, the unsigned index would wrap around.
template <typename Buffer, typename Time> double lastGap(const Buffer& b, Time time) {
    return time(b[b.size() - 1]) - time(b[b.size() - 2]);
}

} // namespace

std::string CalibrationTrack::description() const {
    char text[256];
    std::snprintf(text, sizeof text,
                  "CalibrationTrack,TimeStart,%0.2f,TimeEnd,%0.2f,DistanceGps,%0.2f,DistanceRawPed,%0.2f,"
                  "Steps,%0.2f,GpsSource,%ld",
                  start, stop, distanceGps, distanceRawPed, steps, long(gpsSource));
    return text;
}

double JXPedometerEntry::speedInstant() const {
    return deltaActiveTime() > 0.01 ? deltaDist() / deltaActiveTime() : 0;
}

// Pace is seconds per metre, so the speed is its inverse: 0.5 gives 2 m/s. A missing pace gives 0,
// which closeTrackCheckPedometer takes as a reason to close.
double JXPedometerEntry::speedCurrent() const {
    return fEntry.rawPace > 0.01 ? 1 / fEntry.rawPace : 0;
}

CalTrackFinder::CalTrackFinder() {
    JX_TRACK_LOG("initialize");
}

// The strict comparison for the minimum and the loose one for the maximum keep the two indexes
// apart even when all values are equal. Five sevens give indexes 0 and 4, a sum of 21 and a mean
// of 7; with one shared index the sum would be 28 and the division by 3 wrong.
double CalTrackFinder::extremaRemovedMean(double values[5]) {
    int minIndex = 0, maxIndex = 0;
    for (int i = 1; i < 5; ++i) {
        if (values[i] < values[minIndex])
            minIndex = i;
        if (values[i] >= values[maxIndex])
            maxIndex = i;
    }
    values[minIndex] = 0;
    values[maxIndex] = 0;
    double sum = 0;
    for (int i = 0; i < 5; ++i)
        sum += values[i];
    return sum / 3;
}

void CalTrackFinder::updateGpsLocationBuffer(const Location& location, int32_t gpsSource) {
    logFix("QJ-GPS-UnfilteredMultipleSources", location, gpsSource);
    // The difference is negative for a fix older than the last one, so late fixes are dropped here
    // along with duplicates.
    if (!fRaw.empty() && location.timestamp - fRaw.back().timestamp < kDuplicateInterval)
        return;
    fSegmentEnd = location.timestamp;
    if (gpsSource != fGpsSource) {
        // Emptied so that the window of five never mixes two sources. The track is closed before
        // fGpsSource changes, so it is reported under the source that produced it.
        fRaw.clear();
        JX_TRACK_LOG("CloseTrack,GpsSourceChange,GpsSourceOld,%ld,GpsSourceNew,%ld", long(fGpsSource),
                     long(gpsSource));
        closeCurrentTrack();
        fGpsSource = gpsSource;
    }
    if (fRaw.size() >= kRawCapacity)
        fRaw.pop_front();
    if (fRaw.empty())
        fSegmentStart = location.timestamp;
    fRaw.push_back(location);
    closeTrackCheckGpsLocation();
    // The gap check may just have emptied the window, so the size is tested again. The first four
    // fixes after a restart give no filtered fix.
    if (fRaw.size() == kRawCapacity)
        updateGpsLocationBufferFiltered(filterGpsLocationBuffer());
}

// Needs a full window. Latitude and longitude are trimmed separately, so the values left out may
// come from different fixes.
CalTrackFinder::Location CalTrackFinder::filterGpsLocationBuffer() const {
    double latitudes[5], longitudes[5];
    for (size_t i = 0; i < 5; ++i) {
        latitudes[i] = fRaw[i].latitude;
        longitudes[i] = fRaw[i].longitude;
    }
    // Time, speed, accuracy and altitude come from the middle fix, so the filtered track runs two
    // fixes behind the raw one.
    Location filtered = fRaw[2];
    filtered.latitude = extremaRemovedMean(latitudes);
    filtered.longitude = extremaRemovedMean(longitudes);
    logFix("QJ-GPS-Filtered", filtered, fGpsSource);
    return filtered;
}

void CalTrackFinder::updateGpsLocationBufferFiltered(const Location& location) {
    if (!fFiltered.empty() && location.timestamp - fFiltered.back().timestamp < kDuplicateInterval)
        return;
    fFiltered.push_back(location);
    closeTrackCheckGpsLocationFiltered();
}

void CalTrackFinder::updateGpsOdometerBuffer(const QJOdometerEntry& entry) {
    if (!fOdometer.empty() && entry.startTime - fOdometer.back().date() < kDuplicateInterval)
        return;
    fOdometer.emplace_back(entry);
    closeTrackCheckGpsOdometer();
}

void CalTrackFinder::updatePedometerBuffer(const QJExtendedStepCountEntry& entry) {
    // The step times later bound the measuring window, so an entry without them is not stored.
    if (entry.firstStepTime < 0.01 || entry.lastStepTime < 0.01)
        return;
    if (!fPedometer.empty() && entry.entry.timestamp - fPedometer.back().date() < kDuplicateInterval)
        return;
    fPedometer.emplace_back(entry);
    closeTrackCheckPedometer();
}

// Closing here is the same as any other: a track that is long enough still reaches the handler
// before this returns.
void CalTrackFinder::stop() {
    JX_TRACK_LOG("CloseTrack,Stop");
    closeCurrentTrack();
}

void CalTrackFinder::closeTrackCheckGpsLocation() {
    if (fRaw.size() < 2)
        return;
    const double gap = lastGap(fRaw, [](const Location& l) { return l.timestamp; });
    if (gap > kGapGps) {
        JX_TRACK_LOG("CloseTrack,GpsLocationEntryTimeOut,TimeSinceLastEntry,%0.2f", gap);
        // The fix that ended the gap goes too, so smoothing starts again with five new fixes.
        // Fixes at 10.0 s and 13.0 s are 3.0 s apart and close the track.
        fRaw.clear();
        closeCurrentTrack();
    }
}

void CalTrackFinder::closeTrackCheckGpsLocationFiltered() {
    // This reference dies with pop_back, so the branches below log its values first.
    const Location& last = fFiltered.back();
    if (last.horizontalAccuracy > kMaxFilteredAccuracy) {
        JX_TRACK_LOG("CloseTrack,GpsFilteredHorizontalAccuracyOutOfBounds,HorizontalAccuracy,%0.2f",
                     last.horizontalAccuracy);
        fFiltered.pop_back();
        closeCurrentTrack();
    } else if (!(last.speed > 0) || last.speed > kMaxSpeed) {
        // The negated comparison also catches a NaN speed, besides zero and negative ones.
        JX_TRACK_LOG("CloseTrack,GpsFilteredSpeedOutOfBounds,Speed,%0.2f", last.speed);
        fFiltered.pop_back();
        closeCurrentTrack();
    } else if (fFiltered.size() >= kFilteredCapacity) {
        JX_TRACK_LOG("CloseTrack,NumSamplesMaxGpsFilteredLocation,NumSamples,%d", int(fFiltered.size()));
        closeCurrentTrack();
    }
}

void CalTrackFinder::closeTrackCheckGpsOdometer() {
    const double span = fOdometer.back().date() - fOdometer.front().date();
    if (fOdometer.size() >= 2) {
        const double gap = lastGap(fOdometer, [](const JXGpsOdometerEntry& e) { return e.date(); });
        if (gap > kGapGps) {
            JX_TRACK_LOG("CloseTrack,GpsOdometerEntryTimeOut,TimeSinceLastEntry,%0.2f", gap);
            // The entry after the gap is removed before closing and does not open the next track
            // either, as closing empties the buffer.
            fOdometer.pop_back();
            closeCurrentTrack();
            return;
        }
    }
    // The odometer's own difference is enough to decide when to cut: at 2 m/s the 200 m are passed
    // after about 100 s. The limits from here on leave the newest entry in place, as nothing is
    // wrong with it.
    const double rough = fOdometer.back().dist() - fOdometer.front().dist();
    if (span > kRoughDistanceSpan && rough > kRoughDistanceMax) {
        JX_TRACK_LOG("CloseTrack,DistanceGpsRoughMax,DistanceGpsRough,%0.2f", rough);
        closeCurrentTrack();
    } else if (span > kMaxTimeSpan) {
        JX_TRACK_LOG("CloseTrack,TimeSpanMax,Timespan,%0.2f", span);
        closeCurrentTrack();
    } else if (fOdometer.size() >= kOdometerCapacity) {
        JX_TRACK_LOG("CloseTrack,NumSamplesMaxGpsOdometer,NumSamples,%d", int(fOdometer.size()));
        closeCurrentTrack();
    }
}

void CalTrackFinder::closeTrackCheckPedometer() {
    // The count and the reference below describe the buffer before any removal. The branches that
    // pop return after closing, so neither is used when stale.
    const size_t n = fPedometer.size();
    const JXPedometerEntry& last = fPedometer.back();
    if (n > 1) {
        const double gap = lastGap(fPedometer, [](const JXPedometerEntry& e) { return e.date(); });
        if (gap > kGapPedometer) {
            JX_TRACK_LOG("CloseTrack,PedometerEntryTimeOut,TimeSinceLastEntry,%0.2f", gap);
            fPedometer.pop_back();
            closeCurrentTrack();
            return;
        }
    }
    // One entry without steps is tolerated; two in a row end the track, and both are taken out so
    // that the standstill is not measured.
    if (n >= 2 && last.deltaSteps() == 0 && fPedometer[n - 2].deltaSteps() == 0) {
        fPedometer.pop_back();
        fPedometer.pop_back();
        JX_TRACK_LOG("CloseTrack,NoStepsForTwoPedometerEntries");
        closeCurrentTrack();
        return;
    }
    if (!(last.speedCurrent() > 0)) {
        fPedometer.pop_back();
        JX_TRACK_LOG("CloseTrack,PedometerSpeedCurrentZero");
        closeCurrentTrack();
        return;
    }
    if (n > 1) {
        const double previous = fPedometer[n - 2].speedCurrent(), current = last.speedCurrent();
        // Relative to the previous speed: from 1.40 to 1.50 m/s is 0.07 and stays, from 1.40 to
        // 1.55 is 0.11 and closes.
        const double jump = previous > 0.01 ? (current - previous) / previous : 0;
        if (std::fabs(jump) > 0.1) {
            fPedometer.pop_back();
            JX_TRACK_LOG("CloseTrack,PedometerSpeedCurrentJump,SpeedCurrentPrev,%0.2f,SpeedCurrent,%0.2f,"
                         "SpeedCurrentJumpPercent,%0.2f",
                         previous, current, jump * 100);
            closeCurrentTrack();
            return;
        }
        // Copied out because the entry is gone by the time it is logged. Two entries are removed,
        // which the enclosing n > 1 makes possible.
        const int constrained = last.pedometerArmConstrainedState();
        if (constrained != 0) {
            fPedometer.pop_back();
            fPedometer.pop_back();
            JX_TRACK_LOG("CloseTrack,PedometerArmConstrainedState,%d", constrained);
            closeCurrentTrack();
            return;
        }
    }
    if (fPedometer.size() >= kPedometerCapacity) {
        JX_TRACK_LOG("CloseTrack,NumSamplesMaxPedometer,NumSamples,%d", int(fPedometer.size()));
        closeCurrentTrack();
    }
}

long CalTrackFinder::removeAdditionalInconsistentSpeedPedometerEntries() {
    long removed = 0;
    for (size_t k = 1; k - 1 < std::min<size_t>(fPedometer.size(), 8); ++k) {
        const JXPedometerEntry& e = fPedometer[fPedometer.size() - k];
        const double current = e.speedCurrent();
        // Compares the speed over the entry's own active time with the current speed: 1.4 against
        // 1.5 m/s gives -0.07 and is consistent. Without a current speed the value 1 counts as
        // inconsistent.
        const double consistency = current > 0.01 ? (e.speedInstant() - current) / current : 1;
        if (std::fabs(consistency) < 0.1)
            break;
        fPedometer.pop_back();
        ++removed;
    }
    // Two more entries go even when the tail was consistent. A track with only two entries
    // therefore ends up empty and measures as zero.
    for (int i = 0; i < 2 && !fPedometer.empty(); ++i) {
        fPedometer.pop_back();
        ++removed;
    }
    return removed;
}

// The results are reset first, so an early return leaves a distance of 0 and closeCurrentTrack
// turns the track down.
void CalTrackFinder::calculateTimeStartEndDistanceGpsPed() {
    fTimeStart.reset();
    fTimeEnd.reset();
    fDistanceGps = fDistanceRawPed = fSteps = 0;
    if (fPedometer.empty())
        return;
    const double windowStart = fPedometer.front().firstStepTime(),
                 windowEnd = fPedometer.back().lastStepTime();
    // Written as a negation so that equal times and NaN are refused as well.
    if (!(windowStart < windowEnd) || fFiltered.empty())
        return;
    auto inWindow = [&](const Location& l) { return l.timestamp >= windowStart && l.timestamp <= windowEnd; };
    // The track runs from the first to the last fix inside the step window. With steps from 100.4
    // to 160.2 s and a fix on each full second, it is 101 to 160 s.
    auto first = std::find_if(fFiltered.begin(), fFiltered.end(), inWindow);
    auto last = std::find_if(fFiltered.rbegin(), fFiltered.rend(), inWindow);
    if (first == fFiltered.end() || last == fFiltered.rend())
        return;
    const double start = first->timestamp, end = last->timestamp;
    if (!(start < end))
        return;
    std::vector<QJPolygonSimplifier::LLA> path;
    for (const Location& l : fFiltered)
        if (l.timestamp >= start && l.timestamp <= end)
            path.push_back({l.latitude, l.longitude, l.altitude});
    if (path.size() < 2)
        return;
    // The length is taken after simplification, so that small position jitter does not add to the
    // distance.
    fDistanceGps = QJPolygonSimplifier::simplifiedLength(path, kSimplifyTolerance);
    fTimeStart = start;
    fTimeEnd = end;
    double activeTime = 0, speedTime = 0, cadenceTime = 0;
    for (const JXPedometerEntry& e : fPedometer) {
        // An entry that reaches outside the fixes' time range is left out whole, not in part.
        if (e.firstStepTime() < start || e.lastStepTime() > end)
            continue;
        activeTime += e.deltaActiveTime();
        speedTime += e.speedCurrent() * e.deltaActiveTime();
        cadenceTime += e.stepCadenceCurrent() * e.deltaActiveTime();
    }
    // The means are weighted by active time and then stretched over the whole track. 2.5 s at 1.4
    // m/s and 2.5 s at 1.6 m/s give 7.5 / 5 = 1.5 m/s, which over 80 s is 120 m. Without active
    // time both results stay 0.
    if (activeTime > 0.01) {
        fDistanceRawPed = speedTime / activeTime * (end - start);
        fSteps = cadenceTime / activeTime * (end - start);
    }
}

// The order matters: trimming comes first because the last pedometer entry sets the end of the
// window, and clearing comes last because the speed check still reads the filtered fixes. Empty
// buffers are fine and fail on distance.
void CalTrackFinder::closeCurrentTrack() {
    const long removed = removeAdditionalInconsistentSpeedPedometerEntries();
    JX_TRACK_LOG("CloseTrack,NumAdditionalPedometerEntriesRemoved,%ld", removed);
    calculateTimeStartEndDistanceGpsPed();
    CalibrationTrack track;
    track.start = fTimeStart.value_or(0);
    track.stop = fTimeEnd.value_or(0);
    track.distanceGps = fDistanceGps;
    track.distanceRawPed = fDistanceRawPed;
    track.steps = fSteps;
    track.gpsSource = fGpsSource;
    JX_TRACK_LOG("CloseTrack,TrackMetrics,TimeStartGpsLocationSegment,%0.2f,TimeEndGpsLocationSegment,%0.2f,"
                 "%{public}s",
                 fSegmentStart.value_or(0), fSegmentEnd.value_or(0), track.description().c_str());
    if (fDistanceGps < kMinDistanceGps) {
        JX_TRACK_LOG("CloseTrack,Fail,DistanceGpsNotSufficient,DistanceGps,%0.2f", fDistanceGps);
    } else {
        const double duration = track.stop - track.start;
        const double pathSpeed = duration > 0 ? fDistanceGps / duration : 0;
        double speedSum = 0;
        int speedCount = 0;
        for (const Location& l : fFiltered) {
            // The same inclusive range that the path was built from, so both speeds describe the
            // same fixes.
            if (l.timestamp >= track.start && l.timestamp <= track.stop) {
                speedSum += l.speed;
                ++speedCount;
            }
        }
        const double fixSpeed = speedCount ? speedSum / speedCount : 0;
        // For 120 m in 80 s the path speed is 1.5 m/s; a fix mean of 1.75 is 0.17 off and passes,
        // 1.9 is 0.27 off and fails. Without a path speed the error is set to 1, which fails too.
        const double error = pathSpeed > 0 ? (fixSpeed - pathSpeed) / pathSpeed : 1;
        if (std::fabs(error) > kMaxSpeedError) {
            JX_TRACK_LOG("CloseCurrentTrack,Fail,GpsSpeedDiscrepancyDetected,SpeedGpsRawMean,%0.2f,"
                         "GpsDistanceOverTime,%0.2f,SpeedErrorPercent,%0.2f",
                         fixSpeed, pathSpeed, error * 100);
        } else {
            JX_TRACK_LOG("CloseTrack,Success");
            if (fHandler)
                fHandler(track);
        }
    }
    clearBuffers();
}

// The raw window is left alone, so after a close for pedometer reasons the next fix can be
// smoothed at once; callers that need a break in the fixes clear it themselves. The measured times
// and distances also stay readable until the next close.
void CalTrackFinder::clearBuffers() {
    fFiltered.clear();
    fOdometer.clear();
    fPedometer.clear();
}
