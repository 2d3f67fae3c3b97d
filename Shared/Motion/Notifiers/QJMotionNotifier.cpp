/*
 * Keeps, for each notification kind, a sorted table of clients and a list of spectators, and hands
 * samples to them. The public registration calls hop to the motion thread and run the private
 * versions there, so registration and delivery share fEntries without a lock. A registration
 * change updates the records and the minima and asks the subclass hooks for the interval in
 * effect; that answer sets the decimations which deliver() applies. Changes made from inside a
 * delivery are parked as marks and arrivals until purge() folds them in.
 */
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <algorithm>
#include <climits>
#include <cmath>

QJMotionNotifier::QJMotionNotifier(const char* name, unsigned count)
    : fName(name), fCount(count), fEntries(std::make_unique<Entry[]>(count)) {}

QJMotionNotifier::~QJMotionNotifier() = default;

// With 0.1 requested and samples arriving every 0.03 the quotient is 3.33, so the result is 3 and
// the client gets a sample about every 0.09.
int32_t QJMotionNotifier::decimationFor(PVTimeInterval requested, PVTimeInterval updateInterval) {
    // The negated comparison sends NaN here too, and it keeps zero out of the division below.
    if (!(updateInterval > 0))
        return 1;
    const double quotient = requested / updateInterval;
    if (!(quotient >= 1.5)) // NaN, negative, or rounding to 1 or less
        return 1;
    // Infinity and huge quotients stop here, because converting a double beyond the int32_t range
    // is undefined.
    if (quotient >= double(INT32_MAX))
        return INT32_MAX;
    return int32_t(std::llround(quotient)); // halves away from zero
}

void QJMotionNotifier::logUnknownNotification(int notification) {
    QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeFault, 0, "Unknown notification %d", notification);
}

// MARK: - Registration (public side hops to the motion thread)

bool QJMotionNotifier::addDispatcher(int notification, Dispatcher* dispatcher,
                                     const PVTimeInterval& interval) {
    bool added = false;
    const PVTimeInterval requested = interval;
    // Capturing locals by reference works because the hop is synchronous: the lambda has finished
    // before this frame goes away.
    QJMotionCore::runSync([&] { added = addDispatcherPrivate(notification, dispatcher, requested); });
    return added;
}

void QJMotionNotifier::removeDispatcher(int notification, Dispatcher* dispatcher) {
    QJMotionCore::runSync([&] { removeDispatcherPrivate(notification, dispatcher); });
}

void QJMotionNotifier::setUpdateInterval(int notification, Dispatcher* dispatcher,
                                         const PVTimeInterval& interval) {
    const PVTimeInterval requested = interval;
    QJMotionCore::runSync([&] { setUpdateIntervalPrivate(notification, dispatcher, requested); });
}

namespace {
// Finds the first client whose dispatcher address is not below the given one: its own slot if it
// is in the table, otherwise the place where inserting it keeps the order. A caller that does not
// know the dispatcher is present must check for the end and compare the address.
template <class Clients, class Dispatcher> auto lowerBound(Clients& clients, Dispatcher* dispatcher) {
    return std::lower_bound(clients.begin(), clients.end(), dispatcher,
                            [](const auto& client, const Dispatcher* d) { return client.dispatcher < d; });
}
} // namespace

// Looks in the sorted table by binary search, then through the arrivals one by one. A record
// marked removed counts as absent, so a dispatcher removed during a delivery can be registered
// again before that delivery ends. The pointer is good until the vector holding the record next
// changes.
QJMotionNotifier::ClientRecord* QJMotionNotifier::findClient(Entry& entry, Dispatcher* dispatcher) {
    auto it = lowerBound(entry.clients, dispatcher);
    if (it != entry.clients.end() && it->dispatcher == dispatcher && !it->record.removed)
        return &it->record;
    for (Client& client : entry.arrivals)
        if (client.dispatcher == dispatcher && !client.record.removed)
            return &client.record;
    return nullptr;
}

// While a delivery walks the table nothing moves in it: a new client waits among the arrivals (a record
// removed meanwhile comes back to life where it is).
void QJMotionNotifier::insertClient(Entry& entry, Dispatcher* dispatcher, const ClientRecord& record) {
    auto it = lowerBound(entry.clients, dispatcher);
    if (it != entry.clients.end() && it->dispatcher == dispatcher) {
        // Reached when the dispatcher was removed earlier in the running delivery. Overwriting the
        // record clears its removed mark, so the pending purge leaves it in place.
        it->record = record;
    } else if (entry.delivering > 0) {
        entry.arrivals.push_back({dispatcher, record});
        entry.needsPurge = true;
    } else {
        entry.clients.insert(it, {dispatcher, record});
    }
    refreshPlain(entry);
}

// Arrivals are left out because the running walk does not visit them; purge() calls this again
// once they are merged. An empty table counts as plain.
void QJMotionNotifier::refreshPlain(Entry& entry) {
    entry.plain = std::all_of(entry.clients.begin(), entry.clients.end(), [](const Client& client) {
        return !client.record.removed && client.record.decimation == 1 && client.record.counter == 0;
    });
}

// Arrivals are included, so a client added during a delivery already counts towards the minima and
// gets its decimation before it is merged.
template <class F> void QJMotionNotifier::forEachClient(Entry& entry, F&& f) {
    for (Client& client : entry.clients)
        if (!client.record.removed)
            f(client.record);
    for (Client& client : entry.arrivals)
        if (!client.record.removed)
            f(client.record);
}

bool QJMotionNotifier::isSpectator(const Entry& entry, Dispatcher* dispatcher) {
    return std::find(entry.spectators.begin(), entry.spectators.end(), dispatcher) != entry.spectators.end();
}

bool QJMotionNotifier::addDispatcherPrivate(int n, Dispatcher* dispatcher, PVTimeInterval interval) {
    if (!validNotification(n))
        return false;
    if (!dispatcher || interval == 0 || std::isnan(interval)) {
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeFault, 0,
                      "Requested update interval cannot be == 0.0 and dispatcher cannot be NULL. "
                      "Use interval < 0.0 for spectator.");
        return false;
    }
    Entry& entry = fEntries[n];
    // Counters, minima and the subclass's client counts all assume one registration per dispatcher.
    if (findClient(entry, dispatcher) || isSpectator(entry, dispatcher)) {
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeFault, 0,
                      "Dispatcher %{public}p is already registered for notification %d",
                      static_cast<void*>(dispatcher), n);
        return false;
    }

    const unsigned perBatch = dispatcher->samplesPerBatch();
    // For example an interval of 0.01 with 10 samples per batch gives 0.1. A dispatcher reporting
    // 0 samples gives 0, which the minimum below ignores.
    const PVTimeInterval batch = interval * perBatch;

    // Spectators leave before the minima are touched, which is why they cannot change the rate.
    if (interval < 0) {
        entry.spectators.push_back(dispatcher);
        ++entry.spectatorCount;
        numberOfSpectatorsChanged(n, entry.spectatorCount);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDebug, 2,
                      "QJMotionNotifier::addDispatcherPrivate Added spectator for notification:%d", n);
        return true;
    }

    // A stored minimum of 0 means that no client has set one yet, so the first positive batch
    // interval wins.
    if (batch > 0 && (batch < entry.minimumBatchInterval || entry.minimumBatchInterval <= 0)) {
        entry.minimumBatchInterval = batch;
        entry.batchInterval = minimumBatchIntervalChanged(n, batch);
    }

    ClientRecord record;
    record.requestedInterval = interval;
    record.batchInterval = batch;
    // The minimum is compared before the new record is in the table, so a delivery started by the
    // hook below does not reach the new client yet.
    const bool fastest = interval < entry.minimumUpdateInterval || entry.minimumUpdateInterval <= 0;
    if (fastest) {
        entry.minimumUpdateInterval = interval;
        entry.updateInterval = minimumUpdateIntervalChanged(n, interval);
    } else {
        if (entry.updateInterval <= 0)
            QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeFault, 0,
                          "QJMotionNotifier::addDispatcherPrivate UpdateInterval is zero!");
        // A slower client leaves the rate alone, so its own decimation is the one that has to be
        // worked out.
        record.decimation = decimationFor(interval, entry.updateInterval);
    }
    insertClient(entry, dispatcher, record);
    ++entry.clientCount;
    // A new rate changes the ratio for everybody, the new client included, so this has to follow
    // the insertion. If a client at 0.1 is joined by one at 0.02 and the hook answers 0.02, the
    // old decimation goes from 1 to 5.
    if (fastest)
        updateSamplePeriods(n);

    numberOfClientsChanged(n, entry.clientCount - 1, entry.clientCount);
    QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDebug, 2,
                  "QJMotionNotifier::addDispatcherPrivate Added dispatcher for notification:%d, Update "
                  "Interval:%f(%.1fHz)",
                  n, interval, interval > 0 ? 1.0 / interval : 0.0);
    return true;
}

void QJMotionNotifier::removeDispatcherPrivate(int n, Dispatcher* dispatcher) {
    if (!validNotification(n))
        return;
    Entry& entry = fEntries[n];
    if (ClientRecord* record = findClient(entry, dispatcher)) {
        // The walk in deliver() holds raw pointers into the table, so erasing here would shift
        // records under it.
        if (entry.delivering > 0) {
            record->removed = true;
            entry.needsPurge = true;
        } else {
            // Outside a delivery the arrivals are empty, so the record found is in the sorted
            // table and the search lands exactly on it.
            entry.clients.erase(lowerBound(entry.clients, dispatcher));
        }
        refreshPlain(entry);
        --entry.clientCount;
        // The client that left may have been the fastest. The count is already lowered and the
        // record gone or marked, so hooks called from here see the new state.
        recomputeMinima(n);
        numberOfClientsChanged(n, entry.clientCount + 1, entry.clientCount);
        return;
    }
    auto it = std::find(entry.spectators.begin(), entry.spectators.end(), dispatcher);
    // Slots emptied during a delivery hold null, so a null dispatcher could match one of them and
    // must be turned away.
    if (it == entry.spectators.end() || !dispatcher)
        return;
    if (entry.delivering > 0) {
        *it = nullptr;
        // Emptying the slot instead of erasing it keeps the indices of the spectator loop in
        // deliver() steady.
        entry.needsPurge = true;
    } else {
        entry.spectators.erase(it);
    }
    --entry.spectatorCount;
    numberOfSpectatorsChanged(n, entry.spectatorCount);
}

void QJMotionNotifier::setUpdateIntervalPrivate(int n, Dispatcher* dispatcher, PVTimeInterval interval) {
    if (!validNotification(n))
        return;
    Entry& entry = fEntries[n];
    ClientRecord* record = findClient(entry, dispatcher);
    if (!record) {
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeFault, 0,
                      "Unknown (notification,dispatcher) pair: (%d, %{public}p)", n,
                      static_cast<void*>(dispatcher));
        return;
    }
    record->requestedInterval = interval;
    record->batchInterval = interval * dispatcher->samplesPerBatch();
    if (entry.updateInterval <= 0)
        QJ_COMMON_LOG(
            QJMotionLogHandle(), kPVLogTypeFault, 0,
            "QJMotionNotifier::setUpdateIntervalPrivate RequestedUpdateInterval:%f, UpdateInterval:%f",
            interval, entry.updateInterval);
    // Needed even though recomputeMinima() may redo it: if the minimum stays the same, no other
    // step refreshes this client's decimation.
    record->decimation = decimationFor(interval, entry.updateInterval);
    refreshPlain(entry);
    // Comes last because it can run subclass hooks, after which the record pointer should not be
    // relied on.
    recomputeMinima(n);
}

// Rebuilds both minima from the live records, since a departed or slowed client gives no hint of
// who is next fastest. Without a positive interval the result is 0, and the subclass is told 0. A
// hook runs only if its minimum really changed.
void QJMotionNotifier::recomputeMinima(int n) {
    Entry& entry = fEntries[n];
    PVTimeInterval update = 0;
    PVTimeInterval batch = 0;
    forEachClient(entry, [&](const ClientRecord& record) {
        if (record.requestedInterval > 0 && (update <= 0 || record.requestedInterval < update))
            update = record.requestedInterval;
        if (record.batchInterval > 0 && (batch <= 0 || record.batchInterval < batch))
            batch = record.batchInterval;
    });
    if (update != entry.minimumUpdateInterval) {
        entry.minimumUpdateInterval = update;
        entry.updateInterval = minimumUpdateIntervalChanged(n, update);
        updateSamplePeriods(n);
    }
    if (batch != entry.minimumBatchInterval) {
        entry.minimumBatchInterval = batch;
        entry.batchInterval = minimumBatchIntervalChanged(n, batch);
    }
}

void QJMotionNotifier::updateSamplePeriods(int n) {
    Entry& entry = fEntries[n];
    // Counters are kept, so a client does not restart its cycle; nextCounter() brings a counter
    // that is now too large back into range.
    forEachClient(entry, [&](ClientRecord& record) {
        record.decimation = decimationFor(record.requestedInterval, entry.updateInterval);
    });
    refreshPlain(entry);
}

// MARK: - Delivery

void QJMotionNotifier::notifyClients(int n, const void* data, size_t size) {
    deliver<false>(n, data, size);
}

void QJMotionNotifier::notifyAllClients(int n, const void* data, size_t size) {
    deliver<true>(n, data, size);
}

// A dispatcher may add or remove clients (itself included) from inside its delivery, and destroy itself
// after removing itself: while a delivery walks the table, removals only mark the record and additions
// wait among the arrivals; the outermost delivery tidies up when it ends. So the table neither grows nor
// moves during the walk, and the walk keeps pointers into it. A dispatcher is never touched after its
// own dispatchData returned.
//
// This runs for every sample of every source. While the table is plain (every record live, of decimation
// 1 and at count 0) counting would leave each record as it is, so the walk only makes the calls; a call
// that changed the table (a removal, a new decimation) ends that, its own record is counted as usual and
// the rest of the walk counts.
template <bool kEveryClient> void QJMotionNotifier::deliver(int n, const void* data, size_t size) {
    PV_ASSERT_MSG(QJMotionCore::isMotionThread(), "motion samples are delivered on the motion thread");
    if (!validNotification(n))
        return;
    Entry& entry = fEntries[n];
    // A depth rather than a flag, because a dispatcher or hook may start another delivery of the
    // same kind inside this one.
    ++entry.delivering;
    Client* client = entry.clients.data();
    Client* const end = client + entry.clients.size();
    if (entry.plain) [[likely]] {
        while (client != end) {
            Client& current = *client++;
            current.dispatcher->dispatchData(n, data, size);
            if (!entry.plain) [[unlikely]] {
                current.record.counter = nextCounter(current.record);
                break;
            }
        }
    }
    // Continues where the plain walk broke off, or covers the whole table if it was not plain to
    // begin with.
    for (; client != end; ++client) {
        if (client->record.removed)
            continue;
        // With decimation 3 the counter runs 0, 1, 2, 0, so samples 1, 4 and 7 are delivered.
        if (kEveryClient || client->record.counter == 0)
            client->dispatcher->dispatchData(n, data, size);
        // Touches the record, which lives in the table, and not the dispatcher, which may be gone
        // by now.
        client->record.counter = nextCounter(client->record);
    }
    // Indexed: a spectator added meanwhile may grow the list.
    for (size_t i = 0; i < entry.spectators.size(); ++i)
        if (Dispatcher* spectator = entry.spectators[i])
            spectator->dispatchData(n, data, size);
    if (--entry.delivering == 0 && entry.needsPurge) [[unlikely]]
        purge(entry);
}

void QJMotionNotifier::purge(Entry& entry) {
    entry.needsPurge = false;
    // Dead records go first, then the arrivals are merged one at a time at their sorted place. An
    // arrival that was removed and added again appears twice, and the marked copy is skipped.
    std::erase_if(entry.clients, [](const Client& client) { return client.record.removed; });
    for (const Client& arrival : entry.arrivals)
        if (!arrival.record.removed)
            entry.clients.insert(lowerBound(entry.clients, arrival.dispatcher), arrival);
    entry.arrivals.clear();
    std::erase(entry.spectators, nullptr);
    refreshPlain(entry);
}

// MARK: - Queries and hooks

ssize_t QJMotionNotifier::numberOfClients(int n) const {
    // Counts clients still waiting among the arrivals and leaves out those marked removed, so the
    // number is right in the middle of a delivery too.
    return validNotification(n) ? ssize_t(fEntries[n].clientCount) : -1;
}

ssize_t QJMotionNotifier::numberOfSpectators(int n) const {
    return validNotification(n) ? ssize_t(fEntries[n].spectatorCount) : -1;
}

PVTimeInterval QJMotionNotifier::minimumUpdateInterval(int n) const {
    // 0 means a valid kind without clients, as distinct from -1 for an unknown one.
    return validNotification(n) ? fEntries[n].minimumUpdateInterval : -1;
}

PVTimeInterval QJMotionNotifier::minimumUpdateIntervalChanged(int, const PVTimeInterval&) {
    // With -1 as the interval in effect decimationFor() answers 1, so a subclass that does not
    // override this gives its clients every sample.
    return -1;
}

PVTimeInterval QJMotionNotifier::minimumBatchIntervalChanged(int, const PVTimeInterval&) {
    return -1;
}

void QJMotionNotifier::numberOfSpectatorsChanged(int, size_t) {}

void QJMotionNotifier::numberOfClientsChanged(int, size_t, size_t) {}
