/*
 * Checks the 256-point transform's tables and its 128-bin magnitude spectrum. Samples go in
 * through a queue, and the results are compared with known answers or a directly summed Fourier
 * transform. One test hands over a queue shorter than the transform.
 */
#include "Juniper/Math/QJFft.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace {

using Queue = JXQueue<float, 256>;

Queue fill(float (*f)(int)) {
    Queue q;
    for (int i = 0; i < 256; ++i)
        q.push(f(i));
    return q;
}

TEST(QJFftTests, StateFor256Points) {
    QJFft fft;
    EXPECT_EQ(fft.order(), 8);
    EXPECT_EQ(fft.config().nfft, 256);
    EXPECT_EQ(fft.config().inverse, 0);
    // Pairs of radix and remaining length: 256 = 4 x 64, 64 = 4 x 16, 16 = 4 x 4, 4 = 4 x 1.
    const int32_t expected[] = {4, 64, 4, 16, 4, 4, 4, 1};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(fft.config().factors[i], expected[i]);
    EXPECT_FLOAT_EQ(fft.config().twiddles[64].r, std::cos(float(-std::numbers::pi / 2)));
    EXPECT_FLOAT_EQ(fft.config().twiddles[64].i, -1.0f);

    // A copy must point at its own table, not at that of its source.
    QJFft copy(fft);
    EXPECT_EQ(copy.config().twiddles, copy.config().twiddleTable);
}

// Bin 0 would hold sqrt(768^2 / 256) = 48 if the mean were reported; it must read 0 as well.
TEST(QJFftTests, ConstantInputHasNoBins) {
    QJFft fft;
    float out[128];
    QJFft::magnitudeSpectrum(fft, out, fill([](int) { return 3.0f; }));
    for (float v : out)
        EXPECT_NEAR(v, 0.0f, 1e-4f);
}

TEST(QJFftTests, PureToneLandsInItsBin) {
    QJFft fft;
    float out[128];
    fft.magnitudeSpectrum(out,
                          fill([](int i) { return float(std::cos(2 * std::numbers::pi * 8 * i / 256)); }));
    EXPECT_NEAR(out[8], 8.0f, 1e-4f); // sqrt(128^2 / 256)
    for (int i = 0; i < 128; ++i) {
        if (i != 8) {
            EXPECT_NEAR(out[i], 0.0f, 1e-4f) << i;
        }
    }
}

TEST(QJFftTests, MatchesDirectTransform) {
    Queue q;
    // 300 pushes into 256 places leave i = 44 to 299, so q[0] is the sample of i = 44.
    for (int i = 0; i < 300; ++i) // wrapped: the oldest sample is not in slot 0
        q.push(float(std::sin(0.37 * i) + 0.25 * std::cos(1.9 * i) + (i % 7) * 0.1));
    QJFft fft;
    float out[128];
    QJFft::magnitudeSpectrum(fft, out, q);
    EXPECT_EQ(out[0], 0.0f);
    for (int k = 1; k < 128; ++k) {
        std::complex<double> sum = 0;
        for (int n = 0; n < 256; ++n)
            sum += double(q[n]) * std::polar(1.0, -2 * std::numbers::pi * k * n / 256);
        EXPECT_NEAR(out[k], std::sqrt(std::norm(sum) / 256), 2e-4) << k;
    }
}

TEST(QJFftTests, ShortCapacityLogsAndStaysInside) {
    pvtest::LogCapture capture;
    JXQueue<float, 256> q(100);
    for (int i = 0; i < 100; ++i)
        q.push(1.0f);
    QJFft fft;
    float out[128];
    // The transform wants 256 samples from a queue with room for 100, so the queue's index check
    // must fire.
    QJFft::magnitudeSpectrum(fft, out, q);
    EXPECT_TRUE(capture.contains("Assertion failed: i < fCapacity"));
}

} // namespace
