#pragma once
// The hub of harvesting: owns the collectors, decides whether harvesting may run (the gate), subscribes
// to the daemon's services only while a collector needs them, fans notifications out to the collectors
// that asked, and keeps the upload and prune schedule. It reaches the daemon only through its External,
// so it runs alone under tests. Single-threaded on the harvester's silo.
#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Shared/Harvester/QJHarvestControllerInterface.h"
#include "Daemon/Shared/Harvester/QJNavigationSession.h"
#include "Daemon/Shared/Harvester/Subharvesters/QJSubHarvester.h"

#include <cfloat>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

class QJNameValuePair;

class QJHarvestController : public QJHarvestSystemInterface::Controller,
                            public QJHarvestSystemInterface::StatusMonitor,
                            public QJHarvestSystemInterface::SourceRegistrar,
                            public QJHarvestSystemInterface::Configuration,
                            public QJMonitorGpsInterface::GpsReceiver {
public:
    using Identifier = QJHarvestSystemInterface::Identifier;

    explicit QJHarvestController(std::shared_ptr<QJHarvestControllerInterface::External> external);
    ~QJHarvestController() override;

    // Service calls.
    void setup(std::shared_ptr<QJHarvestMonitorInterface::Gps> gpsMonitor,
               std::shared_ptr<QJHarvestPolicyInterface::Proactive> proactivePolicy,
               std::shared_ptr<QJHarvestPolicyInterface::Trip> tripPolicy,
               const std::vector<std::shared_ptr<QJSubHarvester>>& subHarvesters);
    void setHarvestingEnabled(bool enabled);
    void setPrivateMode(bool privateMode);
    void shutdown();
    void clearAllHarvestPoints();

    // Notification entries (from the External).
    void onStatusNotification(int client, QJDaemonStatus_Type::Notification kind,
                              const QJDaemonStatus_Type::NotificationData& data);
    void onManagerNotification(int client, int kind, const void* data);
    void onDataProtectionNotification(int client, int kind, int value);
    void onLocationNotification(int client, int kind, const void* data);
    void onMotionStateNotification(int client, int kind, const QJMotionActivity& activity);
    void onTelephonyNotification(int client, QJHarvestControllerInterface::TelephonyNotification kind,
                                 const void* data);
    void onWifiNotification(int client, int kind, const void* data);
    void onPassoraNotification(int client, int kind, const void* data);
    void onAppSageAuthorizationChanged(int status);
    // A visit and the type of the location of interest it is at (0: home).
    void onLocationOfInterest(const void* visit, int locationOfInterestType);
    void onVehicleConnectionChanged(bool connected);

    // Timer callbacks.
    void onUploadTimer();
    void onPruneTimer();

    // Controller.
    std::string getMetricsIdentifier() override;
    void registerForNotification(Identifier harvester, QJHarvestNotificationType type) override;
    void unregisterForNotification(Identifier harvester, QJHarvestNotificationType type) override;
    void updateHarvestingState() override;
    void applyOverrides() override;
    void takePowerAssertion(const char* reason) override;
    void setUploadTime(Identifier harvester, double absoluteTime) override;
    double getCurrentTime() override;
    int getProviders() override;
    const QJMotionActivity& getRawMotionActivity() override { return fRawMotionActivity; }
    const QJMotionActivity& getMotionActivity() override { return fMotionActivity; }
    const QJMotionActivity& getDominantMotionActivity() override { return fDominantMotionActivity; }
    bool uploadRequirementsMet() override;
    bool isUserMoving() override;
    bool isInVehicle() override;
    bool isHarvestingAllowed() override { return fHarvestingAllowed; }
    bool isHarvestEligible(const QJDaemonLocation& location) override;
    bool isStoreDemoMode() override;
    bool vehicleConnectionChangedRecently() override;
    bool isVehicleConnected() override { return fVehicleConnected; }
    bool isCallActive() override { return fCallActive; }
    bool isWifiPowerOn() override;
    void getWifiScanResults(std::vector<QJWifiService_Type::AccessPoint>& accessPoints, double& scanTime) override;
    bool retrieveAppSageLocation() override;
    // StatusMonitor.
    const QJDaemonStatus_Type::Battery& getBatteryStatus() override { return fBattery; }
    QJDaemonStatus_Type::Reachability getReachability() override { return fReachability; }
    bool isThermalAcceptableForLowCpuTasks() override { return fThermalLowCpuAcceptable; }
    bool isThermalAcceptableForHighCpuTasks() override { return fThermalHighCpuAcceptable; }
    // SourceRegistrar.
    void registerForGpsNotification(QJLocationProvider_Type::Notification n) override;
    void unregisterForGpsNotification(QJLocationProvider_Type::Notification n) override;
    // Configuration.
    double getMaxHarvestAge() override { return fMaxHarvestAge; }
    int getMaxHarvestPointsPer() override { return fMaxHarvestPointsPer; }
    int getMaxHarvestPointsPerUpload() override { return fMaxHarvestPointsPerUpload; }
    // GpsReceiver.
    void onRawGpsLocation(const QJDaemonLocation& location) override;
    void onValidatedGpsLocation(int client, QJLocationProvider_Type::Notification n,
                                const QJLocationProvider_Type::NotificationData& data) override;

    // For introspection and tests.
    bool isHarvestingEnabled() const { return fHarvestingEnabled; }
    bool isPrivateMode() const { return fPrivateMode; }
    size_t subscriberCount(QJHarvestNotificationType type) const { return fSubscribers[type].size(); }
    double uploadTimerFireTime() const { return fUploadTimerFireTime; }
    double lastPruneTime() const { return fLastPruneTime; }
    double firstPruneDelay() const { return fFirstPruneDelay; }
    const QJDaemonStats_Type::MainHarvesterMetrics& metrics() const { return fMetrics; }
    const QJNavigationSession& navigationSession() const { return fNavigationSession; }
    // The metrics identifier for a device identifier, a year and a month (1 to 12).
    static std::string metricsIdentifierFor(const std::string& deviceIdentifier, long year, long month);
    // The credential item holding the metrics device identifier (a random UUID, made on first need).
    static constexpr const char* kMetricsUuidItem = "HarvesterMetricsUUID";

private:
    // Reads the device identifier from the credential item, or makes and stores one; cached unless the
    // item exists but cannot be read now.
    std::string loadMetricsDeviceIdentifier();
    void updateHarvestingAllowed();
    void applyHarvestingTransition();
    void batteryMonitoring(bool on);
    void motionActivityMonitoring(bool on);
    void clearLocalCache();
    void registerPlatformSource(QJHarvestNotificationType type);
    void unregisterPlatformSource(QJHarvestNotificationType type);
    std::vector<std::shared_ptr<QJSubHarvester>> subscribersOf(QJHarvestNotificationType type);
    // Upload schedule.
    void lockUploadTimer();
    void unlockUploadTimer();
    void setUploadTimerFireDate(double t);
    double getEarliestUploadAttemptTime() const;
    void updateUploadRequirements();
    void uploadAll();
    void submitMetrics();
    void resetMetrics();

    std::shared_ptr<QJHarvestControllerInterface::External> fExternal;
    std::map<Identifier, std::shared_ptr<QJSubHarvester>> fSubHarvesters;
    std::vector<std::unordered_set<Identifier>> fSubscribers;
    std::map<Identifier, double> fUploadAttemptTimes;
    std::shared_ptr<QJHarvestPolicyInterface::Proactive> fProactivePolicy;
    std::shared_ptr<QJHarvestPolicyInterface::Trip> fTripPolicy;
    std::shared_ptr<QJHarvestMonitorInterface::Gps> fGpsMonitor;
    bool fPrivateMode = false;
    bool fHarvestingAllowed = false;
    bool fHarvestingEnabled = false;
    bool fThermalLowCpuAcceptable = true;
    bool fThermalHighCpuAcceptable = true;
    int32_t fThermalLevel = -1;
    int fHighThermalThreshold = 4;
    int fLowThermalThreshold = 2;
    QJDaemonStatus_Type::Battery fBattery{};
    bool fUploadRequirementsMet = false;
    double fDurationRequirementsMet = 0;
    double fDurationRequirementsNotMet = 0;
    double fLastRequirementsChange = 0;
    bool fUploadTimerLocked = false;
    bool fUploadTimesDirty = false;
    double fUploadTimerFireTime = DBL_MAX;
    double fUploadTimerLastFire = DBL_MAX;
    double fLastPruneTime = 0;
    double fFirstPruneDelay = 0;
    double fDefaultUploadInterval = 21600;
    double fLastUploadTime = 0;
    std::shared_ptr<QJHarvestSystemInterface::Timer> fPruneTimer;
    std::shared_ptr<QJHarvestSystemInterface::Timer> fUploadTimer;
    QJDaemonStatus_Type::Reachability fReachability = 0;
    int fMaxHarvestPointsPer = 25;
    int fMaxHarvestPointsPerUpload = 300;
    double fMaxHarvestAge = 64800;
    bool fBatterySaver = false;
    QJDaemonStats_Type::MainHarvesterMetrics fMetrics;
    std::string fMetricsDeviceIdentifier;
    QJMotionActivity fRawMotionActivity{};
    QJMotionActivity fMotionActivity{};
    QJMotionActivity fDominantMotionActivity{};
    double fLastRunningTime = 1;
    double fLastWalkingTime = 1;
    bool fVehicleConnected = false;
    double fVehicleConnectionChangeTime = -1;
    QJDaemonLocation fLastGpsLocation{};
    bool fCallActive = false;
    double fAppSageLocationWindow = 900;
    double fAppSageLastRequestTime = 0;
    bool fAppSageRequestSucceeded = false;
    bool fIsHarvestAllLocations = false;
    bool fBatteryMonitoringOn = false;
    bool fMotionActivityMonitoringOn = false;
    // Counts the starts of motion monitoring: the vehicle-connection answer of an earlier start is stale.
    uint32_t fMotionMonitoringStarts = 0;
    std::unique_ptr<QJPowerAssertion> fPowerAssertion;
    bool fShutDown = false;
    QJNavigationSession fNavigationSession{*this};
};
