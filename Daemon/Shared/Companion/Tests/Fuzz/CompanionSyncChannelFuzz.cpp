// Fuzz target: a message of a companion sync session (a property list) as the channel checks it.
#include "Daemon/Shared/Companion/QJCompanionSyncChannel.h"
#include "Platform/Core/PVPropertyList.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QJCompanionSyncChannel::Message out;
    if (QJCompanionSyncChannel::decode(PVCast<PVDictionary>(PVPropertyListCreateWithData(data, size)), out,
                                       nullptr) &&
        out.records.size() > QJCompanionSyncChannel::kMaxRecordsPerMessage)
        __builtin_trap();
    return 0;
}
