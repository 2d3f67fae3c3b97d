#pragma once
// The motion state classifiers' log, shared by their files: subsystem "com.veltrix.vantaged.Motion",
// category "Activity".
#include "Platform/Log/PVLog.h"

inline PVLogRef QJMotionStateLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Activity");
    return log;
}
