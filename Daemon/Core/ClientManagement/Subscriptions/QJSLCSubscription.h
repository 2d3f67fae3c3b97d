#pragma once
// QJSLCSubscription: one session's significant location changes. It keeps two registrations with the
// significant-change service apart: the persistent one by client key, which the service keeps in its
// own store and which outlives the session ("kQJConnectionMessagePersistentMonitoringEnabled" turns it
// on and off, on by default), and the subscription's own notifier registration, made while the client
// is subscribed and its authorization allows the relevant service type. Deliveries come only through the
// latter, and each one is checked against the authorization again before it goes out.
//
// It also records location-monitoring metrics: a session from an accepted subscribe request to the next
// delivered change, and a trigger for every delivered change.
//
// Everything runs on the session's silo.
#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Daemon/Core/ClientManagement/QJTransientSubscription.h"
#include "Daemon/Core/SignificantChange/QJSignificantChangeManager_Type.h"

#include <memory>

class QJSLCSubscription : public QJTransientSubscription<QJSLCSubscription> {
public:
    static constexpr const char* kClassName = "QJSLCSubscription";
    static constexpr double kDefaultDistanceThreshold = 500;

    QJSLCSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                      QJClientManagerAuthorizationContextRef context, QJClientManager_Type::Name name);
    ~QJSLCSubscription() override;

    static HandlerMap handlerMap();

    void handleRequestSignificantLocationChange(bool subscribe, const QJNameValuePair& payload);
    void handleMessagePersistentMonitoringEnabled(const std::shared_ptr<QJConnectionMessage>& message);
    void onAuthorizationContextChanged() override;
    void updateNonPersistentRegistration();

    QJSignificantChangeManager_Type::Client* significantChangeClient();
    void onSLCNotification(QJLocationProvider_Type::Notification notification,
                           const QJLocationProvider_Type::NotificationData& data);
    void sendSignificantLocationChange(const QJLocationProvider_Type::NotificationData& data);

    bool isRegistered() const { return fRegistered; }
    bool isSubscribedToChanges() const { return fSubscribed; }
    bool persistentMonitoringEnabled() const { return fPersistentMonitoringEnabled; }
    double distanceThreshold() const { return fDistanceThreshold; }
    int32_t powerBudget() const { return fPowerBudget; }
    const QJDaemonStats_Type::LocationMonitorSession& metricSession() const { return fMetricSession; }

private:
    // The service type the non-persistent registration follows for this client.
    int32_t relevantServiceType();
    std::shared_ptr<QJSignificantChangeManagerProtocol> managerProxy();
    void submitMetricSession();

    std::unique_ptr<QJSignificantChangeManager_Type::Client> fSLCClient;
    QJDaemonStats_Type::LocationMonitorSession fMetricSession;
    double fDistanceThreshold = kDefaultDistanceThreshold;
    int32_t fPowerBudget = 0;
    bool fPersistentMonitoringEnabled = true;
    bool fRegistered = false;
    bool fSubscribed = false;
    // Held weakly by the metric replies: gone once the subscription is.
    std::shared_ptr<QJSLCSubscription*> fAlive;
};
