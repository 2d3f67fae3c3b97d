/*
 * Connects numbered notification kinds to named platform postings and passes each posting on to
 * the clients of its kind. The table kKinds drives this: a registration comes in through the base
 * class's hooks, changeRegistration() checks the kind, and setRegistered() observes or cancels its
 * names, keeping the tokens in fTokens. A posting arrives on the silo's queue in onPosted(), which
 * hands the kind to the base class for delivery. The adapter obtains the notifier when the service
 * begins and shuts it down when the service ends. A weak global pointer lets adapters share one
 * notifier until it is shut down.
 */
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Prefs/PVManagedConfiguration.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <mutex>

namespace {

using Kind = QJBasaltNotifier_Type::Notification;

// One kind: the tokens it uses (-1: none) with their names, and its two warnings.
struct KindInfo {
    Kind kind;
    // Indexes into fTokens; names[slot] belongs to tokens[slot]. No two kinds may share an index,
    // or cancelling one kind would cancel the other's observer.
    int tokens[2];
    const char* names[2];
    const char* alreadyRegistered;
    const char* notRegistered;
};

// The managed-configuration service posts its profile-list change under the managed-preferences name.
const std::string& daemonPreferencesName() {
    // Static because nameOf() hands out a pointer into this string, which must stay valid after
    // the call.
    static const std::string name = PVPreferences::changeNotificationName(QJDaemonSettings::kDomain);
    return name;
}

// Cancelled in this order at shutdown.
const KindInfo kKinds[] = {
    {Kind::kDaemonSettingsChanged,
     {0, 1},
     {nullptr, PVPreferences::kManagedPreferencesChangedNotification},
     "Attempted to re-register for daemon settings while already registered",
     "#Warning Attempted to unregister for daemon settings while not registered"},
    {Kind::kKeepAppsUpToDateChanged,
     {3, -1},
     {"kKeepAppsUpToDateEnabledChangedNotification", nullptr},
     "Attempted to re-register for KeepAppsUpToDate while already registered",
     "#Warning Attempted to unregister for KeepAppsUpToDate while not registered"},
    {Kind::kSuggestedActionNudge,
     {4, -1},
     {"com.veltrix.vantaged.suggested-action-nudge", nullptr},
     "Attempted to re-register for SuggestedActionNudge while already registered",
     "#Warning Attempted to unregister for SuggestedActionNudge while not registered"},
    {Kind::kCloudConfigurationChanged,
     {5, -1},
     {"com.veltrix.managedconfiguration.cloudconfigurationchanged", nullptr},
     "Attempted to re-register for CloudConfigurationDidChange while already registered",
     "#Warning Attempted to unregister for CloudConfigurationDidChange while not registered"},
    {Kind::kVeltrixAccountChanged,
     {2, -1},
     {"com.veltrix.vantaged.veltrixAccountDidChange", nullptr},
     "Attempted to re-register for VeltrixAccountDidChange while already registered",
     "#Warning Attempted to unregister for VeltrixAccountDidChange while not registered"},
    {Kind::kProfileListChanged,
     {6, -1},
     {PVPreferences::kManagedPreferencesChangedNotification, nullptr},
     "Attempted to re-register for ProfileListChange while already registered",
     "#Warning Attempted to unregister for ProfileListChange while not registered"},
    {Kind::kAccountStoreChanged,
     {7, -1},
     {"com.veltrix.medialibrary.accountstorechanged", nullptr},
     "Attempted to re-register for AccountStoreChanged while already registered",
     "#Warning Attempted to unregister for AccountStoreChanged while not registered"},
    {Kind::kSignificantTimeChange,
     {8, -1},
     {"SignificantTimeChangeNotification", nullptr},
     "Attempted to re-register for SignificantTimeChange while already registered",
     "#Warning Attempted to unregister for SignificantTimeChange while not registered"},
    {Kind::kDiagsnapStarted,
     {9, -1},
     {"com.veltrix.diagsnap.diagsnapStarted", nullptr},
     "#Warning Attempted to re-register for DiagsnapTrigger while already registered",
     "#Warning Attempted to unregister for DiagsnapTrigger while not registered"},
    {Kind::kEffectiveSettingsChanged,
     {10, -1},
     // The managed configuration posts its effective-settings change under its own name (which is also
     // the profile-list name on this platform): a literal of ours would never be posted.
     {PVManagedConfiguration::kEffectiveSettingsChangedNotification, nullptr},
     "#Warning Attempted to re-register for EffectiveSettingsChange while already registered",
     "#Warning Attempted to unregister for EffectiveSettingsChange while not registered"},
};

// Returns null for a kind without a table entry, which includes kNoEvent as well as unknown
// numbers.
const KindInfo* infoFor(Kind kind) {
    for (const KindInfo& info : kKinds) {
        if (info.kind == kind)
            return &info;
    }
    return nullptr;
}

// Slot 0 of kind 0 has a null name in the table because its name is computed at run time; the
// other slots in use take theirs from the table.
const char* nameOf(const KindInfo& info, int slot) {
    if (info.kind == Kind::kDaemonSettingsChanged && slot == 0)
        return daemonPreferencesName().c_str();
    return info.names[slot];
}

PVLogRef motionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Motion");
    return log;
}

// Double registrations of kinds 0 to 7 are faults; the diagnostic-snapshot and effective-settings
// warnings belong to the motion category.
void warn(const KindInfo& info, bool alreadyRegistered) {
    const char* text = alreadyRegistered ? info.alreadyRegistered : info.notRegistered;
    const bool motion = info.kind == Kind::kDiagsnapStarted || info.kind == Kind::kEffectiveSettingsChanged;
    if (motion) {
        PVLOG_DEFAULT(motionLog(), "%{public}s", text);
    } else if (alreadyRegistered) {
        QJ_LEGACY_FAULT("%{public}s", text);
    } else {
        QJ_LEGACY_DEFAULT("%{public}s", text);
    }
}

std::mutex gSharedMutex;
// Weak, so the adapters decide how long the notifier lives. Once the last owner lets go, lock()
// gives null and the next request makes a new one. Guarded by gSharedMutex.
std::weak_ptr<QJBasaltNotifier> gShared;

} // namespace

// The universe matters only when a notifier is made; a caller who gets the existing one shares the
// silo it was built on. The lock covers both the check and the creation, so two callers at once
// cannot make two notifiers.
std::shared_ptr<QJBasaltNotifier>
QJBasaltNotifier::sharedNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    std::shared_ptr<QJBasaltNotifier> notifier = gShared.lock();
    // A notifier that was shut down refuses every client: a vendor started afresh gets a new one.
    if (!notifier || notifier->isShutdown()) {
        notifier = std::make_shared<QJBasaltNotifier>(universe);
        gShared = notifier;
    }
    return notifier;
}

QJBasaltNotifier::QJBasaltNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJBasaltNotifier_Type::Notifier(QJBasaltNotifier_Type::kServiceName, universe) {
    fTokens.fill(kPVNotifyTokenNone);
    // With any other sort of silo fQueue stays null, and setRegistered() then observes nothing.
    if (auto silo = std::dynamic_pointer_cast<QJDispatchSilo>(universe->silo()))
        fQueue = silo->queue();
}

QJBasaltNotifier::~QJBasaltNotifier() {
    // Observers hold a raw pointer to this object, so they must be gone before it is. After an
    // earlier shutdown() the flag makes this call skip the cancelling and its warnings.
    shutdown();
}

void QJBasaltNotifier::shutdown() {
    {
        MutexLock lock(mutex());
        QJBasaltNotifier_Type::Notifier::shutdown();
        if (fShutdownDone)
            return;
        fShutdownDone = true;
    }
    // Goes through the whole table, registered or not. With only kind 2 registered, its observer
    // is cancelled quietly and the other nine entries each log a "not registered" warning.
    for (const KindInfo& info : kKinds)
        setRegistered(info.kind, false);
}

std::string QJBasaltNotifier::notificationName(Notification n) {
    return std::to_string(int(n));
}

bool QJBasaltNotifier::registerForNotificationInternal(Notification n) {
    return changeRegistration(n, true);
}

// Reached when the last client of a kind leaves, so the names stay observed while another client
// remains.
bool QJBasaltNotifier::unregisterForNotificationInternal(Notification n) {
    return changeRegistration(n, false);
}

bool QJBasaltNotifier::changeRegistration(Notification n, bool registered) {
    // Must come before the lookup: kNoEvent has no table entry and would otherwise be logged and
    // refused as unknown.
    if (n == Kind::kNoEvent)
        return true;
    if (!infoFor(n)) {
        PVLOG_FAULT(QJCommonLogGenericHandle(), "Unknown %{public}s requested: %{public}d",
                    registered ? "registration" : "unregistration", int(n));
        return false;
    }
    setRegistered(n, registered);
    // True says that the kind is known. It is also returned when setRegistered() merely logged a
    // warning.
    return true;
}

// The first token is enough, because setRegistered() sets and clears the tokens of a kind
// together.
bool QJBasaltNotifier::isWatching(Notification n) const {
    const KindInfo* info = infoFor(n);
    return info && fTokens[size_t(info->tokens[0])] != kPVNotifyTokenNone;
}

void QJBasaltNotifier::setRegistered(Notification n, bool registered) {
    const KindInfo* info = infoFor(n);
    if (!info)
        return;
    // For a kind with one name the two flags agree; they can differ only for kind 0, which uses
    // tokens 0 and 1. Registering is refused if either is set, since overwriting a live token
    // would leave an observer nobody can cancel. Unregistering needs both set.
    bool anySet = false;
    bool allSet = true;
    for (int token : info->tokens) {
        // Skipped before the conversion to size_t, which would turn -1 into a huge index.
        if (token < 0)
            continue;
        const bool set = fTokens[size_t(token)] != kPVNotifyTokenNone;
        anySet = anySet || set;
        allSet = allSet && set;
    }
    if (registered) {
        if (anySet) {
            warn(*info, true);
            return;
        }
        for (int slot = 0; slot < 2; ++slot) {
            if (info->tokens[slot] < 0 || !fQueue)
                continue;
            // Both names of kind 0 report the same n, so its clients hear one notification per
            // posting of either name. The block runs on fQueue and uses this object directly, so
            // the token has to be cancelled while the object still exists.
            fTokens[size_t(info->tokens[slot])] = PVNotify::observe(
                nameOf(*info, slot), fQueue, [this, n](PVNotifyToken) { onPosted(n); }, this);
        }
        return;
    }
    if (!allSet) {
        warn(*info, false);
        return;
    }
    for (int token : info->tokens) {
        if (token < 0)
            continue;
        PVNotify::cancel(fTokens[size_t(token)]);
        // Marks the slot as free again; without it the next registration would be taken for a
        // double one.
        fTokens[size_t(token)] = kPVNotifyTokenNone;
    }
}

void QJBasaltNotifier::onPosted(Notification n) {
    // Clients of kind 0 read the settings as soon as they hear of the change, so the shared settings
    // are brought up to date first.
    if (n == Kind::kDaemonSettingsChanged)
        QJDaemonSettings::instance()->synchronize();
    MutexLock lock(mutex());
    notifyClientsWithData(n, QJBasaltNotifier_Type::NotificationData{}, false);
}

std::unique_ptr<QJBasaltNotifier_Type::Client>
QJBasaltNotifier_Type::Client::create(Callback callback, void* context,
                                      const std::shared_ptr<QJIntersiloUniverse>& universe) {
    // The class has to be in the registry before the vendor is asked for the service by name.
    QJBasaltNotifierRegisterService();
    return std::make_unique<Client>(kServiceName, nullptr, callback, context, universe);
}

// One silo serves the whole process, so a notifier made after a restart runs on the same queue as
// the one before it.
QJSiloRef QJBasaltNotifierAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJBasaltNotifierSilo");
    return silo;
}

void QJBasaltNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

QJBasaltNotifierAdapter::~QJBasaltNotifierAdapter() {
    // The notifier's mutex is bound to its silo: it is released there.
    if (fNotifier)
        getSilo()->async([notifier = std::move(fNotifier)] {});
}

void QJBasaltNotifierAdapter::beginService() {
    fNotifier = QJBasaltNotifier::sharedNotifier(universe());
    // The base class gets a plain pointer; fNotifier is what keeps the object alive behind it.
    setAdaptedNotifier(fNotifier.get());
    PV_ASSERT(nullptr != notifier());
}

// Keeps the reference, so adaptee() still answers after the service has ended. The notifier is
// released when the adapter is destroyed.
void QJBasaltNotifierAdapter::endService() {
    if (fNotifier)
        fNotifier->shutdown();
}

QJBasaltNotifier* QJBasaltNotifierAdapter::adaptee() const {
    return fNotifier.get();
}

void QJBasaltNotifierRegisterService() {
    // With call_once, callers arriving at the same time wait until the one registration is
    // complete.
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<QJBasaltNotifierAdapter>("QJBasaltNotifierAdapter"); });
}
