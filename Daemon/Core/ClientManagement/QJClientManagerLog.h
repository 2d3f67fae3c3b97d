#pragma once
// The client manager's log handles: "com.veltrix.vantaged.Core"/"Client", and the location-delivery
// channel ("com.veltrix.vantaged.LocationDelivery"/"location").
#include "Platform/Log/PVLog.h"

inline PVLogRef QJClientManagerLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Client");
    return log;
}

inline PVLogRef QJClientManagerLocationLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.LocationDelivery", "location");
    return log;
}
