#pragma once
// The compass bias database service ("QJCompassDatabase") as its clients reach it: the answers of an
// asynchronous lookup (notification 0 with the bias and level found, 2 when nothing fits; the record of
// 2 is all zeros) and the notifier client.
#include "Daemon/Motion/Compass/QJCompassDatabaseRecord.h"
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"
#include "Shared/Motion/Notifiers/QJMotionTypes.h"

#include <cstdint>

struct QJCompassDatabase_Type {
    static constexpr const char* kServiceName = "QJCompassDatabase";
    enum Notification : int32_t { Bias = 0, NoResults = 2 };
    struct NotificationData {
        float x = 0;
        float y = 0;
        float z = 0;
        int32_t level = 0;
    };
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    using Client = QJNamedNotifierClient<QJCompassDatabase_Type>;
};

// The answer of the synchronous lookup: whether a bias was found, the bias and level (zero when not) and
// the no-results flag.
struct QJCompassDatabaseLookup {
    bool found = false;
    QJMotionTypeVector3 bias;
    int32_t level = 0;
    bool noResults = false;
};
