/*
 * Keeps one process-wide registry of observations, keyed by token, and one state value per name,
 * all under a single mutex. A post collects the matching observations under the lock, releases it,
 * and then delivers to each on its queue, its run loop or, with neither, the calling thread.
 * Cancelling erases the entry and clears its active flag, which a delivery tests just before it
 * calls the handler, so deliveries already queued are dropped.
 */
#include "Platform/Notify/PVNotify.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

// Shared by the registry and by pending deliveries. All fields but active are set before the
// observation enters the map and stay unchanged, so deliver reads them without the lock.
struct Observation {
    PVNotifyToken token = kPVNotifyTokenNone;
    std::string name;
    // Only compared as an address, never dereferenced.
    const void* owner = nullptr;
    PVDispatchQueueRef queue;
    PVRunLoopRef runLoop;
    PVRunLoopMode mode;
    PVNotifyHandler handler;
    // Atomic because cancel writes it under the mutex while a delivery reads it without.
    std::atomic<bool> active{true};
};
using ObservationRef = std::shared_ptr<Observation>;

struct Center {
    std::mutex mutex;
    PVNotifyToken lastToken = kPVNotifyTokenNone;
    std::map<PVNotifyToken, ObservationRef> byToken; // token order is registration order
    // Independent of observations: a name can have a state with no observer, and cancelling leaves
    // it in place.
    std::unordered_map<std::string, uint64_t> states;
};

Center& center() {
    static Center* c = new Center; // reached from other threads until the process ends
    return *c;
}

// Registers an observation; target names where it is delivered.
template <class Target>
PVNotifyToken add(const std::string& name, const void* owner, PVNotifyHandler handler, Target&& target) {
    if (!handler)
        return kPVNotifyTokenNone;
    auto observation = std::make_shared<Observation>();
    observation->name = name;
    observation->owner = owner;
    observation->handler = std::move(handler);
    target(*observation);
    auto& c = center();
    std::lock_guard lock(c.mutex);
    // Incremented before use, so the first token is 1 and 0 stays free for kPVNotifyTokenNone.
    observation->token = ++c.lastToken;
    c.byToken.emplace(observation->token, observation);
    return observation->token;
}

void deliver(const ObservationRef& observation) {
    // The block holds its own reference, so the handler outlives a cancel that erases the map
    // entry.
    auto run = [observation] {
        if (observation->active)
            observation->handler(observation->token);
    };
    if (observation->queue)
        observation->queue->async(std::move(run));
    else if (observation->runLoop)
        observation->runLoop->performBlock(observation->mode, std::move(run));
    else
        run();
}

} // namespace

namespace PVNotify {

size_t post(const std::string& name) {
    // Handlers run after the lock is released: an immediate one may call back into PVNotify, which
    // would deadlock on this non-recursive mutex. Observations added by a handler are not reached
    // by the current post.
    std::vector<ObservationRef> targets;
    {
        auto& c = center();
        std::lock_guard lock(c.mutex);
        for (const auto& [token, observation] : c.byToken)
            if (observation->name == name)
                targets.push_back(observation);
    }
    for (const auto& observation : targets)
        deliver(observation);
    // Counts the matches found under the lock, including any cancelled before their delivery ran.
    return targets.size();
}

PVNotifyToken observe(const std::string& name, const PVDispatchQueueRef& queue, PVNotifyHandler handler,
                      const void* owner) {
    // Without this check an empty queue would register an observation that deliver runs on the
    // posting thread.
    if (!queue)
        return kPVNotifyTokenNone;
    return add(name, owner, std::move(handler), [&](Observation& o) { o.queue = queue; });
}

PVNotifyToken observe(const std::string& name, const PVRunLoopRef& runLoop, const PVRunLoopMode& mode,
                      PVNotifyHandler handler, const void* owner) {
    if (!runLoop)
        return kPVNotifyTokenNone;
    return add(name, owner, std::move(handler), [&](Observation& o) {
        o.runLoop = runLoop;
        o.mode = mode;
    });
}

PVNotifyToken observeImmediately(const std::string& name, PVNotifyHandler handler, const void* owner) {
    return add(name, owner, std::move(handler), [](Observation&) {});
}

bool cancel(PVNotifyToken token) {
    auto& c = center();
    std::lock_guard lock(c.mutex);
    auto it = c.byToken.find(token);
    if (it == c.byToken.end())
        return false;
    it->second->active = false;
    c.byToken.erase(it);
    return true;
}

size_t cancelAll(const void* owner) {
    // Null is the owner of every ungrouped observation; without this check they would all be
    // cancelled together.
    if (!owner)
        return 0;
    auto& c = center();
    std::lock_guard lock(c.mutex);
    size_t n = 0;
    for (auto it = c.byToken.begin(); it != c.byToken.end();) {
        if (it->second->owner == owner) {
            it->second->active = false;
            it = c.byToken.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    return n;
}

bool isObserving(PVNotifyToken token) {
    auto& c = center();
    std::lock_guard lock(c.mutex);
    return c.byToken.count(token) != 0;
}

size_t observerCount(const std::string& name) {
    auto& c = center();
    std::lock_guard lock(c.mutex);
    size_t n = 0;
    for (const auto& [token, observation] : c.byToken)
        n += observation->name == name;
    return n;
}

void setState(const std::string& name, uint64_t state) {
    auto& c = center();
    std::lock_guard lock(c.mutex);
    c.states[name] = state;
}

uint64_t getState(const std::string& name) {
    auto& c = center();
    std::lock_guard lock(c.mutex);
    auto it = c.states.find(name);
    // Looked up with find, so that reading an unset name adds no entry.
    return it == c.states.end() ? 0 : it->second;
}

} // namespace PVNotify
