#pragma once
// Free helpers of the motion library: in-place median, autocorrelation, and JXVector3LowPass, a 3-vector
// smoother that starts as a running mean and then turns into an exponential low-pass. Plain functions and
// values, any thread.
#include "Juniper/Math/JXVector.h"

#include <cstddef>
#include <cstdint>

// Median of [first, last), reordering the range. An empty range is a broken invariant of the caller and
// ends the process.
float getMedianInPlace(float* first, float* last);

// out[k] = sum over p of in[p] * in[p + k] for k = 0 .. n - 1; with normalise every lag is divided by the
// lag-0 value.
void QJCommonAutocorrelation(const float* in, float* out, std::size_t n, bool normalise);

class JXVector3LowPass {
public:
    explicit JXVector3LowPass(float factor = 0.0f) : fFactor(factor) {}

    // The first three samples are averaged; later ones move the state by factor towards the sample.
    void update(const JXVector<float, 3>& v);
    void reset() {
        fCount = 0;
        fX = fY = fZ = 0.0f;
    }

    JXVector<float, 3> value() const { return JXVector<float, 3>(fX, fY, fZ); }
    int32_t count() const { return fCount; }
    float factor() const { return fFactor; }
    void setFactor(float factor) { fFactor = factor; }

private:
    int32_t fCount = 0;
    float fFactor;
    float fX = 0.0f;
    float fY = 0.0f;
    float fZ = 0.0f;
};
