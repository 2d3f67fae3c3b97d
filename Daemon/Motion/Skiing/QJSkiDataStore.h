#pragma once
// QJSkiDataStore: between the ski controller (or simulator) and the ski history. It remembers the
// skiing session in progress and the latest entry stored, writes a session's first entry when it
// starts, and turns every finished run into a stored entry whose distance and descent are running
// totals across sessions (a first entry repeats the newest stored totals, with no speeds or slope of its
// own; a run adds its own). An entry
// becomes the latest one only once the history stored it or keeps it for the database, so a refused
// insert never enters later totals. On the ski notifier's silo.
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Platform/MotionFramework/QJSkiEntry.h"

#include <array>
#include <cstdint>
#include <memory>

class QJSkiRecorderDb;

class QJSkiDataStore {
public:
    using Uuid = std::array<uint8_t, 16>;
    // Tests keep the history in memory.
    explicit QJSkiDataStore(bool inMemoryHistory = false);
    ~QJSkiDataStore();
    QJSkiDataStore(const QJSkiDataStore&) = delete;
    QJSkiDataStore& operator=(const QJSkiDataStore&) = delete;

    // A skiing workout's start (takes its session and writes the first entry) or end (clears the session).
    void onWorkoutEvent(const QJMotionStateMediator_Type::WorkoutEvent& event);
    void setupFirstEntry();
    // A finished run: its own times, speeds and slope, its distance and descent added to the totals.
    void addRunEntry(const QJSkiEntry& run);

    const std::shared_ptr<QJSkiRecorderDb>& history() const { return fHistory; }
    const Uuid& sessionId() const { return fSessionId; }
    const QJSkiEntry& latestEntry() const { return fLatest; }

private:
    void store(const QJSkiEntry& entry);

    std::shared_ptr<QJSkiRecorderDb> fHistory;
    Uuid fSessionId{};
    QJSkiEntry fLatest{};
};
