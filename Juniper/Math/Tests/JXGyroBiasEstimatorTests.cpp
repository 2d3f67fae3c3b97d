// The temperature-fit gyro bias estimator: the window, the process noise from the sample gaps, the
// stillness test, the Kalman step, resets and fit steps.
#include "Juniper/Math/JXGyroBiasEstimator.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Keeps the latest callback values and a call count. The callback is static and finds its object
// through userData, so that object must stay alive while the estimator can still call back.
struct Heard {
    int calls = 0;
    float bias[3] = {0, 0, 0};
    JXGyroBiasEstimator::Status status;
    static void callback(const float bias[3], const float*, const JXGyroBiasEstimator::Status& status,
                         void* userData) {
        auto* heard = static_cast<Heard*>(userData);
        ++heard->calls;
        for (int i = 0; i < 3; ++i)
            heard->bias[i] = bias[i];
        heard->status = status;
    }
};

// Feeds n samples 20 ms apart from start (microseconds); returns the time after the last.
uint64_t feed(JXGyroBiasEstimator& e, const float rate[3], int n, uint64_t start = 1000000) {
    uint64_t t = start;
    for (int i = 0; i < n; ++i, t += 20000)
        e.feedGyro(rate, t);
    // One gap past the last sample, so a further feed from here would keep the 20 ms spacing.
    return t;
}

TEST(JXGyroBiasEstimatorTest, AFullWindowIsNeededAndTheFirstStillUpdateTakesMostOfTheInnovation) {
    JXGyroBiasEstimator e;
    Heard heard;
    e.setCallback(&Heard::callback, &heard);
    // The first fit is published at once, which accounts for the single call expected next.
    e.updateFitBias({0.01f, 0.0f, 0.0f}, false);
    ASSERT_EQ(heard.calls, 1);
    const float rate[3] = {0.02f, 0.0f, 0.0f};
    uint64_t t = 1000000;
    for (int i = 0; i < 29; ++i, t += 20000)
        EXPECT_FALSE(e.feedGyro(rate, t)) << i;
    EXPECT_FLOAT_EQ(e.residual()[0], 0.0f);
    // The 30th sample adds one more period of process noise, 5e-9, before the update, so the gain
    // has to be computed from the variance after that addition.
    const float before = e.variance()[0] + 5e-9f;
    EXPECT_TRUE(e.feedGyro(rate, t));
    // Scalar Kalman gain P / (P + R) with the noise of a still window: about 0.0040001 / 0.0040335
    // = 0.992. The innovation is 0.02 - 0.01 = 0.01, so the residual becomes about 0.0099.
    const float k = before / (before + 3.3333334e-5f);
    EXPECT_NEAR(k, 0.992f, 0.001f);
    EXPECT_NEAR(e.residual()[0], k * 0.01f, 1e-7f);
    EXPECT_EQ(heard.calls, 2);
    // The published bias is the fit plus the residual, about 0.0199 here.
    EXPECT_NEAR(heard.bias[0], 0.01f + k * 0.01f, 1e-7f);
    EXPECT_EQ(heard.status.active, 1);
    EXPECT_EQ(heard.status.reserved, 0);
}

TEST(JXGyroBiasEstimatorTest, TheProcessNoiseFollowsTheGapBetweenSamples) {
    struct Case {
        uint64_t gap;
        float periods;
    };
    const float rate[3] = {0, 0, 0};
    // The period is 20 ms: a gap of 50000 is 2.5 periods and counts as 3, 40000 counts as 2, and a
    // zero gap still counts as one.
    for (const Case c : {Case{50000, 3}, Case{20000, 1}, Case{0, 1}, Case{40000, 2}}) {
        JXGyroBiasEstimator e;
        e.feedGyro(rate, 1000000);
        const float before = e.variance()[1];
        e.feedGyro(rate, 1000000 + c.gap);
        // A float near 0.004 moves in steps of about 4.7e-10, so the tolerance allows roughly two
        // steps while one period is worth more than ten.
        EXPECT_NEAR(e.variance()[1] - before, c.periods * 5e-9f, 1e-9f) << c.gap; // float steps of 0.004
    }
    JXGyroBiasEstimator e;
    e.feedGyro(rate, 1000000);
    const float before = e.variance()[0];
    // Timestamps are unsigned, so a plain subtraction would wrap to an enormous gap; a backward
    // step must add one period instead.
    e.feedGyro(rate, 900000); // earlier: one period
    EXPECT_NEAR(e.variance()[0] - before, 5e-9f, 1e-9f);
}

TEST(JXGyroBiasEstimatorTest, AWindowFarFromTheFitOnOneAxisIsNotStill) {
    // Still windows on every axis, but y 0.04 from the fit: not still, so each axis needs its own offset
    // below 0.06 (x and z do, y does not).
    JXGyroBiasEstimator e;
    e.updateFitBias({0.0f, 0.0f, 0.0f}, false);
    const float rate[3] = {0.001f, 0.04f, 0.001f};
    feed(e, rate, 30);
    // The variance is the initial 0.004 plus 30 periods of 5e-9. The measurement noise is 1e-4
    // instead of the 3.33e-5 of a still window, so the gain drops from 0.992 to about 0.976.
    const float k = (0.004f + 30 * 5e-9f) / (0.004f + 30 * 5e-9f + 1e-4f); // moving noise
    EXPECT_NEAR(e.residual()[0], k * 0.001f, 1e-7f);
    EXPECT_NEAR(e.residual()[1], k * 0.04f, 1e-6f) << "0.04 is below the axis limit";
    const float far[3] = {0.001f, 0.07f, 0.001f};
    JXGyroBiasEstimator f;
    f.updateFitBias({0.0f, 0.0f, 0.0f}, false);
    feed(f, far, 30);
    EXPECT_FLOAT_EQ(f.residual()[1], 0.0f) << "0.07 is beyond it";
    // The limit works per axis: y is skipped while x is still updated from the same window.
    EXPECT_GT(f.residual()[0], 0.0f);
}

TEST(JXGyroBiasEstimatorTest, WarmResetsKeepTheResidualAndColdOnesForgetTheFit) {
    struct Case {
        uint64_t gap;
        bool cold;
    };
    // Microseconds on either side of 1800 s; the limit itself already counts as cold.
    for (const Case c : {Case{1799999999, false}, Case{1800000000, true}}) {
        pvtest::LogCapture log;
        JXGyroBiasEstimator e;
        e.updateFitBias({0.0f, 0.0f, 0.0f}, true);
        const float rate[3] = {0.005f, 0.005f, 0.005f};
        feed(e, rate, 30);
        const float residual = e.residual()[0];
        ASSERT_GT(residual, 0.0f);
        // Both kinds of reset clear the active and converged flags and empty the window. The fit
        // and the residual survive only a warm one.
        e.reset(c.gap);
        EXPECT_FALSE(e.active());
        EXPECT_FALSE(e.converged());
        EXPECT_EQ(e.fitAvailable(), !c.cold) << c.gap;
        EXPECT_FLOAT_EQ(e.residual()[0], c.cold ? 0.0f : residual);
        EXPECT_EQ(log.contains("JXGyroBiasEstimator::reset: cold start"), c.cold);
        EXPECT_EQ(log.contains("JXGyroBiasEstimator::reset: warm start ["), !c.cold);
        // 29 samples after a reset update nothing.
        for (int i = 0; i < 29; ++i)
            EXPECT_FALSE(e.feedGyro(rate, 5000000 + uint64_t(i) * 20000));
    }
}

TEST(JXGyroBiasEstimatorTest, AFitStepKeepsTheEstimateAndConvergenceEndsEstimation) {
    JXGyroBiasEstimator e;
    Heard heard;
    e.setCallback(&Heard::callback, &heard);
    // The estimator is the fit's receiver, so the coefficients and temperature fed below reach it
    // as a fit bias and steps.
    JXLinearTemperatureFit fit(&e);
    JXLinearTemperatureFit::Parameters p;
    p.slope = {0.01f, 0, 0};
    p.intercept = {0.5f, 0, 0};
    // Above 96 hours the fit counts as low confidence, which keeps estimation running.
    p.hoursSinceMiniCalibration = 100; // uncertain
    fit.feedFitCoefficients(p);
    fit.feedGyroTemperature(30);
    const float rate[3] = {0.02f, 0.0f, 0.0f};
    feed(e, rate, 30);
    EXPECT_EQ(heard.status.estimating, 1);
    // The total bias is what must survive a new fit. At 30 degrees the fit goes from 0.8 to 1.1
    // °/s, about 0.0052 rad/s, and the residual has to give up the same amount.
    const float estimate = e.residual()[0] + e.fitBias()[0];
    p.slope = {0.02f, 0, 0};
    fit.feedFitCoefficients(p);
    EXPECT_NEAR(e.residual()[0] + e.fitBias()[0], estimate, 1e-7f);
    // Still updates shrink the variances below the convergence limit.
    pvtest::LogCapture log;
    // Feeds the current total estimate as the rate, so the x innovation is near zero and the
    // windows stay still.
    const float onFit[3] = {e.fitBias()[0] + e.residual()[0], 0.0f, 0.0f};
    // Starts after the first feed, which ended at 1600000, so time does not run backwards.
    feed(e, onFit, 40, 3000000);
    EXPECT_TRUE(e.converged());
    EXPECT_TRUE(log.contains("JXGyroBiasEstimator::feedGyro: converged!"));
    EXPECT_EQ(heard.status.estimating, 0);
    // Undoes the convergence: the variance returns to its initial 0.004 and the residual to zero.
    e.biasFitReset();
    EXPECT_FALSE(e.converged());
    EXPECT_FLOAT_EQ(e.variance()[2], 0.004f);
    EXPECT_FLOAT_EQ(e.residual()[0], 0.0f);
}

// Its lines go to the unified log (category "Gyro") and to the legacy log; the state line after a reset
// is signed with the reset, the one of a new estimator with the constructor.
TEST(JXGyroBiasEstimatorTest, LinesAlsoGoToTheLegacyLog) {
    // Both captures must exist before the estimator, since its constructor already writes lines.
    QJLegacyLineCapture legacy;
    pvtest::LogCapture unified;
    JXGyroBiasEstimator e;
    // One microsecond, printed in seconds as 0.000001 in the warm start line.
    e.reset(1);
    e.reset(1800000000);
    e.biasFitReset();
    for (const char* line : {"JXGyroBiasEstimator::JXGyroBiasEstimator: cold start",
                             "JXGyroBiasEstimator::JXGyroBiasEstimator: dbias.x,",
                             "JXGyroBiasEstimator::reset: warm start [0.000001 < 1800.000000]",
                             "JXGyroBiasEstimator::reset: cold start", "JXGyroBiasEstimator::reset: dbias.x,",
                             "JXGyroBiasEstimator::JXGyroBiasEstimator: biasFitReset"}) {
        EXPECT_TRUE(unified.contains(line)) << line;
        EXPECT_TRUE(legacy.contains(line)) << line;
    }
    // The search text runs on to "dbias" because the cold start and biasFitReset lines begin with
    // the same prefix and must not be counted.
    const std::vector<std::string> constructed =
        legacy.signaturesOf("JXGyroBiasEstimator::JXGyroBiasEstimator: dbias");
    ASSERT_EQ(constructed.size(), 1u);
    EXPECT_NE(constructed[0].find("JXGyroBiasEstimator::JXGyroBiasEstimator()"), std::string::npos)
        << constructed[0];
    const std::vector<std::string> reset = legacy.signaturesOf("JXGyroBiasEstimator::reset: dbias");
    // One state line for the warm reset and one for the cold.
    ASSERT_EQ(reset.size(), 2u);
    EXPECT_NE(reset[0].find("JXGyroBiasEstimator::reset("), std::string::npos) << reset[0];
}

} // namespace
