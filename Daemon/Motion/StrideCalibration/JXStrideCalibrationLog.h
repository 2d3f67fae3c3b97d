#pragma once
// The stride calibration's log: subsystem of the motion area, category "Pedometer".
#include "Platform/Log/PVLog.h"

inline const PVLogRef& strideCalibrationLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Pedometer");
    return log;
}

// The track finder's lines go to the legacy log as well; its fix lines to the legacy "LOCATION" category
// (the private coordinates stay private there too).
#include "Daemon/Core/Utilities/QJCommonLog.h"

#define JX_TRACK_LOG(format, ...)                                                                            \
    QJ_COMMON_LOG(strideCalibrationLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define JX_TRACK_FIX_LOG(format, ...)                                                                        \
    do {                                                                                                     \
        PVLOG_DEFAULT(strideCalibrationLog(), format __VA_OPT__(, ) __VA_ARGS__);                            \
        if (QJCommonLogIsEnabled(kQJCommonLogCategoryLocation, 2))                                           \
            QJCommonLogWrite("LOCATION", 1, 1, 2, __PRETTY_FUNCTION__,                                       \
                             format "\n" __VA_OPT__(, ) __VA_ARGS__);                                        \
    } while (0)
