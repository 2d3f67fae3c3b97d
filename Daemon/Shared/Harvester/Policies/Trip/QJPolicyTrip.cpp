/*
 * Keeps the record of the current trip and decides whether a fix is worth harvesting. Each fix
 * first goes through the new-trip test, and only a fix that one of the two harvest decisions
 * accepts refreshes the vehicle, motion and client fields. The collectors report their stored
 * fixes through the two last-harvest times, which the next gap test reads, so onGpsLocation() must
 * run before they store the same fix.
 */
#include "Daemon/Shared/Harvester/Policies/Trip/QJPolicyTrip.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/Harvester/Common/QJHarvestUuid.h"
#include "Daemon/Shared/Harvester/QJHarvesterLog.h"
#include "Platform/Log/PVLog.h"

QJPolicyTrip::QJPolicyTrip(std::shared_ptr<QJPolicyTripInterface::External> external,
                           std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                           std::shared_ptr<QJHarvestMonitorInterface::Gps> gpsMonitor,
                           std::shared_ptr<QJHarvestPolicyInterface::Proactive> proactivePolicy)
    : fExternal(std::move(external)), fController(std::move(controller)), fGpsMonitor(std::move(gpsMonitor)),
      fProactivePolicy(std::move(proactivePolicy)) {
    double duration = 0;
    // Without the setting the member keeps its default of 10800 s.
    if (fExternal->getMaxTripDuration(duration))
        fMaxTripDuration = duration;
    PVLOG_DEFAULT(QJHarvesterLog(), "QJPolicyTrip: duration,%.2fs", fMaxTripDuration);
}

bool QJPolicyTrip::isMovingOrInVehicle() {
    // The GPS monitor may be null and then counts as not moving; the controller is used unchecked
    // and must exist.
    return (fGpsMonitor && fGpsMonitor->isMoving(fController->getCurrentTime())) || fController->isInVehicle();
}

bool QJPolicyTrip::shouldHarvestLocation(const QJDaemonLocation& location) {
    return fController->isUserMoving() && location.speed >= 0 && fProactivePolicy &&
           fProactivePolicy->isTrafficAuthorized();
}

bool QJPolicyTrip::shouldHarvestRealtimeLocation(const QJDaemonLocation& location) {
    return isMovingOrInVehicle() && location.speed >= 0 && fProactivePolicy && fProactivePolicy->isTrafficAuthorized();
}

void QJPolicyTrip::onGpsLocation(const QJDaemonLocation& location) {
    const double time = location.timestamp;
    // Both collectors must have been silent for more than 900 s: gaps of 901 s and 899 s keep the
    // trip. The length limit is strict too, so a trip of exactly 10800 s goes on.
    if (fTracksData.tripId.empty() ||
        (time - fLastHarvestTime > kTripGap && time - fLastRealtimeHarvestTime > kTripGap) ||
        time - fTracksData.tripTimestamp > fMaxTripDuration)
        makeTripId();
    // The identifier is settled before this test, so even a refused fix can begin a trip.
    if (!shouldHarvestLocation(location) && !shouldHarvestRealtimeLocation(location))
        return;
    fTracksData.vehicleConnectionStateChanged = fController->vehicleConnectionChangedRecently();
    fTracksData.vehicleConnected = fController->isVehicleConnected();
    fTracksData.rawMotionActivity = fController->getRawMotionActivity();
    fTracksData.motionActivity = fController->getMotionActivity();
    fTracksData.dominantMotionActivity = fController->getDominantMotionActivity();
    fExternal->applyBundleId(fTracksData);
}

void QJPolicyTrip::makeTripId() {
    fTracksData.tripId = QJHarvestMakeUuidString();
    const double lastFix = fGpsMonitor ? fGpsMonitor->getLastLocation().timestamp : 0;
    // The identifier ties the records of one trip together: it stays out of the clear log.
    QJ_COMMON_LOG(QJHarvesterLog(), kPVLogTypeInfo, 2,
                  "using trip id %{private}s (previous trip duration %.3fs and gap %.3fs)",
                  fTracksData.tripId.c_str(), lastFix - fTracksData.tripTimestamp,
                  lastFix - fLastHarvestTime);
    // The log above needs the previous start time, so it is replaced only now.
    fTracksData.tripTimestamp = lastFix;
    std::vector<QJCell> cells;
    if (fExternal->getServingCells(cells, false) && !cells.empty() && cells.front().isValid()) {
        const QJCell& cell = cells.front();
        const int32_t rat = cell.getRat();
        fTracksData.rat = rat;
        if (QJCell::isGsm(rat)) {
            fTracksData.mcc = cell.gsmCell().MCC;
            fTracksData.mnc = cell.gsmCell().MNC;
        } else if (QJCell::isCdma(rat)) {
            // CDMA has no MCC and MNC pair in use here; SID and NID take the two fields.
            fTracksData.mcc = cell.cdmaCell().SID;
            fTracksData.mnc = cell.cdmaCell().NID;
        } else if (QJCell::isLte(rat)) {
            fTracksData.mcc = cell.lteCell().MCC;
            fTracksData.mnc = cell.lteCell().MNC;
        } else if (QJCell::isScdma(rat)) {
            fTracksData.mcc = cell.scdmaCell().MCC;
            fTracksData.mnc = cell.scdmaCell().MNC;
        } else {
            fTracksData.mcc = -1;
            fTracksData.mnc = -1;
        }
    }
    // Stays true after resetTripId(), which clears only the identifier.
    fHasTripId = true;
}
