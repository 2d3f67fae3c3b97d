#pragma once
// The watch orientation settings service ("QJWatchOrientationSettingsNotifier") as its clients reach it:
// notification 0 the orientation settings (wrist 0 left, 1 right; crown 1 on the right, 0 inverted),
// notification 1 the wrist state.
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>
#include <functional>
#include <memory>

class QJWatchOrientationSettingsNotifier;

struct QJWatchOrientationSettingsNotifier_Type {
    using Notification = int32_t;
    static constexpr Notification kNotificationOrientationSettings = 0;
    static constexpr Notification kNotificationWristState = 1;

    // The on-wrist monitor's state as published: states 0, 1 and 2 (the monitor's 2 and 0 swapped, every
    // other value 1), confidence 0, 1 or 2.
    struct WristState {
        int32_t onWristState = 1;
        int32_t sensorOnWristState = 1;
        int32_t confidence = 0;
        uint64_t timestamp = 0;
        bool onCharger = false;
        bool forceOnWristEnabled = false;
        bool wristDetectionEnabled = false;
    };
    // For notification 0 wrist and crown; for notification 1 the wrist state.
    struct NotificationData {
        int32_t wrist = 0;
        int32_t crown = 0;
        WristState wristState;
    };

    static constexpr const char* kServiceName = "QJWatchOrientationSettingsNotifier";
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    using Client = QJNamedNotifierClient<QJWatchOrientationSettingsNotifier_Type>;
};

using QJWatchOrientationSettingsNotifierBlock =
    std::function<void(QJWatchOrientationSettingsNotifier* notifier)>;
