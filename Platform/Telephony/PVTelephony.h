#pragma once
// The telephony framework's cell monitor, as the daemon's cell consumers need it: a client created on a
// dispatch queue is called there with each SIM slot's cell-monitor array (one dictionary per cell) when
// the simulation reports new cells (pvsim::Telephony, PVTelephonySim.h). A client invalidated before a
// delivery runs is not called. Nothing is ever sent to a network.
#include "Platform/Core/PVType.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <functional>
#include <memory>

class PVTelephonyCellMonitor : public std::enable_shared_from_this<PVTelephonyCellMonitor> {
public:
    using Callback = std::function<void(uint32_t slot, PVArrayRef cells)>;

    // The first client of the process starts the default cell script (see pvsim::Telephony).
    static std::shared_ptr<PVTelephonyCellMonitor> create(PVDispatchQueueRef queue, Callback callback);
    ~PVTelephonyCellMonitor();
    void invalidate();

    // The cells last reported for a slot (an empty array before any report).
    static PVArrayRef copyCellInfo(uint32_t slot);

    // For the simulation.
    void deliver(uint32_t slot, PVArrayRef cells);

private:
    PVTelephonyCellMonitor(PVDispatchQueueRef queue, Callback callback);
    PVDispatchQueueRef fQueue;
    Callback fCallback;
    std::shared_ptr<bool> fValid;
};
