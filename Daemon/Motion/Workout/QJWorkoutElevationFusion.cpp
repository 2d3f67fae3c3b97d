#include "Daemon/Motion/Workout/QJWorkoutElevationFusion.h"

#include "Platform/Log/PVLog.h"

namespace {
const PVLogRef& workoutLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Workout");
    return log;
}
template <class T> void pushBounded(std::deque<T>& queue, const T& entry, size_t limit) {
    queue.push_back(entry);
    while (queue.size() > limit)
        queue.pop_front();
}
} // namespace

QJElevationChangeEntry QJWorkoutElevationFusion::feedPhoneBaroElevation(const QJElevationChangeEntry& entry) {
    fPhoneSource = true;
    pushBounded(fPhoneEntries, entry, kPhoneQueueSize);
    ++fPhoneCount;
    return entry;
}

QJElevationChangeEntry QJWorkoutElevationFusion::feedWatchBaroElevation(const QJElevationChangeEntry& entry) {
    ++fWatchCount;
    return entry;
}

void QJWorkoutElevationFusion::feedOdometer(const QJOdometerEntry& entry) {
    fLatestOdometer = entry;
    pushBounded(fOdometerEntries, entry, kOdometerQueueSize);
}

void QJWorkoutElevationFusion::logAndClearStatistics(int32_t workoutType) {
    PVLOG_DEFAULT(workoutLog(),
                  "WorkoutElevationFusion,statistics,workoutType,%d,phoneEntries,%d,watchEntries,%d",
                  workoutType, fPhoneCount, fWatchCount);
    fPhoneCount = fWatchCount = 0;
}

void QJWorkoutElevationFusion::reset() {
    fPhoneSource = false;
    fPhoneEntries.clear();
    fOdometerEntries.clear();
    fLatestOdometer = {};
    fPhoneCount = fWatchCount = 0;
}
