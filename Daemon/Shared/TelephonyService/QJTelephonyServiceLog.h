#pragma once
// The telephony service's logs, shared by the files of its working object and of its Telvox client.
#include "Platform/Log/PVLog.h"

inline PVLogRef QJTelephonyServiceLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Telephony", "Service");
    return log;
}

// The telephony client's lines are the positioning side's: they follow the emergency and GNSS flows.
inline PVLogRef QJTelvoxLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}

// The telephony dictionaries' checks and readers.
inline PVLogRef QJTelvoxUtilsLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Position");
    return log;
}
