/*
 * Publishes two yes/no states, keyboard connected and cover open, each as a bool on notification 0
 * of its own notifier. Both classes are driven by their spectator count and listen to the system
 * just while someone is watching. QJKeyboardState registers for driver arrival and removal and
 * empties the resulting iterators through drain, which updates the remembered state and notifies.
 * QJCoverState instead keeps one HID device and attaches or detaches its event callback.
 */
#include "Shared/Motion/Notifiers/QJKeyboardState.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

namespace {
PVLogRef keyboardLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Motion");
    return log;
}
constexpr HIDEventField kKeyboardUsagePage = kHIDEventFieldKeyboardUsagePage;
constexpr HIDEventField kKeyboardUsage = kHIDEventFieldKeyboardUsage;
constexpr HIDEventField kKeyboardDown = kHIDEventFieldKeyboardDown;
} // namespace

QJKeyboardState* QJKeyboardState::instance() {
    static QJKeyboardState* state = new QJKeyboardState; // process-wide, never destroyed
    return state;
}

QJKeyboardState::QJKeyboardState() : QJMotionNotifier("QJKeyboardState", 1) {}

// The system callbacks hold a raw pointer to this object, so they must be gone before its members
// are. unregisterForKeyboardUpdates does its own runSync, so the calls nest here and runSync has
// to allow that.
QJKeyboardState::~QJKeyboardState() {
    QJMotionCore::runSync([this] { unregisterForKeyboardUpdates(); });
}

void QJKeyboardState::numberOfSpectatorsChanged(int notification, size_t count) {
    if (notification != 0)
        return;
    if (count == 0) {
        unregisterForKeyboardUpdates();
        return;
    }
    // A failed registration leaves the state unregistered, so the next spectator change tries again. A
    // registration made here has reported the state through its drain already: once is enough.
    if (!fRegistered) {
        registerForKeyboardUpdates();
        return;
    }
    // The current state is sent again for the sake of a newly joined spectator, and those already
    // present receive it too. A drop from 3 to 2 also resends it; a drop from 2 to 1 sends
    // nothing.
    if (count >= 2) {
        bool state = fKeyboardConnected;
        notifyAllClients(0, &state, sizeof state);
    }
}

void QJKeyboardState::registerForKeyboardUpdates() {
    QJ_COMMON_LOG(keyboardLog(), kPVLogTypeDebug, 2, "registering for keyboard updates");
    QJMotionCore::runSync([this] {
        fConnectPort = HWNotificationPortCreate();
        fDisconnectPort = HWNotificationPortCreate();
        // One port may exist while the other failed, so this path and the later failure paths go
        // through the full unregistration, which copes with a half-built state.
        if (!fConnectPort || !fDisconnectPort) {
            QJ_COMMON_LOG(
                keyboardLog(), kPVLogTypeError, 2,
                "#Warning Could not create the keyboard connect and disconnect notification ports.");
            unregisterForKeyboardUpdates();
            return;
        }
        PVRunLoopSourceRef connectSource = HWNotificationPortGetRunLoopSource(fConnectPort);
        PVRunLoopSourceRef disconnectSource = HWNotificationPortGetRunLoopSource(fDisconnectPort);
        if (!connectSource || !disconnectSource) {
            unregisterForKeyboardUpdates();
            return;
        }
        auto loop = QJMotionCore::getRunLoop();
        loop->addSource(connectSource, kPVRunLoopDefaultMode);
        loop->addSource(disconnectSource, kPVRunLoopDefaultMode);
        int32_t arrived =
            HWServiceAddMatchingNotification(fConnectPort, kHWFirstMatchNotification, kDriverClass,
                                             &QJKeyboardState::onKeyboardArrived, this, fConnectIterator);
        int32_t removed =
            HWServiceAddMatchingNotification(fDisconnectPort, kHWTerminatedNotification, kDriverClass,
                                             &QJKeyboardState::onKeyboardRemoved, this, fDisconnectIterator);
        if (arrived != 0 || removed != 0) {
            QJ_COMMON_LOG(keyboardLog(), kPVLogTypeError, 2,
                          "#Warning Failed to register for keyboard updates. Could not register for "
                          "VeltrixHIDKeyboardEventDriverV2 service kHWFirstMatchNotification and "
                          "kHWTerminatedNotification.");
            unregisterForKeyboardUpdates();
            return;
        }
        // Services already waiting in the iterators are handled here. Removals go first so that a
        // keyboard present now has the last word and leaves fKeyboardConnected true.
        drain(fDisconnectIterator, false);
        drain(fConnectIterator, true);
        fRegistered = true;
    });
}

// Each handle is tested before release and reset afterwards, so this works after a partial
// registration and finds nothing to release when called twice.
void QJKeyboardState::unregisterForKeyboardUpdates() {
    QJ_COMMON_LOG(keyboardLog(), kPVLogTypeDebug, 2, "unregistering for keyboard updates");
    QJMotionCore::runSync([this] {
        auto loop = QJMotionCore::getRunLoop();
        for (HWNotificationPortRef* port : {&fConnectPort, &fDisconnectPort}) {
            if (!*port)
                continue;
            // The run loop source is obtained from the port, so it has to leave the loop before
            // the port is destroyed.
            if (auto source = HWNotificationPortGetRunLoopSource(*port))
                loop->removeSource(source, kPVRunLoopDefaultMode);
            HWNotificationPortDestroy(*port);
            port->reset();
        }
        for (HWIteratorRef* iterator : {&fConnectIterator, &fDisconnectIterator}) {
            if (*iterator)
                HWIteratorRelease(*iterator);
            iterator->reset();
        }
        fRegistered = false;
    });
}

void QJKeyboardState::drain(const HWIteratorRef& iterator, bool connected) {
    // The loop must run until the iterator is empty, because a matching notification is armed
    // again only then. Clients are notified once per service: two arrivals together send true
    // twice, and an empty iterator sends nothing and leaves the state as it was.
    while (HWIteratorNext(iterator) != 0) {
        fKeyboardConnected = connected;
        bool state = connected;
        notifyAllClients(0, &state, sizeof state);
    }
}

void QJKeyboardState::onKeyboardArrived(void* refcon, const HWIteratorRef& iterator) {
    static_cast<QJKeyboardState*>(refcon)->drain(iterator, true);
}

void QJKeyboardState::onKeyboardRemoved(void* refcon, const HWIteratorRef& iterator) {
    static_cast<QJKeyboardState*>(refcon)->drain(iterator, false);
}

// MARK: - Cover state

QJCoverState::QJCoverState() : QJMotionNotifier("QJCoverState", 1) {}

// The callback is cleared before the reference is dropped, so a device still held elsewhere cannot
// call into a destroyed object.
QJCoverState::~QJCoverState() {
    QJMotionCore::runSync([this] {
        if (fDevice)
            fDevice->setCallback(nullptr, nullptr);
        fDevice.reset();
    });
}

// The device is built on the first spectator change and kept when the count returns to 0, where
// just the callback is removed. If none could be built, the next change tries again.
void QJCoverState::numberOfSpectatorsChanged(int notification, size_t count) {
    if (notification != 0)
        return;
    if (!fDevice)
        fDevice = QJIoHidInterface::instance()->buildDevice({11, 1});
    if (!fDevice)
        return;
    if (count > 0)
        fDevice->setCallback(&QJCoverState::onCoverEvent, this);
    else
        fDevice->setCallback(nullptr, nullptr);
}

void QJCoverState::onCoverEvent(void* context, void*, const HIDServiceClientRef&, const HIDEventRef& event) {
    if (HIDEventGetType(event) != kHIDEventTypeKeyboard)
        return;
    // Cover changes arrive as keyboard events with this usage page and usage; events for other
    // keys are dropped here.
    if (HIDEventGetIntegerValue(event, kKeyboardUsagePage) != 255 ||
        HIDEventGetIntegerValue(event, kKeyboardUsage) != 10)
        return;
    // The key counts as down while the cover is closed, so a value of 0 is sent as true and 1 as
    // false. The state is not stored, so a new spectator learns it with the next event.
    bool open = HIDEventGetIntegerValue(event, kKeyboardDown) == 0;
    static_cast<QJCoverState*>(context)->notifyAllClients(0, &open, sizeof open);
}
