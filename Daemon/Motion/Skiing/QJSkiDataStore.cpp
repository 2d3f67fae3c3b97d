/*
 * Stores each skiing run as a history entry built on the totals of the entry before it. A start
 * event takes the session id and writes a baseline copied from the newest stored entry;
 * addRunEntry then adds each run to fLatest, which store moves forward. The start has to come
 * before the first run, because fLatest is zero after construction and only the baseline brings in
 * the stored totals.
 */
#include "Daemon/Motion/Skiing/QJSkiDataStore.h"

#include "Daemon/Motion/Skiing/QJSkiLog.h"
#include "Daemon/Motion/Skiing/QJSkiRecorderDb.h"
#include "Platform/Time/PVTime.h"

#include <cstring>
#include <vector>

QJSkiDataStore::QJSkiDataStore(bool inMemoryHistory)
    : fHistory(std::make_shared<QJSkiRecorderDb>(inMemoryHistory)),
      fSessionId(QJActivityDB::parseUuidText("00000000-0000-0000-0000-000000000000").value_or(Uuid{})) {}

QJSkiDataStore::~QJSkiDataStore() = default;

void QJSkiDataStore::onWorkoutEvent(const QJMotionStateMediator_Type::WorkoutEvent& event) {
    if (event.eventType == QJMotionStateMediator_Type::kEventStart) {
        fSessionId = event.sessionId;
        setupFirstEntry();
    } else if (event.eventType == QJMotionStateMediator_Type::kEventStop) {
        fSessionId = Uuid{};
    }
}

void QJSkiDataStore::setupFirstEntry() {
    const double now = PVAbsoluteTimeGetCurrent();
    QJSkiEntry last{};
    std::vector<QJSkiEntry> newest;
    // With an empty history or a failed read, last stays zeroed and the totals start from 0.
    if (fHistory->getEntries(1, newest) == QJSkiRecorderDb::kSuccess && !newest.empty())
        last = newest.back();
    QJSkiEntry first = last;
    std::memcpy(first.sessionId, fSessionId.data(), fSessionId.size());
    first.startTime = first.endTime = now;
    // The first entry carries the totals on, not a run: the previous run's speeds and slope are not this
    // session's.
    first.runAvgSpeed = first.runMaxSpeed = first.runSlope = 0;
    store(first);
    QJ_SKI_LOG(kPVLogTypeInfo, "Setting up first session entry");
}

void QJSkiDataStore::addRunEntry(const QJSkiEntry& run) {
    QJSkiEntry entry{};
    std::memcpy(entry.sessionId, fSessionId.data(), fSessionId.size());
    entry.startTime = run.startTime;
    entry.endTime = run.endTime;
    entry.runAvgSpeed = run.runAvgSpeed;
    entry.runMaxSpeed = run.runMaxSpeed;
    entry.runSlope = run.runSlope;
    // With 1200 in fLatest, a run of 300 is stored as 1500 and a following run of 200 as 1700; had
    // the first insert been refused, the second would be stored as 1400.
    entry.runDistance = run.runDistance + fLatest.runDistance;
    entry.runElevationDescent = run.runElevationDescent + fLatest.runElevationDescent;
    store(entry);
}

void QJSkiDataStore::store(const QJSkiEntry& entry) {
    if (fHistory->insertRecord(entry))
        fLatest = entry;
    else
        QJ_SKI_LOG(kPVLogTypeError, "Ski entry not stored, startTime %lf", entry.startTime);
}
