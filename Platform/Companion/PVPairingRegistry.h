#pragma once
// The paired-device registry: the identifier of the phone this watch is paired with ("" when none), and
// pair and unpair notifications. Observers are called through the poster they registered with (a silo's
// async), never inside the call that changed the pairing, in order.
//
// No platform registry exists here: the pairing is set by the simulation (pvsim::PairingRegistry below),
// which also makes the companion service's default paired device appear or go.
#include "Platform/Dispatch/PVFunction.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace PVPairingRegistry {
using Poster = std::function<void(PVBlock)>;
using Token = uint64_t;

struct Observer {
    std::function<void(const std::string& deviceID)> didPair;
    // The identifier that was paired.
    std::function<void(const std::string& deviceID)> didUnpair;
};

std::string pairedDeviceID();
// When the paired device was last inactive (absolute time), or nothing when the registry has no date.
std::optional<double> lastInactiveDate();
// 0 is never a token.
Token addObserver(Observer observer, Poster poster);
// Nothing reaches the observer once this returns, except a call already running.
void removeObserver(Token token);
} // namespace PVPairingRegistry

namespace pvsim::PairingRegistry {
// Pairs with the device (another one first unpaired); the companion service's paired device appears.
void pair(const std::string& deviceID);
// Unpairs (nothing when not paired); the companion service has no paired device.
void unpair();
// The paired device's last-inactive date (nothing: no date).
void setLastInactiveDate(std::optional<double> date);
// Back to no pairing and no date, without notifications; observers stay.
void reset();
} // namespace pvsim::PairingRegistry
