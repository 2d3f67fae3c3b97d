#include "Platform/AudioRoute/PVAudioRoute.h"

#include <mutex>
#include <set>

namespace {
struct State {
    std::mutex mutex;
    std::set<std::string> longFormVideo;
};
State& state() {
    static State* s = new State(); // never destroyed: asked from any thread until the process ends
    return *s;
}
} // namespace

bool PVAudioRoute::hasLongFormVideoRouteSharingPolicy(const std::string& bundleIdentifier) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.longFormVideo.count(bundleIdentifier) != 0;
}

void pvsim::AudioRoute::setLongFormVideoRouteSharingPolicy(const std::string& bundleIdentifier, bool has) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (has)
        s.longFormVideo.insert(bundleIdentifier);
    else
        s.longFormVideo.erase(bundleIdentifier);
}

void pvsim::AudioRoute::reset() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.longFormVideo.clear();
}
