// The position-service manager's assistance injections: position, speed and its bounds, measurement
// control, signal environment, motion, course, vehicle batches, sensor sample blocks, absolute time and
// line-of-sight data, each one request (sensor blocks: one per 50 samples) through sendQmiMessage.
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManager.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsHandwrittenTlvs.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsMessages.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiTlv.h"
#include "Platform/Core/PVFloatToInteger.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {
constexpr size_t kMaxSamples = 50;
constexpr float kUnknownAltitude = FLT_MAX;

// A sample's time in whole ms; a time outside the field (a sensor's, not ours) is clamped, NaN is 0.
uint32_t firstSampleMs(double seconds) {
    return PVSaturateToInteger<uint32_t>(std::floor(seconds * 1000.0) + 0.1);
}

// The vehicle record's times, offsets and distances are 32-bit words: a value outside them (or not a
// number) would make the conversion undefined, so such a batch is not sent.
bool fitsWord(double value) {
    return value >= 0 && value <= double(UINT32_MAX);
}
bool firstSampleFits(double seconds) {
    return fitsWord(std::floor(seconds * 1000.0) + 0.1);
}
} // namespace

float QJQmiPdsManager::horizontalUncertaintyOfEllipse(float semiMajor, float semiMinor) {
    const float root = std::sqrt(semiMajor * semiMajor + semiMinor * semiMinor);
    return float(double(root) * 2.0 / 2.45);
}

void QJQmiPdsManager::sendInjectPositionData(PositionInjection p) {
    MutexLock lock(mutex());
    if (p.horzUnc < 0) {
        QJ_QMI_FAULT("Attempt to feed position assistance with horizontal uncertainty < 0");
        return;
    }
    if (p.horzUnc == 0) {
        p.horzUnc = 3000.0f;
        QJ_QMI_FAULT(
            "Attempt to feed position assistance with horizontal uncertainty == 0,override,%{public}.1lf",
            3000.0);
    }
    if (clientStarted() && fCellularEmergencyActive) {
        QJ_QMI_DEBUG("sending position assitance during emergency mode");
    } else if (!isClientReady()) {
        QJ_QMI_DEFAULT("#Warning QMI_PDS_INJECT_POSITION_DATA,not sent,%{private}.8lf,%{private}.8lf",
                       p.latitude, p.longitude);
        return;
    }
    const auto shown = [](float altitude) { return altitude == kUnknownAltitude ? -1.0 : double(altitude); };
    QJ_QMI_DEBUG(
        "QMI,0x%04X,%{public}s,time,%llu,ll,%{private}.8lf,%{private}.8lf,alt,%{private}.1f,%{private}.1f,"
        "unc,%.1f,%.1f,cnf,%d,%d,src,%d,tmtype,%d,altSrc,%d,altLinkage,%d,altUncCov,%d,a95,%.1f,b95,%.1f,"
        "az,%.2f",
        0x0038, requestLogName(0x0038).c_str(), static_cast<unsigned long long>(p.timestamp), p.latitude,
        p.longitude, shown(p.altEllipse), shown(p.altSeaLevel), double(p.horzUnc), double(p.vertUnc),
        p.horzConf, p.vertConf, p.source, 0, p.altSource, p.altLinkage, p.altUncCoverage, double(p.semiMajor),
        double(p.semiMinor), double(p.semiMajorAzimuth));
    auto message = QMIServiceMsg::create(uint16_t(0x0038));
    auto add = [&](uint8_t type, size_t length, const char* fault) {
        Tlv::Writer writer = message->createTlv(type, length);
        if (!writer.isValid())
            QJ_QMI_FAULT("%{public}s", fault);
        return writer;
    };
    add(0x10, 8, "can't add timestamp tlv").putQWord(p.timestamp);
    add(0x11, 8, "can't add lat tlv").putDouble(p.latitude);
    add(0x12, 8, "can't add lon tlv").putDouble(p.longitude);
    if (p.altEllipse != kUnknownAltitude)
        add(0x13, 4, "can't add altEllipse tlv").putFloat(p.altEllipse);
    else if (p.altSeaLevel != kUnknownAltitude)
        add(0x14, 4, "can't add altSeaLevel tlv").putFloat(p.altSeaLevel);
    add(0x15, 4, "can't create horizUnc tlv").putFloat(p.horzUnc);
    add(0x16, 4, "can't create vertUnc tlv").putFloat(p.vertUnc);
    if (p.horzConf >= 1 && p.horzConf <= 99)
        add(0x17, 1, "can't create horzConf tlv").putByte(p.horzConf);
    if (p.vertConf >= 1 && p.vertConf <= 99)
        add(0x18, 1, "can't create vertConf tlv").putByte(p.vertConf);
    add(0x19, 1, "can't create source tlv").putByte(uint8_t(p.source));
    add(0x1A, 1, "can't create time_type tlv").putByte(0);
    auto reliability = add(0x1B, 2, "can't create reliability tlv");
    reliability.putByte(p.horzRel);
    reliability.putByte(p.vertRel);
    auto aiding = add(0x1C, 3, "can't create altitude aiding information tlv");
    aiding.putByte(uint8_t(p.altSource));
    aiding.putByte(uint8_t(p.altLinkage));
    aiding.putByte(uint8_t(p.altUncCoverage));
    if (p.semiMajor > 0 && p.semiMinor > 0) {
        auto ellipse = add(0x1D, 12, "can't create horizontal unc ellipse tlv");
        ellipse.putFloat(p.semiMajor);
        ellipse.putFloat(p.semiMinor);
        ellipse.putFloat(p.semiMajorAzimuth);
    }
    sendQmiMessage(message);
}

void QJQmiPdsManager::sendInjectSpeedData(uint32_t timeType, uint64_t timestamp, float speed,
                                          float speedUncertainty) {
    MutexLock lock(mutex());
    logRequest(0x008E, "timeType, %u, timestamp, %llu, speed, %lg, speedUncertainty, %lg", timeType,
               static_cast<unsigned long long>(timestamp), double(speed), double(speedUncertainty));
    sendTyped(pds::stuffMsgInjectSpeedData(timeType, timestamp, speed, speedUncertainty));
}

void QJQmiPdsManager::sendInjectSpeedInequalityConstraint(uint32_t timeType, uint64_t timestamp,
                                                          uint32_t validityDuration, float speedMinBound,
                                                          float speedMaxBound) {
    MutexLock lock(mutex());
    logRequest(0x0097,
               "timeType, %u, timestamp, %llu, validityDuration, %u, speedMinBound, %lg, speedMaxBound, %lg",
               timeType, static_cast<unsigned long long>(timestamp), validityDuration, double(speedMinBound),
               double(speedMaxBound));
    sendTyped(pds::stuffMsgInjectSpeedInequalityConstraint(timeType, timestamp, validityDuration, speedMinBound,
                                                           speedMaxBound));
}

void QJQmiPdsManager::sendInjectGNSSMeasurementControl(bool enable, uint32_t duration) {
    MutexLock lock(mutex());
    if (enable)
        logRequest(0x0095, "scheduledDwellEnable, true, scheduledDwellDuration, %d", int(duration));
    else
        logRequest(0x0095, "scheduledDwellEnable, false, scheduledDwellDuration, %d", int(duration));
    sendTyped(pds::stuffMsgInjectGnssMeasurementControl(enable, duration));
}

uint32_t QJQmiPdsManager::signalEnvironmentValue(int32_t type) {
    switch (type) {
    case 1:
    case 6:
        return 2;
    case 2:
        return 3;
    case 3:
    case 4:
        return 4;
    default:
        return 0;
    }
}

void QJQmiPdsManager::sendInjectSignalEnvironment(int32_t type) {
    MutexLock lock(mutex());
    if (!isClientReady())
        return;
    sendTyped(pds::stuffMsgSetSignalEnvironment(signalEnvironmentValue(type)));
}

void QJQmiPdsManager::sendInjectMotionData(const MotionDataInfo& info) {
    MutexLock lock(mutex());
    if (fIsVornelBaseband) {
        QJ_QMI_FAULT("QMI_PDS_INJECT_MOTION_DATA not supported on this platform");
        return;
    }
    if (!isClientReady()) {
        QJ_QMI_DEFAULT(
            "#Warning QMI_PDS_INJECT_MOTION_DATA,not sent,state,%d,mode,%d,submode,%d,conf,%f,age,%d,"
            "timeout,%d,GPS_SEN_AID",
            info.state, info.mode, info.subMode, double(info.confidence), info.age, info.timeout);
        return;
    }
    logRequest(0x0061, "state,%d,mode,%d,submode,%d,conf,%f,age,%d,timeout,%d,GPS_SEN_AID", info.state,
               info.mode, info.subMode, double(info.confidence), info.age, info.timeout);
    pds::tlv::motionData record;
    record.motionState = uint32_t(info.state);
    record.motionMode = uint32_t(info.mode);
    record.motionSubMode = uint32_t(info.subMode);
    record.probability = info.confidence;
    record.age = info.age;
    record.timeout = info.timeout;
    sendRecord(record);
}

void QJQmiPdsManager::sendInjectDirectionOfTravel(const DirectionOfTravelInfo& info) {
    MutexLock lock(mutex());
    if (fIsVornelBaseband) {
        QJ_QMI_FAULT("QMI_PDS_INJECT_COURSE_OVER_GROUND not supported on this platform");
        return;
    }
    if (!isClientReady()) {
        QJ_QMI_DEFAULT(
            "#Warning QMI_PDS_INJECT_COURSE_OVER_GROUND,not sent,utcMs,%llu,course,%.1f,courseUnc,%.1f,"
            "r,%hhd",
            static_cast<unsigned long long>(info.utcMs), double(info.course), double(info.courseUncertainty),
            info.reliability);
        return;
    }
    logRequest(0x0066, "utcMs,%llu,course,%.1f,courseUnc,%.1f,r,%hhd",
               static_cast<unsigned long long>(info.utcMs), double(info.course),
               double(info.courseUncertainty), info.reliability);
    pds::tlv::directionOfTravelData record;
    record.timestampMs = info.utcMs;
    record.course = info.course;
    record.courseUncertainty = info.courseUncertainty;
    record.reliability = info.reliability;
    sendRecord(record);
}

void QJQmiPdsManager::sendInjectVehicleData(const VehicleSensorData& data) {
    MutexLock lock(mutex());
    if (!isClientReady()) {
        QJ_QMI_DEFAULT("#Warning GPS_SEN_AID:,QMI_PDS_INJECT_VEHICLE_DATA,GRANITE,not sent");
        return;
    }
    const unsigned long accel = data.accel.size(), gyro = data.gyro.size(), odometer = data.odometer.size();
    if (accel > kMaxSamples || gyro > kMaxSamples || odometer > kMaxSamples) {
        QJ_QMI_DEFAULT(
            "#Warning GPS_SEN_AID:,QMI_PDS_INJECT_VEHICLE_DATA,GRANITE,not sent,numAccelSamples,%lu,"
            "numGyroSamples,%lu,numOdometerSamples,%lu",
            accel, gyro, odometer);
        return;
    }
    QJ_QMI_DEBUG("GPS_SEN_AID:,QMI_PDS_INJECT_VEHICLE_DATA,GRANITE,numAccelSamples,%lu,numGyroSamples,%lu,"
                 "numOdometerSamples,%lu",
                 accel, gyro, odometer);
    if ((!data.gyro.empty() && !firstSampleFits(data.gyro.front().time)) ||
        (!data.odometer.empty() && (!firstSampleFits(data.odometer.front().time) ||
                                    !fitsWord(std::floor(data.odometer.front().distance) + 0.1)))) {
        QJ_QMI_DEFAULT(
            "#Warning GPS_SEN_AID,QMI_PDS_INJECT_VEHICLE_DATA,GRANITE,not sent,first sample out of "
            "range");
        return;
    }
    auto message = QMIServiceMsg::create(uint16_t(0x007B));
    if (!data.gyro.empty()) {
        int axes = 0;
        for (int bit = 0; bit < 3; ++bit)
            axes += (data.gyroAxes >> bit) & 1u;
        const size_t n = data.gyro.size();
        auto tlv = message->createTlv(0x11, 13 + n * (5 + 4 * axes));
        const uint32_t firstMs = firstSampleMs(data.gyro.front().time);
        tlv.putDWord(firstMs);
        tlv.putQWord(data.gyroAxes);
        tlv.putByte(uint8_t(n));
        for (size_t i = 0; i < n; ++i) {
            const VehicleSample& s = data.gyro[i];
            const double offset = i == 0 ? 0.0 : (s.time - firstMs / 1000.0) * 1000000.0;
            if (offset < 0) {
                QJ_QMI_DEBUG("GPS_SEN_AID,QMI_PDS_INJECT_VEHICLE_DATA,GRANITE,gyro,rollver event,not sent");
                return;
            }
            if (!fitsWord(offset)) {
                QJ_QMI_DEFAULT("#Warning GPS_SEN_AID,QMI_PDS_INJECT_VEHICLE_DATA,GRANITE,gyro,not sent,"
                               "offset out of range,%.0lf",
                               offset);
                return;
            }
            tlv.putDWord(uint32_t(offset));
            tlv.putByte(uint8_t(axes));
            if (data.gyroAxes & 1)
                tlv.putFloat(s.x);
            if (data.gyroAxes & 2)
                tlv.putFloat(s.y);
            if (data.gyroAxes & 4)
                tlv.putFloat(s.z);
            QJ_QMI_DEBUG(
                "QMI_PDS_INJECT_VEHICLE_DATA,GRANITE,gyro,timeOfFirstSampleMs,%d,numAxes,%d,dtUs,%d,x,%f,y,"
                "%f,z,%f",
                int(firstMs), axes, int(offset), double(s.x), double(s.y), double(s.z));
        }
    }
    if (!data.odometer.empty()) {
        const size_t n = data.odometer.size();
        auto tlv = message->createTlv(0x12, 25 + 9 * n);
        const uint32_t firstMs = firstSampleMs(data.odometer.front().time);
        const uint32_t base = uint32_t(std::floor(data.odometer.front().distance) + 0.1);
        tlv.putDWord(firstMs);
        tlv.putQWord(data.odometerFlags);
        tlv.putQWord(1);
        tlv.putDWord(base);
        tlv.putByte(uint8_t(n));
        for (size_t i = 0; i < n; ++i) {
            const OdometerSample& s = data.odometer[i];
            const double offset = i == 0 ? 0.0 : (s.time - firstMs / 1000.0) * 1000000.0;
            if (offset < 0) {
                QJ_QMI_DEBUG(
                    "GPS_SEN_AID,QMI_PDS_INJECT_VEHICLE_DATA,GRANITE,odometer,rollver event,not sent");
                return;
            }
            if (s.distance < base) {
                QJ_QMI_DEFAULT("#Warning GPS_SEN_AID,QMI_PDS_INJECT_VEHICLE_DATA,GRANITE,odometer,not sent,"
                               "deltaDist<0,dist,%.3lf,distBase,%.3lf",
                               s.distance, double(base));
                return;
            }
            if (!fitsWord(offset) || !fitsWord((s.distance - base) * 1000.0)) {
                QJ_QMI_DEFAULT("#Warning GPS_SEN_AID,QMI_PDS_INJECT_VEHICLE_DATA,GRANITE,odometer,not sent,"
                               "offset or distance out of range,%.0lf,%.3lf",
                               offset, s.distance);
                return;
            }
            const uint32_t deltaMm = uint32_t((s.distance - base) * 1000.0);
            tlv.putDWord(uint32_t(offset));
            tlv.putByte(1);
            tlv.putDWord(deltaMm);
            QJ_QMI_DEBUG(
                "QMI_PDS_INJECT_VEHICLE_DATA,GRANITE,odometer,timeOfFirstSampleMs,%d,distBase_m,%d,dtUs,%d,"
                "deltaDist_mm,%d",
                int(firstMs), int(base), int(offset), int(deltaMm));
        }
    }
    sendQmiMessage(message);
}

void QJQmiPdsManager::sendInjectSensorData(QJQmiClientManager_Type::SensorDataType type, bool reverseSign,
                                           const void* samples, size_t dataBytes, uint32_t count) {
    MutexLock lock(mutex());
    using namespace QJQmiClientManager_Type;
    const bool streamReady = type == kSensorDataAccel  ? fAccelStreamingReady
                             : type == kSensorDataGyro ? fGyroStreamingReady
                                                       : true;
    // The count comes with the samples from another silo: one the bytes cannot hold would read past them.
    const bool fits = samples && count <= dataBytes / sizeof(QJQmiSensorData);
    if (!isClientReady() || !streamReady || (count > 0 && !fits)) {
        QJ_QMI_DEFAULT(
            "#Warning GPS_SEN_AID: QMI_PDS_INJECT_SENSOR_DATA,not sent,type,0x%x,numSamples,%u,sign,%d",
            unsigned(type), count, reverseSign);
        return;
    }
    QJ_QMI_DEBUG("GPS_SEN_AID: QMI_PDS_INJECT_SENSOR_DATA,type,0x%x,numSamples,%u,sign,%d", unsigned(type),
                 count, reverseSign);
    for (uint32_t start = 0; start < count; start += kMaxSamples) {
        const uint32_t m = std::min<uint32_t>(kMaxSamples, count - start);
        std::vector<QJQmiSensorData> block(m);
        std::memcpy(block.data(), static_cast<const uint8_t*>(samples) + start * sizeof(QJQmiSensorData),
                    m * sizeof(QJQmiSensorData));
        auto message = QMIServiceMsg::create(uint16_t(0x0052));
        auto tlv = message->createTlv(uint8_t(type), 6 + 14 * m);
        tlv.putDWord(block.front().timeMs);
        tlv.putByte(reverseSign);
        tlv.putByte(uint8_t(m));
        for (const QJQmiSensorData& s : block) {
            tlv.putWord(uint16_t(s.timeMs - block.front().timeMs));
            tlv.putFloat(s.x);
            tlv.putFloat(s.y);
            tlv.putFloat(s.z);
        }
        sendQmiMessage(message);
    }
}

void QJQmiPdsManager::sendInjectAbsoluteTimeRef(uint64_t utcMs, uint32_t uncertaintyMs, int32_t timeBase,
                                                bool force) {
    MutexLock lock(mutex());
    const uint32_t minimum = QJPlatformInfo::supportsGpsTimeTransfer() ? 100 : 1000;
    if (uncertaintyMs <= minimum) {
        QJ_QMI_DEBUG("tunc(ms),%d,flooring,tuncNew(ms),%u", int(uncertaintyMs), minimum);
        uncertaintyMs = minimum;
    }
    if (!isClientReady()) {
        QJ_QMI_DEFAULT(
            "#Warning QMI_PDS_INJECT_ABSOLUTE_TIME_REF,not sent,utc,%llu,time_unc_msec,%u,time_base,%d,"
            "force,%d",
            static_cast<unsigned long long>(utcMs), uncertaintyMs, timeBase, force);
        return;
    }
    logRequest(0x003D, "utc,%llu,time_unc_msec,%u,time_base,%d,force,%d",
               static_cast<unsigned long long>(utcMs), uncertaintyMs, timeBase, force);
    pds::tlv::absoluteRefTime record;
    record.utcTimeMs = utcMs;
    record.uncertaintyMs = uncertaintyMs;
    record.timeBase = uint8_t(timeBase);
    record.force = force;
    sendRecord(record);
}

void QJQmiPdsManager::sendSetPLOSAssistance(uint64_t timestamp,
                                            const std::vector<std::pair<uint8_t, float>>& list) {
    MutexLock lock(mutex());
    std::string text;
    for (const auto& [key, value] : list) {
        if (!text.empty())
            text += ",";
        char pair[48];
        snprintf(pair, sizeof pair, "%u,%g", unsigned(key), double(value));
        text += pair;
    }
    QJ_QMI_DEBUG("QMI,0x%04X,%{public}s,timestamp,%llu,PLOS,%{public}s", 0x0081,
                 requestLogName(0x0081).c_str(), static_cast<unsigned long long>(timestamp), text.c_str());
    qmi::MutableMessageBase message(0x0081);
    getOrAddTlv<pds::tlv::plosTimeStamp>(message, pds::tlv::plosTimeStamp::kType).timestamp = timestamp;
    getOrAddTlv<pds::tlv::plosTimeStampType>(message, pds::tlv::plosTimeStampType::kType).type = 0;
    auto& items = getOrAddTlv<pds::tlv::plosInfoList>(message, pds::tlv::plosInfoList::kType).items;
    for (const auto& [key, value] : list) {
        pds::tlv::plosInfo info;
        info.key = key;
        info.value = value;
        items.push_back(info);
    }
    sendTyped(message);
}
