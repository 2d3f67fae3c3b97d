// Fuzz target of the factory gyro temperature table reader: any bytes, as registry data or as the
// "GYTTOverride" setting, give a refusal or whole records only, never more than the bytes hold, and
// nothing is read past the input.
#include "Platform/Core/PVData.h"
#include "Shared/Motion/SensorCalibration/QJGyroFactoryTable.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that AddressSanitizer sees any read past the end.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    for (size_t i = 0; i < size; ++i)
        copy[i] = data[i];
    QJGyroFactoryRecords records;
    const bool ok = QJGyroFactoryTable::parse(copy.get(), size, records);
    const size_t most = size >= 2 ? (size - 2) / QJGyroFactoryTable::kRecordSize : 0;
    if ((!ok && !records.empty()) || records.size() > most)
        std::abort();
    QJGyroFactoryRecords viaValue;
    if (QJGyroFactoryTable::read(PVData::create(copy.get(), size), viaValue) != ok ||
        viaValue.size() != records.size())
        std::abort();
    return 0;
}
