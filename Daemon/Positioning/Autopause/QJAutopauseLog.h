#pragma once
// The autopause provider's and calculator's log: the motion subsystem's "Workout" category; the debug
// lines go to the legacy log too.
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

const PVLogRef& QJAutopauseLog();

#define QJ_AUTOPAUSE_LOG(type, legacyLevel, format, ...)                                                     \
    QJ_COMMON_LOG(QJAutopauseLog(), (type), (legacyLevel), format __VA_OPT__(, ) __VA_ARGS__)
