// The linear temperature fit: published only with both a fit and a temperature, the step a new fit makes,
// and the low-confidence rule.
#include "Juniper/Math/JXLinearTemperatureFit.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <vector>

namespace {

// Records biases and steps in separate lists, so a test can tell a fit that only publishes from
// one that also makes a step.
struct Receiver : JXTemperatureFitReceiver {
    struct Bias {
        JXVector<float, 3> value;
        bool low;
    };
    std::vector<Bias> biases;
    std::vector<JXVector<float, 3>> steps;
    void updateFitBias(const JXVector<float, 3>& b, bool low) override { biases.push_back({b, low}); }
    void biasFitReset() override {}
    void applyFitStep(const JXVector<float, 3>& s) override { steps.push_back(s); }
};

// Gives each axis its own slope and intercept, so swapped or mixed axes would show. The quality
// argument is the number of hours since the mini calibration.
JXLinearTemperatureFit::Parameters params(float slope, float intercept, uint8_t quality) {
    JXLinearTemperatureFit::Parameters p;
    p.slope = {slope, 2 * slope, -slope};
    p.intercept = {intercept, 0, 1};
    p.hoursSinceMiniCalibration = quality;
    return p;
}

TEST(LinearTemperatureFitTest, PublishesTheBiasAtTheTemperature) {
    Receiver r;
    JXLinearTemperatureFit fit(&r);
    fit.feedGyroTemperature(30);
    EXPECT_TRUE(r.biases.empty()) << "no fit yet";
    fit.feedFitCoefficients(params(0.1f, 0.5f, 10));
    EXPECT_TRUE(r.steps.empty()) << "the first fit makes no step";
    ASSERT_EQ(r.biases.size(), 1u);
    // The line is evaluated in °/s and scaled to rad/s by pi/180: 30 * 0.1 + 0.5 = 3.5 °/s, about
    // 0.0611 rad/s.
    EXPECT_FLOAT_EQ(r.biases[0].value[0], (30 * 0.1f + 0.5f) * 0.017453292f);
    EXPECT_FLOAT_EQ(r.biases[0].value[1], (30 * 0.2f) * 0.017453292f);
    EXPECT_FLOAT_EQ(r.biases[0].value[2], (30 * -0.1f + 1) * 0.017453292f);
    EXPECT_FALSE(r.biases[0].low);

    fit.feedFitCoefficients(params(0.2f, 0.5f, 10));
    ASSERT_EQ(r.steps.size(), 1u);
    // Both fits have the same intercept, so it cancels: 6 - 3 = 3 °/s, about 0.0524 rad/s.
    EXPECT_FLOAT_EQ(r.steps[0][0], (30 * 0.2f - 30 * 0.1f) * 0.017453292f);
    EXPECT_EQ(r.biases.size(), 2u);
}

TEST(LinearTemperatureFitTest, AFitOfTheSameBiasStepsByZero) {
    Receiver r;
    JXLinearTemperatureFit fit(&r);
    JXLinearTemperatureFit::Parameters a, b;
    // 30 * 0.25 + 0.5 and 30 * 0.5 - 7 both give 8, and these values are exact in binary, so the
    // step can be compared with zero exactly.
    a.slope = {0.25f, 0.25f, 0.25f};
    a.intercept = {0.5f, 0.5f, 0.5f};
    b.slope = {0.5f, 0.5f, 0.5f}; // 8 °/s at 30 °C, as a
    b.intercept = {-7.0f, -7.0f, -7.0f};
    // Here the fit comes before the temperature, the reverse of the test above; whichever arrives
    // second triggers the first publication.
    fit.feedFitCoefficients(a);
    EXPECT_TRUE(r.biases.empty() && r.steps.empty()) << "no temperature yet";
    fit.feedGyroTemperature(30);
    ASSERT_EQ(r.biases.size(), 1u);
    fit.feedFitCoefficients(b);
    // A zero step is still delivered, and the bias is published again.
    ASSERT_EQ(r.steps.size(), 1u);
    EXPECT_EQ(r.steps[0][0], 0.0f);
    EXPECT_EQ(r.steps[0][2], 0.0f);
    ASSERT_EQ(r.biases.size(), 2u);
    EXPECT_EQ(r.biases[1].value[0], r.biases[0].value[0]);
    EXPECT_FLOAT_EQ(r.biases[1].value[1], 8 * 0.017453292f);
}

// The step is the difference of the two lines' biases in °/s, scaled to rad/s once; at these values
// scaling each bias first lands one unit in the last place away.
TEST(LinearTemperatureFitTest, TheStepIsScaledAfterTheDifference) {
    Receiver r;
    JXLinearTemperatureFit fit(&r);
    const float t = 33.8300018f;
    JXLinearTemperatureFit::Parameters a, b;
    a.slope = {-0.0114000002f, 0, 0};
    a.intercept = {-2.23000002f, 0, 0};
    b.slope = {-0.00850000046f, 0, 0};
    b.intercept = {7.92999983f, 0, 0};
    fit.feedGyroTemperature(t);
    fit.feedFitCoefficients(a);
    fit.feedFitCoefficients(b);
    ASSERT_EQ(r.steps.size(), 1u);
    // Storing through volatile rounds each intermediate to float and keeps the compiler from
    // merging the expressions, which the exact comparison below depends on. The biases are about
    // 7.642 and -2.616 °/s, their difference 10.258.
    volatile float newer = t * b.slope.x + b.intercept.x;
    volatile float older = t * a.slope.x + a.intercept.x;
    volatile float difference = newer - older;
    EXPECT_EQ(r.steps[0][0], difference * 0.017453292f);
    EXPECT_EQ(r.steps[0][1], 0.0f);
}

TEST(LinearTemperatureFitTest, LowConfidence) {
    struct Case {
        float temperature;
        uint8_t quality;
        bool low;
    };
    // Confidence is low above 96 hours or below 20 degrees, and either is enough: 96 and 20.0
    // still pass, while 97 fails even at 25 degrees.
    for (const Case& c : {Case{20.0f, 96, false}, Case{20.0f, 97, true}, Case{19.9f, 10, true}, Case{25.0f, 97, true}}) {
        Receiver r;
        JXLinearTemperatureFit fit(&r);
        // Feeding the fit first means the single temperature below causes exactly one publication.
        fit.feedFitCoefficients(params(0, 0, c.quality));
        fit.feedGyroTemperature(c.temperature);
        ASSERT_EQ(r.biases.size(), 1u);
        EXPECT_EQ(r.biases[0].low, c.low) << c.temperature << " " << int(c.quality);
    }
}

TEST(LinearTemperatureFitTest, FaultsAreLoggedAndSurvived) {
    pvtest::LogCapture log;
    // The constructor reports the null receiver but still yields an object, whose feeds must then
    // do nothing instead of dereferencing it.
    JXLinearTemperatureFit orphan(nullptr);
    EXPECT_TRUE(log.contains("receiver must not be null.."));
    orphan.feedFitCoefficients(params(1, 1, 0));
    orphan.feedGyroTemperature(25); // nothing to publish to, nothing happens

    Receiver r;
    JXLinearTemperatureFit fit(&r);
    // FLT_MAX trips the logged assertion, yet the call carries on and stores the value.
    fit.feedGyroTemperature(FLT_MAX);
    EXPECT_TRUE(log.contains("Assertion failed: temperature != 3.40282347e+38F"));
    EXPECT_TRUE(fit.hasTemperature()) << "still stored";
}

} // namespace
