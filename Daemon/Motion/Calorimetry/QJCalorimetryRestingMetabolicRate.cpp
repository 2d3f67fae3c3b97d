#include "Daemon/Motion/Calorimetry/QJCalorimetryRestingMetabolicRate.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"

namespace {

struct Coefficients {
    float constant, perKg, perCm, perYear, belowEighteen;
};

// Indexed by gender: 0 male, 1 female.
constexpr Coefficients kCoefficients[2] = {
    {46.681f, 11.699f, 5.525f, -5.839f, 0.001f},
    {143.0f, 9.624f, 4.674f, -4.665f, 0.001f},
};

} // namespace

float QJCalorimetryRestingMetabolicRate(const QJBodyMetrics& m, uint32_t activity) {
    // The callers keep the gender in range; anything else counts as the second row rather than reading
    // past the table.
    const Coefficients& r = kCoefficients[m.gender == 0 ? 0 : 1];
    const float h = m.heightM, w = m.weightKg, a = m.age;
    float rate = (r.constant + r.perCm * h * 100.0f + r.perKg * w + r.perYear * a) / (w * 24.0f);
    if (a < 18.0f)
        rate = rate + r.belowEighteen;
    float cap = 2.1f, floor = 1.3f;
    if (m.condition != 0 && QJPlatformInfo::isWatch())
        cap = 1.0f, floor = 1.0f;
    rate = rate < cap ? rate : cap;
    if (activity >= 3)
        rate = rate > floor ? rate : floor;
    return rate;
}
