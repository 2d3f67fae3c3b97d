#pragma once
// The telephony service's logs, shared by the files of its working object and of its Telvox client.
#include "Platform/Log/PVLog.h"

inline PVLogRef QJTelephonyServiceLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Telephony", "Service");
    return log;
}

inline PVLogRef QJTelvoxLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Telephony", "Telvox");
    return log;
}
