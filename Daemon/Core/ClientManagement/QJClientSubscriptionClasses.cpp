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

bool QJDaemonClient::getLocationRequestParameters(double& desiredAccuracy, double& distanceFilter) {
    MutexLock lock(fMutex);
    for (auto& [type, subscription] : fSubscriptions)
        if (subscription && subscription->getLocationRequestParameters(desiredAccuracy, distanceFilter))
            return true;
    return false;
}

bool QJDaemonClient::isLocationBatchingEnabled() {
    MutexLock lock(fMutex);
    for (auto& [type, subscription] : fSubscriptions)
        if (subscription && subscription->isBatching())
            return true;
    return false;
}

bool QJDaemonClient::holdsLocationProcessAssertion() {
    MutexLock lock(fMutex);
    for (auto& [type, subscription] : fSubscriptions)
        if (subscription && subscription->hasProcessAssertion())
            return true;
    return false;
}
