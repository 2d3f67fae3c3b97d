/*
 * Turns key-bag lock and first-unlock events into client notifications and holds a transaction
 * while the device is locked. An event comes in on the manager's private queue, where runEntry
 * resolves a weak reference and blocks while the handler runs on the silo; the handler asks the
 * key bag again, updates its state and notifies. start takes the first reading in the same way and
 * may run only once a shared_ptr owns the object, which create sees to. The adapter binds the
 * process-wide manager in beginService and passes its queries on to it.
 */
#include "Daemon/Core/DataProtection/QJDataProtectionManager.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Device/PVKeyBag.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <mutex>

namespace {

using Type = QJDataProtectionManager_Type;

PVLogRef notifierLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Notifier");
    return log;
}

std::mutex& sharedMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::shared_ptr<QJDataProtectionManager>& shared() {
    static auto* manager = new std::shared_ptr<QJDataProtectionManager>;
    return *manager;
}

bool lockedTransactionWanted() {
    bool wanted = true; // also when the key is absent
    QJDaemonSettings::instance()->getExact(QJDataProtectionManager::kLockedTransactionSetting, wanted);
    return wanted;
}

// The activity line of a key-bag entry, when debug logging of the notifiers is on.
void logActivity(const char* name, const void* self) {
    if (!PVLogTypeEnabled(notifierLog(), kPVLogTypeDebug))
        return;
    PVLOG_DEBUG(notifierLog(),
                "{\"msg%{public}.0s\":\"%{public}s\", \"event\":%{public, location:escape_only}s, "
                "\"this\":\"%{public}p\"}",
                "", name, "activity", self);
}

} // namespace

// ---- the manager ----

std::shared_ptr<QJDataProtectionManager>
QJDataProtectionManager::sharedInstance(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    // Held across the creation too, so two first callers cannot make two managers. The mutex is
    // not recursive, so nothing under create may call back into this method. Once a manager
    // exists, the universe passed in is ignored.
    std::lock_guard<std::mutex> lock(sharedMutex());
    if (!shared())
        shared() = create(universe);
    return shared();
}

void QJDataProtectionManager::resetSharedInstanceForTesting() {
    // The reference is swapped out under the lock but released by a block on the silo, so the
    // destructor does not run under sharedMutex. The silo is fetched first because the move into
    // the block leaves manager empty. If someone else still holds the manager, it lives on until
    // they let go.
    std::shared_ptr<QJDataProtectionManager> manager;
    {
        std::lock_guard<std::mutex> lock(sharedMutex());
        manager.swap(shared());
    }
    if (manager) {
        auto silo = manager->universe()->silo();
        silo->async([gone = std::move(manager)] {});
    }
}

QJDataProtectionManager::QJDataProtectionManager(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJDataProtectionManager_Type::Notifier("DataProtectionManager", std::move(universe)),
      fNotificationQueue(
          PVDispatchQueue::createSerial("com.veltrix.vantaged.QJDataProtectionManager.keybag")) {}

std::shared_ptr<QJDataProtectionManager>
QJDataProtectionManager::create(std::shared_ptr<QJIntersiloUniverse> universe) {
    std::shared_ptr<QJDataProtectionManager> manager(new QJDataProtectionManager(std::move(universe)));
    manager->start();
    return manager;
}

// Were it destroyed, it stops observing the key bag and lets its transaction go.
QJDataProtectionManager::~QJDataProtectionManager() {
    PVNotify::cancel(fLockStatusToken);
    PVNotify::cancel(fFirstUnlockToken);
    fLockedTransaction.reset();
}

// The first reading and both announcements happen with the mutex held, and postDataAvailability
// takes it again, so the mutex has to be recursive.
void QJDataProtectionManager::start() {
    MutexLock lock(mutex());
    // Without content protection nothing is observed and the defaults stand: data available, and
    // unlocked since boot announced as true.
    bool announceUnlocked = true;
    if (PVKeyBag::isFormattedForContentProtection()) {
        std::weak_ptr<QJDataProtectionManager> weak = shared_from_this();
        // Observing starts before the state is read, so a change falling between the two still
        // reaches the handler. A strong reference in the block would let the registration keep the
        // manager alive, and the destructor that cancels it might then not run.
        fLockStatusToken = PVNotify::observe(PVKeyBag::kLockStatusNotification, fNotificationQueue,
                                             [weak](PVNotifyToken) { keybagStateChangeEntry(weak); });
        const int state = PVKeyBag::lockState();
        // A negative state is an error, such as -3: it is logged and availability stays at its
        // default, available, until a later notification finds the device locked. Locking counts
        // as locked here, whereas onKeybagStateChange does nothing for it.
        if (state < 0) {
            QJ_LEGACY_FAULT("Failed to determine lock state: %{public}d", state);
        } else if (state == PVKeyBag::kLockStateLocking || state == PVKeyBag::kLockStateLocked) {
            fDataAvailability = Type::kDataAvailabilityUnavailable;
            takeLockedTransaction();
        }
        fFirstUnlockToken = PVNotify::observe(PVKeyBag::kFirstUnlockNotification, fNotificationQueue,
                                              [weak](PVNotifyToken) { deviceUnlockedSinceBootEntry(weak); });
        // Asked after the observation is in place, so an unlock in between is not missed; if it
        // has already happened, the observation has no further use.
        announceUnlocked = deviceUnlockedSinceBoot();
        if (announceUnlocked)
            stopObservingFirstUnlock();
    }
    notifyUnlockedSinceBoot(announceUnlocked);
    postDataAvailability();
}

// Drops any transaction held and, when the setting allows it, takes a new one.
void QJDataProtectionManager::takeLockedTransaction() {
    fLockedTransaction.reset();
    if (lockedTransactionWanted())
        fLockedTransaction = PVTransactionCreate(kLockedTransactionName);
}

void QJDataProtectionManager::stopObservingFirstUnlock() {
    PVNotify::cancel(fFirstUnlockToken);
    fFirstUnlockToken = kPVNotifyTokenNone;
}

// data.availability keeps its default, available, in this notification even while the device is
// locked, so a receiver must check which notification it got before reading a field.
void QJDataProtectionManager::notifyUnlockedSinceBoot(bool unlocked) {
    Type::NotificationData data;
    data.deviceUnlockedSinceBoot = unlocked;
    notifyClientsWithData(Type::kNotificationDeviceUnlockedSinceFirstBoot, data, true);
}

void QJDataProtectionManager::postDataAvailability() {
    MutexLock lock(mutex());
    QJ_LEGACY_DEBUG("Data availability is now %d", int(fDataAvailability));
    Type::NotificationData data;
    data.availability = fDataAvailability;
    notifyClientsWithData(Type::kNotificationEncryptedDataAvailability, data, true);
}

// Only an answer of exactly 1 counts as unlocked; any other value gives false. No member is
// touched, so the mutex is not needed.
bool QJDataProtectionManager::deviceUnlockedSinceBoot() {
    const bool unlocked = PVKeyBag::unlockedSinceBoot() == 1;
    QJ_LEGACY_DEBUG("device unlocked since boot, %d", int(unlocked));
    return unlocked;
}

QJDataProtectionManager_Type::DataAvailability QJDataProtectionManager::dataAvailability() {
    MutexLock lock(mutex());
    return fDataAvailability;
}

void QJDataProtectionManager::keybagStateChangeEntry(const std::weak_ptr<QJDataProtectionManager>& weak) {
    runEntry(weak, "QJDataProtectionManager::onKeybagStateChange",
             &QJDataProtectionManager::onKeybagStateChange);
}

void QJDataProtectionManager::deviceUnlockedSinceBootEntry(
    const std::weak_ptr<QJDataProtectionManager>& weak) {
    runEntry(weak, "QJDataProtectionManager::onDeviceUnlockedSinceBoot",
             &QJDataProtectionManager::onDeviceUnlockedSinceBoot);
}

// A key-bag notification arrives off the silo: name it, then run its handler on the silo and wait.
void QJDataProtectionManager::runEntry(const std::weak_ptr<QJDataProtectionManager>& weak, const char* name,
                                       void (QJDataProtectionManager::*handler)()) {
    QJCallbackProfilerSetName(name);
    // The strong reference keeps the manager alive through the blocking call, and because that
    // call waits, the block may capture self and handler by reference. A notification that arrives
    // after the manager has gone ends here.
    auto self = weak.lock();
    if (!self)
        return;
    auto silo = self->universe()->silo();
    silo->assertOutside();
    logActivity(name, self.get());
    silo->sync([&] { ((*self).*handler)(); });
}

// The state is read here rather than carried by the notification, so after several quick changes
// the latest one decides. Locking and error values match neither branch and change nothing.
void QJDataProtectionManager::onKeybagStateChange() {
    MutexLock lock(mutex());
    const int state = PVKeyBag::lockState();
    QJ_LEGACY_DEBUG("Got lock state change notification to %d (our data availability is %d)", state,
                    int(fDataAvailability));
    if (state == PVKeyBag::kLockStateUnlocked) {
        // The daemon stays up one more second after an unlock.
        PVTransactionRef lingering = std::move(fLockedTransaction);
        fLockedTransaction.reset();
        // The block owns the transaction until it has run. Locking again within that second takes
        // a new transaction, while the old one still ends on its own timer.
        universe()->silo()->afterInterval(1.0, [lingering = std::move(lingering)] {});
        // Only a real change is posted: a second unlock finds the data available already. The
        // locked branch has no such test and posts at every lock.
        if (fDataAvailability == Type::kDataAvailabilityUnavailable) {
            fDataAvailability = Type::kDataAvailabilityAvailable;
            postDataAvailability();
        }
    } else if (state == PVKeyBag::kLockStateLocked) {
        takeLockedTransaction();
        fDataAvailability = Type::kDataAvailabilityUnavailable;
        postDataAvailability();
    }
}

void QJDataProtectionManager::onDeviceUnlockedSinceBoot() {
    MutexLock lock(mutex());
    // The key bag is asked instead of taking the notification's word. If it still says no, false
    // is announced and the observation stays in place for the next one.
    const bool unlocked = deviceUnlockedSinceBoot();
    if (unlocked)
        stopObservingFirstUnlock();
    notifyUnlockedSinceBoot(unlocked);
}

std::string QJDataProtectionManager::notificationName(Type::Notification n) {
    return std::to_string(int(n));
}

bool QJDataProtectionManager::registerForNotificationInternal(Type::Notification) {
    return true;
}

bool QJDataProtectionManager::unregisterForNotificationInternal(Type::Notification) {
    return true;
}

void QJDataProtectionManager::createClient(std::unique_ptr<Type::Client>& client,
                                           Type::Client::Callback callback, void* owner,
                                           const std::shared_ptr<QJIntersiloUniverse>& universe) {
    client = Type::Client::create(callback, owner, universe);
}

void QJDataProtectionManager::createClient(std::unique_ptr<Type::Client>& client,
                                           Type::Client::Callback callback, void* owner,
                                           const std::shared_ptr<QJIntersiloUniverse>& universe,
                                           const char* entityName) {
    client = Type::Client::create(callback, owner, universe, entityName);
}

// ---- the adapter ----

QJDataProtectionManagerAdapter::QJDataProtectionManagerAdapter()
    : QJNotifierServiceAdapter(&QJDataProtectionManagerProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJDataProtectionManagerAdapter::~QJDataProtectionManagerAdapter() {
    // Hands the reference to the silo, so if it is the last one the manager is destroyed there and
    // not on the thread dropping the adapter.
    if (fManager)
        getSilo()->async([manager = std::move(fManager)] {});
}

QJSiloRef QJDataProtectionManagerAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJDataProtectionManagerSilo");
    return sSilo;
}

void QJDataProtectionManagerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJDataProtectionManagerAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJDataProtectionManagerAdapter>("QJDataProtectionManagerAdapter");
}

void QJDataProtectionManagerAdapter::beginService() {
    fManager = QJDataProtectionManager::sharedInstance(universe());
    setAdaptedNotifier(fManager.get());
    PV_ASSERT(nullptr != notifier());
}

void QJDataProtectionManagerAdapter::endService() {
    if (fManager)
        fManager->shutdown();
}

// The cast gives null when no notifier is bound or the bound one is of another class, so the
// callers below test the result.
QJDataProtectionManager* QJDataProtectionManagerAdapter::adaptee() const {
    return dynamic_cast<QJDataProtectionManager*>(notifier());
}

void QJDataProtectionManagerAdapter::fetchDataAvailabilityWithReply(QJReply<void(int32_t)> reply) {
    if (QJDataProtectionManager* manager = adaptee())
        reply(int32_t(manager->dataAvailability()));
}

int32_t QJDataProtectionManagerAdapter::syncgetDataAvailability() {
    // Without a manager the answer is 1, available, whereas the unlocked-since-boot query below
    // answers false.
    QJDataProtectionManager* manager = adaptee();
    return manager ? int32_t(manager->dataAvailability()) : int32_t(Type::kDataAvailabilityAvailable);
}

bool QJDataProtectionManagerAdapter::syncgetDeviceUnlockedSinceFirstBoot() {
    QJDataProtectionManager* manager = adaptee();
    return manager && manager->deviceUnlockedSinceBoot();
}

void QJDataProtectionManagerAdapter::postDataAvailability() {
    QJ_LEGACY_DEBUG("client of QJDataProtectionManager is requesting a re-broadcast of data availability");
    if (QJDataProtectionManager* manager = adaptee())
        manager->postDataAvailability();
}
