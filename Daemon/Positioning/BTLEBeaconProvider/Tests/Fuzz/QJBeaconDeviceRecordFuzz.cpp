// Fuzz target of the beacon provider's device records: the input is a property list (binary or XML)
// standing for a scanner report. It becomes a device twice, through the bridge's record and taken as a
// record itself; whatever it holds, nothing crashes and a device's region defines a UUID, a UUID and a
// major, or all three parts (or nothing), and from the bridge its UUID text parses.
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderConcrete.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJYBBridge.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cstddef>
#include <cstdint>

namespace {

void check(const std::optional<QJBTLEBeaconProvider_Type::ProximityDevice>& device, bool fromBridge) {
    if (!device)
        return;
    const int32_t mask = device->region.definitionMask;
    if (mask != 0 && mask != 1 && mask != 3 && mask != 7)
        pvfuzz::broken("a device's region defines a part without its parent");
    if (fromBridge && (mask & 1) && !PVProximityUUIDFromText(device->region.proximityUUID))
        pvfuzz::broken("a device from the bridge has a UUID text that does not parse");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVError error;
    auto report = PVCast<PVDictionary>(PVPropertyListCreateWithData(data, size, nullptr, &error));
    check(QJBTLEBeaconProviderConcrete::deviceFromRecord(QJYBBridge::recordFromReport(report, 700000000.0)),
          true);
    check(QJBTLEBeaconProviderConcrete::deviceFromRecord(report), false);
    return 0;
}
