#pragma once
// The platform's managed configuration, as far as the daemon asks it: the effective settings that a
// management profile or the user's consent set, held as the managed overrides of the domain
// "com.veltrix.managedconfiguration" for the user "mobile" (PVPreferences). Each read takes the file as
// it is now; a missing file, key or a value that is not a boolean counts as false. Any thread.
namespace PVManagedConfiguration {

constexpr const char* kDomain = "com.veltrix.managedconfiguration";
constexpr const char* kHealthDataSubmissionAllowedKey = "isHealthDataSubmissionAllowed";
constexpr const char* kWheelchairDataSubmissionAllowedKey = "isWheelchairDataSubmissionAllowed";
// Posted (PVNotify) when the effective settings change: the managed overrides' change notice.
constexpr const char* kEffectiveSettingsChangedNotification =
    "com.veltrix.managedconfiguration.profilechanged";

// Whether the user allowed health data to be submitted.
bool isHealthDataSubmissionAllowed();
// Whether wheelchair data may be submitted.
bool isWheelchairDataSubmissionAllowed();

} // namespace PVManagedConfiguration
