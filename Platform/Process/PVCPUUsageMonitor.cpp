/*
 * Keeps one atomic flag, not a count: a single restoreDefault() undoes any number of
 * disableForProcess() calls.
 */
#include "Platform/Process/PVCPUUsageMonitor.h"

#include <atomic>

namespace {
std::atomic<bool> gDisabled{false};
}

namespace PVCPUUsageMonitor {
void disableForProcess() {
    gDisabled = true;
}
void restoreDefault() {
    gDisabled = false;
}
bool isDisabled() {
    return gDisabled.load();
}
} // namespace PVCPUUsageMonitor
