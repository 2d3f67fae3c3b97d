/*
 * Hands out the service's log handles, each created on first use and then reused, and opens the
 * activity a handler runs in.
 */
#include "Daemon/Shared/WifiService/QJWifiServiceLog.h"

namespace QJWifiServiceLog {
PVLogRef general() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "GeneralQJX");
    return log;
}
PVLogRef position() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "WifiPosition");
    return log;
}
PVLogRef proximity() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Proximity");
    return log;
}
PVLogRef notifier() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Notifier");
    return log;
}
} // namespace QJWifiServiceLog

QJWifiServiceActivity::QJWifiServiceActivity(PVLogRef log, const char* name, Line line)
    : fActivity(std::string("QJ: ") + name) {
    // The activity's own name has the "QJ: " prefix in both cases; the line argument decides only
    // whether the logged text has it too.
    PVLOG_DEBUG(log, "{\"msg%{public}.0s\":\"%{public}s%{public}s\", \"event\":\"activity\"}", "",
                line == Line::kActivityName ? "QJ: " : "", name);
}
