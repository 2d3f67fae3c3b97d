#pragma once
// The routine monitor ("QJRoutineMonitor", silo "QJRoutineMonitorSilo"): the daemon's one front end to
// the routine framework. Its clients (the visit manager, the motion-state service, the awareness
// provider, the region monitor, micro-location, harvesting, swimming, motion logging) start and stop visit
// monitoring, visit leeching, low-confidence leeching and scenario triggers by type, and fetch locations
// of interest. Each kind runs at the framework exactly while it has a client: the first client starts
// it, the last one's leaving stops it. Visit monitoring also holds a Wi-Fi scan-cache and an awareness
// registration while it runs. Framework errors are logged and never reach the clients.
#include "Daemon/Shared/Context/QJRoutineMonitorProtocol.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

class QJRoutineEndpoint;
class QJRoutineLocationFeed;
class QJTimer;
class YKRoutineManager;
struct YKVisit;
struct YKRoutineError;
struct YKScenarioTrigger;

// A visit of the framework as the daemon's clients receive it.
QJSignificantVisit QJVisitFromRoutineVisit(const YKVisit& visit);
// How long back "recent" locations of interest reach: 49 days.
constexpr double kQJRoutineRecentInterval = 4233600;

class QJRoutineMonitor : public QJIntersiloService, public virtual QJRoutineMonitorProtocol {
public:
    QJRoutineMonitor();
    ~QJRoutineMonitor() override;

    static bool isSupported();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;

    void startMonitoringScenarioTriggerOfTypeForClient(int32_t type, std::string client,
                                                       std::shared_ptr<QJRoutineMonitorClientProtocol> delegate) override;
    void stopMonitoringScenarioTriggerOfTypeForClient(int32_t type, std::string client,
                                                      std::shared_ptr<QJRoutineMonitorClientProtocol> delegate) override;
    void startMonitoringVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol> client) override;
    void stopMonitoringVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol> client) override;
    void startLeechingVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol> client) override;
    void stopLeechingVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol> client) override;
    void startLeechingLowConfidenceVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol> client) override;
    void stopLeechingLowConfidenceVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol> client) override;
    void fetchLocationsOfInterestWithinDistanceOfLocationWithReply(
        double distance, QJRoutineLocation location,
        QJReply<void(QJRoutineLocationsOfInterest, std::string)> reply) override;
    void fetchLocationsOfInterestOfTypeWithReply(int32_t type,
                                                 QJReply<void(QJRoutineLearnedLocationsOfInterest)> reply) override;
    void fetchRecentLocationsOfInterestWithReply(
        QJReply<void(QJRoutineLocationsOfInterest, std::string)> reply) override;
    void fetchLocationsOfInterestAssociatedToIdentifierWithReply(
        std::string identifier, QJReply<void(QJRoutineLocationsOfInterest, std::string)> reply) override;
    void fetchRoutineModeFromLocationWithReply(QJRoutineLocation location,
                                               QJReply<void(int32_t, std::string)> reply) override;
    void fetchLocationOfInterestAtLocationWithReply(
        QJRoutineLocation location, QJReply<void(QJRoutineLocationOfInterestAt, std::string)> reply) override;
    void fetchNextPredictedLocationsOfInterestFromLocationStartDateTimeIntervalWithReply(
        QJRoutineLocation location, double startDate, double interval,
        QJReply<void(QJRoutineLocationsOfInterest, std::string)> reply) override;
    void fetchPredictedLocationsOfInterestOnDateWithReply(
        double date, QJReply<void(QJRoutineLocationsOfInterest, std::string)> reply) override;
    void fetchPredictedLocationsOfInterestBetweenStartDateEndDateWithReply(
        double startDate, double endDate, QJReply<void(QJRoutineLocationsOfInterest, std::string)> reply) override;

    // What visit monitoring holds and the awareness registration it makes (on the silo; for tests).
    struct Registrations {
        bool scanCache = false;
        bool awareness = false;
        double settledLatencyBudget = 0;
        double settledRetryInterval = 0;
        bool settledServerQuery = false;
        double unsettledLatencyBudget = 0;
        double unsettledRetryInterval = 0;
        bool unsettledServerQuery = false;
    };
    Registrations registrationsForTesting() const;
    // The wake timer's interval (on the silo; for tests).
    double wakeIntervalForTesting() const { return fWakeInterval; }
    // The routine daemon's location feed (on the silo; for tests and the routine service's connection).
    QJRoutineLocationFeed& feed();
    // Notifier callbacks, on the silo.
    void feedLocationNotification(int32_t notification, const QJLocationProvider_Type::NotificationData& data);
    void feedClientManagerNotification(int32_t notification, int32_t value);
    // The routine bundle ("<system library>/LocationBundles/Routine.bundle").
    static std::string bundlePath();

    struct Clients;

private:
    using ClientRef = std::shared_ptr<QJRoutineMonitorClientProtocol>;
    enum class VisitKind { Monitored, Leeched, LowConfidence };

    void onVisit(VisitKind kind, const std::optional<YKVisit>& visit, const std::optional<YKRoutineError>& error);
    void onTrigger(uint32_t type, const std::optional<YKScenarioTrigger>& trigger,
                   const std::optional<YKRoutineError>& error);
    // A framework handler that re-posts its arguments onto the silo while this monitor lives.
    template <typename... Args>
    std::function<void(Args...)> onSilo(std::type_identity_t<std::function<void(QJRoutineMonitor&, Args...)>> work);
    void setVisitRegistrations(bool on);
    void checkAuthorization();
    void readAwarenessParameters();
    void readWakeInterval();

    std::unique_ptr<Clients> fClients;
    std::unique_ptr<YKRoutineManager> fRoutineManager;
    std::unique_ptr<QJRoutineLocationFeed> fFeed;
    std::unique_ptr<QJRoutineEndpoint> fEndpoint;
    std::shared_ptr<QJTimer> fWakeTimer;
    std::vector<ClientRef> fVisitClients;
    std::vector<ClientRef> fLeechClients;
    std::vector<ClientRef> fLowConfidenceVisitLeechClients;
    // Emptied sets stay: the end of the service stops every type that ever had a client.
    std::map<uint32_t, std::vector<ClientRef>> fScenarioTriggerClients;
    Registrations fRegistrations;
    // How often the wake timer asks for the routine daemon's launch ("RoutineWakeInterval", seconds).
    double fWakeInterval = 300;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
