#pragma once
// QJGyroBiasEstimatorClient: how the sensor-fusion services reach the gyro-bias estimates. The in-daemon
// implementation, QJGyroBiasEstimatorClientLocal, registers with the process-wide QJGyroBiasEstimator on
// the motion thread; the abstraction lets the same fusion code use an estimator that runs elsewhere.
// Registration and removal run on the motion thread while the caller waits; estimates arrive where the
// estimator publishes them.
#include "Daemon/Motion/SensorCalibration/QJGyroBiasEstimator.h"

class QJGyroBiasEstimatorClient {
public:
    using QJGyroBiasEstimatorClientCallback = void (*)(const QJMotionTypeGyroBiasAndVariance& estimate,
                                                       void* context);

    // The process-wide client (a QJGyroBiasEstimatorClientLocal), made once; any thread.
    static QJGyroBiasEstimatorClient* instance();

    virtual ~QJGyroBiasEstimatorClient() = 0;

    // A second registration replaces the handler (the estimator keys its clients by this object).
    void registerWithGyroBiasEstimator(QJGyroBiasEstimatorClientCallback callback, bool flag, void* context);
    void unregisterWithGyroBiasEstimator();

protected:
    virtual void registerWithGyroBiasEstimatorPrivate(QJGyroBiasEstimatorClientCallback callback, bool flag,
                                                      void* context) = 0;
    virtual void unregisterWithGyroBiasEstimatorPrivate() = 0;
};

class QJGyroBiasEstimatorClientLocal final : public QJGyroBiasEstimatorClient {
public:
    ~QJGyroBiasEstimatorClientLocal() override;

protected:
    void registerWithGyroBiasEstimatorPrivate(QJGyroBiasEstimatorClientCallback callback, bool flag,
                                              void* context) override;
    void unregisterWithGyroBiasEstimatorPrivate() override;
};
