#include "Platform/Time/PVShortLock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

// Holds short and long (long enough for the waiters to stop spinning and sleep): the lock excludes,
// every sleeper is woken, nothing is lost.
TEST(PVShortLock, ExcludesAndWakesItsSleepers) {
    PVShortLock lock;
    long counter = 0;
    int inside = 0;
    bool overlapped = false;
    constexpr int kThreads = 8;
    constexpr int kRounds = 4000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard guard(lock);
                overlapped = overlapped || inside != 0;
                ++inside;
                ++counter;
                if ((i + t) % 500 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                --inside;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, long(kThreads) * kRounds);
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
}
