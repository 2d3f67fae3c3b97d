#pragma once
// The map-matching log handles: category "MapMatcher" for the matchers and geometries, "Gnss" for the
// assistance records, "Position" for the network-usage decision. Every line is mirrored to the legacy
// log (QJ_COMMON_LOG).
#include "Daemon/Core/Utilities/QJCommonLog.h"

PVLogRef qjMapMatcherLog();
PVLogRef qjMapMatchingGnssLog();
PVLogRef qjMapMatchingPositionLog();
// The old shared log that older tools still read.
PVLogRef qjMapMatchingLegacyLog();

#define QJMM_LOG(type, level, format, ...)                                                                   \
    QJ_COMMON_LOG(qjMapMatcherLog(), (type), (level), format __VA_OPT__(, ) __VA_ARGS__)
#define QJMM_DEBUG(format, ...) QJMM_LOG(kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJMM_INFO(format, ...) QJMM_LOG(kPVLogTypeInfo, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJMM_DEFAULT(format, ...) QJMM_LOG(kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJMM_FAULT(format, ...) QJMM_LOG(kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
