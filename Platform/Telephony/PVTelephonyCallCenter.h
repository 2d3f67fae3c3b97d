#pragma once
// The telephony utilities' call centre: the current calls, each with its emergency and connected flags,
// and a change of any call posted as "YUCallCenterCallStatusChangedNotification" on the process's named
// notifications (Platform/Notify). A call centre is made on a dispatch queue, where its registration
// completes. The calls come from the simulation (pvsim::Telephony below, or the cell scripts' @emergencycall
// lines); nothing is ever dialled. Any thread.
#include "Platform/Dispatch/PVDispatch.h"

#include <functional>
#include <memory>
#include <vector>

struct YUCall {
    bool isEmergency = false;
    bool isConnected = false;
};

extern const char* const kYUCallCenterCallStatusChangedNotification;

class YUCallCenter {
public:
    static std::shared_ptr<YUCallCenter> create(PVDispatchQueueRef queue);
    // completion runs on the call centre's queue once it follows the calls.
    void registerWithCompletionHandler(std::function<void()> completion);
    std::vector<YUCall> currentCalls() const;

private:
    explicit YUCallCenter(PVDispatchQueueRef queue) : fQueue(std::move(queue)) {}
    PVDispatchQueueRef fQueue;
};

namespace pvsim::Telephony {
// Replaces the current calls and posts the change; the server then reports a call active while any is
// there (pvsim::Telephony::setCallActive).
void setCurrentCalls(std::vector<YUCall> calls);
// An emergency call on the call centre and the server together: begun (not connected yet), connected,
// ended. Each posts the call centre's change and the server's emergency-call status change.
void startEmergencyCall();
void connectEmergencyCall();
void endEmergencyCall();
} // namespace pvsim::Telephony
