/*
 * Gives the policies' tests a controller and a GPS monitor whose answers are plain public fields.
 * A test sets a field, calls the policy, and the policy's next question reads the new value, with
 * no timers or services running. Controller fills three interface roles from one shared state, and
 * Gps holds the last fix that a policy may read back. Methods with empty bodies or fixed answers
 * exist to satisfy the interfaces, and fixAt() builds the locations that tests feed in.
 */
#pragma once
// Doubles of the harvest controller and the GPS monitor for the policies' tests: a virtual clock ("now"),
// the motion and vehicle answers the policies read, and the GPS registrations they make.
#include "Daemon/Shared/Harvester/Common/QJHarvestInterfaces.h"

#include <string>
#include <vector>

namespace harvesttest {

// One object can be handed over as controller, registrar and status monitor, so a test changes a
// condition in one place for each role.
struct Controller : QJHarvestSystemInterface::Controller,
                    QJHarvestSystemInterface::SourceRegistrar,
                    QJHarvestSystemInterface::StatusMonitor {
    // Time stands still until the test assigns a new value, so a 901 s gap is a single assignment.
    double now = 800000000;
    int stateUpdates = 0;
    bool inVehicle = false, userMoving = false, vehicleConnected = false, vehicleChanged = false;
    bool thermalLow = true, thermalHigh = true;
    // Registrations in call order, with the sign first and then the notification's number.
    // Registering 0 and then dropping it leaves "+0", "-0".
    std::vector<std::string> gps; // "+0", "-0"
    QJMotionActivity raw{}, motion{}, dominant{};
    QJDaemonStatus_Type::Battery battery = QJDaemonStatus_Type::kInitialBattery;

    double getCurrentTime() override { return now; }
    void updateHarvestingState() override { ++stateUpdates; }
    bool isInVehicle() override { return inVehicle; }
    bool isUserMoving() override { return userMoving; }
    bool vehicleConnectionChangedRecently() override { return vehicleChanged; }
    bool isVehicleConnected() override { return vehicleConnected; }
    // The three activities are returned by reference to the fields, so a reference kept by a
    // caller sees later changes made by the test.
    const QJMotionActivity& getRawMotionActivity() override { return raw; }
    const QJMotionActivity& getMotionActivity() override { return motion; }
    const QJMotionActivity& getDominantMotionActivity() override { return dominant; }
    std::string getMetricsIdentifier() override { return "metrics"; }
    void registerForNotification(QJHarvestSystemInterface::Identifier, QJHarvestNotificationType) override {}
    void unregisterForNotification(QJHarvestSystemInterface::Identifier, QJHarvestNotificationType) override {}
    void applyOverrides() override {}
    void takePowerAssertion(const char*) override {}
    void setUploadTime(QJHarvestSystemInterface::Identifier, double) override {}
    int getProviders() override { return 0; }
    bool uploadRequirementsMet() override { return false; }
    bool isHarvestingAllowed() override { return true; }
    bool isHarvestEligible(const QJDaemonLocation&) override { return true; }
    bool isStoreDemoMode() override { return false; }
    bool isCallActive() override { return false; }
    bool isWifiPowerOn() override { return false; }
    void getWifiScanResults(std::vector<QJWifiService_Type::AccessPoint>&, double&) override {}
    bool retrieveAppSageLocation() override { return false; }
    // SourceRegistrar.
    void registerForGpsNotification(QJLocationProvider_Type::Notification n) override {
        gps.push_back("+" + std::to_string(n));
    }
    void unregisterForGpsNotification(QJLocationProvider_Type::Notification n) override {
        gps.push_back("-" + std::to_string(n));
    }
    // StatusMonitor.
    const QJDaemonStatus_Type::Battery& getBatteryStatus() override { return battery; }
    QJDaemonStatus_Type::Reachability getReachability() override { return 0; }
    bool isThermalAcceptableForLowCpuTasks() override { return thermalLow; }
    bool isThermalAcceptableForHighCpuTasks() override { return thermalHigh; }
};

// The flag moving answers both isMoving() and isVehicularSpeedAchieved(), and the time passed to
// isMoving() is ignored.
struct Gps : QJHarvestMonitorInterface::Gps {
    bool supported = true, moving = false;
    // Nothing here updates the last fix. A test must assign it before the policy hears the fix,
    // because the trip policy dates a new trip from it.
    QJDaemonLocation last{};
    const QJDaemonLocation& getLastLocation() override { return last; }
    bool isSupported() override { return supported; }
    bool isMoving(double) override { return moving; }
    void stopGpsNotifications() override {}
    void gpsHarvesting(bool) override {}
    void onGpsNotification(int, QJLocationProvider_Type::Notification,
                           const QJLocationProvider_Type::NotificationData&) override {}
    bool isGpsHarvestingEligible(const QJDaemonLocation&) const override { return true; }
    void initHarvesting() override {}
    void registerForNotification(QJLocationProvider_Type::Notification) override {}
    void unregisterForNotification(QJLocationProvider_Type::Notification) override {}
    bool isVehicularSpeedAchieved() override { return moving; }
    void setVehicularSpeedAchieved(bool) override {}
    std::shared_ptr<const PVExternalAccessory> getActiveAccessory() override { return nullptr; }
    void setActiveAccessory(std::shared_ptr<const PVExternalAccessory>) override {}
};

// The defaults describe a usable fix: an accuracy of 5 and a speed of 10. Passing a negative speed
// gives a fix that the trip policy does not harvest.
inline QJDaemonLocation fixAt(double time, double speed = 10) {
    QJDaemonLocation l;
    l.coordinate = {37.33, -122.03};
    l.horizontalAccuracy = 5;
    l.timestamp = time;
    l.speed = speed;
    return l;
}

} // namespace harvesttest
