// The tier-2 tree tables are read from a data file: any text either parses into tables whose every
// reachable node is a leaf or a split on one of the 81 inputs, or is refused with a reason.
#include "Daemon/Motion/Workout/Tier2/QJWorkoutClassifier.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto trees = std::make_unique<QJWorkoutTier2Trees>();
    std::string error;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!QJWorkoutTier2Trees::parse(text, *trees, error)) {
        if (error.empty())
            pvfuzz::broken("a refused table gives no reason");
        return 0;
    }
    const QJWorkoutClassifierGBT gbt(*trees);
    float inputs[QJWorkoutTier2Trees::kInputs] = {};
    float p[QJWorkoutTier2Trees::kClasses];
    const int32_t c = gbt.predictClass(inputs, p);
    if (c < 0 || c >= int32_t(QJWorkoutTier2Trees::kClasses))
        pvfuzz::broken("class out of range");
    return 0;
}
