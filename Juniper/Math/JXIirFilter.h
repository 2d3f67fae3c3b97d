#pragma once
// JXIirFilter: a direct-form IIR filter of order up to 4 over float samples, with a coefficient set owned
// elsewhere (usually a static table). Plain value, one owner; histories are inline.
#include "Juniper/Math/JXQueue.h"

#include <cstdint>

struct JXIirFilterParams {
    float b[5]; // numerator b[0 .. filterOrder]
    float a[5]; // denominator a[0 .. filterOrder]
    uint8_t filterOrder;
};

class JXIirFilter {
public:
    static constexpr int kMaxFilterOrder = 4;

    // A missing coefficient set or an order above kMaxFilterOrder logs a fault; such a filter passes its
    // input through unchanged instead of reading the coefficients.
    explicit JXIirFilter(const JXIirFilterParams* params);

    // One sample in, one out. Until the output history holds filterOrder samples the input is passed
    // through, which starts the filter on the signal's own level.
    float filter(float x);
    void reset();

    float lastOutput() const { return fLastOutput; }

private:
    const JXIirFilterParams* fIirFilterParams;
    float fLastOutput = 0.0f;
    JXQueue<float, kMaxFilterOrder + 1> fInput;
    JXQueue<float, kMaxFilterOrder> fOutput;
    bool fUsable;
};
