#pragma once
// JXFFTProcessor: the base of every consumer of accelerometer spectra. Each processor joins one
// process-wide singly linked list at construction (as its head) and leaves it, wherever it stands, when
// destroyed; the list owns nothing. An accelerometer processor walks the list when it computes its
// frequency features and hands the spectra to every processor (JXAccelerometerProcessor.h).
//
// The list has no lock: building, destroying and walking must not overlap (in the daemon they all happen
// on the owner's silo under its lock).
#include <cstddef>
#include <cstdint>

struct JXRunningBuffer3d;

class JXFFTProcessor {
public:
    static constexpr std::size_t kBins = 128;

    JXFFTProcessor();
    virtual ~JXFFTProcessor();
    JXFFTProcessor(const JXFFTProcessor&) = delete;
    JXFFTProcessor& operator=(const JXFFTProcessor&) = delete;

    // Whether the spectra of the window of this rate must be computed at all. Once they are, every
    // processor receives them, so each checks the window's sampleFreq itself.
    virtual bool usesSampleFrequency(int32_t sampleFreq) const;
    // X, Y, Z: 128-bin magnitude spectra of the window's axes; S their bin-by-bin sum. Valid during the
    // call only.
    virtual void processFrequencyFeatures(const JXRunningBuffer3d& window, const float* X, const float* Y,
                                          const float* Z, const float* S);
    virtual bool requiresHammingWindow(int32_t sampleFreq) const;

    static JXFFTProcessor* head();
    JXFFTProcessor* next() const { return fNext; }

    // x + 1 truncated (so a whole x gives x + 1); a negative x logs a fault and goes on. Saturates
    // instead of overflowing; NaN gives 0.
    static int32_t idxCeil(float x);
    // rate × 0.25 / (size ÷ 2), size ÷ 2 an integer division.
    static float binResolution(int32_t rate, int32_t size);
    // frequency / binResolution, never above size − 1 (also when the resolution is 0 or not a number).
    static float freqToIdx(int32_t rate, int32_t size, float frequency);

private:
    JXFFTProcessor* fNext;
};
