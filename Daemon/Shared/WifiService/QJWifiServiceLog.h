#pragma once
// The Wi-Fi service's log handles and line macros (private to Daemon/Shared/WifiService). Every line goes
// to the unified log and, when the legacy log lets it, to the legacy log too. Hardware addresses and SSIDs
// are always written with %{private}s.
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

namespace QJWifiServiceLog {
PVLogRef general();   // "com.veltrix.vantaged.Position", "GeneralQJX"
PVLogRef position();  // "com.veltrix.vantaged.Position", "WifiPosition"
PVLogRef proximity(); // "com.veltrix.vantaged.Position", "Proximity"
PVLogRef notifier();  // "com.veltrix.vantaged.Core", "Notifier"
} // namespace QJWifiServiceLog

// The activity a handler runs in, "QJ: <name>", for the scope's life, entered with a line naming it (the
// activity's name, or the handler's bare name where that is the line's text).
#include "Platform/Log/PVTraceActivity.h"
class QJWifiServiceActivity {
public:
    enum class Line { kActivityName, kHandlerName };
    QJWifiServiceActivity(PVLogRef log, const char* name, Line line = Line::kActivityName);

private:
    PVTraceActivity fActivity;
};

// Informational lines: "Generic_deprecated" of "com.veltrix.vantaged.Legacy".
#define WIFI_INFO(format, ...) QJ_LEGACY_INFO(format __VA_OPT__(, ) __VA_ARGS__)
#define WIFI_DEBUG(format, ...) QJ_LEGACY_DEBUG(format __VA_OPT__(, ) __VA_ARGS__)
// Errors and warnings of the manager link: "GeneralQJX".
#define WIFI_ERROR(format, ...)                                                                              \
    QJ_COMMON_LOG(QJWifiServiceLog::general(), kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define WIFI_WARNING(format, ...)                                                                            \
    QJ_COMMON_LOG(QJWifiServiceLog::general(), kPVLogTypeDefault, 1, format __VA_OPT__(, ) __VA_ARGS__)
// Link lines other tools follow ("@QjxLink, ..."): "GeneralQJX" at the default level.
#define WIFI_GENERAL(format, ...)                                                                            \
    QJ_COMMON_LOG(QJWifiServiceLog::general(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define WIFI_FAULT(format, ...)                                                                              \
    QJ_COMMON_LOG(QJWifiServiceLog::general(), kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
// Scan-buffer and scan flow lines: "WifiPosition".
#define WIFI_POS(format, ...)                                                                                \
    QJ_COMMON_LOG(QJWifiServiceLog::position(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define WIFI_POS_FAULT(format, ...)                                                                          \
    QJ_COMMON_LOG(QJWifiServiceLog::position(), kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
// Ranging: "Proximity".
#define WIFI_RTT(type, format, ...)                                                                          \
    QJ_COMMON_LOG(QJWifiServiceLog::proximity(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)

// The platform-callback trampolines the scanning, background and ranging code registers (defined with
// the others in QJWifiService.cpp).
#include "Platform/WiFi/PVWiFi.h"
WiFiDeviceClientScanCallback QJWifiServiceScanCallback();
WiFiDeviceClientScanUpdateCallback QJWifiServiceScanUpdateCallback();
WiFiManagerClientBackgroundScanCallback QJWifiServiceBackgroundScanCacheCallback();
WiFiDeviceClientRangingCallback QJWifiServiceRangingCallback();
