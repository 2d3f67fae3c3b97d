#pragma once
// The accelerometer's sample as the sensor service hands it on: when (seconds of the monotonic clock)
// and the acceleration in units of g. Only the sample type lives here until the sensor service exists.
#include <cstdint>

class QJAccelerometer {
public:
    struct Sample {
        double timestamp = 0;
        float x = 0;
        float y = 0;
        float z = 0;
        uint32_t reserved = 0;
    };
};
