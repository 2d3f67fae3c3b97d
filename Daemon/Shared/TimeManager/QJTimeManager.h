#pragma once
// QJTimeManager: the service "QJTimeManager" on "QJTimeManagerSilo", the daemon's one meeting point with
// the platform time service (docs/TimeManager.md):
// - it offers GNSS UTC time from the GNSS layers as the service's GPS time, whenever it is more than 600 s
//   from the last time it offered (the host clock is never set);
// - it answers the service's reference time with its uncertainty;
// - while the service keeps baseband time and the platform transfers GPS time, it keeps the receiver
//   running in 18 s bursts, at most once per 900 s and then every 15 to 20 minutes, by registering with
//   the GNSS provider ("proactive time").
// One manager per process, made by the first beginService and kept for the process's life.
#include "Daemon/Shared/TimeManager/QJTimeManagerProtocol.h"
#include "Daemon/Shared/TimeManager/QJTimeManager_Type.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <cstdint>
#include <memory>
#include <string>

class QJPersistentTimer;
namespace QJLocationProvider_Type {
class Client;
struct NotificationData;
} // namespace QJLocationProvider_Type

class QJTimeManager : public QJTimeManager_Type::Notifier, public std::enable_shared_from_this<QJTimeManager> {
public:
    static constexpr double kOfferThreshold = 600;     // s between offered GNSS times
    static constexpr double kGpsUncertainty = 0.1;     // s, the uncertainty of an offered GNSS time
    static constexpr double kBurstDuration = 18;       // s the receiver runs in a burst
    static constexpr double kMinimumInterval = 900;    // s between bursts at least
    static constexpr double kRetryInterval = 1200;     // s after a burst the retry fires at the latest
    static constexpr double kDeferralSlack = 5;        // s of early firing a retry still tolerates
    static constexpr double kClockSetBackLimit = 1800; // s a last burst may lie ahead before it is ignored
    static constexpr int32_t kBurstOperatingMode = 10;

    // Made on the silo by the first QJTimeManagerAdapter::beginService.
    explicit QJTimeManager(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJTimeManager() override;
    // Right after construction, once the manager is shared: observes the time service's baseband-time
    // notification and checks its state (when proactive time is enabled).
    void start();

    // Under the lock: offers utcMs (UTC milliseconds since 1970) when it is more than 600 s from the last
    // offered GNSS time. A time before the reference date (2001-01-01) is refused with a line.
    void setGpsTime(uint64_t utcMs);
    // Under the lock: the time service's reference time (false when it has none).
    bool getReferenceTime(double* time, double* uncertainty = nullptr);

    // The baseband-time-active notification, on the time service's thread: updates on the silo.
    void onBBTimeActiveNotification();
    void updateBBTimeActive();
    void startBBTimeActive();
    void stopBBTimeActive();
    void startBBTimeActiveJob();
    void onBBTimeActiveRetry(QJPersistentTimer* timer);
    void onBBNotification(int32_t notification);

    void shutdown() override;

    std::string notificationName(QJTimeManager_Type::Notification n) override;
    bool registerForNotificationInternal(QJTimeManager_Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(QJTimeManager_Type::Notification) override { return true; }

    bool proactiveEnabled() const { return fEnableProactiveBBTimeTransfer; }
    // For tests, on the silo: the retry timer's existence and the time of the last burst's start.
    bool hasRetryTimer() const { return fBBRetryTimer != nullptr; }
    bool hasGnssClient() const { return fBBClient != nullptr; }
    double lastBurstTime() const { return fLastBBTimeActiveJobTime; }

    // The process-wide manager (null before the first beginService).
    static std::shared_ptr<QJTimeManager> shared();
    // For tests: drops the process-wide manager (on its silo) and forgets the last offered GNSS time.
    static void resetForTesting();

private:
    void stopObserving();
    void armRetryTimer(double fireTime, double minimumEarlyFireProportion);

    bool fEnableProactiveBBTimeTransfer = true;
    std::unique_ptr<QJLocationProvider_Type::Client> fBBClient;
    std::unique_ptr<QJPersistentTimer> fBBRetryTimer;
    double fLastBBTimeActiveJobTime = -1;
    uint64_t fBBTimeActiveToken = 0; // the observation of the time service's notification
};

// The service object of "QJTimeManager".
class QJTimeManagerAdapter : public QJNotifierServiceAdapter, public virtual QJTimeManagerProtocol {
public:
    QJTimeManagerAdapter();
    ~QJTimeManagerAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJTimeManager* adaptee() const;

    void setGpsTime(uint64_t utcMs) override;
    void doAsyncOnTimeManager(QJTimeManager_Type::Block block) override;
    void doAsyncOnTimeManagerWithReply(QJTimeManager_Type::Block block, QJReply<void()> reply) override;
    bool syncgetDoSyncOnTimeManager(QJTimeManager_Type::Block block) override;
    std::optional<QJTimeManager_Type::ReferenceTime> syncgetReferenceTime() override;

private:
    std::shared_ptr<QJTimeManager> fManager;
};
