/*
 * Checks the first child event step by step and assembles its payload into a number, with 0 as the
 * answer for every refusal.
 */
#include "Shared/Motion/Notifiers/QJSensorTimeFromHidChildEvent.h"

#include "Platform/Log/PVLog.h"
#include "Shared/Motion/Notifiers/QJOrientationDetector.h"

namespace {
PVLogRef harvestLog() {
    return QJOrientationLogHandle();
}
} // namespace

uint64_t sensorTimeFromHidChildEvent(const HIDEventRef& event) {
    if (!event || event->children().empty()) {
        PVLOG_ERROR(harvestLog(), "Event has no children");
        return 0;
    }
    // Only the first child counts: a time child in second place still gives 0.
    const HIDEventRef& child = event->children().front();
    const HIDEvent::VendorData* vendor = child ? child->vendorData() : nullptr;
    if (!child || child->type() != kHIDEventTypeVendorDefined || !vendor || vendor->usagePage != 0xFF15 ||
        vendor->usage != 2) {
        PVLOG_ERROR(harvestLog(), "Event has no timestamp");
        return 0;
    }
    // A payload of another size is the coprocessor's (or a peer's) mistake, not ours: refuse it.
    if (vendor->bytes.size() != 8) {
        PVLOG_ERROR(harvestLog(), "Event timestamp payload is %zu bytes, expected 8", vendor->bytes.size());
        return 0;
    }
    uint64_t time = 0;
    // Runs from the last byte to the first, so byte 0 ends up lowest: 01 02 followed by six zeros
    // gives (2 << 8) | 1 = 513, whatever the host's byte order.
    for (int i = 7; i >= 0; --i)
        time = (time << 8) | vendor->bytes[size_t(i)];
    return time;
}
