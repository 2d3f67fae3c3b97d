/*
 * Relays stylus reports from a HID device to the clients of notification 0. A change in the
 * spectator count builds the device if needed and switches its callback; the static callback
 * checks type and size, copies the payload and hands it to onMotion. An interval can be applied
 * only once the device exists.
 */
#include "Shared/Motion/Notifiers/QJStyloMotion.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <cstring>

namespace {
PVLogRef styloLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Sensors");
    return log;
}
} // namespace

QJStyloMotion* QJStyloMotion::instance() {
    static QJStyloMotion* stylo = new QJStyloMotion; // process-wide, never destroyed
    return stylo;
}

QJStyloMotion::QJStyloMotion(QJIoHidInterface* hid) : QJMotionNotifier("QJStyloMotion", 1), fHid(hid) {}

QJStyloMotion::~QJStyloMotion() {
    // The callback is cleared before the reference is dropped, because the device holds a raw
    // pointer to this object as context.
    QJMotionCore::runSync([this] {
        if (fDevice)
            fDevice->setCallback(nullptr, nullptr);
        fDevice.reset();
    });
}

void QJStyloMotion::numberOfSpectatorsChanged(int notification, size_t count) {
    if (notification != 0)
        return;
    if (!fDevice) {
        PVLOG_INFO(styloLog(), "Building AccessoryWake device");
        // A null fHid is resolved only here, so constructing the notifier does not touch the HID
        // interface. If the build fails, fDevice stays null and the next spectator change tries
        // again.
        fDevice = (fHid ? fHid : QJIoHidInterface::instance())->buildDevice({0xFF00, 0x33});
        if (!fDevice)
            return;
    }
    if (count > 0)
        fDevice->setCallback(&QJStyloMotion::onIohidEventBounce, this);
    else
        fDevice->setCallback(nullptr, nullptr);
}

PVTimeInterval QJStyloMotion::minimumUpdateIntervalChanged(int notification, const PVTimeInterval& interval) {
    if (notification != 0) {
        PVLOG_FAULT(styloLog(), "Unrecognized notification");
        return 0;
    }
    // Before the first spectator change there is no device: the interval is not remembered and 0
    // is returned.
    if (!fDevice)
        return 0;
    fDevice->setReportInterval(interval);
    return interval;
}

void QJStyloMotion::onIohidEventBounce(void* context, void*, const HIDServiceClientRef&,
                                       const HIDEventRef& event) {
    if (HIDEventGetType(event) != kHIDEventTypeVendorDefined)
        return;
    const HIDEvent::VendorData* payload = event->vendorData();
    if (!payload || payload->bytes.empty()) {
        PVLOG_DEBUG(styloLog(), "Empty payload, returning");
        return;
    }
    // The copy below takes exactly 16 bytes, so a payload of 15 or 17 is dropped here.
    if (payload->bytes.size() != sizeof(Report)) {
        PVLOG_FAULT(styloLog(), "Bad AccessoryMotion report %{public}dB", int(payload->bytes.size()));
        return;
    }
    Report report;
    std::memcpy(report.bytes.data(), payload->bytes.data(), sizeof report);
    static_cast<QJStyloMotion*>(context)->onMotion(QJCommonMachTicksToSeconds(HIDEventGetTimeStamp(event)),
                                                   report);
}

// The time is accepted but unused; clients get the 16 report bytes alone.
void QJStyloMotion::onMotion(double, const Report& report) {
    PVLOG_DEBUG(styloLog(), "StyloMotion report %u", unsigned(report.bytes[0]));
    notifyClients(0, &report, sizeof report);
}
