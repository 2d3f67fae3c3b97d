#pragma once
// The process-wide gyroscope bias estimator as its clients see it: a client is added with whether it is
// building the factory temperature table and a handler for the estimates, which the estimator calls on
// its own thread; adding it again without a handler removes it. Client changes run on the motion thread.
//
// Until the calibration subsystem estimates biases itself, estimates come only from publishEstimate
// (the simulation and tests), which calls every handler on the caller's thread.
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

class QJNameValuePair;

struct QJMotionTypeGyroBiasAndVariance {
    float bias[3] = {0, 0, 0};
    float variance[3] = {0, 0, 0};
    bool doingBiasEstimation = false;
};

// "kQJBiasXKey" ... "kQJVarianceZKey" (floats widened to doubles) and "KQJDoingBiasEstimationKey".
void QJGyroBiasEstimateToMessage(const QJMotionTypeGyroBiasAndVariance& estimate, QJNameValuePair& payload);

class QJGyroBiasEstimator {
public:
    using Handler = std::function<void(const QJMotionTypeGyroBiasAndVariance&)>;

    static QJGyroBiasEstimator& instance();

    // With a handler: adds or updates client; without one: removes it.
    void addClient(const void* client, bool building, Handler handler);
    void publishEstimate(const QJMotionTypeGyroBiasAndVariance& estimate);

    size_t clientCount();
    bool isBuilding(const void* client);

private:
    QJGyroBiasEstimator() = default;
    struct Entry {
        bool building = false;
        Handler handler;
    };
    std::mutex fMutex;
    std::map<const void*, Entry> fClients;
};
