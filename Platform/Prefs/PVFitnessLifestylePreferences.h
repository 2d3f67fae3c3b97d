#pragma once
// The watch's fitness-lifestyle preference domain, read for the mobile user, and its managed file: the
// switch that allows internal data collection. The user's value lives in the domain's preference file; a
// management profile may force it in the managed file, which wins. Each read takes the files as they are
// now. Any thread.
#include <optional>
#include <string>

namespace PVFitnessLifestylePreferences {

constexpr const char* kDomain = "com.veltrix.lifestyle.fitness";
constexpr const char* kUser = "mobile";
constexpr const char* kDataCollectionEnabledKey = "VeltrixInternalDataCollectionEnabled";
// Posted (PVNotify) when the data-collection switch changes: the domain's change notification, which the
// preference store posts for each write of the domain (PVPreferences::changeNotificationName(kDomain)).
constexpr const char* kDataCollectionChangedNotification = "com.veltrix.lifestyle.fitness/Prefs";

// "<root>/private/var/Managed Preferences/mobile/com.veltrix.lifestyle.fitness.plist".
std::string managedFilePath();
// The managed file's boolean, when the file loads and holds one.
std::optional<bool> managedDataCollectionEnabled();
// The user's boolean of the domain, when there is one.
std::optional<bool> dataCollectionEnabled();

} // namespace PVFitnessLifestylePreferences
