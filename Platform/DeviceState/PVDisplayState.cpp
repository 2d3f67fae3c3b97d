/*
 * One process-wide atomic flag holds whether the screen sleeps; it starts asleep, and reset()
 * restores that.
 */
#include "Platform/DeviceState/PVDisplayState.h"

#include <atomic>

namespace {
std::atomic<bool> sAsleep{true};
} // namespace

bool PVDisplayState::isScreenAsleep() {
    return sAsleep.load();
}

void pvsim::Display::setScreenAsleep(bool asleep) {
    sAsleep.store(asleep);
}

void pvsim::Display::reset() {
    sAsleep.store(true);
}
