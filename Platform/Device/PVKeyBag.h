#pragma once
// The data-protection key bag: the lock state, whether the device was unlocked since it booted, the
// multi-user device mode, the two change notifications, and the rule by which a data-protection class
// may be read. On this platform the key bag is simulated: its state is set by tests and tools through
// pvsim::KeyBag (PVDeviceSim.h); a fresh process sees an unlocked device that was unlocked since boot.
// Any thread.
#include "Platform/Core/PVError.h"

namespace PVKeyBag {

// Lock states. While locking, the screen is locked but the class keys are still held (a grace period);
// once locked, complete-protection data can no longer be read.
constexpr int kLockStateUnlocked = 0;
constexpr int kLockStateLocking = 1;
constexpr int kLockStateLocked = 2;

constexpr int kDeviceModeSingleUser = 0;
constexpr int kDeviceModeMultiUser = 1;

// Posted (in process, PVNotify) on every lock-state change, and once when the device is first unlocked
// after boot.
constexpr const char* kLockStatusNotification = "com.veltrix.keybag.lockstatus";
constexpr const char* kFirstUnlockNotification = "com.veltrix.keybag.firstunlock";

// The current lock state, or a negative error code.
int lockState();
// 1 when the device was unlocked since boot, 0 when not, a negative error code on failure.
int unlockedSinceBoot();
bool isFormattedForContentProtection();
// The device mode; false with an error (domain kPVKeyBagErrorDomain) when it cannot be read.
bool deviceMode(int& mode, PVError* error = nullptr);

constexpr const char* kPVKeyBagErrorDomain = "com.veltrix.platform.keybag";

} // namespace PVKeyBag

// Data-protection classes of files and credentials, numbered as the platform numbers them.
enum PVDataProtectionClass : int {
    kPVDataProtectionClassA = 1, // complete: readable only while the class keys are held
    kPVDataProtectionClassB = 2, // complete unless open: may be created while locked, read like A
    kPVDataProtectionClassC = 3, // until first user authentication after boot
    kPVDataProtectionClassD = 4, // none
};

namespace PVKeyBag {
// Whether data of the class may be read now (forCreation: whether a new file of it may be made).
// A device that is not formatted for content protection allows every class. An unknown class is refused.
bool isClassAvailable(PVDataProtectionClass protectionClass, bool forCreation = false);
} // namespace PVKeyBag
