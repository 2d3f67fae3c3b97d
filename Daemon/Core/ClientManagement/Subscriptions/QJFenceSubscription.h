#pragma once
// QJFenceSubscription: one session's regions. It reads the client's two region requests (monitor or stop
// monitoring a region, ask for its state), builds a circular region for the region manager or a beacon
// region for the beacon region manager and hands it over by value, and turns both managers'
// notifications about this client's regions into client messages. Regions always carry the session's
// own client key as their bundle, so a client reaches only its own regions; acting for another bundle
// takes the proxy entitlement. Payload values of the wrong type or out of range drop the request.
//
// It keeps one metrics session per kind of region and records a trigger for every entry or exit.
//
// Everything runs on the session's silo.
#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Daemon/Core/ClientManagement/QJTransientSubscription.h"
#include "Daemon/Core/Fence/QJBTLEBeaconRegion.h"
#include "Daemon/Core/Fence/QJFence.h"

#include <memory>
#include <string>

class QJNameValuePair;

// Puts one location record into a message payload: "Locations" (the record's 140 bytes as they are) and
// then "LocationCount" 1; true when both were stored, false (and nothing stored) when the data cannot be
// made.
bool QJWriteLocationToPayload(const QJDaemonLocation& location, QJNameValuePair& payload);

class QJFenceSubscription : public QJTransientSubscription<QJFenceSubscription> {
public:
    static constexpr const char* kClassName = "QJFenceSubscription";
    static constexpr int32_t kRegionBeacon = 0;
    static constexpr int32_t kRegionCircular = 1;

    QJFenceSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                        QJClientManagerAuthorizationContextRef context, QJClientManager_Type::Name name);
    ~QJFenceSubscription() override;

    static HandlerMap handlerMap();

    void handleMessageRegionState(const std::shared_ptr<QJConnectionMessage>& message);
    void handleRequestRegionMonitoring(bool subscribe, const QJNameValuePair& payload);

    void onFenceNotification(QJFenceManager_Type::Notification notification,
                             const QJFenceManager_Type::NotificationData& data);
    void onBTLEFenceNotification(QJBTLEFenceManager_Type::Notification notification,
                                 const QJBTLEFenceManager_Type::NotificationData& data);

    static void fenceToNvp(const QJFenceManager_Type::Fence& fence, QJNameValuePair& out);
    static void beaconRegionToNvp(const QJBTLEBeaconRegion_Type::MonitoredRegion& region,
                                  QJNameValuePair& out);
    // QJWriteLocationToPayload.
    static bool daemonLocationToNvp(const QJDaemonLocation& location, QJNameValuePair& out);

    bool isEntitledForRegionProxyService();
    bool isEntitledForRegionWhileNearby();
    bool fenceManagerSupported() const { return fFenceManagerSupported; }
    const QJDaemonStats_Type::LocationMonitorSession& locationMonitorSession() const {
        return fLocationMonitorSession;
    }
    const QJDaemonStats_Type::BeaconMonitorSession& beaconMonitorSession() const {
        return fBeaconMonitorSession;
    }

    struct CommonFlags;

private:
    // The clients' callbacks: on the subscription's silo, into the handlers above.
    static void fenceTrampoline(int client, const QJFenceManager_Type::Notification& notification,
                                const QJFenceManager_Type::NotificationData& data, void* context);
    static void btleFenceTrampoline(int client, const QJBTLEFenceManager_Type::Notification& notification,
                                    const QJBTLEFenceManager_Type::NotificationData& data, void* context);
    bool readRequestHead(const QJNameValuePair& payload, int32_t& type, std::string& name,
                         std::string& onBehalf, CommonFlags& flags);
    QJFenceManager_Type::Client* createFenceClient();
    QJBTLEFenceManager_Type::Client* createBTLEFenceClient();
    void sendFenceRequest(const char* what, const QJFenceManager_Type::Fence& fence);
    void queueBeaconRequest(const char* what, const QJBTLEBeaconRegion_Type::MonitoredRegion& region);
    void endLocationSession();
    void endBeaconSession(bool atDestruction);
    void send(const char* name, const QJNameValuePair& payload, bool isLocationInformation);
    void sendRegionState(const QJNameValuePair& payload);
    void sendRegionMonitoring(const QJNameValuePair& payload);
    void sendRegionMonitoringError(const QJNameValuePair& payload);
    void sendRegionMonitoringSetupCompleted(const QJNameValuePair& payload);
    void sendRegionMonitoringResponseDelayed(const QJNameValuePair& payload);
    void recordLocationTrigger(const QJFenceManager_Type::NotificationData& data, int32_t eventType);

    std::unique_ptr<QJBTLEFenceManager_Type::Client> fBTLEFenceClient;
    std::unique_ptr<QJFenceManager_Type::Client> fFenceClient;
    bool fFenceManagerSupported = false;
    QJDaemonStats_Type::LocationMonitorSession fLocationMonitorSession;
    QJDaemonStats_Type::BeaconMonitorSession fBeaconMonitorSession;
    std::string fClientKey;
    // Held weakly by the metric context replies: gone once the subscription is.
    std::shared_ptr<QJFenceSubscription*> fAlive;
};
