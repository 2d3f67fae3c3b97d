/*
 * Keeps two tables that mirror each other, client number to registered kinds and kind to its
 * clients' registrations, and publishes through them. Requests from the service adapter arrive as
 * plain ints, are cast to Notification_T and change both tables. A publication settles on one
 * payload, may retain it in the kind's record, then offers it to that kind's clients; those whose
 * coparty has died are removed after the walk. Registration methods lock fMutex themselves, while
 * the notify and invoke methods assert ownership, so their callers must have it already. Hooks may
 * re-enter and change the tables in the middle of a call.
 */
#pragma once
// The members of QJNotifier (QJNotifier.h): included by the sources that implement or drive a notifier
// and by the source that instantiates a notifier declared extern in its header.
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include "Platform/Dispatch/PVDispatchInline.h"
#include "Platform/Log/PVLog.h"

#include <atomic>
#include <limits>

#define QJ_NOTIFIER_TEMPLATE                                                                                 \
    template <class Notification_T, class NotificationData_T, class NotificationInfo_T, class RegistrationInfo_T>
#define QJ_NOTIFIER QJNotifier<Notification_T, NotificationData_T, NotificationInfo_T, RegistrationInfo_T>

// Members initialise in declaration order, so fMutex has to be declared ahead of fName and
// fUniverse, which move from the parameters it reads. fSilo reads fUniverse, not the parameter,
// because that is empty by then. The mutex must allow its owner to lock again: registration, for
// one, calls getLastNotificationData with the lock held.
QJ_NOTIFIER_TEMPLATE
QJ_NOTIFIER::QJNotifier(std::string name, std::shared_ptr<QJIntersiloUniverse> universe)
    : fMutex(name.c_str(), true, universe->silo()), fName(std::move(name)), fUniverse(std::move(universe)),
      fSilo(fUniverse->silo()) {}

QJ_NOTIFIER_TEMPLATE
QJ_NOTIFIER::~QJNotifier() {
    // The adapter is shared and may outlive this notifier, to which it holds a plain pointer, so
    // it is unbound here. Its invalidate asserts the silo, so a notifier that made an adapter must
    // be destroyed on its silo.
    if (fServiceAdapter) {
        fServiceAdapter->invalidate();
        fServiceAdapter.reset();
    }
}

QJ_NOTIFIER_TEMPLATE
void QJ_NOTIFIER::shutdown() {
    MutexLock lock(fMutex);
    // The tables are left as they are; the other methods test this flag and give up early. Nothing
    // here clears it again.
    fShutdown = true;
}

QJ_NOTIFIER_TEMPLATE
int QJ_NOTIFIER::addClient(const QJNotifierServiceAdapter::Coparty& coparty) {
    MutexLock lock(fMutex);
    // -1 can never stand for a real client, as notifyClientsSharingPayload takes it to mean all
    // clients.
    if (fShutdown)
        return -1;
    // Numbers only go up and are not reused after a removal: if the last was 4, the next client is
    // 5 even when 4 has left. A stale number therefore finds no client instead of somebody else's.
    int number = ++fLastClientNumber;
    fClients[number] = ClientNotifications{{}, coparty};
    return number;
}

QJ_NOTIFIER_TEMPLATE
void QJ_NOTIFIER::removeClient(int client) {
    MutexLock lock(fMutex);
    if (fShutdown)
        return;
    auto it = fClients.find(client);
    if (it == fClients.end()) {
        QJNotifierDetail::logUnknownClient(fName, client);
        return;
    }
    // Works from a copy, since unregisterForNotification erases from the client's own set and
    // would invalidate the iteration. Going through it kind by kind also runs the last-client hook
    // where this client was the only one left.
    std::set<Notification_T> registered = it->second.notifications;
    for (Notification_T n : registered)
        unregisterForNotification(client, n);
    fClients.erase(client);
}

QJ_NOTIFIER_TEMPLATE
bool QJ_NOTIFIER::registerForNotificationNumber(int client, int notification, const QJNotifierDataRef& info) {
    auto n = static_cast<Notification_T>(notification);
    // A missing payload, or one already invalidated, registers with a default RegistrationInfo_T.
    // The cast from the untyped pointer is unchecked, so the sender must have packed exactly that
    // type.
    if (info && info->data())
        return registerForNotification(client, n, *info->template dataAs<RegistrationInfo_T>());
    return registerForNotification(client, n);
}

QJ_NOTIFIER_TEMPLATE
bool QJ_NOTIFIER::clientRegisteredForNotificationNumber(int client, int notification) {
    return clientRegistered(client, static_cast<Notification_T>(notification));
}

QJ_NOTIFIER_TEMPLATE
bool QJ_NOTIFIER::unregisterForNotificationNumber(int client, int notification) {
    return unregisterForNotification(client, static_cast<Notification_T>(notification));
}

QJ_NOTIFIER_TEMPLATE
void QJ_NOTIFIER::clearLastNotificationDataForNumber(int notification) {
    clearLastNotificationData(static_cast<Notification_T>(notification));
}

QJ_NOTIFIER_TEMPLATE
std::shared_ptr<QJNotifierServiceAdapter> QJ_NOTIFIER::getServiceAdapter() {
    if (!fServiceAdapter) {
        fServiceAdapter = makeServiceAdapter();
        // Silo and validity come first because setAdaptedNotifier asserts both.
        fServiceAdapter->setSilo(fSilo);
        fServiceAdapter->setValid(true);
        fServiceAdapter->setAdaptedNotifier(this);
    }
    return fServiceAdapter;
}

QJ_NOTIFIER_TEMPLATE
bool QJ_NOTIFIER::registerForNotification(int client, Notification_T n) {
    return registerForNotification(client, n, RegistrationInfo_T{});
}

QJ_NOTIFIER_TEMPLATE
bool QJ_NOTIFIER::registerForNotification(int client, Notification_T n, const RegistrationInfo_T& info) {
    MutexLock lock(fMutex);
    if (fShutdown)
        return false;
    auto c = fClients.find(client);
    if (c == fClients.end()) {
        QJNotifierDetail::logUnknownClient(fName, client);
        return false;
    }
    // Both answers must be taken before the record is written below, which would make the client
    // look registered. On client 3's first registration for a kind nobody has, wasRegistered is
    // false and firstClient true; when it registers again both are false, and only its info is
    // replaced, with no retained data sent and no hook run.
    const bool wasRegistered = c->second.notifications.count(n) != 0;
    auto record = fNotifications.find(n);
    const bool firstClient = record == fNotifications.end() || record->second.clients.empty();
    // Written before any delivery, because invokeClientWithData reads the registration from this
    // record.
    fNotifications[n].clients[client] = info;
    // A new registrant hears what is retained for n at once, whether its registration made n's record
    // or found it: an override of getLastNotificationData may answer for a record that did not exist
    // (the filtered location controller's last confident fix), and the first client must hear it as a
    // later one does.
    NotificationData_T last;
    // The value is copied out and sent in a payload of its own, so the retained block gains no
    // extra holder. A client found dead here is only noted in fGone; a later publication prunes
    // it.
    if (!wasRegistered && getLastNotificationData(n, last))
        invokeClientWithData(client, n, std::make_shared<QJNotifierValue<NotificationData_T>>(std::move(last)));
    if (firstClient)
        registerForNotificationInternal(n);
    // The hooks may have changed the tables; look the client up again.
    auto again = fClients.find(client);
    // The client's own set is updated last, so clientRegistered still answers false to a hook that
    // asks during a first registration.
    if (!wasRegistered && again != fClients.end())
        again->second.notifications.insert(n);
    return true;
}

QJ_NOTIFIER_TEMPLATE
bool QJ_NOTIFIER::clientRegistered(int client, Notification_T n) {
    MutexLock lock(fMutex);
    auto c = fClients.find(client);
    if (c == fClients.end()) {
        QJNotifierDetail::logUnknownClient(fName, client);
        return false;
    }
    return c->second.notifications.count(n) != 0;
}

QJ_NOTIFIER_TEMPLATE
bool QJ_NOTIFIER::unregisterForNotification(int client, Notification_T n) {
    MutexLock lock(fMutex);
    if (fShutdown)
        return false;
    auto c = fClients.find(client);
    // Unregistering twice, or for an unknown client, counts as success and runs no hook.
    if (c == fClients.end() || !c->second.notifications.count(n))
        return true;
    c->second.notifications.erase(n);
    auto record = fNotifications.find(n);
    if (record == fNotifications.end()) {
        QJNotifierDetail::logNotificationNotFound(fName, notificationName(n));
        return true;
    }
    record->second.clients.erase(client);
    // The hook runs when the last client leaves. The record itself stays, with any retained data,
    // and the next client to register counts as the first again.
    if (record->second.clients.empty())
        unregisterForNotificationInternal(n);
    return true;
}

QJ_NOTIFIER_TEMPLATE
void QJ_NOTIFIER::clearLastNotificationData(Notification_T n) {
    MutexLock lock(fMutex);
    auto record = fNotifications.find(n);
    // Only the record's reference is dropped; a delivery still holding the payload keeps it alive.
    if (record != fNotifications.end())
        record->second.lastData.reset();
}

QJ_NOTIFIER_TEMPLATE
bool QJ_NOTIFIER::getLastNotificationData(Notification_T n, NotificationData_T& out) {
    MutexLock lock(fMutex);
    auto record = fNotifications.find(n);
    // On false, out is left untouched.
    if (record == fNotifications.end() || !record->second.lastData)
        return false;
    out = record->second.lastData->value();
    return true;
}

QJ_NOTIFIER_TEMPLATE
bool QJ_NOTIFIER::setLastNotificationData(Notification_T n, const NotificationData_T& data) {
    MutexLock lock(fMutex);
    // Makes a new block instead of assigning into the old one, which earlier deliveries may still
    // be reading. Creates the record if there is none, and notifies nobody.
    fNotifications[n].lastData = std::make_shared<QJNotifierValue<NotificationData_T>>(data);
    return true;
}

QJ_NOTIFIER_TEMPLATE
void QJ_NOTIFIER::notifyClients(Notification_T n, bool cache, int client) {
    // With cache set, the default-built data is what gets retained for later registrants.
    notifyClientsWithData(n, NotificationData_T{}, cache, client, false);
}

QJ_NOTIFIER_TEMPLATE
void QJ_NOTIFIER::notifyClientsWithData(Notification_T n, const NotificationData_T& data, bool cache, int client,
                                        bool final) {
    (void)final;
    // Starts empty, so each call settles on its own block, and only n's record is considered for
    // reuse.
    Payload payload;
    notifyClientsSharingPayload(n, data, cache, client, payload, {n});
}

// Publishes one kind of a group that carries the same data. The caller passes the same shared and
// the same kinds for each: for kinds {a, b}, the call for a fills shared, and the call for b
// reuses that block without looking at data again.
QJ_NOTIFIER_TEMPLATE
void QJ_NOTIFIER::notifyClientsSharingPayload(Notification_T n, const NotificationData_T& data, bool cache,
                                              int client, Payload& shared,
                                              std::initializer_list<Notification_T> kinds) {
    assertOwned(__LINE__, __PRETTY_FUNCTION__);
    if (fShutdown)
        return;
    PVLOG_DEBUG(QJNotifierDetail::log(),
                "{\"msg%{public}.0s\":\"notifyClientsWithData\", \"event\":\"activity\", "
                "\"name\":\"%{public}s\", "
                "\"notification\":%{public}d}",
                "", fName.c_str(), static_cast<int>(n));
    Notification& record = fNotifications[n];
    // An uncached publication also forgets the older value, so a later registrant is not told
    // something already superseded.
    if (!cache)
        record.lastData.reset();
    // Without a cache or a client nobody would see the payload, so none is built. A cached one is
    // built even with no clients, for those who register later.
    if (!cache && record.clients.empty())
        return;
    if (!shared)
        shared = payloadFor(data, kinds);
    // Retained before delivery, so a client that registers from a hook during the walk gets this
    // value and not the previous one.
    if (cache)
        record.lastData = shared;
    if (record.clients.empty())
        return;
    // This reference keeps the block alive if a re-entrant call replaces the retained one. It also
    // raises the use count, so a nested publication makes a new block instead of overwriting this
    // one mid-delivery.
    const QJNotifierDataRef payload = shared;
    if (client == -1) {
        invokeClientsWithData(n, payload);
    } else if (fClients.count(client) && record.clients.count(client)) {
        // Both tables must know the client, as invokeClientWithData would otherwise create an
        // empty registration for it.
        invokeClientWithData(client, n, payload);
    } else {
        QJNotifierDetail::logClientDeregistered(fName, client, notificationName(n));
    }
    // Left until the walk is over, since removing clients changes the tables it reads.
    pruneGoneClients();
}

// Picks the block for a publication: the one already retained, overwritten in place, if only the
// listed records hold it, otherwise a new one. Overwriting changes the value for all those records
// at once, so kinds must name only kinds that are being given this same data.
QJ_NOTIFIER_TEMPLATE
auto QJ_NOTIFIER::payloadFor(const NotificationData_T& data, std::initializer_list<Notification_T> kinds)
    -> Payload {
    Payload retained;
    long holders = 0;
    for (Notification_T kind : kinds) {
        auto record = fNotifications.find(kind);
        if (record == fNotifications.end() || !record->second.lastData)
            continue;
        if (!retained)
            retained = record->second.lastData;
        // Counts the records sharing the first block found; a kind retaining another block is
        // passed over. If a and b both retain one block, holders is 2 and the use count 3 with the
        // local reference, so it is reused. One delivery still in flight makes the count 4, and a
        // new block is made.
        if (record->second.lastData == retained)
            ++holders;
    }
    // Nobody but these records (and retained here) holds the block, and nobody can take it from them
    // but this silo: its last other holder let go with a releasing decrement, which the fence orders
    // before the write.
    if (retained && retained.use_count() == holders + 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        retained->assign(data);
        return retained;
    }
    return std::make_shared<QJNotifierValue<NotificationData_T>>(data);
}

// For data too costly to copy: it is moved into the payload, sent to all registered clients and
// never retained. Any earlier retained value is dropped.
QJ_NOTIFIER_TEMPLATE
void QJ_NOTIFIER::notifyClientsWithMovedData(Notification_T n, NotificationData_T&& data) {
    assertOwned(__LINE__, __PRETTY_FUNCTION__);
    if (fShutdown)
        return;
    PVLOG_DEBUG(QJNotifierDetail::log(),
                "{\"msg%{public}.0s\":\"notifyClientsWithData\", \"event\":\"activity\", "
                "\"name\":\"%{public}s\", "
                "\"notification\":%{public}d}",
                "", fName.c_str(), static_cast<int>(n));
    Notification& record = fNotifications[n];
    record.lastData.reset();
    // Returning before the move leaves data intact in the caller's hands.
    if (record.clients.empty())
        return;
    invokeClientsWithData(n, std::make_shared<QJNotifierValue<NotificationData_T>>(std::move(data)));
    pruneGoneClients();
}

QJ_NOTIFIER_TEMPLATE
void QJ_NOTIFIER::listClients() {
    MutexLock lock(fMutex);
    if (fShutdown) {
        PVLOG_DEBUG(QJNotifierDetail::log(), "%s; already shutdown; not listing clients", fName.c_str());
        return;
    }
    PVLOG_DEBUG(QJNotifierDetail::log(), "%s; listing clients, num clients: %zu", fName.c_str(), fClients.size());
    for (const auto& [number, client] : fClients) {
        for (Notification_T n : client.notifications)
            PVLOG_DEBUG(QJNotifierDetail::log(), "%s; clients, id: %d, notification: %d", fName.c_str(), number,
                        static_cast<int>(n));
    }
}

QJ_NOTIFIER_TEMPLATE
std::shared_ptr<QJNotifierServiceAdapter> QJ_NOTIFIER::makeServiceAdapter() {
    return std::make_shared<QJNotifierServiceAdapter>();
}

// Points into the live table, so it may be used only while the notifier is owned. Null means the
// kind has no record; a record whose clients have all left gives an empty map.
QJ_NOTIFIER_TEMPLATE
std::map<int, RegistrationInfo_T>* QJ_NOTIFIER::registrationsFor(Notification_T n) {
    assertOwned(__LINE__, __PRETTY_FUNCTION__);
    auto record = fNotifications.find(n);
    return record == fNotifications.end() ? nullptr : &record->second.clients;
}

QJ_NOTIFIER_TEMPLATE
std::map<int, RegistrationInfo_T> QJ_NOTIFIER::copyRegistrationsFor(Notification_T n) {
    MutexLock lock(fMutex);
    auto* registrations = registrationsFor(n);
    return registrations ? *registrations : std::map<int, RegistrationInfo_T>{};
}

QJ_NOTIFIER_TEMPLATE
bool QJ_NOTIFIER::hasNotificationEntry(Notification_T n) {
    MutexLock lock(fMutex);
    // True for any record, even one without clients: publishing or setting retained data creates
    // one too.
    return fNotifications.count(n) != 0;
}

QJ_NOTIFIER_TEMPLATE
void QJ_NOTIFIER::invokeClientsWithData(Notification_T n, const QJNotifierDataRef& payload) {
    assertOwned(__LINE__, __PRETTY_FUNCTION__);
    if (fShutdown)
        return;
    auto record = fNotifications.find(n);
    if (record == fNotifications.end())
        return;
    // Called once per publication, ahead of the first client, and only if the kind has a record.
    willNotifyClients(n, *payload->template dataAs<NotificationData_T>(), record->second.info);
    // Positions are looked up again after each delivery: clients may come and go meanwhile.
    int next = std::numeric_limits<int>::min();
    bool keptLead = false;
    while (true) {
        record = fNotifications.find(n);
        if (record == fNotifications.end())
            return;
        auto it = record->second.clients.lower_bound(next);
        if (it == record->second.clients.end())
            return;
        const int client = it->first;
        // The largest int cannot be incremented without overflow, so next stays there and the test
        // at the end of the loop stops the walk from serving that client again.
        next = client == std::numeric_limits<int>::max() ? client : client + 1;
        const bool known = fClients.count(client) != 0;
        // At most one client per walk leads: the first known one that leadsOn accepts. The keep
        // object lives to the end of this branch, so it covers that delivery alone.
        if (known && !keptLead && leadsOn(it->second)) {
            // Delivered in its place among the others; only the thread that runs it differs.
            keptLead = true;
            PVDispatchKeepNextHop keep;
            invokeClientWithData(client, n, payload);
        } else if (known)
            invokeClientWithData(client, n, payload);
        else
            QJNotifierDetail::logClientMissingFromWalk(fName, client);
        if (client == std::numeric_limits<int>::max())
            return;
    }
}

QJ_NOTIFIER_TEMPLATE
void QJ_NOTIFIER::invokeClientWithData(int client, Notification_T n, const QJNotifierDataRef& payload) {
    assertOwned(__LINE__, __PRETTY_FUNCTION__);
    if (fShutdown)
        return;
    auto c = fClients.find(client);
    Notification& record = fNotifications[n];
    if (c == fClients.end())
        return;
    // Creates an entry when there is none, so callers must first make sure that the client is
    // registered for n.
    RegistrationInfo_T& registration = record.clients[client];
    if (!shouldNotifyClient(client, n, *payload->template dataAs<NotificationData_T>(), record.info, registration))
        return;
    // A dead coparty is only noted here, because callers are still using the tables that
    // removeClient would change.
    if (auto coparty = c->second.coparty.lock())
        coparty->onNotification(static_cast<int32_t>(n), payload);
    else
        fGone.insert(client);
}

QJ_NOTIFIER_TEMPLATE
void QJ_NOTIFIER::pruneGoneClients() {
    // Nearly always none: a walk of every publication's kinds ends here.
    if (fGone.empty())
        return;
    // The set is emptied first, since removeClient runs hooks that may publish and note more
    // clients or come back here. Those go into the fresh set, and the check in the loop skips
    // clients that a nested call has already removed.
    std::set<int> gone;
    gone.swap(fGone);
    for (int client : gone) {
        if (fClients.count(client))
            removeClient(client);
    }
}

#undef QJ_NOTIFIER
#undef QJ_NOTIFIER_TEMPLATE
