#pragma once
// The harvest collection's log, shared by its files: subsystem "com.veltrix.vantaged.Core", category
// "Harvester".
#include "Platform/Log/PVLog.h"

inline PVLogRef QJHarvestCollectionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    return log;
}
