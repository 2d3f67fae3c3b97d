#pragma once
// QJGyroBiasEstimatorClient: how the sensor-fusion services reach the gyro-bias estimates. The in-daemon
// implementation, QJGyroBiasEstimatorClientLocal, registers with the process-wide QJGyroBiasEstimator on
// the motion thread; the abstraction lets the same fusion code use an estimator that runs elsewhere.
// Registration and removal run on the motion thread while the caller waits; estimates arrive where the
// estimator publishes them.
//
// The client is one for the process, its registrants many (the fusion services of several device-motion
// clients at once): a registrant is known by its context, so each keeps its own handler and flag, and a
// removal takes only that registrant's away.
#include "Daemon/Motion/SensorCalibration/QJGyroBiasEstimator.h"

class QJGyroBiasEstimatorClient {
public:
    using QJGyroBiasEstimatorClientCallback = void (*)(const QJMotionTypeGyroBiasAndVariance& estimate,
                                                       void* context);

    // The process-wide client (a QJGyroBiasEstimatorClientLocal), made once; any thread.
    static QJGyroBiasEstimatorClient* instance();

    virtual ~QJGyroBiasEstimatorClient() = 0;

    // A second registration with the same context replaces that registrant's handler and flag; other
    // registrants keep theirs. context must not be null (it is the registrant's key).
    void registerWithGyroBiasEstimator(QJGyroBiasEstimatorClientCallback callback, bool flag, void* context);
    // Removes the registrant of context (nothing for one never registered).
    void unregisterWithGyroBiasEstimator(void* context);

protected:
    virtual void registerWithGyroBiasEstimatorPrivate(QJGyroBiasEstimatorClientCallback callback, bool flag,
                                                      void* context) = 0;
    virtual void unregisterWithGyroBiasEstimatorPrivate(void* context) = 0;
};

class QJGyroBiasEstimatorClientLocal final : public QJGyroBiasEstimatorClient {
public:
    ~QJGyroBiasEstimatorClientLocal() override;

protected:
    void registerWithGyroBiasEstimatorPrivate(QJGyroBiasEstimatorClientCallback callback, bool flag,
                                              void* context) override;
    void unregisterWithGyroBiasEstimatorPrivate(void* context) override;
};
