// libFuzzer target: the bytes of an elevation delta query's payload, decoded as the elevation
// subscription decodes them (a keyed archive allowing the time range) and read as a time range.
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXMotionKeys.h"
#include "Platform/MotionFramework/JXSignificantElevationSample.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    classes.insert(kJXMotionTimeRangeClass);
    auto payload = PVCast<PVDictionary>(PVKeyedArchiveCopyRootObject(data, size, classes));
    if (payload)
        (void)JXMotionTimeRange::fromArchiveObject(
            payload->valueForKey(kJXSignificantElevationKeyQueryTimeRange));
    return 0;
}
