#include "Platform/Time/PVClockSnapshot.h"

#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

namespace {

TEST(PVClockSnapshotTest, RealClocksHoldTogether) {
    PVClockSnapshot snapshot;
    ASSERT_TRUE(PVClockSnapshotRead(snapshot));
    EXPECT_GE(snapshot.machContinuous, snapshot.machAbsolute);
    EXPECT_GT(snapshot.absoluteTime, 700000000.0);
    uint64_t wake = 0;
    ASSERT_TRUE(PVClockLastWakeMachAbsoluteTime(wake));
    EXPECT_LE(wake, PVMachAbsoluteTime());
}

TEST(PVClockSnapshotTest, SameOffsetWithinOneMillisecond) {
    EXPECT_TRUE(PVClockSameSleepOffset(5000000, 5999999));
    EXPECT_TRUE(PVClockSameSleepOffset(5999999, 5000000));
    EXPECT_FALSE(PVClockSameSleepOffset(5000000, 6000000));
}

TEST(PVClockSnapshotTest, WakeFollowsSimulatedSuspend) {
    pvtest::VirtualClockScope clock(700000000.0, 1000000000ull);
    PVClockSnapshot snapshot;
    ASSERT_TRUE(PVClockSnapshotRead(snapshot));
    EXPECT_EQ(snapshot.machAbsolute, 1000000000ull);
    EXPECT_EQ(snapshot.machContinuous, 1000000000ull);
    EXPECT_DOUBLE_EQ(snapshot.absoluteTime, 700000000.0);
    uint64_t wake = 1;
    ASSERT_TRUE(PVClockLastWakeMachAbsoluteTime(wake));
    EXPECT_EQ(wake, 0u); // never slept

    clock.advance(10);
    ASSERT_TRUE(PVClockLastWakeMachAbsoluteTime(wake));
    EXPECT_EQ(wake, 0u); // running time moves both clocks alike

    clock.sleep(100);
    clock.advance(2);
    ASSERT_TRUE(PVClockSnapshotRead(snapshot));
    EXPECT_EQ(snapshot.machAbsolute, 13000000000ull);
    EXPECT_EQ(snapshot.machContinuous, 113000000000ull);
    EXPECT_DOUBLE_EQ(snapshot.absoluteTime, 700000112.0);
    ASSERT_TRUE(PVClockLastWakeMachAbsoluteTime(wake));
    EXPECT_EQ(wake, 13000000000ull); // first seen apart now

    clock.advance(5);
    ASSERT_TRUE(PVClockLastWakeMachAbsoluteTime(wake));
    EXPECT_EQ(wake, 13000000000ull); // stays until the next sleep
}

} // namespace
