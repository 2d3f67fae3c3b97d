#pragma once
// QJMonitorGps: decides which GNSS fixes may be harvested. It follows the location notifications of the
// GNSS and accessory providers, counts how long fixes have been coming ("warming", 5 fixes within gaps of
// at most 180 s), stops at a position that no longer moves (181 identical fixes, unless
// "StationaryLocationHarvest"), tracks vehicular speed (6.7 m/s; always with "IgnoreVehicularSpeed") and
// hands every fix that passes and that the harvest controller finds eligible to its GPS receiver. An
// EGM08-referenced altitude is re-referenced to the 10-degree geoid the harvest uses. It also keeps the
// connected location accessory its External reports (the accessory adapter of the harvester's bindings).
//
// Made by the harvester service with its External; runs on the harvester's silo.
#include "Daemon/Shared/Harvester/Common/QJHarvestInterfaces.h"

#include <memory>
#include <optional>

class QJIntersiloUniverse;

class QJMonitorGps : public QJHarvestMonitorInterface::Gps {
public:
    static constexpr double kWarmingGap = 180; // s
    static constexpr int kWarmingCount = 5;
    static constexpr int kClampLimit = 181;
    static constexpr double kStaleAge = 5;         // s
    static constexpr double kVehicularSpeed = 6.7; // m/s

    QJMonitorGps(std::shared_ptr<QJIntersiloUniverse> universe,
                 std::shared_ptr<QJMonitorGpsInterface::External> external,
                 std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                 std::shared_ptr<QJMonitorGpsInterface::GpsReceiver> receiver);
    ~QJMonitorGps() override;

    void stopGpsNotifications() override;
    void gpsHarvesting(bool on) override;
    void onGpsNotification(int client, QJLocationProvider_Type::Notification n,
                           const QJLocationProvider_Type::NotificationData& data) override;
    bool isSupported() override;
    bool isGpsHarvestingEligible(const QJDaemonLocation& location) const override;
    const QJDaemonLocation& getLastLocation() override { return fLastHarvestedLocation; }
    void initHarvesting() override;
    void registerForNotification(QJLocationProvider_Type::Notification n) override;
    void unregisterForNotification(QJLocationProvider_Type::Notification n) override;
    bool isVehicularSpeedAchieved() override;
    void setVehicularSpeedAchieved(bool achieved) override;
    bool isMoving(double now) override;
    std::shared_ptr<const PVExternalAccessory> getActiveAccessory() override { return fActiveAccessory; }
    void setActiveAccessory(std::shared_ptr<const PVExternalAccessory> accessory) override {
        fActiveAccessory = std::move(accessory);
    }

    int warmingCount() const { return fWarmingCount; }
    int clampCount() const { return fConsecutiveClampCount; }
    bool isHarvesting() const { return fHarvesting; }

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJMonitorGpsInterface::External> fExternal;
    std::shared_ptr<QJHarvestSystemInterface::Controller> fController;
    std::shared_ptr<QJMonitorGpsInterface::GpsReceiver> fReceiver;
    std::optional<bool> fSupported;
    bool fStationaryLocationHarvest = false;
    bool fIgnoreVehicularSpeed = false;
    bool fHarvesting = false;
    bool fVehicularSpeedAchieved = false;
    int fWarmingCount = 0;
    double fWarmingTime = 0;
    int fConsecutiveClampCount = 0;
    double fLastFixTime = 0;
    QJDaemonLocation fLastHarvestedLocation;
    std::shared_ptr<const PVExternalAccessory> fActiveAccessory;
};
