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
//
// This header declares the notifier and defines its client: what the clients of a service need. The
// notifier's members are defined in QJNotifierImpl.h, which only the sources that implement or drive a
// notifier include (through the notifier's own header), so that a change there rebuilds those alone. A
// notifier included by many sources is instantiated once instead (extern template in its header, the
// explicit instantiation in its source).
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Platform/Dispatch/PVDispatchInline.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"
#include "Shared/Intersilo/Runtime/QJNotifierValue.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <initializer_list>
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
    // One publication's data, retained and delivered as one immutable block.
    using Payload = std::shared_ptr<QJNotifierValue<NotificationData_T>>;
    struct Notification {
        std::map<int, RegistrationInfo_T> clients;
        Payload lastData;
        NotificationInfo_T info{};
    };
    struct ClientNotifications {
        std::set<Notification_T> notifications;
        QJNotifierServiceAdapter::Coparty coparty;
    };
    class Client;

    QJNotifier(std::string name, std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJNotifier() override;

    Mutex& mutex() { return fMutex; }
    const std::string& name() const override { return fName; }
    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }
    bool isShutdown() const { return fShutdown; }

    void shutdown() override;
    int addClient(const QJNotifierServiceAdapter::Coparty& coparty) override;
    void removeClient(int client) override;
    bool registerForNotificationNumber(int client, int notification, const QJNotifierDataRef& info) override;
    bool clientRegisteredForNotificationNumber(int client, int notification) override;
    bool unregisterForNotificationNumber(int client, int notification) override;
    void clearLastNotificationDataForNumber(int notification) override;
    std::shared_ptr<QJNotifierServiceAdapter> getServiceAdapter() override;

    // The registration operations, the retained-data operations and notifyClientsWithData are virtual so
    // that a family of notifiers (the location providers) can map kinds, re-stamp retained data and
    // gate what is published; an override calls the template's version for the bookkeeping.
    virtual bool registerForNotification(int client, Notification_T n);
    virtual bool registerForNotification(int client, Notification_T n, const RegistrationInfo_T& info);
    bool clientRegistered(int client, Notification_T n);
    virtual bool unregisterForNotification(int client, Notification_T n);
    virtual void clearLastNotificationData(Notification_T n);
    virtual bool getLastNotificationData(Notification_T n, NotificationData_T& out);
    bool setLastNotificationData(Notification_T n, const NotificationData_T& data);
    void notifyClients(Notification_T n, bool cache, int client = -1);

    // The caller holds the mutex. client -1 notifies every registered client.
    virtual void notifyClientsWithData(Notification_T n, const NotificationData_T& data, bool cache,
                                       int client = -1, bool final = false);

    // notifyClientsWithData(n, data, false) for every client, for data made for this delivery alone: it
    // moves into the payload instead of being copied. Not virtual: it does not pass through an override
    // of notifyClientsWithData, so only a notifier that overrides none may use it.
    void notifyClientsWithMovedData(Notification_T n, NotificationData_T&& data);

    void listClients();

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
    virtual std::shared_ptr<QJNotifierServiceAdapter> makeServiceAdapter();

    // notifyClientsWithData(n, data, cache, client) as one of a publication of the same data under
    // several kinds: the payload is made at the first kind that needs one (payloadFor(data, kinds)) and
    // kept in shared for the others, whose clients and retained data then share it. The caller holds the
    // mutex; this passes through no override of notifyClientsWithData.
    void notifyClientsSharingPayload(Notification_T n, const NotificationData_T& data, bool cache, int client,
                                     Payload& shared, std::initializer_list<Notification_T> kinds);
    // A payload holding data, for a publication under kinds. The block retained under them is written
    // again instead of a new one made when nothing else holds it (no client still has the last
    // publication, no other kind retains it), as is the case at a steady flow of fixes.
    Payload payloadFor(const NotificationData_T& data, std::initializer_list<Notification_T> kinds);

    // The registrations of a kind (client number to registration information), null when the kind has
    // no entry. Under the mutex; the pointer is good until the tables change.
    std::map<int, RegistrationInfo_T>* registrationsFor(Notification_T n);
    // The clients registered for n with their registration information, in client-number order; empty
    // when there are none (or no entry).
    std::map<int, RegistrationInfo_T> copyRegistrationsFor(Notification_T n);
    // Whether n has an entry in the notification table (one exists once any client has registered).
    bool hasNotificationEntry(Notification_T n);

    void invokeClientsWithData(Notification_T n, const QJNotifierDataRef& payload);
    void invokeClientWithData(int client, Notification_T n, const QJNotifierDataRef& payload);

private:
    void assertOwned(int line, const char* function) const {
        if (!fMutex.__assertOwned())
            QJNotifierDetail::failNotOwned(__FILE__, line, function);
    }

    // Clients whose coparty went away without forgetting: dropped as if they had unregistered.
    void pruneGoneClients();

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
    // The same, and registered runs on this client's silo once the service holds the registration (never
    // without a service): a read of the service's state made then misses no later notification.
    void registerForNotificationWithReply(Notification_T n, QJReply<void()> registered,
                                          const QJNotifierDataRef& info = nullptr) {
        if (fProxy)
            fProxy->registerForNotificationWithReply(fAdapter, static_cast<int32_t>(n), info,
                                                     std::move(registered));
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
