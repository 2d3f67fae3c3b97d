// libFuzzer target: the bytes of a fall message's payload, decoded as the fall subscription decodes them
// (a keyed archive allowing the anomaly event) and read as its three requests read them: the collection
// flags, the simulated event type and the subscribe request's event. Rules: the flags carry only what
// the client asked for (a 32-bit value), and an accepted event archives again to the same event.
#include "Daemon/Core/ClientManagement/Subscriptions/QJFallSubscription.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXAnomalyEvent.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    classes.insert(kJXAnomalyEventClass);
    const PVTypeRef payload = PVKeyedArchiveCopyRootObject(data, size, classes);
    QJFallSubscription::collectionFlagsFromPayload(payload);
    QJFallSubscription::simulateTypeFromPayload(payload);
    if (auto d = PVCast<PVDictionary>(payload))
        if (auto event = QJFallSubscription::eventFromPayload(d->valueForKey(kJXAnomalyDetectorEvent)))
            if (QJFallSubscription::eventFromPayload(event->toArchiveObject()) != event)
                pvfuzz::broken("an accepted event archives again to the same event");
    return 0;
}
