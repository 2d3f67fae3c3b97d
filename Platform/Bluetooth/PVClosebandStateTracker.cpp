/*
 * Tells each tracker's delegate the radio state, derived from the module's power or from one
 * override shared by all trackers. Reports start from three places: creation, a power change seen
 * by the tracker's observer, and a change of the override, which walks the registry. All three get
 * their value from stateFor().
 */
#include "Platform/Bluetooth/PVClosebandStateTracker.h"

#include "Platform/Bluetooth/PVBluetoothLESource.h"

struct PVClosebandStateTracker::Impl : pvbluetooth::LESource<PVClosebandStateTrackerDelegate, PVClosebandStateTracker> {};

namespace {

using Impl = PVClosebandStateTracker::Impl;
using Source = Impl::LESource;

struct Sim {
    std::mutex mutex;
    std::optional<int> state;
};

Sim& sim() {
    static auto* s = new Sim();
    return *s;
}

pvbluetooth::LERegistry<Impl>& registry() {
    static auto* r = new pvbluetooth::LERegistry<Impl>();
    return *r;
}

// An override wins even when it is 0, since presence is tested and not the value. Otherwise any
// nonzero power counts as on: 0xFFFFFFFF gives 3 and 0 gives 2.
int stateFor(uint32_t power) {
    {
        std::lock_guard hold(sim().mutex);
        if (sim().state)
            return *sim().state;
    }
    return power != 0 ? kPVClosebandStatePoweredOn : kPVClosebandStatePoweredOff;
}

void postState(const std::shared_ptr<Source>& source, int state) {
    Source::post(source, [state](PVClosebandStateTrackerDelegate& d, PVClosebandStateTracker& t) {
        d.closebandDidChangeState(t, state);
    });
}

} // namespace

PVClosebandStateTracker::PVClosebandStateTracker() : fImpl(std::make_shared<Impl>()) {
    fImpl->owner = this;
}

std::shared_ptr<PVClosebandStateTracker> PVClosebandStateTracker::create(PVClosebandStateTrackerDelegate* delegate,
                                                                         PVDispatchQueueRef queue) {
    std::shared_ptr<PVClosebandStateTracker> tracker(new PVClosebandStateTracker);
    const std::shared_ptr<Impl>& impl = tracker->fImpl;
    impl->delegate = delegate;
    impl->queue = std::move(queue);
    // While an override is set, a power change does not alter the reported state, so nothing is
    // posted.
    Source::observePower(impl, [](const std::shared_ptr<Source>& source, uint32_t power) {
        bool set;
        {
            // The flag is copied out so the lock is free again before stateFor() takes the same
            // non-recursive mutex; holding it across that call would deadlock.
            std::lock_guard hold(sim().mutex);
            set = sim().state.has_value();
        }
        if (!set)
            postState(source, stateFor(power));
    });
    // Observer and registration come before the first state is read, so a change made meanwhile is
    // either posted through them or already part of this report.
    registry().add(impl);
    postState(impl, stateFor(pvsim::Bluetooth::modulePowerState()));
    return tracker;
}

PVClosebandStateTracker::~PVClosebandStateTracker() {
    invalidate();
    std::lock_guard hold(fImpl->mutex);
    fImpl->owner = nullptr;
}

int PVClosebandStateTracker::state() const {
    return stateFor(pvsim::Bluetooth::modulePowerState());
}

void PVClosebandStateTracker::invalidate() {
    fImpl->invalidate();
}

void pvsim::Bluetooth::setClosebandState(std::optional<int> state) {
    {
        std::lock_guard hold(sim().mutex);
        sim().state = state;
    }
    // Worked out once, after the override's lock is released, so one call posts the same value to
    // every live tracker, even if it equals the last one.
    const int now = stateFor(modulePowerState());
    for (auto& impl : registry().live())
        postState(impl, now);
}
