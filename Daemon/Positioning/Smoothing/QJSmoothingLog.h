#pragma once
// The smoothing code's log: the GNSS category of the position subsystem, every line mirrored to the
// legacy log with a newline.
#include "Daemon/Core/Utilities/QJCommonLog.h"

PVLogRef QJSmoothingLog();

#define QJ_SMOOTHING_LOG(type, legacyLevel, format, ...)                                                     \
    QJ_COMMON_LOG(QJSmoothingLog(), (type), (legacyLevel), format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_SMOOTHING_FAULT(format, ...)                                                                      \
    QJ_SMOOTHING_LOG(kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_SMOOTHING_ERROR(format, ...)                                                                      \
    QJ_SMOOTHING_LOG(kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_SMOOTHING_DEFAULT(format, ...)                                                                    \
    QJ_SMOOTHING_LOG(kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_SMOOTHING_INFO(format, ...) QJ_SMOOTHING_LOG(kPVLogTypeInfo, 2, format __VA_OPT__(, ) __VA_ARGS__)
