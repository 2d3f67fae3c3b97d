#pragma once
// Kernel trace points: a code and up to four arguments, as the platform's tracing takes them. Nothing
// reaches a kernel here: the points are kept (the latest 1024) so that tests and diagnostics can see which
// were emitted. Any thread.
#include <cstdint>
#include <vector>

struct PVKernelTracePoint {
    uint32_t code = 0;
    uint64_t arguments[4] = {0, 0, 0, 0};
};

void PVKernelTrace(uint32_t code, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0, uint64_t a4 = 0);

namespace pvsim::KernelTrace {
std::vector<PVKernelTracePoint> points();
void clear();
} // namespace pvsim::KernelTrace
