#pragma once
// The log of the motion calibration sync stores: the motion subsystem, category "MotionSync".
#include "Daemon/Core/Utilities/QJCommonLog.h"

namespace motionsync {
PVLogRef log();
}

#define SYNC_LOG(format, ...)                                                                                \
    QJ_COMMON_LOG(motionsync::log(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define SYNC_ERROR(format, ...)                                                                              \
    QJ_COMMON_LOG(motionsync::log(), kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)
