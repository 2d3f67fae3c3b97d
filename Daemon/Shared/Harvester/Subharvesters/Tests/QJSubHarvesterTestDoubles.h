#pragma once
// Test doubles of what a collector holds: the controller with its status monitor and configuration on
// the virtual clock, the GPS monitor, and the two policies. Plain values the tests set and read.
#include "Daemon/Positioning/Accessory/QJAccessoryLocationProviderClientProtocol.h"
#include "Daemon/Shared/Harvester/QJHarvestControllerInterface.h"
#include "Platform/Time/PVTime.h"

#include <cfloat>
#include <map>
#include <string>
#include <vector>

namespace harvesttest {

struct Harness : QJHarvestSystemInterface::Controller,
                 QJHarvestSystemInterface::StatusMonitor,
                 QJHarvestSystemInterface::Configuration {
    std::vector<std::pair<QJHarvestSystemInterface::Identifier, QJHarvestNotificationType>> registrations;
    std::vector<double> uploadTimes;
    std::vector<std::string> assertions;
    int overrides = 0;
    int providers = 1 << 3;
    double maxHarvestAge = 64800;
    QJDaemonStatus_Type::Battery battery{};
    QJMotionActivity activity{};
    std::string getMetricsIdentifier() override { return "m"; }
    void registerForNotification(QJHarvestSystemInterface::Identifier h,
                                 QJHarvestNotificationType t) override {
        registrations.emplace_back(h, t);
    }
    void unregisterForNotification(QJHarvestSystemInterface::Identifier, QJHarvestNotificationType) override {
    }
    void updateHarvestingState() override {}
    void applyOverrides() override { ++overrides; }
    void takePowerAssertion(const char* reason) override { assertions.emplace_back(reason); }
    void setUploadTime(QJHarvestSystemInterface::Identifier, double t) override { uploadTimes.push_back(t); }
    double getCurrentTime() override { return PVAbsoluteTimeGetCurrent(); }
    int getProviders() override { return providers; }
    const QJMotionActivity& getRawMotionActivity() override { return activity; }
    const QJMotionActivity& getMotionActivity() override { return activity; }
    const QJMotionActivity& getDominantMotionActivity() override { return activity; }
    bool uploadRequirementsMet() override { return true; }
    bool isUserMoving() override { return true; }
    bool isInVehicle() override { return true; }
    bool isHarvestingAllowed() override { return true; }
    bool isHarvestEligible(const QJDaemonLocation&) override { return true; }
    bool isStoreDemoMode() override { return false; }
    bool vehicleConnectionChangedRecently() override { return false; }
    bool isVehicleConnected() override { return false; }
    bool isCallActive() override { return false; }
    bool isWifiPowerOn() override { return false; }
    void getWifiScanResults(std::vector<QJWifiService_Type::AccessPoint>&, double&) override {}
    bool retrieveAppSageLocation() override { return false; }
    const QJDaemonStatus_Type::Battery& getBatteryStatus() override { return battery; }
    QJDaemonStatus_Type::Reachability getReachability() override { return 2; }
    bool isThermalAcceptableForLowCpuTasks() override { return true; }
    bool isThermalAcceptableForHighCpuTasks() override { return true; }
    double getMaxHarvestAge() override { return maxHarvestAge; }
    int getMaxHarvestPointsPer() override { return 25; }
    int getMaxHarvestPointsPerUpload() override { return 300; }
};

struct Gps : QJHarvestMonitorInterface::Gps {
    bool supported = true;
    QJDaemonLocation last{};
    std::vector<bool> vehicularSpeedCalls;
    std::shared_ptr<const QJExternalAccessory> accessory;
    void stopGpsNotifications() override {}
    void gpsHarvesting(bool) override {}
    void onGpsNotification(int, QJLocationProvider_Type::Notification,
                           const QJLocationProvider_Type::NotificationData&) override {}
    bool isSupported() override { return supported; }
    bool isGpsHarvestingEligible(const QJDaemonLocation&) const override { return true; }
    const QJDaemonLocation& getLastLocation() override { return last; }
    void initHarvesting() override {}
    void registerForNotification(QJLocationProvider_Type::Notification) override {}
    void unregisterForNotification(QJLocationProvider_Type::Notification) override {}
    bool isVehicularSpeedAchieved() override { return true; }
    void setVehicularSpeedAchieved(bool achieved) override { vehicularSpeedCalls.push_back(achieved); }
    bool isMoving(double) override { return true; }
    std::shared_ptr<const QJExternalAccessory> getActiveAccessory() override { return accessory; }
    void setActiveAccessory(std::shared_ptr<const QJExternalAccessory> a) override {
        accessory = std::move(a);
    }
};

struct Trip : QJHarvestPolicyInterface::Trip {
    bool moving = true;
    bool harvest = true;
    QJTracksHarvestDataType::HarvestData data;
    double lastHarvest = 0, lastRealtimeHarvest = 0;
    int resets = 0;
    bool isMovingOrInVehicle() override { return moving; }
    bool shouldHarvestLocation(const QJDaemonLocation&) override { return harvest; }
    bool shouldHarvestRealtimeLocation(const QJDaemonLocation&) override { return harvest; }
    std::string getTripId() override { return data.tripId; }
    bool hasTripId() override { return !data.tripId.empty(); }
    const QJTracksHarvestDataType::HarvestData& getTracksData() override { return data; }
    void resetTripId() override {
        ++resets;
        data.tripId.clear();
    }
    const double& getLastHarvestTime() override { return lastHarvest; }
    const double& getLastRealtimeHarvestTime() override { return lastRealtimeHarvest; }
    void onGpsLocation(const QJDaemonLocation&) override {}
    void setLastHarvestTime(double t) override { lastHarvest = t; }
    void setLastRealtimeHarvestTime(double t) override { lastRealtimeHarvest = t; }
};

struct Proactive : QJHarvestPolicyInterface::Proactive {
    int trafficTimerUpdates = 0;
    void shutdown() override {}
    void applyHarvestRules(const QJNameValuePair&) override {}
    void setHarvesting(bool) override {}
    bool isProactiveActive() override { return false; }
    bool isBatteryCriteriaMet() override { return true; }
    bool isProactiveHarvestingAllowed() override { return true; }
    bool isTrafficAuthorized() override { return true; }
    void start() override {}
    void updatePolicyProactiveFromGps(const QJDaemonLocation&) override {}
    void updatePolicyFromBattery(const QJDaemonStatus_Type::Battery&) override {}
    void updatePolicyFromTrafficTimer() override { ++trafficTimerUpdates; }
};

// A GNSS fix at a time and place.
inline QJDaemonLocation fix(double time, double latitude = 46.5, double longitude = 6.6,
                            int32_t type = kQJLocationTypeGPS) {
    QJDaemonLocation l;
    l.coordinate = {latitude, longitude};
    l.horizontalAccuracy = 5;
    l.speed = 10;
    l.course = 90;
    l.timestamp = time;
    l.type = type;
    l.referenceFrame = kQJLocationReferenceFrameWGS84;
    return l;
}

} // namespace harvesttest
