/*
 * Detects climbs and descents by comparing each filtered altitude with a reference that follows it
 * slowly. update() turns a reading into a relative altitude, queues its time and runs the
 * detection for the queued times whose filtered altitude has become known, oldest first. The
 * ascending state (1, -1 or 0 for idle) selects the test, and commitElevationChange() is the one
 * place that adds to the record and sets a direction. Code that wants to go idle must therefore
 * clear the state after committing.
 */
#include "Daemon/Motion/Elevation/QJSignificantElevationEstimator.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

#include "Platform/Log/PVLog.h"

#include <cmath>
#include <cstdint>

namespace {
const PVLogRef& pressureLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Pressure");
    return log;
}
constexpr double kSignificantChange = 2.0; // m
constexpr double kStep = 0.25;             // m
constexpr int32_t kBufferedTimeout = 12;   // readings
constexpr double kCommitSpan = 60.0;       // s
// The largest time whose microseconds fit 64 bits unsigned.
constexpr double kLatestTime = 18446744073709.0;

// Whole centimetres of a change, truncated; a change beyond the counter's range saturates (the
// conversion is undefined there).
uint32_t centimetres(double metres) {
    // Fractions of a centimetre are dropped with each commit. NaN fails both comparisons and gives
    // 0.
    const double cm = metres * 100.0;
    return cm >= 4294967295.0 ? UINT32_MAX : cm > 0 ? uint32_t(cm) : 0;
}
} // namespace

// The first three inputs give a running mean: 3, 5, 10 leave 3, 4, 6. The first input replaces any
// old value, which is multiplied by 0. A caller that sets count to 3 skips the averaging, so the
// next input moves the value only by factor.
void QJSmoothedValue::update(double x) {
    ++count;
    if (count <= 3)
        value = (value * double(count - 1) + x) * double(1.0f / float(count));
    else
        value = value - factor * (value - x);
}

QJSignificantElevationEstimator::QJSignificantElevationEstimator(std::string label)
    : fLabel(std::move(label)) {
    init();
}

void QJSignificantElevationEstimator::init() {
    fRecord = QJSignificantElevation{};
    reset();
    PVLOG_DEFAULT(pressureLog(), "init %{public}s, %{public}s", "ElevationLabel", fLabel.c_str());
}

// The next processed altitude becomes the new reference by itself, so height gained or lost across
// a reset is not counted.
void QJSignificantElevationEstimator::reset() {
    fPending.clear();
    fHistory.reset();
    fReference.count = 0;
    fReference.value = 0;
    fBufferedAscendedElevation = 0;
    fBufferedUpdateCounter = 0;
    fBufferedTimeStamp = 0;
    fAscendingState = 0;
    PVLOG_DEFAULT(pressureLog(), "Resetting significant elevation %{public}s, %{public}s", "ElevationLabel", fLabel.c_str());
}

void QJSignificantElevationEstimator::update(double time, uint32_t ascended, uint32_t descended,
                                             int32_t source) {
    // The conversion to whole microseconds below is only defined for a time in range.
    if (!(time >= 0 && time <= kLatestTime)) {
        PVLOG_ERROR(pressureLog(), "Refusing elevation reading with invalid time %f, %s, %s", time,
                    "ElevationLabel", fLabel.c_str());
        return;
    }
    // The subtraction is done in signed 64 bits because descent may exceed ascent: 500 up and 800
    // down give -3 m.
    const float a = float(int64_t(ascended) - int64_t(descended)) / 100.0f;
    const uint64_t u = uint64_t(time * 1000000.0);
    fHistory.update({a, u}, {u, 0});
    fPending.push(u);
    size_t done = 0;
    // Stops at the first time without a filtered altitude, so the detection sees altitudes in
    // queue order.
    for (; done < fPending.size(); ++done) {
        const uint64_t p = fPending[done];
        float h = 0;
        if (!fHistory.getFilteredElevation(p, h))
            break;
        processFilteredAltitude(double(p) / 1000000.0, h, source, time);
    }
    if (done == 0)
        return;
    JXQueue<uint64_t, 5> left;
    for (size_t i = done; i < fPending.size(); ++i)
        left.push(fPending[i]);
    // Only the times not processed yet stay queued; with three queued and two done, one is left.
    fPending = left;
}

void QJSignificantElevationEstimator::processFilteredAltitude(double s, float h, int32_t source,
                                                              double updateTime) {
    // The reference moves before the comparison. With a settled reference of 10 and h = 13 it
    // becomes 10.0106, and the change committed from idle is 298 cm.
    fReference.update(h);
    const double r = fReference.value;
    // Between the reference and 0.25 m beyond it nothing is buffered and the change goes on; only
    // an altitude on the other side of the reference ends it.
    if (fAscendingState == 1) {
        if (h > r + kStep)
            bufferCurrentElevation(s, h);
        else if (r > h)
            endChange();
    } else if (fAscendingState == -1) {
        if (h < r - kStep)
            bufferCurrentElevation(s, h);
        else if (r < h)
            endChange();
    } else if (std::fabs(h - r) > kSignificantChange) {
        // Must come before the reference is set to h, as the change is measured from the old
        // reference.
        commitElevationChange(s, h - r);
        fReference.count = 3;
        fReference.value = h;
    }
    // The count starts with the reading that first makes the buffer positive and is not restarted
    // by further steps.
    if (fBufferedAscendedElevation > 0 && ++fBufferedUpdateCounter == kBufferedTimeout) {
        commitElevationChange(fBufferedTimeStamp, fBufferedAscendedElevation);
        fBufferedAscendedElevation = 0;
        fBufferedUpdateCounter = 0;
        fAscendingState = 0;
    }
    QJ_COMMON_LOG(pressureLog(), kPVLogTypeDebug, 2,
                "%s,%f,%s,%f,%s,%f,%s,%f,%s,%f,%s,%f,%s,%f,%s,%f,%s,%f,%s,%d,%s,%s,%s,%f,%s,%f", "Altitude",
                double(h), "ReferenceAltitude", fReference.value, "ElevationStartTime", fRecord.startTime,
                "ElevationEndTime", fRecord.endTime, "AscendedElevation", double(fRecord.elevationAscended),
                "DescendedElevation", double(fRecord.elevationDescended), "BufferedAscendedElevation",
                fBufferedAscendedElevation, "BufferedTimeStamp", fBufferedTimeStamp, "AscendingState",
                double(fAscendingState), "ElevationDeviceSource", source, "ElevationLabel", fLabel.c_str(),
                "EpochTime", s, "UpdateTime", updateTime);
}

// Commits the remainder even when it is below 2 m, since it belongs to a change already found
// significant. The test for 0 matters: a zero commit would still move the record's times.
void QJSignificantElevationEstimator::endChange() {
    if (fBufferedAscendedElevation != 0)
        commitElevationChange(fBufferedTimeStamp, fBufferedAscendedElevation);
    fBufferedAscendedElevation = 0;
    fBufferedUpdateCounter = 0;
    fAscendingState = 0;
}

// Because the reference jumps to h after each step, every step adds only the new part. From 10 m,
// altitudes of 10.5 and 11 add about 0.5 m each.
void QJSignificantElevationEstimator::bufferCurrentElevation(double s, float h) {
    fBufferedAscendedElevation += double(h) - fReference.value;
    fBufferedTimeStamp = s;
    if (std::fabs(fBufferedAscendedElevation) > kSignificantChange) {
        PVLOG_INFO(pressureLog(), "%s,%f,%s,%f,%s,%f,%s,%f,%s,%f,%s,%f,%s,%f,%s,%s,%s,%f", "Altitude",
                   double(h), "ReferenceAltitude", fReference.value, "ElevationStartTime", fRecord.startTime,
                   "ElevationEndTime", fRecord.endTime, "AscendedElevation",
                   double(fRecord.elevationAscended), "DescendedElevation",
                   double(fRecord.elevationDescended), "AscendingState", double(fAscendingState),
                   "ElevationLabel", fLabel.c_str(), "Time", s);
        if (fBufferedAscendedElevation != 0)
            commitElevationChange(fBufferedTimeStamp, fBufferedAscendedElevation);
        fBufferedAscendedElevation = 0;
        fBufferedUpdateCounter = 0;
    }
    fReference.count = 3;
    fReference.value = h;
}

// The sign of d selects the counter and the direction.
void QJSignificantElevationEstimator::commitElevationChange(double s, double d) {
    if (d > 0) {
        fRecord.elevationAscended += centimetres(d);
        fAscendingState = 1;
    } else {
        fRecord.elevationDescended += centimetres(-d);
        fAscendingState = -1;
    }
    // The span starts at the end of the previous change but is at most 60 s long. With a previous
    // end of 1000, a change at 1030 spans 1000 to 1030, and one at 1200 spans 1140 to 1200.
    double start = fRecord.endTime;
    if (start < s - kCommitSpan)
        start = s - kCommitSpan;
    // A change dated before the previous end can't start there; it gets the full 60 s instead.
    if (start > s)
        start = s - kCommitSpan;
    fRecord.startTime = start;
    fRecord.endTime = s;
}
