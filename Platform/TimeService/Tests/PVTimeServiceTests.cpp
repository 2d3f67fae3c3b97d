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
