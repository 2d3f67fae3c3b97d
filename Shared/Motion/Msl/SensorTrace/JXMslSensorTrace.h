#pragma once
// A motion-sensor log played as a sensor trace of the simulated HID event system: its accelerometer and
// gyroscope records become the samples of the sensors "accel" ({0xFF00, 3}, event type 13: x, y, z) and
// "gyro" ({0xFF00, 9}, event type 20: x, y, z, 0, the subtype word), at offsets from the first record's
// own time stamp. A record that goes back in time or lies more than a day after the first is dropped, and
// the trace stops at its sample limit (Platform/HID/PVHIDTrace.h), so any log gives a trace the player
// takes. The log is read with the reader's own checks (a damaged file gives what it holds).
#include "Platform/HID/PVHIDTrace.h"

#include <string>

namespace JXMsl {
class Reader;

// False with a reason when the file is not a motion-sensor log.
bool sensorTraceFromFile(const std::string& path, pvsim::HID::Trace& trace, std::string& error);
pvsim::HID::Trace sensorTraceFromReader(Reader& reader);
} // namespace JXMsl
