/*
 * Both queries go through managedFlag(), which rereads the files and then looks only at the
 * managed overrides.
 */
#include "Platform/Prefs/PVManagedConfiguration.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Prefs/PVPreferences.h"

namespace PVManagedConfiguration {

namespace {
bool managedFlag(const char* key) {
    PVPreferences::synchronize(kDomain, "mobile");
    const PVDictionaryRef values = PVPreferences::copyManagedValues(kDomain, "mobile");
    // The dictionary is empty, not null, when the file is missing, so the lookup simply finds
    // nothing.
    const auto allowed = values->valueForKeyAs<PVBoolean>(key);
    return allowed && allowed->value();
}
} // namespace

bool isHealthDataSubmissionAllowed() {
    return managedFlag(kHealthDataSubmissionAllowedKey);
}

bool isWheelchairDataSubmissionAllowed() {
    return managedFlag(kWheelchairDataSubmissionAllowedKey);
}

} // namespace PVManagedConfiguration
