#pragma once
// The data-protection manager service ("QJDataProtectionManager") tells the daemon whether protected
// data can be read (not while the device is locked) and whether the device was unlocked since it
// booted; services that keep protected stores open, close or defer them on its notifications. While the
// device is locked it also holds a keep-alive transaction (setting
// "QJDataProtectionManager.LockedTransaction", default true), released one second after the next unlock.
//
// QJDataProtectionManager is the working object (a notifier), QJDataProtectionManagerAdapter the service
// in front of it; both live on "QJDataProtectionManagerSilo". The key bag's notifications arrive on a
// queue of their own and are carried onto the silo by a synchronous call; data availability and the
// transaction are touched only there, under the notifier's mutex. There is one manager per process,
// made by the adapter's first beginService and kept.
#include "Daemon/Core/DataProtection/QJDataProtectionManagerProtocol.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Process/PVTransaction.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>
#include <string>

class QJDataProtectionManager : public QJDataProtectionManager_Type::Notifier,
                                public std::enable_shared_from_this<QJDataProtectionManager> {
public:
    static constexpr const char* kLockedTransactionName = "QJDataProtectionManager::fLockedTransaction";
    static constexpr const char* kLockedTransactionSetting = "QJDataProtectionManager.LockedTransaction";

    // The process's manager, made on the calling (the manager's) silo with universe when there is none.
    static std::shared_ptr<QJDataProtectionManager>
    sharedInstance(const std::shared_ptr<QJIntersiloUniverse>& universe);
    // Tests: forget the process's manager (it is torn down on its silo).
    static void resetSharedInstanceForTesting();

    // Made on the manager's silo; observes the key bag and announces both notifications.
    static std::shared_ptr<QJDataProtectionManager> create(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJDataProtectionManager() override;

    // Re-sends the current availability (kept as the notification's last data).
    void postDataAvailability();
    // Asked of the key bag at every call.
    bool deviceUnlockedSinceBoot();
    QJDataProtectionManager_Type::DataAvailability dataAvailability();

    void onKeybagStateChange();
    void onDeviceUnlockedSinceBoot();

    std::string notificationName(QJDataProtectionManager_Type::Notification n) override;
    bool registerForNotificationInternal(QJDataProtectionManager_Type::Notification n) override;
    bool unregisterForNotificationInternal(QJDataProtectionManager_Type::Notification n) override;

    // The client factory of this notifier (also QJDataProtectionManager_Type::Client::create).
    static void createClient(std::unique_ptr<QJDataProtectionManager_Type::Client>& client,
                             QJDataProtectionManager_Type::Client::Callback callback, void* owner,
                             const std::shared_ptr<QJIntersiloUniverse>& universe);
    static void createClient(std::unique_ptr<QJDataProtectionManager_Type::Client>& client,
                             QJDataProtectionManager_Type::Client::Callback callback, void* owner,
                             const std::shared_ptr<QJIntersiloUniverse>& universe, const char* entityName);

private:
    explicit QJDataProtectionManager(std::shared_ptr<QJIntersiloUniverse> universe);
    void start();
    void takeLockedTransaction();
    void stopObservingFirstUnlock();
    void notifyUnlockedSinceBoot(bool unlocked);
    // The entries of the key bag's notifications, on their own queue.
    static void keybagStateChangeEntry(const std::weak_ptr<QJDataProtectionManager>& weak);
    static void deviceUnlockedSinceBootEntry(const std::weak_ptr<QJDataProtectionManager>& weak);
    static void runEntry(const std::weak_ptr<QJDataProtectionManager>& weak, const char* name,
                         void (QJDataProtectionManager::*handler)());

    QJDataProtectionManager_Type::DataAvailability fDataAvailability =
        QJDataProtectionManager_Type::kDataAvailabilityAvailable;
    PVTransactionRef fLockedTransaction;
    PVDispatchQueueRef fNotificationQueue;
    PVNotifyToken fLockStatusToken = kPVNotifyTokenNone;
    PVNotifyToken fFirstUnlockToken = kPVNotifyTokenNone;
};

class QJDataProtectionManagerAdapter : public QJNotifierServiceAdapter,
                                       public virtual QJDataProtectionManagerProtocol {
public:
    QJDataProtectionManagerAdapter();
    ~QJDataProtectionManagerAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    // Registers the class under "QJDataProtectionManagerAdapter" (found for "QJDataProtectionManager").
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    // The bound manager, or null.
    QJDataProtectionManager* adaptee() const;

    void fetchDataAvailabilityWithReply(QJReply<void(int32_t)> reply) override;
    int32_t syncgetDataAvailability() override;
    bool syncgetDeviceUnlockedSinceFirstBoot() override;
    void postDataAvailability() override;

private:
    std::shared_ptr<QJDataProtectionManager> fManager;
};
