#pragma once
// Where micro-location writes its lines: subsystem "com.veltrix.vantaged.Position", category
// "Microlocation", most with a legacy-log twin (category "Generic", the text and a line feed; priority 2,
// or 0 for errors and faults). Hardware addresses, network names and accessory identifiers are always
// private arguments.
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

PVLogRef QJMicroLocationLog();

#define QJ_MICROLOCATION_DEBUG(format, ...)                                                                  \
    QJ_COMMON_LOG(QJMicroLocationLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_MICROLOCATION_INFO(format, ...)                                                                   \
    QJ_COMMON_LOG(QJMicroLocationLog(), kPVLogTypeInfo, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_MICROLOCATION_DEFAULT(format, ...)                                                                \
    QJ_COMMON_LOG(QJMicroLocationLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_MICROLOCATION_ERROR(format, ...)                                                                  \
    QJ_COMMON_LOG(QJMicroLocationLog(), kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_MICROLOCATION_FAULT(format, ...)                                                                  \
    QJ_COMMON_LOG(QJMicroLocationLog(), kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
