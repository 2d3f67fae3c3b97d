#pragma once
// QJKeyboardState ("QJKeyboardState", one notification carrying a bool): whether a hardware keyboard
// driver ("VeltrixHIDKeyboardEventDriverV2") is present, from the device registry's arrival and removal
// notifications, followed only while somebody listens. The first spectator hears the present state from
// the registration (one true per driver present), later ones get the last state at once.
//
// QJCoverState ("QJCoverState", one notification carrying a bool): cover open (true) or closed, from the
// keyboard-type events {page 255, usage 10} of the HID device {11, 1}; the callback is installed exactly
// while there are spectators. QJCoverStateDaemon (Daemon/Motion/CoverState) adds the persisted time of the
// last cover change.
//
// Motion thread: the hooks, the registry callbacks and the deliveries run there.
#include "Platform/HID/PVHID.h"
#include "Platform/HID/PVHIDRegistry.h"
#include "Shared/Motion/IO/QJIoHidInterface.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include <memory>

class QJKeyboardState : public QJMotionNotifier {
public:
    static constexpr const char* kDriverClass = "VeltrixHIDKeyboardEventDriverV2";

    static QJKeyboardState* instance();
    QJKeyboardState();
    ~QJKeyboardState() override;

    bool isRegistered() const { return fRegistered; }
    bool keyboardConnected() const { return fKeyboardConnected; }

protected:
    void numberOfSpectatorsChanged(int notification, size_t count) override;

private:
    void registerForKeyboardUpdates();
    void unregisterForKeyboardUpdates();
    void drain(const HWIteratorRef& iterator, bool connected);
    static void onKeyboardArrived(void* refcon, const HWIteratorRef& iterator);
    static void onKeyboardRemoved(void* refcon, const HWIteratorRef& iterator);

    HWNotificationPortRef fConnectPort;
    HWNotificationPortRef fDisconnectPort;
    HWIteratorRef fConnectIterator;
    HWIteratorRef fDisconnectIterator;
    bool fRegistered = false;
    bool fKeyboardConnected = false;
};

class QJCoverState : public QJMotionNotifier {
public:
    static bool isAvailable() { return true; }

    QJCoverState();
    ~QJCoverState() override;

    virtual void setLastCoverStateChangeTimestamp(const PVAbsoluteTime& time) = 0;
    virtual double getLastCoverStateChangeTimestamp() = 0;

    static void onCoverEvent(void* context, void* refcon, const HIDServiceClientRef& sender,
                             const HIDEventRef& event);

protected:
    void numberOfSpectatorsChanged(int notification, size_t count) override;

    std::shared_ptr<QJIoHidInterface::Device> fDevice;
};
