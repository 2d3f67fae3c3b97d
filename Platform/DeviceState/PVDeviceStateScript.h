#pragma once
// The device-state script of a simulated device: the device profile's "DeviceState" dictionary may name
// a "Script" (a timed script, Platform/Sim/PVSimScript.h, an absolute path) whose lines change what the
// device-state sources report while it plays, at their times:
//   <seconds> power connected=<0|1> level=<percent>   the battery (source 1) on or off its charger
//   <seconds> notify name=<name> state=<n>            a named notification's state, then the notification
//   <seconds> wrist state=<0|1|2> confidence=<0..3> charger=<0|1>
//                                                     the on-wrist monitor's state (0 unknown, 1 on
//                                                     the wrist, 2 off it), its confidence and the charger
// (a simulated world's watch worn, and its nights on the charger with the display off). It starts at the
// first use of the power sources or of an on-wrist monitor in the process, at the world clock when the
// profile has one (Platform/Device/PVWorldClock.h); pvsim::PowerSources::reset() ends it and turns the
// profile's script off. Any thread.
#include <string>

namespace pvsim::DeviceStateScript {
// Starts the profile's script once per process (what the first use of the power sources does).
void startProfileScript();
// Plays a script from now (tests): false, logged, when it cannot be read.
bool playScript(const std::string& path);
// Ends a playing script and turns the profile's off for the rest of the process (pvsim::PowerSources::
// reset calls it).
void stopForTesting();
} // namespace pvsim::DeviceStateScript
