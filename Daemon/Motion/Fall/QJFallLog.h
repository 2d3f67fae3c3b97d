#pragma once
// The fall service's log: subsystem "com.veltrix.vantaged.Motion", category "Fall", every line also to the
// legacy log (faults and errors at its level 0, the rest at 2). Internal to this folder.
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

PVLogRef QJFallLogHandle();

#define QJ_FALL_LOG(type, legacyLevel, ...) QJ_COMMON_LOG(QJFallLogHandle(), type, legacyLevel, __VA_ARGS__)
#define QJ_FALL_DEBUG(...) QJ_FALL_LOG(kPVLogTypeDebug, 2, __VA_ARGS__)
#define QJ_FALL_INFO(...) QJ_FALL_LOG(kPVLogTypeInfo, 2, __VA_ARGS__)
#define QJ_FALL_DEFAULT(...) QJ_FALL_LOG(kPVLogTypeDefault, 2, __VA_ARGS__)
#define QJ_FALL_ERROR(...) QJ_FALL_LOG(kPVLogTypeError, 0, __VA_ARGS__)
#define QJ_FALL_FAULT(...) QJ_FALL_LOG(kPVLogTypeFault, 0, __VA_ARGS__)
