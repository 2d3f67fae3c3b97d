#include "Daemon/Core/ClientManagement/QJClientSubscriptionClasses.h"

#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJFenceSubscription.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJHeadingSubscription.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJRangingSubscription.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJSLCSubscription.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJVisitMonitoringSubscription.h"

void QJDaemonClientRegisterSubscriptionClasses() {
    QJDaemonClient::addSubscription<QJSLCSubscription>(false);
    QJDaemonClient::addSubscription<QJHeadingSubscription>(false);
    QJDaemonClient::addSubscription<QJVisitMonitoringSubscription>(false);
    QJDaemonClient::addSubscription<QJFenceSubscription>(false);
    QJDaemonClient::addSubscription<QJRangingSubscription>(false);
}

bool QJDaemonClient::isSignificantLocationChangeSubscribed() {
    auto* subscription = getSubscriptionIfExists_internal<QJSLCSubscription>();
    return subscription && subscription->isRegistered();
}

bool QJDaemonClient::anySubscription(const std::function<bool(QJTransientSubscriptionBase&)>& answers) {
    MutexLock lock(fMutex);
    for (auto& [type, subscription] : fSubscriptions)
        if (subscription && answers(*subscription))
            return true;
    return false;
}

bool QJDaemonClient::getLocationRequestParameters(double& desiredAccuracy, double& distanceFilter) {
    return anySubscription([&](QJTransientSubscriptionBase& subscription) {
        return subscription.getLocationRequestParameters(desiredAccuracy, distanceFilter);
    });
}

bool QJDaemonClient::isLocationBatchingEnabled() {
    return anySubscription([](QJTransientSubscriptionBase& subscription) { return subscription.isBatching(); });
}

bool QJDaemonClient::holdsLocationProcessAssertion() {
    return anySubscription(
        [](QJTransientSubscriptionBase& subscription) { return subscription.hasProcessAssertion(); });
}
