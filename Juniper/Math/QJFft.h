#pragma once
// QJFft: a fixed 256-point forward complex FFT (mixed-radix, recursive, radix-2 and radix-4 butterflies)
// whose leaf stage reads real sensor samples straight from a JXQueue<float>, giving a magnitude spectrum.
// Used by the accelerometer and activity processors on their silos; the state is a plain value built
// once, and a transform allocates nothing.
#include "Juniper/Math/JXQueue.h"

#include <cstddef>
#include <cstdint>

struct kiss_fft_cpx {
    float r;
    float i;
};

// The transform's state, laid out as the KISS FFT state it is reduced from.
struct kiss_fft_state {
    int32_t nfft;
    int32_t inverse;
    int32_t factors[32]; // pairs (radix, remaining length), at most 16 stages
    kiss_fft_cpx* twiddles;
    kiss_fft_cpx twiddleTable[256];
};
using kiss_fft_cfg = kiss_fft_state*;

// The leaf stage's view of a sample queue: element i from the oldest, through the queue's checked access.
struct QJFftSource {
    const void* queue;
    float (*sample)(const void* queue, std::size_t i);
};

void kf_work(kiss_fft_cpx* out, const QJFftSource& queue, std::size_t start, std::size_t fstride,
             std::size_t in_stride, const int32_t* factors, const kiss_fft_state* cfg);

class QJFft {
public:
    static constexpr int32_t kOrder = 8;
    static constexpr std::size_t kLength = std::size_t(1) << kOrder; // 256
    static constexpr std::size_t kBins = kLength / 2;                // 128

    QJFft() { init(); }
    QJFft(const QJFft& other);
    QJFft& operator=(const QJFft& other);

    // Builds the 256-point forward state.
    void init();

    // out[0] = 0 and out[i] = sqrt((re_i^2 + im_i^2) / 256) for i = 1 .. 127, from the transform of the
    // queue's first 256 samples (oldest first). out must hold kBins floats. The queue should hold 256
    // samples; a shorter one gives a meaningless spectrum but never reads outside the queue.
    template <std::size_t kStorage>
    static void magnitudeSpectrum(const QJFft& state, float* out, const JXQueue<float, kStorage>& queue) {
        static_assert(kStorage >= kLength, "the spectrum reads 256 samples");
        magnitudeSpectrum(state, out,
                          QJFftSource{&queue, [](const void* q, std::size_t i) {
                                          return (*static_cast<const JXQueue<float, kStorage>*>(q))[i];
                                      }});
    }
    template <std::size_t kStorage>
    void magnitudeSpectrum(float* out, const JXQueue<float, kStorage>& queue) const {
        magnitudeSpectrum(*this, out, queue);
    }

    static void magnitudeSpectrum(const QJFft& state, float* out, const QJFftSource& source);

    int32_t order() const { return fOrder; }
    const kiss_fft_state& config() const { return fState; }

private:
    int32_t fOrder;
    kiss_fft_state fState;
};
