// libFuzzer target: the bytes of a swim-data query's payload, decoded as the swim-data subscription decodes
// them (a keyed archive allowing the swim record and strings) and read as the entry to query with. Rules:
// a decoded record archives again to the same record (unless it holds a NaN), and an entry the query
// accepts has its kinds in range and makes a record that converts back to the same entry.
#include "Daemon/Core/ClientManagement/Subscriptions/QJSwimDataSubscription.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXSwimData.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace {
bool holdsNaN(const JXSwimData& d) {
    for (double v : {d.startDate, d.endDate, d.timestamp, d.pace, d.distance, d.poolLength, d.strokeRate,
                     d.strokeLength, d.medianTurnsPerSession})
        if (std::isnan(v))
            return true;
    return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    for (const std::string& name : QJSwimDataSubscription::queryClasses())
        classes.insert(name);
    const PVTypeRef payload = PVKeyedArchiveCopyRootObject(data, size, classes);
    if (auto d = PVCast<PVDictionary>(payload))
        if (auto record = JXSwimData::fromArchiveObject(d->valueForKey(kJXSwimKeyDataRecord)))
            if (!holdsNaN(*record) && JXSwimData::fromArchiveObject(record->toArchiveObject()) != record)
                pvfuzz::broken("a decoded record archives again to the same record");
    if (auto entry = QJSwimDataSubscription::queryEntryFromPayload(payload)) {
        if (entry->entryType < 0 || entry->entryType > 4 || entry->style < 0 || entry->style > 5)
            pvfuzz::broken("an accepted entry's kinds are in range");
        auto record = JXSwimData::initWithSwimEntry(*entry);
        if (!record)
            pvfuzz::broken("an accepted entry makes a record");
        auto back = record->convertToSwimEntry();
        if (!back || JXSwimData::initWithSwimEntry(*back) != record)
            pvfuzz::broken("the record converts back to the same entry");
    }
    return 0;
}
