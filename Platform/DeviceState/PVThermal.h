#pragma once
// The thermal level (0 nominal and up as the device heats) and the named notification posted when it
// changes (PVNotify). The simulation's level (pvsim::Thermal) wins; without it the hottest zone of the
// host's /sys/class/thermal gives the level (below 60 °C 0, then one more per 10 °C, at most 4); without
// zones the level is 0. Any thread.
#include <cstdint>

inline constexpr const char* kPVThermalNotificationName = "com.veltrix.system.thermalstatus";

namespace PVThermal {
int32_t currentLevel();
} // namespace PVThermal
