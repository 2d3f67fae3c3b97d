#pragma once
// The concrete beacon provider's log lines beside the provider's log (QJBTLEBeaconProviderLog.h): plain
// warnings go to both logs at legacy level 1; structured lines (a JSON object whose first member is
// "msg%{public}.0s") go to the unified log only.
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderLog.h"

#define QJ_PROXIMITY_WARNING(format, ...)                                                                    \
    QJ_COMMON_LOG(QJBTLEBeaconProviderLog(), kPVLogTypeDefault, 1, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_PROXIMITY_STRUCTURED(format, ...)                                                                 \
    PVLOG_DEFAULT(QJBTLEBeaconProviderLog(), format, "" __VA_OPT__(, ) __VA_ARGS__)
