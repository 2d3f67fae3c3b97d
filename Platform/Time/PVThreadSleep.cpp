/*
 * Blocks the caller in nanosleep on the real clock, or adds the wait to one atomic counter on the
 * virtual clock.
 */
#include "Platform/Time/PVThreadSleep.h"

#include "Platform/Time/PVTimeInternal.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {
std::atomic<uint64_t> gVirtualTotal{0};
}

void PVThreadSleepMicroseconds(uint64_t microseconds) {
    if (PVTimeInternal::virtualEnabled()) {
        gVirtualTotal.fetch_add(microseconds, std::memory_order_relaxed);
        return;
    }
    timespec request{time_t(microseconds / 1000000), long(microseconds % 1000000) * 1000};
    // A signal ends nanosleep early with the unslept time written back to request, so the loop
    // sleeps only the rest.
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

uint64_t PVThreadSleepVirtualTotalMicroseconds() {
    return gVirtualTotal.load(std::memory_order_relaxed);
}

void PVThreadSleepResetVirtualTotal() {
    gVirtualTotal.store(0, std::memory_order_relaxed);
}
