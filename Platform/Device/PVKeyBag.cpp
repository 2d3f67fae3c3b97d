/*
 * Keeps the simulated key bag in one process-wide State, written through pvsim::KeyBag and read
 * through PVKeyBag, with a mutex around both. Simulated errors lie over the stored values instead
 * of replacing them, so clearing an error brings the earlier state back. Of the setters, only
 * setLockState() posts notifications.
 */
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Notify/PVNotify.h"

#include <atomic>
#include <mutex>

namespace {

struct State {
    std::mutex mutex;
    int lockState = PVKeyBag::kLockStateUnlocked;
    bool unlockedSinceBoot = true;
    bool formatted = true;
    int deviceMode = PVKeyBag::kDeviceModeSingleUser;
    int lockStateError = 0;
    int unlockedSinceBootError = 0;
    long deviceModeError = 0;
    // Atomic because it is counted and read without taking the mutex.
    std::atomic<size_t> lockStateQueries{0};
};

State& state() {
    static State* s = new State; // reached from any thread until the process ends
    return *s;
}

} // namespace

namespace PVKeyBag {

int lockState() {
    State& s = state();
    ++s.lockStateQueries;
    std::lock_guard<std::mutex> lock(s.mutex);
    // State and error share one return value, so only a negative number can be told from a lock
    // state.
    return s.lockStateError < 0 ? s.lockStateError : s.lockState;
}

int unlockedSinceBoot() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.unlockedSinceBootError < 0)
        return s.unlockedSinceBootError;
    return s.unlockedSinceBoot ? 1 : 0;
}

bool isFormattedForContentProtection() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.formatted;
}

// On failure mode is left as it was, and the simulated code goes into error.
bool deviceMode(int& mode, PVError* error) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.deviceModeError != 0) {
        PVErrorSet(error, s.deviceModeError, kPVKeyBagErrorDomain, "the device mode cannot be read");
        return false;
    }
    mode = s.deviceMode;
    return true;
}

bool isClassAvailable(PVDataProtectionClass protectionClass, bool forCreation) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Tested before the formatted flag, so an unknown class is refused even on a device where all
    // the known ones are allowed.
    if (protectionClass < kPVDataProtectionClassA || protectionClass > kPVDataProtectionClassD)
        return false;
    if (!s.formatted)
        return true;
    // The locking state still counts as holding the keys; a simulated lock-state error counts as
    // not holding them. When locked, class A is refused, while class B is refused for reading but
    // allowed for creation.
    const bool keysHeld = s.lockStateError == 0 && s.lockState != kLockStateLocked;
    switch (protectionClass) {
    case kPVDataProtectionClassA:
        return keysHeld;
    case kPVDataProtectionClassB:
        return forCreation || keysHeld;
    case kPVDataProtectionClassC:
        // The present lock state plays no part: after the first unlock, class C stays available
        // when the device locks again.
        return s.unlockedSinceBootError == 0 && s.unlockedSinceBoot;
    case kPVDataProtectionClassD:
        return true;
    }
    return false;
}

} // namespace PVKeyBag

namespace pvsim::KeyBag {

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.lockState = PVKeyBag::kLockStateUnlocked;
    s.unlockedSinceBoot = true;
    s.formatted = true;
    s.deviceMode = PVKeyBag::kDeviceModeSingleUser;
    s.lockStateError = 0;
    s.unlockedSinceBootError = 0;
    s.deviceModeError = 0;
    s.lockStateQueries = 0;
}

// Posts the lock status on each call, even if the state is the same as before. After
// setBootState(2, false), the first setLockState(0) posts both notifications and a second one
// posts only the lock status.
void setLockState(int lockState) {
    bool firstUnlock = false;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.lockState = lockState;
        if (lockState == PVKeyBag::kLockStateUnlocked && !s.unlockedSinceBoot) {
            s.unlockedSinceBoot = true;
            firstUnlock = true;
        }
    }
    // Posted after the mutex is released, because it is not recursive: an observer called from
    // within post() that asks for the lock state would otherwise deadlock.
    PVNotify::post(PVKeyBag::kLockStatusNotification);
    if (firstUnlock)
        PVNotify::post(PVKeyBag::kFirstUnlockNotification);
}

void setBootState(int lockState, bool unlockedSinceBoot) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.lockState = lockState;
    s.unlockedSinceBoot = unlockedSinceBoot;
}

void setFormattedForContentProtection(bool formatted) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.formatted = formatted;
}

void setDeviceMode(int mode) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.deviceMode = mode;
}

void setLockStateError(int code) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Zero and positive codes are stored as 0, since a positive one could pass for a lock state.
    s.lockStateError = code < 0 ? code : 0;
}

void setUnlockedSinceBootError(int code) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.unlockedSinceBootError = code < 0 ? code : 0;
}

void setDeviceModeError(long code) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Any non-zero code is kept, whatever its sign, because deviceMode() reports errors apart from
    // the mode.
    s.deviceModeError = code;
}

size_t lockStateQueries() {
    return state().lockStateQueries.load();
}

} // namespace pvsim::KeyBag
