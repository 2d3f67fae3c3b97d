#pragma once
// The log of the sensor access code: subsystem "com.veltrix.vantaged.Motion", category "Sensors"; every
// line also goes to the legacy log (category "Generic") when that is enabled. Any thread.
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVType.h"

#include <string>

PVLogRef QJSensorsLogHandle();

// A property-list value as a log line shows it: numbers, booleans and strings as they are, data as
// <hex>, arrays as ( ... ) and dictionaries as { key = value; ... }, at most 512 characters.
std::string QJSensorsDescribeValue(const PVTypeRef& value);

#define QJ_SENSORS_LOG(type, legacyLevel, format, ...)                                                       \
    QJ_COMMON_LOG(QJSensorsLogHandle(), (type), (legacyLevel), format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_SENSORS_FAULT(format, ...) QJ_SENSORS_LOG(kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_SENSORS_ERROR(format, ...) QJ_SENSORS_LOG(kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_SENSORS_DEFAULT(format, ...)                                                                      \
    QJ_SENSORS_LOG(kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_SENSORS_INFO(format, ...) QJ_SENSORS_LOG(kPVLogTypeInfo, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_SENSORS_DEBUG(format, ...) QJ_SENSORS_LOG(kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
