// The hands-free list is a downloaded file and device names come from any nearby device: the input is a
// property list to load, and the rest of the bytes a device name to judge.
#include "Daemon/Shared/VehicleConnection/QJBTHandsfreeWhitelist.h"
#include "Platform/Core/PVPropertyList.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte splits the input: list bytes, then the name.
    if (size == 0)
        return 0;
    const size_t split = size_t(data[0]) * (size - 1) / 255;
    const uint8_t* list = data + 1;
    QJBTHandsfreeWhitelist whitelist;
    whitelist.load(PVCast<PVDictionary>(PVPropertyListCreateWithData(list, split)));
    QJBTDeviceEntry entry;
    entry.device.name.assign(reinterpret_cast<const char*>(list + split), size - 1 - split);
    for (uint32_t type : {16u, 17u, 22u}) {
        entry.device.deviceType = type;
        entry.device.address = "00:1a:2b:01:02:03";
        whitelist.isHandsfree(entry);
        entry.device.address = "0c:4f:7a:01:02:03";
        whitelist.isHandsfree(entry);
    }
    return 0;
}
