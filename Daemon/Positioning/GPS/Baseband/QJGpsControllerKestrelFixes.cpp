// The engine's position reports and their companion notifications: which reports become published GPS
// fixes, how the location and its private part are filled, and the satellite reports behind them.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerKestrel.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Daemon/Positioning/GPS/Baseband/QJSignalQuality.h"
#include "Daemon/Positioning/GPS/Metrics/QJGnssMTX.h"
#include "Daemon/Shared/TimeManager/QJTimeManagerProtocol.h"
#include "Daemon/Shared/Utilities/QJGpsSpeedFilter.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJTimer.h"

#include <algorithm>
#include <cmath>
#include <string>

using namespace QJQmiClientManager_Type;

namespace {

constexpr uint64_t kGpsEpochUtcMs = 315964800000ULL; // 1980-01-06 in UTC milliseconds
constexpr double kMaxHorizontalAccuracy = 400.0;
constexpr double kFirstFixLimit = 200.0;
constexpr double kTypeGpsLimit = 149.0;
constexpr double kHoldDistance = 5.0;
constexpr double kHoldInterval = 2.0;
constexpr double kStaticCourseTime = 30.0;
// At 95 percent confidence a two-dimensional normal error lies within about 2.45 sigma, so this
// factor brings the engine's 95 percent ellipse down to one sigma.
constexpr double kOneSigmaOf95 = 0.4081632653061224; // 1 / 2.45

// Indexed by validity bit number, so the order is fixed: bits 4 and 5 are LAT and LON, bit 18 is
// HCONF. The table needs an entry for every bit below FixInfo_t::kValidityCount, because the
// logging loop indexes it without a bounds check.
const char* const kValidityNames[] = {"CAL",    "UTC",    "SECS", "TUNC", "LAT",      "LON",
                                      "ALTE",   "ALTS",   "HSPD", "VSPD", "HDING",    "HUNC",
                                      "H_SMAJ", "H_SMIN", "H_AZ", "VUNC", "HVEL_UNC", "VVEL_UNC",
                                      "HCONF",  "PDOP",   "HDOP", "VDOP", "MODE"};

// The companion reports are stamped with this clock and their windows are measured against it. Its
// values must not be mixed with those of PVAbsoluteTimeGetCurrent, which stamp the location.
double machNow() {
    return double(PVMachAbsoluteTime()) * 1e-9;
}

// The per-epoch satellites as the session metrics count them, by system.
QJGnssMTX::Satellites sessionSatellites(const SatelliteReport& report) {
    QJGnssMTX::Satellites satellites;
    // The pointers refer into the caller's report, so nothing is copied until the satellites are
    // converted, and the report has to outlive this table.
    const std::pair<GNSS::SatSystem::sys, const std::vector<QJClientSatelliteInfo>*> systems[] = {
        {GNSS::SatSystem::kGps, &report.gps},
        {GNSS::SatSystem::kGlonass, &report.glonass},
        {GNSS::SatSystem::kQzss, &report.qzss},
        {GNSS::SatSystem::kGalileo, &report.galileo}};
    for (const auto& [system, list] : systems) {
        if (list->empty())
            continue;
        // operator[] creates the entry, which is why empty lists are skipped first: a system
        // without satellites gets no key at all.
        auto& target = satellites[system];
        for (const QJClientSatelliteInfo& sv : *list) {
            GNSS::SatelliteInfoIndividual info;
            info.svNumber = sv.satId;
            info.cn0 = float(sv.cno);
            info.elevation = float(sv.elevation);
            info.azimuth = float(sv.azimuth);
            info.usedInFix = sv.isUsedInFix;
            target.push_back(info);
        }
    }
    return satellites;
}

// GPS week and millisecond of week of a UTC time (ms since 1970), with the current leap seconds.
void utcMsToGps(uint64_t utcMs, uint32_t& week, uint32_t& towMs) {
    // The input must be later than the GPS epoch, since the subtraction is unsigned; the caller
    // tests this first. Leap seconds are added because GPS time does not pause for them. With 18
    // leap seconds, a UTC time one week and 5 s after the epoch gives 604823000 ms, hence week 1
    // and 23000 ms of week.
    const int64_t gpsMs = int64_t(utcMs - kGpsEpochUtcMs) + int64_t(QJCommonGetGpsUtcLeapSeconds()) * 1000;
    week = uint32_t(gpsMs / QJGpsLocation::kMsPerWeek);
    towMs = uint32_t(gpsMs % QJGpsLocation::kMsPerWeek);
}

// A stamp that lies in the future gives a negative age and is refused, as is an age exactly equal
// to the window.
bool within(double since, double window) {
    return since >= 0 && since < window;
}

} // namespace

double QJGpsControllerKestrel::continuousNow() {
    return double(PVMachContinuousTime()) * 1e-9;
}

void QJGpsControllerKestrel::notifySignalQuality(int quality) {
    NotificationData data;
    data.signalQuality = QJLocationProvider_Type::SignalQuality(quality);
    notifyClientsWithData(QJLocationProvider_Type::kNotificationSignalQuality, data, false);
}

void QJGpsControllerKestrel::logZephyrFixStatusFlags(const QJQmiFixResult& fix) {
    std::string text;
    for (uint32_t bit = 0; bit < FixInfo_t::kValidityCount; ++bit)
        if ((fix.fValidityMask >> bit) & 1u)
            text += std::string(" ") + kValidityNames[bit];
    GPS_LOG_DEBUG("GPS_LOC: Status (%d) Validity 0x%08x (%s)", fix.fSessionStatus, fix.fValidityMask,
                  text.c_str());
    // Latitude, longitude and altitude carry the private marker in the format, while speeds and
    // uncertainties do not. Keep the marker on any position value added here.
    GPS_LOG_DEBUG("GPS_LOC: stat (%d) lat %{private}.8f lon %{private}.8f spd %.8f %.8f Acc %.8f %.8f Alt "
                  "%{private}.8f",
                  fix.fSessionStatus, fix.fLatitude, fix.fLongitude, double(fix.fHorizontalSpeed),
                  double(fix.fVerticalSpeed), double(fix.fHorizontalUncertainty),
                  double(fix.fVerticalUncertainty), double(fix.fAltitudeSeaLevel));
}

// The references are left untouched, so a caller keeps the arrival clocks it passed in.
void QJGpsControllerKestrel::locationProcessingLocationTimestamp(double&, double, double&, double&) {}

// Runs once per engine epoch and does all its state work under the mutex. Reports without a
// position, with a time before the build, or with poor accuracy leave early. A surviving fix is
// filled in by the locationProcessing helpers, merged with the DPO, sensor, reliability and time
// source reports that arrived before it, held in place if the device is still, and then sent to
// clients. The last and previous locations are replaced late, because the steps before that
// compare the new fix with the old one.
void QJGpsControllerKestrel::processLocationResponse(const FixInfo_t& fix) {
    PVTraceActivity activity("QJ: QJGpsControllerKestrel::processLocationResponse");
    GPS_LOG_DEBUG("{\"msg%{public}.0s\":\"QJGpsControllerKestrel::processLocationResponse\", "
                  "\"event\":%{public, location:escape_only}s}",
                  "", "activity");
    // The clocks are read before the mutex is taken, so time spent waiting for the lock does not
    // count as part of the arrival time.
    const double nowAbs = PVAbsoluteTimeGetCurrent();
    const double nowMach = machNow();
    const double nowCont = continuousNow();
    ++fEpochCount;
    if (fix.fSessionStatus == 0)
        logZephyrFixStatusFlags(fix);
    MutexLock lock(mutex());
    // From here on there is no current fix unless this epoch reaches the end of the method; each
    // early return leaves it empty.
    fCurrentGpsLocation.reset();
    // Minus one stands for "no earlier fix": a negative horizontal accuracy marks fLastLocation as
    // unset.
    const double previousStamp = fLastLocation.horizontalAccuracy >= 0 ? double(fLastLocation.timestamp) : -1;
    // Coordinates that are not numbers on the globe are no position, whatever the validity bits say.
    if (fix.fSessionStatus == 0)
        processControlPlaneResponse(fix);
    // Mask 0x30 is the LAT and LON bits, and both must be set. The range tests also reject finite
    // nonsense such as a latitude of 91.
    const bool hasPosition = fix.fSessionStatus == 0 && (fix.fValidityMask & 0x30) == 0x30 &&
                             std::isfinite(fix.fLatitude) && std::isfinite(fix.fLongitude) &&
                             std::fabs(fix.fLatitude) <= 90 && std::fabs(fix.fLongitude) <= 180;

    // With the controller not running, a fix never enters the normal path. During a cellular
    // emergency it may still go to the emergency path, either with a full position or, for session
    // status 1 and only when fNilrCoexAllowed is set, when all bits of 0x4F8F7 are present: date,
    // time, coordinates, both altitudes, the uncertainties with the ellipse, and the confidence.
    if (fLocationState != kRunning && fLocationState != kDebouncing) {
        if (!fSimulatorTestMode && fInCellularEmergency &&
            (hasPosition ||
             (fix.fSessionStatus == 1 && fNilrCoexAllowed && (fix.fValidityMask & 0x4F8F7) == 0x4F8F7)))
            processEmergencyLocationResponse(fix, nowAbs, nowMach, nowCont);
        GPS_LOG_DEBUG("Controller state not running, ignoring location response");
        return;
    }

    // Shared ending for epochs with no position, for fixes dropped on accuracy and for published
    // ones, so motion registration and the 300 s activity refresh do not depend on having good
    // fixes.
    auto tail = [&] {
        registerMotionNotifications();
        if (nowAbs - fLastMotionActivityUpdateTime > 300.0)
            updateMotionActivity();
    };
    if (!hasPosition) {
        GPS_LOG("@QjxGps, Fix, 0, ll, N/A");
        if (fGnssMTX)
            fGnssMTX->updateEpochStatistics(fSessionMetrics);
        tail();
        return;
    }

    bool badUtc = false;
    uint32_t week = 0, towMs = 0;
    // A UTC time at or before the GPS epoch counts as missing. The test also protects utcMsToGps,
    // whose unsigned subtraction would wrap for smaller values.
    if (fix.fUtcTime > kGpsEpochUtcMs) {
        utcMsToGps(fix.fUtcTime, week, towMs);
        // No genuine fix can be older than the software reading it. The return comes before the
        // fix counter, the stored UTC time and fLastLocation are touched, so such a report does
        // not disturb the next interval.
        if (!fSimulatorTestMode && QJCommonIsGpsTimeBeforeBuild(int(week), int(towMs))) {
            GPS_LOG("#Warning,InvalidFix,Gpsweek,%{public}d,GpsTowMs,%{public}d,BuildDate,%{public}.0lf",
                    int(week), int(towMs), double(QJCommonGetBuildGpsWeek()));
            GPS_LOG("@QjxGps, Fix, 0, ll, N/A");
            return;
        }
    } else {
        GPS_LOG_DEBUG("GNSS fix with bad utc ms time detected, %llu, utc ms time not used for this fix",
                      static_cast<unsigned long long>(fix.fUtcTime));
        badUtc = true;
        week = towMs = 0;
    }

    QJDaemonLocation location;
    QJDaemonLocationPrivate priv;
    // A fix dropped further down is never stored in fLastLocation, so the fix after a dropped
    // first one is still treated as the first.
    const bool firstFix = fLastLocation.horizontalAccuracy < 0;
    fConsecutiveFixCount = firstFix ? 0 : fConsecutiveFixCount + 1;
    location.timestamp = nowAbs;
    double stamp = nowAbs, mach = nowMach, cont = nowCont;
    if (!badUtc) {
        double fixTime = double(fix.fUtcTime) / 1000.0 - kPVAbsoluteTimeIntervalSince1970;
        // The GPS time is offered to the hook, but the implementation here keeps the arrival
        // stamps. The time of the fix itself travels in timestampGps.
        locationProcessingLocationTimestamp(stamp, fixTime, mach, cont);
        location.timestamp = stamp;
        priv.timestampGps = fixTime;
    }
    // A fix without a usable UTC time is still published, so it keeps the clocks of its arrival (not
    // re-timed): readers of its continuous time take 0 for "no GNSS fix" (dead reckoning) or for a fix
    // from long ago.
    priv.machTime = mach;
    priv.machContinuousTime = cont;
    location.lifespan = 8.0;
    location.coordinate.latitude = fix.fLatitude;
    location.coordinate.longitude = fix.fLongitude;
    location.altitude = fix.fAltitudeSeaLevel;
    location.referenceFrame = 1;

    // The interval to the previous fix.
    fFixIntervalMs = -1;
    if (firstFix) {
        fLastUtcMs = 0;
    } else if (fix.fUtcTime > kGpsEpochUtcMs) {
        // The interval stays at -1 when UTC did not advance or when the previous fix had no usable
        // UTC. For example, 1000 ms after a stored time gives 1000, while a repeated time gives
        // -1.
        if (fLastUtcMs != 0 && fLastUtcMs < fix.fUtcTime)
            fFixIntervalMs = int64_t(fix.fUtcTime - fLastUtcMs);
        fLastUtcMs = fix.fUtcTime;
    } else {
        // Clearing the stored UTC makes the next good fix start afresh instead of measuring across
        // the gap. For this fix the interval comes from the host clock, counted from the last
        // published location.
        fLastUtcMs = 0;
        // The last fix's time is the modem's: an interval past 64 bits of ms is clamped (NaN: 0).
        fFixIntervalMs = PVSaturateToInteger<int64_t>((nowAbs - fLastLocation.timestamp) * 1000);
    }

    location.speed = location.speedAccuracy = -1;
    // A true result means the fix had a speed but it was refused, and then the course is not taken
    // from the fix either. A fix that has no speed at all returns false and may still supply a
    // course.
    if (!locationProcessingSpeed(location, fix)) {
        location.course = location.courseAccuracy = -1;
        locationProcessingCourseCheck(location, fix);
    }
    locationProcessingHorizontalAccuracyCheck(location, priv, fix);

    const double accuracy = location.horizontalAccuracy;
    const char* dropped = nullptr;
    // This has to follow the horizontal accuracy step, which sets the value. 400 itself still
    // passes.
    if (!(accuracy <= kMaxHorizontalAccuracy)) { // a NaN accuracy fails too
        GPS_LOG_DEBUG("GNSS Fix not valid. Exceeds (%.1lf) expected horizontal uncertainty QOS (%d)",
                      accuracy, 400);
        dropped = "accuracy";
    } else if (firstFix && fix.fHdop > kFirstFixLimit && accuracy > kFirstFixLimit) {
        GPS_LOG_DEBUG(
            "GNSS Fix not valid. HDOP and horizontal uncertainty are too large for a first fix,maxHDOP,"
            "%.1lf,maxUnc,%.1lf",
            kFirstFixLimit, kFirstFixLimit);
        dropped = "first fix";
    }
    if (dropped) {
        GPS_LOG("@QjxGps, Fix, 0, ll, N/A");
        if (fGnssMTX)
            fGnssMTX->updateEpochStatistics(fSessionMetrics);
        tail();
        return;
    }

    // Only a fix that passed the accuracy tests pushes the location timeout back; epochs without a
    // position and dropped fixes let it run on.
    fLocationTimer->setNextFireAfterDelay(kLocationTimeout);
    double undulation = 0;
    locationProcessingUndulation(fix, location, undulation);
    priv.undulationModel = fDemAltitudeInjected ? 2 : 1;
    priv.undulation = float(undulation);
    if (fUseAccuracyMedianFilter) {
        // Samples are added after the accuracy limits, so rejected fixes do not shift the median.
        // The variable starts with the raw accuracy, which therefore stands if the filter writes
        // no result.
        fAccuracyMedianFilter.addSample(location.horizontalAccuracy);
        double median = location.horizontalAccuracy;
        fAccuracyMedianFilter.getStatistic(2, median);
        location.horizontalAccuracy = median;
    }
    if (location.speed > 0)
        fLastMovingTime = nowAbs;
    // An unknown speed of -1 does not count as moving. After 30 s without a positive speed, the
    // course survives only if its accuracy is known and below 45 degrees: 20 keeps it, 60 or -1
    // clears it.
    if (nowAbs - fLastMovingTime > kStaticCourseTime &&
        (location.courseAccuracy < 0 || location.courseAccuracy >= 45.0)) {
        GPS_LOG_DEBUG("Course invalidated due to extended static period");
        location.course = -1;
    }

    GpsLocation gps(location, week, towMs);
    gps.undulation = float(undulation);
    gps.ellipseA = priv.horzUncSemiMaj;
    gps.ellipseB = priv.horzUncSemiMin;
    gps.ellipseAzimuth = priv.horzUncSemiMajAz;
    gps.hdop = fix.fHdop;
    gps.vdop = fix.fVdop;
    gps.verticalSpeed = fix.has(FixInfo_t::kVerticalSpeed) ? fix.fVerticalSpeed : 0;
    gps.verticalSpeedAccuracy = fix.has(FixInfo_t::kVerticalSpeedUnc) ? fix.fVerticalSpeedUncertainty : -1;
    gps.odometer = -1;
    gps.imag = fImaginaryFix;
    gps.machTime = nowMach;
    // Without a fresh DPO report the power mode is assumed to be unchanged since the previous fix.
    gps.lp = fPreviousGpsLocation.lp;
    if (fDpoStatusTime > 0 && within(nowMach - fDpoStatusTime, kCompanionWindow))
        gps.lp = fDpoEngaged;
    if (fDpoStatusTime <= 0)
        GPS_LOG("#Warning potentially missed a DPO status indication");
    // Each DPO report speaks for one fix. Clearing the stamp must come after the window test and
    // the warning above, since both read it.
    fDpoStatusTime = 0;
    // The age grows while the mode stays the same and restarts when it flips. A previous age of 4
    // s and fixes 1 s apart give 5 s; a change of mode gives 0. A negative earlier age is counted
    // as 0.
    gps.ageOfPowerMode = gps.lp == fPreviousGpsLocation.lp && fPreviousGpsLocation.location.timestamp > 0
                             ? std::max(0.0, fPreviousGpsLocation.ageOfPowerMode) +
                                   (location.timestamp - fPreviousGpsLocation.location.timestamp)
                             : 0;
    // Only heading aiding sets this flag. Accelerometer or gyroscope use alone does not.
    gps.sa =
        fSensorDataUsageTime > 0 && within(nowMach - fSensorDataUsageTime, kCompanionWindow) && fHeadingAided;
    fSensorDataUsageTime = 0;
    // Like the DPO and sensor reports, a reliability report speaks for the one fix that follows it.
    gps.reliability = fHorizontalReliability >= 1 && fHorizontalReliability <= 4 && fReliabilityTime > 0 &&
                              within(nowMach - fReliabilityTime, kCompanionWindow)
                          ? fHorizontalReliability
                          : 0;
    fReliabilityTime = 0;
    setConfidenceAndIntegrity(gps.reliability, location);
    // Decided on the filtered accuracy, not the raw one: 148 is a GPS fix, 149 is a coarse one.
    location.type =
        location.horizontalAccuracy < kTypeGpsLimit ? kQJLocationTypeGPS : kQJLocationTypeGPSCoarse;
    if (!badUtc && fTimeSource.fIsValid) {
        const double fixSeconds = 604800.0 * week + towMs / 1000.0;
        // The time source report carries its GPS week in fExtra16 and its millisecond of week in
        // fExtra32[0]. Including the week keeps the comparison right across a week rollover. A
        // source 150 ms away from the fix matches; one 200 ms or more away belongs to another
        // epoch.
        const double sourceSeconds = 604800.0 * fTimeSource.fExtra16 + fTimeSource.fExtra32[0] / 1000.0;
        if (std::fabs(fixSeconds - sourceSeconds) < 0.2) {
            // ctow is what later lets locationProcessingGpsTime pass the time on, so only sources
            // 5 and 6 can lead to that. Source 4 sets vtow alone.
            if (fTimeSource.fSource == 5 || fTimeSource.fSource == 6)
                gps.vtow = gps.ctow = 1;
            else if (fTimeSource.fSource == 4)
                gps.vtow = 1;
        }
    }
    gps.timeUncertainty = double(fix.fTimeUncertainty);
    gps.ns = gps.ms = -1;
    gps.sqi = fSignalQualityMonitor->fQuality;
    // The copy made when gps was constructed predates the confidence, integrity and type, so it is
    // refreshed here.
    gps.location = location;
    // After a bad UTC time the week and time of week are zero, which leaves nothing to compare.
    if (!badUtc)
        checkForTimeTravel(gps);

    if (firstFix) {
        GPS_LOG_DEBUG("received valid fix, disabling assistance timeout");
        fAssistanceStateTime = fAssistanceStateLocation = fAssistanceStateEphemeris = 3;
        fSignalQualityMonitor->reset();
        updateMotionActivity();
    } else {
        const double d = QJDistanceCalc::distanceBetween(location.coordinate, fLastLocation.coordinate);
        // Measured from arrival to the stamp of the last published fix. previousStamp was saved
        // before fLastLocation could change.
        const double dt = nowAbs - previousStamp;
        // Suppresses jitter at rest. A fix 1 s later, 3 m away and with speed exactly 0 repeats
        // the old coordinates but keeps its own timestamp and accuracy. An unknown speed of -1
        // does not qualify. Because the held coordinates become the new fLastLocation, the
        // distance is always taken from the held point, so slow drift is released once it reaches
        // 5 m.
        if (dt > 0 && dt < kHoldInterval && previousStamp > 0 && d < kHoldDistance && location.speed == 0 &&
            !fIsAirborne) {
            GPS_LOG_DEBUG(
                "GPS_LOC: Overriding:,lat1:,%{private}.8lf,lon1:,%{private}.8lf,lat2:,%{private}.8lf,lon2:,"
                "%{private}.8lf,acc1:,%.1lf,acc2:,%.1lf,distance:,%.1lf",
                double(location.coordinate.latitude), double(location.coordinate.longitude),
                double(fLastLocation.coordinate.latitude), double(fLastLocation.coordinate.longitude),
                double(location.horizontalAccuracy), double(fLastLocation.horizontalAccuracy), d);
            location.coordinate = fLastLocation.coordinate;
            location.referenceFrame = fLastLocation.referenceFrame;
            // gps holds its own copy of the location, so the override has to be repeated there
            // before logging and odometry use it.
            gps.location = location;
        }
        // The absolute value also catches a host clock that was set back. After such a gap the
        // older signal samples no longer describe the present.
        if (std::fabs(dt) > 6.0)
            fSignalQualityMonitor->reset();
    }

    // Publish.
    gps.positionSourceBits = int32_t(((fix.fFixSource >> 0) & 1) | (((fix.fFixSource >> 2) & 1) << 1) |
                                     (((fix.fFixSource >> 5) & 1) << 2) | (((fix.fFixSource >> 7) & 1) << 3) |
                                     (((fix.fFixSource >> 6) & 1) << 4));
    logGPS(gps, "QJ-GPSsa");
    // Saved before the external altitude step, so whatever that step changes in the location
    // reaches the clients but not the comparisons made for the next fix.
    fLastLocation = location;
    // Minus one marks the odometry values as unknown in case updateOdometry does not write them.
    priv.odometer = -1;
    priv.deltaDistance = -1;
    priv.deltaDistanceAccuracy = -1;
    updateOdometry(gps, priv.odometer, priv.deltaDistance, priv.deltaDistanceAccuracy);
    std::pair<double, double> pressure;
    getPressureFromSampleWindow(pressure);
    priv.pressure.value = pressure.first;
    priv.pressure.std = pressure.second;
    fLastLocationPrivate = priv;
    applyExternalAltitudeFiltering(location, undulation);
    // Added after fLastLocationPrivate was stored, so the stored copy does not hold this epoch's
    // satellites.
    priv.satelliteReport = fPerEpochSatelliteInfo;
    NotificationData data;
    data.location = location;
    data.locationPrivate = priv;
    notifyClientsWithData(QJLocationProvider_Type::kNotificationLocation, data, true);
    QJCommonSetCurrentTime(QJDaemonStats::instance(), "GPS-fix");
    // The engine has its time from the fix: no reference time is awaited any more.
    endReferenceTimeWait();
    // Must run before fPreviousGpsLocation is replaced, because the consistency check compares
    // this fix with the previous one.
    if (!fSimulatorTestMode && !badUtc)
        locationProcessingGpsTime(fix, gps);
    // Set only once the fix is complete and sent. Moving the second assignment earlier would make
    // the time check compare the fix with itself, and the power mode age would never grow.
    fCurrentGpsLocation = gps;
    fPreviousGpsLocation = gps;
    GPS_LOG(
        "@QjxGps, Fix, 1, ll, %{private}.7f, %{private}.7f, acc, %{public}.2f, course, %{private}.1f, imag, "
        "%{public}d",
        double(location.coordinate.latitude), double(location.coordinate.longitude),
        double(location.horizontalAccuracy), double(location.course), int(fImaginaryFix));
    if (fix.fFixSource & 0x10) // the injected position was used
        ++fSessionMetrics.fAssistanceUsedCountB;
    if (fGnssMTX) {
        QJGnssMTX::Satellites satellites = sessionSatellites(fPerEpochSatelliteInfo);
        const double latitude = location.coordinate.latitude, longitude = location.coordinate.longitude;
        const double altitude = location.altitude, horizontal = location.horizontalAccuracy,
                     vertical = location.verticalAccuracy;
        fGnssMTX->updateFixStatistics(fSessionMetrics, latitude, longitude, altitude, horizontal, vertical,
                                      satellites);
    }
    tail();
}

void QJGpsControllerKestrel::populateSignalEnvironmentForMTX() {
    // Only the listed values are passed on. Anything else, 5 included, is logged and recorded as
    // 0.
    switch (fSignalEnvironment) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
        fSessionMetrics.fSignalEnvironment = fSignalEnvironment;
        break;
    default:
        GPS_LOG_ERROR("#gnssmtx Unhandled signal environment type");
        fSessionMetrics.fSignalEnvironment = 0;
        break;
    }
}

// Returns true when the fix reports a speed that is not good enough to use, which also makes the
// caller skip the course. Speed and its accuracy then stay at the -1 the caller put there.
bool QJGpsControllerKestrel::locationProcessingSpeed(QJDaemonLocation& location, const FixInfo_t& fix) {
    if (!fix.has(FixInfo_t::kHorizontalSpeed))
        return false;
    const double u = fix.fHorizontalSpeedUncertainty;
    // The limit is relaxed once ten consecutive GPS times were consistent: an uncertainty of 6 is
    // refused before that and accepted afterwards.
    const double limit = fConsistentGpsTimeCount < 10 ? 5.0 : 8.0;
    // A first fix never gets a speed, nor does one that follows a gap of more than 10 s. An
    // unknown interval of -1 passes.
    if (u <= 0 || u > 8.0 || fLastLocation.horizontalAccuracy < 0 || fFixIntervalMs > 10000 || u >= limit)
        return true;
    location.speedAccuracy = u;
    double speed = fix.fHorizontalSpeed;
    // Small speeds become exactly 0, since the hold at rest in processLocationResponse tests for
    // equality with 0. This happens before filtering, so the filter sees the zero as well.
    if (speed < 0.13)
        speed = 0;
    if (fSpeedFilterEnabled) {
        const float raw = float(speed), accuracy = float(u);
        const PVAbsoluteTime stamp = location.timestamp;
        speed = fSpeedFilter->update(raw, accuracy, stamp, false);
    }
    location.speed = speed;
    return false;
}

// Relies on the caller having set course and accuracy to -1, which remain when the fix has no
// heading.
void QJGpsControllerKestrel::locationProcessingCourseCheck(QJDaemonLocation& location, const FixInfo_t& fix) {
    if (fix.has(FixInfo_t::kHeading)) {
        location.course = fix.fHeading;
        if (fix.fHeadingUncertainty[0] > 0) {
            // The engine reports radians, clients get degrees: 0.5 becomes about 28.6. Without a
            // positive uncertainty the course is kept with accuracy -1, which lets the static
            // period rule clear it later.
            location.courseAccuracy = double(fix.fHeadingUncertainty[0]) * 180.0 / M_PI;
            GPS_LOG_DEBUG("raw GPS course uncertainty (deg),%.2f", double(location.courseAccuracy));
        } else {
            GPS_LOG(
                "#Warning No GPS heading uncertainty TLV for this position, heading uncertainty (rad)=%.6f",
                double(fix.fHeadingUncertainty[0]));
        }
    }
    // In the first fixes a course that could be off by more than a quarter turn is discarded, for
    // example 1.7 rad, which is about 97 degrees. From a count of ten onwards it is left to the
    // caller.
    if (fConsecutiveFixCount < 10 && location.courseAccuracy > 90.0)
        location.course = location.courseAccuracy = -1;
}

void QJGpsControllerKestrel::locationProcessingHorizontalAccuracyCheck(QJDaemonLocation& location,
                                                                       QJDaemonLocationPrivate& priv,
                                                                       const QJQmiFixResult& fix) {
    if (fix.fHorizontalConfidence == 95) {
        const double a = fix.fSemiMajor, b = fix.fSemiMinor;
        // Combines both axes and scales the result to one sigma. Axes of 6 and 8 give 10, and 10 /
        // 2.45 is about 4.08 before quantization.
        location.horizontalAccuracy = quantizeHorizontalAccuracy(std::sqrt(a * a + b * b) * kOneSigmaOf95);
        location.verticalAccuracy = fix.fVerticalUncertainty;
        // The ellipse is copied as a whole or not at all, and it keeps its 95 percent size, unlike
        // the accuracy above.
        if (fix.fEllipseAzimuth >= 0 && a > 0 && b > 0) {
            priv.horzUncSemiMaj = fix.fSemiMajor;
            priv.horzUncSemiMin = fix.fSemiMinor;
            priv.horzUncSemiMajAz = fix.fEllipseAzimuth;
        }
    } else {
        GPS_LOG(
            "The output GNSS horizontal position statistical confidence interval is not 95 percent. This is "
            "unexpected.");
        // At any other confidence the one sigma factor would not apply, so the engine's
        // uncertainty is used as it is.
        location.horizontalAccuracy = fix.fHorizontalUncertainty;
        location.verticalAccuracy = fix.fVerticalUncertainty;
    }
    if (location.verticalAccuracy > 1200.0)
        location.verticalAccuracy = 1200.0;
}

void QJGpsControllerKestrel::locationProcessingUndulation(const FixInfo_t& fix, QJDaemonLocation&,
                                                          double& out) {
    // The height of the sea level surface above the ellipsoid: 62 over the ellipsoid and 30 over
    // the sea give 32. It is negative where the sea level surface lies below the ellipsoid.
    out = double(fix.fAltitudeWgs84) - double(fix.fAltitudeSeaLevel);
}

void QJGpsControllerKestrel::locationProcessingGpsTime(const QJQmiFixResult& fix,
                                                       const GpsLocation& location) {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    // Date, UTC and seconds must all be valid. The consistency check stands before the ctow test
    // on purpose: it has to see each such fix to keep its run count going, even when the time
    // source does not allow the time to be used.
    if ((fix.fValidityMask & 0x7) != 0x7 || !checkGpsTimeConsistency(location) || !location.ctow)
        return;
    GPS_LOG_DEBUG("GPS_TIME: Setting system time,utc(ms),%llu,leap seconds,%d",
                  static_cast<unsigned long long>(fix.fUtcTime), fix.fLeapSeconds);
    // The time manager decides what the time is good for; the host clock is never set here.
    if (fTimeManager)
        fTimeManager->setGpsTime(fix.fUtcTime);
    if (fix.fLeapSeconds != QJCommonGetGpsUtcLeapSeconds()) {
        GPS_LOG_DEBUG("GPS_TIME: Updating leap seconds using QJCommonSetGpsUtcLeapSeconds");
        QJCommonSetGpsUtcLeapSeconds(fix.fLeapSeconds);
    }
}

// Answers whether GPS time and arrival time have advanced together for long enough. It is not a
// pure query: it updates fConsistentGpsTimeCount, which also sets the speed uncertainty limit, so
// it should run once per fix.
bool QJGpsControllerKestrel::checkGpsTimeConsistency(const GpsLocation& location) {
    // A required count below two needs no history, so the check is passed without touching the run
    // count.
    if (fGpsTimeConsistencyCheckCounter < 2)
        return true;
    if (!fPreviousGpsLocation.hasGpsTime()) {
        GPS_LOG_DEBUG(
            "GPS_TIME: Week %4d Tow %8d => %8d gpsTimeDiff %8llu reports %d/%d systemTimeDiff %.3lf "
            "consistent %d",
            int(location.week), int(fPreviousGpsLocation.towMs), int(location.towMs), 0ULL,
            fConsistentGpsTimeCount, fGpsTimeConsistencyCheckCounter, 0.0, 0);
        return false;
    }
    const uint64_t g = location.gpsTimeDifferenceMs(fPreviousGpsLocation);
    // Only a GPS time about a second after the previous one counts: a fix that runs back a second (an
    // engine repeating or reordering epochs) must not bring the system time closer to being set from it.
    if (location.gpsTimeMs() > fPreviousGpsLocation.gpsTimeMs() && g >= 800 && g <= 1200)
        ++fConsistentGpsTimeCount;
    else
        fConsistentGpsTimeCount = 0;
    // Arrival spacing must also be about one second, from 0.4 to 1.6 inclusive. Fixes delivered
    // late or in a burst carry a time that is stale by an unknown amount. A GPS step of 1000 ms
    // that arrives after 1.8 s therefore clears the count that was just raised.
    const double s = location.machTime - fPreviousGpsLocation.machTime;
    bool result;
    const double now = machNow();
    if (s > 1.6) {
        GPS_LOG("#Warning GPS_TIME: "
                "lagging,Mach,%.2lf,LocationTime,%.2lf,priorMach,%.2lf,priorLocationTime,%.2lf,"
                "diff,%.2lf,NowMach,%.2lf",
                location.machTime, double(location.location.timestamp), fPreviousGpsLocation.machTime,
                double(fPreviousGpsLocation.location.timestamp), s, now);
        fConsistentGpsTimeCount = 0;
        result = false;
    } else if (s < 0.4) {
        GPS_LOG("#Warning GPS_TIME: playing catch-up,Mach,%.2lf,LocationTime,%.2lf,priorMach,%.2lf,"
                "priorLocationTime,%.2lf,diff,%.2lf,NowMach,%.2lf",
                location.machTime, double(location.location.timestamp), fPreviousGpsLocation.machTime,
                double(fPreviousGpsLocation.location.timestamp), s, now);
        fConsistentGpsTimeCount = 0;
        result = false;
    } else {
        // With a required count of 3, a steady run succeeds on its fourth fix, since the first has
        // no predecessor to be compared with.
        result = fConsistentGpsTimeCount >= fGpsTimeConsistencyCheckCounter;
    }
    GPS_LOG_DEBUG("GPS_TIME: Week %4d Tow %8d => %8d gpsTimeDiff %8llu reports %d/%d systemTimeDiff %.3lf "
                  "consistent %d",
                  int(location.week), int(fPreviousGpsLocation.towMs), int(location.towMs),
                  static_cast<unsigned long long>(g), fConsistentGpsTimeCount,
                  fGpsTimeConsistencyCheckCounter, s, int(result));
    return result;
}

// A reduced path for emergencies while the controller is not running. The caller holds the mutex.
// It sends the location to clients but leaves fLastLocation, the odometry and the location timer
// alone, so a later normal session still starts with a first fix.
void QJGpsControllerKestrel::processEmergencyLocationResponse(const FixInfo_t& fix, double nowAbs,
                                                              double nowMach, double nowCont) {
    // The coordinates are tested again because the caller admits session status 1 on its validity
    // bits alone.
    if (fix.fPositionMode == 2 || !std::isfinite(fix.fLatitude) || !std::isfinite(fix.fLongitude) ||
        std::fabs(fix.fLatitude) > 90 || std::fabs(fix.fLongitude) > 180)
        return;
    bool forceGnss = false;
    QJDaemonSettings::instance()->getExact("GpsForceMSBFixAsGnss", forceGnss);
    // At least one of source bits 0, 2, 6 and 7 must be set. A source of 0x20 alone is refused
    // unless the setting overrides this.
    if ((fix.fFixSource & 0xC5) == 0 && !forceGnss)
        return;
    QJDaemonLocation location;
    QJDaemonLocationPrivate priv;
    location.timestamp = nowAbs;
    priv.machTime = nowMach;
    priv.machContinuousTime = nowCont;
    location.lifespan = 8.0;
    location.coordinate.latitude = fix.fLatitude;
    location.coordinate.longitude = fix.fLongitude;
    location.altitude = fix.fAltitudeSeaLevel;
    location.referenceFrame = 1;
    // Speed and course are not evaluated on this path, so they are reported as unknown.
    location.speed = location.speedAccuracy = location.course = location.courseAccuracy = -1;
    locationProcessingHorizontalAccuracyCheck(location, priv, fix);
    const int reliability =
        fHorizontalReliability >= 1 && fHorizontalReliability <= 4 ? int(fHorizontalReliability) : 0;
    setConfidenceAndIntegrity(reliability, location);
    double undulation = 0;
    locationProcessingUndulation(fix, location, undulation);
    priv.undulationModel = fDemAltitudeInjected ? 2 : 1;
    priv.undulation = float(undulation);
    location.type =
        location.horizontalAccuracy < kTypeGpsLimit ? kQJLocationTypeGPS : kQJLocationTypeGPSCoarse;
    NotificationData data;
    data.location = location;
    data.locationPrivate = priv;
    notifyClientsWithData(QJLocationProvider_Type::kNotificationLocation, data, true);
    GPS_LOG("@EmergencyGps,Fix,1,lat,%{private}.7f,lon,%{private}.7f,acc,%{public}.2f,course,%{private}.1f,"
            "altitude,%{public}.2f,speed,%{private}.2f,integrity,%{public}d",
            double(location.coordinate.latitude), double(location.coordinate.longitude),
            double(location.horizontalAccuracy), double(location.course), double(location.altitude),
            double(location.speed), int(location.integrity));
}

// --- companion notifications --------------------------------------------------------------------------

void QJGpsControllerKestrel::processDPOStatusResponse(const DpoStatusInfo_t& status) {
    MutexLock lock(mutex());
    if (fLocationState != kRunning && fLocationState != kDebouncing)
        return;
    fDpoStatusTime = machNow();
    fDpoEngaged = status.fDpoState != 0;
    int quality = fDpoEngaged ? 2 : 1;
    // With DPO off, the strongest signal still reports quality 2, so clients see 1 only when the
    // engine is at full power and the signal is below its best.
    if (!fDpoEngaged && fSignalQualityMonitor->fQuality == QJSignalQuality::kStrongest) {
        GPS_LOG_DEBUG("DPO: fSignalQualityMonitor,overriding,from,%d,to,%d", 1, 2);
        quality = 2;
    }
    // The change time moves only when the state flips, or on the first report, when no time has
    // been recorded yet.
    if (fDpoEngaged != fPreviousDpoEngaged || fDpoStateChangeTime <= 0)
        fDpoStateChangeTime = PVAbsoluteTimeGetCurrent();
    fPreviousDpoEngaged = fDpoEngaged;
    if (hasClientsFor(QJLocationProvider_Type::kNotificationSignalQuality))
        notifySignalQuality(quality);
    // A recorded value of 1 takes precedence: populatePerEpochSatelliteInfo does not replace it
    // with its own estimate.
    fSessionMetrics.fPowerState = fDpoEngaged ? 1 : 0;
}

void QJGpsControllerKestrel::processPositionReliability(uint8_t horizontal, uint8_t vertical) {
    MutexLock lock(mutex());
    // The values are stored unchecked. The range of 1 to 4 is applied where they are read, and
    // anything outside it becomes 0.
    fHorizontalReliability = horizontal;
    fVerticalReliability = vertical;
    fReliabilityTime = machNow();
}

void QJGpsControllerKestrel::processSensorDataUsage(uint16_t usage, uint16_t aiding) {
    MutexLock lock(mutex());
    // The stamp marks the flags as fresh for the next fix, which clears it after use. The flags
    // themselves stay until the next report overwrites them.
    fSensorDataUsageTime = machNow();
    fAccelUsed = usage & 0x1;
    fGyroUsed = usage & 0x2;
    fHeadingAided = aiding & 0x1;
    fSpeedAided = aiding & 0x2;
    fPosAided = aiding & 0x4;
    fVelAided = aiding & 0x8;
    // The session record's per-bit counters: bit 7 (accelerometer) is its fourth, bit 6 (gyroscope) its
    // fifth, as the daemon device counts them.
    if (fAccelUsed)
        ++fSessionMetrics.fAssistanceUsedBitCounts[3];
    if (fGyroUsed)
        ++fSessionMetrics.fAssistanceUsedBitCounts[4];
    GPS_LOG_DEBUG("accelUsed,%d,gyroUsed,%d,headingAided,%d,speedAided,%d,posAided,%d,velAided,%d",
                  fAccelUsed, fGyroUsed, fHeadingAided, fSpeedAided, fPosAided, fVelAided);
}

void QJGpsControllerKestrel::processTimeSource(const TimeSource& source) {
    MutexLock lock(mutex());
    GPS_LOG_DEBUG("TIMESOURCE:isValid,%d,src,%d,unc,%.8f,%d,%d", source.fIsValid, source.fSource,
                  double(source.fUncertainty), source.fExtra16, int(source.fExtra32[0]));
    // Kept until the next report replaces it and never consumed. Whether it applies to a fix is
    // decided by comparing the two GPS times.
    fTimeSource = source;
}

void QJGpsControllerKestrel::updateMotionActivity() {
    // The engine hears the activity while the controller follows the motion states: a watch on the
    // wrist is not mounted, and it is the one that needs its stillness told again.
    if (fRegisteredForMotionStates || fRegisteredForCoarseMotionStates) {
        GPS_LOG_DEBUG("GPS_SEN_AID: Setting last motion activity context,type,%d,confidence,%d",
                      int(fMotionActivity.type), int(fMotionActivity.confidence));
        onMotionNotification(1, fMotionActivity);
    }
    // Stamped even when nothing was sent, so an unregistered controller also waits a full 300 s
    // before trying again.
    fLastMotionActivityUpdateTime = PVAbsoluteTimeGetCurrent();
}

// --- satellites ---------------------------------------------------------------------------------------

void QJGpsControllerKestrel::processSatelliteInfo(const QJQmiSatInfo& report) {
    MutexLock lock(mutex());
    fSignalQualityMonitor->classifySamples(report);
    fSatelliteInfo.clear();
    // The count is the engine's byte: entries beyond the record's capacity are not read.
    const size_t count = std::min(size_t(report.numSv), report.sv.size());
    // System, signal strength and status are required. Elevation and azimuth are optional and
    // become -1 when absent.
    constexpr uint32_t kNeeded =
        QJQmiSatInfo::kValidSystem | QJQmiSatInfo::kValidCn0 | QJQmiSatInfo::kValidStatus;
    for (size_t i = 0; i < count; ++i) {
        const auto& s = report.sv[i];
        // Status codes of 6 and above never enter the map, so powerStateCode only receives 0 to 5
        // from it.
        if ((s.valid & kNeeded) != kNeeded || s.processingStatus >= 6)
            continue;
        SatelliteEntry entry;
        entry.svNum = s.prn;
        entry.cn0 = s.cno;
        entry.elevation = (s.valid & QJQmiSatInfo::kValidElevation) ? s.elevation : -1.0f;
        entry.azimuth = (s.valid & QJQmiSatInfo::kValidAzimuth) ? s.azimuth : -1.0f;
        entry.status = s.processingStatus;
        // The raw number is the key. If a report lists the same number twice, the later entry
        // wins.
        fSatelliteInfo[s.prn] = entry;
    }
}

// Takes no lock itself although it works on state that other methods guard with the mutex, so call
// it with the mutex held.
void QJGpsControllerKestrel::populatePerEpochSatelliteInfo(const QJQmiExtSvInFixReport_t& report) {
    // Start empty, otherwise satellites of the previous epoch would be published with the next
    // fix.
    fPerEpochSatelliteInfo = SatelliteReport{};
    std::vector<uint8_t> usedCodes;
    const size_t count = std::min(size_t(report.svCount), report.sv.size());
    for (size_t i = 0; i < count; ++i) {
        const auto& e = report.sv[i];
        if (!e.svUsable)
            continue;
        // Looked up by the engine's raw number, before the system offset is removed below, because
        // that is how the map is keyed.
        auto found = fSatelliteInfo.find(e.svid);
        if (found == fSatelliteInfo.end()) {
            GPS_LOG("#warning Usable satellite not found in satellite info map");
            continue;
        }
        std::vector<QJClientSatelliteInfo>* list = nullptr;
        int number = e.svid;
        // Each system has its own number range, and the offset brings it back to the system's own
        // numbering: 70 is GLONASS 6, 195 is QZSS 3, 310 is Galileo 10. Numbers outside these
        // ranges, such as 40, are left out of the report and of the power estimate.
        if (number >= 1 && number <= 32) {
            list = &fPerEpochSatelliteInfo.gps;
        } else if (number >= 65 && number <= 96) {
            list = &fPerEpochSatelliteInfo.glonass, number -= 64;
        } else if (number >= 193 && number <= 197) {
            list = &fPerEpochSatelliteInfo.qzss, number -= 192;
        } else if (number >= 301 && number <= 336) {
            list = &fPerEpochSatelliteInfo.galileo, number -= 300;
        } else {
            continue;
        }
        QJClientSatelliteInfo info;
        info.satId = number;
        info.cno = found->second.cn0;
        info.elevation = found->second.elevation;
        info.azimuth = found->second.azimuth;
        info.isUsedInFix = e.svUsed != 0;
        list->push_back(info);
        if (info.isUsedInFix)
            usedCodes.push_back(found->second.status);
    }
    // The estimate from satellite status is used only when DPO has not already recorded state 1.
    if (fSessionMetrics.fPowerState != 1)
        fSessionMetrics.fPowerState = powerStateCode(usedCodes);
}

// Lets the satellites used in the fix vote with their status codes. The most frequent code
// decides, and a tie is settled by the classes of the first two. No satellites gives 0.
int QJGpsControllerKestrel::powerStateCode(const std::vector<uint8_t>& usedStatusCodes) {
    if (usedStatusCodes.empty())
        return 0;
    std::map<int, int> counts;
    for (uint8_t code : usedStatusCodes)
        ++counts[code];
    std::vector<std::pair<int, int>> ordered(counts.begin(), counts.end()); // code, count
    // The map yields codes in ascending order and the stable sort keeps that order among equal
    // counts, so ties resolve the same way each time.
    std::stable_sort(ordered.begin(), ordered.end(), [](auto& a, auto& b) { return a.second > b.second; });
    // Codes 2 to 4 form class 3, code 5 is class 2 and the rest are class 0.
    auto classOf = [](int code) { return code >= 2 && code <= 4 ? 3 : code == 5 ? 2 : 0; };
    // A clear winner needs no tie rule: codes 2, 2 and 5 give class 3.
    if (ordered.size() == 1 || ordered[0].second != ordered[1].second)
        return classOf(ordered[0].first);
    // Only the first two of a tie are compared. With 1, 2 and 5 seen once each, codes 1 and 2
    // decide and the result is 3.
    const int a = classOf(ordered[0].first), b = classOf(ordered[1].first);
    // In a tie, class 2 beats class 3 but loses to class 0: codes 4 and 5 give 2, codes 1 and 5
    // give 0. Class 3 beats class 0, so codes 1 and 3 give 3.
    if ((a == 2 && (b == 2 || b == 3)) || (b == 2 && (a == 2 || a == 3)))
        return 2;
    if ((a == 2 && b == 0) || (b == 2 && a == 0))
        return 0;
    if (a == 3 || b == 3)
        return 3;
    return 0;
}
