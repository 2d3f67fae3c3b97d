#include "Platform/Time/PVSpin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sched.h>
#include <thread>
#include <vector>

namespace {

int affinityCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Pins the process to its first `cores` cores before anything spins, then reports the allowance as the
// exit status (the limit is read once per process, hence a process of its own).
[[noreturn]] void exitWithAllowanceOn(int cores) {
    cpu_set_t mine, pinned;
    CPU_ZERO(&mine);
    CPU_ZERO(&pinned);
    sched_getaffinity(0, sizeof mine, &mine);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
        if (CPU_ISSET(cpu, &mine)) {
            CPU_SET(cpu, &pinned);
            ++taken;
        }
    sched_setaffinity(0, sizeof pinned, &pinned);
    const PVSpinSlot slot;
    std::_Exit(PVSpinAllowance() * 10 + (slot ? 1 : 0));
}

} // namespace

// However many cores the machine has, the process spins on at most its own cores less one and at most half
// of them: none on one core, one on two (a watch).
TEST(PVSpin, AllowanceFollowsTheCoresTheProcessMayRunOn) {
    const int cores = affinityCores();
    EXPECT_LE(PVSpinAllowance(), std::max(0, std::min(cores - 1, cores / 2)));
}

// The pinned processes: a child of the threadsafe style runs this test's body alone from the start, so
// nothing in it may read the allowance before the child pins itself.
TEST(PVSpin, AllowanceOfAProcessPinnedToOneOrTwoCores) {
    const int cores = affinityCores();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWithAllowanceOn(1), testing::ExitedWithCode(0), "");
    if (cores >= 2) {
        // One spinner at most; none when the rest of the machine keeps every core busy.
        EXPECT_EXIT(exitWithAllowanceOn(2), [](int status) {
            return WIFEXITED(status) && (WEXITSTATUS(status) == 11 || WEXITSTATUS(status) == 0);
        }, "");
    }
}

// Places are never given out beyond the allowance, however many threads ask at once; every place given
// back is free again.
TEST(PVSpin, SlotsNeverExceedTheAllowance) {
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const PVSpinSlot slot;
                if (!slot)
                    continue;
                const int now = ++inside;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::yield();
                --inside;
            }
        });
    for (auto& t : threads)
        t.join();
    const int cores = affinityCores();
    EXPECT_LE(most.load(), std::max(0, std::min(cores - 1, cores / 2)));
    EXPECT_EQ(inside.load(), 0);
}

// A spinner that lost its core stops everybody's spinning for a while: the machine is busier than the
// run queue's sample said.
TEST(PVSpin, APreemptedSpinnerStopsSpinningForAWhile) {
    PVSpinPreempted();
    EXPECT_EQ(PVSpinAllowance(), 0);
    const PVSpinSlot slot;
    EXPECT_FALSE(slot);
}
