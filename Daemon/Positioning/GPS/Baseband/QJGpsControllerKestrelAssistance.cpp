// Time and position assistance for the engine: the platform's reference time, coarse reference positions
// from the location controller, and tightly-coupled positions with their reliabilities.
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceConversions.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceSerializer.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerKestrel.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerProtocol.h"
#include "Daemon/Positioning/Heron/QJPGnssAssistance.pb.h"
#include "Daemon/Shared/TimeManager/QJTimeManager_Type.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Time/PVTime.h"
#include "Platform/TimeService/PVTimeService.h"

#include <algorithm>
#include <cmath>

namespace {

// Inclusive upper limit: feedAssistanceTime accepts an uncertainty of exactly 40.0 s and rejects
// 40.1 s.
constexpr double kMaxReferenceTimeUncertainty = 40.0; // s
constexpr double kTimeDifferenceToRefeed = 5.0;       // s
// Applies to accessory and type 10 positions, which share one timestamp. Type 11 has its own
// interval member.
constexpr double kHighRateInterval = 10.0;            // s between accessory or pipelined positions
// Used in two ways by setAssistanceLocation: as a distance between positions and as a horizontal
// accuracy that separates very rough positions from usable ones.
constexpr double kFarAway = 10000.0;                  // m
constexpr double kOldAssistance = 60.0;               // s
constexpr int kPositionSource = 7, kAltitudeSource = 9, kAltitudeLinkage = 1, kAltitudeCoverage = 1;

} // namespace

// Takes the lock, then decides whether the engine needs a time. In fAssistanceStateTime, 1 means a
// time is still owed and 0 means the last one was handed over. feedAssistanceTime raises it to 1
// and sendInjectAbsoluteTimeRef clears it, so an attempt that fails in between is repeated on the
// next call here.
void QJGpsControllerKestrel::setAssistanceTime() {
    MutexLock lock(mutex());
    if (fLocationState == kStopped)
        return;
    if (fAssistanceStateTime == 1) {
        GPS_LOG_DEBUG("assistance time now available, sending to gps");
        feedAssistanceTime();
    } else if (fAssistanceStateTime == 0 && fLastInjectedReferenceTime < 0) {
        // A negative last reference means no time has been injected yet, so there is nothing to
        // compare with and the time is fed at once.
        feedAssistanceTime();
    } else if (fAssistanceStateTime == 0) {
        double reference = 0, uncertainty = 0, age = 0;
        if (!PVTimeServiceGetReferenceTime(&reference, &uncertainty, &age))
            return;
        // Carries the last injected reference forward by the system time elapsed since then. For
        // example, 1000 injected when the system clock read 990 gives an expected 1060 when it
        // reads 1050. A new reference of 1064 is left alone, while 1066 is more than 5 s off and
        // is sent.
        const double expected =
            fLastInjectedReferenceTime + (PVAbsoluteTimeGetCurrent() - fLastInjectedReferenceTimeAt);
        if (std::fabs(reference - expected) > kTimeDifferenceToRefeed) {
            GPS_LOG("#Warning new assistance time %.3f differ from prev %.3f (%.3f), sending to gps",
                    reference, expected, reference - expected);
            feedAssistanceTime();
        }
    }
}

// Takes no lock itself; setAssistanceTime calls it with the mutex held. Each early return leaves
// the state at 1, so the time stays owed.
void QJGpsControllerKestrel::feedAssistanceTime() {
    fAssistanceStateTime = 1;
    if (!fUseSysTime)
        return;
    double reference = 0, uncertainty = 0, age = 0;
    // Forced mode bypasses the time service and its uncertainty limit, using the system clock with
    // a fixed uncertainty of 1 s.
    if (fForceUseSystemTime) {
        reference = PVAbsoluteTimeGetCurrent();
        uncertainty = 1.0;
        GPS_LOG_DEBUG("GPSAIDTIME,Using system time,isForced,%d,feeding,refTime,%.3f,timeUnc,%.3lf", 1,
                      reference, uncertainty);
    } else {
        const bool answered = PVTimeServiceGetReferenceTime(&reference, &uncertainty, &age);
        // The comparisons are written as negated positives so that a NaN reference or uncertainty
        // is rejected too. An uncertainty of 0 also counts as unusable here.
        if (!answered || !(reference > 0) ||
            !(uncertainty > 0 && uncertainty <= kMaxReferenceTimeUncertainty)) {
            // With no usable time yet, ask to be notified about reference time. The flag keeps
            // repeated failures from registering again, and endReferenceTimeWait resets it.
            if (!fTimeNotificationRegistered && fTimeManagerClient) {
                fTimeManagerClient->registerForNotification(QJTimeManager_Type::kNotificationReferenceTime);
                fTimeNotificationRegistered = true;
            }
            if (answered)
                GPS_LOG_DEBUG("GPSAIDTIME,Not feeding assistance time to GPS,refTime,%.3lf,timeUnc,%.3lf",
                              reference, uncertainty);
            else
                GPS_LOG("#Warning GPSAIDTIME,QJTimeManager::getReferenceTime returned "
                        "false,refTime,%.3lf,timeUnc,"
                        "%.3lf",
                        reference, uncertainty);
            return;
        }
    }
    sendInjectAbsoluteTimeRef(reference, uncertainty);
    endReferenceTimeWait();
}

// Undoes the registration made in feedAssistanceTime. It does nothing when none is active, so it
// can be called after every feed.
void QJGpsControllerKestrel::endReferenceTimeWait() {
    if (fTimeNotificationRegistered && fTimeManagerClient) {
        fTimeManagerClient->unregisterForNotification(QJTimeManager_Type::kNotificationReferenceTime);
        fTimeNotificationRegistered = false;
    }
}

void QJGpsControllerKestrel::sendInjectAbsoluteTimeRef(double reference, double uncertainty) {
    // This check is looser than the one in feedAssistanceTime: an uncertainty of 0 passes.
    // Returning here leaves fAssistanceStateTime unchanged.
    if (uncertainty < 0 || !(reference > 0)) {
        GPS_LOG_DEBUG("GPSAIDTIME,Not feeding assistance time to GPS,refTime,%.3lf,timeUnc,%.3lf", reference,
                      uncertainty);
        return;
    }
    GPS_LOG_DEBUG("GPSAIDTIME,feeding,refTime,%.3lf,timeUnc,%.3lf", reference, uncertainty);
    fAssistanceStateTime = 0;
    // The reference is shifted from the platform's epoch to 1970 and both values go out in
    // milliseconds, so an uncertainty of 1.0 s is sent as 1000.
    if (fQmiPdsManager)
        fQmiPdsManager->sendInjectAbsoluteTimeRef(
            PVSaturateToInteger<uint64_t>((reference + kPVAbsoluteTimeIntervalSince1970) * 1000.0),
            PVSaturateToInteger<uint32_t>(uncertainty * 1000.0), 1, false);
    // These two form a pair: setAssistanceTime extrapolates from the reference using the system
    // time at which it was injected, so they must be updated together.
    fLastInjectedReferenceTime = reference;
    fLastInjectedReferenceTimeAt = PVAbsoluteTimeGetCurrent();
    fSessionMetrics.fTimeInjected = true;
}

// Routes an incoming position down two independent paths after rate limiting: the coarse one
// through feedAssistanceLocation, and the tightly-coupled one through feedAssistanceLocationEPI.
// One position can go down both. The mutex is held throughout, including during the feeds.
void QJGpsControllerKestrel::setAssistanceLocation(const QJDaemonLocation& location,
                                                   const QJDaemonLocationPrivate& priv) {
    MutexLock lock(mutex());
    const int type = location.type;
    if (type == kQJLocationTypeAccessory || type == 10) {
        const double now = PVAbsoluteTimeGetCurrent();
        // The absolute difference matters if the system clock is set back. With a last time of
        // 5000 and a clock now at 100, the signed difference would stay below 10 and block
        // positions until the clock caught up; the absolute value, 4900, lets this one through.
        if (std::fabs(now - fTimeOfLastHighRateAssistance) < kHighRateInterval) {
            GPS_LOG_DEBUG("Ignoring,locationType,%d,timeOfLastHighRateAssistance,%.3lf", type,
                          fTimeOfLastHighRateAssistance);
            return;
        }
        // The slot is used up on acceptance here, even if no later step ends up feeding the
        // position.
        fTimeOfLastHighRateAssistance = now;
    } else if (type == 11) {
        const double now = continuousNow();
        if (now - fMachTimeOfLastHighRateWifi2Assistance < fHighRateWifi2AssistanceInterval) {
            GPS_LOG_DEBUG("Ignoring,locationType,%d,machTimeOfLastHighRateWifi2Assistance,%.3lf", type,
                          fMachTimeOfLastHighRateWifi2Assistance);
            return;
        }
        fMachTimeOfLastHighRateWifi2Assistance = now;
    }
    // While the reference location is forced, an incoming position serves only as a trigger. Its
    // contents are dropped, and neither fReferenceLocation nor the coarse path is touched.
    if (fReferenceLocationForced) {
        if (fPositionInjectionEnable && fTightlyCoupledLocation.horizontalAccuracy > 0 &&
            fTightlyCoupledHorizontalReliability > 0) {
            // The stored position is restamped as current before each resend, because
            // feedAssistanceLocationEPI reads both its age and its timestamp.
            fTightlyCoupledAge = 0;
            fTightlyCoupledLocation.timestamp = PVAbsoluteTimeGetCurrent();
            GPS_LOG_DEBUG(
                "forcing tightly-coupled assistance,type,%d,%{private}.9lf,%{private}.9lf,%.1lf,hunc,%.1lf,"
                "vunc,%.1lf,reliability,%d",
                int(fTightlyCoupledLocation.type), double(fTightlyCoupledLocation.coordinate.latitude),
                double(fTightlyCoupledLocation.coordinate.longitude),
                double(fTightlyCoupledLocation.altitude), double(fTightlyCoupledLocation.horizontalAccuracy),
                double(fTightlyCoupledLocation.verticalAccuracy), fTightlyCoupledHorizontalReliability);
            feedAssistanceLocationEPI();
        }
        return;
    }
    // Kept even when the engine is stopped and nothing is fed below.
    fReferenceLocation = location;
    fReferenceLocationPrivate = priv;
    // A stopped engine takes coarse positions only in a cellular emergency whose settings allow them.
    if (fLocationState != kStopped ||
        (fInCellularEmergency && fEmergencySettings.enableCpiDuringEmergencyMode)) {
        // A position is still owed from an earlier attempt, so this one is fed without comparing
        // it to the last injected position.
        if (fAssistanceStateLocation == 1) {
            GPS_LOG_DEBUG("assistance location now available, sending to GPS");
            feedAssistanceLocation(location, priv);
        } else if (fAssistanceStateLocation == 0) {
            const double last = fLastInjectedLocation.horizontalAccuracy;
            // The distance test is skipped when nothing has been injected (negative accuracy) or
            // when a very rough position can be refined. After a 15000 m injection, an 800 m
            // position is fed at once. After an 800 m injection, a 500 m position 4 km away is not
            // fed, but one 12 km away is.
            if (last >= 0 && !(last > kFarAway && location.horizontalAccuracy < kFarAway)) {
                const double d =
                    QJDistanceCalc::distanceBetween(location.coordinate, fLastInjectedLocation.coordinate);
                if (d > kFarAway) {
                    GPS_LOG(
                        "#Warning new assistance location <%{private}+.8lf,%{private}+.8lf> differ from prev "
                        "<%{private}+.8lf,%{private}+.8lf> (%.3f), sending to GPS",
                        double(location.coordinate.latitude), double(location.coordinate.longitude),
                        double(fLastInjectedLocation.coordinate.latitude),
                        double(fLastInjectedLocation.coordinate.longitude), d);
                    feedAssistanceLocation(location, priv);
                }
            } else {
                feedAssistanceLocation(location, priv);
            }
        }
    }
    // This path does not depend on fLocationState or on the coarse decision above. The setter
    // stands last so that short-circuiting runs it only for eligible types with injection enabled,
    // and its result decides whether to feed.
    if (fPositionInjectionEnable &&
        (type == kQJLocationTypeWifi || type == kQJLocationTypeCell || type == 11) &&
        setTightlyCoupledAssistanceLocation(location, priv)) {
        if (type == 11 || type == kQJLocationTypeWifi)
            GPS_LOG_DEBUG(
                "CPI: feeding WiFi location assistance to GPS,type,%d,lat,%{private}.7lf,lon,%{private}.7lf,"
                "alt,%.1lf,hunc,%.1lf,vunc,%.1lf",
                type, double(location.coordinate.latitude), double(location.coordinate.longitude),
                double(location.altitude), double(location.horizontalAccuracy),
                double(location.verticalAccuracy));
        // Cell positions are fed here as well; only the log line above is limited to Wi-Fi and
        // type 11.
        feedAssistanceLocationEPI();
    }
}

namespace {
// The GNSS time of an assistance position (absolute time).
double positionTime(const QJDaemonLocation& location, const QJDaemonLocationPrivate& priv,
                    const QJDaemonLocation& lastFix, const QJDaemonLocationPrivate& lastFixPrivate) {
    // A GNSS time carried by the position itself takes precedence over any correction.
    if (priv.timestampGps > 0)
        return priv.timestampGps;
    double time = location.timestamp;
    // Borrows the offset between GNSS and system time from the last fix if the two timestamps lie
    // within 10 s. A position stamped 1004.0, with a fix stamped 1000.0 whose GNSS time was
    // 1000.3, yields 1004.3. Beyond 10 s the plain timestamp is used.
    if (lastFix.horizontalAccuracy > 0 && std::fabs(time - lastFix.timestamp) <= 10.0 &&
        lastFixPrivate.timestampGps > 0)
        time += lastFixPrivate.timestampGps - lastFix.timestamp;
    return time;
}
} // namespace

// The position is taken by value because its accuracies are adjusted below; the caller's copy and
// fReferenceLocation keep the original figures. The state stays at 1 if nothing is sent, so the
// next position is tried without a distance test.
void QJGpsControllerKestrel::feedAssistanceLocation(QJDaemonLocation location, QJDaemonLocationPrivate priv) {
    fAssistanceStateLocation = 1;
    if (!fUseCachedLocation)
        return;
    const double age = QJCommonGetLocationAge(location, &priv);
    // Replaced before the validity check, so that the check and the engine both see 3000 m rather
    // than a claim of perfect accuracy.
    if (location.horizontalAccuracy == 0) {
        location.horizontalAccuracy = 3000.0;
        GPS_LOG("#Warning Attempt to feed coarse assistance location with horizontal accuracy == 0, default "
                "horizontal accuracy %.1lf enforced",
                3000.0);
    }
    if (!isCoarsePositionAssistanceValid(location, age)) {
        GPS_LOG("#Warning no assistance location available");
        return;
    }
    // A position older than 60 s, or stamped in the future, gets minimum uncertainties. At an age
    // of 90 s, 65 m becomes 500 m while 1200 m is kept. A vertical accuracy that is not positive
    // is left as it is.
    if (age < 0 || age > kOldAssistance) {
        location.horizontalAccuracy = std::max(double(location.horizontalAccuracy), 500.0);
        if (location.verticalAccuracy > 0)
            location.verticalAccuracy = std::max(double(location.verticalAccuracy), 200.0);
    }
    bool valid = false;
    double ellipsoidal = 0, verticalUnc = 0;
    // Must follow the adjustment above, since the vertical uncertainty sent is derived from the
    // adjusted vertical accuracy.
    getEllipsoidalAltitudeAndVuncFromAltitude(location.coordinate.latitude, location.coordinate.longitude,
                                              location.altitude, location.verticalAccuracy, valid,
                                              ellipsoidal, verticalUnc);
    GPS_LOG_DEBUG(
        "feeding assistance location,%{private}+.8lf,%{private}+.8lf,%.1lf,hunc,%.1lf,vunc,%.1lf,age,%.3lf,"
        "posSrc,%d,altSrc,%d,altLinkage,%d,altUncCov,%d",
        double(location.coordinate.latitude), double(location.coordinate.longitude), ellipsoidal,
        double(location.horizontalAccuracy), verticalUnc, age, kPositionSource, kAltitudeSource,
        kAltitudeLinkage, kAltitudeCoverage);
    const double time = positionTime(location, priv, fLastLocation, fLastLocationPrivate);
    // The two zeros stand where feedAssistanceLocationEPI passes its horizontal and vertical
    // reliabilities; the coarse path supplies none.
    if (fQmiPdsManager)
        fQmiPdsManager->sendInjectPositionData(
            PVSaturateToInteger<uint64_t>((time + kPVAbsoluteTimeIntervalSince1970) * 1000.0),
            location.coordinate.latitude, location.coordinate.longitude, ellipsoidal, location.altitude,
            location.horizontalAccuracy, verticalUnc, 0, 0, kPositionSource, kAltitudeSource,
            kAltitudeLinkage, kAltitudeCoverage);
    fAssistanceStateLocation = 0;
    // Stores the adjusted copy, so setAssistanceLocation later compares against the accuracy
    // actually sent.
    fLastInjectedLocation = location;
    ++fSessionMetrics.fReferencePositionCount;
}

// Sends the stored tightly-coupled position, so fTightlyCoupledLocation and its reliabilities must
// be set first. It leaves fAssistanceStateLocation and fLastInjectedLocation alone and so does not
// affect when coarse positions are fed.
void QJGpsControllerKestrel::feedAssistanceLocationEPI() {
    if (!fPositionInjectionEnable)
        return;
    // Being airborne suppresses this assistance, except during a cellular emergency.
    if (fIsAirborne && !fInCellularEmergency) {
        GPS_LOG_DEBUG("EPI:CPI,fIsAirborne,%d", fIsAirborne);
        return;
    }
    if (!isTightlyCoupledAssistanceValid()) {
        GPS_LOG("#Warning EPI:CPI: invalid assistance location");
        return;
    }
    // A reference, not a copy: unlike the coarse path, no default or minimum accuracy is applied,
    // and the stored values go out unchanged.
    const QJDaemonLocation& location = fTightlyCoupledLocation;
    bool valid = false;
    double ellipsoidal = 0, verticalUnc = 0;
    getEllipsoidalAltitudeAndVuncFromAltitude(location.coordinate.latitude, location.coordinate.longitude,
                                              location.altitude, location.verticalAccuracy, valid,
                                              ellipsoidal, verticalUnc);
    // Only 1 to 4 pass through; everything else becomes 0. Without the range check, -1 would turn
    // into 255 in the cast.
    auto reliability = [](int r) { return uint8_t(r >= 1 && r <= 4 ? r : 0); };
    const uint8_t hr = reliability(fTightlyCoupledHorizontalReliability);
    const uint8_t vr = reliability(fTightlyCoupledVerticalReliability);
    GPS_LOG_DEBUG(
        "EPI:CPI:feeding assistance location,%{private}.8lf,%{private}.8lf,altWGS84,%.1lf,hunc,%.1lf,vunc,"
        "%.1f,hr,%hhd,vr,%hhd,age,%.3lf,posSrc,%d,altSrc,%d,altLinkage,%d,altUncCov,%d",
        double(location.coordinate.latitude), double(location.coordinate.longitude), ellipsoidal,
        double(location.horizontalAccuracy), verticalUnc, hr, vr, fTightlyCoupledAge, kPositionSource,
        kAltitudeSource, kAltitudeLinkage, kAltitudeCoverage);
    fEpiInjected = true;
    const double time =
        positionTime(location, fTightlyCoupledLocationPrivate, fLastLocation, fLastLocationPrivate);
    if (fQmiPdsManager)
        fQmiPdsManager->sendInjectPositionData(
            PVSaturateToInteger<uint64_t>((time + kPVAbsoluteTimeIntervalSince1970) * 1000.0),
            location.coordinate.latitude, location.coordinate.longitude, ellipsoidal, location.altitude,
            location.horizontalAccuracy, verticalUnc, hr, vr, kPositionSource, kAltitudeSource,
            kAltitudeLinkage, kAltitudeCoverage);
    // The record is built only while logging is enabled. It carries the horizontal reliability and
    // the altitude conversion's validity flag, but not the vertical reliability.
    if (auto& log = QJGnssAssistanceSerializer::instance(); log.isEnabled()) {
        QJP::LogEntry::PublicData::PositionAssistance record;
        QJGnssAssistanceConvertEpiLocationToProtobuf(location, hr, valid, ellipsoidal, verticalUnc, &record);
        log.logPositionAssistance(record);
    }
    ++fSessionMetrics.fTightCouplingPositionCount;
}
