// Fuzz target: a change from the paired device (its serialized bytes) and session metadata (a property
// list) as the tile sync decodes and checks them.
#include "Daemon/Positioning/Tiles/Wifi/QJTileSyncYwChange.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVPropertyList.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QJTileSyncYwSerializer serializer;
    auto change = std::static_pointer_cast<QJTileSyncYwChange>(
        serializer.changeFromData(PVData::create(data, size), YWChange::kYWChangeTypeAdd));
    if (change->properties() && !QJTileSyncYwSerializer::checkedProperties(change->properties(), nullptr))
        __builtin_trap(); // what the decoder passes must pass the checks again
    QJTileSyncYwSerializer::checkSessionMetadata(
        PVCast<PVDictionary>(PVPropertyListCreateWithData(data, size)), nullptr);
    return 0;
}
