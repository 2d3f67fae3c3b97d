#include "Platform/Bluetooth/PVPeripheralManager.h"

#include "Platform/Bluetooth/PVBluetooth.h"
#include "Platform/Bluetooth/PVBluetoothSim.h"

#include <algorithm>
#include <functional>
#include <mutex>

struct PVPeripheralManager::Impl {
    std::mutex mutex;
    PVPeripheralManagerDelegate* delegate = nullptr; // null once invalidated
    PVDispatchQueueRef queue;
    PVPeripheralManager* owner = nullptr;
    int state = kPVPeripheralManagerStateUnknown; // as last reported on the queue
    bool advertising = false;
    std::vector<uint8_t> payload;
    uint64_t powerObserver = 0;
};

namespace {

struct Sim {
    std::mutex mutex;
    std::vector<std::weak_ptr<PVPeripheralManager::Impl>> managers;
    bool unavailable = false;
    std::string failure;
    std::vector<std::string> journal;
};

Sim& sim() {
    static auto* s = new Sim();
    return *s;
}

bool modulePowered(uint32_t power) {
    return power == kBTModulePowerOn;
}

int stateFor(uint32_t power) {
    return modulePowered(power) ? kPVPeripheralManagerStatePoweredOn : kPVPeripheralManagerStatePoweredOff;
}

std::vector<std::shared_ptr<PVPeripheralManager::Impl>> liveManagers() {
    std::vector<std::shared_ptr<PVPeripheralManager::Impl>> live;
    std::lock_guard hold(sim().mutex);
    for (auto& weak : sim().managers)
        if (auto impl = weak.lock())
            live.push_back(std::move(impl));
    return live;
}

// Runs call on the manager's queue while it has a delegate; the delegate is read there, so invalidate()
// on the queue ends the calls.
void post(const std::shared_ptr<PVPeripheralManager::Impl>& impl,
          std::function<void(PVPeripheralManagerDelegate&, PVPeripheralManager&)> call) {
    if (!impl->queue)
        return;
    impl->queue->async([weak = std::weak_ptr(impl), call = std::move(call)] {
        auto impl = weak.lock();
        if (!impl)
            return;
        PVPeripheralManagerDelegate* delegate;
        PVPeripheralManager* owner;
        {
            std::lock_guard hold(impl->mutex);
            delegate = impl->delegate;
            owner = impl->owner;
        }
        if (delegate && owner)
            call(*delegate, *owner);
    });
}

// Reports the module's state now, on the queue, when it differs from the one last reported.
void reportState(const std::shared_ptr<PVPeripheralManager::Impl>& impl) {
    if (!impl->queue)
        return;
    impl->queue->async([weak = std::weak_ptr(impl)] {
        auto impl = weak.lock();
        if (!impl)
            return;
        const int state = stateFor(pvsim::Bluetooth::modulePowerState());
        PVPeripheralManagerDelegate* delegate;
        PVPeripheralManager* owner;
        {
            std::lock_guard hold(impl->mutex);
            if (impl->state == state)
                return;
            impl->state = state;
            delegate = impl->delegate;
            owner = impl->owner;
        }
        if (delegate && owner)
            delegate->peripheralManagerDidUpdateState(*owner);
    });
}

} // namespace

PVPeripheralManager::PVPeripheralManager() : fImpl(std::make_shared<Impl>()) {
    fImpl->owner = this;
}

std::shared_ptr<PVPeripheralManager> PVPeripheralManager::create(PVPeripheralManagerDelegate* delegate,
                                                                 PVDispatchQueueRef queue) {
    {
        std::lock_guard hold(sim().mutex);
        if (sim().unavailable)
            return nullptr;
    }
    std::shared_ptr<PVPeripheralManager> manager(new PVPeripheralManager);
    manager->fImpl->delegate = delegate;
    manager->fImpl->queue = std::move(queue);
    manager->fImpl->powerObserver =
        pvsim::Bluetooth::addPowerObserver([weak = std::weak_ptr(manager->fImpl)](uint32_t power) {
            auto impl = weak.lock();
            if (!impl)
                return;
            if (!modulePowered(power)) {
                std::lock_guard hold(impl->mutex);
                impl->advertising = false;
                impl->payload.clear();
            }
            reportState(impl);
        });
    {
        std::lock_guard hold(sim().mutex);
        std::erase_if(sim().managers, [](const auto& weak) { return weak.expired(); });
        sim().managers.push_back(manager->fImpl);
    }
    reportState(manager->fImpl);
    return manager;
}

PVPeripheralManager::~PVPeripheralManager() {
    invalidate();
    std::lock_guard hold(fImpl->mutex);
    fImpl->owner = nullptr;
}

int PVPeripheralManager::state() const {
    std::lock_guard hold(fImpl->mutex);
    return fImpl->state;
}

bool PVPeripheralManager::isAdvertising() const {
    std::lock_guard hold(fImpl->mutex);
    return fImpl->advertising;
}

void PVPeripheralManager::startAdvertising(const std::vector<uint8_t>& payload) {
    std::string failure;
    {
        std::lock_guard hold(sim().mutex);
        sim().journal.push_back("start");
        failure = sim().failure;
    }
    if (failure.empty() && !modulePowered(pvsim::Bluetooth::modulePowerState()))
        failure = "not powered on";
    if (failure.empty()) {
        std::lock_guard hold(fImpl->mutex);
        if (fImpl->state != kPVPeripheralManagerStatePoweredOn)
            failure = "not powered on";
        else {
            fImpl->advertising = true;
            fImpl->payload = payload;
        }
    }
    std::optional<std::string> error;
    if (!failure.empty())
        error = failure;
    post(fImpl, [error](PVPeripheralManagerDelegate& d, PVPeripheralManager& m) {
        d.peripheralManagerDidStartAdvertising(m, error);
    });
}

void PVPeripheralManager::stopAdvertising() {
    {
        std::lock_guard hold(sim().mutex);
        sim().journal.push_back("stop");
    }
    std::lock_guard hold(fImpl->mutex);
    fImpl->advertising = false;
    fImpl->payload.clear();
}

void PVPeripheralManager::invalidate() {
    uint64_t observer;
    {
        std::lock_guard hold(fImpl->mutex);
        fImpl->delegate = nullptr;
        fImpl->advertising = false;
        fImpl->payload.clear();
        observer = fImpl->powerObserver;
        fImpl->powerObserver = 0;
    }
    if (observer)
        pvsim::Bluetooth::removePowerObserver(observer);
}

void pvsim::Bluetooth::resetPeripheralManagers() {
    std::lock_guard hold(sim().mutex);
    sim().unavailable = false;
    sim().failure.clear();
    sim().journal.clear();
}

void pvsim::Bluetooth::setPeripheralManagerUnavailable(bool unavailable) {
    std::lock_guard hold(sim().mutex);
    sim().unavailable = unavailable;
}

void pvsim::Bluetooth::setAdvertisingStartFailure(const std::string& error) {
    std::lock_guard hold(sim().mutex);
    sim().failure = error;
}

std::vector<std::vector<uint8_t>> pvsim::Bluetooth::advertisedPayloads() {
    std::vector<std::vector<uint8_t>> payloads;
    for (const auto& impl : liveManagers()) {
        std::lock_guard hold(impl->mutex);
        if (impl->advertising)
            payloads.push_back(impl->payload);
    }
    return payloads;
}

size_t pvsim::Bluetooth::livePeripheralManagers() {
    return liveManagers().size();
}

std::vector<std::string> pvsim::Bluetooth::advertisingJournal() {
    std::lock_guard hold(sim().mutex);
    return sim().journal;
}
