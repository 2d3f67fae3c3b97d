/*
 * Keeps one process-wide call list behind a mutex, read through any YUCallCenter and replaced by
 * the simulation functions. The emergency functions go through setCurrentCalls(), which stores the
 * list, passes on whether it holds any call and then posts the change notification.
 */
#include "Platform/Telephony/PVTelephonyCallCenter.h"

#include "Platform/Log/PVLog.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Telephony/PVTelephonySim.h"

#include <mutex>

const char* const kYUCallCenterCallStatusChangedNotification = "YUCallCenterCallStatusChangedNotification";

namespace {

struct Calls {
    std::mutex mutex;
    std::vector<YUCall> calls;
};
Calls& calls() {
    static Calls* c = new Calls;
    return *c;
}

PVLogRef callLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "Telephony");
    return log;
}

} // namespace

std::shared_ptr<YUCallCenter> YUCallCenter::create(PVDispatchQueueRef queue) {
    if (!queue)
        return nullptr;
    return std::shared_ptr<YUCallCenter>(new YUCallCenter(std::move(queue)));
}

// The completion is queued rather than called directly; an empty one is ignored.
void YUCallCenter::registerWithCompletionHandler(std::function<void()> completion) {
    if (completion)
        fQueue->async([completion = std::move(completion)] { completion(); });
}

std::vector<YUCall> YUCallCenter::currentCalls() const {
    std::lock_guard lock(calls().mutex);
    return calls().calls;
}

namespace pvsim::Telephony {

void setCurrentCalls(std::vector<YUCall> list) {
    // The server sees the same calls: whether any is active or held, and its own call-status change.
    const bool active = !list.empty();
    {
        std::lock_guard lock(calls().mutex);
        calls().calls = std::move(list);
    }
    // Comes after the list is stored and the lock released: a listener calling currentCalls() then
    // gets the new list, and does not wait on a mutex this thread still holds.
    setCallActive(active);
    PVNotify::post(kYUCallCenterCallStatusChangedNotification);
}

void startEmergencyCall() {
    PVLOG_DEFAULT(callLog(), "simulated emergency call begins (nothing is dialled)");
    setCurrentCalls({YUCall{true, false}});
    setEmergencyCallStatus(true, false);
}

void connectEmergencyCall() {
    PVLOG_DEFAULT(callLog(), "simulated emergency call connected");
    setCurrentCalls({YUCall{true, true}});
}

void endEmergencyCall() {
    PVLOG_DEFAULT(callLog(), "simulated emergency call ends");
    setCurrentCalls({});
    setEmergencyCallStatus(false, false);
}

// Only empties the list: unlike setCurrentCalls({}), it posts no notification and does not call
// setCallActive().
void resetCalls() {
    std::lock_guard lock(calls().mutex);
    calls().calls.clear();
}

} // namespace pvsim::Telephony
