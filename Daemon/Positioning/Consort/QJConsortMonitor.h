#pragma once
// QJConsortMonitor ("QJConsortMonitor", on "QJConsortMonitorSilo"): the daemon's front end to the
// usage-context store. It registers with the store once for every distinct (event, predicate) pair, while
// that pair has clients, and keeps the pair's clients; a change the store reports is read afresh on the
// silo, turned into the event's record and sent to each client of the pair. It also answers the history
// query of the micro-location visits in a date range.
//
// All state is the silo's; the store's callbacks arrive on its own thread and only hop onto the silo.
#include "Daemon/Positioning/Consort/QJConsortRecords.h"
#include "Daemon/Shared/Context/QJConsortMonitorProtocol.h"
#include "Platform/Core/PVError.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The key of a registration: the event and the store predicate (the identifier takes no part).
struct QJConsortMonitorRegistrationId {
    QJConsortEventType event = QJConsortEventTypeUnknown;
    PVUsageContext::Predicate predicate;
    std::string consortIdentifier;

    static QJConsortMonitorRegistrationId withEventAndPredicate(QJConsortEventType event,
                                                                PVUsageContext::Predicate predicate);
    bool operator==(const QJConsortMonitorRegistrationId& other) const {
        return event == other.event && predicate == other.predicate;
    }
    struct Hash {
        size_t operator()(const QJConsortMonitorRegistrationId& id) const;
    };
};

// One live registration with the store: its change registration is registered from the first client's
// arrival to the last one's departure.
class QJConsortRegistration {
public:
    using Client = std::shared_ptr<QJConsortMonitorClientProtocol>;
    explicit QJConsortRegistration(std::shared_ptr<PVUsageContext::UserContext> context)
        : fContext(std::move(context)) {}
    ~QJConsortRegistration();
    QJConsortRegistration(const QJConsortRegistration&) = delete;
    QJConsortRegistration& operator=(const QJConsortRegistration&) = delete;

    void setChangeRegistration(PVUsageContext::ChangeRegistrationRef registration) {
        fChangeRegistration = std::move(registration);
    }
    const std::shared_ptr<PVUsageContext::UserContext>& context() const { return fContext; }
    const std::vector<Client>& clients() const { return fClients; }

    void addClient(const Client& client);
    // True when the client was there.
    bool removeClient(const Client& client);
    bool empty() const { return fClients.empty(); }

private:
    void registerCallback();
    void deregisterCallback();

    std::shared_ptr<PVUsageContext::UserContext> fContext;
    PVUsageContext::ChangeRegistrationRef fChangeRegistration;
    std::vector<Client> fClients; // a set, in arrival order
};

class QJConsortMonitor : public QJIntersiloService, public virtual QJConsortMonitorProtocol {
public:
    using Client = std::shared_ptr<QJConsortMonitorClientProtocol>;
    static constexpr const char* kServiceName = "QJConsortMonitor";
    // Error code of a history query for a type without a stream (domain kQJErrorDomain).
    static constexpr int kInvalidStreamErrorCode = 1;

    QJConsortMonitor();
    ~QJConsortMonitor() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;

    void startMonitoringForegroundAppLaunchForClient(Client client) override;
    void stopMonitoringForegroundAppLaunchForClient(Client client) override;
    void startMonitoringForegroundAppLaunchWithPredicateForClient(QJConsortPredicate predicate,
                                                                  Client client) override;
    void stopMonitoringForegroundAppLaunchWithPredicateForClient(QJConsortPredicate predicate,
                                                                 Client client) override;
    void startMonitoringAudioOutputRouteConnectedForClient(Client client) override;
    void stopMonitoringAudioOutputRouteConnectedForClient(Client client) override;
    void startMonitoringBluetoothConnectedForClient(Client client) override;
    void stopMonitoringBluetoothConnectedForClient(Client client) override;
    void startMonitoringFirstWakeOfDayForClient(Client client) override;
    void stopMonitoringFirstWakeOfDayForClient(Client client) override;
    void startMonitoringDomiraSceneForClient(Client client) override;
    void stopMonitoringDomiraSceneForClient(Client client) override;
    void startMonitoringDomiraAccessoryForClient(Client client) override;
    void stopMonitoringDomiraAccessoryForClient(Client client) override;
    void startMonitoringDomiraAppViewForClient(Client client) override;
    void stopMonitoringDomiraAppViewForClient(Client client) override;
    void startMonitoringNowPlayingForClient(Client client) override;
    void stopMonitoringNowPlayingForClient(Client client) override;
    void stopMonitoringForClient(Client client) override;

    // The history: results (start dates ascending) or an error, on the silo. No date means the most
    // distant past (start) or future (end); the start must not be after the end.
    using HistoryHandler = std::function<void(const std::vector<PVContextStore::Event>& events,
                                              const std::optional<PVError>& error)>;
    void fetchAllMicroLocationEvents(std::optional<double> startDate, std::optional<double> endDate,
                                     HistoryHandler handler);
    void fetchAllEventsForEventType(int64_t event, std::optional<double> startDate,
                                    std::optional<double> endDate, HistoryHandler handler);

    // Each boxed event (a number) stopped with its default predicate; none or a value outside 0 to 9 is a
    // broken invariant.
    void stopMonitoringEvents(const std::vector<std::optional<int64_t>>& events, const Client& client);

    // ---- observation, for tests ----
    size_t registrationCount() const { return fRegisteredEvents ? fRegisteredEvents->size() : 0; }
    std::vector<std::string> registrationIdentifiers() const;

private:
    using Registrations =
        std::unordered_map<QJConsortMonitorRegistrationId, std::unique_ptr<QJConsortRegistration>,
                           QJConsortMonitorRegistrationId::Hash>;

    void startDefault(QJConsortEventType event, const Client& client);
    void stopDefault(QJConsortEventType event, const Client& client);
    void registerClient(const Client& client, QJConsortEventType event,
                        const PVUsageContext::Predicate& predicate);
    void registerWithConsort(QJConsortEventType event, const PVUsageContext::Predicate& predicate);
    void stopMonitoringEvent(QJConsortEventType event, const PVUsageContext::Predicate& predicate,
                             const Client& client);
    void deliver(QJConsortEventType event, const PVUsageContext::Predicate& predicate);
    void notifyClient(const Client& client, QJConsortEventType event, const PVTypeRef& value);

    std::optional<Registrations> fRegisteredEvents;
    std::shared_ptr<int> fLifetime;
};
