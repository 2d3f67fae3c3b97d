/*
 * Keeps, for each client key, a stored interest and the date from which it may see visits, and
 * derives from them whether the visit service should be monitoring, leeching or off. Starting
 * opens the two stores, finishes deletions left over and then waits for the authorization cache;
 * until that arms the manager, no authorization date is given out and the mode is not evaluated.
 * An incoming visit is remembered, launches the applications of eligible keys and is then
 * delivered to the connected clients, each copy cut to the ends later than that key's date.
 * Clients that connect later get the remembered visits replayed.
 */
#include "Daemon/Core/SignificantChange/QJSignificantVisitManager.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/SignificantChange/QJSignificantChangeLog.h"
#include "Daemon/Core/SignificantChange/QJSignificantVisitManagerProtocol.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"

namespace {

constexpr const char* kInterestKey = "interest";
constexpr const char* kTypeKey = "type";
// The one authorization value that lets a key hold an authorization date. Any other value makes
// authorizationDateForClientWithKey drop the date.
constexpr int32_t kVisitAllowedAlways = 0;

bool hasArrival(const QJSignificantVisit& v) {
    return v.arrivalDate != kQJSignificantVisitDateUnknown;
}
bool hasDeparture(const QJSignificantVisit& v) {
    return v.departureDate != kQJSignificantVisitDateUnknown;
}

} // namespace

QJSignificantVisitManager::QJSignificantVisitManager(std::shared_ptr<QJIntersiloUniverse> universe,
                                                     std::unique_ptr<External> external)
    : fUniverse(std::move(universe)), fExternal(std::move(external)) {
    // fExternal is used without a null check everywhere below, so it has to be present from
    // construction on.
    PV_ASSERT(fExternal != nullptr);
}

QJSignificantVisitManager::~QJSignificantVisitManager() {
    // Does nothing if the manager was never started or has already been shut down.
    shutdown();
}

// Cuts a visit down to what a client may know: an end is kept only if it lies after authDate. With
// authDate 100, a visit from 50 to 200 keeps its departure and its arrival becomes unknown; a
// visit from 150 with no departure yet is kept whole; one from 20 to 80 yields nothing.
std::optional<QJSignificantVisit> QJSignificantVisitManager::visitWithVisit(const QJSignificantVisit& visit,
                                                                            std::optional<double> authDate) {
    if (!authDate)
        return std::nullopt;
    // Checked only when both ends are known, since the unknown marker is a huge number and not a
    // real time. Equal ends pass.
    if (hasArrival(visit) && hasDeparture(visit) && visit.departureDate < visit.arrivalDate) {
        PVLOG_ERROR(QJSignificantChangeLog(),
                    "{\"msg%{public}.0s\":\"#slv Malformed visit\", \"visit\":%{private}s}", "",
                    visit.description().c_str());
        return std::nullopt;
    }
    // The comparison is strict, so an end that falls exactly on the authorization date is
    // withheld.
    const bool arrival = hasArrival(visit) && *authDate < visit.arrivalDate;
    const bool departure = hasDeparture(visit) && *authDate < visit.departureDate;
    if (!arrival && !departure)
        return std::nullopt;
    // Position, accuracy and detection date are passed on uncut; only the two ends are hidden.
    QJSignificantVisit cut = visit;
    cut.arrivalDate = arrival ? visit.arrivalDate : kQJSignificantVisitDateUnknown;
    cut.departureDate = departure ? visit.departureDate : kQJSignificantVisitDateUnknown;
    return cut;
}

// ---- life ----

void QJSignificantVisitManager::start() {
    if (fStarted)
        return;
    fStarted = true;
    fExternal->attach(*this);
    fClientInterest = std::make_unique<QJPersistentStore>(
        fUniverse, "significantVisitInterest", QJPersistentStore::kDomainMutable,
        kQJPersistentStoreTypeDefault, kQJPersistentStoreDataProtectionNone);
    fClientAuthDate = std::make_unique<QJPersistentStore>(
        fUniverse, "significantVisitAuth", QJPersistentStore::kDomainMutable, kQJPersistentStoreTypeDefault,
        kQJPersistentStoreDataProtectionNone);
    // The timer callback receives a bare pointer to this and goes through the store member, so
    // shutdown has to cancel the interval before it resets the store. The same holds for the
    // authorization store.
    fClientInterest->setStoreInterval(
        kStoreInterval,
        [](void* c) { static_cast<QJSignificantVisitManager*>(c)->fClientInterest->onStoreTimer(); }, this);
    fClientAuthDate->setStoreInterval(
        kStoreInterval,
        [](void* c) { static_cast<QJSignificantVisitManager*>(c)->fClientAuthDate->onStoreTimer(); }, this);
    fRecentVisits.clear();
    // Has to run before the loop below, because getInterestValue reads entries as name-value pairs
    // and would not understand a bare number.
    migrateClientInterestData();
    std::vector<std::string> keys;
    fClientInterest->getKeys(keys);
    for (const auto& key : keys) {
        int32_t interest = 0;
        // An entry still marked pending delete means an earlier stop was stored but its deletion
        // never completed. It is taken up again here.
        if (!getInterestValue(key, kInterestKey, interest))
            PVLOG_ERROR(QJSignificantChangeLog(),
                        "{\"msg%{public}.0s\":\"#slv key not found after we were told it was there\", "
                        "\"key\":%{private}s}",
                        "", key.c_str());
        else if (interest == kInterestPendingDelete)
            actOnPendingDeleteForClientKey(key);
    }
    // The callback may run after shutdown or destruction. The weak pointer detects that, since
    // shutdown replaces the object it refers to, and this is then not touched.
    std::weak_ptr<bool> alive = fAlive;
    fExternal->whenAuthorizationCachePopulated([this, alive] {
        if (alive.lock())
            arm();
    });
}

void QJSignificantVisitManager::arm() {
    // Must be set before the check, which returns at once while the manager is not armed.
    fArmed = true;
    checkForMonitoring();
}

void QJSignificantVisitManager::shutdown() {
    if (!fStarted)
        return;
    fStarted = false;
    // The service is stopped while the external side is still attached and the stores are still
    // open.
    ensureStop();
    fClientInterest->cancelStoreInterval();
    fClientAuthDate->cancelStoreInterval();
    // Both stores are written out before they are released further down, so interest and dates are
    // there for the next start.
    flushAll();
    fExternal->detach();
    // Replacing the token expires every weak pointer handed out so far, which turns outstanding
    // callbacks into no-ops. A deletion dropped this way stays marked as pending in the store, and
    // the next start resumes it. The value of the bool is never read.
    fAlive = std::make_shared<bool>(true);
    fClientInterest.reset();
    fClientAuthDate.reset();
    fRecentVisits.clear();
    fClientToKey.clear();
}

// Brings every entry into dictionary form. A bare number 1 under a key becomes a pair with
// interest 1 and type 0, a dictionary is left alone, and a value of any other kind is removed. The
// keys are collected first, so changing entries does not disturb the loop.
void QJSignificantVisitManager::migrateClientInterestData() {
    std::vector<std::string> keys;
    if (!fClientInterest->getKeys(keys)) {
        QJ_SLC_ERROR("#slv Couldn't get list of clients");
        return;
    }
    for (const auto& key : keys) {
        PVTypeRef value;
        if (!fClientInterest->get(key.c_str(), value) || !value) {
            PVLOG_ERROR(QJSignificantChangeLog(),
                        "{\"msg%{public}.0s\":\"#slv key not found after we were told it was there\", "
                        "\"key\":%{private}s}",
                        "", key.c_str());
            continue;
        }
        if (auto number = PVCast<PVNumber>(value)) {
            int32_t interest = 0;
            number->getSInt32(interest);
            QJNameValuePair entry;
            entry.set(kInterestKey, static_cast<int>(interest));
            entry.set(kTypeKey, 0);
            fClientInterest->set(key.c_str(), entry);
            PVLOG_DEFAULT(QJSignificantChangeLog(),
                          "{\"msg%{public}.0s\":\"#slv Migrated value for key to a dictionary\", "
                          "\"key\":%{private}s}",
                          "", key.c_str());
        } else if (!PVCast<PVDictionary>(value)) {
            QJ_SLC_ERROR("#slv invalid value found in plist");
            fClientInterest->clear(key.c_str(), -1);
        }
    }
}

// ---- stores ----

bool QJSignificantVisitManager::getInterestValue(const std::string& key, const char* parameter,
                                                 int32_t& out) {
    // On failure out is left untouched, so the value a caller put there beforehand remains;
    // checkForMonitoring relies on this for its type of -1.
    QJNameValuePair entry;
    int value = 0;
    if (!fClientInterest->get(key.c_str(), entry) || !entry.get(parameter, value))
        return false;
    out = value;
    return true;
}

void QJSignificantVisitManager::setInterestValue(const std::string& key, const char* parameter,
                                                 int32_t value) {
    // The present entry is read first so that the other parameter survives the write: setting the
    // interest must not lose the type. For a new key the pair starts out empty. Nothing is flushed
    // here; callers do that once their changes are complete.
    QJNameValuePair entry;
    fClientInterest->get(key.c_str(), entry);
    entry.set(parameter, static_cast<int>(value));
    fClientInterest->set(key.c_str(), entry);
}

void QJSignificantVisitManager::flushInterest() {
    // The store is null before start and after shutdown, and the flush is then skipped. A failed
    // write is logged and not reported to the caller.
    if (fClientInterest && !fClientInterest->store())
        QJ_SLC_ERROR("#slv Could not store significant location visit clients");
}

void QJSignificantVisitManager::flushAuthDates() {
    if (fClientAuthDate && !fClientAuthDate->store())
        QJ_SLC_ERROR("#slv Could not store client auth dates");
}

void QJSignificantVisitManager::flushAll() {
    flushInterest();
    flushAuthDates();
}

std::optional<int32_t> QJSignificantVisitManager::interestOf(const std::string& key) {
    int32_t interest = 0;
    // Returns the raw stored state, including pending delete, and nullopt when there is no entry
    // or the stores are not open.
    if (!fClientInterest || !getInterestValue(key, kInterestKey, interest))
        return std::nullopt;
    return interest;
}

std::optional<double> QJSignificantVisitManager::storedAuthorizationDate(const std::string& key) {
    double date = 0;
    // A plain read. Unlike authorizationDateForClientWithKey, it neither asks for the current
    // authorization nor creates or clears a date.
    if (!fClientAuthDate || !fClientAuthDate->get(key.c_str(), date))
        return std::nullopt;
    return date;
}

bool QJSignificantVisitManager::isClientWithKeyInterested(const std::string& key) {
    int32_t interest = 0;
    // Pending delete counts as not interested, so a client that has stopped gets no more visits
    // even while its entry still exists.
    if (!getInterestValue(key, kInterestKey, interest))
        return false;
    if (interest == kInterestNone)
        PVLOG_ERROR(QJSignificantChangeLog(), "#slv Client in store with no interest");
    return interest == kInterestInterested;
}

// More than a getter: it keeps the stored date in step with the current authorization. The first
// call that finds the key authorized stamps the current time, later calls return that same date,
// and a call that finds it unauthorized erases it. If a key is stamped at 1000, found
// unauthorized, then found authorized again at 5000, its date is 5000, and a visit from 3000 to
// 4000 stays hidden from it.
std::optional<double> QJSignificantVisitManager::authorizationDateForClientWithKey(const std::string& key) {
    // Leaves before the authorization is asked for, because an answer taken from a cache that is
    // not yet populated could erase a valid date below.
    if (!fArmed) {
        PVLOG_DEFAULT(QJSignificantChangeLog(),
                      "#slv #warning Can't produce a meaningful authorization date before "
                      "arming is complete.  Returning nil");
        return std::nullopt;
    }
    if (fExternal->authorizationOf(key, kServiceMask) != kVisitAllowedAlways) {
        // The check avoids writing the store to disk on every call for a key that has no date
        // anyway.
        if (fClientAuthDate->contains(key.c_str())) {
            fClientAuthDate->clear(key.c_str(), -1);
            flushAuthDates();
        }
        return std::nullopt;
    }
    double date = 0;
    if (fClientAuthDate->get(key.c_str(), date))
        return date;
    date = PVAbsoluteTimeGetCurrent();
    fClientAuthDate->set(key.c_str(), date);
    // Written out at once so that a restart does not move the date forward and hide visits the
    // client was already entitled to.
    flushAuthDates();
    return date;
}

// ---- clients ----

std::optional<std::string> QJSignificantVisitManager::keyForClient(const ClientRef& client) const {
    auto it = fClientToKey.find(client);
    if (it == fClientToKey.end())
        return std::nullopt;
    return it->second;
}

void QJSignificantVisitManager::connectClient(const ClientRef& client, const std::string& key) {
    if (!client)
        return;
    PVLOG_DEFAULT(QJSignificantChangeLog(),
                  "{\"msg%{public}.0s\":\"#slv Client is connecting\", \"key\":%{private}s}", "",
                  key.c_str());
    // The key has to be recorded before the replay, which looks it up by client. Connecting again
    // under another key replaces the old one.
    fClientToKey[client] = key;
    sendVisitsToClient(client);
}

void QJSignificantVisitManager::disconnectClient(const ClientRef& client) {
    // Only the connection is forgotten. The stored interest stays, so a later visit can still
    // launch the application for this key.
    fClientToKey.erase(client);
}

void QJSignificantVisitManager::startMonitoringSignificantVisitsForClient(const ClientRef& client,
                                                                          int32_t type) {
    auto key = keyForClient(client);
    if (!key) {
        QJ_SLC_ERROR("#slv Tried to start monitoring for a client that isn't connected");
        return;
    }
    PVLOG_DEFAULT(QJSignificantChangeLog(),
                  "{\"msg%{public}.0s\":\"#slv Client start\", \"key\":%{private}s}", "", key->c_str());
    // Interest and type are stored before authorization is looked at. An unauthorized client
    // therefore keeps its request, and checkForMonitoring picks it up when a notification reports
    // an authorization change. Setting the interest also overrides a pending delete.
    setInterestValue(*key, kInterestKey, kInterestInterested);
    setInterestValue(*key, kTypeKey, type);
    flushInterest();
    // For a key seen as authorized for the first time, this call also stamps the date from which
    // its visits count.
    if (authorizationDateForClientWithKey(*key)) {
        fExternal->setClientUsesVisits(QJClientManager_Type::Name::fromKey(*key), true);
        checkForMonitoring();
    }
}

void QJSignificantVisitManager::stopMonitoringSignificantVisitsForClient(const ClientRef& client) {
    auto key = keyForClient(client);
    if (!key) {
        QJ_SLC_ERROR("#slv Tried to stop monitoring for a client that isn't connected");
        return;
    }
    PVLOG_DEFAULT(QJSignificantChangeLog(), "{\"msg%{public}.0s\":\"#slv client stop\", \"key\":%{private}s}",
                  "", key->c_str());
    // The client stays connected and keeps its key, so it can start again without reconnecting.
    removeInterestForClientKey(*key);
}

void QJSignificantVisitManager::removeInterestForClientKey(const std::string& key) {
    int32_t interest = 0;
    // A key without an entry, or one already pending delete, is left alone, so stopping twice does
    // not record the stop twice.
    if (!getInterestValue(key, kInterestKey, interest) || interest != kInterestInterested)
        return;
    // Deletion takes two steps. The mark is stored and flushed first, so that start can resume if
    // the process ends before the stop has been recorded, and actOnPendingDeleteForClientKey
    // asserts that the mark is there. The entry itself goes only in that method's callback.
    setInterestValue(key, kInterestKey, kInterestPendingDelete);
    flushAll();
    actOnPendingDeleteForClientKey(key);
    // The mode can be worked out without waiting for the callback, because a pending key no longer
    // counts as interested.
    checkForMonitoring();
}

void QJSignificantVisitManager::actOnPendingDeleteForClientKey(const std::string& key) {
    int32_t interest = 0;
    // The string literal is always true and only puts its text into the assertion.
    PV_ASSERT(
        getInterestValue(key, kInterestKey, interest) && interest == kInterestPendingDelete &&
        "#slv programmer error.  Only call this function after setting client interest to PendingDelete");
    std::weak_ptr<bool> alive = fAlive;
    // The key is captured by value because the callback may run after the caller's string is gone.
    // The interest is read again inside it, since the state can change in between: stop followed
    // by start leaves the entry interested, and both entry and date are then kept.
    fExternal->recordVisitServiceStopped(QJClientManager_Type::Name::fromKey(key), [this, alive, key] {
        if (!alive.lock())
            return;
        int32_t now = 0;
        // A client that started again meanwhile keeps its entry.
        if (!getInterestValue(key, kInterestKey, now) || now != kInterestPendingDelete)
            return;
        fClientInterest->clear(key.c_str(), -1);
        // The date goes with the interest, so a client that comes back later begins with a new
        // date and does not see visits from the time it was away.
        fClientAuthDate->clear(key.c_str(), -1);
        flushAll();
    });
}

// ---- the routine service's mode ----

void QJSignificantVisitManager::checkForMonitoring() {
    if (!fArmed) {
        QJ_SLC_DEFAULT("#slv Not checking for monitoring... not armed");
        return;
    }
    QJ_SLC_DEFAULT("#slv Checking if SLV should be active");
    // The loop collects the wishes of all keys before anything is switched. Monitoring wins over
    // leeching: one monitoring key and three leeching keys give monitoring, and leeching is used
    // only when no eligible key asks for more.
    bool monitor = false, leech = false;
    std::vector<std::string> keys;
    fClientInterest->getKeys(keys);
    for (const auto& key : keys) {
        const auto name = QJClientManager_Type::Name::fromKey(key);
        // The date is asked for only when the key is interested, and asking may stamp or erase it.
        // This pass is thus also where a change of authorization reaches the store.
        if (isClientWithKeyInterested(key) && authorizationDateForClientWithKey(key)) {
            // Stays at -1 if the entry holds no type.
            int32_t type = -1;
            getInterestValue(key, kTypeKey, type);
            if (type == kTypeMonitoring)
                monitor = true;
            else if (type == kTypeLeeching)
                leech = true;
            else
                QJ_SLC_ERROR("#slv Invalid interest type");
            fExternal->setClientUsesVisits(name, true);
        } else {
            fExternal->setClientUsesVisits(name, false);
        }
    }
    if (monitor) {
        QJ_SLC_DEFAULT("#slv should be monitoring");
        ensureMonitoringWithType(kTypeMonitoring);
    } else if (leech) {
        QJ_SLC_DEFAULT("#slv should be leeching");
        ensureMonitoringWithType(kTypeLeeching);
    } else {
        QJ_SLC_DEFAULT("#slv should be off");
        // Also reached when keys are interested but none of them is authorized.
        ensureStop();
    }
}

void QJSignificantVisitManager::ensureMonitoringWithType(int32_t type) {
    PVLOG_DEFAULT(QJSignificantChangeLog(),
                  "{\"msg%{public}.0s\":\"#slv ensureMonitoringWithType\", \"type\":%{public}d, "
                  "\"monitoring\":%{public}d, \"leeching\":%{public}d}",
                  "", type, fMonitoring ? 1 : 0, fLeeching ? 1 : 0);
    // The new mode starts before the old one stops, so the routine service always has a request.
    if (type == kTypeMonitoring) {
        // Calling again for the mode already running changes nothing, so checkForMonitoring can be
        // run after any change. Switching modes keeps the remembered visits; only ensureStop and
        // shutdown discard them all.
        if (fMonitoring)
            return;
        fExternal->startMonitoringVisits();
        fMonitoring = true;
        if (fLeeching) {
            QJ_SLC_DEFAULT("#slv Currently leeching. Stop leeching and switch to monitoring");
            fExternal->stopLeechingVisits();
            fLeeching = false;
        }
        QJ_SLC_DEFAULT("#slv Begin monitoring");
    } else if (type == kTypeLeeching) {
        if (fLeeching)
            return;
        fExternal->startLeechingVisits();
        fLeeching = true;
        if (fMonitoring) {
            QJ_SLC_DEFAULT("#slv Currently monitoring. Stop monitoring and switch to leeching");
            fExternal->stopMonitoringVisits();
            fMonitoring = false;
        }
        QJ_SLC_DEFAULT("#slv Begin leeching");
    }
}

void QJSignificantVisitManager::ensureStop() {
    PVLOG_DEFAULT(
        QJSignificantChangeLog(),
        "{\"msg%{public}.0s\":\"#slv ensureStop\", \"monitoring\":%{public}d, \"leeching\":%{public}d}", "",
        fMonitoring ? 1 : 0, fLeeching ? 1 : 0);
    // When the service is already off, the method leaves before the remembered visits are cleared.
    if (!fMonitoring && !fLeeching)
        return;
    QJ_SLC_DEFAULT("#slv Stop monitoring or leeching");
    // Visits gathered before the stop are not replayed to clients that connect after it.
    fRecentVisits.clear();
    if (fMonitoring) {
        fExternal->stopMonitoringVisits();
        fMonitoring = false;
    }
    if (fLeeching) {
        fExternal->stopLeechingVisits();
        fLeeching = false;
    }
}

// ---- visits ----

void QJSignificantVisitManager::performBlockWhenArmed(std::function<void()> block) {
    // When armed, the block runs at once, before this method returns. Otherwise it waits for the
    // authorization cache, so blocks have to capture what they use by value; the token guards the
    // this pointer they hold.
    if (fArmed) {
        block();
        return;
    }
    std::weak_ptr<bool> alive = fAlive;
    fExternal->whenAuthorizationCachePopulated([alive, block = std::move(block)] {
        if (alive.lock())
            block();
    });
}

void QJSignificantVisitManager::onVisit(const std::optional<QJSignificantVisit>& visit) {
    if (!visit) {
        QJ_SLC_ERROR("#slv Attempting to notify nil visit");
        return;
    }
    PVLOG_DEFAULT(QJSignificantChangeLog(),
                  "{\"msg%{public}.0s\":\"#slv Received visit from habitrad\", \"visit\":%{private}s}", "",
                  visit->description().c_str());
    notifyClientsOfVisit(*visit);
}

void QJSignificantVisitManager::simulateVisit(const QJSignificantVisit& visit) {
    PVLOG_DEFAULT(QJSignificantChangeSimulationLog(), "#slv Sending simulated visit to clients");
    // Takes the same path as a real visit: it is remembered, can launch applications and is cut by
    // each key's date.
    notifyClientsOfVisit(visit);
}

void QJSignificantVisitManager::notifyClientsOfVisit(const QJSignificantVisit& visit) {
    performBlockWhenArmed([this, visit] {
        PVLOG_DEFAULT(QJSignificantChangeLog(),
                      "{\"msg%{public}.0s\":\"#slv Sending out visit\", \"visit\":%{private}s}", "",
                      visit.description().c_str());
        // Older visits go first, so the list stays bounded however often visits come.
        removeOldVisits();
        // Remembered before any launch, so that an application started below finds the visit in
        // the replay when it connects.
        fRecentVisits.push_back(visit);
        std::vector<std::string> keys;
        // These are the keys in the store, not the connected clients, because an application that
        // is not running has to be launched to receive the visit.
        fClientInterest->getKeys(keys);
        for (const auto& key : keys) {
            const bool interested = isClientWithKeyInterested(key);
            // Evaluated even for a key that is not interested, since the log line below reports
            // the date, or -1.0 when there is none.
            const auto date = authorizationDateForClientWithKey(key);
            // Only a key that can receive some part of the visit has its application launched.
            if (interested && date && visitWithVisit(visit, date)) {
                PVLOG_DEFAULT(QJSignificantChangeLog(),
                              "{\"msg%{public}.0s\":\"#slv Launching\", \"key\":%{private}s}", "",
                              key.c_str());
                fExternal->launchApplication(key);
            } else {
                PVLOG_DEFAULT(QJSignificantChangeLog(),
                              "{\"msg%{public}.0s\":\"#slv Client not eligible to receive visit\", "
                              "\"key\":%{private}s, "
                              "\"interested\":%{public}d, \"authDate_s\":\"%{public}.1f\"}",
                              "", key.c_str(), interested ? 1 : 0, date ? *date : -1.0);
            }
        }
        PVLOG_DEFAULT(QJSignificantChangeLog(),
                      "{\"msg%{public}.0s\":\"#slv Sending to clients\", \"visit\":%{private}s}", "",
                      visit.description().c_str());
        // Iterates over a copy, because a client's handler may connect or disconnect clients and
        // so change the map. A client removed meanwhile fails the key lookup in
        // deliverVisitToClient and is skipped.
        const auto clients = fClientToKey;
        for (const auto& [client, key] : clients)
            deliverVisitToClient(visit, client);
    });
}

void QJSignificantVisitManager::deliverVisitToClient(const QJSignificantVisit& visit,
                                                     const ClientRef& client) {
    performBlockWhenArmed([this, visit, client] {
        // Key, interest and date are all looked up when the block runs, not when it was queued, as
        // each may have changed while it waited for arming.
        auto key = keyForClient(client);
        if (!key) {
            QJ_SLC_ERROR("#slv Cannot deliver a visit to a client without a key");
            return;
        }
        if (!isClientWithKeyInterested(*key)) {
            PVLOG_DEFAULT(QJSignificantChangeLog(),
                          "{\"msg%{public}.0s\":\"#slv Not delivering visit to client... not interested\", "
                          "\"key\":%{private}s}",
                          "", key->c_str());
            return;
        }
        const auto date = authorizationDateForClientWithKey(*key);
        // A missing date gives an empty result here as well, so one check covers both an
        // unauthorized client and a visit that lies entirely before its date.
        const auto cut = visitWithVisit(visit, date);
        if (!cut) {
            PVLOG_DEFAULT(
                QJSignificantChangeLog(),
                "{\"msg%{public}.0s\":\"#slv Client not authorized for visit\", \"key\":%{private}s, "
                "\"authDate_s\":\"%{public}.1f\"}",
                "", key->c_str(), date ? *date : -1.0);
            return;
        }
        PVLOG_DEFAULT(QJSignificantChangeLog(),
                      "{\"msg%{public}.0s\":\"#slv Delivering visit to client\", \"key\":%{private}s, "
                      "\"authDate_s\":\"%{public}.1f\", \"mangled\":%{private}s}",
                      "", key->c_str(), date ? *date : -1.0, cut->description().c_str());
        // The client gets the cut copy; the full visit stays in fRecentVisits, to be cut anew for
        // each other key.
        client->onSignificantLocationVisit(*cut);
    });
}

void QJSignificantVisitManager::sendVisitsToClient(const ClientRef& client) {
    auto key = keyForClient(client);
    if (!key) {
        QJ_SLC_ERROR("#slv Can't deliver visit to client that hasn't connected");
        return;
    }
    // A client that connects before it has ever asked for visits ends here. Starting to monitor
    // later does not trigger a replay by itself.
    if (!isClientWithKeyInterested(*key)) {
        PVLOG_DEFAULT(QJSignificantChangeLog(),
                      "{\"msg%{public}.0s\":\"#slv Client has no interest\", \"key\":%{private}s}", "",
                      key->c_str());
        return;
    }
    PVLOG_DEFAULT(QJSignificantChangeLog(),
                  "{\"msg%{public}.0s\":\"#slv Client is interested\", \"key\":%{private}s}", "",
                  key->c_str());
    // Visits age without a timer, so expired ones have to be dropped before the list is replayed.
    // What has been delivered is not tracked: a client that reconnects within the lifetime
    // receives the same visits again.
    removeOldVisits();
    for (const auto& visit : fRecentVisits)
        deliverVisitToClient(visit, client);
}

void QJSignificantVisitManager::removeOldVisits() {
    const double now = PVAbsoluteTimeGetCurrent();
    std::vector<QJSignificantVisit> kept;
    for (const auto& visit : fRecentVisits) {
        // Age counts from detection, not from arrival or departure, so a long stay reported just
        // now is still recent. A visit exactly as old as the lifetime is dropped, and one with a
        // detection date ahead of now has a negative age and is kept. The order of the rest is
        // preserved.
        if (now - visit.detectionDate >= kRecentVisitLifetime)
            PVLOG_DEFAULT(QJSignificantChangeLog(),
                          "{\"msg%{public}.0s\":\"#slv Dropping old visit\", \"visit\":%{private}s}", "",
                          visit.description().c_str());
        else
            kept.push_back(visit);
    }
    fRecentVisits.swap(kept);
}

// ---- notifications ----

void QJSignificantVisitManager::onClientManagerNotification(
    int32_t notification, const QJClientManager_Type::NotificationData& data) {
    // The stores exist only between start and shutdown, and the cases below use them without
    // checking.
    if (!fStarted)
        return;
    switch (notification) {
    case QJClientManager_Type::kNotificationClientsReset:
    case QJClientManager_Type::kNotificationLocationServicesEnabledStatus:
        // With any other value, all authorization dates are wiped and the service stops, but the
        // stored interests remain. A later checkForMonitoring can then turn the service on again
        // with new dates.
        if (data.second == 1)
            return;
        {
            std::vector<std::string> keys;
            fClientAuthDate->getKeys(keys);
            for (const auto& key : keys)
                fClientAuthDate->clear(key.c_str(), -1);
            flushAuthDates();
        }
        // Stops directly instead of calling checkForMonitoring, which could stamp new dates right
        // after they were cleared.
        ensureStop();
        break;
    case QJClientManager_Type::kNotificationClientRemoved:
        // Takes the same two-step deletion as a client's own stop, and does nothing for a key that
        // was not interested.
        removeInterestForClientKey(data.name.key());
        break;
    case QJClientManager_Type::kNotificationClientAuthorizationChanged:
    case QJClientManager_Type::kNotificationKeepAppsUpToDateChanged:
        // Reevaluates every key, not just the one that changed, because the mode depends on all of
        // them together.
        checkForMonitoring();
        break;
    default:
        PVLOG_ERROR(
            QJSignificantChangeLog(),
            "{\"msg%{public}.0s\":\"#slv received unhandled notification\", \"notification\":%{public}d}", "",
            notification);
        break;
    }
}

void QJSignificantVisitManager::onSettingsNotification() {
    if (!fStarted)
        return;
    QJNameValuePair spoof;
    // Without the setting nothing happens. While it is present, each settings notification sends
    // out another visit.
    if (!QJDaemonSettings::instance()->get("SpoofSignificantVisit", spoof))
        return;
    const double now = PVAbsoluteTimeGetCurrent();
    QJSignificantVisit visit;
    visit.latitude = 34.076452;
    visit.longitude = -118.429474;
    visit.horizontalAccuracy = 54.321;
    // The defaults describe a stay that has just begun, with no departure yet. A key whose date
    // was stamped at 900 is eligible for an arrival at 1000, while a key first stamped during this
    // very call is not, since its date is no earlier than the arrival.
    visit.arrivalDate = now;
    visit.departureDate = kQJSignificantVisitDateUnknown;
    visit.detectionDate = now;
    // These reads come after the defaults so that values from the setting take their place.
    spoof.get("Latitude", visit.latitude);
    spoof.get("Longitude", visit.longitude);
    spoof.get("Accuracy", visit.horizontalAccuracy);
    spoof.get("ArrivalTimestamp", visit.arrivalDate);
    spoof.get("DepartureTimestamp", visit.departureDate);
    spoof.get("DetectionTimestamp", visit.detectionDate);
    PVLOG_DEFAULT(QJSignificantChangeLog(),
                  "{\"msg%{public}.0s\":\"#slv Spoofing a Significant Visit\", \"visit\":%{private}s}", "",
                  visit.description().c_str());
    notifyClientsOfVisit(visit);
}
