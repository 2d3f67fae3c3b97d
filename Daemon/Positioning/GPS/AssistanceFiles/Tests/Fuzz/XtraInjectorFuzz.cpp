// Downloaded predicted-orbit files through the XTRA injector's checks.
#include "Daemon/Positioning/GPS/AssistanceFiles/Tests/AssistanceFileRules.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* broken = assistancerules::checkXtra(data, size))
        pvfuzz::broken(broken);
    return 0;
}
