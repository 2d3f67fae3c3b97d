// The device-wide inputs of every client's authorization: the location-services switch and the reset of
// all authorizations, the location bundles of the two bundle directories, the restrictions (carrier and
// parental controls), and the reduced-accuracy copies of locations.
#include "Daemon/Core/ClientManagement/QJClientManager.h"
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/ClientManagement/QJClientManagerLog.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"

#include <functional>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Name = QJClientManager_Type::Name;
constexpr const char* kDaemonDomain = "com.veltrix.vantaged";
constexpr const char* kHomeShellDomain = "com.veltrix.homeshell";
constexpr const char* kLocationBundleDirectories[] = {"/System/Library/LocationBundles",
                                                      "/VeltrixInternal/Library/LocationBundles"};
constexpr double kDefaultQuantization = 0.1;
constexpr double kCacheSeconds = 604800;
constexpr double kCacheMeters = 500;
constexpr double kAccuracyFactor = 5e9;

// A preference file counts only when root or the daemon's own user owns it (or it does not exist, which
// reads as nothing stored): another user's file could otherwise switch location or its restrictions.
bool isTrustedPreferenceFile(const char* domain) {
    const std::string path = PVPreferences::filePath(domain, PVAccounts::kMobile);
    struct stat st {};
    if (path.empty() || lstat(path.c_str(), &st) != 0)
        return true;
    if (S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()))
        return true;
    PVLOG_ERROR(QJClientManagerLog(), "#warning ignoring preference file %{public}s owned by user %{public}d",
                path.c_str(), int(st.st_uid));
    return false;
}

std::mutex gTileQueryMutex;
QJClientManager::TileCountQuery& tileQuery() {
    static QJClientManager::TileCountQuery query;
    return query;
}

} // namespace

int QJClientManager::readLocationServicesState() const {
    const int state = QJCommonGetLocationServicesEnabled();
    // An untrusted file cannot turn location on; the emergency forcing still can.
    if (state == 1 && fEmergencyClientCount == 0 && !isTrustedPreferenceFile(kDaemonDomain))
        return 0;
    return state;
}

// The switch's record: event 0 switched off or unavailable, 1 switched on, 2 reset; the subject is the
// last location-settings event source.
void QJClientManager::submitLocationServicesStateMetric(bool enabled, int32_t event) const {
    QJDaemonStats_Type::LocationServicesState metric;
    metric.valid = true;
    metric.timestamp = PVAbsoluteTimeGetCurrent();
    metric.bundleId = fLastLocationSettingsEventSource;
    metric.enabled = enabled;
    metric.event = event;
    QJDaemonStats::instance().submitMetric(metric);
}

void QJClientManager::checkLocationServicesEnabledState(bool sendToPairedDevice) {
    MutexLock lock(QJNotifier::mutex());
    const int status = readLocationServicesState();
    const bool networkControlled = QJCommonIsGpsNetworkTestMode();
    if (status == fStateTracker->locationServicesEnabledStatus() &&
        networkControlled == fGpsNetworkControlled)
        return;
    fStateTracker->setLocationServicesEnabledStatus(status);
    fGpsNetworkControlled = networkControlled;
    PVLOG_DEFAULT(QJClientManagerLog(), "GPS_NETWORK: currentStatus(%d) isGpsControlledByNetwork(%d)", status,
                  int(networkControlled));
    if (sendToPairedDevice) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync sending kNotificationLocationServicesStatus");
        sendAuthSyncNotification(1);
    }
    cacheStatusOfClients();
    QJClientManager_Type::NotificationData data;
    data.second = status;
    notifyClientsWithData(QJClientManager_Type::kNotificationLocationServicesEnabledStatus, data, true);
    disconnectAllClients();
    // The services that stopped with the switch are recorded as stopped; no application is woken. Run
    // later on the silo, without the lock, because the region checks ask other services synchronously.
    QJNotifier::universe()->silo()->async([this, alive = std::weak_ptr<bool>(fAlive)] {
        if (auto live = alive.lock(); !live || !*live)
            return;
        checkLocationStopped(false);
        checkRegionsStopped();
        checkRangeStopped();
    });
    submitLocationServicesStateMetric(status == 1, status == 1 ? 1 : 0);
    postNamedNotification("com.veltrix.vantaged.authorization");
}

void QJClientManager::setLocationServicesEnabledFromSync(uint32_t state) {
    MutexLock lock(QJNotifier::mutex());
    PVPreferences::setValue("LocationServicesEnabledIn8.0", PVBoolean::create(state == 1), kDaemonDomain,
                            PVAccounts::kMobile);
    PVPreferences::synchronize(kDaemonDomain, PVAccounts::kMobile);
    checkLocationServicesEnabledState(false);
    PVLOG_DEFAULT(QJClientManagerLog(), "authsync: Updating location services %u", state);
}

bool QJClientManager::resetClients() {
    MutexLock lock(QJNotifier::mutex());
    auto transaction = std::make_shared<PVTransaction>("QJClientManager.privacyReset");
    QJNotifier::universe()->silo()->afterInterval(300, [transaction] { transaction->release(); });
    if (fStateTracker->locationRestricted())
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "#warning location services settings are frozen by restrictions - resetting");
    PVLOG_DEFAULT(QJClientManagerLog(), "resetting and disconnecting all clients from daemon");
    disconnectAllClients();
    fLocationClientKeys.clear();
    fNonSystemLocationClientKeys.clear();
    const QJNameValuePair before(fClients->getDictionary());
    fClients->clear();
    if (!fClients->store()) {
        // The decisions are still on disk: memory keeps them too, and the next start reads them again.
        fClients->merge(before, true);
        PVLOG_FAULT(QJClientManagerLog(), "could not store the reset of all clients; they stay as they were");
        return false;
    }
    fAuthorizationCache->clearAuthorizationOfClients();
    enumerateBundles();
    // Not kept as last data: a service that registers later must not take it for a new reset.
    notifyClientsWithData(QJClientManager_Type::kNotificationClientsReset,
                          QJClientManager_Type::NotificationData{}, false);
    postNamedNotification("com.veltrix.vantaged.appreset");
    scheduleAppStatusEvent();
    sendAppStatusNotification();
    submitLocationServicesStateMetric(false, 2);
    return true;
}

void QJClientManager::receiveResetNotification() {
    PVLOG_DEFAULT(QJClientManagerLog(), "#authsync received kNotificationReset from the companion");
    resetClients();
}

void QJClientManager::enumerateBundles() {
    PV_ASSERT((fMutex).__assertOwned());
    for (const char* directory : kLocationBundleDirectories)
        registerBundlesInDirectory(PVRoot::path(directory));
    cacheStatusOfClients();
}

bool QJClientManager::isLocationBundleKey(const std::string& key) {
    const Name name = Name::fromKey(key);
    if (name.bundlePath.empty())
        return false;
    for (const char* platformDirectory : kLocationBundleDirectories) {
        const std::string directory = PVRoot::path(platformDirectory);
        char* resolved = realpath(directory.c_str(), nullptr);
        const std::string prefix = std::string(resolved ? resolved : directory.c_str()) + "/";
        free(resolved);
        if (name.bundlePath.compare(0, prefix.size(), prefix) == 0)
            return true;
        // An entry that links to a bundle elsewhere is registered under the link's target.
        bool linked = false;
        QJCommonEnumerateDirectory(directory.c_str(), [&](const char* entry) {
            char* target = realpath((directory + "/" + entry).c_str(), nullptr);
            linked = linked || (target && name.bundlePath == target);
            free(target);
            return !linked;
        });
        if (linked)
            return true;
    }
    return false;
}

void QJClientManager::registerBundlesInDirectory(const std::string& directory) {
    PV_ASSERT((fMutex).__assertOwned());
    QJCommonEnumerateDirectory(directory.c_str(), [&](const char* entry) {
        char* resolved = realpath((directory + "/" + entry).c_str(), nullptr);
        const std::string path = resolved ? resolved : "";
        free(resolved);
        const Name name = Name::fromBundlePath(path);
        if (path.empty() || !name.isSystemService)
            return true;
        PVLOG_DEFAULT(QJClientManagerLog(), "Setting client for bundle path %s", name.bundlePath.c_str());
        setClient(name);
        return true;
    });
}

void QJClientManager::markSystemServicesAsAuthorized() {
    MutexLock lock(QJNotifier::mutex());
    std::vector<std::string> keys;
    if (!fClients->getKeys(keys)) {
        PVLOG_ERROR(QJClientManagerLog(), "couldn't get keys for client dictionary");
        return;
    }
    for (const auto& key : keys) {
        const Name name = Name::fromKey(key);
        if (name.isSystemService)
            updateAuthorizationContextsForClient(name);
    }
}

void QJClientManager::checkRestrictions(bool refresh) {
    MutexLock lock(QJNotifier::mutex());
    const bool before = fStateTracker->locationRestricted();
    const bool available = QJCommonIsLocationServicesAvailable();
    const bool parental = areParentalControlsEnabled(refresh);
    PVLOG_DEFAULT(QJClientManagerLog(),
                  "Location services available %d; parental controls enabled %d (refresh %d)", int(available),
                  int(parental), int(refresh));
    const bool restricted = parental || !available;
    fStateTracker->setLocationRestricted(restricted);
    if (restricted)
        PVLOG_DEFAULT(QJClientManagerLog(), "#warning location is restricted; freezing client states");
    else
        PVLOG_DEFAULT(QJClientManagerLog(), "location is not restricted");
    if (refresh && restricted != before) {
        QJClientManager_Type::NotificationData data;
        data.first = restricted;
        notifyClientsWithData(QJClientManager_Type::kNotificationLocationRestricted, data, false);
    }
}

bool QJClientManager::areParentalControlsEnabled(bool reload) {
    PV_ASSERT((fMutex).__assertOwned());
    if (reload)
        PVPreferences::synchronize(kHomeShellDomain, PVAccounts::kMobile);
    if (!isTrustedPreferenceFile(kHomeShellDomain))
        return false;
    auto enabled = PVCast<PVBoolean>(
        PVPreferences::copyValue("HXParentalControlsEnabled", kHomeShellDomain, PVAccounts::kMobile));
    if (!enabled || !enabled->value())
        return false;
    auto capabilities = PVCast<PVArray>(
        PVPreferences::copyValue("HXParentalControlsCapabilities", kHomeShellDomain, PVAccounts::kMobile));
    if (!capabilities)
        return false;
    for (size_t i = 0; i < capabilities->count(); ++i) {
        auto text = PVCast<PVString>(capabilities->valueAt(i));
        if (!text) {
            PVLOG_ERROR(QJClientManagerLog(), "NameValuePair::get failed despite our bounds checking");
            continue;
        }
        if (text->str() == "location")
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------
// Reduced accuracy

void QJClientManager::setTileCountQuery(TileCountQuery query) {
    std::lock_guard lock(gTileQueryMutex);
    tileQuery() = std::move(query);
}

QJClientLocation QJClientManager::reduceLocation(const QJClientLocation& location, double quantization) {
    QJClientLocation reduced = location;
    QJClientLocationCoordinate coordinate = location.coordinate;
    coordinate.latitude = quantization * std::round(coordinate.latitude / quantization);
    coordinate.longitude = quantization * std::round(coordinate.longitude / quantization);
    // Where 90 or 180 is no multiple of the spacing the nearest grid line may lie past the pole or the
    // 180th meridian: the pole itself, or the same meridian on the other side.
    coordinate.latitude = std::clamp(+coordinate.latitude, -90.0, 90.0);
    if (coordinate.longitude > 180)
        coordinate.longitude -= 360;
    else if (coordinate.longitude < -180)
        coordinate.longitude += 360;
    reduced.coordinate = coordinate;
    const double h = location.horizontalAccuracy;
    reduced.horizontalAccuracy = std::sqrt(kAccuracyFactor * quantization * quantization + h * h);
    return reduced;
}

void QJClientManager::applyReducedAccuracy(const QJClientLocation& location, double quantization,
                                           const ReduceAccuracyReply& reply) {
    const QJClientLocation reduced = reduceLocation(location, quantization);
    const QJClientLocationCoordinate from = location.coordinate, to = reduced.coordinate;
    // The precise fix is the user's location: private in the log.
    PVLOG_DEFAULT(QJClientManagerLog(), "DAR: original location: %{private}.8f, %{private}.8f, %{private}.2f",
                  from.latitude, from.longitude, double(location.horizontalAccuracy));
    PVLOG_DEFAULT(QJClientManagerLog(), "DAR:  reduced location: %.8f, %.8f, %.2f", to.latitude, to.longitude,
                  double(reduced.horizontalAccuracy));
    if (reply)
        reply(reduced);
}

void QJClientManager::reduceAccuracy(const QJClientLocation& location, ReduceAccuracyReply reply) {
    MutexLock lock(QJNotifier::mutex());
    if (fDARKeys.empty()) {
        const std::string path = QJPersistentStore::getSupportDirectory() + "DARmap.plist";
        QJNameValuePair map;
        std::vector<std::string> keys;
        if (map.loadFromFile(path.c_str()) && map.getKeys(keys)) {
            for (const auto& key : keys) {
                char* end = nullptr;
                const long long count = std::strtoll(key.c_str(), &end, 10);
                double quantization = 0;
                if (end != key.c_str() && *end == 0 && map.get(key.c_str(), quantization) && quantization > 0)
                    fDARKeys.emplace_back(count, quantization);
                else
                    PVLOG_ERROR(QJClientManagerLog(), "DAR: ignoring entry %{public}s", key.c_str());
            }
            std::sort(fDARKeys.begin(), fDARKeys.end());
            std::string sorted, entries;
            for (const auto& [count, quantization] : fDARKeys) {
                sorted += (sorted.empty() ? "" : ", ") + std::to_string(count);
                char entry[64];
                snprintf(entry, sizeof entry, "%s%lld = %g", entries.empty() ? "" : "; ", (long long)count,
                         quantization);
                entries += entry;
            }
            // The map as read (what the grid follows), not where it came from.
            PVLOG_DEFAULT(QJClientManagerLog(), "DAR map: %s", ("{" + entries + "}").c_str());
            PVLOG_DEFAULT(QJClientManagerLog(), "DAR map sorted keys: %s", sorted.c_str());
        }
        if (fDARKeys.empty())
            PVLOG_FAULT(QJClientManagerLog(), "DAR: could not read map file %{public}s", path.c_str());
    }
    if (fDARKeys.empty()) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#Warning DAR: applying default quantization %f",
                      kDefaultQuantization);
        applyReducedAccuracy(location, kDefaultQuantization, reply);
        return;
    }
    const QJClientLocationCoordinate cached = fDARCachedLocation.coordinate, wanted = location.coordinate;
    if (fDARCachedLocation.horizontalAccuracy != -1 &&
        std::fabs(double(fDARCachedLocation.timestamp) - double(location.timestamp)) <= kCacheSeconds &&
        QJDistanceCalc::distanceBetween(cached.latitude, cached.longitude, wanted.latitude,
                                        wanted.longitude) <= kCacheMeters) {
        PVLOG_DEFAULT(QJClientManagerLog(), "DAR: applying cached quantization %f", fDARCachedQuantization);
        applyReducedAccuracy(location, fDARCachedQuantization, reply);
        return;
    }
    TileCountQuery query;
    {
        std::lock_guard guard(gTileQueryMutex);
        query = tileQuery();
    }
    std::weak_ptr<bool> alive = fAlive;
    auto answer = [this, alive, location, reply](int count) {
        if (auto live = alive.lock(); !live || !*live)
            return;
        MutexLock inner(QJNotifier::mutex());
        // The largest key not above the count; below the smallest key (no tile: -1) there is none.
        auto above =
            std::upper_bound(fDARKeys.begin(), fDARKeys.end(), std::make_pair(int64_t(count), HUGE_VAL));
        if (above == fDARKeys.begin()) {
            PVLOG_DEFAULT(QJClientManagerLog(), "DAR: applying default quantization %f for ap count %d",
                          kDefaultQuantization, count);
            applyReducedAccuracy(location, kDefaultQuantization, reply);
            return;
        }
        const double quantization = std::prev(above)->second;
        PVLOG_DEFAULT(QJClientManagerLog(), "DAR: applying new quantization %f based on ap count %d",
                      quantization, count);
        if (count != 0) {
            fDARCachedLocation = location;
            fDARCachedQuantization = quantization;
        }
        applyReducedAccuracy(location, quantization, reply);
    };
    if (!query) {
        // No tile-count query installed (the daemon installs one at start): no tile covers any coordinate.
        answer(-1);
        return;
    }
    query(wanted.latitude, wanted.longitude, std::move(answer));
}
