#include "Daemon/Motion/SensorCalibration/QJMagnetometerCoexistenceLocal.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Device/PVDevice.h"

bool QJMagnetometerCoexistenceLocal::deviceStillHasOriginalCamera() {
    auto answer = PVCast<PVBoolean>(PVDevice::copyAnswer("CameraModuleIsOriginal"));
    return !answer || answer->value();
}

std::optional<uint64_t> QJMagnetometerCoexistenceLocal::cameraVcmId() {
    auto answer = PVCast<PVNumber>(PVDevice::copyAnswer("CameraVcmActuatorId"));
    uint64_t id = 0;
    if (!answer || !answer->getUInt64(id))
        return std::nullopt;
    return id;
}

std::optional<std::vector<uint8_t>> QJMagnetometerCoexistenceLocal::sanitizedCompassCalibrationData() {
    auto answer = PVCast<PVData>(PVDevice::copyAnswer("CompassCalibrationData"));
    if (!answer)
        return std::nullopt;
    return std::vector<uint8_t>(answer->bytes(), answer->bytes() + answer->length());
}
