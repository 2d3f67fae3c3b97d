/*
 * Keeps a global list of the live spectrum consumers and maps frequencies to bin indices.
 * Constructing an object puts it at the head, so walks from head() meet the newest first, and
 * destroying it unlinks it.
 */
#include "Juniper/Spectra/JXFFTProcessor.h"

#include "Juniper/Math/JXAssert.h"

#include <cmath>

namespace {
JXFFTProcessor* gHead = nullptr;
}

JXFFTProcessor::JXFFTProcessor() : fNext(gHead) {
    gHead = this;
}

JXFFTProcessor::~JXFFTProcessor() {
    for (JXFFTProcessor** link = &gHead; *link; link = &(*link)->fNext)
        if (*link == this) {
            *link = fNext;
            break;
        }
}

bool JXFFTProcessor::usesSampleFrequency(int32_t) const {
    return false;
}

void JXFFTProcessor::processFrequencyFeatures(const JXRunningBuffer3d&, const float*, const float*,
                                              const float*, const float*) {}

bool JXFFTProcessor::requiresHammingWindow(int32_t) const {
    return false;
}

JXFFTProcessor* JXFFTProcessor::head() {
    return gHead;
}

// Adds one and truncates: 2.3 gives 3, and 3.0 gives 4. The range checks come first because
// converting a float outside int32_t's range is undefined.
int32_t JXFFTProcessor::idxCeil(float x) {
    if (!(x >= 0.f))
        JXAssertFailed("Juniper/JXFFTProcessor", 55, "arg >= 0.f", "arg,%f.", double(x));
    if (std::isnan(x))
        return 0;
    float y = x + 1.0f;
    if (y >= 2147483647.0f)
        return INT32_MAX;
    if (y <= -2147483648.0f)
        return INT32_MIN;
    return int32_t(y);
}

// Here size counts bins: 100 and 128 give 25 / 64 = 0.390625 Hz, the bin spacing of a 256-point
// transform at 100 Hz.
float JXFFTProcessor::binResolution(int32_t rate, int32_t size) {
    return float(rate) * 0.25f / float(size / 2);
}

float JXFFTProcessor::freqToIdx(int32_t rate, int32_t size, float frequency) {
    float index = frequency / binResolution(rate, size);
    float last = float(size) - 1.0f;
    return index <= last ? index : last;
}
