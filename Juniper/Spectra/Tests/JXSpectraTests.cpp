// The spectrum consumers' list and bin arithmetic, and the accelerometer processor's dispatch,
// decimation and tilt angles.
#include "Juniper/Spectra/JXAccelerometerProcessor.h"
#include "Juniper/Spectra/JXFFTProcessor.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

// A consumer that says what it wants and records what it is given.
struct Probe : JXFFTProcessor {
    std::vector<int32_t> uses;
    bool hamming = false;
    struct Call {
        int32_t rate;
        float x8, s8;
    };
    std::vector<Call> calls;

    bool usesSampleFrequency(int32_t f) const override {
        for (int32_t u : uses)
            if (u == f)
                return true;
        return false;
    }
    bool requiresHammingWindow(int32_t) const override { return hamming; }
    void processFrequencyFeatures(const JXRunningBuffer3d& w, const float* X, const float*, const float*,
                                  const float* S) override {
        calls.push_back({w.sampleFreq, X[8], S[8]});
    }
};

std::vector<JXFFTProcessor*> list() {
    std::vector<JXFFTProcessor*> out;
    for (JXFFTProcessor* p = JXFFTProcessor::head(); p; p = p->next())
        out.push_back(p);
    return out;
}

// 256 samples of a tone in bin 8 on x, constant on y and z.
void fillTone(JXRunningBuffer3d& h) {
    for (int i = 0; i < 256; ++i)
        h.push(float(std::cos(2 * std::numbers::pi * 8 * i / 256)), 0.0f, 1.0f);
}

class Spectra : public ::testing::Test {
protected:
    void SetUp() override { JXAccelerometerProcessor::resetHammingChoiceForTesting(); }
    void TearDown() override { JXAccelerometerProcessor::resetHammingChoiceForTesting(); }
};

TEST(JXFFTProcessorTests, BinArithmetic) {
    EXPECT_EQ(JXFFTProcessor::idxCeil(0.0f), 1);
    EXPECT_EQ(JXFFTProcessor::idxCeil(2.0f), 3);
    EXPECT_EQ(JXFFTProcessor::idxCeil(3.2f), 4);
    EXPECT_FLOAT_EQ(JXFFTProcessor::binResolution(100, 256), 100 * 0.25f / 128);
    EXPECT_FLOAT_EQ(JXFFTProcessor::binResolution(100, 257), 100 * 0.25f / 128); // size ÷ 2 is whole
    EXPECT_FLOAT_EQ(JXFFTProcessor::freqToIdx(100, 256, 5.0f), 5.0f / (25.0f / 128));
    // Never above size − 1, whatever the frequency or a degenerate size.
    const struct {
        int32_t rate, size;
        float f;
    } caps[] = {{100, 256, 1e9f}, {100, 256, INFINITY}, {100, 1, 3.0f}, {0, 256, 3.0f}, {100, 256, NAN}};
    for (auto c : caps) {
        float idx = JXFFTProcessor::freqToIdx(c.rate, c.size, c.f);
        EXPECT_LE(idx, float(c.size - 1)) << c.rate << " " << c.size << " " << c.f;
    }
}

TEST(JXFFTProcessorTests, NegativeAndHugeIndices) {
    pvtest::LogCapture log;
    EXPECT_EQ(JXFFTProcessor::idxCeil(-0.5f), 0); // logged, computed anyway
    EXPECT_TRUE(log.contains("Assertion failed: arg >= 0.f, file Juniper/JXFFTProcessor, line 55"));
    EXPECT_EQ(JXFFTProcessor::idxCeil(1e20f), INT32_MAX);
    EXPECT_EQ(JXFFTProcessor::idxCeil(NAN), 0);
}

TEST(JXFFTProcessorTests, RemovalKeepsTheOrder) {
    ASSERT_EQ(JXFFTProcessor::head(), nullptr);
    Probe a;
    auto* b = new Probe;
    Probe c;
    EXPECT_EQ(list(), (std::vector<JXFFTProcessor*>{&c, b, &a}));
    delete b;
    EXPECT_EQ(list(), (std::vector<JXFFTProcessor*>{&c, &a}));
    {
        Probe d;
        EXPECT_EQ(list().front(), &d);
    }
    EXPECT_EQ(list(), (std::vector<JXFFTProcessor*>{&c, &a}));

    // A later walk never reaches a destroyed consumer and still reaches the others.
    JXAccelerometerProcessor::resetHammingChoiceForTesting();
    JXRunningBuffer3d high(100);
    fillTone(high);
    JXAccelerometerProcessor processor(high);
    a.uses = {100};
    processor.computeFrequencyFeatures();
    EXPECT_EQ(a.calls.size(), 1u);
    EXPECT_EQ(c.calls.size(), 1u);
    JXAccelerometerProcessor::resetHammingChoiceForTesting();
}

TEST_F(Spectra, RatesAndTheDeveloperError) {
    pvtest::LogCapture log;
    JXRunningBuffer3d high(100);
    JXAccelerometerProcessor processor(high);
    EXPECT_EQ(&processor.accelBuffer(100), &high);
    EXPECT_EQ(processor.accelBuffer(50).sampleFreq, 50);
    EXPECT_EQ(processor.accelBuffer(25).sampleFreq, 25);
    EXPECT_FALSE(log.contains("Developer error"));
    EXPECT_EQ(&processor.accelBuffer(75), &processor.accelBuffer(50));
    EXPECT_EQ(log.count("Developer error. Specified rate does not exist."), 1u);
}

TEST_F(Spectra, NoConsumerNoTransform) {
    JXRunningBuffer3d high(100);
    JXAccelerometerProcessor processor(high);
    EXPECT_TRUE(processor.computeFrequencyFeatures());
    EXPECT_EQ(processor.spectraComputed(), 0u);
    Probe idle; // in the list but wanting no rate
    EXPECT_TRUE(processor.computeFrequencyFeatures());
    EXPECT_EQ(processor.spectraComputed(), 0u);
    EXPECT_TRUE(idle.calls.empty());
}

TEST_F(Spectra, OnlyUsedRatesAreComputedAndEveryoneHearsThem) {
    JXRunningBuffer3d high(100);
    fillTone(high);
    JXAccelerometerProcessor processor(high);
    Probe detector;
    detector.uses = {100};
    Probe bystander; // uses nothing, still receives the 100 Hz spectra
    processor.computeFrequencyFeatures();
    EXPECT_EQ(processor.spectraComputed(), 1u);
    ASSERT_EQ(detector.calls.size(), 1u);
    ASSERT_EQ(bystander.calls.size(), 1u);
    EXPECT_EQ(detector.calls[0].rate, 100);
    // A unit cosine in bin 8: sqrt(128² / 256) = 8; y and z are constant, so S[8] = X[8].
    EXPECT_NEAR(detector.calls[0].x8, 8.0f, 1e-3f);
    EXPECT_NEAR(detector.calls[0].s8, 8.0f, 1e-3f);

    bystander.uses = {25, 50};
    processor.computeFrequencyFeatures();
    EXPECT_EQ(processor.spectraComputed(), 4u);
    ASSERT_EQ(detector.calls.size(), 4u);
    EXPECT_EQ(detector.calls[1].rate, 25); // 25, 50, 100 in that order
    EXPECT_EQ(detector.calls[2].rate, 50);
    EXPECT_EQ(detector.calls[3].rate, 100);
}

TEST_F(Spectra, HammingConsumersWithoutTheWatch) {
    JXRunningBuffer3d high(100);
    fillTone(high);
    JXAccelerometerProcessor processor(high);
    Probe windowed;
    windowed.uses = {100};
    windowed.hamming = true;
    Probe plain;
    processor.computeFrequencyFeatures();
    // The windowed set goes to the windowed consumer only (the base computes no window: zero bins), the
    // plain set to the other.
    EXPECT_EQ(processor.spectraComputed(), 2u);
    ASSERT_EQ(windowed.calls.size(), 1u);
    EXPECT_FLOAT_EQ(windowed.calls[0].x8, 0.0f);
    ASSERT_EQ(plain.calls.size(), 1u);
    EXPECT_NEAR(plain.calls[0].x8, 8.0f, 1e-3f);
}

TEST_F(Spectra, AWindowedConsumerNeverGetsAnotherRatesSpectra) {
    // No variant computes a windowed spectrum, so a windowed consumer must see empty bins, not what the
    // plain pass of an earlier rate (or an earlier call) left behind.
    JXRunningBuffer3d high(100);
    JXAccelerometerProcessor processor(high);
    fillTone(processor.accelBuffer(50));
    fillTone(high);
    Probe windowed;
    windowed.uses = {100};
    windowed.hamming = true;
    Probe plain;
    plain.uses = {50};
    for (int round = 0; round < 2; ++round)
        processor.computeFrequencyFeatures();
    ASSERT_EQ(windowed.calls.size(), 4u); // per round: 50 Hz and 100 Hz windowed passes
    for (const Probe::Call& call : windowed.calls) {
        EXPECT_FLOAT_EQ(call.x8, 0.0f) << call.rate;
        EXPECT_FLOAT_EQ(call.s8, 0.0f) << call.rate;
    }
    // The plain consumer hears the plain tone of both rates.
    ASSERT_EQ(plain.calls.size(), 4u);
    for (const Probe::Call& call : plain.calls)
        EXPECT_NEAR(call.x8, 8.0f, 1e-3f) << call.rate;
}

TEST_F(Spectra, TheWatchIgnoresHammingWindows) {
    pvtest::LogCapture log;
    JXRunningBuffer3d high(100);
    fillTone(high);
    JXAccelerometerProcessorWatch processor(high);
    Probe windowed;
    windowed.uses = {100};
    windowed.hamming = true;
    processor.computeFrequencyFeatures();
    // The fault once per history, and the plain spectra anyway.
    EXPECT_EQ(
        log.count(
            "Assertion failed: !(ignoreHamming && node->requiresHammingWindow(samples[r]->sampleFreq)), "
            "file Juniper/JXAccelerometerProcessor, line 188,Hamming required but ignored.."),
        3u);
    EXPECT_EQ(processor.spectraComputed(), 1u);
    ASSERT_EQ(windowed.calls.size(), 1u);
    EXPECT_NEAR(windowed.calls[0].x8, 8.0f, 1e-3f);

    // The choice is the process's: a plain processor made later still ignores windows.
    JXAccelerometerProcessor later(high);
    EXPECT_FALSE(later.ignoresHammingWindow());
    later.computeFrequencyFeatures();
    EXPECT_EQ(log.count("Hamming required but ignored.."), 6u);
}

TEST(JXAccelerometerProcessorWatchTests, LowPassIsTheButterworthDesign) {
    const JXIirFilterParams& p = JXAccelerometerProcessorWatch::lowPassParams();
    EXPECT_NEAR(p.b[0], 0.097631f, 1e-6f);
    EXPECT_NEAR(p.b[1], 0.195262f, 1e-6f);
    EXPECT_NEAR(p.b[2], 0.097631f, 1e-6f);
    EXPECT_FLOAT_EQ(p.a[0], 1.0f);
    EXPECT_NEAR(p.a[1], -0.942809f, 1e-6f);
    EXPECT_NEAR(p.a[2], 0.333333f, 1e-6f);
    EXPECT_EQ(p.filterOrder, 2);
    // Unit gain at 0 Hz.
    EXPECT_NEAR((p.b[0] + p.b[1] + p.b[2]) / (p.a[0] + p.a[1] + p.a[2]), 1.0f, 1e-5f);
}

TEST(JXAccelerometerProcessorWatchTests, Decimation) {
    JXRunningBuffer3d high(100);
    JXAccelerometerProcessorWatch processor(high);
    for (int i = 0; i < 10; ++i)
        high.push(1.0f, 2.0f, 3.0f);
    high.time = 12345;
    processor.decimateHighRateSamples(10, 2); // indices 6 to 9: 6 and 8 go into the 50 Hz history
    const JXRunningBuffer3d& mid = processor.accelBuffer(50);
    ASSERT_EQ(mid.size(), 2u);
    EXPECT_TRUE(mid.x.updated && mid.y.updated && mid.z.updated);
    EXPECT_EQ(mid.time, 12345u);
    // A constant signal passes the low-pass unchanged.
    EXPECT_NEAR(mid.y.values[1], 2.0f, 1e-5f);

    // A count below 2k starts at the first sample instead of before it.
    JXRunningBuffer3d high2(100);
    JXAccelerometerProcessorWatch p2(high2);
    for (int i = 0; i < 5; ++i)
        high2.push(0, 0, 1);
    p2.decimateHighRateSamples(1, 4);
    EXPECT_EQ(p2.accelBuffer(50).size(), 3u); // 0, 2, 4
}

TEST(JXAccelerometerProcessorWatchTests, TiltAngles) {
    JXRunningBuffer3d high(100);
    JXAccelerometerProcessorWatch processor(high);
    for (int i = 0; i < 10; ++i)
        high.push(0.0f, 0.0f, 1.0f);
    const float halfPi = float(std::numbers::pi / 2);
    const struct {
        int32_t sign, axis, first, last;
        float expected;
    } cases[] = {
        {1, 2, 0, 9, halfPi}, {-1, 2, 0, 9, -halfPi},
        {1, 0, 0, 9, 0.0f},   {1, 2, 0, 10, 0.0f}, // last equals the sample count
        {1, 2, 5, 4, 0.0f},                        // last before first
        {1, 2, -1, 3, 0.0f},                       // negative start
        {1, 3, 0, 9, 0.0f},                        // no such axis
    };
    for (auto c : cases)
        EXPECT_NEAR(processor.computeTiltAngle(100, c.sign, c.axis, c.first, c.last), c.expected, 1e-6f)
            << c.sign << " " << c.axis << " " << c.first << " " << c.last;
    // 45°: mean (1, 0, 1) on axis 0.
    JXRunningBuffer3d tilted(100);
    JXAccelerometerProcessorWatch p2(tilted);
    tilted.push(1.0f, 0.0f, 1.0f);
    tilted.push(1.0f, 0.0f, 1.0f);
    EXPECT_NEAR(p2.computeTiltAngle(100, 1, 0, 0, 1), float(std::numbers::pi / 4), 1e-6f);
    // The orientation pair gives the sign: (0, 1) at construction is −1.
    EXPECT_NEAR(processor.computeOrientedTiltAngle(100, 2, 0, 9), -halfPi, 1e-6f);
    processor.setOrientation(4, 4);
    EXPECT_NEAR(processor.computeOrientedTiltAngle(100, 2, 0, 9), halfPi, 1e-6f);
    // The base class answers 0.
    JXAccelerometerProcessor base(high);
    EXPECT_EQ(base.computeTiltAngle(100, 1, 2, 0, 9), 0.0f);
}

} // namespace
