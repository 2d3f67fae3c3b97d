/*
 * Computes the magnitude spectrum of real samples with a recursive mixed-radix FFT. init must run
 * first: it fills the twiddle table and the factor list that kf_work follows. magnitudeSpectrum
 * then pulls samples through the source callback into a local buffer, transforms them there and
 * scales the bins, leaving the state unchanged.
 */
#include "Juniper/Math/QJFft.h"

#include "Platform/Log/PVLog.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace {

inline kiss_fft_cpx mul(kiss_fft_cpx a, kiss_fft_cpx b) {
    return {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r};
}
inline kiss_fft_cpx add(kiss_fft_cpx a, kiss_fft_cpx b) {
    return {a.r + b.r, a.i + b.i};
}
inline kiss_fft_cpx sub(kiss_fft_cpx a, kiss_fft_cpx b) {
    return {a.r - b.r, a.i - b.i};
}

// Joins two transforms of length m, lying one after the other in out, into one of length 2m in
// place. The stride picks this stage's twiddles from the table of the full length.
void bfly2(kiss_fft_cpx* out, std::size_t fstride, const kiss_fft_state* st, std::size_t m) {
    kiss_fft_cpx* out2 = out + m;
    const kiss_fft_cpx* tw = st->twiddles;
    for (std::size_t k = 0; k < m; ++k) {
        kiss_fft_cpx t = mul(out2[k], *tw);
        tw += fstride;
        out2[k] = sub(out[k], t);
        out[k] = add(out[k], t);
    }
}

void bfly4(kiss_fft_cpx* out, std::size_t fstride, const kiss_fft_state* st, std::size_t m) {
    const kiss_fft_cpx* tw1 = st->twiddles;
    const kiss_fft_cpx* tw2 = st->twiddles;
    const kiss_fft_cpx* tw3 = st->twiddles;
    const std::size_t m2 = 2 * m;
    const std::size_t m3 = 3 * m;
    for (std::size_t k = 0; k < m; ++k, ++out) {
        kiss_fft_cpx s0 = mul(out[m], *tw1);
        kiss_fft_cpx s1 = mul(out[m2], *tw2);
        kiss_fft_cpx s2 = mul(out[m3], *tw3);
        kiss_fft_cpx s5 = sub(*out, s1);
        *out = add(*out, s1);
        kiss_fft_cpx s3 = add(s0, s2);
        kiss_fft_cpx s4 = sub(s0, s2);
        // Needs the even sum in *out before s3 is added to it below, so this line must come first.
        out[m2] = sub(*out, s3);
        tw1 += fstride;
        tw2 += fstride * 2;
        tw3 += fstride * 3;
        *out = add(*out, s3);
        // The odd difference s4 is turned by a quarter: by -i in the forward direction and by +i
        // in the inverse.
        if (st->inverse) {
            out[m] = {s5.r - s4.i, s5.i + s4.r};
            out[m3] = {s5.r + s4.i, s5.i - s4.r};
        } else {
            out[m] = {s5.r + s4.i, s5.i - s4.r};
            out[m3] = {s5.r - s4.i, s5.i + s4.r};
        }
    }
}

// Radix 4 first, then 2, then odd numbers; past the square root of the length the rest is one stage.
void factorize(int32_t n, int32_t* factors) {
    // Writes pairs of radix and remaining length: 128 gives (4, 32), (4, 8), (4, 2), (2, 1). The
    // remaining length 1 is what ends the recursion in kf_work.
    int32_t p = 4;
    const int32_t floorSqrt = int32_t(std::floor(std::sqrt(double(n))));
    do {
        while (n % p != 0) {
            switch (p) {
            case 4:
                p = 2;
                break;
            case 2:
                p = 3;
                break;
            default:
                p += 2;
                break;
            }
            if (p > floorSqrt)
                p = n;
        }
        n /= p;
        *factors++ = p;
        *factors++ = n;
    } while (n > 1);
}

} // namespace

// Splits the input into p interleaved sequences, transforms each into its own block of m outputs,
// then joins the blocks in place. For length 16 with factors 4 and 4, the second block reads
// samples 1, 5, 9 and 13.
void kf_work(kiss_fft_cpx* out, const QJFftSource& queue, std::size_t start, std::size_t fstride,
             std::size_t in_stride, const int32_t* factors, const kiss_fft_state* cfg) {
    const std::size_t p = std::size_t(factors[0]);
    const std::size_t m = std::size_t(factors[1]);
    if (m == 1) {
        // Leaf: real parts from the queue; the imaginary parts stay as the caller cleared them.
        for (std::size_t j = 0; j < p; ++j)
            out[j].r = queue.sample(queue.queue, start + j * fstride * in_stride);
    } else {
        for (std::size_t j = 0; j < p; ++j) {
            kf_work(out + j * m, queue, start, fstride * p, in_stride, factors + 2, cfg);
            start += fstride * in_stride;
        }
    }
    switch (p) {
    case 2:
        bfly2(out, fstride, cfg, m);
        break;
    case 4:
        bfly4(out, fstride, cfg, m);
        break;
    default:
        // Only radices 2 and 4 can be joined. Any other is logged and leaves its blocks unjoined,
        // so the length must be a power of two.
        PVLOG_FAULT(JXMathLog(), "Error in FFT,p,%d", int(p));
        break;
    }
}

void QJFft::init() {
    fOrder = kOrder;
    std::memset(&fState, 0, sizeof fState);
    fState.nfft = int32_t(kLength);
    fState.inverse = 0;
    fState.twiddles = fState.twiddleTable;
    for (int32_t k = 0; k < fState.nfft; ++k) {
        // The angle in double, its sine and cosine in single precision.
        double phase = double(-k) * std::numbers::pi / 128.0;
        fState.twiddleTable[k] = {std::cos(float(phase)), std::sin(float(phase))};
    }
    factorize(fState.nfft, fState.factors);
}

// The state points into itself: a copy re-aims the twiddle pointer at its own table.
QJFft::QJFft(const QJFft& other) : fOrder(other.fOrder), fState(other.fState) {
    fState.twiddles = fState.twiddleTable;
}

QJFft& QJFft::operator=(const QJFft& other) {
    fOrder = other.fOrder;
    fState = other.fState;
    // Otherwise this object would keep reading the table inside other, which may be gone by then.
    fState.twiddles = fState.twiddleTable;
    return *this;
}

// out must hold kBins values. Bin 0, the constant part of the signal, is reported as 0 whatever
// the input.
void QJFft::magnitudeSpectrum(const QJFft& state, float* out, const QJFftSource& source) {
    kiss_fft_cpx buffer[kLength];
    // The leaves of kf_work write real parts only, so the imaginary parts must start at zero.
    std::memset(buffer, 0, sizeof buffer);
    kf_work(buffer, source, 0, 1, 1, state.fState.factors, &state.fState);
    out[0] = 0.0f;
    // Dividing the power by the length makes a unit sine that falls exactly on a bin come out as
    // sqrt(N) / 2, which is 8 for N = 256.
    for (std::size_t i = 1; i < kBins; ++i)
        out[i] = std::sqrt((buffer[i].r * buffer[i].r + buffer[i].i * buffer[i].i) / float(kLength));
}
