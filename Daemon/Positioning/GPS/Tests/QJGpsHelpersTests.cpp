/*
 * Checks two helpers against fixed numbers: the residuals of a straight-line fit, and the fallback
 * texts for QMI messages and TLVs without a name.
 */
#include "Daemon/Positioning/GPS/QJLinearFit.h"
#include "Daemon/Positioning/GPS/QJQmiDefaultNames.h"

#include <gtest/gtest.h>

TEST(QJLinearFitTest, ResidualsAreAppendedOnlyForALine) {
    std::vector<double> residuals{9};
    ASSERT_TRUE(computeLinearFitResiduals({0, 1, 2}, {1, 3, 5}, residuals));
    EXPECT_EQ(residuals, (std::vector<double>{9, 0, 0, 0}));
    residuals = {1, 2};
    // The least-squares line here is y = 0.2x + 0.2, so the four misfits have sizes 0.2, 0.6, 0.6
    // and 0.2 and cancel out to zero.
    ASSERT_TRUE(computeLinearFitResiduals({0, 1, 2, 3}, {0, 1, 0, 1}, residuals));
    ASSERT_EQ(residuals.size(), 6u);
    EXPECT_NEAR(residuals[2] + residuals[3] + residuals[4] + residuals[5], 0, 1e-12);
    std::vector<double> untouched{7};
    EXPECT_FALSE(computeLinearFitResiduals({1, 1}, {4, 5}, untouched)); // no spread
    EXPECT_FALSE(computeLinearFitResiduals({1}, {4}, untouched));
    EXPECT_FALSE(computeLinearFitResiduals({1, 2, 3}, {4, 5}, untouched));
    EXPECT_EQ(untouched, std::vector<double>{7});
}

TEST(QJQmiDefaultNamesTest, TheTextsCarryTheDigitEightBeforeTheId) {
    EXPECT_EQ(QJQmiDefaultMessageName(33), "No string definition for 833\n");
    EXPECT_EQ(QJQmiDefaultMessageName(0), "No string definition for 80\n");
    EXPECT_EQ(QJQmiDefaultTlvName(33, 'A'), "No string definitions for message 833 tlv type A\n");
    // The TLV type goes into the text as a character, not as a number, so 1 comes out as the byte
    // \x01.
    EXPECT_EQ(QJQmiDefaultTlvName(65535, 1),
              std::string("No string definitions for message 865535 tlv type \x01\n"));
}
