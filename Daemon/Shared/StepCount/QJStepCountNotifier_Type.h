#pragma once
// The step-count service ("QJStepCountNotifier") as its clients reach it. The record carries one of
// three forms; the notification number says which one is meaningful (0 the step-count entry, 1 the
// extended entry, 2 a pedometer event).
#include "Daemon/Shared/StepCount/QJExtendedStepCountEntry.h"
#include "Daemon/Shared/StepCount/QJStepCountEntry.h"
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>
#include <memory>

struct QJPedometerEvent {
    double date = 0; // absolute time (s)
    int32_t type = 0;
};

struct QJStepCountNotifier_Type {
    enum Notification : int32_t {
        kNotificationStepCountEntry = 0,
        kNotificationExtendedStepCountUpdate = 1,
        kNotificationPedometerEvent = 2,
    };
    struct NotificationData {
        QJStepCountEntry entry;
        QJExtendedStepCountEntry extended;
        QJPedometerEvent event;
    };
    static constexpr const char* kServiceName = "QJStepCountNotifier";
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    using Client = QJNamedNotifierClient<QJStepCountNotifier_Type>;
};
