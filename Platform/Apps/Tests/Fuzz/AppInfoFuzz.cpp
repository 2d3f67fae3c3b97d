// libFuzzer target: the bytes of an app's Info.plist, read as the application registry reads them.
#include "Platform/Apps/PVAppRegistry.h"
#include "Platform/Core/PVBundle.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVPropertyList.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > PVBundle::kMaxInfoPlistBytes)
        return 0;
    PVPropertyListLimits limits;
    limits.maxBytes = PVBundle::kMaxInfoPlistBytes;
    auto info = PVCast<PVDictionary>(
        PVPropertyListCreateWithData(PVData::create(data, size), nullptr, nullptr, limits));
    if (auto record = PVAppRegistry::recordFromInfo("/Applications/Fuzz.app", info))
        (void)record->infoString(PVAppRegistry::kWhenInUseUsageKey);
    return 0;
}
