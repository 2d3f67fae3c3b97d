#include "Platform/Time/PVClockSnapshot.h"

#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTimeInternal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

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

// Readers on several threads (the conversions run on any silo, the coprocessor on the motion thread) hand
// in their readings in any order; one held up between its reading and its report must not move the wake
// of the one sleep they all came after.
TEST(PVClockSnapshotTest, ConcurrentReadersAgreeOnTheWake) {
    pvtest::VirtualClockScope clock(700000000.0, 1000000000ull);
    PVClockSnapshot snapshot;
    ASSERT_TRUE(PVClockSnapshotRead(snapshot));
    clock.sleep(100);
    clock.advance(1);
    ASSERT_TRUE(PVClockSnapshotRead(snapshot)); // the first reading after the wake
    uint64_t wake = 0;
    ASSERT_TRUE(PVClockLastWakeMachAbsoluteTime(wake));
    ASSERT_EQ(wake, 2000000000ull);

    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::mutex seenMutex;
    std::set<uint64_t> seen;
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            std::set<uint64_t> mine;
            started.fetch_add(1);
            while (!stop.load()) {
                uint64_t w = 0;
                if (PVClockLastWakeMachAbsoluteTime(w))
                    mine.insert(w);
            }
            std::lock_guard lock(seenMutex);
            seen.insert(mine.begin(), mine.end());
        });
    while (started.load() < 4) // every reader is reading while the clocks move
        std::this_thread::yield();
    for (int step = 0; step < 20000; ++step)
        PVTimeInternal::moveVirtual(1000, 1000); // running time: both clocks alike, 1 us a step
    stop = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(seen, std::set<uint64_t>{2000000000ull});
}

} // namespace
