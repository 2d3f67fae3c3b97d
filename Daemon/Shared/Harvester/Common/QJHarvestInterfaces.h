#pragma once
// The interfaces through which harvesting's parts reach each other: the harvest controller as the
// collectors, the policies and the GPS monitor see it (Controller, SourceRegistrar, Configuration,
// StatusMonitor, and the GPS receiver), the controller's timers, the GPS harvesting monitor as the
// controller holds it and its link to the location providers, and the nine kinds of harvest input. The
// controller implements the first five and hands out itself through each. All run on the harvester's
// silo.
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The kinds of input a collector subscribes to.
enum QJHarvestNotificationType : int32_t {
    kQJHarvestStatus = 0,
    kQJHarvestLocation = 1,
    kQJHarvestGpsLocation = 2,
    kQJHarvestMotionState = 3,
    kQJHarvestTelephony = 4,
    kQJHarvestAppSageAuthorization = 5,
    kQJHarvestPassora = 6,
    kQJHarvestLeechedVisit = 7,
    kQJHarvestWifi = 8,
};
constexpr int kQJHarvestNotificationTypeCount = 9;
// "kQJHarvestStatus" ... "kQJHarvestWifi"; "UNKNOWN" for any other value.
const char* QJHarvestNotificationTypeToString(int32_t type);

// A connected external accessory as the accessory location provider describes it (Daemon/Positioning/
// Accessory/QJAccessoryLocationProviderClientProtocol.h).
struct PVExternalAccessory;

class QJHarvestMonitorInterface {
public:
    // The GPS harvesting monitor as the controller, the policies and the collectors hold it.
    class Gps {
    public:
        virtual ~Gps() = default;
        virtual void stopGpsNotifications() = 0;
        virtual void gpsHarvesting(bool on) = 0;
        virtual void onGpsNotification(int client, QJLocationProvider_Type::Notification n,
                                       const QJLocationProvider_Type::NotificationData& data) = 0;
        virtual bool isSupported() = 0;
        virtual bool isGpsHarvestingEligible(const QJDaemonLocation& location) const = 0;
        // The last fix handed on for harvesting (horizontal accuracy -1 when none).
        virtual const QJDaemonLocation& getLastLocation() = 0;
        virtual void initHarvesting() = 0;
        virtual void registerForNotification(QJLocationProvider_Type::Notification n) = 0;
        virtual void unregisterForNotification(QJLocationProvider_Type::Notification n) = 0;
        virtual bool isVehicularSpeedAchieved() = 0;
        virtual void setVehicularSpeedAchieved(bool achieved) = 0;
        // Moving at vehicular speed by fixes that are still coming at now.
        virtual bool isMoving(double now) = 0;
        // The connected location accessory the accessory adapter stored; null when none.
        virtual std::shared_ptr<const PVExternalAccessory> getActiveAccessory() = 0;
        virtual void setActiveAccessory(std::shared_ptr<const PVExternalAccessory> accessory) = 0;
    };
};

class QJMonitorGpsInterface {
public:
    // The monitor's link to the GNSS and accessory location providers.
    class External {
    public:
        virtual ~External() = default;
        // Makes (or remakes) the two provider clients, delivering to the receiver's onGpsNotification.
        virtual void setupClients(QJHarvestMonitorInterface::Gps* receiver) = 0;
        // Ends the GNSS client; the accessory client stays until the External goes.
        virtual void teardownClients() = 0;
        virtual void registerForGpsNotification(QJLocationProvider_Type::Notification n) = 0;
        virtual void unregisterForGpsNotification(QJLocationProvider_Type::Notification n) = 0;
        virtual void registerForAccessoryNotification(QJLocationProvider_Type::Notification n) = 0;
        virtual void unregisterForAccessoryNotification(QJLocationProvider_Type::Notification n) = 0;
        // Hands the accessory (or none) to the receiver's accessory store.
        virtual void setActiveAccessory(std::shared_ptr<const PVExternalAccessory> accessory) = 0;
    };
    // Where the monitor delivers: every usable fix (raw), and the fixes that are eligible for harvesting,
    // the latter as the whole notification (data.location is the fix as the monitor adjusted it), so that
    // collectors keep the fix's private part (satellites, uncertainty ellipse) and the accessory's mode.
    class GpsReceiver {
    public:
        virtual ~GpsReceiver() = default;
        virtual void onRawGpsLocation(const QJDaemonLocation& location) = 0;
        virtual void onValidatedGpsLocation(int client, QJLocationProvider_Type::Notification n,
                                            const QJLocationProvider_Type::NotificationData& data) = 0;
    };
};

class QJHarvestSystemInterface {
public:
    using Identifier = int32_t; // QJSubHarvesterIdentifier

    class Controller {
    public:
        virtual ~Controller() = default;
        virtual std::string getMetricsIdentifier() = 0;
        virtual void registerForNotification(Identifier harvester, QJHarvestNotificationType type) = 0;
        virtual void unregisterForNotification(Identifier harvester, QJHarvestNotificationType type) = 0;
        virtual void updateHarvestingState() = 0;
        virtual void applyOverrides() = 0;
        virtual void takePowerAssertion(const char* reason) = 0;
        // The largest double: no upload wanted.
        virtual void setUploadTime(Identifier harvester, double absoluteTime) = 0;
        virtual double getCurrentTime() = 0; // absolute seconds
        virtual int getProviders() = 0;
        virtual const QJMotionActivity& getRawMotionActivity() = 0;
        virtual const QJMotionActivity& getMotionActivity() = 0;
        virtual const QJMotionActivity& getDominantMotionActivity() = 0;
        virtual bool uploadRequirementsMet() = 0;
        virtual bool isUserMoving() = 0;
        virtual bool isInVehicle() = 0;
        virtual bool isHarvestingAllowed() = 0;
        virtual bool isHarvestEligible(const QJDaemonLocation& location) = 0;
        virtual bool isStoreDemoMode() = 0;
        virtual bool vehicleConnectionChangedRecently() = 0;
        virtual bool isVehicleConnected() = 0;
        virtual bool isCallActive() = 0;
        virtual bool isWifiPowerOn() = 0;
        // The last scan's access points (without "_nomap" networks) and its time.
        virtual void getWifiScanResults(std::vector<QJWifiService_Type::AccessPoint>& accessPoints,
                                        double& scanTime) = 0;
        virtual bool retrieveAppSageLocation() = 0;
    };

    // Given to the proactive policy: the GPS monitor's registration, with the navigation session's
    // accounting of GPS time.
    class SourceRegistrar {
    public:
        virtual ~SourceRegistrar() = default;
        virtual void registerForGpsNotification(QJLocationProvider_Type::Notification n) = 0;
        virtual void unregisterForGpsNotification(QJLocationProvider_Type::Notification n) = 0;
    };

    class Configuration {
    public:
        virtual ~Configuration() = default;
        virtual double getMaxHarvestAge() = 0;
        virtual int getMaxHarvestPointsPer() = 0;
        virtual int getMaxHarvestPointsPerUpload() = 0;
    };

    class StatusMonitor {
    public:
        virtual ~StatusMonitor() = default;
        virtual const QJDaemonStatus_Type::Battery& getBatteryStatus() = 0;
        virtual QJDaemonStatus_Type::Reachability getReachability() = 0;
        virtual bool isThermalAcceptableForLowCpuTasks() = 0;
        virtual bool isThermalAcceptableForHighCpuTasks() = 0;
    };

    // A timer of the controller (made by its platform bindings).
    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void invalidate() = 0;
        // The largest double: never.
        virtual void setNextFireDate(double absoluteTime) = 0;
    };
};
