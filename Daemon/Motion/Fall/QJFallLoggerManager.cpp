/*
 * Turns fall events and sensor samples into byte records and passes them to the loggers registered
 * under the name of their type. The log methods encode their input and end in write, which drops
 * the record when encoding failed, logging is off or no logger has that type. Some of them also
 * note an event time, and these times give the span reported by flushData. flushData empties the
 * loggers and blocks until each has replied, while clearAllLogs and stopLogging just pass the
 * request on to them.
 */
#include "Daemon/Motion/Fall/QJFallLoggerManager.h"

#include "Daemon/Motion/Fall/QJFallLogger.h"
#include "Daemon/Motion/Fall/QJFallRecords.h"
#include "Daemon/Motion/SensorRecorder/QJSensorRecorderSensorMeta.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Time/PVTime.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace {
// Indexed by Type, so the order must match the enum. "End" has an entry as well, which is why
// loggerDataTypeString accepts kEnd itself.
constexpr const char* kNames[] = {"Unspecified", "Stats", "Accelerometer", "Gyro", "Pressure",
                                  "HR", "State", "AopAccel800", "AopGyro200", "AopQuaternion6",
                                  "FalsePositiveSuppressionFeatures", "WristState", "End"};
} // namespace

const char* QJFallLoggerManager::loggerDataTypeString(uint8_t type) {
    return type <= kEnd ? kNames[type] : nullptr;
}

uint8_t QJFallLoggerManager::loggerDataTypeFrom(uint32_t sensorType) {
    return sensorType == 3 ? kAccelerometer : sensorType == 4 ? kGyro : kUnspecified;
}

// For example 43 becomes 40 and 64 becomes 60, while 70 stays 70 and 95 becomes 88. NaN fails the
// comparison and so reaches the integer path.
double QJFallLoggerManager::coarsenedAge(double age) {
    if (age > 64)
        return std::min(age, 88.0);
    // NaN and ages below any person's (a profile's figure) coarsen as 0 and as the lowest bound.
    return double((PVSaturateToInteger<int64_t>(age) / 5) * 5);
}

// The logger is returned even for a type without a name, but it is then not registered and
// receives nothing from write.
std::shared_ptr<QJFallLogger> QJFallLoggerManager::addLogger(uint8_t type) {
    auto logger = std::make_shared<QJFallLogger>();
    if (const char* name = loggerDataTypeString(type))
        fLoggers[name].push_back(logger);
    return logger;
}

std::shared_ptr<QJFallLogger> QJFallLoggerManager::addLogger(uint8_t type, const std::string& directory,
                                                             const std::string& prefix, int32_t rotation) {
    auto logger = std::make_shared<QJFallLogger>(directory, prefix, rotation);
    if (const char* name = loggerDataTypeString(type))
        fLoggers[name].push_back(logger);
    return logger;
}

void QJFallLoggerManager::write(uint8_t type, const std::optional<Bytes>& bytes) {
    if (!bytes || !fLoggingEnabled)
        return;
    // The map key is a string built from this pointer, so type must not exceed kEnd, above which
    // the name is null.
    auto it = fLoggers.find(loggerDataTypeString(type));
    if (it == fLoggers.end())
        return;
    for (const auto& logger : it->second)
        logger->logData(*bytes);
}

void QJFallLoggerManager::logImpactEvent(const QJFall_Types::ImpactEvent& event) {
    auto bytes = QJFallRecords::encodeStats(QJFallRecords::statsRecord(event));
    // The time is noted only for an event that was encoded while logging is on, whether or not a
    // logger for stats exists. logImpactEventState adds no time, so logging both for one event
    // counts it once.
    if (bytes && fLoggingEnabled)
        fEventTimes.push_back(event.absoluteTime);
    write(kStats, bytes);
}

void QJFallLoggerManager::logImpactEventState(const QJFall_Types::ImpactEvent& event) {
    write(kState, QJFallRecords::encodeState(QJFallRecords::stateRecord(event)));
}

void QJFallLoggerManager::logWristState(const QJFall_Types::WristState& state) {
    write(kWristState, QJFallRecords::encodeWrist(QJFallRecords::wristRecord(state)));
}

void QJFallLoggerManager::logPressure(double time, float pressure, uint64_t timestamp) {
    QJBinaryLogTypes::PressureFilteredNoTemperature r;
    r.Time = time;
    r.pressure = pressure;
    r.timestamp = timestamp;
    write(kPressure, QJFallRecords::encodePressure(r));
}

void QJFallLoggerManager::logHeartRate(const QJMarigoldData& sample) {
    write(kHR, QJFallRecords::encodeHeartRate(QJFallRecords::heartRateRecord(sample, PVAbsoluteTimeGetCurrent())));
}

void QJFallLoggerManager::logFalsePositiveSuppressionFeatures(
    const QJBinaryLogTypes::FallFalsePositiveSuppressionFeatures& record) {
    write(kFalsePositiveSuppressionFeatures, QJFallRecords::encodeSuppression(record));
}

void QJFallLoggerManager::logSensorType(uint32_t sensorType, const Bytes& data, double startTime, uint64_t timestamp) {
    const uint8_t type = loggerDataTypeFrom(sensorType);
    QJSensorRecorderSensorMeta meta;
    // The header carries the logger type, not the sensor number: sensor 3 is written as
    // kAccelerometer, which is 2.
    meta.dataType = type;
    meta.dataSize = uint32_t(data.size());
    meta.timestamp = timestamp;
    meta.startTime = startTime;
    Bytes buffer;
    buffer.reserve(QJSensorRecorderSensorMetaSerializer::kHeaderSize + data.size());
    QJSensorRecorderSensorMetaSerializer::serializeMeta(meta, buffer);
    buffer.insert(buffer.end(), data.begin(), data.end());
    write(type, buffer);
}

void QJFallLoggerManager::logImpactSensorData(uint8_t kind, double time, double timestamp,
                                              const float (&values)[4], uint64_t aopTs) {
    if (!fLoggingEnabled)
        return;
    fEventTimes.push_back(time);
    static constexpr uint8_t kTypes[] = {kAopAccel800, kAopGyro200, kAopQuaternion6};
    if (kind < 3)
        write(kTypes[kind], QJFallRecords::encodeSample(kind, time, timestamp, values, aopTs));
}

void QJFallLoggerManager::flushData(const Completion& completion) {
    std::map<std::string, Bytes> result;
    std::mutex m;
    std::condition_variable done;
    size_t pending = 0;
    auto queue = PVDispatchQueue::createSerial("com.veltrix.Kinetra.QJFallManager.flush");
    for (const auto& [name, loggers] : fLoggers) {
        for (const auto& logger : loggers) {
            {
                // Replies run on the flush queue while this loop is still going, so the count is
                // guarded and raised before the request; otherwise an early reply could take it
                // below zero.
                std::lock_guard<std::mutex> g(m);
                ++pending;
            }
            // The block refers to locals of this function, which stay valid because the wait below
            // does not end until the last reply has run. The name is copied because the loop
            // variable does not live that long.
            logger->flushInMemoryData(queue, [&, name = name](Bytes data) {
                std::lock_guard<std::mutex> g(m);
                if (!data.empty() && !result.count(name))
                    result[name] = std::move(data);
                --pending;
                // Notifying while the lock is held keeps the waiter from returning and destroying
                // the condition variable during the call.
                done.notify_all();
            });
        }
    }
    {
        std::unique_lock<std::mutex> g(m);
        done.wait(g, [&] { return pending == 0; });
    }
    if (completion) {
        auto profile = userProfile ? userProfile() : nullptr;
        // The changes go into a copy, so the provider's profile keeps the exact age. Without a
        // profile the completion still gets a dictionary holding the crown direction.
        auto copy = profile ? PVMutableDictionary::createCopy(*profile) : PVMutableDictionary::create();
        copy->setValue("JXCrownUpDown", PVNumber::createSInt8(fWrist == fCrown ? 1 : -1));
        double age = 0;
        if (auto n = PVCast<PVNumber>(copy->valueForKey(kAgeKey)); n && n->getDouble(age))
            copy->setValue(kAgeKey, PVNumber::createDouble(coarsenedAge(age)));
        std::optional<double> start, end;
        // These are the first and last times in order of logging, not the smallest and largest.
        if (!fEventTimes.empty())
            start = fEventTimes.front(), end = fEventTimes.back();
        completion(start, end, std::move(result), PVDictionary::createCopy(*copy));
    }
    // The times are dropped even without a completion, in step with the loggers, whose memory has
    // been emptied by then.
    fEventTimes.clear();
}

void QJFallLoggerManager::clearAllLogs() {
    for (const auto& [name, loggers] : fLoggers)
        for (const auto& logger : loggers)
            logger->clearLogs();
    fEventTimes.clear();
}

void QJFallLoggerManager::stopLogging() {
    for (const auto& [name, loggers] : fLoggers)
        for (const auto& logger : loggers)
            logger->stopLogging();
}
