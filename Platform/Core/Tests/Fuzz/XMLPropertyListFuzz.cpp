// libFuzzer program: the XML property-list reader (libxml2 underneath), and writing back what it read.
#include "Platform/Core/PVPropertyListCodecs.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVError error;
    PVTypeRef value = pvcore::readXMLPropertyList(data, size, PVPropertyListLimits{}, &error);
    if (!value) {
        if (error.description.empty())
            pvfuzz::broken("a refused XML property list says why");
        return 0;
    }
    pvfuzz::checkWritesBack(value);
    return 0;
}
