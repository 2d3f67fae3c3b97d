#include "Daemon/Motion/Utilities/QJMotionHintLogger.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Compass/QJCompass.h"
#include "Daemon/Motion/CoverState/QJCoverStateDaemon.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslLocationFallHint.h"
#include "Shared/Motion/Msl/JXMslMotionState.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"
#include "Shared/Motion/Notifiers/QJKeyboardState.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

namespace {

// Consumer page and its usages of the buttons.
constexpr int64_t kConsumerPage = 12;
constexpr uint32_t kUsagePower = 0x30;
constexpr uint32_t kUsageMenu = 0x40;

void onHidEventTrampoline(void* context, void*, const HIDServiceClientRef&, const HIDEventRef& event) {
    static_cast<QJMotionHintLogger*>(context)->onHidEvent(event);
}

} // namespace

QJMotionHintLogger::QJMotionHintLogger(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                       const QJMotionSettings* settings)
    : QJMotionHintLogger_Type::Notifier(QJMotionHintLogger_Type::kServiceName, universe) {
    const std::shared_ptr<const QJMotionSettings> motion = settings ? nullptr : QJMotionCore::getSettings();
    fEnabled =
        QJMotionDefaultsWrite<bool>(settings ? settings : motion.get(), "EnableMotionHintLogging", false)
            .value;
    if (!fEnabled)
        return;

    using DS = QJDaemonStatus_Type;
    fDaemonStatusClient = DS::Client::create(
        [](int, const DS::Notification& n, const DS::NotificationData& data, void* context) {
            static_cast<QJMotionHintLogger*>(context)->onDaemonStatus(n, data);
        },
        this, universe);
    for (DS::Notification n : {DS::kNotificationBattery, DS::kNotificationSleep, DS::kNotificationWake,
                               DS::kNotificationDisplay, DS::kNotificationLockScreen})
        fDaemonStatusClient->registerForNotification(n);

    QJMotionCore::runSync([this] {
        fButtonDevice = QJIoHidInterface::instance()->buildDevice({kButtonUsagePage, kButtonUsage});
        fButtonDevice->setCallback(&onHidEventTrampoline, this);
    });

    fTelephonyClient = QJTelephonyService_Type::Client::create(
        [](int, const QJTelephonyService_Type::Notification& n,
           const QJTelephonyService_Type::NotificationData&,
           void* context) { static_cast<QJMotionHintLogger*>(context)->onTelephonyNotification(n); },
        this, universe);
    fTelephonyClient->registerForNotification(QJTelephonyService_Type::kCallStatusChange);

    fProximityDispatcher = std::make_unique<CallbackDispatcher<QJProximityNotifier::Sample>>(
        [](const QJProximityNotifier::Sample* s, void* c) {
            static_cast<QJMotionHintLogger*>(c)->onProximity(*s);
        },
        this);
    QJProximityNotifier::instance()->addDispatcher(0, fProximityDispatcher.get(), -1);

    fPocketQueue = PVDispatchQueue::createSerial("QJMotionHintLogger.pocketState");
    fPocketToken = PVNotify::observe(kPocketStateQueryStart, fPocketQueue,
                                     [this](PVNotifyToken) { onPocketStateQuery(); });

    fCoverDispatcher = std::make_unique<CallbackDispatcher<bool>>(
        [](const bool* flag, void* c) { static_cast<QJMotionHintLogger*>(c)->onCoverState(*flag); }, this);
    QJCoverStateDaemon::instance()->addDispatcher(0, fCoverDispatcher.get(), -1);

    if (QJPlatformInfo::hasCompassHardware()) {
        fKeyboardDispatcher = std::make_unique<CallbackDispatcher<bool>>(
            [](const bool* flag, void* c) { static_cast<QJMotionHintLogger*>(c)->onKeyboardState(*flag); },
            this);
        QJKeyboardState::instance()->addDispatcher(0, fKeyboardDispatcher.get(), -1);
        logInitialKeyboardState();
    }
}

QJMotionHintLogger::~QJMotionHintLogger() {
    if (!fEnabled)
        return;
    using DS = QJDaemonStatus_Type;
    for (DS::Notification n : {DS::kNotificationBattery, DS::kNotificationSleep, DS::kNotificationWake,
                               DS::kNotificationDisplay, DS::kNotificationLockScreen})
        fDaemonStatusClient->unregisterForNotification(n);
    // After cancel no delivery starts; one that runs now finishes before the token is gone for good.
    PVNotify::cancel(fPocketToken);
    fPocketQueue->sync([] {});
    QJMotionCore::runSync([this] {
        fButtonDevice.reset();
        QJProximityNotifier::instance()->removeDispatcher(0, fProximityDispatcher.get());
        QJCoverStateDaemon::instance()->removeDispatcher(0, fCoverDispatcher.get());
        if (fKeyboardDispatcher)
            QJKeyboardState::instance()->removeDispatcher(0, fKeyboardDispatcher.get());
    });
    fTelephonyClient.reset();
    fDaemonStatusClient.reset();
}

double QJMotionHintLogger::now() {
    return QJCommonGetMachAbsoluteTimeSeconds();
}

void QJMotionHintLogger::writeHint(double timestamp, uint32_t event, uint32_t value, bool withRecord,
                                   bool withValue) {
    const double absolute = PVAbsoluteTimeGetCurrent();
    if (withRecord) {
        QJBinaryLogTypes::MotionHint record;
        record.Time = absolute;
        record.timestamp = timestamp;
        record.event = uint8_t(event);
        record.value = uint8_t(withValue ? value : 0);
        QJBinaryLog::instance().write(record);
    }
    JXMsl::Logger::logNewItem(absolute, [&](JXMsl::Item& item) {
        JXMsl::MotionHint* hint = item.mutableMotionHint();
        hint->timestamp = timestamp, hint->has.timestamp = 1;
        hint->event = event, hint->has.event = 1;
        if (withValue)
            hint->value = value, hint->has.value = 1;
    });
}

void QJMotionHintLogger::onHidEvent(const HIDEventRef& event) {
    if (HIDEventGetType(event) != kHIDEventTypeKeyboard ||
        HIDEventGetIntegerValue(event, kHIDEventFieldKeyboardUsagePage) != kConsumerPage)
        return;
    const uint32_t usage = uint32_t(HIDEventGetIntegerValue(event, kHIDEventFieldKeyboardUsage));
    const bool down = HIDEventGetIntegerValue(event, kHIDEventFieldKeyboardDown) == 1;
    onButton(usage, down, QJCommonMachTicksToSeconds(HIDEventGetTimeStamp(event)));
}

void QJMotionHintLogger::onButton(uint32_t usage, bool down, double timestamp) {
    PVLOG_DEFAULT(QJMotionLogHandle(), "#Notice gesture button %{public}d down %{public}d", int(usage),
                  int(down));
    const uint32_t event = usage == kUsagePower  ? kPowerButton
                           : usage == kUsageMenu ? kMenuButton
                                                 : kOtherButton;
    writeHint(timestamp, event, down ? 1 : 0, true);
}

void QJMotionHintLogger::onProximity(const QJProximityNotifier::Sample& sample) {
    PVLOG_DEFAULT(QJMotionLogHandle(), "#Notice proximity detection mask %{public}d",
                  int(sample.detectionMask));
    const double absolute = PVAbsoluteTimeGetCurrent();
    QJBinaryLogTypes::Prox record;
    record.Time = absolute;
    record.timestamp = sample.timestamp;
    record.DetectionMask = sample.detectionMask;
    QJBinaryLog::instance().write(record);
    JXMsl::Logger::logNewItem(absolute, [&](JXMsl::Item& item) {
        JXMsl::Prox* prox = item.mutableProx();
        prox->timestamp = sample.timestamp, prox->has.timestamp = 1;
        prox->detectionMask = sample.detectionMask, prox->has.detectionMask = 1;
    });
}

void QJMotionHintLogger::onTelephonyNotification(const QJTelephonyService_Type::Notification& notification) {
    if (notification !=
        QJTelephonyService_Type::notificationFromName(QJTelephonyService_Type::kCallStatusChange))
        return;
    bool inCall = false;
    if (auto telephony =
            universe()->vendor()->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService")) {
        const QJTelephonyBoolResult result = telephony->syncgetActiveCall();
        inCall = result.ok && result.value; // a failed query counts as out of call
    }
    PVLOG_DEFAULT(QJMotionLogHandle(), inCall ? "#Notice gesture IN CALL" : "#Notice gesture OUT OF CALL");
    writeHint(now(), kInActiveCall, inCall ? 1 : 0, true);
}

uint32_t QJMotionHintLogger::wakeReasonValue(const std::string& reason) {
    static const char* const kReasons[] = {"hold", "menu", "rtc", "wlan", "baseband"};
    for (uint32_t i = 0; i < 5; ++i)
        if (reason.find(kReasons[i]) != std::string::npos)
            return i + 2;
    return 1;
}

void QJMotionHintLogger::onDaemonStatus(QJDaemonStatus_Type::Notification notification,
                                        const QJDaemonStatus_Type::NotificationData& data) {
    using DS = QJDaemonStatus_Type;
    switch (notification) {
    case DS::kNotificationSleep:
        writeHint(now(), kDeviceAwake, 0, true);
        break;
    case DS::kNotificationWake: {
        std::string reason;
        const uint32_t value = PVDevice::wakeReason(reason) ? wakeReasonValue(reason) : 1;
        writeHint(now(), kDeviceAwake, value, true);
        break;
    }
    case DS::kNotificationBattery: {
        const uint32_t event =
            data.battery.chargerType == DS::kChargerTypeTolvi ? kOtherChargerConnect : kChargerConnect;
        const uint32_t value = data.battery.connected ? 1 : 0;
        PVLOG_DEFAULT(QJMotionLogHandle(), "#Notice gesture charging type %{public}d value %{public}d",
                      int(event), int(value));
        writeHint(now(), event, value, true);
        break;
    }
    case DS::kNotificationDisplay:
        writeHint(now(), kDisplayOn, data.flag ? 1 : 0, true);
        break;
    case DS::kNotificationLockScreen:
        writeHint(now(), kLockscreenOn, data.flag ? 1 : 0, true);
        break;
    default:
        break;
    }
}

void QJMotionHintLogger::onPocketStateQuery() {
    writeHint(now(), kPocketQuery, 0, true);
}

void QJMotionHintLogger::onCoverState(bool flag) {
    writeHint(now(), flag ? kCoverClosed : kCoverOpen, 0, false, false);
}

void QJMotionHintLogger::onKeyboardState(bool flag) {
    writeHint(now(), flag ? kKeyboardConnected : kKeyboardDisconnected, 0, false, false);
}

void QJMotionHintLogger::logInitialKeyboardState() {
    QJCompass* compass = QJCompass::instance();
    onKeyboardState(compass && compass->keyboardState() == 2);
}
