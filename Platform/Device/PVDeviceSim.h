#pragma once
// Simulation controls of the device facilities (namespace pvsim): tests and the scenario player set the
// key bag's state and the power facility's failure switch here; the changes raise the notifications the
// real facility would. Any thread.
#include <cstddef>
#include <optional>
#include <string>

namespace pvsim {

namespace KeyBag {
// Back to an unlocked, formatted, single-user device that was unlocked since boot, without errors and
// without posting anything.
void reset();
// Sets the lock state and posts the lock-status notification; the first change to unlocked since boot
// also marks the device unlocked since boot and posts the first-unlock notification.
void setLockState(int state);
// Sets the state as found at boot, posting nothing.
void setBootState(int lockState, bool unlockedSinceBoot);
void setFormattedForContentProtection(bool formatted);
void setDeviceMode(int mode);
// A negative code makes the lock-state (or unlocked-since-boot) query fail with it; 0 clears it.
void setLockStateError(int code);
void setUnlockedSinceBootError(int code);
// A non-zero code makes the device-mode query fail with it.
void setDeviceModeError(long code);
// How often lockState() was asked (a journal for assertions).
size_t lockStateQueries();
} // namespace KeyBag

namespace Device {
// The kernel's wake-reason text from now on; nullopt goes back to the profile's.
void setWakeReason(std::optional<std::string> reason);
} // namespace Device

namespace Power {
// While set, createAssertion refuses.
void setCreationFails(bool fails);
// Assertions dropped by their time-out since the last reset.
size_t timedOutCount();
// Drops every held assertion and clears the switches and counters.
void reset();
} // namespace Power

} // namespace pvsim
