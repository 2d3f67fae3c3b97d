// The assistance locations of the baseband GPS controller: which locations of other sources are fed back
// to the engine as coarse positions and with what confidence, the tightly-coupled assistance location and
// its grading, and the ellipsoidal altitude of an assistance location.
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/GPS/Baseband/QJGeoidModel.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsController.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cmath>

namespace {

// Sorts locations from other sources into assistance for the GPS engine. The notification handler
// works under the controller's mutex: it widens stale locations, keeps the latest Cell and LAC
// ones for cross checks, and hands on a location only if it is new, wanted and survives the
// confidence check. The tightly-coupled path first copies its location into the controller, then
// validates, widens and grades that copy, so its checks read members rather than arguments. The
// coarse validity check works on its arguments alone, while the altitude conversion also depends
// on the time of the last altitude assistance.
constexpr double kStaleAge = 60;              // s: an older location is widened
constexpr double kStaleHorizontalFloor = 500; // m
constexpr double kStaleVerticalFloor = 200;   // m
constexpr double kOwnFixAge = 6;              // s: a GPS-type location this young is the engine's own
constexpr double kOwnFixStale = 10;           // s: the own fix is too old to hold assistance back
constexpr double kMinimumAltitude = -450, kMaximumAltitude = 8850;
constexpr double kMaximumVerticalUncertainty = 3000;
// Largest distances from the last Cell and LAC locations at which an emergency Wi-Fi location
// still counts as confirmed. The cell limit itself already fails, the LAC limit itself still
// passes.
constexpr double kEmergencyCellThreshold = 40000, kEmergencyLacThreshold = 150000;

// An altitude without a positive vertical accuracy counts as absent, so it is not bad whatever its
// number.
bool isBadAltitude(const QJDaemonLocation& location) {
    return location.verticalAccuracy > 0 &&
           (location.altitude < kMinimumAltitude || location.altitude > kMaximumAltitude);
}

} // namespace

// Runs the gates in a fixed order: usable accuracy, stale widening, handling by type, newness and
// need, then the cell cross check. Whatever passes them all goes to setAssistanceLocation and
// becomes the reference for the next newness test.
void QJGpsController::onLocationNotificationHelper(int, Notification n, const NotificationData& data) {
    if (n != QJLocationProvider_Type::kNotificationLocationUnfiltered)
        return;
    MutexLock lock(mutex());
    // Copies, because the accuracies and the confidence are changed below while the notification
    // data is const.
    QJDaemonLocation location = data.location;
    QJDaemonLocationPrivate priv = data.locationPrivate;
    // The negated comparison also turns away a NaN accuracy, which a plain <= 0 test would let
    // through.
    if (!(location.horizontalAccuracy > 0))
        return;
    if (!fDistanceCalc)
        fDistanceCalc = std::make_unique<QJDistanceCalc>();
    const double age = QJCommonGetLocationAge(location, &priv);
    // A negative age, a time stamp ahead of now, is treated like a stale one. At age 90 a location
    // of 100 m and 50 m becomes 500 m and 200 m; one of 800 m keeps its 800. A vertical accuracy
    // that is not positive stays as it is, so that widening does not make a missing altitude look
    // valid.
    if (age > kStaleAge || age < 0) {
        location.horizontalAccuracy = std::max(double(location.horizontalAccuracy), kStaleHorizontalFloor);
        if (location.verticalAccuracy > 0 && location.verticalAccuracy < kStaleVerticalFloor)
            location.verticalAccuracy = kStaleVerticalFloor;
    }
    switch (location.type) {
    case kQJLocationTypeGPS:
    case kQJLocationTypeGPSCoarse:
        // Once the controller holds a fix, a young GPS location would only return the engine's own
        // answer to it. Before that, or when the location is older than 6 s, it can still serve as
        // a start position.
        if (age >= 0 && age <= kOwnFixAge && fLastLocation.horizontalAccuracy >= 0)
            return;
        GPS_LOG_DEBUG(
            "feeding a GPS location back to GPS as assistance,%{private}.7lf,%{private}.7lf,%.1lf,hunc,%.1lf,"
            "vunc,%.1lf,age,%.1lf",
            double(location.coordinate.latitude), double(location.coordinate.longitude),
            double(location.altitude), double(location.horizontalAccuracy), double(location.verticalAccuracy),
            age);
        break;
    case kQJLocationTypeCell:
        // Stored ahead of the gates below, so a cell location that is not fed can still confirm a
        // later Wi-Fi one. The accuracy kept is the widened one, which the cross check then uses
        // as its threshold.
        fLastCellLocation = location;
        GPS_LOG_DEBUG("Storing Cell location\n");
        break;
    case kQJLocationTypeLAC:
        fLastLacLocation = location;
        GPS_LOG_DEBUG("Storing LAC location\n");
        break;
    case kQJLocationTypeWifiLegacy:
        GPS_LOG_FAULT("Unhandled case,locationType,%{public}d", int(location.type));
        break;
    default:
        // Only logs: a type outside the range still goes on to the gates below.
        if (location.type > kQJLocationTypeWifi2 || location.type < 0)
            GPS_LOG_FAULT("Unhandled case,locationType,%{public}d", int(location.type));
        break;
    }
    auto notFeeding = [&] {
        GPS_LOG_DEBUG(
            "not feeding location,type,%d,lat,%{private}.7lf,lon,%{private}.7lf,alt,%.1lf,confidence,%d",
            int(location.type), double(location.coordinate.latitude), double(location.coordinate.longitude),
            double(location.altitude), int(location.confidence));
    };
    // Assistance is wanted when there is no fix, when the fix is at least 10 s old, or when the
    // location is good enough to matter beside a fresh fix. With a fix 3 s old, confidence 72 at
    // 50 m is wanted, while the same confidence at 150 m is not.
    const bool wanted = !(fLastLocation.horizontalAccuracy > 0) ||
                        QJCommonGetLocationAge(fLastLocation, &fLastLocationPrivate) >= kOwnFixStale ||
                        (location.confidence >= 69 && location.horizontalAccuracy <= 100);
    if (!isNewAssistanceLocation(location) || !wanted) {
        notFeeding();
        return;
    }
    // Comes after the gates, so the wanted test above has judged the confidence as reported, not
    // the reduced one.
    const int confidence = getVerifiedConfidenceViaCell(location);
    if (confidence == -1) {
        GPS_LOG_DEBUG("Rejecting CPI assistance. Cell cross check produced invalid confidence.");
        notFeeding();
        return;
    }
    location.confidence = confidence;
    GPS_LOG_DEBUG(
        "CPI: location assistance,type,%d,lat,%{private}.7lf,lon,%{private}.7lf,alt,%.1lf,confidence,%d",
        int(location.type), double(location.coordinate.latitude), double(location.coordinate.longitude),
        double(location.altitude), int(location.confidence));
    setAssistanceLocation(location, priv);
    // Remembers the location with its verified confidence, and only when it was handed over; a
    // rejected one leaves the reference for isNewAssistanceLocation unchanged.
    fLastAssistanceLocation = location;
}

// Compares with the last location handed over, so that the same position is not fed again on each
// notification. One sufficient difference is enough, and the cheap tests come before the distance
// calculation.
bool QJGpsController::isNewAssistanceLocation(const QJDaemonLocation& location) {
    const QJDaemonLocation& last = fLastAssistanceLocation;
    if (!(last.horizontalAccuracy > 0))
        return true;
    // A time stamp that went backwards counts as new; otherwise 6 s must pass before time alone
    // makes a location new.
    if (location.timestamp < last.timestamp || location.timestamp - last.timestamp >= kOwnFixAge)
        return true;
    // The altitude matters only if the new location has a valid one: it is news if the last had a
    // negative vertical accuracy, or if the altitude moved by more than 1 m.
    if (location.verticalAccuracy > 0 &&
        (last.verticalAccuracy < 0 ||
         (last.verticalAccuracy > 0 && std::fabs(double(location.altitude) - double(last.altitude)) > 1)))
        return true;
    if (!fDistanceCalc)
        fDistanceCalc = std::make_unique<QJDistanceCalc>();
    if (fDistanceCalc->calculateDistance(location, last) > 1)
        return true;
    return location.confidence > last.confidence;
}

// Returns the confidence to use, or -1 to have the caller drop the location. Outside an emergency
// it can lower a confidence but does not reject by itself.
int QJGpsController::getVerifiedConfidenceViaCell(const QJDaemonLocation& location) {
    const int confidence = location.confidence;
    // In an emergency only valid Wi-Fi locations are considered, and they go through the stricter
    // emergency grading.
    if (fInCellularEmergency) {
        if (location.type == kQJLocationTypeWifi && location.isValid())
            return getVerifiedConfidenceForEmergency(location);
        GPS_LOG("location type,%{public}d,invalid assistance during emergency,conf,%{public}d,reduced "
                "conf,%{public}d\n",
                int(location.type), confidence, -1);
        return -1;
    }
    // Only a Wi-Fi location claiming 70 or more has to be confirmed by the cell location; others
    // keep what they claim.
    if (location.type != kQJLocationTypeWifi || confidence < 70 || !(location.horizontalAccuracy > 0))
        return confidence;
    double distance = -1, threshold = -1;
    if (fLastCellLocation.isValid()) {
        if (!fDistanceCalc)
            fDistanceCalc = std::make_unique<QJDistanceCalc>();
        // The cell's own accuracy radius is the limit. With a cell accuracy of 1200 m, a Wi-Fi
        // location of confidence 80 keeps it at 900 m away and drops to 69 at 1500 m. Without a
        // valid cell location it drops to 69 as well.
        distance = fDistanceCalc->calculateDistance(location, fLastCellLocation);
        threshold = fLastCellLocation.horizontalAccuracy;
        if (distance >= 0 && distance <= threshold)
            return confidence;
    } else {
        GPS_LOG_DEBUG("No previous cell location stored.\n");
    }
    GPS_LOG_DEBUG("distFromWifiToCellOrLAC,%{public}.3lf,crossCheckThreshold,%{public}.3lf,confPrior,%{"
                  "public}d,reduced,"
                  "conf,%{public}d\n",
                  distance, threshold, confidence, 69);
    return 69;
}

// Grades in steps: 64 or less is refused, a cell match keeps the confidence, and a LAC match can
// still keep it for values above 78. Failed checks past the first step lower the value to 65 or 69
// instead of refusing the location.
int QJGpsController::getVerifiedConfidenceForEmergency(const QJDaemonLocation& location) {
    const int confidence = location.confidence;
    if (!location.isValid()) {
        GPS_LOG_ERROR("Invalid location assistance\n");
        return -1;
    }
    if (confidence <= 64) {
        GPS_LOG("conf doesn't meet E911 requirement,confPrior,%{public}d,reduced conf,%{public}d\n",
                confidence, -1);
        return -1;
    }
    if (!fDistanceCalc)
        fDistanceCalc = std::make_unique<QJDistanceCalc>();
    const bool cellValid = fLastCellLocation.isValid(), lacValid = fLastLacLocation.isValid();
    // The -1 for a missing reference fails the checks below by itself, so no separate validity
    // test is needed there.
    const double toCell = cellValid ? fDistanceCalc->calculateDistance(location, fLastCellLocation) : -1;
    const double toLac = lacValid ? fDistanceCalc->calculateDistance(location, fLastLacLocation) : -1;
    GPS_LOG("CellLocationValid,%{public}d,LacLocationValid,%{public}d,distFromWifiToCell,%{public}.1lf,"
            "distFromWifiToLAC,%{public}.1lf\n",
            cellValid, lacValid, toCell, toLac);
    // With nothing to compare against, 65 is refused and anything from 66 up is cut to 65.
    if (!cellValid && !lacValid) {
        const int reduced = confidence < 66 ? -1 : 65;
        GPS_LOG("confPrior,%{public}d,reduced conf,%{public}d\n", confidence, reduced);
        return reduced;
    }
    if (toCell > 0 && toCell < kEmergencyCellThreshold) {
        GPS_LOG("cell cross check passed,conf,%{public}d\n", confidence);
        return confidence;
    }
    GPS_LOG("cell cross check failed,threshold,%{public}.1lf\n", kEmergencyCellThreshold);
    // LAC is the coarser reference, so only a confidence above 78 may fall back on it: 75 ends at
    // 65 here, while 85 goes on and ends at 85 or 69.
    if (confidence <= 78) {
        GPS_LOG("not qualified for LAC cross check,confPrior,%{public}d,reduced conf,%{public}d\n",
                confidence, 65);
        return 65;
    }
    if (toLac < 0 || toLac > kEmergencyLacThreshold) {
        GPS_LOG(
            "LAC cross check failed,threshold,%{public}.1lf,confPrior,%{public}d,reduced conf,%{public}d\n",
            kEmergencyLacThreshold, confidence, 69);
        return 69;
    }
    GPS_LOG("LAC cross check passed,conf,%{public}d\n", confidence);
    return confidence;
}

// Stores the location and its age first, since the validity check reads them from the members.
// False means the stored location has been cleared; the caller's own location is not changed in
// either case.
bool QJGpsController::setTightlyCoupledAssistanceLocation(const QJDaemonLocation& location,
                                                          const QJDaemonLocationPrivate& priv) {
    fTightlyCoupledLocation = location;
    fTightlyCoupledLocationPrivate = priv;
    fTightlyCoupledAge = QJCommonGetLocationAge(fTightlyCoupledLocation, &fTightlyCoupledLocationPrivate);
    if (!isTightlyCoupledAssistanceValid())
        return false;
    QJDaemonLocation& l = fTightlyCoupledLocation;
    fTightlyCoupledVerticalReliability = 0;
    // Cell locations get floors of 3000 m and 1000 m, however precise they claim to be. This
    // happens before grading, so the 65 m floor below has no effect on them.
    if (l.type == kQJLocationTypeCell) {
        if (l.horizontalAccuracy >= 0 && l.horizontalAccuracy < 3000)
            l.horizontalAccuracy = 3000;
        if (l.verticalAccuracy > 0 && l.verticalAccuracy < 1000)
            l.verticalAccuracy = 1000;
    }
    const int confidence = l.confidence;
    // Confidence 80 gives reliability 4, 72 gives 3 and 60 gives 2. Only the lowest grade also has
    // its accuracy held to at least 65 m.
    if (confidence > 68) {
        fTightlyCoupledHorizontalReliability = confidence > 78 ? 4 : 3;
    } else {
        fTightlyCoupledHorizontalReliability = 2;
        if (l.horizontalAccuracy < 65)
            l.horizontalAccuracy = 65;
    }
    if (l.verticalAccuracy > 0)
        fTightlyCoupledVerticalReliability = confidence > 78 ? 4 : confidence > 68 ? 3 : 2;
    return true;
}

// Runs through all checks instead of stopping at the first failure, so that each reason is logged.
// The age must already be set in fTightlyCoupledAge.
bool QJGpsController::isTightlyCoupledAssistanceValid() {
    const QJDaemonLocation& l = fTightlyCoupledLocation;
    bool valid = true;
    if (l.type != kQJLocationTypeWifi && l.type != kQJLocationTypeCell && l.type != kQJLocationTypeWifi2) {
        GPS_LOG_DEBUG("#Warning TIGHT-COUPLING: invalid assistance location, type %d not supported",
                      int(l.type));
        valid = false;
    }
    if (!(l.horizontalAccuracy > 0)) {
        GPS_LOG_DEBUG("#Warning TIGHT-COUPLING: invalid assistance location, horizontal accuracy %.1lf < 0",
                      double(l.horizontalAccuracy));
        valid = false;
    }
    if (l.horizontalAccuracy > 10000) {
        GPS_LOG_DEBUG(
            "#Warning TIGHT-COUPLING: invalid assistance location, horizontal accuracy %.1lf > %.1lf",
            double(l.horizontalAccuracy), 10000.0);
        valid = false;
    }
    // A NaN age is no age either.
    if (!(fTightlyCoupledAge >= 0)) {
        GPS_LOG_DEBUG("#Warning TIGHT-COUPLING: invalid assistance location, age %.1lf < 0",
                      fTightlyCoupledAge);
        valid = false;
    }
    if (fTightlyCoupledAge > 10) {
        GPS_LOG_DEBUG("#Warning TIGHT-COUPLING: invalid assistance location, age %.1lf > max %.1lf",
                      fTightlyCoupledAge, 10.0);
        valid = false;
    }
    if (!(l.coordinate.latitude >= -90 && l.coordinate.latitude <= 90)) {
        GPS_LOG_DEBUG("#Warning TIGHT-COUPLING: invalid assistance location,latitude,%{private}.8f",
                      double(l.coordinate.latitude));
        valid = false;
    }
    if (isBadAltitude(l)) {
        GPS_LOG_DEBUG("#Warning TIGHT-COUPLING: invalid assistance location,altitude,%.8f",
                      double(l.altitude));
        valid = false;
    }
    // Clears the refused location so that no later reader takes it for usable assistance.
    if (!valid) {
        fTightlyCoupledLocation = QJDaemonLocation{};
        fTightlyCoupledLocationPrivate = QJDaemonLocationPrivate{};
    }
    return valid;
}

// Looser than the tightly-coupled check: any type is accepted, accuracy may reach 200000 m, and
// the age has no upper limit. It changes no state.
bool QJGpsController::isCoarsePositionAssistanceValid(const QJDaemonLocation& location, double age) {
    bool valid = true;
    if (!(location.horizontalAccuracy > 0)) {
        GPS_LOG_DEBUG("#Warning invalid assistance location, horizontal accuracy %.1lf < 0",
                      double(location.horizontalAccuracy));
        valid = false;
    }
    if (location.horizontalAccuracy > 200000) {
        GPS_LOG_DEBUG("#Warning invalid assistance location, horizontal accuracy %.1lf > %.1lf",
                      double(location.horizontalAccuracy), 200000.0);
        valid = false;
    }
    if (!(age >= 0)) {
        GPS_LOG_DEBUG("#Warning invalid assistance location, age < 0");
        valid = false;
    }
    if (!(location.coordinate.latitude >= -90 && location.coordinate.latitude <= 90)) {
        GPS_LOG_DEBUG("#Warning invalid assistance location,latitude,%{private}.8f",
                      double(location.coordinate.latitude));
        valid = false;
    }
    if (isBadAltitude(location)) {
        GPS_LOG_DEBUG("#Warning invalid assistance location,altitude,%.8f", double(location.altitude));
        valid = false;
    }
    return valid;
}

// Turns an altitude above the geoid into one above the ellipsoid. The outputs are set on every
// path; an unusable altitude yields 0 with the maximum uncertainty, so callers must look at valid.
void QJGpsController::getEllipsoidalAltitudeAndVuncFromAltitude(double latitude, double longitude,
                                                                double altitude, double verticalUncertainty,
                                                                bool& valid, double& ellipsoidalAltitude,
                                                                double& ellipsoidalVerticalUncertainty) {
    if (verticalUncertainty > 0 && (altitude < kMinimumAltitude || altitude > kMaximumAltitude))
        GPS_LOG_DEBUG("#Warning bad altitude,%.8f", altitude);
    // The isfinite test is there for NaN, which passes both range comparisons.
    if (!(verticalUncertainty > 0) || altitude < kMinimumAltitude || altitude > kMaximumAltitude ||
        !std::isfinite(altitude)) {
        valid = false;
        ellipsoidalAltitude = 0;
        ellipsoidalVerticalUncertainty = kMaximumVerticalUncertainty;
        return;
    }
    valid = true;
    ellipsoidalVerticalUncertainty = std::min(verticalUncertainty, kMaximumVerticalUncertainty);
    float undulation = 0;
    // The undulation is the geoid's height above the ellipsoid, so it is added: 100 m with an
    // undulation of -30 m gives 70 m. Without a model value the altitude stays unchanged and the
    // uncertainty grows by 30 m.
    if (QJGeoidModel::getUndulationFromDefenseMappingAgency10by10Geoid(latitude, longitude, undulation)) {
        ellipsoidalAltitude = altitude + undulation;
    } else {
        ellipsoidalAltitude = altitude;
        ellipsoidalVerticalUncertainty += 30;
    }
    const double sinceAltitudeAssistance = PVAbsoluteTimeGetCurrent() - fLastAltitudeAssistanceTime;
    // The floor is 15 m within 30 s of the last altitude assistance and 5 m otherwise, so an input
    // of 8 m becomes 15 m in the first case and stays 8 m in the second. A time of 0 or less means
    // there was none yet.
    const double floor =
        fLastAltitudeAssistanceTime > 0 && std::fabs(sinceAltitudeAssistance) < 30 ? 15.0 : 5.0;
    if (ellipsoidalVerticalUncertainty > 0 && ellipsoidalVerticalUncertainty < floor) {
        GPS_LOG_DEBUG(
            "ApplyingVuncLowerBound,lat,%{private}.8lf,lon,%{private}.8lf,altWGS84,%.3lf,priorVunc,%.3lf,"
            "vuncLowerBound,%.3lf",
            latitude, longitude, ellipsoidalAltitude, ellipsoidalVerticalUncertainty, floor);
        ellipsoidalVerticalUncertainty = floor;
    }
}
