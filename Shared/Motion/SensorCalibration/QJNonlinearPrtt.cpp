#include "Shared/Motion/SensorCalibration/QJNonlinearPrtt.h"

#include "Juniper/Math/JXStatistics.h"

#include <vector>

namespace {

uint16_t wordAt(const QJNonlinearPrtt::Syscfg& table, size_t index) {
    return uint16_t(table.bytes[2 * index] | table.bytes[2 * index + 1] << 8);
}

constexpr size_t kOffsetWord = 10;
constexpr size_t kPointCount = 100;
constexpr int16_t kNoValue = -32768;

} // namespace

QJPressureBias_Type::PressureBiasFit QJNonlinearPrtt::computeBiasFit(const Syscfg& table,
                                                                     float referenceTemperature) {
    // Single precision throughout, as the barometer's table is specified: each temperature is the previous
    // one plus the step, so the rounding of the sum is the table's own.
    const float base = float(wordAt(table, 1)) / 256.0f;
    const float step = float(wordAt(table, 3)) / 256.0f;
    float t = float(wordAt(table, 2)) / 256.0f;
    std::vector<float> temperatures;
    std::vector<float> pressures;
    for (size_t i = 0; i < kPointCount; ++i, t += step) {
        const int16_t offset = int16_t(wordAt(table, kOffsetWord + i));
        if (offset == kNoValue || t > kMaximumTemperature)
            continue;
        temperatures.push_back(t);
        pressures.push_back(base * 1000.0f + float(offset) / 64.0f);
    }
    std::vector<float> slopes;
    for (size_t i = 0; i < temperatures.size(); ++i)
        for (size_t j = i + 1; j < temperatures.size(); ++j)
            // A table with step 0 would pair equal temperatures and divide by zero.
            if (temperatures[j] != temperatures[i])
                slopes.push_back((pressures[j] - pressures[i]) / (temperatures[j] - temperatures[i]));
    QJPressureBias_Type::PressureBiasFit fit;
    fit.messageType = QJPressureBias_Type::kBiasFitMessageType;
    fit.fMedianTemperatureOffsetCoefficient =
        slopes.empty() ? 0.0f : getMedianInPlace(slopes.data(), slopes.data() + slopes.size());
    fit.fMedToc_FactoryTemp = fit.fMedianTemperatureOffsetCoefficient * referenceTemperature;
    fit.fMaxTemp = kMaximumTemperature;
    return fit;
}
