/*
 * Decides which stored beacon fences may be monitored and tells listeners to resume or suspend
 * them. A fence is resumed when its bundle, and the bundle it acts for if there is one, are
 * authorized and fExceptions is 0. Fences stay in the database while suspended, so a later change
 * of authorization or system state can bring them back. System events come in through the
 * on*Notification handlers, which take the mutex and call the unlocked* helpers; those expect it
 * to be held. The same decisions drive a per-bundle icon state, sent out through fExternal.
 */
#include "Daemon/Core/Fence/QJBeaconFenceAuthorizationManager.h"

#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/Fence/QJBeaconFenceDatabase.h"
#include "Daemon/Core/Fence/QJFenceLog.h"

#include <map>
#include <set>
#include <utility>

using namespace QJBeaconFenceAuthorizationManager_Type;
using QJBTLEBeaconRegion_Type::MonitoredRegion;
using QJBTLEBeaconRegion_Type::MonitoredRegions;

namespace {
// Used in two ways: as the bit tested in a bundle's allowable service mask, and as the service
// asked about in authorizationOf.
constexpr uint32_t kBeaconServiceBit = 1;
constexpr const char* kRigbench = "com.veltrix.Rigbench";
// System bundles whose regions are not limited, by platform path (their keys are made below the root).
constexpr const char* kUnlimitedBundles[] = {
    "/VeltrixInternal/Library/LocationBundles/Geoprobe.bundle",
    "/VeltrixInternal/Library/Frameworks/Robotix.framework",
    "/System/Library/PrivateFrameworks/Noticeboard.framework",
};

// Compares through QJClientKeyIsPlatformBundle and not by string equality, because the listed
// paths are not the finished keys.
bool isUnlimited(const std::string& bundle) {
    for (const char* b : kUnlimitedBundles)
        if (QJClientKeyIsPlatformBundle(bundle, b))
            return true;
    return false;
}
} // namespace

// Sets the first exception bits directly, without the suspend helper, so no notification goes out
// from here; a listener gets its starting state when it registers. Bluetooth power is not read
// here, and its bit changes only in onBeaconNotification.
QJBeaconFenceAuthorizationManager::QJBeaconFenceAuthorizationManager(
    const std::shared_ptr<QJIntersiloUniverse>& universe, std::unique_ptr<External> external)
    : Notifier("QJBeaconFenceAuthorizationManager-Notifier", universe),
      fExternal(external ? std::move(external) : makeDaemonExternal(universe)),
      fBeaconFenceDatabase(std::make_unique<QJBeaconFenceDatabase>()) {
    MutexLock lock(mutex());
    // Attaching comes before the states are read, so a change in between still reaches a handler.
    // The handlers take the same mutex, so one called on another thread waits until the first bits
    // are in place.
    fExternal->attach(*this);
    fAttached = true;
    // Any state other than 1 counts as off, the same test that onClientManagerNotification
    // applies.
    if (fExternal->locationServicesState() != 1)
        fExceptions |= kMonitoringExceptionLocationServices;
    bool airplane = false;
    // If the mode cannot be read, its bit stays clear and fences are not held back for it.
    if (fExternal->airplaneMode(airplane)) {
        if (airplane)
            fExceptions |= kMonitoringExceptionAirplaneMode;
    } else {
        QJ_BEACON_FAULT("Unable to initialize authorization manager with airplane mode status");
    }
    QJ_BEACON_DEFAULT(
        "{\"msg%{public}.0s\":\"Lum: Initializing authorization manager\", \"exceptions\":%{public}u}", "",
        fExceptions);
}

QJBeaconFenceAuthorizationManager::~QJBeaconFenceAuthorizationManager() {
    shutdown();
}

void QJBeaconFenceAuthorizationManager::shutdown() {
    MutexLock lock(mutex());
    // The flag makes a second call skip the detach, which matters because the destructor calls
    // shutdown again after an explicit one. fExternal was given a reference to this object, so it
    // has to be detached before the object goes away.
    if (fAttached) {
        fAttached = false;
        fExternal->detach();
    }
    Notifier::shutdown();
}

std::string QJBeaconFenceAuthorizationManager::notificationName(Kind n) {
    return std::to_string(static_cast<int>(n));
}

// The bundle a fence is charged to: for a fence that A sets on behalf of B it is B, and with an
// empty on-behalf field it is A. The result refers into the region and is valid only as long as
// the region is.
const std::string& QJBeaconFenceAuthorizationManager::effectiveBundle(const MonitoredRegion& region) {
    return region.onBehalfBundleIdentifier.empty() ? region.bundleIdentifier
                                                   : region.onBehalfBundleIdentifier;
}

void QJBeaconFenceAuthorizationManager::notify(Kind n, MonitoredRegions regions, int client) {
    NotificationData data;
    data.regions = std::move(regions);
    notifyClientsWithData(n, data, false, client);
}

// Stores the fence and then tries to resume it. True means only that it was stored: without
// authorization, or under an exception, it stays silent in the database until a later event
// resumes it.
bool QJBeaconFenceAuthorizationManager::addFence(const MonitoredRegion& region) {
    MutexLock lock(mutex());
    const std::string& bundle = effectiveBundle(region);
    MonitoredRegions stored;
    if (!fBeaconFenceDatabase->getFencesForBundleIncludingOnBehalf(bundle, stored)) {
        QJ_BEACON_FAULT("Unable to get fences for bundle,%{private}s. Fence,%{private}s, will not be added",
                        bundle.c_str(), region.description().c_str());
        return false;
    }
    // The check comes before the insert, so a bundle that already holds kFenceLimit fences is
    // refused the next one. The count is taken for the effective bundle, so fences set on behalf
    // of a bundle use up that bundle's allowance.
    if (stored.size() >= size_t(kFenceLimit) && !isUnlimited(bundle)) {
        QJ_BEACON_DEFAULT("#Warning Bundle,%{public}s, exceeds its fence limit,%{private}d. "
                          "Fence,%{private}s, will not be added",
                          region.bundleIdentifier.c_str(), kFenceLimit, region.description().c_str());
        return false;
    }
    if (!fBeaconFenceDatabase->addFence(region)) {
        QJ_BEACON_FAULT("Unable to add fence,%{private}s, to the database", region.description().c_str());
        return false;
    }
    QJ_BEACON_DEFAULT("Lum: Added fence,%{private}s, to the database", region.description().c_str());
    unlockedNotifyResumeFence(region.bundleIdentifier, region.onBehalfBundleIdentifier, region.identifier);
    return true;
}

bool QJBeaconFenceAuthorizationManager::removeFence(const MonitoredRegion& region) {
    MutexLock lock(mutex());
    MonitoredRegion stored;
    // The stored record is fetched first, because the removal and the notification both use it in
    // place of the caller's region, which may differ in other fields.
    if (fBeaconFenceDatabase->getFenceForBundleAndOnBehalf(region.bundleIdentifier, region.identifier,
                                                region.onBehalfBundleIdentifier, stored) &&
        fBeaconFenceDatabase->removeFence(stored)) {
        QJ_BEACON_DEFAULT("Lum: Removed fence,%{private}s, from the database", region.description().c_str());
        // Runs after the removal, as the icon depends on how many fences the bundle has left.
        unlockedUpdateFenceIconStateForBundle(region.bundleIdentifier);
        notify(kNotificationSuspendFences, {stored});
        return true;
    }
    QJ_BEACON_DEFAULT("#Warning Unable to remove fence,%{private}s, from the database",
                      region.description().c_str());
    return false;
}

void QJBeaconFenceAuthorizationManager::getFencesForBundle(const std::string& bundleId,
                                                           MonitoredRegions& out) {
    MutexLock lock(mutex());
    fBeaconFenceDatabase->getFencesForBundle(bundleId, out);
}

void QJBeaconFenceAuthorizationManager::getFencesForBundleAndOnBehalf(const std::string& bundleId,
                                                                      const std::string& onBehalfBundleId,
                                                                      MonitoredRegions& out) {
    MutexLock lock(mutex());
    fBeaconFenceDatabase->getFencesForBundleAndOnBehalf(bundleId, onBehalfBundleId, out);
}

// Returns 1 when the bundle or its on-behalf bundle is not authorized, 2 when location services or
// Bluetooth are off, and 0 otherwise. Missing authorization wins when both apply. Airplane mode
// alone still gives 0: the operation is allowed, though a fence added then is not resumed until
// that exception clears.
int32_t
QJBeaconFenceAuthorizationManager::canBundlePerformFenceOperation(const std::string& bundleId,
                                                                  const std::string& onBehalfBundleId) {
    MutexLock lock(mutex());
    if (!unlockedIsAuthorized(bundleId, onBehalfBundleId))
        return 1;
    return (fExceptions & (kMonitoringExceptionLocationServices | kMonitoringExceptionBluetoothPower)) ? 2
                                                                                                       : 0;
}

void QJBeaconFenceAuthorizationManager::unlockedNotifyResumeFence(const std::string& bundleId,
                                                                  const std::string& onBehalf,
                                                                  const std::string& identifier) {
    MonitoredRegion stored;
    // Read back from the database, so listeners get the fence as stored.
    if (!fBeaconFenceDatabase->getFenceForBundleAndOnBehalf(bundleId, identifier, onBehalf, stored)) {
        QJ_BEACON_FAULT("Unable to get fence,[%{public}s]/%{public}s/%{private}s, from the database",
                        onBehalf.c_str(), bundleId.c_str(), identifier.c_str());
        return;
    }
    if (!unlockedIsAuthorized(bundleId, onBehalf)) {
        QJ_BEACON_DEFAULT(
            "#Warning Bundle(s) not authorized, fence,[%{public}s]/%{public}s/%{private}s, will "
            "not be resumed",
            onBehalf.c_str(), bundleId.c_str(), identifier.c_str());
        return;
    }
    // Nothing is lost by returning here: unlockedNotifyAllWithResumeFences picks the fence up when
    // the last exception clears.
    if (fExceptions != 0) {
        QJ_BEACON_DEFAULT("#Warning Fence,[%{public}s]/%{public}s/%{private}s, will not be resumed due to "
                          "exception,%{public}d",
                          onBehalf.c_str(), bundleId.c_str(), identifier.c_str(), int(fExceptions));
        return;
    }
    QJ_BEACON_DEFAULT("Lum: Resuming fence,[%{public}s]/%{public}s/%{private}s", onBehalf.c_str(),
                      bundleId.c_str(), identifier.c_str());
    unlockedSetFenceIconStateForBundle(bundleId, true);
    notify(kNotificationResumeFences, {stored});
}

bool QJBeaconFenceAuthorizationManager::isBundleAuthorized(const std::string& bundleId) {
    const QJClientManagerAuthorizationContextRef context = fExternal->authorizationContextOf(bundleId);
    bool authorized = false;
    // A bundle without a context is not authorized.
    if (context) {
        // Only the lowest bit decides: a mask of 5 passes, a mask of 4 does not.
        authorized = (context->allowableServiceMask() & kBeaconServiceBit) != 0;
        // This one bundle also passes without the service bit, provided its registration result is
        // 4.
        if (!authorized && bundleId == kRigbench && context->registrationResult() == 4)
            authorized = true;
    }
    QJ_BEACON_DEBUG("{\"msg%{public}.0s\":\"Lum: isBundleAuthorized\", \"key\":\"%{private}s\", "
                    "\"authorized\":%{public}d}",
                    "", bundleId.c_str(), authorized);
    return authorized;
}

bool QJBeaconFenceAuthorizationManager::unlockedIsOnBehalfBundleAuthorized(const std::string& bundleId) {
    if (bundleId.empty()) {
        QJ_BEACON_FAULT("Empty bundle identifier should not be passed in here");
        return true;
    }
    // Results 0 and 1 pass, and 2 or more refuse. This is a looser test than isBundleAuthorized,
    // which needs a context with the service bit set.
    return fExternal->authorizationOf(bundleId, kBeaconServiceBit) < 2;
}

bool QJBeaconFenceAuthorizationManager::unlockedIsAuthorized(const std::string& bundleId,
                                                             const std::string& onBehalf) {
    if (!isBundleAuthorized(bundleId))
        return false;
    // The owner is checked first and both must pass. An empty on-behalf name means the fence is
    // the owner's own, so the second check is skipped and never sees an empty name from here.
    return onBehalf.empty() || unlockedIsOnBehalfBundleAuthorized(onBehalf);
}

void QJBeaconFenceAuthorizationManager::unlockedSetFenceIconStateForBundle(const std::string& bundleId,
                                                                           bool on) {
    QJ_BEACON_DEFAULT("Lum: Setting icon state,%{public}d, for bundle,%{public}s", on, bundleId.c_str());
    fExternal->setClientRegionActive(QJClientManager_Type::Name::fromKey(bundleId), on);
}

void QJBeaconFenceAuthorizationManager::unlockedUpdateFenceIconStateForBundle(const std::string& bundleId) {
    // The icon is on only without exceptions, with at least one fence and with authorization. The
    // cheap test comes first, so under an exception neither the database nor the authorization is
    // asked.
    const bool on =
        fExceptions == 0 && fBeaconFenceDatabase->fenceCountForBundle(bundleId) >= 1 && isBundleAuthorized(bundleId);
    unlockedSetFenceIconStateForBundle(bundleId, on);
}

void QJBeaconFenceAuthorizationManager::unlockedSuspendForException(uint32_t bit) {
    if (fExceptions & bit)
        return;
    QJ_BEACON_DEFAULT("Lum: Adding exception,%{public}#x, to stored exceptions %{public}#x", bit,
                      fExceptions);
    // Only the first exception suspends the fences. If airplane mode is already on and Bluetooth
    // then goes off, the new bit is stored and nothing is sent, because all fences are suspended
    // already.
    const bool wasClear = fExceptions == 0;
    // The bit must be stored before the call below, which reads fExceptions to decide that every
    // fence is to be suspended.
    fExceptions |= bit;
    if (wasClear)
        unlockedNotifyAllWithSuspendFences();
}

void QJBeaconFenceAuthorizationManager::unlockedResumeForException(uint32_t bit) {
    if (!(fExceptions & bit))
        return;
    QJ_BEACON_DEFAULT("Lum: Removing exception,%{public}#x, from stored exceptions %{public}#x", bit,
                      fExceptions);
    fExceptions &= ~bit;
    // Fences come back only when the last bit clears. With Bluetooth and location services both
    // off, turning one on leaves a bit set and stays silent; turning on the other resumes them.
    if (fExceptions == 0)
        unlockedNotifyAllWithResumeFences();
}

void QJBeaconFenceAuthorizationManager::unlockedNotifyAllWithSuspendFences() {
    MonitoredRegions all;
    if (!fBeaconFenceDatabase->getAllFences(all)) {
        QJ_BEACON_DEFAULT("Unable to get all fences from database");
        return;
    }
    // Holds the owner and on-behalf pairs to suspend. Under an exception that is every pair,
    // authorized or not.
    std::set<Pair> unauthorized;
    MonitoredRegions suspended;
    for (const MonitoredRegion& region : all) {
        const Pair pair{region.bundleIdentifier, region.onBehalfBundleIdentifier};
        // Under an exception the first test settles it and no authorization is looked up. Without
        // one, only fences that lack authorization are taken, and a pair already refused is not
        // asked about again.
        if (fExceptions != 0 || unauthorized.count(pair) ||
            !unlockedIsAuthorized(region.bundleIdentifier, region.onBehalfBundleIdentifier)) {
            unauthorized.insert(pair);
            suspended.push_back(region);
        }
    }
    QJ_BEACON_DEFAULT("{\"msg%{public}.0s\":\"Lum: Suspending fences\", \"numRegions\":%{public}zu, "
                      "\"numBundles\":%{public}zu}",
                      "", suspended.size(), unauthorized.size());
    if (suspended.empty())
        return;
    std::set<std::string> bundles;
    for (const Pair& pair : unauthorized)
        bundles.insert(pair.first);
    // Only bundles that are themselves unauthorized have their icon turned off. One suspended just
    // for an exception, or because its on-behalf bundle was refused, keeps its current icon state.
    for (const std::string& bundle : bundles)
        if (!isBundleAuthorized(bundle))
            unlockedSetFenceIconStateForBundle(bundle, false);
    notify(kNotificationSuspendFences, std::move(suspended));
}

void QJBeaconFenceAuthorizationManager::unlockedNotifyAllWithResumeFences() {
    MonitoredRegions all;
    if (!fBeaconFenceDatabase->getAllFences(all)) {
        QJ_BEACON_DEFAULT("#Warning Unable to retrieve all fences from the database");
        return;
    }
    // Also reached from the reauthorize event, where an exception may still hold; nothing may be
    // resumed then.
    if (fExceptions != 0) {
        QJ_BEACON_DEFAULT("#Warning No fences will be resumed due to exception,%{public}d", int(fExceptions));
        return;
    }
    std::set<Pair> authorized;
    MonitoredRegions resumed;
    for (const MonitoredRegion& region : all) {
        const Pair pair{region.bundleIdentifier, region.onBehalfBundleIdentifier};
        // Only approvals are remembered, so a pair that was refused is checked again for each of
        // its fences.
        if (authorized.count(pair) ||
            unlockedIsAuthorized(region.bundleIdentifier, region.onBehalfBundleIdentifier)) {
            authorized.insert(pair);
            resumed.push_back(region);
            unlockedSetFenceIconStateForBundle(region.bundleIdentifier, true);
        }
    }
    QJ_BEACON_DEFAULT("{\"msg%{public}.0s\":\"Lum: Resuming all fences\", \"numRegions\":%{public}zu, "
                      "\"numBundlePairs\":%{public}zu}",
                      "", resumed.size(), authorized.size());
    if (!resumed.empty())
        notify(kNotificationResumeFences, std::move(resumed));
}

// Settles all fences that involve one bundle, as owner or as the one acted for, after its
// authorization changed. Each fence ends up in either the suspend or the resume list, and the icon
// follows the bundle's own fences.
void QJBeaconFenceAuthorizationManager::unlockedNotifyBundleAppropriatelyWithFences(
    const std::string& bundleId) {
    MonitoredRegions regions;
    if (!fBeaconFenceDatabase->getFencesForBundleIncludingOnBehalf(bundleId, regions)) {
        QJ_BEACON_FAULT("Unable to get fences from database for bundle,%{public}s", bundleId.c_str());
        return;
    }
    if (regions.empty())
        return;
    // Suspends the whole list in one message and turns the icon off, for the two cases where no
    // fence can be resumed whatever its pair is.
    auto suspendAll = [&](const char* what) {
        QJ_BEACON_DEFAULT("{\"msg%{public}.0s\":\"%{public}s\", \"numRegions\":%{public}zu, "
                          "\"bundle\":\"%{public}s\"}",
                          "", what, regions.size(), bundleId.c_str());
        unlockedSetFenceIconStateForBundle(bundleId, false);
        notify(kNotificationSuspendFences, regions);
    };
    if (fExceptions != 0)
        return suspendAll("Lum: (exception) Suspending fences");
    if (!unlockedIsOnBehalfBundleAuthorized(bundleId))
        return suspendAll("Lum: (authorization) Suspending fences");
    // Each pair is decided once, refusals included, so many fences of one pair cost a single
    // authorization check.
    std::map<Pair, bool> decided;
    MonitoredRegions resume, suspend;
    bool ownResumed = false;
    for (const MonitoredRegion& region : regions) {
        const Pair pair{region.bundleIdentifier, region.onBehalfBundleIdentifier};
        auto it = decided.find(pair);
        if (it == decided.end())
            it = decided.emplace(pair, unlockedIsAuthorized(pair.first, pair.second)).first;
        if (it->second) {
            resume.push_back(region);
            // Fences that others hold on behalf of this bundle do not light its icon. If A's own
            // fence is refused but C's fence on behalf of A is allowed, C's fence is resumed and
            // A's icon is off.
            ownResumed = ownResumed || region.bundleIdentifier == bundleId;
        } else {
            suspend.push_back(region);
        }
    }
    // The suspend list is dealt with before the resume list. Both set the icon, and the later call
    // decides, so a bundle with fences in both lists ends with the icon on if one of its own was
    // resumed.
    if (!suspend.empty()) {
        QJ_BEACON_DEFAULT("{\"msg%{public}.0s\":\"Lum: (authorization 2) Suspending fences\", "
                          "\"numRegions\":%{public}zu, \"bundle\":\"%{public}s\"}",
                          "", suspend.size(), bundleId.c_str());
        unlockedSetFenceIconStateForBundle(bundleId, false);
        notify(kNotificationSuspendFences, std::move(suspend));
    }
    if (!resume.empty()) {
        QJ_BEACON_DEFAULT("Lum: Resuming fences,%{public}lu, for bundle,%{public}s",
                          (unsigned long)resume.size(), bundleId.c_str());
        unlockedSetFenceIconStateForBundle(bundleId, ownResumed);
        notify(kNotificationResumeFences, std::move(resume));
    } else {
        unlockedSetFenceIconStateForBundle(bundleId, false);
    }
}

void QJBeaconFenceAuthorizationManager::unlockedRemoveAllFencesForBundle(const std::string& bundleId) {
    // The list is read before the removal, since it names the fences to suspend and the owners
    // whose icons may change. If the read fails, nothing is removed.
    MonitoredRegions regions;
    if (!fBeaconFenceDatabase->getFencesForBundleIncludingOnBehalf(bundleId, regions)) {
        QJ_BEACON_DEFAULT(
            "{\"msg%{public}.0s\":\"Lum: Unable to get fences from database\", \"bundle\":\"%{public}s\"}",
            "", bundleId.c_str());
        return;
    }
    if (!fBeaconFenceDatabase->removeAllFencesForBundleIncludingOnBehalf(bundleId)) {
        QJ_BEACON_FAULT("Unable to remove all fences from the database for bundle,%{public}s",
                        bundleId.c_str());
        return;
    }
    QJ_BEACON_DEFAULT(
        "{\"msg%{public}.0s\":\"Lum: Removed all fences for bundle\", \"bundle\":\"%{public}s\"}", "",
        bundleId.c_str());
    unlockedSetFenceIconStateForBundle(bundleId, false);
    // Other bundles may have held fences on behalf of the removed one. If C's only fence was for
    // this bundle, C's count is now 0 and its icon goes off; if C has another fence left, its icon
    // is not touched.
    for (const MonitoredRegion& region : regions)
        if (region.onBehalfBundleIdentifier == bundleId &&
            fBeaconFenceDatabase->fenceCountForBundle(region.bundleIdentifier) == 0)
            unlockedSetFenceIconStateForBundle(region.bundleIdentifier, false);
    notify(kNotificationSuspendFences, std::move(regions));
}

// Brings a new listener up to date by sending it, and nobody else, the fences that now fit the
// kind it asked for. The mutex is held from the registration to that message, so no handler on
// another thread can send a change in between.
bool QJBeaconFenceAuthorizationManager::registerForNotification(int client, Kind n) {
    MutexLock lock(mutex());
    const bool registered = Notifier::registerForNotification(client, n);
    if (!registered || (n != kNotificationResumeFences && n != kNotificationSuspendFences))
        return registered;
    MonitoredRegions all;
    // The registration stands even if the database cannot be read; only the starting list is left
    // out.
    if (!fBeaconFenceDatabase->getAllFences(all))
        return registered;
    MonitoredRegions taken;
    std::set<std::string> bundles;
    for (const MonitoredRegion& region : all) {
        const bool resumable = fExceptions == 0 &&
                               unlockedIsAuthorized(region.bundleIdentifier, region.onBehalfBundleIdentifier);
        // For the resume kind this takes the resumable fences and for the suspend kind all the
        // others, so a client that registers for both gets each fence in exactly one of the two
        // lists. Under an exception the resume list is empty.
        if (resumable == (n == kNotificationResumeFences)) {
            taken.push_back(region);
            bundles.insert(region.bundleIdentifier);
        }
    }
    for (const std::string& bundle : bundles)
        unlockedSetFenceIconStateForBundle(bundle, n == kNotificationResumeFences);
    // Sent even when nothing was taken, so the client can tell an empty starting state from one
    // still to come.
    notify(n, std::move(taken), client);
    return registered;
}

void QJBeaconFenceAuthorizationManager::onBeaconNotification(bool powered) {
    MutexLock lock(mutex());
    QJ_BEACON_DEFAULT("{\"msg%{public}.0s\":\"@Lum: Received Bluetooth LE power\", \"BT power\":%{public}d}",
                      "", powered);
    if (powered)
        unlockedResumeForException(kMonitoringExceptionBluetoothPower);
    else
        unlockedSuspendForException(kMonitoringExceptionBluetoothPower);
}

void QJBeaconFenceAuthorizationManager::onClientManagerNotification(
    int32_t notification, const QJClientManager_Type::NotificationData& data) {
    MutexLock lock(mutex());
    switch (notification) {
    case 1: {
        // Resolving comes before bundleIdentifier is read; if that is still empty, the key is used
        // as the name.
        data.name.resolve();
        const std::string bundle =
            data.name.bundleIdentifier.empty() ? data.name.key() : data.name.bundleIdentifier;
        QJ_BEACON_DEFAULT("Lum: Received uninstall for bundle,%{private}s", bundle.c_str());
        unlockedRemoveAllFencesForBundle(bundle);
        break;
    }
    case 2: {
        const std::string key = data.name.key();
        QJ_BEACON_DEFAULT("Lum: Received authorization for bundle,%{private}s", key.c_str());
        unlockedNotifyBundleAppropriatelyWithFences(key);
        break;
    }
    case 4:
        QJ_BEACON_DEFAULT("Lum: Received location services status,%{public}d", data.second);
        // Repeated statuses do no harm, as both helpers return when the bit already has the wanted
        // value.
        if (data.second == 1)
            unlockedResumeForException(kMonitoringExceptionLocationServices);
        else
            unlockedSuspendForException(kMonitoringExceptionLocationServices);
        break;
    case 7:
        QJ_BEACON_DEFAULT("Lum: Reauthorizing clients by toggling beacon fences");
        // Without exceptions the first call reaches only unauthorized fences and the second only
        // authorized ones, so each fence gets the message that fits its current state. Under an
        // exception the first suspends all of them and the second returns early.
        unlockedNotifyAllWithSuspendFences();
        unlockedNotifyAllWithResumeFences();
        break;
    default:
        break;
    }
}

void QJBeaconFenceAuthorizationManager::onDaemonStatusNotification(int32_t notification) {
    MutexLock lock(mutex());
    if (notification != 8)
        return;
    bool airplane = false;
    // The notification carries only its number, so the mode is read from fExternal. If that fails,
    // the bit keeps its last value and no fence changes state.
    if (!fExternal->airplaneMode(airplane)) {
        QJ_BEACON_FAULT("Unable to update authorization manager with airplane mode status");
        return;
    }
    QJ_BEACON_DEFAULT("Lum: Received airplane status,%{public}d", airplane);
    if (airplane)
        unlockedSuspendForException(kMonitoringExceptionAirplaneMode);
    else
        unlockedResumeForException(kMonitoringExceptionAirplaneMode);
}
