#pragma once
// Whether the watch's screen sleeps. The simulated screen sleeps unless the simulation
// (pvsim::Display) says it is awake: a watch's screen is dark most of the time. Any thread.
namespace PVDisplayState {
bool isScreenAsleep();
} // namespace PVDisplayState

namespace pvsim::Display {
void setScreenAsleep(bool asleep);
// Back to a sleeping screen.
void reset();
} // namespace pvsim::Display
