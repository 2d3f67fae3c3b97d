#pragma once
// Power sources: the device's batteries as registry entries with their properties ("CurrentCapacity",
// "MaxCapacity", "ExternalConnected", "FullyCharged", "AdapterDetails" with "Description" and
// "FamilyCode"), and interest notifications that tell of a change (kPVPowerSourceMessageStatusChanged)
// on a run loop. The simulation's sources (pvsim::PowerSources) win; without them the device profile's
// "PowerSources" (Platform/Device/PVDevice.h): an array of property dictionaries (sources 1, 2, ...), or
// "Host" for the host's batteries of /sys/class/power_supply (read-only, no change notifications).
// Otherwise, and when the host has none, the device has one simulated battery at full charge, off its
// charger: the host's own power never decides the simulated device's. Any thread.
#include "Platform/Core/PVDictionary.h"
#include "Platform/Dispatch/PVFunction.h"
#include "Platform/RunLoop/PVRunLoop.h"

#include <cstdint>
#include <vector>

enum : uint32_t { kPVPowerSourceMessageStatusChanged = 0xE0024100 };

using PVPowerSourceID = uint32_t;
using PVPowerSourceInterest = uint64_t;
using PVPowerSourceHandler = PVFunction<void(PVPowerSourceID source, uint32_t messageType)>;

namespace PVPowerSources {
// Whether the device has a battery gauge at all.
bool hasBatteryGauge();
// Whether a power source is on external power ("ExternalConnected"); false on battery.
bool isOnExternalPower();
// The sources present now (matching "HWPowerSource").
std::vector<PVPowerSourceID> matchingSources();
// The source's properties; null for an unknown source.
PVDictionaryRef copyProperties(PVPowerSourceID source);
// Change messages of the source on runLoop in mode; 0 when the source is unknown.
PVPowerSourceInterest addInterest(PVPowerSourceID source, const PVRunLoopRef& runLoop,
                                  const PVRunLoopMode& mode, PVPowerSourceHandler handler);
void removeInterest(PVPowerSourceInterest interest);
} // namespace PVPowerSources
