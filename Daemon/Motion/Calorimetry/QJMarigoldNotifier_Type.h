#pragma once
// The heart-rate notifier ("QJMarigoldNotifier", Daemon/Motion/Marigold) as its clients reach it. Its
// notifications: 0 every processed record and 1 right after it (a client of 1 asks for the active stream),
// 2 the onset heart rate during the first 90 s of a workout, 3 the minimum heart rate (never posted by the
// notifier), 5 every unprocessed platform sample and 4 right after it (a client of 4 asks for the active
// stream), all carrying a QJMarigoldData; 6 a health-store statistic (QJMarigoldHealthStatistic).
#include "Daemon/Motion/Calorimetry/QJMarigoldData.h"
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>
#include <memory>

struct QJMarigoldNotifier_Type {
    using Notification = int32_t;
    static constexpr Notification kNotificationMarigold = 0;
    static constexpr Notification kNotificationMarigoldActive = 1;
    static constexpr Notification kNotificationOnset = 2;
    static constexpr Notification kNotificationMinimum = 3;
    static constexpr Notification kNotificationRawActive = 4;
    static constexpr Notification kNotificationRaw = 5;
    static constexpr Notification kNotificationHealthStatistic = 6;
    // One of the two records, by notification: 0 to 5 the sample, 6 the statistic.
    struct NotificationData {
        QJMarigoldData marigold;
        QJMarigoldHealthStatistic healthStatistic;
    };
    static constexpr const char* kServiceName = "QJMarigoldNotifier";
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    using Client = QJNamedNotifierClient<QJMarigoldNotifier_Type>;
};
