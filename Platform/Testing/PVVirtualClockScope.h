#pragma once
// pvtest::VirtualClockScope: runs a test on the virtual clock. Construct it at the top of a test (or make
// the fixture derive from pvtest::VirtualClockTest); advance(dt) moves every clock, firing the deadlines
// inside in order, each at its own time, with a drain after each. Leaving the scope drains and returns
// the process to the real clocks. Use it from the test's own (main) thread.
#include "Platform/Time/PVTime.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace pvtest {

class VirtualClockScope {
public:
    static constexpr double kDefaultAbsoluteTime = 700000000.0; // 2023-03-08, seconds since 2001
    static constexpr uint64_t kDefaultTicksNs = 1000000000ull;

    explicit VirtualClockScope(double absoluteTime = kDefaultAbsoluteTime,
                               uint64_t ticksNs = kDefaultTicksNs);
    ~VirtualClockScope();
    VirtualClockScope(const VirtualClockScope&) = delete;
    VirtualClockScope& operator=(const VirtualClockScope&) = delete;

    void advance(double seconds);
    // Simulated suspend: absolute and boot time move, Mach absolute time does not.
    void sleep(double seconds);
    void setAbsoluteTime(double absoluteTime);

    double absoluteTime() const { return PVAbsoluteTimeGetCurrent(); }
    uint64_t monotonicNs() const { return PVMachAbsoluteTime(); }
    uint64_t bootNs() const { return PVMachContinuousTime(); }
};

// A fixture whose tests run on the virtual clock, reachable as `clock`.
class VirtualClockTest : public ::testing::Test {
protected:
    VirtualClockScope clock;
};

} // namespace pvtest
