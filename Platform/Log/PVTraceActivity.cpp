/*
 * Construction pushes a name on the calling thread's stack and destruction pops it, while a
 * process-wide counter only grows.
 */
#include "Platform/Log/PVTraceActivity.h"

#include <atomic>
#include <vector>

namespace {
thread_local std::vector<std::string> tActivities;
std::atomic<unsigned long long> gEntered{0};
} // namespace

PVTraceActivity::PVTraceActivity(std::string name) {
    tActivities.push_back(std::move(name));
    gEntered.fetch_add(1, std::memory_order_relaxed);
}

PVTraceActivity::~PVTraceActivity() {
    // Pops whichever name is on top, so scopes must end in reverse order on their creating thread.
    tActivities.pop_back();
}

std::string PVTraceActivity::current() {
    return tActivities.empty() ? std::string() : tActivities.back();
}

unsigned long long PVTraceActivity::enteredCount() {
    return gEntered.load(std::memory_order_relaxed);
}
