/*
 * Settles the sensor intervals from the settings when a device motion service starts, and
 * afterwards hands samples and status changes to registered callbacks. The constructor checks and
 * scales the intervals and records the gyro one if logging is on. publishSensorFusion then logs
 * each sample, calls the callback and stores a copy, which getLastSample reads under the same
 * mutex.
 */
#include "Shared/Motion/DeviceMotion/QJSensorFusionService.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJCallbackDropNullDelegate.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/JXMslCompassDeviceMotion.h"
#include "Shared/Motion/Msl/JXMslGyroMagnetometer.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"
#include "Shared/Motion/Notifiers/QJGyro.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include "Daemon/Motion/SensorCalibration/QJGyroCalibrationDatabaseProtocol.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

PVLogRef serviceLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "DeviceMotion");
    return log;
}

constexpr double kRadiansToDegrees = 57.29578;

// Asks the calibration database to dump itself under a name made from the current time in whole
// seconds. If the universe, its vendor or the database proxy is absent it returns quietly, as the
// dump is only a diagnostic aid.
void dumpGyroCalibrationDatabase() {
    auto universe = QJMotionCore::sharedUniverse();
    if (!universe || !universe->vendor())
        return;
    auto database =
        universe->vendor()->proxyForService<QJGyroCalibrationDatabaseProtocol>("QJGyroCalibrationDatabase");
    if (!database)
        return;
    // A reply needs a delegate and a silo to come back to; the dump's lives for the process.
    database->registerDelegate(QJCallbackDropNullDelegate::forProcess(), universe->silo());
    char identifier[32];
    std::snprintf(identifier, sizeof identifier, "%.0f", double(PVAbsoluteTimeGetCurrent()));
    const std::string name = identifier;
    // The name is captured by value because the reply may arrive after this function has returned.
    database->dumpDatabaseWithReply(name, [name](std::string) {
        PVLOG_DEFAULT(serviceLog(), "Dumped gyro cal database with id %{public}s", name.c_str());
    });
}

// A sensor interval from the settings: the filters size their windows as a whole number of samples of it
// (0.1 s / interval as uint32_t and the like), so one under 1 ms (faster than any of these sensors), over
// 10 s or not finite is refused for the default, where 1e-300 overflowed those counts.
double intervalSetting(const QJMotionSettings* settings, const char* key, double fallback) {
    // The fallback also serves when the key is not set. For example, 0.0005 or a NaN is logged and
    // replaced, while exactly 0.001 and 10 are accepted.
    const double value = QJMotionDefaultsWrite<double>(settings, key, fallback).value;
    if (std::isfinite(value) && value >= 0.001 && value <= 10)
        return value;
    PVLOG_ERROR(serviceLog(), "%{public}s %{public}g is not a sensor interval; using %{public}.3f s", key, value,
                fallback);
    return fallback;
}

} // namespace

// The daemon runs throttled unless DeviceMotionUseThrottledInterval says otherwise, and other
// processes can opt in through the same key. Throttling sets only the defaults, so an explicit
// interval wins over it.
QJSensorFusionService::Intervals
QJSensorFusionService::intervalsFromSettings(const QJMotionSettings* settings, bool inDaemon) {
    const bool throttled =
        QJMotionDefaultsWrite<bool>(settings, "DeviceMotionUseThrottledInterval", inDaemon).value;
    Intervals intervals;
    intervals.accelerometer =
        intervalSetting(settings, "DeviceMotionAccelerometerUpdateInterval", throttled ? 0.02 : 0.01);
    // The throttled 0.02 s is over the 0.011 s limit in QJSensorFusionMekf, so a filter given that
    // interval runs in its crude mode, without the quasi-static gate.
    intervals.gyro = intervalSetting(settings, "DeviceMotionGyroUpdateInterval", throttled ? 0.02 : 0.005);
    intervals.compass = intervalSetting(settings, "DeviceMotionCompassUpdateInterval", 0.01);
    return intervals;
}

// Delegates with the process-wide settings and role; the other constructor takes both as
// arguments, so it can be run with chosen values. The settings pointer is read during construction
// and kept in no field.
QJSensorFusionService::QJSensorFusionService(int32_t type)
    : QJSensorFusionService(type, QJMotionCore::getSettings().get(), QJMotionCore::isInDaemon()) {}

QJSensorFusionService::QJSensorFusionService(int32_t type, const QJMotionSettings* settings, bool inDaemon)
    : fType(type) {
    PVLOG_DEFAULT(serviceLog(), "Starting device motion service %{public}d", fType);
    fLogDeviceMotion = QJMotionDefaultsWrite<bool>(settings, "LogDeviceMotion", false).value;
    const Intervals intervals = intervalsFromSettings(settings, inDaemon);
    fAccelerometerInterval = intervals.accelerometer;
    fGyroInterval = intervals.gyro;
    fCompassInterval = intervals.compass;
    // The sensor's own scale factor is applied once here. fGyroInterval keeps the value from the
    // settings, while the log line and the records below carry the scaled one.
    fScaledGyroInterval = QJGyro::instance()->applyDtScaleFactor(fGyroInterval);
    PVLOG_DEFAULT(serviceLog(), "GyroUpdateInterval,%{public}.4f,AccelerometerUpdateInterval,%{public}.4f",
                  fScaledGyroInterval, fAccelerometerInterval);
    if (fLogDeviceMotion) {
        // One time for both logs, so that the two records of the interval line up.
        const double now = PVAbsoluteTimeGetCurrent();
        QJBinaryLogTypes::GyroDt record;
        record.Time = now;
        record.dt = float(fScaledGyroInterval);
        QJBinaryLog::instance().write(record);
        // The second log is optional: with no logger instance only the binary record is written.
        if (JXMsl::Logger* logger = JXMsl::Logger::instance()) {
            JXMsl::Item item;
            // Each value is paired with its presence bit, and both must be set together for a
            // reader to know the field was filled in.
            item.cftime = now, item.has.cftime = 1;
            JXMsl::GyroDt* gyroDt = item.mutableGyroDt();
            gyroDt->dt = float(fScaledGyroInterval), gyroDt->has.dt = 1;
            logger->logItem(item);
        }
    }
    // inDaemon is tested first, so outside the daemon the dump setting is not even read.
    if (inDaemon &&
        QJMotionDefaultsWrite<bool>(settings, "DumpGyroCalibrationDatabaseOnDeviceMotionStart", false).value)
        dumpGyroCalibrationDatabase();
}

QJSensorFusionService::~QJSensorFusionService() {
    // The type is printed in hexadecimal here but in decimal at the start: type 16 starts as 16
    // and stops as 0x10, which matters when matching the two lines.
    PVLOG_DEFAULT(serviceLog(), "Stopping device motion service %{public}#x", unsigned(fType));
}

// Copies the sample out under the lock, so a reader on another thread never sees one half
// replaced. Before the first publish it returns what fLastSample was built with.
void QJSensorFusionService::getLastSample(Sample& out) const {
    std::lock_guard<std::mutex> guard(fLastSampleLock);
    out = fLastSample;
}

// With a callback set, a sample is logged, delivered and then stored; without one it is only
// stored, and neither the debug line nor the records are written.
void QJSensorFusionService::publishSensorFusion(const Sample& s) {
    if (fSampleCallback) {
        PVLOG_DEBUG(
            serviceLog(),
            "[QJSensorFusionService] "
            "q.x,%10.10f,q.y,%10.10f,q.z,%10.10f,q.w,%10.10f,userAccel.x,%10.10f,userAccel.y,%10.10f,"
            "userAccel.z,%10.10f,rotationRate.x,%10.10f,rotationRate.y,%10.10f,rotationRate.z,%10.10f,"
            "magneticField.x,%10.10f,magneticField.y,%10.10f,magneticField.z,%10.10f,heading,%.3f,accuracy,%."
            "3f,level,%d,variant,%d,mode,%d,status,%#02x,clientID,%llu,timestamp,%lf,now,%lf",
            s.quaternion[0], s.quaternion[1], s.quaternion[2], s.quaternion[3], s.userAcceleration[0],
            s.userAcceleration[1], s.userAcceleration[2], s.rotationRate[0] * kRadiansToDegrees,
            s.rotationRate[1] * kRadiansToDegrees, s.rotationRate[2] * kRadiansToDegrees, s.magneticField[0],
            s.magneticField[1], s.magneticField[2], s.heading, s.accuracy, int(s.level), int(s.variant),
            int(s.mode), unsigned(s.status), static_cast<unsigned long long>(s.clientIdentifier), s.timestamp,
            QJCommonGetMachAbsoluteTimeSeconds());
        if (fLogDeviceMotion) {
            // Read once so that both records of this sample bear the same time; the sample's own
            // timestamp is stored beside it.
            const double now = PVAbsoluteTimeGetCurrent();
            QJBinaryLogTypes::DeviceMotion record;
            record.Time = now;
            record.timestamp = s.timestamp;
            record.qX = float(s.quaternion[0]), record.qY = float(s.quaternion[1]);
            record.qZ = float(s.quaternion[2]), record.qW = float(s.quaternion[3]);
            record.userAccelX = float(s.userAcceleration[0]),
            record.userAccelY = float(s.userAcceleration[1]);
            record.userAccelZ = float(s.userAcceleration[2]);
            // Logs carry degrees per second, so 1.5708 rad/s is recorded as about 90. The callback
            // and the stored copy keep radians.
            record.rotationRateX = float(s.rotationRate[0] * kRadiansToDegrees);
            record.rotationRateY = float(s.rotationRate[1] * kRadiansToDegrees);
            record.rotationRateZ = float(s.rotationRate[2] * kRadiansToDegrees);
            record.magneticFieldX = float(s.magneticField[0]),
            record.magneticFieldY = float(s.magneticField[1]);
            record.magneticFieldZ = float(s.magneticField[2]);
            record.magneticFieldCalibrationLevel = int8_t(s.level);
            record.heading = float(s.heading);
            // A constant, not taken from the sample; only heading carries a value from it.
            record.trueheading = -1;
            record.accuracy = float(s.accuracy);
            record.variant = int32_t(s.variant);
            record.mode = int32_t(s.mode);
            // Both logs hold the client identifier in 32 bits, while the debug line above prints
            // it in full. Identifiers that differ only in higher bits look the same in the
            // records.
            record.clientID = int32_t(s.clientIdentifier);
            record.setFlags(uint16_t(s.status));
            QJBinaryLog::instance().write(record);
            if (JXMsl::Logger* logger = JXMsl::Logger::instance()) {
                JXMsl::Item item;
                item.cftime = now, item.has.cftime = 1;
                JXMsl::DeviceMotion* m = item.mutableDeviceMotion();
                m->timestamp = s.timestamp, m->has.timestamp = 1;
                m->quaternionX = s.quaternion[0], m->has.quaternionX = 1;
                m->quaternionY = s.quaternion[1], m->has.quaternionY = 1;
                m->quaternionZ = s.quaternion[2], m->has.quaternionZ = 1;
                m->quaternionW = s.quaternion[3], m->has.quaternionW = 1;
                m->userAccelerationX = s.userAcceleration[0], m->has.userAccelerationX = 1;
                m->userAccelerationY = s.userAcceleration[1], m->has.userAccelerationY = 1;
                m->userAccelerationZ = s.userAcceleration[2], m->has.userAccelerationZ = 1;
                // Taken from the binary record, where the rates are already in degrees, so the two
                // logs agree in unit and rounding. The quaternion and acceleration come straight
                // from the sample instead, without the record's cast to float.
                m->rotationRateX = record.rotationRateX, m->has.rotationRateX = 1;
                m->rotationRateY = record.rotationRateY, m->has.rotationRateY = 1;
                m->rotationRateZ = record.rotationRateZ, m->has.rotationRateZ = 1;
                m->magneticFieldX = s.magneticField[0], m->has.magneticFieldX = 1;
                m->magneticFieldY = s.magneticField[1], m->has.magneticFieldY = 1;
                m->magneticFieldZ = s.magneticField[2], m->has.magneticFieldZ = 1;
                m->magneticFieldCalibrationLevel = s.level, m->has.magneticFieldCalibrationLevel = 1;
                m->magneticHeading = s.heading, m->has.magneticHeading = 1;
                m->accuracy = s.accuracy, m->has.accuracy = 1;
                m->variant = uint32_t(s.variant), m->has.variant = 1;
                m->mode = s.mode, m->has.mode = 1;
                m->clientID = uint32_t(s.clientIdentifier), m->has.clientID = 1;
                m->status = s.status, m->has.status = 1;
                logger->logItem(item);
            }
        }
        // Called without holding fLastSampleLock, so the callback may call getLastSample without
        // deadlock. It then gets the previous sample, because this one is stored only afterwards.
        // A slow callback delays that store but does not block readers.
        fSampleCallback(s, fType, fSampleContext);
    }
    std::lock_guard<std::mutex> guard(fLastSampleLock);
    fLastSample = s;
}

// The status is stored before the callback runs, so code reached from the callback finds the new
// value. There is no check for a change: a repeated status is logged and delivered again. Without
// a callback it is only stored.
void QJSensorFusionService::updateSensorStatus(SensorStatus status) {
    fSensorStatus = status;
    if (fStatusCallback) {
        PVLOG_DEFAULT(serviceLog(), "Set device motion sensor status %{public}ld", long(status));
        fStatusCallback(status, fStatusContext);
    }
}
