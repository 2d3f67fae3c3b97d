/*
 * Simulates driver services coming and going and tells the matching iterators about them. A
 * service added or removed is queued on the iterators of its class and notification type, the
 * run-loop sources of their ports are signalled, and performPort then runs the callbacks on the
 * loop. Changes to the registry, its ports and its iterators are made under one mutex. That mutex
 * is not recursive, so signals, source invalidation and callbacks wait until it is released. The
 * registry's references are weak: a caller's own reference keeps a port or an iterator alive.
 */
#include "Platform/HID/PVHIDRegistry.h"

#include "Platform/HID/PVHIDSim.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

class HWIterator {
public:
    // Weak, so an iterator does not keep its port alive; queue still records services when the
    // port is gone but has nothing to signal.
    std::weak_ptr<HWNotificationPort> port;
    HWNotificationType type = kHWFirstMatchNotification;
    std::string className;
    HWServiceMatchingCallback callback = nullptr;
    void* refcon = nullptr;
    std::deque<uint64_t> queued;
    bool released = false;
};

class HWNotificationPort {
public:
    PVRunLoopSourceRef source;
    std::vector<std::weak_ptr<HWIterator>> iterators;
    // Holders of a reference can still pass the port in after its destruction, so performPort,
    // queue and HWServiceAddMatchingNotification each check this flag.
    bool destroyed = false;
};

namespace {

struct Registry {
    std::mutex mutex;
    std::map<uint64_t, std::string> services; // identifier -> class
    // Counts up and is not rewound by resetDriverServices, so a later service does not get an
    // earlier one's identifier. Starting above 0 leaves 0 free as HWIteratorNext's answer for a
    // drained iterator.
    uint64_t nextIdentifier = 0x200000100;
    std::vector<std::weak_ptr<HWNotificationPort>> ports;
    std::vector<std::weak_ptr<HWIterator>> iterators;
    bool portCreateFails = false;
    bool sourceMissing = false;
    bool matchingFails = false;
};

Registry& registry() {
    static Registry* r = new Registry; // reached from any thread until the process ends
    return *r;
}

// Runs on the port's loop: each iterator with queued services hears its callback once.
void performPort(const std::weak_ptr<HWNotificationPort>& weakPort) {
    // Strong references gathered under the lock keep the iterators alive while their callbacks run
    // without it. A callback that calls HWIteratorNext takes the same mutex and would deadlock if
    // it were still held. An iterator left undrained is due again at the port's next signal.
    std::vector<HWIteratorRef> due;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto port = weakPort.lock();
        if (!port || port->destroyed)
            return;
        for (const auto& weak : port->iterators)
            if (auto it = weak.lock(); it && !it->released && !it->queued.empty())
                due.push_back(it);
    }
    for (const auto& it : due)
        if (it->callback)
            it->callback(it->refcon, it);
}

// The caller holds the registry's mutex and signals the sources in toSignal after releasing it.
// The identifier is queued even when the port has no source; HWIteratorNext can still fetch it
// then.
void queue(Registry& r, HWNotificationType type, const std::string& className, uint64_t identifier,
           std::vector<PVRunLoopSourceRef>& toSignal) {
    for (const auto& weak : r.iterators) {
        auto it = weak.lock();
        if (!it || it->released || it->type != type || it->className != className)
            continue;
        it->queued.push_back(identifier);
        if (auto port = it->port.lock(); port && port->source && !port->destroyed)
            toSignal.push_back(port->source);
    }
}

// Call with the registry's mutex held: it prunes the expired entries from the list before
// counting.
template <class T> size_t liveCount(std::vector<std::weak_ptr<T>>& list) {
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }),
               list.end());
    return list.size();
}

} // namespace

HWNotificationPortRef HWNotificationPortCreate() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.portCreateFails)
        return nullptr;
    auto port = std::make_shared<HWNotificationPort>();
    if (!r.sourceMissing) {
        // The port owns the source and the source holds this function, so capturing the port
        // strongly would form a cycle that keeps both alive.
        std::weak_ptr<HWNotificationPort> weak = port;
        port->source = PVRunLoopSource::create(0, [weak] { performPort(weak); });
    }
    r.ports.push_back(port);
    return port;
}

PVRunLoopSourceRef HWNotificationPortGetRunLoopSource(const HWNotificationPortRef& port) {
    return port ? port->source : nullptr;
}

void HWNotificationPortDestroy(const HWNotificationPortRef& port) {
    if (!port)
        return;
    PVRunLoopSourceRef source;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        port->destroyed = true;
        // Moved out under the lock, so queue finds no source to signal from here on, while the
        // invalidation can run after the lock is released.
        source = std::move(port->source);
        r.ports.erase(std::remove_if(r.ports.begin(), r.ports.end(),
                                     [&](const auto& w) { return w.expired() || w.lock() == port; }),
                      r.ports.end());
    }
    if (source)
        source->invalidate();
}

int32_t HWServiceAddMatchingNotification(const HWNotificationPortRef& port, HWNotificationType type,
                                         const std::string& className, HWServiceMatchingCallback callback,
                                         void* refcon, HWIteratorRef& iterator) {
    iterator.reset();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!port || port->destroyed || r.matchingFails)
        return int32_t(0xE00002BC);
    auto it = std::make_shared<HWIterator>();
    it->port = port;
    it->type = type;
    it->className = className;
    it->callback = callback;
    it->refcon = refcon;
    // Services already present are queued without a signal, so the caller drains the new iterator
    // itself to learn of them, lowest identifier first. An iterator for terminated services starts
    // empty.
    if (type == kHWFirstMatchNotification)
        for (const auto& [identifier, cls] : r.services)
            if (cls == className)
                it->queued.push_back(identifier);
    port->iterators.push_back(it);
    r.iterators.push_back(it);
    iterator = it;
    return 0;
}

uint64_t HWIteratorNext(const HWIteratorRef& iterator) {
    if (!iterator)
        return 0;
    std::lock_guard<std::mutex> lock(registry().mutex);
    if (iterator->released || iterator->queued.empty())
        return 0;
    uint64_t next = iterator->queued.front();
    iterator->queued.pop_front();
    return next;
}

void HWIteratorRelease(const HWIteratorRef& iterator) {
    if (!iterator)
        return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The port's own list may still name the iterator while someone holds a reference, so the flag
    // is what keeps performPort from gathering it again.
    iterator->released = true;
    iterator->queued.clear();
    r.iterators.erase(std::remove_if(r.iterators.begin(), r.iterators.end(),
                                     [&](const auto& w) { return w.expired() || w.lock() == iterator; }),
                      r.iterators.end());
}

namespace pvsim::HID {

uint64_t addDriverService(const std::string& className) {
    std::vector<PVRunLoopSourceRef> toSignal;
    uint64_t identifier;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        identifier = r.nextIdentifier++;
        r.services[identifier] = className;
        queue(r, kHWFirstMatchNotification, className, identifier, toSignal);
    }
    // Made after the registry's lock is released, so the journal is not entered with that lock
    // held.
    recordCall({"addDriverService", identifier, className, nullptr});
    for (const auto& source : toSignal)
        source->signal();
    return identifier;
}

void removeDriverService(uint64_t identifier) {
    std::vector<PVRunLoopSourceRef> toSignal;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto found = r.services.find(identifier);
        // An unknown identifier, or one removed before, queues and signals nothing.
        if (found == r.services.end())
            return;
        // Copied first, because erasing the entry destroys its string.
        std::string className = found->second;
        r.services.erase(found);
        queue(r, kHWTerminatedNotification, className, identifier, toSignal);
    }
    for (const auto& source : toSignal)
        source->signal();
}

void setNotificationPortCreateFails(bool fails) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().portCreateFails = fails;
}
void setNotificationPortSourceMissing(bool missing) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().sourceMissing = missing;
}
void setMatchingNotificationFails(bool fails) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().matchingFails = fails;
}
size_t liveNotificationPorts() {
    std::lock_guard<std::mutex> lock(registry().mutex);
    return liveCount(registry().ports);
}
size_t liveIterators() {
    std::lock_guard<std::mutex> lock(registry().mutex);
    return liveCount(registry().iterators);
}
void resetDriverServices() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The services vanish without terminated notifications; ports, iterators and identifiers
    // already queued stay as they are.
    r.services.clear();
    r.portCreateFails = r.sourceMissing = r.matchingFails = false;
}

} // namespace pvsim::HID
