#pragma once
// Stand-in for the binary sensor log until the motion loggers exist: start-up hands it the daemon
// settings, from which it will read its own keys, and switches recording on or off ("BinaryLogEnable"
// present and true). Records written (each begins with the absolute time of the write) are counted and
// the latest 256 kept in memory, where tests read them; nothing reaches a file yet. Any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One record as the log keeps it: its type's name, the absolute time of the write and its values.
struct QJBinaryLogRecord {
    std::string type;
    double absoluteTime = 0;
    std::vector<double> values;
};

// The record types the sensor notifiers write; values() lists the fields after the time, in order.
namespace QJBinaryLogTypes {
struct Accel {
    static constexpr const char* kName = "Accel";
    float x = 0, y = 0, z = 0;
    double timestamp = 0;
    std::vector<double> values() const { return {x, y, z, timestamp}; }
};
struct Gyro {
    static constexpr const char* kName = "Gyro";
    double timestamp = 0;
    float x = 0, y = 0, z = 0;
    uint32_t subType = 0;
    bool triggerEnabled = false, triggerOn = false;
    uint32_t sampleNumMod3 = 0;
    std::vector<double> values() const {
        return {timestamp,
                x,
                y,
                z,
                double(subType),
                double(triggerEnabled),
                double(triggerOn),
                double(sampleNumMod3)};
    }
};
struct GyroDt {
    static constexpr const char* kName = "GyroDt";
    double dt = 0;
    std::vector<double> values() const { return {dt}; }
};
struct GyroTemperature {
    static constexpr const char* kName = "GyroTemperature";
    float temperature = 0;
    std::vector<double> values() const { return {temperature}; }
};
struct Magnetometer {
    static constexpr const char* kName = "Magnetometer";
    double timestamp = 0;
    float x = 0, y = 0, z = 0;
    std::vector<double> values() const { return {timestamp, x, y, z}; }
};
struct Pressure {
    static constexpr const char* kName = "Pressure";
    double timestamp = 0;
    float pressure = 0, temperature = 0;
    std::vector<double> values() const { return {timestamp, pressure, temperature}; }
};
struct PressureFiltered {
    static constexpr const char* kName = "PressureFiltered";
    double timestamp = 0;
    float pressure = 0, temperature = 0;
    std::vector<double> values() const { return {timestamp, pressure, temperature}; }
};
// The coprocessor hub's replay records (its sensor inputs as the coprocessor emulator replays them), its
// vehicle connections, and the SPU link's compass calibrations.
struct AccelJuniperEmu {
    static constexpr const char* kName = "AccelJuniperEmu";
    float x = 0, y = 0, z = 0;
    double timestamp = 0;
    std::vector<double> values() const { return {x, y, z, timestamp}; }
};
struct GyroJuniperEmu {
    static constexpr const char* kName = "GyroJuniperEmu";
    double timestamp = 0;
    float x = 0, y = 0, z = 0;
    uint32_t sampleNumber = 0;
    std::vector<double> values() const { return {timestamp, x, y, z, double(sampleNumber)}; }
};
struct PressureJuniperEmu {
    static constexpr const char* kName = "PressureJuniperEmu";
    double timestamp = 0;
    float pressure = 0, temperature = 0;
    std::vector<double> values() const { return {timestamp, pressure, temperature}; }
};
struct BTConnection {
    static constexpr const char* kName = "BTConnection";
    double startTime = 0, endTime = 0;
    bool connected = false;
    std::vector<double> values() const { return {startTime, endTime, double(connected)}; }
};
// Bias x, y, z, scale x, then quality, cost, coverage and earth-difference ratio, as the report has them.
struct CompassCalibration {
    static constexpr const char* kName = "CompassCalibration";
    float fields[8] = {};
    std::vector<double> values() const { return std::vector<double>(fields, fields + 8); }
};
struct GyroBiasAndVariance {
    static constexpr const char* kName = "GyroBiasAndVariance";
    double absoluteTime = 0;
    float bias[3] = {}, variance[3] = {};
    bool doingBiasEstimation = false;
    std::vector<double> values() const {
        return {absoluteTime, bias[0],     bias[1],     bias[2],
                variance[0],  variance[1], variance[2], double(doingBiasEstimation)};
    }
};
struct DeviceMotion {
    static constexpr const char* kName = "DeviceMotion";
    double absoluteTime = 0, timestamp = 0;
    float quaternion[4] = {};                                                    // x, y, z, w
    float userAcceleration[3] = {}, rotationRate[3] = {}, magneticField[3] = {}; // rotation rate in degrees/s
    int32_t level = 0;
    float heading = 0, trueHeading = -1, accuracy = 0;
    int32_t variant = 0;
    uint32_t mode = 0, status = 0;
    uint64_t clientIdentifier = 0;
    std::vector<double> values() const {
        return {absoluteTime,
                timestamp,
                quaternion[0],
                quaternion[1],
                quaternion[2],
                quaternion[3],
                userAcceleration[0],
                userAcceleration[1],
                userAcceleration[2],
                rotationRate[0],
                rotationRate[1],
                rotationRate[2],
                magneticField[0],
                magneticField[1],
                magneticField[2],
                double(level),
                heading,
                trueHeading,
                accuracy,
                double(variant),
                double(mode),
                double(clientIdentifier),
                double(status)};
    }
};
// The legacy compass's solutions (the calculator's bias beside them) and its alignment changes.
struct Compass {
    static constexpr const char* kName = "Compass";
    double absoluteTime = 0, timestamp = 0;
    float magneticHeading = 0, trueHeading = -1, accuracy = -1;
    float magneticField[3] = {}, bias[3] = {};
    int32_t level = 0;
    float magnitude = 0, inclination = 0, horizontal = 0;
    std::vector<double> values() const {
        return {absoluteTime,     timestamp,        magneticHeading,  trueHeading, accuracy,
                magneticField[0], magneticField[1], magneticField[2], bias[0],     bias[1],
                bias[2],          double(level),    magnitude,        inclination, horizontal};
    }
};
struct CompassAlignment {
    static constexpr const char* kName = "CompassAlignment";
    double absoluteTime = 0, timestamp = 0;
    bool aligned = false;
    std::vector<double> values() const { return {absoluteTime, timestamp, double(aligned)}; }
};
// The motion-state services' replay records: their accelerometer batches, locations, touches and
// vibration.
struct AccelBatch {
    static constexpr const char* kName = "AccelBatch";
    double timestamp = 0;
    float x = 0, y = 0, z = 0;
    uint32_t batch = 0;
    std::vector<double> values() const { return {timestamp, x, y, z, double(batch)}; }
};
struct LocationJuniperEmu {
    static constexpr const char* kName = "LocationJuniperEmu";
    double absoluteTime = 0;
    uint32_t type = 0;
    double speed = 0, speedAccuracy = 0, latitude = 0, longitude = 0, horizontalAccuracy = 0, altitude = 0,
           verticalAccuracy = 0, course = 0, courseAccuracy = 0, timestamp = 0;
    bool latLongLogged = false;
    std::vector<double> values() const {
        return {absoluteTime,
                double(type),
                speed,
                speedAccuracy,
                latitude,
                longitude,
                horizontalAccuracy,
                altitude,
                verticalAccuracy,
                course,
                courseAccuracy,
                timestamp,
                double(latLongLogged)};
    }
};
struct TouchJuniperEmu {
    static constexpr const char* kName = "TouchJuniperEmu";
    bool touchDetected = false;
    double timestamp = 0;
    std::vector<double> values() const { return {double(touchDetected), timestamp}; }
};
struct SessionOverride {
    static constexpr const char* kName = "SessionOverride";
    int32_t sessionType = 0;
    double timestamp = 0;
    std::vector<double> values() const { return {double(sessionType), timestamp}; }
};
struct VibrationEvent {
    static constexpr const char* kName = "VibrationEvent";
    bool isDeviceVibrating = false;
    std::vector<double> values() const { return {double(isDeviceVibrating)}; }
};
// The inertial samples the baseband GPS controller hands its engine: the absolute time of the batch,
// the sample's time stamp and its axes (g or degrees per second, as the sensor gave them).
struct AccelGps {
    static constexpr const char* kName = "AccelGps";
    double absoluteTime = 0, timestamp = 0;
    float x = 0, y = 0, z = 0;
    std::vector<double> values() const { return {absoluteTime, timestamp, x, y, z}; }
};
struct GyroGps {
    static constexpr const char* kName = "GyroGps";
    double absoluteTime = 0, timestamp = 0;
    float x = 0, y = 0, z = 0;
    std::vector<double> values() const { return {absoluteTime, timestamp, x, y, z}; }
};
// The barometer samples the GNSS controller's pressure feeder hands its engine (kPa, degrees Celsius).
struct PressureGps {
    static constexpr const char* kName = "PressureGps";
    double absoluteTime = 0, timestamp = 0;
    float pressure = 0, temperature = 0;
    std::vector<double> values() const { return {absoluteTime, timestamp, pressure, temperature}; }
};
// The calorie controller's workout epochs and pauses (with "LogBinaryVerbenametryOutputs").
struct MetsInfo {
    static constexpr const char* kName = "MetsInfo";
    float userMets = 0, metsHR = 0, metsWR = 0;
    int32_t userMetsSource = 0;
    float metsDiff = 0;
    std::vector<double> values() const {
        return {userMets, metsHR, metsWR, double(userMetsSource), metsDiff};
    }
};
struct CalorimetryPauseEvent {
    static constexpr const char* kName = "CalorimetryPauseEvent";
    bool paused = false;
    std::vector<double> values() const { return {double(paused)}; }
};
// The calorimetry's records of a workout and the onset heart rates it takes.
struct VerbenaData {
    static constexpr const char* kName = "VerbenaData";
    double startTime = 0;
    int32_t activityType = 0;
    bool isStanding = false;
    double fractionalGrade = 0;
    int32_t gradeType = 0;
    int32_t metSource = 0;
    double hrmin = 0, mets = 0, duration = 0;
    bool gpsAvailability = false;
    std::vector<double> values() const {
        return {startTime, double(activityType), double(isStanding), fractionalGrade, double(gradeType),
                double(metSource), hrmin, mets, duration, double(gpsAvailability)};
    }
};
struct OnsetHeartRateData {
    static constexpr const char* kName = "OnsetHeartRateData";
    int32_t dataSource = 0, interpolation = 0;
    double heartRate = 0, confidence = 0;
    bool error = false;
    double timestamp = 0, startTime = 0, sinceLastGood = 0;
    int32_t mode = 0, context = 0;
    std::vector<double> values() const {
        return {double(dataSource), double(interpolation), heartRate, confidence, double(error),
                timestamp, startTime, sinceLastGood, double(mode), double(context)};
    }
};
} // namespace QJBinaryLogTypes

class QJSettings;

class QJBinaryLog {
public:
    static QJBinaryLog& instance();

    void setSettings(std::shared_ptr<QJSettings> settings);
    std::shared_ptr<QJSettings> settings() const;
    void setEnabled(bool enabled);
    bool isEnabled() const { return fEnabled.load(); }

    template <class Record> void write(const Record& record) { writeRecord(Record::kName, record.values()); }
    void writeRecord(const char* type, std::vector<double> values);
    size_t recordCount() const { return fCount.load(); }
    std::vector<QJBinaryLogRecord> recentRecords() const;
    void clearRecordsForTesting();

private:
    QJBinaryLog() = default;
    mutable std::mutex fLock;
    std::shared_ptr<QJSettings> fSettings;
    std::atomic<bool> fEnabled{false};
    std::atomic<size_t> fCount{0};
    std::deque<QJBinaryLogRecord> fRecent;
};
