/*
 * Subscribes to the accelerometer, gyro, gyro-bias and compass sources between start and stop and
 * runs what they deliver through one filter. Accelerometer, bias and compass input only updates
 * the filter and some cached values. A gyro sample drives the output, joining the filter's
 * attitude with the field, level and accuracy kept from the latest compass reading. Bias estimates
 * come in through a static callback and are re-posted with runAsync behind a weak pointer, so one
 * that outlives the service is dropped. The dispatchers hold a raw pointer to the service, so stop
 * has to run before it goes away.
 */
#include "Shared/Motion/DeviceMotion/QJSensorFusionService9Axis.h"

#include "Platform/Log/PVLog.h"
#include "Shared/Motion/DeviceMotion/QJSensorFusionServiceAP.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <cmath>

namespace {

PVLogRef log9() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "DeviceMotion");
    return log;
}

} // namespace

QJSensorFusionService9Axis::QJSensorFusionService9Axis(bool verbose, int32_t type, bool useNorthRef,
                                                       const QJSensorFusionSources& sources,
                                                       QJCompass* compass)
    : QJSensorFusionService9Axis(verbose, type, useNorthRef, sources, compass,
                                 QJMotionCore::getSettings().get(), QJMotionCore::isInDaemon()) {}

// The base is built first because the filter's intervals come from its getters. fAlive owns a
// small heap cell holding this; its weak copy is what the bias callback gets, so the cell expiring
// tells queued work that the service is gone.
QJSensorFusionService9Axis::QJSensorFusionService9Axis(bool verbose, int32_t type, bool useNorthRef,
                                                       const QJSensorFusionSources& sources,
                                                       QJCompass* compass, const QJMotionSettings* settings,
                                                       bool inDaemon)
    : QJSensorFusionService(type, settings, inDaemon), fSources(sources), fCompass(compass),
      fNorthReference(useNorthRef),
      fFilter(scaledGyroInterval(), accelerometerUpdateInterval(), compassUpdateInterval(), verbose),
      fAlive(std::make_shared<QJSensorFusionService9Axis*>(this)) {
    // A null compass is only logged. The object stays usable: start then skips both compass
    // subscriptions, and gyro samples are still published with a zero field and level 255.
    if (!fCompass)
        PVLOG_FAULT(log9(), "9-axis sensor fusion is not supported on this platform.  Returning.");
}

// Unsubscribes while the filter and the other members the callbacks touch still exist.
QJSensorFusionService9Axis::~QJSensorFusionService9Axis() {
    stop();
}

// The choice is open only until a sample callback is set, which is what isRunning tests. A later
// client cannot change it, and the log shows the value that stays in force, not the one asked for.
void QJSensorFusionService9Axis::useNorthRef(bool on) {
    if (!isRunning()) {
        fNorthReference = on;
        return;
    }
    if (on != fNorthReference)
        PVLOG_DEFAULT(log9(), "North reference overridden as %{public}d by first client",
                      int(fNorthReference));
}

// Filter and cached compass state are cleared before anything is subscribed, so no sample of the
// new run is wiped or mixed with the old one. Each subscription is guarded by its own dispatcher
// or flag, so a second start without a stop does not subscribe twice.
void QJSensorFusionService9Axis::start() {
    fFilter.reset();
    fField[0] = fField[1] = fField[2] = 0;
    fLevel = -1;
    // Accuracy 180 and level -1 stand until the first compass sample arrives.
    fAccuracy = 180.0f;
    if (!fAccelerometerDispatcher && fSources.accelerometer) {
        fAccelerometerDispatcher = std::make_unique<CallbackDispatcher<QJAccelerometer::Sample>>(
            [](const QJAccelerometer::Sample* s, void* context) {
                static_cast<QJSensorFusionService9Axis*>(context)->fFilter.feedAccelerometerData(
                    s->acceleration.x, s->acceleration.y, s->acceleration.z, s->timestamp);
            },
            this);
        fSources.accelerometer->addDispatcher(0, fAccelerometerDispatcher.get(),
                                              accelerometerUpdateInterval());
    }
    if (!fGyroDispatcher && fSources.gyro) {
        fGyroDispatcher = std::make_unique<CallbackDispatcher<QJGyro::Sample>>(
            [](const QJGyro::Sample* s, void* context) {
                static_cast<QJSensorFusionService9Axis*>(context)->onGyro(*s);
            },
            this);
        fSources.gyro->addDispatcher(0, fGyroDispatcher.get(), gyroUpdateInterval());
    }
    if (!fBiasClientRegistered && fSources.biasClient) {
        // The address of the weak pointer is both the callback's context and the key that stop
        // unregisters with, so it must be the same member in both places.
        fSources.biasClient->registerWithGyroBiasEstimator(onBias, false, &fAliveForCallbacks);
        fBiasClientRegistered = true;
    }
    if (!fCompassDispatcher && fCompass) {
        fCompassDispatcher = std::make_unique<CallbackDispatcher<QJCompass_Type::Sample>>(
            [](const QJCompass_Type::Sample* s, void* context) {
                static_cast<QJSensorFusionService9Axis*>(context)->onCompass(*s);
            },
            this);
        fCompass->addDispatcher(QJCompass::kNotificationSample, fCompassDispatcher.get(),
                                compassUpdateInterval());
        fAlignedDispatcher = std::make_unique<CallbackDispatcher<uint8_t>>(
            [](const uint8_t* aligned, void* context) {
                static_cast<QJSensorFusionService9Axis*>(context)->fAligned = *aligned != 0;
            },
            this);
        fCompass->addDispatcher(QJCompass::kNotificationAlignedToStableField, fAlignedDispatcher.get(), -1);
    }
    fAligned = false;
    updateSensorStatus(2);
}

// Undoes start in reverse order and does nothing when called again. Each dispatcher is removed
// from its source before it is freed, as the source was given only a raw pointer. The two compass
// dispatchers are created together, so testing the first covers both.
void QJSensorFusionService9Axis::stop() {
    if (fCompassDispatcher) {
        fCompass->removeDispatcher(QJCompass::kNotificationSample, fCompassDispatcher.get());
        fCompassDispatcher.reset();
        fCompass->removeDispatcher(QJCompass::kNotificationAlignedToStableField, fAlignedDispatcher.get());
        fAlignedDispatcher.reset();
    }
    if (fBiasClientRegistered) {
        fSources.biasClient->unregisterWithGyroBiasEstimator(&fAliveForCallbacks);
        fBiasClientRegistered = false;
    }
    if (fGyroDispatcher) {
        fSources.gyro->removeDispatcher(0, fGyroDispatcher.get());
        fGyroDispatcher.reset();
    }
    if (fAccelerometerDispatcher) {
        fSources.accelerometer->removeDispatcher(0, fAccelerometerDispatcher.get());
        fAccelerometerDispatcher.reset();
    }
}

void QJSensorFusionService9Axis::onBias(const QJMotionTypeGyroBiasAndVariance& estimate, void* context) {
    // The weak pointer is copied before the work is queued, so the block does not touch context
    // later, when the service may be destroyed.
    const auto alive = *static_cast<std::weak_ptr<QJSensorFusionService9Axis*>*>(context);
    QJMotionCore::runAsync([alive, estimate] {
        auto service = alive.lock();
        if (!service)
            return;
        QJSensorFusionService9Axis& self = **service;
        self.fLatestBias = estimate;
        const QJMotionTypeGyroBiasAndVariance& e = estimate;
        QJSensorFusionServiceAP::logBiasEstimate(e, self.logDeviceMotion(), false);
        // An estimate queued before stop can run after it. It is still recorded and logged, but
        // the filter no longer takes it.
        if (self.fBiasClientRegistered)
            self.fFilter.feedGyroBias({e.bias[0], e.bias[1], e.bias[2]},
                                      {e.variance[0], e.variance[1], e.variance[2]});
    });
}

void QJSensorFusionService9Axis::onCompass(const QJCompass_Type::Sample& s) {
    // The filter takes the compass's record as it stands: the calibrated field, level, magnitude and
    // inclination the compass computed.
    const QJMotionTypeCompass& in = s.compass;
    const bool changed = fFilter.feedCompassData(in, fAligned, fNorthReference, s.timestamp);
    float reference[3];
    fFilter.getMagneticReference(reference);
    if (logDeviceMotion())
        PVLOG_DEBUG(log9(), "correctedCompassExt, %.3f, %.3f, %.3f, %u, %u", reference[0], reference[1],
                    reference[2], unsigned(fAligned), unsigned(changed));
    // The reference goes back to the compass only when the filter reports a change, not on each
    // compass sample.
    if (changed && fCompass)
        fCompass->setCorrectedField(1, reference[0], reference[1], reference[2]);
    fLevel = in.calibrationLevel;
    fAccuracy = in.accuracy;
    // At level 0 or below the published field is zero instead of an uncalibrated reading. The
    // filter has already been given the record either way.
    if (in.calibrationLevel > 0) {
        fField[0] = in.calibratedField[0], fField[1] = in.calibratedField[1], fField[2] = in.calibratedField[2];
    } else {
        fField[0] = fField[1] = fField[2] = 0;
    }
}

// Feeds the filter first and reads it afterwards, so the published attitude includes this gyro
// reading.
void QJSensorFusionService9Axis::onGyro(const QJGyro::Sample& g) {
    fFilter.feedGyroData(g.rotationRate.x, g.rotationRate.y, g.rotationRate.z, g.timestamp);
    Sample out;
    out.timestamp = g.timestamp;
    float q[4] = {float(fFilter.quaternionX()), float(fFilter.quaternionY()), float(fFilter.quaternionZ()),
                  float(fFilter.quaternionW())};
    // The length is taken in double after narrowing to float, so the published floats have unit
    // length: (0, 0, 0, 2) gives n = 2 and (0, 0, 0, 1). An all-zero quaternion is passed on
    // unchanged rather than divided by zero.
    const double n =
        std::sqrt(double(q[0]) * q[0] + double(q[1]) * q[1] + double(q[2]) * q[2] + double(q[3]) * q[3]);
    for (int i = 0; i < 4; ++i)
        out.quaternion[i] = n > 0 ? float(q[i] / n) : q[i];
    fFilter.getUserAcceleration(out.userAcceleration);
    fFilter.getRotationRate(out.rotationRate);
    for (int i = 0; i < 3; ++i)
        out.magneticField[i] = fField[i];
    out.heading = float(fFilter.computeHeading());
    out.accuracy = fAccuracy;
    // The starting level of -1 wraps to 255 here, the same value a default Sample carries.
    out.level = uint8_t(fLevel);
    out.mode = 1;
    out.variant = fNorthReference ? 15 : 7;
    out.triggerOn = g.triggerOn;
    // The bits are independent. An initialised, north-aligned filter with no compass update and no
    // bias estimation gives 256 + 8192 = 8448; a compass update adds 8.
    out.status =
        uint16_t((fFilter.hasCompassUpdate() ? kYawCorrection : 0) |
                 (fLatestBias.doingBiasEstimation ? kBiasEstimation : 0) |
                 (fFilter.isInitialized() ? kInitialized : 0) | (fFilter.northAligned() ? kNorth : 0));
    publishSensorFusion(out);
}
