// The tier-2 logistic regression's weights are read from a data file: any text either gives weights with
// which the regression answers one of the six classes, or is refused with a reason.
#include "Daemon/Motion/Workout/Tier2/QJWorkoutClassifier.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QJWorkoutTier2RegressionWeights w;
    std::string error;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!QJWorkoutTier2RegressionWeights::parse(text, w, error)) {
        if (error.empty())
            pvfuzz::broken("a refused text gives no reason");
        return 0;
    }
    const float features[3] = {0.5f, -1, 2};
    const int32_t c = QJWorkoutClassifierLR::classifyValues(features, w);
    if (c < 0 || c >= int32_t(QJWorkoutTier2Trees::kClasses))
        pvfuzz::broken("class out of range");
    return 0;
}
