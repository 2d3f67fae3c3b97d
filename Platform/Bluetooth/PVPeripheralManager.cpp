/*
 * Simulates advertising by keeping a flag and a payload for each manager, which the controls at
 * the end read back. Module power drives it: the power callback ends advertising directly, while
 * reportState() queues a block that updates the stored state and tells the delegate. A start
 * therefore has to pass both the live power and the stored state. The Impls are listed in a
 * registry for the controls, and a separate Sim holds the refusal flag, the failure text and the
 * journal.
 */
#include "Platform/Bluetooth/PVPeripheralManager.h"

#include "Platform/Bluetooth/PVBluetooth.h"
#include "Platform/Bluetooth/PVBluetoothLESource.h"

#include <algorithm>

struct PVPeripheralManager::Impl : pvbluetooth::LESource<PVPeripheralManagerDelegate, PVPeripheralManager> {
    int state = kPVPeripheralManagerStateUnknown; // under mutex, as last reported on the queue
    bool advertising = false;                     // under mutex
    std::vector<uint8_t> payload;                 // under mutex
};

namespace {

using Impl = PVPeripheralManager::Impl;
using Source = Impl::LESource;

// Shared by all managers and guarded by its own mutex, which is never held while an Impl's mutex
// is taken.
struct Sim {
    std::mutex mutex;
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

pvbluetooth::LERegistry<Impl>& registry() {
    static auto* r = new pvbluetooth::LERegistry<Impl>();
    return *r;
}

// Reports the module's state now, on the queue, when it differs from the one last reported.
void reportState(const std::shared_ptr<Impl>& impl) {
    if (!impl->queue)
        return;
    impl->queue->async([weak = std::weak_ptr(impl)] {
        auto impl = weak.lock();
        if (!impl)
            return;
        // Power is read when the block runs, not when it was queued, so quick changes collapse. If
        // power goes off and on before the queue gets to them, both blocks see state 3, equal to
        // the stored 3, and the delegate hears nothing, though the power callback has already
        // ended advertising.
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
        // The mutex is released by now, so the delegate can call state() or startAdvertising()
        // from the callback without locking it twice.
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
    const std::shared_ptr<Impl>& impl = manager->fImpl;
    impl->delegate = delegate;
    impl->queue = std::move(queue);
    Source::observePower(impl, [](const std::shared_ptr<Source>& source, uint32_t power) {
        // The source is the Impl made in the constructor, so the static cast back from its base
        // holds.
        const auto impl = std::static_pointer_cast<Impl>(source);
        // Cleared here rather than in the queued report, so isAdvertising() is already false when
        // the delegate learns of the power loss.
        if (!modulePowered(power)) {
            std::lock_guard hold(impl->mutex);
            impl->advertising = false;
            impl->payload.clear();
        }
        reportState(impl);
    });
    registry().add(impl);
    // The stored state starts as unknown, which stateFor() never returns, so this first report
    // always finds a difference.
    reportState(impl);
    return manager;
}

PVPeripheralManager::~PVPeripheralManager() {
    invalidate();
    pvbluetooth::forgetOwner(*fImpl);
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
    // Live power is checked because the stored state can lag behind it: just after a power-off it
    // may still be 3 until the queued report runs.
    if (failure.empty() && !modulePowered(pvsim::Bluetooth::modulePowerState()))
        failure = "not powered on";
    if (failure.empty()) {
        std::lock_guard hold(fImpl->mutex);
        // This catches the opposite lag: with the module on but the first report not yet run, the
        // state is still 0 and the start fails. A failed start leaves an earlier payload
        // advertised.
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
    Source::post(fImpl, [error](PVPeripheralManagerDelegate& d, PVPeripheralManager& m) {
        d.peripheralManagerDidStartAdvertising(m, error);
    });
}

// Nothing is posted to the delegate, and a stop while not advertising is still journaled.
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
    {
        std::lock_guard hold(fImpl->mutex);
        fImpl->advertising = false;
        fImpl->payload.clear();
    }
    fImpl->invalidate();
}

void pvsim::Bluetooth::resetPeripheralManagers() {
    // Managers already advertising keep their flag and payload.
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
    for (const auto& impl : registry().live()) {
        std::lock_guard hold(impl->mutex);
        // The flag decides, so a manager advertising an empty payload still adds an empty entry.
        if (impl->advertising)
            payloads.push_back(impl->payload);
    }
    return payloads;
}

size_t pvsim::Bluetooth::livePeripheralManagers() {
    return registry().live().size();
}

std::vector<std::string> pvsim::Bluetooth::advertisingJournal() {
    std::lock_guard hold(sim().mutex);
    return sim().journal;
}
