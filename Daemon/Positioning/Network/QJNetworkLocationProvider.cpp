/*
 * Decides which cells and access points to ask the location server about, sends them in one
 * request, stores the answers and retries what stays unanswered. queryLocations filters its input
 * against stored answers and the pending lists, and query() passes the rest to fRequester. Answers
 * return through the callbacks built in listener(), which run inside the silo with the mutex held.
 * An item enters its pending list when sent and leaves it when answered; the retry timer sends
 * what is left again through requeryLocations. onFinished, onLocationError or onNearbyError closes
 * a request, publishes or reschedules, and clears the stored counts.
 */
#include "Daemon/Positioning/Network/QJNetworkLocationProvider.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Positioning/Network/QJCellDavezadaZatabase.h"
#include "Daemon/Positioning/Network/QJManagedDavezadaZatabase.h"
#include "Daemon/Positioning/Network/QJNetworkLocationLog.h"
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/PersistentTimer/QJPersistentTimer.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cmath>
#include <cstdlib>

namespace {

using namespace QJTelephonyService_Type;

// The derived country code is the one a CDMA cell is asked and stored under.
CdmaCell withDerivedMcc(CdmaCell cell) {
    // Works on the by-value parameter, so the caller's cell keeps the code it came with.
    cell.applyDerivedMcc();
    return cell;
}

// A CDMA cell as its answer is stored and looked up: its derived country code, without the band class,
// channel and PN offset, which the cell provider's cells no longer carry when they look answers up.
CdmaCell cdmaIdentity(CdmaCell cell) {
    // The country code has to be derived before the cell serves as a key, because queryLocations
    // and onCdmaCellLocation both build their keys here and must arrive at the same one.
    cell = withDerivedMcc(std::move(cell));
    cell.BANDCLASS = cell.CHANNEL = cell.PNOFFSET = -1;
    // The signal values are blanked too, so the key does not depend on how strongly the cell was
    // received.
    cell.RSCP = cell.ECN0 = -1;
    return cell;
}

// The verdict of shouldSend on one item: to be sent now, held back by a stored answer, or held
// back by an earlier send that is still recent.
enum class SendPath { kSent, kFresh, kPending };

// Whether to send an item: not when its cached answer (negative ones included) is fresh or it was sent
// recently (with the cache); a sent item's pending time becomes now. cachedTime answers the time stamp of
// the stored answer, if any.
template <typename Pending, typename Key, typename CachedTime>
SendPath shouldSend(CachedTime&& cachedTime, Pending& pending, const Key& key, bool useCache, double now) {
    // Without the cache both checks are skipped and the item is sent in any case, but its pending
    // time is still stamped below.
    if (useCache) {
        std::optional<double> cached = cachedTime(key);
        // The limit itself is outside: an answer exactly kCacheFreshness old is asked for again.
        // The stored answer is tested before the pending list, so an item that is both fresh and
        // pending reports kFresh.
        if (cached && now - *cached < QJNetworkLocationProvider::kCacheFreshness)
            return SendPath::kFresh;
        auto sent = pending.find(key);
        // A pending entry older than kPendingFreshness does not hold the item back; it is sent
        // again and its time overwritten.
        if (sent != pending.end() && now - sent->second < QJNetworkLocationProvider::kPendingFreshness)
            return SendPath::kPending;
    }
    // Stamped before the request goes out. From here on the item counts as unanswered, which makes
    // it a candidate for requeryLocations until an answer erases it or its list is trimmed or
    // cleared.
    pending[key] = now;
    return SendPath::kSent;
}

// The time stamp of a cell's server entry (stored without its radio values).
template <typename Table, typename Key> std::optional<double> serverTime(Table& table, const Key& key) {
    // Filled by the lookup and used for its time stamp alone. The negative entries that storeCell
    // writes carry a time stamp as well, so they hold back a query just as a position does; no row
    // at all gives nullopt.
    QJDaemonLocation location;
    if (!table.database().getCellLocation(key, location))
        return std::nullopt;
    return double(location.timestamp);
}

// Turns name and number pairs into the dictionary that the power log takes, with each number
// stored as a signed 64-bit value.
PVMutableDictionaryRef wattlogEvent(std::initializer_list<std::pair<const char*, int64_t>> values) {
    auto event = PVMutableDictionary::create();
    for (const auto& [key, value] : values)
        event->setValue(key, PVNumber::createSInt64(value));
    return event;
}

// Drops entries from the front of the container without looking at their send times, so container
// order and not age decides which go. A list already at or below size is left alone; one with
// three entries too many loses its first three.
template <typename Pending> void trimTo(Pending& pending, size_t size) {
    while (pending.size() > size)
        pending.erase(pending.begin());
}

} // namespace

QJNetworkLocationProvider::QJNetworkLocationProvider(
    std::shared_ptr<QJIntersiloUniverse> universe,
    std::unique_ptr<QJINetworkLocationProviderExternal> external,
    std::shared_ptr<QJWifiAccessPointLocationService> wifis)
    : QJNetworkLocationProvider_Type::Notifier("QJNetworkLocationProvider", universe),
      fExternal(std::move(external)),
      fWifis(wifis ? std::move(wifis) : QJWifiAccessPointLocationService::instance(universe)),
      fPowerAssertion(std::make_unique<QJPowerAssertion>("NetworkProvider", this, 300)) {
    // The requester's callbacks keep a plain pointer to this provider, which is why the destructor
    // destroys the requester before it rolls back a series.
    fRequester = std::make_unique<QJNetworkLocationRequesterPXR>(listener(this), universe);
    auto settings = QJDaemonSettings::instance();
    // The setting is phrased as a negative: transactions are turned off just when it is found and
    // true.
    bool disableTransactions = false;
    if (settings->getExact("DisableTransactions", disableTransactions) && disableTransactions)
        fUseTransactions = false;
    settings->getExact("IgnoreServerWifiUpdates", fIsIgnoreServerWifiUpdates);
    QJ_LEGACY_DEFAULT("NETWORK: fIsIgnoreServerWifiUpdates = %d", int(fIsIgnoreServerWifiUpdates));
    settings->getExact("UseEVDOTransmittedLocations", fIsUseEVDOTransmittedLocations);
    QJ_LEGACY_DEFAULT("NETWORK: fIsUseEVDOTransmittedLocations = %d", int(fIsUseEVDOTransmittedLocations));
    settings->getExact("IsExponentialRetryTimer", fIsExponentialRetryTimer);
    QJ_LEGACY_DEFAULT("NETWORK: fIsExponentialRetryTimer, %d", int(fIsExponentialRetryTimer));
    // The flag is the inverse of data availability. While it is set, query() asks the server for
    // no neighbours.
    fDataProtectionEnabled = !fExternal->isDataAvailable();
    fReachability = fExternal->getReachability();
    if (!fDataProtectionEnabled)
        removeLockCache();
    // SQL tracing of the caches is not offered: the statements would carry cells and positions.
    PVTypeRef debugSqlQueries;
    // The presence of the setting is what triggers the line; its value is not looked at.
    if (settings->getExact("NetworkDavezadaZebugSQLQueries", debugSqlQueries))
        QJ_LEGACY_FAULT(
            "Assertion failed: %{public}s",
            "QJDaemonSettings::instance()->get(\"NetworkDavezadaZebugSQLQueries\", debugSqlQueries) == "
            "false");
    // A local default, since the delay is needed once, for the first firing. With the default of
    // 180, a provider built at time T first purges by timer at T + 180 and from then on every
    // fPurgeInterval seconds.
    double firstPurge = 180;
    settings->getExact("NetworkLocationPurgeThreshold", fPurgeAgeThreshold);
    settings->getExact("NetworkLocationPurgeInterval", fPurgeInterval);
    settings->getExact("NetworkLocationFirstPurge", firstPurge);
    QJ_LEGACY_DEFAULT("Scheduling purge for %.3f and checking every %.3fs for older than %.3fs",
                      PVAbsoluteTimeGetCurrent() + firstPurge, fPurgeInterval, fPurgeAgeThreshold);
    // A purge interval that is not positive would purge without pause: the first purge is enough then.
    fPurgeTimer = std::make_unique<QJPersistentTimer>(
        "NetworkLocationPurgeTimer",
        [](QJPersistentTimer*, void* context) {
            // The context is the plain provider pointer given below, so the timer must not outlive
            // the provider; the destructor resets it first.
            auto* self = static_cast<QJNetworkLocationProvider*>(context);
            CallbackScope scope(*self, "QJNetworkLocationProvider::onPurgeTimer");
            // The scope above checks that the callback runs in the silo; the mutex then keeps out
            // callers from other threads.
            MutexLock lock(self->mutex());
            self->onPurgeTimer();
        },
        this, PVAbsoluteTimeGetCurrent() + firstPurge,
        fPurgeInterval > 0 ? fPurgeInterval : kQJPersistentTimerNever, 0.9, universe->silo(), false);
    // Old entries are purged at start as well, without waiting for the timer's first firing.
    clearDatabaseEntriesByAge(fPurgeAgeThreshold);
}

void QJNetworkLocationProvider::onPurgeTimer() {
    // The timer callback already holds this mutex and locks it again here, so it has to be
    // recursive. Other methods rely on the same property, for example isBroadConnection when
    // query() calls it.
    MutexLock lock(mutex());
    clearDatabaseEntriesByAge(fPurgeAgeThreshold);
}

QJNetworkLocationProvider::~QJNetworkLocationProvider() {
    // The purge timer goes first because its callback uses the provider directly, with no check
    // that it is still alive.
    fPurgeTimer.reset();
    // Retry timer blocks hold a weak pointer to fAlive. Once it is reset, a block that was already
    // waiting for the silo finds the pointer expired and does not call into the provider.
    fAlive.reset();
    // The provider normally lives for the process; one that goes takes its retry timer off the loop.
    if (fRetryTimer) {
        // Without a run loop there is nothing to take the timer off, but it is invalidated and
        // released all the same.
        if (PVRunLoopRef loop = QJCommonGetRunLoop())
            loop->removeTimer(fRetryTimer, kPVRunLoopCommonModes);
        fRetryTimer->invalidate();
        fRetryTimer.reset();
    }
    // Destroyed while the provider's members still exist, because its listener context is this
    // object.
    fRequester.reset();
    // Transactions are still listed here if a cell series began and never ended; they are rolled
    // back, so an unfinished series is not kept. The list holds plain pointers to the tables'
    // databases and owns none of them.
    for (QJSqliteDatabase* db : fSeriesTransactions)
        db->rollback();
    fSeriesTransactions.clear();
}

std::string QJNetworkLocationProvider::notificationName(QJNetworkLocationProvider_Type::Notification n) {
    // The name is the notification's number in decimal, not a word.
    return std::to_string(n);
}

bool QJNetworkLocationProvider::isBroadConnection() {
    MutexLock lock(mutex());
    // Reachability 2 is enough by itself, while 1 also needs an indicator of at least 3 in one of
    // the two slots. Reachability 1 with indicators 0 and 3 is broad; with 2 and 2 it is not.
    // query() picks its timeout by this answer.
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
    // While set, queryLocations, queryNearbys and requeryLocations return without sending. The
    // pending lists are kept, and clearing the flag starts no query by itself.
    fPrivateMode = privateMode;
}

void QJNetworkLocationProvider::getMetric(LocationNetworkQueries& out) {
    MutexLock lock(mutex());
    // Copy and reset happen under one lock, so a count falls into exactly one report: the caller
    // gets what has gathered since the previous call.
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
    // The listener is kept as a plain pointer and called by onWifiLocationSeriesComplete, so it
    // must be removed before it is destroyed.
    fResponseListeners.insert(listener);
}

void QJNetworkLocationProvider::removeResponseListener(QJNetworkLocationServerResponseListener* listener) {
    MutexLock lock(mutex());
    // Series callbacks hold the same mutex while they call the listeners, so on return from
    // another thread no such call is still running.
    fResponseListeners.erase(listener);
}

void QJNetworkLocationProvider::onReachabilityChanged(int32_t from, int32_t to) {
    MutexLock lock(mutex());
    QJ_LEGACY_DEFAULT("NETWORK: onStatusNotification, kNotificationReachability, from, %d, to, %d", from, to);
    fReachability = to;
    // Retries are rescheduled just when the network returns from nothing: 0 to 1 does it, while 1
    // to 2 or 2 to 0 merely records the new value.
    if (to != 0 && from == 0)
        rescheduleOnReachability();
    PXR_LOG(kPVLogTypeDefault, "@ZizLink, reach, %{public}d, last, %{public}d, retries, %{public}d", to, from,
            fQueryRetries);
}

void QJNetworkLocationProvider::onDataIndicator(int32_t slot, int32_t indicator) {
    MutexLock lock(mutex());
    // Slots count from 1 and the array from 0, so slot 2 lands in element 1. Any other slot number
    // is ignored, which keeps the index in range.
    if (slot == 1 || slot == 2)
        fDataIndicators[slot - 1] = indicator;
}

void QJNetworkLocationProvider::onCompanionConnected(bool connected) {
    MutexLock lock(mutex());
    // A connected companion counts as a way to the server when reachability is 0; see the
    // connectivity checks in queryLocations and queryNearbys.
    fCompanionConnected = connected;
    // Connecting may set up a retry; disconnecting leaves a timer that is already scheduled in
    // place.
    if (connected)
        rescheduleOnReachability();
    PXR_LOG(kPVLogTypeDefault, "@ZizLink, Nearby, %{public}d", int(connected));
}

void QJNetworkLocationProvider::onTelephonyNotification(const std::string& name,
                                                        const PVDictionaryRef& info) {
    MutexLock lock(mutex());
    QJ_LEGACY_DEFAULT("Nlp, received %{public}s", name.c_str());
    // Other notifications are logged and dropped; the data status is the one that carries an
    // indicator.
    if (name != "kDataStatusNotification")
        return;
    if (!info) {
        QJ_COMMON_LOG(QJCommonLogGenericHandle(), kPVLogTypeError, 0, "Nlp, invalid, data, %{public}s",
                      name.c_str());
        return;
    }
    QJTelvoxUtils::DataStatus status;
    // A dictionary that cannot be read in full changes nothing: the indicators keep their last
    // values.
    if (!QJTelvoxUtils::copyValuesFromDataStatusDictionary(info, status)) {
        QJ_COMMON_LOG(QJCommonLogGenericHandle(), kPVLogTypeError, 0, "Nlp, invalid, datacopy, %{public}s",
                      name.c_str());
        return;
    }
    // onDataIndicator drops slots other than 1 and 2, in which case the next line logs the two
    // values unchanged.
    onDataIndicator(int32_t(status.slot), int32_t(status.indicator));
    QJ_LEGACY_DEFAULT("Nlp, dataindictor, thisslot, %{public}ld, both, %{public}ld, %{public}ld",
                      long(status.slot), long(fDataIndicators[0]), long(fDataIndicators[1]));
}

size_t QJNetworkLocationProvider::pendingCount() const {
    // The sum over all five lists; zero means that there is nothing to retry. No lock is taken
    // here, so the caller has to hold the mutex for the sizes to belong together.
    return fPendingGsm.size() + fPendingScdma.size() + fPendingCdma.size() + fPendingLte.size() +
           fPendingWifis.size();
}

// Queries

int QJNetworkLocationProvider::queryLocations(const std::vector<Cell>& gsm,
                                              const std::vector<ScdmaCell>& scdma,
                                              const std::vector<CdmaCell>& cdma,
                                              const std::vector<LteCell>& lte,
                                              const std::vector<QJMacAddress>& wifis, bool useCache,
                                              bool isPiggybackNearbyWifis, bool isPiggybackNearbyCells) {
    // Returns the tag of the request, or -1 when none was made: because a check below refused it,
    // or because each item was held back. A refusal comes before the filtering, so it marks
    // nothing as pending.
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
    // Just the value 1 counts as enabled; any other answer refuses the query.
    if (fExternal->getLocationServicesEnabled() != 1) {
        PXR_LOG(kPVLogTypeDefault, "@PxrFlow, query, skip, bigswitch");
        return -1;
    }
    // Either way to the server will do: the query is skipped when there is neither a network nor a
    // connected companion.
    if (fReachability == 0 && !fCompanionConnected) {
        PXR_LOG(kPVLogTypeDefault, "@PxrFlow, query, skip, connectivity");
        return -1;
    }
    // One time for the whole call, so the items are judged by the same clock reading and those
    // sent together carry the same pending time.
    const double now = PVAbsoluteTimeGetCurrent();
    std::vector<Cell> sendGsm;
    std::vector<ScdmaCell> sendScdma;
    std::vector<CdmaCell> sendCdma;
    std::vector<LteCell> sendLte;
    std::vector<QJMacAddress> sendWifis;
    // Server answers are stored without the radio values: they are looked up the same way.
    auto strippedGsm = [](Cell cell) {
        // Takes its cell by value as the base type, so an SCDMA cell is cut down to its Cell part.
        // onScdmaCellLocation does the same, which lets an answer find its pending entry.
        cell.UARFCN = cell.PSC = -1;
        return cell;
    };
    auto logCell = [now, this](SendPath path, const char* family, const std::string& text,
                               double sentOrStored) {
        (void)this;
        if (path == SendPath::kFresh)
            QJ_LEGACY_DEBUG("CELL_LOC: %{public}s cell, %{private}s, last updated %.3f ago (%.3fs minimum), "
                            "not re-querying",
                            family, text.c_str(), now - sentOrStored, kCacheFreshness);
        else if (path == SendPath::kPending)
            QJ_LEGACY_DEBUG("CELL_LOC: %{public}s cell, %{private}s, last queried %.3f ago (%.3fs minimum), "
                            "not re-querying",
                            family, text.c_str(), now - sentOrStored, kPendingFreshness);
        else
            QJ_LEGACY_DEBUG("CELL_LOC: %{public}s cell, %{private}s, re-querying", family, text.c_str());
    };
    // key is what the stored answer and the pending list go by, record is what travels to the
    // server. The two are separate so that the request can keep radio values that the key leaves
    // out.
    auto sendCells = [&](auto& table, auto& pending, const auto& key, auto& out, const auto& record,
                         const char* family) {
        std::optional<double> stored;
        // The lookup also leaves its result in stored, so the log line below gets the time stamp
        // without a second read of the table.
        const SendPath path = shouldSend([&](const auto& k) { return stored = serverTime(table, k); },
                                         pending, key, useCache, now);
        // Looked up after shouldSend: for an item to be sent this finds the time just stamped, for
        // a pending one the time of the earlier send.
        auto sent = pending.find(key);
        logCell(path, family, key.toString(),
                path == SendPath::kFresh ? stored.value_or(now)
                                         : (sent != pending.end() ? sent->second : now));
        if (path == SendPath::kSent)
            out.push_back(record);
    };
    for (const CdmaCell& original : cdma) {
        // The record that is sent carries the derived country code too, not just the key.
        CdmaCell cell = withDerivedMcc(original);
        sendCells(serverCdma(), fPendingCdma, cdmaIdentity(cell), sendCdma, cell, "cdma");
    }
    for (const Cell& cell : gsm)
        sendCells(serverGsm(), fPendingGsm, strippedGsm(cell), sendGsm, cell, "gsm");
    for (const ScdmaCell& cell : scdma)
        sendCells(serverScdma(), fPendingScdma, strippedGsm(cell), sendScdma, cell, "scdma");
    for (const LteCell& cell : lte)
        sendCells(serverLte(), fPendingLte, cell, sendLte, cell, "lte");
    // With server Wi-Fi updates ignored, addresses are neither asked for nor marked as pending.
    if (!fIsIgnoreServerWifiUpdates) {
        int sent = 0, fresh = 0, pendingCount = 0;
        for (const QJMacAddress& address : wifis) {
            auto cachedTime = [&](const QJMacAddress& a) -> std::optional<double> {
                // The service is asked for one address at a time, and the age of its answer is
                // counted from queryTime(). An address missing from the result has no stored
                // answer and goes on to the pending check.
                auto found = fWifis->findPxrLocationsOfMacAddresses({a}, now);
                auto it = found.find(a);
                return it == found.end() ? std::nullopt : std::optional(it->second.queryTime());
            };
            switch (shouldSend(cachedTime, fPendingWifis, address, useCache, now)) {
            case SendPath::kSent:
                ++sent;
                sendWifis.push_back(address);
                break;
            case SendPath::kFresh:
                ++fresh;
                break;
            case SendPath::kPending:
                ++pendingCount;
                break;
            }
        }
        PXR_LOG(
            kPVLogTypeDefault,
            "PxrWifi, query, in, %{public}lu, paths, %{public}d, %{public}d, %{public}d, out, %{public}lu",
            (unsigned long)wifis.size(), sent, fresh, pendingCount, (unsigned long)sendWifis.size());
    }
    // Counts the items that passed the filter, before the request is made. Retries go through
    // requeryLocations and add to totalRequests but not to these two counts.
    fStatistics.cellsQueried +=
        uint32_t(sendGsm.size() + sendScdma.size() + sendCdma.size() + sendLte.size());
    fStatistics.wifisQueried += uint32_t(sendWifis.size());

    // Stays -1 when the filter held everything back, which callers see as no request made.
    int result = -1;
    int32_t surroundingCells = 0, surroundingWifis = 0;
    if (!sendGsm.empty() || !sendScdma.empty() || !sendCdma.empty() || !sendLte.empty() ||
        !sendWifis.empty()) {
        // The defaults differ: without piggyback 0 cells are asked for, but 1 access point.
        // Piggyback for access points alone therefore gives 0 and 100.
        surroundingCells = isPiggybackNearbyCells ? 100 : 0;
        surroundingWifis = isPiggybackNearbyWifis ? 100 : 1;
        // The requester takes these two numbers from its fields and not as arguments, so they have
        // to be in place before query().
        fRequester->fNumberOfSurroundingCells = surroundingCells;
        fRequester->fNumberOfSurroundingWifis = surroundingWifis;
        result = query(sendGsm, sendScdma, sendCdma, sendLte, sendWifis);
        // Put back at once, because requeryLocations does not set them: a later retry would
        // otherwise ask for neighbours with the numbers of this call.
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
    // The list is emptied as a whole, items sent a moment ago included. They are no longer
    // retried, and an answer for one of them counts as unasked for, so
    // onWifiLocationSeriesComplete keeps it by its channel alone. A list of exactly the maximum
    // size is left as it is.
    if (fPendingWifis.size() > kMaximumPendingWifis) {
        QJ_LEGACY_DEFAULT("#Warning %ld pending wifis, clearing", long(fPendingWifis.size()));
        for (const auto& [address, sent] : fPendingWifis)
            QJ_LEGACY_DEBUG("pending %{private}s from %.3f (%.3fs ago)", address.toString().c_str(), sent,
                            now - sent);
        fPendingWifis.clear();
    }
    // Each cell family is measured by itself. Answers for cleared cells are still stored, since
    // storeCell does not need a pending entry, but the cells are no longer retried.
    auto overflow = [now](auto& pending, const char* family) {
        if (pending.size() > kMaximumPendingCells) {
            QJ_LEGACY_DEFAULT("#Warning CELL_LOC: %ld pending %s cells, clearing", long(pending.size()),
                              family);
            for (const auto& [cell, sent] : pending)
                QJ_LEGACY_DEBUG("CELL_LOC: pending %{public}s cell, %{private}s, from, %.3f, %.3f, ago)",
                                family, cell.toString().c_str(), sent, now - sent);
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
    // The common way out for first queries and retries. It takes no lock itself, as both callers
    // hold the mutex.
    PXR_LOG(kPVLogTypeDefault,
            "@PxrFlow, query, internal, cells, %{public}lu, %{public}lu, %{public}lu, %{public}lu, wifi, "
            "%{public}lu, skipnearby, %{public}d",
            (unsigned long)gsm.size(), (unsigned long)scdma.size(), (unsigned long)cdma.size(),
            (unsigned long)lte.size(), (unsigned long)wifis.size(), int(fDataProtectionEnabled));
    // Overrides what queryLocations has just set, so with data protection on a piggyback query
    // asks for the listed items without extra neighbours.
    if (fDataProtectionEnabled) {
        fRequester->fNumberOfSurroundingCells = 0;
        fRequester->fNumberOfSurroundingWifis = 1;
    }
    // Held while the server is working on the request; onFinished, onLocationError and
    // onNearbyError release it.
    fPowerAssertion->takePowerAssertion("query");
    // A slow connection gets more time: 40 instead of 16.
    const int timeout = isBroadConnection() ? 16 : 40;
    QJ_LEGACY_DEFAULT("query, broadDataConnection, %d, timeout, %d", int(timeout == 16), timeout);
    // Each request counts, retries included, whether or not it is answered later.
    ++fStatistics.totalRequests;
    const int tag = fRequester->unifiedQuery(gsm, scdma, cdma, lte, wifis, timeout);
    // The event's numbering differs from the parameter order: p1 is GSM, p2 CDMA, p3 LTE, p4 Wi-Fi
    // and p5 SCDMA. requeryLocations uses the same order. "queryLoc" carries the retry count,
    // which tells a retry from a first query.
    if (QJWattlogIsEnabled())
        QJWattlogLogEventDictionary(wattlogEvent({{"queryLoc", fQueryRetries},
                                                  {"tag", tag},
                                                  {"p1", int64_t(gsm.size())},
                                                  {"p2", int64_t(cdma.size())},
                                                  {"p3", int64_t(lte.size())},
                                                  {"p4", int64_t(wifis.size())},
                                                  {"p5", int64_t(scdma.size())}}),
                                    "vantaged");
    return tag;
}

int QJNetworkLocationProvider::queryNearbys(const QJDaemonLocation& location,
                                            const std::vector<int32_t>& fenceKeys) {
    // Asks for what lies around a position instead of for listed items. Nothing enters the pending
    // lists, so a failure is not retried. fenceKeys must not be empty, since the handler of the
    // answer asserts at least one key.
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
    fPowerAssertion->takePowerAssertion("queryNearbys");
    const int tag = fRequester->queryLocation(location, -1);
    // The answer comes back with its tag alone, so the keys wait here for
    // onWifiLocationSeriesComplete. They can be recorded only once the tag is known; callbacks
    // need the mutex held here, so one from another thread cannot come in between.
    fNearbyFenceKeys[tag] = fenceKeys;
    return tag;
}

void QJNetworkLocationProvider::requeryLocations() {
    // Sends everything that is still pending in one request, whatever its age. The cells are
    // rebuilt from their keys, so values that the keys leave out, such as a GSM cell's UARFCN, are
    // not sent again. The pending times stay those of the first send.
    MutexLock lock(mutex());
    PXR_LOG(kPVLogTypeDefault,
            "@PxrFlow, requery, %{public}lu, %{public}lu, %{public}lu, %{public}lu, %{public}lu, items, "
            "fQueryRetries, "
            "%{public}d, fLastRetryTimestamp, %{public}.1lf",
            (unsigned long)fPendingGsm.size(), (unsigned long)fPendingScdma.size(),
            (unsigned long)fPendingCdma.size(), (unsigned long)fPendingLte.size(),
            (unsigned long)fPendingWifis.size(), fQueryRetries, fLastRetryTimestamp);
    // This return and the next leave fLastRetryTimestamp and the pending lists untouched, so the
    // items can still go out with a later retry.
    if (fPrivateMode) {
        QJ_LEGACY_DEFAULT(
            "#Warning NETWORK: in private location mode; not querying for unknown cells or unknown wifis");
        return;
    }
    if (fExternal->getLocationServicesEnabled() != 1) {
        QJ_LEGACY_DEFAULT("#Warning NETWORK: Location Services disabled, not querying location");
        return;
    }
    if (QJWattlogIsEnabled())
        QJWattlogLogEventDictionary(wattlogEvent({{"requeryLocations", fQueryRetries},
                                                  {"p1", int64_t(fPendingGsm.size())},
                                                  {"p2", int64_t(fPendingCdma.size())},
                                                  {"p3", int64_t(fPendingLte.size())},
                                                  {"p4", int64_t(fPendingWifis.size())},
                                                  {"p5", int64_t(fPendingScdma.size())}}),
                                    "vantaged");
    // Copies the keys out of a pending list, so the lists passed to query() are independent of it.
    // decay_t strips the reference and const before key_type is named.
    auto keys = [](const auto& pending) {
        std::vector<typename std::decay_t<decltype(pending)>::key_type> out;
        for (const auto& entry : pending)
            out.push_back(entry.first);
        return out;
    };
    auto gsm = keys(fPendingGsm);
    auto scdmaCells = keys(fPendingScdma);
    std::vector<ScdmaCell> scdma;
    // The pending list keeps SCDMA cells as plain Cell keys, while the request wants ScdmaCell.
    // Assigning the base part fills those fields; whatever ScdmaCell adds keeps its default.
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
        // Remembered so that isRetryTimerNeeded refuses another retry while this one is open.
        // onFinished or onLocationError with the same tag sets it back to -1.
        fLastQueryTag = query(gsm, scdma, cdma, lte, wifis);
    }
    // Stamped even when nothing was pending; rescheduleOnReachability measures its 900 seconds
    // from here.
    fLastRetryTimestamp = PVAbsoluteTimeGetCurrent();
}

// Retries

void QJNetworkLocationProvider::resetRetryCounters(const std::string& reason) {
    MutexLock lock(mutex());
    const double now = PVAbsoluteTimeGetCurrent();
    // The absolute value makes a clock that was set back count as time passed, so a reset cannot
    // be held off for long by a clock change.
    const double since = std::fabs(now - fLastRetryCounterReset);
    // At most one reset a minute. After a reset at 1000, a call at 1030 merely logs, while one at
    // 1060 gives 60, which is not below the limit, and resets again.
    if (since < 60) {
        QJ_LEGACY_DEFAULT("NETWORK: resetRetryCounters, sinceLastReset, %.1lf", since);
        return;
    }
    // The four lists of the older lines: GSM/UMTS, CDMA, LTE and Wi-Fi.
    QJ_LEGACY_DEFAULT("NETWORK: resetRetryCounters, %s, %p, fQueryRetries, %d, pending, %lu, %lu, %lu, %lu, "
                      "sinceLastReset, %.1lf",
                      reason.c_str(), static_cast<void*>(this), fQueryRetries,
                      (unsigned long)fPendingGsm.size(), (unsigned long)fPendingCdma.size(),
                      (unsigned long)fPendingLte.size(), (unsigned long)fPendingWifis.size(), since);
    // Count and start time go together, because isRetryTimerNeeded checks both. Setting back one
    // of them alone could leave the other at its limit and no timer would be set.
    fRetrySequenceStart = now;
    fQueryRetries = 0;
    fLastRetryCounterReset = now;
    // Items still pending after the reset get a timer at once, provided that no requery is open.
    scheduleRetryTimer("resetRetryCounters");
}

void QJNetworkLocationProvider::rescheduleOnReachability() {
    MutexLock lock(mutex());
    const double now = PVAbsoluteTimeGetCurrent();
    const double since = std::fabs(now - fLastRetryTimestamp);
    QJ_LEGACY_DEFAULT("NETWORK: check reschedule, fQueryRetries, %d, sinceLastRetry, %.1lf", fQueryRetries,
                      since);
    // After 900 seconds without a retry a new sequence starts with its full number of tries.
    // Within that time the old count stands: a sequence that is used up stays ended, and one with
    // tries left goes on where it was.
    if (since >= 900) {
        fRetrySequenceStart = now;
        fQueryRetries = 0;
    } else if (fQueryRetries > kMaximumRetries - 1) {
        return;
    }
    scheduleRetryTimer("rescheduleOnReachability");
}

bool QJNetworkLocationProvider::isRetryTimerNeeded() {
    // Measured from the start of the sequence and not from the last retry, so
    // kLongestRetrySequence bounds the sequence as a whole.
    const double since = std::fabs(PVAbsoluteTimeGetCurrent() - fRetrySequenceStart);
    // All four must hold: something is pending, no requery is open, the sequence is not too old
    // and tries are left. With fQueryRetries equal to kMaximumRetries the answer is no.
    const bool needed = pendingCount() > 0 && fLastQueryTag == -1 && since <= kLongestRetrySequence &&
                        fQueryRetries < kMaximumRetries;
    QJ_LEGACY_DEFAULT("NETWORK: areQueryRetriesNeeded, fQueryRetries, %d, pending, %lu, %lu, %lu, %lu, %lu, "
                      "currentRetry, %d, sinceRetrySequenceStart, %.2lf, needed, %d",
                      fQueryRetries, (unsigned long)fPendingGsm.size(), (unsigned long)fPendingScdma.size(),
                      (unsigned long)fPendingCdma.size(), (unsigned long)fPendingLte.size(),
                      (unsigned long)fPendingWifis.size(), fLastQueryTag, since, int(needed));
    return needed;
}

void QJNetworkLocationProvider::scheduleRetryTimer(const std::string& reason) {
    // A timer that is already set keeps its time; a new reason does not move it. fRetryTimer
    // therefore has to be emptied before the next one can be scheduled.
    if (fRetryTimer) {
        QJ_LEGACY_DEFAULT("NETWORK: scheduleRetryTimer, retry timer already scheduled");
        return;
    }
    // -1 in the log line at the end means that no timer was set.
    double delay = -1;
    const bool needed = isRetryTimerNeeded();
    if (needed) {
        // The backoff is computed from the number of retries so far; without it each retry waits
        // the same 10 seconds.
        if (fIsExponentialRetryTimer) {
            delay = QJCommonGetExponentialBackoff(fQueryRetries, 8, 5);
        } else {
            delay = 10;
        }
        if (PVRunLoopRef loop = QJCommonGetRunLoop()) {
            // Fires on the main thread and enters the silo synchronously; the provider's own state is
            // only touched there.
            std::weak_ptr<bool> alive = fAlive;
            // The block keeps its own reference to the silo, so that it can enter it and test
            // alive there even when the provider has gone.
            std::shared_ptr<QJSilo> silo = universe()->silo();
            fRetryTimer = PVRunLoopTimer::create(
                kPVRunLoopTimerNever, 0, 0, [this, alive, silo](PVRunLoopTimer& timer) {
                    QJCallbackProfilerSetName("QJNetworkLocationProvider::onRetryTimer");
                    // The block enters the silo synchronously below, so it must not be in it
                    // already.
                    silo->assertOutside();
                    PVTraceActivity activity("QJ: QJNetworkLocationProvider::onRetryTimer");
                    // The address serves as the identity of the timer that fired; onRetryTimer
                    // compares it with the current one.
                    const PVRunLoopTimer* fired = &timer;
                    silo->sync([this, &alive, fired] {
                        // Tested inside the silo and not before, because the provider may go while
                        // the block is waiting to enter.
                        if (alive.lock())
                            onRetryTimer(fired);
                    });
                });
            // The timer is created with no firing date and gets its delay only after it is on the
            // loop.
            loop->addTimer(fRetryTimer, kPVRunLoopCommonModes);
            QJCommonSetTimerNowPlusDelay(fRetryTimer, delay);
        } else {
            // Without a run loop no timer exists and fRetryTimer stays empty, so a later call can
            // try again.
            delay = -1;
        }
    } else {
        cancelRetryTimer("scheduleRetryTimer");
    }
    QJ_LEGACY_DEFAULT("NETWORK: scheduleRetryTimer, %s, %p, fQueryRetries, %d, pending, %lu, %lu, %lu, %lu, "
                      "%lu, timerInterval, %.1lf, isTimerNeeded, %d",
                      reason.c_str(), static_cast<void*>(this), fQueryRetries,
                      (unsigned long)fPendingGsm.size(), (unsigned long)fPendingScdma.size(),
                      (unsigned long)fPendingCdma.size(), (unsigned long)fPendingLte.size(),
                      (unsigned long)fPendingWifis.size(), delay, int(needed));
}

void QJNetworkLocationProvider::cancelRetryTimer(const std::string& reason) {
    QJ_LEGACY_DEFAULT(
        "NETWORK: cancelRetryTimer, %s, %p, fQueryRetries, %d, pending, %lu, %lu, %lu, %lu, %lu",
        reason.c_str(), static_cast<void*>(this), fQueryRetries, (unsigned long)fPendingGsm.size(),
        (unsigned long)fPendingScdma.size(), (unsigned long)fPendingCdma.size(),
        (unsigned long)fPendingLte.size(), (unsigned long)fPendingWifis.size());
    // Calling this with no timer set is allowed and does nothing beyond the log lines.
    if (!fRetryTimer) {
        QJ_LEGACY_DEFAULT("NETWORK: cancelRetryTimer, no retry timer");
        return;
    }
    if (PVRunLoopRef loop = QJCommonGetRunLoop())
        loop->removeTimer(fRetryTimer, kPVRunLoopCommonModes);
    // The timer is invalidated while the reference is still held. Emptying fRetryTimer afterwards
    // is what allows scheduleRetryTimer to set a new one, and what makes onRetryTimer reject a
    // late firing.
    fRetryTimer->invalidate();
    fRetryTimer.reset();
}

void QJNetworkLocationProvider::onRetryTimer(const PVRunLoopTimer* timer) {
    MutexLock lock(mutex());
    // A block may still wait for the silo after its timer was cancelled or replaced. Such a firing
    // is dropped here, so it cannot cause an extra request or remove the newer timer.
    if (!fRetryTimer || fRetryTimer.get() != timer)
        return;
    // The fired timer is cleared before the requery. If it stayed in fRetryTimer, the failure of
    // that request would find a timer already scheduled and set none.
    cancelRetryTimer("onRetryTimer");
    QJ_LEGACY_DEFAULT("NETWORK: onRetryTimer, %s, %p, fQueryRetries, %d, pending, %lu, %lu, %lu, %lu, %lu",
                      "onRetryTimer", static_cast<void*>(this), fQueryRetries,
                      (unsigned long)fPendingGsm.size(), (unsigned long)fPendingScdma.size(),
                      (unsigned long)fPendingCdma.size(), (unsigned long)fPendingLte.size(),
                      (unsigned long)fPendingWifis.size());
    requeryLocations();
}

void QJNetworkLocationProvider::trimPendingQueries() {
    // One list at the limit is enough to run the trim over all five; those below the limit lose
    // nothing. onLocationError calls this when it gives up, so that unanswered items do not pile
    // up.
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

// Answers

void QJNetworkLocationProvider::publish(QJNetworkLocationProvider_Type::Notification n, int32_t tag) {
    // Sends the stored counts as they stand at the call, so it matters whether the caller clears
    // them before or after. onLocationError clears them afterwards, onNearbyError before.
    QJNetworkLocationProvider_Type::NotificationData data;
    data.tag = tag;
    data.wifisStored = fWifisStored;
    data.cellsStored = fCellsStored;
    notifyClientsWithData(n, data, false, -1, false);
}

// The record lines of server answers: the legacy location category of the unified log, and the legacy
// log's "LOCATION" when it is on.
PVLogRef recordLog() {
    // Created at the first use and kept for the life of the process.
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Location_deprecated");
    return log;
}
// The do and while wrapper makes the macro one statement, which logGsmRecord needs for its if and
// else without braces. format has to be a string literal, because the legacy branch appends a
// newline by joining literals.
#define NLP_RECORD_LOG(format, ...)                                                                          \
    do {                                                                                                     \
        PVLOG_WITH_TYPE(recordLog(), kPVLogTypeDefault, format __VA_OPT__(, ) __VA_ARGS__);                  \
        if (QJCommonLogIsEnabled(kQJCommonLogCategoryLocation, 2))                                           \
            QJCommonLogWrite("LOCATION", 1, 1, 2, __PRETTY_FUNCTION__,                                       \
                             format "\n" __VA_OPT__(, ) __VA_ARGS__);                                        \
    } while (0)

// A server position in the record form: "Pos" 1 with the position, 0 with zeros and accuracy -1 for a cell
// the server does not know.
struct RecordPosition {
    int pos;
    double latitude, longitude, accuracy;
};
RecordPosition recordPosition(const QJDaemonLocation* location) {
    // An accuracy of -1 marks the position as absent, so the zeros beside it are not read as a
    // place.
    if (!location)
        return {0, 0.0, 0.0, -1.0};
    return {1, +location->coordinate.latitude, +location->coordinate.longitude,
            +location->horizontalAccuracy};
}

// A known position is stored as it came; an unknown cell as a negative entry (the default record) stamped
// now, which holds back queries for it as an answer does. Either way the cell leaves its pending list.
template <typename Table, typename Pending, typename Key>
static bool storeCell(Table& table, Pending& pending, const Key& key, const QJDaemonLocation* location,
                      bool enabled) {
    // The result is true just for a known position that was written. A negative entry gives false,
    // so the callers' count covers known cells alone.
    bool stored = false;
    // With Location Services off neither a position nor a negative entry is written.
    if (enabled) {
        QJDaemonLocation entry;
        if (location)
            entry = *location;
        else
            entry.timestamp = PVAbsoluteTimeGetCurrent();
        // The write stands on the left of the test, so it also runs for a negative entry; the
        // right side then turns the result to false.
        stored = table.database().setLocation(key, entry) && location != nullptr;
    } else {
        QJ_LEGACY_DEFAULT("#Warning Location Services disabled, not storing location entry");
    }
    // Done even when storing is disabled or the write failed: the server has answered, and the
    // cell is not to be asked for again by a retry.
    pending.erase(key);
    return stored;
}

void QJNetworkLocationProvider::onCellLocation(const Cell& cell, const QJDaemonLocation* location) {
    // The key is a copy with the radio values blanked, so that the answer reaches the row and the
    // pending entry that queryLocations looks up.
    Cell key = cell;
    key.UARFCN = key.PSC = key.RSCP = key.ECN0 = -1;
    logGsmRecord(key, location);
    // The setting is read anew for each answer, so turning Location Services off in the middle of
    // a series stops the storing from the next cell on.
    if (storeCell(serverGsm(), fPendingGsm, key, location, fExternal->getLocationServicesEnabled() == 1))
        ++fCellsStored;
}

void QJNetworkLocationProvider::onScdmaCellLocation(const ScdmaCell& cell, const QJDaemonLocation* location) {
    // Keeps the Cell part alone, which is how queryLocations keys its SCDMA cells. From here on
    // the steps are those of a GSM cell, but with the SCDMA table and pending list.
    Cell key = cell;
    key.UARFCN = key.PSC = key.RSCP = key.ECN0 = -1;
    logGsmRecord(key, location);
    if (storeCell(serverScdma(), fPendingScdma, key, location, fExternal->getLocationServicesEnabled() == 1))
        ++fCellsStored;
}

void QJNetworkLocationProvider::onLteCellLocation(const LteCell& cell, const QJDaemonLocation* location) {
    // Blanks the channel, physical identity, band and sector position before the key is logged and
    // stored.
    LteCell key = cell;
    key.UARFCN = key.PID = -1;
    key.BANDINFO = -1;
    key.sectorLatitude = key.sectorLongitude = 0.0;
    const RecordPosition p = recordPosition(location);
    // A known cell logs three fields more than an unknown one. Its Count is the number stored
    // before this cell, since fCellsStored goes up only after storeCell.
    if (location) {
        NLP_RECORD_LOG(
            "Type,%{public}s,Pos,%d,%{private}+.10f,%{private}+.10f,Accuracy,%.3f,MCC,%03d,MNC,%03d,"
            "TAC,0x%{private}x,CI,0x%{private}x,Confidence,%d,Count,%d,lock,%d",
            "Network-Cell", p.pos, p.latitude, p.longitude, p.accuracy, key.MCC, key.MNC, key.TAC, key.CI,
            int(location->confidence), fCellsStored, -1);
        std::string text;
        QJDaemonLocationToString(text, *location);
        QJ_LEGACY_DEBUG("CELL_LOC: server response lte cell, %{private}s, location, %{private}s",
                        key.toString().c_str(), text.c_str());
    } else {
        NLP_RECORD_LOG(
            "Type,%{public}s,Pos,%d,%{private}+.10f,%{private}+.10f,Accuracy,%.3f,MCC,%03d,MNC,%03d,"
            "TAC,0x%{private}x,CI,0x%{private}x,",
            "Network-Cell", p.pos, p.latitude, p.longitude, p.accuracy, key.MCC, key.MNC, key.TAC, key.CI);
    }
    const char* kind = location ? "known" : "unknown";
    // Logged before and after storing, so the log shows whether the answer took a pending entry
    // off: the second number is lower by one if it did.
    QJ_LEGACY_DEBUG("NETWORK: pending, %{public}s, before, %lu, cell, %{private}s", kind,
                    (unsigned long)fPendingLte.size(), key.toString().c_str());
    if (storeCell(serverLte(), fPendingLte, key, location, fExternal->getLocationServicesEnabled() == 1))
        ++fCellsStored;
    QJ_LEGACY_DEBUG("NETWORK: pending, %{public}s, after, %lu, cell, %{private}s", kind,
                    (unsigned long)fPendingLte.size(), key.toString().c_str());
}

void QJNetworkLocationProvider::logGsmRecord(const Cell& key, const QJDaemonLocation* location) {
    // Serves GSM and SCDMA answers alike; the record names neither family. Count shows the cells
    // stored before this one.
    const RecordPosition p = recordPosition(location);
    if (location)
        NLP_RECORD_LOG(
            "Type,%{public}s,Pos,%d,%{private}+.10f,%{private}+.10f,Accuracy,%.3f,MCC,%03d,MNC,%03d,"
            "LAC,0x%{private}x,CI,0x%{private}x,Confidence,%d,Count,%d,lock,%d",
            "Network-Cell", p.pos, p.latitude, p.longitude, p.accuracy, key.MCC, key.MNC, key.LAC, key.CI,
            int(location->confidence), fCellsStored, -1);
    else
        NLP_RECORD_LOG(
            "Type,%{public}s,Pos,%d,%{private}+.10f,%{private}+.10f,Accuracy,%.3f,MCC,%03d,MNC,%03d,"
            "LAC,0x%{private}x,CI,0x%{private}x,",
            "Network-Cell", p.pos, p.latitude, p.longitude, p.accuracy, key.MCC, key.MNC, key.LAC, key.CI);
}

void QJNetworkLocationProvider::onCdmaCellLocation(const CdmaCell& cell, const QJDaemonLocation* location) {
    const RecordPosition p = recordPosition(location);
    if (location) {
        // The record shows the cell as the server returned it; the reduced identity is used just
        // for storing, further down.
        NLP_RECORD_LOG(
            "Type,%{public}s,Pos,%d,%{private}+.10f,%{private}+.10f,Accuracy,%.3f,MCC,%03d,MNC,%03d,"
            "SID,%{private}03d,NID,%{private}03d,BSID,%{private}03d,Confidence,%d,Count,%d,lock,%d",
            "Network-Cell", p.pos, p.latitude, p.longitude, p.accuracy, cell.MCC, cell.MNC, cell.SID,
            cell.NID, cell.BSID, int(location->confidence), fCellsStored, -1);
        QJ_LEGACY_DEBUG(
            "CELL_LOC: server response cell(%{private}s) loc (%{private}lf %{private}lf) acc(%lf)",
            cell.toString().c_str(), p.latitude, p.longitude, p.accuracy);
    } else {
        NLP_RECORD_LOG(
            "Type,%{public}s,Pos,%d,%{private}+.10f,%{private}+.10f,Accuracy,%.3f,MCC,%03d,MNC,%03d,"
            "SID,%{private}03d,NID,%{private}03d,BSID,%{private}03d",
            "Network-Cell", p.pos, p.latitude, p.longitude, p.accuracy, cell.MCC, cell.MNC, cell.SID,
            cell.NID, cell.BSID);
    }
    // Builds the same key as queryLocations does, so the answer finds its pending entry even when
    // the server returns a band class or channel.
    if (storeCell(serverCdma(), fPendingCdma, cdmaIdentity(cell), location,
                  fExternal->getLocationServicesEnabled() == 1))
        ++fCellsStored;
}

// A series of cell results is written in one transaction per connection of the four server tables (they
// share the cache database's), with the mutex held once more for the whole series.
void QJNetworkLocationProvider::onCellLocationSeries(bool begins) {
    QJ_LEGACY_DEBUG("CELL_LOC: start sequence, This, %p", static_cast<void*>(this));
    // Without transactions the callback merely logs, and each cell is written and locked for by
    // itself.
    const char* kind = fUseTransactions ? "transaction" : "series";
    if (begins) {
        QJ_LEGACY_DEBUG("CELL_LOC: beginning cell database %{public}s", kind);
        if (!fUseTransactions)
            return;
        // Locked beyond the callback's own lock, so the mutex stays held when this callback
        // returns and other threads wait until the series ends. The closing call must follow on
        // the same thread, as it does the matching unlock.
        mutex().lock();
        for (QJSqliteDatabase* db :
             {&serverGsm().database().database(), &serverScdma().database().database(),
              &serverCdma().database().database(), &serverLte().database().database()}) {
            // Tables that share a database file need one transaction between them. With all four
            // on one path, the first opens it and the other three are skipped.
            bool shared = false;
            for (QJSqliteDatabase* open : fSeriesTransactions)
                shared = shared || open->getPath() == db->getPath();
            // A database already in a transaction is left to whoever opened it: it does not enter
            // the list, so the end of the series does not close it. One whose transaction fails to
            // begin is left out too, and its cells are written singly.
            if (!shared && db->transactionCount() == 0 &&
                db->beginTransaction() == QJSqliteDatabase::kResultOk)
                fSeriesTransactions.push_back(db);
        }
        return;
    }
    QJ_LEGACY_DEBUG("CELL_LOC: ending cell database %{public}s (%lu cells still pending)", kind,
                    (unsigned long)(fPendingGsm.size() + fPendingScdma.size() + fPendingCdma.size() +
                                    fPendingLte.size()));
    if (!fUseTransactions)
        return;
    // Just the transactions opened at the start are ended. A commit that fails is rolled back, so
    // that the connection is not left inside a transaction.
    for (QJSqliteDatabase* db : fSeriesTransactions)
        if (db->endTransaction() != QJSqliteDatabase::kResultOk)
            db->rollback();
    fSeriesTransactions.clear();
    // Gives up the extra lock taken at the start, after the commits, so other threads see the
    // series complete or not at all. The callback's own lock lasts until it returns.
    mutex().unlock();
}

void QJNetworkLocationProvider::onWifiLocationSeriesComplete(const std::vector<QJPxrWifiAccessPoint>& known,
                                                             const std::vector<QJPxrWifiAccessPoint>& unknown,
                                                             int32_t type, int32_t tag) {
    const bool isNearbyQuery = type == QJNetworkLocationRequester::kRequestTypeNearby;
    PXR_LOG(kPVLogTypeDefault, "PxrWifi, seriesComplete, known, %{public}lu, unknown, %{public}lu",
            (unsigned long)known.size(), (unsigned long)unknown.size());
    // The key list for an answer that belongs to no fence; a nearby query replaces it with the
    // keys recorded under its tag.
    std::vector<int32_t> fenceKeys{-1};
    auto recorded = fNearbyFenceKeys.find(tag);
    if (recorded != fNearbyFenceKeys.end()) {
        fenceKeys = recorded->second;
        // The keys are copied out first and the entry is then erased, so they serve a single
        // answer.
        fNearbyFenceKeys.erase(recorded);
        PXR_LOG(kPVLogTypeDefault, "PxrWifi, seriesComplete, tags remain, %{private}zu, keys, %{private}zu",
                fNearbyFenceKeys.size(), fenceKeys.size());
        PV_ASSERT_MSG(fenceKeys.size() > 0, "At least one fence key required");
    } else {
        // For an ordinary query missing keys are the normal case; for a nearby one they mean that
        // the tag was never recorded or was used up.
        PV_ASSERT_MSG(!isNearbyQuery, "Nearby request complete without keys for the tag");
    }
    // Read once and tested in two ways: the listeners are called for any value but 0, while saving
    // needs exactly 1.
    const int enabled = fExternal->getLocationServicesEnabled();
    if (enabled != 0)
        for (auto* listener : fResponseListeners)
            listener->onWifiPxrResponse(known, isNearbyQuery);
    std::vector<QJPxrWifiAccessPoint> save;
    int32_t ignored = 0, askedFor = 0;
    // Sorts the known access points. One that was asked for is kept whatever its channel; an extra
    // one is kept on channels 1 to 14 alone. An extra one on channel 6 is saved, while on channel
    // 36 it is ignored unless its address is pending.
    for (const auto& ap : known) {
        if (fPendingWifis.count(ap.address)) {
            save.push_back(ap);
            ++askedFor;
        } else if (ap.channel >= 1 && ap.channel <= 14) {
            save.push_back(ap);
        } else {
            ++ignored;
            QJ_LEGACY_DEFAULT("Ignoring #pxr response, mac, %s, channel, %d, isNearbyQuery, %d, "
                              "fDataProtectionEnabled, %d",
                              ap.address.toString().c_str(), ap.channel, int(isNearbyQuery),
                              int(fDataProtectionEnabled));
        }
    }
    // Access points that the server does not know are saved as well, which also takes them off the
    // pending list below.
    save.insert(save.end(), unknown.begin(), unknown.end());
    if (enabled == 1) {
        // Hits are the known addresses that were asked for; extra neighbours do not count.
        if (askedFor > 0)
            fWifis->recordPxrHits(askedFor);
        const uint32_t saved = fWifis->savePxrAccessPoints(save, fenceKeys, PVAbsoluteTimeGetCurrent());
        // Zero means that nothing was saved and passes without a message. With 10 known, 3 of them
        // ignored, and 2 unknown, save holds 9; if all 9 are saved, the count grows by 10 - 3 = 7,
        // so unknown ones are left out of it.
        if (saved != 0) {
            // A partial save is reported and not counted.
            if (saved != save.size())
                QJ_LEGACY_FAULT("Partial number of PXR vuv saved");
            else
                fWifisStored += int32_t(known.size()) - ignored;
        }
    } else {
        QJ_LEGACY_DEFAULT("#Warning Location Services disabled, not storing location entries");
    }
    // Runs even when saving was disabled or incomplete, since the server has answered. Ignored
    // access points need no erasing: they were not pending.
    for (const auto& ap : save)
        fPendingWifis.erase(ap.address);
}

void QJNetworkLocationProvider::onFinished(int32_t tag) {
    // Just the open requery is closed by its own tag; the answer to another query leaves it open.
    if (tag == fLastQueryTag)
        fLastQueryTag = -1;
    // A nearby answer without access points never came to them: the query is over all the same.
    fNearbyFenceKeys.erase(tag);
    QJ_LEGACY_DEFAULT("NETWORK: query: finished, tag, %d, cells, %d, wifis, %d", tag, fCellsStored,
                      fWifisStored);
    // Any finished query, a nearby one included, shows that the server can be reached, so the next
    // failure starts a new sequence.
    fQueryRetries = 0;
    ++fStatistics.totalRequestsSuccessful;
    // One record for the query's publications: each, the last included, carries what the query stored.
    QJNetworkLocationProvider_Type::NotificationData data;
    data.tag = tag;
    data.wifisStored = fWifisStored;
    data.cellsStored = fCellsStored;
    // Cleared before the clients are told, because data already holds the values. What a following
    // query stores is then counted from zero.
    fCellsStored = 0;
    fWifisStored = 0;
    // The two update notices are sent just when something was stored, and the finish notice comes
    // last in any case, so a client that waits for it has had the updates already.
    if (data.cellsStored > 0)
        notifyClientsWithData(QJNetworkLocationProvider_Type::kNotificationCellLocationsUpdated, data, false);
    if (data.wifisStored > 0)
        notifyClientsWithData(QJNetworkLocationProvider_Type::kNotificationWifiLocationsUpdated, data, false);
    notifyClientsWithData(QJNetworkLocationProvider_Type::kNotificationQueryFinished, data, false);
    fPowerAssertion->releasePowerAssertion();
    // Comes after the tag was cleared above, because an open requery would make isRetryTimerNeeded
    // refuse. Items that the answer left out are thus retried, at most once a minute through this
    // path.
    resetRetryCounters("onLocationRequesterFinished");
}

void QJNetworkLocationProvider::onLocationError(int32_t tag) {
    // Asked for afresh instead of taken from fReachability, which changes only with a
    // notification.
    const int reachability = fExternal->getReachability();
    QJ_LEGACY_DEFAULT(
        "#Notice NETWORK: no response from server, reachability, %{public}d, queryRetries, %{public}d",
        reachability, fQueryRetries);
    if (QJWattlogIsEnabled())
        QJWattlogLogEventDictionary(wattlogEvent({{"queryFailed", tag},
                                                  {"p1", int64_t(fPendingGsm.size())},
                                                  {"p2", int64_t(fPendingCdma.size())},
                                                  {"p3", int64_t(fPendingLte.size())},
                                                  {"p4", int64_t(fPendingWifis.size())}}),
                                    "vantaged");
    // Cleared before the branches below, as scheduleRetryTimer sets no timer while a requery
    // counts as open.
    if (tag == fLastQueryTag)
        fLastQueryTag = -1;
    fPowerAssertion->releasePowerAssertion();
    // The tries are used up: the pending lists are cut down, the timer is cancelled and clients
    // are told of the failure.
    if (fQueryRetries > kMaximumRetries - 1) {
        QJ_LEGACY_DEFAULT("NETWORK: retry count %d exceeded %d - not retrying", fQueryRetries,
                          kMaximumRetries);
        trimPendingQueries();
        cancelRetryTimer("max.retries");
        publish(QJNetworkLocationProvider_Type::kNotificationQueryFailed, tag);
    } else if (reachability != 0) {
        QJ_LEGACY_DEFAULT("NETWORK: retry query, %d, %d", fQueryRetries, kMaximumRetries);
        // The first failure starts the clock that isRetryTimerNeeded compares with
        // kLongestRetrySequence; later ones leave it running.
        if (fQueryRetries == 0)
            fRetrySequenceStart = PVAbsoluteTimeGetCurrent();
        // Raised before the timer is scheduled, so after a first failure the backoff is computed
        // for 1 and not for 0. No failure is published on this branch.
        ++fQueryRetries;
        scheduleRetryTimer("retry.query");
    } else {
        QJ_LEGACY_DEFAULT("NETWORK: data reachability is not available - not retrying");
        trimPendingQueries();
        // Marks the sequence as used up, so no timer is set until a finished query resets the
        // count, or the network or companion returns at least 900 seconds after the last retry.
        fQueryRetries = kMaximumRetries;
        cancelRetryTimer("no.data.reachability");
        publish(QJNetworkLocationProvider_Type::kNotificationQueryFailed, tag);
    }
    // Cleared after publishing, so a failure notice still carries what was stored before the
    // error. On the retry branch too, the next request counts from zero.
    fCellsStored = 0;
    fWifisStored = 0;
}

void QJNetworkLocationProvider::onNearbyError(int32_t tag) {
    QJ_LEGACY_DEFAULT("NETWORK: query failed for nearbys - not retrying");
    // Cleared before publishing, unlike in onLocationError, so this notice carries zeros.
    fCellsStored = 0;
    fWifisStored = 0;
    // The query is over and its tag will not bring an answer, so the fence keys are dropped with
    // it. fLastQueryTag is not touched, since it follows requeries alone.
    fNearbyFenceKeys.erase(tag);
    publish(QJNetworkLocationProvider_Type::kNotificationQueryFailed, tag);
    fPowerAssertion->releasePowerAssertion();
}

QJNetworkLocationRequester::Listener QJNetworkLocationProvider::listener(QJNetworkLocationProvider* self) {
    using R = QJNetworkLocationRequester;
    QJNetworkLocationRequester::Listener l;
    // A plain pointer: the requester holding this listener must not outlive the provider.
    l.context = self;
    // The callbacks belong in this silo; CallbackScope asserts that on each entry.
    l.silo = self->universe()->silo();
// Each member enters the provider as "QJNetworkLocationProvider::onLocationRequester<member>", holding its
// mutex.
#define QJ_NLP_ENTER(member)                                                                                 \
    auto& p = *static_cast<QJNetworkLocationProvider*>(c);                                                   \
    CallbackScope scope(p, "QJNetworkLocationProvider::onLocationRequester" member);                         \
    MutexLock lock(p.mutex())
    l.cellLocationSeries = [](R&, bool begins, int32_t, int32_t, void* c) {
        // The macro declares p, scope and lock directly in the lambda and not in a block of its
        // own, so they last until the handler returns. The mutex is released first, then the scope
        // ends.
        QJ_NLP_ENTER("CellLocationSeries");
        p.onCellLocationSeries(begins);
    };
    l.cellLocation = [](R&, const Cell& cell, const QJDaemonLocation& loc, int32_t, int32_t, void* c) {
        QJ_NLP_ENTER("CellLocation");
        // A known position goes on as a pointer that is valid for this call; the handler copies
        // what it stores.
        p.onCellLocation(cell, &loc);
    };
    l.cellLocationUnknown = [](R&, const Cell& cell, int32_t, int32_t, void* c) {
        QJ_NLP_ENTER("CellLocationUnknown");
        // Known and unknown answers share one handler, and the null pointer is what marks the cell
        // as unknown. The other cell families work the same way.
        p.onCellLocation(cell, nullptr);
    };
    l.scdmaCellLocation = [](R&, const ScdmaCell& cell, const QJDaemonLocation& loc, int32_t, int32_t,
                             void* c) {
        QJ_NLP_ENTER("ScdmaCellLocation");
        p.onScdmaCellLocation(cell, &loc);
    };
    l.scdmaCellLocationUnknown = [](R&, const ScdmaCell& cell, int32_t, int32_t, void* c) {
        QJ_NLP_ENTER("ScdmaCellLocationUnknown");
        p.onScdmaCellLocation(cell, nullptr);
    };
    l.lteCellLocation = [](R&, const LteCell& cell, const QJDaemonLocation& loc, int32_t, int32_t, void* c) {
        QJ_NLP_ENTER("LteCellLocation");
        p.onLteCellLocation(cell, &loc);
    };
    l.lteCellLocationUnknown = [](R&, const LteCell& cell, int32_t, int32_t, void* c) {
        QJ_NLP_ENTER("LteCellLocationUnknown");
        p.onLteCellLocation(cell, nullptr);
    };
    l.cdmaCellLocation = [](R&, const CdmaCell& cell, const QJDaemonLocation& loc, int32_t, int32_t,
                            void* c) {
        QJ_NLP_ENTER("CdmaCellLocation");
        p.onCdmaCellLocation(cell, &loc);
    };
    l.cdmaCellLocationUnknown = [](R&, const CdmaCell& cell, int32_t, int32_t, void* c) {
        QJ_NLP_ENTER("CdmaCellLocationUnknown");
        p.onCdmaCellLocation(cell, nullptr);
    };
    // The one callback here that passes its type on: the handler needs it to tell a nearby answer
    // from an ordinary one.
    l.wifiLocationSeriesComplete = [](R&, const std::vector<QJPxrWifiAccessPoint>& known,
                                      const std::vector<QJPxrWifiAccessPoint>& unknown, int32_t type,
                                      int32_t tag, void* c) {
        QJ_NLP_ENTER("WifiLocationSeriesComplete");
        p.onWifiLocationSeriesComplete(known, unknown, type, tag);
    };
    l.locationError = [](R&, int32_t, int32_t tag, void* c) {
        QJ_NLP_ENTER("LocationError");
        p.onLocationError(tag);
    };
    l.nearbyError = [](R&, int32_t, int32_t tag, void* c) {
        QJ_NLP_ENTER("NearbyError");
        // Separate from locationError because a nearby query has nothing pending and must not use
        // up the retries of the listed items.
        p.onNearbyError(tag);
    };
    l.finished = [](R&, int32_t, int32_t tag, void* c) {
        QJ_NLP_ENTER("Finished");
        p.onFinished(tag);
    };
#undef QJ_NLP_ENTER
    return l;
}

// ---- callbacks from outside the silo ----

namespace {
PVLogRef notifierLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Notifier");
    return log;
}
} // namespace

QJNetworkLocationProvider::CallbackScope::CallbackScope(const QJNetworkLocationProvider& provider,
                                                        const char* qualifiedName) {
    // The name and the silo check come before the early return, so they apply even when the log is
    // off.
    QJCallbackProfilerSetName(qualifiedName);
    provider.universe()->silo()->assertInside();
    // The trace activity is made just for an enabled log; otherwise fActivity stays empty and the
    // destructor has nothing to end.
    if (!PVLogTypeEnabled(notifierLog(), kPVLogTypeDefault))
        return;
    fActivity = std::make_unique<PVTraceActivity>(std::string("QJ: ") + qualifiedName);
    // The precision of zero makes the first argument print as nothing, but it still has to be
    // passed to keep the others in step.
    PVLOG_DEFAULT(notifierLog(),
                  "{\"msg%{public}.0s\":\"%{public}s\", \"event\":\"activity\", \"this\":\"%{public}p\"}", "",
                  qualifiedName, static_cast<const void*>(&provider));
}

// The activity ends here with fActivity, so it spans the whole callback.
QJNetworkLocationProvider::CallbackScope::~CallbackScope() = default;
