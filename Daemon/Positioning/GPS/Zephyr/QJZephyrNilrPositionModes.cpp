/*
 * Turns one SIM's emergency settings into position-mode masks, starting from the member defaults
 * and widening them only where the carrier allows it.
 */
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrNilrPositionModes.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"

namespace QJZephyrNilr {

namespace {
// The control-plane bits added for each MS-assisted bit the carrier sets; other bits are not modes.
struct AssistedBit {
    uint32_t requested;
    uint32_t added;
};
constexpr AssistedBit kControlPlaneAssisted[] = {{0x1, 0x20}, {0x2, 0x08}, {0x4, 0x02}};
} // namespace

PositionModes::PositionModes(const QJEmergencyController::LocationSettings& settings) {
    const bool watch = QJPlatformInfo::isWatch();
    if (settings.suplSupported) {
        // Without SUPL support the user-plane mask keeps its default 0, even if the carrier
        // enables MS-assisted modes.
        userPlaneModeMask = 5;
        if (settings.emergency.userPlane.enableMSAssisted != 0) {
            if (watch)
                EMERG_LOG_FAULT("cannot enable MSA on watch");
            else
                userPlaneModeMask = 15;
        }
    }
    if (const uint32_t assisted = settings.emergency.controlPlane.enableMSAssisted) {
        if (watch) {
            EMERG_LOG_FAULT("cannot enable MSA on watch");
        } else {
            // Bits are only ever added to the default 0x15: a setting of 0x5 adds 0x20 and 0x02,
            // giving 0x37, and bits above 0x4 change nothing.
            for (const AssistedBit& bit : kControlPlaneAssisted)
                if (assisted & bit.requested)
                    controlPlaneModeMask |= bit.added;
        }
    }
}

} // namespace QJZephyrNilr
