// The GNSS daemon client's reading of one message dictionary: the first byte picks the key, the rest is
// its byte data.
#include "Daemon/Positioning/GPS/satd/Tests/SatdInputRules.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* broken = satdrules::checkMessage(data, size))
        pvfuzz::broken(broken);
    return 0;
}
