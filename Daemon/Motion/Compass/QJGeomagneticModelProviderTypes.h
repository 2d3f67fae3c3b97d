#pragma once
// What the geomagnetic model provider's protocol carries: a block run with the provider on its silo, and
// the block that receives the current field record.
#include "Daemon/Motion/SensorCalibration/QJCalibrationNotifiers_Type.h"

#include <functional>

class QJGeomagneticModelProvider;
using QJGeomagneticModelProviderBlock = std::function<void(QJGeomagneticModelProvider&)>;
using QJGeomagneticModelDataBlock =
    std::function<void(const QJGeomagneticModelProvider_Type::NotificationData&)>;
