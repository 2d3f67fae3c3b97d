#pragma once
// QJSwimFusionInput: one fused sample of the swim notifier's attitude filter, filled on each gyroscope
// sample (100 Hz) and handed to the swim algorithm controller. A plain record copied by value.
#include <array>

struct QJSwimFusionInput {
    std::array<float, 3> rotationRate{};       // rad/s, from the swim fusion filter
    std::array<float, 3> userAcceleration{};   // g: the latest accelerometer sample minus gravity
    std::array<float, 3> gravity{};            // g: gravity direction from the attitude
    std::array<float, 4> attitude{0, 0, 0, 1}; // quaternion x, y, z, w
    double timestamp = 0;                      // motion clock, s
    double wallTime = 0;                       // absolute time when the sample was fused, s
};
