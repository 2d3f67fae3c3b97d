#pragma once
// Inside pv_bluetooth only: what the simulated Bluetooth LE sources (the home-accessory scanner, the
// central manager, the peripheral manager) share. A source's Impl holds its delegate and
// owner under a mutex and posts delegate calls to its queue, where the delegate is read again, so that
// invalidate() on the queue ends them; the registry keeps the live sources weakly for the simulation; the
// power observer tells each source the module's power changes; a kind follows the power with a state
// the simulation may pin.
#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// A source's destructor, after its invalidate(): the Impl, which queued posts may still hold, forgets its
// owner, so that none of them reaches the object being destroyed.
template <class Impl> void forgetOwner(Impl& impl) {
    std::lock_guard hold(impl.mutex);
    impl.owner = nullptr;
}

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
    // How many live sources hold (read under each one's mutex).
    template <class Holds> size_t count(Holds holds) {
        size_t n = 0;
        for (const auto& source : live()) {
            std::lock_guard hold(source->mutex);
            n += holds(*source) ? 1 : 0;
        }
        return n;
    }

private:
    std::mutex fMutex;
    std::vector<std::weak_ptr<Source>> fSources;
};

// The live sources of one kind and their state: the module's power, or the state the simulation pinned
// for all of them until it clears it. PostState tells one source a state on its queue.
template <class Impl, void (*PostState)(const std::shared_ptr<typename Impl::LESource>&, int)> class LEKind {
public:
    using Source = typename Impl::LESource;

    LEKind(int poweredOn, int poweredOff) : fPoweredOn(poweredOn), fPoweredOff(poweredOff) {}

    LERegistry<Impl> registry;

    int stateFor(uint32_t power) {
        {
            std::lock_guard hold(fMutex);
            if (fPinned)
                return *fPinned;
        }
        return power != 0 ? fPoweredOn : fPoweredOff;
    }
    int state() { return stateFor(pvsim::Bluetooth::modulePowerState()); }

    // Registers a new source, has it follow the power while no state is pinned and tells it its state.
    void start(const std::shared_ptr<Impl>& impl) {
        Source::observePower(impl, [this](const std::shared_ptr<Source>& source, uint32_t power) {
            bool pinned;
            {
                std::lock_guard hold(fMutex);
                pinned = fPinned.has_value();
            }
            if (!pinned)
                PostState(source, stateFor(power));
        });
        registry.add(impl);
        PostState(impl, state());
    }
    // Pins a state (none: the power again) and tells every live source the state now.
    void pin(std::optional<int> state) {
        {
            std::lock_guard hold(fMutex);
            fPinned = state;
        }
        const int now = this->state();
        for (auto& impl : registry.live())
            PostState(impl, now);
    }
    // Clears the pinned state without telling anyone.
    void unpin() {
        std::lock_guard hold(fMutex);
        fPinned.reset();
    }

private:
    const int fPoweredOn;
    const int fPoweredOff;
    std::mutex fMutex;
    std::optional<int> fPinned;
};

} // namespace pvbluetooth
