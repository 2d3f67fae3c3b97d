#include "Platform/Testing/PVDrain.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVActivity.h"
#include "Platform/Time/PVTimerService.h"

#include <string>

namespace pvtest {

void drain(double timeoutSeconds) {
    const bool idle = PVActivity::drain(timeoutSeconds);
    PV_ASSERT_MSG(idle, ("pvtest::drain: the process did not become idle within " +
                         std::to_string(int64_t(timeoutSeconds)) + " s of real time (" +
                         std::to_string(PVActivity::outstanding()) + " work items outstanding, main queue " +
                         (PVDispatchMainQueueHasWork() ? "busy" : "empty") + ", " +
                         std::to_string(PVTimerService::pendingCount()) + " deadlines pending)")
                            .c_str());
}

} // namespace pvtest
