#pragma once
// The workout libraries' log, shared by their files: subsystem "com.veltrix.vantaged.Motion", category
// "Workout".
#include "Platform/Log/PVLog.h"

inline PVLogRef QJWorkoutLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Workout");
    return log;
}
