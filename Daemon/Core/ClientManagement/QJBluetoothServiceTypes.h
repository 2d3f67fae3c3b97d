#pragma once
// The Bluetooth service ("QJBluetoothService", not in the daemon yet) as its listeners see it: the power
// state, and in notifications 4 and 5 (a device connected or disconnected) the device's class code.
#include "Daemon/Core/ClientManagement/QJNeighbourNotifierType.h"

struct QJBluetoothService_Type {
    struct NotificationData {
        bool powered = false;
        int32_t deviceClass = 0; // notifications 4 and 5 (connect, disconnect): the device's class code
    };
    using Notifier = QJClientManagerNeighbours::NotifierType<NotificationData>;
    static constexpr const char* kServiceName = "QJBluetoothService";
};
