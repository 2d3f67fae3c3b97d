#pragma once
// QJWorkoutElevationFusion (stand-in until workout detection brings its fusion): what the elevation
// controller asks of it. Both barometer feeds answer the entry unchanged; it keeps the phone entries
// (at most 10) and the recent odometer entries (at most 25), counts the entries of the running session
// for its statistics line, and holds the phone-source flag. Plain object of its owner's silo.
#include "Daemon/Motion/Odometer/QJElevationChangeEntry.h"
#include "Daemon/Motion/Odometer/QJOdometerEntry.h"

#include <cstddef>
#include <cstdint>
#include <deque>

class QJWorkoutElevationFusion {
public:
    static constexpr size_t kPhoneQueueSize = 10;
    static constexpr size_t kOdometerQueueSize = 25;

    QJElevationChangeEntry feedPhoneBaroElevation(const QJElevationChangeEntry& entry);
    QJElevationChangeEntry feedWatchBaroElevation(const QJElevationChangeEntry& entry);
    void feedOdometer(const QJOdometerEntry& entry);
    // Logs the ending session's counts with its workout type (a motion-activity type) and clears them.
    void logAndClearStatistics(int32_t workoutType);
    // Empties the queues and zeroes the state.
    void reset();

    bool phoneSource() const { return fPhoneSource; }
    void setPhoneSource(bool on) { fPhoneSource = on; }
    void clearPhoneQueue() { fPhoneEntries.clear(); }
    const std::deque<QJElevationChangeEntry>& phoneEntries() const { return fPhoneEntries; }
    const std::deque<QJOdometerEntry>& odometerEntries() const { return fOdometerEntries; }
    int32_t watchEntryCount() const { return fWatchCount; }

private:
    bool fPhoneSource = false;
    std::deque<QJElevationChangeEntry> fPhoneEntries;
    std::deque<QJOdometerEntry> fOdometerEntries;
    QJOdometerEntry fLatestOdometer{};
    int32_t fPhoneCount = 0;
    int32_t fWatchCount = 0;
};
