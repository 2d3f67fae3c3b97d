#pragma once
// QJVisitMonitoringSubscription: one session's visits. The subscription is connected to the visit
// manager with its client key for as long as it exists; between a subscribe and the next unsubscribe
// the visit manager monitors visits for it, and each visit reported is sent to the client as a keyed
// archive of the visit's own fields, provided the authorization allows visits (others are dropped).
//
// Everything runs on the session's silo; the visit manager reaches the adapter there, and only while
// the adapter is valid.
#include "Daemon/Core/ClientManagement/QJTransientSubscription.h"
#include "Daemon/Core/SignificantChange/QJSignificantVisitManagerProtocol.h"

#include <atomic>
#include <memory>

class QJVisitMonitoringSubscription;

class QJVisitMonitoringSubscriptionAdapter : public QJIntersiloProxyDelegateProtocol,
                                             public virtual QJSignificantVisitManagerClientProtocol {
public:
    void initWithSubscription(QJVisitMonitoringSubscription* subscription);
    void onSignificantLocationVisit(QJSignificantVisit visit) override;
    void invalidate();
    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }

private:
    QJVisitMonitoringSubscription* fSubscription = nullptr;
    std::atomic<bool> fValid{false};
};

class QJVisitMonitoringSubscription : public QJTransientSubscription<QJVisitMonitoringSubscription> {
public:
    static constexpr const char* kClassName = "QJVisitMonitoringSubscription";

    QJVisitMonitoringSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                                  QJClientManagerAuthorizationContextRef context,
                                  QJClientManager_Type::Name name);
    ~QJVisitMonitoringSubscription() override;

    static HandlerMap handlerMap();
    void handleSignificantLocationVisitRequest(bool subscribe, const QJNameValuePair& payload);
    void onSignificantLocationVisit(const QJSignificantVisit& visit);

private:
    std::shared_ptr<QJSignificantVisitManagerProtocol> visitManager();

    std::shared_ptr<QJVisitMonitoringSubscriptionAdapter> fAdapter;
    std::shared_ptr<QJSignificantVisitManagerProtocol> fVisitManager;
    bool fVisitManagerAsked = false;
};
