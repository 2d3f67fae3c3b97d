/*
 * Holds one process-wide pair of shifter functions that every instance consults; with none
 * installed, both queries answer false.
 */
#include "Platform/Env/PVLocationShifter.h"

#include <mutex>

namespace {
struct Installed {
    std::mutex lock;
    PVLocationShifter::NeedsShift needs;
    PVLocationShifter::Shift shift;
};
Installed& installed() {
    static Installed sInstalled;
    return sInstalled;
}
} // namespace

bool PVLocationShifter::needsShifting(double latitude, double longitude) const {
    auto& i = installed();
    std::lock_guard<std::mutex> g(i.lock);
    // An empty std::function would throw if called, hence the test first. The function runs under
    // the lock, so it must not call back into this class.
    return i.needs && i.needs(latitude, longitude);
}

bool PVLocationShifter::shiftCoordinate(double& latitude, double& longitude, double& accuracy) const {
    auto& i = installed();
    std::lock_guard<std::mutex> g(i.lock);
    return i.shift && i.shift(latitude, longitude, accuracy);
}

void PVLocationShifter::installForTesting(NeedsShift needs, Shift shift) {
    auto& i = installed();
    std::lock_guard<std::mutex> g(i.lock);
    i.needs = std::move(needs);
    i.shift = std::move(shift);
}

void PVLocationShifter::resetForTesting() {
    // Null makes both functions empty again.
    installForTesting(nullptr, nullptr);
}
