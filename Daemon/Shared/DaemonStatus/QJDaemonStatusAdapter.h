#pragma once
// The daemon status service ("QJDaemonStatus"). QJDaemonStatus is its working object, a notifier that
// counts linger registrations and keeps the data reachability; QJDaemonStatusAdapter is the service in
// front of it. Both live on "QJDaemonStatusSilo"; other silos reach them through proxies only.
//
// The reachability follows the platform's reachability of the default route from beginService to
// endService: 0 not reachable, 1 cellular only, 2 Wi-Fi, posted as 6 on every change.
//
// The client management subsystem will grow this service; for now it answers exactly the linger queries,
// the reachability and notifications 4, 6 and 17 that the runtime relies on.
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include "Platform/Net/PVNetworkReachability.h"

#include <memory>
#include <string>

class QJDaemonStatus : public QJDaemonStatus_Type::Notifier {
public:
    explicit QJDaemonStatus(std::shared_ptr<QJIntersiloUniverse> universe);

    bool hasLingerClients() const { return fLingering; }
    QJDaemonStatus_Type::Reachability reachability() const { return fReachability; }
    // Posts 6 (kept for later registrants) when the value changes.
    void setReachability(QJDaemonStatus_Type::Reachability reachability);
    bool isSleeping() const { return fSleeping; }
    // Posts 2 (going to sleep) or 3 (woke) when the state changes. Nothing tracks the platform's sleep
    // yet: the power subsystem and tests drive it.
    void setSleeping(bool sleeping);

    std::string notificationName(QJDaemonStatus_Type::Notification n) override;
    bool registerForNotificationInternal(QJDaemonStatus_Type::Notification n) override;
    bool unregisterForNotificationInternal(QJDaemonStatus_Type::Notification n) override;

private:
    void setLingering(bool lingering);

    bool fLingering = false;
    QJDaemonStatus_Type::Reachability fReachability = QJDaemonStatus_Type::kReachabilityNone;
    bool fSleeping = false;
};

class QJDaemonStatusAdapter : public QJNotifierServiceAdapter, public virtual QJDaemonStatusProtocol {
public:
    QJDaemonStatusAdapter();
    ~QJDaemonStatusAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    void beginService() override;
    void endService() override;

    bool syncgetHasLingerClients() override;
    int32_t syncgetReachability() override;
    void setReachability(int32_t reachability) override;
    bool syncgetIsSleeping() override;
    void setSleeping(bool sleeping) override;
    // The location system snapshot's questions. The service follows neither external power nor the
    // wireless modem yet: those answer false and 0 ("not known"); airplane mode is the last flag of 8.
    void fetchIsAirplaneModeEnabledWithReply(QJReply<void(bool)> reply) override;
    void fetchReachabilityWithReply(QJReply<void(int32_t)> reply) override;
    void fetchIsBatteryConnectedWithReply(QJReply<void(bool)> reply) override;
    void fetchWirelessModemClientCountWithReply(QJReply<void(int32_t)> reply) override;

    // Registers the class under "QJDaemonStatusAdapter" (the vendor finds it for "QJDaemonStatus").
    static void registerServiceClass();

    // The service's value for the platform's reachability flags.
    static QJDaemonStatus_Type::Reachability reachabilityFromFlags(PVNetworkReachabilityFlags flags);

private:
    void startFollowingReachability();
    void stopFollowingReachability();

    std::shared_ptr<QJDaemonStatus> fStatus;
    std::shared_ptr<PVNetworkReachability> fNetworkReachability;
};
