#pragma once
// What the magnetometer-coexistence logic knows of the back camera module the compass calibration was
// made with, read from the device registry: the calibration record ("compass-calibration" of the
// service "compass": version 5 or 6 at byte 0, the camera's 5- or 8-byte serial from byte 2, exactly 76
// bytes) and the camera now fitted ("BackCameraSerialNumber", "BackCameraModuleFocusActuatorID" of
// "VeltrixH4CamIn"). Static operations without state, any thread. The registry is outside input: every
// length and type is checked and a mismatch answers false or nothing with a log line.
#include "Platform/Core/PVType.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

class QJMagnetometerCoexistenceLocal {
public:
    static constexpr size_t kRecordLength = 76;

    // The property of the registry entry named so (or, failing that, the first of that class).
    static PVTypeRef copyRegistryProperty(std::string_view service, std::string_view key);
    static std::optional<std::vector<uint8_t>> copyCompassCalibrationData();
    static bool deviceStillHasOriginalCamera();
    // The focus actuator identifier; none when missing, not a 32-bit integer, or -1.
    static std::optional<int32_t> cameraVcmId();
    // The record with the camera's serial blanked (the form that may leave the daemon); other records as
    // they are; none when missing or shorter than 2 bytes.
    static std::optional<std::vector<uint8_t>> sanitizedCompassCalibrationData();

    // The rules above over given bytes (the registry reads are the platform's).
    static bool recordMatchesCamera(const std::vector<uint8_t>& record,
                                    const std::vector<uint8_t>* cameraSerial);
    static std::vector<uint8_t> sanitize(std::vector<uint8_t> record);
    // The serial's length for a record: 5 (version 5) or 8 (version 6) when 76 bytes long, else 0.
    static size_t serialLength(const std::vector<uint8_t>& record);
};
