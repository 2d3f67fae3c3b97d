#pragma once
// QJ_COMMON_LOG with the legacy line's signature given instead of the writing function's own: for lines
// whose readers match them by the signature that earlier daemons wrote, when the code that writes them
// now lives in a function of another name.
#include "Daemon/Core/Utilities/QJCommonLog.h"

#define QJ_COMMON_LOG_SIGNED(signature, handle, type, legacyLevel, format, ...)                              \
    do {                                                                                                     \
        const PVLogRef qjLogHandle_ = (handle);                                                              \
        const PVLogType qjLogType_ = (type);                                                                 \
        const int qjLogLevel_ = (legacyLevel);                                                               \
        const bool qjLogUnified_ = PVLogTypeEnabled(qjLogHandle_, qjLogType_);                               \
        const bool qjLogLegacy_ = QJCommonLogIsEnabled(kQJCommonLogCategoryGeneric, qjLogLevel_);            \
        if (qjLogUnified_ || qjLogLegacy_)                                                                   \
            QJCommonLogLine(qjLogHandle_, qjLogType_, qjLogUnified_, qjLogLevel_, qjLogLegacy_, (signature), \
                            format, format "\n" __VA_OPT__(, ) __VA_ARGS__);                                 \
    } while (0)
