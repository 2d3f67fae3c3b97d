/*
 * Carries a registrant's calls over to the motion thread and turns them into client entries of the
 * process-wide estimator. The public methods hop there synchronously and call the private
 * virtuals, whose local implementation adds or removes an entry keyed by context. Estimates return
 * through a lambda that hands them to the plain callback with that context.
 */
#include "Daemon/Motion/SensorCalibration/QJGyroBiasEstimatorClient.h"

#include "Platform/Log/PVAssert.h"
#include "Shared/Motion/IO/QJSensorsLog.h"
#include "Shared/Motion/Notifiers/QJGyro.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

QJGyroBiasEstimatorClient* QJGyroBiasEstimatorClient::instance() {
    // Null when there is no gyro at the first call, and that answer is kept for the life of the
    // process, so callers must test the pointer.
    static QJGyroBiasEstimatorClient* sInstance =
        QJGyro::instance() ? new QJGyroBiasEstimatorClientLocal() : nullptr;
    return sInstance;
}

QJGyroBiasEstimatorClient::~QJGyroBiasEstimatorClient() = default;

void QJGyroBiasEstimatorClient::registerWithGyroBiasEstimator(QJGyroBiasEstimatorClientCallback callback,
                                                              bool flag, void* context) {
    PV_ASSERT_MSG(context != nullptr,
                  "a gyro-bias registrant is known by its context, which must not be null");
    QJMotionCore::runSync([&] { registerWithGyroBiasEstimatorPrivate(callback, flag, context); });
}

void QJGyroBiasEstimatorClient::unregisterWithGyroBiasEstimator(void* context) {
    QJMotionCore::runSync([&] { unregisterWithGyroBiasEstimatorPrivate(context); });
}

QJGyroBiasEstimatorClientLocal::~QJGyroBiasEstimatorClientLocal() = default;

void QJGyroBiasEstimatorClientLocal::registerWithGyroBiasEstimatorPrivate(
    QJGyroBiasEstimatorClientCallback callback, bool flag, void* context) {
    // Keyed by the registrant, not by this object, which every registrant shares.
    QJGyroBiasEstimator::instance().addClient(
        context, flag, [callback, context](const QJMotionTypeGyroBiasAndVariance& estimate) {
            QJ_SENSORS_DEBUG("GyroBias received by DeviceMotion in daemon");
            // A null callback still registers, because this lambda is itself a non-null handler;
            // its estimates are then dropped.
            if (callback)
                callback(estimate, context);
        });
}

void QJGyroBiasEstimatorClientLocal::unregisterWithGyroBiasEstimatorPrivate(void* context) {
    QJGyroBiasEstimator::instance().addClient(context, false, nullptr);
}
