#pragma once
// The tile code's log lines: unified log "com.veltrix.vantaged.Tiles"/"Generic", mirrored to the legacy
// log's "Generic" category as every diagnostic line of the daemon is. Traces are debug lines; failures
// of the readers are faults (they point at a broken file), failures of the file operations errors.
#include "Daemon/Core/Utilities/QJCommonLog.h"

PVLogRef QJTileLogHandle();

#define TILE_LOG(type, legacyLevel, format, ...)                                                             \
    QJ_COMMON_LOG(QJTileLogHandle(), (type), (legacyLevel), format __VA_OPT__(, ) __VA_ARGS__)
#define TILE_DEBUG(format, ...) TILE_LOG(kPVLogTypeDebug, 4, format __VA_OPT__(, ) __VA_ARGS__)
#define TILE_INFO(format, ...) TILE_LOG(kPVLogTypeInfo, 3, format __VA_OPT__(, ) __VA_ARGS__)
#define TILE_DEFAULT(format, ...) TILE_LOG(kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define TILE_ERROR(format, ...) TILE_LOG(kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define TILE_FAULT(format, ...) TILE_LOG(kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
