#pragma once
// The proximity framework's radio state tracker: tells its delegate the framework's state
// (kPVClosebandStatePoweredOn while the simulated module of PVBluetoothSim.h is on, unless the simulation
// sets a state of its own), once soon after creation and at each change.
//
// Delegate calls run on the queue given at creation, and never after invalidate() returns on that queue.
// Any thread otherwise.
#include "Platform/Dispatch/PVDispatch.h"

#include <memory>
#include <optional>

constexpr int kPVClosebandStateUnknown = 0;
constexpr int kPVClosebandStatePoweredOff = 2;
constexpr int kPVClosebandStatePoweredOn = 3;

class PVClosebandStateTracker;

class PVClosebandStateTrackerDelegate {
public:
    virtual ~PVClosebandStateTrackerDelegate() = default;
    virtual void closebandDidChangeState(PVClosebandStateTracker& tracker, int state) = 0;
};

class PVClosebandStateTracker {
public:
    // The delegate must stay alive until invalidate() (or destruction) has returned on the queue.
    static std::shared_ptr<PVClosebandStateTracker> create(PVClosebandStateTrackerDelegate* delegate,
                                                           PVDispatchQueueRef queue);
    ~PVClosebandStateTracker();
    PVClosebandStateTracker(const PVClosebandStateTracker&) = delete;
    PVClosebandStateTracker& operator=(const PVClosebandStateTracker&) = delete;

    int state() const;
    void invalidate();

    struct Impl;

private:
    PVClosebandStateTracker();
    std::shared_ptr<Impl> fImpl;
};

// Simulation controls. Any thread.
namespace pvsim::Bluetooth {
// A state of the framework's own (raised at every tracker), or none to follow the module's power again.
void setClosebandState(std::optional<int> state);
} // namespace pvsim::Bluetooth
