/*
 * Reads the barometer's factory records from the device registry and converts their fixed-point
 * integers to floats. readRecord copies raw bytes for a caller that knows the layout, while
 * readFactoryTemperature finds the offset record and has parseOffsetRecord decode and range-check
 * it. Failures are logged and leave the caller's output as it was.
 */
#include "Shared/Motion/SensorCalibration/QJPressureFactoryData.h"

#include "Platform/Core/PVData.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Shared/Motion/SensorCalibration/QJPressureLog.h"

#include <cstring>
#include <optional>

namespace {

// Assembles a little-endian value byte by byte, so the pointer needs no alignment. The shifts are
// done unsigned because a high top byte would overflow a signed int.
int32_t int32At(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// Returns the first entry whose name property is a string equal to node; entries with a name of
// another type are passed over.
std::optional<PVRegistryEntryRef> entryNamed(const char* node) {
    for (const PVRegistryEntryRef& entry : PVRegistry::entries()) {
        auto name = PVCast<PVString>(PVRegistry::searchProperty(entry, "name", false));
        if (name && name->str() == node)
            return entry;
    }
    return std::nullopt;
}

} // namespace

QJPressureBias_Type::PressureInertialFit
QJPressureInertialCompensation::inertialFit(const HWRegType& record) {
    QJPressureBias_Type::PressureInertialFit fit;
    fit.messageType = 0;
    // The factor is 1/65536, so the values have 16 fractional bits: a raw 32768 becomes 0.5.
    fit.compensationOnX = float(record.values[1]) * 0.0000152587890625f;
    fit.compensationOnY = float(record.values[2]) * 0.0000152587890625f;
    fit.compensationOnZ = float(record.values[3]) * 0.0000152587890625f;
    return fit;
}

bool QJPressureFactoryData::readRecord(const char* node, const char* property, void* out, size_t size) {
    if (!node || !property) {
        QJ_PRESSURE_ERROR("readFactoryData cannot be called without a node or a property");
        return false;
    }
    auto entry = entryNamed(node);
    if (!entry) {
        QJ_PRESSURE_ERROR("Cannot find pressure registry entry");
        return false;
    }
    // The string is created just to test the property name and is dropped at once; the search
    // takes the plain name.
    if (!PVString::create(property)) {
        QJ_PRESSURE_ERROR("Failed to create PVString from proprety");
        return false;
    }
    PVTypeRef value = PVRegistry::searchProperty(*entry, property, false);
    if (!value) {
        QJ_PRESSURE_ERROR("Cannot get %{public}s property", property);
        return false;
    }
    auto data = PVCast<PVData>(value);
    if (!data) {
        QJ_PRESSURE_ERROR("%{public}s property is not PVData", property);
        return false;
    }
    // A longer property is accepted and its first size bytes are copied. out must have room for
    // size bytes.
    if (data->length() < size) {
        QJ_PRESSURE_ERROR("%{public}s property too small", property);
        return false;
    }
    std::memcpy(out, data->bytes(), size);
    return true;
}

// Returns false, with temperature untouched, just when the version cannot be read. An unexpected
// version is logged and parsing goes on.
bool QJPressureFactoryData::parseOffsetRecord(const uint8_t* bytes, size_t length, float& temperature) {
    if (!bytes || length <= 3) {
        QJ_PRESSURE_ERROR("data not long enough to get version properly");
        return false;
    }
    const uint32_t version = uint32_t(int32At(bytes));
    if (version != 2 && version != 5)
        QJ_PRESSURE_ERROR("SPPO version (%u) does not match expected versions (%u, %u)", version, 2u, 5u);
    // The temperature occupies bytes 16 to 19, so a record of 4 to 19 bytes gets the default and
    // still counts as success.
    if (length < 20) {
        QJ_PRESSURE_DEFAULT("Warning: using default factory calibrated temperature: %f",
                            double(kDefaultFactoryTemperature));
        temperature = kDefaultFactoryTemperature;
        return true;
    }
    // The unit is 1/256 degree: a raw 6656 gives 26.0.
    float t = float(int32At(bytes + 16)) * 0.00390625f;
    QJ_PRESSURE_DEFAULT("factory calibrated temperature from syscfg: %f", double(t));
    // Both bounds are accepted: a raw 17920 is exactly 70.0 and passes, while 17921 is replaced by
    // the default.
    if (t < 10.0f || t > 70.0f) {
        QJ_PRESSURE_ERROR(
            "Warning: factory calibrated temperature (%f) is not within acceptable bounds: [%f, "
            "%f], using default: %f",
            double(t), 10.0, 70.0, double(kDefaultFactoryTemperature));
        t = kDefaultFactoryTemperature;
    }
    temperature = t;
    return true;
}

// The parser's result can be ignored because a failure leaves temperature unchanged, just as a
// missing property does.
void QJPressureFactoryData::readFactoryTemperature(float& temperature) {
    auto entry = entryNamed("pressure");
    auto data = entry
                    ? PVCast<PVData>(PVRegistry::searchProperty(*entry, "pressure-offset-calibration", false))
                    : nullptr;
    if (!data) {
        QJ_PRESSURE_ERROR("Cannot get SPPO property");
        return;
    }
    (void)parseOffsetRecord(data->bytes(), data->length(), temperature);
}
