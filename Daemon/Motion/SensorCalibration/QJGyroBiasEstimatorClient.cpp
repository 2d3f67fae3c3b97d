#include "Daemon/Motion/SensorCalibration/QJGyroBiasEstimatorClient.h"

#include "Shared/Motion/IO/QJSensorsLog.h"
#include "Shared/Motion/Notifiers/QJGyro.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

QJGyroBiasEstimatorClient* QJGyroBiasEstimatorClient::instance() {
    static QJGyroBiasEstimatorClient* sInstance =
        QJGyro::instance() ? new QJGyroBiasEstimatorClientLocal() : nullptr;
    return sInstance;
}

QJGyroBiasEstimatorClient::~QJGyroBiasEstimatorClient() = default;

void QJGyroBiasEstimatorClient::registerWithGyroBiasEstimator(QJGyroBiasEstimatorClientCallback callback,
                                                              bool flag, void* context) {
    QJMotionCore::runSync([&] { registerWithGyroBiasEstimatorPrivate(callback, flag, context); });
}

void QJGyroBiasEstimatorClient::unregisterWithGyroBiasEstimator() {
    QJMotionCore::runSync([&] { unregisterWithGyroBiasEstimatorPrivate(); });
}

QJGyroBiasEstimatorClientLocal::~QJGyroBiasEstimatorClientLocal() = default;

void QJGyroBiasEstimatorClientLocal::registerWithGyroBiasEstimatorPrivate(
    QJGyroBiasEstimatorClientCallback callback, bool flag, void* context) {
    QJGyroBiasEstimator::instance().addClient(
        this, flag, [callback, context](const QJMotionTypeGyroBiasAndVariance& estimate) {
            QJ_SENSORS_DEBUG("GyroBias received by DeviceMotion in daemon");
            if (callback)
                callback(estimate, context);
        });
}

void QJGyroBiasEstimatorClientLocal::unregisterWithGyroBiasEstimatorPrivate() {
    QJGyroBiasEstimator::instance().addClient(this, false, nullptr);
}
