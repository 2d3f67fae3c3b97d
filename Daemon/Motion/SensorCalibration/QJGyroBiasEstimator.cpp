#include "Daemon/Motion/SensorCalibration/QJGyroBiasEstimator.h"

#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <vector>

void QJGyroBiasEstimateToMessage(const QJMotionTypeGyroBiasAndVariance& estimate, QJNameValuePair& payload) {
    payload.set("kQJBiasXKey", double(estimate.bias[0]));
    payload.set("kQJBiasYKey", double(estimate.bias[1]));
    payload.set("kQJBiasZKey", double(estimate.bias[2]));
    payload.set("kQJVarianceXKey", double(estimate.variance[0]));
    payload.set("kQJVarianceYKey", double(estimate.variance[1]));
    payload.set("kQJVarianceZKey", double(estimate.variance[2]));
    payload.set("KQJDoingBiasEstimationKey", estimate.doingBiasEstimation);
}

QJGyroBiasEstimator& QJGyroBiasEstimator::instance() {
    // Never destroyed: late estimates may still arrive while the process ends.
    static auto* estimator = new QJGyroBiasEstimator;
    return *estimator;
}

void QJGyroBiasEstimator::addClient(const void* client, bool building, Handler handler) {
    QJMotionCore::runSync([&] {
        std::lock_guard<std::mutex> lock(fMutex);
        if (handler)
            fClients[client] = Entry{building, std::move(handler)};
        else
            fClients.erase(client);
    });
}

void QJGyroBiasEstimator::publishEstimate(const QJMotionTypeGyroBiasAndVariance& estimate) {
    std::vector<Handler> handlers;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        for (const auto& [client, entry] : fClients)
            handlers.push_back(entry.handler);
    }
    for (const Handler& handler : handlers)
        handler(estimate);
}

size_t QJGyroBiasEstimator::clientCount() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fClients.size();
}

bool QJGyroBiasEstimator::isBuilding(const void* client) {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fClients.find(client);
    return it != fClients.end() && it->second.building;
}
