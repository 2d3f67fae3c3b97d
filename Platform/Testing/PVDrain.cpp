#include "Platform/Testing/PVDrain.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVActivity.h"
#include "Platform/Time/PVTimerService.h"

#include <cstdio>
#include <string>

namespace pvtest {

namespace {

std::string busyMessage(double timeoutSeconds) {
    char text[256];
    snprintf(text, sizeof text,
             "pvtest::drain: the process did not become idle within %g s of real time (%lld work items "
             "outstanding, main queue %s, %zu deadlines pending)",
             timeoutSeconds, (long long)PVActivity::outstanding(),
             PVDispatchMainQueueHasWork() ? "busy" : "empty", PVTimerService::pendingCount());
    return text;
}

} // namespace

void drain(double timeoutSeconds) {
    if (PVActivity::drain(timeoutSeconds))
        return;
    // The assertion's message goes to the log, which a test often captures: what CI keeps of a failed
    // run is its standard error, so the counts go there as well.
    const std::string message = busyMessage(timeoutSeconds);
    fprintf(stderr, "%s\n", message.c_str());
    PV_ASSERT_MSG(false, message.c_str());
}

} // namespace pvtest
