// The robust ratio: the slope through the origin that an outlier does not pull.
#include "Daemon/Positioning/Cell/QJRobustRatio.h"

#include <gtest/gtest.h>

TEST(QJRobustRatio, SlopeThroughTheOriginResistsAnOutlier) {
    EXPECT_NEAR(QJRobustRatio({{1, 2}, {2, 4}, {3, 6}}), 2, 1e-4);
    // Least squares would give (1*1.2 + 2*2.4 + 3*3.6 + 4*20) / 30 = 3.227; the robust slope stays at 1.2.
    EXPECT_NEAR(QJRobustRatio({{1, 1.2f}, {2, 2.4f}, {3, 3.6f}, {4, 20}}), 1.2, 1e-3);
    EXPECT_NEAR(QJRobustRatio({{1, 1.2f}, {2, 2.4f}, {3, 3.6f}, {4, 20}}, 0),
                QJRobustRatio({{1, 1.2f}, {2, 2.4f}, {3, 3.6f}, {4, 20}}, 1), 1e-6)
        << "at least one round";
    EXPECT_EQ(QJRobustRatio({}), 0);
    EXPECT_EQ(QJRobustRatio({{0, 5}, {0, 3}}), 0);
}
