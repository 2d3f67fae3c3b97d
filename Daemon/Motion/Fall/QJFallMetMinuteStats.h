#pragma once
// QJFallMetMinuteStats: the user's maximum METs for the fall thresholds: a percentile of the MET-minute
// table (QJFallMetMinuteTable), which it feeds one day at a time from the calorimetry service's MET
// minutes while the watch is on its charger. The motion default "FallUserMaxMets" (read once) pins the
// value. On the fall silo; the query's answer comes back there.
#include "Daemon/Motion/Fall/QJFallMetMinuteTable.h"
#include "Platform/Core/PVArray.h"

#include <cstdint>
#include <functional>

class QJMotionSettings;

class QJFallMetMinuteStats {
public:
    // The MET-minute query of the calorimetry service: (start, end, reply(minutes, code)); the minutes are
    // dictionaries {"startDate": date, "mets": number}.
    using Reply = std::function<void(PVArrayRef, int32_t)>;
    using Query = std::function<void(double, double, Reply)>;

    explicit QJFallMetMinuteStats(Query query, const QJMotionSettings* settings = nullptr);

    bool getMaxMets(double& out, double percentile);
    int64_t getTotalCount();
    bool requestMetMinutes(double windowLength, double percentile);

    QJFallMetMinuteTable& table() { return fTable; }
    bool userMaxMetsSet() const { return fUserMaxMetsSet; }

    // The MET minutes of a reply; entries that are not such dictionaries are skipped.
    static std::vector<QJFallMetMinuteSample> samplesFrom(const PVArrayRef& minutes);

private:
    Query fQuery;
    QJFallMetMinuteTable fTable;
    bool fUserMaxMetsSet = false;
    double fUserMaxMets = QJFallMetMinuteTable::kMetFloor;
};
