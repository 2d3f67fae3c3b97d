// The outside input of the baseband GPS components: the geoid grid and signal-quality table files, the
// reference-location coordinate texts of the settings, the baseband's satellite reports and the headers of
// downloaded predicted-orbit files.
#include "Daemon/Positioning/GPS/Baseband/Tests/BasebandInputRules.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* broken = basebandrules::check(data, size))
        pvfuzz::broken(broken);
    return 0;
}
