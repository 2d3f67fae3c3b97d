#include "Daemon/Core/ClientManagement/Subscriptions/QJVisitMonitoringSubscription.h"

#include "Daemon/Core/ClientManagement/QJClientKey.h"
#include "Daemon/Core/ClientManagement/QJClientServiceType.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/IPC/QJConnectionMessageNames.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {} // namespace

void QJVisitMonitoringSubscriptionAdapter::initWithSubscription(QJVisitMonitoringSubscription* subscription) {
    fSubscription = subscription;
    fValid = true;
}

void QJVisitMonitoringSubscriptionAdapter::onSignificantLocationVisit(QJSignificantVisit visit) {
    if (fValid && fSubscription)
        fSubscription->onSignificantLocationVisit(visit);
}

void QJVisitMonitoringSubscriptionAdapter::invalidate() {
    fValid = false;
    fSubscription = nullptr;
}

QJVisitMonitoringSubscription::QJVisitMonitoringSubscription(Delegate* delegate,
                                                             std::shared_ptr<QJIntersiloUniverse> universe,
                                                             QJClientManagerAuthorizationContextRef context,
                                                             QJClientManager_Type::Name name)
    : QJTransientSubscription(delegate, std::move(universe), std::move(context), std::move(name)),
      fAdapter(std::make_shared<QJVisitMonitoringSubscriptionAdapter>()) {
    fAdapter->initWithSubscription(this);
    if (auto manager = visitManager())
        manager->connectClientWithKey(fAdapter, QJClientKey::keyString(clientName()));
}

QJVisitMonitoringSubscription::~QJVisitMonitoringSubscription() {
    if (fVisitManager)
        fVisitManager->disconnectClient(fAdapter);
    fVisitManager.reset();
    fAdapter->invalidate();
    fAdapter.reset();
}

QJTransientSubscriptionBase::HandlerMap QJVisitMonitoringSubscription::handlerMap() {
    return {{kQJConnectionMessageSignificantLocationVisit,
             subscriptionHandler(&QJVisitMonitoringSubscription::handleSignificantLocationVisitRequest)}};
}

std::shared_ptr<QJSignificantVisitManagerProtocol> QJVisitMonitoringSubscription::visitManager() {
    if (!fVisitManagerAsked) {
        fVisitManagerAsked = true;
        fVisitManager = universe()->vendor()->proxyForService<QJSignificantVisitManagerProtocol>(
            "QJSignificantVisitManager");
        if (fVisitManager)
            fVisitManager->registerDelegate(fAdapter, universe()->silo());
    }
    return fVisitManager;
}

void QJVisitMonitoringSubscription::handleSignificantLocationVisitRequest(bool subscribe,
                                                                          const QJNameValuePair& payload) {
    const std::string display = clientName().displayName();
    PVLOG_DEFAULT(
        QJConnectionLogHandle(),
        "{\"msg%{public}.0s\":\"#slv Client subscribe\", \"client\":%{public, location:escape_only}s, "
        "\"subscribe\":%{public}hhd}",
        "", display.c_str(), subscribe);
    auto manager = visitManager();
    if (subscribe) {
        int type = 0;
        if (payload.contains(kQJConnectionMessageSignificantLocationVisitTypeKey)) {
            if (!isEntitled("com.veltrix.vantaged.slv_configurer")) {
                PVLOG_FAULT(QJConnectionLogHandle(),
                            "{\"msg%{public}.0s\":\"Client is not entitled to provide #SLV configuration\", "
                            "\"key\":%{public, location:escape_only}s}",
                            "", display.c_str());
                return;
            }
            if (!payload.get(kQJConnectionMessageSignificantLocationVisitTypeKey, type)) {
                PVLOG_FAULT(QJConnectionLogHandle(),
                            "{\"msg%{public}.0s\":\"Client provided invalid #SLV configuration\", "
                            "\"key\":%{public, location:escape_only}s}",
                            "", display.c_str());
                return;
            }
        }
        if (manager)
            manager->startMonitoringSignificantVisitsForClientType(fAdapter, type);
    } else if (manager) {
        manager->stopMonitoringSignificantVisitsForClient(fAdapter);
    }
    modifySubscription(kQJConnectionMessageSignificantLocationVisit, subscribe);
}

void QJVisitMonitoringSubscription::onSignificantLocationVisit(const QJSignificantVisit& visit) {
    const std::string display = clientName().displayName();
    const std::string text = visit.description();
    if (!isServiceAllowed(kQJClientServiceTypeVisit)) {
        PVLOG_DEFAULT(
            QJConnectionLogHandle(),
            "{\"msg%{public}.0s\":\"#slv Not delivering visit due to insufficient authorization\", "
            "\"visit\":%{private, location:escape_only}s, \"client\":%{public, location:escape_only}s}",
            "", text.c_str(), display.c_str());
        return;
    }
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "{\"msg%{public}.0s\":\"#slv Sending visit to client\", \"visit\":%{private, "
                  "location:escape_only}s, \"client\":%{public, location:escape_only}s}",
                  "", text.c_str(), display.c_str());
    PVDataRef data = visit.archivedData();
    if (!data)
        return;
    QJNameValuePair payload;
    payload.set("kQJConnectionMessageSignificantLocationVisitKey", PVTypeRef(data));
    sendMessage(std::make_shared<QJConnectionMessage>(kQJConnectionMessageSignificantLocationVisit,
                                                      payload.getDictionary()),
                true);
}
