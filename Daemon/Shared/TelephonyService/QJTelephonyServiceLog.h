#pragma once
// The telephony service's log, shared by the files of its working object.
#include "Platform/Log/PVLog.h"

inline PVLogRef QJTelephonyServiceLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Telephony", "Service");
    return log;
}
