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
    const double base = double(wordAt(table, 1)) / 256.0;
    const double first = double(wordAt(table, 2)) / 256.0;
    const double step = double(wordAt(table, 3)) / 256.0;
    std::vector<double> temperatures;
    std::vector<double> pressures;
    for (size_t i = 0; i < kPointCount; ++i) {
        const int16_t offset = int16_t(wordAt(table, kOffsetWord + i));
        const double t = first + double(i) * step;
        if (offset == kNoValue || t > double(kMaximumTemperature))
            continue;
        temperatures.push_back(t);
        pressures.push_back(base * 1000.0 + double(offset) / 64.0);
    }
    std::vector<float> slopes;
    for (size_t i = 0; i < temperatures.size(); ++i)
        for (size_t j = i + 1; j < temperatures.size(); ++j)
            // A table with step 0 would pair equal temperatures and divide by zero.
            if (temperatures[j] != temperatures[i])
                slopes.push_back(float((pressures[j] - pressures[i]) / (temperatures[j] - temperatures[i])));
    QJPressureBias_Type::PressureBiasFit fit;
    fit.messageType = QJPressureBias_Type::kBiasFitMessageType;
    fit.fMedianTemperatureOffsetCoefficient =
        slopes.empty() ? 0.0f : getMedianInPlace(slopes.data(), slopes.data() + slopes.size());
    fit.fMedToc_FactoryTemp = fit.fMedianTemperatureOffsetCoefficient * referenceTemperature;
    fit.fMaxTemp = kMaximumTemperature;
    return fit;
}
