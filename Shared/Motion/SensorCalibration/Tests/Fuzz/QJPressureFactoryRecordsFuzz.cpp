// The barometer's factory records as the registry could hold them: the compensation table through its
// fit, the SPPO temperature and the acceleration sensitivity.
#include "Shared/Motion/SensorCalibration/QJNonlinearPrtt.h"
#include "Shared/Motion/SensorCalibration/QJPressureFactoryData.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QJNonlinearPrtt::Syscfg table;
    std::memcpy(table.bytes, data, size < sizeof table.bytes ? size : sizeof table.bytes);
    (void)QJNonlinearPrtt::computeBiasFit(table, 38.0f);
    float temperature = 0;
    (void)QJPressureFactoryData::parseOffsetRecord(data, size, temperature);
    QJPressureInertialCompensation::HWRegType sensitivity;
    std::memcpy(sensitivity.values, data, size < sizeof sensitivity ? size : sizeof sensitivity);
    (void)QJPressureInertialCompensation::inertialFit(sensitivity);
    return 0;
}
