#pragma once
// The log handles of the significant-change and visit services: ".Core" with the category "Core" for
// their own lines (plain-format lines also reach the legacy log), "Simulation" for the simulation's.
#include "Daemon/Core/Utilities/QJCommonLog.h"

PVLogRef QJSignificantChangeLog();
PVLogRef QJSignificantChangeSimulationLog();

#define QJ_SLC_DEFAULT(format, ...)                                                                          \
    QJ_COMMON_LOG(QJSignificantChangeLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
// A line of every fix's inspection: debug.
#define QJ_SLC_DEBUG(format, ...)                                                                            \
    QJ_COMMON_LOG(QJSignificantChangeLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_SLC_ERROR(format, ...)                                                                            \
    QJ_COMMON_LOG(QJSignificantChangeLog(), kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)
