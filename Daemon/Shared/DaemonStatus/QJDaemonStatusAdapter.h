#pragma once
// The daemon status service ("QJDaemonStatus"). QJDaemonStatus is its working object: a notifier that
// turns the platform's device state into notifications (QJDaemonStatusTypes.h), keeps the latest values
// in its state tracker, counts linger registrations, follows system sleep and wake and holds the sleep
// acknowledgement back for keep-alive clients. QJDaemonStatusAdapter is the service in front of it. Both
// live on "QJDaemonStatusSilo"; other silos reach them through proxies only. Platform callbacks arrive on
// the main run loop and run their handler on the silo while the main thread waits.
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusStateTracker.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include "Platform/Core/PVDictionary.h"
#include "Platform/Net/PVNetworkReachability.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class PVRadioPreferences;
class QJPushServiceState;
class PVSystemPreferences;
class PVTransaction;

class QJDaemonStatus : public QJDaemonStatus_Type::Notifier,
                       public std::enable_shared_from_this<QJDaemonStatus> {
public:
    using Type = QJDaemonStatus_Type;

    // On the service's silo. start() registers with the platform and sets the watchers up (it needs the
    // object's own shared pointer for the callbacks).
    explicit QJDaemonStatus(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJDaemonStatus() override;
    void start();

    QJDaemonStatusStateTracker& stateTracker() { return *fStateTracker; }
    bool hasLingerClients();
    bool isSleeping() const { return fSleeping; }
    double wakeTime() const { return fWakeTime; }
    size_t keepAliveClientCount() const { return fKeepAliveClients.size(); }
    bool registerPowerKeepAlive(bool registering, uint64_t client, const std::string& dbgMessage);
    void notifyMigrationPerformed();
    bool batteryConnected();
    int32_t wirelessModemClientCount();

    // ---- notifier ----
    std::string notificationName(Type::Notification n) override;
    bool registerForNotificationInternal(Type::Notification n) override;
    bool unregisterForNotificationInternal(Type::Notification n) override;

    // ---- platform messages (on the silo; the trampolines bring them there) ----
    void onPowerMessage(uint32_t messageType, intptr_t notificationID);
    void onReachabilityFlags(PVNetworkReachabilityFlags flags);
    void onDynamicStore();
    void onDisplayNotification();
    void onLockNotification();
    void onBatterySaverModeNotification();
    void onThermalNotification();
    void onAirplaneModeChanged();
    void onPushServiceStatus(bool connected);
    void onRestrictedPowerMode(uint32_t notificationType);
    void onBatteryStatusChanged(uint32_t source, uint32_t messageType);
    void handleBatteryNotification(uint32_t source);
    // Simulation hooks: the values as if the platform had reported them.
    void setReachability(Type::Reachability reachability);
    void setSleeping(bool sleeping);

    static Type::Reachability reachabilityFromFlags(PVNetworkReachabilityFlags flags);
    static int32_t chargerTypeFromDescription(const std::string* description);
    static bool batteryFromProperties(const PVDictionaryRef& properties, Type::Battery& battery,
                                      int64_t& current, int64_t& maximum);
    // The names of the named notifications it watches.
    static constexpr const char* kDisplayNotification = "com.veltrix.homeshell.hasBlankedScreen";
    static constexpr const char* kLockNotification = "com.veltrix.homeshell.lockstate";
    static constexpr const char* kBatterySaverNotification = "com.veltrix.system.batterysavermode";

private:
    void registerForSystemPower();
    void setUpWatchers();
    void registerForRestrictedPowerModeNotifications();
    void updateRestrictedPowerMode();
    void registerForBatteryStatusChanges();
    void unregisterForBatteryStatusChanges();
    void tearDownWatchers();
    void publishFlag(Type::Notification n, bool value);
    void publishValue(Type::Notification n, int32_t value);
    // Runs a platform callback's handler on the silo, the calling thread waiting, while the service still
    // lives; the callback names itself (its qualified name) to the profiling hook and, with debug logging,
    // runs in the activity "QJ: <name>". The callback's reference is let go on the silo, so a service whose
    // last other reference went meanwhile is destroyed there and not on the platform's thread.
    static void enterSilo(const std::weak_ptr<QJDaemonStatus>& weak, const char* name,
                          const std::function<void(QJDaemonStatus&)>& handler);

    std::unique_ptr<QJDaemonStatusStateTracker> fStateTracker;
    uint64_t fRootPowerConnection = 0;
    std::shared_ptr<PVNetworkReachability> fReachability;
    bool fBatteryRegistered = false;
    // One interest per power source matched at registration, all released at teardown.
    std::vector<uint64_t> fBatteryInterests;
    std::shared_ptr<PVRadioPreferences> fRadioPreferences;
    std::set<uint64_t> fKeepAliveClients;
    std::unique_ptr<PVTransaction> fKeepAliveTransaction;
    bool fSleeping = false;
    std::unique_ptr<PVTransaction> fSleepTransaction;
    intptr_t fPendingPowerNotification = 0;
    double fWakeTime = 0;
    bool fPushServiceConnected = false;
    std::unique_ptr<QJPushServiceState> fPushServiceState;
    bool fDisplayRegistered = false, fLockRegistered = false, fBatterySaverRegistered = false;
    std::shared_ptr<PVSystemPreferences> fRestrictedModePreferences;
    bool fStarted = false;
};

class QJDaemonStatusAdapter : public QJNotifierServiceAdapter, public virtual QJDaemonStatusProtocol {
public:
    QJDaemonStatusAdapter();
    ~QJDaemonStatusAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    void beginService() override;
    void endService() override;
    QJDaemonStatus* adaptee() const { return fStatus.get(); }

    void fetchIsAirplaneModeEnabledWithReply(QJReply<void(bool)> reply) override;
    void fetchReachabilityWithReply(QJReply<void(int32_t)> reply) override;
    void fetchIsBatteryConnectedWithReply(QJReply<void(bool)> reply) override;
    void fetchWirelessModemClientCountWithReply(QJReply<void(int32_t)> reply) override;
    bool syncgetAirplaneMode() override;
    bool syncgetHasLingerClients() override;
    int32_t syncgetReachability() override;
    bool syncgetIsSleeping() override;
    bool syncgetPushServiceConnectionState() override;
    void notifyMigrationPerformed() override;
    bool syncgetRegisterPowerKeepAliveClientDbgMessage(bool registering, uint64_t client,
                                                       std::string dbgMessage) override;
    void doAsyncOnDaemonStatus(QJDaemonStatusBlock block) override;
    void doAsyncOnDaemonStatusWithReply(QJDaemonStatusValueBlock block,
                                        QJReply<void(int64_t)> reply) override;
    bool syncgetDoSyncOnDaemonStatus(QJDaemonStatusBlock block) override;
    void setReachability(int32_t reachability) override;
    void setSleeping(bool sleeping) override;

    // Registers the class under "QJDaemonStatusAdapter" (the vendor finds it for "QJDaemonStatus").
    static void registerServiceClass();

    // The service's value for the platform's reachability flags.
    static QJDaemonStatus_Type::Reachability reachabilityFromFlags(PVNetworkReachabilityFlags flags) {
        return QJDaemonStatus::reachabilityFromFlags(flags);
    }

private:
    std::shared_ptr<QJDaemonStatus> fStatus;
};
