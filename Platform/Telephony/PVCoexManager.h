#pragma once
// The radio coexistence manager's inter-RAT interface: a client registers with its number and a queue
// for the manager's own callbacks, then asserts a baseband state. Nothing here reaches a radio: the
// simulation (pvsim::Telephony, PVTelephonySim.h) records each call in its journal. Any thread.
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <memory>

class PVCoexIRATInterface {
public:
    // Null when the simulation says the manager is not available (pvsim::Telephony::setCoexAvailable).
    static std::unique_ptr<PVCoexIRATInterface> create();
    ~PVCoexIRATInterface();

    void registerClient(int32_t client, PVDispatchQueueRef queue);
    void assertRadiohostBaseBand(int32_t state);

private:
    PVCoexIRATInterface() = default;
    int32_t fClient = -1;
};
