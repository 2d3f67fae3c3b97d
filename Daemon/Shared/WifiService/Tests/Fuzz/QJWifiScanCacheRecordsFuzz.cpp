// Fuzz target of the background-scan-cache record reader: any property list the manager could hand over
// as a batch is read without a crash, and every record called sound is within the limits.
#include "Daemon/Shared/WifiService/QJWifiService.h"
#include "Platform/Core/PVPropertyList.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVArrayRef records = PVCast<PVArray>(PVPropertyListCreateWithData(data, size));
    if (!records)
        return 0;
    const double now = 1000.0;
    for (const auto& entry : *records) {
        auto properties = PVCast<PVDictionary>(entry);
        WiFiNetworkRef record =
            properties ? std::make_shared<WiFiNetwork>(properties, properties->count() % 2 == 0) : nullptr;
        QJWifiService_Type::AccessPoint ap;
        if (!QJWifiService::readBackgroundScanCacheRecord(record, now, ap))
            continue;
        if (ap.fMac.toUInt64() == 0 || ap.fChannel < 1 || ap.fChannel > 256 || !(ap.fAge >= 0) ||
            ap.fAge > 86400 || ap.fTimestamp != now - ap.fAge)
            std::abort();
    }
    return 0;
}
