// Fuzz target: a received set of sync changes (a property list) decoded, and each record read.
#include "Daemon/Shared/Companion/QJPairedSyncService.h"
#include "External/SyncObjects/QJPairsyncAuthObject.h"
#include "Platform/Core/PVPropertyList.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto message = PVCast<PVDictionary>(PVPropertyListCreateWithData(data, size));
    QJPairedSyncService::Changes changes;
    if (QJPairedSyncService::decodeChanges(message, changes, nullptr))
        for (const auto& record : changes.records)
            QJPairsyncAuthObject::initWithData(record);
    return 0;
}
