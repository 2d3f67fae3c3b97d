// The routine fixture is a file below the root: outside input.
#include "Daemon/Core/StandIns/QJRoutineMonitor.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)QJRoutineParseFixture(data, size);
    return 0;
}
