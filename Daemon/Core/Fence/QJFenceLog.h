#pragma once
// The region code's log: subsystem "com.veltrix.vantaged.Position", category "GeoFencing", every line
// also to the legacy log (category "Generic") when that takes it.
#include "Daemon/Core/Utilities/QJCommonLog.h"

PVLogRef QJFenceLog();

#define QJ_FENCE_FAULT(format, ...)                                                                          \
    QJ_COMMON_LOG(QJFenceLog(), kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_FENCE_ERROR(format, ...)                                                                          \
    QJ_COMMON_LOG(QJFenceLog(), kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_FENCE_DEFAULT(format, ...)                                                                        \
    QJ_COMMON_LOG(QJFenceLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_FENCE_INFO(format, ...)                                                                           \
    QJ_COMMON_LOG(QJFenceLog(), kPVLogTypeInfo, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_FENCE_DEBUG(format, ...)                                                                          \
    QJ_COMMON_LOG(QJFenceLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
// A default line that repeats at every fix or scan: written when it changes (a PVLogOnChange gate).
#define QJ_FENCE_ON_CHANGE(gate, format, ...)                                                                \
    QJ_COMMON_LOG_ON_CHANGE(gate, QJFenceLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)

// The beacon region code's log: the same subsystem, category "Proximity".
PVLogRef QJBeaconFenceLog();

#define QJ_BEACON_FAULT(format, ...)                                                                         \
    QJ_COMMON_LOG(QJBeaconFenceLog(), kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_BEACON_DEFAULT(format, ...)                                                                       \
    QJ_COMMON_LOG(QJBeaconFenceLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_BEACON_INFO(format, ...)                                                                          \
    QJ_COMMON_LOG(QJBeaconFenceLog(), kPVLogTypeInfo, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_BEACON_DEBUG(format, ...)                                                                         \
    QJ_COMMON_LOG(QJBeaconFenceLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
