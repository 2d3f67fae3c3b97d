// libFuzzer target: the bytes of a step-count record query's payload, decoded as the step-count
// subscription decodes them (a keyed archive allowing the pedometer record and strings) and read as the
// client's last record. Rules: a decoded record archives again to the same record, and the "since" entry
// carries no source identifier but a UUID.
#include "Daemon/Core/ClientManagement/Subscriptions/QJStepCountSubscription.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXMotionKeys.h"
#include "Platform/MotionFramework/JXPedometerData.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    for (const std::string& name : QJStepCountSubscription::recordQueryClasses())
        classes.insert(name);
    const PVTypeRef payload = PVKeyedArchiveCopyRootObject(data, size, classes);
    if (auto d = PVCast<PVDictionary>(payload))
        if (auto record = JXPedometerData::fromArchiveObject(d->valueForKey(kJXPedometerDataObject)))
            if (JXPedometerData::fromArchiveObject(record->toArchiveObject()) != record)
                pvfuzz::broken("a decoded record archives again to the same record");
    if (auto since = QJStepCountSubscription::sinceEntryFromPayload(payload))
        if (!since->sourceId.empty() && !JXIsUUIDString(since->sourceId))
            pvfuzz::broken("the since entry's source identifier is a UUID or nothing");
    return 0;
}
