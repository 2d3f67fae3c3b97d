/*
 * Keeps two paired daemons in step: the watch turns its clients' registrations into subscribe
 * messages, and the phone answers by registering with its odometer and sending readings back. A
 * shared base owns the transport, publishes the connection and runs connectionUpdate on a link,
 * unlock or fitness-tracking change, which calls the role's stateSync. Messages enter through
 * receiveCompanionMessage; timers repeat subscriptions, notice silence and expire coarse
 * elevation. The mutex guarding this state must be recursive, because locked methods call others
 * that lock again. An adapter creates the role that fits the platform and offers it as a service.
 */
#include "Daemon/Shared/Companion/QJCompanionNotifier.h"

#include "Daemon/Analytics/QJElevationMTXAggregator.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerProtocol.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingNotifier.h"
#include "Daemon/Motion/FitnessTracking/QJRunningAggregatorMTXProtocol.h"
#include "Daemon/Motion/MotionAlarm/QJMotionAlarmNotifierProtocol.h"
#include "Daemon/Motion/MotionSync/QJMotionSyncStore.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibratorWiring.h"
#include "Daemon/Shared/Companion/QJCompanionPayloads.h"
#include "Daemon/Shared/Companion/QJCompanionTransport.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserverProtocol.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifier.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifierProtocol.h"
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALPaircastStatus.h"
#include "External/ActivityLogger/QJActivityLoggerClient.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <limits>
#include <mutex>
#include <set>

namespace {

using Type = QJCompanionNotifier_Type;
// The largest double stands for no time at all: as a timer interval it means off, and in
// fLastMessageTime it means that no message has come yet.
constexpr double kNever = std::numeric_limits<double>::max();
constexpr double kStateSyncPeriod = 10;

PVLogRef motionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Motion");
    return log;
}

// The model lists of the resources, read once.
struct ModelLists {
    // The entries are prefixes of model identifiers, not whole identifiers (see beginsWithAny).
    std::vector<std::string> notElevationCapable, listed;
};
// The static is filled on first use and kept for the life of the process, so a failed read is not
// tried again. Both lists are then empty: each model counts as elevation capable and none as
// listed.
const ModelLists& modelLists() {
    static const ModelLists lists = [] {
        ModelLists out;
        PVDataRef data =
            PVDataCreateWithContentsOfFile(PVResources::path("Companion/PairedDeviceModels.plist"), 1 << 16);
        auto plist = data ? PVCast<PVDictionary>(PVPropertyListCreateWithData(data)) : nullptr;
        if (!plist)
            PVLOG_ERROR(motionLog(), "#Warning the paired device model lists cannot be read");
        // A missing plist, a missing key or an entry that is not a string adds nothing, so one bad
        // entry does not cost the rest of its list.
        auto read = [&](const char* key, std::vector<std::string>& into) {
            if (auto array = plist ? plist->valueForKeyAs<PVArray>(key) : nullptr)
                for (const auto& item : *array)
                    if (auto text = PVCast<PVString>(item))
                        into.push_back(text->str());
        };
        read("NotElevationCapable", out.notElevationCapable);
        read("Listed", out.listed);
        return out;
    }();
    return lists;
}

// Compares the start of the model with each prefix: "A1" matches both "A1" and "A12", while a
// model shorter than the prefix does not match. An empty prefix would match every model.
bool beginsWithAny(const std::string& model, const std::vector<std::string>& prefixes) {
    for (const auto& prefix : prefixes)
        if (model.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

// present lets a caller tell a configured value from the fallback even when the two are equal.
// Without settings, or without the key, the fallback comes back.
double motionSetting(const char* key, double fallback, bool* present = nullptr) {
    double value = fallback;
    auto settings = QJMotionCore::getSettings();
    const bool found = settings && settings->getDouble(key, value);
    if (present)
        *present = found;
    return found ? value : fallback;
}

// Gives null when the universe has no vendor or the service is not enabled, so callers test the
// result and quietly leave out the optional service.
template <class P>
std::shared_ptr<P> serviceProxy(const std::shared_ptr<QJIntersiloUniverse>& universe, const char* name) {
    auto vendor = universe->vendor();
    if (!vendor || !vendor->isServiceEnabled(name))
        return nullptr;
    return vendor->proxyForService<P>(name);
}

} // namespace

// ---- clients of the inputs ----

struct QJCompanionNotifier::Clients {
    // The callbacks get the notifier as a raw context pointer, so these clients must be gone
    // before the notifier is. Each callback takes the notifier's mutex first, because what it
    // calls expects the mutex to be held.
    std::unique_ptr<QJDataProtectionManager_Type::Client> dataProtection;
    std::unique_ptr<QJFitnessTrackingNotifier_Type::Client> fitnessTracking;
    std::unique_ptr<QJMotionStateObserver_Type::Client> motionStateObserver;

    // The unlock gates the watch's coarse elevation subscription and the phone's ping. Running
    // connectionUpdate with the unchanged link state gives both another try as soon as the flag
    // turns.
    static void onDataProtection(int, const QJDataProtectionManager_Type::Notification& n,
                                 const QJDataProtectionManager_Type::NotificationData& data, void* context) {
        auto* self = static_cast<QJCompanionNotifier*>(context);
        MutexLock lock(self->mutex());
        if (n != QJDataProtectionManager_Type::kNotificationDeviceUnlockedSinceFirstBoot)
            return;
        self->fUnlockedSinceFirstBoot = data.deviceUnlockedSinceBoot;
        self->connectionUpdate(self->isTransportConnected());
    }
    // Fitness tracking gates subscriptions in the same way as the unlock, so a change goes through
    // connectionUpdate too: turning it off makes the watch give up coarse elevation and the phone
    // drop its coarse source.
    static void onFitnessTracking(int, const QJFitnessTrackingNotifier_Type::Notification& n,
                                  const QJFitnessTrackingNotifier_Type::NotificationData&, void* context) {
        auto* self = static_cast<QJCompanionNotifier*>(context);
        MutexLock lock(self->mutex());
        if (n == QJFitnessTrackingNotifier_Type::kNotificationFitnessTrackingEnabled)
            self->fFitnessTracking = true;
        else if (n == QJFitnessTrackingNotifier_Type::kNotificationFitnessTrackingDisabled)
            self->fFitnessTracking = false;
        self->connectionUpdate(self->isTransportConnected());
    }
    // Passes the notification on to the role's own handler; the phone's version sends vehicular
    // states to the watch.
    static void onMotionStateObserver(int, const QJMotionStateObserver_Type::Notification& n,
                                      const QJMotionStateObserver_Type::NotificationData& data,
                                      void* context) {
        auto* self = static_cast<QJCompanionNotifier*>(context);
        MutexLock lock(self->mutex());
        self->handleMotionStateObserverNotification(int32_t(n), data);
    }
};

// The mutex is held throughout, so a callback arriving on another thread waits until the members
// are set. The transport comes last, once the flags that its handlers depend on have been read.
QJCompanionNotifier::QJCompanionNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : Type::Notifier(Type::kServiceName, universe), fStateSyncInterval(kNever),
      fStateSyncTimer(universe->silo()->newTimer()), fClients(std::make_unique<Clients>()) {
    MutexLock lock(mutex());
    bool present = false;
    const double interval = motionSetting("CompanionStateSyncInterval", kNever, &present);
    if (present)
        fStateSyncInterval = interval;
    fStateSyncTimer->setHandler([this] {
        MutexLock lock(mutex());
        handleStateSyncTimerExpiry();
    });

    fClients->dataProtection =
        QJDataProtectionManager_Type::Client::create(&Clients::onDataProtection, this, universe);
    // Registration comes before the synchronous read below, so a first unlock that falls between
    // the two is still notified.
    fClients->dataProtection->registerForNotification(
        QJDataProtectionManager_Type::kNotificationDeviceUnlockedSinceFirstBoot);
    if (auto dataProtection =
            serviceProxy<QJDataProtectionManagerProtocol>(universe, "QJDataProtectionManager"))
        fUnlockedSinceFirstBoot = dataProtection->syncgetDeviceUnlockedSinceFirstBoot();
    fClients->fitnessTracking =
        QJFitnessTrackingNotifier_Type::Client::create(&Clients::onFitnessTracking, this, universe);
    fClients->fitnessTracking->registerForNotification(
        QJFitnessTrackingNotifier_Type::kNotificationFitnessTrackingEnabled);
    fClients->fitnessTracking->registerForNotification(
        QJFitnessTrackingNotifier_Type::kNotificationFitnessTrackingDisabled);
    fClients->motionStateObserver =
        QJMotionStateObserver_Type::Client::create(&Clients::onMotionStateObserver, this, universe);
    fClients->motionStateObserver->registerForNotification(
        QJMotionStateObserver_Type::kNotificationVehicularState);

    // The flag tells the transport which role it plays: true on everything that is not a watch.
    fTransport = QJCompanionTransport::create(universe->silo(), !QJPlatformInfo::isWatch());
    // No lock is taken here because receiveCompanionMessage takes it itself. The connection
    // handler below does lock, since connectionUpdate asserts that its caller holds the mutex.
    fTransport->setReceivedMessageHandler([this](uint16_t type, const PVDataRef& data) {
        receiveCompanionMessage(static_cast<Type::Type>(type), data);
    });
    fTransport->setConnectionUpdateHandler([this](bool connected) {
        MutexLock lock(mutex());
        connectionUpdate(connected);
    });
    // Publishes the status alone instead of running connectionUpdate: that would call stateSync,
    // and the derived class, whose version is wanted, is not constructed yet.
    publishConnection(fTransport->isConnected());
}

// The handlers captured this, so they are taken off the transport before it is released. The
// clients, which also point here, and the timer follow, and shutdown() comes last, when these
// sources can no longer call in.
QJCompanionNotifier::~QJCompanionNotifier() {
    if (fTransport) {
        fTransport->setReceivedMessageHandler(nullptr);
        fTransport->setConnectionUpdateHandler(nullptr);
    }
    fTransport.reset();
    fClients.reset();
    if (fStateSyncTimer)
        fStateSyncTimer->invalidate();
    shutdown();
}

// Guards the methods that rely on their caller's lock instead of taking their own. The const_cast
// is needed because mutex() is not const while this check is.
void QJCompanionNotifier::assertLocked() const {
    PV_ASSERT_MSG(const_cast<QJCompanionNotifier*>(this)->mutex().__assertOwned(),
                  "(fMutex).__assertOwned()");
}

// Hands on the raw message bytes, not a decoded record, so the observer does its own decoding.
// Without an enabled observer service the update is dropped.
void QJCompanionNotifier::passToMotionStateObserver(const PVDataRef& data) const {
    if (auto observer =
            serviceProxy<QJMotionStateObserverProtocol>(universe(), QJMotionStateObserver_Type::kServiceName))
        observer->receiveMotionStateUpdate(data);
}

void QJCompanionNotifier::passToMotionSyncStore(const PVDataRef& data) const {
    // The store decodes and checks the record itself, on its own silo.
    if (auto store = serviceProxy<QJMotionSyncStoreProtocol>(universe(), QJMotionSyncStore_Type::kServiceName))
        store->doAsyncOnMotionSyncStore([data](QJMotionSyncStore& s) { s.receiveArchivedMotionCals(data); });
}

// The transport is null until the base constructor has made it and again once the destructor has
// released it; both count as not connected.
bool QJCompanionNotifier::isTransportConnected() const {
    return fTransport && fTransport->isConnected();
}

// The list names the models that cannot measure elevation, so a model nobody has listed counts as
// capable.
bool QJCompanionNotifier::isElevationCapableModel(const std::string& model) {
    return !beginsWithAny(model, modelLists().notElevationCapable);
}

// Works the other way round from the elevation list: a model has to be named to count, so an
// unknown one is not listed.
bool QJCompanionNotifier::isListedModel(const std::string& model) {
    return beginsWithAny(model, modelLists().listed);
}

// With no paired device known the answer is true, in line with the treatment of unknown models, so
// a missing device record does not block a coarse elevation subscription by itself.
bool QJCompanionNotifier::isPairedDeviceElevationCapable() const {
    if (!fTransport || !fTransport->pairedDevice())
        return true;
    return isElevationCapableModel(fTransport->pairedDevice()->modelIdentifier);
}

bool QJCompanionNotifier::isPairedDeviceListedModel() const {
    if (!fTransport || !fTransport->pairedDevice())
        return false;
    return isListedModel(fTransport->pairedDevice()->modelIdentifier);
}

// Sends the status twice, once as a bare flag and once with details, for clients of either
// notification. Without a paired device the version fields keep their defaults and
// elevationCapable is true. The details describe the paired device even when connected is false.
void QJCompanionNotifier::publishConnection(bool connected) {
    Type::NotificationData status;
    status.connected = connected;
    notifyClientsWithData(Type::kNotificationConnectionStatus, status, true);
    Type::NotificationData detailed;
    detailed.connectionInfo.connected = connected;
    if (fTransport && fTransport->pairedDevice()) {
        const PVCompanionDevice& device = *fTransport->pairedDevice();
        detailed.connectionInfo.osMajorVersion = device.osMajorVersion;
        detailed.connectionInfo.osMinorVersion = device.osMinorVersion;
        detailed.connectionInfo.osPatchVersion = device.osPatchVersion;
    }
    detailed.connectionInfo.elevationCapable = isPairedDeviceElevationCapable();
    notifyClientsWithData(Type::kNotificationDetailedConnectionStatus, detailed, true);
}

// The one path for link changes, and also for unlock and fitness-tracking changes, so clients can
// hear the same status several times in a row. The caller must hold the mutex. Clients are told
// first, then the role brings its subscriptions in line, and the metrics and the activity log
// follow.
void QJCompanionNotifier::connectionUpdate(bool connected) {
    assertLocked();
    // The conditional yields a copy of the optional, and binding it to a const reference keeps
    // that copy alive to the end of the method.
    const auto& device = fTransport ? fTransport->pairedDevice() : std::optional<PVCompanionDevice>{};
    // The model is given as Unknown while disconnected, even if the paired device is still known,
    // and also when its identifier is empty.
    const std::string model = connected && device && !device->modelIdentifier.empty()
                                  ? device->modelIdentifier
                                  : std::string("Unknown");
    publishConnection(connected);
    stateSync(connected);
    // The fitness-session collector and the elevation metrics hear it with whether the phone is a listed
    // model; the collector also names it.
    const bool listed = isPairedDeviceListedModel();
    QJFitnessTrackingMTX::instance().updateCompanionConnection(connected, model.c_str(), listed);
    if (auto* elevationMetrics = QJElevationMTXAggregator::instance())
        elevationMetrics->setCompanionState(connected, listed);

    // The paired device's status for the activity log: its model only when the paired device is new.
    ALActivityLog entry;
    entry.setTimestamp(PVAbsoluteTimeGetCurrent());
    ALQJPaircastStatus& status = entry.mutablePaircastStatus();
    const std::string identity = device ? device->uniqueIdentifier : std::string();
    // The identity of the last device is remembered, also across updates without a device, so the
    // model is logged once per change of device. For updates with devices A, A, B the first and
    // the third carry a model.
    if (device && fPairedDeviceIdentity != identity) {
        fPairedDeviceIdentity = identity;
        status.setPairedModelId(device->modelIdentifier);
        PVLOG_DEFAULT(motionLog(), "Paired device model,%{public}s", device->modelIdentifier.c_str());
    }
    status.setConnectionStatus(connected ? 1 : 0);
    QJActivityLoggerLogData(universe(), entry);
    PVLOG_DEFAULT(motionLog(),
                  "Paircast connection update,status,%d,prevDisconnection,%f,modelID,%{public}s,"
                  "uniqueIDOverride,%{private}s,localDeviceID,%{private}s",
                  int(connected), fTransport ? fTransport->pairedDeviceLastSeenTimestamp() : 0.0,
                  model.c_str(), identity.c_str(), QJCompanionTransport::localDeviceIdentifier().c_str());
}

// Turns the periodic check on with a period of 10 or off with kNever. First delay and period are
// the same, so a repeated call starts the wait afresh: called at 0 and again at 4, the timer is
// next due at 14. The phone calls this after nearly every message, so there the timer runs out
// only after a stretch of silence.
void QJCompanionNotifier::setStateSyncTimer(bool enable) {
    assertLocked();
    fStateSyncInterval = enable ? kStateSyncPeriod : kNever;
    fStateSyncTimer->setNextFireAfterDelay(fStateSyncInterval, fStateSyncInterval);
    // An idle timer is logged as 0, since kNever would print as a number of some three hundred
    // digits.
    PVLOG_DEBUG(motionLog(), "timer interval,%f", fStateSyncInterval == kNever ? 0.0 : fStateSyncInterval);
}

// Logs the request before looking at the transport, so the log shows the attempt even when there
// is no transport and the message is dropped. Null data is allowed and logged as size 0; subscribe
// messages and the ping use it.
void QJCompanionNotifier::sendCompanionMessage(Type::Type type, const PVDataRef& data, int32_t priority,
                                               bool fireAndForget, bool encrypt, bool bypassConnectionCheck,
                                               double timeout) const {
    PVLOG_INFO(
        motionLog(),
        "Sending message,type,%d,size,%lu,priority,%ld,fireAndForget,%d,encrypt,%d,bypassConnectionCheck,%d,"
        "timeout,%f",
        int(type), static_cast<unsigned long>(data ? data->length() : 0), long(priority), int(fireAndForget),
        int(encrypt), int(bypassConnectionCheck), timeout);
    if (fTransport)
        fTransport->sendMessage(data, type, priority, fireAndForget, encrypt, bypassConnectionCheck, timeout);
}

// ---- the watch ----

QJCompanionNotifierWatch::QJCompanionNotifierWatch(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJCompanionNotifier(universe), fSpectatorTimer(universe->silo()->newTimer()) {
    // The timer gets its handler here but no fire time; checkAndToggleSpectatorSubscriptions sets
    // one when it finds the link down.
    fSpectatorTimer->setHandler([this] {
        MutexLock lock(mutex());
        checkAndToggleSpectatorSubscriptions();
    });
}

// Stopped here and not in the base destructor, because the handler uses members of this class,
// which are gone by the time the base destructor runs.
QJCompanionNotifierWatch::~QJCompanionNotifierWatch() {
    fSpectatorTimer->invalidate();
}

// Coarse elevation subscriptions and motion states are sent with fireAndForget off. The cycling
// and elevation subscribes can go without it, since stateSync repeats them; a coarse subscription
// is sent once and then remembered in fCoarseElevationSubscribed.
void QJCompanionNotifierWatch::send(Type::Type type, const PVDataRef& data) const {
    const bool fireAndForget = type != Type::kOdometerCoarseElevationSubscribe &&
                               type != Type::kOdometerCoarseElevationUnsubscribe &&
                               type != Type::kMotionStateUpdate;
    sendCompanionMessage(type, data, Type::kMessagePriority, fireAndForget, false, false,
                         Type::kMessageTimeout);
}

// The base registers the client first, so that clientCount already includes it when
// toggleCoarseElevationSubscription asks for at least one client. A second client sends the
// cycling or elevation subscribe again, which the phone ignores while its flag is set.
bool QJCompanionNotifierWatch::registerForNotification(int client, Notification n,
                                                       const Type::RegistrationInfo& info) {
    MutexLock lock(mutex());
    PVLOG_DEBUG(motionLog(), "Registering for companion notification type %d", int(n));
    const bool result = QJCompanionNotifier::registerForNotification(client, n, info);
    if (result) {
        switch (n) {
        case Type::kNotificationSessionOverride:
            PVLOG_DEBUG(motionLog(), "Last Overridden Session,%ld, Registration Info Overridden Session,%ld",
                        long(fLastOverriddenSession), long(info.overriddenSession));
            // One session is kept for all clients, so the latest registration wins: after clients
            // ask for 3 and then 5, the phone is told 5.
            fLastOverriddenSession = info.overriddenSession;
            sendLastOverriddenSession();
            break;
        case Type::kNotificationOdometerCycling:
            send(Type::kOdometerCyclingSubscribe);
            break;
        case Type::kNotificationOdometerElevation:
            send(Type::kOdometerElevationSubscribe);
            break;
        case Type::kNotificationCoarseElevation:
            toggleCoarseElevationSubscription(true);
            break;
        default:
            break;
        }
    }
    // Runs even if the registration was refused. It brings the repeat timer in line with the
    // present client counts when the link is up and fitness tracking is on.
    stateSync(isTransportConnected());
    return result;
}

// The base removes the client first, so a count of 0 means that the last one has just gone, and
// only then is the phone told to stop. While other clients remain, the subscription stays as it
// is.
bool QJCompanionNotifierWatch::unregisterForNotification(int client, Notification n) {
    MutexLock lock(mutex());
    PVLOG_DEBUG(motionLog(), "Unregistering for companion notification type %d", int(n));
    const bool result = QJCompanionNotifier::unregisterForNotification(client, n);
    if (result) {
        switch (n) {
        case Type::kNotificationSessionOverride:
            if (clientCount(n) == 0) {
                // With the last client gone the remembered session is cleared as well. While
                // others remain it is kept, even if the client that set it is the one leaving.
                fLastOverriddenSession = 0;
                send(Type::kStrideCalDataUnsubscribe);
            }
            break;
        case Type::kNotificationOdometerCycling:
            if (clientCount(n) == 0)
                send(Type::kOdometerCyclingUnsubscribe);
            break;
        case Type::kNotificationOdometerElevation:
            if (clientCount(n) == 0)
                send(Type::kOdometerElevationUnsubscribe);
            break;
        case Type::kNotificationCoarseElevation:
            // No count is tested here because the toggle looks at it itself and stays subscribed
            // while clients remain.
            toggleCoarseElevationSubscription(false);
            break;
        default:
            break;
        }
    }
    stateSync(isTransportConnected());
    return result;
}

// A session that cannot be encoded sends nothing, so the phone keeps the one it was last given.
void QJCompanionNotifierWatch::sendLastOverriddenSession() const {
    PVDataRef payload = QJCompanionPayloads::encodeSession(fLastOverriddenSession);
    if (!payload) {
        PVLOG_DEFAULT(motionLog(), "#Warning Error serializing session override (%ld): %{public}s",
                      long(fLastOverriddenSession), "not serializable");
        return;
    }
    send(Type::kStrideCalDataSubscribe, payload);
}

// Sends the running subscriptions again, because the phone drops its cycling and elevation flags
// when it believes the link lost. The repeats also count as signs of life for the phone's
// keep-alive check. The timer keeps going while there are cycling or elevation clients; a session
// override alone does not start it.
void QJCompanionNotifierWatch::stateSync(bool connected) {
    MutexLock lock(mutex());
    if (connected && fFitnessTracking) {
        const int cycling = clientCount(Type::kNotificationOdometerCycling);
        const int elevation = clientCount(Type::kNotificationOdometerElevation);
        if (cycling > 0)
            send(Type::kOdometerCyclingSubscribe);
        if (elevation > 0)
            send(Type::kOdometerElevationSubscribe);
        if (clientCount(Type::kNotificationSessionOverride) > 0)
            sendLastOverriddenSession();
        setStateSyncTimer(cycling > 0 || elevation > 0);
    }
    // Runs on both sides of the connection test, since a lost link is what starts the expiry of
    // the coarse elevation subscription.
    checkAndToggleSpectatorSubscriptions();
}

// Another turn of the repeat: stateSync sends the subscriptions again and sets the timer for the
// next period, or turns it off once the cycling and elevation clients are gone.
void QJCompanionNotifierWatch::handleStateSyncTimerExpiry() {
    MutexLock lock(mutex());
    PVLOG_DEBUG(motionLog(), "Sync state with Companion");
    stateSync(true);
}

// A coarse elevation subscription outlives a short loss of the link. While disconnected this
// checks again after kSpectatorRecheck until the paired device has been unseen for more than
// kSpectatorExpiry. With the link up the toggle decides and the recheck is put off for good.
void QJCompanionNotifierWatch::checkAndToggleSpectatorSubscriptions() {
    assertLocked();
    if (isTransportConnected()) {
        toggleCoarseElevationSubscription(true);
        fSpectatorTimer->setNextFireTime(kNever);
        return;
    }
    if (PVAbsoluteTimeGetCurrent() - transport()->pairedDeviceLastSeenTimestamp() > kSpectatorExpiry) {
        PVLOG_DEFAULT(motionLog(), "#Warning Spectator subscriptions expired");
        toggleCoarseElevationSubscription(false);
        // The toggle returns early while the transport is down, so the flag has to be cleared
        // here. Otherwise the next connection would find the subscription apparently in place and
        // would not ask for it again.
        fCoarseElevationSubscribed = false;
        return;
    }
    fSpectatorTimer->setNextFireAfterDelay(kSpectatorRecheck);
}

// Asks for a change; the outcome depends on the state. When subscribed, it unsubscribes if fitness
// tracking is off, or if enable is false and no clients are left: with enable false and two
// clients it stays. When not subscribed, it subscribes only if every condition below holds. The
// flag changes together with the message, so each change is sent once.
void QJCompanionNotifierWatch::toggleCoarseElevationSubscription(bool enable) {
    assertLocked();
    const int clients = clientCount(Type::kNotificationCoarseElevation);
    PVLOG_DEBUG(
        motionLog(),
        "coarse elevation sub,enable,%d,transport,%d,subsCompleted,%d,unlockSinceBoot,%d,fitnessTracking,%d,"
        "numClients,%d",
        int(enable), int(isTransportConnected()), int(fCoarseElevationSubscribed),
        int(fUnlockedSinceFirstBoot), int(fFitnessTracking), clients);
    // Nothing can be sent without a link, and the flag stays as it is, which is what lets a
    // subscription survive a short gap.
    if (!isTransportConnected())
        return;
    if (fCoarseElevationSubscribed) {
        if (!fFitnessTracking || (!enable && clients == 0)) {
            send(Type::kOdometerCoarseElevationUnsubscribe);
            fCoarseElevationSubscribed = false;
        }
        return;
    }
    // Any of these can still be missing when a client registers. The unlock and fitness-tracking
    // callbacks and a new connection lead back here through stateSync, so the subscription goes
    // out once the last condition is met.
    if (enable && clients > 0 && isPairedDeviceElevationCapable() && fUnlockedSinceFirstBoot &&
        fFitnessTracking) {
        send(Type::kOdometerCoarseElevationSubscribe);
        fCoarseElevationSubscribed = true;
    }
}

// Takes the lock itself, as the transport's handler calls it bare. The odometer and elevation
// cases decode first and notify their clients only if that worked, so a refused payload changes
// nothing. The reason for a refusal is kept in why for the log.
void QJCompanionNotifierWatch::receiveCompanionMessage(Type::Type type, const PVDataRef& data) {
    MutexLock lock(mutex());
    PVLOG_DEBUG(motionLog(), "Received companion message,type,%d,size,%lu", int(type),
                static_cast<unsigned long>(data ? data->length() : 0));
    std::string why;
    switch (type) {
    case Type::kOdometerCyclingData: {
        Type::NotificationData out;
        if (!QJCompanionPayloads::decodeOdometer(data, out.odometer, &why)) {
            PVLOG_DEFAULT(motionLog(), "#Warning error serializing OdometerCyclingData");
            PVLOG_DEBUG(motionLog(), "companion payload refused,%{public}s", why.c_str());
            return;
        }
        notifyClientsWithData(Type::kNotificationOdometerCycling, out, false);
        return;
    }
    case Type::kOdometerElevationData: {
        Type::NotificationData out;
        // Decoded into locals first; the notification is filled only after the payload has been
        // accepted.
        double start = 0;
        uint32_t up = 0, down = 0;
        if (!QJCompanionPayloads::decodeElevation(data, start, up, down, &why)) {
            PVLOG_DEFAULT(motionLog(), "#Warning error deserializing OdometerElevationData");
            PVLOG_DEBUG(motionLog(), "companion payload refused,%{public}s", why.c_str());
            return;
        }
        out.elevation.startTime = start;
        out.elevation.elevationAscended = up;
        out.elevation.elevationDescended = down;
        notifyClientsWithData(Type::kNotificationOdometerElevation, out, false);
        return;
    }
    case Type::kOdometerCoarseElevationData: {
        Type::NotificationData out;
        double start = 0;
        uint32_t up = 0;
        if (!QJCompanionPayloads::decodeCoarseElevation(data, start, up, &why)) {
            PVLOG_DEFAULT(motionLog(), "#Warning error deserializing CoarseElevationData");
            PVLOG_DEBUG(motionLog(), "companion payload refused,%{public}s", why.c_str());
            return;
        }
        out.coarseElevation.startTime = start;
        out.coarseElevation.elevationAscended = up;
        notifyClientsWithData(Type::kNotificationCoarseElevation, out, false);
        return;
    }
    case Type::kMotionCalsUpdate: {
        // Decoding here is only a check, and the result is not kept. The store gets the original
        // bytes.
        if (!QJCompanionPayloads::decodeMotionCals(data, &why)) {
            PVLOG_DEFAULT(motionLog(),
                          "#Warning motion calibrations from the companion do not decode: %{public}s",
                          why.c_str());
            return;
        }
        passToMotionSyncStore(data);
        return;
    }
    case Type::kCompanionPingData:
        // The phone sends its ping once per notifier, so a ping can mean a freshly started phone
        // that knows of no subscription. Clearing the flag is what makes the next line subscribe
        // again; with the flag still set the toggle would take the subscription for granted.
        fCoarseElevationSubscribed = false;
        toggleCoarseElevationSubscription(true);
        return;
    case Type::kMotionStateUpdate: {
        // The observer judges the bytes itself; the record here is the message's first 20 bytes, so a
        // longer message from a newer phone still carries its motion state.
        passToMotionStateObserver(data);
        QJCompanionPayloads::MotionStateMessage message;
        const size_t size = QJCompanionPayloads::kMotionStateUpdateSize;
        // A 24-byte message is cut to its first 20 bytes for decoding. One of 20 bytes or fewer,
        // or null, goes to the decoder as it is.
        const PVDataRef record = data && data->length() > size ? PVData::create(data->bytes(), size) : data;
        if (!QJCompanionPayloads::decodeMotionState(record, message, &why)) {
            PVLOG_DEFAULT(motionLog(), "#Warning dropping a motion state update: %{public}s", why.c_str());
            return;
        }
        // Kind 1 is what the phone writes for a vehicular state. Other kinds have already gone to
        // the observer above and are not announced to this notifier's clients.
        if (message.kind != 1)
            return;
        Type::NotificationData out;
        out.motionState.startTime = message.startTime;
        // The two general fields of the message carry the activity type and the vehicular
        // confidence, in the order in which the phone's handleMotionStateObserverNotification
        // writes them.
        out.motionState.activityType = message.first;
        out.motionState.vehicularConfidence = message.second;
        notifyClientsWithData(Type::kNotificationRemoteMotionState, out, true);
        return;
    }
    case Type::kRemoteAppLaunch: {
        std::string bundle;
        if (!QJCompanionPayloads::decodeAppLaunch(data, bundle, &why)) {
            PVLOG_DEFAULT(motionLog(), "#Warning dropping a remote application launch: %{public}s",
                          why.c_str());
            return;
        }
        // Without an enabled alarm service the launch request is dropped silently.
        if (auto alarms = serviceProxy<QJMotionAlarmNotifierProtocol>(universe(), "QJMotionAlarmNotifier"))
            alarms->launchWatchApplicationForCompanion(bundle);
        return;
    }
    // Messages meant for the phone, such as the subscribes, are ignored here, as are types this
    // watch does not know.
    default:
        return;
    }
}

// ---- the phone ----

struct QJCompanionNotifierCompanion::Odometer {
    // The client reports to the raw notifier pointer, so the destructor releases this struct
    // before anything else.
    std::unique_ptr<QJOdometerNotifier_Type::Client> client;
    // Mirrors what the client is registered for. As a set it takes repeated registrations without
    // growing and lists them in ascending order.
    std::set<int32_t> registered;
    static void onNotification(int, const QJOdometerNotifier_Type::Notification& n,
                               const QJOdometerNotifier_Type::NotificationData& data, void* context) {
        auto* self = static_cast<QJCompanionNotifierCompanion*>(context);
        MutexLock lock(self->mutex());
        self->onOdometerNotification(n, data);
    }
};

// Builds the phone's role on top of the connected base. fLastMessageTime starts at kNever, so the
// watch cannot be declared lost before it has sent a first message.
QJCompanionNotifierCompanion::QJCompanionNotifierCompanion(
    const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJCompanionNotifier(universe), fOdometer(std::make_unique<Odometer>()), fLastMessageTime(kNever),
      fPingTimer(universe->silo()->newTimer()), fSpectatorTimer(universe->silo()->newTimer()) {
    MutexLock lock(mutex());
    bool present = false;
    const double keepAlive =
        motionSetting("CompanionConnectionKeepAliveInterval", kDefaultKeepAliveInterval, &present);
    // Written as a negated comparison so that a NaN is refused along with 0 and negative numbers.
    // A missing setting needs no check, as motionSetting has then returned the default.
    if (present && !(keepAlive > 0)) {
        // 0 or less would declare the watch lost at every check.
        PVLOG_DEFAULT(motionLog(),
                      "#Warning CompanionConnectionKeepAliveInterval %f refused (must be above 0), using %f",
                      keepAlive, kDefaultKeepAliveInterval);
        fKeepAliveInterval = kDefaultKeepAliveInterval;
    } else {
        fKeepAliveInterval = keepAlive;
    }
    fOdometer->client = QJOdometerNotifier_Type::Client::create(&Odometer::onNotification, this, universe);
    fPingTimer->setHandler([this] {
        MutexLock lock(mutex());
        checkAndSendCompanionPing();
    });
    // The first fire time of 0 is already past, so the ping is tried at once and then at each
    // kPingInterval until checkAndSendCompanionPing has sent it and stops the timer.
    fPingTimer->setNextFireTime(0, kPingInterval);
    fSpectatorTimer->setHandler([this] {
        MutexLock lock(mutex());
        checkAndToggleSpectatorSources();
    });
    // Without the step-count notifier nobody calibrates strides on a watch companion: it has its own
    // calibrator, without a step-count history.
    if (QJPlatformInfo::isWatchCompanion() && !QJStepCountNotifier::isAvailable()) {
        // When this calibrator exists, handSession gives it the session in place of the step-count
        // notifier.
        fStrideCalibrator =
            JXStrideCalibrator::initInUniverse(universe, nullptr, JXStrideCalibratorMakeWiring(universe),
                                               JXStrideCalibrator::Options::forPlatform());
        PVLOG_DEFAULT(motionLog(), "Own stride calibrator,%d", int(fStrideCalibrator != nullptr));
    }
}

// The odometer client goes first because its callback points at this object. The timers are
// stopped before the base destructor runs, since their handlers use members of this class.
QJCompanionNotifierCompanion::~QJCompanionNotifierCompanion() {
    fOdometer.reset();
    fPingTimer->invalidate();
    fSpectatorTimer->invalidate();
    fStrideCalibrator.reset();
}

std::vector<int32_t> QJCompanionNotifierCompanion::odometerRegistrations() const {
    return {fOdometer->registered.begin(), fOdometer->registered.end()};
}

// May be called again for a notification already registered: the coarse elevation source is
// requested on each state sync while it is wanted.
void QJCompanionNotifierCompanion::registerOdometer(int32_t notification) {
    fOdometer->client->registerForNotification(notification);
    fOdometer->registered.insert(notification);
}

// May also be called for a notification that was never registered, as stateSync does when the link
// is lost; erasing a missing entry from the set does nothing.
void QJCompanionNotifierCompanion::unregisterOdometer(int32_t notification) {
    fOdometer->client->unregisterForNotification(notification);
    fOdometer->registered.erase(notification);
}

// The narrowing cast relies on the caller: receiveCompanionMessage has refused what does not fit
// in 32 bits, and the other caller passes 0. One stride calibrator gets the session, the own one
// if there is one and otherwise the step-count notifier's. The running metrics get it in either
// case.
void QJCompanionNotifierCompanion::handSession(int64_t session) {
    const int32_t value = static_cast<int32_t>(session);
    if (fStrideCalibrator)
        fStrideCalibrator->setSession(value);
    else if (auto steps = serviceProxy<QJStepCountNotifierProtocol>(universe(), "QJStepCountNotifier"))
        steps->strideCalibratorSetSession(value);
    if (auto running =
            serviceProxy<QJRunningAggregatorMTXServiceProtocol>(universe(), "QJRunningAggregatorMTX"))
        running->updateSession(value);
}

// Keeps the watch's wishes in flags and turns their changes into odometer registrations. The flags
// also decide later whether a reading is sent, so registrations and flags must change together.
void QJCompanionNotifierCompanion::receiveCompanionMessage(Type::Type type, const PVDataRef& data) {
    MutexLock lock(mutex());
    PVLOG_DEBUG(motionLog(), "Received message,type,%d,size,%lu", int(type),
                static_cast<unsigned long>(data ? data->length() : 0));
    // Set before the message is looked at, so a malformed or unknown one still counts as a sign of
    // life from the watch.
    fLastMessageTime = PVAbsoluteTimeGetCurrent();
    std::string why;
    switch (type) {
    case Type::kOdometerCyclingSubscribe:
        // The watch repeats this subscribe with its state sync, so the flag keeps a repeat from
        // registering again.
        if (!fCyclingSpectator) {
            // Both notifications are registered, but only the spectator one is forwarded to the
            // watch; onOdometerNotification ignores the plain one. Elevation below works the same
            // way.
            registerOdometer(QJOdometerNotifier_Type::kNotificationCycling);
            registerOdometer(QJOdometerNotifier_Type::kNotificationCyclingSpectator);
            fCyclingSpectator = true;
        }
        break;
    case Type::kOdometerCyclingUnsubscribe:
        if (fCyclingSpectator) {
            unregisterOdometer(QJOdometerNotifier_Type::kNotificationCycling);
            unregisterOdometer(QJOdometerNotifier_Type::kNotificationCyclingSpectator);
            fCyclingSpectator = false;
        }
        break;
    case Type::kOdometerElevationSubscribe:
        if (!fElevationSpectator) {
            registerOdometer(QJOdometerNotifier_Type::kNotificationElevation);
            registerOdometer(QJOdometerNotifier_Type::kNotificationElevationSpectator);
            fElevationSpectator = true;
        }
        break;
    case Type::kOdometerElevationUnsubscribe:
        if (fElevationSpectator) {
            unregisterOdometer(QJOdometerNotifier_Type::kNotificationElevation);
            unregisterOdometer(QJOdometerNotifier_Type::kNotificationElevationSpectator);
            fElevationSpectator = false;
        }
        break;
    case Type::kStrideCalDataSubscribe: {
        int64_t session = 0;
        // The stride calibration and the running metrics take 32-bit sessions: a wider one would reach
        // them cut to another session (2^32 + 12 as 12), so it is refused like a malformed one.
        bool taken = QJCompanionPayloads::decodeSession(data, session, &why);
        if (taken && (session < std::numeric_limits<int32_t>::min() ||
                      session > std::numeric_limits<int32_t>::max())) {
            why = "the session is outside 32 bits";
            taken = false;
        }
        if (!taken) {
            PVLOG_DEFAULT(motionLog(), "#Warning Error deserializing session override: %{public}s",
                          why.c_str());
            // Leaves before the stored session and the timer are touched, so a bad message does
            // not disturb the session in use.
            return;
        }
        fStrideSession = session;
        handSession(session);
        break;
    }
    case Type::kStrideCalDataUnsubscribe:
        // 0 stands for no session, both for the receivers and in the timer condition at the end of
        // this method.
        fStrideSession = 0;
        handSession(0);
        break;
    case Type::kOdometerCoarseElevationSubscribe:
        // The flag is set before the call because the toggle registers the source only if it finds
        // the flag set.
        fCoarseElevationSpectator = true;
        toggleCoarseElevationSource(true);
        break;
    case Type::kOdometerCoarseElevationUnsubscribe:
        fCoarseElevationSpectator = false;
        toggleCoarseElevationSource(false);
        break;
    case Type::kMotionCalsUpdate:
        if (!QJCompanionPayloads::decodeMotionCals(data, &why))
            PVLOG_DEFAULT(motionLog(),
                          "#Warning motion calibrations from the companion do not decode: %{public}s",
                          why.c_str());
        else
            passToMotionSyncStore(data);
        break;
    case Type::kMotionStateUpdate: {
        QJCompanionPayloads::MotionStateMessage message;
        // Here the observer gets the bytes only if they decode, whereas the watch passes them on
        // before it decodes them.
        if (!QJCompanionPayloads::decodeMotionState(data, message, &why))
            PVLOG_DEFAULT(motionLog(), "#Warning dropping a motion state update: %{public}s", why.c_str());
        else
            passToMotionStateObserver(data);
        break;
    }
    default:
        break;
    }
    // The keep-alive check runs while a cycling, elevation or session subscription is active.
    // Coarse elevation does not count, as it has its own expiry. Since this line is reached after
    // each message taken, the wait for silence starts again with it.
    setStateSyncTimer(fCyclingSpectator || fElevationSpectator || fStrideSession != 0);
}

// The flags are tested again at delivery, so a reading already on its way when the watch
// unsubscribes is not sent. A reading that cannot be encoded is logged and skipped, and the
// subscription stays.
void QJCompanionNotifierCompanion::onOdometerNotification(
    int32_t notification, const QJOdometerNotifier_Type::NotificationData& data) {
    assertLocked();
    switch (notification) {
    case QJOdometerNotifier_Type::kNotificationCyclingSpectator:
        if (fCyclingSpectator) {
            PVDataRef payload = QJCompanionPayloads::encodeOdometer(data.odometer);
            if (!payload) {
                PVLOG_DEFAULT(motionLog(), "#Warning error serializing Odometer(GPS) entry");
                return;
            }
            sendCompanionMessage(Type::kOdometerCyclingData, payload, Type::kMessagePriority, true, false,
                                 false, Type::kMessageTimeout);
        }
        return;
    case QJOdometerNotifier_Type::kNotificationElevationSpectator:
        if (fElevationSpectator) {
            PVDataRef payload = QJCompanionPayloads::encodeElevation(data.elevation.startTime,
                                                                     data.elevation.elevationAscended,
                                                                     data.elevation.elevationDescended);
            if (!payload) {
                PVLOG_DEFAULT(motionLog(), "#Warning error serializing Odometer(Elevation) entry");
                return;
            }
            sendCompanionMessage(Type::kOdometerElevationData, payload, Type::kMessagePriority, true, false,
                                 false, Type::kMessageTimeout);
        }
        return;
    case QJOdometerNotifier_Type::kNotificationCoarseElevation:
        if (fCoarseElevationSpectator) {
            PVDataRef payload = QJCompanionPayloads::encodeCoarseElevation(
                data.coarseElevation.startTime, data.coarseElevation.elevationAscended);
            if (!payload) {
                PVLOG_DEFAULT(motionLog(), "#Warning error serializing Odometer(Coarse Elevation) entry");
                return;
            }
            // Unlike cycling and elevation, this is sent with fireAndForget off, with the
            // connection check bypassed and with its own timeout. The coarse flag outlives a short
            // loss of the link, so readings can come up while the watch is out of reach.
            sendCompanionMessage(Type::kOdometerCoarseElevationData, payload, Type::kMessagePriority, false,
                                 false, true, Type::kCoarseElevationTimeout);
        } else {
            // A reading that nobody asked for means the source is still registered without a
            // subscription, so it is switched off here.
            toggleCoarseElevationSource(false);
        }
        return;
    default:
        return;
    }
}

// There are three outcomes. With enable, the spectator flag and fitness tracking all true, the
// source is registered. With enable and tracking true but no spectator, nothing changes. In the
// remaining cases it is unregistered: enable true with tracking off ends there, whatever the flag
// says. A device without a barometer does nothing at all.
void QJCompanionNotifierCompanion::toggleCoarseElevationSource(bool enable) {
    assertLocked();
    if (!QJPlatformInfo::supportsBarometer())
        return;
    PVLOG_DEBUG(motionLog(), "coarse elevation src,enable,%d,elevationSpectator,%d,fitnessTracking,%d",
                int(enable), int(fCoarseElevationSpectator), int(fFitnessTracking));
    if (enable && fCoarseElevationSpectator && fFitnessTracking)
        registerOdometer(QJOdometerNotifier_Type::kNotificationCoarseElevation);
    else if (enable && fFitnessTracking)
        return;
    else
        unregisterOdometer(QJOdometerNotifier_Type::kNotificationCoarseElevation);
}

// A lost link ends cycling and elevation at once, while coarse elevation lasts until its expiry
// and the stride session is left alone. Clearing the two flags is what lets the watch's next
// subscribe register again; with a flag still set it would be taken for a repeat.
void QJCompanionNotifierCompanion::stateSync(bool connected) {
    MutexLock lock(mutex());
    if (!connected) {
        for (int32_t n : {QJOdometerNotifier_Type::kNotificationCycling,
                          QJOdometerNotifier_Type::kNotificationCyclingSpectator,
                          QJOdometerNotifier_Type::kNotificationElevation,
                          QJOdometerNotifier_Type::kNotificationElevationSpectator})
            unregisterOdometer(n);
        fCyclingSpectator = false;
        fElevationSpectator = false;
    }
    // Runs for a lost link too: the ping checks the transport itself, and the spectator check then
    // starts its countdown.
    checkAndSendCompanionPing();
    checkAndToggleSpectatorSources();
}

// Tells the watch that this phone has started, so that it subscribes to coarse elevation anew. It
// waits for the link, the first unlock and fitness tracking, two of which the watch's toggle also
// asks for on its side. The timer is just the retry for those conditions, so it ends with the one
// ping sent.
void QJCompanionNotifierCompanion::checkAndSendCompanionPing() {
    assertLocked();
    if (!isTransportConnected() || fPingSent || !fUnlockedSinceFirstBoot || !fFitnessTracking)
        return;
    sendCompanionMessage(Type::kCompanionPingData, nullptr, Type::kMessagePriority, false, false, false,
                         Type::kMessageTimeout);
    fPingTimer->invalidate();
    fPingSent = true;
}

// The phone's counterpart of the watch's expiry. With the link up the source follows the flag.
// With it down the source stays registered and is checked again after kSpectatorRecheck, until the
// watch has been unseen for more than kSpectatorExpiry.
void QJCompanionNotifierCompanion::checkAndToggleSpectatorSources() {
    assertLocked();
    if (isTransportConnected()) {
        toggleCoarseElevationSource(fCoarseElevationSpectator);
        fSpectatorTimer->setNextFireTime(kNever);
        return;
    }
    if (PVAbsoluteTimeGetCurrent() - transport()->pairedDeviceLastSeenTimestamp() > kSpectatorExpiry) {
        PVLOG_DEFAULT(motionLog(), "#Warning Spectator subscriptions expired");
        // The source is local, so unlike the watch's toggle this one works without a link.
        // Clearing the flag afterwards means that the watch must subscribe again before readings
        // are sent.
        toggleCoarseElevationSource(false);
        fCoarseElevationSpectator = false;
        return;
    }
    fSpectatorTimer->setNextFireAfterDelay(kSpectatorRecheck);
}

// Treats a long silence as a lost link, even if the transport has not reported one. The comparison
// is strict and is made only when the timer fires: with a keep-alive interval of 30 and a last
// message at 100, the check at 130 passes and the one at 140 gives the watch up.
void QJCompanionNotifierCompanion::handleStateSyncTimerExpiry() {
    MutexLock lock(mutex());
    const double elapsed = PVAbsoluteTimeGetCurrent() - fLastMessageTime;
    if (fLastMessageTime != kNever && fKeepAliveInterval < elapsed) {
        PVLOG_DEFAULT(motionLog(),
                      "Time to the last received message from Watch is %lf. Lost connection to Watch.",
                      elapsed);
        connectionUpdate(false);
    }
}

// Goes out without a subscription from the watch. Kind 1 must match what the watch's receiver
// looks for, and first and second must keep their order, as the message has no names for them.
void QJCompanionNotifierCompanion::handleMotionStateObserverNotification(
    int32_t notification, const QJMotionStateObserver_Type::NotificationData& data) {
    assertLocked();
    if (notification != QJMotionStateObserver_Type::kNotificationVehicularState)
        return;
    QJCompanionPayloads::MotionStateMessage message;
    message.kind = 1;
    message.startTime = data.motionStateUpdate.startTime;
    message.first = data.motionStateUpdate.activityType;
    message.second = data.motionStateUpdate.vehicularConfidence;
    sendCompanionMessage(Type::kMotionStateUpdate, QJCompanionPayloads::encodeMotionState(message),
                         Type::kMessagePriority, false, false, false, Type::kMessageTimeout);
}

// ---- the service ----

QJSiloRef QJCompanionNotifierAdapter::getSilo() {
    // One silo is shared by the whole process and created on first use, so each adapter instance
    // works on the same one.
    static QJSiloRef silo = QJDispatchSilo::create("QJCompanionNotifierSilo");
    return silo;
}

void QJCompanionNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

QJCompanionNotifierAdapter::QJCompanionNotifierAdapter()
    : QJNotifierServiceAdapter(&QJCompanionNotifierProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

// The lambda takes over the adapter's reference, so the notifier lives until the silo has run and
// dropped the block, even though the adapter is gone by then.
QJCompanionNotifierAdapter::~QJCompanionNotifierAdapter() {
    // The notifier's mutex is bound to its silo: it is released there.
    if (fNotifier)
        getSilo()->async([notifier = std::move(fNotifier)] {});
}

// The role is chosen once, by platform, when the first begin finds no notifier. A later begin uses
// the existing one again, since endService does not release it.
void QJCompanionNotifierAdapter::beginService() {
    if (!fNotifier) {
        if (QJPlatformInfo::isWatch())
            fNotifier = std::make_shared<QJCompanionNotifierWatch>(universe());
        else
            fNotifier = std::make_shared<QJCompanionNotifierCompanion>(universe());
    }
    // The base gets a plain pointer, and fNotifier remains the owner. The assertion after it
    // checks that the base has taken the pointer.
    setAdaptedNotifier(fNotifier.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJCompanionNotifierAdapter::endService() {
    if (fNotifier)
        fNotifier->shutdown();
}

// Runs the block directly, without a dispatch of its own, so the call has to arrive on the
// notifier's silo already. Before beginService there is no notifier and the block is dropped.
void QJCompanionNotifierAdapter::doAsyncOnCompanionNotifier(QJCompanionNotifierBlock block) {
    if (block && fNotifier)
        block(*fNotifier);
}

// The reply is sent even if the block could not run, so a caller waiting for it is not left
// hanging; it therefore does not prove that the block ran.
void QJCompanionNotifierAdapter::doAsyncOnCompanionNotifierWithReply(QJCompanionNotifierBlock block,
                                                                     QJReply<void()> reply) {
    if (block && fNotifier)
        block(*fNotifier);
    if (reply)
        reply();
}

// The result tells whether the block ran: false means that it was empty or that there is no
// notifier yet.
bool QJCompanionNotifierAdapter::syncgetDoSyncOnCompanionNotifier(QJCompanionNotifierBlock block) {
    if (!block || !fNotifier)
        return false;
    block(*fNotifier);
    return true;
}

// Can be called from several places or threads; call_once lets a single registration through.
void QJCompanionNotifierAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once,
                   [] { QJRegisterServiceClass<QJCompanionNotifierAdapter>("QJCompanionNotifierAdapter"); });
}
