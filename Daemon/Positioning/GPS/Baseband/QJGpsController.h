#pragma once
// QJGpsController: the location provider of a GNSS engine that lives in the cellular baseband. It decides
// which controller the device gets, reads the settings every controller shares, runs the life of a GPS
// session (started by the first Location client, a debounce after the last one leaves, an immediate stop
// on sleep, location services off, a limited service or shutdown) with its two timers, and follows daemon
// status, client manager, motion state and emergency state. The engine itself is driven by a subclass
// through the pure operations.
//
// Everything runs on the silo of the universe it was made in, under the provider lock (the notifier's
// recursive mutex); operations ending in _nl expect the caller to hold it. The location and debounce
// timers are timers of that silo too: nothing on the main run loop ever waits for the controller.
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLocation.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochRecords.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Juniper/Math/QJMedianFilter.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJGyro.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class PVTransaction;
class QJCell;
class QJEmergencyControllerProtocol;
class QJDistanceCalc;
class QJTimer;
class QJNameValuePair;
struct QJGnssControlPlaneStatusReport;
namespace QJTelephonyService_Type {
class Client;
class Notification;
struct NotificationData;
} // namespace QJTelephonyService_Type
namespace QJTimeManager_Type {
class Client;
}
namespace QJGpsAssistant_Type {
class Client;
struct NotificationData;
} // namespace QJGpsAssistant_Type

class QJGpsController : public QJLocationProvider {
public:
    enum LocationState : int { kRunning = 1, kDebouncing = 2, kStopped = 3 };
    using GpsLocation = QJGpsLocation;
    enum class ControllerClass { kNone, kKestrel, kMerlin };

    static constexpr double kLocationTimeout = 30; // s from a start or a fix to LocationUnavailable
    static constexpr double kDefaultDebounceTimeout = 30;
    static constexpr double kMotionDuplicateWindow = 0.4; // s
    static constexpr const char* kGpsOnTransaction = "com.veltrix.vantaged.gps.on";

    // The process-wide controller of the device, built on the first call; null when the device has none
    // (QJGpsControllerKestrel or QJGpsControllerMerlin by the hardware table).
    static QJGpsController* createInUniverse(std::shared_ptr<QJIntersiloUniverse> universe);
    // Whether buildForDevice builds a controller on this device.
    static bool hasControllerForDevice();
    // What createInUniverse builds, each time it is called.
    static std::unique_ptr<QJGpsController> buildForDevice(std::shared_ptr<QJIntersiloUniverse> universe);
    // A coordinate text of "GpsReferenceLocation": the whole text must be a finite number.
    static std::optional<double> parseReferenceCoordinate(const std::string& text);
    // Which controller a hardware code gets, with the line that says so ("UseMerlinForMarten" decides 16).
    static ControllerClass controllerClassForHardware(int hardware);

    QJGpsController(std::string name, std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJGpsController() override;

    // QJLocationProvider.
    void shutdown() override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;
    void start() override;

    virtual bool hasRecentLocation();
    virtual void stopLocationImmediately();
    virtual void setUseAccuracyMedianFilter(bool use);
    virtual void setAssistanceTime() = 0;
    virtual void setAssistanceLocation(const QJDaemonLocation& location,
                                       const QJDaemonLocationPrivate& priv) = 0;
    virtual void setAssistanceEphemeris() = 0;
    virtual int getControllerType() = 0;
    virtual void resetControlPlaneStatus();
    virtual bool getControlPlaneStatusReport(QJGnssControlPlaneStatusReport& report);
    virtual void cacheEmergencyMTXStatistics(const QJDaemonLocation& location);
    // A notification of fTelephonyClient, on the silo.
    virtual void onTelephonyNotification(int, const QJTelephonyService_Type::Notification&,
                                         const QJTelephonyService_Type::NotificationData&) {}
    virtual void handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                               int32_t reason) = 0;
    virtual void setNilrLockoutStatus(bool locked) = 0;
    virtual void setNilrCoexStatus(bool allowed) = 0;
    virtual bool getDemAltitude(double& altitude);
    virtual void updateAirborneActivity() = 0;
    virtual void registerNotifications();
    virtual void unregisterNotifications();
    virtual void startLocation();
    virtual void stopLocation();
    virtual void stopLocation_nl();
    virtual void stopLocationImmediately_nl();
    virtual void startLocationAssisted() = 0;
    virtual void startLocationStandalone() = 0;
    virtual void startLocationPeriodic() = 0;
    virtual void registerLingerNotification();
    virtual void unregisterLingerNotification();
    virtual void unlockLocalClients() = 0;
    virtual void lockLocalClients() = 0;
    virtual void onStatusNotificationInternal(int client, QJDaemonStatus_Type::Notification n,
                                              const QJDaemonStatus_Type::NotificationData& data);
    virtual void onGpsAssistantNotificationInternal(int notification,
                                                    const QJGpsAssistant_Type::NotificationData& data);
    virtual void onLocationNotificationHelper(int client, Notification n, const NotificationData& data);
    virtual void handleEmergencyStateChange(QJEmergencyController::EmergencyState state);
    virtual void handleLocationServiceStatus(int state);
    virtual void handleStatusChange();
    virtual bool isServiceLimited();
    virtual void copyImsi(std::string& imsi);
    virtual void setControlPlaneRequestActive(bool active);
    virtual void onBasebandOpened() = 0;
    virtual void onBasebandClosed();
    virtual void onMotionNotification(int notification, const QJMotionActivity& activity) = 0;
    virtual void handleDebounceTimer();
    virtual void registerMotionNotifications() = 0;
    virtual void unregisterMotionNotifications() = 0;

    // Notifier callbacks (on the silo).
    void onStatusNotification(int client, QJDaemonStatus_Type::Notification n,
                              const QJDaemonStatus_Type::NotificationData& data);
    void onManagerNotification(int notification, const QJClientManager_Type::NotificationData& data);
    void onMotionNotificationBase(int notification, const QJMotionActivity& activity);
    // The prologue of every callback that enters the controller, held for the callback's scope: the
    // profiling name, the silo check and, with the notifier category's debug lines on, the activity
    // "QJ: <name>" with its line.
    QJNotificationEntry enterSiloCallback(const char* name) const;
    void onLocationNotification(int client, Notification n, const NotificationData& data);
    void onTimeNotification(int notification);
    void onGpsAssistantNotification(int notification, const QJGpsAssistant_Type::NotificationData& data);
    // Makes fGpsAssistantClient on the universe (replacing any earlier one) when the vendor has the GPS
    // assistant; the subclass registers it.
    void createGpsAssistantClient();
    // Timer handlers (on the silo).
    void onLocationTimer();
    void onDebounceTimer();

    // The fix log: the first fix of a session with its time to first fix (and the notice when asked for),
    // later ones with the time and distance since the last fix and the dead-reckoning comparison.
    void logGPS(const GpsLocation& fix, const char* type);
    // Warns when the GPS time of a fix lies before the previous one's.
    void checkForTimeTravel(const GpsLocation& fix);
    // Stamps that do not increase, or jump by a second or more, take the previous stamp; repaired counts
    // them.
    void checkAccelerometerTimestamps(QJAccelerometer::Sample* samples, size_t count, int& repaired);
    void checkGyroTimestamps(QJGyro::Sample* samples, size_t count, int& repaired);
    // While mounted, a one-sample spike on an axis (above 90 per second in, below -90 out, or the other
    // way round) is replaced by the line between its neighbours, across blocks too.
    void removeGyroSpikes(QJGyro::Sample* samples, size_t count, double period);
    static double quantizeHorizontalAccuracy(double metres);
    // Integrity and confidence from the engine's horizontal reliability (0: none) and the accuracy.
    static int setConfidenceAndIntegrity(int reliability, QJDaemonLocation& location);
    // Either value may be missing (-1 then).
    void submitEmergencyMetric(const double* value1, const double* value2);

    // Coarse-position and tightly-coupled assistance from locations of other sources.
    bool isNewAssistanceLocation(const QJDaemonLocation& location);
    // The confidence to feed a location with, or -1 to reject it.
    int getVerifiedConfidenceViaCell(const QJDaemonLocation& location);
    int getVerifiedConfidenceForEmergency(const QJDaemonLocation& location);
    bool setTightlyCoupledAssistanceLocation(const QJDaemonLocation& location,
                                             const QJDaemonLocationPrivate& priv);
    bool isTightlyCoupledAssistanceValid();
    bool isCoarsePositionAssistanceValid(const QJDaemonLocation& location, double age);
    void getEllipsoidalAltitudeAndVuncFromAltitude(double latitude, double longitude, double altitude,
                                                   double verticalUncertainty, bool& valid,
                                                   double& ellipsoidalAltitude,
                                                   double& ellipsoidalVerticalUncertainty);

    LocationState locationState() const { return fLocationState; }
    const std::shared_ptr<QJTimer>& locationTimer() const { return fLocationTimer; }
    const std::shared_ptr<QJTimer>& debounceTimer() const { return fDebounceTimer; }
    bool isLingerRegistered() const { return fLingerRegistered; }

protected:
    // Whether airplane mode is on, asked of "QJDaemonStatus"; none when the query cannot be made.
    virtual std::optional<bool> syncgetAirplaneMode();
    // The serving and neighbour cells asked of "QJTelephonyService"; none when it cannot be asked.
    virtual std::vector<QJCell> syncgetServingCells();
    bool hasClientsFor(Notification n);
    void notifyLocationUnavailable_nl();

    std::unique_ptr<QJDaemonStatus_Type::Client> fDaemonStatusClient;
    std::unique_ptr<QJClientManager_Type::Client> fClientManagerClient;
    std::unique_ptr<QJTelephonyService_Type::Client> fTelephonyClient;
    std::unique_ptr<QJLocationProvider_Type::Client> fLocationControllerClient;
    std::unique_ptr<QJMotionState_Type::Client> fMotionStateClient;
    std::unique_ptr<QJTimeManager_Type::Client> fTimeManagerClient;
    std::unique_ptr<QJGpsAssistant_Type::Client> fGpsAssistantClient;
    std::unique_ptr<PVTransaction> fGpsOnTransaction;
    double fDebounceTimeout = kDefaultDebounceTimeout;
    bool fDebounceTimeoutSet = false;
    std::shared_ptr<QJTimer> fLocationTimer;
    std::shared_ptr<QJTimer> fDebounceTimer;
    std::set<int> fSatellitesInFix;
    QJDaemonLocation fLastLocation;
    QJDaemonLocationPrivate fLastLocationPrivate;
    QJDaemonLocation fReferenceLocation;
    double fLastAltitudeAssistanceTime = 0;
    int fAssistanceStateTime = 1;
    int fAssistanceStateLocation = 1;
    int fAssistanceStateEphemeris = 1;
    LocationState fLocationState = kStopped;
    bool fShowTTFF = false;
    bool fAssistanceEnabled = true;
    double fAssistanceTimeout = -1;
    bool fMotionAiding = true;
    bool fUseAccuracyMedianFilter = false;
    QJMedianFilter<double> fAccuracyMedianFilter{7};
    bool fDisablePredictedOrbitsDownload = false;
    bool fNmeaPipeEnabled = false;
    bool fLoggingVerbose = false;
    bool fForceUseSystemTime = false;
    bool fReferenceLocationForced = false;
    bool fIgnoreAirplaneMode = true;
    bool fInsEnabled = true; // sensitive motion states and inertial aiding, else coarse states only
    bool fForceDisableINS = false;
    bool fDeviceSleeping = false;
    int fHardware = 0;
    bool fMonitorBasebandTemperature = false;
    float fBasebandTemperature[2] = {-999.0f, -999.0f};
    int fBasebandTemperatureCount = 0;
    bool fInCellularEmergency = false;
    QJDaemonLocation fLastAssistanceLocation;
    QJDaemonLocation fLastCellLocation;
    QJDaemonLocation fLastLacLocation;
    bool fIsMounted = false;
    bool fForceMounted = false;
    double fMountExitTime = 0;
    double fLastMotionNotificationTime = 0;
    QJMotionActivity fMotionActivity;
    QJDaemonLocation fTightlyCoupledLocation;
    QJDaemonLocationPrivate fTightlyCoupledLocationPrivate;
    int fTightlyCoupledHorizontalReliability = 0;
    int fTightlyCoupledVerticalReliability = 0;
    double fTightlyCoupledAge = 0;
    bool fControlPlaneRequestActive = false;
    double fLastGpsEpoch = 0;
    double fLastGyroSampleTime = 0;
    float fLastGyroSample[3] = {0, 0, 0};
    std::unique_ptr<QJDistanceCalc> fDistanceCalc;
    GNSS::GnssSessionData fSessionMetrics; // the statistics of the running session
    bool fLingerRegistered = false;

private:
    void readSettings();
    void readReferenceLocation(const QJNameValuePair& reference);

    std::unique_ptr<QJLocationProvider_Type::Client> fFakeLocationClient;
    // The emergency controller, watched for the controller's life; its calls come to the GNSS provider's
    // service, which hosts this controller.
    std::shared_ptr<QJEmergencyControllerProtocol> fEmergencyController;
    std::shared_ptr<bool> fAlive;
};
