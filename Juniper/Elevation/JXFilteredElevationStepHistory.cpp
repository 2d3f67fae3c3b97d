/*
 * Turns pairs of elevation and step samples into a smoothed elevation curve that can be asked for
 * a value at a given time. update() fills the buffers and derives each output from the one before
 * it, and getFilteredElevation() only reads those outputs. Both rely on strictly rising times,
 * which update() enforces by resetting before it stores a sample.
 */
#include "Juniper/Elevation/JXFilteredElevationStepHistory.h"

#include "Platform/Log/PVLog.h"

#include <cinttypes>

namespace {
bool higher(const JXElevationSample& a, const JXElevationSample& b) {
    return a.elevation > b.elevation;
}
bool lower(const JXElevationSample& a, const JXElevationSample& b) {
    return a.elevation < b.elevation;
}
} // namespace

void JXFilteredElevationStepHistory::reset() {
    fElevationBuffer.clear();
    fOutputs.clear();
    fStepHistory.clear();
    fFirstSample = true;
    fFirstOutput = true;
}

void JXFilteredElevationStepHistory::update(const JXElevationSample& e, const JXStepCountSample& s) {
    // Once a sample has been stored neither queue is empty, so size() - 1 is a valid index;
    // reset() sets the flag again together with the queues.
    if (!fFirstSample) {
        if (e.timestamp <= fElevationBuffer[fElevationBuffer.size() - 1].timestamp) {
            PVLOG_DEFAULT(JXMathLog(), "fElevationBuffer timestamp did not move forward, timestamp, %llu",
                          static_cast<unsigned long long>(e.timestamp));
            reset();
        } else if (s.timestamp <= fStepHistory[fStepHistory.size() - 1].timestamp) {
            PVLOG_DEFAULT(JXMathLog(), "fStepHistory timestamp did not move forward, timestamp, %llu",
                          static_cast<unsigned long long>(s.timestamp));
            reset();
        }
    }
    fStepHistory.push(s);
    fElevationBuffer.push(e);
    fFirstSample = false;
    if (fElevationBuffer.size() < 4)
        return;
    const JXElevationSample& s0 = fElevationBuffer[0];
    const JXElevationSample& s1 = fElevationBuffer[1];
    const JXElevationSample& s2 = fElevationBuffer[2];
    JXElevationSample previous;
    // The first output has no predecessor and starts from the midpoint of the two oldest samples.
    // For 0, 0, 1, 10 at 0 to 3 s that is 0 at 0.5 s; the trimmed mean 0.5 belongs to 1.5 s, so
    // the output at 1 s is 0 + 0.5 * 0.5 / 1 = 0.25.
    if (fFirstOutput)
        previous = {(s0.elevation + s1.elevation) * 0.5f, (s0.timestamp + s1.timestamp) / 2};
    else
        previous = fOutputs[fOutputs.size() - 1];
    // Not before s1, which is later than the previous output's time, so the divisor below stays
    // above zero.
    const uint64_t middle = (s1.timestamp + s2.timestamp) / 2;
    const float m = elevationBufferMedian();
    const float out = previous.elevation + (m - previous.elevation) *
                                               float(s1.timestamp - previous.timestamp) /
                                               float(middle - previous.timestamp);
    fOutputs.push({out, s1.timestamp});
    fFirstOutput = false;
}

float JXFilteredElevationStepHistory::elevationBufferMedian() const {
    const size_t n = fElevationBuffer.size();
    // Too few samples log a fault and give the oldest elevation, or 0 when empty, which keeps n -
    // 2 from reaching zero.
    if (!JX_CHECK(fElevationBuffer.size() > 2, "size,%zu.", n))
        return n ? fElevationBuffer[0].elevation : 0.0f;
    float sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += fElevationBuffer[i].elevation;
    sum -= fElevationBuffer.getComaprison(higher).elevation;
    sum -= fElevationBuffer.getComaprison(lower).elevation;
    return sum / float(n - 2);
}

bool JXFilteredElevationStepHistory::getFilteredElevation(uint64_t t, float& out) const {
    const size_t n = fOutputs.size();
    if (n == 0)
        return false;
    const JXElevationSample& newest = fOutputs[n - 1];
    // Adding on this side avoids an unsigned difference, which would wrap for a t before the
    // newest output.
    if (newest.timestamp + 500000 < t)
        return false;
    if (t >= newest.timestamp) {
        out = newest.elevation;
        return true;
    }
    if (t <= fOutputs[0].timestamp) {
        out = fOutputs[0].elevation;
        return true;
    }
    for (size_t i = 0; i + 1 < n; ++i) {
        const JXElevationSample& a = fOutputs[i];
        const JXElevationSample& b = fOutputs[i + 1];
        // t lies strictly between the oldest and newest outputs here, so the first later output
        // closes the right interval. Times are subtracted as integers before the conversion to
        // float, which would lose microseconds on large values.
        if (t < b.timestamp) {
            out = a.elevation +
                  (b.elevation - a.elevation) * float(t - a.timestamp) / float(b.timestamp - a.timestamp);
            return true;
        }
    }
    out = newest.elevation;
    return true;
}
