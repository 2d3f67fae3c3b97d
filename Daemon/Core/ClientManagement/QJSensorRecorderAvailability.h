#pragma once
// Whether the sensor recorder of a data type is available, as the motion recorders will answer it: the
// type must be one with a store (0 accelerometer, 1 device motion); type 1 needs the motion capability
// bits 0x800000 and 0x2000, type 0 the bit 0x800000. A stand-in until the recorders themselves exist.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"

#include <cstdint>

inline bool QJSensorRecorderIsAvailable(int32_t dataType) {
    if (dataType != 0 && dataType != 1)
        return false;
    const uint64_t word = QJPlatformInfo::motionCaps().word;
    const uint64_t needed = dataType == 1 ? (0x800000u | 0x2000u) : 0x800000u;
    return (word & needed) == needed;
}
