// The routine script is a file below the root: outside input.
#include "Platform/Routine/YKRoutineManager.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)YKRoutineParseScript(data, size);
    return 0;
}
