// The engine's motion inputs: the stationary indicator and mount state from the motion activity, the
// signal environment, the airborne state, the motion-state registrations that switch inertial aiding on
// and off, and the batches of accelerometer and gyroscope samples.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceConversions.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceSerializer.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerKestrel.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerProtocol.h"
#include "Daemon/Positioning/Heron/QJPGnssAssistance.pb.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <cstring>
#include <vector>

namespace {

// Sent beside each block by sendInjectSensorData to tell which sensor it came from. It must match
// the scaling of the block: the accelerometer's goes out in m/s², the gyroscope's in rad/s.
constexpr int kSensorAccelerometer = 16;
constexpr int kSensorGyroscope = 17;
// Samples arrive in g, so a reading of 1 g reaches the engine as 9.80665 m/s².
constexpr double kStandardGravity = 9.80665;
// Rotation rates arrive in degrees per second, so 90 becomes about 1.5708 rad/s.
constexpr double kDegreesToRadians = 0.017453292;

// 16 bytes a sample: the time stamp in ms (uint32, truncated), then x, y, z (float).
void appendSample(std::vector<uint8_t>& block, double timestamp, float x, float y, float z) {
    // The milliseconds are formed in 64 bits and then cut to the low 32, so the stamp wraps about
    // every 49.7 days: 12.5 s gives 12500, while 4294968 s gives 704.
    const uint32_t ms = uint32_t(PVSaturateToInteger<int64_t>(timestamp * 1000.0)); // a sensor's time: no UB
    const size_t at = block.size();
    // The block grows before data() is read, because resize may move the buffer. The fields are
    // copied in the host's byte order, and memcpy spares them any alignment requirement.
    block.resize(at + 16);
    std::memcpy(block.data() + at, &ms, 4);
    std::memcpy(block.data() + at + 4, &x, 4);
    std::memcpy(block.data() + at + 8, &y, 4);
    std::memcpy(block.data() + at + 12, &z, 4);
}

// What the dispatcher of each sensor hands its batches to, on the silo.
struct AccelerometerBatches {
    using Sample = QJAccelerometer::Sample;
    static constexpr const char* kActivity = "QJGpsControllerKestrel::setAccelerometerData";
    static void set(QJGpsControllerKestrel& k, Sample* s, size_t n) { k.setAccelerometerData(s, n); }
};
// Must offer the same three names as AccelerometerBatches, since deliverBatch and
// addBatchDispatcher reach the sensor through them alone.
struct GyroBatches {
    using Sample = QJGyro::Sample;
    static constexpr const char* kActivity = "QJGpsControllerKestrel::setGyroData";
    static void set(QJGpsControllerKestrel& k, Sample* s, size_t n) { k.setGyroData(s, n); }
};

// The callback given to each SiloBufferDispatcher. The context is the raw controller pointer
// passed in addBatchDispatcher, so a dispatcher must not outlive its controller.
template <class Batches>
void deliverBatch(const typename Batches::Sample* samples, size_t count, void* context) {
    auto* self = static_cast<QJGpsControllerKestrel*>(context);
    // Kept in a named local so that it lives until the batch has been handled; an unnamed
    // temporary would end on this very line.
    const QJNotificationEntry entry = self->enterSiloCallback(Batches::kActivity);
    // The time stamps are repaired in place: the batch is a copy.
    std::vector<typename Batches::Sample> batch(samples, samples + count);
    // The setter may change the copied samples freely, but must not keep the pointer, as the
    // vector ends with this call.
    Batches::set(*self, batch.data(), batch.size());
}

// A new dispatcher of batch samples at interval on notifier; whether it was made.
template <class Batches>
bool addBatchDispatcher(QJMotionNotifier& notifier,
                        std::unique_ptr<SiloBufferDispatcher<typename Batches::Sample>>& dispatcher,
                        QJGpsControllerKestrel& controller, int batch, double interval) {
    // The assignment destroys a dispatcher already held here, so the caller must first take that
    // one off its notifier. The batch size is converted to unsigned and must therefore not be
    // negative.
    dispatcher = SiloBufferDispatcher<typename Batches::Sample>::create(
        controller.universe()->silo(), &deliverBatch<Batches>, &controller, unsigned(batch));
    // When creation fails the pointer stays null and nothing is registered, which
    // removeSensorDispatchers later tolerates.
    if (dispatcher)
        notifier.addDispatcher(0, dispatcher.get(), interval);
    return dispatcher != nullptr;
}

// Keeps aiding from being dropped by a short loss of the mount; registerMotionNotifications
// measures it from fMountExitTime.
constexpr double kMountExitHold = 90.0; // s after leaving a mount before aiding may be switched off

} // namespace

// Returns whether the device is stationary and how sure that is, on a scale where 99 is the
// highest value used. Static with high confidence gives {true, 67}, and with any lower confidence
// {true, 33}. The frozen types give 99 without looking at the activity's confidence.
std::pair<bool, int> QJGpsControllerKestrel::stationaryIndicator(const QJMotionActivity& activity) {
    const bool high = activity.confidence == QJMotionActivity::kConfidenceHigh;
    switch (activity.type) {
    case QJMotionActivity::kTypeFrozen:
    case QJMotionActivity::kTypeInVehicleFrozen:
        return {true, 99};
    case QJMotionActivity::kTypeStatic:
    case QJMotionActivity::kTypeInVehicleStatic:
        return {true, high ? 67 : 33};
    case QJMotionActivity::kTypeMoving:
    case QJMotionActivity::kTypeWalking:
    case QJMotionActivity::kTypeDriving:
    case QJMotionActivity::kTypeVehicularInHand:
    case QJMotionActivity::kTypeDrivingOther:
        return {false, high ? 67 : 33};
    case QJMotionActivity::kTypeRunning:
        return {false, 67};
    // These types stay at 33 even when the activity itself is reported with high confidence.
    case QJMotionActivity::kTypeCycling:
    case QJMotionActivity::kTypeSemiStationary:
    case QJMotionActivity::kTypeMovingCoarse:
    case QJMotionActivity::kTypeWalkingSlow:
        return {false, 33};
    // Any other type claims motion with next to no weight, rather than claiming the device is
    // still.
    default:
        return {false, 1};
    }
}

// The first number is 0 for not mounted, 1 for mounted and 2 for undetermined; the second is the
// confidence in it. Mounted with medium confidence becomes {1, 75}, while not mounted is {0, 100}
// whatever confidence came with it.
std::pair<int, int> QJGpsControllerKestrel::engineMountState(int32_t state, int32_t confidence) {
    if (state == QJMotionActivity::kNotMounted)
        return {0, 100};
    if (state != QJMotionActivity::kMounted) {
        GPS_LOG("#Warning,GPS_SEN_CFG: Unknown mount state %{public}u", unsigned(state));
        return {2, 100};
    }
    switch (confidence) {
    case QJMotionActivity::kConfidenceHigh:
        return {1, 99};
    case QJMotionActivity::kConfidenceMedium:
        return {1, 75};
    // A weak mounted report is passed on as undetermined with full confidence, not as mounted with
    // a small number.
    case QJMotionActivity::kConfidenceLow:
        GPS_LOG("#Warning,GPS_SEN_CFG: low conf for mounted is unexpected");
        return {2, 100};
    // An unrecognised confidence keeps the mounted state but gives it no weight.
    default:
        GPS_LOG("#Warning,GPS_SEN_CFG: Unknown confidence %{public}u", unsigned(confidence));
        return {1, 0};
    }
}

// Turns one activity into two messages to the engine, the stationary indicator and then the mount
// state. It drops everything unless a motion registration is in force, so a caller that wants a
// last activity delivered must call it before unregistering.
void QJGpsControllerKestrel::onMotionNotification(int notification, const QJMotionActivity& activity) {
    MutexLock lock(mutex());
    if (!fMotionAiding || !(fRegisteredForMotionStates || fRegisteredForCoarseMotionStates))
        return;
    if (notification == 2) {
        GPS_LOG("#Warning unexpected kNotificationContextSpectator");
        return;
    }
    if (notification > 1) {
        GPS_LOG_DEBUG("#Warning GPS_SEN_AID: Unhandled motion notification %d", notification);
        return;
    }
    auto [stationary, confidence] = stationaryIndicator(activity);
    // In the air the activity is overruled: a frozen device, {true, 99}, is reported as {false,
    // 67}, because lying still in a cabin does not mean standing still over the ground.
    if (fIsAirborne)
        stationary = false, confidence = 67;
    fLastMotionActivityUpdateTime = PVAbsoluteTimeGetCurrent();
    GPS_LOG_DEBUG("GPS_SEN_AID:feeding motion state (spi),%d,conf,%d", stationary, confidence);
    if (fQmiPdsManager)
        fQmiPdsManager->sendSetSpiStatus(stationary ? 1 : 0, uint8_t(confidence));
    // A forced mount reaches the engine as {1, 99} whatever the activity says, unless the airborne
    // override in handleMountState replaces it.
    if (fForceMounted)
        handleMountState(QJMotionActivity::kMounted, QJMotionActivity::kConfidenceHigh);
    else
        handleMountState(activity.mountedState, activity.mountedConfidence);
}

// Takes no lock itself; onMotionNotification calls it with the lock held. The log line shows the
// state as received, which can differ from what is sent.
void QJGpsControllerKestrel::handleMountState(int32_t state, int32_t confidence) {
    GPS_LOG_DEBUG("GPS_SEN_CFG: mount state %d confidence %d", state, confidence);
    auto [sent, sentConfidence] = engineMountState(state, confidence);
    // Applied after the conversion, so it also beats a forced mount: the engine is told not
    // mounted with confidence 100.
    if (fIsAirborne)
        sent = 0, sentConfidence = 100;
    if (fQmiPdsManager)
        fQmiPdsManager->sendSensorCfgMountState(uint8_t(sent), uint8_t(sentConfidence));
}

// Only stores the flag and sends nothing. The stationary and mount overrides go out with the next
// motion notification, sensor batches are dropped from the next one on, and running aiding is
// reconsidered at the next registerMotionNotifications.
void QJGpsControllerKestrel::updateAirborneActivity(bool airborne) {
    MutexLock lock(mutex());
    fIsAirborne = airborne;
    GPS_LOG("QJGCKestrel,fIsAirborne,%d", airborne);
}

// Needs a mounted device and the sensitive registration; the coarse one is not enough. Signal
// environment 1 forbids aiding unless the environment is ignored by setting, and the initial value
// 0 does not.
bool QJGpsControllerKestrel::isInertialAidingAllowed() {
    const bool rural = fSignalEnvironment == 1 && !fIgnoreSignalEnvironment;
    return fIsMounted && fRegisteredForMotionStates && !rural && !fIsAirborne;
}

void QJGpsControllerKestrel::onSignalEnvironmentNotification(int type) {
    MutexLock lock(mutex());
    // A change that arrives while airborne is dropped, not deferred, so the last value from before
    // the flight holds until the next notification after it.
    if (fIgnoreSignalEnvironment || fIsAirborne)
        return;
    GPS_LOG_DEBUG("priorSignalEnvironment,%d,newSignalEnvironment,%d", fSignalEnvironment, type);
    // Stored before the platform check because isInertialAidingAllowed reads it on every platform,
    // including those whose engine is not told.
    fSignalEnvironment = type;
    if (QJPlatformInfo::supportsGnssSignalEnvironment()) {
        if (fQmiPdsManager)
            fQmiPdsManager->sendInjectSignalEnvironment(type);
        if (auto& log = QJGnssAssistanceSerializer::instance(); log.isEnabled()) {
            QJP::LogEntry::PublicData::SignalEnvironment record;
            QJGnssAssistanceConvertSignalEnvironmentToProtobuf(type, &record);
            log.logSignalEnvironment(record);
        }
    }
    populateSignalEnvironmentForMTX();
}

// Each sample of a batch as one record of the binary sensor log, all stamped with the same absolute time.
template <class Record, class Sample, class Vector>
void logSamples(const Sample* samples, size_t count, Vector vector) {
    // Read once so that the records of a batch share it and can be grouped; the spacing of the
    // samples is kept in their own timestamp field.
    const double now = PVAbsoluteTimeGetCurrent();
    for (size_t i = 0; i < count; ++i) {
        // The callers' lambdas return the axes by value, and binding to a const reference keeps
        // that copy alive for the loop body.
        const auto& v = vector(samples[i]);
        Record record;
        record.Time = now;
        record.timestamp = samples[i].timestamp;
        record.x = v.x;
        record.y = v.y;
        record.z = v.z;
        QJBinaryLog::instance().write(record);
    }
}

// The batch after the checks both sensors share; vector reads a sample's axes, scale turns them into the
// engine's units.
template <class Sample, class Vector>
std::vector<uint8_t> sampleBlock(const Sample* samples, size_t count, double scale, Vector vector) {
    // Samples are packed without header or count, 16 bytes each: 5 samples make 80 bytes, and a
    // count of 0 gives an empty block. The sample count therefore has to travel beside the block.
    std::vector<uint8_t> block;
    for (size_t i = 0; i < count; ++i) {
        const auto& v = vector(samples[i]);
        appendSample(block, samples[i].timestamp, float(v.x * scale), float(v.y * scale), float(v.z * scale));
    }
    return block;
}

// Level 0 logs the batches the engine is given, level 1 every batch.
static bool assistanceLogTakesSensors(bool forceDisableINS) {
    auto& log = QJGnssAssistanceSerializer::instance();
    return log.isEnabled() && ((log.isLoggingLevelZero() && !forceDisableINS) || log.isLoggingLevelOne());
}

// Keeps the first batchSize samples and drops the rest: 7 samples for a batch of 5 leave 5. The
// size must not be negative, since its conversion to size_t would then lift the limit.
size_t QJGpsControllerKestrel::limitBatch(size_t count, int batchSize) {
    if (count > size_t(batchSize)) {
        GPS_LOG_FAULT(
            "GPS_SEN_AID: Received more samples (%{public}u) than requested (%{public}u)!  Ignoring "
            "extra samples!",
            unsigned(count), unsigned(batchSize));
        return size_t(batchSize);
    }
    return count;
}

void QJGpsControllerKestrel::setAccelerometerData(QJAccelerometer::Sample* samples, size_t count) {
    // Dropped before any logging, so an airborne batch leaves no trace in either log.
    if (fIsAirborne)
        return;
    count = limitBatch(count, fAccelSamplesPerBatch);
    int repaired = 0;
    checkAccelerometerTimestamps(samples, count, repaired);
    // One repaired time stamp is tolerated. From two on the whole batch is discarded, before the
    // logs and the engine see any of it.
    if (repaired > 1) {
        GPS_LOG(
            "#Warning GPS_SEN_AID: More than 1 accelerometer timestamps are not monotonically increasing, "
            "sample block discarded");
        return;
    }
    // Written ahead of the fForceDisableINS test, so this log also holds batches that the engine
    // never gets, in the sensor's own unit rather than the scaled one.
    if (fLogInertialSensors)
        logSamples<QJBinaryLogTypes::AccelGps>(samples, count, [](const auto& s) { return s.acceleration; });
    if (!fForceDisableINS && fQmiPdsManager) {
        auto block =
            sampleBlock(samples, count, kStandardGravity, [](const auto& s) { return s.acceleration; });
        // The last argument counts samples, not bytes: 5 for a block of 80 bytes.
        fQmiPdsManager->sendInjectSensorData(PVData::create(std::move(block)), kSensorAccelerometer, 1,
                                             int32_t(count));
        // Set only where a block was handed to the manager, so the session metrics do not count
        // batches held back by fForceDisableINS.
        fSessionMetrics.fAccelInjected = true;
    }
    if (assistanceLogTakesSensors(fForceDisableINS)) {
        QJP::LogEntry::PublicData::AccelMeasurement record;
        QJConvertAccelSamplesToProtobuf(samples, count, &record);
        QJGnssAssistanceSerializer::instance().logAccelMeasurement(record);
    }
}

// Follows the same path as setAccelerometerData, with the spike removal as an additional step.
// Both change the samples in place, so the caller must pass a buffer it owns.
void QJGpsControllerKestrel::setGyroData(QJGyro::Sample* samples, size_t count) {
    if (fIsAirborne)
        return;
    count = limitBatch(count, fGyroSamplesPerBatch);
    int repaired = 0;
    checkGyroTimestamps(samples, count, repaired);
    if (repaired > 1) {
        GPS_LOG(
            "#Warning GPS_SEN_AID:More than 1 gyro timestamps are not monotonically increasing, sample block "
            "discarded");
        return;
    }
    // Comes after the time stamps are checked and before the binary log, the engine and the
    // assistance log, so that all three get the same samples.
    removeGyroSpikes(samples, count, fGyroSampleInterval);
    if (fLogInertialSensors)
        logSamples<QJBinaryLogTypes::GyroGps>(samples, count, [](const auto& s) { return s.rotationRate; });
    if (!fForceDisableINS && fQmiPdsManager) {
        auto block =
            sampleBlock(samples, count, kDegreesToRadians, [](const auto& s) { return s.rotationRate; });
        fQmiPdsManager->sendInjectSensorData(PVData::create(std::move(block)), kSensorGyroscope, 1,
                                             int32_t(count));
        fSessionMetrics.fGyroInjected = true;
    }
    if (assistanceLogTakesSensors(fForceDisableINS)) {
        QJP::LogEntry::PublicData::GyroMeasurement record;
        QJConvertGyroSamplesToProtobuf(samples, count, &record);
        QJGnssAssistanceSerializer::instance().logGyroMeasurement(record);
    }
}

// --- motion registrations and inertial aiding --------------------------------------------------------

void QJGpsControllerKestrel::registerSensitiveMotionNotifications() {
    MutexLock lock(mutex());
    // The early return for an existing registration matters: going on would clear fIsMounted
    // again, and with it the permission for aiding, on each repeated call.
    if (!fMotionAiding || !fInsEnabled || fRegisteredForMotionStates)
        return;
    // Aiding cannot start until a mount has been seen under this registration, as
    // isInertialAidingAllowed requires fIsMounted.
    fIsMounted = false;
    if (fMotionStateClient)
        fMotionStateClient->registerForNotification(QJMotionState_Type::kNotificationContext);
    GPS_LOG_DEBUG("GPS_SEN_AID: sensitive movement notification registered");
    fRegisteredForMotionStates = true;
}

void QJGpsControllerKestrel::unregisterSensitiveMotionNotifications() {
    // Held while turnOffInertialSensorAiding locks again, so the mutex has to allow repeated
    // locking by one thread. The other nested calls here rely on the same.
    MutexLock lock(mutex());
    if (!fRegisteredForMotionStates)
        return;
    fIsMounted = false;
    if (fMotionStateClient)
        fMotionStateClient->unregisterForNotification(QJMotionState_Type::kNotificationContext);
    GPS_LOG_DEBUG("GPS_SEN_AID: sensitive movement notification unregistered");
    fRegisteredForMotionStates = false;
    // Aiding depends on this registration and must not outlast it. The call does nothing when
    // aiding is already off.
    turnOffInertialSensorAiding();
}

void QJGpsControllerKestrel::registerCoarseMotionNotifications() {
    MutexLock lock(mutex());
    // Unlike the sensitive registration this one does not need fInsEnabled, and it touches neither
    // fIsMounted nor the aiding.
    if (!fMotionAiding || fRegisteredForCoarseMotionStates)
        return;
    if (fMotionStateClient)
        fMotionStateClient->registerForNotification(QJMotionState_Type::kNotificationMovementCoarse);
    GPS_LOG_DEBUG("GPS_SEN_AID: coarse movement notification registered");
    fRegisteredForCoarseMotionStates = true;
}

void QJGpsControllerKestrel::unregisterCoarseMotionNotifications() {
    MutexLock lock(mutex());
    if (!fRegisteredForCoarseMotionStates)
        return;
    if (fMotionStateClient)
        fMotionStateClient->unregisterForNotification(QJMotionState_Type::kNotificationMovementCoarse);
    GPS_LOG_DEBUG("GPS_SEN_AID: coarse movement notification unregistered");
    fRegisteredForCoarseMotionStates = false;
}

// Chooses the coarse or the sensitive registration by fInsEnabled, then decides on aiding from the
// current activity. It can be called repeatedly, since the registrations and the aiding switches
// return early when nothing changes.
void QJGpsControllerKestrel::registerMotionNotifications() {
    MutexLock lock(mutex());
    if (!fMotionAiding)
        return;
    if (!fInsEnabled) {
        // The other registration is removed before the wanted one is made, here and below, so the
        // two are not held together.
        unregisterSensitiveMotionNotifications();
        registerCoarseMotionNotifications();
        GPS_LOG_DEBUG("turnOffInertialSensorAiding,fSensorAidingEnabled,0");
        turnOffInertialSensorAiding();
        return;
    }
    unregisterCoarseMotionNotifications();
    registerSensitiveMotionNotifications();
    // Running aiding is given up more slowly than it is started. With a mount exit at 1000 s it
    // stays on at 1060 s even if no longer allowed, and may end from just past 1090 s. The
    // absolute difference also ends the hold when the clock has been set back by more than 90 s.
    if (fInertialAidingOn) {
        if (!fRegisteredForMotionStates) {
            GPS_LOG_DEBUG("turnOffInertialSensorAiding,fRegisteredForMotionStates,0");
            turnOffInertialSensorAiding();
        } else if (std::fabs(PVAbsoluteTimeGetCurrent() - fMountExitTime) > kMountExitHold) {
            if (!isInertialAidingAllowed()) {
                GPS_LOG_DEBUG("turnOffInertialSensorAiding,isInertialAidingAllowed,0");
                turnOffInertialSensorAiding();
            } else if (QJMotionActivity::isTypePedestrian(fMotionActivity.type) &&
                       fMotionActivity.confidence == QJMotionActivity::kConfidenceHigh) {
                GPS_LOG_DEBUG("turnOffInertialSensorAiding,isActivityConfidentlyPedestrian,1");
                turnOffInertialSensorAiding();
            }
        }
        // A call that finds aiding on never reaches the start below, so it cannot switch aiding
        // off and on again in one pass.
        return;
    }
    // An in-vehicle type counts even while the vehicle stands still; any other type must be moving
    // and not pedestrian. No confidence is asked for here, whereas a pedestrian activity needs
    // high confidence to stop aiding.
    const bool vehicular =
        QJMotionActivity::isTypeInVehicle(fMotionActivity.type) ||
        (fMotionActivity.isMoving() && !QJMotionActivity::isTypePedestrian(fMotionActivity.type));
    if (vehicular && isInertialAidingAllowed()) {
        GPS_LOG_DEBUG("turnOnInertialSensorAiding");
        turnOnInertialSensorAiding();
    }
}

void QJGpsControllerKestrel::unregisterMotionNotifications() {
    MutexLock lock(mutex());
    if (!fRegisteredForMotionStates && !fRegisteredForCoarseMotionStates)
        return;
    const QJMotionActivity standard{}; // the unknown activity
    GPS_LOG_DEBUG("GPS_SEN_AID: Sending default motion activity context");
    // Sent while a registration is still in force, because onMotionNotification ignores it
    // afterwards. It replaces the last stationary and mount state, which the engine would
    // otherwise keep with no further updates to correct it.
    onMotionNotification(QJMotionState_Type::kNotificationContext, standard);
    unregisterCoarseMotionNotifications();
    unregisterSensitiveMotionNotifications();
    // Cleared so that a later registerMotionNotifications does not start aiding on a vehicle
    // activity from before.
    fMotionActivity = standard;
    fLastMotionNotificationTime = PVAbsoluteTimeGetCurrent();
}

void QJGpsControllerKestrel::turnOnInertialSensorAiding() {
    MutexLock lock(mutex());
    // Both sensors are required; with only one present nothing is registered and aiding stays off.
    if (fInertialAidingOn || !fAccelerometer || !fGyro)
        return;
    // A dispatcher left over must leave the notifier here, since addBatchDispatcher destroys it by
    // assigning over the pointer.
    if (fAccelDispatcher) {
        GPS_LOG("#Warning GPS_SEN_AID: Accelerometer dispatcher is not NULL");
        fAccelerometer->removeDispatcher(0, fAccelDispatcher.get());
    }
    // With the default settings, 5 samples at 0.1 s, a batch arrives about every half second.
    const bool accel = addBatchDispatcher<AccelerometerBatches>(*fAccelerometer, fAccelDispatcher, *this,
                                                                fAccelSamplesPerBatch, fAccelSampleInterval);
    GPS_LOG_DEBUG("GPS_SEN_AID: accel data notifications registered,Accel,enabled,1,createDispatcher,%d",
                  accel);
    if (fGyroDispatcher) {
        GPS_LOG("#Warning GPS_SEN_AID: Gyro dispatcher is not NULL");
        fGyro->removeDispatcher(0, fGyroDispatcher.get());
    }
    const bool gyro = addBatchDispatcher<GyroBatches>(*fGyro, fGyroDispatcher, *this, fGyroSamplesPerBatch,
                                                      fGyroSampleInterval);
    GPS_LOG_DEBUG("GPS_SEN_AID: gyro data notifications registered,Gyro,enabled,1,createDispatcher,%d", gyro);
    // Set whatever the two creations returned, so that turnOffInertialSensorAiding will still
    // remove a dispatcher that was made alone.
    fInertialAidingOn = true;
}

void QJGpsControllerKestrel::turnOffInertialSensorAiding() {
    MutexLock lock(mutex());
    if (!fInertialAidingOn)
        return;
    removeSensorDispatchers();
    GPS_LOG_DEBUG("GPS_SEN_AID: gryo data notifications unregistered,Gyro,enabled,0");
    GPS_LOG_DEBUG("GPS_SEN_AID: accel data notifications unregistered,Accel,enabled,0");
    fInertialAidingOn = false;
}

// The notifiers hold the dispatchers by address: each leaves its notifier before it is destroyed.
void QJGpsControllerKestrel::removeSensorDispatchers() {
    if (fGyroDispatcher && fGyro)
        fGyro->removeDispatcher(0, fGyroDispatcher.get());
    // Leaves the pointer null, so the next turnOnInertialSensorAiding finds no leftover to remove.
    fGyroDispatcher.reset();
    if (fAccelDispatcher && fAccelerometer)
        fAccelerometer->removeDispatcher(0, fAccelDispatcher.get());
    fAccelDispatcher.reset();
}
