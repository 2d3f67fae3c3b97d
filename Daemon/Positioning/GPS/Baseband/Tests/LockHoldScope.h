#pragma once
// For the scope of one object: lock-time debugging on, and a mutex clock that moves two seconds at every
// reading, so that each lock taken in the scope is reported as held too long under its mutex's name (the
// unified log's "Generic_deprecated" category). What the helpers' tests use to see which mutex guards them.
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Platform/Time/PVTime.h"

#include <atomic>
#include <cstdint>

namespace pvtest {

class LockHoldScope {
public:
    LockHoldScope() {
        const PVTimebaseInfo timebase = PVMachTimebase();
        sStep = 2000000000ull * timebase.denom / timebase.numer;
        BasicMutex::setTickSourceForTesting(&LockHoldScope::ticks);
        BasicMutex::setLockTimeDebugging(true);
    }
    ~LockHoldScope() {
        BasicMutex::setLockTimeDebugging(false);
        BasicMutex::setTickSourceForTesting(nullptr);
    }
    LockHoldScope(const LockHoldScope&) = delete;
    LockHoldScope& operator=(const LockHoldScope&) = delete;

private:
    static uint64_t ticks() {
        const uint64_t step = sStep.load();
        return sTicks.fetch_add(step) + step;
    }
    static inline std::atomic<uint64_t> sTicks{0};
    static inline std::atomic<uint64_t> sStep{0};
};

} // namespace pvtest
