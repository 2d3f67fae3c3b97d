#include "Daemon/Positioning/Network/QJNetworkLocationProvider.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/Network/QJNetworkLocationLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"

#include <cmath>
#include <cstdlib>

namespace {

using namespace QJTelephonyService_Type;

// The derived country code is the one a CDMA cell is asked and stored under.
CdmaCell withDerivedMcc(CdmaCell cell) {
    if (!cell.derivedMcc.empty())
        cell.MCC = cell.derivedMcc.front();
    return cell;
}

// Whether to send an item: not when its cached answer is fresh or it was sent recently (with the cache);
// a sent item's pending time becomes now.
template <typename Cache, typename Pending, typename Key>
bool shouldSend(const Cache& cache, Pending& pending, const Key& key, bool useCache, double now) {
    if (useCache) {
        auto cached = cache.find(key);
        if (cached != cache.end() &&
            now - cached->second.timestamp < QJNetworkLocationProvider::kCacheFreshness)
            return false;
        auto sent = pending.find(key);
        if (sent != pending.end() && now - sent->second < QJNetworkLocationProvider::kPendingFreshness)
            return false;
    }
    pending[key] = now;
    return true;
}

template <typename Pending> void trimTo(Pending& pending, size_t size) {
    while (pending.size() > size)
        pending.erase(pending.begin());
}

template <typename Pending> void ageOut(Pending& pending, double age, double now) {
    for (auto it = pending.begin(); it != pending.end();)
        it = std::fabs(now - it->second) >= age ? pending.erase(it) : std::next(it);
}

} // namespace

QJNetworkLocationProvider::QJNetworkLocationProvider(
    std::shared_ptr<QJIntersiloUniverse> universe,
    std::unique_ptr<QJINetworkLocationProviderExternal> external)
    : QJNetworkLocationProvider_Type::Notifier("QJNetworkLocationProvider", universe),
      fExternal(std::move(external)) {
    fRequester = std::make_unique<QJNetworkLocationRequesterPXR>(listener(this), universe);
    auto settings = QJDaemonSettings::instance();
    settings->get("IgnoreServerWifiUpdates", fIsIgnoreServerWifiUpdates);
    QJ_LEGACY_DEFAULT("NETWORK: fIsIgnoreServerWifiUpdates = %d", int(fIsIgnoreServerWifiUpdates));
    settings->get("IsExponentialRetryTimer", fIsExponentialRetryTimer);
    QJ_LEGACY_DEFAULT("NETWORK: fIsExponentialRetryTimer, %d", int(fIsExponentialRetryTimer));
    fDataProtectionEnabled = !fExternal->isDataAvailable();
    fReachability = fExternal->getReachability();
    double firstPurge = 180;
    settings->get("NetworkLocationPurgeThreshold", fPurgeAgeThreshold);
    settings->get("NetworkLocationPurgeInterval", fPurgeInterval);
    settings->get("NetworkLocationFirstPurge", firstPurge);
    QJ_LEGACY_DEFAULT("Scheduling purge for %.3f and checking every %.3fs for older than %.3fs",
                      PVAbsoluteTimeGetCurrent() + firstPurge, fPurgeInterval, fPurgeAgeThreshold);
    schedulePurge(firstPurge);
    clearDatabaseEntriesByAge(fPurgeAgeThreshold);
}

void QJNetworkLocationProvider::schedulePurge(double delay) {
    std::weak_ptr<bool> alive = fAlive;
    universe()->silo()->afterInterval(delay, [this, alive] {
        if (!alive.lock())
            return;
        clearDatabaseEntriesByAge(fPurgeAgeThreshold);
        // A purge interval that is not positive would purge without pause: once is enough then.
        if (fPurgeInterval > 0)
            schedulePurge(fPurgeInterval);
    });
}

QJNetworkLocationProvider::~QJNetworkLocationProvider() {
    fAlive.reset();
    fRetryTimerGeneration = 0;
    fRequester.reset();
}

std::string QJNetworkLocationProvider::notificationName(QJNetworkLocationProvider_Type::Notification n) {
    return std::to_string(n);
}

bool QJNetworkLocationProvider::isBroadConnection() {
    MutexLock lock(mutex());
    const bool broad =
        fReachability == 2 || (fReachability == 1 && (fDataIndicators[0] >= 3 || fDataIndicators[1] >= 3));
    PXR_LOG(kPVLogTypeDefault,
            "Nlp, isBroadConnection, %{public}d, reachability, %{public}d, dataAccessTech, %{public}ld, "
            "%{public}ld",
            int(broad), fReachability, long(fDataIndicators[0]), long(fDataIndicators[1]));
    return broad;
}

void QJNetworkLocationProvider::setPrivateMode(bool privateMode) {
    MutexLock lock(mutex());
    fPrivateMode = privateMode;
}

void QJNetworkLocationProvider::getMetric(LocationNetworkQueries& out) {
    MutexLock lock(mutex());
    out = fStatistics;
    QJ_LEGACY_DEFAULT(
        "NETWORK: stats: cellsQueried, %d, wifisQueried, %d, locationsQueried, %d, totalRequests, %d, "
        "totalRequestsSuccessful, %d",
        int(out.cellsQueried), int(out.wifisQueried), int(out.locationsQueried), int(out.totalRequests),
        int(out.totalRequestsSuccessful));
    fStatistics = {};
}

void QJNetworkLocationProvider::addResponseListener(QJNetworkLocationServerResponseListener* listener) {
    MutexLock lock(mutex());
    fResponseListeners.insert(listener);
}

void QJNetworkLocationProvider::removeResponseListener(QJNetworkLocationServerResponseListener* listener) {
    MutexLock lock(mutex());
    fResponseListeners.erase(listener);
}

void QJNetworkLocationProvider::onReachabilityChanged(int32_t from, int32_t to) {
    MutexLock lock(mutex());
    QJ_LEGACY_DEFAULT("NETWORK: onStatusNotification, kNotificationReachability, from, %d, to, %d", from, to);
    fReachability = to;
    if (to != 0 && from == 0)
        rescheduleOnReachability();
}

void QJNetworkLocationProvider::onDataIndicator(int32_t slot, int32_t indicator) {
    MutexLock lock(mutex());
    if (slot == 1 || slot == 2)
        fDataIndicators[slot - 1] = indicator;
}

void QJNetworkLocationProvider::onCompanionConnected(bool connected) {
    MutexLock lock(mutex());
    fCompanionConnected = connected;
    if (connected)
        rescheduleOnReachability();
}

size_t QJNetworkLocationProvider::pendingCount() const {
    return fPendingGsm.size() + fPendingScdma.size() + fPendingCdma.size() + fPendingLte.size() +
           fPendingWifis.size();
}

std::optional<QJDaemonLocation> QJNetworkLocationProvider::serverLocation(const Cell& cell) const {
    auto it = fServerGsm.find(cell);
    return it == fServerGsm.end() ? std::nullopt : std::optional(it->second);
}
std::optional<QJDaemonLocation> QJNetworkLocationProvider::serverLocation(const LteCell& cell) const {
    auto it = fServerLte.find(cell);
    return it == fServerLte.end() ? std::nullopt : std::optional(it->second);
}
std::optional<QJDaemonLocation> QJNetworkLocationProvider::serverLocation(const CdmaCell& cell) const {
    auto it = fServerCdma.find(withDerivedMcc(cell));
    return it == fServerCdma.end() ? std::nullopt : std::optional(it->second);
}
std::optional<QJNetworkLocationProvider::StoredAccessPoint>
QJNetworkLocationProvider::storedAccessPoint(const QJMacAddress& address) const {
    auto it = fServerWifis.find(address);
    return it == fServerWifis.end() ? std::nullopt : std::optional(it->second);
}

// Queries

int QJNetworkLocationProvider::queryLocations(const std::vector<Cell>& gsm,
                                              const std::vector<ScdmaCell>& scdma,
                                              const std::vector<CdmaCell>& cdma,
                                              const std::vector<LteCell>& lte,
                                              const std::vector<QJMacAddress>& wifis, bool useCache,
                                              bool isPiggybackNearbyWifis, bool isPiggybackNearbyCells) {
    MutexLock lock(mutex());
    PXR_LOG(
        kPVLogTypeDefault,
        "@PxrFlow, query, in, cells, %{public}lu, %{public}lu, %{public}lu, %{public}lu, wifi, %{public}lu, "
        "cache, %{public}d, piggyback, %{public}d, %{public}d",
        (unsigned long)gsm.size(), (unsigned long)scdma.size(), (unsigned long)cdma.size(),
        (unsigned long)lte.size(), (unsigned long)wifis.size(), int(useCache), int(isPiggybackNearbyCells),
        int(isPiggybackNearbyWifis));
    if (fPrivateMode) {
        PXR_LOG(kPVLogTypeDefault, "@PxrFlow, query, skip, private");
        return -1;
    }
    if (fExternal->getLocationServicesEnabled() != 1) {
        PXR_LOG(kPVLogTypeDefault, "@PxrFlow, query, skip, bigswitch");
        return -1;
    }
    if (fReachability == 0 && !fCompanionConnected) {
        PXR_LOG(kPVLogTypeDefault, "@PxrFlow, query, skip, connectivity");
        return -1;
    }
    const double now = PVAbsoluteTimeGetCurrent();
    std::vector<Cell> sendGsm;
    std::vector<ScdmaCell> sendScdma;
    std::vector<CdmaCell> sendCdma;
    std::vector<LteCell> sendLte;
    std::vector<QJMacAddress> sendWifis;
    for (const CdmaCell& original : cdma) {
        CdmaCell cell = withDerivedMcc(original);
        if (shouldSend(fServerCdma, fPendingCdma, cell, useCache, now))
            sendCdma.push_back(cell);
    }
    for (const Cell& cell : gsm)
        if (shouldSend(fServerGsm, fPendingGsm, cell, useCache, now))
            sendGsm.push_back(cell);
    for (const ScdmaCell& cell : scdma)
        if (shouldSend(fServerScdma, fPendingScdma, static_cast<const Cell&>(cell), useCache, now))
            sendScdma.push_back(cell);
    for (const LteCell& cell : lte)
        if (shouldSend(fServerLte, fPendingLte, cell, useCache, now))
            sendLte.push_back(cell);
    if (!fIsIgnoreServerWifiUpdates) {
        std::map<QJMacAddress, QJDaemonLocation> cached;
        for (const auto& [address, stored] : fServerWifis)
            cached[address] = stored.accessPoint.location;
        for (const QJMacAddress& address : wifis)
            if (shouldSend(cached, fPendingWifis, address, useCache, now))
                sendWifis.push_back(address);
        PXR_LOG(kPVLogTypeDefault, "PxrWifi, query, in, %{public}lu, out, %{public}lu",
                (unsigned long)wifis.size(), (unsigned long)sendWifis.size());
    }
    fStatistics.cellsQueried +=
        uint32_t(sendGsm.size() + sendScdma.size() + sendCdma.size() + sendLte.size());
    fStatistics.wifisQueried += uint32_t(sendWifis.size());

    int result = -1;
    int32_t surroundingCells = 0, surroundingWifis = 0;
    if (!sendGsm.empty() || !sendScdma.empty() || !sendCdma.empty() || !sendLte.empty() ||
        !sendWifis.empty()) {
        surroundingCells = isPiggybackNearbyCells ? 100 : 0;
        surroundingWifis = isPiggybackNearbyWifis ? 100 : 1;
        fRequester->fNumberOfSurroundingCells = surroundingCells;
        fRequester->fNumberOfSurroundingWifis = surroundingWifis;
        result = query(sendGsm, sendScdma, sendCdma, sendLte, sendWifis);
        fRequester->fNumberOfSurroundingCells = 0;
        fRequester->fNumberOfSurroundingWifis = 1;
    }
    PXR_LOG(
        kPVLogTypeDefault,
        "@PxrFlow, query, made, %{public}d, cells, %{public}lu, %{public}lu, %{public}lu, %{public}lu, wifi, "
        "%{public}lu, nearby, %{public}d, %{public}d",
        result, (unsigned long)sendGsm.size(), (unsigned long)sendScdma.size(),
        (unsigned long)sendCdma.size(), (unsigned long)sendLte.size(), (unsigned long)sendWifis.size(),
        surroundingCells, surroundingWifis);
    if (fPendingWifis.size() > kMaximumPendingWifis) {
        QJ_LEGACY_DEFAULT("#Warning %ld pending wifis, clearing", long(fPendingWifis.size()));
        fPendingWifis.clear();
    }
    auto overflow = [](auto& pending, const char* family) {
        if (pending.size() > kMaximumPendingCells) {
            QJ_LEGACY_DEFAULT("#Warning CELL_LOC: %ld pending %s cells, clearing", long(pending.size()),
                              family);
            pending.clear();
        }
    };
    overflow(fPendingGsm, "gsm");
    overflow(fPendingScdma, "scdma");
    overflow(fPendingCdma, "cdma");
    overflow(fPendingLte, "lte");
    return result;
}

int QJNetworkLocationProvider::query(const std::vector<Cell>& gsm, const std::vector<ScdmaCell>& scdma,
                                     const std::vector<CdmaCell>& cdma, const std::vector<LteCell>& lte,
                                     const std::vector<QJMacAddress>& wifis) {
    PXR_LOG(kPVLogTypeDefault,
            "@PxrFlow, query, internal, cells, %{public}lu, %{public}lu, %{public}lu, %{public}lu, wifi, "
            "%{public}lu, skipnearby, %{public}d",
            (unsigned long)gsm.size(), (unsigned long)scdma.size(), (unsigned long)cdma.size(),
            (unsigned long)lte.size(), (unsigned long)wifis.size(), int(fDataProtectionEnabled));
    if (fDataProtectionEnabled) {
        fRequester->fNumberOfSurroundingCells = 0;
        fRequester->fNumberOfSurroundingWifis = 1;
    }
    const int timeout = isBroadConnection() ? 16 : 40;
    QJ_LEGACY_DEFAULT("query, broadDataConnection, %d, timeout, %d", int(timeout == 16), timeout);
    ++fStatistics.totalRequests;
    return fRequester->unifiedQuery(gsm, scdma, cdma, lte, wifis, timeout);
}

int QJNetworkLocationProvider::queryNearbys(const QJDaemonLocation& location,
                                            const std::vector<int32_t>& fenceKeys) {
    MutexLock lock(mutex());
    if (fPrivateMode) {
        QJ_LEGACY_DEFAULT(
            "#Warning in private location mode; not querying for unknown cells or unknown wifis");
        return -1;
    }
    if (fExternal->getLocationServicesEnabled() != 1) {
        QJ_LEGACY_DEFAULT("#Warning Location Services disabled, not querying location");
        return -1;
    }
    if (fReachability == 0 && !fCompanionConnected) {
        PXR_LOG(kPVLogTypeDefault, "@PxrFlow, querynearby, skip, connectivity");
        return -1;
    }
    ++fStatistics.locationsQueried;
    ++fStatistics.totalRequests;
    const int tag = fRequester->queryLocation(location, -1);
    fNearbyFenceKeys[tag] = fenceKeys;
    return tag;
}

void QJNetworkLocationProvider::requeryLocations() {
    MutexLock lock(mutex());
    PXR_LOG(kPVLogTypeDefault,
            "@PxrFlow, requery, %{public}lu, %{public}lu, %{public}lu, %{public}lu, %{public}lu, items, "
            "fQueryRetries, "
            "%{public}d, fLastRetryTimestamp, %{public}.1lf",
            (unsigned long)fPendingGsm.size(), (unsigned long)fPendingScdma.size(),
            (unsigned long)fPendingCdma.size(), (unsigned long)fPendingLte.size(),
            (unsigned long)fPendingWifis.size(), fQueryRetries, fLastRetryTimestamp);
    if (fPrivateMode) {
        QJ_LEGACY_DEFAULT(
            "#Warning NETWORK: in private location mode; not querying for unknown cells or unknown wifis");
        return;
    }
    if (fExternal->getLocationServicesEnabled() != 1) {
        QJ_LEGACY_DEFAULT("#Warning NETWORK: Location Services disabled, not querying location");
        return;
    }
    auto keys = [](const auto& pending) {
        std::vector<typename std::decay_t<decltype(pending)>::key_type> out;
        for (const auto& entry : pending)
            out.push_back(entry.first);
        return out;
    };
    auto gsm = keys(fPendingGsm);
    auto scdmaCells = keys(fPendingScdma);
    std::vector<ScdmaCell> scdma;
    for (const Cell& cell : scdmaCells) {
        ScdmaCell s;
        static_cast<Cell&>(s) = cell;
        scdma.push_back(s);
    }
    auto cdma = keys(fPendingCdma);
    auto lte = keys(fPendingLte);
    auto wifis = keys(fPendingWifis);
    if (!gsm.empty() || !scdma.empty() || !cdma.empty() || !lte.empty() || !wifis.empty()) {
        QJ_LEGACY_DEFAULT("NETWORK: re-querying cells, %lu, %lu, %lu, %lu, wifis, %lu, retry count, %d",
                          (unsigned long)gsm.size(), (unsigned long)scdma.size(), (unsigned long)cdma.size(),
                          (unsigned long)lte.size(), (unsigned long)wifis.size(), fQueryRetries);
        fLastQueryTag = query(gsm, scdma, cdma, lte, wifis);
    }
    fLastRetryTimestamp = PVAbsoluteTimeGetCurrent();
}

// Retries

void QJNetworkLocationProvider::resetRetryCounters(const std::string& reason) {
    MutexLock lock(mutex());
    const double now = PVAbsoluteTimeGetCurrent();
    const double since = std::fabs(now - fLastRetryCounterReset);
    if (since < 60) {
        QJ_LEGACY_DEFAULT("NETWORK: resetRetryCounters, sinceLastReset, %.1lf", since);
        return;
    }
    QJ_LEGACY_DEFAULT(
        "NETWORK: resetRetryCounters, %s, %p, fQueryRetries, %d, pending, %lu, sinceLastReset, %.1lf",
        reason.c_str(), static_cast<void*>(this), fQueryRetries, (unsigned long)pendingCount(), since);
    fRetrySequenceStart = now;
    fQueryRetries = 0;
    fLastRetryCounterReset = now;
    scheduleRetryTimer("resetRetryCounters");
}

void QJNetworkLocationProvider::rescheduleOnReachability() {
    MutexLock lock(mutex());
    const double now = PVAbsoluteTimeGetCurrent();
    const double since = std::fabs(now - fLastRetryTimestamp);
    QJ_LEGACY_DEFAULT("NETWORK: check reschedule, fQueryRetries, %d, sinceLastRetry, %.1lf", fQueryRetries,
                      since);
    if (since >= 900) {
        fRetrySequenceStart = now;
        fQueryRetries = 0;
    } else if (fQueryRetries > kMaximumRetries - 1) {
        return;
    }
    scheduleRetryTimer("rescheduleOnReachability");
}

bool QJNetworkLocationProvider::isRetryTimerNeeded() {
    const double since = std::fabs(PVAbsoluteTimeGetCurrent() - fRetrySequenceStart);
    const bool needed = pendingCount() > 0 && fLastQueryTag == -1 && since <= kLongestRetrySequence &&
                        fQueryRetries < kMaximumRetries;
    QJ_LEGACY_DEFAULT(
        "NETWORK: areQueryRetriesNeeded, fQueryRetries, %d, pending, %lu, sinceRetrySequenceStart, "
        "%.2lf, needed, %d",
        fQueryRetries, (unsigned long)pendingCount(), since, int(needed));
    return needed;
}

void QJNetworkLocationProvider::scheduleRetryTimer(const std::string& reason) {
    if (fRetryTimerGeneration != 0) {
        QJ_LEGACY_DEFAULT("NETWORK: scheduleRetryTimer, retry timer already scheduled");
        return;
    }
    double delay = -1;
    if (isRetryTimerNeeded()) {
        if (fIsExponentialRetryTimer) {
            const double base = std::pow(8.0, std::min(std::max(fQueryRetries, 0), 5));
            const double u = double(std::rand() % 2147483647) / 2147483647.0;
            delay = base * (1 + u);
        } else {
            delay = 10;
        }
        const uint64_t generation = ++fNextTimerGeneration;
        fRetryTimerGeneration = generation;
        // The silo's timers follow the platform clock (the virtual clock in tests).
        std::weak_ptr<bool> alive = fAlive;
        universe()->silo()->afterInterval(delay, [this, alive, generation] {
            if (alive.lock())
                onRetryTimer(generation);
        });
    } else {
        cancelRetryTimer("scheduleRetryTimer");
    }
    QJ_LEGACY_DEFAULT(
        "NETWORK: scheduleRetryTimer, %s, %p, fQueryRetries, %d, pending, %lu, timerInterval, %.1lf",
        reason.c_str(), static_cast<void*>(this), fQueryRetries, (unsigned long)pendingCount(), delay);
}

void QJNetworkLocationProvider::cancelRetryTimer(const std::string& reason) {
    QJ_LEGACY_DEFAULT("NETWORK: cancelRetryTimer, %s, %p, fQueryRetries, %d, pending, %lu", reason.c_str(),
                      static_cast<void*>(this), fQueryRetries, (unsigned long)pendingCount());
    if (fRetryTimerGeneration == 0)
        QJ_LEGACY_DEFAULT("NETWORK: cancelRetryTimer, no retry timer");
    fRetryTimerGeneration = 0;
}

void QJNetworkLocationProvider::onRetryTimer(uint64_t generation) {
    MutexLock lock(mutex());
    if (fRetryTimerGeneration == 0 || generation != fRetryTimerGeneration)
        return;
    cancelRetryTimer("onRetryTimer");
    requeryLocations();
}

void QJNetworkLocationProvider::trimPendingQueries() {
    if (fPendingGsm.size() >= kTrimmedPending || fPendingScdma.size() >= kTrimmedPending ||
        fPendingCdma.size() >= kTrimmedPending || fPendingLte.size() >= kTrimmedPending ||
        fPendingWifis.size() >= kTrimmedPending) {
        QJ_LEGACY_DEFAULT("trimming pending gsm, %lu, scdma, %lu, cdma, %lu, lte, %lu, wifis, %lu, to, %d",
                          (unsigned long)fPendingGsm.size(), (unsigned long)fPendingScdma.size(),
                          (unsigned long)fPendingCdma.size(), (unsigned long)fPendingLte.size(),
                          (unsigned long)fPendingWifis.size(), int(kTrimmedPending));
        trimTo(fPendingGsm, kTrimmedPending);
        trimTo(fPendingScdma, kTrimmedPending);
        trimTo(fPendingCdma, kTrimmedPending);
        trimTo(fPendingLte, kTrimmedPending);
        trimTo(fPendingWifis, kTrimmedPending);
    }
}

void QJNetworkLocationProvider::clearPxrDatabaseEntries() {
    MutexLock lock(mutex());
    fServerGsm.clear(), fServerScdma.clear(), fServerCdma.clear(), fServerLte.clear(), fServerWifis.clear();
    fPendingGsm.clear(), fPendingScdma.clear(), fPendingCdma.clear(), fPendingLte.clear(),
        fPendingWifis.clear();
}

void QJNetworkLocationProvider::clearDatabaseEntriesByAge(double age) {
    MutexLock lock(mutex());
    QJ_LEGACY_DEFAULT("Purging entries older than %.2fs.", age);
    const double now = PVAbsoluteTimeGetCurrent();
    auto purge = [&](auto& cache) {
        for (auto it = cache.begin(); it != cache.end();) {
            const double timestamp = it->second.timestamp;
            it = (timestamp < now - age || timestamp > now + 30) ? cache.erase(it) : std::next(it);
        }
    };
    purge(fServerGsm), purge(fServerScdma), purge(fServerCdma), purge(fServerLte);
    for (auto it = fServerWifis.begin(); it != fServerWifis.end();) {
        const double timestamp = it->second.accessPoint.location.timestamp;
        it = (timestamp < now - age || timestamp > now + 30) ? fServerWifis.erase(it) : std::next(it);
    }
    ageOut(fPendingGsm, age, now), ageOut(fPendingScdma, age, now), ageOut(fPendingCdma, age, now);
    ageOut(fPendingLte, age, now), ageOut(fPendingWifis, age, now);
}

// Answers

void QJNetworkLocationProvider::publish(QJNetworkLocationProvider_Type::Notification n, int32_t tag) {
    QJNetworkLocationProvider_Type::NotificationData data;
    data.tag = tag;
    data.wifisStored = fWifisStored;
    data.cellsStored = fCellsStored;
    notifyClientsWithData(n, data, false, -1, false);
}

// A known position is stored as it came; an unknown cell as a negative entry stamped now.
template <typename Cache, typename Pending, typename Key>
static bool storeCell(Cache& cache, Pending& pending, const Key& key, const QJDaemonLocation* location,
                      bool enabled) {
    bool stored = false;
    if (enabled) {
        QJDaemonLocation entry;
        if (location) {
            entry = *location;
        } else {
            entry.timestamp = PVAbsoluteTimeGetCurrent();
        }
        cache[key] = entry;
        stored = location != nullptr;
    } else {
        QJ_LEGACY_DEFAULT("#Warning Location Services disabled, not storing location entry");
    }
    pending.erase(key);
    return stored;
}

void QJNetworkLocationProvider::onCellLocation(const Cell& cell, const QJDaemonLocation* location) {
    Cell key = cell;
    key.UARFCN = key.PSC = key.RSCP = key.ECN0 = -1;
    if (storeCell(fServerGsm, fPendingGsm, key, location, fExternal->getLocationServicesEnabled() == 1))
        ++fCellsStored;
}

void QJNetworkLocationProvider::onScdmaCellLocation(const ScdmaCell& cell, const QJDaemonLocation* location) {
    Cell key = cell;
    key.UARFCN = key.PSC = key.RSCP = key.ECN0 = -1;
    if (storeCell(fServerScdma, fPendingScdma, key, location, fExternal->getLocationServicesEnabled() == 1))
        ++fCellsStored;
}

void QJNetworkLocationProvider::onLteCellLocation(const LteCell& cell, const QJDaemonLocation* location) {
    LteCell key = cell;
    key.UARFCN = key.PID = -1;
    if (storeCell(fServerLte, fPendingLte, key, location, fExternal->getLocationServicesEnabled() == 1))
        ++fCellsStored;
}

void QJNetworkLocationProvider::onCdmaCellLocation(const CdmaCell& cell, const QJDaemonLocation* location) {
    if (storeCell(fServerCdma, fPendingCdma, withDerivedMcc(cell), location,
                  fExternal->getLocationServicesEnabled() == 1))
        ++fCellsStored;
}

void QJNetworkLocationProvider::onWifiLocationSeriesComplete(const std::vector<QJPxrWifiAccessPoint>& known,
                                                             const std::vector<QJPxrWifiAccessPoint>& unknown,
                                                             int32_t type, int32_t tag) {
    const bool isNearbyQuery = type == QJNetworkLocationRequester::kRequestTypeNearby;
    PXR_LOG(kPVLogTypeDefault, "PxrWifi, seriesComplete, known, %{public}lu, unknown, %{public}lu",
            (unsigned long)known.size(), (unsigned long)unknown.size());
    std::vector<int32_t> fenceKeys{-1};
    auto recorded = fNearbyFenceKeys.find(tag);
    if (recorded != fNearbyFenceKeys.end()) {
        fenceKeys = recorded->second;
        fNearbyFenceKeys.erase(recorded);
        PV_ASSERT_MSG(!fenceKeys.empty(), "At least one fence key required");
    } else {
        PV_ASSERT_MSG(!isNearbyQuery, "Nearby request complete without keys for the tag");
    }
    const int enabled = fExternal->getLocationServicesEnabled();
    if (enabled != 0)
        for (auto* listener : fResponseListeners)
            listener->onWifiPxrResponse(known, isNearbyQuery);
    std::vector<QJPxrWifiAccessPoint> save;
    int32_t ignored = 0;
    for (const auto& ap : known) {
        if (fPendingWifis.count(ap.address) || (ap.channel >= 1 && ap.channel <= 14)) {
            save.push_back(ap);
        } else {
            ++ignored;
            QJ_LEGACY_DEFAULT("Ignoring #pxr response, mac, %s, channel, %d, isNearbyQuery, %d, "
                              "fDataProtectionEnabled, %d",
                              ap.address.toString().c_str(), ap.channel, int(isNearbyQuery),
                              int(fDataProtectionEnabled));
        }
    }
    save.insert(save.end(), unknown.begin(), unknown.end());
    if (enabled == 1) {
        for (const auto& ap : save) {
            auto& stored = fServerWifis[ap.address];
            stored.accessPoint = ap;
            stored.fenceKeys.insert(fenceKeys.begin(), fenceKeys.end());
        }
        fWifisStored += int32_t(known.size()) - ignored;
    } else {
        QJ_LEGACY_DEFAULT("#Warning Location Services disabled, not storing location entries");
    }
    for (const auto& ap : save)
        fPendingWifis.erase(ap.address);
}

void QJNetworkLocationProvider::onFinished(int32_t tag) {
    if (tag == fLastQueryTag)
        fLastQueryTag = -1;
    QJ_LEGACY_DEFAULT("NETWORK: query: finished, tag, %d, cells, %d, wifis, %d", tag, fCellsStored,
                      fWifisStored);
    fQueryRetries = 0;
    ++fStatistics.totalRequestsSuccessful;
    if (fCellsStored > 0) {
        publish(QJNetworkLocationProvider_Type::kNotificationCellLocationsUpdated, tag);
        fCellsStored = 0;
    }
    if (fWifisStored > 0) {
        publish(QJNetworkLocationProvider_Type::kNotificationWifiLocationsUpdated, tag);
        fWifisStored = 0;
    }
    publish(QJNetworkLocationProvider_Type::kNotificationQueryFinished, tag);
    resetRetryCounters("onLocationRequesterFinished");
}

void QJNetworkLocationProvider::onLocationError(int32_t tag) {
    const int reachability = fExternal->getReachability();
    QJ_LEGACY_DEFAULT(
        "#Notice NETWORK: no response from server, reachability, %{public}d, queryRetries, %{public}d",
        reachability, fQueryRetries);
    if (tag == fLastQueryTag)
        fLastQueryTag = -1;
    if (fQueryRetries > kMaximumRetries - 1) {
        QJ_LEGACY_DEFAULT("NETWORK: retry count %d exceeded %d - not retrying", fQueryRetries,
                          kMaximumRetries);
        trimPendingQueries();
        cancelRetryTimer("max.retries");
        publish(QJNetworkLocationProvider_Type::kNotificationQueryFailed, tag);
    } else if (reachability != 0) {
        QJ_LEGACY_DEFAULT("NETWORK: retry query, %d, %d", fQueryRetries, kMaximumRetries);
        if (fQueryRetries == 0)
            fRetrySequenceStart = PVAbsoluteTimeGetCurrent();
        ++fQueryRetries;
        scheduleRetryTimer("retry.query");
    } else {
        QJ_LEGACY_DEFAULT("NETWORK: data reachability is not available - not retrying");
        trimPendingQueries();
        fQueryRetries = kMaximumRetries;
        cancelRetryTimer("no.data.reachability");
        publish(QJNetworkLocationProvider_Type::kNotificationQueryFailed, tag);
    }
    fCellsStored = 0;
    fWifisStored = 0;
}

void QJNetworkLocationProvider::onNearbyError(int32_t tag) {
    QJ_LEGACY_DEFAULT("NETWORK: query failed for nearbys - not retrying");
    fCellsStored = 0;
    fWifisStored = 0;
    fNearbyFenceKeys.erase(tag);
    publish(QJNetworkLocationProvider_Type::kNotificationQueryFailed, tag);
}

QJNetworkLocationRequester::Listener QJNetworkLocationProvider::listener(QJNetworkLocationProvider* self) {
    using R = QJNetworkLocationRequester;
    QJNetworkLocationRequester::Listener l;
    l.context = self;
    l.silo = self->universe()->silo();
    auto p = [](void* c) -> QJNetworkLocationProvider& {
        return *static_cast<QJNetworkLocationProvider*>(c);
    };
    l.cellLocationSeries = [](R&, bool, int32_t, int32_t, void*) {};
    l.cellLocation = [](R&, const Cell& cell, const QJDaemonLocation& loc, int32_t, int32_t, void* c) {
        MutexLock lock(static_cast<QJNetworkLocationProvider*>(c)->mutex());
        static_cast<QJNetworkLocationProvider*>(c)->onCellLocation(cell, &loc);
    };
    l.cellLocationUnknown = [](R&, const Cell& cell, int32_t, int32_t, void* c) {
        MutexLock lock(static_cast<QJNetworkLocationProvider*>(c)->mutex());
        static_cast<QJNetworkLocationProvider*>(c)->onCellLocation(cell, nullptr);
    };
    l.scdmaCellLocation = [](R&, const ScdmaCell& cell, const QJDaemonLocation& loc, int32_t, int32_t,
                             void* c) {
        MutexLock lock(static_cast<QJNetworkLocationProvider*>(c)->mutex());
        static_cast<QJNetworkLocationProvider*>(c)->onScdmaCellLocation(cell, &loc);
    };
    l.scdmaCellLocationUnknown = [](R&, const ScdmaCell& cell, int32_t, int32_t, void* c) {
        MutexLock lock(static_cast<QJNetworkLocationProvider*>(c)->mutex());
        static_cast<QJNetworkLocationProvider*>(c)->onScdmaCellLocation(cell, nullptr);
    };
    l.lteCellLocation = [](R&, const LteCell& cell, const QJDaemonLocation& loc, int32_t, int32_t, void* c) {
        MutexLock lock(static_cast<QJNetworkLocationProvider*>(c)->mutex());
        static_cast<QJNetworkLocationProvider*>(c)->onLteCellLocation(cell, &loc);
    };
    l.lteCellLocationUnknown = [](R&, const LteCell& cell, int32_t, int32_t, void* c) {
        MutexLock lock(static_cast<QJNetworkLocationProvider*>(c)->mutex());
        static_cast<QJNetworkLocationProvider*>(c)->onLteCellLocation(cell, nullptr);
    };
    l.cdmaCellLocation = [](R&, const CdmaCell& cell, const QJDaemonLocation& loc, int32_t, int32_t,
                            void* c) {
        MutexLock lock(static_cast<QJNetworkLocationProvider*>(c)->mutex());
        static_cast<QJNetworkLocationProvider*>(c)->onCdmaCellLocation(cell, &loc);
    };
    l.cdmaCellLocationUnknown = [](R&, const CdmaCell& cell, int32_t, int32_t, void* c) {
        MutexLock lock(static_cast<QJNetworkLocationProvider*>(c)->mutex());
        static_cast<QJNetworkLocationProvider*>(c)->onCdmaCellLocation(cell, nullptr);
    };
    l.wifiLocationSeriesComplete = [](R&, const std::vector<QJPxrWifiAccessPoint>& known,
                                      const std::vector<QJPxrWifiAccessPoint>& unknown, int32_t type,
                                      int32_t tag, void* c) {
        MutexLock lock(static_cast<QJNetworkLocationProvider*>(c)->mutex());
        static_cast<QJNetworkLocationProvider*>(c)->onWifiLocationSeriesComplete(known, unknown, type, tag);
    };
    l.locationError = [](R&, int32_t, int32_t tag, void* c) {
        MutexLock lock(static_cast<QJNetworkLocationProvider*>(c)->mutex());
        static_cast<QJNetworkLocationProvider*>(c)->onLocationError(tag);
    };
    l.nearbyError = [](R&, int32_t, int32_t tag, void* c) {
        MutexLock lock(static_cast<QJNetworkLocationProvider*>(c)->mutex());
        static_cast<QJNetworkLocationProvider*>(c)->onNearbyError(tag);
    };
    l.finished = [](R&, int32_t, int32_t tag, void* c) {
        MutexLock lock(static_cast<QJNetworkLocationProvider*>(c)->mutex());
        static_cast<QJNetworkLocationProvider*>(c)->onFinished(tag);
    };
    (void)p;
    return l;
}
