/*
 * Turns the factory gyro temperature table into pairs of temperature and bias. read picks the
 * source, the overload for a property value checks that it is data, and the byte overload checks
 * the version and decodes the records. Records are appended to the caller's vector, which is never
 * cleared here.
 */
#include "Shared/Motion/SensorCalibration/QJGyroFactoryTable.h"

#include "Platform/Core/PVData.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Shared/Motion/IO/QJSensorsLog.h"

namespace {

// Joins the bytes low first, whatever the host's byte order, and the final cast restores the sign:
// bytes 00 FF give 0xFF00, which is -256, or -1.0 after scaling.
int16_t int16At(const uint8_t* p) {
    return int16_t(uint16_t(p[0]) | uint16_t(p[1]) << 8);
}

// The first entry named "gyro" ends the search, even if it has no table; entries whose name is
// missing or not a string are passed over.
PVTypeRef registryTable() {
    for (const PVRegistryEntryRef& entry : PVRegistry::entries()) {
        auto name = PVCast<PVString>(PVRegistry::searchProperty(entry, "name", false));
        if (name && name->str() == "gyro")
            return PVRegistry::searchProperty(entry, "gyro-temp-table", false);
    }
    return nullptr;
}

} // namespace

bool QJGyroFactoryTable::parse(const uint8_t* bytes, size_t length, QJGyroFactoryRecords& out) {
    if (!bytes || length < 2) {
        QJ_SENSORS_ERROR("data not long enough to get version properly");
        return false;
    }
    const uint16_t version = uint16_t(bytes[0] | bytes[1] << 8);
    if (version != kVersion) {
        QJ_SENSORS_ERROR("GYTT version (%u{public}) does not match expected version (%u{public})",
                         unsigned(version), unsigned(kVersion));
        return false;
    }
    constexpr float kScale = 0.00390625f;
    // The bound is on the record's end: with 20 bytes, records start at 2 and 10, and the one at
    // 18 would end at 26, so the last two bytes are left.
    for (size_t offset = 2; offset + kRecordSize <= length; offset += kRecordSize) {
        const uint8_t* p = bytes + offset;
        const int16_t raw[4] = {int16At(p), int16At(p + 2), int16At(p + 4), int16At(p + 6)};
        const float t = float(raw[0]) * kScale;
        QJMotionTypeRotationRate bias;
        bias.x = float(raw[1]) * kScale;
        bias.y = float(raw[2]) * kScale;
        bias.z = float(raw[3]) * kScale;
        if (raw[0] == 0 && raw[1] == 0 && raw[2] == 0 && raw[3] == 0) {
            QJ_SENSORS_DEBUG("NOT adding entry to database: %f,%f,%f,%f;", double(t), double(bias.x),
                             double(bias.y), double(bias.z));
            continue;
        }
        QJ_SENSORS_DEBUG("Adding entry to database: %f,%f,%f,%f;", double(t), double(bias.x), double(bias.y),
                         double(bias.z));
        out.emplace_back(t, bias);
    }
    // True means the version matched, not that records were found: two bytes holding just the
    // version succeed with nothing appended.
    return true;
}

bool QJGyroFactoryTable::parse(const PVTypeRef& value, QJGyroFactoryRecords& out) {
    auto data = PVCast<PVData>(value);
    if (!data) {
        QJ_SENSORS_ERROR("Cannot get GYTT property");
        return false;
    }
    return parse(data->bytes(), data->length(), out);
}

bool QJGyroFactoryTable::read(const PVTypeRef& override, QJGyroFactoryRecords& out) {
    // An override replaces the registry's table entirely; if it fails to parse, the registry is
    // not tried.
    return parse(override ? override : registryTable(), out);
}
