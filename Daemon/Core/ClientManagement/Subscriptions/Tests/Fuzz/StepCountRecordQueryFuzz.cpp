// libFuzzer target: the bytes of a step-count record query's payload, decoded as the step-count
// subscription decodes them (a keyed archive allowing the pedometer record and strings) and read as the
// client's last record.
#include "Daemon/Core/ClientManagement/Subscriptions/QJStepCountSubscription.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    for (const std::string& name : QJStepCountSubscription::recordQueryClasses())
        classes.insert(name);
    (void)QJStepCountSubscription::sinceEntryFromPayload(PVKeyedArchiveCopyRootObject(data, size, classes));
    return 0;
}
