#include "Platform/DeviceState/PVOnWristMonitor.h"

#include "Platform/DeviceState/PVDeviceStateSim.h"

#include <mutex>
#include <vector>

struct PVOnWristMonitor::Private {
    std::mutex mutex;
    std::shared_ptr<Delegate> delegate;
    PVDispatchQueueRef queue;
    bool active = false;
};

namespace {

std::mutex gMutex;
PVOnWristState gState;
std::vector<std::weak_ptr<PVOnWristMonitor::Private>> gMonitors;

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
        std::lock_guard lock(fPrivate->mutex);
        if (fPrivate->active)
            return;
        fPrivate->active = true;
    }
    std::lock_guard lock(gMutex);
    gMonitors.push_back(fPrivate);
}

void PVOnWristMonitor::invalidate() {
    std::lock_guard lock(fPrivate->mutex);
    fPrivate->active = false;
    fPrivate->delegate.reset();
}

PVOnWristState PVOnWristMonitor::currentState() const {
    std::lock_guard lock(gMutex);
    return gState;
}

namespace pvsim::OnWrist {

void setState(const PVOnWristState& state) {
    std::vector<std::shared_ptr<PVOnWristMonitor::Private>> monitors;
    PVOnWristState from;
    {
        std::lock_guard lock(gMutex);
        from = gState;
        gState = state;
        std::erase_if(gMonitors, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : gMonitors)
            if (auto monitor = weak.lock())
                monitors.push_back(std::move(monitor));
    }
    for (const auto& monitor : monitors) {
        std::lock_guard lock(monitor->mutex);
        if (!monitor->active || !monitor->delegate || !monitor->queue)
            continue;
        std::weak_ptr<PVOnWristMonitor::Private> weak = monitor;
        monitor->queue->async([weak, state, from] {
            auto target = weak.lock();
            if (!target)
                return;
            std::shared_ptr<PVOnWristMonitor::Delegate> delegate;
            {
                std::lock_guard lock(target->mutex);
                if (target->active)
                    delegate = target->delegate;
            }
            if (delegate)
                (*delegate)(state, from);
        });
    }
}

PVOnWristState state() {
    std::lock_guard lock(gMutex);
    return gState;
}

void reset() {
    std::lock_guard lock(gMutex);
    gState = PVOnWristState{};
}

} // namespace pvsim::OnWrist
