// Fix post-processing of QJGpsControllerMerlin: the session check after each position report, the
// terrain altitude of a fix and its age rule, the speed step, coarse-position requests, the engine's low
// duty cycle driven by walking, the signal quality the extended DPO status gives, and the filter that
// keeps a cell location from overriding a fresh good Wi-Fi one.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Odometer/QJGpsOdometryInterface.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerMerlin.h"
#include "Daemon/Positioning/Tiles/Manager/QJDigitalElevationModelEnvironment.h"

#include "Daemon/Motion/Odometer/QJGpsOdometryInterface.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Daemon/Positioning/GPS/Baseband/QJSignalQuality.h"
#include "Daemon/Positioning/GPS/CPI/QJGpsCpiHandler.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerProtocol.h"
#include "Daemon/Shared/Utilities/QJGpsSpeedFilter.h"
#include "Platform/Time/PVTime.h"

#include <cmath>

using namespace QJQmiClientManager_Type;

// Turns engine reports into controller state, then uses that state to steer later fixes and the
// engine's power mode. A position report runs through processLocationResponse, which calls the
// base class first, then looks up terrain for the current fix and adds its speed to two running
// buffers. Those buffers feed the low duty cycle decision and the speed filter, while the terrain
// value is kept with its fix time until it grows too old. DPO status reports arrive separately and
// set the engaged flag and signal indicator that the fix path reads. The entry points that take
// the mutex do so before touching this shared state.
int QJGpsControllerMerlin::extendedDpoIndicator(bool engaged, uint64_t reasons, bool strongestSignal) {
    int indicator = 0;
    if (engaged)
        indicator = 2;
    else if (reasons == 0)
        indicator = 0;
    else if (reasons & kDegradingDpoReasons)
        indicator = 1;
    else
        indicator = 2;
    // A strongest signal lifts 0 or 1 to 2, so a degrading reason counts only while the signal is
    // weaker than that.
    if (indicator != 2 && strongestSignal)
        indicator = 2;
    return indicator;
}

void QJGpsControllerMerlin::processLocationResponse(const FixInfo_t& fix) {
    QJGpsControllerKestrel::processLocationResponse(fix);
    MutexLock lock(mutex());
    // This comes before the state check, so a successful fix still reaches a user-plane session
    // when the controller is neither running nor debouncing.
    if (fix.fSessionStatus == 0)
        processUserPlaneResponse(fix);
    if (fLocationState != kRunning && fLocationState != kDebouncing) {
        GPS_LOG_DEBUG("Controller state not running, ignoring location response");
        return;
    }
    const bool success = fix.fSessionStatus == 0;
    // The duty cycle decision uses the 20-point mean as it stands before this fix's speed is added
    // further down.
    if (success)
        updateGnssLowDutyCycleConfig();
    fVehicleSpeedRecent = std::fabs(PVAbsoluteTimeGetCurrent() - fLastVehicleSpeedTime) < kVehicleSpeedRecent;
    reenableTimeTransferAfterFix(int(fix.fSessionStatus));
    const auto environment = QJSignalEnvironmentProvider_Type::SignalEnvironmentType(fSignalEnvironment);
    // -1 stands for "no quality change recorded yet", as distinct from a change that happened 0
    // seconds ago.
    const double sinceQualityChange =
        fSignalQualityChangeTime > 0 ? PVAbsoluteTimeGetCurrent() - fSignalQualityChangeTime : -1;
    if (fCurrentGpsLocation.location.horizontalAccuracy > 0 && success) {
        applyDemToFix(fCurrentGpsLocation);
        const double speed = fCurrentGpsLocation.location.speed;
        if (fCpiHandler)
            fCpiHandler->manageCPI(fCurrentGpsLocation.location.timestamp, float(speed), fGoodSignal,
                                   sinceQualityChange, true, environment);
        // A negative speed means none is known; adding it would drag down the means that the speed
        // filter and the duty cycle compare with the pedestrian limit.
        if (speed >= 0) {
            fSpeedStats20.update(float(speed));
            fSpeedStats10.update(float(speed));
        }
    } else if (PVAbsoluteTimeGetCurrent() - fLastLocation.timestamp >= 5.0 && fCpiHandler) {
        fCpiHandler->manageCPI(PVAbsoluteTimeGetCurrent(), -1, false, -1, true, environment);
    }
}

namespace {

// An empty buffer gives 0 instead of dividing by zero, so a missing speed history reads as
// standing still.
double meanOf(const QJRunningBufferStats<float>& stats) {
    return stats.count() ? double(stats.sum()) / double(stats.count()) : 0.0;
}

} // namespace

// Returns true only when the fix carries a speed whose uncertainty is unusable, and then leaves
// the location untouched. False covers both a fix without speed and an accepted speed, so it does
// not prove that a speed was written.
bool QJGpsControllerMerlin::locationProcessingSpeed(QJDaemonLocation& location, const FixInfo_t& fix) {
    if (!fix.has(FixInfo_t::kHorizontalSpeed))
        return false;
    double speedAcc = fix.fHorizontalSpeedUncertainty;
    // Halving has to come before the range check, which would otherwise judge the doubled figure.
    if (QJPlatformInfo::reportsDoubledGnssSpeedUncertainty())
        speedAcc /= 2;
    if (!(speedAcc > 0 && speedAcc < kMaxSpeedAccuracy))
        return true;
    const double speed = fix.fHorizontalSpeed;
    // A sudden drop to standstill may not claim more certainty than the speed before it. With a
    // last speed of 1.2 and accuracy 0.8, a new 0.05 with accuracy 0.3 keeps 0.8.
    if (fLastLocation.speedAccuracy > 0 && fLastLocation.speed > 0.1 && speed < 0.1 &&
        speedAcc < fLastLocation.speedAccuracy)
        speedAcc = fLastLocation.speedAccuracy;
    location.speed = speed;
    location.speedAccuracy = speedAcc;
    // Only slow movement outside driving is smoothed. The filter replaces the speed alone; the
    // accuracy stored above stays as it was.
    if (fSpeedFilterEnabled && fSpeedFilter && fMotionActivity.type != QJMotionActivity::kTypeDriving &&
        meanOf(fSpeedStats10) < kPedestrianMaxSpeed) {
        const PVAbsoluteTime stamp = location.timestamp;
        location.speed = fSpeedFilter->update(float(speed), float(speedAcc), stamp, false);
    }
    return false;
}

// Gives the gap between the ellipsoid and sea level, preferring the stored terrain value over the
// fix's own. With heights of 130 and 100 the gap is 30; a fresh stored value of 32 makes the
// altitude 98 and the gap 32.
void QJGpsControllerMerlin::locationProcessingUndulation(const FixInfo_t& fix, QJDaemonLocation& location,
                                                         double& out) {
    out = double(fix.fAltitudeWgs84) - double(fix.fAltitudeSeaLevel);
    if (!fDemAltitudeValid)
        return;
    // Age is measured against the fix's time, in either direction. An expired value is dropped for
    // later callers too, and the gap from the fix itself stands.
    if (std::fabs(location.timestamp - fDemAltitudeTime) > kDemMaxAge) {
        fDemAltitudeValid = false;
        return;
    }
    location.altitude = double(fix.fAltitudeWgs84) - fDemAltitude;
    out = fDemAltitude;
}

void QJGpsControllerMerlin::updateOdometry(const GpsLocation& fix, double& odometer, double& deltaDistance,
                                           double& deltaDistanceAccuracy) {
    // Without an odometry source only the odometer is set, to -1; both delta outputs keep whatever
    // the caller put there.
    if (!fOdometryInterface) {
        odometer = -1.0;
        return;
    }
    // fPreviousGpsLocation still holds the prior fix: it is replaced after the fix is published.
    fOdometryInterface->update(fix, fPreviousGpsLocation, double(fix.location.altitude), odometer,
                               deltaDistance, deltaDistanceAccuracy);
}

bool QJGpsControllerMerlin::demAltitude(QJDigitalElevationModel::Fix& fix,
                                        QJDigitalElevationModel::ReliabilityIndication& reliability,
                                        double& undulation) {
    return fDem && fDem->getAltitude(fix, reliability, undulation);
}

void QJGpsControllerMerlin::demDownloadIfNeeded(const QJDigitalElevationModel::Fix& fix, bool urgent,
                                                bool allowed) {
    if (fDem)
        fDem->downloadIfNeeded(fix, urgent, allowed);
}

void QJGpsControllerMerlin::applyDemToFix(GpsLocation& gps) {
    const QJDaemonLocation& location = gps.location;
    // The negated comparisons also reject NaN. A negative, unknown speed passes the limit, so a
    // fix without speed still gets terrain.
    if (!fDemEnabled || !(location.horizontalAccuracy > 0) || !(location.timestamp > 0) ||
        !(location.speed < kDemMaxSpeed))
        return;
    QJDigitalElevationModel::Fix fix = QJDigitalElevationModelEnvironment::fixFor(location);
    auto reliability = QJDigitalElevationModel::ReliabilityIndication(0);
    double value = 0;
    if (demAltitude(fix, reliability, value)) {
        recordDemAltitude(value, location.timestamp);
        // Reliability outside 1 to 4 is passed on as 0: 3 stays 3, but 5 becomes 0.
        const int kept = reliability >= 1 && reliability <= 4 ? int(reliability) : 0;
        // The ground height goes into a copy, because location refers to the live current fix,
        // whose own altitude must survive.
        QJDaemonLocation record = location;
        record.altitude = fix.groundAltitude;
        record.verticalAccuracy = fix.groundAltitudeUncertainty;
        feedAssistanceDEM(record, kept, value, 0);
        fLastLocationPrivate.groundAltitude = fix.groundAltitude;
        fLastLocationPrivate.groundAltitudeUncertainty = fix.groundAltitudeUncertainty;
        fLastLocationPrivate.slope = fix.slope;
        fLastLocationPrivate.maxAbsSlope = fix.maxAbsSlope;
    } else if (fOperatingMode == 0) {
        const bool urgent = gps.lp || (fSignalQualityMonitor &&
                                       fSignalQualityMonitor->fQuality == QJSignalQuality::kStrongest);
        demDownloadIfNeeded(fix, urgent, fBatterySaverMode == 0);
    }
}

// Compares the newest step count with the first entry inside the window, so entries must be in
// time order, oldest first. More than numSteps is needed: for 10, counts going from 100 to 111
// pass and 100 to 110 do not. A single entry in the window gives 0 steps and so false.
bool QJGpsControllerMerlin::isStepping(uint32_t numSteps, double interval) {
    if (fStepCountEntries.empty())
        return false;
    const double since = PVAbsoluteTimeGetCurrent() - std::fabs(interval);
    const StepRecord* oldest = nullptr;
    for (const auto& record : fStepCountEntries) {
        if (record.entry.startTime >= since) {
            oldest = &record;
            break;
        }
    }
    if (!oldest)
        return false;
    const int64_t delta =
        std::llabs(int64_t(fStepCountEntries.back().entry.count) - int64_t(oldest->entry.count));
    const bool stepping = int64_t(numSteps) < delta;
    GPS_LOG_DEBUG("GLDC,isStepping,%d,stepCountDequeSize,%zu,deltaCount,%d", stepping,
                  fStepCountEntries.size(), int(delta));
    return stepping;
}

void QJGpsControllerMerlin::updateGnssLowDutyCycleConfig() {
    if (!QJPlatformInfo::supportsGnssLowDutyCycle() || QJPlatformInfo::isTablet() || !fQmiPdsManager)
        return;
    const double now = PVAbsoluteTimeGetCurrent();
    if (fLastGldcUpdateTime > 0 && std::fabs(now - fLastGldcUpdateTime) < kLowDutyCycleInterval)
        return;
    // This return leaves the update time alone, so the next successful fix checks again instead of
    // waiting out the interval.
    if (fQmiPdsManager->syncgetIsTimeTransferEnabled()) {
        GPS_LOG_DEBUG("GLDC,isGPSTTEnabled,1,stop here");
        return;
    }
    fLastGldcUpdateTime = now;
    const bool dpoConfig = fQmiPdsManager->syncgetIsDpoConfigEnabled();
    const bool stepping = isStepping(uint32_t(fGlcdNumStepsRequired), fGlcdInterval);
    const bool pedestrian = QJMotionActivity::isTypePedestrian(fMotionActivity.type);
    const double average = meanOf(fSpeedStats20);
    // Low power is left only when steps, activity type and mean speed all point to walking, but
    // entered on either high speed or no steps. In the remaining cases the mode stays as it is,
    // which keeps mixed evidence from toggling it.
    if (fDpoEngaged) {
        if (stepping && pedestrian && average < kPedestrianMaxSpeed)
            fQmiPdsManager->setLowPowerMode(false);
    } else if (!dpoConfig && (average > kPedestrianMaxSpeed || !stepping)) {
        fQmiPdsManager->setLowPowerMode(true);
    }
    GPS_LOG_DEBUG(
        "GLDC,isDpoOn,%d,isRecentlyStepping,%d,isPed,%d,isDpoConfigEnabled,%d,movingAverageSpeed20pt,%.3lf",
        fDpoEngaged, stepping, pedestrian, dpoConfig, average);
}

void QJGpsControllerMerlin::onLocationNotificationHelper(int client, Notification n,
                                                         const NotificationData& data) {
    if (n != QJLocationProvider_Type::kNotificationLocationUnfiltered) {
        QJGpsController::onLocationNotificationHelper(client, n, data);
        return;
    }
    MutexLock lock(mutex());
    const QJDaemonLocation& location = data.location;
    const auto isWifi = [](int32_t type) {
        return type == kQJLocationTypeWifi || type == kQJLocationTypeWifi2;
    };
    // The CPI handler gets a new Wi-Fi location here, before the filter below, which can drop only
    // cell and LAC locations.
    if (isWifi(location.type) && fCpiHandler && isNewAssistanceLocation(location))
        fCpiHandler->addLocation(location);
    const QJDaemonLocation& wifi = fLastAssistanceLocation;
    // The first condition lets cell locations through until one with valid accuracy has been
    // stored. After that, one stamped 0.8 seconds from a good Wi-Fi location is dropped, while one
    // exactly 1.0 second away passes.
    if (fLastCellLocation.horizontalAccuracy > 0 &&
        (location.type == kQJLocationTypeCell || location.type == kQJLocationTypeLAC) && isWifi(wifi.type) &&
        wifi.confidence > 68 && wifi.horizontalAccuracy > 0 &&
        std::fabs(location.timestamp - wifi.timestamp) < 1.0) {
        GPS_LOG_DEBUG("Ignoring,location.type,%d,recentGoodWifi", int(location.type));
        return;
    }
    QJGpsController::onLocationNotificationHelper(client, n, data);
}

// The value stored is the undulation output of the terrain lookup, which
// locationProcessingUndulation subtracts from the ellipsoid height; it is not a ground height. The
// time is the fix's, not the moment of storing.
void QJGpsControllerMerlin::recordDemAltitude(double altitude, double fixTime) {
    fDemAltitude = altitude;
    fDemAltitudeTime = fixTime;
    fDemAltitudeValid = true;
}

// Judges age against the current time rather than a fix's, and clears an expired value for later
// readers. On false the output is 0, so callers must check the result.
bool QJGpsControllerMerlin::getDemAltitude(double& altitude) {
    MutexLock lock(mutex());
    altitude = 0;
    if (!fDemAltitudeValid)
        return false;
    if (!(std::fabs(PVAbsoluteTimeGetCurrent() - fDemAltitudeTime) <= kDemMaxAge)) {
        fDemAltitudeValid = false;
        return false;
    }
    altitude = fDemAltitude;
    return true;
}

void QJGpsControllerMerlin::processExtendedDPOStatusResponse(const DpoStatusInfo_t& status) {
    MutexLock lock(mutex());
    const bool engaged = status.fDpoState != 0;
    const bool strongest =
        fSignalQualityMonitor && fSignalQualityMonitor->fQuality == QJSignalQuality::kStrongest;
    if (!engaged && status.fDisengageReasons == 0)
        GPS_LOG("#Warning Unknown DPO disengagement state");
    // The indicator is worked out with and without the signal override only so that the log can
    // show a change, for example a degrading reason lifted from 1 to 2.
    const int unforced = extendedDpoIndicator(engaged, status.fDisengageReasons, false);
    const int indicator = extendedDpoIndicator(engaged, status.fDisengageReasons, strongest);
    if (indicator != unforced)
        GPS_LOG_DEBUG("DPO: fSignalQualityIndicator,overriding,from,%d,to,%d", unforced, indicator);
    GPS_LOG_DEBUG("DPO: %s,0x%08llx,sigqual:, %d", engaged ? "ENGAGED" : "DISENGAGED",
                  static_cast<unsigned long long>(status.fDisengageReasons), indicator);
    // Outside these two states the report is only logged; the engaged flag and indicator keep
    // their earlier values.
    if (fLocationState != kRunning && fLocationState != kDebouncing) {
        GPS_LOG_DEBUG("Not notifying");
        return;
    }
    // This must precede the assignment of the new indicator below, or no change would ever be
    // seen. The time stays put while the indicator repeats, so it measures how long the quality
    // has held.
    if (indicator != fSignalQualityIndicator)
        fSignalQualityChangeTime = PVAbsoluteTimeGetCurrent();
    fDpoEngaged = engaged;
    // This stamp comes from the Mach clock, unlike the change time above, so the two cannot be
    // subtracted from each other.
    fDpoStatusTime = QJCommonGetMachAbsoluteTimeSeconds();
    fGoodSignal = indicator == 2;
    fSignalQualityIndicator = indicator;
    // Clients are notified on every accepted report, even when the indicator has not changed.
    if (hasClientsFor(QJLocationProvider_Type::kNotificationSignalQuality)) {
        NotificationData data;
        data.signalQuality = QJLocationProvider_Type::SignalQuality(indicator);
        notifyClientsWithData(QJLocationProvider_Type::kNotificationSignalQuality, data, false);
    }
}
