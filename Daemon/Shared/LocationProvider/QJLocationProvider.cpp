/*
 * Publishes location fixes and related notifications to registered clients, and keeps the last
 * ones for those who ask later. A publication passes the enable, simulation and plausibility
 * checks in notifyClientsWithData; a plain location is then fanned out under its related kinds,
 * with shouldNotifyClient keeping a client from getting it under several of the ranked ones. One
 * mutex guards the registrations, retained data and flags, and publishers must already hold it.
 * The adapter forwards service calls to the provider, and the Client class makes such calls
 * through a proxy, either to a named service or to a provider in the same process.
 */
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Dispatch/PVDispatchDeferHops.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/Runtime/QJIntersiloInterface.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

using namespace QJLocationProvider_Type;

// Explicit instantiation puts the notifier template's members into this translation unit for these
// argument types.
template class QJNotifier<Notification, NotificationData, char, RegInfo>;

namespace {

PVLogRef providerLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}

// __VA_OPT__ drops the comma when a message has no arguments, so plain strings work as formats
// too.
#define PROVIDER_LOG(type, level, format, ...)                                                               \
    QJ_COMMON_LOG(providerLog(), type, level, format __VA_OPT__(, ) __VA_ARGS__)

// Kinds 1 and 2 are never registered themselves: their clients are clients of 0.
Notification registeredKind(Notification n) {
    return n == kNotificationLocationFine || n == kNotificationLocationCoarse ? kNotificationLocation : n;
}

bool isRestampedKind(Notification n) {
    // The range test relies on the numeric order of the enumeration: a kind placed between
    // Location and Bystander would be restamped as well.
    return (n >= kNotificationLocation && n <= kNotificationLocationBystander) ||
           n == kNotificationLocationUnfiltered;
}

const char* kindText(Notification n) {
    const char* name = notificationName(n);
    return name ? name : "Unnamed";
}

// The kinds that setCachedLocation fills with one fix. Leech is not among them, which is why
// clearCachedLocations clears it separately.
constexpr Notification kCachedKinds[] = {kNotificationLocation,          kNotificationLocationCoarse,
                                         kNotificationLocationFine,      kNotificationLocationSpectator,
                                         kNotificationLocationBystander, kNotificationLocationUnfiltered};

} // namespace

QJLocationProvider::QJLocationProvider(std::string name, std::shared_ptr<QJIntersiloUniverse> universe)
    : Notifier(std::move(name), std::move(universe)) {
    // The parameter of the same name has been moved from by now, so the name must be read back
    // from the base through this->name().
    checkEnable(this->name());
}

// Looks the provider up by name in the "LocationProviders" setting. The result says whether an
// entry was found, not whether the provider is enabled; without an entry fEnabled keeps its value.
bool QJLocationProvider::checkEnable(const std::string& providerName) {
    MutexLock lock(mutex());
    QJNameValuePair providers;
    bool value = fEnabled;
    const bool found = QJDaemonSettings::instance()->get("LocationProviders", providers) &&
                       providers.get(providerName.c_str(), value);
    if (found)
        fEnabled = value;
    if (!fEnabled)
        PROVIDER_LOG(kPVLogTypeDefault, 2,
                     "#Warning provider %{public}s disabled - will run but not send locations to clients",
                     providerName.c_str());
    PROVIDER_LOG(kPVLogTypeDefault, 2, " Location Provider (%{public}s) set to (%{public}d)",
                 providerName.c_str(), fEnabled ? 1 : 0);
    return found;
}

bool QJLocationProvider::registerForNotification(int client, Notification n) {
    return registerForNotification(client, n, defaultRegInfo());
}

// Fine and Coarse are folded into Location, so here a client that asks for both holds a single
// registration, with one RegInfo. The log line shows the kind that was asked for, not the folded
// one.
bool QJLocationProvider::registerForNotification(int client, Notification n, const RegInfo& info) {
    MutexLock lock(mutex());
    PROVIDER_LOG(kPVLogTypeDefault, 2,
                 "CLIENT: registerForNotification, register for notification, %{public}d, %{public}s, "
                 "desiredAccuracy, %{public}.1lf, operatingMode, %{public}d",
                 client, kindText(n), info.desiredAccuracy, info.operatingMode);
    return Notifier::registerForNotification(client, registeredKind(n), info);
}

// Folds the kind the same way as registration, otherwise a client registered as Fine would not be
// found. Giving up Fine therefore also ends a registration made as Location.
bool QJLocationProvider::unregisterForNotification(int client, Notification n) {
    return Notifier::unregisterForNotification(client, registeredKind(n));
}

// Forgetting a retained "unavailable" also resets the flag, so that the next one is sent rather
// than suppressed as a repeat. Callers such as setSimulationEnabled already hold the mutex, so it
// has to allow nested locking by one thread.
void QJLocationProvider::clearLastNotificationData(Notification n) {
    MutexLock lock(mutex());
    Notifier::clearLastNotificationData(n);
    if (n == kNotificationLocationUnavailable)
        fLocationUnavailableSent = false;
}

// Reads the retained data into out and, for location kinds, moves the timestamp of that copy
// forward when restamping is on. The caller then sees a retained fix as current for as long as its
// lifespan allows.
bool QJLocationProvider::getLastNotificationData(Notification n, NotificationData& out) {
    MutexLock lock(mutex());
    if (!Notifier::getLastNotificationData(n, out))
        return false;
    if (!isRestampedKind(n))
        return true;
    // Read once, so that the new timestamp, the remaining lifespan and the logged age refer to the
    // same instant.
    const double now = PVAbsoluteTimeGetCurrent();
    QJDaemonLocation& l = out.location;
    if (fRestampRetainedLocations) {
        if (l.lifespan < 0) {
            l.timestamp = now;
        } else {
            // The expiry is fixed before the timestamp changes, and it is preserved: a fix from
            // 100 with lifespan 30, read at 110, becomes 110 with lifespan 20, still ending at
            // 130.
            const double expiry = l.timestamp + l.lifespan;
            if (expiry >= now) {
                l.timestamp = now;
                l.lifespan = expiry - now;
            } else {
                // An expired fix is still returned, but dated to the moment it ran out: the same
                // fix read at 150 becomes 130 with lifespan 0, so its age shows as 20.
                l.timestamp = expiry;
                l.lifespan = 0;
            }
        }
    }
    if (QJCommonLogIsEnabled(kQJCommonLogCategoryLocation, 2)) {
        const std::string tag = "Restored-" + name();
        // The unary plus turns each field of the packed record into a temporary value, so no
        // reference to a misaligned double can be formed, however the arguments are taken.
        QJCommonLogWrite(
            "LOCATION", 1, 1, 2, __PRETTY_FUNCTION__,
            "Type,%s,Pos,%d,%+.10f,%+.10f,Accuracy,%.3f,Type,%d,%s,LocationTimestamp,%.3f,Age,%.3f,"
            "Lifespan,%.3f,\n",
            tag.c_str(), 1, +l.coordinate.latitude, +l.coordinate.longitude, +l.horizontalAccuracy, +l.type,
            QJLocationTypeToString(l.type), +l.timestamp, now - l.timestamp, +l.lifespan);
    }
    return true;
}

// Decides whether a fix may be published, and logs a fault with the reason when it may not. It is
// a different test from QJDaemonLocation::isValid(): the horizontal accuracy is not looked at, and
// the null position is matched exactly rather than within a tolerance.
bool QJLocationProvider::checkFix(Notification n, const QJDaemonLocation& l) const {
    const double latitude = l.coordinate.latitude, longitude = l.coordinate.longitude;
    if (!QJCommonIsValidLatLon(latitude, longitude)) {
        PROVIDER_LOG(kPVLogTypeFault, 0,
                     "Provider %{public}s is notifying clients (type=%{public}d) of an invalid position "
                     "(<%{private}+.8f,%{private}+.8f>)",
                     name().c_str(), static_cast<int>(n), latitude, longitude);
        return false;
    }
    // The altitude counts only when its accuracy is positive, so a fix with the default accuracy
    // of -1 passes whatever altitude it carries.
    if (l.verticalAccuracy > 0 && !QJCommonIsValidAltitude(l.altitude)) {
        PROVIDER_LOG(kPVLogTypeFault, 0,
                     "Provider %{public}s is notifying clients (type=%{public}d) of an invalid altitude "
                     "%{public}.2f (accuracy %{public}.2f)",
                     name().c_str(), static_cast<int>(n), +l.altitude, +l.verticalAccuracy);
        return false;
    }
    if (latitude == 0 && longitude == 0) {
        PROVIDER_LOG(kPVLogTypeFault, 0,
                     "Provider %{public}s is notifying clients (type=%{public}d) of a <0,0> position",
                     name().c_str(), static_cast<int>(n));
        return false;
    }
    return true;
}

// The single gate for publications. Checks that drop the data come first, then the bookkeeping for
// "unavailable", then either the fan-out of a plain location or the base's ordinary delivery.
void QJLocationProvider::notifyClientsWithData(Notification n, const NotificationData& data, bool retain,
                                               int client, bool simulated) {
    (void)client; // every publication goes to all clients
    // The mutex must be held across the whole publication, because flags, retained data and the
    // reusable payload are read and changed in several steps. A caller without it is reported as a
    // failure.
    if (!mutex().__assertOwned())
        QJNotifierDetail::failNotOwned(__FILE__, __LINE__, __PRETTY_FUNCTION__);
    // A disabled provider still runs and takes registrations, but what it publishes stops here,
    // apart from the one kind named in the condition.
    if (!fEnabled && n != kNotificationXtraFileAvailable)
        return;
    if (isLocationKind(n)) {
        // The source must match the mode: during simulation real fixes are ignored, and outside it
        // simulated ones are.
        if (simulated != fSimulationEnabled) {
            PROVIDER_LOG(kPVLogTypeDefault, 2, "Ignoring location for %{public}s", name().c_str());
            return;
        }
        if (!checkFix(n, data.location))
            return;
    }
    if (n == kNotificationLocationFine || n == kNotificationLocationCoarse)
        PROVIDER_LOG(kPVLogTypeDefault, 2,
                     "#Warning Should not be sending coarse and fine notifications directly");
    // Retained fixes are cleared even when the notification turns out to be a repeat, so a fix
    // cached since the first one does not outlive the second. Clients are told once, until the
    // flag is reset.
    if (n == kNotificationLocationUnavailable) {
        for (Notification kind :
             {kNotificationLocation, kNotificationLocationCoarse, kNotificationLocationFine,
              kNotificationLocationSpectator, kNotificationLocationBystander, kNotificationLocationLeech})
            clearLastNotificationData(kind);
        if (fLocationUnavailableSent)
            return;
        PROVIDER_LOG(kPVLogTypeDefault, 2, "Sending location unavailable notification through for %{public}s",
                     name().c_str());
        fLocationUnavailableSent = true;
    }
    if (n == kNotificationLocation) {
        // A fix without a lifespan is fresh too: it clears a sent LocationUnavailable, so the next one
        // reaches clients again. Only a sent one can be retained (above), so there is nothing to clear
        // at the fixes that follow (two locks and a look-up at each).
        const QJDaemonLocation& l = data.location;
        // The comparison is strict: a fix from 100 with lifespan 10 is fresh at 105 and clears the
        // flag, but at 110 it no longer does.
        if (fLocationUnavailableSent &&
            (l.lifespan < 0 || l.timestamp + l.lifespan > PVAbsoluteTimeGetCurrent()))
            clearLastNotificationData(kNotificationLocationUnavailable);
        // One payload for the fix under all its kinds: their clients and retained data share it.
        const std::initializer_list<Notification> kinds = {
            kNotificationLocationSpectator, kNotificationLocationBystander, kNotificationLocationCoarse,
            kNotificationLocationFine, kNotificationLocationLeech, kNotificationLocation};
        Payload shared;
        // A use count of 1 means the provider holds the sole reference, so no client can still be
        // reading the payload and it may be overwritten in place of a new allocation. If a client
        // still holds it, shared stays empty and the old payload is left alone.
        if (!retain && fUnretainedFix && fUnretainedFix.use_count() == 1) {
            // Its last other holder let go with a releasing decrement, which the fence orders before
            // the write.
            std::atomic_thread_fence(std::memory_order_acquire);
            fUnretainedFix->assign(data);
            shared = fUnretainedFix;
        }
        // With a client that leads on, the others (the tiles managers, the signal environment: they only
        // take note of the fix) are run after its way to the apps, on its thread, not on threads woken
        // beside it.
        const PVDispatchDeferOtherHops defer;
        // Every kind is offered to its own clients in turn, with Location last. A client
        // registered for both Coarse and Location is skipped at Coarse and served at Location.
        for (Notification kind : kinds)
            notifyClientsSharingPayload(kind, data, retain, -1, shared, kinds);
        // The payload of a retained fix must not be kept for reuse, since later readers would see
        // it change. An unretained one is kept as the candidate for the next fix.
        if (retain)
            fUnretainedFix.reset();
        else if (shared)
            fUnretainedFix = std::move(shared);
        return;
    }
    // Kinds other than Location go through the base, which is given -1 for the client whatever the
    // caller passed.
    Notifier::notifyClientsWithData(n, data, retain, -1, simulated);
}

// Gives the kind as a decimal number. The free function of the same name that kindText calls
// returns readable text or null instead.
std::string QJLocationProvider::notificationName(Notification n) {
    return std::to_string(static_cast<int>(n));
}

bool QJLocationProvider::registerForNotificationInternal(Notification n) {
    (void)n;
    return true;
}

// Counts under the exact kind passed, without folding: in this class, clients that asked for Fine
// are counted under Location. No registration map counts as 0.
int QJLocationProvider::clientCount(Notification n) {
    MutexLock lock(mutex());
    auto* registrations = registrationsFor(n);
    return registrations ? static_cast<int>(registrations->size()) : 0;
}

bool QJLocationProvider::unregisterForNotificationInternal(Notification n) {
    (void)n;
    // The next client of a location kind starts without a stale "unavailable".
    if (clientCount(kNotificationLocationCoarse) == 0 && clientCount(kNotificationLocationFine) == 0 &&
        clientCount(kNotificationLocation) == 0)
        clearLastNotificationData(kNotificationLocationUnavailable);
    return true;
}

// Ranks the kinds Location, Fine, Coarse, Spectator, Bystander and refuses a client at a kind when
// it is also registered for a higher one. A client of Bystander and Fine thus gets a fix once, as
// Fine. Kinds outside the ranking, Leech among them, are delivered regardless of other
// registrations.
bool QJLocationProvider::shouldNotifyClient(int client, Notification n, const NotificationData& data,
                                            char& info, RegInfo& registration) {
    (void)data;
    (void)info;
    (void)registration;
    auto registeredForAny = [&](std::initializer_list<Notification> kinds) {
        for (Notification kind : kinds)
            if (clientRegistered(client, kind))
                return true;
        return false;
    };
    switch (n) {
    case kNotificationLocationFine:
        return !registeredForAny({kNotificationLocation});
    case kNotificationLocationCoarse:
        return !registeredForAny({kNotificationLocationFine, kNotificationLocation});
    case kNotificationLocationSpectator:
        return !registeredForAny(
            {kNotificationLocationCoarse, kNotificationLocationFine, kNotificationLocation});
    case kNotificationLocationBystander:
        return !registeredForAny({kNotificationLocationSpectator, kNotificationLocationCoarse,
                                  kNotificationLocationFine, kNotificationLocation});
    default:
        return true;
    }
}

void QJLocationProvider::start() {
    MutexLock lock(mutex());
}

bool QJLocationProvider::updateRegistrationInfoForClient(int client, Notification n, const RegInfo& info) {
    // Clients refresh their registrations at every fix: the lines are debug lines, except a change of the
    // desired accuracy, which is what a reader of the log wants to see.
    PROVIDER_LOG(
        kPVLogTypeDebug, 2,
        "CLIENT: updateRegistrationInfoForClient, client, %{public}d, notification, %{public}d, %{public}s",
        client, static_cast<int>(n), kindText(n));
    MutexLock lock(mutex());
    // The registration is looked up under the kind it was made with: providers that keep Fine and Coarse
    // as kinds of their own (the controller, the streaming providers) hold them there, the base holds
    // them as Location.
    std::map<int, RegInfo>* registrations = nullptr;
    std::map<int, RegInfo>::iterator found;
    // For Fine this tries Fine and then Location; for a kind that is not folded both passes look
    // in the same map, which does no harm.
    for (Notification kind : {n, registeredKind(n)}) {
        registrations = registrationsFor(kind);
        // The iterator is assigned inside the condition and has meaning only when the loop breaks.
        // Setting the map pointer back to null after a miss is what lets the test below tell the
        // two cases apart.
        if (registrations && (found = registrations->find(client)) != registrations->end())
            break;
        registrations = nullptr;
    }
    if (!registrations) {
        PROVIDER_LOG(
            kPVLogTypeDefault, 2,
            "CLIENT: updateRegistrationInfoForClient, no notification, client, %{public}d, notification, "
            "%{public}d, %{public}s",
            client, static_cast<int>(n), kindText(n));
        return false;
    }
    // Has to be worked out before the entry is overwritten, as found refers to the old
    // registration. A change of another field, such as the operating mode, is stored but logged at
    // debug level.
    const bool changed = !(found->second.desiredAccuracy == info.desiredAccuracy);
    PROVIDER_LOG(
        changed ? kPVLogTypeDefault : kPVLogTypeDebug, 2,
        "CLIENT: updateRegistrationInfoForClient, client, %{public}d, notification, %{public}d, %{public}s, "
        "from desiredAccuracy, %{public}.1lf, to, %{public}.1lf",
        client, static_cast<int>(n), kindText(n), found->second.desiredAccuracy, info.desiredAccuracy);
    found->second = info;
    return true;
}

// The base provider does not support distance filters. The false result makes the adapter log a
// failure as well; a provider that does support them has to override this.
bool QJLocationProvider::registerForFilteredLocation(int client, Notification n, double distanceFilter) {
    (void)client;
    (void)n;
    (void)distanceFilter;
    PROVIDER_LOG(kPVLogTypeFault, 0, "Wrong registration method called!");
    return false;
}

// Goes through getLastNotificationData, so the fix may come back restamped. On false, out is left
// as it was.
bool QJLocationProvider::getLocation(QJDaemonLocation& out) {
    MutexLock lock(mutex());
    NotificationData data;
    if (!getLastNotificationData(kNotificationLocation, data))
        return false;
    out = data.location;
    return true;
}

// The private part is returned as stored: restamping touches the location alone, so the times in
// here can be older than the timestamp that getLocation reports.
bool QJLocationProvider::getLocationPrivate(QJDaemonLocationPrivate& out) {
    MutexLock lock(mutex());
    NotificationData data;
    if (!getLastNotificationData(kNotificationLocation, data))
        return false;
    out = data.locationPrivate;
    return true;
}

bool QJLocationProvider::isLocationUnavailable() {
    MutexLock lock(mutex());
    return fLocationUnavailableSent;
}

void QJLocationProvider::sendSimulatedLocation(const QJDaemonLocation& location) {
    MutexLock lock(mutex());
    PROVIDER_LOG(kPVLogTypeDebug, 2, "Sending through simulated location for %{public}s", name().c_str());
    NotificationData data;
    data.location = location;
    // Published as simulated, so it is dropped unless simulation is enabled, and unretained, so
    // getLocation will not return it afterwards.
    notifyClientsWithData(kNotificationLocation, data, false, -1, true);
}

void QJLocationProvider::sendSimulatedLocationUnavailable() {
    MutexLock lock(mutex());
    notifyClientsWithData(kNotificationLocationUnavailable, NotificationData{}, false, -1, true);
}

// The mode is switched and the old source's state cleared under one lock, so no publication can
// slip in between and mix simulated with real data.
void QJLocationProvider::setSimulationEnabled(bool enabled) {
    MutexLock lock(mutex());
    PROVIDER_LOG(kPVLogTypeDefault, 2, "Simulation is now %{public}s for %{public}s",
                 enabled ? "enabled" : "disabled", name().c_str());
    fSimulationEnabled = enabled;
    clearLastNotificationData(kNotificationLocationUnavailable);
    clearLastNotificationData(kNotificationLocation);
    fLocationUnavailableSent = false;
    PROVIDER_LOG(kPVLogTypeDefault, 2, "Notifying");
    NotificationData data;
    data.active = fSimulationEnabled;
    // Sent with simulated false because it announces the mode and is not itself simulated data. It
    // is retained, so the state can still be read after the switch.
    notifyClientsWithData(kNotificationSimulation, data, true, -1, false);
}

bool QJLocationProvider::isSimulationEnabled() {
    MutexLock lock(mutex());
    return fSimulationEnabled;
}

// Fills the retained data directly, bypassing notifyClientsWithData: the fix is not checked for
// plausibility and the enable and simulation flags do not matter.
void QJLocationProvider::setCachedLocation(const QJDaemonLocation& location) {
    MutexLock lock(mutex());
    NotificationData data;
    data.location = location;
    for (Notification kind : kCachedKinds)
        setLastNotificationData(kind, data);
}

void QJLocationProvider::clearCachedLocations() {
    MutexLock lock(mutex());
    for (Notification kind : kCachedKinds)
        clearLastNotificationData(kind);
    // A published Location is offered under Leech too, so a retained fix can be there even though
    // setCachedLocation does not put one there.
    clearLastNotificationData(kNotificationLocationLeech);
}

// Finds the lowest operating mode among the clients of a kind. Modes 3 and 7 give 3, and a single
// 0 settles the result at once. Without a registration map the answer is 0, but an empty map gives
// the starting value 10, which also caps higher modes.
OperatingMode QJLocationProvider::minimumRegistrationValue(Notification n) {
    MutexLock lock(mutex());
    auto* registrations = registrationsFor(n);
    if (!registrations)
        return 0;
    OperatingMode minimum = 10;
    for (const auto& [client, info] : *registrations) {
        (void)client;
        if (info.operatingMode == 0)
            return 0;
        if (info.operatingMode < minimum)
            minimum = info.operatingMode;
    }
    return minimum;
}

// Adds up registrations rather than distinct clients: one client registered for two of the kinds
// counts twice. After shutdown the answer is 0.
int QJLocationProvider::numberOfClientsForNotifications(const std::vector<Notification>& kinds) {
    MutexLock lock(mutex());
    if (isShutdown())
        return 0;
    int total = 0;
    for (Notification kind : kinds)
        total += clientCount(kind);
    return total;
}

bool QJLocationProvider::restampRetainedLocations() {
    MutexLock lock(mutex());
    return fRestampRetainedLocations;
}

// The setting is consulted when retained data is read, so it affects fixes that are already
// stored.
void QJLocationProvider::setRestampRetainedLocations(bool restamp) {
    MutexLock lock(mutex());
    fRestampRetainedLocations = restamp;
}

// Supplies the adapter that understands the location protocol, so that the service offers
// simulation, filters and the syncget calls on top of plain notifications.
std::shared_ptr<QJNotifierServiceAdapter> QJLocationProvider::makeServiceAdapter() {
    return std::make_shared<QJLocationProviderAdapter>();
}

// ---- QJLocationProviderAdapter ----

QJLocationProviderAdapter::QJLocationProviderAdapter()
    : QJNotifierServiceAdapter(&QJLocationProviderProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

// Lets a derived adapter pass protocol descriptors of its own.
QJLocationProviderAdapter::QJLocationProviderAdapter(const QJIntersiloProtocolDescriptor* inbound,
                                                     const QJIntersiloProtocolDescriptor* outbound)
    : QJNotifierServiceAdapter(inbound, outbound) {}

// Null when there is no notifier or it is not a location provider. The adapter's methods test for
// that and then do nothing or return an empty result.
QJLocationProvider* QJLocationProviderAdapter::locationProvider() const {
    return dynamic_cast<QJLocationProvider*>(notifier());
}

void QJLocationProviderAdapter::updateNotificationWithRegistrationInfoForClient(
    int32_t notification, QJNotifierDataRef registrationInfo,
    std::shared_ptr<QJNotifierServiceClientProtocol> client) {
    QJLocationProvider* provider = locationProvider();
    if (!provider)
        return;
    const int number = notifierClientNumForCoparty(client);
    // Missing registration data means the defaults, the same as registering without any.
    const RegInfo info = registrationInfo && registrationInfo->data() ? *registrationInfo->dataAs<RegInfo>()
                                                                      : defaultRegInfo();
    if (!provider->updateRegistrationInfoForClient(number, static_cast<Notification>(notification), info))
        PROVIDER_LOG(kPVLogTypeDefault, 2,
                     "Failed to updateRegistrationInfoForClient %{public}p (%{public}d)",
                     static_cast<const void*>(client.get()), notification);
}

void QJLocationProviderAdapter::registerForNotificationWithDistanceFilter(
    std::shared_ptr<QJNotifierServiceClientProtocol> client, int32_t notification, double distanceFilter) {
    QJLocationProvider* provider = locationProvider();
    if (!provider)
        return;
    const int number = notifierClientNumForCoparty(client);
    if (!provider->registerForFilteredLocation(number, static_cast<Notification>(notification),
                                               distanceFilter))
        PROVIDER_LOG(kPVLogTypeFault, 0,
                     "Failed to registerForFilteredLocation %{public}p (%{public}d, %{public}d, %{public}f)",
                     static_cast<const void*>(client.get()), number, notification, distanceFilter);
}

void QJLocationProviderAdapter::start() {
    if (QJLocationProvider* provider = locationProvider())
        provider->start();
}

void QJLocationProviderAdapter::shutdown() {
    if (QJLocationProvider* provider = locationProvider())
        provider->shutdown();
}

void QJLocationProviderAdapter::setSimulationEnabled(bool enabled) {
    if (QJLocationProvider* provider = locationProvider())
        provider->setSimulationEnabled(enabled);
}

void QJLocationProviderAdapter::sendSimulatedLocation(QJDaemonLocation location) {
    if (QJLocationProvider* provider = locationProvider())
        provider->sendSimulatedLocation(location);
}

void QJLocationProviderAdapter::sendSimulatedLocationUnavailable() {
    if (QJLocationProvider* provider = locationProvider())
        provider->sendSimulatedLocationUnavailable();
}

// An absent provider and a kind with nothing retained both give nullopt. What is returned has been
// restamped where that applies.
std::optional<NotificationData> QJLocationProviderAdapter::syncgetNotification(int32_t notification) {
    QJLocationProvider* provider = locationProvider();
    NotificationData data;
    if (!provider || !provider->getLastNotificationData(static_cast<Notification>(notification), data))
        return std::nullopt;
    return data;
}

std::optional<QJDaemonLocation> QJLocationProviderAdapter::syncgetLocation() {
    QJLocationProvider* provider = locationProvider();
    QJDaemonLocation location;
    if (!provider || !provider->getLocation(location))
        return std::nullopt;
    return location;
}

std::optional<QJDaemonLocationPrivate> QJLocationProviderAdapter::syncgetLocationPrivate() {
    QJLocationProvider* provider = locationProvider();
    QJDaemonLocationPrivate locationPrivate;
    if (!provider || !provider->getLocationPrivate(locationPrivate))
        return std::nullopt;
    return locationPrivate;
}

// False also covers the case that there is no provider, so it does not prove that a location is
// available.
bool QJLocationProviderAdapter::syncgetLocationUnavailable() {
    QJLocationProvider* provider = locationProvider();
    return provider && provider->isLocationUnavailable();
}

std::string QJLocationProviderAdapter::syncgetName() {
    QJLocationProvider* provider = locationProvider();
    return provider ? provider->name() : std::string();
}

// ---- QJLocationProvider_Type::Client ----

namespace {
std::shared_ptr<QJNotifierServiceProtocol> vendedProxy(const std::string& serviceName,
                                                       const std::shared_ptr<QJIntersiloUniverse>& universe) {
    return universe->vendor()->proxyForService<QJLocationProviderProtocol>(serviceName);
}

std::shared_ptr<QJNotifierServiceProtocol> localProxy(QJLocationProvider& provider,
                                                      const std::shared_ptr<QJIntersiloUniverse>& universe) {
    // The protocols must be registered before a proxy is made for them.
    QJNotifierDetail::registerProtocols();
    return QJIntersiloProxy::proxyForRecipientObject<QJLocationProviderProtocol,
                                                     QJNotifierServiceClientProtocol>(
        provider.getServiceAdapter(), universe->silo(), provider.name());
}
} // namespace

namespace QJLocationProvider_Type {

// The base class is constructed first, so proxy() is ready when the member is initialised. The
// cast gives null if the proxy does not speak the location protocol; the provider-specific calls
// below then do nothing.
Client::Client(const std::string& serviceName, const std::shared_ptr<QJIntersiloUniverse>& universe,
               Callback callback, void* context)
    : Notifier::Client(vendedProxy(serviceName, universe), nullptr, callback, context, universe),
      fProviderProxy(std::dynamic_pointer_cast<QJLocationProviderProtocol>(proxy())) {}

Client::Client(const char* entityName, const std::string& serviceName,
               const std::shared_ptr<QJIntersiloUniverse>& universe, Callback callback, void* context)
    : Notifier::Client(vendedProxy(serviceName, universe), entityName, callback, context, universe),
      fProviderProxy(std::dynamic_pointer_cast<QJLocationProviderProtocol>(proxy())) {}

// Reaches a provider object directly, through its service adapter and the universe's silo, with no
// look-up by service name.
Client::Client(QJLocationProvider& provider, const std::shared_ptr<QJIntersiloUniverse>& universe,
               Callback callback, void* context)
    : Notifier::Client(localProxy(provider, universe), nullptr, callback, context, universe),
      fProviderProxy(std::dynamic_pointer_cast<QJLocationProviderProtocol>(proxy())) {}

void Client::registerWithInfo(Notification n, const RegInfo& info) {
    registerForNotification(n, QJNotifierData::copyOf(info));
}

void Client::updateRegistrationInfo(Notification n, const RegInfo& info) {
    // Passing adapter() tells the service which client is meant: the other side turns it into the
    // client number under which the registration is stored.
    if (const auto& p = providerProxy())
        p->updateNotificationWithRegistrationInfoForClient(n, QJNotifierData::copyOf(info), adapter());
}

void Client::start() {
    if (const auto& p = providerProxy())
        p->start();
}

void Client::setSimulationEnabled(bool enabled) {
    if (const auto& p = providerProxy())
        p->setSimulationEnabled(enabled);
}

} // namespace QJLocationProvider_Type
