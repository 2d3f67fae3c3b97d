#pragma once
// The watch lifestyle preference domains, read for the device's mobile user: the privacy domain (the
// fitness-tracking switch), the session-tracker application's domain (its workout alert switches) and the
// general domain (the always-on motion-sensor logging switch). Each domain's change notice is
// PVPreferences::changeNotificationName(domain), posted when the domain's file is written here.
namespace PVWatchLifestylePreferences {
constexpr const char* kUser = "mobile";
constexpr const char* kPrivacyDomain = "com.veltrix.privacy";
constexpr const char* kSessionTrackerDomain = "com.veltrix.Workout";
constexpr const char* kGeneralDomain = "com.veltrix.lifestyle";

// Keys of the domains.
constexpr const char* kEnableFitnessTrackingKey = "EnableFitnessTracking";             // privacy
constexpr const char* kWorkoutStartAlertsKey = "WorkoutStartAlertsEnabled";            // session tracker
constexpr const char* kWorkoutStopAlertsKey = "WorkoutStopAlertsEnabled";              // session tracker
constexpr const char* kAlwaysOnMotionSensorLoggingKey = "AlwaysOnMotionSensorLogging"; // general
} // namespace PVWatchLifestylePreferences
