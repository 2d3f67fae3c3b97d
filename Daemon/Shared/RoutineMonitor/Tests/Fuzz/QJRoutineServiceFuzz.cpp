// The routine service's inbound arguments come from another process: the query location, decoded from
// any property list.
#include "Daemon/Shared/RoutineMonitor/QJRoutineEndpoint.h"
#include "Platform/Core/PVPropertyList.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)QJRoutineDecodeQueryLocation(PVPropertyListCreateWithData(data, size));
    return 0;
}
