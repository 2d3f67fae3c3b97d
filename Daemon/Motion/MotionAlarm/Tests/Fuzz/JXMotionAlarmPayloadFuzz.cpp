// Arbitrary bytes as a client's motion alarm or sedentary timer payload: read as a binary property list,
// then decoded as an alarm (the dictionary itself or under its key) and as sedentary start options. No
// crash, a decoded alarm survives its own round trip, and accepted options keep the coprocessor's rule.
#include "Daemon/Motion/MotionAlarm/JXMotionAlarm.h"
#include "Daemon/Motion/SedentaryTimer/QJSedentaryTimerNotifier.h"
#include "Platform/Core/PVPropertyList.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVTypeRef value = PVPropertyListCreateWithData(data, size);
    if (!value)
        return 0;
    PVTypeRef candidates[] = {value, nullptr};
    auto d = PVCast<PVDictionary>(value);
    if (d)
        candidates[1] = d->valueForKey("JXMotionAlarmKey");
    for (const PVTypeRef& candidate : candidates)
        if (auto alarm = JXMotionAlarm::fromDictionary(candidate))
            if (!(JXMotionAlarm::fromDictionary(alarm->toDictionary()) == alarm))
                std::abort();
    QJSedentaryAlarmParametersOut out;
    bool autoReschedule = false;
    if (QJSedentaryTimerNotifier::parseStartOptions(d, 700000000.0, out, autoReschedule) &&
        !(out.reminderInterval < out.period))
        std::abort();
    return 0;
}
