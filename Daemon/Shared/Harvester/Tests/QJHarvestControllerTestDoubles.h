#pragma once
// The harvest controller's External as its tests and the drive test see it: every answer a field the
// test sets, every registration counted, the persistent timers fired by hand; and a GPS monitor's External
// that subscribes to nothing, for tests that hand the monitor its fixes themselves.
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/GPS/Baseband/QJMonitorGps.h"
#include "Daemon/Shared/Harvester/QJHarvestControllerInterface.h"

#include <cfloat>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace harvestcontrollertest {

struct FakeTimer : QJHarvestSystemInterface::Timer {
    std::string name;
    double fireDate = DBL_MAX;
    double interval = 0;
    bool invalidated = false;
    std::vector<double> dates;
    std::function<void()> callback;
    void invalidate() override {
        invalidated = true;
        fireDate = DBL_MAX;
    }
    // A new date arms the timer again, also after invalidate.
    void setNextFireDate(double t) override {
        invalidated = false;
        fireDate = t;
        dates.push_back(t);
    }
};

struct FakeExternal : QJHarvestControllerInterface::External {
    double now = 100000;
    bool locationServices = true, authorizedClients = true, gpsSimulation = false, locationSimulation = false;
    bool motion = true, callActive = false;
    int reachability = 2, registrationStatus = 0;
    std::optional<double> maxHarvestAge;
    std::optional<int> high, low;
    std::optional<QJNameValuePair> overrides;
    std::map<std::string, int> registrations; // "<source> <n>" -> count registered now
    std::vector<std::string> calls;
    std::map<std::string, std::shared_ptr<FakeTimer>> timers;
    std::function<void(double, double)> vehicleReply;

    void reg(const std::string& what, int n, int delta) {
        registrations[what + " " + std::to_string(n)] += delta;
        calls.push_back((delta > 0 ? "+" : "-") + what + " " + std::to_string(n));
    }
    int registered(const std::string& what, int n) { return registrations[what + " " + std::to_string(n)]; }

    double getCurrentTime() override { return now; }
    int providers = 0;
    int getProviders() override { return providers; }
    void setController(QJHarvestController*) override {}
    void clearController() override {}
    bool hasAuthorizedClients() override { return authorizedClients; }
    void registerForManagerNotification(int n) override { reg("manager", n, 1); }
    void unregisterForManagerNotification(int n) override { reg("manager", n, -1); }
    bool isNavigationAppLocationClient() override { return false; }
    bool isLocationServicesEnabled() override { return locationServices; }
    bool getHarvestRuleOverrides(QJNameValuePair& out) override {
        if (!overrides)
            return false;
        out = *overrides;
        return true;
    }
    bool getThermalLevelHighThreshold(int& out) override { return high && (out = *high, true); }
    bool getThermalLevelLowThreshold(int& out) override { return low && (out = *low, true); }
    bool getIsHarvestAllLocations(bool&) override { return false; }
    bool getMaxHarvestAge(double& out) override { return maxHarvestAge && (out = *maxHarvestAge, true); }
    bool getMaxHarvestPointsPer(int&) override { return false; }
    bool getMaxHarvestPointsPerUpload(int&) override { return false; }
    bool getDefaultHarvestUploadInterval(double&) override { return false; }
    int getReachability() override { return reachability; }
    void registerForStatusNotification(int n) override { reg("status", n, 1); }
    void unregisterForStatusNotification(int n) override { reg("status", n, -1); }
    void registerForDataProtectionNotification(int n) override { reg("dataprotection", n, 1); }
    void unregisterForDataProtectionNotification(int n) override { reg("dataprotection", n, -1); }
    bool isGpsSimulationEnabled() override { return gpsSimulation; }
    bool isLocationSimulationEnabled() override { return locationSimulation; }
    void registerForLocationNotification(int n) override { reg("location", n, 1); }
    void unregisterForLocationNotification(int n) override { reg("location", n, -1); }
    void registerForMotionStateNotification(int n) override { reg("motion", n, 1); }
    void unregisterForMotionStateNotification(int n) override { reg("motion", n, -1); }
    std::shared_ptr<QJHarvestSystemInterface::Timer> createPersistentTimer(const char* name, const char*,
                                                                           std::function<void()> callback,
                                                                           double first, double interval) override {
        auto timer = std::make_shared<FakeTimer>();
        timer->name = name;
        timer->fireDate = first;
        timer->interval = interval;
        timer->callback = std::move(callback);
        timers[name] = timer;
        return timer;
    }
    void registerForTelephonyNotification(QJHarvestControllerInterface::TelephonyNotification n) override { reg("telephony", n, 1); }
    void unregisterForTelephonyNotification(QJHarvestControllerInterface::TelephonyNotification n) override { reg("telephony", n, -1); }
    bool getActiveCall(bool& out) override { return out = callActive, true; }
    int getRegistrationStatus() override { return registrationStatus; }
    bool isWifiPowerOn() override { return true; }
    void registerForWifiNotification(int n) override { reg("wifi", n, 1); }
    void unregisterForWifiNotification(int n) override { reg("wifi", n, -1); }
    std::vector<QJWifiService_Type::AccessPoint> scan;
    double scanTime = 0;
    void getWifiScanResults(std::vector<QJWifiService_Type::AccessPoint>& out, double& time) override {
        out = scan;
        time = scanTime;
    }
    void fetchMostRecentVehicleConnection(std::function<void(double, double)> reply) override { vehicleReply = reply; }
    bool getNetworkHarvestRuleOverrides(QJNameValuePair&) override { return false; }
    void registerForAppSageAuthorizationNotification() override { reg("appsage", 14, 1); }
    void unregisterForAppSageAuthorizationNotification() override { reg("appsage", 14, -1); }
    int appSageStatus = 0;
    int getAppSageAuthorizationStatus() override { return appSageStatus; }
    bool appSageAnswers = false;
    int appSageRequests = 0;
    bool retrieveAppSageLocation(QJDaemonLocation&) override {
        ++appSageRequests;
        return appSageAnswers;
    }
    void registerForPassoraNotification(int n) override { reg("passora", n, 1); }
    void unregisterForPassoraNotification(int n) override { reg("passora", n, -1); }
    void startLeechingVisits() override { reg("visits", 0, 1); }
    void stopLeechingVisits() override { reg("visits", 0, -1); }
    bool hasMotionActivity() override { return motion; }
    bool internalBuild = false;
    std::map<std::string, std::function<void()>> systemNotifications;
    bool isInternalBuild() override { return internalBuild; }
    void observeSystemNotification(const std::string& name, std::function<void()> handler) override {
        systemNotifications[name] = std::move(handler);
    }
};

struct SilentMonitorExternal : QJMonitorGpsInterface::External {
    void setupClients(QJHarvestMonitorInterface::Gps*) override {}
    void teardownClients() override {}
    void registerForGpsNotification(QJLocationProvider_Type::Notification) override {}
    void unregisterForGpsNotification(QJLocationProvider_Type::Notification) override {}
    void registerForAccessoryNotification(QJLocationProvider_Type::Notification) override {}
    void unregisterForAccessoryNotification(QJLocationProvider_Type::Notification) override {}
    void setActiveAccessory(std::shared_ptr<const PVExternalAccessory>) override {}
};

} // namespace harvestcontrollertest
