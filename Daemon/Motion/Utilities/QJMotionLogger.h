#pragma once
// QJMotionLogger: the settings-driven data-collection recorder ("MotionLogger..." motion settings, read
// once at construction). Every sample it receives is written twice: as a binary sensor-log record and as
// a motion-sensor log item. Switchable logging (accelerometer, gyro with its temperature and time step,
// magnetometer, barometer) is on from construction, or, with "MotionLoggerOnlyLogSensorsInSession",
// from each workout session's start until "MotionLoggerPostWorkoutLoggingInterval" seconds after its end.
// The stylus-debug stream is logged from construction until the first disable.
//
// Built so far: the sensors above, the stylus-debug stream, the workout-session switching and the
// accessory-log request. The service subscriptions (odometer, heart rate, locations, Wi-Fi, visits ...),
// device motion and the accessory notifiers are not in the daemon yet (docs/MotionLogger.md).
//
// Made once per process on the main silo's universe (instance()); construction, enable, disable and the
// session notifications run on that silo; sample handlers run on the motion thread and touch only the
// sample, the settings and the two logs.
#include "Daemon/Shared/MotionState/QJMotionStateObserver_Type.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJGyro.h"
#include "Shared/Motion/Notifiers/QJMagnetometer.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"
#include "Shared/Motion/Notifiers/QJPressure.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QJIntersiloUniverse;
class QJMotionSettings;
class QJStyloDebug;
class QJAccessoryMonitor;
namespace JXMsl {
class Writer;
}

struct QJMotionLoggerSettings {
    bool onlyLogSensorsInSession = false;
    bool logWorkoutEvents = false;
    double accelerometerInterval = 0;
    double gyroInterval = 0;
    double magnetometerInterval = 0;
    double pressureInterval = 0;
    double accessoryAccelerometerInterval = 0;
    unsigned accessoryAccelerometerBufferSize = 30;
    bool accessoryMonitor = false;
    double accessoryProximityInterval = 0;
    unsigned accessoryProximityBufferSize = 20;
    double postWorkoutLoggingInterval = 0;
    bool logStyloDebug = true;
    // Read from settings (null: the motion settings), each logged once.
    static QJMotionLoggerSettings read(const QJMotionSettings* settings);
    bool accessoryLoggingEnabled() const {
        return accessoryAccelerometerInterval > 0 || accessoryProximityInterval > 0 || accessoryMonitor;
    }
};

class QJMotionLogger {
public:
    // The notifiers it subscribes to; any may be null (the platform lacks it).
    struct Sources {
        QJAccelerometer* accelerometer = nullptr;
        QJGyro* gyro = nullptr;
        QJMagnetometer* magnetometer = nullptr;
        QJPressure* pressure = nullptr;
        QJStyloDebug* styloDebug = nullptr;
        // Null on this device (no earbud accessory), so "MotionLoggerAccessoryMonitor" subscribes to
        // nothing; the decoding of its events is not built yet.
        QJAccessoryMonitor* accessoryMonitor = nullptr;
        static Sources platform();
    };

    // The process's logger, made once on the main silo's shared universe.
    static QJMotionLogger& instance();
    static bool instanceExists();

    QJMotionLogger(std::shared_ptr<QJIntersiloUniverse> universe, const Sources& sources,
                   const QJMotionSettings* settings = nullptr);
    ~QJMotionLogger();

    void enableRuntimeSwitchableLogging();
    void disableRuntimeSwitchableLogging();
    void registerForWorkoutEvents();
    // The accessory-log request: copies of the current motion-sensor log file while accessory logging is
    // on; empty (with an error line) otherwise.
    std::vector<std::string> collectAccessoryLogs();

    // Handlers (motion thread).
    static void onAccelerometerSample(const QJAccelerometer::Sample* sample, void* context);
    static void onGyroSample(const QJGyro::Sample* sample, void* context);
    static void onGyroTemperature(const QJGyro::Temperature* sample, void* context);
    static void onMagnetometerSample(const QJMagnetometer::Sample* sample, void* context);
    static void onPressureSample(const QJPressure::Sample* sample, void* context);
    // Workout sessions (the logger's silo).
    void onMotionStateObserverNotification(QJMotionStateObserver_Type::Notification notification,
                                           const QJMotionStateObserver_Type::NotificationData& data);

    const QJMotionLoggerSettings& settings() const { return fSettings; }
    bool switchableLoggingOn() const { return fAccelerometer || fGyro || fMagnetometer || fPressure; }
    bool logsStyloDebug() const { return fStyloDebug != nullptr; }

    // The motion-sensor log's writer the teardown closes.
    void setCurrentWriter(std::shared_ptr<JXMsl::Writer> writer);
    bool hasCurrentWriter() const;
    void releaseCurrentWriter();

private:
    struct StyloDispatcher;
    void removeSwitchableDispatchers();

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    Sources fSources;
    QJMotionLoggerSettings fSettings;
    std::unique_ptr<CallbackDispatcher<QJAccelerometer::Sample>> fAccelerometer;
    std::unique_ptr<CallbackDispatcher<QJGyro::Sample>> fGyro;
    std::unique_ptr<CallbackDispatcher<QJGyro::Temperature>> fGyroTemperature;
    std::unique_ptr<CallbackDispatcher<QJMagnetometer::Sample>> fMagnetometer;
    std::unique_ptr<CallbackDispatcher<QJPressure::Sample>> fPressure;
    std::unique_ptr<StyloDispatcher> fStyloDebug;
    std::unique_ptr<QJMotionStateObserver_Type::Client> fObserverClient;
    // A session start cancels the disable that an earlier session end scheduled.
    std::shared_ptr<uint64_t> fSessionGeneration = std::make_shared<uint64_t>(0);
    mutable std::mutex fWriterLock;
    std::shared_ptr<JXMsl::Writer> fWriter;
};
