// libFuzzer target: a power source's properties as a property list, read as the daemon status service
// reads a battery.
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVPropertyList.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVDataRef bytes = PVData::create(data, size);
    auto properties =
        PVCast<PVDictionary>(PVPropertyListCreateWithData(bytes, nullptr, nullptr, PVPropertyListLimits{}));
    QJDaemonStatus_Type::Battery battery = QJDaemonStatus_Type::kInitialBattery;
    int64_t current = 0, maximum = 0;
    if (QJDaemonStatus::batteryFromProperties(properties, battery, current, maximum) &&
        (battery.level < 0 || battery.level > 100))
        __builtin_trap();
    return 0;
}
