// libFuzzer target: the bytes of a ski-data query's payload, decoded as the ski-data subscription decodes
// them (a keyed archive allowing the ski record and strings) and read as the entry to query from. Rules:
// a decoded record archives again to the same record (unless it holds a NaN), and an entry the query
// accepts makes a record that converts back to the same entry.
#include "Daemon/Core/ClientManagement/Subscriptions/QJSkiDataSubscription.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXSkiData.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {
bool holdsNaN(const JXSkiData& d) {
    for (double v :
         {d.startDate, d.endDate, d.distance, d.averageSpeed, d.maxSpeed, d.slope, d.elevationDescent})
        if (std::isnan(v))
            return true;
    return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    for (const std::string& name : QJSkiDataSubscription::queryClasses())
        classes.insert(name);
    const PVTypeRef payload = PVKeyedArchiveCopyRootObject(data, size, classes);
    if (auto d = PVCast<PVDictionary>(payload))
        if (auto record = JXSkiData::fromArchiveObject(d->valueForKey(kJXSkiKeyDataRecord)))
            if (!holdsNaN(*record) && JXSkiData::fromArchiveObject(record->toArchiveObject()) != record)
                pvfuzz::broken("a decoded record archives again to the same record");
    if (auto entry = QJSkiDataSubscription::queryEntryFromPayload(payload)) {
        auto record = JXSkiData::initWithSkiEntry(*entry);
        if (!record)
            pvfuzz::broken("an accepted entry makes a record");
        auto back = record->convertToSkiEntry();
        if (!back || std::memcmp(&*back, &*entry, sizeof *entry) != 0)
            pvfuzz::broken("the record converts back to the same entry");
    }
    return 0;
}
