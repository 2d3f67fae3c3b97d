/*
 * Changes in the spectator count install or clear a static HID callback, which finds the notifier
 * again through its context pointer and passes each event on as a Sample.
 */
#include "Shared/Motion/Notifiers/QJProximityNotifier.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

namespace {
constexpr uint32_t kProximityUsagePage = 0xFF00;
constexpr uint32_t kProximityUsage = 8;
// The proximity event type 14 in the upper 16 bits: 14 << 16 = 0x000E0000.
constexpr HIDEventField kFieldDetectionMask = 0x000E0000;
} // namespace

QJProximityNotifier* QJProximityNotifier::instance() {
    static auto* sInstance = new QJProximityNotifier();
    return sInstance;
}

QJProximityNotifier::QJProximityNotifier() : QJMotionNotifier("QJProximityNotifier", 1) {}

QJProximityNotifier::~QJProximityNotifier() {
    // Clears the callback on the motion thread before the device reference goes, since the
    // callback holds a raw pointer to this object. Without a device the hook is skipped, because
    // it would build one just to clear it.
    QJMotionCore::runSync([this] {
        if (fDevice)
            numberOfSpectatorsChanged(0, 0);
        fDevice.reset();
    });
}

void QJProximityNotifier::numberOfSpectatorsChanged(int notification, size_t count) {
    if (notification != 0)
        return;
    if (!fDevice) {
        fDevice = QJIoHidInterface::instance()->buildDevice({kProximityUsagePage, kProximityUsage});
        fDevice->setEventType(kHIDEventTypeProximity);
    }
    if (count > 0)
        fDevice->setCallback(onProximityIohidEvent, this);
    else
        fDevice->setCallback(nullptr, nullptr);
}

void QJProximityNotifier::onProximityIohidEvent(void* context, void*, const HIDServiceClientRef&,
                                                const HIDEventRef& event) {
    if (HIDEventGetType(event) != kHIDEventTypeProximity)
        return;
    Sample sample;
    sample.timestamp = QJCommonMachTicksToSeconds(HIDEventGetTimeStamp(event));
    sample.detectionMask = int32_t(HIDEventGetIntegerValue(event, kFieldDetectionMask));
    static_cast<QJProximityNotifier*>(context)->notifyClients(0, &sample, sizeof sample);
}
