#pragma once
// QJFallLoggerManager: the fall loggers grouped by the kind of data (types 0 to 11, "Unspecified" to
// "WristState"); each fall record is encoded once (a record whose written length is not its size is
// dropped) and handed to every logger of its kind while logging is enabled. flushData collects the
// in-memory logs of all loggers for the study upload (the first logger of a kind to answer wins), with
// the first and last logged event times and a de-identified profile: the user profile with its age
// coarsened (above 64 capped at 88, else down to a multiple of 5) and "JXCrownUpDown". Used on the fall
// silo only.
#include "Daemon/Motion/Calorimetry/QJMarigoldData.h"
#include "Daemon/Motion/Fall/QJFall_Types.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Platform/Core/PVType.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJFallLogger;

class QJFallLoggerManager {
public:
    using Bytes = std::vector<uint8_t>;
    enum Type : uint8_t {
        kUnspecified = 0, kStats, kAccelerometer, kGyro, kPressure, kHR, kState,
        kAopAccel800, kAopGyro200, kAopQuaternion6, kFalsePositiveSuppressionFeatures, kWristState, kEnd
    };
    // (start, end: the first and last logged event times, none when nothing was logged; data by type name;
    // the de-identified profile).
    using Completion = std::function<void(std::optional<double>, std::optional<double>,
                                          std::map<std::string, Bytes>, PVDictionaryRef)>;

    static const char* loggerDataTypeString(uint8_t type); // null above 12
    static uint8_t loggerDataTypeFrom(uint32_t sensorType);
    // The profile's age as it leaves the device.
    static double coarsenedAge(double age);

    std::shared_ptr<QJFallLogger> addLogger(uint8_t type);
    std::shared_ptr<QJFallLogger> addLogger(uint8_t type, const std::string& directory, const std::string& prefix,
                                            int32_t rotation);
    void setLoggingEnabled(bool enabled) { fLoggingEnabled = enabled; }
    bool isLoggingEnabled() const { return fLoggingEnabled; }
    void setOrientation(int32_t wrist, int32_t crown) { fWrist = wrist, fCrown = crown; }

    void logImpactEvent(const QJFall_Types::ImpactEvent& event);
    void logImpactEventState(const QJFall_Types::ImpactEvent& event);
    void logWristState(const QJFall_Types::WristState& state);
    void logPressure(double time, float pressure, uint64_t timestamp);
    // A post-impact heart-rate sample, stamped with the current time.
    void logHeartRate(const QJMarigoldData& sample);
    void logFalsePositiveSuppressionFeatures(const QJBinaryLogTypes::FallFalsePositiveSuppressionFeatures& record);
    // A raw sensor block of the coprocessor: the sensor recorder's 20-byte meta header, then the bytes, to
    // the loggers of the sensor's type (3 accelerometer, 4 gyroscope, else unspecified).
    void logSensorType(uint32_t sensorType, const Bytes& data, double startTime, uint64_t timestamp);
    // kind 0 accelerometer 800 Hz, 1 gyroscope 200 Hz, 2 quaternion (four values); the time joins the event
    // times whatever the kind, other kinds write nothing.
    void logImpactSensorData(uint8_t kind, double time, double timestamp, const float (&values)[4], uint64_t aopTs);
    void flushData(const Completion& completion);
    void clearAllLogs();
    void stopLogging();

    // The user profile for the upload (the calorimetry service's; null: none).
    std::function<PVDictionaryRef()> userProfile;
    static constexpr const char* kAgeKey = "JXVerbenameterSetUserAgeYr"; // the motion framework's age key

private:
    void write(uint8_t type, const std::optional<Bytes>& bytes);

    bool fLoggingEnabled = false;
    std::map<std::string, std::vector<std::shared_ptr<QJFallLogger>>> fLoggers;
    std::vector<double> fEventTimes;
    int32_t fWrist = 0, fCrown = 0;
};
