#pragma once
// What the GPS harvesting monitor sees of the harvest controller: the notifier link to the GNSS and
// accessory location providers (External), the controller itself and its GPS receiver, and the monitor's
// own interface as the controller holds it. All run on the harvest controller's silo.
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"

#include <memory>

class QJHarvestMonitorInterface {
public:
    class Gps {
    public:
        virtual ~Gps() = default;
        virtual void stopGpsNotifications() = 0;
        virtual void gpsHarvesting(bool on) = 0;
        virtual void onGpsNotification(int client, QJLocationProvider_Type::Notification n,
                                       const QJLocationProvider_Type::NotificationData& data) = 0;
        virtual bool isSupported() = 0;
        virtual bool isGpsHarvestingEligible(const QJDaemonLocation& location) const = 0;
        virtual QJDaemonLocation getLastHarvestedLocation() = 0;
        virtual void initHarvesting() = 0;
        virtual void registerForNotification(QJLocationProvider_Type::Notification n) = 0;
        virtual void unregisterForNotification(QJLocationProvider_Type::Notification n) = 0;
        virtual bool isVehicularSpeedAchieved() = 0;
        virtual void setVehicularSpeedAchieved(bool achieved) = 0;
        virtual bool isAccessoryHarvestingActive() = 0;
    };
};

class QJMonitorGpsInterface {
public:
    class External {
    public:
        virtual ~External() = default;
        // Makes the two provider clients, delivering to the monitor's onGpsNotification.
        virtual void connect(QJHarvestMonitorInterface::Gps* monitor) = 0;
        virtual void releaseGpsClient() = 0;
        virtual void registerGps(QJLocationProvider_Type::Notification n) = 0;
        virtual void unregisterGps(QJLocationProvider_Type::Notification n) = 0;
        virtual void registerAccessory(QJLocationProvider_Type::Notification n) = 0;
        virtual void unregisterAccessory(QJLocationProvider_Type::Notification n) = 0;
    };
    class GpsReceiver {
    public:
        virtual ~GpsReceiver() = default;
        virtual void noteGpsLocation(const QJDaemonLocation& location) = 0;
        virtual void harvestGpsNotification(int client, QJLocationProvider_Type::Notification n,
                                            const QJLocationProvider_Type::NotificationData& data) = 0;
    };
};

class QJHarvestSystemInterface {
public:
    class Controller {
    public:
        virtual ~Controller() = default;
        virtual void updateHarvestingState() = 0;
        virtual double currentTime() = 0; // absolute seconds
        virtual bool isHarvestingAllowed() = 0;
        virtual bool isHarvestingEligible(const QJDaemonLocation& location) = 0;
    };
};
