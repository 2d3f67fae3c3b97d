#include "Platform/TimeService/PVTimeService.h"

#include <gtest/gtest.h>

#include <ctime>

TEST(PVTimeService, PulsesAreJournalledAndTheHostClockIsLeftAlone) {
    pvsim::TimeService::reset();
    const std::time_t before = std::time(nullptr);
    // A pulse years away from now: were it applied, the host clock would jump.
    EXPECT_TRUE(PVTimeServiceHandleGnssPulse(10, 30, 0, 1000000, "TimeSourceGnss"));
    EXPECT_TRUE(PVTimeServiceHandleGnssPulse(40, 60, 5, 2, "TimeSourceGnssValidPos"));
    auto pulses = pvsim::TimeService::journal();
    ASSERT_EQ(pulses.size(), 2u);
    EXPECT_EQ(pulses[0].ticksBefore, 10u);
    EXPECT_EQ(pulses[0].ticksAfter, 30u);
    EXPECT_EQ(pulses[0].utcNs, 0);
    EXPECT_EQ(pulses[0].uncertaintyNs, 1000000u);
    EXPECT_EQ(pulses[0].source, "TimeSourceGnss");
    EXPECT_EQ(pulses[1].source, "TimeSourceGnssValidPos");
    EXPECT_LT(std::abs(double(std::time(nullptr) - before)), 60.0);
    for (int i = 0; i < 300; ++i)
        PVTimeServiceHandleGnssPulse(uint64_t(i), uint64_t(i), i, 1, nullptr);
    pulses = pvsim::TimeService::journal();
    EXPECT_EQ(pulses.size(), 256u);
    EXPECT_EQ(pulses.back().utcNs, 299);
    EXPECT_EQ(pulses.back().source, "");
    pvsim::TimeService::reset();
    EXPECT_TRUE(pvsim::TimeService::journal().empty());
}

TEST(PVTimeService, ReferenceTimeWithItsReliability) {
    pvsim::TimeService::reset();
    double reference = -1, uncertainty = -1;
    int reliability = -1;
    EXPECT_FALSE(PVTimeServiceGetReferenceTimeReliability(&reference, &uncertainty, &reliability));
    pvsim::TimeService::setReferenceTime(700000000.0, 0.5, 3);
    ASSERT_TRUE(PVTimeServiceGetReferenceTimeReliability(&reference, &uncertainty, &reliability));
    EXPECT_DOUBLE_EQ(reference, 700000000.0);
    EXPECT_DOUBLE_EQ(uncertainty, 0.5);
    EXPECT_EQ(reliability, 1);
    pvsim::TimeService::setReferenceTimeReliability(0);
    ASSERT_TRUE(PVTimeServiceGetReferenceTimeReliability(nullptr, nullptr, &reliability));
    EXPECT_EQ(reliability, 0);
    pvsim::TimeService::reset();
    pvsim::TimeService::setReferenceTime(1.0, 1.0, 0);
    ASSERT_TRUE(PVTimeServiceGetReferenceTimeReliability(nullptr, nullptr, &reliability));
    EXPECT_EQ(reliability, 1);
    pvsim::TimeService::reset();
}
