#pragma once
// The swim algorithms' log lines: subsystem "com.veltrix.vantaged.Motion", category "Workout", copied to
// the legacy log at priority 2.
#include "Daemon/Core/Utilities/QJCommonLog.h"

inline PVLogRef QJSwimAlgWorkoutLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Workout");
    return log;
}

// The swim data store's and lap detection's lines: category "Swimming", copied to the legacy log at
// priority 2.
inline PVLogRef QJSwimLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Swimming");
    return log;
}
#define QJ_SWIM_LOG(type, format, ...) QJ_COMMON_LOG(QJSwimLog(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)

#define QJ_SWIM_ALG_LOG(type, format, ...)                                                                   \
    QJ_COMMON_LOG(QJSwimAlgWorkoutLog(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_SWIM_ALG_DEBUG(format, ...) QJ_SWIM_ALG_LOG(kPVLogTypeDebug, format __VA_OPT__(, ) __VA_ARGS__)
