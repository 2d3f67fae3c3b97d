#pragma once
// QJNotifier: the publish/subscribe template that every service's working object derives from. Clients
// get a number, register for numbered notifications (with optional per-registration information) and
// receive each notification asynchronously on their own silo. The notifier can keep the last data of a
// notification (when the notifying call asks it to), keeps it after the last client has gone, and hands
// what getLastNotificationData answers at once to every new registrant, the first one included; a
// client registered before anything was published hears the first notification when it comes. A
// notification's underlying work starts on its first registration (registerForNotificationInternal) and stops
// on its last unregistration (unregisterForNotificationInternal). After shutdown() registrations,
// notifications and listing are refused.
//
// Everything runs on the notifier's silo: its recursive mutex is bound to that silo and asserts it. A
// subclass that notifies holds the mutex around notifyClientsWithData (MutexLock lock(mutex())).
// Deliveries leave the silo only as asynchronous messages through proxies, so no client code runs under
// the mutex.
//
// A client is a QJNotifier<...>::Client (each service's <X>_Type::Client derives from it and offers
// create(callback, context, universe)); it owns its client adapter and its proxy to the service and is
// called back on its universe's silo with (0, notification, data, context).
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Platform/Dispatch/PVDispatchInline.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QJNotifierBase {
public:
    virtual ~QJNotifierBase() = default;
    virtual void shutdown() = 0;
    virtual int addClient(const QJNotifierServiceAdapter::Coparty& coparty) = 0;
    virtual void removeClient(int client) = 0;
    virtual bool registerForNotificationNumber(int client, int notification,
                                               const QJNotifierDataRef& info) = 0;
    virtual bool clientRegisteredForNotificationNumber(int client, int notification) = 0;
    virtual bool unregisterForNotificationNumber(int client, int notification) = 0;
    virtual void clearLastNotificationDataForNumber(int notification) = 0;
    virtual void emptyHook() {}
    // The notifier's own service adapter (for clients of a local notifier), made on first request.
    virtual std::shared_ptr<QJNotifierServiceAdapter> getServiceAdapter() = 0;
    virtual const std::string& name() const = 0;
};

namespace QJNotifierDetail {
PVLogRef log();
// Extends the selector table with the two notifier protocols (clients of local notifiers).
void registerProtocols();
[[noreturn]] void failNotOwned(const char* file, int line, const char* function);
// Unknown clients, missing records and a notification for a client that has gone are logged to the
// unified log and, through the common gate, to the legacy log.
void logUnknownClient(const std::string& name, int client);
void logNotificationNotFound(const std::string& name, const std::string& notification);
void logClientDeregistered(const std::string& name, int client, const std::string& notification);
void logClientMissingFromWalk(const std::string& name, int client);
} // namespace QJNotifierDetail

template <class Notification_T, class NotificationData_T, class NotificationInfo_T = char,
          class RegistrationInfo_T = char>
class QJNotifier : public QJNotifierBase {
public:
    struct Notification {
        std::map<int, RegistrationInfo_T> clients;
        std::shared_ptr<NotificationData_T> lastData;
        NotificationInfo_T info{};
    };
    struct ClientNotifications {
        std::set<Notification_T> notifications;
        QJNotifierServiceAdapter::Coparty coparty;
    };
    class Client;

    QJNotifier(std::string name, std::shared_ptr<QJIntersiloUniverse> universe)
        : fMutex(name.c_str(), true, universe->silo()), fName(std::move(name)),
          fUniverse(std::move(universe)), fSilo(fUniverse->silo()) {}

    ~QJNotifier() override {
        if (fServiceAdapter) {
            fServiceAdapter->invalidate();
            fServiceAdapter.reset();
        }
    }

    Mutex& mutex() { return fMutex; }
    const std::string& name() const override { return fName; }
    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }
    bool isShutdown() const { return fShutdown; }

    void shutdown() override {
        MutexLock lock(fMutex);
        fShutdown = true;
    }

    int addClient(const QJNotifierServiceAdapter::Coparty& coparty) override {
        MutexLock lock(fMutex);
        if (fShutdown)
            return -1;
        int number = ++fLastClientNumber;
        fClients[number] = ClientNotifications{{}, coparty};
        return number;
    }

    void removeClient(int client) override {
        MutexLock lock(fMutex);
        if (fShutdown)
            return;
        auto it = fClients.find(client);
        if (it == fClients.end()) {
            QJNotifierDetail::logUnknownClient(fName, client);
            return;
        }
        std::set<Notification_T> registered = it->second.notifications;
        for (Notification_T n : registered)
            unregisterForNotification(client, n);
        fClients.erase(client);
    }

    bool registerForNotificationNumber(int client, int notification, const QJNotifierDataRef& info) override {
        auto n = static_cast<Notification_T>(notification);
        if (info && info->data())
            return registerForNotification(client, n, *info->template dataAs<RegistrationInfo_T>());
        return registerForNotification(client, n);
    }
    bool clientRegisteredForNotificationNumber(int client, int notification) override {
        return clientRegistered(client, static_cast<Notification_T>(notification));
    }
    bool unregisterForNotificationNumber(int client, int notification) override {
        return unregisterForNotification(client, static_cast<Notification_T>(notification));
    }
    void clearLastNotificationDataForNumber(int notification) override {
        clearLastNotificationData(static_cast<Notification_T>(notification));
    }

    std::shared_ptr<QJNotifierServiceAdapter> getServiceAdapter() override {
        if (!fServiceAdapter) {
            fServiceAdapter = makeServiceAdapter();
            fServiceAdapter->setSilo(fSilo);
            fServiceAdapter->setValid(true);
            fServiceAdapter->setAdaptedNotifier(this);
        }
        return fServiceAdapter;
    }

    // The registration operations, the retained-data operations and notifyClientsWithData are virtual so
    // that a family of notifiers (the location providers) can map kinds, re-stamp retained data and
    // gate what is published; an override calls the template's version for the bookkeeping.
    virtual bool registerForNotification(int client, Notification_T n) {
        return registerForNotification(client, n, RegistrationInfo_T{});
    }

    virtual bool registerForNotification(int client, Notification_T n, const RegistrationInfo_T& info) {
        MutexLock lock(fMutex);
        if (fShutdown)
            return false;
        auto c = fClients.find(client);
        if (c == fClients.end()) {
            QJNotifierDetail::logUnknownClient(fName, client);
            return false;
        }
        const bool wasRegistered = c->second.notifications.count(n) != 0;
        auto record = fNotifications.find(n);
        const bool firstClient = record == fNotifications.end() || record->second.clients.empty();
        fNotifications[n].clients[client] = info;
        // A new registrant hears what is retained for n at once, whether its registration made n's record
        // or found it: an override of getLastNotificationData may answer for a record that did not exist
        // (the filtered location controller's last confident fix), and the first client must hear it as a
        // later one does.
        NotificationData_T last;
        if (!wasRegistered && getLastNotificationData(n, last))
            invokeClientWithData(client, n, QJNotifierData::copyOf(last));
        if (firstClient)
            registerForNotificationInternal(n);
        // The hooks may have changed the tables; look the client up again.
        auto again = fClients.find(client);
        if (!wasRegistered && again != fClients.end())
            again->second.notifications.insert(n);
        return true;
    }

    bool clientRegistered(int client, Notification_T n) {
        MutexLock lock(fMutex);
        auto c = fClients.find(client);
        if (c == fClients.end()) {
            QJNotifierDetail::logUnknownClient(fName, client);
            return false;
        }
        return c->second.notifications.count(n) != 0;
    }

    virtual bool unregisterForNotification(int client, Notification_T n) {
        MutexLock lock(fMutex);
        if (fShutdown)
            return false;
        auto c = fClients.find(client);
        if (c == fClients.end() || !c->second.notifications.count(n))
            return true;
        c->second.notifications.erase(n);
        auto record = fNotifications.find(n);
        if (record == fNotifications.end()) {
            QJNotifierDetail::logNotificationNotFound(fName, notificationName(n));
            return true;
        }
        record->second.clients.erase(client);
        if (record->second.clients.empty())
            unregisterForNotificationInternal(n);
        return true;
    }

    virtual void clearLastNotificationData(Notification_T n) {
        MutexLock lock(fMutex);
        auto record = fNotifications.find(n);
        if (record != fNotifications.end())
            record->second.lastData.reset();
    }

    virtual bool getLastNotificationData(Notification_T n, NotificationData_T& out) {
        MutexLock lock(fMutex);
        auto record = fNotifications.find(n);
        if (record == fNotifications.end() || !record->second.lastData)
            return false;
        out = *record->second.lastData;
        return true;
    }

    bool setLastNotificationData(Notification_T n, const NotificationData_T& data) {
        MutexLock lock(fMutex);
        fNotifications[n].lastData = std::make_shared<NotificationData_T>(data);
        return true;
    }

    void notifyClients(Notification_T n, bool cache, int client = -1) {
        notifyClientsWithData(n, NotificationData_T{}, cache, client, false);
    }

    // The caller holds the mutex. client -1 notifies every registered client.
    virtual void notifyClientsWithData(Notification_T n, const NotificationData_T& data, bool cache,
                                       int client = -1, bool final = false) {
        (void) final;
        assertOwned(__LINE__, __PRETTY_FUNCTION__);
        if (fShutdown)
            return;
        PVLOG_DEBUG(QJNotifierDetail::log(),
                    "{\"msg%{public}.0s\":\"notifyClientsWithData\", \"event\":\"activity\", "
                    "\"name\":\"%{public}s\", "
                    "\"notification\":%{public}d}",
                    "", fName.c_str(), static_cast<int>(n));
        Notification& record = fNotifications[n];
        if (cache)
            record.lastData = std::make_shared<NotificationData_T>(data);
        else
            record.lastData.reset();
        if (record.clients.empty())
            return;
        QJNotifierDataRef payload = QJNotifierData::copyOf(data);
        if (client == -1) {
            invokeClientsWithData(n, payload);
        } else if (fClients.count(client) && record.clients.count(client)) {
            invokeClientWithData(client, n, payload);
        } else {
            QJNotifierDetail::logClientDeregistered(fName, client, notificationName(n));
        }
        pruneGoneClients();
    }

    // notifyClientsWithData(n, data, false) for every client, for data made for this delivery alone: it
    // moves into the payload instead of being copied. Not virtual: it does not pass through an override
    // of notifyClientsWithData, so only a notifier that overrides none may use it.
    void notifyClientsWithMovedData(Notification_T n, NotificationData_T&& data) {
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
        if (record.clients.empty())
            return;
        invokeClientsWithData(n, QJNotifierData::ownerOf(std::move(data)));
        pruneGoneClients();
    }

    void listClients() {
        MutexLock lock(fMutex);
        if (fShutdown) {
            PVLOG_DEBUG(QJNotifierDetail::log(), "%s; already shutdown; not listing clients", fName.c_str());
            return;
        }
        PVLOG_DEBUG(QJNotifierDetail::log(), "%s; listing clients, num clients: %zu", fName.c_str(),
                    fClients.size());
        for (const auto& [number, client] : fClients) {
            for (Notification_T n : client.notifications)
                PVLOG_DEBUG(QJNotifierDetail::log(), "%s; clients, id: %d, notification: %d", fName.c_str(),
                            number, static_cast<int>(n));
        }
    }

    virtual std::string notificationName(Notification_T n) = 0;
    virtual bool registerForNotificationInternal(Notification_T n) = 0;
    virtual bool unregisterForNotificationInternal(Notification_T n) = 0;
    virtual void willNotifyClients(Notification_T n, const NotificationData_T& data,
                                   NotificationInfo_T& info) {
        (void)n;
        (void)data;
        (void)info;
    }
    virtual bool shouldNotifyClient(int client, Notification_T n, const NotificationData_T& data,
                                    NotificationInfo_T& info, RegistrationInfo_T& registration) {
        (void)client;
        (void)n;
        (void)data;
        (void)info;
        (void)registration;
        return true;
    }

    // Whether a client so registered hands the notification on towards where it is awaited (a relay of
    // fixes to the daemon's clients): the first such client's delivery is the hop that the notifying
    // thread runs itself once its item is over (PVDispatchKeepNextHop), where otherwise the first
    // client's would be; the others get woken threads, as they do anyway.
    virtual bool leadsOn(const RegistrationInfo_T& registration) const {
        (void)registration;
        return false;
    }

protected:
    // The service adapter a subclass exposes (a richer protocol's adapter); made on first request.
    virtual std::shared_ptr<QJNotifierServiceAdapter> makeServiceAdapter() {
        return std::make_shared<QJNotifierServiceAdapter>();
    }

    // The registrations of a kind (client number to registration information), null when the kind has
    // no entry. Under the mutex; the pointer is good until the tables change.
    std::map<int, RegistrationInfo_T>* registrationsFor(Notification_T n) {
        assertOwned(__LINE__, __PRETTY_FUNCTION__);
        auto record = fNotifications.find(n);
        return record == fNotifications.end() ? nullptr : &record->second.clients;
    }
    // The clients registered for n with their registration information, in client-number order; empty
    // when there are none (or no entry).
    std::map<int, RegistrationInfo_T> copyRegistrationsFor(Notification_T n) {
        MutexLock lock(fMutex);
        auto* registrations = registrationsFor(n);
        return registrations ? *registrations : std::map<int, RegistrationInfo_T>{};
    }
    // Whether n has an entry in the notification table (one exists once any client has registered).
    bool hasNotificationEntry(Notification_T n) {
        MutexLock lock(fMutex);
        return fNotifications.count(n) != 0;
    }

    void invokeClientsWithData(Notification_T n, const QJNotifierDataRef& payload) {
        assertOwned(__LINE__, __PRETTY_FUNCTION__);
        if (fShutdown)
            return;
        auto record = fNotifications.find(n);
        if (record == fNotifications.end())
            return;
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
            next = client == std::numeric_limits<int>::max() ? client : client + 1;
            if (fClients.count(client) && !keptLead && leadsOn(it->second)) {
                // Delivered in its place among the others; only the thread that runs it differs.
                keptLead = true;
                PVDispatchKeepNextHop keep;
                invokeClientWithData(client, n, payload);
            } else if (fClients.count(client))
                invokeClientWithData(client, n, payload);
            else
                QJNotifierDetail::logClientMissingFromWalk(fName, client);
            if (client == std::numeric_limits<int>::max())
                return;
        }
    }

    void invokeClientWithData(int client, Notification_T n, const QJNotifierDataRef& payload) {
        assertOwned(__LINE__, __PRETTY_FUNCTION__);
        if (fShutdown)
            return;
        auto c = fClients.find(client);
        Notification& record = fNotifications[n];
        if (c == fClients.end())
            return;
        RegistrationInfo_T& registration = record.clients[client];
        if (!shouldNotifyClient(client, n, *payload->template dataAs<NotificationData_T>(), record.info,
                                registration))
            return;
        if (auto coparty = c->second.coparty.lock())
            coparty->onNotification(static_cast<int32_t>(n), payload);
        else
            fGone.insert(client);
    }

private:
    void assertOwned(int line, const char* function) const {
        if (!fMutex.__assertOwned())
            QJNotifierDetail::failNotOwned(__FILE__, line, function);
    }

    // Clients whose coparty went away without forgetting: dropped as if they had unregistered.
    void pruneGoneClients() {
        std::set<int> gone;
        gone.swap(fGone);
        for (int client : gone) {
            if (fClients.count(client))
                removeClient(client);
        }
    }

    BasicMutex fMutex;
    std::string fName;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJSilo> fSilo;
    std::shared_ptr<QJNotifierServiceAdapter> fServiceAdapter;
    std::map<Notification_T, Notification> fNotifications;
    std::map<int, ClientNotifications> fClients;
    std::set<int> fGone;
    int32_t fLastClientNumber = 0;
    bool fShutdown = false;
};

// A client of a notifier service, living on its universe's silo.
template <class Notification_T, class NotificationData_T, class NotificationInfo_T, class RegistrationInfo_T>
class QJNotifier<Notification_T, NotificationData_T, NotificationInfo_T, RegistrationInfo_T>::Client
    : public QJNotifierClientBase {
public:
    using Callback = void (*)(int, const Notification_T&, const NotificationData_T&, void* context);

    // A client of the service named serviceName (a null proxy when the service is absent: then nothing
    // is sent and nothing received).
    Client(const std::string& serviceName, const char* entityName, Callback callback, void* context,
           const std::shared_ptr<QJIntersiloUniverse>& universe)
        : fAdapter(std::make_shared<QJNotifierClientAdapter>(this)), fCallback(callback), fContext(context) {
        fProxy = universe->vendor()->template proxyForService<QJNotifierServiceProtocol>(serviceName);
        attach(entityName, universe);
    }
    // A client of a local notifier on the client's own silo, not vended by name.
    Client(QJNotifierBase& notifier, Callback callback, void* context,
           const std::shared_ptr<QJIntersiloUniverse>& universe)
        : fAdapter(std::make_shared<QJNotifierClientAdapter>(this)), fCallback(callback), fContext(context) {
        QJNotifierDetail::registerProtocols();
        fProxy = QJIntersiloProxy::proxyForRecipientObject<QJNotifierServiceProtocol,
                                                           QJNotifierServiceClientProtocol>(
            notifier.getServiceAdapter(), universe->silo(), notifier.name());
        attach(nullptr, universe);
    }

    ~Client() override {
        if (fProxy)
            fProxy->forget(fAdapter);
        fProxy.reset();
        fAdapter->invalidate();
    }

    // Registration through the proxy: the adapter is the client object (its return address).
    void registerForNotification(Notification_T n, const QJNotifierDataRef& info = nullptr) {
        if (fProxy)
            fProxy->registerForNotification(fAdapter, static_cast<int32_t>(n), info);
    }
    void unregisterForNotification(Notification_T n) {
        if (fProxy)
            fProxy->unregisterForNotification(fAdapter, static_cast<int32_t>(n));
    }

    const std::shared_ptr<QJNotifierServiceProtocol>& proxy() const { return fProxy; }
    const std::shared_ptr<QJNotifierClientAdapter>& adapter() const { return fAdapter; }

    void onNotification(int32_t notification, const QJNotifierDataRef& data) override {
        if (fCallback && data && data->data())
            fCallback(0, static_cast<Notification_T>(notification),
                      *data->template dataAs<NotificationData_T>(), fContext);
    }

protected:
    // A client over a proxy its subclass made (of a protocol that adopts the notifier protocol).
    Client(std::shared_ptr<QJNotifierServiceProtocol> proxy, const char* entityName, Callback callback,
           void* context, const std::shared_ptr<QJIntersiloUniverse>& universe)
        : fAdapter(std::make_shared<QJNotifierClientAdapter>(this)), fProxy(std::move(proxy)),
          fCallback(callback), fContext(context) {
        attach(entityName, universe);
    }

private:
    void attach(const char* entityName, const std::shared_ptr<QJIntersiloUniverse>& universe) {
        if (!fProxy)
            return;
        if (entityName)
            fProxy->setDelegateEntityName(entityName);
        fProxy->registerDelegate(fAdapter, universe->silo());
    }

    std::shared_ptr<QJNotifierClientAdapter> fAdapter;
    std::shared_ptr<QJNotifierServiceProtocol> fProxy;
    Callback fCallback;
    void* fContext;
};
