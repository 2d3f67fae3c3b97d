/*
 * Simulates the car-accessory connection for the whole process: one shared State holds the
 * connection and the list of live managers, and each manager owns an Impl with its handler.
 * setConnected updates the State and queues one delivery per manager that has a handler. A
 * delivery checks on the queue that its manager and handler are still current before calling out.
 * Where both locks are needed, the State's is taken before the Impl's, and neither is held while a
 * handler runs.
 */
#include "Platform/CarAccessory/PVGraniteManager.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <mutex>
#include <set>

struct PVGraniteManager::Impl {
    std::mutex lock;
    UpdateHandler handler;
    uint64_t generation = 0; // a delivery made before the handler changed is dropped
};

namespace {

struct State {
    std::mutex lock;
    bool connected = false;
    std::string identifier;
    PVGraniteManager::Identity identity;
    // Weak references, so the list keeps no manager alive. owner_less orders them by control
    // block, which stays the same after the object is gone, so the set's order holds.
    std::set<std::weak_ptr<PVGraniteManager::Impl>, std::owner_less<std::weak_ptr<PVGraniteManager::Impl>>>
        managers;
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("com.veltrix.granite");
};

State& state() {
    static State* s = new State; // managers may outlive static destruction
    return *s;
}

bool classExists() {
    auto answer = PVCast<PVBoolean>(PVDevice::copyAnswer("CarAccessoryManager"));
    return answer && answer->value();
}

} // namespace

std::shared_ptr<PVGraniteManager> PVGraniteManager::create(std::string_view className) {
    if (className != kClassName || !classExists())
        return nullptr;
    auto impl = std::make_shared<Impl>();
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.managers.insert(impl);
    return std::shared_ptr<PVGraniteManager>(new PVGraniteManager(std::move(impl)));
}

PVGraniteManager::PVGraniteManager(std::shared_ptr<Impl> impl) : fImpl(std::move(impl)) {}

// Removes the handler before taking the State's lock, so the Impl's lock is never held while
// waiting for the State's, the reverse of the order in setConnected.
PVGraniteManager::~PVGraniteManager() {
    setConnectionUpdateHandler(nullptr);
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.managers.erase(fImpl);
}

bool PVGraniteManager::isConnected() const {
    return pvsim::CarAccessory::isConnected();
}

// Counts up on removal as well as on replacement. A delivery queued at generation 1 finds 2 after
// the handler is removed and is dropped. The current connection is not reported to a new handler;
// it hears only later updates.
void PVGraniteManager::setConnectionUpdateHandler(UpdateHandler handler) {
    std::lock_guard<std::mutex> hold(fImpl->lock);
    fImpl->handler = std::move(handler);
    ++fImpl->generation;
}

PVGraniteManager::Identity PVGraniteManager::identity() const {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.connected ? s.identity : Identity{};
}

void pvsim::CarAccessory::setConnected(bool connected, const std::string& identifier,
                                       const PVGraniteManager::Identity& identity) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.connected = connected;
    s.identifier = identifier;
    s.identity = connected ? identity : PVGraniteManager::Identity{};
    const PVGraniteManager::Identity reported = s.identity;
    for (const auto& weak : s.managers) {
        auto impl = weak.lock();
        if (!impl)
            continue;
        uint64_t generation;
        {
            std::lock_guard<std::mutex> own(impl->lock);
            if (!impl->handler)
                continue;
            generation = impl->generation;
        }
        // Queued under the State's lock, so deliveries follow the order of the changes. The values
        // are captured as copies, so a handler gets those of its own change even if another has
        // followed.
        s.queue->async([weak, generation, connected, identifier, reported] {
            auto impl = weak.lock();
            if (!impl)
                return;
            PVGraniteManager::UpdateHandler handler;
            {
                std::lock_guard<std::mutex> own(impl->lock);
                if (impl->generation != generation)
                    return;
                // Copied out so that the call happens with the lock released, and the handler may
                // itself replace or remove the handler.
                handler = impl->handler;
            }
            if (handler)
                handler(connected, identifier, reported);
        });
    }
}

bool pvsim::CarAccessory::isConnected() {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.connected;
}

// Managers stay listed and keep their handlers, so a later setConnected still reaches them.
void pvsim::CarAccessory::reset() {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.connected = false;
    s.identifier.clear();
    s.identity = {};
}
