// A stored tracks record: the bytes of its keyed archive, and the same bytes as a trip record's list of
// applications.
#include "Daemon/Shared/Harvester/Subharvesters/Tracks/QJSubHarvesterTracks.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const PVKeyedArchiveClassSet allowed = [] {
        PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
        for (const auto& name : QJHarvestDataTracks::archiveClasses())
            classes.insert(name);
        return classes;
    }();
    if (auto record = QJHarvestDataTracks::initWithCoder(PVKeyedArchiveCopyRootObject(data, size, allowed))) {
        (void)record->description();
        (void)PVKeyedArchiveCreateData(record->encodeWithCoder());
    }
    (void)clientIdsFromBundleIdsString(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
