/*
 * Answers from PVPreferences after a synchronize(), without which values cached earlier would be
 * returned. A missing value or one that is not a boolean gives nullopt, so false means a stored
 * false.
 */
#include "Platform/Prefs/PVFitnessLifestylePreferences.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Prefs/PVPreferences.h"

namespace PVFitnessLifestylePreferences {

std::string managedFilePath() {
    return PVPreferences::managedFilePath(kDomain, kUser);
}

std::optional<bool> managedDataCollectionEnabled() {
    PVPreferences::synchronize(kDomain, kUser);
    const auto value = PVPreferences::copyManagedValues(kDomain, kUser)->valueForKeyAs<PVBoolean>(kDataCollectionEnabledKey);
    if (!value)
        return std::nullopt;
    return value->value();
}

std::optional<bool> dataCollectionEnabled() {
    PVPreferences::synchronize(kDomain, kUser);
    // copyValue() looks at the user's file alone; a forced value does not show here.
    const auto value = PVCast<PVBoolean>(PVPreferences::copyValue(kDataCollectionEnabledKey, kDomain, kUser));
    if (!value)
        return std::nullopt;
    return value->value();
}

} // namespace PVFitnessLifestylePreferences
