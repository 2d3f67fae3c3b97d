#pragma once
// The baseband controller library: a reference to the baseband controller, the application-processor to
// baseband time-sync pulse, and whether the baseband is in reset. A device without a baseband (no
// registry entry of class "VeltrixBaseband" in the device profile) has no controller. The pulse is seen
// by the simulated modem (pvsim::Modem); the reset state follows pvsim::Telephony's baseband reset
// (PVTelephonySim.h). Any thread.
#include <cstdint>
#include <memory>

struct TelephonyBasebandController;
using TelephonyBasebandControllerRef = std::shared_ptr<TelephonyBasebandController>;

// The allocator argument is accepted and not used.
TelephonyBasebandControllerRef TelephonyBasebandCreateController(const void* allocator = nullptr);
// Raises the pulse: ticks[0] and ticks[1] are the tick clock (PVMachAbsoluteTime, nanoseconds) just before
// and just after it. False (ticks untouched) without a controller or while the modem's failure switch is on.
bool TelephonyBasebandAPTimeSync(const TelephonyBasebandControllerRef& controller, uint64_t ticks[2]);
// Whether the query succeeded; *inReset is true while the baseband is in reset.
bool TelephonyBasebandGetReset(const TelephonyBasebandControllerRef& controller, bool* inReset);
