// Fuzz target of the companion's session-update reader: any bytes from the paired watch. Only a 20-byte
// update is read, and then every field comes from its own bytes.
#include "Daemon/Shared/MotionState/QJMotionStateObserver.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int32_t kind = -1;
    QJWorkoutUpdate update;
    const bool read = QJDecodeCompanionSessionUpdate(data, size, kind, update);
    if (read != (size == 20))
        pvfuzz::broken("an update of another length was read");
    if (read && (std::memcmp(&kind, data, 4) != 0 || std::memcmp(&update.startTime, data + 4, 8) != 0 ||
                 std::memcmp(&update.userType, data + 12, 4) != 0 ||
                 std::memcmp(&update.predictedType, data + 16, 4) != 0))
        pvfuzz::broken("a field did not come from its bytes");
    return 0;
}
