#pragma once
// The on-wrist monitor: whether the watch is worn, as the wrist-detection sensor and the system decide.
// An activated monitor calls its delegate on its queue with the new state and the one before, at every
// change, and once at its activation with the state that holds when one was set (the one before it then
// the default, unknown); the simulated device state (pvsim::OnWrist, or the device profile's device-state
// script, Platform/DeviceState/PVDeviceStateScript.h) sets the state. State and confidence are the
// platform's values (state: 0 unknown, 1 on the wrist, 2 off the wrist, the values the watch orientation
// service's consumers read as on the wrist for 1; confidence: 0 none, 1 low, 2 high, 3 pending); consumers
// remap them as they need.
//
// Any thread; the delegate runs on the queue given.
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <memory>

struct PVOnWristState {
    int32_t onWristState = 0;       // effective
    int32_t sensorOnWristState = 0; // as the sensor alone sees it
    int32_t confidence = 0;
    uint64_t timestamp = 0;
    bool onCharger = false;
    bool forceOnWristEnabled = false;
    bool wristDetectionDisabled = false;
};

class PVOnWristMonitor : public std::enable_shared_from_this<PVOnWristMonitor> {
public:
    using Delegate = PVFunction<void(const PVOnWristState& state, const PVOnWristState& from)>;

    static std::shared_ptr<PVOnWristMonitor> create();
    ~PVOnWristMonitor();

    void setDelegate(Delegate delegate);
    void setQueue(PVDispatchQueueRef queue);
    // Starts the deliveries (the delegate and the queue are set before).
    void activate();
    // No delivery starts after it returns.
    void invalidate();
    PVOnWristState currentState() const;

    struct Private;

private:
    PVOnWristMonitor();
    std::shared_ptr<Private> fPrivate;
};
