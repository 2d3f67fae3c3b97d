/*
 * Reads the compass calibration record and the back camera's properties from the device registry,
 * and compares the serial in the record with that of the fitted camera. Registry values pass
 * through a type check before they become bytes or a 32-bit integer. Comparing and blanking both
 * take their byte range from serialLength, so they agree on where the serial lies. Apart from the
 * log handle nothing is kept between calls, so each query reads the registry again.
 */
#include "Daemon/Motion/SensorCalibration/QJMagnetometerCoexistenceLocal.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <limits>

namespace {

PVLogRef coexistenceLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Compass");
    return log;
}

// The compass's lines: unified log and, when it is on, the legacy log.
#define COEXISTENCE_LOCAL_LOG(type, format, ...)                                                             \
    QJ_COMMON_LOG(coexistenceLog(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)

std::optional<std::vector<uint8_t>> bytesOf(const PVTypeRef& value) {
    auto data = PVCast<PVData>(value);
    if (!data)
        return std::nullopt;
    // The bytes are copied, so the result does not depend on the registry value staying alive.
    return std::vector<uint8_t>(data->bytes(), data->bytes() + data->length());
}

// The platform's number-type codes, for the log line.
int platformNumberType(PVNumberType type) {
    // Signed and unsigned 64-bit integers share code 4, and a type not listed gives 0. The result
    // goes into a log line and decides nothing.
    switch (type) {
    case kPVNumberSInt8Type:
        return 1;
    case kPVNumberSInt16Type:
        return 2;
    case kPVNumberSInt32Type:
        return 3;
    case kPVNumberSInt64Type:
        return 4;
    case kPVNumberLongType:
        return 10;
    case kPVNumberUInt64Type:
        return 4;
    case kPVNumberFloat64Type:
        return 6;
    }
    return 0;
}

} // namespace

PVTypeRef QJMagnetometerCoexistenceLocal::copyRegistryProperty(std::string_view service,
                                                               std::string_view key) {
    // An exact name wins over a class match, so the fallback runs only when no entry has that
    // name.
    PVRegistryEntryRef entry = PVRegistry::entryNamed(service);
    if (!entry)
        entry = PVRegistry::firstMatching(service);
    // A missing entry and one without properties look the same to the caller.
    if (!entry || !entry->properties)
        return nullptr;
    return entry->properties->valueForKey(std::string(key));
}

std::optional<std::vector<uint8_t>> QJMagnetometerCoexistenceLocal::copyCompassCalibrationData() {
    PVTypeRef value = copyRegistryProperty("compass", "compass-calibration");
    if (!value) {
        COEXISTENCE_LOCAL_LOG(kPVLogTypeInfo, "Invalid kvar data.");
        return std::nullopt;
    }
    auto bytes = bytesOf(value);
    if (!bytes)
        COEXISTENCE_LOCAL_LOG(kPVLogTypeInfo, "The kvar data is not a PVData type.");
    return bytes;
}

size_t QJMagnetometerCoexistenceLocal::serialLength(const std::vector<uint8_t>& record) {
    // The length is tested first, so an empty record never has its version byte read, and a
    // nonzero result guarantees that the serial's range lies inside the record.
    if (record.size() != kRecordLength)
        return 0;
    return record[0] == 5 ? 5 : record[0] == 6 ? 8 : 0;
}

bool QJMagnetometerCoexistenceLocal::recordMatchesCamera(const std::vector<uint8_t>& record,
                                                         const std::vector<uint8_t>* cameraSerial) {
    if (record.empty()) {
        COEXISTENCE_LOCAL_LOG(kPVLogTypeDefault, "#Warning Kvar pointer is NULL.");
        return false;
    }
    if (record.size() < 2) {
        QJ_COMMON_LOG(coexistenceLog(), kPVLogTypeFault, 0, "Original serial number data is NULL.");
        return false;
    }
    const size_t n = serialLength(record);
    if (n == 0) {
        QJ_COMMON_LOG(coexistenceLog(), kPVLogTypeFault, 0, "Unexpected kvar version: %u.",
                      unsigned(record[0]));
        return false;
    }
    // The camera's serial is looked at only once the record has proved usable, so when both are
    // bad the log names the record.
    if (!cameraSerial) {
        QJ_COMMON_LOG(coexistenceLog(), kPVLogTypeFault, 0, "Invalid back camera serial number data.");
        return false;
    }
    // Equal lengths are required before comparing, since the comparison below takes its length
    // from the record alone and would otherwise read past a shorter camera serial.
    if (cameraSerial->size() != n) {
        QJ_COMMON_LOG(coexistenceLog(), kPVLogTypeFault, 0,
                      "Incorrect back camera serial number length. Actual length %ld. Expected length %lu.",
                      long(cameraSerial->size()), static_cast<unsigned long>(n));
        return false;
    }
    // The serial starts at byte 2: version 5 compares bytes 2 to 6, version 6 bytes 2 to 9.
    return std::equal(record.begin() + 2, record.begin() + 2 + ptrdiff_t(n), cameraSerial->begin());
}

bool QJMagnetometerCoexistenceLocal::deviceStillHasOriginalCamera() {
    std::optional<std::vector<uint8_t>> record = copyCompassCalibrationData();
    if (!record) {
        COEXISTENCE_LOCAL_LOG(kPVLogTypeDefault, "#Warning Kvar data is NULL.");
        return false;
    }
    std::optional<std::vector<uint8_t>> serial =
        bytesOf(copyRegistryProperty("VeltrixH4CamIn", "BackCameraSerialNumber"));
    // A missing property and one of the wrong type both arrive as a null pointer, which gives
    // false, so false can also mean that the camera could not be identified.
    return recordMatchesCamera(*record, serial ? &*serial : nullptr);
}

std::optional<int32_t> QJMagnetometerCoexistenceLocal::cameraVcmId() {
    auto number = PVCast<PVNumber>(copyRegistryProperty("VeltrixH4CamIn", "BackCameraModuleFocusActuatorID"));
    if (!number) {
        COEXISTENCE_LOCAL_LOG(kPVLogTypeInfo, "Bailing while checking VCM actuator ID.");
        return std::nullopt;
    }
    // Property lists carry no integer width, so an integer of any width is taken when its value fits the
    // 32-bit identifier; a real number or a wider value is the wrong type.
    int64_t value = 0;
    // The real-number test comes first, so 3.0 is refused rather than converted. The range test
    // keeps the cast below exact: 2147483647 passes and 2147483648 does not.
    const bool integer = number->numberType() != kPVNumberFloat64Type && number->getSInt64(value) &&
                         value >= std::numeric_limits<int32_t>::min() &&
                         value <= std::numeric_limits<int32_t>::max();
    if (!integer) {
        COEXISTENCE_LOCAL_LOG(kPVLogTypeInfo, "VCM actuator ID data type %d does not match expected type %d",
                              platformNumberType(number->numberType()), 3);
        return std::nullopt;
    }
    // Minus one counts as no identifier and, unlike the failures above, is not logged.
    if (value == -1)
        return std::nullopt;
    return int32_t(value);
}

std::vector<uint8_t> QJMagnetometerCoexistenceLocal::sanitize(std::vector<uint8_t> record) {
    const size_t n = serialLength(record);
    // With no known serial both ends of the range are the record's start, so nothing is written,
    // even for an empty record. For version 6 the range is bytes 2 to 9, which leaves the version
    // byte and the rest of the calibration intact.
    std::fill(record.begin() + (n ? 2 : 0), record.begin() + (n ? 2 + ptrdiff_t(n) : 0), uint8_t(0));
    return record;
}

std::optional<std::vector<uint8_t>> QJMagnetometerCoexistenceLocal::sanitizedCompassCalibrationData() {
    std::optional<std::vector<uint8_t>> record = copyCompassCalibrationData();
    if (!record) {
        COEXISTENCE_LOCAL_LOG(kPVLogTypeDefault, "#Warning KVAR data is NULL.");
        return std::nullopt;
    }
    if (record->empty()) {
        COEXISTENCE_LOCAL_LOG(kPVLogTypeDefault, "#Warning KVAR pointer is NULL.");
        return std::nullopt;
    }
    // A one-byte record gives nothing, without a log line. Longer records of another length or
    // version go on to sanitize and come back unchanged.
    if (record->size() < 2)
        return std::nullopt;
    return sanitize(std::move(*record));
}
