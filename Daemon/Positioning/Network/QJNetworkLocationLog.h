#pragma once
// Log handles of the server location queries. Every line also goes to the legacy log.
#include "Daemon/Core/Utilities/QJCommonLog.h"

namespace QJNetworkLocationLog {
PVLogRef general(); // "com.veltrix.vantaged.Position", "GeneralQJX": Pxr... and @PxrFlow lines
PVLogRef network(); // "com.veltrix.vantaged.Utility", "Network": the delegate's PxrRequester lines and the derived-MCC lines
PVLogRef utility(); // "com.veltrix.vantaged.Utility", "Utility": the delegate's faults
} // namespace QJNetworkLocationLog

#define PXR_LOG(type, format, ...)                                                                           \
    QJ_COMMON_LOG(QJNetworkLocationLog::general(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define PXR_NET_LOG(type, format, ...)                                                                       \
    QJ_COMMON_LOG(QJNetworkLocationLog::network(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define PXR_FAULT(format, ...)                                                                               \
    QJ_COMMON_LOG(QJNetworkLocationLog::utility(), kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
