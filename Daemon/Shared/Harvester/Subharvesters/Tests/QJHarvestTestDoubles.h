#pragma once
// Doubles for the collectors' tests and benchmarks: the controller as the collectors see it (with its
// status monitor and configuration), answering from fields the test sets and on the process's (virtual)
// clock; the GPS harvesting monitor's is harvesttest::Gps, with a settable last fix.
#include "Daemon/Shared/Harvester/Common/QJHarvestInterfaces.h"
#include "Daemon/Shared/Harvester/Subharvesters/Tests/QJSubHarvesterTestDoubles.h"
#include "Platform/Time/PVTime.h"

#include <utility>
#include <vector>

namespace qjtest {

struct HarvestHarness : QJHarvestSystemInterface::Controller,
                        QJHarvestSystemInterface::StatusMonitor,
                        QJHarvestSystemInterface::Configuration {
    int providers = 0;
    bool wifiPower = true;
    bool eligible = true;
    bool callActive = false;
    bool vehicleConnected = false;
    bool vehicleChangedRecently = false;
    int perSource = 25;
    std::vector<QJWifiService_Type::AccessPoint> scan;
    std::vector<std::pair<QJHarvestSystemInterface::Identifier, QJHarvestNotificationType>> registered;
    std::vector<double> uploadTimes; // every upload time wished
    QJDaemonStatus_Type::Battery battery{};
    QJMotionActivity raw{}, motion{}, dominant{};

    std::string getMetricsIdentifier() override { return "m"; }
    void registerForNotification(QJHarvestSystemInterface::Identifier h, QJHarvestNotificationType t) override {
        registered.emplace_back(h, t);
    }
    void unregisterForNotification(QJHarvestSystemInterface::Identifier, QJHarvestNotificationType) override {}
    void updateHarvestingState() override {}
    void applyOverrides() override {}
    void takePowerAssertion(const char*) override {}
    void setUploadTime(QJHarvestSystemInterface::Identifier, double t) override { uploadTimes.push_back(t); }
    double getCurrentTime() override { return PVAbsoluteTimeGetCurrent(); }
    int getProviders() override { return providers; }
    const QJMotionActivity& getRawMotionActivity() override { return raw; }
    const QJMotionActivity& getMotionActivity() override { return motion; }
    const QJMotionActivity& getDominantMotionActivity() override { return dominant; }
    bool uploadRequirementsMet() override { return true; }
    bool isUserMoving() override { return true; }
    bool isInVehicle() override { return false; }
    bool isHarvestingAllowed() override { return true; }
    bool isHarvestEligible(const QJDaemonLocation&) override { return eligible; }
    bool isStoreDemoMode() override { return false; }
    bool vehicleConnectionChangedRecently() override { return vehicleChangedRecently; }
    bool isVehicleConnected() override { return vehicleConnected; }
    bool isCallActive() override { return callActive; }
    bool isWifiPowerOn() override { return wifiPower; }
    void getWifiScanResults(std::vector<QJWifiService_Type::AccessPoint>& aps, double& t) override {
        aps = scan;
        t = PVAbsoluteTimeGetCurrent();
    }
    bool retrieveAppSageLocation() override { return false; }
    const QJDaemonStatus_Type::Battery& getBatteryStatus() override { return battery; }
    QJDaemonStatus_Type::Reachability getReachability() override { return 2; }
    bool isThermalAcceptableForLowCpuTasks() override { return true; }
    bool isThermalAcceptableForHighCpuTasks() override { return true; }
    double getMaxHarvestAge() override { return 64800; }
    int getMaxHarvestPointsPer() override { return perSource; }
    int getMaxHarvestPointsPerUpload() override { return 300; }
};

// The GPS monitor's double is the one every collector's test shares.
using HarvestGpsMonitor = harvesttest::Gps;

// A WGS-84 GNSS fix at the given time.
inline QJDaemonLocation harvestFixAt(double time, double latitude, double longitude) {
    QJDaemonLocation l{};
    l.coordinate = {latitude, longitude};
    l.referenceFrame = kQJLocationReferenceFrameWGS84;
    l.horizontalAccuracy = 5;
    l.timestamp = time;
    l.type = kQJLocationTypeGPS;
    return l;
}

} // namespace qjtest
