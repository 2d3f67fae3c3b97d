/*
 * Walks the records in time order with two running sums: the seconds since the last emitted
 * minute, and those seconds times their METs, divided by 3600. Once the seconds reach 60 a minute
 * goes out and the overflow begins the next. A long gap can leave several minutes in the overflow,
 * which emitPending then cuts off.
 */
#include "Daemon/Motion/Calorimetry/QJMetMinuteEstimator.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaData.h"
#include "Platform/Log/PVLog.h"

namespace {
PVLogRef healthLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Health");
    return log;
}

// Emits the whole minutes still pending (all at the rate they were collected at), ending at end.
void emitPending(double end, double& elapsed, double& accumulated, std::vector<QJMetMinute>& out) {
    // With elapsed at 150 this emits minutes starting at end - 150 and end - 90 and leaves 30 s.
    // Both sums shrink by the same share, so the average stays the same.
    while (elapsed >= 60) {
        out.push_back({end - (elapsed - 60) - 60, accumulated * 3600 / elapsed});
        accumulated -= accumulated * 60 / elapsed;
        elapsed -= 60;
    }
}
} // namespace

void QJMetMinuteEstimator::estimateMetMinutes(double rangeStart, const std::vector<QJVerbenaData>& records,
                                              std::vector<QJMetMinute>& out) {
    out.clear();
    if (records.empty())
        return;
    const QJVerbenaData* previous = &records.front();
    double elapsed = previous->startTime - rangeStart;
    double accumulated = elapsed * previous->truthMets / 3600;
    emitPending(previous->startTime, elapsed, accumulated, out);
    for (size_t i = 1; i < records.size(); ++i) {
        const QJVerbenaData& r = records[i];
        if (r.startTime < previous->startTime) {
            // Also to the legacy log, as every line of the health category.
            QJ_COMMON_LOG(healthLog(), kPVLogTypeError, 0, "METMinutes,time rolled back");
            out.clear();
            // previous and both sums stay as they were, so the early record adds no time and the
            // next one is measured from the last accepted record.
            continue;
        }
        const double step = r.startTime - previous->startTime;
        const double total = elapsed + step;
        if (total < 60) {
            elapsed = total;
            accumulated += step * r.truthMets / 3600;
        } else {
            // With 40 s pending and a step of 50, overflow is 30: the record's first 20 s fill the
            // minute, which starts 90 s before the record.
            const double overflow = total - 60;
            accumulated += (step - overflow) * r.truthMets / 3600;
            out.push_back({r.startTime - overflow - 60, accumulated * 3600 / 60});
            elapsed = overflow;
            accumulated = overflow * r.truthMets / 3600;
            emitPending(r.startTime, elapsed, accumulated, out);
        }
        previous = &r;
    }
}
