#include "Platform/Time/PVTime.h"

#include <ctime>

namespace {
uint64_t readNs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}
} // namespace

PVAbsoluteTime PVAbsoluteTimeGetCurrent() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) - kPVAbsoluteTimeIntervalSince1970 + double(ts.tv_nsec) * 1e-9;
}
uint64_t PVMachAbsoluteTime() { return readNs(CLOCK_MONOTONIC); }
uint64_t PVMachContinuousTime() { return readNs(CLOCK_BOOTTIME); }
PVTimebaseInfo PVMachTimebase() { return {1, 1}; }
