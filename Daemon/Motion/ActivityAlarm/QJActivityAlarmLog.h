#pragma once
// The activity alarms' log, shared by their files: subsystem "com.veltrix.vantaged.Motion", category
// "ActivityAlarm".
#include "Platform/Log/PVLog.h"

inline PVLogRef QJActivityAlarmLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "ActivityAlarm");
    return log;
}
