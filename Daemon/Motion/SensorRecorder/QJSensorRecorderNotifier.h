#pragma once
// QJSensorRecorderNotifier: the sensor recorder ("QJSensorRecorderNotifier", silo
// "QJSensorRecorderNotifierSilo"). Clients ask that the accelerometer or the gyroscope be recorded for a
// while (at most 36 hours a request, renewable) and at which rate (at most 100 Hz, held 36 hours); while a
// request is open and fitness tracking is on, the coprocessor records that sensor and its packets go to the
// sensor's database, kept for the retention (3 days by default) and purged after it. While the
// fitness-tracking service reports always-on motion sensor logging the accelerometer is recorded at 100 Hz
// without a client, kept one hour, and a diagnostic snapshot dumps that hour to the crash-log directory.
//
// Requests and rates persist in the daemon cache ("kAccelBufferSubscription", "kAccelSampleRate"...); every
// minute each sensor's wanted rate is evaluated again and old data purged.
//
// Everything runs on its silo: the operations, the timers, the client callbacks and the storing of
// packets; the coprocessor's packet handler only copies the payload and posts it there, and rate commands
// go to the coprocessor on the motion thread. It publishes nothing through the notifier machinery.
#include "Daemon/Motion/SensorRecorder/QJSensorRecorderAvailability.h"
#include "Daemon/Motion/SensorRecorder/QJSensorRecorderDb.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QJTimer;

struct QJSensorRecorderNotifier_Type {
    using Notification = int32_t;
    struct NotificationData {
        char unused = 0;
    };
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    static constexpr const char* kServiceName = "QJSensorRecorderNotifier";
};

class QJSensorRecorderNotifier : public QJSensorRecorderNotifier_Type::Notifier {
public:
    using Notification = QJSensorRecorderNotifier_Type::Notification;
    using DataType = QJSensorRecorder_Types::DataType;
    static constexpr double kMaxDuration = 129600;
    static constexpr uint32_t kMaxRate = 100;
    static constexpr uint32_t kDefaultRate = 50;
    static constexpr uint32_t kAlwaysOnRate = 100;
    static constexpr double kAlwaysOnPurgeInterval = 4000;
    static constexpr double kAlwaysOnRetention = 3600;
    static constexpr double kTick = 60;
    static constexpr uint32_t kBufferSize = QJSensorRecorderDb::kContainerCapacity;

    // inMemory: both databases in memory (tests).
    explicit QJSensorRecorderNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe, bool inMemory = false);
    ~QJSensorRecorderNotifier() override;

    std::string notificationName(Notification n) override;
    bool registerForNotificationInternal(Notification) override { return true; }
    bool unregisterForNotificationInternal(Notification) override { return true; }
    void shutdown() override;

    bool recordSensorData(uint32_t type, double duration, bool isOverride);
    bool recordSensorDataFor(uint32_t type, double duration) { return recordSensorData(type, duration, false); }
    bool setSensorSampleRate(uint32_t type, uint32_t rate);
    bool writeSensorRecordDataToFile(uint32_t type, int fd, double start, double end);
    bool getSensorRecordMeta(uint32_t type, uint64_t identifier, QJSensorRecorderSensorMeta* meta);
    bool getSensorRecordMetaSinceId(uint32_t type, uint64_t identifier, QJSensorRecorderSensorMeta* meta);
    bool getSensorRecordMetaIds(uint32_t type, double start, double end, std::vector<QJSensorRecorderSensorMeta>& metas);
    bool getSensorRecordData(uint32_t type, QJSensorRecorderSensorData& data, uint64_t metaIdentifier);
    void updateSubscriptionType(uint32_t type);

    void onFitnessTrackingNotification(int32_t notification, bool value);
    void onDiagsnapStarted(int32_t notification);
    // A packet as the coprocessor delivers it (kind 1 accelerometer, 2 gyroscope), on the silo.
    void onPacket(uint8_t kind, uint64_t timestamp, double startTime, std::shared_ptr<const std::vector<uint8_t>> data);

    // The minute timers' work.
    void onAccelTimer();
    void onGyroTimer();
    void onVacuumTimer();

    // For tests and the service object.
    QJSensorRecorderDb* db(uint32_t type);
    int currentRate(uint32_t type) const { return type == 0 ? fAccelCurrentRate : fGyroCurrentRate; }
    uint32_t rate(uint32_t type) const { return type == 0 ? fAccelRate : fGyroRate; }
    double accelPurgeInterval() const { return fAccelPurgeInterval; }
    double accelRetention() const { return fAccelRetention; }
    bool fitnessTrackingEnabled() const { return fFitnessTrackingEnabled; }
    bool recordingPossible() const { return fRecordingPossible; }
    bool hasTimers() const { return fAccelTimer || fGyroTimer || fVacuumTimer; }
    // The dump path of a snapshot at an absolute time.
    static std::string diagsnapPath(double now);

private:
    void writeAccelToDiskTriggeredByDiagsnap();
    double cached(const char* key) const;
    void storeCached(const char* key, double value);

    struct Clients;
    std::unique_ptr<Clients> fClients;
    std::shared_ptr<int> fLifetime = std::make_shared<int>(0);
    std::unique_ptr<QJSensorRecorderDb> fAccelDb, fGyroDb;
    std::shared_ptr<QJTimer> fAccelTimer, fGyroTimer, fVacuumTimer;
    double fLastAccelPurge, fLastGyroPurge;
    double fPurgeInterval = 43200, fRetention = 259200;
    double fAccelPurgeInterval = 43200, fAccelRetention = 259200;
    int fAccelCurrentRate = -1, fGyroCurrentRate = -1;
    uint32_t fAccelRate = kDefaultRate, fGyroRate = kDefaultRate;
    bool fFitnessTrackingEnabled = false;
    bool fAccelAlwaysSubscribed = false, fGyroAlwaysSubscribed = false;
    bool fSensorLoggingAlwaysOn = false;
    bool fRecordingPossible = false;
    bool fShutDown = false;
};
