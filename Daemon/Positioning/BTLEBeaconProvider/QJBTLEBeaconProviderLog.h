#pragma once
// The beacon provider's log: subsystem "com.veltrix.vantaged.Position", category "Proximity", every line
// also to the legacy log (category "Generic") when that takes it.
#include "Daemon/Core/Utilities/QJCommonLog.h"

PVLogRef QJBTLEBeaconProviderLog();

#define QJ_PROXIMITY_FAULT(format, ...)                                                                      \
    QJ_COMMON_LOG(QJBTLEBeaconProviderLog(), kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_PROXIMITY_ERROR(format, ...)                                                                      \
    QJ_COMMON_LOG(QJBTLEBeaconProviderLog(), kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_PROXIMITY_DEFAULT(format, ...)                                                                    \
    QJ_COMMON_LOG(QJBTLEBeaconProviderLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_PROXIMITY_INFO(format, ...)                                                                       \
    QJ_COMMON_LOG(QJBTLEBeaconProviderLog(), kPVLogTypeInfo, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_PROXIMITY_DEBUG(format, ...)                                                                      \
    QJ_COMMON_LOG(QJBTLEBeaconProviderLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
