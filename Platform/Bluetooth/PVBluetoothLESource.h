#pragma once
// Inside pv_bluetooth only: what the simulated Bluetooth LE sources of the home-accessory provider (the
// home-accessory scanner, the central manager) share. A source's Impl holds its delegate and
// owner under a mutex and posts delegate calls to its queue, where the delegate is read again, so that
// invalidate() on the queue ends them; the registry keeps the live sources weakly for the simulation; the
// power observer tells each source the module's power changes.
#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace pvbluetooth {

template <class Delegate, class Owner> struct LESource {
    std::mutex mutex;
    Delegate* delegate = nullptr; // null once invalidated
    Owner* owner = nullptr;       // null once destroyed
    PVDispatchQueueRef queue;
    uint64_t powerObserver = 0;

    using Call = std::function<void(Delegate&, Owner&)>;

    static void post(const std::shared_ptr<LESource>& source, Call call) {
        if (!source->queue)
            return;
        source->queue->async([weak = std::weak_ptr(source), call = std::move(call)] {
            auto source = weak.lock();
            if (!source)
                return;
            Delegate* delegate;
            Owner* owner;
            {
                std::lock_guard hold(source->mutex);
                delegate = source->delegate;
                owner = source->owner;
            }
            if (delegate && owner)
                call(*delegate, *owner);
        });
    }

    // Follows the module's power: onPower runs on the thread that changed it.
    static void observePower(const std::shared_ptr<LESource>& source,
                             std::function<void(const std::shared_ptr<LESource>&, uint32_t)> onPower) {
        const uint64_t id = pvsim::Bluetooth::addPowerObserver(
            [weak = std::weak_ptr(source), onPower = std::move(onPower)](uint32_t power) {
                if (auto s = weak.lock())
                    onPower(s, power);
            });
        std::lock_guard hold(source->mutex);
        source->powerObserver = id;
    }

    // Drops the delegate and the power observer; later posts reach nothing.
    void invalidate() {
        uint64_t observer;
        {
            std::lock_guard hold(mutex);
            delegate = nullptr;
            observer = powerObserver;
            powerObserver = 0;
        }
        if (observer)
            pvsim::Bluetooth::removePowerObserver(observer);
    }
};

// The live sources of one kind, held weakly.
template <class Source> class LERegistry {
public:
    void add(const std::shared_ptr<Source>& source) {
        std::lock_guard hold(fMutex);
        std::erase_if(fSources, [](const auto& weak) { return weak.expired(); });
        fSources.push_back(source);
    }
    std::vector<std::shared_ptr<Source>> live() {
        std::vector<std::shared_ptr<Source>> out;
        std::lock_guard hold(fMutex);
        for (auto& weak : fSources)
            if (auto s = weak.lock())
                out.push_back(std::move(s));
        return out;
    }

private:
    std::mutex fMutex;
    std::vector<std::weak_ptr<Source>> fSources;
};

} // namespace pvbluetooth
