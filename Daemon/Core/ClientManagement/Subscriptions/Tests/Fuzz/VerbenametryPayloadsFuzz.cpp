// libFuzzer target: the bytes of a calorimetry query's or profile's payload, decoded as the calorimetry
// subscription decodes them (a keyed archive of the property-list classes), read as the query's
// reference record and sanitized as a profile. Rules: a reference record has a record id of the payload
// and finite METs or none; a sanitized profile holds only the profile's own keys with finite values inside
// their ranges, and sanitizing it again changes nothing.
#include "Daemon/Core/ClientManagement/Subscriptions/QJVerbenametrySubscription.h"
#include "Daemon/Motion/Calorimetry/QJVerbenametryUserProfile.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const PVTypeRef payload = PVKeyedArchiveCopyRootObject(data, size, PVKeyedArchiveDefaultClasses());
    if (auto reference = QJVerbenametrySubscription::referenceFromPayload(payload))
        if (!std::isfinite(reference->mets) || !std::isfinite(reference->startTime))
            pvfuzz::broken("a reference record holds finite values");
    auto profile = PVCast<PVDictionary>(payload);
    if (!profile)
        return 0;
    const PVMutableDictionaryRef clean = QJVerbenametryProfile::sanitize(*profile);
    for (const auto& [key, value] : *clean) {
        if (!QJVerbenametryProfile::findKey(key))
            pvfuzz::broken("only the profile's keys are kept");
        auto n = PVCast<PVNumber>(value);
        double v = NAN;
        if (!n || !n->getDouble(v) || !std::isfinite(v))
            pvfuzz::broken("every kept value is a finite number");
        const QJVerbenametryProfile::Range range = QJVerbenametryProfile::rangeOf(key);
        if (v < range.lowest || v > range.highest)
            pvfuzz::broken("every kept value lies in its range");
    }
    if (QJVerbenametryProfile::sanitize(*clean)->count() != clean->count())
        pvfuzz::broken("a sanitized profile sanitizes to itself");
    return 0;
}
