#pragma once
// What the barometer calibration tests share: factory records as the device registry holds them, and a
// device profile whose "pressure" entry carries them.
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVDeviceProfileFile.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace qjpressuretest {

inline void put16(std::vector<uint8_t>& b, size_t word, uint16_t v) {
    b[2 * word] = uint8_t(v & 0xFF);
    b[2 * word + 1] = uint8_t(v >> 8);
}

// The 222-byte table: base pressure in kPa, first temperature and step in degrees, offsets in Pa (none:
// -32768 in every later slot).
inline std::vector<uint8_t> compensationTable(double base, double first, double step,
                                              const std::vector<double>& offsets, size_t length = 222) {
    std::vector<uint8_t> b(std::max<size_t>(length, 222), 0);
    put16(b, 1, uint16_t(base * 256));
    put16(b, 2, uint16_t(first * 256));
    put16(b, 3, uint16_t(step * 256));
    for (size_t i = 0; i < 100; ++i)
        put16(b, 10 + i, i < offsets.size() ? uint16_t(int16_t(offsets[i] * 64)) : uint16_t(0x8000));
    b.resize(length);
    return b;
}

inline std::vector<uint8_t> int32Record(const std::vector<int32_t>& values) {
    std::vector<uint8_t> b;
    for (int32_t v : values)
        for (int k = 0; k < 4; ++k)
            b.push_back(uint8_t(uint32_t(v) >> (8 * k)));
    return b;
}

// SPPO: version, three words, the temperature in 1/256 degree.
inline std::vector<uint8_t> offsetRecord(int32_t version, double temperature) {
    return int32Record({version, 0, 0, 0, int32_t(temperature * 256)});
}

struct Records {
    std::optional<std::vector<uint8_t>> table, offset, sensitivity;
    const char* deviceClass = "Watch";
};

inline void writeProfile(const pvtest::TemporaryRoot& root, const Records& r) {
    auto properties = PVMutableDictionary::create();
    properties->setValue("name", PVString::create("pressure"));
    auto data = [](const std::vector<uint8_t>& b) { return PVTypeRef(PVData::create(b.data(), b.size())); };
    if (r.table)
        properties->setValue("temp-compensation-table", data(*r.table));
    if (r.offset)
        properties->setValue("pressure-offset-calibration", data(*r.offset));
    if (r.sensitivity)
        properties->setValue("pressure-accel-sensitivity", data(*r.sensitivity));
    auto entry = PVDictionary::create({{"Name", PVString::create("pressure-sensor")},
                                       {"Class", PVString::create("PVPressureDevice")},
                                       {"Properties", PVDictionary::createCopy(*properties)}});
    pvtest::writeDeviceProfile(
        root, PVDictionary::create(
                  {{"Answers", PVDictionary::create({{"DeviceClass", PVString::create(r.deviceClass)}})},
                   {"Registry", PVArray::create({entry})}}));
}

} // namespace qjpressuretest
