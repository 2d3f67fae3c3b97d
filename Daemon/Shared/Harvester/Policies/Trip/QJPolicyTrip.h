#pragma once
// QJPolicyTrip: which validated GNSS fixes belong to a trip worth harvesting, and the trip's record (its
// identifier, serving cell network, the applications using location, the vehicle connection and the
// motion activities) that the tracks and realtime collectors copy. A new trip begins when none is
// running, after a 900 s gap in both collectors' stored fixes, or when the trip has lasted longer than
// "MaxTripDuration" (3 hours by default). Single-threaded on the harvester's silo.
#include "Daemon/Shared/Harvester/Policies/Trip/QJPolicyTripInterface.h"
#include "Daemon/Shared/Harvester/QJHarvestControllerInterface.h"

#include <memory>
#include <string>

class QJPolicyTrip : public QJHarvestPolicyInterface::Trip {
public:
    static constexpr double kDefaultMaxTripDuration = 10800; // s
    static constexpr double kTripGap = 900;                  // s without a stored fix

    QJPolicyTrip(std::shared_ptr<QJPolicyTripInterface::External> external,
                 std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                 std::shared_ptr<QJHarvestMonitorInterface::Gps> gpsMonitor,
                 std::shared_ptr<QJHarvestPolicyInterface::Proactive> proactivePolicy);

    bool isMovingOrInVehicle() override;
    bool shouldHarvestLocation(const QJDaemonLocation& location) override;
    bool shouldHarvestRealtimeLocation(const QJDaemonLocation& location) override;
    std::string getTripId() override { return fTracksData.tripId; }
    bool hasTripId() override { return fHasTripId; }
    const QJTracksHarvestDataType::HarvestData& getTracksData() override { return fTracksData; }
    void resetTripId() override { fTracksData.tripId.clear(); }
    const double& getLastHarvestTime() override { return fLastHarvestTime; }
    const double& getLastRealtimeHarvestTime() override { return fLastRealtimeHarvestTime; }
    void onGpsLocation(const QJDaemonLocation& location) override;
    void setLastHarvestTime(double time) override { fLastHarvestTime = time; }
    void setLastRealtimeHarvestTime(double time) override { fLastRealtimeHarvestTime = time; }

    double maxTripDuration() const { return fMaxTripDuration; }

private:
    void makeTripId();

    std::shared_ptr<QJPolicyTripInterface::External> fExternal;
    std::shared_ptr<QJHarvestSystemInterface::Controller> fController;
    std::shared_ptr<QJHarvestMonitorInterface::Gps> fGpsMonitor;
    std::shared_ptr<QJHarvestPolicyInterface::Proactive> fProactivePolicy;
    double fMaxTripDuration = kDefaultMaxTripDuration;
    QJTracksHarvestDataType::HarvestData fTracksData;
    bool fHasTripId = false;
    double fLastHarvestTime = 0;
    double fLastRealtimeHarvestTime = 0;
};
