#pragma once
// The motion alarms' log, shared by their files: subsystem "com.veltrix.vantaged.Motion", category
// "MotionAlarm".
#include "Platform/Log/PVLog.h"

inline PVLogRef QJMotionAlarmLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "MotionAlarm");
    return log;
}
