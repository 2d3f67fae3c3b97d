// Location-server answers of any shape: both response classes must parse or refuse, never crash.
#include "External/PXR/PXRMessages.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PXRLocationResponse location;
    if (location.decode(data, size)) {
        bool complete = true;
        for (const auto& ap : location.wirelessVUv)
            complete = complete && ap.macID.has_value();
        if (complete)
            (void)location.encoded();
    }
    PXRNearbyResponse nearby;
    (void)nearby.decode(data, size);
    return 0;
}
