// QJGnssDaemonDevice: position, time, leap-second, terrain, map, pedometer, constellation and duty-cycling
// assistance, and motion, signal-environment, pressure and inertial assistance. Each operation checks and
// converts its input, fills the pending request and raises SatdRequestReady; nothing waits for the answer.
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJUtils.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDaemonDevice.h"
#include "Daemon/Positioning/GPS/satd/GnssConvert.h"
#include "Daemon/Positioning/GPS/satd/ProtobufUtil.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/GPS/satd/SatdUtil.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentDataManager.h"

#include <atomic>
#include <cmath>

namespace ps = proto::satd;
namespace pg = proto::gnss;

namespace {

// (continuous - absolute) machine time in seconds, shared by every conversion; -1 until first read.
std::atomic<double> gClockOffset{-1};

// Converts seconds to whole nanoseconds, so 1.5 becomes 1500000000. Zero, negative, NaN and
// infinite input all give 0, which keeps such a value from reaching the unsigned cast. Callers
// therefore read 0 as "no usable time".
uint64_t secondsToNs(double seconds) {
    return seconds > 0 && std::isfinite(seconds) ? uint64_t(seconds * 1e9) : 0;
}

// Zero passes; negative values, NaN and infinities fail. The pedometer operations use it for
// inputs where zero is meaningful, such as a speed of someone standing still.
bool finiteAtLeastZero(double v) {
    return std::isfinite(v) && v >= 0;
}

} // namespace

// Gives the oldest GPS week that injectTimeAssistance accepts; a time from before that week is
// refused there.
uint32_t QJGnssDaemonDevice::buildGpsWeek() {
    return GNSS::buildGpsWeek();
}

// ---- position, time and map ----

void QJGnssDaemonDevice::injectPositionAssistance(const QJGnssPositionAssistanceData& a) {
    const QJDaemonLocation loc = a.location;
    const int32_t confidence = loc.confidence;
    SATD_LOG_DEBUG("#satd,injectPosition,tightlyCoupled,%d,inEmergency,%d,confidence,%d,assistanceType,%d",
                   int(a.tightlyCoupled), int(fInCellularEmergency), confidence, int(a.assistanceType));
    // During a cellular emergency a position that is not tightly coupled needs a confidence of at
    // least 66: 65 is dropped, 66 goes through. The cast makes the comparison unsigned, so a
    // negative confidence wraps to a very large number and is not held back by this test. Outside
    // an emergency, confidence is not checked at all.
    if (fInCellularEmergency && !a.tightlyCoupled && uint32_t(confidence) < 66) {
        SATD_LOG_DEBUG("#satd,Not feeding reference position,inCellularEmergency,%d,confidence,%d",
                       int(fInCellularEmergency), confidence);
        return;
    }
    if (a.assistanceType == gnss::kSuitableForTightCoupling)
        ++fSessionData.fTightCouplingPositionCount;
    else
        ++fSessionData.fReferencePositionCount;
    double lat = 0, lon = 0;
    // Frame code 1 is the one accepted for injection. The main coordinate is preferred; if it is
    // in another frame, the raw coordinate is used when its own frame is 1. With neither, the
    // method returns before newRequest, so no half-filled request is left behind.
    if (loc.referenceFrame == 1) {
        lat = loc.coordinate.latitude;
        lon = loc.coordinate.longitude;
    } else if (loc.rawReferenceFrame == 1) {
        lat = loc.rawCoordinate.latitude;
        lon = loc.rawCoordinate.longitude;
    } else {
        SATD_LOG("#satd,Require WGS84 coordinates for injection");
        return;
    }
    auto* inject =
        newRequest(ps::Request_Type_INJECT_ASSISTANCE_POSITION).mutable_inject_assistance_position();
    pg::Position* p = inject->mutable_position();
    p->set_latitude(lat);
    p->set_longitude(lon);
    p->set_alt_wgs84(loc.altitude);
    p->set_undulation(double(a.undulation));
    p->set_vertical_uncertainty(loc.verticalAccuracy);
    double major, minor, azimuth;
    // Both axes must be positive for the ellipse to be used; if one is missing, the horizontal
    // accuracy takes over for both.
    if (a.ellipseSemiMajorAxis > 0 && a.ellipseSemiMinorAxis > 0) {
        // In two dimensions the 95 % ellipse is about 2.45 times the one-sigma ellipse, so a
        // semi-major axis of 24.5 m is sent as 10 m.
        major = double(a.ellipseSemiMajorAxis) / 2.45; // 95 % to one sigma
        minor = double(a.ellipseSemiMinorAxis) / 2.45;
        azimuth = double(a.ellipseOrientation);
    } else {
        const double h = loc.horizontalAccuracy;
        // Without an ellipse the horizontal accuracy is split evenly over two equal axes: 10 m
        // gives sqrt(50), about 7.07 m, on each, and the two combine back to 10 m. A circle has no
        // direction, hence the azimuth of 0.
        major = minor = std::sqrt(h * h * 0.5);
        azimuth = 0;
    }
    p->set_semi_major_horizontal_uncertainty(major);
    p->set_semi_minor_horizontal_uncertainty(minor);
    p->set_semi_major_azimuth_horizontal_uncertainty(azimuth);
    p->set_reliability(ProtobufUtil::toProtobuf(a.horizontalReliability));
    inject->set_position_assist_type(ProtobufUtil::toProtobuf(a.assistanceType));
    // The altitude and its uncertainty are written in every case; this flag tells the receiver
    // whether to use them. A vertical accuracy of zero or below marks the altitude as not valid.
    inject->set_altitude_valid(loc.verticalAccuracy > 0);
    inject->set_mach_continuous_time_ns(secondsToNs(a.machContinuousTime));
    SATD_LOG_DEBUG(
        "#satd,feeding reference location,lat,%{private}.7lf,lon,%{private}.7lf,alt,%{private}.3lf,hunc,"
        "%.3lf,vunc,%.3lf,age,%f,rel,%d",
        lat, lon, loc.altitude, major, loc.verticalAccuracy, a.age, int(a.horizontalReliability));
    issueRequest();
}

// Takes the given time as the time of the call: it is paired with the machine's continuous clock,
// so the receiver can carry it forward by however long the request takes to arrive.
void QJGnssDaemonDevice::injectTimeAssistance(PVAbsoluteTime time, PVTimeInterval uncertainty) {
    // Written as negated comparisons so that NaN is refused too; a plain "time <= 0" would let it
    // pass.
    if (!(time > 0) || !(uncertainty > 0)) {
        SATD_LOG_FAULT("#satd,Invalid,time,%{public}.3lf,timeUncertainty,%{public}.9lf", time, uncertainty);
        return;
    }
    // The clock is read before the conversion and the logging, so that their duration does not add
    // to the error between this stamp and the given time.
    const uint64_t nowNs = satd::util::machContinuousTimeNs();
    int week = 0, towMs = 0;
    QJCommonPVTimeToGpsTime(time, week, towMs);
    // The sign is tested first because a negative week cast to unsigned would look like a far
    // future one and pass the floor. A week equal to the build week is accepted.
    if (week < 0 || uint32_t(week) < buildGpsWeek()) {
        SATD_LOG("#satd,#Warning,invalid,timeTravel,gpsWeek,%{public}u", unsigned(week));
        return;
    }
    // 1.8e10 seconds is 1.8e19 ns, just under the 64-bit limit of about 1.845e19. Anything at or
    // above that bound, infinity included, is sent as the largest value instead of overflowing in
    // the cast.
    const uint64_t uncertaintyNs =
        std::isfinite(uncertainty) && uncertainty < 1.8e10 ? uint64_t(uncertainty * 1e9) : UINT64_MAX;
    SATD_LOG_DEBUG("#satd,feeding,timeAssistance,week,%u,towMs,%u,uncertaintyMs,%u", unsigned(week),
                   unsigned(towMs), uint32_t(uncertaintyNs / 1000000ull));
    auto* inject = newRequest(ps::Request_Type_INJECT_ASSISTANCE_TIME).mutable_inject_assistance_time();
    // Nanoseconds since the start of GPS time, with 604800 seconds to a week. Week 2300 with 1000
    // ms gives 1391040001 s, or 1391040001000000000 ns. The unsigned 64-bit factors matter, since
    // this product does not fit in 32 bits.
    inject->set_gps_nanoseconds(uint64_t(week) * 604800ull * 1000000000ull + uint64_t(towMs) * 1000000ull);
    inject->set_uncertainty_nanoseconds(uncertaintyNs);
    inject->set_mach_continuous_time_ns(nowNs);
    issueRequest();
}

// Takes the GPS to UTC leap second count from a receiver time report and stores it process-wide
// through QJCommonSetGpsUtcLeapSeconds.
void QJGnssDaemonDevice::updateLeapSecond(const pg::Time& time) {
    // Simulated time can carry a leap second count that does not hold for the real world, so in
    // simulator mode neither the shared count nor fLeapSecondsValid is touched.
    if (fIsSimulatorMode) {
        SATD_LOG("#satd,Warning,Simulator mode,not updating leap second");
        return;
    }
    // The limit is 2.5e8 ns, a quarter of a second. A report with exactly that uncertainty already
    // counts as uncertain.
    const bool certain = float(time.gps_time_uncertainty_nano_seconds()) < 2.5e8f;
    fLeapSecondsValid = certain;
    // The count is used only if it is present, flagged valid by the receiver and backed by a
    // certain time; otherwise the stored count stays as it was.
    if (!time.has_leap_seconds_from_gps_start() || !time.leap_seconds_from_gps_start_valid() || !certain)
        return;
    const int leap = int(time.leap_seconds_from_gps_start());
    // An unchanged count ends here, so the log line and the setter run only on a real change.
    if (leap == QJCommonGetGpsUtcLeapSeconds())
        return;
    SATD_LOG_DEBUG("#satd,GPS_TIME,UpdateLeapSeconds,gpsMs,%f,leapS,%d",
                   double(time.gps_nano_seconds()) * 1e-6, leap);
    QJCommonSetGpsUtcLeapSeconds(leap);
}

// Passes on the ground altitude from the terrain model. The altitude, its uncertainty and its time
// all come from the private part of the fix, not from the fix's own altitude.
void QJGnssDaemonDevice::injectAssistanceDem(GNSS::ReliabilityIndication reliability,
                                             const GNSS::DaemonLocation& location, double undulation) {
    // Only reliability values of 3 and above are injected.
    if (int(reliability) <= 2) {
        SATD_LOG_DEBUG("#satd,DEM,reliability too low to inject,%{public}d", int(reliability));
        return;
    }
    // The terrain model wrote its altitude and uncertainty into the fix's private part.
    const QJDaemonLocationPrivate terrain = location.locationPrivate;
    SATD_LOG_DEBUG("#satd,DEM,feeding,alt,%.3f,unc,%.3f,reliability,%d,undulation,%.3lf,mach_cont,%.2f",
                   terrain.groundAltitude, terrain.groundAltitudeUncertainty, int(reliability), undulation,
                   terrain.machContinuousTime);
    auto* dem = newRequest(ps::Request_Type_SET_ASSISTANCE_DEM).mutable_set_assistance_dem();
    const uint64_t ns = secondsToNs(terrain.machContinuousTime);
    // A missing or unusable terrain time is only logged; the request still goes out with a time of
    // 0.
    if (ns == 0)
        SATD_LOG_INFO("#satd,#Warning DEM timestamp is zero");
    dem->set_mach_continuous_time_ns(ns);
    // Undulation is the height of the geoid above the ellipsoid, so adding it turns a height above
    // sea level into an ellipsoidal one: 100 m with an undulation of -30 m gives 70 m.
    dem->set_ellipsoidal_altitude_wgs84(terrain.groundAltitude + undulation);
    dem->set_altitude_uncertainty(terrain.groundAltitudeUncertainty);
    issueRequest();
}

// Describes one map segment by its start point, length, direction and width, along with the road
// flags. The values are copied over without range checks; only the time is converted.
void QJGnssDaemonDevice::injectAssistanceMapVector(QJGpsAssistant_Type::DirectionOfTravelAssistance a) {
    SATD_LOG_DEBUG(
        "#satd,feeding mapVector,startLat,%{private}.7lf,startLon,%{private}.7lf,length,%.1f,azimuth,%.1f,"
        "width,%.1f,isTunnel,%d,isOneWay,%d,isRailWay,%d,isBridge,%d,isFreeway,%d",
        a.segmentStartLatitude, a.segmentStartLongitude, a.segmentLength, a.azimuth, a.width, int(a.isTunnel),
        int(a.isOneWay), int(a.isRailWay), int(a.isBridge), int(a.isFreeway));
    auto* v = newRequest(ps::Request_Type_SET_ASSISTANCE_MAP_VECTOR).mutable_set_assistance_map_vector();
    v->set_mach_continuous_time_ns(secondsToNs(a.machContinuousTime));
    v->set_segment_start_latitude(a.segmentStartLatitude);
    v->set_segment_start_longitude(a.segmentStartLongitude);
    // The record gets no altitude here, so it has to be marked as not valid.
    v->set_altitude_valid(false);
    v->set_segment_length_m(a.segmentLength);
    v->set_segment_direction_deg(a.azimuth);
    v->set_segment_width_m(a.width);
    v->set_is_freeway(a.isFreeway);
    v->set_is_railway(a.isRailWay);
    v->set_is_one_way_road(a.isOneWay);
    v->set_is_tunnel(a.isTunnel);
    v->set_is_bridge(a.isBridge);
    issueRequest();
}

void QJGnssDaemonDevice::injectAssistancePedometerSpeed(const QJGNSSPedometerAssistanceCommand& c) {
    // The validity time only decides whether the command is accepted. The time sent with the speed
    // is machContinuousTime.
    if (!finiteAtLeastZero(c.validityTime)) {
        SATD_LOG("#satd,PedometerAssistance,Ignored due to invalid validity time,%{public}f", c.validityTime);
        return;
    }
    if (!finiteAtLeastZero(c.speed)) {
        SATD_LOG("#satd,PedometerAssistance,Ignored due to invalid speed,%{public}f", c.speed);
        return;
    }
    // Unlike the speed, the uncertainty may not be zero: that would claim a perfect measurement.
    if (!std::isfinite(c.uncertainty) || !(c.uncertainty > 0)) {
        SATD_LOG("#satd,PedometerAssistance,Ignored due to invalid uncertainty,%{public}f", c.uncertainty);
        return;
    }
    SATD_LOG_DEBUG("#satd,PedometerAssistance,Speed,%.2f,Uncertainty=%.2f", c.speed, c.uncertainty);
    auto* v = newRequest(ps::Request_Type_SET_ASSISTANCE_ALONG_TRACK_VELOCITY)
                  .mutable_set_assistance_along_track_velocity();
    v->set_mach_continuous_time_ns(secondsToNs(c.machContinuousTime));
    v->set_vel_along_track(c.speed);
    v->set_vel_along_track_uncertainty(c.uncertainty);
    issueRequest();
}

void QJGnssDaemonDevice::injectAssistancePedometerSpeedConstraint(
    const QJGNSSPedometerConstraintAssistanceCommand& c) {
    // The bounds may be equal, which pins the speed to one value, and the lower one may be zero.
    // The duration must be above zero, as an empty interval constrains nothing. Since maxSpeed is
    // at least minSpeed, it cannot be negative either.
    const bool valid = finiteAtLeastZero(c.validityTime) && std::isfinite(c.duration) && c.duration > 0 &&
                       finiteAtLeastZero(c.minSpeed) && std::isfinite(c.maxSpeed) && c.maxSpeed >= c.minSpeed;
    if (!valid) {
        SATD_LOG_ERROR(
            "#satd,PedometerAssistance,Ignoring invalid constraint,validityTime,%{public}.2f,duration,"
            "%{public}.2f,min,%{public}.2f,max,%{public}.2f",
            c.validityTime, c.duration, c.minSpeed, c.maxSpeed);
        return;
    }
    SATD_LOG_DEBUG(
        "#satd,PedometerAssistance,SpeedConstraint,MinSpeedBound,%{public}.2f,MaxSpeedBound,%{public}.2f,"
        "ValidityDuration,%{public}.2f",
        c.minSpeed, c.maxSpeed, c.duration);
    auto* v = newRequest(ps::Request_Type_SET_ASSISTANCE_SPEED_CONSTRAINT)
                  .mutable_set_assistance_speed_constraint();
    v->set_mach_continuous_time_ns(secondsToNs(c.machContinuousTime));
    v->set_duration(c.duration);
    v->set_speed_lower_bound(c.minSpeed);
    v->set_speed_upper_bound(c.maxSpeed);
    issueRequest();
}

// Logs and drops the input; no request is created, so callers get no effect from it.
void QJGnssDaemonDevice::injectMapMatchedPosition(QJGpsAssistant_Type::MapMatchedPositionAssistance) {
    SATD_LOG_DEBUG("#satd,#Warning,Map matched position assistance not supported");
}

void QJGnssDaemonDevice::injectTBF(const QJGnssTBFCommand&) {
    SATD_LOG_INFO("#satd,#Warning injectTBF not supported");
}

void QJGnssDaemonDevice::injectAssistanceScheduledDwell(const QJScheduledDwellCommand&) {
    SATD_LOG("#satd,#Warning scheduled dwell not supported");
}

void QJGnssDaemonDevice::sendAllowGnssDwellDutyCycling(bool allow) {
    SATD_LOG_DEBUG("#satd,setting duty cycle enable to %d", int(allow));
    newRequest(ps::Request_Type_SET_CONFIG_DUTY_CYCLING)
        .mutable_set_config_duty_cycling()
        ->set_is_enabled(allow);
    issueRequest();
}

// Both masks are forwarded exactly as given, without checking them against each other.
void QJGnssDaemonDevice::setGnssConstellations(uint32_t enableFlags, uint32_t disableFlags) {
    SATD_LOG_DEBUG("#satd,setGnssConstellations,enableflags,0x%x,disableflags,0x%x", enableFlags,
                   disableFlags);
    auto* c = newRequest(ps::Request_Type_SET_CONFIG_ENABLE_GNSS_CONSTELLATIONS)
                  .mutable_set_config_enable_gnss_constellations();
    c->set_enable_flags(enableFlags);
    c->set_disable_flags(disableFlags);
    issueRequest();
}

// ---- motion, environment and sensors ----

bool QJGnssDaemonDevice::toMachContinuousNs(double machAbsoluteSeconds, bool refreshOffset,
                                            uint64_t& out) const {
    // Mach absolute time stops while the machine sleeps and continuous time does not, so their
    // difference grows with each sleep and has to be measured again from time to time. A refresh
    // does that; other calls reuse the stored value. With absolute 100 s and continuous 160 s the
    // offset becomes 60, and a later 100.02 s turns into 160.02 s.
    if (gClockOffset == -1 || refreshOffset) {
        double continuous = 0;
        // On failure both the stored offset and out keep their old values, so the caller must
        // supply its own fallback time.
        if (!QJUtils::convertMachAbsoluteToMachContinuous_RealTime(machAbsoluteSeconds, continuous))
            return false;
        gClockOffset = continuous - machAbsoluteSeconds;
        out = continuous > 0 && std::isfinite(continuous) ? uint64_t(continuous * 1e9) : 0;
        return true;
    }
    const double continuous = gClockOffset.load() + machAbsoluteSeconds;
    out = continuous > 0 && std::isfinite(continuous) ? uint64_t(continuous * 1e9) : 0;
    return true;
}

void QJGnssDaemonDevice::injectAssistanceMotion(QJMotionActivity activity) {
    const uint64_t nowNs = satd::util::machContinuousTimeNs();
    uint64_t timeNs = 0;
    const double ts = activity.timestamp;
    // The order matters: the conversion runs only for a positive, finite timestamp. The offset is
    // refreshed for each activity. If any step fails, the activity is stamped with the current
    // time rather than dropped.
    if (!(ts > 0 && std::isfinite(ts) && toMachContinuousNs(ts, true, timeNs))) {
        SATD_LOG_INFO("#satd,injectAssistanceMotion,invalid timestamp,%{public}.1f", ts);
        timeNs = nowNs;
    }
    // The age is clamped to 0 because an unsigned difference would wrap for an activity stamped
    // slightly after nowNs.
    SATD_LOG_DEBUG("#satd,feeding motionState,%d,ageNs,%llu", int(activity.type),
                   (unsigned long long)(nowNs > timeNs ? nowNs - timeNs : 0));
    const int c = int(activity.confidence);
    pg::MovingState moving = pg::MS_kUnknown;
    int context = -1; // -1: unchanged
    switch (int(activity.type)) {
    case 0:
        moving = pg::MS_kUnknown;
        context = pg::MAC_kUnknown;
        break;
    // Types 1 and 2 say that the device is still, not what its user is doing, so they leave the
    // context alone and the previous one carries over.
    case 1:
        moving = pg::MS_kFrozen;
        break;
    case 2:
        moving = c == 2 ? pg::MS_kFrozen : pg::MS_kNotMoving;
        break;
    case 3:
    case 7:
    case 9:
    case 41:
    case 61:
    case 62:
        moving = pg::MS_kMoving;
        context = pg::MAC_kMoving;
        break;
    // From here on a specific context needs confidence 2; with less, the activity is reported only
    // as moving. Type 8 is more lenient and accepts 1 as well.
    case 4:
        moving = pg::MS_kMoving;
        context = c == 2 ? pg::MAC_kWalking : pg::MAC_kMoving;
        break;
    case 5:
    case 52:
    case 56:
        moving = pg::MS_kMoving;
        context = c == 2 ? pg::MAC_kDriving : pg::MAC_kMoving;
        break;
    case 6:
        moving = pg::MS_kMoving;
        context = c == 2 ? pg::MAC_kCycling : pg::MAC_kMoving;
        break;
    case 8:
        moving = pg::MS_kMoving;
        context = c == 1 || c == 2 ? pg::MAC_kRunning : pg::MAC_kMoving;
        break;
    // Types 10 and 11 combine standing still with a driving context. At confidence 0 the context
    // is left unchanged, while the moving state is still reported.
    case 10:
        moving = pg::MS_kFrozen;
        if (c >= 1)
            context = pg::MAC_kDriving;
        break;
    case 11:
        moving = c == 2 ? pg::MS_kFrozen : pg::MS_kNotMoving;
        if (c >= 1)
            context = pg::MAC_kDriving;
        break;
    case 18240:
        moving = pg::MS_kMoving;
        context = c == 2 ? pg::MAC_kSwimming : pg::MAC_kMoving;
        break;
    case 90603:
        moving = pg::MS_kMoving;
        context = pg::MAC_kWheelchair;
        break;
    // These types end up like the default case, but are listed so that they do not log an
    // unhandled type.
    case 100:
    case 2010:
    case 2020:
    case 2048:
    case 2061:
    case 2065:
    case 2071:
    case 2150:
    case 3015:
    case 11805:
    case 12150:
    case 17150:
    case 19150:
        moving = pg::MS_kUnknown;
        context = pg::MAC_kUnknown;
        break;
    default:
        SATD_LOG("#satd,Unhandled activity type case,%{public}d", int(activity.type));
        moving = pg::MS_kUnknown;
        context = pg::MAC_kUnknown;
        break;
    }
    // The context is a member because it outlives the call. It must be updated before the message
    // and the session code below are built, since both read it and not the local value.
    if (context >= 0)
        fMotionActivityContext = context;
    pg::Reliability reliability = pg::REL_kNotSet;
    switch (c) {
    case 0:
        reliability = pg::REL_kLow;
        break;
    case 1:
        reliability = pg::REL_kMedium;
        break;
    case 2:
        reliability = pg::REL_kHigh;
        break;
    // A confidence outside 0 to 2 does not stop the injection; it goes out with the reliability
    // not set.
    default:
        SATD_LOG("#satd,Unhandled activity confidence case,%{public}d", c);
        break;
    }
    auto* m = newRequest(ps::Request_Type_SET_ASSISTANCE_MOTION_ACTIVITY_CONTEXT)
                  .mutable_set_assistance_motion_activity_context();
    m->set_mach_continuous_time_ns(timeNs);
    m->set_moving_state(moving);
    m->set_context(
        pg::MotionActivityContext(gnss::Convert::motionActivityToProtobuf(fMotionActivityContext)));
    m->set_motion_reliability(reliability);
    // The motion request has to be issued before newRequest is called again for the mount state,
    // as both operations fill the pending request.
    issueRequest();
    // The mount state rides with every motion context, at the same time; the record has no third
    // value, so anything else from the classifier reads as unknown.
    const QJMotionActivity::MountedState mount = activity.mountedState;
    auto* s = newRequest(ps::Request_Type_SET_ASSISTANCE_MOUNT_STATE).mutable_set_assistance_mount_state();
    s->set_mach_continuous_time_ns(timeNs);
    s->set_mount_state(mount == QJMotionActivity::kMounted      ? pg::DMS_kMounted
                       : mount == QJMotionActivity::kNotMounted ? pg::DMS_kNotMounted
                                                                : pg::DMS_kUnknown);
    issueRequest();
    // The session's mounted code is the one the baseband controllers keep: 1 mounted, 2 not, 0 unknown.
    fSessionData.fMountedState = gnss::Convert::sessionMountedCode(mount);
    // The session code follows the stored context, not the latest type. Type 5 at confidence 2
    // gives driving, code 3; a following type 2 at confidence 2 keeps code 3 while fMovingState
    // below changes from 2 to 3.
    switch (fMotionActivityContext) {
    case pg::MAC_kMoving:
        fSessionData.fMotionActivity = 1;
        break;
    case pg::MAC_kWalking:
        fSessionData.fMotionActivity = 2;
        break;
    case pg::MAC_kDriving:
        fSessionData.fMotionActivity = 3;
        break;
    case pg::MAC_kCycling:
        fSessionData.fMotionActivity = 4;
        break;
    case pg::MAC_kRunning:
        fSessionData.fMotionActivity = 5;
        break;
    case pg::MAC_kSwimming:
        fSessionData.fMotionActivity = 6;
        break;
    case pg::MAC_kWheelchair:
        fSessionData.fMotionActivity = 7;
        break;
    default:
        fSessionData.fMotionActivity = 0;
        break;
    }
    // The session uses its own numbering: 1 not moving, 2 moving, 3 frozen and 0 for unknown.
    fSessionData.fMovingState = moving == pg::MS_kNotMoving ? 1
                                : moving == pg::MS_kMoving  ? 2
                                : moving == pg::MS_kFrozen  ? 3
                                                            : 0;
}

// A request is sent for every type, even one without a counterpart in the protocol; in that case
// the type field stays unset.
void QJGnssDaemonDevice::injectAssistanceSignalEnv(
    QJSignalEnvironmentProvider_Type::SignalEnvironmentType type) {
    auto* e = newRequest(ps::Request_Type_SET_ASSISTANCE_SIGNAL_ENVIRONMENT)
                  .mutable_set_assistance_signal_environment();
    switch (int(type)) {
    case 0:
        e->set_signal_environment_type(pg::kSignalEnvUnavailable);
        break;
    case 1:
    case 6:
        e->set_signal_environment_type(pg::kSignalEnvRural);
        break;
    case 2:
        e->set_signal_environment_type(pg::kSignalEnvUrban);
        break;
    case 3:
    case 4:
        e->set_signal_environment_type(pg::kSignalEnvDenseUrban);
        break;
    default:
        break; // marine and anything else: no type
    }
    issueRequest();
    const int value = int(type);
    // The session keeps the finer input value, not the one sent: 3 and 4 stay distinct although
    // both go out as dense urban, and 6 stays 6 although it goes out as rural. Type 5 and unknown
    // values become 0.
    fSessionData.fSignalEnvironment = (value >= 0 && value <= 4) || value == 6 ? value : 0;
}

void QJGnssDaemonDevice::injectRawPressure(const GNSS::RawPressureSampleVector& samples) {
    if (samples.empty()) {
        SATD_LOG_FAULT("#satd,GBRO,Empty Presssure");
        return;
    }
    auto* p = newRequest(ps::Request_Type_SET_ASSISTANCE_PRESSURE).mutable_set_assistance_pressure();
    // Only the first sample refreshes the clock offset. The rest reuse it, which saves a clock
    // conversion per sample and keeps the spacing between the samples intact.
    bool first = true;
    for (const GNSS::RawPressureSample& sample : samples) {
        uint64_t ns = 0;
        // A sample whose time cannot be converted is still sent, with a time of 0, so the batch
        // keeps its size and order.
        if (!toMachContinuousNs(sample.timestamp, first, ns)) {
            SATD_LOG_INFO("#satd,Could not get cont time for pressure sample");
            ns = 0;
        }
        first = false;
        auto* out = p->add_samples();
        out->set_mach_continuous_time_ns(ns);
        out->set_pressure(sample.pressure);
    }
    issueRequest();
}

// Fills one three-axis sample for both accelerometer and gyroscope; the caller chooses the unit
// conversion through scale. The product is formed in double and narrowed to float only at the end.
void QJGnssDaemonDevice::populateProtoSensorSample(const GNSS::RawSensorSample& sample,
                                                   pg::SensorSample3Axis* out, bool refreshOffset,
                                                   double scale) const {
    uint64_t ns = 0;
    if (!toMachContinuousNs(sample.timestamp, refreshOffset, ns)) {
        SATD_LOG_INFO("#satd,Could not get cont time for inertial sensor sample");
        ns = 0;
    }
    out->set_mach_continuous_time_ns(ns);
    out->set_x(float(double(sample.x) * scale));
    out->set_y(float(double(sample.y) * scale));
    out->set_z(float(double(sample.z) * scale));
}

void QJGnssDaemonDevice::injectRawSensorSamples(const GNSS::RawSensorSampleVector& samples) {
    if (samples.empty()) {
        SATD_LOG_FAULT("#satd,GPSSENSOR,No Sensor Samples");
        return;
    }
    // The first sample decides the kind for the whole batch, so callers must pass samples of a
    // single sensor. The empty check above has to come first, because front() needs an element.
    const uint8_t kind = samples.front().sensorType;
    if (kind != 1 && kind != 2) {
        SATD_LOG_FAULT("#satd,GPSSENSOR,unsupported Type");
        return;
    }
    const bool accel = kind == 1;
    // Accelerations go from g to metres per second squared with the sign reversed, so -1 becomes
    // 9.80665. Rotation rates go from degrees to radians, so 90 becomes about 1.5708.
    const double scale = accel ? -9.80665 : 0.017453292519943295;
    ps::Request& request =
        newRequest(accel ? ps::Request_Type_SET_ASSISTANCE_ACCEL : ps::Request_Type_SET_ASSISTANCE_GYRO);
    bool first = true;
    for (const GNSS::RawSensorSample& sample : samples) {
        // The mutable accessor creates the sub-message on first use and returns the same one
        // afterwards, so calling it in the loop collects all samples in one record.
        pg::SensorSample3Axis* out = accel ? request.mutable_set_assistance_accel()->add_samples()
                                           : request.mutable_set_assistance_gyro()->add_samples();
        populateProtoSensorSample(sample, out, first, scale);
        first = false;
    }
    // Records in the session data that this sensor has delivered samples; nothing here sets the
    // flag back.
    if (accel)
        fSessionData.fAccelInjected = true;
    else
        fSessionData.fGyroInjected = true;
    issueRequest();
}
