#pragma once
// System power messages: a registration hears the device's sleep and wake steps on a run loop and
// acknowledges the ones that wait for it (can-sleep, will-sleep) with allowPowerChange. On this platform
// the messages come from the simulation (pvsim::SystemPower in PVDeviceStateSim.h), which records every
// acknowledgement. Any thread; callbacks run on the run loop given at registration.
#include "Platform/Dispatch/PVFunction.h"
#include "Platform/RunLoop/PVRunLoop.h"

#include <cstdint>

enum : uint32_t {
    kPVSystemPowerMessageCanSystemSleep = 0xE0000270,
    kPVSystemPowerMessageSystemWillSleep = 0xE0000280,
    kPVSystemPowerMessageSystemWillNotSleep = 0xE0000290,
    kPVSystemPowerMessageSystemHasPoweredOn = 0xE0000300,
    kPVSystemPowerMessageSystemWillPowerOn = 0xE0000320,
};

// The connection through which a registration acknowledges; 0 when the registration failed.
using PVSystemPowerConnection = uint64_t;
using PVSystemPowerCallback = PVFunction<void(uint32_t messageType, intptr_t notificationID)>;

namespace PVSystemPower {
// Registers for the messages, delivered on runLoop in mode; 0 when the platform refuses.
PVSystemPowerConnection registerForSystemPower(const PVRunLoopRef& runLoop, const PVRunLoopMode& mode,
                                               PVSystemPowerCallback callback);
// After it returns no message starts for the registration.
void deregister(PVSystemPowerConnection connection);
// Lets the step of the message go on; false for an unknown connection.
bool allowPowerChange(PVSystemPowerConnection connection, intptr_t notificationID);
} // namespace PVSystemPower
