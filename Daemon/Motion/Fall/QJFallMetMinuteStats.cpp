/*
 * Estimates a user's maximum METs as a percentile over a table of MET levels and their counts,
 * unless a motion default fixes the value. requestMetMinutes works out which day is due, queries
 * it and feeds the reply to the table through samplesFrom. getMaxMets then reads the table, so its
 * result changes only as replies arrive.
 */
#include "Daemon/Motion/Fall/QJFallMetMinuteStats.h"

#include "Daemon/Motion/Fall/QJFallLog.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <limits>

namespace {
constexpr double kDay = 86400;
constexpr int32_t kSuccess = 100;
} // namespace

QJFallMetMinuteStats::QJFallMetMinuteStats(Query query, const QJMotionSettings* settings)
    : fQuery(std::move(query)) {
    const double floor = QJFallMetMinuteTable::kMetFloor;
    auto read = settings ? QJMotionDefaultsWrite<double>(settings, "FallUserMaxMets", floor)
                         : QJMotionDefaultsWrite<double>("FallUserMaxMets", floor);
    fUserMaxMetsSet = read.set;
    fUserMaxMets = read.value;
}

bool QJFallMetMinuteStats::getMaxMets(double& out, double p) {
    if (fUserMaxMetsSet) {
        out = fUserMaxMets;
        return true;
    }
    std::vector<std::pair<double, int32_t>> levels;
    fTable.getMetLevelCounts(levels);
    int64_t total = 0;
    for (const auto& l : levels)
        total += l.second;
    // NaN is set before the early exits, so a false return leaves no usable number in out, be it
    // from an empty table or from p above 1.
    out = std::numeric_limits<double>::quiet_NaN();
    if (total < 1)
        return false;
    int64_t running = 0;
    for (const auto& l : levels) {
        running += l.second;
        // The first level whose cumulative share reaches p is taken, in the table's order. With
        // counts 6, 3 and 1 and p 0.8, the shares are 0.6 and then 0.9, so the second level is
        // returned.
        if (p <= double(running) / double(total)) {
            out = l.first;
            QJ_FALL_DEFAULT("{\"msg%{public}.0s\":\"MaxMETs,MET Minutes\", \"total count\":%{private}ld, "
                            "\"Max. METs\":\"%{private}f\"}",
                            "", long(total), out);
            return true;
        }
    }
    return false;
}

int64_t QJFallMetMinuteStats::getTotalCount() {
    std::vector<std::pair<double, int32_t>> levels;
    fTable.getMetLevelCounts(levels);
    int64_t total = 0;
    for (const auto& l : levels)
        total += l.second;
    return total;
}

std::vector<QJFallMetMinuteSample> QJFallMetMinuteStats::samplesFrom(const PVArrayRef& minutes) {
    std::vector<QJFallMetMinuteSample> out;
    for (size_t i = 0; minutes && i < minutes->count(); ++i) {
        auto d = PVCast<PVDictionary>(minutes->valueAt(i));
        auto date = d ? PVCast<PVDate>(d->valueForKey("startDate")) : nullptr;
        auto mets = d ? PVCast<PVNumber>(d->valueForKey("mets")) : nullptr;
        double value = 0;
        if (date && mets && mets->getDouble(value))
            out.push_back({date->absoluteTime(), value});
    }
    return out;
}

// Returns true when a day was due, even if no query function is set; it does not tell whether the
// query succeeded.
bool QJFallMetMinuteStats::requestMetMinutes(double windowLength, double p) {
    const double now = PVAbsoluteTimeGetCurrent();
    const double c = fTable.computeTime();
    if (c > now - kDay)
        return false;
    // The window is one day long and starts at most seven days back. A compute time 1.5 days ago
    // gives 1.5 to 0.5 days ago; one 10 days ago gives 7 to 6 days ago, skipping the older days.
    const double start = std::max(c, now - 7 * kDay);
    const double end = std::max(now - 6 * kDay, c + kDay);
    QJ_FALL_DEFAULT("{\"msg%{public}.0s\":\"MaxMETs,Setting query range\", \"start_s\":\"%{private}.09f\", "
                    "\"end_s\":\"%{private}.09f\"}",
                    "", start, end);
    if (!fQuery)
        return true;
    // The reply holds a bare this, so the object must outlive any outstanding query.
    fQuery(start, end, [this, start, end, windowLength, p](PVArrayRef minutes, int32_t code) {
        // On an error the table is left untouched, so this reply does not mark the day as counted.
        if (code != kSuccess) {
            QJ_FALL_ERROR("{\"msg%{public}.0s\":\"MaxMETs,query,\", \"error\":%{public}d}", "", code);
            return;
        }
        const std::vector<QJFallMetMinuteSample> samples = samplesFrom(minutes);
        // A day without any MET minute (the watch not worn) would otherwise be asked for again and again.
        if (samples.empty())
            fTable.markCountedUntil(std::min(end, PVAbsoluteTimeGetCurrent()));
        else
            fTable.addMetMinutes(&samples, start, end, windowLength, p);
    });
    return true;
}
