#pragma once
// The harvest controller's only road to the rest of the daemon: settings, questions to other services,
// subscriptions on the controller's behalf and its timers. The platform bindings implement it; tests
// give a double. Everything runs on the harvester's silo.
#include "Daemon/Shared/Harvester/Common/QJHarvestInterfaces.h"
#include "Daemon/Shared/Harvester/Common/QJTracksHarvestDataType.h"

#include <functional>
#include <memory>
#include <string>

class QJHarvestController;
class QJNameValuePair;

// The policies as the controller, the collectors and each other hold them; null while none is built.
class QJHarvestPolicyInterface {
public:
    // Turns GNSS on by itself while on power, charged, cool and the "Traffic" service is authorized.
    class Proactive {
    public:
        virtual ~Proactive() = default;
        virtual void shutdown() = 0;
        virtual void applyHarvestRules(const QJNameValuePair& rules) = 0;
        virtual void setHarvesting(bool enabled) = 0;
        virtual bool isProactiveActive() = 0;
        virtual bool isBatteryCriteriaMet() = 0;
        virtual bool isProactiveHarvestingAllowed() = 0;
        virtual bool isTrafficAuthorized() = 0;
        virtual void start() = 0;
        virtual void updatePolicyProactiveFromGps(const QJDaemonLocation& location) = 0;
        virtual void updatePolicyFromBattery(const QJDaemonStatus_Type::Battery& battery) = 0;
        virtual void updatePolicyFromTrafficTimer() = 0;
    };
    // Which fixes belong to a trip worth harvesting, the trip's identifier and its record.
    class Trip {
    public:
        virtual ~Trip() = default;
        virtual bool isMovingOrInVehicle() = 0;
        virtual bool shouldHarvestLocation(const QJDaemonLocation& location) = 0;
        virtual bool shouldHarvestRealtimeLocation(const QJDaemonLocation& location) = 0;
        virtual std::string getTripId() = 0;
        virtual bool hasTripId() = 0;
        virtual const QJTracksHarvestDataType::HarvestData& getTracksData() = 0;
        virtual void resetTripId() = 0;
        virtual const double& getLastHarvestTime() = 0;
        virtual const double& getLastRealtimeHarvestTime() = 0;
        // Every validated fix.
        virtual void onGpsLocation(const QJDaemonLocation& location) = 0;
        // The time of each fix the tracks and the realtime collectors store.
        virtual void setLastHarvestTime(double time) = 0;
        virtual void setLastRealtimeHarvestTime(double time) = 0;
    };
};

class QJHarvestControllerInterface {
public:
    // The telephony notifications the controller uses; the bindings map them to the service's names.
    enum TelephonyNotification : int32_t {
        kTelephonyCallStatusChange = 0,
        kTelephonyCellMonitorUpdate = 1,
        kTelephonyRegistrationCellChange = 2,
        kTelephonyNewServingNetwork = 3,
    };

    class External {
    public:
        virtual ~External() = default;
        virtual double getCurrentTime() = 0;
        virtual int getProviders() = 0;
        virtual void setController(QJHarvestController* controller) = 0;
        virtual void clearController() = 0;
        virtual bool hasAuthorizedClients() = 0;
        virtual void registerForManagerNotification(int n) = 0;
        virtual void unregisterForManagerNotification(int n) = 0;
        virtual bool isNavigationAppLocationClient() = 0;
        virtual bool isLocationServicesEnabled() = 0;
        // Settings: false, and out untouched, when the key is absent.
        virtual bool getHarvestRuleOverrides(QJNameValuePair& out) = 0;
        virtual bool getThermalLevelHighThreshold(int& out) = 0;
        virtual bool getThermalLevelLowThreshold(int& out) = 0;
        virtual bool getIsHarvestAllLocations(bool& out) = 0;
        virtual bool getMaxHarvestAge(double& out) = 0;
        virtual bool getMaxHarvestPointsPer(int& out) = 0;
        virtual bool getMaxHarvestPointsPerUpload(int& out) = 0;
        virtual bool getDefaultHarvestUploadInterval(double& out) = 0;
        virtual int getReachability() = 0;
        virtual void registerForStatusNotification(int n) = 0;
        virtual void unregisterForStatusNotification(int n) = 0;
        virtual void registerForDataProtectionNotification(int n) = 0;
        virtual void unregisterForDataProtectionNotification(int n) = 0;
        virtual bool isGpsSimulationEnabled() = 0;
        virtual bool isLocationSimulationEnabled() = 0;
        virtual void registerForLocationNotification(int n) = 0;
        virtual void unregisterForLocationNotification(int n) = 0;
        virtual void registerForMotionStateNotification(int n) = 0;
        virtual void unregisterForMotionStateNotification(int n) = 0;
        // A wake-capable repeating timer on the harvester's silo. Each firing enters as entryName (the
        // callback's qualified name, as a notifier client's entry: profiling, silo check, activity).
        virtual std::shared_ptr<QJHarvestSystemInterface::Timer>
        createPersistentTimer(const char* name, const char* entryName, std::function<void()> callback,
                              double firstFireTime, double interval) = 0;
        virtual void registerForTelephonyNotification(TelephonyNotification n) = 0;
        virtual void unregisterForTelephonyNotification(TelephonyNotification n) = 0;
        virtual bool getActiveCall(bool& out) = 0;
        virtual int getRegistrationStatus() = 0; // 5: roaming
        virtual bool isWifiPowerOn() = 0;
        virtual void registerForWifiNotification(int n) = 0;
        virtual void unregisterForWifiNotification(int n) = 0;
        virtual void getWifiScanResults(std::vector<QJWifiService_Type::AccessPoint>& accessPoints,
                                        double& scanTime) = 0;
        // The reply gets the last connection's start and end time (end < 0: still connected).
        virtual void fetchMostRecentVehicleConnection(std::function<void(double start, double end)> reply) = 0;
        virtual bool getNetworkHarvestRuleOverrides(QJNameValuePair& out) = 0;
        virtual void registerForAppSageAuthorizationNotification() = 0;
        virtual void unregisterForAppSageAuthorizationNotification() = 0;
        virtual int getAppSageAuthorizationStatus() = 0;
        virtual bool retrieveAppSageLocation(QJDaemonLocation& out) = 0;
        virtual void registerForPassoraNotification(int n) = 0;
        virtual void unregisterForPassoraNotification(int n) = 0;
        virtual void startLeechingVisits() = 0;
        virtual void stopLeechingVisits() = 0;
        // Whether the motion coprocessor gives activities (the motion-capability bit 0x40000).
        virtual bool hasMotionActivity() = 0;
        // Internal builds take the system-wide debug notifications; handler runs on the harvester's silo
        // until the External goes.
        virtual bool isInternalBuild() = 0;
        virtual void observeSystemNotification(const std::string& name, std::function<void()> handler) = 0;
    };
};
