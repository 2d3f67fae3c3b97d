#pragma once
// QJMotionCoprocessorInterface: the daemon's one road to the motion coprocessor. It is a motion notifier
// with 19 notification kinds, through which the coprocessor's reports reach the rest of the daemon on the
// motion thread, and the command surface through which the daemon configures the coprocessor. The
// interface is abstract: the hub (QJMotionCoprocessor) holds the common behaviour, the links QJSPU and
// QJJuniper the transports. Exactly one process-wide object exists where the platform has a coprocessor
// (motion capability bit 0: the older link, else bit 1: the SPU link); instance() is null elsewhere.
//
// Registration and delivery run on the motion thread; every operation may be called from any silo and
// takes the hub's recursive lock for its duration.
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// A process-wide coprocessor object made on its first use, on the motion thread. A caller elsewhere waits
// for the motion thread before it asks, not inside a once-only guard: the links' constructors wait for the
// motion thread, so a guard held there by another thread left a motion-thread caller waiting on it and the
// two waited for each other for good.
template <class T> class QJMotionFirstUse {
public:
    bool made() const { return fDone.load(std::memory_order_acquire); }
    // Settles that there is none, on any thread: nothing is made, so nothing waits for the motion thread.
    void settleNone() { fDone.store(true, std::memory_order_release); }

    template <class Make> T* get(Make make) {
        if (fDone.load(std::memory_order_acquire))
            return fValue.load(std::memory_order_acquire);
        if (!QJMotionCore::isMotionThread()) {
            T* made = nullptr;
            QJMotionCore::runSync([&] { made = get(make); });
            return made;
        }
        // Only the motion thread gets here, so no other thread can be making it too.
        PV_ASSERT_MSG(!fMaking, "a coprocessor object asked for itself while it was being made");
        fMaking = true;
        fValue.store(make(), std::memory_order_release);
        fDone.store(true, std::memory_order_release);
        fMaking = false;
        return fValue.load(std::memory_order_acquire);
    }

private:
    std::atomic<bool> fDone{false};
    std::atomic<T*> fValue{nullptr};
    bool fMaking = false;
};

namespace QJDaemonStats_Type {
struct MotionGyroBias;
struct CompassSaturations;
struct MotionGyroDaily;
} // namespace QJDaemonStats_Type

class QJSidebandOverrideMotionCoprocessor;
class QJMotionStateSimMotionCoprocessor;
class QJSidebandSensorFusionMotionCoprocessor;
class QJCaptureModeMotionCoprocessor;

// The coprocessor's 47-byte configuration record (command 0x06).
using QJMotionCoprocessorConfiguration = std::array<uint8_t, 47>;

class QJMotionCoprocessorInterface : public QJMotionNotifier {
public:
    enum Notification : int {
        kMotionState = 0,
        kOldMotionState = 1,
        kOnBodyStatus = 2,
        kStoredUserInfo = 4,
        kUrgentMiniCal = 5,
        kCompassCalibration = 6,
        kActivePedState = 7,
        kGyroBiasAndVariance = 8,
        kActivePedStateAll = 9,
        kFallEventData = 10,
        kFallEventDataConfirmed = 11,
        kBasebandSpeed = 12,
        kFilteredPressure = 13,
        kImpactDataAccel800 = 14,
        kImpactDataGyro200 = 15,
        kImpactDataQuaternion6 = 16,
        kFalsePositiveSuppressionFeatures = 17,
        kElevationChange = 18,
    };
    static constexpr unsigned kNotificationCount = 19;

    struct MotionState {
        double timestamp = 0;            // monotonic seconds of arrival
        double startTime = 0;            // absolute seconds
        double workoutDetectionTime = 0; // absolute seconds; 0: none
        uint32_t motionType = 0;
        uint32_t confidence = 0;
        uint32_t mounted = 0;
        uint32_t mountedConfidence = 0;
        uint32_t turn = 0;
        bool isVehicular = false;
        bool isMoving = false;
        uint32_t exitState = 0;
        uint64_t startTimeMicroseconds = 0; // coprocessor clock
        uint32_t rawMotionType = 0;
        uint32_t rawConfidence = 0;
        uint8_t vehicularFlags = 0;
        uint32_t vehicularConfidence = 0;
        float drivingStowedLikelihoodSum = 0;
        float drivingArmLikelihoodSum = 0;
        float ssLikelihoodSum = 0;
        uint32_t workoutDetectionType = 0;
        uint64_t workoutDetectionTimeMicroseconds = 0;
        float meanAngleX = 0, vectorMagnitude = 0, pushVectorMagnitude = 0, machineFrequency = 0;
        float strokeFrequency = 0, strokeAmplitude = 0, strokePower = 0;
        uint32_t calibrationType = 0;
        bool standing = false;
    };
    struct OnBodyStatus {
        uint32_t status = 3; // 3: unknown
        uint32_t confidence = 0;
        double timestamp = 0;
    };
    struct ActivePedState {
        double timestamp = 0;
        double startTime = 0;
        uint8_t state = 0;
        uint8_t transition = 0;
    };
    struct BasebandSpeed {
        double timestamp = 0;
        double startTime = 0;
        uint8_t speedThreshold = 0, speedRange = 0, scaledValue = 0, reserved = 0;
    };
    struct FallEventData {
        uint8_t payload[166] = {};
        double wallTime = 0;
        double monotonicTime = 0;
    };
    struct ImpactData {
        double wallTime = 0;
        double monotonicTime = 0;
        uint8_t kind = 0; // 0 accelerometer 800 Hz, 1 gyro 200 Hz, 2 attitude quaternion
        uint8_t sample[16] = {};
        uint64_t sampleTimeMicroseconds = 0;
    };
    struct FalsePositiveSuppressionFeatures {
        uint8_t payload[48] = {};
        double wallTime = 0;
        double monotonicTime = 0;
    };
    // The SPU link's records: the report bytes with the time the daemon gives them.
    struct GyroBiasAndVariance {
        double wallTime = 0;
        uint8_t report[32] = {};
    };
    struct FilteredPressure {
        uint8_t report[24] = {};
        double eventTime = 0;
    };
    struct CompassCalibration {
        uint8_t report[57] = {};
    };

    // The step, elevation and coarse-elevation entries the hub buffers and hands to its handlers.
    struct StepCountEntry {
        double timestamp = 0;
        double startTime = 0;
        double firstStepTime = 0;
        uint32_t count = 0;
        double distance = 0;
        double stride = 0; // metres
        uint32_t floorsAscended = 0, floorsDescended = 0;
        double pace = 0, cadence = 0, activeTime = 0;
        uint32_t recordKind = 26;
        uint8_t pedometerArmConstrainedState = 0;
        uint32_t elevationUp = 0, elevationDown = 0;
        uint8_t falseStepDetectorState = 0;
        uint8_t falseStepsSuppressed = 0;
    };
    struct ElevationChangeEntry {
        double timestamp = 0; // the report's arrival, monotonic seconds since boot
        double startTime = 0; // the same arrival in absolute time
        uint32_t elevationUp = 0, elevationDown = 0;
        int32_t deltaSteps = 0;
        float pressureAmplitude = 0;
        uint16_t flightFlags = 0;
        float averageFilteredPressure = 0;
    };
    struct CoarseElevationChangeEntry {
        double startTime = 0;
        uint32_t floorsAscended = 0;
        uint32_t reserved = 0;
    };

    // Handler blocks (called with the hub lock held unless said otherwise).
    using StepCountHandler = std::function<void(std::shared_ptr<std::vector<StepCountEntry>>)>;
    using ElevationHandler = std::function<void(std::shared_ptr<std::vector<ElevationChangeEntry>>)>;
    using CoarseElevationHandler =
        std::function<void(std::shared_ptr<std::vector<CoarseElevationChangeEntry>>)>;
    using ResetHandler = std::function<void()>;
    // (trigger, flag, duration seconds) -> next duration; negative: not re-armed. Runs on the hub queue.
    using ActivityAlarmHandler = std::function<double(uint32_t, bool, double)>;
    // (alarm type, did wake, start time, fired time).
    using SedentaryAlarmHandler = std::function<void(uint32_t, bool, double, double)>;
    using SkiAlarmHandler = std::function<void()>;

    struct SedentaryAlarmParameters {
        int16_t startOffset = 0;
        uint16_t period = 0, reminderInterval = 0;
        uint8_t autoReschedule = 0;
        uint16_t activeWindow = 0, activeThreshold = 0;
        uint8_t stepCountThreshold = 0, pushCountThreshold = 0;
    };

    // Motion capability bit 0 or 1.
    static bool isAvailable();
    // The process-wide interface, created once; null without a coprocessor.
    static QJMotionCoprocessorInterface* instance();
    // The older link's instance with capability bit 0, else the SPU link's with bit 1, else none.
    static QJMotionCoprocessorInterface* create(bool flag);
    // Tests: while active, instance() answers this object (null: no coprocessor) instead of creating the
    // process's own.
    static void setInstanceForTesting(QJMotionCoprocessorInterface* interface, bool active = true);
    // What lasts for one delivery of buffered data: made at its start with the number of step-count
    // entries it delivers, released at its end on every path (the daemon pauses the calorimetry through
    // a burst of them, so it is not taken for live activity); none while fitness tracking is off, when
    // nothing is delivered. None until the daemon installs it; any thread.
    using BufferedDeliveryScope = std::function<std::shared_ptr<void>(size_t records)>;
    static void setBufferedDeliveryScope(BufferedDeliveryScope make);
    static std::shared_ptr<void> makeBufferedDeliveryScope(size_t records);

    QJMotionCoprocessorInterface(const char* name, unsigned count) : QJMotionNotifier(name, count) {}
    ~QJMotionCoprocessorInterface() override;

    // ---- interface ----
    // The metrics aggregators' records, each under the link's lock; true when a record was produced (a
    // new period starts). The gyro-bias record needs the gyro bias fit feature (the hub); the SPU link
    // answers the compass-saturations record with motion capability bit 3 and the daily gyro record with
    // bit 13.
    virtual bool copyGyroBiasMetrics(QJDaemonStats_Type::MotionGyroBias& out) = 0;
    virtual bool copyCompassSaturations(QJDaemonStats_Type::CompassSaturations&) { return false; }
    virtual bool copyMotionGyroDaily(QJDaemonStats_Type::MotionGyroDaily&) { return false; }
    // The follow-ups after those two records were submitted: one-byte commands (23, 24) asking the
    // coprocessor for the next statistics.
    virtual void requestCompassStatistics() {}
    virtual void requestGyroDailyStatistics() {}
    virtual bool isSidebandSupported() { return true; }
    virtual std::unique_ptr<QJSidebandOverrideMotionCoprocessor> createSidebandOverride() = 0;
    virtual bool isMotionStateSimSupported() = 0;
    virtual std::unique_ptr<QJMotionStateSimMotionCoprocessor> createMotionStateSim() = 0;
    // Replaces the whole record and sends it; whether the coprocessor took it.
    virtual bool overrideConfiguration(const QJMotionCoprocessorConfiguration& configuration) = 0;
    virtual std::unique_ptr<QJSidebandSensorFusionMotionCoprocessor> createSidebandSensorFusion() = 0;
    virtual std::unique_ptr<QJCaptureModeMotionCoprocessor> createCaptureMode() = 0;
    virtual bool getJuniperTimeSync(uint64_t& first, uint64_t& second) = 0;
    // ---- alarms ----
    virtual void setActivityAlarmHandler(ActivityAlarmHandler handler) = 0;
    virtual bool setActivityAlarm(uint32_t trigger, double duration) = 0;
    virtual bool clearActivityAlarm(uint32_t trigger) = 0;
    // ---- step counting and elevation ----
    virtual void setStepCountingEnabled(bool enabled) = 0;
    virtual bool isStepCountingAvailable() = 0;
    virtual void setStepCountHandler(StepCountHandler handler) = 0;
    virtual void setStepCountResetHandler(ResetHandler handler) = 0;
    virtual bool isElevationAvailable() = 0;
    virtual void setElevationHandler(ElevationHandler handler) = 0;
    virtual void setCoarseElevationHandler(CoarseElevationHandler handler) = 0;
    virtual void setCoarseElevationEnabled(bool enabled) = 0;
    // ---- calorimetry ----
    virtual void setUserStrideParam(uint16_t value) = 0;
    virtual bool setActivityOverride(uint32_t session) = 0;
    virtual bool setUserInfo(const QJBodyMetrics& metrics) = 0;
    virtual bool setUserStrideLengthStepCadencePairWalk(float strideLength, float stepCadence) = 0;
    virtual bool getStoredUserInfo(QJBodyMetrics& out) = 0;
    // The calorimetry's workout type (an activity type, 0 for none) and the user's height in whole
    // centimetres, each its own command.
    virtual bool setWorkoutType(uint32_t type) = 0;
    virtual bool setUserHeight(uint32_t centimetres) = 0;
    // ---- sedentary and ski alarms ----
    virtual void setSedentaryAlarmHandler(SedentaryAlarmHandler handler) = 0;
    virtual bool startSedentaryAlarm(const SedentaryAlarmParameters& parameters) = 0;
    virtual bool stopSedentaryAlarm() = 0;
    virtual void setSkiAlarmHandler(SkiAlarmHandler handler) = 0;
    virtual bool sendSkiTransition(uint32_t transition) = 0;
    // ---- compass and gyro bias ----
    virtual bool requestCompassCalibration() = 0;
    virtual bool sendCompassCommandB() = 0;
    virtual bool sendCompassCommandC() = 0;
    virtual bool startStopGyroBiasAndVariance(bool start) = 0;
};
