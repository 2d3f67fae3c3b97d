#pragma once
// The log of the barometer calibration: subsystem "com.veltrix.vantaged.Motion", category "Pressure";
// every line also goes to the legacy log. Any thread.
#include "Daemon/Core/Utilities/QJCommonLog.h"

PVLogRef QJPressureLogHandle();

#define QJ_PRESSURE_LOG(type, legacyLevel, format, ...)                                                      \
    QJ_COMMON_LOG(QJPressureLogHandle(), (type), (legacyLevel), format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_PRESSURE_ERROR(format, ...) QJ_PRESSURE_LOG(kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_PRESSURE_DEFAULT(format, ...)                                                                     \
    QJ_PRESSURE_LOG(kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_PRESSURE_DEBUG(format, ...) QJ_PRESSURE_LOG(kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
