// The tier-2 ensemble's input slots are read from a data file: any text either gives 81 slots inside the
// 97-slot feature record, or is refused with a reason.
#include "Daemon/Motion/Workout/Tier2/QJWorkoutClassifier.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QJWorkoutTier2InputSlots slots;
    std::string error;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!QJWorkoutTier2InputSlots::parse(text, slots, error)) {
        if (error.empty())
            pvfuzz::broken("a refused text gives no reason");
        return 0;
    }
    float record[QJWorkoutTier2InputSlots::kRecordSlots];
    for (int32_t i = 0; i < QJWorkoutTier2InputSlots::kRecordSlots; ++i)
        record[i] = float(i);
    float inputs[QJWorkoutTier2Trees::kInputs];
    QJWorkoutClassifierGBT::gatherInputs(record, inputs, slots);
    for (std::size_t i = 0; i < QJWorkoutTier2Trees::kInputs; ++i)
        if (inputs[i] != float(slots.slots[i]))
            pvfuzz::broken("an input that is not its slot's value");
    return 0;
}
