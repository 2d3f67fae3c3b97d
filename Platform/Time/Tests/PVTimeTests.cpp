#include "Platform/Time/PVTime.h"

#include <gtest/gtest.h>

TEST(PVTime, AbsoluteTimeIsSecondsSince2001) {
    // 2020-01-01 is 599616000 s after the origin; anything earlier means the offset is wrong.
    EXPECT_GT(PVAbsoluteTimeGetCurrent(), 599616000.0);
}
