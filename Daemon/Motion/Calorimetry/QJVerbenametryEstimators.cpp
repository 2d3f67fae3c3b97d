#include "Daemon/Motion/Calorimetry/QJVerbenametryEstimators.h"

std::unique_ptr<QJVerbenametryEstimators>
QJVerbenametryEstimators::create(const std::shared_ptr<QJIntersiloUniverse>&, std::shared_ptr<QJVO2MaxInputCache>,
                                 bool) {
    return std::make_unique<QJVerbenametryEstimators>();
}
