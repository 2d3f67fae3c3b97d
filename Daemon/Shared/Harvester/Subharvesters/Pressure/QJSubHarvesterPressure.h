#pragma once
// The pressure collector: barometric pressure paired with a satellite fix, at most one sample a minute,
// while driving below 70 km/h (or at any motion when stationary harvesting is allowed). Each sample is a
// whole pressure collection request, the primary object of the collector's plain archive, uploaded to the
// pressure endpoint. Runs on the harvester's silo.
//
// Deliveries: kQJHarvestLocation with a QJLocationProvider_Type::NotificationData (the pressure in its
// daemon-only part), kQJHarvestMotionState with a QJMotionActivity.
#include "Daemon/Shared/Harvester/Subharvesters/QJSubHarvester.h"

#include <memory>

class QJPressureHarvestInterface {
public:
    class External {
    public:
        virtual ~External() = default;
        // The daemon setting "MaxHarvestPressures"; false, out untouched, when absent.
        virtual bool getMaxHarvestPressures(int& out) = 0;
    };
};

class QJSubHarvesterPressureExternal : public QJPressureHarvestInterface::External {
public:
    bool getMaxHarvestPressures(int& out) override;
};

class QJSubHarvesterPressure : public QJSubHarvester {
public:
    static constexpr int kDefaultMaxPoints = 10000;
    static constexpr double kSampleSpacing = 60;      // s
    static constexpr double kMaxSpeed = 19.4444;      // m/s, 70 km/h
    static const QJHarvestRule& defaultRule();

    QJSubHarvesterPressure(std::shared_ptr<QJIntersiloUniverse> universe,
                           std::shared_ptr<QJPressureHarvestInterface::External> external,
                           std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
                           std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
                           std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                           QJHNetworkController* networkController, QJHRequestStore* requestStore);
    ~QJSubHarvesterPressure() override;

    void onLocationNotification(int context, int notification, const void* data) override;
    void onMotionStateNotification(int context, int notification, const void* data) override;
    void applyHarvestRules(const QJNameValuePair& rules) override;
    bool isSupported() override;
    void uploadHarvestData() override;
    bool registerForNotifications() override;
    void unregisterForNotifications() override;
    uint32_t getPointCount() override;
    void prunePoints() override;
    void clearPoints() override;

    int maxHarvestPointCount() const { return fMaxHarvestPointCount; }
    bool isDriving() const { return fIsDriving; }
    bool allowsStationaryHarvest() const { return fAllowStationaryHarvest; }
    double lastSampleTime() const { return fLastSampleTime; }

private:
    std::shared_ptr<QJPressureHarvestInterface::External> fExternal;
    int fMaxHarvestPointCount = kDefaultMaxPoints;
    bool fIsDriving = false;
    bool fAllowStationaryHarvest = false;
    double fLastSampleTime = 0;
};
