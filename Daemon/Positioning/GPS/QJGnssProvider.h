#pragma once
// QJGnssProvider: the location provider that stands for the satellite receiver. It owns the GNSS
// controller, publishes the last fix of each of its batches as Location (0) and each measurement batch as
// GnssMeasurement (26), keeps the controller's client started while anyone wants locations, tells
// clients when fixes stop coming (LocationUnavailable after 30 s), fills short outages with
// dead-reckoning records built from the last good speed (GnssOutage every second from 3 s on), re-publishes
// the location controller's propagated GPS fixes and reports the emergency location status.
//
// Lives on "QJGnssProviderSilo"; the service "QJGnssProvider" (QJGnssProviderAdapter) is supported in the
// daemon where the platform's provider set has the GPS bit (8). On the GNSS-daemon architecture it hosts
// this provider, elsewhere the baseband GPS controller (QJGpsController::createInUniverse).
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Daemon/Positioning/GPS/Components/GnssDaemonLocation.h"
#include "Daemon/Positioning/GPS/QJGnssProviderProtocol.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"

#include <functional>
#include <memory>
#include <vector>

class QJGnssController;
class QJGpsController;
class QJTimer;
class QJEmergencyControllerProtocol;
namespace gnss {
struct MeasurementData;
}

class QJGnssProvider : public QJLocationProvider {
public:
    static constexpr double kLocationTimeout = 30; // s without a fix before LocationUnavailable
    static constexpr double kOutageDelay = 3;      // s without a fix before the first GnssOutage
    static constexpr double kSpeedMemory = 15;     // s a good speed carries into an outage

    explicit QJGnssProvider(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJGnssProvider() override;

    void shutdown() override;
    bool registerForNotification(int client, Notification n, const RegInfo& info) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotification(int client, Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;
    void start() override;
    bool updateRegistrationInfoForClient(int client, Notification n, const RegInfo& info) override;

    void startLocation();
    void stopLocation();
    void handleEmergencyStateChange(QJEmergencyController::EmergencyState state);
    void notifyEmergencyLocationStatus(bool inEmergency);
    void notifyClientsWithFix(std::vector<GNSS::DaemonLocation> locations);
    void onMeasurementData(gnss::MeasurementData&& data);
    void onLocationNotification(int client, const Notification& n, const NotificationData& data);
    void onLocationTimeout();
    void onGNSSOutage();

    QJGnssController& controller() { return *fController; }
    double lastPositionTimeStamp() const { return fLastPositionTimeStamp; }
    double lastGoodSpeed() const { return fLastGoodSpeed; }
    double lastGoodSpeedTime() const { return fLastGoodSpeedTime; }
    bool lastActiveStatus() const { return fLastActiveStatus; }
    bool isRegisteredForPropagatedLocation() const { return fRegisteredForPropagatedLocation; }
    bool isMonitoringEmergencyState() const { return fEmergencyController != nullptr; }

private:
    void refreshOperatingMode(Notification n);
    void updateActiveStatus();
    void publishActiveStatus(bool active);
    bool hasClients(Notification n);

    std::unique_ptr<QJGnssController> fController;
    std::shared_ptr<QJTimer> fLocationTimeoutTimer;
    std::shared_ptr<QJTimer> fGnssOutageTimer;
    std::shared_ptr<QJEmergencyControllerProtocol> fEmergencyController;
    double fLastPositionTimeStamp = -1;
    double fLastGoodSpeed = -1;
    double fLastGoodSpeedAccuracy = -1;
    double fLastGoodSpeedTime = -1;
    bool fInEmergencyLocation = false;
    bool fLastActiveStatus = false;
    std::unique_ptr<QJLocationProvider_Type::Client> fLocationControllerClient;
    bool fRegisteredForPropagatedLocation = false;
    std::shared_ptr<bool> fAlive;
};

class QJGnssProviderAdapter : public QJLocationProviderAdapter, public virtual QJGnssProviderProtocol {
public:
    QJGnssProviderAdapter();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static bool isSupported();

    void beginService() override;
    void endService() override;
    QJGnssProvider* adaptee() const;
    // The baseband GPS controller when it is the hosted provider, else null.
    QJGpsController* gpsAdaptee() const;

    // The control-plane and emergency calls, forwarded to the provider's controller.
    void resetControlPlaneStatus() override;
    std::optional<QJGnssControlPlaneStatusReport> syncgetControlPlaneStatusReport() override;
    void cacheEmergencyMTXStatistics(QJDaemonLocation location) override;
    void emergencyStateChange(int32_t state) override;
    void emergencySettingsChangeWithReason(QJEmergencyController::SettingsBlock settings,
                                           int32_t reason) override;
    void shouldLockoutNilr(bool locked) override;
    void allowLocalClientsInEmergency(bool allowed) override;

    // Registers the class under "QJGnssProviderAdapter".
    static void registerServiceClass();
};
