/*
 * Turns accelerometer and gyro samples into fused device-motion samples without a compass, through
 * three services that differ in filter and power use. Two of them share a base that owns the
 * subscriptions and hands samples to the derived class through its feed methods. The third manages
 * its own subscriptions and drops the gyro in stages while the device rests. In all three a gyro
 * sample steps the filter and is then published, while bias estimates are re-posted with runAsync
 * and pass a weak-pointer check first. A long gyro gap in the background resets the filter of the
 * two services on the shared base.
 */
#include "Shared/Motion/DeviceMotion/QJSensorFusionServiceAP.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Juniper/Math/JXOQuaternion.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/JXMslGyroMagnetometer.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <cmath>

namespace {

PVLogRef apLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "DeviceMotion");
    return log;
}

// Pi / 180. Only the 6-axis service converts with it; the other two hand the gyro rate to their
// filter as delivered.
constexpr float kDegreesToRadians = 0.017453292f;
// The float 0.1 widened to double, in seconds like the sample timestamps.
constexpr double kLargeGap = 0.10000000149011612;

// Normalises in place by way of JXOQuaternion; the reference parameter accepts only an array of
// exactly four floats.
void normalizeQuaternion(float (&q)[4]) {
    JXOQuaternion j;
    j.x = q[0], j.y = q[1], j.z = q[2], j.w = q[3];
    j.normalize();
    q[0] = j.x, q[1] = j.y, q[2] = j.z, q[3] = j.w;
}

// The estimate's debug line and, when logging, its binary-log record and (withMsl) motion-sensor-log item.
void logBiasEstimate(const QJMotionTypeGyroBiasAndVariance& e, bool logFlag, bool withMsl) {
    PVLOG_DEBUG(apLog(),
                "Type,%s,bias.x,%20.20f,bias.y,%20.20f,bias.z,%20.20f,variance.x,%20.20f,variance.y,%20.20f,"
                "variance.z,%20.20f,doingBiasEstimation,%d",
                "GyroBias", e.bias[0], e.bias[1], e.bias[2], e.variance[0], e.variance[1], e.variance[2],
                int(e.doingBiasEstimation));
    // The debug line above is issued whatever the flag; only the two stored logs depend on it.
    if (!logFlag)
        return;
    // Read once, so the binary-log record and the motion-sensor-log item carry the same time.
    const double now = PVAbsoluteTimeGetCurrent();
    QJBinaryLogTypes::GyroBiasAndVariance record;
    record.Time = now;
    record.biasX = e.bias[0], record.biasY = e.bias[1], record.biasZ = e.bias[2];
    record.varianceX = e.variance[0], record.varianceY = e.variance[1], record.varianceZ = e.variance[2];
    record.doingBiasEstimation = e.doingBiasEstimation;
    QJBinaryLog::instance().write(record);
    // With withMsl false, or without a logger instance, the work ends after the binary-log record.
    JXMsl::Logger* logger = withMsl ? JXMsl::Logger::instance() : nullptr;
    if (!logger)
        return;
    JXMsl::Item item;
    // Each value is set together with its has flag, so a field added here needs both.
    item.cftime = now, item.has.cftime = 1;
    JXMsl::GyroBiasAndVariance* m = item.mutableGyroBiasAndVariance();
    m->biasX = e.bias[0], m->has.biasX = 1;
    m->biasY = e.bias[1], m->has.biasY = 1;
    m->biasZ = e.bias[2], m->has.biasZ = 1;
    m->varianceX = e.variance[0], m->has.varianceX = 1;
    m->varianceY = e.variance[1], m->has.varianceY = 1;
    m->varianceZ = e.variance[2], m->has.varianceZ = 1;
    m->doingBiasEstimation = e.doingBiasEstimation, m->has.doingBiasEstimation = 1;
    logger->logItem(item);
}

// The output of the 6-axis MEKF after a gyro sample: attitude, user acceleration, rotation rate and the
// bias-estimation and initialised bits; the caller sets mode, variant and trigger.
QJSensorFusionService::Sample mekfSample(const QJSensorFusionMekf& filter, double timestamp,
                                         bool doingBiasEstimation) {
    // Heading, accuracy and magnetic field keep the defaults of Sample (-1, -1 and zeros), since
    // this filter has no compass input.
    QJSensorFusionService::Sample out;
    out.timestamp = timestamp;
    out.quaternion[0] = float(filter.quaternionX());
    out.quaternion[1] = float(filter.quaternionY());
    out.quaternion[2] = float(filter.quaternionZ());
    out.quaternion[3] = float(filter.quaternionW());
    // Done after narrowing to float, so that the rounded components are the ones brought to unit
    // length.
    normalizeQuaternion(out.quaternion);
    filter.getUserAcceleration(out.userAcceleration);
    filter.getRotationRate(out.rotationRate);
    out.level = 255;
    out.status = uint16_t((doingBiasEstimation ? QJSensorFusionService::kBiasEstimation : 0) |
                          (filter.isInitialized() ? QJSensorFusionService::kInitialized : 0));
    return out;
}

// The gap rule of the application-processor services: true when the filter is to be reset.
bool largeGapResets(double& lastGyroTime, double timestamp, bool backgrounded) {
    bool reset = false;
    // A last time of 0 means no earlier sample, so the first one after start cannot count as a
    // gap. With a last time of 10.0 and a sample at 10.25 the gap is 0.25 s, above 0.1: it is
    // logged, and it asks for a reset only in the background. A timestamp that runs backwards
    // gives a negative gap and passes.
    if (lastGyroTime > 0 && timestamp - lastGyroTime > kLargeGap) {
        PVLOG_DEFAULT(apLog(), "Large time gap, %lf", timestamp - lastGyroTime);
        if (backgrounded) {
            PVLOG_DEFAULT(apLog(), "Reset while backgrounded");
            reset = true;
        }
    }
    // Updated on every call, gap or not, so the next gap is measured from this sample.
    lastGyroTime = timestamp;
    return reset;
}

} // namespace

// The sources used by default. The services test each pointer before subscribing, so a null one
// simply leaves that input out.
QJSensorFusionSources QJSensorFusionSources::platform() {
    QJSensorFusionSources sources;
    sources.accelerometer = QJAccelerometer::instance();
    sources.gyro = QJGyro::instance();
    sources.biasClient = QJGyroBiasEstimatorClient::instance();
    return sources;
}

// fAlive owns a heap cell with this in it. Bias work holds only a weak pointer to the cell, which
// expires when this object is destroyed.
QJSensorFusionServiceAP::QJSensorFusionServiceAP(bool logFlag, bool biasClientFlag,
                                                 const QJSensorFusionSources& sources)
    : fSources(sources), fBiasClientFlag(biasClientFlag), fLogFlag(logFlag),
      fAlive(std::make_shared<QJSensorFusionServiceAP*>(this)) {}

// The derived services already call stop in their own destructors, while their filters still
// exist. These calls then find nothing left to remove.
QJSensorFusionServiceAP::~QJSensorFusionServiceAP() {
    stopGyro();
    stopAccelerometer();
}

// Subscribes the gyro and, with it, the bias estimator. The two have separate guards, so repeated
// calls do not subscribe twice and a missing gyro does not hold back the bias client.
void QJSensorFusionServiceAP::startGyro(double interval) {
    if (!fGyroDispatcher && fSources.gyro) {
        fGyroDispatcher = std::make_unique<CallbackDispatcher<QJGyro::Sample>>(
            [](const QJGyro::Sample* s, void* context) {
                static_cast<QJSensorFusionServiceAP*>(context)->feedGyroData(*s);
            },
            this);
        fSources.gyro->addDispatcher(0, fGyroDispatcher.get(), interval);
    }
    if (!fBiasClientRegistered && fSources.biasClient) {
        // The address of fAliveForCallbacks serves as context and as the key for unregistering, so
        // stopGyro must pass the same one.
        fSources.biasClient->registerWithGyroBiasEstimator(onBiasAndVariance, fBiasClientFlag,
                                                           &fAliveForCallbacks);
        fBiasClientRegistered = true;
    }
}

// Clearing fBiasClientRegistered also stops estimates that are already queued from reaching the
// filter; handleBiasAndVariance tests it.
void QJSensorFusionServiceAP::stopGyro() {
    if (fBiasClientRegistered && fSources.biasClient) {
        fSources.biasClient->unregisterWithGyroBiasEstimator(&fAliveForCallbacks);
        fBiasClientRegistered = false;
    }
    if (fGyroDispatcher) {
        // Removed before it is freed, because the gyro was given only the raw pointer.
        fSources.gyro->removeDispatcher(0, fGyroDispatcher.get());
        fGyroDispatcher.reset();
    }
}

// A second call keeps the existing subscription and its interval; a new interval needs
// stopAccelerometer first.
void QJSensorFusionServiceAP::startAccelerometer(double interval) {
    if (fAccelerometerDispatcher || !fSources.accelerometer)
        return;
    fAccelerometerDispatcher = std::make_unique<CallbackDispatcher<QJAccelerometer::Sample>>(
        [](const QJAccelerometer::Sample* s, void* context) {
            static_cast<QJSensorFusionServiceAP*>(context)->feedAccelerometerData(*s);
        },
        this);
    fSources.accelerometer->addDispatcher(0, fAccelerometerDispatcher.get(), interval);
}

void QJSensorFusionServiceAP::stopAccelerometer() {
    if (!fAccelerometerDispatcher)
        return;
    fSources.accelerometer->removeDispatcher(0, fAccelerometerDispatcher.get());
    fAccelerometerDispatcher.reset();
}

// Copies the weak pointer and the estimate into the queued block, so nothing there refers to
// context or to the caller's estimate once this returns. If the service is destroyed in between,
// the lock fails and the estimate is dropped.
void QJSensorFusionServiceAP::onBiasAndVariance(const QJMotionTypeGyroBiasAndVariance& estimate,
                                                void* context) {
    const std::weak_ptr<QJSensorFusionServiceAP*> alive =
        *static_cast<std::weak_ptr<QJSensorFusionServiceAP*>*>(context);
    QJMotionCore::runAsync([alive, estimate] {
        if (auto service = alive.lock())
            (*service)->handleBiasAndVariance(estimate);
    });
}

// Makes the file-local function available to other services, such as the 9-axis one. The leading
// :: matters: without it the name would find this member again and recurse without end.
void QJSensorFusionServiceAP::logBiasEstimate(const QJMotionTypeGyroBiasAndVariance& estimate, bool logFlag,
                                              bool withMsl) {
    ::logBiasEstimate(estimate, logFlag, withMsl);
}

// The estimate is stored and logged in any case, and the stored doingBiasEstimation flag feeds the
// status bits of later samples. The filter takes it only while the client is registered.
void QJSensorFusionServiceAP::handleBiasAndVariance(const QJMotionTypeGyroBiasAndVariance& e) {
    fLatestBias = e;
    logBiasEstimate(e, fLogFlag, true);
    if (fBiasClientRegistered)
        feedGyroBias({e.bias[0], e.bias[1], e.bias[2]}, {e.variance[0], e.variance[1], e.variance[2]});
}

// The legacy service.

QJSensorFusionServiceLegacy::QJSensorFusionServiceLegacy(bool verbose, int32_t type, bool useAccelerometer,
                                                         bool biasClientFlag,
                                                         const QJSensorFusionSources& sources)
    : QJSensorFusionServiceLegacy(verbose, type, useAccelerometer, biasClientFlag, sources,
                                  QJMotionCore::getSettings().get(), QJMotionCore::isInDaemon()) {}

// logDeviceMotion() and the interval getters read the settings base, so that base has to be
// constructed before the application-processor base and the filter.
QJSensorFusionServiceLegacy::QJSensorFusionServiceLegacy(bool verbose, int32_t type, bool useAccelerometer,
                                                         bool biasClientFlag,
                                                         const QJSensorFusionSources& sources,
                                                         const QJMotionSettings* settings, bool inDaemon)
    : QJSensorFusionService(type, settings, inDaemon),
      QJSensorFusionServiceAP(logDeviceMotion(), biasClientFlag, sources),
      fUseAccelerometer(useAccelerometer),
      fFilter(scaledGyroInterval(), accelerometerUpdateInterval(), verbose) {}

// Stops here and not only in the base, since the callbacks end in this class's feed methods and
// its filter.
QJSensorFusionServiceLegacy::~QJSensorFusionServiceLegacy() {
    stop();
}

// The filter is reset first, so the reset cannot discard the level reading or a sample that
// follows. Without the accelerometer that level reading, 1 unit along negative z, takes the place
// of measured gravity.
void QJSensorFusionServiceLegacy::start() {
    fFilter.reset();
    if (fUseAccelerometer)
        startAccelerometer(accelerometerUpdateInterval());
    else
        fFilter.feedAccelerometerData(0, 0, -1, QJCommonGetMachAbsoluteTimeSeconds()); // start level
    startGyro(gyroUpdateInterval());
    updateSensorStatus(2);
    // Zero marks that no gyro sample has been seen, which keeps the time spent stopped from
    // counting as a gap. Each run starts out as foreground until applicationStateChanged says
    // otherwise.
    fLastGyroTime = 0;
    fBackgrounded = false;
}

void QJSensorFusionServiceLegacy::stop() {
    stopAccelerometer();
    stopGyro();
}

// Only stores the state; it matters when the next gyro gap is judged.
void QJSensorFusionServiceLegacy::applicationStateChanged(bool foreground) {
    PVLOG_DEFAULT(apLog(), "Application state changed, %d", int(foreground));
    fBackgrounded = !foreground;
}

void QJSensorFusionServiceLegacy::feedAccelerometerData(const QJAccelerometer::Sample& s) {
    fFilter.feedAccelerometerData(s.acceleration.x, s.acceleration.y, s.acceleration.z, s.timestamp);
}

void QJSensorFusionServiceLegacy::feedGyroBias(const QJMotionTypeRotationRate& bias,
                                               const QJMotionTypeVector3& variance) {
    fFilter.feedGyroBias(bias, variance);
}

// Steps the filter, takes the sample from it and only then applies the gap rule. The sample after
// a long background gap is therefore published with the state from before the reset, and the reset
// shows from the next one on.
void QJSensorFusionServiceLegacy::feedGyroData(const QJGyro::Sample& g) {
    fFilter.feedGyroData(g.rotationRate.x, g.rotationRate.y, g.rotationRate.z, g.timestamp);
    Sample out = mekfSample(fFilter, g.timestamp, latestGyroBias().doingBiasEstimation);
    out.mode = 1;
    out.variant = 3;
    out.triggerOn = g.triggerOn;
    if (largeGapResets(fLastGyroTime, g.timestamp, fBackgrounded))
        fFilter.reset();
    publishSensorFusion(out);
}

// The 6-axis application-processor service.

QJSensorFusionService6AxisAP::QJSensorFusionService6AxisAP(int32_t type, const QJSensorFusionSources& sources)
    : QJSensorFusionService6AxisAP(type, sources, QJMotionCore::getSettings().get(),
                                   QJMotionCore::isInDaemon()) {}

// The filter is constructed over fInputs, which holds the bias and the latest readings, so the two
// are reset and fed as a pair.
QJSensorFusionService6AxisAP::QJSensorFusionService6AxisAP(int32_t type, const QJSensorFusionSources& sources,
                                                           const QJMotionSettings* settings, bool inDaemon)
    : QJSensorFusionService(type, settings, inDaemon),
      QJSensorFusionServiceAP(logDeviceMotion(), false, sources),
      fFilter(JXDeviceMotionTuning::shipped(), fInputs) {}

QJSensorFusionService6AxisAP::~QJSensorFusionService6AxisAP() {
    stop();
}

// Both the filter and its inputs are cleared before subscribing; a bias left from an earlier run
// would otherwise count as initialised at once.
void QJSensorFusionService6AxisAP::start() {
    fFilter.reset();
    fInputs.reset();
    startAccelerometer(accelerometerUpdateInterval());
    startGyro(gyroUpdateInterval());
    updateSensorStatus(2);
    fLastGyroTime = 0;
    fBackgrounded = false;
}

void QJSensorFusionService6AxisAP::stop() {
    stopGyro();
    stopAccelerometer();
}

void QJSensorFusionService6AxisAP::applicationStateChanged(bool foreground) {
    PVLOG_DEFAULT(apLog(), "Application state changed, %d", int(foreground));
    fBackgrounded = !foreground;
}

void QJSensorFusionService6AxisAP::feedAccelerometerData(const QJAccelerometer::Sample& s) {
    // The reading has to be stored first: the filter call below takes no argument and works from
    // fInputs.
    fInputs.feedAccelerometer(JXVector3f(s.acceleration.x, s.acceleration.y, s.acceleration.z));
    fFilter.feedAccelerometer();
}

// The bias goes to fInputs alone. feedGyroData subtracts it from the published rate and waits for
// it before setting the initialised bit.
void QJSensorFusionService6AxisAP::feedGyroBias(const QJMotionTypeRotationRate& bias,
                                                const QJMotionTypeVector3& variance) {
    fInputs.setGyroBias(JXVector3f(bias.x, bias.y, bias.z), JXVector3f(variance.x, variance.y, variance.z));
}

void QJSensorFusionService6AxisAP::feedGyroData(const QJGyro::Sample& g) {
    // Degrees per second become radians per second, the unit of Sample::rotationRate: 90 gives
    // about 1.571.
    const JXVector3f rate(g.rotationRate.x * kDegreesToRadians, g.rotationRate.y * kDegreesToRadians,
                          g.rotationRate.z * kDegreesToRadians);
    // Seconds to whole microseconds: 2.5 gives 2500000. Zero and negative times give 0, because
    // converting a negative double to an unsigned integer is undefined.
    const uint64_t micros = g.timestamp > 0 ? uint64_t(g.timestamp * 1'000'000.0) : 0;
    fFilter.feedGyro(rate, micros);
    fInputs.feedGyro(rate, micros);
    Sample out;
    out.timestamp = g.timestamp;
    const JXOQuaternion& q = fFilter.attitude();
    out.quaternion[0] = q.x, out.quaternion[1] = q.y, out.quaternion[2] = q.z, out.quaternion[3] = q.w;
    const JXVector3f ua = fFilter.userAcceleration();
    // Published rate = measured rate minus bias, per axis: 0.5 rad/s with a bias of 0.02 gives
    // 0.48.
    const JXVector3f corrected(rate[0] - fInputs.bias()[0], rate[1] - fInputs.bias()[1],
                               rate[2] - fInputs.bias()[2]);
    for (std::size_t i = 0; i < 3; ++i) {
        out.userAcceleration[i] = ua[i];
        // Until a bias has been set the rate is published as zero rather than uncorrected, so
        // clients see no rotation rate early in a run although the attitude is already filled in.
        out.rotationRate[i] = fInputs.biasInitialized() ? corrected[i] : 0.0f;
    }
    out.heading = -1;
    out.accuracy = -1;
    out.level = 255;
    out.mode = 1;
    out.variant = 3;
    // The bit needs a bias, a non-zero newest time in fInputs and an initialised filter. Samples
    // are published before that too, so a client has to look at the bit.
    const bool initialized = fInputs.biasInitialized() && fInputs.newestTime() != 0 && fFilter.initialized();
    out.status = uint16_t((latestGyroBias().doingBiasEstimation ? kBiasEstimation : 0) |
                          (initialized ? kInitialized : 0));
    out.triggerOn = g.triggerOn;
    // The sample is already complete here, so a reset affects only the samples after it.
    if (largeGapResets(fLastGyroTime, g.timestamp, fBackgrounded))
        fFilter.reset();
    publishSensorFusion(out);
}

// The dynamic-gyro service.

QJSensorFusionService3AxisDynamicGyro::QJSensorFusionService3AxisDynamicGyro(
    bool verbose, int32_t type, const QJSensorFusionSources& sources)
    : QJSensorFusionService3AxisDynamicGyro(verbose, type, sources, QJMotionCore::getSettings().get(),
                                            QJMotionCore::isInDaemon(), QJPlatformInfo::isTablet()) {}

// A tablet gets twice the stationary timeout, 0.5 s against 0.25 s, and a lower motion threshold,
// so a smaller variance already counts as motion.
QJSensorFusionService3AxisDynamicGyro::QJSensorFusionService3AxisDynamicGyro(
    bool verbose, int32_t type, const QJSensorFusionSources& sources, const QJMotionSettings* settings,
    bool inDaemon, bool tablet)
    : QJSensorFusionService(type, settings, inDaemon), fSources(sources),
      fFilter(scaledGyroInterval(), accelerometerUpdateInterval(), verbose),
      fStationaryTimeout(tablet ? 0.5 : 0.25), fMotionThreshold(tablet ? 0.00015f : 0.00035f),
      fAlive(std::make_shared<QJSensorFusionService3AxisDynamicGyro*>(this)) {}

QJSensorFusionService3AxisDynamicGyro::~QJSensorFusionService3AxisDynamicGyro() {
    stop();
}

// The full-rate subscription that produces the output. It is added in start and again when motion
// resumes, hence the early return if it exists.
void QJSensorFusionService3AxisDynamicGyro::addGyroFeed() {
    if (fGyroFeed || !fSources.gyro)
        return;
    fGyroFeed = std::make_unique<CallbackDispatcher<QJGyro::Sample>>(
        [](const QJGyro::Sample* s, void* context) {
            static_cast<QJSensorFusionService3AxisDynamicGyro*>(context)->feedGyroData(*s);
        },
        this);
    fSources.gyro->addDispatcher(0, fGyroFeed.get(), gyroUpdateInterval());
}

// A second gyro subscription with an empty callback at a 1 s interval. It keeps the gyro
// subscribed at a low rate after the full feed is removed.
void QJSensorFusionService3AxisDynamicGyro::addKeepAlive() {
    if (fKeepAlive || !fSources.gyro)
        return;
    fKeepAlive =
        std::make_unique<CallbackDispatcher<QJGyro::Sample>>([](const QJGyro::Sample*, void*) {}, nullptr);
    fSources.gyro->addDispatcher(0, fKeepAlive.get(), 1.0);
}

void QJSensorFusionService3AxisDynamicGyro::registerBiasClient() {
    if (fBiasClientRegistered || !fSources.biasClient)
        return;
    fSources.biasClient->registerWithGyroBiasEstimator(onBias, false, &fAliveForCallbacks);
    fBiasClientRegistered = true;
}

// Leaves the keep-alive and the bias client in place, which is what separates status 1 from status
// 0.
void QJSensorFusionService3AxisDynamicGyro::removeGyroFeed() {
    if (!fGyroFeed)
        return;
    fSources.gyro->removeDispatcher(0, fGyroFeed.get());
    fGyroFeed.reset();
}

void QJSensorFusionService3AxisDynamicGyro::start() {
    PVLOG_DEFAULT(apLog(), "%{public}s is enabling power conservative device motion for parallax.",
                  QJMotionCore::getProgramName().c_str());
    // A new run number makes steps posted in an earlier run drop out in post.
    ++fRun;
    fFilter.reset();
    // The only accelerometer reading this filter gets in a run. Real accelerometer samples go to
    // the motion detector alone, so the attitude starts level and then follows the gyro.
    fFilter.feedAccelerometerData(0, 0, -1, QJCommonGetMachAbsoluteTimeSeconds());
    addKeepAlive();
    addGyroFeed();
    registerBiasClient();
    // A window of 8 readings per axis; at the 0.02 s interval below it covers about 0.16 s.
    fStatistics = std::make_unique<QJRunningVector3d<float>>(8);
    if (!fAccelerometerDispatcher && fSources.accelerometer) {
        fAccelerometerDispatcher = std::make_unique<CallbackDispatcher<QJAccelerometer::Sample>>(
            [](const QJAccelerometer::Sample* s, void* context) {
                static_cast<QJSensorFusionService3AxisDynamicGyro*>(context)->onAccelerometerData(*s);
            },
            this);
        // This subscription stays up in all three sensor states, because it is what notices motion
        // and brings the gyro back.
        fSources.accelerometer->addDispatcher(0, fAccelerometerDispatcher.get(), 0.02);
    }
    updateSensorStatus(2);
}

void QJSensorFusionService3AxisDynamicGyro::stop() {
    PVLOG_DEFAULT(apLog(), "%{public}s is disabling power conservation for parallax.",
                  QJMotionCore::getProgramName().c_str());
    // Invalidates steps still queued, which could otherwise add a gyro feed again after everything
    // here is removed.
    ++fRun;
    if (fBiasClientRegistered) {
        fSources.biasClient->unregisterWithGyroBiasEstimator(&fAliveForCallbacks);
        fBiasClientRegistered = false;
    }
    removeGyroFeed();
    if (fKeepAlive) {
        fSources.gyro->removeDispatcher(0, fKeepAlive.get());
        fKeepAlive.reset();
    }
    if (fAccelerometerDispatcher) {
        fSources.accelerometer->removeDispatcher(0, fAccelerometerDispatcher.get());
        fAccelerometerDispatcher.reset();
    }
    // Without statistics onAccelerometerData returns at once.
    fStatistics.reset();
}

// Same hand-over as in the shared base: copy the weak pointer, queue the work, lock it there. Once
// the client is unregistered, by stop or by the long timeout, a late estimate is stored and logged
// but not fed to the filter.
void QJSensorFusionService3AxisDynamicGyro::onBias(const QJMotionTypeGyroBiasAndVariance& estimate,
                                                   void* context) {
    const auto alive = *static_cast<std::weak_ptr<QJSensorFusionService3AxisDynamicGyro*>*>(context);
    QJMotionCore::runAsync([alive, estimate] {
        auto service = alive.lock();
        if (!service)
            return;
        QJSensorFusionService3AxisDynamicGyro& self = **service;
        self.fLatestBias = estimate;
        const QJMotionTypeGyroBiasAndVariance& e = estimate;
        logBiasEstimate(e, self.logDeviceMotion(), false);
        if (self.fBiasClientRegistered)
            self.fFilter.feedGyroBias({e.bias[0], e.bias[1], e.bias[2]},
                                      {e.variance[0], e.variance[1], e.variance[2]});
    });
}

// Runs only while the full gyro feed is subscribed, so no samples are published in status 1 or 0.
void QJSensorFusionService3AxisDynamicGyro::feedGyroData(const QJGyro::Sample& g) {
    fFilter.feedGyroData(g.rotationRate.x, g.rotationRate.y, g.rotationRate.z, g.timestamp);
    Sample out = mekfSample(fFilter, g.timestamp, fLatestBias.doingBiasEstimation);
    out.mode = 0;
    out.variant = 2;
    publishSensorFusion(out);
}

// Queues a change of subscriptions instead of making it inside the accelerometer callback. The
// step runs only if the service still exists and no start or stop has come in between. It is a
// plain function pointer, so a step can capture nothing and works through the reference it is
// given.
void QJSensorFusionService3AxisDynamicGyro::post(void (*step)(QJSensorFusionService3AxisDynamicGyro&)) {
    std::weak_ptr<QJSensorFusionService3AxisDynamicGyro*> alive = fAlive;
    QJMotionCore::runAsync([alive, step, run = fRun] {
        if (auto service = alive.lock(); service && (*service)->fRun == run)
            step(**service);
    });
}

// Decides from the spread of recent readings whether the device moves and shifts between the
// states: 2 to 1 after the short timeout, 1 to 0 after the keep-alive timeout, and back to 2 on
// motion. The status changes only when a posted step runs, so the same step may be queued more
// than once; the add and remove steps tolerate that.
void QJSensorFusionService3AxisDynamicGyro::onAccelerometerData(const QJAccelerometer::Sample& s) {
    if (!fStatistics)
        return;
    fStatistics->update(s.acceleration.x, s.acceleration.y, s.acceleration.z);
    // Counts as moving until the window holds 8 readings. The first samples of a run thus set
    // fLastMotionTime, and the timeouts start from there.
    bool moving = true;
    if (fStatistics->count() >= 8) {
        float largest = 0;
        for (const QJRunningBufferStats<float>* w :
             {&fStatistics->x(), &fStatistics->y(), &fStatistics->z()}) {
            const float n = float(w->count());
            // Sample variance from running sums, in which a constant such as gravity cancels. For
            // seven readings of 0 and one of 0.04 the numerator is 8 * 0.0016 - 0.0016 = 0.0112,
            // and 0.0112 / 56 = 0.0002: motion on a tablet (0.00015), rest elsewhere (0.00035).
            // Rounding can push the numerator slightly below zero, so that case is taken as 0.
            const float numerator = n * w->sumOfSquares() - w->sum() * w->sum();
            const float variance = (n < 2 || numerator < 0) ? 0.0f : numerator / (n * (n - 1));
            // The largest axis decides, so motion along one axis is enough in any orientation.
            largest = std::max(largest, variance);
        }
        moving = largest > fMotionThreshold;
    }
    const SensorStatus status = sensorStatus();
    if (moving) {
        // Both timeouts count from this time, so any motion restarts them.
        fLastMotionTime = s.timestamp;
        if (status != 2)
            post([](QJSensorFusionService3AxisDynamicGyro& self) {
                // Puts back whatever the earlier steps removed; what is still subscribed is left
                // alone. The filter is not reset, so the attitude goes on from where it stood.
                self.addGyroFeed();
                self.addKeepAlive();
                self.registerBiasClient();
                self.updateSensorStatus(2);
            });
    } else if (status == 2 && s.timestamp > fLastMotionTime + fStationaryTimeout) {
        // With the last motion at 100.0 and a 0.25 s timeout, the first sample stamped after
        // 100.25 posts this step. The keep-alive and the bias client stay.
        post([](QJSensorFusionService3AxisDynamicGyro& self) {
            self.removeGyroFeed();
            self.updateSensorStatus(1);
        });
    } else if (status == 1 && s.timestamp > fLastMotionTime + fKeepAliveTimeout) {
        // Reached only from status 1, so the full feed has already gone. This timeout also runs
        // from the last motion, not from the change to status 1.
        post([](QJSensorFusionService3AxisDynamicGyro& self) {
            PVLOG_DEFAULT(apLog(),
                          "Device is stationary and Timeout exceeded, turning off device motion gyro "
                          "heartbeat and bias estimator.");
            if (self.fKeepAlive) {
                self.fSources.gyro->removeDispatcher(0, self.fKeepAlive.get());
                self.fKeepAlive.reset();
            }
            if (self.fBiasClientRegistered) {
                self.fSources.biasClient->unregisterWithGyroBiasEstimator(&self.fAliveForCallbacks);
                self.fBiasClientRegistered = false;
            }
            // Reported after both removals. The accelerometer is still subscribed, and the next
            // motion posts the step back to 2.
            self.updateSensorStatus(0);
        });
    }
}
