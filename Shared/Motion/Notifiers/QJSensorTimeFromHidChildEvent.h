#pragma once
// The sensor time a coprocessor stamps on a HID event: the first child event is a vendor-defined event
// (usage page 0xFF15, usage 2) whose payload is the unsigned 64-bit time, little-endian, exactly 8 bytes.
// Outside input: anything else reads as 0 with a log line ("Event has no children", "Event has no
// timestamp", or the payload's size), never an assertion. Any thread.
#include "Platform/HID/PVHID.h"

#include <cstdint>

uint64_t sensorTimeFromHidChildEvent(const HIDEventRef& event);
