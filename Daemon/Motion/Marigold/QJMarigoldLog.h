#pragma once
// The heart-rate service's log: subsystem "com.veltrix.vantaged.Motion", category "HeartRate", every line
// also to the legacy log (faults and errors at its level 0, the rest at 2). Internal to this folder.
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

PVLogRef QJMarigoldLogHandle();

#define QJ_HR_LOG(type, legacyLevel, ...) QJ_COMMON_LOG(QJMarigoldLogHandle(), type, legacyLevel, __VA_ARGS__)
#define QJ_HR_DEBUG(...) QJ_HR_LOG(kPVLogTypeDebug, 2, __VA_ARGS__)
#define QJ_HR_INFO(...) QJ_HR_LOG(kPVLogTypeInfo, 2, __VA_ARGS__)
#define QJ_HR_DEFAULT(...) QJ_HR_LOG(kPVLogTypeDefault, 2, __VA_ARGS__)
#define QJ_HR_ERROR(...) QJ_HR_LOG(kPVLogTypeError, 0, __VA_ARGS__)
#define QJ_HR_FAULT(...) QJ_HR_LOG(kPVLogTypeFault, 0, __VA_ARGS__)
