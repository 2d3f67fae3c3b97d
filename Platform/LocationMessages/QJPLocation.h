#pragma once
// The platform's location message library, as far as the daemon fills it: the location message
// (QJPLocation) and its motion-activity message (QJPMotionActivity). Each property is optional: an unset
// one is not part of the message. Plain values.
#include <cstdint>
#include <optional>

struct QJPMotionActivity {
    int32_t type = 0;
    int32_t confidence = 0;
    double startTime = 0;
    bool mounted = false;
    bool operator==(const QJPMotionActivity&) const = default;
};

struct QJPLocation {
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<float> horizontalAccuracy;
    std::optional<double> timestamp;
    std::optional<int32_t> provider;
    std::optional<float> speed;
    std::optional<float> speedAccuracy;
    std::optional<float> course;
    std::optional<float> courseAccuracy;
    std::optional<float> altitude;
    std::optional<float> verticalAccuracy;
    std::optional<QJPMotionActivity> rawMotionActivity;
    std::optional<QJPMotionActivity> motionActivity;
    std::optional<QJPMotionActivity> dominantMotionActivity;
    std::optional<bool> motionVehicleConnected;
    std::optional<bool> motionVehicleConnectedStateChanged;
};
