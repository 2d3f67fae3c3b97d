// The hub: construction and settings, features and the configuration record, the commands, the report
// entry with its time conversion and buffered delivery, and the visitors of the common reports.
#include "Daemon/Motion/Utilities/QJMotionCoprocessor.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Analytics/QJElevationMTXAggregator.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Utilities/QJGyroBiasMTXAggregator.h"
#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Activity/QJMotionSpeedSource.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingNotifier.h"
#include "Daemon/Motion/OnBody/QJOnBodyNotifier_Type.h"
#include "Daemon/Motion/Compass/QJGeomagneticModelProviderProtocol.h"
#include "Daemon/Motion/SensorCalibration/QJCalibrationNotifiers_Type.h"
#include "Daemon/Motion/SensorCalibration/QJGyroBiasLog.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorHandles.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorLogging.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorTables.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Juniper/Math/QJMotionTypeCode.h"
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Daemon/Shared/Context/QJVehicleConnectionNotifier_Type.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Platform/Alerts/PVAlerts.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Prefs/PVManagedConfiguration.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/ShellAssertions/PVShellAssertions.h"
#include "Platform/Time/PVClockSnapshot.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJGyro.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"
#include "Shared/Motion/Notifiers/QJPressure.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

PVLogRef hubLog() {
    return QJMotionLogHandle();
}

QJElevationMTXAggregator* elevationAggregator() {
    return QJElevationMTXAggregator::instance();
}

// Answers false, not an error, when there is no shared universe or it has no vendor. The
// constructor turns a false answer for the fitness-tracking service into tracking being on from
// the start.
bool hasService(const char* name) {
    auto universe = QJMotionCore::sharedUniverse();
    return universe && universe->vendor() && universe->vendor()->isServiceEnabled(name);
}

// Writes the lowest byte first and stops quietly at the end of the buffer, so a wrong offset
// shortens the field instead of writing past it. The value 900 (0x0384) at offset 11 with width 2
// puts 0x84 in byte 11 and 0x03 in byte 12.
void putLE(std::vector<uint8_t>& b, size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width && offset + i < b.size(); ++i)
        b[offset + i] = uint8_t(value >> (8 * i));
}

// A command of its id and one 32-bit little-endian value.
std::vector<uint8_t> wordCommand(uint8_t id, uint32_t value) {
    // The value starts at byte 1 with no padding, so wordCommand(0x0F, 17) gives the five bytes 0F
    // 11 00 00 00. The buffer size and the offset have to change together.
    std::vector<uint8_t> command(5, 0);
    command[0] = id;
    putLE(command, 1, value, 4);
    return command;
}

// The same writer for the hub's fixed-size records (fConfiguration and fUserInfo are written
// through it). putFloat is a template over the buffer and picks this overload or the vector one by
// the argument's type, so the two must keep the same byte order and the same stop at the end.
template <size_t N> void putLE(std::array<uint8_t, N>& b, size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width && offset + i < N; ++i)
        b[offset + i] = uint8_t(value >> (8 * i));
}

// Copies the float's bit pattern through memcpy, which avoids the undefined behaviour of reading
// it through an integer pointer. 1.0f has the bits 0x3F800000 and is stored as 00 00 80 3F.
template <class Buffer> void putFloat(Buffer& b, size_t offset, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    putLE(b, offset, bits, 4);
}

// The seconds between two coprocessor times, signed: a time before the reference gives a negative
// difference instead of wrapping to a huge unsigned one.
double signedMicroseconds(uint64_t later, uint64_t earlier) {
    // The result is in microseconds; visitCoarseElevation divides it by 1000000 to get seconds.
    // The subtraction wraps in unsigned arithmetic and the cast brings the sign back: later 5 and
    // earlier 8 give 2^64 - 3, which reads as -3.
    return double(int64_t(later - earlier));
}

// Returns false for null settings and leaves value as the caller set it, so callers put their
// default in the variable first and may ignore the answer.
bool setting(const QJMotionSettings* settings, const char* key, bool& value) {
    return settings && settings->getBool(key, value);
}
bool setting(const QJMotionSettings* settings, const char* key, double& value) {
    return settings && settings->getDouble(key, value);
}

} // namespace

// The hub takes fMutex again in methods that are called with it already held
// (onMediatorWorkoutEvent calls onWorkoutEvent, setActivityOverride calls setActivityOverrideUL),
// so this mutex must stay recursive. The constructor sends nothing to the coprocessor: it reads
// the settings and fills in the records that setFeatures and finishConfiguration use later.
QJMotionCoprocessor::QJMotionCoprocessor(const char* name, unsigned count, bool,
                                         const QJMotionSettings* settings)
    : QJMotionCoprocessorInterface(name, count), fMutex("QJMotionCoprocessor", true, true),
      fQueue(PVDispatchQueue::createSerial("QJMotionCoprocessor.AsyncQueue")), fSettings(settings),
      fGyroBiasAggregator(std::make_unique<QJGyroBiasMTXAggregator>()) {
    // fSettings is a plain pointer. When the caller passes none, fOwnedSettings holds the object
    // it points to, and must go on holding it for as long as fSettings is read.
    if (!fSettings) {
        fOwnedSettings = QJMotionCore::getSettings();
        fSettings = fOwnedSettings.get();
    }
    // User-info defaults.
    QJBodyMetrics defaults;
    // The answer can be ignored, since the call fills in defaults on both paths: the stored record
    // if there is one, otherwise the built-in values.
    getStoredUserInfo(defaults);
    setUserInfoBuffer(defaults);
    // Bytes 40 to 47 hold the walking stride length and step cadence, the same two floats that
    // setUserStrideLengthStepCadencePairWalk replaces. setUserInfoBuffer writes no further than
    // byte 39, so the pair survives each later change of the body metrics.
    putFloat(fUserInfo, 40, 0.7055f);
    putFloat(fUserInfo, 44, 1.8333334f);

    // The platform's capability is the default and the setting can override it. When the result is
    // true, setFeatures does not register for the calibration database and
    // onGyroCalibrationDatabase drops what it is given.
    fIgnoreGyroBiasFit = QJMotionDefaultsWrite<bool>(fSettings, "IgnoreGyroBiasFit",
                                                     QJPlatformInfo::motionCaps().ignoreGyroBiasFit())
                             .value;
    fWaterDetectionAlert = QJMotionDefaultsWrite<bool>(fSettings, "WaterDetectionAlert", false).value;
    fHighWristRotationAlert =
        QJMotionDefaultsWrite<int>(fSettings, "FalseStepSuppressionHighWristRotationAlert", 0).value;
    fVehicleAlert = QJMotionDefaultsWrite<int>(fSettings, "FalseStepSuppressionVehicleAlert", 0).value;
    setting(fSettings, "LogMotionStateReplay", fLogMotionStateReplay);
    // Three settings decide whether the fit is logged, and the last one wins. LogGyro or a
    // positive MotionLoggerGyroLoggingInterval turns logging on, but GyroNonlinearLogBiasFit
    // replaces that result whenever it is set. With LogGyro true and GyroNonlinearLogBiasFit set
    // to false, fLogGyroBiasFit ends up false.
    bool logGyro = false;
    setting(fSettings, "LogGyro", logGyro);
    if (!logGyro) {
        double interval = 0;
        if (setting(fSettings, "MotionLoggerGyroLoggingInterval", interval) && interval > 0)
            logGyro = true;
    }
    QJMotionDefaultsWrite<bool> nonlinear(fSettings, "GyroNonlinearLogBiasFit", false);
    if (nonlinear.set)
        logGyro = nonlinear.value;
    fLogGyroBiasFit = logGyro;

    // Read as a long long so that the range is checked before the value narrows to 16 bits: 70000
    // cut to uint16_t would become 4464 and look like a valid time. Values from 0 to 65534 are
    // kept, and anything outside turns the proactive calibration off.
    QJMotionDefaultsWrite<long long> revisit(fSettings, "ProactiveRevisitTime", 900);
    if (revisit.value > 65534 || revisit.value < 0) {
        fProactiveRevisitTime = kProactiveRevisitDisabled;
        PVLOG_DEFAULT(hubLog(), "Proactive gyro calibration disabled.");
    } else {
        fProactiveRevisitTime = uint16_t(revisit.value);
        PVLOG_DEFAULT(hubLog(), "proactiveRevistTime,%{public}d sec", int(fProactiveRevisitTime));
    }
    if (fIgnoreGyroBiasFit)
        PVLOG_DEFAULT(hubLog(), "Ignoring gyro bias fit, using 0-fit");
    // Tracking follows the fitness-tracking notifier; without one nobody would ever switch it on.
    fFitnessTrackingEnabled = !hasService(QJFitnessTrackingNotifier_Type::kServiceName);
    // The daemon inputs are registered by the hub's own class at the end of its constructor: their first
    // notifications come on other threads at once, and one that came while the hub was still being built
    // would send to a coprocessor whose class is not there yet.
    if (fLogMotionStateReplay) {
        // A sensor the platform does not provide is passed as nullptr, and its instance() is not
        // called at all, so the replay log does not ask for a notifier the hardware cannot back.
        const uint32_t providers = QJPlatformInfo::motionProviders();
        fReplayLog = std::make_unique<QJMotionCoprocessorReplayLog>(
            (providers & QJPlatformInfo::kMotionProviderAccelerometer) ? QJAccelerometer::instance()
                                                                       : nullptr,
            (providers & QJPlatformInfo::kMotionProviderGyro) ? QJGyro::instance() : nullptr,
            (providers & QJPlatformInfo::kMotionProviderPressure) ? QJPressure::instance() : nullptr);
        PVLOG_DEFAULT(hubLog(), "[JuniperEmuReplay] Started.");
    }
}

QJMotionCoprocessor::~QJMotionCoprocessor() {
    // The clients and the overlay go on the silo they live on.
    if (!fInputClients.empty() || fWetOverlay)
        QJMotionCore::sharedUniverse()->silo()->async(
            [clients = std::move(fInputClients), overlay = std::move(fWetOverlay)] {});
    if (fReplayLog) {
        fReplayLog.reset();
        PVLOG_DEFAULT(hubLog(), "[JuniperEmuReplay] Stopped");
    }
}

// Lays out the user-info command: identifier 0x10, gender and condition in bytes 1 and 2, then
// nine floats from byte 4. The order of the values is the wire order and matches the offsets
// visitStoredUserInfo reads: age is index 4, so it goes to 4 + 4 * 4 = 20, and the report has it
// at 20 too. Changing the order in one place alone would swap metrics without any error.
void QJMotionCoprocessor::setUserInfoBuffer(const QJBodyMetrics& m) {
    fUserInfo[0] = 0x10;
    fUserInfo[1] = uint8_t(m.gender);
    fUserInfo[2] = uint8_t(m.condition);
    const float values[] = {m.heightM, m.weightKg, m.vo2max, m.runningVo2max, m.age, m.hrmin,
                            m.hrmax,   m.hronset,  m.pal};
    for (size_t i = 0; i < 9; ++i)
        putFloat(fUserInfo, 4 + 4 * i, values[i]);
}

// Fills in the part of the configuration record that depends on settings alone; setFeatures adds
// the bytes that depend on features. The variables start with the defaults that hold when a
// setting is missing: activity on, both forced transitions off, log level 1. The log level is also
// returned, narrowed to the same 8 bits that go into the record.
int8_t QJMotionCoprocessor::fillLinkConfiguration() {
    bool activity = true, activityForce = false, stepsForce = false;
    int64_t logLevel = 1, userConfig = 0;
    if (fSettings) {
        fSettings->getBool("JuniperActivity", activity);
        fSettings->getBool("JuniperActivityForceCodeTransition", activityForce);
        fSettings->getBool("JuniperStepCountingForceCodeTransition", stepsForce);
        // UserConfig replaces fStrideParam only when the setting exists. The value does not go
        // into this record: finishConfiguration sends it as a command of its own.
        if (fSettings->getInteger("UserConfig", userConfig))
            fStrideParam = uint16_t(userConfig);
        fSettings->getInteger("JuniperLogLevel", logLevel);
    }
    fConfiguration[0] = 6;
    fConfiguration[1] = activity ? 1 : 0;
    // Step counting depends on the stored choice and on the device not being a tablet, so the byte
    // comes from isStepCountingAvailable and not straight from the setting.
    fConfiguration[2] = isStepCountingAvailable() ? 1 : 0;
    fConfiguration[3] = activityForce ? 1 : 0;
    fConfiguration[4] = stepsForce ? 1 : 0;
    fConfiguration[10] = uint8_t(int8_t(logLevel));
    // Byte 29 is the capture mode. updateCaptureMode compares against this starting value, so a
    // first request for mode 4 changes nothing and is not sent.
    fConfiguration[29] = 4;
    return int8_t(logLevel);
}

// Translates platform capabilities into feature bits. Capability bit 24 gives two features, the
// sideband and the gyro bias fit, while bit 4 gives the fit alone. The compass and motion-state
// simulation features are not derived here, so a caller that needs them has to add them before
// setFeatures.
uint32_t QJMotionCoprocessor::linkFeatures() {
    const auto caps = QJPlatformInfo::motionCaps();
    uint32_t features = 0;
    if (caps.bit(24))
        features |= Features::kSideband;
    if (caps.bit(24) || caps.bit(4))
        features |= Features::kGyroBiasFit;
    if (caps.bit(8))
        features |= Features::kOnBody;
    if (QJPlatformInfo::motionProviders() & QJPlatformInfo::kMotionProviderPressure)
        features |= Features::kPressureBias;
    return features;
}

// Returns a copy made under the lock, so the caller gets one consistent record even if another
// thread is changing bytes. Changing the copy has no effect until it is handed to
// overrideConfiguration.
QJMotionCoprocessorConfiguration QJMotionCoprocessor::configuration() const {
    MutexLock lock(fMutex);
    return fConfiguration;
}

// Delivers a record to the clients on the motion thread. Already there, the clients run at once,
// inside this call and under any lock the caller holds. From another thread the bytes are copied
// first, because callers pass the address of a local or of a member that the next report
// overwrites. The copy is bytewise, so a record published here must not own memory through
// pointers.
void QJMotionCoprocessor::publish(int notification, const void* data, size_t size) {
    if (QJMotionCore::isMotionThread()) {
        notifyClients(notification, data, size);
        return;
    }
    auto* p = static_cast<const uint8_t*>(data);
    std::weak_ptr<int> alive = fLifetime;
    QJMotionCore::runAsync([this, alive, notification, copy = std::vector<uint8_t>(p, p + size)] {
        if (alive.lock())
            notifyClients(notification, copy.data(), copy.size());
    });
}

// Runs the block on the hub's serial queue after delay seconds, and drops it if fLifetime has gone
// by then. The block does not get fMutex from here: one that touches the hub's state locks it
// itself. A delay of 0 still goes through the queue, which lets the caller finish and release its
// lock first.
void QJMotionCoprocessor::later(double delay, std::function<void()> block) {
    std::weak_ptr<int> alive = fLifetime;
    fQueue->after(PVDispatchTimeAfter(PVSecondsToNanoseconds(delay)), [alive, block = std::move(block)] {
        if (alive.lock())
            block();
    });
}

bool QJMotionCoprocessor::send(const std::vector<uint8_t>& command) {
    return sendCommandPayload(command.data(), command.size());
}

// ---- features and configuration ----

void QJMotionCoprocessor::setFeatures(uint32_t features, bool) {
    // Called once, before the first configuration: the assertion fails if kInitialized is already
    // set. It records the features, fills in the bytes of fConfiguration that depend on them and
    // registers the matching inputs. It does not send the record, apart from the delayed sideband
    // change below.
    MutexLock lock(fMutex);
    PV_ASSERT_MSG(!(fFeatures & Features::kInitialized), "!(fFeatures & Features::kInitialized)");
    fFeatures = features | Features::kInitialized;
    if (hasFeature(Features::kGyroBiasFit)) {
        double isp = 0.005, prediction = 0.015, error = 0;
        bool disableDynamic = false;
        setting(fSettings, "ISPUpdateInterval", isp);
        setting(fSettings, "JuniperPredictionInterval", prediction);
        setting(fSettings, "JuniperDisableDynamicBias", disableDynamic);
        double offsets[3] = {0, 0, 0};
        setting(fSettings, "JuniperGyroBiasXOffset", offsets[0]);
        setting(fSettings, "JuniperGyroBiasYOffset", offsets[1]);
        setting(fSettings, "JuniperGyroBiasZOffset", offsets[2]);
        // The error offset is looked up under two spellings of the key. The second is tried only
        // if the first is absent, so the first wins when both are set.
        if (!setting(fSettings, "JuniperGyroBiasErrorOffset", error))
            setting(fSettings, "JuniperGyroBiasErrorOffest", error);
        // The axis offsets stay in the hub, and sendGyroBiasFit adds them to each fit it sends.
        // The error offset takes another way: it goes to the coprocessor in the configuration
        // record below.
        for (int i = 0; i < 3; ++i)
            fBiasOffsets[i] = float(offsets[i]);
        PVLOG_DEFAULT(hubLog(), "predictionInterval,%{public}f,ispUpdateInterval,%{public}f", prediction,
                      isp);
        if (disableDynamic)
            PVLOG_DEFAULT(hubLog(), "Warning: dynamic bias estimation disabled!");
        if (offsets[0] != 0 || offsets[1] != 0 || offsets[2] != 0 || error != 0)
            PVLOG_DEFAULT(hubLog(), "Warning: manual gyro bias offset [%f %f %f] dps,error,%f", offsets[0],
                          offsets[1], offsets[2], error);
        // The gyro part of the record is packed without alignment: revisit time in bytes 11 and
        // 12, update interval from 13, prediction interval from 17, error offset from 21, the
        // switch for the dynamic bias in 25. sendGyroBiasFit later reads bytes 11 and 12 back to
        // see whether the revisit time has changed.
        putLE(fConfiguration, 11, fProactiveRevisitTime, 2);
        putFloat(fConfiguration, 13, float(isp));
        putFloat(fConfiguration, 17, float(prediction));
        putFloat(fConfiguration, 21, float(error));
        fConfiguration[25] = disableDynamic ? 1 : 0;
    }
    if (hasFeature(Features::kOnBody))
        fConfiguration[6] = 1;
    const auto hardware = QJPlatformInfo::getHardware();
    if (hardware == 60 || hardware == 61 || hardware == 62)
        fConfiguration[27] = 1;
    // Byte 7 is set for the first 30 seconds after the features are known, then cleared, and the
    // record is sent again. The block runs on the hub's queue without a lock, hence its own
    // MutexLock. It changes one byte of the current record, so changes made in the meantime are
    // kept.
    if (hasFeature(Features::kSideband)) {
        fConfiguration[7] = 1;
        later(30, [this] {
            MutexLock inner(fMutex);
            fConfiguration[7] = 0;
            configureMotionCoprocessor(false);
        });
    }
    // Comes after fFeatures is stored, because the registration asks hasFeature which inputs to
    // open. Called earlier, it would find no features and register neither the pressure bias nor
    // the geomagnetic model.
    registerCalibrationInputs();
    if (hasFeature(Features::kGyroBiasFit) && !fIgnoreGyroBiasFit)
        registerGyroCalibrationDatabase();
}

// Sends what the coprocessor needs besides the configuration record. The caller holds fMutex and
// setFeatures must have run. Features that are off are skipped. The on-body parameters and the
// stride parameter go out directly from here; the gyro fit, the pressure fit and the geomagnetic
// data are handed to other queues and may arrive after this method has returned.
void QJMotionCoprocessor::finishConfiguration() {
    PV_ASSERT((fMutex).__assertOwned());
    PV_ASSERT_MSG(hasFeature(Features::kInitialized),
                  "setFeatures must be called before configureMotionCoprocessor");
    PVLOG_DEFAULT(hubLog(), "Sending initial configuration.");
    // The coprocessor forgets its alarms with a new configuration: the activity-alarm concentrator's hook
    // re-arms the active ones (no hook where no concentrator is made).
    if (fResendAlarmsHook)
        fQueue->async([hook = fResendAlarmsHook] { hook(); });
    if (hasFeature(Features::kOnBody))
        configureOnBodyDetector();
    if (hasFeature(Features::kGyroBiasFit))
        sendGyroBiasFitSync();
    if (hasFeature(Features::kPressureBias))
        sendPressureBiasFitSync();
    if (hasFeature(Features::kCompass))
        sendGmmDataSync();
    sendStrideParam(fStrideParam);
    registerVehicleConnection();
}

// Replaces the whole record, including bytes that other methods maintain. Later single-byte
// changes, such as those of updateCaptureMode or setCoarseElevationEnabled, then build on the new
// record.
bool QJMotionCoprocessor::overrideConfiguration(const QJMotionCoprocessorConfiguration& configuration) {
    MutexLock lock(fMutex);
    fConfiguration = configuration;
    return configureMotionCoprocessor(false);
}

// An equal dictionary is ignored, so repeated settings do not cause a new command. The dictionary
// is kept because finishConfiguration sends the parameters again with each initial configuration.
void QJMotionCoprocessor::setOnBodyConfiguration(const PVDictionaryRef& dictionary) {
    MutexLock lock(fMutex);
    if (PVEqual(dictionary, fOnBodyDictionary))
        return;
    fOnBodyDictionary = dictionary;
    configureOnBodyDetector();
}

// Builds the 81-byte command: identifier 0x0C, then the parameter bytes from byte 4. std::copy
// does not check the target, so params.bytes() must not be longer than the 77 bytes left. Without
// a dictionary the default-constructed parameters are sent, so the detector is configured in
// either case.
bool QJMotionCoprocessor::configureOnBodyDetector() {
    PV_ASSERT((fMutex).__assertOwned());
    PVLOG_DEFAULT(hubLog(), "configuring on body detector");
    const QJOnBodyNotifier_Type::Params params =
        fOnBodyDictionary
            ? QJOnBodyNotifier_Type::Params::getParams(fOnBodyDictionary, copyAccelerometerManufacturer())
            : QJOnBodyNotifier_Type::Params();
    params.log();
    std::vector<uint8_t> command(81, 0);
    command[0] = 0x0C;
    const auto bytes = params.bytes();
    std::copy(bytes.begin(), bytes.end(), command.begin() + 4);
    return send(command);
}

// Whole hours, cut to what one byte can hold. 9000 seconds is 2.5 hours and gives 2, and anything
// from 255 hours up gives 255. The test is written as !(hours > 0) so that a NaN, as well as a
// calibration time in the future, gives 0 and does not reach the integer conversion.
uint8_t QJMotionCoprocessor::hoursSince(double lastMiniCalibrationTime, double now) {
    const double hours = (now - lastMiniCalibrationTime) / 3600.0;
    if (!(hours > 0))
        return 0;
    return hours >= 255 ? 255 : uint8_t(hours);
}

void QJMotionCoprocessor::onGyroCalibrationDatabase(const GyroBiasFit& fit) {
    MutexLock lock(fMutex);
    // With the fit ignored the all-zero linear fit stays; the database is not listened to then.
    if (fIgnoreGyroBiasFit)
        return;
    // The fit is kept even when the feature is off, and sendGyroBiasFitSync uses this copy to send
    // it again after a new configuration without asking the database.
    fGyroBiasFit = fit;
    if (hasFeature(Features::kGyroBiasFit))
        sendGyroBiasFit();
}

// Sends the stored fit in the form its kind asks for: 2 is the packed nonlinear fit, 1 is the
// linear one with slope and intercept. Any other kind sends nothing and returns false. The caller
// holds fMutex, since the method reads fGyroBiasFit and may change fConfiguration.
bool QJMotionCoprocessor::sendGyroBiasFit() {
    PV_ASSERT((fMutex).__assertOwned());
    PV_ASSERT_MSG(hasFeature(Features::kGyroBiasFit), "hasFeature(Features::kGyroBiasFit)");
    const GyroBiasFit& fit = fGyroBiasFit;
    if (fit.kind == 2) {
        // An out-of-box fit shortens the default revisit time from 900 to 300 seconds, but does
        // not switch the proactive calibration on where it is disabled. fProactiveRevisitTime
        // itself is left alone, so the next fit that is not out of box brings the configured time
        // back.
        uint16_t revisit = fProactiveRevisitTime;
        if (revisit != kProactiveRevisitDisabled && fit.outOfBox) {
            revisit = 300;
            PVLOG_DEFAULT(hubLog(), "Decreasing proactive gyro bias estimation timeout for out of box.");
        }
        // Rebuilds the 16-bit time from the record (the shift binds tighter than the or): bytes
        // 0x2C and 0x01 give 0x012C, which is 300. The configuration is sent again only if the
        // time differs, so a run of fits with the same time causes no extra configurations.
        if (revisit != uint16_t(fConfiguration[11] | fConfiguration[12] << 8)) {
            putLE(fConfiguration, 11, revisit, 2);
            configureMotionCoprocessor(false);
        }
        // The record and the log are made from the fit as the database gave it, before the manual
        // axis offsets are added. The logged values can therefore differ from those sent.
        const auto record = QJMotionCoprocessorLogging::nonlinearBiasFitRecord(fit.nonlinear.data(),
                                                                             fit.nonlinear.size());
        if (fLogGyroBiasFit)
            QJMotionCoprocessorLogging::writeNonlinearBiasFit(record, fit.nonlinear.data(),
                                                              fit.nonlinear.size());
        std::string text;
        record.toString(text);
        PVLOG_DEFAULT(hubLog(), "NonlinearBiasFit,%{public}s", text.c_str());
        // The packed fit is the command: bytes 1 to 245 as they stand, byte 0 the identifier (the code).
        std::vector<uint8_t> command(fit.nonlinear.begin(), fit.nonlinear.end());
        command[0] = 0x16;
        // Adds the manual offsets to eight groups of three floats, one float per axis. The groups
        // start at bytes 16, 40, 64 and so on up to 184, and the remaining 12 bytes of each
        // 24-byte step are left as they are. The change is made in the command's copy, so sending
        // the same stored fit again does not add the offsets twice.
        for (size_t group = 16; group <= 184; group += 24)
            for (int axis = 0; axis < 3; ++axis) {
                // The floats are read and written through bytes, in the wire's order and without
                // relying on alignment.
                JXByteReader in(command.data(), command.size());
                putFloat(command, group + 4 * size_t(axis),
                         in.f32(group + 4 * size_t(axis)) + fBiasOffsets[axis]);
            }
        return send(command);
    }
    if (fit.kind != 1)
        return false;
    // The age is computed at the moment of sending. When the same stored fit is sent again later,
    // the hours have grown accordingly.
    const uint8_t hours = hoursSince(fit.lastMiniCalibrationTime, PVAbsoluteTimeGetCurrent());
    PVLOG_DEFAULT(
        hubLog(),
        "GyroBiasFit,slope.x,%{public}f,.y,%{public}f.z,%{public}f,intercept.x,%{public}f,.y,%{public}f.z,"
        "%{public}f,lastMiniCal,%{public}f,hours,%{public}d",
        double(fit.slope[0]), double(fit.slope[1]), double(fit.slope[2]), double(fit.intercept[0]),
        double(fit.intercept[1]), double(fit.intercept[2]), fit.lastMiniCalibrationTime, int(hours));
    // Layout of the linear fit: identifier, hours, two unused bytes, three slopes from byte 4 and
    // three intercepts from byte 16, 28 bytes in all. The manual offsets go into the intercepts
    // and leave the slopes untouched.
    std::vector<uint8_t> command(28, 0);
    command[0] = 0x0A;
    command[1] = hours;
    for (int i = 0; i < 3; ++i) {
        putFloat(command, 4 + 4 * size_t(i), fit.slope[i]);
        putFloat(command, 16 + 4 * size_t(i), fit.intercept[i] + fBiasOffsets[i]);
    }
    return send(command);
}

// The record comes as raw bytes and is read by offset, and the two kinds are laid out differently.
// Kind 0 has its floats from byte 4, kind 1 from byte 1. Other kinds are logged and not sent.
void QJMotionCoprocessor::onPressureBias(int notification, const uint8_t* record, size_t length) {
    MutexLock lock(fMutex);
    const JXByteReader in(record, length);
    if (notification == 0) {
        PVLOG_DEFAULT(
            hubLog(),
            "pressureBiasFit.fMedianTemperatureOffsetCoefficient,%f,pressureBiasFit.fMedToc_FactoryTemp,%f,"
            "fMaxTemp,%f",
            double(in.f32(4)), double(in.f32(8)), double(in.f32(12)));
        std::vector<uint8_t> command(16, 0);
        // The copy starts at byte 0, so the identifier has to be written after it; the other way
        // round the record's first byte would replace 0x0E. Bytes 1 to 3 are passed on as they
        // came.
        in.copy(0, command.data(), 16);
        command[0] = 0x0E;
        send(command);
    } else if (notification == 1) {
        PVLOG_DEFAULT(hubLog(),
                      "PressureInertialFit,compensationOnX,%f,compensationOnY,%f,compensationOnZ,%f",
                      double(in.f32(1)), double(in.f32(5)), double(in.f32(9)));
        std::vector<uint8_t> command(13, 0);
        // Here the three floats sit directly behind the identifier, at bytes 1, 5 and 9 in both
        // the record and the command, so 12 bytes are copied and byte 0 is left for the
        // identifier.
        in.copy(1, command.data() + 1, 12);
        command[0] = 0x1E;
        send(command);
    } else {
        PVLOG_ERROR(hubLog(), "Unexpected QJPressureBias notification.notification,%d", notification);
    }
}

// Sends the field's magnitude; the declination stays in the hub, where onSpeed uses it to correct
// courses. It is stored before the send, so a failed send still updates the courses. The compass
// feature must be on.
bool QJMotionCoprocessor::sendGmmData(double magnitude, float declination) {
    MutexLock lock(fMutex);
    PV_ASSERT_MSG(hasFeature(Features::kCompass), "hasFeature(Features::kCompass)");
    fDeclination = declination;
    PVLOG_DEFAULT(hubLog(), "GeomagneticModelData.magnitude,%f", magnitude);
    std::vector<uint8_t> command(8, 0);
    command[0] = 0x11;
    putFloat(command, 4, float(magnitude));
    return send(command);
}

// ---- commands ----

bool QJMotionCoprocessor::setActivityAlarm(uint32_t trigger, double duration) {
    // Byte 1 stays 0 here, while clearActivityAlarm sets it to 1 in a command of the same
    // identifier and size. The trigger is in bytes 4 to 7 and the duration in bytes 8 to 15.
    MutexLock lock(fMutex);
    PVLOG_DEFAULT(hubLog(), "trigger,%u,duration,%f", trigger, duration);
    std::vector<uint8_t> command(16, 0);
    command[0] = 0x03;
    putLE(command, 4, trigger, 4);
    // In whole microseconds, rounded up: the coprocessor reports the duration it was armed for, and the
    // alarm fires only when that report, back in seconds, is not short of its own duration (truncated, an
    // alarm of 4.1 s, 4099999.9999999995 microseconds, would be re-armed at every report and never fire).
    // A negative or NaN duration is 0 rather than a wrapped huge one.
    const double us = duration * 1000000.0;
    // The upper limit is 2^64. Converting a double that large to uint64_t is undefined, so such a
    // duration, infinity included, becomes UINT64_MAX before the cast.
    uint64_t whole = !(us > 0) ? 0 : us >= 1.8446744073709552e19 ? UINT64_MAX : uint64_t(std::ceil(us));
    // The product may round down onto a whole number below the duration's true microseconds.
    if (whole < UINT64_MAX && us > 0 && double(whole) / 1000000.0 < duration)
        ++whole;
    putLE(command, 8, whole, 8);
    return send(command);
}

// Uses the arming command with byte 1 set to 1. The trigger alone names the alarm, and the
// duration field stays 0.
bool QJMotionCoprocessor::clearActivityAlarm(uint32_t trigger) {
    MutexLock lock(fMutex);
    std::vector<uint8_t> command(16, 0);
    command[0] = 0x03;
    command[1] = 1;
    putLE(command, 4, trigger, 4);
    return send(command);
}

// Returns whether the setting exists, separately from its value, so that callers can tell a stored
// false from no setting at all.
bool QJMotionCoprocessor::stepCountingSetting(bool& value) const {
    return setting(fSettings, "JuniperStepCounting", value);
}

// The hub's own copy counts before the settings once something has been written. If neither
// exists, present is false and the change goes through even for true: a first explicit true is
// stored and sent although isStepCountingAvailable would have assumed it. Setting the same value
// again returns before anything is written or sent.
void QJMotionCoprocessor::setStepCountingEnabled(bool enabled) {
    MutexLock lock(fMutex);
    bool stored = false;
    const bool present = fStepCountingWritten ? true : stepCountingSetting(stored);
    if (fStepCountingWritten)
        stored = fStepCountingValue;
    if (present && stored == enabled)
        return;
    // Written, so that the next start configures the coprocessor the same way from its first record; the
    // hub keeps its own copy too, for a settings source that cannot be written.
    if (fSettings && !fSettings->setBool("JuniperStepCounting", enabled))
        PVLOG_DEFAULT(hubLog(), "Unable to write JuniperStepCounting,%d", int(enabled));
    fStepCountingWritten = true;
    fStepCountingValue = enabled;
    fConfiguration[2] = enabled ? 1 : 0;
    configureMotionCoprocessor(false);
}

// The hub's own copy comes first, then the setting, and without both step counting counts as on. A
// tablet answers false whatever is stored. The value is set back to true after a failed read, so
// the default does not depend on what the read left in it.
bool QJMotionCoprocessor::isStepCountingAvailable() {
    MutexLock lock(fMutex);
    bool value = true;
    if (fStepCountingWritten)
        value = fStepCountingValue;
    else if (!stepCountingSetting(value))
        value = true;
    if (!value)
        return false;
    return !QJPlatformInfo::isTablet();
}

bool QJMotionCoprocessor::isElevationAvailable() {
    return isStepCountingAvailable() &&
           (QJPlatformInfo::motionProviders() & QJPlatformInfo::kMotionProviderPressure) != 0;
}

void QJMotionCoprocessor::setCoarseElevationEnabled(bool enabled) {
    MutexLock lock(fMutex);
    fConfiguration[26] = enabled ? 1 : 0;
    configureMotionCoprocessor(false);
}

// The value is also stored, so that finishConfiguration can send it again when the coprocessor
// gets a new initial configuration.
void QJMotionCoprocessor::setUserStrideParam(uint16_t value) {
    MutexLock lock(fMutex);
    fStrideParam = value;
    sendStrideParam(value);
}

// Three bytes, identifier and then the low byte first: 300 goes out as 0B 2C 01.
bool QJMotionCoprocessor::sendStrideParam(uint16_t value) {
    PV_ASSERT((fMutex).__assertOwned());
    PVLOG_DEFAULT(hubLog(), "Sending userParam: %d", int(value));
    return send({0x0B, uint8_t(value), uint8_t(value >> 8)});
}

// An observer's request takes precedence over the override that follows the spectators of
// kActivePedState. While session is not 0, fObserverOverride keeps numberOfSpectatorsChanged from
// sending its own. When the observer lets go, an override of 17 or 18 is left in place as long as
// that notification still has spectators, and true is returned without a command, since clearing
// it would cut them off.
bool QJMotionCoprocessor::setActivityOverride(uint32_t session) {
    MutexLock lock(fMutex);
    fObserverOverride = session != 0;
    if (session == 0 && (fActivitySessionSent == 17 || fActivitySessionSent == 18) &&
        numberOfSpectators(kActivePedState) > 0)
        return true;
    PVLOG_DEFAULT(hubLog(), "MotionStateObserver, Sending down ActivityOverride,session,%d", int(session));
    return setActivityOverrideUL(session);
}

// Sends the session without looking at who asks for it. It remembers the value in
// fActivitySessionSent, which setActivityOverride checks on release and visitStepCountUpdate
// passes to the elevation aggregator.
bool QJMotionCoprocessor::setActivityOverrideUL(uint32_t session) {
    MutexLock lock(fMutex);
    PVLOG_DEFAULT(hubLog(), "Setting activityOverride: %d", int(session));
    fActivitySessionSent = session;
    return send(wordCommand(0x0F, session));
}

// Changes the outgoing buffer and sends all of it, including the stride pair in bytes 40 to 47.
// fStoredUserInfo is not touched: it follows the coprocessor's own report, which arrives in
// visitStoredUserInfo.
bool QJMotionCoprocessor::setUserInfo(const QJBodyMetrics& metrics) {
    MutexLock lock(fMutex);
    PVLOG_DEFAULT(hubLog(), "Sending user info");
    setUserInfoBuffer(metrics);
    return sendCommandPayload(fUserInfo.data(), fUserInfo.size());
}

bool QJMotionCoprocessor::setWorkoutType(uint32_t type) {
    MutexLock lock(fMutex);
    PVLOG_DEFAULT(hubLog(), "Sending workout type %u", type);
    return send(wordCommand(0x1D, type));
}

// The height travels as a 32-bit integer: 170 cm goes out as 1F AA 00 00 00.
bool QJMotionCoprocessor::setUserHeight(uint32_t centimetres) {
    MutexLock lock(fMutex);
    PVLOG_DEFAULT(hubLog(), "Sending user height %u cm", centimetres);
    return send(wordCommand(0x1F, centimetres));
}

// The pair shares a command with the body metrics. Until the coprocessor has reported its stored
// user info, the buffer may still hold the built-in defaults, and sending it would replace real
// metrics with them. In that case the pair is only kept in the buffer and false is returned; it
// goes out with the next command that sends the buffer.
bool QJMotionCoprocessor::setUserStrideLengthStepCadencePairWalk(float strideLength, float stepCadence) {
    MutexLock lock(fMutex);
    PVLOG_DEFAULT(hubLog(), "Sending user info + walk stride length step cadence pair");
    putFloat(fUserInfo, 40, strideLength);
    putFloat(fUserInfo, 44, stepCadence);
    if (!fHasStoredUserInfo)
        return false;
    return sendCommandPayload(fUserInfo.data(), fUserInfo.size());
}

bool QJMotionCoprocessor::setVehicularData(bool inVehicle, uint32_t vehicularConfidence) {
    MutexLock lock(fMutex);
    PVLOG_DEFAULT(hubLog(), "Sending isVehicular %{public}d, vehicularConfidence %{public}d", int(inVehicle),
                  int(vehicularConfidence));
    return send({0x1C, uint8_t(vehicularConfidence)});
}

// Fills in out on both paths, and the result tells which one it was: true for what the coprocessor
// reported, false for the built-in defaults. A caller that ignores the result cannot tell a
// default height of 1.7 m from a reported one.
bool QJMotionCoprocessor::getStoredUserInfo(QJBodyMetrics& out) {
    MutexLock lock(fMutex);
    if (fHasStoredUserInfo) {
        out = fStoredUserInfo;
        return true;
    }
    out = QJBodyMetrics{};
    out.gender = 0;
    out.heightM = 1.7f;
    out.weightKg = 68.03f;
    out.vo2max = 10.0f;
    out.age = 30.0f;
    out.hrmin = 65.0f;
    out.hrmax = 180.0f;
    out.hronset = 65.0f;
    out.pal = 4.0f;
    out.condition = 0;
    out.runningVo2max = 10.0f;
    return false;
}

// The fields are packed without padding, so the 16-bit ones from byte 1 lie on odd offsets and
// must be written bytewise. The start offset keeps its sign as two's complement: -60 is sent as C4
// FF. The result says whether the command was sent, not whether an alarm has gone off.
bool QJMotionCoprocessor::startSedentaryAlarm(const SedentaryAlarmParameters& p) {
    MutexLock lock(fMutex);
    std::vector<uint8_t> command(14, 0);
    command[0] = 0x0D;
    putLE(command, 1, uint16_t(p.startOffset), 2);
    putLE(command, 3, p.period, 2);
    putLE(command, 5, p.reminderInterval, 2);
    command[7] = p.autoReschedule;
    putLE(command, 8, p.activeWindow, 2);
    putLE(command, 10, p.activeThreshold, 2);
    command[12] = p.stepCountThreshold;
    command[13] = p.pushCountThreshold;
    return send(command);
}

// Stopping uses the starting command with all parameters 0, in the same 14 bytes.
bool QJMotionCoprocessor::stopSedentaryAlarm() {
    MutexLock lock(fMutex);
    std::vector<uint8_t> command(14, 0);
    command[0] = 0x0D;
    return send(command);
}

bool QJMotionCoprocessor::sendSkiTransition(uint32_t transition) {
    MutexLock lock(fMutex);
    PVLOG_DEFAULT(hubLog(), "Sending ski transition %d", int(transition));
    return send({0x1A, uint8_t(transition)});
}

bool QJMotionCoprocessor::requestCompassCalibration() {
    MutexLock lock(fMutex);
    return send({0x14});
}

bool QJMotionCoprocessor::sendCompassCommandB() {
    MutexLock lock(fMutex);
    return send({0x17});
}

bool QJMotionCoprocessor::sendCompassCommandC() {
    MutexLock lock(fMutex);
    return send({0x18});
}

bool QJMotionCoprocessor::startStopGyroBiasAndVariance(bool start) {
    MutexLock lock(fMutex);
    PVLOG_DEFAULT(hubLog(), "QJMotionCoprocessor %{public}s gyro bias and variance updates",
                  start ? "starting" : "stopping");
    return send({0x15, uint8_t(start ? 1 : 0)});
}

bool QJMotionCoprocessor::isMotionStateSimSupported() {
    MutexLock lock(fMutex);
    return hasFeature(Features::kMotionStateSim);
}

// Generates the handler setters. They replace the handler under fMutex because the report path
// reads it under the same lock. An empty handler is allowed and switches the delivery off, since
// the handlers are tested before they are called.
#define QJ_HUB_SETTER(Name, Type, member)                                                                    \
    void QJMotionCoprocessor::Name(Type handler) {                                                           \
        MutexLock lock(fMutex);                                                                              \
        member = std::move(handler);                                                                         \
    }
QJ_HUB_SETTER(setActivityAlarmHandler, ActivityAlarmHandler, fActivityAlarmHandler)
QJ_HUB_SETTER(setStepCountHandler, StepCountHandler, fStepCountHandler)
QJ_HUB_SETTER(setStepCountResetHandler, ResetHandler, fStepCountResetHandler)
QJ_HUB_SETTER(setElevationHandler, ElevationHandler, fElevationHandler)
QJ_HUB_SETTER(setCoarseElevationHandler, CoarseElevationHandler, fCoarseElevationHandler)
QJ_HUB_SETTER(setSedentaryAlarmHandler, SedentaryAlarmHandler, fSedentaryAlarmHandler)
QJ_HUB_SETTER(setSkiAlarmHandler, SkiAlarmHandler, fSkiAlarmHandler)
#undef QJ_HUB_SETTER

bool QJMotionCoprocessor::getJuniperTimeSync(uint64_t& first, uint64_t& second) {
    // visitType176 copies the whole report into fTimeSync, so byte 0 holds the report type, 176,
    // once one has arrived. Before that the check fails and the outputs are left as they were. The
    // two times follow without padding, at bytes 1 and 9.
    MutexLock lock(fMutex);
    if (fTimeSync[0] != 176)
        return false;
    JXByteReader reader(fTimeSync.data(), fTimeSync.size());
    first = reader.u64(1);
    second = reader.u64(9);
    return true;
}

// ---- handles ----

std::unique_ptr<QJSidebandOverrideMotionCoprocessor> QJMotionCoprocessor::createSidebandOverride() {
    // One such handle at a time: while fSidebandOverrideOut is set, further calls get nullptr, so
    // the caller has to check the result.
    MutexLock lock(fMutex);
    if (fSidebandOverrideOut)
        return nullptr;
    fSidebandOverrideOut = true;
    return std::make_unique<QJSidebandOverrideMotionCoprocessor>(this);
}

std::unique_ptr<QJMotionStateSimMotionCoprocessor> QJMotionCoprocessor::createMotionStateSim() {
    MutexLock lock(fMutex);
    if (fMotionStateSimOut)
        return nullptr;
    fMotionStateSimOut = true;
    return std::make_unique<QJMotionStateSimMotionCoprocessor>(this);
}

std::unique_ptr<QJSidebandSensorFusionMotionCoprocessor> QJMotionCoprocessor::createSidebandSensorFusion() {
    // Unlike the override and the capture mode there is no limit to one handle here.
    // updateSidebandSensorFusion works from counts, so several users can share the sideband.
    MutexLock lock(fMutex);
    if (!hasFeature(Features::kSideband))
        return nullptr;
    return std::make_unique<QJSidebandSensorFusionMotionCoprocessor>(this);
}

std::unique_ptr<QJCaptureModeMotionCoprocessor> QJMotionCoprocessor::createCaptureMode() {
    // Needs the sideband feature and allows one handle. Either condition failing gives the same
    // nullptr.
    MutexLock lock(fMutex);
    if (!hasFeature(Features::kSideband) || fCaptureModeOut)
        return nullptr;
    fCaptureModeOut = true;
    return std::make_unique<QJCaptureModeMotionCoprocessor>(this);
}

// Turns the users' counts into two configuration bytes, with fMutex held by the caller. The
// latency request wins over snooping: with enable 1, latency 0 and snoop 2 the mode is 1, and one
// latency user more makes it 2. If neither byte changes, nothing is sent, so a second user of the
// same kind causes no new configuration.
void QJMotionCoprocessor::updateSidebandSensorFusion() {
    PV_ASSERT((fMutex).__assertOwned());
    if (!hasFeature(Features::kSideband)) {
        PVLOG_ERROR(hubLog(), "[SidebandSensorFusion] Feature not available.");
        return;
    }
    PVLOG_DEFAULT(
        hubLog(),
        "[SidebandSensorFusion] configuring,enableCount,%{public}d,latencyCount,%{public}d,snoopCount,"
        "%{public}d",
        fSidebandEnableCount, fSidebandLatencyCount, fSidebandSnoopCount);
    const uint8_t mode = fSidebandLatencyCount >= 1 ? 2 : fSidebandSnoopCount > 0 ? 1 : 0;
    const uint8_t enabled = fSidebandEnableCount > 0 ? 1 : 0;
    if (mode == fConfiguration[9] && enabled == fConfiguration[8])
        return;
    // The gyro's low-noise mode follows where the gyro has runtime configuration; the gyro notifier
    // belongs to the motion thread.
    if (QJPlatformInfo::motionCaps().gyroRuntimeConfiguration())
        QJMotionCore::runAsync([on = enabled != 0, change = fGyroLowNoiseSwitch] {
            if (change)
                change(on);
            else if (QJGyro* gyro = QJGyro::instance())
                gyro->setLowNoiseMode(on);
        });
    fConfiguration[8] = enabled;
    fConfiguration[9] = mode;
    configureMotionCoprocessor(false);
}

// The comparison and the record use the low 8 bits of the mode. The new value is in fConfiguration
// before the send, so if the send fails it goes out with the next configuration, but the same mode
// asked for again returns early. The caller holds fMutex.
void QJMotionCoprocessor::updateCaptureMode(uint32_t mode) {
    PV_ASSERT((fMutex).__assertOwned());
    if (!hasFeature(Features::kSideband)) {
        PVLOG_DEFAULT(hubLog(), "[CaptureMode], Feature not available.");
        return;
    }
    PVLOG_DEFAULT(hubLog(), "[CaptureMode], configuring, mode, %{public}d", int(mode));
    if (uint8_t(mode) == fConfiguration[29])
        return;
    fConfiguration[29] = uint8_t(mode);
    if (!configureMotionCoprocessor(false))
        PVLOG_DEFAULT(hubLog(), "#Notice [CaptureMode], configure failed.");
}

// ---- daemon inputs ----

void QJMotionCoprocessor::setIsVehicleConnected(bool connected) {
    // The command carries the state twice, as connected and as its opposite: 09 01 00 for
    // connected, 09 00 01 for disconnected.
    MutexLock lock(fMutex);
    PVLOG_DEFAULT(hubLog(), "isVehicleConnected,%d", int(connected));
    send({0x09, uint8_t(connected ? 1 : 0), uint8_t(connected ? 0 : 1)});
    // While connected, the time is the largest double, so no entry can lie after it and the
    // ten-minute window in notifyClientsWithBufferedData stays closed. A disconnect opens that
    // window from now on.
    fVehicleDisconnectTime = connected ? 1.7976931348623157e308 : PVAbsoluteTimeGetCurrent();
}

void QJMotionCoprocessor::onRestrictedPowerMode(bool restricted) {
    MutexLock lock(fMutex);
    startStopMotionCoprocessorUnlocked(!restricted);
}

namespace {

// What a notifier callback of the hub gets as its context: the hub, while it lives.
struct HubRef {
    // A plain pointer, valid only after alive has been checked. The HubRef does not own the hub
    // and so does not keep it alive through its own input clients.
    QJMotionCoprocessor* hub;
    std::weak_ptr<int> alive;
};

QJMotionCoprocessor* hubOf(void* context) {
    auto* ref = static_cast<HubRef*>(context);
    return ref->alive.lock() ? ref->hub : nullptr;
}

} // namespace

// Creates an input client on the silo and keeps it in fInputClients together with its context.
// make runs there too, and only if the hub still lives and the vendor has the service. A service
// that is absent is skipped without a message, and the caller gets no answer about it.
void QJMotionCoprocessor::addInputClient(
    const char* service, std::function<MadeInput(const std::shared_ptr<QJIntersiloUniverse>&)> make) {
    auto universe = QJMotionCore::sharedUniverse();
    if (!universe || !universe->vendor())
        return;
    std::weak_ptr<int> alive = fLifetime;
    // Whether the vendor has the service is asked on the silo, not here: the daemon makes the hub while it
    // still registers its service classes (the internal service asks for the coprocessor), so services
    // registered after that (the location controller, the geomagnetic model) would be missed for good;
    // the silo runs this once the registration is over.
    universe->silo()->async([this, alive, universe, name = std::string(service), make = std::move(make)] {
        if (alive.lock() && universe->vendor()->isServiceEnabled(name)) {
            // The client was given a plain pointer to the context, so both are stored side by
            // side; dropping the context alone would leave the callback with a dangling pointer.
            auto [context, client] = make(universe);
            fInputClients.push_back({std::move(context), std::move(client)});
        }
    });
}

// The client's context and the client, registered for notifications.
template <class Type, class Callback>
static std::pair<std::shared_ptr<void>, std::shared_ptr<void>>
makeInputClient(QJMotionCoprocessor* hub, const std::weak_ptr<int>& alive,
                const std::shared_ptr<QJIntersiloUniverse>& universe, Callback callback,
                std::initializer_list<typename Type::Notification> notifications) {
    // The client gets the context as a raw pointer. Returning the pair hands both to
    // addInputClient, which has to keep the context for as long as the client can call back.
    auto context = std::make_shared<HubRef>(HubRef{hub, alive});
    std::shared_ptr<typename Type::Client> client = Type::Client::create(callback, context.get(), universe);
    for (auto n : notifications)
        client->registerForNotification(n);
    return {context, client};
}

// Registering again for a kind makes the notifier hand over its last value once more.
template <class Type>
static std::function<void()> resyncOf(const std::shared_ptr<void>& client, typename Type::Notification n) {
    // The cast goes back from shared_ptr<void>, which no longer knows its type, so Type must be
    // the one the client was made with. The weak pointer keeps the returned function from holding
    // the client beyond its removal from fInputClients.
    std::weak_ptr<typename Type::Client> weak = std::static_pointer_cast<typename Type::Client>(client);
    return [weak, n] {
        if (auto c = weak.lock()) {
            c->unregisterForNotification(n);
            c->registerForNotification(n);
        }
    };
}

// Takes a pointer to the member and not the function itself, because the function is stored on the
// silo when the client is made and must be read there. If the client does not exist yet, the
// member is empty and nothing is done.
void QJMotionCoprocessor::resyncInput(std::function<void()> QJMotionCoprocessor::*which) {
    auto universe = QJMotionCore::sharedUniverse();
    if (!universe)
        return;
    std::weak_ptr<int> alive = fLifetime;
    universe->silo()->async([this, alive, which] {
        if (alive.lock() && this->*which)
            (this->*which)();
    });
}

// sendGyroBiasFit needs fMutex and may send a configuration of its own. Through the queue it runs
// once finishConfiguration's caller has released the lock, and so does not cut into the sequence
// being sent. A fit whose kind is neither 1 nor 2 sends nothing.
void QJMotionCoprocessor::sendGyroBiasFitSync() {
    PVLOG_DEFAULT(hubLog(), "Send gyro bias fit sync");
    later(0, [this] {
        MutexLock lock(fMutex);
        sendGyroBiasFit();
    });
}

void QJMotionCoprocessor::sendPressureBiasFitSync() {
    PVLOG_DEFAULT(hubLog(), "Send pressure bias fit sync");
    resyncInput(&QJMotionCoprocessor::fPressureBiasResync);
}

// Goes through three steps: the silo for the provider, the provider's answer, then the hub's queue
// for the command. The hub's lifetime is checked again before sendGmmData, since it can end
// between the steps. The queue is captured by value so that the answer does not have to read
// fQueue from a hub that may have gone.
void QJMotionCoprocessor::sendGmmDataSync() {
    PVLOG_DEFAULT(hubLog(), "Send GMM data sync");
    auto universe = QJMotionCore::sharedUniverse();
    if (!universe)
        return;
    std::weak_ptr<int> alive = fLifetime;
    // The provider's record is read on its own silo; the command goes out from the hub's queue.
    universe->silo()->async([this, alive, universe, queue = fQueue] {
        if (!alive.lock())
            return;
        auto provider = universe->vendor()->proxyForService<QJGeomagneticModelProviderProtocol>(
            QJGeomagneticModelProvider_Type::kServiceName);
        if (!provider)
            return;
        provider->fetchGeomagneticModelData([this, alive, queue](
                                                const QJGeomagneticModelProvider_Type::NotificationData& data) {
            if (data.timestamp < 0) {
                PVLOG_DEFAULT(hubLog(), "Warning: No gmm data available");
                return;
            }
            queue->async([this, alive, data] {
                if (alive.lock())
                    sendGmmData(data.magnitude, float(data.declination));
            });
        });
    });
}

void QJMotionCoprocessor::registerWithDaemonStatus() {
    std::weak_ptr<int> alive = fLifetime;
    addInputClient("QJDaemonStatus", [this, alive](const std::shared_ptr<QJIntersiloUniverse>& universe) {
        using Type = QJDaemonStatus_Type;
        // The callback captures nothing, so the unary plus below can turn it into the plain
        // function pointer the client takes. The hub reaches it through the context instead, and
        // hubOf gives null once the hub has gone.
        auto callback = [](int, const Type::Notification& n, const Type::NotificationData& d, void* context) {
            auto* hub = hubOf(context);
            if (!hub)
                return;
            if (n == Type::kNotificationRestrictedPowerMode)
                hub->onRestrictedPowerMode(d.flag);
            else if (n == Type::kNotificationBattery)
                hub->onExternalPower(d.battery.connected);
        };
        return makeInputClient<Type>(
            this, alive, universe, +callback,
            {Type::kNotificationBattery, Type::kNotificationWake, Type::kNotificationRestrictedPowerMode});
    });
}

void QJMotionCoprocessor::registerDaemonInputs() {
    registerWithDaemonStatus();
    std::weak_ptr<int> alive = fLifetime;
    // Kind 5 only: the controller's 22 is its Wi-Fi batch, and asking for it would start Wi-Fi batching;
    // where a derived speed exists (phones), the single Wi-Fi fixes of 5 carry it too.
    addInputClient(
        "QJLocationController", [this, alive](const std::shared_ptr<QJIntersiloUniverse>& universe) {
            // Made by hand and not through makeInputClient, because this client is created with a
            // service name and comes back with a single owner, which is then turned into a shared
            // pointer. Context and client are kept together here as well.
            auto context = std::make_shared<HubRef>(HubRef{this, alive});
            auto callback = [](int, const QJLocationProvider_Type::Notification& n,
                               const QJLocationProvider_Type::NotificationData& d, void* context) {
                if (auto* hub = hubOf(context))
                    hub->onLocation(n, d);
            };
            auto client = QJLocationProvider_Type::Client::create("QJLocationController", universe, +callback,
                                                                  context.get());
            client->registerForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
            return MadeInput{context, std::shared_ptr<QJLocationProvider_Type::Client>(std::move(client))};
        });
    addInputClient(QJFitnessTrackingNotifier_Type::kServiceName,
                   [this, alive](const std::shared_ptr<QJIntersiloUniverse>& universe) {
                       using Type = QJFitnessTrackingNotifier_Type;
                       auto callback = [](int, const Type::Notification& n, const Type::NotificationData& d,
                                          void* context) {
                           auto* hub = hubOf(context);
                           if (!hub)
                               return;
                           // Enabled and disabled are two notifications, and the state lies in the
                           // kind and not in the data. The logging notification carries its state
                           // in the field fitnessTrackingEnabled, which here says whether the
                           // always-on logging is on.
                           if (n == Type::kNotificationFitnessTrackingEnabled)
                               hub->setFitnessTrackingEnabled(true);
                           else if (n == Type::kNotificationFitnessTrackingDisabled)
                               hub->setFitnessTrackingEnabled(false);
                           else if (n == Type::kNotificationAlwaysOnMotionSensorLogging)
                               hub->setAlwaysOnMotionSensorLogging(d.fitnessTrackingEnabled);
                       };
                       return makeInputClient<Type>(this, alive, universe, +callback,
                                                    {Type::kNotificationFitnessTrackingEnabled,
                                                     Type::kNotificationFitnessTrackingDisabled,
                                                     Type::kNotificationAlwaysOnMotionSensorLogging});
                   });
    addInputClient(QJBasaltNotifier_Type::kServiceName,
                   [this, alive](const std::shared_ptr<QJIntersiloUniverse>& universe) {
                       using Type = QJBasaltNotifier_Type;
                       auto callback = [](int, const Type::Notification& n, const Type::NotificationData&,
                                          void* context) {
                           if (auto* hub = hubOf(context))
                               hub->onBasaltNotification(n);
                       };
                       return makeInputClient<Type>(
                           this, alive, universe, +callback,
                           {Type::kSignificantTimeChange, Type::kEffectiveSettingsChanged});
                   });
    addInputClient(QJMotionState_Type::kServiceName,
                   [this, alive](const std::shared_ptr<QJIntersiloUniverse>& universe) {
                       using Type = QJMotionState_Type;
                       auto callback = [](int, const Type::Notification& n, const Type::NotificationData& d,
                                          void* context) {
                           if (auto* hub = hubOf(context))
                               hub->onInducedMotion(int(n), Type::inducedMotionFlag(d));
                       };
                       return makeInputClient<Type>(this, alive, universe, +callback,
                                                    {Type::kNotificationVibration, Type::kNotificationTouch});
                   });
    // Sets the starting value directly; later changes arrive through onBasaltNotification, which
    // asks the managed configuration again.
    setHealthDataSubmissionAllowed(PVManagedConfiguration::isHealthDataSubmissionAllowed());
    addInputClient(QJMotionStateMediator_Type::kServiceName,
                   [this, alive](const std::shared_ptr<QJIntersiloUniverse>& universe) {
                       using Type = QJMotionStateMediator_Type;
                       auto callback = [](int, const Type::Notification& n, const Type::NotificationData& d,
                                          void* context) {
                           auto* hub = hubOf(context);
                           if (hub && n == Type::kNotificationWorkoutEvent)
                               hub->onMediatorWorkoutEvent(d.workoutEvent);
                       };
                       return makeInputClient<Type>(this, alive, universe, +callback,
                                                    {Type::kNotificationWorkoutEvent});
                   });
}

void QJMotionCoprocessor::registerGyroCalibrationDatabase() {
    if (!hasService(QJGyroCalibrationDatabase_Type::kServiceName)) {
        PVLOG_ERROR(hubLog(), "QJGyroCalibrationDatabase is not available.");
        return;
    }
    std::weak_ptr<int> alive = fLifetime;
    addInputClient(QJGyroCalibrationDatabase_Type::kServiceName,
                   [this, alive](const std::shared_ptr<QJIntersiloUniverse>& universe) {
                       using Type = QJGyroCalibrationDatabase_Type;
                       auto callback = [](int, const Type::Notification& n, const Type::NotificationData& d,
                                          void* context) {
                           auto* hub = hubOf(context);
                           if (hub && n == Type::kNotificationBiasFit)
                               hub->onGyroCalibrationDatabase(d);
                       };
                       return makeInputClient<Type>(this, alive, universe, +callback,
                                                    {Type::kNotificationBiasFit});
                   });
}

// finishConfiguration calls this each time, so the flag makes sure that the client is added once.
// A second client would deliver each connection twice and send the vehicle command twice.
void QJMotionCoprocessor::registerVehicleConnection() {
    if (std::exchange(fVehicleConnectionRegistered, true))
        return;
    std::weak_ptr<int> alive = fLifetime;
    addInputClient(QJVehicleConnectionNotifier_Type::kServiceName,
                   [this, alive](const std::shared_ptr<QJIntersiloUniverse>& universe) {
                       using Type = QJVehicleConnectionNotifier_Type;
                       auto callback = [](int, const Type::Notification& n, const Type::NotificationData& d,
                                          void* context) {
                           auto* hub = hubOf(context);
                           if (hub && n == Type::kNotificationVehicleConnection)
                               hub->onVehicleConnection(d.startTime, d.endTime);
                       };
                       return makeInputClient<Type>(this, alive, universe, +callback,
                                                    {Type::kNotificationVehicleConnection});
                   });
}

// Opens the calibration inputs for the features that are on, so fFeatures has to be set before the
// call. The gyro database is registered separately, because it also depends on whether the fit is
// used at all.
void QJMotionCoprocessor::registerCalibrationInputs() {
    std::weak_ptr<int> alive = fLifetime;
    if (hasFeature(Features::kPressureBias))
        addInputClient(QJPressureBias_Type::kServiceName,
                       [this, alive](const std::shared_ptr<QJIntersiloUniverse>& universe) {
                           using Type = QJPressureBias_Type;
                           auto callback = [](int, const Type::Notification& n,
                                              const Type::NotificationData& d, void* context) {
                               if (auto* hub = hubOf(context))
                                   hub->onPressureBias(int(n), reinterpret_cast<const uint8_t*>(&d),
                                                       sizeof d);
                           };
                           auto made = makeInputClient<Type>(this, alive, universe, +callback,
                                                             {Type::Notification(0), Type::Notification(1)});
                           // Assigned on the silo, where resyncInput also reads it, so no lock is
                           // needed between the two. Kind 0 alone is asked for again after a new
                           // configuration.
                           fPressureBiasResync = resyncOf<Type>(made.second, Type::Notification(0));
                           return made;
                       });
    if (hasFeature(Features::kCompass))
        addInputClient(QJGeomagneticModelProvider_Type::kServiceName,
                       [this, alive](const std::shared_ptr<QJIntersiloUniverse>& universe) {
                           using Type = QJGeomagneticModelProvider_Type;
                           auto callback = [](int, const Type::Notification& n,
                                              const Type::NotificationData& d, void* context) {
                               auto* hub = hubOf(context);
                               if (!hub || n != Type::kNotificationModel)
                                   return;
                               // The provider invalidates its field with a record of no field (timestamp
                               // -1, every value 0): the coprocessor keeps the field it has.
                               if (d.timestamp < 0)
                                   PVLOG_DEFAULT(hubLog(), "Warning: No gmm data available");
                               else
                                   hub->sendGmmData(d.magnitude, float(d.declination));
                           };
                           return makeInputClient<Type>(this, alive, universe, +callback,
                                                        {Type::kNotificationModel});
                       });
}

// Keeps the hub's flag, which visitStepCountUpdate checks before it feeds the temperature
// statistics, and passes it on to the elevation aggregator if there is one.
void QJMotionCoprocessor::setHealthDataSubmissionAllowed(bool allowed) {
    MutexLock lock(fMutex);
    fHealthDataSubmissionAllowed = allowed;
    if (auto* aggregator = elevationAggregator())
        aggregator->setHealthDataSubmissionAllowed(allowed);
}

void QJMotionCoprocessor::onBasaltNotification(int notification) {
    if (notification == QJBasaltNotifier_Type::kSignificantTimeChange) {
        onSignificantTimeChange();
    } else if (notification == QJBasaltNotifier_Type::kEffectiveSettingsChanged) {
        setHealthDataSubmissionAllowed(PVManagedConfiguration::isHealthDataSubmissionAllowed());
    } else {
        PVLOG_DEFAULT(hubLog(), "#Warning Unhandled notification %d.", notification);
    }
}

void QJMotionCoprocessor::onExternalPower(bool connected) {
    MutexLock lock(fMutex);
    send({0x04, uint8_t(connected ? 1 : 0)});
}

// While tracking is off, numberOfSpectatorsChanged holds back the stored user info from new
// spectators. Switching it on therefore publishes the record, provided one has been reported and
// somebody listens. Buffers are not cleared here when tracking goes off: the next delivery does
// that.
void QJMotionCoprocessor::setFitnessTrackingEnabled(bool enabled) {
    MutexLock lock(fMutex);
    if (enabled && fHasStoredUserInfo && numberOfSpectators(kStoredUserInfo) > 0)
        publish(kStoredUserInfo, &fStoredUserInfo, sizeof fStoredUserInfo);
    fFitnessTrackingEnabled = enabled;
}

void QJMotionCoprocessor::setAlwaysOnMotionSensorLogging(bool on) {
    MutexLock lock(fMutex);
    fAlwaysOnLogging = on;
}

// Keeps the two states separately and sends one combined byte. Vibration and touch together still
// give 1, not 2, and the byte goes to 0 only when both have ended: if touch ends while the
// vibration lasts, 1 is sent again. An unknown notification returns before the command is sent.
void QJMotionCoprocessor::onInducedMotion(int notification, bool value) {
    MutexLock lock(fMutex);
    if (notification == 5) {
        fVibration = value;
    } else if (notification == 6) {
        fTouch = value;
    } else {
        PVLOG_ERROR(hubLog(), "Unhandled notification from QJMotionState in QJMotionCoprocessor.");
        return;
    }
    const int induced = fVibration ? 1 : int(fTouch);
    PVLOG_DEFAULT(hubLog(), "Sending induced motion: touch, %d, vibe, %d, sum, %d", int(fTouch),
                  int(fVibration), induced);
    send({0x19, uint8_t(induced)});
}

// Event types 1 and 6 reset the detector with a one-byte command, and the others are ignored. The
// lock is taken again when the call comes from onMediatorWorkoutEvent.
void QJMotionCoprocessor::onWorkoutEvent(uint32_t eventType) {
    MutexLock lock(fMutex);
    if (eventType == 1 || eventType == 6) {
        PVLOG_DEFAULT(hubLog(), "Sending command to reset workout detector.");
        send({0x21});
    }
}

void QJMotionCoprocessor::onMediatorWorkoutEvent(const QJMotionStateMediator_Type::WorkoutEvent& event) {
    MutexLock lock(fMutex);
    onWorkoutEvent(uint32_t(event.eventType));
    if (auto* aggregator = elevationAggregator())
        aggregator->updateSessionStatus(event);
}

void QJMotionCoprocessor::onVehicleConnection(double startTime, double endTime) {
    MutexLock lock(fMutex);
    PVLOG_DEFAULT(hubLog(), "Received VehicleConnection notification,%d,startTime, %f,endTime,%f",
                  int(QJVehicleConnectionNotifier_Type::kNotificationVehicleConnection), startTime, endTime);
    // A connection counts as present when it has a start and no end yet, an end below 0 standing
    // for none. A start of 700000000 with an end of -1 is connected; the same start with an end of
    // 700000600 is not, and neither is a start of 0.
    const bool connected = startTime > 0 && endTime < 0;
    if (fLogMotionStateReplay)
        QJMotionCoprocessorLogging::writeVehicleConnection(startTime, endTime, connected);
    setIsVehicleConnected(connected);
}

// Picks one speed per location: source 1 takes the location's own speed, source 2 the derived one,
// each with its own time and accuracy so that the three values belong together. Other sources are
// dropped. The course comes from the location in both cases.
void QJMotionCoprocessor::onLocation(int notification,
                                     const QJLocationProvider_Type::NotificationData& data) {
    if (notification != QJLocationProvider_Type::kNotificationLocationLeech)
        return;
    const QJDaemonLocation location = data.location;
    const auto derived = data.davezadaZerivedSpeed;
    SpeedInput input;
    input.source = QJMotionStateUtils::speedSourceOf(location, derived.speed);
    if (input.source == 1) {
        input.timestamp = location.timestamp;
        input.speed = location.speed;
        input.accuracy = location.speedAccuracy;
    } else if (input.source == 2) {
        input.timestamp = derived.timestamp;
        input.speed = derived.speed;
        input.accuracy = derived.uncertainty;
    } else {
        return;
    }
    input.course = location.rawCourse;
    input.courseAccuracy = location.courseAccuracy;
    onSpeed(input);
}

// Marks the offset as outdated and leaves the work to the next report or conversion, where
// refreshStaleOffset recomputes it.
void QJMotionCoprocessor::onSignificantTimeChange() {
    MutexLock lock(fMutex);
    fOffsetStale = true;
}

// Signed fixed point with 24 fractional bits: 1.5 becomes 1.5 * 16777216 = 25165824. The range is
// limited to 128 either way before scaling. 128 itself would be 2147483648, one more than an
// int32_t holds, so it becomes INT32_MAX, while -128 fits exactly. NaN is sent as 0, since
// converting it to an integer is undefined.
int32_t QJMotionCoprocessor::speedFixedPoint(double metresPerSecond) {
    double v = std::isnan(metresPerSecond) ? 0 : std::fmax(-128.0, std::fmin(128.0, metresPerSecond));
    v *= 16777216.0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return int32_t(v);
}

// Smooths the speed in two stages, a median over three fixes and then a mean over ten medians.
// Both use speed minus uncertainty, so the result leans to the low side. The first median comes
// with the third accepted fix and the tenth with the twelfth, so there is no result before that,
// nor when fewer than ten medians are left from the last 30 seconds. A rejected fix adds nothing,
// but a result may still come from the medians at hand.
std::optional<float> QJMotionCoprocessor::filterGpsSpeed(double time, float speed, float uncertainty,
                                                         double now) {
    MutexLock lock(fMutex);
    if (uncertainty < 4.0f && speed >= 0) {
        fRawSpeeds.push_back({1, time, speed, uncertainty});
        if (fRawSpeeds.size() > 3)
            fRawSpeeds.erase(fRawSpeeds.begin(), fRawSpeeds.end() - 3);
        if (fRawSpeeds.size() == 3) {
            // A copy is sorted, because fRawSpeeds must stay in order of arrival for the oldest to
            // be dropped from its front. With lower bounds of 4.0, 9.0 and 4.5 the middle entry is
            // the one with 4.5, so the single outlier at 9.0 does not reach the mean.
            auto sorted = fRawSpeeds;
            std::sort(sorted.begin(), sorted.end(), [](const SpeedEntry& a, const SpeedEntry& b) {
                return a.speed - a.uncertainty < b.speed - b.uncertainty;
            });
            fFilteredSpeeds.push_back(sorted[1]);
        }
    }
    // Old medians are removed before the count is checked. After a pause of more than 30 seconds
    // the mean has to build up again and does not mix speeds from before and after it.
    fFilteredSpeeds.erase(std::remove_if(fFilteredSpeeds.begin(), fFilteredSpeeds.end(),
                                         [now](const SpeedEntry& e) { return e.time < now - 30.0; }),
                          fFilteredSpeeds.end());
    if (fFilteredSpeeds.size() < 10)
        return std::nullopt;
    fFilteredSpeeds.erase(fFilteredSpeeds.begin(), fFilteredSpeeds.end() - 10);
    float sum = 0;
    for (const auto& e : fFilteredSpeeds)
        sum += e.speed - e.uncertainty;
    return sum / 10.0f;
}

// Sends the speed to the coprocessor and, for source 1, a second command with the smoothed speed
// once there is one. Both go out under one lock, so no other locked command comes between them.
void QJMotionCoprocessor::onSpeed(const SpeedInput& input) {
    MutexLock lock(fMutex);
    if (input.source != 1 && input.source != 2)
        return;
    const double now = PVAbsoluteTimeGetCurrent();
    // Taken in double before it narrows: a wall time as a 32-bit float is up to 32 s off.
    const float age = float(std::fabs(now - input.timestamp));
    // A missing accuracy, reported as 0 or less, counts as 1.5. NaN fails the comparison and is
    // treated the same way.
    const double u = input.accuracy > 0 ? input.accuracy : 1.5;
    PVLOG_DEFAULT(hubLog(),
                  "%s accepted, timestamp, %f, speed, %f, speedUnc, %f, speedSource, %d, ageOfEstimation, %f",
                  input.source == 1 ? "GPS speed" : "Location derived speed", input.timestamp, input.speed, u,
                  int(input.source), double(age));
    // A negative course stands for no course and is passed on unchanged; correcting it could turn
    // it into a valid-looking angle. Otherwise the declination from sendGmmData is taken off: a
    // course of 90 with a declination of 10 is combined with -10.
    const double course =
        input.course >= 0 ? QJCommonAddDegrees(input.course, -double(fDeclination)) : input.course;
    // Layout: source in byte 1, speed and its uncertainty in fixed point from bytes 4 and 8, then
    // course, course accuracy and age as floats from 12, 16 and 20.
    std::vector<uint8_t> command(24, 0);
    command[0] = 0x05;
    command[1] = uint8_t(input.source);
    putLE(command, 4, uint32_t(speedFixedPoint(input.speed)), 4);
    putLE(command, 8, uint32_t(speedFixedPoint(u)), 4);
    putFloat(command, 12, float(course));
    putFloat(command, 16, float(input.courseAccuracy));
    putFloat(command, 20, age);
    send(command);
    if (input.source != 1)
        return;
    if (auto filtered = filterGpsSpeed(input.timestamp, float(input.speed), float(u), now)) {
        // The same buffer is used again with source 4 and the smoothed speed. Uncertainty, course
        // and age stay those of the latest fix, so a field added to the command must make sense
        // for both.
        command[1] = 4;
        putLE(command, 4, uint32_t(speedFixedPoint(*filtered)), 4);
        send(command);
    }
}

// ---- report entry, time, delivery ----

void QJMotionCoprocessor::onMotionCoprocessor(const uint8_t* bytes, size_t length, double arrivalTime) {
    // Held over the visit and the delivery, so the visitors can change the buffers and
    // fArrivalTime without locking, and handlers called from them run with the lock held. A
    // handler must not wait for another thread that needs the hub.
    MutexLock lock(fMutex);
    const int type = (bytes && length > 0) ? bytes[0] : 0;
    PVLOG_DEBUG(hubLog(), "type,%d,length,%lu", type, static_cast<unsigned long>(length));
    // Set before the visit, because the visitors stamp their entries with this time and not with a
    // time of their own.
    fArrivalTime = arrivalTime;
    // visit picks the visitor method by the report's type. A failed report is logged as a fault,
    // but the entries already buffered are still delivered below.
    if (!JXMotionCoprocessorReply::visit(*this, bytes, length))
        QJ_COMMON_LOG(hubLog(), kPVLogTypeFault, 0, "JXMotionCoprocessorReply::visit() type %d failed.", type);
    if (!fHistoricalPackets)
        notifyClientsWithBufferedData();
}

// Historical mode collects the entries of many reports and delivers them in one go when it ends.
// The order matters both ways: on entry the offset is refreshed before the flag is set, since
// refreshStaleOffset does nothing while it is set; on exit the flag is cleared and the buffers are
// delivered before the transaction that covers the work is released.
void QJMotionCoprocessor::setHistoricalPacketsMode(bool on) {
    MutexLock lock(fMutex);
    if (on) {
        updateMachToWallOffset();
        fHistoricalPackets = true;
        fHistoricalTransaction =
            std::make_unique<PVTransaction>("QJMotionCoprocessor.fHistoricalPacketsTransaction");
    } else {
        fHistoricalPackets = false;
        notifyClientsWithBufferedData();
        fHistoricalTransaction.reset();
    }
}

void QJMotionCoprocessor::updateMachToWallOffset() {
    PVClockSnapshot snapshot;
    if (!PVClockSnapshotRead(snapshot)) {
        PVLOG_ERROR(hubLog(), "Unable to update fMachToWallOffset! %d", -1);
        return;
    }
    // The offset is wall time minus monotonic time, both in seconds. With a monotonic clock at
    // 5000 and a wall time of 700000000 it is 699995000, and a report that arrives at 5010 is
    // placed at 700000010. If the snapshot cannot be read, the previous offset stays.
    const double mach = double(snapshot.machAbsolute) / 1e9;
    fMachToWallOffset = snapshot.absoluteTime - mach;
    PVLOG_DEFAULT(hubLog(), "Updating fMachToWallOffset %f, mach time %f, wall time %f, iohidtime %f",
                  fMachToWallOffset, mach, snapshot.absoluteTime, fArrivalTime);
}

// Recomputes the offset only outside historical mode, so that the entries of one historical batch
// are all converted with the same offset. The stale mark stays set meanwhile and takes effect with
// the first conversion after the batch.
void QJMotionCoprocessor::refreshStaleOffset() {
    if (fOffsetStale && !fHistoricalPackets) {
        updateMachToWallOffset();
        fOffsetStale = false;
    }
}

double QJMotionCoprocessor::toWallTime(double monotonicTime) {
    MutexLock lock(fMutex);
    refreshStaleOffset();
    return monotonicTime + fMachToWallOffset;
}

// Hands over what the visitors have collected, in a fixed order: step counts, elevations, coarse
// elevations, motion states. With fitness tracking off, nothing is handed over; the reset handler
// is called and the step counts, elevations and states are dropped.
void QJMotionCoprocessor::notifyClientsWithBufferedData() {
    MutexLock lock(fMutex);
    if (!fFitnessTrackingEnabled) {
        if (fStepCountResetHandler)
            fStepCountResetHandler();
        fStepCounts.clear();
        fElevations.clear();
        fMotionStates.clear();
        fRecentStates.clear();
        return;
    }
    // Made with the number of step-count entries it delivers (a burst of them pauses the calorimetry);
    // ends with the delivery, after the handlers have queued their work, on every path.
    const std::shared_ptr<void> scope = makeBufferedDeliveryScope(fStepCounts.size());
    // Entries that start in the 600 seconds after a vehicle disconnect are logged in addition.
    // With a disconnect at 1000, an entry at 1300 is logged and one at 1600 is not, as both ends
    // are excluded.
    const double windowStart = fVehicleDisconnectTime;
    const auto inWindow = [windowStart](double t) { return t > windowStart && t < windowStart + 600.0; };
    if (!fStepCounts.empty()) {
        for (const auto& entry : fStepCounts)
            if (inWindow(entry.startTime))
                PVLOG_DEFAULT(
                    hubLog(),
                    "#fmc After vehicle disconnect, startTime, %{public}f, stepCount, %d, currentPace, %f",
                    entry.startTime, int(entry.count), entry.pace);
        // The entries move into a shared batch, so a handler can pass it to another queue without
        // copying. The clear afterwards is needed because a vector that has been moved from is
        // valid but its content is unspecified.
        auto batch = std::make_shared<std::vector<StepCountEntry>>(std::move(fStepCounts));
        fStepCounts.clear();
        if (fStepCountHandler)
            fStepCountHandler(batch);
    }
    if (!fElevations.empty()) {
        // On a watch the entries are also published one by one as notifications, before the move
        // below empties the buffer. The handler gets the same entries as a batch.
        if (QJPlatformInfo::isWatch())
            for (const auto& entry : fElevations)
                publish(kElevationChange, &entry, sizeof entry);
        auto batch = std::make_shared<std::vector<ElevationChangeEntry>>(std::move(fElevations));
        fElevations.clear();
        if (fElevationHandler)
            fElevationHandler(batch);
    }
    if (!fCoarseElevations.empty()) {
        auto batch = std::make_shared<std::vector<CoarseElevationChangeEntry>>(std::move(fCoarseElevations));
        fCoarseElevations.clear();
        if (fCoarseElevationHandler)
            fCoarseElevationHandler(batch);
    }
    // Taken out of the member first, because publish may call clients at once on the motion
    // thread, and the loop must not run over a buffer that changes meanwhile.
    auto states = std::move(fMotionStates);
    fMotionStates.clear();
    for (size_t i = 0; i < states.size(); ++i) {
        const auto& state = states[i];
        // The newest state alone goes out as kMotionState. Of three buffered states the first two
        // are kOldMotionState, so a client interested in the present does not react to states that
        // are already past.
        publish(i + 1 == states.size() ? kMotionState : kOldMotionState, &state, sizeof state);
        if (inWindow(state.startTime))
            PVLOG_DEFAULT(
                hubLog(),
                "#fmc After vehicle disconnect, startTime, %{public}f, motionType, %{public}d, confidence, "
                "%{public}d, mounted, %{public}d",
                state.startTime, int(state.motionType), int(state.confidence), int(state.mounted));
    }
}

// Gives a new spectator the last known value without waiting for the next report. Motion state and
// user info are held back while fitness tracking is off, the on-body status is not. For
// kActivePedState the count itself has an effect on the coprocessor: with spectators session 17 is
// sent, without them 0, unless an observer has set its own override.
void QJMotionCoprocessor::numberOfSpectatorsChanged(int notification, size_t count) {
    MutexLock lock(fMutex);
    switch (notification) {
    case kMotionState:
        if (count > 0 && fFitnessTrackingEnabled)
            publish(kMotionState, &fLastMotionState, sizeof fLastMotionState);
        break;
    case kOnBodyStatus:
        if (count > 0)
            publish(kOnBodyStatus, &fLastOnBody, sizeof fLastOnBody);
        break;
    case kStoredUserInfo:
        if (count > 0 && fHasStoredUserInfo && fFitnessTrackingEnabled)
            publish(kStoredUserInfo, &fStoredUserInfo, sizeof fStoredUserInfo);
        break;
    case kActivePedState:
        if (!fObserverOverride)
            setActivityOverrideUL(count > 0 ? 17 : 0);
        break;
    default:
        break;
    }
}

// Publishes a state with default values at once, past the buffer. It becomes fLastMotionState, so
// spectators that come later get it instead of an outdated one. The caller holds fMutex.
void QJMotionCoprocessor::issueUnknownMotionState() {
    PV_ASSERT((fMutex).__assertOwned());
    if (!fFitnessTrackingEnabled)
        return;
    MotionState state;
    state.timestamp = fArrivalTime;
    state.startTime = PVAbsoluteTimeGetCurrent();
    state.startTimeMicroseconds = state.startTime > 0 ? uint64_t(state.startTime) : 0;
    publish(kMotionState, &state, sizeof state);
    fLastMotionState = state;
}

// ---- motion states ----

double QJMotionCoprocessor::workoutDetectionTimeFor(double startTime, uint64_t reportStart,
                                                    uint64_t reportWorkout) {
    // No detection in the report, so no wall time either. Without this check the difference would
    // be the coprocessor's whole running time.
    if (reportWorkout == 0)
        return 0;
    // Whole seconds of a signed difference: a detection after the state's start gives a negative offset
    // instead of an unsigned wrap to some 1.8e13 seconds.
    const int64_t difference = int64_t(reportStart - reportWorkout);
    // Integer division drops the fraction, towards zero. A state start of 50000000 and a detection
    // at 47500000 differ by 2500000 microseconds, which is 2 seconds, so a start time of 1000.0
    // gives 998.0. With the two swapped the offset is -2 and the result 1002.0.
    return startTime - double(difference / 1000000);
}

// Converts the report into a MotionState and buffers it; clients see it when
// notifyClientsWithBufferedData runs. The offsets below are those of the report's wire format and
// are not in the order of the struct's fields.
void QJMotionCoprocessor::visitMotionStateUpdate(const JXMotionCoprocessorReply::MotionStateUpdate* r) {
    const JXByteReader in = r->reader();
    refreshStaleOffset();
    MotionState s;
    s.timestamp = fArrivalTime;
    s.startTime = fArrivalTime + fMachToWallOffset;
    const uint64_t workout = in.u64(80);
    // The same detection comes again in later reports. Its wall time is taken over from the
    // previous state, because a new calculation would start from this report's arrival time and
    // shift the detection a little with each report. fLastMotionState must therefore still hold
    // the previous state here; it is replaced further down.
    if (workout == fLastMotionState.workoutDetectionTimeMicroseconds && workout != 0)
        s.workoutDetectionTime = fLastMotionState.workoutDetectionTime;
    else
        s.workoutDetectionTime = workoutDetectionTimeFor(s.startTime, in.u64(24), workout);
    s.confidence = in.u8(1);
    s.mounted = in.u8(2);
    s.mountedConfidence = in.u8(3);
    s.motionType = in.u32(4);
    s.turn = in.u8(8);
    s.isVehicular = in.u8(9) != 0;
    s.isMoving = in.u8(10) != 0;
    s.exitState = in.u8(11);
    s.startTimeMicroseconds = in.u64(24);
    s.rawMotionType = in.u32(32);
    s.rawConfidence = in.u8(36);
    s.vehicularFlags = in.u8(37);
    s.calibrationType = in.u8(38);
    s.standing = in.u8(39) != 0;
    s.meanAngleX = in.f32(40);
    s.vectorMagnitude = in.f32(44);
    s.pushVectorMagnitude = in.f32(48);
    s.machineFrequency = in.f32(52);
    s.strokeFrequency = in.f32(56);
    s.strokeAmplitude = in.f32(60);
    s.strokePower = in.f32(64);
    s.drivingStowedLikelihoodSum = in.f32(68);
    s.drivingArmLikelihoodSum = in.f32(72);
    s.ssLikelihoodSum = in.f32(76);
    s.workoutDetectionTimeMicroseconds = workout;
    s.workoutDetectionType = in.u32(88);
    s.vehicularConfidence = in.u8(92);
    PVLOG_INFO(
        hubLog(),
        "Type,%s,motionStateUpdate:Motion,%{public}d,conf,%{public}d,mounted,%{public}d,mountedConf,%{public}"
        "d,"
        "turn,%{public}d,isVehicular,%{public}d,isMoving,%{public}d,exitState,%{public}d,sequence,%{public}u,"
        "startTime,%{public}f,rawMotionType,%{public}d,rawConfidence,%{public}d,vehicularFlags,%{public}d,"
        "vehicularConfidence,%{public}d,workoutDetectionType,%{public}d,workoutDetectionTime,%{public}f,"
        "motionTypeName,%{public}s,rawMotionTypeName,%{public}s,timestamp,%{public}f,nowUL,%{public}llu,"
        "startTimeUL,%{public}llu,workoutDetectionTimeUL,%{public}llu,calibrationType,%{public}d,standing,"
        "%{public}d,meanAngleX,%{public}f,vectorMagnitude,%{public}f,pushVectorMagnitude,%{public}f,"
        "machineFrequency,%{public}f,strokeFrequency,%{public}f,strokeAmplitude,%{public}f,strokePower,"
        "%{public}f,drivingStowedLikelihoodSum,%{public}f,drivingArmLikelihoodSum,%{public}f,ssLikelihoodSum,"
        "%{public}f",
        "MotionCoprocessor", int(s.motionType), int(s.confidence), int(s.mounted), int(s.mountedConfidence),
        int(s.turn), int(s.isVehicular), int(s.isMoving), int(s.exitState), in.u32(12), s.startTime,
        int(s.rawMotionType), int(s.rawConfidence), int(s.vehicularFlags), int(s.vehicularConfidence),
        int(s.workoutDetectionType), s.workoutDetectionTime, motionTypeToString(s.motionType).c_str(),
        motionTypeToString(s.rawMotionType).c_str(), s.timestamp, (unsigned long long)in.u64(16),
        (unsigned long long)s.startTimeMicroseconds, (unsigned long long)s.workoutDetectionTimeMicroseconds,
        int(s.calibrationType), int(s.standing), double(s.meanAngleX), double(s.vectorMagnitude),
        double(s.pushVectorMagnitude), double(s.machineFrequency), double(s.strokeFrequency),
        double(s.strokeAmplitude), double(s.strokePower), double(s.drivingStowedLikelihoodSum),
        double(s.drivingArmLikelihoodSum), double(s.ssLikelihoodSum));
    if (fLogMotionStateReplay)
        QJMotionCoprocessorLogging::writeMotionState(s, r->bytes, r->kLength);
    // The state is kept in three places for three purposes: as the last value for new spectators
    // and the next report, in the buffer for delivery, and in a history of at most 100 states for
    // the log below.
    fLastMotionState = s;
    fMotionStates.push_back(s);
    if (fRecentStates.size() >= 100)
        fRecentStates.pop_front();
    fRecentStates.push_back(s);
    // The mask covers bits 8, 9, 12, 13 and 14 of the motion type, and any one of them counts as
    // in a vehicle. A change in either direction writes the recent history to the log, this state
    // included, to show what led up to it; while the value stays the same nothing is logged.
    const bool inVehicle = (s.motionType & 0x7300) != 0;
    if (inVehicle != fInVehicle) {
        fInVehicle = inVehicle;
        for (const auto& old : fRecentStates)
            PVLOG_DEFAULT(
                hubLog(),
                "After vehicular transition, startTime, %{public}f, rawMotionType, %{public}d, "
                "rawConfidence, "
                "%{public}d, mounted, %{public}d, mountedConfidence, %{public}d, drivingStowedLikelihoodSum, "
                "%{public}f, drivingArmLikelihoodSum, %{public}f, ssLikelihoodSum, %{public}f",
                old.startTime, int(old.rawMotionType), int(old.rawConfidence), int(old.mounted),
                int(old.mountedConfidence), double(old.drivingStowedLikelihoodSum),
                double(old.drivingArmLikelihoodSum), double(old.ssLikelihoodSum));
    }
}

// ---- step counts and the other reports ----

void QJMotionCoprocessor::visitStepCountUpdate(const JXMotionCoprocessorReply::StepCountUpdate* r) {
    // Turns one report into a step-count entry and, if there was a change in elevation, an
    // elevation entry as well. It then feeds the temperature statistics, the wetness notice, the
    // elevation aggregator and the false-step notice.
    const JXByteReader in = r->reader();
    refreshStaleOffset();
    const double wall = fArrivalTime + fMachToWallOffset;
    StepCountEntry e;
    e.timestamp = fArrivalTime;
    e.startTime = wall;
    const int32_t lastStep = in.s32(44);
    // The report gives the step as microseconds before the arrival. With an arrival at 5000 and a
    // value of 250000 the step was at 4999.75, to which the wall offset is added. A value of 0
    // means that there is no such step, and the time stays 0 instead of becoming the arrival time.
    e.firstStepTime = lastStep == 0 ? 0 : fArrivalTime - double(lastStep) / 1000000.0 + fMachToWallOffset;
    e.count = in.u32(4);
    // The stride comes in hundredths in a single byte: 75 is 0.75, and the largest possible value
    // is 2.55.
    e.stride = double(in.u8(1)) / 100.0;
    // The report has floor fields in any case, but they are taken over only where the platform
    // counts floors. Elsewhere the entry keeps its defaults, although the log line below still
    // shows the raw numbers.
    if (QJPlatformInfo::motionCaps().floorCounting()) {
        e.floorsAscended = in.u32(8);
        e.floorsDescended = in.u32(12);
    }
    e.pace = in.f32(28);
    e.cadence = in.f32(40);
    e.activeTime = in.f32(32);
    e.pedometerArmConstrainedState = in.u8(2);
    e.elevationUp = in.u32(16);
    e.elevationDown = in.u32(20);
    e.falseStepDetectorState = in.u8(37);
    e.falseStepsSuppressed = in.u8(38);
    fStepCounts.push_back(e);
    // An elevation entry is added only when at least one of the two values is not 0, so level
    // walking does not wake the elevation clients.
    if (e.elevationUp != 0 || e.elevationDown != 0) {
        ElevationChangeEntry el;
        el.timestamp = fArrivalTime;
        el.startTime = wall;
        el.elevationUp = e.elevationUp;
        el.elevationDown = e.elevationDown;
        el.deltaSteps = in.u8(36);
        el.pressureAmplitude = in.f32(53);
        el.flightFlags = in.u16(49);
        el.averageFilteredPressure = in.f32(57);
        fElevations.push_back(el);
    }
    PVLOG_INFO(
        hubLog(),
        "Timestamp,%f,StepCount,%d,Stride,%0.2f,ArmConstrainedState,%d,Ascended,%d,Descended,%d,"
        "ElevationUp,%d,ElevationDown,%d,Pace,%f,"
        "ActiveTime,%f,DeltaSteps,%d,FalseStepDetector,%d,FalseStepsSuppressed,%d,Cadence,%f,LastStep,%d,"
        "FlightState,%d,FlightFlags,%d,PressureTemperature,%d,PressureAmplitude,%f,AverageFilteredPressure,%"
        "f,"
        "vantagedGpsTime,%f",
        wall, int(e.count), e.stride, int(e.pedometerArmConstrainedState), int(in.u32(8)), int(in.u32(12)),
        int(e.elevationUp), int(e.elevationDown), e.pace, e.activeTime, int(in.u8(36)), int(in.u8(37)),
        int(in.u8(38)), e.cadence, int(lastStep), int(in.u8(48)), int(in.u16(49)), int(in.s16(51)),
        double(in.f32(53)), double(in.f32(57)), PVAbsoluteTimeGetCurrent());
    const auto hardware = QJPlatformInfo::getHardware();
    // The conditions come before feed in the expression, so other hardware and devices without
    // permission do not even collect values. feed returns a metric only when one is ready;
    // otherwise the report just adds to it.
    if (fHealthDataSubmissionAllowed &&
        (hardware == 96 || hardware == 97 || hardware == 104 || hardware == 105))
        if (auto metric = fPressureTemperature.feed(in.s16(51), e.count, wall)) {
            ++fSubmittedTemperatureMetrics;
            PVLOG_DEFAULT(hubLog(), "Submitting pressure temperature statistics,max,%d,min,%d,time,%f",
                          int(metric->maximumTenths), int(metric->minimumTenths), metric->wallTime);
            QJDaemonStats_Type::MotionPressureTemperatureAllDay record;
            record.valid = true;
            record.timestamp = metric->wallTime;
            for (size_t i = 0; i < metric->histograms.size(); ++i)
                record.histograms[i].assign(metric->histograms[i].begin(), metric->histograms[i].end());
            record.maximumTemperature = metric->maximumTenths;
            record.minimumTemperature = metric->minimumTenths;
            QJDaemonStats::instance().submitMetric(record);
        }
    // Bit 0x1000 of the flight flags says that the barometer is wet: 0x1004 is wet, 0x0004 is not.
    // The notice follows changes of the bit, so a long run of wet reports shows one overlay and
    // not one per report.
    const uint16_t flightFlags = in.u16(49);
    const bool wet = (flightFlags & 0x1000) != 0;
    if (fWaterDetectionAlert && wet != fBarometerWet) {
        fBarometerWet = wet;
        showBarometerWet(wet);
    }
    if (auto* aggregator = elevationAggregator())
        aggregator->feedElevationUpdate(flightFlags, int8_t(in.u8(48)), fActivitySessionSent, in.f32(53),
                                        wall);
    // Bit 0x08 belongs to the wrist-rotation alert and the bits in 0x60 to the vehicle alert, and
    // the matching setting must be above 0. A detector of 0x20 with the vehicle alert at 1 raises
    // the notice; the same detector with only the wrist alert on does not. Steps must also really
    // have been suppressed.
    const uint8_t detector = e.falseStepDetectorState;
    if (e.falseStepsSuppressed != 0 &&
        (((detector & 0x08) && fHighWristRotationAlert > 0) || ((detector & 0x60) && fVehicleAlert > 0)))
        noticeFalseSteps();
}

// The overlay is created and removed on the silo, so fWetOverlay is used there without fMutex. The
// silo takes the blocks in the order they were queued, so a wet and dry pair in quick succession
// ends with no overlay.
void QJMotionCoprocessor::showBarometerWet(bool wet) {
    auto universe = QJMotionCore::sharedUniverse();
    if (!universe)
        return;
    std::weak_ptr<int> alive = fLifetime;
    universe->silo()->async([this, alive, wet] {
        if (!alive.lock())
            return;
        if (wet) {
            fWetOverlay = std::make_shared<PVStatusBarOverlayAssertion>("💧Barometer Wet💧");
            fWetOverlay->acquire();
        } else if (fWetOverlay) {
            fWetOverlay->invalidate();
            fWetOverlay.reset();
        } else {
            PVLOG_ERROR(hubLog(), "No status bar overlay assertion to invalidate");
        }
    });
}

// Called from a visitor with fMutex held, so the alert is moved to the silo and the report path
// does not wait for it.
void QJMotionCoprocessor::noticeFalseSteps() {
    auto universe = QJMotionCore::sharedUniverse();
    if (!universe)
        return;
    std::weak_ptr<int> alive = fLifetime;
    universe->silo()->async([this, alive] {
        if (!alive.lock())
            return;
        // The time shown is the wall time of the most recent report when the notice comes up.
        double wallTime;
        {
            // The lock covers the reading of fArrivalTime and its conversion, and ends before the
            // alert is posted. toWallTime takes the same lock once more.
            MutexLock lock(fMutex);
            wallTime = toWallTime(fArrivalTime);
        }
        char message[128];
        std::snprintf(message, sizeof message, "Time: %0.3f\nIf unexpected...\nscreen capture +\ndiagsnap",
                      wallTime);
        PVAlerts::Alert alert;
        alert.header = "False Steps\nSuppressed";
        alert.message = message;
        // A notice: one button that only dismisses it.
        alert.buttons[0] = "Dismiss";
        PVAlerts::post(std::move(alert), [](uint64_t, uint32_t) {});
    });
}

void QJMotionCoprocessor::visitPong(const JXMotionCoprocessorReply::Pong* r) {
    PVLOG_DEFAULT(hubLog(), "reply,%d", int(r->reader().u32(1)));
}

// A value above 16 in bytes 2 and 3 marks a damaged record, which is dropped before its bytes
// reach the log's decoder.
void QJMotionCoprocessor::visitLog(const JXMotionCoprocessorReply::Log* r) {
    if (r->reader().u16(2) > 16) {
        PVLOG_DEFAULT(hubLog(), "Invalid JXMotionCoprocessorReply::Log structure.");
        return;
    }
    // The whole report is the coprocessor's log record, carried as its bytes.
    std::array<uint8_t, 72> record{};
    r->reader().copy(0, record.data(), record.size());
    PVLOG_DEFAULT(hubLog(),
                  "{\"msg%{public}.0s\":\"received AOP log\", "
                  "\"log\":\"%{public, location:JXMotionCoprocessorReply_Log}.*P\"}",
                  "", int(record.size()), record.data());
}

// Published directly and not buffered, so it also goes out during historical mode. Of the two
// notifications, only spectators of kActivePedState make the hub send the activity override; those
// of kActivePedStateAll get the same record without changing what the coprocessor does.
void QJMotionCoprocessor::visitActivePedStateUpdate(const JXMotionCoprocessorReply::ActivePedStateUpdate* r) {
    const JXByteReader in = r->reader();
    ActivePedState s;
    s.timestamp = fArrivalTime;
    refreshStaleOffset();
    s.startTime = fArrivalTime + fMachToWallOffset;
    s.state = in.u8(1);
    s.transition = in.u8(2);
    publish(kActivePedState, &s, sizeof s);
    publish(kActivePedStateAll, &s, sizeof s);
    PVLOG_DEFAULT(hubLog(), "Timestamp,%.3f,StartTime,%.3f,ActivePedState,%u,ActivePedTransition,%u",
                  s.timestamp, s.startTime, unsigned(s.state), unsigned(s.transition));
}

void QJMotionCoprocessor::visitAlarmTrigger(const JXMotionCoprocessorReply::AlarmTrigger* r) {
    const JXByteReader in = r->reader();
    const uint32_t trigger = in.u32(4);
    const bool flag = in.u8(1) != 0;
    const uint64_t duration = in.u64(8);
    PVLOG_DEFAULT(hubLog(), "trigger,%d,duration,%lld", int(trigger), static_cast<long long>(duration));
    if (!fActivityAlarmHandler)
        return;
    // The handler runs on the hub's queue, outside the lock the visitor holds, and is copied so
    // that replacing it meanwhile does not affect this call. It gets the duration in seconds,
    // 4100000 becoming 4.1, and answers with the next duration to arm. A negative answer leaves
    // the alarm unarmed.
    later(0, [this, handler = fActivityAlarmHandler, trigger, flag, duration] {
        const double next = handler(trigger, flag, double(duration) / 1000000.0);
        if (next >= 0)
            setActivityAlarm(trigger, next);
    });
}

// An unknown code still gives a text with its number, so the wake is recorded. Code 3 gets an
// extra note while the always-on logging is active, since that logging can then be part of the
// reason.
std::string QJMotionCoprocessor::wakeReasonText(uint8_t code) const {
    if (auto name = QJMotionCoprocessorTables::wakeReasonName(code))
        return code == 3 && fAlwaysOnLogging ? *name + QJMotionCoprocessorTables::alwaysOnLoggingWakeNote()
                                             : *name;
    PVLOG_ERROR(hubLog(), "Received bad wake reason from motion coprocessor,reason,%d", int(code));
    return "Unkown (" + std::to_string(code) + ")";
}

void QJMotionCoprocessor::visitWakeReason(const JXMotionCoprocessorReply::WakeReason* r) {
    const uint8_t code = r->reader().u8(1);
    PVLOG_DEFAULT(hubLog(), "fReason,%u", unsigned(code));
    fLastWakeReason = wakeReasonText(code);
    if (QJWattlogIsEnabled())
        QJWattlogLogEventDictionary(
            PVDictionary::create({{"JuniperWakeReason", PVString::create(fLastWakeReason)}}),
            "MotionWakeReason");
}

void QJMotionCoprocessor::visitOnBodyStatus(const JXMotionCoprocessorReply::OnBodyStatus* r) {
    const JXByteReader in = r->reader();
    // Kept as the last value, which numberOfSpectatorsChanged hands to a new spectator.
    fLastOnBody = {in.u8(1), in.u8(2), fArrivalTime};
    PVLOG_DEFAULT(hubLog(), "Type,QJJuniper,onBodyStatus,%d,confidence,%d,timestamp,%f",
                  int(fLastOnBody.status), int(fLastOnBody.confidence), fLastOnBody.timestamp);
    publish(kOnBodyStatus, &fLastOnBody, sizeof fLastOnBody);
}

void QJMotionCoprocessor::visitGyroBiasData(const JXMotionCoprocessorReply::GyroBiasData* r) {
    const JXByteReader in = r->reader();
    PVLOG_DEFAULT(
        QJGyroBiasLogHandle(),
        "Enabled,%{public}d,Proactive,%{public}u,EndCondition,%{public}u,SampleInterval,%{public}d,"
        "Temperature,"
        "%{public}f,DynamicBias.x,%{public}.3e,.y,%{public}.3e,.z,%{public}.3e,Covariance.x,%{public}.3e,.y,"
        "%{public}.3e,.z,%{public}.3e",
        int(in.u8(1)), unsigned(in.u8(2)), unsigned(in.u8(3)), int(in.u16(4)), double(in.f32(32)),
        double(in.f32(8)), double(in.f32(12)), double(in.f32(16)), double(in.f32(20)), double(in.f32(24)),
        double(in.f32(28)));
}

// The report is copied into a buffer of fixed size before it is interpreted. A report from which
// no estimate can be made is left out of the statistics.
void QJMotionCoprocessor::visitType18(const JXMotionCoprocessorReply::GyroBiasEstimate* r) {
    std::array<uint8_t, 24> report{};
    r->reader().copy(0, report.data(), report.size());
    if (const auto estimate = QJGyroBiasMTXAggregator::estimateFromReport(report.data(), report.size()))
        fGyroBiasAggregator->addEstimate(*estimate);
}

// Answers false and leaves out untouched without the gyro bias feature, so a caller does not
// submit empty statistics as if they had been measured.
bool QJMotionCoprocessor::copyGyroBiasMetrics(QJDaemonStats_Type::MotionGyroBias& out) {
    MutexLock lock(fMutex);
    if (!hasFeature(Features::kGyroBiasFit))
        return false;
    fGyroBiasAggregator->getStats(out);
    return true;
}

// Stored raw, type byte included, because getJuniperTimeSync recognises by that byte whether a
// report has come. A new report replaces the previous one.
void QJMotionCoprocessor::visitType176(const JXMotionCoprocessorReply::TimeSync* r) {
    r->reader().copy(0, fTimeSync.data(), fTimeSync.size());
}

void QJMotionCoprocessor::visitSedentaryAlarm(const JXMotionCoprocessorReply::SedentaryAlarm* r) {
    const JXByteReader in = r->reader();
    refreshStaleOffset();
    const double fired = fArrivalTime + fMachToWallOffset;
    // The start is given as signed seconds relative to the firing time: -3600 puts it one hour
    // before.
    const double start = fired + double(in.s16(1));
    const uint8_t type = in.u8(3);
    const bool didWake = in.u8(4) != 0;
    PVLOG_DEFAULT(hubLog(), "Type,QJJuniper,SedentaryAlarm:startTime,%f,firedTime,%f,type,%d,didWake,%d",
                  start, fired, int(type), int(didWake));
    // Called directly with the hub's lock held, unlike the activity alarm, whose handler goes
    // through the queue.
    if (fSedentaryAlarmHandler)
        fSedentaryAlarmHandler(type, didWake, start, fired);
}

// The coprocessor's stored metrics become the hub's: fStoredUserInfo for getStoredUserInfo and new
// spectators, fUserInfo for the next command. From here on setUserStrideLengthStepCadencePairWalk
// may send the buffer, because its metrics are no longer the defaults. The stride pair already in
// the buffer is kept.
void QJMotionCoprocessor::visitStoredUserInfo(const JXMotionCoprocessorReply::StoredUserInfo* r) {
    const JXByteReader in = r->reader();
    QJBodyMetrics& m = fStoredUserInfo;
    m.gender = in.u8(1);
    m.condition = in.u8(2);
    m.heightM = in.f32(4);
    m.weightKg = in.f32(8);
    m.vo2max = in.f32(12);
    m.runningVo2max = in.f32(16);
    m.age = in.f32(20);
    m.hrmin = in.f32(24);
    m.hrmax = in.f32(28);
    m.hronset = in.f32(32);
    m.pal = in.f32(36);
    fHasStoredUserInfo = true;
    setUserInfoBuffer(m);
    PVLOG_DEFAULT(
        hubLog(),
        "Received stored user info from SPU, gender, %d, height(m), %f, weight(kg), %f, vo2max, %f, age, %f, "
        "hrmin, %f, hrmax, %f, hronset, %f, pal, %f, condition, %d, runVo2max, %f",
        int(m.gender), double(m.heightM), double(m.weightKg), double(m.vo2max), double(m.age),
        double(m.hrmin), double(m.hrmax), double(m.hronset), double(m.pal), int(m.condition),
        double(m.runningVo2max));
    publish(kStoredUserInfo, &m, sizeof m);
}

void QJMotionCoprocessor::visitUrgentMiniCal(const JXMotionCoprocessorReply::UrgentMiniCal*) {
    PVLOG_DEFAULT(hubLog(), "UrgentMiniCal requested");
    // The notification itself is the message; the single byte is there so that the record is not
    // empty.
    const uint8_t one = 1;
    publish(kUrgentMiniCal, &one, sizeof one);
}

void QJMotionCoprocessor::visitCoarseElevation(const JXMotionCoprocessorReply::CoarseElevation* r) {
    const JXByteReader in = r->reader();
    refreshStaleOffset();
    CoarseElevationChangeEntry e;
    // The difference between the two coprocessor times shifts the arrival time to the start of the
    // change. With 10000000 at byte 1 and 7000000 at byte 9 it is -3 seconds, so the entry starts
    // three seconds before the report arrived.
    e.startTime = fArrivalTime + signedMicroseconds(in.u64(9), in.u64(1)) / 1000000.0 + fMachToWallOffset;
    e.floorsAscended = in.u32(17);
    fCoarseElevations.push_back(e);
    PVLOG_DEFAULT(hubLog(), "Coarse elevation,startTime,%f,ascended,%d", e.startTime, int(e.floorsAscended));
}

void QJMotionCoprocessor::visitFirmwareVersion(const JXMotionCoprocessorReply::FirmwareVersion* r) {
    const JXByteReader in = r->reader();
    std::string name = "<no name>";
    // The name begins at byte 1 and is read as a C string, so it is used only if byte 111, the
    // last of its field, is 0. That bounds the read to the field; without the check a name that
    // fills the field would run on into the UUID. An empty or unterminated name leaves the
    // placeholder.
    if (in.u8(1) != 0 && in.u8(111) == 0)
        name.assign(reinterpret_cast<const char*>(in.data() + 1));
    // 36 characters and the terminating zero: 32 hex digits and 4 hyphens. The UUID's 16 bytes
    // start at byte 112, right after the name.
    char uuid[37];
    const uint8_t* u = in.data() + 112;
    std::snprintf(uuid, sizeof uuid, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                  u[14], u[15]);
    fFirmwareName = name;
    PVLOG_DEFAULT(hubLog(), "uuid,%s,name,%s", uuid, name.c_str());
}

std::string QJMotionCoprocessor::basebandThresholdText(uint8_t value) {
    return QJMotionCoprocessorTables::basebandThresholdText(value);
}

std::string QJMotionCoprocessor::basebandRangeText(uint8_t value) {
    return QJMotionCoprocessorTables::basebandRangeText(value);
}

// Published at once with the raw codes; the texts are made for the log alone.
void QJMotionCoprocessor::visitBasebandSpeed(const JXMotionCoprocessorReply::BasebandSpeed* r) {
    const JXByteReader in = r->reader();
    BasebandSpeed s;
    s.timestamp = fArrivalTime;
    refreshStaleOffset();
    s.startTime = fArrivalTime + fMachToWallOffset;
    s.speedThreshold = in.u8(1);
    s.speedRange = in.u8(2);
    s.scaledValue = in.u8(3);
    s.reserved = in.u8(4);
    PVLOG_DEFAULT(
        hubLog(),
        "Baseband speed,timestamp,%f,startTime,%f,speedThreshold,0x%02hhx,speedRange,0x%02hhx,scaledValue,"
        "0x%02x,reserved,0x%02x,speedThresholdStr,%s,speedRangeStr,%s",
        s.timestamp, s.startTime, s.speedThreshold, s.speedRange, unsigned(s.scaledValue),
        unsigned(s.reserved), basebandThresholdText(s.speedThreshold).c_str(),
        basebandRangeText(s.speedRange).c_str());
    publish(kBasebandSpeed, &s, sizeof s);
}

void QJMotionCoprocessor::visitSkiAlarm(const JXMotionCoprocessorReply::SkiAlarm*) {
    PVLOG_DEFAULT(hubLog(), "received SkiAlarm,timestamp,%f", toWallTime(fArrivalTime));
    if (fSkiAlarmHandler)
        fSkiAlarmHandler();
}

// Each report is published as kFallEventData and, if two flags in it are set, a second time as
// kFallEventDataConfirmed. The payload starts at report byte 1, so payload[13] and payload[15] are
// bytes 14 and 16 of the report. A client of both notifications gets a confirmed event twice.
void QJMotionCoprocessor::visitType32(const JXMotionCoprocessorReply::FallEventData* r) {
    FallEventData d;
    r->reader().copy(1, d.payload, sizeof d.payload);
    d.wallTime = toWallTime(fArrivalTime);
    d.monotonicTime = fArrivalTime;
    publish(kFallEventData, &d, sizeof d);
    if (d.payload[13] && d.payload[15])
        publish(kFallEventDataConfirmed, &d, sizeof d);
}

// Shared by the reports that carry one sample followed by its time. The sample starts at byte 1,
// so timeOffset is sampleWidth + 1: 12 bytes lead to 13, 16 bytes to 17. sampleWidth must not
// exceed the size of d.sample.
void QJMotionCoprocessor::publishImpact(int notification, uint8_t kind, const JXByteReader& in,
                                        size_t sampleWidth, size_t timeOffset) {
    ImpactData d;
    d.wallTime = toWallTime(fArrivalTime);
    d.monotonicTime = fArrivalTime;
    d.kind = kind;
    in.copy(1, d.sample, sampleWidth);
    d.sampleTimeMicroseconds = in.u64(timeOffset);
    publish(notification, &d, sizeof d);
}

void QJMotionCoprocessor::visitType37(const JXMotionCoprocessorReply::ImpactDataGyro200* r) {
    publishImpact(kImpactDataGyro200, 1, r->reader(), 12, 13);
}

void QJMotionCoprocessor::visitType39(const JXMotionCoprocessorReply::ImpactDataAccel800* r) {
    const JXByteReader in = r->reader();
    const double wall = toWallTime(fArrivalTime);
    // The 16 samples of 12 bytes fill bytes 1 to 192, followed by the time of the newest at 193
    // and the sample period at 201. The period is in sixteenths of a microsecond.
    const uint64_t newest = in.u64(193);
    const uint64_t period16 = in.u32(201);
    // Oldest sample first: sample i (0 oldest) lies (15 - i) periods before the newest.
    for (int n = 15; n >= 0; --n) {
        ImpactData d;
        d.wallTime = wall;
        d.monotonicTime = fArrivalTime;
        d.kind = 0;
        in.copy(1 + size_t(15 - n) * 12, d.sample, 12);
        // Multiplied before dividing, so the fraction is not lost once per sample. With a period
        // of 20008 the oldest sample lies 15 * 20008 / 16 = 18757 microseconds back, while
        // dividing first would give 15 * 1250 = 18750. The 64-bit type keeps the product from
        // overflowing.
        d.sampleTimeMicroseconds = newest - (uint64_t(n) * period16) / 16;
        publish(kImpactDataAccel800, &d, sizeof d);
    }
}

void QJMotionCoprocessor::visitType40(const JXMotionCoprocessorReply::ImpactDataQuaternion6* r) {
    publishImpact(kImpactDataQuaternion6, 2, r->reader(), 16, 17);
}

// The payload is passed on as bytes from report byte 1, stamped with the wall time and the
// monotonic arrival time like the fall events.
void QJMotionCoprocessor::visitType41(const JXMotionCoprocessorReply::FalsePositiveSuppressionFeatures* r) {
    FalsePositiveSuppressionFeatures d;
    r->reader().copy(1, d.payload, sizeof d.payload);
    d.wallTime = toWallTime(fArrivalTime);
    d.monotonicTime = fArrivalTime;
    publish(kFalsePositiveSuppressionFeatures, &d, sizeof d);
}
