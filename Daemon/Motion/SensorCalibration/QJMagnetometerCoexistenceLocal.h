#pragma once
// What the magnetometer-coexistence logic knows of the device's camera module and stored compass
// calibration, read from the device profile's answers until the sensor subsystem keeps them:
// "CameraModuleIsOriginal" (boolean; true when missing), "CameraVcmActuatorId" (number) and
// "CompassCalibrationData" (data). Any thread.
#include <cstdint>
#include <optional>
#include <vector>

class QJMagnetometerCoexistenceLocal {
public:
    static bool deviceStillHasOriginalCamera();
    static std::optional<uint64_t> cameraVcmId();
    // A copy of the stored calibration data, or nothing when there is none.
    static std::optional<std::vector<uint8_t>> sanitizedCompassCalibrationData();
};
