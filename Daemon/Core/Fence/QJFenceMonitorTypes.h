#pragma once
// The records of the region monitor family (the monitor and its cell and Wi-Fi sub-monitors): their
// notifications and payload, the notifier instance they all derive from with its clients bound to a
// monitor object, the per-fence monitoring record, the technology bits and the settled state. Plain
// values; the notifier and its clients live on the monitors' silo.
#include "Daemon/Core/Fence/QJFence.h"
#include "Daemon/Core/Fence/QJObjectNotifierClient.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <memory>
#include <string>

namespace QJFenceMonitor_Type {

enum Notification : int32_t {
    kNotificationFenceStatusChanged = 0,
    kNotificationTriggerReceived = 1,
    kNotificationDelayTriggerReceived = 2,
    kNotificationMonitoringAvailable = 3,
    kNotificationReCheckContinuousEngagement = 4,
    kNotificationNoLocationAfterScan = 5,
    kNotificationContinuousTrackingRequest = 6,
    kNotificationFenceDownloadRequest = 7,
};

struct NotificationData {
    QJFenceManager_Type::Fence fence;
    int32_t status = QJFenceManager_Type::Unknown;
    QJDaemonLocation location;
    bool available = false;
    bool cancelDelayedDeAssociationTrigger = false;
};

// Bits of a fence's monitorFlags the monitors read.
enum FenceFlag : uint64_t {
    kFenceFlagEntry = 1,
    kFenceFlagExit = 2,
    kFenceFlagConservativeEntry = 4,
    kFenceFlagNearbyAllowed = 8,
};

// The one notifier instance of the family: registration information is the client's bundle (a string).
using Notifier = QJNotifier<Notification, NotificationData, char, std::string>;

using Client = QJObjectNotifierClient<Notifier>;

} // namespace QJFenceMonitor_Type

namespace QJFenceMonitorLogic {

using MonitoringTechOptions = uint32_t;
enum : MonitoringTechOptions {
    kMonitoringTechLac = 1,
    kMonitoringTechCell = 2,
    kMonitoringTechWifi = 4,
    kMonitoringTechPipeline = 8,
    kMonitoringTechSettled = 16,
};
// Five characters, L C W P S, "." for a clear bit.
std::string monitoringTechToString(MonitoringTechOptions options);

enum SettledState : int32_t {
    kSettledStateUnknown = 0,
    kSettledStateNo = 1,
    kSettledStateYes = 2,
};
// "(Unknown)", "(No)", "(Yes)"; "---" for any other value.
const char* settledStateToString(int32_t state);

struct FenceMonitoringStatus {
    int32_t lastStatus = QJFenceManager_Type::Unknown;
    bool started = false;
    bool monitoringSettled = false;
    MonitoringTechOptions activeTech = 0;
    double lastDistance = 50000;
    double lastTechCheckDis = 100000;
    double lastTechCheckTime = -1;
    double lastLocCheck = -1;
    int32_t settledInsideStatus = kSettledStateUnknown;

    std::string description() const;
};

} // namespace QJFenceMonitorLogic
