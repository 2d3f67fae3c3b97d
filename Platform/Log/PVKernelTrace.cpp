/*
 * Records trace points in a process-wide queue under one mutex, oldest first, and hands them out
 * as a copied snapshot.
 */
#include "Platform/Log/PVKernelTrace.h"

#include <deque>
#include <mutex>

namespace {
struct Trace {
    std::mutex mutex;
    std::deque<PVKernelTracePoint> points;
};
Trace& trace() {
    static Trace* t = new Trace; // reached from any thread until the process ends
    return *t;
}
} // namespace

void PVKernelTrace(uint32_t code, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4) {
    Trace& t = trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Makes room before adding, so the queue never exceeds 1024 points; a deque drops its front
    // without moving the rest.
    if (t.points.size() >= 1024)
        t.points.pop_front();
    t.points.push_back({code, {a1, a2, a3, a4}});
}

namespace pvsim::KernelTrace {
std::vector<PVKernelTracePoint> points() {
    Trace& t = trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    // The copy is made while the lock is still held.
    return {t.points.begin(), t.points.end()};
}
void clear() {
    Trace& t = trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.points.clear();
}
} // namespace pvsim::KernelTrace
