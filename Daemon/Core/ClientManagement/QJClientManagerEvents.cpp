// What the client manager does with the notifications of the services it listens to: the daemon's
// settings and the keep-apps-up-to-date setting, region and beacon-region events, application state,
// airplane mode, Wi-Fi and Bluetooth power.
#include "Daemon/Core/ClientManagement/QJClientManager.h"
#include "Daemon/Core/ClientManagement/QJClientManagerLog.h"
#include "Daemon/Core/CarrierSettings/QJCarrierSettingsTypes.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Time/PVTime.h"

#include <vector>

namespace {

constexpr const char* kAppMonitorKindsResource = "ClientManagement/AppMonitorKinds.plist";

const std::vector<std::string>& appMonitorKindNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        auto array = PVCast<PVArray>(
            QJClientManagerReadResource(kAppMonitorKindsResource, "application monitor kinds"));
        if (!array)
            return out;
        for (size_t i = 0; i < array->count(); ++i) {
            auto name = PVCast<PVString>(array->valueAt(i));
            out.push_back(name ? name->str() : "Unknown");
        }
        return out;
    }();
    return names;
}

} // namespace

std::string QJClientManager::appMonitorKindName(int32_t kind) {
    const auto& names = appMonitorKindNames();
    return kind >= 0 && size_t(kind) < names.size() ? names[size_t(kind)] : "Unknown";
}

void QJClientManager::onCarrierNotification(int32_t kind) {
    if (kind != QJCarrierSettings_Type::kNotificationCarrierSettingsChanged)
        return;
    checkLocationServicesEnabledState(true);
    checkRestrictions(true);
}

void QJClientManager::onBasaltNotification(int32_t kind) {
    switch (kind) {
    case 0:
        checkLocationServicesEnabledState(true);
        break;
    case 1: {
        MutexLock lock(QJNotifier::mutex());
        PVLOG_DEFAULT(QJClientManagerLog(), "Keep Apps Up To Date changed");
        cacheStatusOfClients();
        disconnectAllClients();
        notifyClients(QJClientManager_Type::kNotificationKeepAppsUpToDateChanged, false);
        break;
    }
    default:
        PVLOG_ERROR(QJClientManagerLog(), "Unknown notification: %{public}d", kind);
        break;
    }
}

void QJClientManager::onFenceNotification(int32_t kind, const std::string& clientKey,
                                          const std::string& region) {
    MutexLock lock(QJNotifier::mutex());
    if (kind != 0 && kind != 1)
        return;
    PVLOG_DEFAULT(QJClientManagerLog(), "Received state transition for region,'%{public}s/%{private}s'.",
                  clientKey.c_str(), region.c_str());
    markReceivingLocationInformation(Name::fromKey(clientKey));
}

void QJClientManager::onBTLEFenceNotification(int32_t kind, const std::string& clientKey,
                                              const std::string& region, int32_t error) {
    MutexLock lock(QJNotifier::mutex());
    if (error != 0)
        return;
    if (kind == 2)
        PVLOG_DEFAULT(QJClientManagerLog(), "Received state transition for region,'%{public}s/%{private}s'.",
                      clientKey.c_str(), region.c_str());
    else if (kind == 3)
        PVLOG_DEFAULT(QJClientManagerLog(), "Received state request for region,'%{public}s/%{private}s'.",
                      clientKey.c_str(), region.c_str());
    markReceivingLocationInformation(Name::fromKey(clientKey));
}

void QJClientManager::onAppMonitorNotification(int32_t kind, int32_t pid,
                                               const std::string& bundleIdentifier) {
    MutexLock lock(QJNotifier::mutex());
    const std::string kindName = appMonitorKindName(kind);
    if (kind == 7 || kind == 8) {
        PVLOG_DEFAULT(QJClientManagerLog(), "AppMonitor notification, %d, %s, pid, %d, bundleId, %s", kind,
                      kindName.c_str(), pid, bundleIdentifier.c_str());
        if (kind == 8) {
            PVLOG_DEFAULT(QJClientManagerLog(), "Deleting entry for %s", bundleIdentifier.c_str());
            removeClient(bundleIdentifier);
            QJClientManager_Type::NotificationData data;
            data.name = Name::fromBundleIdentifier(bundleIdentifier);
            notifyClientsWithData(QJClientManager_Type::kNotificationClientRemoved, data, false);
        }
        return;
    }
    for (auto it = fDaemonClients.begin(); it != fDaemonClients.end();) {
        QJConnection* connection = it->first;
        QJClientManagerLocationClient* client = it->second.get();
        ++it; // the handling below may remove this entry
        if (!client || client->getPid() != pid)
            continue;
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "AppMonitor notification, %d, %s, pid, %d, bundleId, %s, client, %s, connection, %p",
                      kind, kindName.c_str(), pid, bundleIdentifier.c_str(),
                      client->getClientName().displayName().c_str(), static_cast<void*>(connection));
        switch (kind) {
        case 2:
            PVLOG_DEFAULT(QJClientManagerLog(), "'%{public}s' task suspended: removing client",
                          client->getClientName().displayName().c_str());
            handleDisconnection(connection);
            break;
        case 3:
        case 6:
            client->enteredBackground();
            break;
        case 4:
            client->enteredForeground();
            break;
        default:
            break;
        }
    }
}

void QJClientManager::onDaemonStatusNotification(int32_t kind, bool value) {
    MutexLock lock(QJNotifier::mutex());
    if (kind != QJDaemonStatus_Type::kNotificationAirplaneMode)
        return;
    fAirplaneMode = value;
    if (value)
        return;
    // The improve-accuracy records keep only their times on this device class.
    const double now = PVAbsoluteTimeGetCurrent();
    for (auto& record : fImproveAccuracyNotifications)
        record.setLastNotificationTime(now);
}

namespace {

const char* technologyName(int32_t technology) {
    switch (technology) {
    case 0:
        return "Wifi";
    case 1:
        return "Bluetooth";
    default:
        return "Unknown";
    }
}

const char* lastTimeKey(int32_t technology) {
    return technology == 0 ? "lastWifiImproveAccuracyNotification" : "lastBluetoothImproveAccuracyNotification";
}

} // namespace

QJClientManager::ImproveAccuracyNotification::ImproveAccuracyNotification(int32_t kind) : technology(kind) {
    if (QJDaemonCache* cache = QJDaemonCache::instance())
        if (!cache->get(lastTimeKey(technology), lastNotificationTime))
            lastNotificationTime = -1;
    if (auto settings = QJDaemonSettings::instance())
        settings->getExact(technology == 0 ? "WifiImproveAccuracyNotificationInterval"
                                      : "BluetoothImproveAccuracyNotificationInterval",
                      retryInterval);
    PVLOG_DEFAULT(QJClientManagerLog(), "last improve accuracy notification for %s, %f, retry interval, %f",
                  technologyName(technology), lastNotificationTime, retryInterval);
}

void QJClientManager::ImproveAccuracyNotification::setLastNotificationTime(double time) {
    lastNotificationTime = time;
    if (QJDaemonCache* cache = QJDaemonCache::instance()) {
        cache->set(lastTimeKey(technology), time);
        cache->store();
    }
}

namespace {

// The technology turned back on withdraws the pending improve-accuracy alert of its first record (none
// is ever posted on this device class, so the withdrawal finds nothing).
void clearFirstOfTechnology(std::vector<QJClientManager::ImproveAccuracyNotification>& records,
                            int32_t technology) {
    for (auto& record : records) {
        if (record.technology == technology) {
            record.clear();
            return;
        }
    }
}

} // namespace

void QJClientManager::onWifiServiceNotification(int32_t kind, bool powered) {
    MutexLock lock(QJNotifier::mutex());
    if (kind != 1)
        return;
    PVLOG_DEFAULT(QJClientManagerLog(), "wifi power state, %d.", int(powered));
    fWifiOff = !powered;
    if (powered) {
        PVLOG_DEFAULT(QJClientManagerLog(), "wifi enabled");
        clearFirstOfTechnology(fImproveAccuracyNotifications, 0);
    }
}

void QJClientManager::onBluetoothServiceNotification(int32_t kind, bool powered) {
    MutexLock lock(QJNotifier::mutex());
    if (kind != 9)
        return;
    PVLOG_DEFAULT(QJClientManagerLog(), "bluetooth power state, %d.", int(powered));
    fBluetoothOff = !powered;
    if (powered) {
        PVLOG_DEFAULT(QJClientManagerLog(), "bluetooth enabled");
        clearFirstOfTechnology(fImproveAccuracyNotifications, 1);
    }
}
