#pragma once
// Whether the sensor recorder of a data type exists on this device: a valid type (0 accelerometer,
// 1 gyroscope) and the motion capability bit 0x800000; the gyroscope needs the bit 0x2000 as well. The
// sessions answer the availability request with it and ask it before every other recorder request.
#include <cstdint>

bool QJSensorRecorderIsAvailable(int32_t dataType);
