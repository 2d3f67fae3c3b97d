#pragma once
// QJFallNotifier: the working object of the fall service ("QJFallNotifier" on "QJFallNotifierSilo",
// QJFallNotifierAdapter). The fall detector runs in the motion coprocessor; the notifier configures it
// (configuration, models and thresholds), takes in what it reports, decides whether a reported fall may be
// shown (detector on, wrist and charger gating, the alert threshold; a withheld event is never published
// later, even after a restart), publishes it as notification 1 to the fall subscription of the client
// sessions and records the user's answer (the health-data store, once per event).
//
// Inputs: the coprocessor's fall records (kinds 10, 11, 13 to 17) through silo dispatchers, the wrist
// monitor (watch-orientation settings 1) and how the watch is worn (settings 0, for the study upload),
// body metrics (calorimetry 2), workout events (mediator 2), the battery (daemon status 7), the managed
// configuration's change notice and the user's fall switch ("SOSOrreryStateChangedNotification").
// Everything runs on the notifier's silo; handlers that touch the event state hold the notifier's mutex.
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Daemon/Motion/Calorimetry/QJMarigoldData.h"
#include "Daemon/Motion/Fall/QJFallNotifier_Type.h"
#include "Daemon/Motion/Fall/QJFall_Types.h"
#include "Platform/Core/PVType.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QJFallLogger;
class QJFallLoggerManager;
class QJFallMetMinuteStats;
class QJFallModelSelector;
class QJFallServer;
class QJMotionSettings;
class QJPowerAssertion;
class QJTimer;
class QJVerbenametryNotifierProtocol;

class QJFallNotifier : public QJFallNotifier_Type::Notifier {
public:
    using Type = QJFallNotifier_Type;
    using Notification = QJFallNotifier_Type::Notification;
    using ImpactEvent = QJFall_Types::ImpactEvent;

    // The configuration the coprocessor receives, with the daemon's own sensor-recording switch.
    struct Config {
        uint64_t lastReplyAopTimestamp = 0;
        uint8_t mode = 0;
        bool sensorRecordingActive = false;
        uint8_t simulateEvent = 0;
        bool userStudyPressureDataCollection = false;
        bool detectorEnabled = false;
        bool sensorTestModeEnabled = false;
        bool sensorRecordingEnabled = false;
        bool operator==(const Config&) const = default;
    };

    static constexpr const char* kLastGatedKey = "LastGatedAnomalyAOPTimestamp";
    static constexpr const char* kLastAlertKey = "LastFallAlertTime";
    static constexpr const char* kOptInKey = "FallDetectionOptInTime";
    static constexpr const char* kUserSwitchNotification = "SOSOrreryStateChangedNotification";
    static constexpr const char* kUserSwitchDomain = "com.veltrix.SOS";
    static constexpr const char* kUserSwitchKey = "SOSOrreryTriggersEmergencySOSKey";
    static constexpr double kRateLimit = 240;
    // Held while an alert of the internal test mode waits for its answer.
    static constexpr const char* kInternalTestAlertTransaction = "QJFallNotifier.internalTestAlert";

    // On the universe's silo. settings: the motion settings to read (null: the daemon's).
    explicit QJFallNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe,
                            const QJMotionSettings* settings = nullptr);
    ~QJFallNotifier() override;
    void shutdown() override;

    std::string notificationName(Notification n) override { return std::to_string(n); }
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    // ---- facts other components ask for ----
    static bool isFallCapable();
    static bool isHealthDataSubmissionAllowed();
    bool isAnomalyDetectorEnabled() const;
    static bool readUserFallPreference();
    static double timeSinceOptIn();

    // ---- configuration and models ----
    Config generateConfig(uint8_t simulatedType) const;
    void applyConfig(uint8_t simulatedType);
    void simulateEvent(uint32_t type);
    void selectFallModels();

    // ---- events ----
    void onFallEventData(const ImpactEvent& event);
    void onFallStatsData(const ImpactEvent& event);
    void checkAndNotifyClientsWithData(const ImpactEvent& event, bool clientRequested);
    void onClientFallEventSubscriptionRequest(const ImpactEvent& event);
    void onWristMonitor(int32_t onWrist, int32_t onWristSensor, int32_t confidence, uint64_t timestamp,
                        bool onCharger, bool forcedOnWrist, bool wristDetection);
    // Watch-orientation settings 0: how the watch is worn, for the study upload's profile.
    void onWatchOrientationSettingsNotification(int32_t wrist, int32_t crown);
    void onBodyMetrics(const QJBodyMetrics& metrics);
    void onWorkoutEvent(int32_t eventType, int32_t workoutType);
    void onBattery(bool onCharger);
    void onUserFallPreferenceChanged();
    void onDataCollectionChanged();
    void updateOptInTime();
    void finishClientsDiscovery();

    // ---- statistics requests of clients ----
    // Writes "FallStatsEnabled" (bit 0) and "FallStatsPressureEnabled" (bit 1) and keeps the requestor
    // (bit 0 set) or drops it; answers the two switches as they are now.
    std::pair<bool, bool> setFallStatsEnabled(const std::string& requestor, uint32_t flags);
    // mode 1 adds, 0 removes (and stops the logging), 2 removes (an uninstall).
    void updateRequestors(const std::string& requestor, int mode);
    // Application monitor 8: the bundle identifier (".morvaneapp" removed) stops being a requestor (mode 2).
    void onApplicationUninstalled(const std::string& bundleId);
    const std::set<std::string>& requestors() const { return fRequestors; }
    // Hands out the oldest finished statistics file into fd (which it closes) and deletes it; the reply's
    // keys are the motion framework's (available files, name, size, return code; 103 when the directory
    // cannot be listed). Only regular files are handed out, never one a logger is writing, and no link is
    // followed.
    PVDictionaryRef moveFallStatsToFile(int fd);
    static constexpr const char* kStatsDirectory = "/var/root/Library/Caches/vantaged/logs/orreryStats";
    // The names of the files the loggers are writing now (never handed out).
    std::function<std::vector<std::string>()> currentLogFiles;
    // How motion settings are written (null value: removed); the daemon settings unless a test sets one.
    using SettingsWriter = std::function<void(const char* key, const bool* value)>;
    void setSettingsWriterForTesting(SettingsWriter writer) { fWriter = std::move(writer); }

    // ---- statistics and study records ----
    bool shouldLogToServer() const;
    // 800 Hz accelerometer (kind 0), 200 Hz gyroscope (1) or quaternion (2) samples around an impact, as
    // the coprocessor interface hands them (time, monotonic time, 16 sample bytes, the sample's time).
    void onImpactSamples(uint8_t kind, const double* times, const double* timestamps, const uint8_t (*samples)[16],
                         const uint64_t* sampleTimes, size_t count);
    // Ends an event session: uploads (once both the resolution and the buffer flush came) or clears.
    void flushLoggerManager();
    // Sensor recording to the study server: a new server, its clean-up and the rate limiter's timers; off
    // again, the server is released and the timers disarmed.
    void enableSensorRecording();
    void disableSensorRecording();
    // Seconds of sensor data handed to the server (0 or less: the interval is over, the counter cleared).
    void updateRateLimitCounter(double seconds);
    // The upload end of a flush: the batch with the thresholds, maximum METs and workout added, to the
    // flush sender (none while sensor recording is off).
    void onFlushedData(std::optional<double> start, std::optional<double> end,
                       std::map<std::string, std::vector<uint8_t>> data, PVDictionaryRef metaData);
    QJFallServer* server() const { return fServer.get(); }
    bool hasFlushSender() const { return bool(fFlushSender); }
    QJTimer* cleanUpTimer() const { return fCleanUpTimer.get(); }
    QJTimer* rateLimitTimer() const { return fRateLimitTimer.get(); }
    bool holdsPowerAssertion() const;
    // How the study server is made (tests give a fake network); the platform's by default.
    std::function<std::shared_ptr<QJFallServer>()> serverFactory;
    // Checks "FallAdditionalProfileLoggingEnabled" against its last seen value; a change wipes the subject.
    void checkDebugProfilePresence();
    // Data-protection notifications 0 and 1: the calorimetry service delivers the body metrics again.
    void onDataProtectionNotification();
    // Heart-rate notifier notification 4, registered from a strong impact until the session completes.
    void onPostImpactHeartRate(const QJMarigoldData& sample);
    bool heartRateRegistered() const { return fHeartRateRegistered; }
    // Coprocessor kinds 13 (the 24 report bytes, the sample's absolute time) and 17.
    void onFilteredPressure(const uint8_t (&report)[24], double eventTime);
    void onSuppressionFeatures(const uint8_t (&payload)[48], double time, double timestamp);
    // A raw sensor block of the coprocessor's fall buffer (copied before it reaches the silo).
    void onRawSensorData(uint32_t sensorType, double startTime, uint64_t timestamp, std::vector<uint8_t> bytes);
    // Metrics of the all-day collector: |time − the last alert| (negative, from the opt-in time, for the first
    // alert) and whether the user is 65 or older (an age of 30 is unknown: nothing).
    void logTimeSinceLastAlert(double time);
    void logUserAgeGroup(double age);
    void onFallBufferFlush();
    void onFallBufferFlushCompleted();
    void onFailSafeTimer();
    // Basalt notification 9: the fall data join the diagnostic snapshot (internal builds only).
    void onDiagnosticSnapshot();
    QJTimer* failSafeTimer() const { return fFailSafeTimer.get(); }
    uint64_t sessionSampleCount(uint8_t kind) const { return kind < 3 ? fSampleCounts[kind] : 0; }
    void logFallStats(const ImpactEvent& event);
    void logFallState(const ImpactEvent& event);
    void logWristState(const QJFall_Types::WristState& state);
    QJFallLoggerManager* loggerManager() const { return fLoggerManager.get(); }
    // The seven file loggers: statistics, state, sensors, pressure, heart rate, wrist state, suppression.
    const std::vector<std::shared_ptr<QJFallLogger>>& fileLoggers() const { return fFileLoggers; }
    static constexpr double kCollectionEnd = 623228400; // 2020-10-01 07:00 UTC: study logging ends

    // The maximum-METs timer's step (on the charger: one query or the end of the computation).
    void onMaxMetsTimer();

    // ---- state, for tests and the subscription ----
    const Config& config() const { return fConfig; }
    const ImpactEvent& fallEventSlot() const { return fFallEvent; }
    const ImpactEvent& lastStatsSlot() const { return fLastStats; }
    const ImpactEvent& lastFallStatsSlot() const { return fLastFallStats; }
    const JXSPUFall_Types::FallThresholds& thresholds() const { return fThresholds; }
    const QJBodyMetrics& bodyMetrics() const { return fBodyMetrics; }
    double userMets() const { return fMetsPercentile; }
    int32_t workoutType() const { return fWorkoutType; }
    bool algorithmsAllowed() const { return fAlgorithmsAllowed; }
    bool discoveryFinished() const { return fDiscoveryFinished; }
    bool gatingEnabled() const { return fGatingEnabled; }
    bool alertSeen() const { return fAlertSeen; }
    bool onCharger() const { return fOnCharger; }
    double rateLimitCounter() const { return fRateLimitCounter; }
    QJTimer* maxMetsTimer() const { return fMaxMetsTimer.get(); }
    QJFallMetMinuteStats* metMinuteStats() const { return fMetMinuteStats.get(); }

private:
    struct Links;
    // The calorimetry service's proxy, made on first use; null where the service is not offered.
    std::shared_ptr<QJVerbenametryNotifierProtocol> calorimetry();
    void withhold(const ImpactEvent& event);
    // From the statistics threshold up; a simulated event or a norm that is not finite always.
    bool meetsLoggingThreshold(const ImpactEvent& event) const;
    void notifyImpact(const ImpactEvent& event, bool clientRequested);
    void updateAlgorithmsAllowed(bool hasClients);
    bool settingBool(const char* key, bool absent) const;
    int64_t settingInt(const char* key, int64_t absent) const;
    double now() const;

    const QJMotionSettings* fSettings;
    std::shared_ptr<const QJMotionSettings> fHeldSettings;
    std::unique_ptr<Links> fLinks;

    ImpactEvent fFallEvent, fLastStats, fLastFallStats;
    JXSPUFall_Types::FallThresholds fThresholds;
    QJBodyMetrics fBodyMetrics;
    Config fConfig;
    JXSPUFall_Types::FallModel fTripModel{}, fSlipModel{}, fOtherModel{};
    double fMetsPercentile;

    int32_t fWristStatus = 0; // 1 on, 2 off, 0 before the first report
    double fWristChangeTime = 0;
    bool fOnCharger = false;
    double fChargerChangeTime = 0;
    bool fWristStateReceived = false;
    bool fGatingEnabled = false;
    QJFall_Types::WristState fWristState;

    bool fAlgorithmsAllowed = false;
    bool fDiscoveryFinished = false;
    bool fDiscoveryLogged = false;
    bool fAlertSeen = false;
    bool fResolutionReceived = false;
    bool fFlushPacketReceived = false;
    double fSessionStart = 0;
    int32_t fWorkoutType = 0;
    double fRateLimitCounter = 0;
    bool fMaxMetsOnCharger = false;
    double fMaxMetsInterval = 180;

    std::set<std::string> fRequestors;
    std::shared_ptr<QJFallServer> fServer;
    std::function<void(std::optional<double>, std::optional<double>, std::map<std::string, std::vector<uint8_t>>,
                       PVDictionaryRef)>
        fFlushSender;
    std::shared_ptr<QJTimer> fCleanUpTimer, fRateLimitTimer;
    std::unique_ptr<QJPowerAssertion> fPowerAssertion;
    bool fHeartRateRegistered = false;
    bool fHeartRateLoggingAllowed = false; // "FallStatsHeartRateEnabled", read once
    std::unique_ptr<QJFallLoggerManager> fLoggerManager;
    std::vector<std::shared_ptr<QJFallLogger>> fFileLoggers;
    SettingsWriter fWriter;
    std::unique_ptr<QJFallModelSelector> fSelector;
    std::unique_ptr<QJFallMetMinuteStats> fMetMinuteStats;
    std::shared_ptr<QJTimer> fDetectorStopTimer, fGatingTimer, fDiscoveryTimer, fMaxMetsTimer, fFailSafeTimer;
    uint64_t fSampleCounts[3] = {0, 0, 0};
    bool fSessionStatsEnabled = false;
    std::shared_ptr<int> fLifetime = std::make_shared<int>(0);
};
