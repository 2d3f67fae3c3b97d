#pragma once
// The notifier callbacks a tiles manager's environment registers: each hands its notification to the
// manager's handler (the context) on the manager's silo. Manager is any manager with the handlers.
#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"

namespace QJTilesManagerForwarding {

template <class Manager>
void onClientManager(int, const QJClientManager_Type::Notification& n,
                     const QJClientManager_Type::NotificationData& d, void* context) {
    static_cast<Manager*>(context)->onClientNotification(int(n), int(d.second));
}
template <class Manager>
void onDataProtection(int, const QJDataProtectionManager_Type::Notification& n,
                      const QJDataProtectionManager_Type::NotificationData& d, void* context) {
    static_cast<Manager*>(context)->onDataProtectionNotification(int(n), int(d.availability));
}
template <class Manager>
void onCompanion(int, const QJCompanionNotifier_Type::Notification& n,
                 const QJCompanionNotifier_Type::NotificationData& d, void* context) {
    static_cast<Manager*>(context)->onCompanionNotification(int(n), d.connected != 0);
}
template <class Manager>
void onStatus(int, const QJDaemonStatus_Type::Notification& n, const QJDaemonStatus_Type::NotificationData& d,
              void* context) {
    if (n == QJDaemonStatus_Type::kNotificationReachabilityChanged)
        static_cast<Manager*>(context)->onStatusNotification(int(n), int(d.reachability.to));
}
template <class Manager>
void onLocation(int, const QJLocationProvider_Type::Notification& n,
                const QJLocationProvider_Type::NotificationData& d, void* context) {
    static_cast<Manager*>(context)->onLocationNotification(int(n), d.location);
}

} // namespace QJTilesManagerForwarding
