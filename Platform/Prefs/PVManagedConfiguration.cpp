#include "Platform/Prefs/PVManagedConfiguration.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Prefs/PVPreferences.h"

namespace PVManagedConfiguration {

bool isHealthDataSubmissionAllowed() {
    PVPreferences::synchronize(kDomain, "mobile");
    const PVDictionaryRef values = PVPreferences::copyManagedValues(kDomain, "mobile");
    const auto allowed = values->valueForKeyAs<PVBoolean>(kHealthDataSubmissionAllowedKey);
    return allowed && allowed->value();
}

} // namespace PVManagedConfiguration
