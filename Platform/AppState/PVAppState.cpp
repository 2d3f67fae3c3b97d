#include "Platform/AppState/PVAppState.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

struct Observer {
    PVDispatchQueueRef queue;
    std::shared_ptr<PVAppStateHandler> handler;
    std::shared_ptr<bool> live;
};

struct Registry {
    std::mutex lock;
    std::map<pid_t, int32_t> states;
    std::string foreground;
    std::map<PVAppStateToken, Observer> observers;
    PVAppStateToken lastToken = 0;
};

Registry& registry() {
    static Registry* r = new Registry; // used by late observers at exit
    return *r;
}

} // namespace

int32_t PVAppState::mostElevatedStateForPid(pid_t pid) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.states.find(pid);
    return it == r.states.end() ? kPVApplicationStateUnknown : it->second;
}

bool PVAppState::foregroundApplication(std::string& bundleIdentifier) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.foreground.empty())
        return false;
    bundleIdentifier = r.foreground;
    return true;
}

std::string PVAppState::description(int32_t state) {
    switch (state) {
    case kPVApplicationStateUnknown:
        return "Unknown";
    case kPVApplicationStateBackgroundSuspended:
        return "Background Suspended";
    case kPVApplicationStateForegroundRunning:
        return "Foreground Running";
    case kPVApplicationStateBackgroundRunning:
        return "Background Running";
    default:
        return "(unknown: " + std::to_string(state) + ")";
    }
}

PVAppStateToken PVAppState::observe(const PVDispatchQueueRef& queue, PVAppStateHandler handler) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    PVAppStateToken token = ++r.lastToken;
    r.observers[token] = Observer{queue, std::make_shared<PVAppStateHandler>(std::move(handler)),
                                  std::make_shared<bool>(true)};
    return token;
}

bool PVAppState::cancel(PVAppStateToken token) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.observers.find(token);
    if (it == r.observers.end())
        return false;
    *it->second.live = false;
    r.observers.erase(it);
    return true;
}

void pvsim::AppState::setState(pid_t pid, int32_t state) {
    Registry& r = registry();
    std::vector<Observer> told;
    {
        std::lock_guard<std::mutex> hold(r.lock);
        auto it = r.states.find(pid);
        const int32_t old = it == r.states.end() ? kPVApplicationStateUnknown : it->second;
        if (state == kPVApplicationStateUnknown)
            r.states.erase(pid);
        else
            r.states[pid] = state;
        if (old == state)
            return;
        for (auto& [token, observer] : r.observers)
            told.push_back(observer);
    }
    for (Observer& observer : told) {
        observer.queue->async([observer, pid, state] {
            if (*observer.live)
                (*observer.handler)(pid, state);
        });
    }
}

void pvsim::AppState::reset() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.states.clear();
    r.foreground.clear();
}

void pvsim::AppState::setForegroundApplication(const std::string& bundleIdentifier) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.foreground = bundleIdentifier;
}
