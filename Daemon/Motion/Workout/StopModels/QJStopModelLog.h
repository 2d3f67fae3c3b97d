#pragma once
// The log of the stop models: category "Workout" of the motion subsystem, each line also to the legacy
// log (category "Generic", priority 2) with the writing method's signature.
#include "Daemon/Core/Utilities/QJCommonLog.h"

PVLogRef QJStopModelLog();

#define QJ_STOP_MODEL_DEBUG(format, ...)                                                                     \
    QJ_COMMON_LOG(QJStopModelLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_STOP_MODEL_DEFAULT(format, ...)                                                                   \
    QJ_COMMON_LOG(QJStopModelLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
