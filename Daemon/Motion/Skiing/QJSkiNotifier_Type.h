#pragma once
// The ski notifier ("QJSkiNotifier") as its clients see it: notification 0 (SkiEntry) is a stored ski
// entry; notification 1 (SkiTracking) says whether ski tracking is on, in the record's first byte (every
// other byte 0). The record is as large as a ski entry for both. The notifier itself belongs to the ski
// service; a vendor without it gives clients no proxy, so they hear nothing.
#include "Platform/MotionFramework/QJSkiEntry.h"
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>
#include <cstring>

struct QJSkiNotifier_Type {
    using Notification = int32_t;
    static constexpr Notification kNotificationSkiEntry = 0;
    static constexpr Notification kNotificationSkiTracking = 1;
    using NotificationData = QJSkiEntry;
    static constexpr const char* kServiceName = "QJSkiNotifier";
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    using Client = QJNamedNotifierClient<QJSkiNotifier_Type>;

    // Notification 1's record: byte 0 is 1 for tracking on, 0 for off.
    static NotificationData trackingData(bool on) {
        NotificationData data{};
        std::memset(static_cast<void*>(&data), 0, sizeof data);
        reinterpret_cast<uint8_t*>(&data)[0] = on ? 1 : 0;
        return data;
    }
    static uint8_t trackingState(const NotificationData& data) {
        return reinterpret_cast<const uint8_t*>(&data)[0];
    }
};
