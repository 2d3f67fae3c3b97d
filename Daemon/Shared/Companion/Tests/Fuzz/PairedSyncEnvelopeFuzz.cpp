// Fuzz target: a received sync envelope (a property list) opened under a fixed pairing key.
#include "Daemon/Shared/Companion/QJPairedSyncTransport.h"
#include "Platform/Core/PVPropertyList.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const PVDataRef key =
        PVData::create(std::vector<uint8_t>(QJPairedSyncTransport::kKeyLength, 0x5a));
    auto envelope = PVCast<PVDictionary>(PVPropertyListCreateWithData(data, size));
    QJPairedSyncTransport::Opened opened;
    QJPairedSyncTransport::unseal(envelope, key, opened, nullptr);
    return 0;
}
