#pragma once
// QJMotionCoprocessor: the hub above the two coprocessor links. A link owns the transport (how reports
// arrive, how a command reaches the chip); the hub owns the rest: its settings, the feature bits that
// say what this coprocessor can do, the 47-byte configuration record, the start-up configuration
// order, every command the daemon sends, the decoding of reports into notifications and handler
// batches, and the handles that other components hold to override or configure the coprocessor.
//
// Everything runs under the hub's recursive lock "QJMotionCoprocessor": reports on the motion thread,
// operations from any silo, deferred work on the hub queue "QJMotionCoprocessor.AsyncQueue". Handler
// blocks and notifier publications run with the lock held, so a handler must not wait for a thread that
// needs the hub.
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Motion/SensorCalibration/QJGyroCalibrationDatabase_Type.h"
#include "Daemon/Motion/Utilities/JXMotionCoprocessorReply.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Motion/Utilities/QJPressureTemperatureStatistics.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QJMotionSettings;
class QJMotionCoprocessorReplayLog;
class PVStatusBarOverlayAssertion;
class PVTransaction;
class QJIntersiloUniverse;
class QJGyroBiasMTXAggregator;
namespace QJLocationProvider_Type {
struct NotificationData;
}

class QJMotionCoprocessor : public QJMotionCoprocessorInterface, public JXMotionCoprocessorReply::Visitor {
public:
    struct Features {
        enum : uint32_t {
            kInitialized = 0x01,
            kSideband = 0x02,
            kPressureBias = 0x04,
            kOnBody = 0x08,
            kCompass = 0x10,
            kMotionStateSim = 0x20,
            kGyroBiasFit = 0x40,
        };
    };
    static constexpr uint16_t kProactiveRevisitDisabled = 65535;

    // settings: the motion settings to read (null: QJMotionCore's).
    QJMotionCoprocessor(const char* name, unsigned count, bool flag,
                        const QJMotionSettings* settings = nullptr);
    ~QJMotionCoprocessor() override;

    // ---- for the links ----
    // Once; adds kInitialized. Asserts it was not called before.
    void setFeatures(uint32_t features, bool flag);
    // After the first configuration record went through; requires the hub lock.
    void finishConfiguration();
    // The only entry for reports (motion thread).
    void onMotionCoprocessor(const uint8_t* bytes, size_t length, double arrivalTime);
    void setHistoricalPacketsMode(bool on);
    double toWallTime(double monotonicTime);
    void updateMachToWallOffset();
    void notifyClientsWithBufferedData();
    // Requires the hub lock.
    void issueUnknownMotionState();
    virtual bool configureMotionCoprocessor(bool initial) = 0;
    virtual bool sendCommandPayload(const uint8_t* bytes, size_t length) = 0;
    virtual void startStopMotionCoprocessorUnlocked(bool) {}
    // None in the hub; the older link answers its accelerometer's manufacturer.
    virtual std::optional<std::string> copyAccelerometerManufacturer() { return std::nullopt; }

    // ---- interface operations ----
    std::unique_ptr<QJSidebandOverrideMotionCoprocessor> createSidebandOverride() override;
    bool isMotionStateSimSupported() override;
    std::unique_ptr<QJMotionStateSimMotionCoprocessor> createMotionStateSim() override;
    bool overrideConfiguration(const QJMotionCoprocessorConfiguration& configuration) override;
    std::unique_ptr<QJSidebandSensorFusionMotionCoprocessor> createSidebandSensorFusion() override;
    std::unique_ptr<QJCaptureModeMotionCoprocessor> createCaptureMode() override;
    bool getJuniperTimeSync(uint64_t& first, uint64_t& second) override;
    bool copyGyroBiasMetrics(QJDaemonStats_Type::MotionGyroBias& out) override;
    void setActivityAlarmHandler(ActivityAlarmHandler handler) override;
    bool setActivityAlarm(uint32_t trigger, double duration) override;
    bool clearActivityAlarm(uint32_t trigger) override;
    void setStepCountingEnabled(bool enabled) override;
    bool isStepCountingAvailable() override;
    void setStepCountHandler(StepCountHandler handler) override;
    void setStepCountResetHandler(ResetHandler handler) override;
    bool isElevationAvailable() override;
    void setElevationHandler(ElevationHandler handler) override;
    void setCoarseElevationHandler(CoarseElevationHandler handler) override;
    void setCoarseElevationEnabled(bool enabled) override;
    void setUserStrideParam(uint16_t value) override;
    bool sendStrideParam(uint16_t value);
    bool setActivityOverride(uint32_t session) override;
    bool setActivityOverrideUL(uint32_t session);
    bool setUserInfo(const QJBodyMetrics& metrics) override;
    bool setWorkoutType(uint32_t type) override;
    bool setUserHeight(uint32_t centimetres) override;
    bool setUserStrideLengthStepCadencePairWalk(float strideLength, float stepCadence) override;
    bool setVehicularData(bool inVehicle, uint32_t vehicularConfidence);
    bool getStoredUserInfo(QJBodyMetrics& out) override;
    void setSedentaryAlarmHandler(SedentaryAlarmHandler handler) override;
    bool startSedentaryAlarm(const SedentaryAlarmParameters& parameters) override;
    bool stopSedentaryAlarm() override;
    void setSkiAlarmHandler(SkiAlarmHandler handler) override;
    bool sendSkiTransition(uint32_t transition) override;
    bool requestCompassCalibration() override;
    bool sendCompassCommandB() override;
    bool sendCompassCommandC() override;
    bool startStopGyroBiasAndVariance(bool start) override;

    // ---- daemon inputs ----
    void setIsVehicleConnected(bool connected);
    // Restricted power mode (daemon status 15), battery (7): external power connected.
    void onRestrictedPowerMode(bool restricted);
    void onExternalPower(bool connected);
    // Registers with the daemon status service (7 battery, 3, 15 restricted power mode), the location
    // controller (5), the fitness-tracking notifier (0, 1, 4), the named notifications (7 significant
    // time change, 10 managed configuration), the motion state (5 vibration, 6 touch) and the
    // motion-state mediator (2), in that order, where the vendor has them; on the main silo, where the
    // clients live. Called by the hub's own class as its constructor's last step, never by this class's:
    // their notifications call the coprocessor's own overrides.
    void registerWithDaemonStatus();
    void registerDaemonInputs();
    // At finishConfiguration, once: the vehicle connection notifier (0). With feature 0x40 (the fit not
    // ignored): the gyro calibration database (0).
    void registerVehicleConnection();
    void registerGyroCalibrationDatabase();
    // A location controller notification: a fix of notification 5 goes out by its speed source.
    void onLocation(int notification, const QJLocationProvider_Type::NotificationData& data);
    // A mediator workout event (notification 2): types 1 and 6 reset the workout detector; every event
    // goes to the elevation metrics collector.
    void onMediatorWorkoutEvent(const QJMotionStateMediator_Type::WorkoutEvent& event);
    // The vehicle connection notifier's record: a positive start and a negative end mean connected.
    void onVehicleConnection(double startTime, double endTime);
    // With feature 0x04 the pressure-bias notifier (0, 1), with 0x10 the geomagnetic model provider (0),
    // where the vendor has them.
    void registerCalibrationInputs();
    // After the first configuration: the gyro bias fit again (on the hub queue), and the pressure-bias
    // and geomagnetic clients registered again for 0 on the main silo, so that their notifiers hand over
    // their last values once more.
    void sendGyroBiasFitSync();
    void sendPressureBiasFitSync();
    void sendGmmDataSync();
    // A named notification (7, 10; others are logged).
    void onBasaltNotification(int notification);
    // Fitness tracking (notifications 0 enabled, 1 disabled) and the always-on logging state (4).
    void setFitnessTrackingEnabled(bool enabled);
    void setAlwaysOnMotionSensorLogging(bool on);
    // Induced motion: vibration (5) or touch (6).
    void onInducedMotion(int notification, bool value);
    // Workout event types 1 (stop) and 6 reset the coprocessor's workout detector.
    void onWorkoutEvent(uint32_t eventType);
    void onSignificantTimeChange();
    // From the managed configuration (read at construction and again on its change notification); handed
    // on to the elevation metrics collector where there is one.
    void setHealthDataSubmissionAllowed(bool allowed);
    bool healthDataSubmissionAllowed() const {
        MutexLock lock(fMutex);
        return fHealthDataSubmissionAllowed;
    }
    // The metrics submitted from the pressure-temperature statistics (the metrics hub keeps no values).
    size_t submittedTemperatureMetrics() const {
        MutexLock lock(fMutex);
        return fSubmittedTemperatureMetrics;
    }
    // A location's speed (source 1 GPS, 2 derived), sent as command 0x05; GPS speeds also feed the filter
    // whose mean goes out as a second command with source 4. Times are absolute seconds.
    struct SpeedInput {
        int32_t source = 1;
        double timestamp = 0;
        double speed = 0;
        double accuracy = 0;
        double course = -1;
        double courseAccuracy = -1;
    };
    void onSpeed(const SpeedInput& input);
    // Fixed point with 24 fractional bits: clamped to [-128, 128] m/s, truncated, saturated.
    static int32_t speedFixedPoint(double metresPerSecond);
    struct SpeedEntry {
        int32_t source;
        // Wall seconds: as a 32-bit float they would be 64 s apart, wider than the filter's window.
        double time;
        float speed, uncertainty;
    };
    // The filter's speed when it has one (appends to the raw and filtered lists).
    std::optional<float> filterGpsSpeed(double time, float speed, float uncertainty, double now);
    // Degrees east; from the geomagnetic model (the speed input's course turns magnetic with it).
    void setDeclination(float declination) {
        MutexLock lock(fMutex);
        fDeclination = declination;
    }

    // A new on-body parameter dictionary (one equal to the last changes nothing) configures the detector.
    void setOnBodyConfiguration(const PVDictionaryRef& dictionary);
    // The on-body detector parameters (command 0x0C, bytes 4..80); the defaults without a dictionary.
    bool configureOnBodyDetector();
    // The gyro calibration database's fit: kind 1 linear, 2 nonlinear (other kinds are not sent).
    // nonlinear: the packed fit, which command 0x16 carries whole (its identifier in place of the code).
    using GyroBiasFit = QJMotionTypeGyroBiasFit;
    // Keeps the fit (unless the fit is ignored) and sends it.
    void onGyroCalibrationDatabase(const GyroBiasFit& fit);
    // Sends the kept fit: command 0x0A or 0x16; requires the hub lock and feature 0x40.
    bool sendGyroBiasFit();
    // Hours since the last mini-calibration, as command 0x0A carries them: 0 when not positive, 255 at most.
    static uint8_t hoursSince(double lastMiniCalibrationTime, double now);
    // Pressure-bias notifications: 0 the bias fit (16 bytes, command 0x0E), 1 the inertial fit (13
    // bytes of which 1..12 go out as command 0x1E).
    void onPressureBias(int notification, const uint8_t* record, size_t length);
    // The geomagnetic model: the field magnitude goes out as command 0x11; the declination is kept.
    bool sendGmmData(double magnitude, float declination);
    // The activity-alarm concentrator's re-arm at finishConfiguration (the alarms fill it).
    void setResendAlarmsHook(std::function<void()> hook) {
        MutexLock lock(fMutex);
        fResendAlarmsHook = std::move(hook);
    }

    // ---- handles (require the hub lock) ----
    void updateSidebandSensorFusion();
    // Where the sideband's gyro low-noise switch goes (on the motion thread); the process's gyro unless a
    // test puts its own.
    void setGyroLowNoiseSwitchForTesting(std::function<void(bool)> change) {
        MutexLock lock(fMutex);
        fGyroLowNoiseSwitch = std::move(change);
    }
    void updateCaptureMode(uint32_t mode);

    // ---- reports ----
    void visitPong(const JXMotionCoprocessorReply::Pong* r) override;
    void visitLog(const JXMotionCoprocessorReply::Log* r) override;
    void visitMotionStateUpdate(const JXMotionCoprocessorReply::MotionStateUpdate* r) override;
    void visitStepCountUpdate(const JXMotionCoprocessorReply::StepCountUpdate* r) override;
    void visitActivePedStateUpdate(const JXMotionCoprocessorReply::ActivePedStateUpdate* r) override;
    void visitAlarmTrigger(const JXMotionCoprocessorReply::AlarmTrigger* r) override;
    void visitWakeReason(const JXMotionCoprocessorReply::WakeReason* r) override;
    void visitOnBodyStatus(const JXMotionCoprocessorReply::OnBodyStatus* r) override;
    void visitGyroBiasData(const JXMotionCoprocessorReply::GyroBiasData* r) override;
    void visitType176(const JXMotionCoprocessorReply::TimeSync* r) override;
    void visitType18(const JXMotionCoprocessorReply::GyroBiasEstimate* r) override;
    void visitSedentaryAlarm(const JXMotionCoprocessorReply::SedentaryAlarm* r) override;
    void visitStoredUserInfo(const JXMotionCoprocessorReply::StoredUserInfo* r) override;
    void visitCoarseElevation(const JXMotionCoprocessorReply::CoarseElevation* r) override;
    void visitUrgentMiniCal(const JXMotionCoprocessorReply::UrgentMiniCal* r) override;
    void visitFirmwareVersion(const JXMotionCoprocessorReply::FirmwareVersion* r) override;
    void visitType32(const JXMotionCoprocessorReply::FallEventData* r) override;
    void visitBasebandSpeed(const JXMotionCoprocessorReply::BasebandSpeed* r) override;
    void visitSkiAlarm(const JXMotionCoprocessorReply::SkiAlarm* r) override;
    void visitType37(const JXMotionCoprocessorReply::ImpactDataGyro200* r) override;
    void visitType39(const JXMotionCoprocessorReply::ImpactDataAccel800* r) override;
    void visitType40(const JXMotionCoprocessorReply::ImpactDataQuaternion6* r) override;
    void visitType41(const JXMotionCoprocessorReply::FalsePositiveSuppressionFeatures* r) override;

    // The text of a wake reason (always-on logging adds a sentence to code 3); logs unknown codes.
    std::string wakeReasonText(uint8_t code) const;
    static std::string basebandThresholdText(uint8_t value);
    static std::string basebandRangeText(uint8_t value);
    // Workout detection time of a report (signed difference of the coprocessor's microseconds).
    static double workoutDetectionTimeFor(double startTime, uint64_t reportStart, uint64_t reportWorkout);

    // ---- state for tests and the links ----
    Mutex& mutex() { return fMutex; }
    uint32_t features() const { return fFeatures; }
    bool hasFeature(uint32_t feature) const { return (fFeatures & feature) != 0; }
    QJMotionCoprocessorConfiguration configuration() const;
    uint16_t proactiveRevisitTime() const { return fProactiveRevisitTime; }
    bool gyroFitLogging() const { return fLogGyroBiasFit; }
    const MotionState& lastMotionState() const { return fLastMotionState; }
    size_t recentStateCount() const { return fRecentStates.size(); }
    double lastArrivalTime() const { return fArrivalTime; }
    const PVDispatchQueueRef& hubQueue() const { return fQueue; }
    std::string lastWakeReason() const {
        MutexLock lock(fMutex);
        return fLastWakeReason;
    }
    std::string firmwareName() const {
        MutexLock lock(fMutex);
        return fFirmwareName;
    }

protected:
    void numberOfSpectatorsChanged(int notification, size_t count) override;
    bool send(const std::vector<uint8_t>& command);
    // Publishes on the motion thread: at once there, else a copy of the record is delivered by a later
    // turn of the motion run loop (a silo holding the hub lock must not wait for that thread).
    void publish(int notification, const void* data, size_t size);
    // Runs block on the hub queue after delay seconds, unless the hub is gone by then.
    void later(double delay, std::function<void()> block);
    void refreshStaleOffset();
    // One impact sample (kind 1 gyro, 2 attitude): the sample bytes after the type, then its time.
    void publishImpact(int notification, uint8_t kind, const JXByteReader& in, size_t sampleWidth,
                       size_t timeOffset);
    void setUserInfoBuffer(const QJBodyMetrics& metrics);
    // The links' shared start: the configuration record from the link settings ("JuniperActivity", the
    // two force-code-transition keys, "UserConfig", "JuniperLogLevel"), and the features both links take
    // from the motion capabilities and providers. Returns the log level.
    int8_t fillLinkConfiguration();
    static uint32_t linkFeatures();
    bool stepCountingSetting(bool& value) const;

    mutable BasicMutex fMutex;
    // Deferred work holds a weak reference: a hub destroyed (tests) before its work runs is not touched.
    std::shared_ptr<int> fLifetime = std::make_shared<int>(0);
    PVDispatchQueueRef fQueue;
    std::shared_ptr<const QJMotionSettings> fOwnedSettings;
    const QJMotionSettings* fSettings;
    uint32_t fFeatures = 0;
    QJMotionCoprocessorConfiguration fConfiguration{};
    bool fSendInitialConfiguration = true;
    uint16_t fStrideParam = 170;
    std::array<uint8_t, 48> fUserInfo{};
    bool fHasStoredUserInfo = false;
    QJBodyMetrics fStoredUserInfo;
    uint32_t fActivitySessionSent = 0;
    bool fObserverOverride = false;
    OnBodyStatus fLastOnBody;
    MotionState fLastMotionState;
    std::vector<MotionState> fMotionStates;
    std::vector<StepCountEntry> fStepCounts;
    std::vector<ElevationChangeEntry> fElevations;
    std::vector<CoarseElevationChangeEntry> fCoarseElevations;
    std::deque<MotionState> fRecentStates;
    bool fInVehicle = false;
    double fArrivalTime = 0;
    double fMachToWallOffset = 0;
    bool fOffsetStale = true;
    bool fHistoricalPackets = false;
    std::unique_ptr<PVTransaction> fHistoricalTransaction;
    bool fFitnessTrackingEnabled = true;
    bool fAlwaysOnLogging = false;
    bool fIgnoreGyroBiasFit = false;
    bool fLogGyroBiasFit = false;
    bool fLogMotionStateReplay = false;
    std::unique_ptr<QJMotionCoprocessorReplayLog> fReplayLog;
    bool fVehicleConnectionRegistered = false;
    std::function<void(bool)> fGyroLowNoiseSwitch;
    // Bit 12 of the last step report's flight flags, and the status-bar overlay it shows
    // ("WaterDetectionAlert"; the overlay is made, held and dropped on the main silo).
    bool fBarometerWet = false;
    std::shared_ptr<PVStatusBarOverlayAssertion> fWetOverlay;
    void showBarometerWet(bool wet);
    void noticeFalseSteps();
    uint16_t fProactiveRevisitTime = 900;
    double fVehicleDisconnectTime = 1.7976931348623157e308;
    bool fTouch = false, fVibration = false;
    std::array<uint8_t, 17> fTimeSync{};
    bool fWaterDetectionAlert = false;
    int fHighWristRotationAlert = 0, fVehicleAlert = 0;
    float fBiasOffsets[3] = {0, 0, 0};
    GyroBiasFit fGyroBiasFit;
    bool fStepCountingWritten = false, fStepCountingValue = true;
    std::string fLastWakeReason, fFirmwareName;
    std::function<void()> fResendAlarmsHook;
    float fDeclination = 0;
    bool fHealthDataSubmissionAllowed = false;
    QJPressureTemperatureStatistics fPressureTemperature;
    size_t fSubmittedTemperatureMetrics = 0;
    std::vector<SpeedEntry> fRawSpeeds, fFilteredSpeeds;
    PVDictionaryRef fOnBodyDictionary;
    std::unique_ptr<QJGyroBiasMTXAggregator> fGyroBiasAggregator; // made with the link
    // The notifier clients of other services; created, kept and released on the main silo. A client of a
    // service the vendor does not have is not made (the vendor logs the lookup).
    struct InputClient {
        std::shared_ptr<void> context; // outlives the client, which calls back with it
        std::shared_ptr<void> client;
    };
    std::vector<InputClient> fInputClients;
    // make builds the client and registers it; it runs on the main silo with the universe.
    // Main silo only: registers the pressure-bias client again (empty without it).
    std::function<void()> fPressureBiasResync;
    void resyncInput(std::function<void()> QJMotionCoprocessor::*which);
    using MadeInput = std::pair<std::shared_ptr<void>, std::shared_ptr<void>>; // context, client
    void addInputClient(const char* service,
                        std::function<MadeInput(const std::shared_ptr<QJIntersiloUniverse>&)> make);
    ActivityAlarmHandler fActivityAlarmHandler;
    StepCountHandler fStepCountHandler;
    ResetHandler fStepCountResetHandler;
    ElevationHandler fElevationHandler;
    CoarseElevationHandler fCoarseElevationHandler;
    SedentaryAlarmHandler fSedentaryAlarmHandler;
    SkiAlarmHandler fSkiAlarmHandler;
    // Handles.
    friend class QJSidebandOverrideMotionCoprocessor;
    friend class QJMotionStateSimMotionCoprocessor;
    friend class QJSidebandSensorFusionMotionCoprocessor;
    friend class QJCaptureModeMotionCoprocessor;
    int32_t fSidebandEnableCount = 0, fSidebandLatencyCount = 0, fSidebandSnoopCount = 0;
    bool fSidebandOverrideOut = false, fMotionStateSimOut = false, fCaptureModeOut = false;
};
