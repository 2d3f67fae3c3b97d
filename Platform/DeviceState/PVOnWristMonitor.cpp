/*
 * Keeps one on-wrist state for the process and queues each state that is set to the active
 * monitors. setState() stores the new state, collects the living monitors from a list of weak
 * references and hands them to deliver(), which posts the delegate's call to the monitor's queue.
 * activate() adds a monitor to that list; invalidate() switches it off without touching the list.
 */
#include "Platform/DeviceState/PVOnWristMonitor.h"

#include "Platform/DeviceState/PVDeviceStateScript.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"

#include <mutex>
#include <vector>

struct PVOnWristMonitor::Private {
    std::mutex mutex;
    // Shared, so that a queued call can keep the delegate alive and run it outside the mutex while
    // invalidate() or setDelegate() replaces it.
    std::shared_ptr<Delegate> delegate;
    PVDispatchQueueRef queue;
    bool active = false;
};

namespace {

// Taken before a monitor's own mutex where both are held, as when activate() calls deliver().
std::mutex gOnWristMutex;
PVOnWristState gState;
bool gStateSet = false; // set since the last reset
std::vector<std::weak_ptr<PVOnWristMonitor::Private>> gMonitors;

// Queues the delegate's call on the monitor's queue, if it is still active then.
void deliver(const std::shared_ptr<PVOnWristMonitor::Private>& monitor, const PVOnWristState& state,
             const PVOnWristState& from) {
    std::lock_guard lock(monitor->mutex);
    if (!monitor->active || !monitor->delegate || !monitor->queue)
        return;
    // Weak, so that a waiting call does not keep a destroyed monitor's data alive.
    std::weak_ptr<PVOnWristMonitor::Private> weak = monitor;
    monitor->queue->async([weak, state, from] {
        auto target = weak.lock();
        if (!target)
            return;
        std::shared_ptr<PVOnWristMonitor::Delegate> delegate;
        {
            // Asked again when the call runs, as invalidate() may have come since it was queued.
            std::lock_guard lock(target->mutex);
            if (target->active)
                delegate = target->delegate;
        }
        if (delegate)
            (*delegate)(state, from);
    });
}

} // namespace

std::shared_ptr<PVOnWristMonitor> PVOnWristMonitor::create() {
    return std::shared_ptr<PVOnWristMonitor>(new PVOnWristMonitor());
}

PVOnWristMonitor::PVOnWristMonitor() : fPrivate(std::make_shared<Private>()) {}

PVOnWristMonitor::~PVOnWristMonitor() {
    invalidate();
}

void PVOnWristMonitor::setDelegate(Delegate delegate) {
    std::lock_guard lock(fPrivate->mutex);
    fPrivate->delegate = std::make_shared<Delegate>(std::move(delegate));
}

void PVOnWristMonitor::setQueue(PVDispatchQueueRef queue) {
    std::lock_guard lock(fPrivate->mutex);
    fPrivate->queue = std::move(queue);
}

void PVOnWristMonitor::activate() {
    {
        // Released before deliver(), which locks the same non-recursive mutex.
        std::lock_guard lock(fPrivate->mutex);
        if (fPrivate->active)
            return;
        fPrivate->active = true;
    }
    // The device profile's script is what sets a simulated watch's wrist state.
    pvsim::DeviceStateScript::startProfileScript();
    std::lock_guard lock(gOnWristMutex);
    gMonitors.push_back(fPrivate);
    // A monitor activated after the last change hears the state that holds, as from an unknown one (the
    // sensor reports changes only); queued under the lock, before any later change.
    if (gStateSet)
        deliver(fPrivate, gState, PVOnWristState{});
}

void PVOnWristMonitor::invalidate() {
    std::lock_guard lock(fPrivate->mutex);
    fPrivate->active = false;
    fPrivate->delegate.reset();
}

PVOnWristState PVOnWristMonitor::currentState() const {
    std::lock_guard lock(gOnWristMutex);
    return gState;
}

namespace pvsim::OnWrist {

void setState(const PVOnWristState& state) {
    std::vector<std::shared_ptr<PVOnWristMonitor::Private>> monitors;
    PVOnWristState from;
    {
        std::lock_guard lock(gOnWristMutex);
        from = gState;
        gState = state;
        gStateSet = true;
        std::erase_if(gMonitors, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : gMonitors)
            if (auto monitor = weak.lock())
                monitors.push_back(std::move(monitor));
    }
    // Outside gOnWristMutex, on strong references that outlast the list's lock.
    for (const auto& monitor : monitors)
        deliver(monitor, state, from);
}

PVOnWristState state() {
    std::lock_guard lock(gOnWristMutex);
    return gState;
}

// The monitor list stays, so active monitors hear the next setState(), with the default state as
// the one before.
void reset() {
    std::lock_guard lock(gOnWristMutex);
    gState = PVOnWristState{};
    gStateSet = false;
}

} // namespace pvsim::OnWrist
