// The network-configuration reader and the APN selection on arbitrary property lists.
#include "Daemon/Positioning/GPS/Utilities/QJGpsApnUtilities.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/Net/PVNetworkConfiguration.h"

// Whatever the bytes are, two rules must hold: services come only with status kOk, and a kept
// entry has the Internet bit and a technology mask that is 0 or has bit 0 set. So 0, 1 and 3 pass,
// and 2 is reported.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto snapshot = PVNetworkConfiguration::parse(data, size);
    if (snapshot.status != PVNetworkConfiguration::Status::kOk && !snapshot.services.empty())
        pvfuzz::broken("services without a readable set");
    for (const auto& apn : QJGpsUtilities::allowedWcdmaInternetApns(snapshot)) {
        if (!(apn.typeMask & 1u))
            pvfuzz::broken("an APN without internet access was kept");
        if (apn.techTypeMask != 0 && !(apn.techTypeMask & 1u))
            pvfuzz::broken("an APN without UMTS was kept");
    }
    return 0;
}
