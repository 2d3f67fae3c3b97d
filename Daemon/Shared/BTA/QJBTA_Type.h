#pragma once
// The background download conditions ("QJBTA", Daemon/Shared/BTA/QJBTA.h) as its clients see them: one
// kind (the connection state) whose payload holds each download kind's flag before and after a change,
// and the typed client. Header only, so that a client needs no more than the runtime to hear it.
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>

struct QJBTA_Type {
    static constexpr const char* kServiceName = "QJBTA";

    using Notification = int32_t;
    static constexpr Notification kNotificationConnectionState = 0;

    struct NotificationData {
        bool wasOkToDownloadSmall = false;
        bool isOkToDownloadSmall = false;
        bool wasOkToDownloadLarge = false;
        bool isOkToDownloadLarge = false;
        bool wasOkToDownloadRealtime = false;
        bool isOkToDownloadRealtime = false;
    };

    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    using Client = QJNamedNotifierClient<QJBTA_Type>;
};
