#pragma once
// The suggested-action manager's lines: the unified log (subsystem "com.veltrix.vantaged.Legacy",
// category "Generic_deprecated") and, with a line end, the legacy log.
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

inline const PVLogRef& QJSuggestedActionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Generic_deprecated");
    return log;
}

#define SAM_LOG(type, level, fmt, ...)                                                                       \
    do {                                                                                                     \
        PVLOG_WITH_TYPE(QJSuggestedActionLog(), (type), fmt __VA_OPT__(, ) __VA_ARGS__);                     \
        if (QJCommonLogIsEnabled(kQJCommonLogCategoryGeneric, (level)))                                      \
            QJCommonLogWrite("Generic", 1, 1, (level), __PRETTY_FUNCTION__,                                  \
                             fmt "\n" __VA_OPT__(, ) __VA_ARGS__);                                           \
    } while (0)
#define SAM_DEFAULT(fmt, ...) SAM_LOG(kPVLogTypeDefault, 2, fmt __VA_OPT__(, ) __VA_ARGS__)
#define SAM_FAULT(fmt, ...) SAM_LOG(kPVLogTypeFault, 0, fmt __VA_OPT__(, ) __VA_ARGS__)
#define SAM_ERROR(fmt, ...) SAM_LOG(kPVLogTypeError, 0, fmt __VA_OPT__(, ) __VA_ARGS__)
