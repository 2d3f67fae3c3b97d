// libFuzzer target: the bytes of a provider's heart-rate message payload, decoded as the client session
// decodes it (a keyed archive allowing JXMarigoldData) and read as the sample the heart-rate notifier
// takes. An accepted sample lies within its ranges.
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXMarigoldData.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    classes.insert(kJXMarigoldDataClass);
    auto payload = PVCast<PVDictionary>(PVKeyedArchiveCopyRootObject(data, size, classes));
    if (!payload)
        return 0;
    auto sample = JXMarigoldData::fromArchiveObject(payload->valueForKey("kQJConnectionMessageMarigoldDataKey"));
    if (sample && !(sample->heartRate > 0 && sample->heartRate <= 250 && sample->confidence >= 0 &&
                    sample->confidence <= 1 && std::isfinite(sample->timestamp)))
        std::abort();
    return 0;
}
