/*
 * Answers the baseband controller calls from the device registry and the simulated modem. A
 * controller exists only when the registry has the baseband entry; the other calls refuse a null
 * one, so a failed creation can be passed straight on.
 */
#include "Platform/Baseband/TelephonyBaseband.h"

#include "Platform/Baseband/PVModemSim.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Time/PVTime.h"

struct TelephonyBasebandController {};

TelephonyBasebandControllerRef TelephonyBasebandCreateController(const void*) {
    if (!PVRegistry::firstMatching("VeltrixBaseband"))
        return nullptr;
    return std::make_shared<TelephonyBasebandController>();
}

bool TelephonyBasebandAPTimeSync(const TelephonyBasebandControllerRef& controller, uint64_t ticks[2]) {
    if (!controller || !ticks || pvsim::modem().timeSyncFails())
        return false;
    // This first reading is also the time given to the modem, so ticks[0] equals the recorded
    // pulse.
    uint64_t before = PVMachAbsoluteTime();
    pvsim::modem().recordTimeSyncPulse(before);
    uint64_t after = PVMachAbsoluteTime();
    ticks[0] = before;
    ticks[1] = after;
    return true;
}

bool TelephonyBasebandGetReset(const TelephonyBasebandControllerRef& controller, bool* inReset) {
    if (!controller || !inReset || pvsim::Telephony::basebandResetQueryFails())
        return false;
    *inReset = pvsim::Telephony::basebandInReset();
    return true;
}
