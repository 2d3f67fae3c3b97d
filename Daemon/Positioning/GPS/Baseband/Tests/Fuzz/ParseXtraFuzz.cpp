// Downloaded predicted-orbit files through the almanac parser.
#include "Daemon/Positioning/GPS/Baseband/Tests/XtraFileRules.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* broken = xtrarules::check(data, size))
        pvfuzz::broken(broken);
    return 0;
}
