// libFuzzer target: the bytes of a fitness-machine message's payload, decoded as the client session
// decodes them (a keyed archive allowing the machine record), converted and merged twice.
#include "Daemon/Motion/FitnessMachine/QJFitnessMachineData.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXFitnessMachineData.h"
#include "Platform/MotionFramework/JXMotionKeys.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    classes.insert(kJXFitnessMachineDataClass);
    auto payload = PVCast<PVDictionary>(PVKeyedArchiveCopyRootObject(data, size, classes));
    if (!payload)
        return 0;
    if (auto record =
            JXFitnessMachineData::fromArchiveObject(payload->valueForKey(kJXFitnessMachineDataRecord))) {
        const _QJFitnessMachineData d = QJConvertToQJFitnessMachineData(*record);
        (void)QJMergeFitnessMachineData(d, QJMergeFitnessMachineData(d, _QJFitnessMachineData{}));
    }
    return 0;
}
