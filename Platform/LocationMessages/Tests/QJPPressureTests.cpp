// The pressure harvest record's initializer: the three fields, and null when the plain init fails.
#include "Platform/LocationMessages/QJPPressure.h"

#include <gtest/gtest.h>

namespace {

TEST(PPressure, InitWithPressure) {
    auto record = QJPPressure::initWithPressure(101.325, 0.02, 1234.5);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->value(), 101.325);
    EXPECT_EQ(record->std(), 0.02);
    EXPECT_EQ(record->timestamp(), 1234.5);
    QJPPressure::initFails() = true;
    EXPECT_EQ(QJPPressure::initWithPressure(1, 2, 3), nullptr);
    QJPPressure::initFails() = false;
}

} // namespace
