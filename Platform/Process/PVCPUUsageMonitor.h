#pragma once
// The process CPU-usage monitor: the platform watches a process's CPU use and acts when it stays high.
// Nothing real is watched here; the switch is recorded so that callers that load the processor on
// purpose (the sensor temperature controller) can turn it off and back on, and tests can see that they
// did. Any thread.
namespace PVCPUUsageMonitor {
// Off for the calling process until restoreDefault().
void disableForProcess();
void restoreDefault();
bool isDisabled();
} // namespace PVCPUUsageMonitor
