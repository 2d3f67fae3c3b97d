// The interference helper fed arbitrary uplink reports, session and emergency states, Bluetooth
// notifications and direct channel-rule calls, as the telephony service and its owner hand them on.
#include "Daemon/Positioning/GPS/Baseband/Tests/ImdHelperRules.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* broken = imdrules::check(data, size))
        pvfuzz::broken(broken);
    return 0;
}
