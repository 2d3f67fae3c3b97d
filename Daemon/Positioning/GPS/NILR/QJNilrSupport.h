#pragma once
// What the network-initiated sessions share inside the library (their log categories are in QJNilrLog.h):
// the posting of work that a session gone by then drops, and the two execute wrappers the owner's form runs
// its requests through (an absent wrapper runs nothing; results are not looked at).
#include "Daemon/Positioning/GPS/Device/QJGnssDaemonDevice.h"
#include "Daemon/Positioning/GPS/NILR/QJNilrLog.h"
#include "Daemon/Positioning/GPS/TESSEL/QJTesselController.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"

#include <functional>
#include <memory>

namespace QJNilr {

// Runs fn on queue later, unless alive has expired by then.
void postWhileAlive(const PVDispatchQueueRef& queue, std::weak_ptr<int> alive, std::function<void()> fn);

struct Wrappers {
    QJGnssDaemonDevice::ExecuteWrapper device;
    QJTesselController::ExecuteWrapper tessel;
    void onDevice(const std::function<void(QJGnssDaemonDevice&)>& fn) const {
        if (device)
            device(fn);
    }
    void onTessel(const std::function<void(QJTesselController&)>& fn) const {
        if (tessel)
            tessel(fn);
    }
};

} // namespace QJNilr
