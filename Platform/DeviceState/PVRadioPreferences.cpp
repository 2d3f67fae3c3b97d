/*
 * Keeps one process-wide radio state, airplane mode and preference values, and tells objects of
 * changes made through pvsim::Radio. The state lists the objects' Impls weakly, so it does not
 * keep them alive. Airplane mode is read live, while a PVSystemPreferences object answers from its
 * own snapshot, refreshed only by synchronize. Notifications are queued on a run loop and check
 * there that their receiver still exists. Where both the shared mutex and an object's own are
 * needed, the shared one is taken first.
 */
#include "Platform/DeviceState/PVRadioPreferences.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"

#include <map>
#include <mutex>
#include <vector>

struct PVRadioPreferences::Impl {
    // Guarded by the shared RadioState mutex, as this Impl has none of its own.
    std::shared_ptr<PVFunction<void()>> delegate;
};

struct PVSystemPreferences::Impl {
    std::mutex mutex;
    std::shared_ptr<Callback> callback;
    PVRunLoopRef runLoop;
    PVRunLoopMode mode;
    std::map<std::string, PVTypeRef> synchronized;
};

namespace {

struct RadioState {
    std::mutex mutex;
    bool airplaneMode = false;
    std::map<std::string, PVTypeRef> values;
    bool creationFails = false;
    std::vector<std::weak_ptr<PVRadioPreferences::Impl>> radios;
    std::vector<std::weak_ptr<PVSystemPreferences::Impl>> files;
};

RadioState& radioState() {
    static RadioState* s = new RadioState; // reached from any thread until the process ends
    return *s;
}

} // namespace

PVRadioPreferences::PVRadioPreferences() : fImpl(std::make_shared<Impl>()) {}
PVRadioPreferences::~PVRadioPreferences() = default;

std::shared_ptr<PVRadioPreferences> PVRadioPreferences::create() {
    std::shared_ptr<PVRadioPreferences> object(new PVRadioPreferences);
    RadioState& s = radioState();
    std::lock_guard lock(s.mutex);
    s.radios.push_back(object->fImpl);
    return object;
}

bool PVRadioPreferences::airplaneMode() const {
    RadioState& s = radioState();
    std::lock_guard lock(s.mutex);
    return s.airplaneMode;
}

void PVRadioPreferences::setDelegate(PVFunction<void()> airplaneModeChanged) {
    RadioState& s = radioState();
    std::lock_guard lock(s.mutex);
    // Replacing the delegate releases the old one, so calls already queued for it find their weak
    // pointer empty and do nothing.
    fImpl->delegate =
        airplaneModeChanged ? std::make_shared<PVFunction<void()>>(std::move(airplaneModeChanged)) : nullptr;
}

PVSystemPreferences::PVSystemPreferences() : fImpl(std::make_shared<Impl>()) {}

PVSystemPreferences::~PVSystemPreferences() {
    // A queued block may hold the Impl for a moment longer than this object lives; with the run
    // loop cleared, its check fails and the callback is not started.
    unscheduleFromRunLoop();
}

// Both names are ignored: whatever file is asked for, the object sees the same shared values.
std::shared_ptr<PVSystemPreferences> PVSystemPreferences::create(const std::string&, const std::string&) {
    RadioState& s = radioState();
    std::lock_guard lock(s.mutex);
    if (s.creationFails)
        return nullptr;
    std::shared_ptr<PVSystemPreferences> object(new PVSystemPreferences);
    // The first snapshot is taken here, so getValue works before any call of synchronize.
    object->fImpl->synchronized = s.values;
    s.files.push_back(object->fImpl);
    return object;
}

bool PVSystemPreferences::setCallback(Callback callback) {
    std::lock_guard lock(fImpl->mutex);
    fImpl->callback = callback ? std::make_shared<Callback>(std::move(callback)) : nullptr;
    return true;
}

bool PVSystemPreferences::scheduleWithRunLoop(const PVRunLoopRef& runLoop, const PVRunLoopMode& mode) {
    if (!runLoop)
        return false;
    std::lock_guard lock(fImpl->mutex);
    // An object has one schedule at a time: a second call replaces the loop and mode of the first.
    fImpl->runLoop = runLoop;
    fImpl->mode = mode;
    return true;
}

void PVSystemPreferences::unscheduleFromRunLoop() {
    std::lock_guard lock(fImpl->mutex);
    // The callback and the snapshot stay, so scheduling again is enough to resume notifications.
    fImpl->runLoop.reset();
}

void PVSystemPreferences::synchronize() {
    RadioState& s = radioState();
    std::lock_guard lock(s.mutex);
    std::lock_guard own(fImpl->mutex);
    fImpl->synchronized = s.values;
}

PVTypeRef PVSystemPreferences::getValue(const std::string& key) const {
    std::lock_guard lock(fImpl->mutex);
    auto found = fImpl->synchronized.find(key);
    return found == fImpl->synchronized.end() ? nullptr : found->second;
}

namespace pvsim::Radio {

void setAirplaneMode(bool on) {
    RadioState& s = radioState();
    std::lock_guard lock(s.mutex);
    s.airplaneMode = on;
    for (auto& weak : s.radios) {
        auto impl = weak.lock();
        if (!impl || !impl->delegate)
            continue;
        PVRunLoop::main()->performBlock(kPVRunLoopDefaultMode, [weak = std::weak_ptr(impl->delegate)] {
            if (auto delegate = weak.lock())
                (*delegate)();
        });
    }
}

void setPreference(const std::string& key, PVTypeRef value, uint32_t notificationType) {
    RadioState& s = radioState();
    std::lock_guard lock(s.mutex);
    // A null value removes the key, which getValue reports as null after the next synchronize.
    if (value)
        s.values[key] = std::move(value);
    else
        s.values.erase(key);
    for (auto& weak : s.files) {
        auto impl = weak.lock();
        if (!impl)
            continue;
        std::lock_guard own(impl->mutex);
        // A change made while the loop or the callback is missing is not kept for later delivery.
        if (!impl->runLoop || !impl->callback)
            continue;
        impl->runLoop->performBlock(impl->mode,
                                    [weak, callback = std::weak_ptr(impl->callback), notificationType] {
                                        auto live = weak.lock();
                                        if (!live)
                                            return;
                                        {
                                            std::lock_guard again(live->mutex);
                                            // Unscheduling after the change was queued still
                                            // silences it.
                                            if (!live->runLoop)
                                                return;
                                        }
                                        // Both mutexes are free here, so the callback can call
                                        // synchronize and find the new value, which was stored
                                        // before the block was queued.
                                        if (auto c = callback.lock())
                                            (*c)(notificationType);
                                    });
    }
}

void setPreferencesCreationFails(bool fails) {
    RadioState& s = radioState();
    std::lock_guard lock(s.mutex);
    s.creationFails = fails;
}

// Objects keep their delegates, callbacks and snapshots, and none of them is told of the reset.
void reset() {
    RadioState& s = radioState();
    std::lock_guard lock(s.mutex);
    s.airplaneMode = false;
    s.values.clear();
    s.creationFails = false;
}

} // namespace pvsim::Radio
