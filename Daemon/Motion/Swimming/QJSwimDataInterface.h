#pragma once
// QJSwimDataInterface: the swim data store as lap detection sees it: the recent laps, turns and strokes of
// the session, the strokes-per-turn distributions, and the count-pending-lap flag (while it is set, each
// live swim record counts one lap more than the newest stored one, the lap the pending turn will end).
// Operations the swim algorithm controller's view (QJSwimDataStoreInterface) has too carry the same name
// and signature, so the store implements each once.
#include "Daemon/Motion/Swimming/QJSwimDetectedLap.h"
#include "Platform/MotionFramework/QJSwimEntry.h"

#include <cstdint>
#include <utility>
#include <vector>

class QJSwimDataInterface {
public:
    // (pool length m, strokes) of one lap or turn.
    using LengthStrokes = std::pair<double, int32_t>;

    virtual ~QJSwimDataInterface() = default;
    virtual void setCountPendingLap(bool pending) = 0;
    // style 5: any; max 0 or less: no limit. Oldest first.
    virtual std::vector<LengthStrokes> getStrokesPerLap(int32_t style, int32_t max) const = 0;
    virtual std::vector<LengthStrokes> getStrokesPerTurn(int32_t style, int32_t max) const = 0;
    virtual QJSwimStrokesPerTurnDistribution getDistribution(int32_t style) const = 0;
    virtual QJSwimStrokesPerTurnDistribution getDefaultDistribution(int32_t style) const = 0;
    // The stored distributions of the style for the current pool, else of any pool; newest first.
    virtual std::vector<QJSwimStrokesPerTurnDistribution> getHistoricalDistributions(int32_t style) const = 0;
    // The oldest queued stroke whose index is at least n.
    virtual bool getStrokeByIndex(int32_t n, double& time, int32_t& index) const = 0;
    // t0 <= time <= t1, oldest first.
    virtual std::vector<QJSwimStrokeEntry> getStrokesBetween(double t0, double t1) const = 0;
    virtual bool getLastEntry(QJSwimEntry& entry) const = 0;
    virtual double getFirstSampleTimestamp() const = 0;
};
