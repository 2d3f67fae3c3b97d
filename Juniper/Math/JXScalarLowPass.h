#pragma once
// JXScalarLowPass: a scalar first-order low pass that starts as a running mean. The first three inputs
// are averaged (so a cold start is not dragged towards 0); from the fourth on, value -= factor *
// (value - input). Plain value of its owner's thread.
#include <cstdint>

struct JXScalarLowPass {
    int32_t count = 0;
    float factor = 0;
    float value = 0;

    float update(float input) {
        ++count;
        if (count <= 3)
            value = (value * float(count - 1) + input) / float(count);
        else
            value -= factor * (value - input);
        return value;
    }
};
