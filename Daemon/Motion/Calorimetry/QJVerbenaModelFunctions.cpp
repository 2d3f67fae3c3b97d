/*
 * Two stateless formulas for METs: a straight line that falls as fhr rises, and a sum of three
 * cycling resistance terms.
 */
#include "Daemon/Motion/Calorimetry/QJVerbenaCycleModel.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaHeartRateModel.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

#include <algorithm>

namespace {

PVLogRef calorimetryLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Calorimetry");
    return log;
}

} // namespace

float QJVerbenaHeartRateModel::computeNormMETS(float fhr, float userAge) {
    const bool adult = userAge > 18;
    const float slope = adult ? 0.7123f : 0.71301234f;
    const float intercept = adult ? 0.8856f : 0.88648564f;
    // An fhr of 0 or less yields the bare intercept, and the floor at 0 stops a large fhr from
    // going negative. An adult at 0.5 gets 0.8856 - 0.3562 = 0.529.
    const float mets = std::max(fhr > 0 ? intercept - slope * fhr : intercept, 0.0f);
    QJ_COMMON_LOG(calorimetryLog(), kPVLogTypeDebug, 2,
                  "HR,fhr,%{private}0.2f,userAge,%{private}0.2f,normalizedMets,%{private}0.2f", double(fhr),
                  double(userAge), double(mets));
    return mets;
}

float QJVerbenaCycleModel::computeWRMETS(const float speed, const float verticalSpeed, const float weight) {
    // Weight divides the wind term below, so a missing weight ends here with 0.
    if (weight <= 0)
        return 0;
    const float rolling = 0.194f * speed;
    const float gravity = 7.884f * verticalSpeed;
    const float wind = 0.168f * speed * speed * speed / weight;
    QJ_COMMON_LOG(calorimetryLog(), kPVLogTypeDebug, 2, "Cycle, RollingResistance,%f,gravity,%f,wind,%f",
                  double(rolling), double(gravity), double(wind));
    // At speed 5 on the flat with weight 70, (0.97 + 0 + 0.3) * 4.285 gives about 5.44.
    return (rolling + gravity + wind) * 4.285f;
}
