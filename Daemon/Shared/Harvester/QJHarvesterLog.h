#pragma once
// The harvester's log, shared by the files of its libraries: subsystem "com.veltrix.vantaged.Core",
// category "Harvester".
#include "Platform/Log/PVLog.h"

inline PVLogRef QJHarvesterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    return log;
}
