// The tier-2 confidence model's coefficients are read from a data file: any text either gives a model
// that answers 1 or 2 for any window, or is refused with a reason.
#include "Daemon/Motion/Workout/QJWorkoutTier2LogisticModel.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QJWorkoutTier2LogisticCoefficients c;
    std::string error;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!QJWorkoutTier2LogisticCoefficients::parse(text, c, error)) {
        if (error.empty())
            pvfuzz::broken("a refused text gives no reason");
        return 0;
    }
    const QJWorkoutTier2LogisticModel model(c);
    const float window[7] = {1, 0.5f, 2, 1, 0.25f, 1, 3};
    const int32_t answer = model.classify(window);
    if (answer != 1 && answer != 2)
        pvfuzz::broken("a confidence other than 1 or 2");
    return 0;
}
