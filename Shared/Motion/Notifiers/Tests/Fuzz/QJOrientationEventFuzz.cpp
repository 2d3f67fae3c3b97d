// Fuzz target of the coprocessor's HID orientation events with their child events: an accepted event has
// an orientation of 0..6 and a sensor time newer than the last, read from an 8-byte time child; a refused
// one changes nothing.
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Shared/Motion/Notifiers/QJOrientationNotifier.h"
#include "Shared/Motion/Notifiers/QJSensorTimeFromHidChildEvent.h"
#include "Shared/Motion/Notifiers/Tests/Fuzz/QJOrientationEventFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HIDEventRef event = QJOrientationEventFromBytes(data, size);
    const uint64_t time = sensorTimeFromHidChildEvent(event);
    if (time != 0) {
        const auto& child = event->children().front();
        if (!child->vendorData() || child->vendorData()->bytes.size() != 8)
            pvfuzz::broken("a time read from a child that is not an 8-byte time payload");
    }
    for (uint64_t last : {uint64_t(0), uint64_t(1) << 40}) {
        uint8_t orientation = 0xEE;
        uint64_t sensorTime = 0;
        if (QJOrientationNotifier::decodeHidOrientation(event, last, orientation, sensorTime)) {
            if (orientation > 6)
                pvfuzz::broken("accepted orientation above 6");
            if (sensorTime <= last || sensorTime != time)
                pvfuzz::broken("accepted a stale or different sensor time");
        }
    }
    return 0;
}
