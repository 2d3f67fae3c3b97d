// Fuzz target: the motion calibration record the paired device sends (the keyed archive, its checks and
// the sanitizer) and the pedometer-table archive decoder; the first byte picks the reader.
#include "Daemon/Motion/MotionSync/QJMotionSyncStore.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const PVDataRef payload = PVData::create(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        std::string why;
        auto record = QJMotionSyncStore::unarchiveMotionCals(payload, &why);
        if (record)
            record = QJMotionSyncStore::validateReceivedMotionCals(*record, &why);
        if (record) {
            QJMotionSyncStore::sanitizeReceivedMotionCals(*record);
            (void)QJMotionSyncStore::motionCalsDescription(*record);
            auto pal = QJMotionSyncStore::getFloat(*record, QJMotionSyncKeys::kPal);
            if (pal && !std::isfinite(*pal))
                pvfuzz::broken("a checked record with a PAL that is not finite");
        }
    } else if (auto table = QJMotionSyncStore::securelyUnarchivePedometerData(payload)) {
        if (!QJMotionSyncStore::binsFromTable(table))
            pvfuzz::broken("a decoded pedometer table whose bins do not read back");
    }
    return 0;
}
