/*
 * Passes changes in the usage-context store on to clients, by event type and predicate. The first
 * client for such a pair creates one store registration, which later clients share and which goes
 * when the last one leaves. A store callback arrives on the store's thread and only queues work;
 * on the service's silo the current value is read, decoded and sent to each client. The
 * registration map and a lifetime token exist between beginService and endService, and work that
 * arrives after the end finds the token expired and is dropped. History queries skip the
 * registrations but return through the same silo and token check.
 */
#include "Daemon/Positioning/Consort/QJConsortMonitor.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Positioning/Consort/QJConsortLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <functional>

namespace {

constexpr const char* kErrorDomain = "kQJErrorDomain";
// Start of each store identifier, which reads prefix, slash, event name, slash, hash of the
// predicate's description.
constexpr const char* kIdentifierPrefix = "com.veltrix.vantaged.QJConsortMonitor";

// Identifies a client in the logs by its pointer value alone.
std::string clientText(const QJConsortMonitor::Client& client) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%p", static_cast<const void*>(client.get()));
    return buffer;
}

} // namespace

// Builds the key under which a registration is stored, delivered and removed. Starting and
// stopping must pass the same event and an equal predicate, or the stop will not find what the
// start created.
QJConsortMonitorRegistrationId
QJConsortMonitorRegistrationId::withEventAndPredicate(QJConsortEventType event,
                                                      PVUsageContext::Predicate predicate) {
    QJConsortMonitorRegistrationId id;
    id.event = event;
    // Different predicates of one event get different identifiers.
    id.consortIdentifier =
        std::string(kIdentifierPrefix) + "/" + qjconsortEventTypeToString(event) + "/" +
        std::to_string(static_cast<unsigned long>(std::hash<std::string>{}(predicate.description())));
    // The move comes last because the identifier above is computed from the predicate's
    // description.
    id.predicate = std::move(predicate);
    return id;
}

// The identifier is left out because it is derived from the event and the predicate, so equal
// pairs hash alike without it.
size_t QJConsortMonitorRegistrationId::Hash::operator()(const QJConsortMonitorRegistrationId& id) const {
    return std::hash<int64_t>{}(id.event) ^ id.predicate.hash();
}

// A registration emptied through removeClient has already left the store, so the destructor does
// nothing for it and the store is not told twice.
QJConsortRegistration::~QJConsortRegistration() {
    // Discarded with clients (the service ending): the store forgets it once.
    if (!fClients.empty()) {
        fClients.clear();
        deregisterCallback();
    }
}

// A client is held once however often it starts. For example, A registers with the store, A again
// keeps one entry but registers again, and B makes two entries and leaves the store alone. The
// change registration must be set before the first call.
void QJConsortRegistration::addClient(const Client& client) {
    if (std::find(fClients.begin(), fClients.end(), client) == fClients.end())
        fClients.push_back(client);
    // With one client the store registration is (re)made: a repeated start by the sole client too.
    if (fClients.size() == 1)
        registerCallback();
}

// Returns whether the client was present. Leaving the store happens on the step to zero clients;
// the object itself stays until the monitor erases it from the map.
bool QJConsortRegistration::removeClient(const Client& client) {
    auto it = std::find(fClients.begin(), fClients.end(), client);
    if (it == fClients.end())
        return false;
    fClients.erase(it);
    if (fClients.empty())
        deregisterCallback();
    return true;
}

void QJConsortRegistration::registerCallback() {
    PV_ASSERT_MSG(fChangeRegistration != nullptr,
                  "This class doesn't have a callback to register -- you must assign one first");
    // The registration object given here is the one deregisterCallback passes back, so it must not
    // be replaced while clients are present.
    fContext->registerCallback(fChangeRegistration);
}

void QJConsortRegistration::deregisterCallback() {
    PV_ASSERT_MSG(fChangeRegistration != nullptr,
                  "This class doesn't have a callback to deregister -- you must assign one first");
    fContext->deregisterCallback(fChangeRegistration);
}

QJConsortMonitor::QJConsortMonitor()
    : QJIntersiloService(&QJConsortMonitorProtocol::protocolDescriptor(),
                         &QJConsortMonitorClientProtocol::protocolDescriptor()) {}

QJConsortMonitor::~QJConsortMonitor() = default;

QJSiloRef QJConsortMonitor::getSilo() {
    // A function-local static: the silo is created on the first call, and every later call returns
    // the same one.
    static QJSiloRef silo = QJDispatchSilo::create("QJConsortMonitorSilo");
    return silo;
}

void QJConsortMonitor::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJConsortMonitor::registerServiceClass() {
    QJRegisterServiceClass<QJConsortMonitor>(kServiceName);
}

void QJConsortMonitor::beginService() {
    // The number held is never read. Only ownership counts: callbacks keep weak pointers to this
    // object and test whether it still exists. A restart makes a new object, so callbacks from an
    // earlier run stay expired.
    fLifetime = std::make_shared<int>(0);
    fRegisteredEvents.emplace();
}

void QJConsortMonitor::endService() {
    // The token goes first, so work still queued on the silo will find it expired. Emptying the
    // map then destroys the registrations, and those that still have clients leave the store in
    // their destructors.
    fLifetime.reset();
    fRegisteredEvents.reset();
}

// The predicate is derived from the event alone, through its key path. stopDefault derives it the
// same way, which is how a stop finds the registration made by a start.
void QJConsortMonitor::startDefault(QJConsortEventType event, const Client& client) {
    const std::string keyPath = QJConsortRecords::keypathForEvent(event);
    registerClient(client, event, QJConsortRecords::predicateForEvent(event, keyPath));
}

void QJConsortMonitor::stopDefault(QJConsortEventType event, const Client& client) {
    const std::string keyPath = QJConsortRecords::keypathForEvent(event);
    stopMonitoringEvent(event, QJConsortRecords::predicateForEvent(event, keyPath), client);
}

// The named start and stop pairs from here on only fix the event type and use its default
// predicate. The two foreground-app variants with a predicate are the exception.
void QJConsortMonitor::startMonitoringForegroundAppLaunchForClient(Client client) {
    startDefault(QJConsortEventTypeForegroundApp, client);
}
void QJConsortMonitor::stopMonitoringForegroundAppLaunchForClient(Client client) {
    stopDefault(QJConsortEventTypeForegroundApp, client);
}
// The caller's predicate becomes part of the key, so this registration is separate from the
// default foreground-app one unless the predicates are equal. A client that uses both can hear one
// launch twice and has to stop each with its matching call.
void QJConsortMonitor::startMonitoringForegroundAppLaunchWithPredicateForClient(QJConsortPredicate predicate,
                                                                                Client client) {
    registerClient(client, QJConsortEventTypeForegroundApp, QJConsortPredicates::contextPredicate(predicate));
}
void QJConsortMonitor::stopMonitoringForegroundAppLaunchWithPredicateForClient(QJConsortPredicate predicate,
                                                                               Client client) {
    stopMonitoringEvent(QJConsortEventTypeForegroundApp, QJConsortPredicates::contextPredicate(predicate),
                        client);
}
void QJConsortMonitor::startMonitoringAudioOutputRouteConnectedForClient(Client client) {
    startDefault(QJConsortEventTypeAudioOutputRouteConnected, client);
}
void QJConsortMonitor::stopMonitoringAudioOutputRouteConnectedForClient(Client client) {
    stopDefault(QJConsortEventTypeAudioOutputRouteConnected, client);
}
void QJConsortMonitor::startMonitoringBluetoothConnectedForClient(Client client) {
    startDefault(QJConsortEventTypeBluetoothConnected, client);
}
void QJConsortMonitor::stopMonitoringBluetoothConnectedForClient(Client client) {
    stopDefault(QJConsortEventTypeBluetoothConnected, client);
}
void QJConsortMonitor::startMonitoringFirstWakeOfDayForClient(Client client) {
    startDefault(QJConsortEventTypeDeviceFirstWakeOfDay, client);
}
void QJConsortMonitor::stopMonitoringFirstWakeOfDayForClient(Client client) {
    stopDefault(QJConsortEventTypeDeviceFirstWakeOfDay, client);
}
void QJConsortMonitor::startMonitoringDomiraSceneForClient(Client client) {
    startDefault(QJConsortEventTypeDomiraScene, client);
}
void QJConsortMonitor::stopMonitoringDomiraSceneForClient(Client client) {
    stopDefault(QJConsortEventTypeDomiraScene, client);
}
void QJConsortMonitor::startMonitoringDomiraAccessoryForClient(Client client) {
    startDefault(QJConsortEventTypeDomiraAccessory, client);
}
void QJConsortMonitor::stopMonitoringDomiraAccessoryForClient(Client client) {
    stopDefault(QJConsortEventTypeDomiraAccessory, client);
}
void QJConsortMonitor::startMonitoringDomiraAppViewForClient(Client client) {
    startDefault(QJConsortEventTypeDomiraAppView, client);
}
void QJConsortMonitor::stopMonitoringDomiraAppViewForClient(Client client) {
    stopDefault(QJConsortEventTypeDomiraAppView, client);
}
void QJConsortMonitor::startMonitoringNowPlayingForClient(Client client) {
    startDefault(QJConsortEventTypeNowPlaying, client);
}
void QJConsortMonitor::stopMonitoringNowPlayingForClient(Client client) {
    stopDefault(QJConsortEventTypeNowPlaying, client);
}

void QJConsortMonitor::registerClient(const Client& client, QJConsortEventType event,
                                      const PVUsageContext::Predicate& predicate) {
    // Without the map the service is not running, and a null client could not be notified later,
    // so both are ignored without an error.
    if (!fRegisteredEvents || !client)
        return;
    const auto key = QJConsortMonitorRegistrationId::withEventAndPredicate(event, predicate);
    auto it = fRegisteredEvents->find(key);
    if (it == fRegisteredEvents->end()) {
        registerWithConsort(event, predicate);
        // Looked up again because registerWithConsort adds the entry to the map and returns
        // nothing; the iterator from the first search still points at the end.
        it = fRegisteredEvents->find(key);
        if (it == fRegisteredEvents->end()) {
            PVLOG_FAULT(QJConsortLog(), "Unable to register for a usage-context notification, %{public}d",
                        int(event));
            PV_ASSERT_MSG(false, "Unable to register for a usage-context notification");
        }
    }
    // Reached for new and existing registrations alike. For a new one, this first client is what
    // makes the registration go to the store.
    it->second->addClient(client);
    QJ_COMMON_LOG(
        QJConsortLog(), kPVLogTypeDebug, 2,
        "Added %{private}s client to the list of listeners for event type %{private}ld with predicate "
        "%{private}s",
        clientText(client).c_str(), long(event), predicate.description().c_str());
}

// Prepares the registration and puts it in the map, still without clients. The store is told when
// registerClient adds the first client, so the change registration must be set before that.
void QJConsortMonitor::registerWithConsort(QJConsortEventType event,
                                           const PVUsageContext::Predicate& predicate) {
    auto key = QJConsortMonitorRegistrationId::withEventAndPredicate(event, predicate);
    if (fRegisteredEvents->count(key)) {
        PVLOG_FAULT(QJConsortLog(),
                    "Attempting to register for Consort event but already registered, %{public}d",
                    int(event));
        PV_ASSERT_MSG(false, "Attempting to register for Consort event but already registered");
    }
    auto registration = std::make_unique<QJConsortRegistration>(PVUsageContext::UserContext::shared());
    // A weak copy, so that a callback the store still holds does not keep the token alive after
    // endService.
    std::weak_ptr<int> alive = fLifetime;
    // Copied into the callback so that the store's thread can queue work without going through the
    // monitor, which may have ended by then.
    QJSiloRef target = silo();
    auto callback = [this, alive, target, event, predicate](const PVTypeRef& info) {
        // The store's thread: nothing of ours is touched here. The argument can name applications, home
        // scenes and tracks.
        PVLOG_DEFAULT(QJConsortLog(), "Received callback for %{private}s",
                      QJConsortRecords::describe(info).c_str());
        target->async([this, alive, event, predicate] {
            // Tested when the block runs and not when it is queued, since the service can end
            // between the two. The monitor is used only after the test succeeds.
            if (alive.lock())
                deliver(event, predicate);
        });
        return true;
    };
    registration->setChangeRegistration(PVUsageContext::makeRegistration(key.consortIdentifier, predicate,
                                                                         nullptr, nullptr, false, callback));
    // The key is moved here, after its identifier was used above; swapping the two statements
    // would hand the store an emptied identifier.
    fRegisteredEvents->emplace(std::move(key), std::move(registration));
}

// Runs on the silo. The callback's argument is not passed along; the value is read from the
// context at delivery time. If a value changes from A to B before the first block runs, both
// deliveries may read B.
void QJConsortMonitor::deliver(QJConsortEventType event, const PVUsageContext::Predicate& predicate) {
    // The map is optional, so its presence is checked before the search.
    if (!fRegisteredEvents)
        return;
    const std::string keyPath = QJConsortRecords::keypathForEvent(event);
    auto it =
        fRegisteredEvents->find(QJConsortMonitorRegistrationId::withEventAndPredicate(event, predicate));
    if (it == fRegisteredEvents->end())
        return; // the last client left meanwhile
    const auto& context = it->second->context();
    // A client's callback may not reach back in here (it is sent to its silo), but copy anyway.
    const std::vector<Client> clients = it->second->clients();
    for (const Client& client : clients)
        notifyClient(client, event, context->valueForKeyPath(keyPath));
}

// Three events only say that something happened, so their value is ignored. The other five decode
// the value into a record first, and a value that does not decode sends nothing to the client.
void QJConsortMonitor::notifyClient(const Client& client, QJConsortEventType event, const PVTypeRef& value) {
    switch (event) {
    case QJConsortEventTypeAudioOutputRouteConnected:
        client->consortMonitorAudioOutputRouteConnected();
        return;
    case QJConsortEventTypeBluetoothConnected:
        client->consortMonitorBluetoothConnected();
        return;
    case QJConsortEventTypeDeviceFirstWakeOfDay:
        client->consortMonitorDeviceFirstWakeOfDay();
        return;
    case QJConsortEventTypeForegroundApp:
        // The record is moved out to the client; each client's call decodes its own, so one client
        // cannot take the record meant for another.
        if (auto record = QJConsortRecords::foregroundApp(value))
            client->consortMonitorForegroundAppDidLaunch(std::move(*record));
        return;
    case QJConsortEventTypeDomiraScene:
        if (auto record = QJConsortRecords::domiraScene(value))
            client->consortMonitorDomiraSceneDidChange(std::move(*record));
        return;
    case QJConsortEventTypeDomiraAccessory:
        if (auto record = QJConsortRecords::domiraAccessory(value))
            client->consortMonitorDomiraAccessoryDidChange(std::move(*record));
        return;
    case QJConsortEventTypeDomiraAppView:
        if (auto record = QJConsortRecords::domiraAppView(value))
            client->consortMonitorDomiraAppViewDidChange(std::move(*record));
        return;
    case QJConsortEventTypeNowPlaying:
        if (auto record = QJConsortRecords::nowPlaying(value))
            client->consortMonitorNowPlayingDidChange(std::move(*record));
        return;
    // Event types without a client message end up here. The micro-location type, used for history
    // fetches, is one of them. A new event type that can be registered needs its own case above.
    default:
        break;
    }
    PVLOG_FAULT(QJConsortLog(), "Event type does not have a corresponding notification., %{public}d",
                int(event));
    PV_ASSERT_MSG(false, "Event type does not have a corresponding notification.");
}

void QJConsortMonitor::stopMonitoringEvent(QJConsortEventType event,
                                           const PVUsageContext::Predicate& predicate, const Client& client) {
    if (!fRegisteredEvents)
        return;
    auto it =
        fRegisteredEvents->find(QJConsortMonitorRegistrationId::withEventAndPredicate(event, predicate));
    if (it == fRegisteredEvents->end()) {
        // Stopping something never started, or already stopped, is an ordinary case: it is logged
        // at debug level and changes nothing.
        QJ_COMMON_LOG(QJConsortLog(), kPVLogTypeDebug, 2,
                      "Client %{private}s is not registered for event %{public}ld",
                      clientText(client).c_str(), long(event));
        return;
    }
    // The order matters: the client is removed first, and only then can the registration be empty.
    // A client that was not on the list leaves the entry in place. Erasing destroys a registration
    // that has already left the store.
    if (it->second->removeClient(client) && it->second->empty())
        fRegisteredEvents->erase(it);
}

// Removes the client from every event and predicate, including registrations made with a predicate
// of the caller's own.
void QJConsortMonitor::stopMonitoringForClient(Client client) {
    if (!fRegisteredEvents)
        return;
    // Erasing inside the loop would invalidate the iterator it stands on, so emptied keys are
    // gathered first. They are copies because erasing destroys the keys held by the map.
    std::vector<QJConsortMonitorRegistrationId> emptied;
    for (auto& [key, registration] : *fRegisteredEvents)
        if (registration->removeClient(client) && registration->empty())
            emptied.push_back(key);
    for (const auto& key : emptied)
        fRegisteredEvents->erase(key);
}

void QJConsortMonitor::stopMonitoringEvents(const std::vector<std::optional<int64_t>>& events,
                                            const Client& client) {
    for (const auto& boxed : events) {
        PV_ASSERT_MSG(boxed.has_value(), "Event is nil");
        // The range is checked before the cast to the enum, and both ends are allowed. It relies
        // on Unknown being the lowest value and NowPlaying the highest, so a type added beyond
        // NowPlaying must move the upper bound.
        if (*boxed < QJConsortEventTypeUnknown || *boxed > QJConsortEventTypeNowPlaying) {
            PVLOG_FAULT(QJConsortLog(), "Invalid event value, %{public}lld", static_cast<long long>(*boxed));
            PV_ASSERT_MSG(false, "Invalid event value");
        }
        // Only the default registration for the event is looked up. One made with a different
        // predicate stays until it is stopped with that predicate or through
        // stopMonitoringForClient.
        stopDefault(static_cast<QJConsortEventType>(*boxed), client);
    }
}

void QJConsortMonitor::fetchAllMicroLocationEvents(std::optional<double> startDate,
                                                   std::optional<double> endDate, HistoryHandler handler) {
    fetchAllEventsForEventType(QJConsortEventTypeMicroLocations, startDate, endDate, std::move(handler));
}

void QJConsortMonitor::fetchAllEventsForEventType(int64_t event, std::optional<double> startDate,
                                                  std::optional<double> endDate, HistoryHandler handler) {
    PV_ASSERT_MSG(handler != nullptr, "Invalid parameter not satisfying: handler");
    // A missing date leaves that side open: no start and an end of 500 searches from -DBL_MAX to
    // 500. Equal dates pass the check below, while a start of 200 with an end of 100 is a fault.
    const double start = startDate.value_or(-DBL_MAX);
    const double end = endDate.value_or(DBL_MAX);
    if (start > end) {
        PVLOG_FAULT(QJConsortLog(), "Start date isn't before end date, %{public}f, %{public}f", start, end);
        PV_ASSERT_MSG(false, "Start date isn't before end date");
    }
    // Not every event type has a stream to read. In that case the handler is called directly,
    // before this method returns, with no results and an error; a real query answers later on the
    // silo.
    auto stream = QJConsortRecords::streamForEvent(event);
    if (!stream) {
        char text[64];
        std::snprintf(text, sizeof text, "Invalid consort stream type. %ld", long(event));
        handler({}, PVError{kInvalidStreamErrorCode, kErrorDomain, text});
        return;
    }
    PVUsageContext::Query query;
    query.streams = {*stream};
    query.startDate = start;
    query.endDate = end;
    query.offset = 0;
    // An upper bound for one fetch. With the offset at 0 and no second query, a caller gets at
    // most 100000 events.
    query.limit = 100000;
    query.ascending = true; // by "startDate"
    // If the service ends before the results arrive, the handler is not called at all, so a caller
    // must not count on an answer across endService.
    std::weak_ptr<int> alive = fLifetime;
    QJSiloRef target = silo();
    PVUsageContext::executeQuery(
        query, nullptr,
        [target, alive, handler = std::move(handler)](const std::vector<PVContextStore::Event>& results,
                                                      const std::optional<std::string>& error) {
            // The store reports failure as text; it is wrapped with code 0 in the same domain as
            // the invalid-stream error. The handler receives the results as well as the error.
            std::optional<PVError> failure;
            if (error)
                failure = PVError{0, kErrorDomain, *error};
            // Results and error are captured by value, because the references belong to the
            // store's callback and may be gone when the block runs.
            target->async([alive, handler, results, failure] {
                if (alive.lock())
                    handler(results, failure);
            });
        });
}

// One identifier for each event and predicate pair, however many clients share it, and an empty
// list while the service is not running. It reads the map without changing silo, so it has to be
// called where the map is not being changed.
std::vector<std::string> QJConsortMonitor::registrationIdentifiers() const {
    std::vector<std::string> out;
    if (fRegisteredEvents)
        for (const auto& [key, registration] : *fRegisteredEvents)
            out.push_back(key.consortIdentifier);
    return out;
}
