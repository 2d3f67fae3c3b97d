#include "Daemon/Core/Fence/QJFenceAuthorizationManager.h"

#include "Daemon/Core/Fence/QJFenceDatabase.h"
#include "Daemon/Core/Fence/QJFenceLog.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJSilo.h"

#include <map>
#include <set>
#include <utility>

using QJFenceManager_Type::Fence;
using namespace QJFenceAuthorizationManager_Type;

namespace {
constexpr uint32_t kFenceServiceBit = 2;
constexpr const char* kRigbench = "com.veltrix.Rigbench";

PVLogRef legacyLocationLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Location_deprecated");
    return log;
}
} // namespace

QJFenceAuthorizationManager::QJFenceAuthorizationManager(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                         std::unique_ptr<External> external)
    : Notifier("FenceAuthorizationManager", universe),
      fExternal(external ? std::move(external) : makeDaemonExternal(universe)) {
    fExternal->attach(*this);
    fWasUnlockedSinceBoot = true;
    createFenceDatabase("QJFenceAuthorizationManager");
    bool airplane = false;
    if (fExternal->airplaneMode(airplane)) {
        fAirplaneMode = airplane;
    } else {
        QJ_FENCE_FAULT("Fence: can't check airplane mode");
        fAirplaneMode = false;
    }
}

QJFenceAuthorizationManager::~QJFenceAuthorizationManager() {
    fExternal->detach();
}

std::string QJFenceAuthorizationManager::notificationName(QJFenceAuthorizationManager_Type::Notification n) {
    return std::to_string(static_cast<int>(n));
}

void QJFenceAuthorizationManager::createFenceDatabase(const char* reason) {
    MutexLock lock(mutex());
    QJ_FENCE_DEBUG("Fence: createFenceDatabase, db, %p, unlockedSinceBoot, %d, reason, %{public}s",
                   static_cast<void*>(fFenceDatabase.get()), fWasUnlockedSinceBoot, reason);
    if (!fFenceDatabase && fWasUnlockedSinceBoot)
        fFenceDatabase = std::make_unique<QJFenceDatabase>();
}

void QJFenceAuthorizationManager::notify(QJFenceAuthorizationManager_Type::Notification n,
                                         std::vector<Fence> fences) {
    MutexLock lock(mutex());
    NotificationData data;
    data.fences = std::move(fences);
    notifyClientsWithData(n, data, false);
}

bool QJFenceAuthorizationManager::isClientAuthorized(const std::string& bundle) {
    const QJClientManagerAuthorizationContextRef context = fExternal->authorizationContextOf(bundle);
    bool authorized = false;
    if (context) {
        authorized = (context->allowableServiceMask() & kFenceServiceBit) != 0;
        if (!authorized && bundle == kRigbench && context->registrationResult() == 4)
            authorized = true;
    }
    QJ_FENCE_DEBUG(
        "{\"msg%{public}.0s\":\"Fence: isClientAuthorized\", \"key\":%{public}s, \"authorized\":%d}", "",
        bundle.c_str(), authorized);
    return authorized;
}

bool QJFenceAuthorizationManager::isOnBehalfBundleAuthorized(const std::string& bundle) {
    if (bundle.empty()) {
        QJ_FENCE_DEFAULT("#Warning Empty bundle identifier should be passed in here");
        return true;
    }
    return fExternal->authorizationOf(bundle, kFenceServiceBit) < 2;
}

bool QJFenceAuthorizationManager::isAuthorized(const std::string& bundle, const std::string& onBehalf) {
    MutexLock lock(mutex());
    if (!isClientAuthorized(bundle))
        return false;
    return onBehalf.empty() || isOnBehalfBundleAuthorized(onBehalf);
}

bool QJFenceAuthorizationManager::addFence(const Fence& fence) {
    MutexLock lock(mutex());
    QJ_FENCE_DEFAULT("Adding fence, %{private}s", fence.description().c_str());
    // The region's centre and its client are private in the unified log; the legacy record keeps them
    // only where its own gate lets location detail through.
    PVLOG_DEFAULT(
        legacyLocationLog(),
        "Type,%{public}s,Pos,%{public}d,%{private}+.10f,%{private}+.10f,Accuracy,%{public}.3f,Add,1,"
        "BundleId,%{private}s,Name,%{private}s,",
        "Fence", 1, fence.latitude, fence.longitude, fence.effectiveDistance, fence.bundleId.c_str(),
        fence.identifier.c_str());
    if (QJCommonLogIsEnabled(kQJCommonLogCategoryLocation, 2))
        QJCommonLogWrite(
            "LOCATION", 1, 1, 2, __PRETTY_FUNCTION__,
            "Type,%{public}s,Pos,%{public}d,%{private}+.10f,%{private}+.10f,Accuracy,%{public}.3f,Add,1,"
            "BundleId,%{private}s,Name,%{private}s,\n",
            "Fence", 1, fence.latitude, fence.longitude, fence.effectiveDistance, fence.bundleId.c_str(),
            fence.identifier.c_str());
    std::vector<int32_t> keys;
    if (!fFenceDatabase || !fFenceDatabase->getAllTakenForeignKeys(keys))
        return false;
    fExternal->cleanOutOldFences(keys);
    const int32_t key = fFenceDatabase->getNextAvailableFenceKey();
    if (!fFenceDatabase->addFence(fence, key))
        return false;
    Fence stored = fence;
    stored.fenceKey = key;
    notify(kNotificationFencesAdded, {stored});
    checkClientStatus(fence.bundleId, true);
    return true;
}

bool QJFenceAuthorizationManager::removeFence(const Fence& fence) {
    MutexLock lock(mutex());
    QJ_FENCE_DEFAULT("Removing fence %{public}s/%{private}s", fence.bundleId.c_str(),
                     fence.identifier.c_str());
    if (fFenceDatabase) {
        const int32_t key =
            fFenceDatabase->getFenceForeignKey(fence.bundleId, fence.onBehalfBundleId, fence.identifier);
        if (key == QJFenceManager_Type::kFenceKeyNotSet)
            QJ_FENCE_DEBUG("Could not get fence key for PXR removals, fence likely doesn't exist in db");
        else
            fExternal->deleteAccessPointsOfFence(key);
        fFenceDatabase->removeFence(fence);
    }
    notify(kNotificationFencesRemoved, {fence});
    checkClientStatus(fence.bundleId, false);
    return true;
}

bool QJFenceAuthorizationManager::removeFences(const std::string& bundle) {
    MutexLock lock(mutex());
    QJ_FENCE_DEFAULT("Removing all fences for %{public}s", bundle.c_str());
    if (!fFenceDatabase)
        return false;
    std::vector<Fence> fences;
    fFenceDatabase->getFencesForBundleIncludingOnBehalf(bundle, fences);
    for (const Fence& f : fences) {
        if (f.hasFenceKey())
            fExternal->deleteAccessPointsOfFence(f.fenceKey);
        else
            QJ_FENCE_FAULT("Could not get fence key for PXR removals");
    }
    const bool removed = fFenceDatabase->removeAllFencesForBundleIncludingOnBehalf(bundle);
    notify(kNotificationFencesRemoved, fences);
    return removed;
}

bool QJFenceAuthorizationManager::getFence(const std::string& identifier, const std::string& bundle,
                                           const std::string& onBehalf, Fence& out) {
    MutexLock lock(mutex());
    return fFenceDatabase && fFenceDatabase->getFence(bundle, onBehalf, identifier, out);
}

int32_t QJFenceAuthorizationManager::numFences(const std::string& bundle, bool) {
    MutexLock lock(mutex());
    requireDatabase("numFences");
    return fFenceDatabase->numFencesForBundle(bundle);
}

void QJFenceAuthorizationManager::getAuthorizedFences(std::vector<Fence>& out) {
    MutexLock lock(mutex());
    out.clear();
    if (fExternal->locationServicesState() != 1) {
        QJ_FENCE_DEFAULT("Location services are disabled; no monitored fences");
        return;
    }
    if (!fFenceDatabase)
        return;
    fFenceDatabase->getAllFences(out);
    QJ_FENCE_DEFAULT("Retrieved %{public}ld fences from database", long(out.size()));
    std::erase_if(out, [this](const Fence& f) {
        if (isAuthorized(f.bundleId, f.onBehalfBundleId)) {
            PV_ASSERT_MSG(f.hasFenceKey(), "Get auth fence without key");
            return false;
        }
        QJ_FENCE_DEFAULT("%{public}s/%{private}s is not authorized; removing from authorized fences list",
                         f.bundleId.c_str(), f.identifier.c_str());
        return true;
    });
}

void QJFenceAuthorizationManager::getFencesForBundle(const std::string& bundle, std::vector<Fence>& out) {
    MutexLock lock(mutex());
    out.clear();
    if (fFenceDatabase)
        fFenceDatabase->getFencesForBundle(bundle, out);
}

void QJFenceAuthorizationManager::getAllFencesForBundle(const std::string& bundle, std::vector<Fence>& out) {
    MutexLock lock(mutex());
    out.clear();
    if (fFenceDatabase)
        fFenceDatabase->getFencesForBundleIncludingOnBehalf(bundle, out);
}

void QJFenceAuthorizationManager::isFenceAuthorized(const Fence& fence, bool& isRegistered,
                                                    bool& authorized) {
    MutexLock lock(mutex());
    isRegistered = false;
    authorized = false;
    isRegistered = fFenceDatabase &&
                   fFenceDatabase->fenceExists(fence.bundleId, fence.onBehalfBundleId, fence.identifier);
    if (isRegistered)
        authorized = isAuthorized(fence.bundleId, fence.onBehalfBundleId);
    QJ_FENCE_DEFAULT(
        "Fence: isFenceAuthorized, [%{public}s]/%{public}s/%{private}s, isRegistered, %d, isAuthorized, "
        "%d",
        fence.onBehalfBundleId.c_str(), fence.bundleId.c_str(), fence.identifier.c_str(), isRegistered,
        authorized);
}

bool QJFenceAuthorizationManager::hasMonitoredFences(const std::string& bundle) {
    MutexLock lock(mutex());
    const int32_t count = numFences(bundle);
    const bool authorized = isClientAuthorized(bundle);
    QJ_FENCE_DEFAULT("%{public}d fences for %{public}s; authorized %{public}d", count, bundle.c_str(),
                     authorized);
    return authorized && count > 0;
}

void QJFenceAuthorizationManager::lastDownloadTimeChanged(const std::string& bundle,
                                                          const std::string& onBehalf,
                                                          const std::string& identifier, double time) {
    MutexLock lock(mutex());
    if (fFenceDatabase)
        fFenceDatabase->lastDownloadTimeChanged(bundle, onBehalf, identifier, time);
}

void QJFenceAuthorizationManager::markDataDownloadInvalid() {
    MutexLock lock(mutex());
    if (fFenceDatabase)
        fFenceDatabase->markDataDownloadInvalid();
}

void QJFenceAuthorizationManager::checkClientStatus(const std::string& key, bool flag) {
    std::weak_ptr<bool> alive = fAlive;
    universe()->silo()->async([this, alive, key, flag] {
        if (alive.lock())
            checkClientStatusInternal(key, flag);
    });
}

void QJFenceAuthorizationManager::checkClientStatusInternal(const std::string& key, bool flag) {
    MutexLock lock(mutex());
    const QJClientManager_Type::Name client = QJClientManager_Type::Name::fromKey(key);
    const bool has = hasMonitoredFences(key);
    QJ_FENCE_DEFAULT(
        "%{public}s: hasMonitoredFences %{public}d, monitoringAdded %{public}d airplane %{public}d",
        key.c_str(), has, flag, fAirplaneMode);
    if (!has || fAirplaneMode) {
        QJ_FENCE_DEFAULT("%{public}s is no longer a fence client, airplane, %{public}d", key.c_str(),
                         fAirplaneMode);
        fExternal->setClientRegionActive(client, false);
    } else {
        QJ_FENCE_DEFAULT("%{public}s is now a fence client, airplane, %{public}d", key.c_str(),
                         fAirplaneMode);
        fExternal->setClientRegionActive(client, true);
    }
}

void QJFenceAuthorizationManager::updateAuthorizedClients() {
    MutexLock lock(mutex());
    const bool enabled = fExternal->locationServicesState() == 1;
    QJ_FENCE_DEFAULT("Fence: updateAuthorizedClients, locationServicesEnabled, %{public}d", enabled);
    std::vector<std::string> bundles;
    if (fFenceDatabase)
        fFenceDatabase->getBundleIds(bundles);
    for (const std::string& bundle : bundles) {
        QJ_FENCE_DEFAULT("Fence: checkClientStatus, %{public}s", bundle.c_str());
        checkClientStatus(bundle, enabled);
    }
}

void QJFenceAuthorizationManager::requireDatabase(const char* what) {
    if (fFenceDatabase)
        return;
    QJ_FENCE_FAULT("Fence: sMessage, %{public}s, fFenceDatabase is NULL", what);
    PV_ASSERT(this->fFenceDatabase);
}

void QJFenceAuthorizationManager::onClientNotification(int32_t notification,
                                                       const QJClientManager_Type::NotificationData& data) {
    MutexLock lock(mutex());
    switch (notification) {
    case 0:
        requireDatabase("kNotificationReset");
        break;
    case 1:
        requireDatabase("kNotificationUninstallation");
        break;
    case 2:
        requireDatabase("kNotificationAuthorization");
        break;
    case 4:
        requireDatabase("kNotificationLocationServicesStatus");
        break;
    default:
        break;
    }
    data.name.resolve();
    const std::string key = data.name.key();
    switch (notification) {
    case 0:
        QJ_FENCE_DEFAULT("#Warning Reset received; sending reset notification");
        notify(kNotificationFenceReset, {});
        break;
    case 1:
        QJ_FENCE_DEFAULT("Removing fences for uninstalled app %{public}s",
                         data.name.bundleIdentifier.c_str());
        removeFences(data.name.bundleIdentifier.empty() ? key : data.name.bundleIdentifier);
        checkClientStatus(key, false);
        break;
    case 2: {
        std::vector<Fence> fences;
        if (!fFenceDatabase->getFencesForBundleIncludingOnBehalf(key, fences)) {
            QJ_FENCE_DEFAULT("#Warning Could not retrieve fences from database for client %{public}s",
                             key.c_str());
            break;
        }
        if (fences.empty())
            break;
        QJ_FENCE_DEFAULT(
            "Fence: kNotificationAuthorization, %lu, fences for, exec, %{public}s, bundleId, %{public}s, "
            "bundlePath, %{public}s, clientKey, %{public}s",
            (unsigned long)fences.size(), data.name.executablePath.c_str(),
            data.name.bundleIdentifier.c_str(), data.name.bundlePath.c_str(), key.c_str());
        std::vector<Fence> authorized, denied;
        std::set<std::pair<std::string, std::string>> authorizedPairs, deniedPairs;
        if (!isOnBehalfBundleAuthorized(key)) {
            denied = fences;
            for (const Fence& f : fences)
                deniedPairs.insert({f.bundleId, f.onBehalfBundleId});
        } else {
            for (const Fence& f : fences) {
                const std::pair<std::string, std::string> pair{f.bundleId, f.onBehalfBundleId};
                if (deniedPairs.count(pair)) {
                    denied.push_back(f);
                } else if (authorizedPairs.count(pair)) {
                    PV_ASSERT_MSG(f.hasFenceKey(), "Auth notification same bundle fence without key");
                    authorized.push_back(f);
                } else if (isAuthorized(f.bundleId, f.onBehalfBundleId)) {
                    PV_ASSERT_MSG(f.hasFenceKey(), "Auth notification fence without key");
                    authorized.push_back(f);
                    authorizedPairs.insert(pair);
                } else {
                    denied.push_back(f);
                    deniedPairs.insert(pair);
                }
            }
        }
        if (!denied.empty()) {
            QJ_FENCE_DEFAULT("Removing denied fences,%{public}lu, for bundle,%{public}s.",
                             (unsigned long)denied.size(), key.c_str());
            for (const auto& [bundle, onBehalf] : deniedPairs)
                fFenceDatabase->markDataDownloadInvalidForBundleAndOnBehalf(bundle, onBehalf);
            notify(kNotificationFencesRemoved, denied);
            checkClientStatus(key, false);
        }
        if (!authorized.empty()) {
            QJ_FENCE_DEFAULT("Adding authorized fences,%{public}lu, for bundle,%{public}s.",
                             (unsigned long)authorized.size(), key.c_str());
            notify(kNotificationFencesAdded, authorized);
            checkClientStatus(key, true);
        }
        break;
    }
    case 4: {
        const bool enabled = data.second == 1;
        QJ_FENCE_DEFAULT("Location services is now %{public}s; sending reset notification",
                         enabled ? "enabled" : "disabled");
        notify(kNotificationFenceReset, {});
        updateAuthorizedClients();
        if (!enabled) {
            fFenceDatabase->clearAllFenceStatus();
            fFenceDatabase->markDataDownloadInvalid();
        }
        break;
    }
    case 7:
        QJ_FENCE_DEFAULT("Reauthorizing clients by triggering fence reset");
        notify(kNotificationFenceReset, {});
        break;
    default:
        QJ_FENCE_DEFAULT("#Warning Got unknown client notification %{public}d", notification);
        break;
    }
}

void QJFenceAuthorizationManager::onStatusNotification(int32_t notification, bool airplaneFlag) {
    MutexLock lock(mutex());
    switch (notification) {
    case 9:
        requireDatabase("kNotificationMigration");
        QJ_FENCE_DEFAULT("Fence: Got kNotificationMigration");
        updateAuthorizedClients();
        break;
    case 8: {
        requireDatabase("kNotificationAirplaneMode");
        bool answer = false;
        fExternal->airplaneMode(answer);
        QJ_FENCE_DEFAULT("Fence: Got kNotificationAirplaneMode, airplaneMode, %d, %d", airplaneFlag, answer);
        fAirplaneMode = airplaneFlag;
        updateAuthorizedClients();
        break;
    }
    default:
        QJ_FENCE_DEFAULT("#Warning Fence: unknown notification, %{public}d", notification);
        break;
    }
}

void QJFenceAuthorizationManager::onDataProtectionNotification(int32_t notification, int32_t availability) {
    MutexLock lock(mutex());
    if (notification != 0)
        return;
    const bool was = fWasUnlockedSinceBoot;
    if (availability == 1)
        fWasUnlockedSinceBoot = true;
    QJ_FENCE_DEFAULT(
        "Fence: notification, kNotificationEncryptedDataAvailability, data.availability, %{public}d, "
        "unlockedSinceBoot, from, %{public}d, to, %{public}d, isStartMonitoring, %{public}d",
        availability, was, fWasUnlockedSinceBoot, fFenceDatabase != nullptr);
}
