/*
 * Answers from the device's motion capability word, read anew for each valid type.
 */
#include "Daemon/Motion/SensorRecorder/QJSensorRecorderAvailability.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"

namespace {
constexpr uint64_t kRecorderBit = 0x800000;
constexpr uint64_t kGyroBit = 0x2000;
} // namespace

bool QJSensorRecorderIsAvailable(int32_t dataType) {
    if (dataType != 0 && dataType != 1)
        return false;
    const uint64_t word = QJPlatformInfo::motionCaps().word;
    const uint64_t needed = dataType == 1 ? (kRecorderBit | kGyroBit) : kRecorderBit;
    // Every needed bit must be set: the gyroscope needs 0x802000, so 0x800000 alone gives false.
    return (word & needed) == needed;
}
