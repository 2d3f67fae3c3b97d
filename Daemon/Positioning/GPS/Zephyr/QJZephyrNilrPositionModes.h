#pragma once
// QJZephyrNilr::PositionModes: the four position-mode values the baseband's position service takes for
// network-initiated positioning (user-plane, control-plane and common mode masks, the GSM user-plane
// measurement-report flag), computed from one SIM's emergency location settings. The baseband-integrated
// controller and the position-service manager both hand them to the engine unchanged.
//
// MS-assisted modes are never granted on a watch: each plane that asks for them logs one fault line and
// keeps its device-based modes. Plain values, any thread.
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"

#include <cstdint>

namespace QJZephyrNilr {

struct PositionModes {
    explicit PositionModes(const QJEmergencyController::LocationSettings& settings);

    uint32_t userPlaneModeMask = 0;       // 0 without usable SUPL settings, 5, or 15 with MS-assisted
    uint32_t controlPlaneModeMask = 0x15; // plus 0x20, 0x08, 0x02 for MS-assisted bits 0x1, 0x2, 0x4
    uint32_t commonModeMask = 1;
    uint8_t gsmUserPlaneNetworkMeasurementReport = 0;
};

} // namespace QJZephyrNilr
