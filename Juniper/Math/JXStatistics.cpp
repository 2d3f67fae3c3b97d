/*
 * Three independent numeric helpers: a median by partial sorting, a direct autocorrelation that
 * takes time quadratic in n, and a vector smoother whose state persists between updates.
 */
#include "Juniper/Math/JXStatistics.h"

#include "Platform/Log/PVAssert.h"

#include <algorithm>
#include <cstdint>

float getMedianInPlace(float* first, float* last) {
    std::ptrdiff_t size = last - first;
    PV_ASSERT(size > 0);
    std::size_t half = std::size_t(size) / 2;
    std::nth_element(first, first + half, last);
    float x = first[half];
    if (size % 2 != 0)
        return x;
    // Everything before half is now at most x, so its largest element is the other middle value:
    // {4, 1, 3, 2} gives x = 3, m = 2 and 2.5.
    float m = *std::max_element(first, first + half);
    return m + (x - m) * 0.5f;
}

void QJCommonAutocorrelation(const float* in, float* out, std::size_t n, bool normalise) {
    for (std::size_t k = 0; k < n; ++k) {
        float sum = 0.0f;
        for (std::size_t p = 0; p + k < n; ++p)
            sum += in[p] * in[p + k];
        out[k] = sum;
    }
    if (normalise && n > 0) {
        float zero = out[0];
        for (std::size_t k = 0; k < n; ++k)
            out[k] /= zero;
    }
}

void JXVector3LowPass::update(const JXVector<float, 3>& v) {
    const float* in = v.data();
    int32_t c = fCount;
    // Stops at the largest count rather than overflow on a stream that runs for months.
    if (fCount < INT32_MAX)
        ++fCount;
    // c counts the earlier samples, so 3, 6, 9 give 3, 4.5, 6, and the first sample replaces the
    // state.
    if (c < 3) {
        float n = float(c);
        fX = (fX * n + in[0]) / (n + 1.0f);
        fY = (fY * n + in[1]) / (n + 1.0f);
        fZ = (fZ * n + in[2]) / (n + 1.0f);
        return;
    }
    fX -= fFactor * (fX - in[0]);
    fY -= fFactor * (fY - in[1]);
    fZ -= fFactor * (fZ - in[2]);
}
