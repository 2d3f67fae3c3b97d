#pragma once
// QJAccessoryLocationProvider ("accessory"): the provider of the accessory location type. On this device
// it talks to no accessory: it republishes, as its own Location fixes, the accessory fixes that the
// location controller propagated by dead reckoning, and declares the accessory location unavailable when
// none has come for 5 seconds. It feeds the NMEA screener with every unfiltered fix of the location
// controller, keeps the last unfiltered fix per type, and, with "GraniteNmeaPipeEnabled", holds the NMEA
// pipe open while it runs: "pty.nmea" in a private 0700 directory below the root, never through a link.
//
// Lives on "QJAccessoryLocationProviderSilo" under the notifier mutex; the unavailability timer fires on
// the main run loop and hops synchronously onto the silo. Service: QJAccessoryLocationProviderAdapter.
#include "Daemon/Positioning/Accessory/QJAccessoryLocationProviderProtocol.h"
#include "Daemon/Positioning/Accessory/QJLastLocationByType.h"
#include "Daemon/Positioning/Accessory/QJNmeaScreener.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Platform/RunLoop/PVRunLoop.h"

#include <memory>
#include <string>

class QJFileUpdate;
class QJGnssOdometer;
class QJTimeManagerProtocol;
namespace QJLocationController_Type {
class Client;
}
namespace QJTimeManager_Type {
class Client;
}

class QJAccessoryLocationProvider : public QJLocationProvider {
public:
    static constexpr double kUnavailableDelay = 5.0;

    explicit QJAccessoryLocationProvider(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJAccessoryLocationProvider() override;

    void shutdown() override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    bool isAccessoryConnected();

    // The NMEA pipe: "<root>/var/run/vantaged/nmea/pty.nmea" (its directory 0700, the file 0600).
    static std::string nmeaPipePath();
    int nmeaPipeDescriptor();
    // The last unfiltered fix of a location type (tests).
    bool lastFixOfType(int32_t type, QJDaemonLocation& out);
    QJNmeaScreener& screener() { return fScreener; }
    PVAbsoluteTime unavailableTimerFireDate() const;

    // The handlers of the location controller's, the client manager's and the time manager's
    // notifications.
    void onLocationNotification(Notification n, const NotificationData& data);
    void onClientManagerNotification(int32_t kind, int32_t status);
    // A new reference time: asked of the time manager for the accessory (none is connected here).
    void onTimeNotification(int32_t kind);
    void onLocationUnavailableTimer();

private:
    void startLocation();
    void stopLocation();
    void openNmeaPipe();
    void closeNmeaPipe();
    void sendPropagatedLocation(const NotificationData& data);
    void setUnavailableTimer(PVAbsoluteTime fireDate);

    PVRunLoopTimerRef fUnavailableTimer;
    std::unique_ptr<QJFileUpdate> fEphemerisUpdate;
    // Made with the provider (the setting "GPSOdometryType" is read then); only an accessory's epochs would
    // reach it, and no accessory transport exists here.
    std::unique_ptr<QJGnssOdometer> fGnssOdometer;
    std::string fEphemerisDirectory;
    QJNmeaScreener fScreener;
    std::unique_ptr<QJLocationController_Type::Client> fLocationController;
    std::unique_ptr<QJNotifierClientBase> fClientManager;
    std::unique_ptr<QJTimeManager_Type::Client> fTimeClient;
    std::shared_ptr<QJTimeManagerProtocol> fTimeManager;
    bool fAccessoryConnected = false;
    QJLastLocationByType fLastFixes;
    int fNmeaPipe = -1;
    bool fNmeaPipeEnabled = false;
    bool fUnfilteredRegistered = false;
    bool fPropagatedRegistered = false;
};

// The service "QJAccessoryLocationProvider", supported where the platform has the accessory provider
// (bit 0x10). The provider is made once per process when the service first begins.
class QJAccessoryLocationProviderAdapter : public QJLocationProviderAdapter,
                                           public virtual QJAccessoryLocationProviderProtocol {
public:
    QJAccessoryLocationProviderAdapter();

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static bool isSupported();

    void beginService() override;
    void endService() override;
    QJAccessoryLocationProvider* adaptee() const;
    // Always false here: no accessory transport exists.
    void fetchIsAccessoryConnectedWithReply(QJReply<void(bool)> reply) override;

    static void registerServiceClass();
};
