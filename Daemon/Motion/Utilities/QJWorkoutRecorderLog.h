#pragma once
// The workout recorder's log lines: subsystem "com.veltrix.vantaged.Motion", category "WorkoutRecorder",
// each mirrored to the legacy log.
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

inline PVLogRef QJWorkoutRecorderLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "WorkoutRecorder");
    return log;
}

#define QJ_WR_LOG(type, level, format, ...)                                                                  \
    QJ_COMMON_LOG(QJWorkoutRecorderLog(), (type), (level), format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_WR_DEFAULT(format, ...) QJ_WR_LOG(kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_WR_INFO(format, ...) QJ_WR_LOG(kPVLogTypeInfo, 3, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_WR_ERROR(format, ...) QJ_WR_LOG(kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)
