// Downloaded integrity files through the RTI injector's decoder, with a key made at start.
#include "Daemon/Positioning/GPS/AssistanceFiles/Tests/AssistanceFileRules.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const assistancerules::TestKeys keys;
    if (const char* broken = assistancerules::checkRti(data, size, keys))
        pvfuzz::broken(broken);
    return 0;
}
