#pragma once
// Payload keys of the motion framework that the daemon's motion-side answers carry. The framework's
// client library reads the same texts.
constexpr const char* kJXErrorMessage = "JXErrorMessage";
constexpr const char* kJXVehicleConnectionStartTime = "JXVehicleConnectionStartTime";
constexpr const char* kJXVehicleConnectionEndTime = "JXVehicleConnectionEndTime";
constexpr const char* kJXVehicleStateDeviceId = "JXVehicleStateDeviceId";
constexpr const char* kJXVehicularStateKey = "JXVehicularStateKey";
constexpr const char* kJXVehicularHintsKey = "JXVehicularHintsKey";
constexpr const char* kJXAvailable = "JXAvailable";
constexpr const char* kJXDeviceHasOriginalBackCamera = "JXDeviceHasOriginalBackCamera";
constexpr const char* kJXCameraVcmActuatorId = "JXCameraVcmActuatorId";
constexpr const char* kJXCompassCalibrationData = "JXCompassCalibrationData";

// Codes of the framework's error enumeration sent under kJXErrorMessage.
enum JXErrorCode : unsigned {
    JXErrorCalibrationValueMissing = 103,
    JXErrorNotEntitled = 106,
    JXErrorNotAvailable = 109,
};
