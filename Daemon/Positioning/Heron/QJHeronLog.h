#pragma once
// The Heron serializer's log, shared by its files: subsystem "com.veltrix.vantaged.Position", category
// "Heron".
#include "Platform/Log/PVLog.h"

inline PVLogRef QJHeronLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Heron");
    return log;
}
