/*
 * Keeps one process-wide set of simulated network flags and tells scheduled reachability objects
 * when it changes. The registry holds the flags and weak references to the objects' state. A
 * change is stored there first, then compared with what each live object was last told, and a
 * differing value is queued on that object's own queue. The queued block checks the object again
 * before it calls out, since callback and queue may have changed meanwhile. Registry lock and
 * object lock are taken one after the other, not nested.
 */
#include "Platform/Net/PVNetworkReachability.h"
#include "Platform/Net/PVNetSim.h"

#include <algorithm>
#include <mutex>
#include <vector>

struct PVNetworkReachability::Impl {
    std::mutex mutex;
    // Shared so that a change already queued can find out that it was unscheduled meanwhile.
    std::shared_ptr<Callback> callback;
    PVDispatchQueueRef queue;
    // Updated when a callback is queued, not when it runs, so repeating the same flags queues
    // nothing more.
    PVNetworkReachabilityFlags lastDelivered = 0;
};

namespace {

constexpr PVNetworkReachabilityFlags kWiFi = kPVNetworkReachabilityFlagsReachable;
// Bits 0, 1 and 18: 1 + 2 + 262144 = 262147, against 2 for Wi-Fi.
constexpr PVNetworkReachabilityFlags kCellular = kPVNetworkReachabilityFlagsReachable |
                                                 kPVNetworkReachabilityFlagsTransientConnection |
                                                 kPVNetworkReachabilityFlagsIsWWAN;

struct Registry {
    std::mutex mutex;
    PVNetworkReachabilityFlags flags = kWiFi;
    // Weak, so that the registry keeps no object alive; expired entries stay until the next
    // creation.
    std::vector<std::weak_ptr<PVNetworkReachability::Impl>> objects;
    bool creationFails = false;
};

Registry& registry() {
    static Registry* r = new Registry; // outlives every static destructor that might still ask
    return *r;
}

PVNetworkReachabilityFlags currentFlags() {
    std::lock_guard lock(registry().mutex);
    return registry().flags;
}

// Queues the callback of one object when its flags differ from what it was last told.
void deliver(const std::shared_ptr<PVNetworkReachability::Impl>& impl, PVNetworkReachabilityFlags flags) {
    std::lock_guard lock(impl->mutex);
    // Without a queue or callback the change is not recorded either, so lastDelivered keeps its
    // older value.
    if (!impl->queue || !impl->callback || impl->lastDelivered == flags)
        return;
    impl->lastDelivered = flags;
    std::weak_ptr<PVNetworkReachability::Impl> weakImpl = impl;
    std::weak_ptr<PVNetworkReachability::Callback> weakCallback = impl->callback;
    impl->queue->async([weakImpl, weakCallback, flags] {
        auto owner = weakImpl.lock();
        auto callback = weakCallback.lock();
        if (!owner || !callback)
            return;
        {
            // Unscheduled or replaced since it was queued: not called.
            std::lock_guard lock(owner->mutex);
            // Each setCallback makes a new shared pointer, so comparing pointers detects a
            // replacement. The lock ends before the call, which lets the callback reconfigure its
            // own object without deadlock.
            if (!owner->queue || owner->callback != callback)
                return;
        }
        (*callback)(flags);
    });
}

} // namespace

PVNetworkReachability::PVNetworkReachability() : fImpl(std::make_shared<Impl>()) {}

PVNetworkReachability::~PVNetworkReachability() {
    std::lock_guard lock(fImpl->mutex);
    fImpl->queue.reset();
    fImpl->callback.reset();
}

std::shared_ptr<PVNetworkReachability> PVNetworkReachability::createForDefaultRoute() {
    Registry& r = registry();
    // Held from reading the flags to registering: a concurrent setFlags is either already in
    // lastDelivered or finds the object in the list.
    std::lock_guard lock(r.mutex);
    if (r.creationFails)
        return nullptr;
    std::shared_ptr<PVNetworkReachability> object(new PVNetworkReachability());
    object->fImpl->lastDelivered = r.flags;
    r.objects.erase(
        std::remove_if(r.objects.begin(), r.objects.end(), [](const auto& w) { return w.expired(); }),
        r.objects.end());
    r.objects.push_back(object->fImpl);
    return object;
}

bool PVNetworkReachability::getFlags(PVNetworkReachabilityFlags& flags) const {
    flags = currentFlags();
    return true;
}

void PVNetworkReachability::setCallback(Callback callback) {
    std::lock_guard lock(fImpl->mutex);
    fImpl->callback = callback ? std::make_shared<Callback>(std::move(callback)) : nullptr;
}

void PVNetworkReachability::setDispatchQueue(PVDispatchQueueRef queue) {
    const PVNetworkReachabilityFlags flags = currentFlags();
    std::lock_guard lock(fImpl->mutex);
    fImpl->queue = std::move(queue);
    // Changes are reported relative to what the state was when scheduled.
    fImpl->lastDelivered = flags;
}

// The URL loader's worker looks again at its waiting background tasks (PVURLSession.cpp).
void PVURLLoaderReachabilityChanged();

namespace pvsim::Reachability {

// Tells no object: one last told 0 still sees a later setFlags to Wi-Fi as a change.
void reset() {
    std::lock_guard lock(registry().mutex);
    registry().flags = kWiFi;
    registry().creationFails = false;
}

void setCreationFails(bool fails) {
    std::lock_guard lock(registry().mutex);
    registry().creationFails = fails;
}

void setFlags(PVNetworkReachabilityFlags flags) {
    // Strong references gathered under the registry lock keep the states alive while deliver takes
    // their own locks after it is released.
    std::vector<std::shared_ptr<PVNetworkReachability::Impl>> objects;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.flags = flags;
        for (const auto& weak : r.objects) {
            if (auto impl = weak.lock())
                objects.push_back(std::move(impl));
        }
    }
    for (const auto& impl : objects)
        deliver(impl, flags);
    // Comes after the new flags are stored, so a reader asking from here on gets the new value.
    PVURLLoaderReachabilityChanged();
}

void setPath(Path path) {
    switch (path) {
    case Path::None:
        setFlags(0);
        break;
    case Path::WiFi:
        setFlags(kWiFi);
        break;
    case Path::Cellular:
        setFlags(kCellular);
        break;
    }
}

PVNetworkReachabilityFlags flags() {
    return currentFlags();
}

} // namespace pvsim::Reachability
