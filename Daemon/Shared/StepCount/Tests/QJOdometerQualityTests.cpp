// The odometer quality: accepted values and their bins, the ten-batch history, and the grading against the
// trained distributions.
#include "Daemon/Shared/StepCount/QJOdometerQuality.h"

#include <gtest/gtest.h>

namespace {

TEST(OdometerQuality, ValuesBinsAndHistory) {
    struct Case {
        double value;
        size_t bin;
    };
    for (const Case& c :
         {Case{0.35, 3}, Case{12, 30}, Case{0.05, 0}, Case{0.1, 0} /* below 0.1f */, Case{0.11, 1}})
        EXPECT_EQ(QJOdometerQuality::binOf(c.value), c.bin) << c.value;
    QJOdometerQuality quality;
    quality.classifySamples({0.25, 0.3});
    EXPECT_NE(quality.level(), 0);
    quality.classifySamples({0, -1, 5000}); // nothing acceptable: reset
    EXPECT_EQ(quality.level(), 0);
    EXPECT_TRUE(quality.history().empty());
    for (int i = 0; i < 11; ++i)
        quality.classifySamples({0.25});
    EXPECT_EQ(quality.history().size(), 10u);
}

TEST(OdometerQuality, GradesAgainstTheTrainedDistributions) {
    // A level-1 distribution: 19.0251 % in bin 2, 29.5192 % in bin 3, 48.4767 % in bin 4, the rest in bin 5
    // (scaled to 10000 samples; off the table by the rounding only).
    QJOdometerQuality quality;
    std::vector<double> values;
    for (auto [bin, count] : {std::pair{2, 1903}, {3, 2951}, {4, 4848}, {5, 298}})
        for (int i = 0; i < count; ++i)
            values.push_back(bin * 0.1 + 0.05);
    quality.classifySamples(values);
    EXPECT_EQ(quality.level(), 1);
    EXPECT_LT(quality.score(), 0.01);
    // Everything in bin 12: far from level 1, nearest the flatter level 3.
    quality.reset();
    quality.classifySamples(std::vector<double>(50, 1.25));
    EXPECT_EQ(quality.level(), 3);
    QJOdometerQuality::Cdf cdf;
    EXPECT_FALSE(QJOdometerQuality::cdfCalculator({}, 0, cdf));
}

} // namespace
