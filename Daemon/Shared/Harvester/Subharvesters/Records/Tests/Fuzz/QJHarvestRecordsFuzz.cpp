// A stored harvest record: the bytes of a keyed archive read back from a harvest file.
#include "Daemon/Shared/Harvester/Subharvesters/Records/QJHarvestRecords.h"

#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVKeyedArchiveClassSet allowed = PVKeyedArchiveDefaultClasses();
    allowed.insert(kQJHarvestDataAccessPointClass);
    allowed.insert(kQJHarvestDataMotionActivityClass);
    const PVTypeRef root = PVKeyedArchiveCopyRootObject(data, size, allowed);
    if (auto ap = QJHarvestDataAccessPoint::initWithCoder(root)) {
        (void)ap->description();
        // What was read encodes again and reads back the same.
        auto again = QJHarvestDataAccessPoint::initWithCoder(
            PVKeyedArchiveCopyRootObject(PVKeyedArchiveCreateData(ap->encodeWithCoder()), allowed));
        if (!again || !(*again == *ap))
            pvfuzz::broken("an access point does not read back as written");
    }
    (void)QJHarvestDataMotionActivity::initWithCoder(root);
    return 0;
}
