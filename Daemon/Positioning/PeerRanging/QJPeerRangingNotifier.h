#pragma once
// QJPeerRangingNotifier: the working object of "QJPeerRangingNotifier" on "QJPeerRangingNotifierSilo". It
// owns the peer ranging manager and is its delegate: the manager's requests go to the Wi-Fi service, the
// Wi-Fi service's power and ranging notifications come back to the manager, and the manager's results and
// errors go to the clients (the client sessions) as notification 0, never kept for later clients. It
// listens to the Wi-Fi service's ranging notification only while a client is registered. Everything runs
// on its silo.
#include "Daemon/Positioning/PeerRanging/QJPeerRangingManager.h"
#include "Daemon/Shared/Bluetooth/QJPeerRanging_Type.h"
#include "Daemon/Shared/WifiService/QJWifiServiceClient.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <memory>

class QJPersistentTimer;

class QJPeerRangingNotifier : public QJPeerRangingNotifier_Type::Notifier,
                              public QJPeerRangingManagerDelegate,
                              public QJWifiServiceClient::IReceiver {
public:
    using Notification = QJPeerRangingNotifier_Type::Notification;

    explicit QJPeerRangingNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJPeerRangingNotifier() override;

    void shutdown() override;
    std::string notificationName(Notification n) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    // ---- the manager's delegate ----
    void onPeerRangingResults(const std::vector<QJPeerRangingResult>& results,
                              const std::vector<QJPeerRangingError>& errors) override;
    void startRanging(const std::vector<QJRangingPeerInternal>& peers, double timeout) override;
    void allowBeingRanged(const std::vector<QJRangingPeerInternal>& peers, bool enable) override;
    void setTimeoutTimer(double fireDate) override;
    void registerForWifiRanging() override;
    void unregisterForWifiRanging() override;
    bool usesStandardThreshold() override { return false; }

    // ---- the Wi-Fi service ----
    void onWifiNotification(int client, const QJWifiService_Type::Notification& n,
                            const QJWifiService_Type::NotificationData& data) override;

    void onTimer();
    QJPeerRangingManager& manager() { return fManager; }

private:
    static void timerTrampoline(QJPersistentTimer* timer, void* context);

    QJPeerRangingManager fManager;
    std::unique_ptr<QJWifiServiceClient> fWifiClient;
    std::unique_ptr<QJPersistentTimer> fTimeoutTimer;
};
