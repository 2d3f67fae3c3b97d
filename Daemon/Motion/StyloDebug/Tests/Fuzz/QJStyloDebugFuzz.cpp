// Fuzz target of the stylus debug report decoder: any vendor data either decodes to one of the three
// notifications or is refused.
#include "Daemon/Motion/StyloDebug/QJStyloDebug.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QJStyloDebug::Data out;
    const int type = QJStyloDebug::decode(data, size, out);
    if (type < -1 || type > 2 || (type >= 0 && out.type != type))
        pvfuzz::broken("a decoded report names no notification");
    return 0;
}
