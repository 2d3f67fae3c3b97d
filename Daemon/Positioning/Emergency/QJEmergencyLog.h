#pragma once
// The log of the emergency services: the positioning log's category "Emergency" ("Gnss" for the two
// bundle lines the controller writes there), every line mirrored to the legacy log with a trailing
// newline. Phone numbers, subscriber and device identities and coordinates are always %{private}.
#include "Daemon/Core/Utilities/QJCommonLog.h"

namespace emergency {
PVLogRef log();
PVLogRef gnssLog();
} // namespace emergency

// Legacy levels follow the daemon's pairs: fault and error 0, default, info and debug 2.
#define EMERG_LOG_FAULT(format, ...)                                                                         \
    QJ_COMMON_LOG(emergency::log(), kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define EMERG_LOG_ERROR(format, ...)                                                                         \
    QJ_COMMON_LOG(emergency::log(), kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define EMERG_LOG(format, ...)                                                                               \
    QJ_COMMON_LOG(emergency::log(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define EMERG_LOG_DEBUG(format, ...)                                                                         \
    QJ_COMMON_LOG(emergency::log(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
