/*
 * Translates between workout types and motion activity types, and names workouts, from a property
 * list read once on first use. The lookups scan its rows in file order and take the first match,
 * so the order of the rows decides between duplicates. The pedestrian test does not use the list.
 */
#include "Platform/MotionFramework/JXWorkout.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"

#include <vector>

namespace {

struct Row {
    JXWorkoutType workout = 0;
    int32_t activity = 0;
    std::string name;
};
struct Table {
    std::vector<Row> rows;
    JXWorkoutType unlisted = JXWorkout::kWorkoutTypeUnknown;
};

// Writes out only on success, so a caller's default survives a missing, non-numeric or too large
// value such as 3000000000.
bool integer(const PVTypeRef& value, int32_t& out) {
    int64_t v = 0;
    auto number = PVCast<PVNumber>(value);
    if (!number || !number->getSInt64(v) || v < INT32_MIN || v > INT32_MAX)
        return false;
    out = int32_t(v);
    return true;
}

Table readTable() {
    Table table;
    const std::string path = PVResources::path("Motion/WorkoutTypes.plist");
    PVDataRef data = PVDataCreateWithContentsOfFile(path, PVPropertyListLimits{}.maxBytes);
    // The condition keeps a null data away from the parser; an unreadable file then ends in the
    // same fault log as a root that is not a dictionary.
    auto root = PVCast<PVDictionary>(data ? PVPropertyListCreateWithData(data) : nullptr);
    if (!root) {
        static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Motion");
        PVLOG_FAULT(log, "could not read the workout types from %{public}s", path.c_str());
        return table;
    }
    // The result can be ignored: on failure unlisted stays kWorkoutTypeUnknown.
    integer(root->valueForKey("UnlistedActivityWorkoutType"), table.unlisted);
    if (auto rows = root->valueForKeyAs<PVArray>("Workouts"))
        for (size_t i = 0; i < rows->count(); ++i) {
            auto entry = PVCast<PVDictionary>(rows->valueAt(i));
            Row row;
            // An entry lacking either number is skipped and the rest still load. A missing name
            // does not drop the row, and workoutName then returns empty text for it.
            if (!entry || !integer(entry->valueForKey("WorkoutType"), row.workout) ||
                !integer(entry->valueForKey("ActivityType"), row.activity))
                continue;
            if (auto name = entry->valueForKeyAs<PVString>("Name"))
                row.name = name->str();
            table.rows.push_back(std::move(row));
        }
    return table;
}

const Table& table() {
    // A local static is initialised once, even with several threads calling. A failed read is kept
    // too: the empty table serves until the process ends.
    static const Table loaded = readTable();
    return loaded;
}

} // namespace

int32_t JXWorkout::QJMotionActivityTypeFromJXWorkoutType(JXWorkoutType type) {
    for (const Row& row : table().rows)
        if (row.workout == type)
            return row.activity;
    return 0;
}

// Several workouts may share an activity type, so going from workout to activity and back can give
// a different workout, the first one listed.
JXWorkoutType JXWorkout::JXWorkoutTypeFromQJMotionActivityType(int32_t activityType) {
    for (const Row& row : table().rows)
        if (row.activity == activityType)
            return row.workout;
    return table().unlisted;
}

std::string JXWorkout::workoutName(JXWorkoutType type) {
    for (const Row& row : table().rows)
        if (row.workout == type)
            return row.name;
    return "Unknown";
}

// These numbers are fixed in code, so a workout added to the property list is not pedestrian until
// it has a case here.
bool JXWorkout::isPedestrianWorkout(JXWorkoutType type) {
    switch (type) {
    case 1:
    case 2:
    case 15:
    case 16:
    case 17:
    case 18:
    case 20:
    case 21:
        return true;
    default:
        return false;
    }
}
