#pragma once
// QJMetMinuteEstimator: MET minutes from time-ordered calorie records. Each record's truth METs apply to
// the time since the previous record (or the range start, for the first); every whole minute covered,
// anchored to the range start and the records' start times, becomes one QJMetMinute with the average
// METs over it. The unfinished minute at the end is dropped; a record that goes back in time empties what
// was emitted. A pure computation, any thread.
#include <vector>

struct QJVerbenaData;

struct QJMetMinute {
    double startTime = 0; // absolute time (s)
    double mets = 0;
    bool operator==(const QJMetMinute&) const = default;
};

namespace QJMetMinuteEstimator {
void estimateMetMinutes(double rangeStart, const std::vector<QJVerbenaData>& records,
                        std::vector<QJMetMinute>& out);
}
