/*
 * Keeps one process-wide pairing state behind a mutex and reports its changes to observers. The
 * simulation calls change the state under the lock, release it, and only then hand the change to
 * notify(), which copies the observer list and posts one block per observer through its own
 * poster. A flag shared between the list entry and its posted blocks lets a removal silence blocks
 * that have not run yet.
 */
#include "Platform/Companion/PVPairingRegistry.h"

#include "Platform/Companion/PVCompanionService.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {
struct Entry {
    PVPairingRegistry::Observer observer;
    PVPairingRegistry::Poster poster;
    // Cleared on removal, so a notification already posted finds nothing to call.
    std::shared_ptr<bool> live;
};

struct State {
    std::mutex lock;
    std::string deviceID;
    std::optional<double> lastInactive;
    PVPairingRegistry::Token nextToken = 1;
    std::map<PVPairingRegistry::Token, Entry> observers;
};

State& state() {
    // Allocated on first use and never deleted, so calls made while other statics are being
    // destroyed still find it.
    static State* s = new State;
    return *s;
}

void notify(bool paired, const std::string& deviceID) {
    // Entries are copied so that no poster runs under the lock: one that ran its block inline
    // could call back into the registry, which would deadlock on this non-recursive mutex.
    std::vector<Entry> to;
    {
        State& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        for (const auto& [token, entry] : s.observers)
            to.push_back(entry);
    }
    for (auto& entry : to) {
        auto call = paired ? entry.observer.didPair : entry.observer.didUnpair;
        if (!call || !entry.poster)
            continue;
        entry.poster([call, deviceID, live = entry.live] {
            if (*live)
                call(deviceID);
        });
    }
}
} // namespace

namespace PVPairingRegistry {
std::string pairedDeviceID() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.deviceID;
}

std::optional<double> lastInactiveDate() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.lastInactive;
}

Token addObserver(Observer observer, Poster poster) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    const Token token = s.nextToken++;
    s.observers[token] = {std::move(observer), std::move(poster), std::make_shared<bool>(true)};
    return token;
}

void removeObserver(Token token) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.observers.find(token);
    if (it == s.observers.end())
        return;
    *it->second.live = false;
    s.observers.erase(it);
}
} // namespace PVPairingRegistry

namespace pvsim::PairingRegistry {
void pair(const std::string& deviceID) {
    if (deviceID.empty())
        return;
    std::string previous;
    {
        State& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.deviceID == deviceID)
            return;
        previous = s.deviceID;
        s.deviceID = deviceID;
    }
    // Going from A to B posts didUnpair(A), then didPair(B). B is already stored by then, so an
    // observer handling the unpair of A reads B from pairedDeviceID().
    if (!previous.empty())
        notify(false, previous);
    PVCompanionSim::setPaired(true);
    notify(true, deviceID);
}

void unpair() {
    std::string previous;
    {
        State& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        // The swap takes the old identifier and leaves "" in one locked step, so a second unpair()
        // finds nothing and posts nothing.
        previous.swap(s.deviceID);
    }
    if (previous.empty())
        return;
    PVCompanionSim::setPaired(false);
    notify(false, previous);
}

void setLastInactiveDate(std::optional<double> date) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.lastInactive = date;
}

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.deviceID.clear();
    s.lastInactive.reset();
}
} // namespace pvsim::PairingRegistry
