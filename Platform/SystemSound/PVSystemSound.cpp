/*
 * Records requested sound identifiers in one process-wide list, in the order the requests take the
 * mutex; nothing is played.
 */
#include "Platform/SystemSound/PVSystemSound.h"

#include "Platform/Log/PVLog.h"

#include <mutex>

namespace {
std::mutex& lock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
// Call with lock() held. The vector is never deleted, so requests made during static destruction
// still have a live list.
std::vector<uint32_t>& played() {
    static std::vector<uint32_t>* sounds = new std::vector<uint32_t>;
    return *sounds;
}
} // namespace

void PVSystemSound::play(uint32_t soundId) {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Platform", "SystemSound");
    PVLOG_DEBUG(log, "system sound %{public}u (not played)", soundId);
    std::lock_guard<std::mutex> guard(lock());
    played().push_back(soundId);
}

std::vector<uint32_t> PVSystemSound::playedForTesting() {
    std::lock_guard<std::mutex> guard(lock());
    return played();
}

void PVSystemSound::resetForTesting() {
    std::lock_guard<std::mutex> guard(lock());
    played().clear();
}
