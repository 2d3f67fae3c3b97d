#pragma once
// QJMotionHintLogger: short hints of what the user and the device were doing, written next to the raw
// sensor data as motion-sensor log items ("motionHint", "prox") and binary sensor-log records
// (MotionHint, Prox): button presses (consumer page of the HID button device), proximity, calls, sleep and
// wake with the wake reason, charging, display, lock, cover and keyboard cover, and the start of a
// pocket-state query. Does nothing unless the motion setting "EnableMotionHintLogging" is on.
//
// The working object of "QJMotionHintLogger" (QJMotionHintLoggerAdapter), made on its service's silo.
// Daemon-status and telephony hints arrive on that silo; buttons, proximity, cover and keyboard on the
// motion thread; the pocket-state query on a queue of its own. The handlers share no mutable state: each
// builds its own item and record, and both logs serialise their writers.
#include "Daemon/Motion/Utilities/QJMotionHintLogger_Type.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Platform/HID/PVHID.h"
#include "Platform/Notify/PVNotify.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Motion/IO/QJIoHidInterface.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"
#include "Shared/Motion/Notifiers/QJProximityNotifier.h"

#include <memory>
#include <string>

class QJMotionSettings;

class QJMotionHintLogger : public QJMotionHintLogger_Type::Notifier {
public:
    // Hint event codes.
    enum Event : uint32_t {
        kOtherButton = 0,
        kMenuButton = 1,
        kPowerButton = 2,
        kChargerConnect = 3,
        kDeviceAwake = 4,
        kInActiveCall = 5,
        kDisplayOn = 6,
        kLockscreenOn = 7,
        kPocketQuery = 8,
        kCoverClosed = 9,
        kCoverOpen = 10,
        kKeyboardConnected = 11,
        kKeyboardDisconnected = 12,
        kOtherChargerConnect = 13,
    };
    static constexpr const char* kPocketStateQueryStart = "com.veltrix.Kinetra.PocketState.queryStart";
    // The HID device that reports the buttons.
    static constexpr uint32_t kButtonUsagePage = 11;
    static constexpr uint32_t kButtonUsage = 1;

    // settings: where "EnableMotionHintLogging" is read (null: the motion settings).
    explicit QJMotionHintLogger(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                const QJMotionSettings* settings = nullptr);
    ~QJMotionHintLogger() override;

    bool isEnabled() const { return fEnabled; }

    void onProximity(const QJProximityNotifier::Sample& sample);
    void onButton(uint32_t usage, bool down, double timestamp);
    void onTelephonyNotification(const QJTelephonyService_Type::Notification& notification);
    void onDaemonStatus(QJDaemonStatus_Type::Notification notification,
                        const QJDaemonStatus_Type::NotificationData& data);
    void onPocketStateQuery();
    void onCoverState(bool flag);
    void onKeyboardState(bool flag);
    void logInitialKeyboardState();
    void onHidEvent(const HIDEventRef& event);

    // The wake-reason value of a reason text: hold 2, menu 3, rtc 4, wlan 5, baseband 6, first match in
    // that order; 1 otherwise.
    static uint32_t wakeReasonValue(const std::string& reason);

    std::string notificationName(QJMotionHintLogger_Type::Notification n) override {
        return std::to_string(n);
    }
    bool registerForNotificationInternal(QJMotionHintLogger_Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(QJMotionHintLogger_Type::Notification) override { return true; }

private:
    // One hint: the item, and the binary record when withRecord.
    void writeHint(double timestamp, uint32_t event, uint32_t value, bool withRecord, bool withValue = true);
    static double now();

    bool fEnabled = false;
    std::unique_ptr<QJDaemonStatus_Type::Client> fDaemonStatusClient;
    std::unique_ptr<QJTelephonyService_Type::Client> fTelephonyClient;
    std::unique_ptr<CallbackDispatcher<QJProximityNotifier::Sample>> fProximityDispatcher;
    std::unique_ptr<CallbackDispatcher<bool>> fCoverDispatcher;
    std::unique_ptr<CallbackDispatcher<bool>> fKeyboardDispatcher;
    std::shared_ptr<QJIoHidInterface::Device> fButtonDevice;
    PVNotifyToken fPocketToken = kPVNotifyTokenNone;
    PVDispatchQueueRef fPocketQueue;
};
