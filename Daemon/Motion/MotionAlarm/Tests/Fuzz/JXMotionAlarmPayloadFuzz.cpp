// Arbitrary bytes as a client's motion alarm payload: read as a binary property list, then decoded as an
// alarm (the dictionary itself or under its key). No crash, and a decoded alarm survives its own round trip.
#include "Daemon/Motion/MotionAlarm/JXMotionAlarm.h"
#include "Platform/Core/PVPropertyList.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVTypeRef value = PVPropertyListCreateWithData(data, size);
    if (!value)
        return 0;
    PVTypeRef candidates[] = {value, nullptr};
    if (auto d = PVCast<PVDictionary>(value))
        candidates[1] = d->valueForKey("JXMotionAlarmKey");
    for (const PVTypeRef& candidate : candidates)
        if (auto alarm = JXMotionAlarm::fromDictionary(candidate))
            if (!(JXMotionAlarm::fromDictionary(alarm->toDictionary()) == alarm))
                std::abort();
    return 0;
}
