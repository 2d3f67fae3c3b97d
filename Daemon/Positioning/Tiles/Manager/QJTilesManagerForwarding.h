#pragma once
// The notifier callbacks a tiles manager's environment registers: each hands its notification to the
// manager's handler (the context) on the manager's silo. Manager is any manager with the handlers.
// Each enters as "<manager's service>::<handler>" (the profiling hook's name, the silo check and, with
// debug lines on, the activity), so one template serves the managers that share a class.
#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

#include <string>

namespace QJTilesManagerForwarding {

template <class Manager> QJNotificationEntry enter(Manager& manager, const char* handler) {
    const std::string name = manager.name() + "::" + handler;
    return QJNotificationEntry(name.c_str(), *manager.universe()->silo(), &manager);
}

template <class Manager>
void onClientManager(int, const QJClientManager_Type::Notification& n,
                     const QJClientManager_Type::NotificationData& d, void* context) {
    Manager& manager = *static_cast<Manager*>(context);
    const QJNotificationEntry entry = enter(manager, "onClientNotification");
    manager.onClientNotification(int(n), int(d.second));
}
template <class Manager>
void onDataProtection(int, const QJDataProtectionManager_Type::Notification& n,
                      const QJDataProtectionManager_Type::NotificationData& d, void* context) {
    Manager& manager = *static_cast<Manager*>(context);
    const QJNotificationEntry entry = enter(manager, "onDataProtectionNotification");
    manager.onDataProtectionNotification(int(n), int(d.availability));
}
template <class Manager>
void onCompanion(int, const QJCompanionNotifier_Type::Notification& n,
                 const QJCompanionNotifier_Type::NotificationData& d, void* context) {
    Manager& manager = *static_cast<Manager*>(context);
    const QJNotificationEntry entry = enter(manager, "onCompanionNotification");
    manager.onCompanionNotification(int(n), d.connected != 0);
}
template <class Manager>
void onStatus(int, const QJDaemonStatus_Type::Notification& n, const QJDaemonStatus_Type::NotificationData& d,
              void* context) {
    Manager& manager = *static_cast<Manager*>(context);
    const QJNotificationEntry entry = enter(manager, "onStatusNotification");
    if (n == QJDaemonStatus_Type::kNotificationReachabilityChanged)
        manager.onStatusNotification(int(n), int(d.reachability.to));
}
template <class Manager>
void onLocation(int, const QJLocationProvider_Type::Notification& n,
                const QJLocationProvider_Type::NotificationData& d, void* context) {
    Manager& manager = *static_cast<Manager*>(context);
    const QJNotificationEntry entry = enter(manager, "onLocationNotification");
    manager.onLocationNotification(int(n), d.location);
}

} // namespace QJTilesManagerForwarding
