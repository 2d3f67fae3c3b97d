// Map and vehicle assistance of QJGpsControllerMerlin: a map's direction of travel goes to the engine as its
// course, map-matched positions as position assistance; speed and yaw-rate sets from a connected vehicle
// become odometer and gyro entries for the engine, guarded against sets that disagree grossly with the fixes,
// and inertial aiding of the watch's own sensors gives way while vehicle data flows.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceConversions.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceSerializer.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantTypes.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerMerlin.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerProtocol.h"
#include "Daemon/Positioning/Heron/QJPGnssAssistance.pb.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double kMaxSpeedForInertialAiding = 23.7; // m/s of the 20-fix mean
// Together with kMinSpeedSigma this allows at least 8 * 1.5 = 12 m/s between vehicle and fix
// speed, however small an accuracy the fix claims.
constexpr double kGrossErrorFactor = 8.0;
constexpr double kMinSpeedSigma = 1.5; // m/s
// In m/s; a vehicle speed above it overrules a motion activity that says the device is still.
constexpr double kStaticOverrideSpeed = 0.15;
// The engine counts sample times in 32-bit milliseconds: a time it cannot hold is never converted.
constexpr double kMaxVehicleSampleTime = 4294967.295; // s

// A record's flag read as its byte: the record is a copy of notification bytes, and a byte other than 0
// or 1 is no valid bool to load (any non-zero byte counts as set).
bool flag(const bool& value) {
    unsigned char byte = 0;
    std::memcpy(&byte, &value, 1);
    return byte != 0;
}

// Zero and negative gaps, from repeated or reordered samples, are refused as well as long ones;
// NaN fails both comparisons.
bool gapUsable(double gap) {
    return gap > 0 && gap < QJGpsControllerMerlin::kMaxVehicleSampleGap;
}

bool isStillActivity(int32_t type) {
    return type == QJMotionActivity::kTypeFrozen || type == QJMotionActivity::kTypeStatic ||
           type == QJMotionActivity::kTypeInVehicleFrozen || type == QJMotionActivity::kTypeInVehicleStatic;
}

// The assistant stamps map records with the device's continuous clock; the engine takes absolute time.
double absoluteTimeOfContinuous(double continuousSeconds) {
    // The record's age on the continuous clock is taken off the current absolute time: a stamp of
    // 4998.5 s read at 5000 s is 1.5 s old, so the result lies 1.5 s before now.
    return PVAbsoluteTimeGetCurrent() - (double(PVMachContinuousTime()) * 1e-9 - continuousSeconds);
}

} // namespace

// Records are copied into the controller's own structs and passed to their handlers. The caller
// already holds the mutex and each handler locks it again, so it has to be recursive.
void QJGpsControllerMerlin::onGpsAssistantNotificationInternal(
    int notification, const QJGpsAssistant_Type::NotificationData& data) {
    PV_ASSERT_MSG(mutex().__assertOwned(), "onGpsAssistantNotificationInternal");
    switch (notification) {
    case QJGpsAssistant_Type::kNotificationDirectionOfTravel: {
        const auto record = data.as<QJGpsAssistant_Type::DirectionOfTravelAssistance>();
        DirectionOfTravel dot;
        dot.time = absoluteTimeOfContinuous(record.machContinuousTime);
        dot.latitude = record.latitude;
        dot.longitude = record.longitude;
        dot.course = record.azimuth;
        dot.courseUncertainty = record.azimuthUncertainty;
        dot.roadWidth = record.width;
        dot.startLatitude = record.segmentStartLatitude;
        dot.startLongitude = record.segmentStartLongitude;
        dot.length = record.segmentLength;
        dot.isTunnel = flag(record.isTunnel), dot.isOneWay = flag(record.isOneWay);
        dot.isRailWay = flag(record.isRailWay), dot.isBridge = flag(record.isBridge);
        processGpsAssistantDirectionOfTravel(dot);
        break;
    }
    case QJGpsAssistant_Type::kNotificationMapMatchedPosition: {
        const auto record = data.as<QJGpsAssistant_Type::MapMatchedPositionAssistance>();
        processGpsAssistantMapMatchedPosition({absoluteTimeOfContinuous(record.machContinuousTime),
                                               record.latitude, record.longitude, record.semiMajorAxis,
                                               record.semiMinorAxis, record.azimuth});
        break;
    }
    case QJGpsAssistant_Type::kNotificationVehicleSpeed: {
        // The batch's two producer words are its speed type and gear, the assistant's marker the second
        // flag word. Only the samples the count names are copied; the handler checks the count itself.
        const auto batch = data.as<QJNmeaSCD>();
        VehicleSpeedSet set;
        set.baseTime = batch.baseTime;
        set.speedType = batch.producerFlags[0];
        set.gear = batch.producerFlags[1];
        set.flags = batch.validityChanged;
        set.sampleCount = batch.sampleCount;
        // The clamp keeps a negative or oversized count from running past the arrays, while the
        // unclamped count is passed on so that the handler can refuse the set.
        for (int i = 0; i < std::clamp(batch.sampleCount, 0, kMaxVehicleSamples); ++i) {
            set.offsets[i] = batch.sampleTimeOffset[i];
            set.speeds[i] = batch.speed[i];
        }
        processGpsAssistantVehicleSpeed(set);
        break;
    }
    case QJGpsAssistant_Type::kNotificationVehicleGyro: {
        const auto batch = data.as<QJNmeaGCD>();
        VehicleGyroSet set;
        set.baseTime = batch.baseTime;
        set.sampleCount = batch.sampleCount;
        // The presence of all three axes is carried over, though processGpsAssistantVehicleGyro
        // uses only the third.
        for (int axis = 0; axis < 3; ++axis)
            set.axisPresent[axis] = batch.axisValid[axis] != 0;
        for (int i = 0; i < std::clamp(batch.sampleCount, 0, kMaxVehicleSamples); ++i) {
            set.samples[i].offset = batch.samples[i].timeOffset;
            for (int axis = 0; axis < 3; ++axis)
                set.samples[i].rates[axis] = batch.samples[i].rate[axis];
        }
        processGpsAssistantVehicleGyro(set);
        break;
    }
    default:
        GPS_LOG("#Warning Unsupported notification %d", notification);
        break;
    }
}

// A message goes out whole or not at all: one entry out of range returns before anything is sent.
// The callers get no result, so they report success either way.
void QJGpsControllerMerlin::sendInjectVehicleData(const VehicleData& data) {
    QJQmiPdsManager_Type::VehicleSensorData sensor;
    // The limit equals 2^32 - 1 ms, about 49.7 days. Sample times must therefore count from a
    // recent origin; present-day absolute times, above 700 million seconds, would be refused.
    auto usable = [](double t) { return t >= 0 && t <= kMaxVehicleSampleTime; };
    for (const auto& [time, distance] : data.odometer) {
        // Written as a negation so that a NaN distance is refused along with a negative one.
        if (!usable(time) || !(distance >= 0)) {
            GPS_LOG("#Warning GRANITE,vehicleData,odometer entry out of range,time,%.3lf,discarding", time);
            return;
        }
        sensor.odometer.push_back({time, distance});
    }
    for (const auto& [time, rate] : data.yawRates) {
        // Only the time is checked here, because processGpsAssistantVehicleGyro has already
        // bounded the rate.
        if (!usable(time)) {
            GPS_LOG("#Warning GRANITE,vehicleData,gyro entry out of range,time,%.3lf,discarding", time);
            return;
        }
        QJQmiPdsManager_Type::VehicleSample sample;
        sample.time = time;
        sample.z = float(rate);
        sensor.gyro.push_back(sample);
    }
    if (!sensor.gyro.empty())
        sensor.gyroAxes = 4; // the yaw axis only
    // The flags go out only with odometer entries, so the value 4 that a gyro set carries shows up
    // in the log but not in the message.
    sensor.odometerFlags = sensor.odometer.empty() ? 0 : data.flags;
    GPS_LOG_DEBUG("GRANITE,vehicleData,odometerEntries,%zu,gyroEntries,%zu,flags,%u", data.odometer.size(),
                  data.yawRates.size(), data.flags);
    if (fQmiPdsManager)
        fQmiPdsManager->sendInjectVehicleData(sensor);
}

// The result tells whether the assistance was valid, not whether it was sent: without a PDS
// manager it is still logged, counted and answered with true.
bool QJGpsControllerMerlin::processGpsAssistantDirectionOfTravel(const DirectionOfTravel& dot) {
    MutexLock lock(mutex());
    GPS_LOG_DEBUG("DOT,%.1lf,lat,%{private}.7lf,lon,%{private}.7lf,course,%.1lf,courseUnc,%.1lf,rw,%.1lf,"
                  "startLat,%{private}.7lf,startLon,%{private}.7lf,length,%.1lf",
                  dot.time, dot.latitude, dot.longitude, dot.course, dot.courseUncertainty, dot.roadWidth,
                  dot.startLatitude, dot.startLongitude, dot.length);
    // Moves the origin from 2001 to 1970: 728697600 s becomes 1707004800 s, or 1707004800000 ms.
    // The upper bound below stays under 2^64, about 1.84e19, as converting a larger double to
    // uint64_t is undefined.
    const double utcMs = (dot.time + kPVAbsoluteTimeIntervalSince1970) * 1000.0;
    // A course that is not a number, or a time before 1970 or past what the engine's 64-bit field holds,
    // is as unusable as a negative course.
    if (!(float(dot.course) >= 0) || !std::isfinite(dot.course) || !(dot.courseUncertainty > 0.01) ||
        !std::isfinite(dot.courseUncertainty) || !(utcMs >= 0 && utcMs < 1.8e19)) {
        GPS_LOG_FAULT("DOT,invalid assistance");
        return false;
    }
    QJQmiPdsManager_Type::DirectionOfTravelInfo info;
    info.utcMs = uint64_t(utcMs);
    info.course = float(dot.course);
    info.courseUncertainty = float(dot.courseUncertainty);
    info.reliability = 3;
    if (fQmiPdsManager)
        fQmiPdsManager->sendInjectDirectionOfTravel(info);
    // The converter takes the assistant's record type, so the segment is rebuilt from dot. Its own
    // clock field is not filled; the absolute time is passed separately.
    if (auto& log = QJGnssAssistanceSerializer::instance(); log.isEnabled()) {
        QJP::LogEntry::PublicData::MapVector record;
        QJGpsAssistant_Type::DirectionOfTravelAssistance segment;
        segment.segmentStartLatitude = dot.startLatitude;
        segment.segmentStartLongitude = dot.startLongitude;
        segment.latitude = dot.latitude;
        segment.longitude = dot.longitude;
        segment.segmentLength = dot.length;
        segment.azimuth = dot.course;
        segment.azimuthUncertainty = dot.courseUncertainty;
        segment.width = dot.roadWidth;
        segment.isTunnel = dot.isTunnel, segment.isOneWay = dot.isOneWay;
        segment.isRailWay = dot.isRailWay, segment.isBridge = dot.isBridge;
        QJGnssAssistanceConvertDirectionOfTravelToProtobuf(segment, dot.time, &record);
        log.logMapVector(record);
    }
    ++fSessionMetrics.fMapVectorRequestCount;
    return true;
}

// Unlike the direction of travel, a position counts and returns true only when there is a PDS
// manager to send it.
bool QJGpsControllerMerlin::processGpsAssistantMapMatchedPosition(const MapMatchedPosition& p) {
    MutexLock lock(mutex());
    GPS_LOG_DEBUG("MapMatchedPosAssist,%.1lf,lat,%{private}.7lf,lon,%{private}.7lf,a,%.2lf,b,%.2lf,az,%.3lf",
                  p.time, p.latitude, p.longitude, p.semiMajor, p.semiMinor, p.azimuth);
    // An engine that takes the 95 % ellipse gets it whole; the others the circle of its radius at one sigma.
    const bool ellipse = QJPlatformInfo::supportsPositionUncertaintyEllipse();
    const double utcMs = (p.time + kPVAbsoluteTimeIntervalSince1970) * 1000.0;
    // Dividing by 2.45 scales a two-dimensional 95 % radius to one sigma: semi-axes of 40 m and 30
    // m give 50 / 2.45, about 20.4 m.
    const double horizontal = std::sqrt(p.semiMajor * p.semiMajor + p.semiMinor * p.semiMinor) / 2.45;
    // A NaN or infinite semi-axis makes horizontal non-finite, so this test covers the axes for
    // the ellipse too. The azimuth matters only there, since a circle has no orientation.
    if (!std::isfinite(utcMs) || !(utcMs > 0) || !(std::fabs(p.latitude) <= 90) ||
        !(std::fabs(p.longitude) <= 180) || !std::isfinite(horizontal) ||
        (ellipse && !std::isfinite(p.azimuth))) {
        GPS_LOG("#Warning MapMatchedPosAssist,unusable position,discarding");
        return false;
    }
    if (!fQmiPdsManager)
        return false;
    if (ellipse)
        fQmiPdsManager->sendInjectPositionDataWithEllipse(uint64_t(utcMs), p.latitude, p.longitude, 0.0, 0.0,
                                                          p.semiMajor, p.semiMinor, p.azimuth, 3000.0, 3, 0,
                                                          7, 9, 0, 0);
    else
        fQmiPdsManager->sendInjectPositionData(uint64_t(utcMs), p.latitude, p.longitude, 0.0, 0.0, horizontal,
                                               3000.0, 3, 0, 7, 9, 0, 0);
    ++fSessionMetrics.fMapMatchedPositionCount;
    return true;
}

// Integrates the speeds over time by the trapezoid rule into a running odometer. It returns true
// only when a set continues the previous one and its entries are handed to sendInjectVehicleData.
bool QJGpsControllerMerlin::processGpsAssistantVehicleSpeed(const VehicleSpeedSet& set) {
    MutexLock lock(mutex());
    const int n = set.sampleCount;
    // The code below reads the first and the last sample by index, so an empty or oversized set
    // must end here.
    if (n < 1 || n > kMaxVehicleSamples) {
        GPS_LOG_FAULT("GRANITE,vehicleSpeed,invalid sample count,%{public}d", n);
        return false;
    }
    if (set.speedType != kCombinedVehicleSpeed) {
        GPS_LOG_FAULT("GRANITE,only combined vehicle speed type supported");
        return false;
    }
    // The sums below would carry a sample without a finite time or speed into every later odometer value.
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(set.baseTime + set.offsets[i]) || !std::isfinite(set.speeds[i])) {
            GPS_LOG_FAULT("GRANITE,vehicleSpeed,sample without a finite time or speed,%{public}d,discarding",
                          i);
            return false;
        }
    GPS_LOG_DEBUG("GRANITE,vehicleSpeed,sampleCount,%d,firstSampleTime,%.3lf,firstSpeedSample,%.3lf", n,
                  set.baseTime + set.offsets[0], set.speeds[0]);
    // Once a gross error has set this flag, later sets are turned away here before they touch the
    // odometer.
    if (fBadVehicleSpeed) {
        GPS_LOG_DEBUG("GRANITE,badGraniteSpeed");
        return false;
    }
    // Only the newest sample is compared with the current fix and the speed limit, as it lies
    // closest to the fix in time.
    const double v = set.speeds[n - 1];
    const QJDaemonLocation& fix = fCurrentGpsLocation.location;
    // The check applies only if the fix has a valid position and speed. With a speed accuracy of
    // 0.5 m/s the 1.5 m/s floor holds and 12 m/s is allowed, so a fix at 10 and a vehicle at 23
    // m/s fail; an accuracy of 2 m/s allows 16.
    if (fix.horizontalAccuracy > 0 && fix.speed >= 0 && fix.speedAccuracy > 0 &&
        !(std::fabs(v - fix.speed) <=
          kGrossErrorFactor * std::max(double(fix.speedAccuracy), kMinSpeedSigma))) {
        // A NaN speed fails the comparison too and is as unusable.
        fBadVehicleSpeed = true;
        GPS_LOG_FAULT("GRANITE,vehicleSpeedGrossError,%{public}.1lf,gpsSpeed,%{public}.1lf,discarding", v,
                      double(fix.speed));
        return false;
    }
    // Only this set is dropped, without setting fBadVehicleSpeed. The previous end is kept, so the
    // next set can still join on if its gap is short enough.
    if (!(v <= kMaxVehicleSpeed)) {
        GPS_LOG_DEBUG("GRANITE,vehicleSpeed,%.1lf,exceeds,maxSpeed,%.1lf,discarding", v, kMaxVehicleSpeed);
        return false;
    }
    // A rolling vehicle contradicts a still activity, so a copy with type and confidence 0 takes
    // the normal motion path. The other fields of the activity are kept.
    if (v > kStaticOverrideSpeed && isStillActivity(fMotionActivity.type)) {
        QJMotionActivity moving = fMotionActivity;
        moving.type = QJMotionActivity::Type(0);
        moving.confidence = QJMotionActivity::Confidence(0);
        GPS_LOG_DEBUG("GRANITE,StaticOverride,lastActivity,%d,lastConf,%d,newActivity,%d,newConf,%d",
                      int(fMotionActivity.type), int(fMotionActivity.confidence), 0, 0);
        onMotionNotification(1, moving);
    }
    VehicleData data;
    // Bit 0 marks reverse gear and bit 1 a non-zero flag word; sendInjectVehicleData forwards them
    // as the odometer flags.
    if (set.gear == kReverseGear)
        data.flags |= 1;
    if (set.flags != 0)
        data.flags |= 2;

    const double now = PVAbsoluteTimeGetCurrent();
    // Keeps the end of this set as the start of the next. fLastVehicleSpeedTime is host time for
    // the recency checks, while the end time is on the samples' own clock; the two must not be
    // mixed.
    const auto recordEnd = [&] {
        fLastVehicleSpeedTime = now;
        fPriorVehicleSpeedEndTime = set.baseTime + set.offsets[n - 1];
        fPriorVehicleSpeed = set.speeds[n - 1];
        GPS_LOG_DEBUG("GRANITE,fPriorVehicleSpeedAssistance.timestamp,%.4lf", fPriorVehicleSpeedEndTime);
    };
    // An end time of 0 stands for no previous set, so the next one starts afresh with the odometer
    // at zero. The constant false lets the loop below return the call directly.
    const auto discard = [&](double prior, double current) {
        GPS_LOG_DEBUG("GRANITE,vehicleSpeed,delta time,prior,%.4lf,current,%.4lf,discarding this sample set",
                      prior, current);
        fVehicleOdometer = 0;
        fPriorVehicleSpeedEndTime = 0;
        fPriorVehicleSpeed = 0;
        return false;
    };
    // Distance gained in this set on top of fVehicleOdometer, which changes only once the whole
    // set has passed.
    double increment = 0;
    bool firstUsable = false;
    if (fPriorVehicleSpeedEndTime != 0) {
        const double gap = set.baseTime + set.offsets[0] - fPriorVehicleSpeedEndTime;
        if (gapUsable(gap)) {
            // Bridges the gap between two sets with the mean of the speeds at its ends: 10 m/s at
            // 100.0 s and 12 m/s at 100.1 s add 0.1 * 22 / 2 = 1.1 m.
            increment = gap * (fPriorVehicleSpeed + set.speeds[0]) / 2;
            data.odometer.emplace_back(set.baseTime + set.offsets[0], fVehicleOdometer + increment);
            firstUsable = true;
        } else {
            // The result is ignored on purpose of the flow: the loop still checks the gaps inside
            // this set, whose end can then begin a new series.
            discard(fPriorVehicleSpeedEndTime, set.baseTime + set.offsets[0]);
        }
    }
    // A bad gap inside the set makes its end useless as a start, so nothing is recorded. Otherwise
    // the sum runs on: after the 1.1 m above, a sample 0.1 s later at 14 m/s adds 1.3 m, for 2.4 m
    // in total.
    for (int i = 1; i < n; ++i) {
        const double gap = set.offsets[i] - set.offsets[i - 1];
        if (!gapUsable(gap))
            return discard(set.offsets[i - 1], set.offsets[i]);
        increment += gap * (set.speeds[i - 1] + set.speeds[i]) / 2;
        data.odometer.emplace_back(set.baseTime + set.offsets[i], fVehicleOdometer + increment);
    }
    if (!firstUsable) {
        // The first set after a start, or one after a gap: only its end is kept, as the next set's start.
        recordEnd();
        return false;
    }
    if (data.odometer.empty()) {
        GPS_LOG_FAULT("qmiVehicleData.odometerData.empty()==true");
        return false;
    }
    // The total advances before sending, so the next set continues from it even if this message is
    // dropped.
    fVehicleOdometer = data.odometer.back().second;
    recordEnd();
    sendInjectVehicleData(data);
    return true;
}

// Converts yaw rates from degrees to radians per second and, once both vehicle streams are active,
// switches off aiding by the device's own sensors.
bool QJGpsControllerMerlin::processGpsAssistantVehicleGyro(const VehicleGyroSet& set) {
    MutexLock lock(mutex());
    const int n = set.sampleCount;
    if (n < 1 || n > kMaxVehicleSamples) {
        GPS_LOG("#Warning GRANITE,invalid gyro sample count,%d", n);
        return false;
    }
    if (fBadVehicleGyro) {
        GPS_LOG_DEBUG("GRANITE,badGraniteGyro");
        return false;
    }
    VehicleData data;
    const bool hasZ = set.axisPresent[2];
    // Times are checked for the whole set first. A bad time costs only this set, whereas an
    // excessive rate below blocks the gyro data that follows.
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(set.baseTime + set.samples[i].offset)) {
            GPS_LOG("#Warning GRANITE,vehicleGyro,sample without a finite time,%d,discarding", i);
            return false;
        }
    for (int i = 0; i < n; ++i) {
        const VehicleGyroSample& sample = set.samples[i];
        if (hasZ) {
            const double rate = sample.rates[2];
            // A NaN rate fails this test too. One bad reading drops the whole set, including
            // samples already converted, because nothing has been sent yet.
            if (!(std::fabs(rate) <= kMaxVehicleYawRate)) {
                fBadVehicleGyro = true;
                GPS_LOG_FAULT(
                    "GRANITE,vehicleGyroDps,%{public}.1lf,exceedsMax,%{public}.1lf,discarding all gyro "
                    "data from now",
                    rate, kMaxVehicleYawRate);
                return false;
            }
            // A rate of 90 degrees per second becomes about 1.571 rad/s.
            data.yawRates.emplace_back(set.baseTime + sample.offset, rate * M_PI / 180.0);
        }
    }
    data.flags = hasZ ? 4 : 0;
    GPS_LOG_DEBUG("GRANITE,vehicleGyro,numSamples,%d,flags,%d", n, int(data.flags));
    // Returning before fLastVehicleGyroTime is updated keeps a set without yaw from counting as
    // active gyro data and displacing inertial aiding.
    if (!hasZ)
        return false;
    sendInjectVehicleData(data);
    const double now = PVAbsoluteTimeGetCurrent();
    fLastVehicleGyroTime = now;
    // The test for a positive time excludes a speed stream that never started. Speed counts as
    // active from the first set whose end was recorded, even if that set sent no odometer entries.
    if (fLastVehicleSpeedTime > 0 && now - fLastVehicleSpeedTime < kVehicleDataRecent && inertialAidingOn()) {
        GPS_LOG_DEBUG("GRANITE,vehicleSpeedActive,vehicleGyroActive,turnOffInertialSensorAiding");
        turnOffInertialSensorAiding();
    }
    return true;
}

// Each condition can only withdraw the permission of the base class, never grant it; watches are
// refused before the base class is asked.
bool QJGpsControllerMerlin::isInertialAidingAllowed() {
    if (QJPlatformInfo::isWatch())
        return false;
    bool allowed = QJGpsControllerKestrel::isInertialAidingAllowed();
    // An empty statistic counts as speed 0, which avoids a division by zero and leaves aiding
    // allowed before any speeds are in.
    const double mean =
        fSpeedStats20.count() ? double(fSpeedStats20.sum()) / double(fSpeedStats20.count()) : 0;
    const double now = PVAbsoluteTimeGetCurrent();
    if (allowed && mean > kMaxSpeedForInertialAiding)
        allowed = false;
    // Both streams must be recent, so speed or gyro data alone does not stop aiding. This uses the
    // same window as processGpsAssistantVehicleGyro, which turns aiding off, and so keeps it from
    // being allowed again while the data flows.
    if (allowed && now - fLastVehicleSpeedTime < kVehicleDataRecent &&
        now - fLastVehicleGyroTime < kVehicleDataRecent) {
        GPS_LOG_DEBUG("GRANITE,vehicleSpeedActive,vehicleGyroActive,isInertialAidingAllowed,0");
        allowed = false;
    }
    GPS_LOG_DEBUG("GPS_SEN_AID,isInertialAidingAllowed,%d", allowed);
    return allowed;
}
