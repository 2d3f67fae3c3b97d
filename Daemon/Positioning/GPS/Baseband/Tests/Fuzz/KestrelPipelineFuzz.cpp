// The QMI GPS controller's fix pipeline fed arbitrary position, satellite and companion records, as the
// position-service manager hands on the baseband's data.
#include "Daemon/Positioning/GPS/Baseband/Tests/KestrelPipelineRules.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* broken = kestrelrules::check(data, size))
        pvfuzz::broken(broken);
    return 0;
}
