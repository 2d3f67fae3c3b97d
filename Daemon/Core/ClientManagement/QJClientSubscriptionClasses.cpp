#include "Daemon/Core/ClientManagement/QJClientSubscriptionClasses.h"

#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJHeadingSubscription.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJSLCSubscription.h"

void QJDaemonClientRegisterSubscriptionClasses() {
    QJDaemonClient::addSubscription<QJSLCSubscription>(false);
    QJDaemonClient::addSubscription<QJHeadingSubscription>(false);
}
