// The swim style classifier's tables are read from a data file: any text either gives a model whose
// ranges hold their own bounds and whose tiers name a style, or is refused with a reason.
#include "Daemon/Motion/Swimming/QJSwimClassifier.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QJSwimClassifierModel model;
    std::string error;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!QJSwimClassifierModel::parse(text, model, error)) {
        if (error.empty())
            pvfuzz::broken("a refused text gives no reason");
        return 0;
    }
    QJSwimClassifier::Features low = model.minimum, high = model.maximum;
    if (!QJSwimClassifier::featuresInRange(low, model) || !QJSwimClassifier::featuresInRange(high, model))
        pvfuzz::broken("a range that does not hold its bounds");
    QJSwimClassifier classifier(model);
    float f[QJSwimClassifier::kFeatureCount];
    std::copy(high.begin(), high.end(), f);
    const QJSwimStyleType style = classifier.runTieredClassifiers(f);
    if (style != kQJSwimStyleFreestyle && style != kQJSwimStyleBackstroke &&
        style != kQJSwimStyleBreaststroke && style != kQJSwimStyleButterfly)
        pvfuzz::broken("the tiers name no stroke style");
    return 0;
}
