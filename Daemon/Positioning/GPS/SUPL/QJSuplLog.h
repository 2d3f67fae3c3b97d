#pragma once
// The log of network-initiated SUPL: category "Emergency" of the positioning subsystem, every line
// mirrored to the legacy log (errors at legacy level 0, the rest at 2). Structured lines are written as
// {"msg%{public}.0s":"<tag>", "<key>":<value>, ...} with an empty first argument.
#include "Daemon/Core/Utilities/QJCommonLog.h"

namespace QJSupl {
PVLogRef log();
}

#define SUPL_LOG(format, ...) QJ_COMMON_LOG(QJSupl::log(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define SUPL_LOG_DEBUG(format, ...)                                                                          \
    QJ_COMMON_LOG(QJSupl::log(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define SUPL_LOG_ERROR(format, ...)                                                                          \
    QJ_COMMON_LOG(QJSupl::log(), kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define SUPL_LOG_FAULT(format, ...)                                                                          \
    QJ_COMMON_LOG(QJSupl::log(), kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
