/*
 * Connects posted registry messages to handlers on their own run loops. A table under one mutex
 * maps IDs to handlers, and the caller's handle removes its row when it is destroyed.
 * postMessage() only queues blocks; each block checks the table again when it runs.
 */
#include "Platform/Device/PVRegistryInterest.h"

#include <map>
#include <mutex>
#include <string>

namespace PVRegistry {

// Holds just the ID. The handle is shared, so the interest ends when the last copy goes.
class Interest {
public:
    Interest(uint64_t id) : fId(id) {}
    ~Interest();
    const uint64_t fId;
};

namespace {

struct Entry {
    std::string name;
    PVRunLoopRef runLoop;
    PVRunLoopMode mode;
    // Shared so that a queued block can hold it weakly: a waiting message does not keep a released
    // handler alive.
    std::shared_ptr<InterestHandler> handler;
};

struct InterestState {
    std::mutex mutex;
    uint64_t next = 1;
    std::map<uint64_t, Entry> interests;
};
InterestState& interestState() {
    static InterestState* s = new InterestState;
    return *s;
}

} // namespace

Interest::~Interest() {
    std::lock_guard lock(interestState().mutex);
    interestState().interests.erase(fId);
}

InterestRef addGeneralInterest(const PVRegistryEntryRef& entry, const PVRunLoopRef& runLoop,
                               const PVRunLoopMode& mode, InterestHandler handler) {
    if (!entry || !runLoop || !handler)
        return nullptr;
    std::lock_guard lock(interestState().mutex);
    const uint64_t id = interestState().next++;
    interestState().interests[id] =
        Entry{entry->name, runLoop, mode, std::make_shared<InterestHandler>(std::move(handler))};
    return std::make_shared<Interest>(id);
}

} // namespace PVRegistry

namespace pvsim::Registry {

// The argument is passed on as a bare pointer and used later, so it must stay valid until the
// queued blocks have run.
size_t postMessage(std::string_view entryName, uint32_t messageType, void* argument) {
    using PVRegistry::interestState;
    std::lock_guard lock(interestState().mutex);
    size_t queued = 0;
    for (auto& [id, interest] : interestState().interests) {
        if (interest.name != entryName)
            continue;
        ++queued;
        interest.runLoop->performBlock(
            interest.mode, [id = id, messageType, argument, weak = std::weak_ptr(interest.handler)] {
                {
                    // An interest released after the message was queued hears nothing.
                    std::lock_guard again(interestState().mutex);
                    // The lock ends with this block, before the handler is called, so a handler
                    // may add or release interests without deadlock.
                    if (!interestState().interests.count(id))
                        return;
                }
                if (auto handler = weak.lock())
                    (*handler)(messageType, argument);
            });
    }
    return queued;
}

void reset() {
    using PVRegistry::interestState;
    std::lock_guard lock(interestState().mutex);
    // Handles still held by callers stay valid; destroying them later erases nothing, as their IDs
    // are not reused.
    interestState().interests.clear();
}

} // namespace pvsim::Registry
