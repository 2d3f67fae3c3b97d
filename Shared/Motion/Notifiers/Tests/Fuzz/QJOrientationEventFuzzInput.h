#pragma once
// Builds a HID orientation event from fuzz bytes, shared by the fuzz program and the bounded random-input
// test: byte 0 the orientation usage (95 + byte, so 100..106 and its neighbours are common), then per
// child: a kind byte (even: the time child 0xFF15/2, odd: another vendor child or an accelerometer
// event), a length byte and that many payload bytes, at most 4 children.
#include "Platform/HID/PVHID.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

inline HIDEventRef QJOrientationEventFromBytes(const uint8_t* data, size_t size) {
    size_t at = 0;
    double usage = size > 0 ? 95.0 + data[at++] : 0.0;
    auto event =
        std::make_shared<HIDEvent>(kHIDEventTypeOrientation, 1000, std::vector<double>{0, 0, 0, 0, usage});
    for (int child = 0; child < 4 && at + 2 <= size; ++child) {
        uint8_t kind = data[at++];
        size_t length = data[at++];
        length = std::min(length, size - at);
        std::vector<uint8_t> bytes(data + at, data + at + length);
        at += length;
        if (kind % 4 == 3)
            event->appendChild(HIDEventCreate(kHIDEventTypeAccelerometer, 1000, {0, 0, 1}));
        else
            event->appendChild(HIDEventCreateVendorDefinedEvent(1000, kind % 2 ? 0xFF00 : 0xFF15,
                                                                kind % 2 ? 3 : 2, 0, bytes));
    }
    return event;
}
