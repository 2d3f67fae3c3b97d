// libFuzzer target: the bytes of a spring-tracking query's payload, decoded as the spring tracking
// client decodes them (a keyed archive allowing the sleep record and strings) and read as the event to
// query from. Rules: a decoded record archives again to the same record (unless its start is a NaN), and
// an event the query accepts makes a record that converts back to the same event.
#include "Daemon/Core/ClientManagement/QJDaemonSpringTrackingClient.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXSleepData.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    for (const std::string& name : QJDaemonSpringTrackingClient::queryClasses())
        classes.insert(name);
    const PVTypeRef payload = PVKeyedArchiveCopyRootObject(data, size, classes);
    if (auto d = PVCast<PVDictionary>(payload))
        if (auto record = JXSleepData::fromArchiveObject(d->valueForKey(kJXSpringKeyDataRecord)))
            if (!std::isnan(record->startDate) &&
                JXSleepData::fromArchiveObject(record->toArchiveObject()) != record)
                pvfuzz::broken("a decoded record archives again to the same record");
    if (auto entry = QJDaemonSpringTrackingClient::queryEntryFromPayload(payload)) {
        if (!std::isfinite(entry->startTime))
            pvfuzz::broken("an accepted event starts at a finite time");
        if (JXSleepData::initWithSpringTrackerEntry(*entry).convertToSpringTrackerEntry() != entry)
            pvfuzz::broken("the record converts back to the same event");
    }
    return 0;
}
