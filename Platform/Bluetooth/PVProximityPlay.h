#pragma once
// Between the proximity framework's simulation and its script player (not for other users): a new play
// ends the one before, and a reset ends any play.
#include <cstdint>

namespace pvsim::Bluetooth::detail {
// Starts a new play, ending the one before; its generation.
uint64_t newProximityPlay();
bool proximityPlayIsCurrent(uint64_t generation);
// Plays the device profile's "Bluetooth" "ProximityScript" when one is named (false, logged, when it
// does not play).
bool playProfileProximityScript();
} // namespace pvsim::Bluetooth::detail
