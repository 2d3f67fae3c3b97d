/*
 * Records requested sound ids in call order in a mutex-guarded list, which the simulation reads
 * back as a copy, and logs each request.
 */
#include "Platform/DeviceState/PVSystemSound.h"

#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Log/PVLog.h"

#include <mutex>

namespace {

std::mutex gSoundMutex;
std::vector<uint32_t> gPlayed;

PVLogRef soundLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "SystemSound");
    return log;
}

} // namespace

void PVSystemSoundPlay(uint32_t soundId) {
    {
        // The scope ends before the logging, so a slow log does not hold up other callers.
        std::lock_guard lock(gSoundMutex);
        gPlayed.push_back(soundId);
    }
    PVLOG_DEFAULT(soundLog(), "system sound %u requested (simulated device: not played)", soundId);
}

namespace pvsim::SystemSound {

std::vector<uint32_t> played() {
    std::lock_guard lock(gSoundMutex);
    return gPlayed;
}

void reset() {
    std::lock_guard lock(gSoundMutex);
    gPlayed.clear();
}

} // namespace pvsim::SystemSound
