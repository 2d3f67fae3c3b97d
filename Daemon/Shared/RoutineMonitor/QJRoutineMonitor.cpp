/*
 * Shares one routine framework manager among many daemon clients and keeps the routine daemon's
 * feed supplied with locations. Each kind of visit and each trigger type has a client list: the
 * first client starts the framework, the last one stops it, and framework events return to the
 * silo through onSilo before they are handed out. Location, authorization and client-manager
 * notifications go to the feed, which acts outward through hooks set in beginService. The fetch
 * methods forward a query and reply from the framework's handler. beginService must come before
 * notifications or feed(), and endService releases the sources of events before the feed.
 */
#include "Daemon/Shared/RoutineMonitor/QJRoutineMonitor.h"

#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionManagerProtocol.h"
#include "Daemon/Core/AppLifecycle/QJApplicationLifecycleManagerProtocol.h"
#include "Daemon/Core/Awareness/QJLocationAwarenessProviderTypes.h"
#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/RoutineMonitor/QJRoutineEndpoint.h"
#include "Daemon/Shared/RoutineMonitor/QJRoutineLocationFeed.h"
#include "Daemon/Shared/Utilities/QJServiceLocationProvider.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Routine/YKRoutineManager.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace {

PVLogRef routineLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Routine");
    return log;
}

constexpr const char* kRoutineNotification = "com.veltrix.vantaged.routine";

// Builds the text used in the log lines: no error gives "(null)", and an error of domain "D" with
// code 2 gives "D 2". The error's description is left out here; the fetch methods pass that to
// their callers instead.
std::string describe(const std::optional<YKRoutineError>& error) {
    if (!error)
        return "(null)";
    return error->domain + " " + std::to_string(error->code);
}

// An expected error of the framework (code 1: nothing to report) is no fault; one of another domain is
// not the framework's to report.
bool unexpected(const YKRoutineError& error) {
    // In the framework's domain code 1 gives false and code 2 gives true; code 2 of another domain
    // gives false. The result affects logging alone: onVisit and onTrigger deliver nothing on an
    // error of either sort.
    return error.domain == kYKRoutineErrorDomain && error.code != 1;
}

YKLocation frameworkLocation(const QJRoutineLocation& l) {
    return {l.latitude, l.longitude, l.horizontalAccuracy, l.timestamp};
}

QJRoutineLocationOfInterest locationOfInterest(const YKLocationOfInterest& l) {
    return {l.type, l.latitude, l.longitude, l.identifier, l.uncertainty, l.visitCount};
}

// An absent result and an empty one both become an empty list, so a caller can tell failure from
// "nothing found" only by the error text sent beside it.
QJRoutineLocationsOfInterest locationsOfInterest(const std::optional<std::vector<YKLocationOfInterest>>& found) {
    QJRoutineLocationsOfInterest out;
    if (found)
        for (const YKLocationOfInterest& l : *found)
            out.push_back(locationOfInterest(l));
    return out;
}

// The framework's handlers are copied; a reply is not.
template <typename Reply>
std::shared_ptr<Reply> shared(Reply reply) {
    // std::function needs a copyable target, and a lambda holding a move-only reply is not one.
    // Through the shared pointer the copies of a handler all refer to the same reply object, which
    // lives until the last copy is gone.
    return std::make_shared<Reply>(std::move(reply));
}

// Adds the client once; true when the set was empty before.
template <typename T>
bool join(std::vector<T>& set, const T& client) {
    const bool wasEmpty = set.empty();
    // A client that starts twice still has a single entry, so it receives each event once and a
    // single stop removes it; starts and stops need not balance.
    if (std::find(set.begin(), set.end(), client) == set.end())
        set.push_back(client);
    return wasEmpty;
}
// Removes the client; true when the set is empty after (also when it was not there).
template <typename T>
bool leave(std::vector<T>& set, const T& client) {
    // With clients A and B in the set, removing A returns false and the framework keeps running;
    // removing B then returns true and the caller stops it.
    set.erase(std::remove(set.begin(), set.end(), client), set.end());
    return set.empty();
}

} // namespace

// Converts the framework's visit into the form the clients receive. A visit without an exit gets
// the "unknown" departure date, so clients must compare with kQJSignificantVisitDateUnknown before
// they treat departureDate as a time.
QJSignificantVisit QJVisitFromRoutineVisit(const YKVisit& visit) {
    QJSignificantVisit v;
    v.latitude = visit.latitude;
    v.longitude = visit.longitude;
    v.horizontalAccuracy = visit.uncertainty;
    v.arrivalDate = visit.entry;
    v.departureDate = visit.exit.value_or(kQJSignificantVisitDateUnknown);
    v.detectionDate = visit.date;
    return v;
}

// Holds the connections to other services; a null member means that service is not enabled or the
// monitor is not running, so users test before calling. routineLocations is built on
// *routineProvider: the provider is declared first and therefore destroyed after it, and
// endService keeps the same order by hand.
struct QJRoutineMonitor::Clients {
    std::shared_ptr<QJServiceLocationProvider> routineProvider;
    std::unique_ptr<QJLocationProvider_Type::Client> routineLocations;
    std::unique_ptr<QJClientManager_Type::Client> clientManager;
    std::unique_ptr<QJLocationProvider_Type::Client> filteredLocations;
    std::unique_ptr<QJWifiService_Type::Client> wifi;
    std::unique_ptr<QJLocationAwarenessProvider_Type::Client> awareness;
    std::shared_ptr<QJApplicationLifecycleManagerProtocol> lifecycle;
    // The suggested-action service exists on phone-class devices only; without it no application is
    // ever predicted.
    std::shared_ptr<QJSuggestedActionServiceProtocol> suggestions;
    std::shared_ptr<QJIntersiloProxyDelegateProtocol> suggestionsAdapter;
};

namespace {
// The return address of the suggested-action service's lists (on the monitor's silo); invalidated when
// the service ends.
class SuggestionsAdapter final : public QJIntersiloProxyDelegateProtocol,
                                 public virtual QJSuggestedActionClientProtocol {
public:
    explicit SuggestionsAdapter(std::function<void(QJPredictedApplications)> receive) : fReceive(std::move(receive)) {}
    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }
    // Drops a list that arrives after setValid(false). endService relies on this, since the
    // service may still hold a reference to the adapter when the monitor lets go of it.
    void onPredictedApplications(QJPredictedApplications applications) override {
        if (fValid)
            fReceive(std::move(applications));
    }

private:
    std::function<void(QJPredictedApplications)> fReceive;
    // Atomic, so that validity can be changed on one thread while a delivery checks it on another.
    std::atomic<bool> fValid{true};
};
} // namespace

namespace {
namespace Lp = QJLocationProvider_Type;
// The context is the monitor passed as this when the client was created. The routine provider's
// client and the filtered controller's client share this callback, so the feed does not learn
// which source a fix came from; a fix repeated by the second source is left to the feed's
// duplicate check.
void onLocation(int, const Lp::Notification& n, const Lp::NotificationData& data, void* context) {
    QJCallbackProfilerSetName("QJ: QJRoutineMonitor::onLocationNotification");
    static_cast<QJRoutineMonitor*>(context)->feedLocationNotification(int32_t(n), data);
}
void onManager(int, const QJClientManager_Type::Notification& n, const QJClientManager_Type::NotificationData& data,
               void* context) {
    QJCallbackProfilerSetName("QJ: QJRoutineMonitor::onClientManagerNotification");
    static_cast<QJRoutineMonitor*>(context)->feedClientManagerNotification(n, data.second);
}
} // namespace

QJRoutineMonitor::QJRoutineMonitor()
    : QJIntersiloService(&QJRoutineMonitorProtocol::protocolDescriptor(),
                         &QJRoutineMonitorClientProtocol::protocolDescriptor()),
      fClients(std::make_unique<Clients>()) {}

// Turns off the blocks that hold a weak reference to fAlive. They check both that the token still
// exists and that it is true, so one that runs later does not touch the monitor.
QJRoutineMonitor::~QJRoutineMonitor() {
    *fAlive = false;
}

bool QJRoutineMonitor::isSupported() {
    static const bool supported = YKRoutineManager::classIsPresent();
    return supported;
}

// A function-local static, created on first use: instances of the monitor share the one silo.
// Timer firings, framework events and suggestion lists are brought here, which is why the client
// lists and the feed are used without a lock.
QJSiloRef QJRoutineMonitor::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJRoutineMonitorSilo");
    return silo;
}

void QJRoutineMonitor::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJRoutineMonitor::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<QJRoutineMonitor>("QJRoutineMonitor"); });
}

// Wraps a member action as a handler that the framework may call on its own thread. The handler
// only posts a block to the silo; the block checks the alive token there and then runs the action.
// type_identity_t keeps Args from being deduced from the lambda, so callers name the argument
// types explicitly.
template <typename... Args>
std::function<void(Args...)> QJRoutineMonitor::onSilo(
    std::type_identity_t<std::function<void(QJRoutineMonitor&, Args...)>> work) {
    std::weak_ptr<bool> alive = fAlive;
    return [this, alive, work = std::move(work)](Args... args) {
        // The arguments are captured by copy because the block runs after the framework's call has
        // returned.
        getSilo()->async([this, alive, work, args...] {
            auto token = alive.lock();
            if (token && *token)
                work(*this, args...);
        });
    };
}

// Builds the timer, the feed and the endpoint before it registers for notifications, because the
// notification handlers use fFeed without a null check. Services that are not enabled leave their
// client null, and the monitor then runs without that function.
void QJRoutineMonitor::beginService() {
    const auto u = universe();
    const auto& vendor = u->vendor();
    fWakeTimer = getSilo()->newTimer();
    std::weak_ptr<bool> alive = fAlive;
    // The handler checks fFeed as well as the token: endService destroys the feed before it
    // invalidates the timer, while the monitor itself, and so the token, is still alive.
    fWakeTimer->setHandler([this, alive] {
        auto token = alive.lock();
        if (token && *token && fFeed) {
            QJCallbackProfilerSetName("QJ: QJRoutineMonitor::onWakeHabitradTimer");
            fFeed->onWakeTimer();
        }
    });
    // Must precede any arming, since the setWakeTimer hook reads fWakeInterval at the moment it
    // starts the timer.
    readWakeInterval();
    QJRoutineLocationFeed::Hooks hooks;
    // The first firing comes a whole interval after arming: with 300 s, at 300, 600 and so on.
    // Disarming moves the next firing to "never" instead of invalidating the timer, so that it can
    // be armed again. The hooks capture this without a token because they belong to the feed,
    // which the monitor owns.
    hooks.setWakeTimer = [this](bool armed) {
        if (armed)
            fWakeTimer->setNextFireAfterDelay(fWakeInterval, fWakeInterval);
        else
            fWakeTimer->setNextFireTime(kQJTimerNever, kQJTimerNever);
    };
    // The filtered client is created without registrations, so it supplies nothing until
    // diminished mode turns these two on. They are the same kinds of fix that the routine
    // provider's client asks for, and they reach the feed by the same path.
    hooks.setFilteredLocations = [this](bool on) {
        if (!fClients->filteredLocations)
            return;
        for (auto n : {Lp::kNotificationLocationBystander, Lp::kNotificationWifiLocationBatched}) {
            if (on)
                fClients->filteredLocations->registerForNotification(n);
            else
                fClients->filteredLocations->unregisterForNotification(n);
        }
    };
    hooks.wakeRoutineDaemon = [this] {
        if (fClients->lifecycle)
            fClients->lifecycle->ruraveVaemon(bundlePath());
    };
    // suggestions and suggestionsAdapter are filled in further down; the hook reads them when it
    // is called, not when it is created. The cast is needed because the adapter is stored as a
    // proxy delegate, while the service expects its client interface.
    hooks.setPredictedApplications = [this](bool on) {
        if (!fClients->suggestions)
            return;
        auto client = std::dynamic_pointer_cast<QJSuggestedActionClientProtocol>(fClients->suggestionsAdapter);
        if (on)
            fClients->suggestions->startMonitoringPredictedApplicationsForClient(client);
        else
            fClients->suggestions->stopMonitoringPredictedApplicationsForClient(client);
    };
    fFeed = std::make_unique<QJRoutineLocationFeed>(std::move(hooks));
    if (vendor->isServiceEnabled("QJSuggestedActionManager"))
        fClients->suggestions = vendor->proxyForService<QJSuggestedActionServiceProtocol>("QJSuggestedActionManager");
    if (fClients->suggestions) {
        std::weak_ptr<bool> feedAlive = fAlive;
        fClients->suggestionsAdapter = std::make_shared<SuggestionsAdapter>([this, feedAlive](QJPredictedApplications a) {
            auto token = feedAlive.lock();
            if (token && *token && fFeed)
                fFeed->onPredictedApplications(std::move(a));
        });
        fClients->suggestions->registerDelegate(fClients->suggestionsAdapter, getSilo());
        fClients->suggestions->setDelegateEntityName("QJRoutineMonitor");
    }
    // Stays an empty function when there is no suggestion service, and the endpoint receives it in
    // that state.
    QJRoutineEndpoint::PredictedApplicationsQuery query;
    if (fClients->suggestions) {
        // Held weakly so that the query does not keep the service proxy alive after endService
        // releases it. Once the proxy is gone the query answers with an empty list, so the asker
        // still hears back.
        std::weak_ptr<QJSuggestedActionServiceProtocol> weakSuggestions = fClients->suggestions;
        query = [weakSuggestions](const QJRoutineLocation& at, std::function<void(QJPredictedApplications)> answer) {
            auto suggestions = weakSuggestions.lock();
            if (!suggestions)
                return answer({});
            suggestions->fetchPredictedApplicationsAtLocationWithReply(
                at, QJReply<void(QJPredictedApplications)>(
                        [answer](QJPredictedApplications a) { answer(std::move(a)); }));
        };
    }
    // The endpoint needs the underlying dispatch queue, which only a QJDispatchSilo offers; with
    // another kind of silo there is no endpoint. It is built from *fFeed, so it must be destroyed
    // before the feed.
    if (auto silo = std::dynamic_pointer_cast<QJDispatchSilo>(getSilo()))
        fEndpoint = std::make_unique<QJRoutineEndpoint>(*fFeed, silo->queue(), std::move(query));
    // Without a bundle path or the location controller routineProvider stays null.
    // checkAuthorization then reads status 0 and never authorizes the feed, though diminished mode
    // can still collect through the filtered client.
    if (!bundlePath().empty() && vendor->isServiceEnabled("QJLocationController")) {
        fClients->routineProvider = std::make_shared<QJServiceLocationProvider>("Routine", u);
        fClients->routineLocations = std::make_unique<Lp::Client>(*fClients->routineProvider, u, &onLocation, this);
        for (auto n : {Lp::kNotificationLocationBystander, Lp::kNotificationWifiLocationBatched,
                       Lp::kNotificationServiceAuthorization})
            fClients->routineLocations->registerForNotification(n);
    }
    if (vendor->isServiceEnabled("QJClientManager")) {
        fClients->clientManager = QJClientManager_Type::Client::create("QJRoutineMonitor", &onManager, this, u);
        fClients->clientManager->registerForNotification(QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
        fClients->clientManager->registerForNotification(QJClientManager_Type::kNotificationClientsReset);
    }
    if (vendor->isServiceEnabled("QJFilteredLocationController"))
        fClients->filteredLocations =
            std::make_unique<Lp::Client>("QJRoutineMonitor", "QJFilteredLocationController", u, &onLocation, this);
    if (vendor->isServiceEnabled("QJApplicationLifecycleManager"))
        fClients->lifecycle = vendor->proxyForService<QJApplicationLifecycleManagerProtocol>("QJApplicationLifecycleManager");
    // Clients only of the services this vendor has: the registrations are kept as state either way.
    if (vendor->isServiceEnabled("QJWifiService"))
        fClients->wifi = QJWifiService_Type::Client::create(
            "QJRoutineMonitor",
            [](int, const QJWifiService_Type::Notification&, const QJWifiService_Type::NotificationData&, void*) {},
            this, u);
    fRoutineManager = std::make_unique<YKRoutineManager>();
    PVNotify::post(kRoutineNotification);
    // The awareness handler is empty, like the Wi-Fi one above: what these services deliver is not
    // used here. The clients exist so that setVisitRegistrations can register requests with the
    // services while visits are monitored.
    if (vendor->isServiceEnabled("QJLocationAwarenessProvider"))
        fClients->awareness = QJLocationAwarenessProvider_Type::Client::create(
            [](int, const QJLocationAwarenessProvider_Type::Notification&,
               const QJLocationAwarenessProvider_Type::NotificationData&, void*) {},
            this, u);
    // The defaults are written first and readAwarenessParameters runs after them, so a value found
    // in the settings replaces its default.
    fRegistrations.settledLatencyBudget = 3600;
    fRegistrations.settledRetryInterval = 3600;
    fRegistrations.unsettledLatencyBudget = 900;
    fRegistrations.unsettledRetryInterval = 900;
    readAwarenessParameters();
}

// Reads optional overrides from the settings; without the parameter set the defaults stay. The
// values are copied into a registration when setVisitRegistrations(true) runs, so a later change
// to fRegistrations does not alter a registration already made.
void QJRoutineMonitor::readAwarenessParameters() {
    QJNameValuePair parameters;
    if (!QJDaemonSettings::instance()->get("SLVAwarenessParameters", parameters))
        return;
    std::vector<std::string> keys;
    parameters.getKeys(keys);
    PVLOG_DEFAULT(routineLog(), "#slv Overriding awareness parameters, foundParameters, %{public}zu keys",
                  keys.size());
    Registrations& r = fRegistrations;
    parameters.getExact("SettledLatencyBudget", r.settledLatencyBudget);
    parameters.getExact("UnsettledLatencyBudget", r.unsettledLatencyBudget);
    parameters.getExact("SettledRetryRate", r.settledRetryInterval);
    parameters.getExact("UnsettledRetryRate", r.unsettledRetryInterval);
    parameters.getExact("SettledQueryPXR", r.settledServerQuery);
    parameters.getExact("UnsettledQueryPXR", r.unsettledServerQuery);
}

// Starts from the default, so each early return leaves a usable interval. A setting of 60 is
// taken; 0.5, a NaN or an infinity is refused and 300 stays. The finite test is needed on its own
// because NaN < 1 is false and infinity is not below 1.
void QJRoutineMonitor::readWakeInterval() {
    fWakeInterval = QJRoutineLocationFeed::kWakeInterval;
    double interval = 0;
    if (!QJDaemonSettings::instance()->get("RoutineWakeInterval", interval))
        return;
    // A second at least: the timer asks the lifecycle manager for a launch at every firing.
    if (!std::isfinite(interval) || interval < 1) {
        PVLOG_ERROR(routineLog(), "#Warning RoutineWakeInterval %{public}g refused; the routine daemon is woken every %{public}.0f s",
                    interval, QJRoutineLocationFeed::kWakeInterval);
        return;
    }
    fWakeInterval = interval;
    PVLOG_DEFAULT(routineLog(), "the routine daemon is woken every %{public}g s", fWakeInterval);
}

// Takes down what beginService built, sources first: the notification clients go before the feed,
// because their callbacks use fFeed without a null check. Members are left null, and the start,
// stop and fetch methods test fRoutineManager before they call the framework.
void QJRoutineMonitor::endService() {
    fClients->routineLocations.reset();
    fClients->clientManager.reset();
    fClients->filteredLocations.reset();
    fClients->wifi.reset();
    fClients->awareness.reset();
    fClients->routineProvider.reset();
    fClients->lifecycle.reset();
    // Marked invalid before the service is released, so a list still on its way is dropped by the
    // adapter.
    if (fClients->suggestionsAdapter)
        fClients->suggestionsAdapter->setValid(false);
    fClients->suggestions.reset();
    fClients->suggestionsAdapter.reset();
    // Goes before the feed it was built from.
    fEndpoint.reset();
    fFeed.reset();
    // The timer outlives the feed because the feed's setWakeTimer hook uses fWakeTimer without a
    // null check.
    if (fWakeTimer)
        fWakeTimer->invalidate();
    fWakeTimer.reset();
    if (fRoutineManager) {
        // The framework hears every stop, whether or not anything ran.
        fRoutineManager->stopMonitoringVisits();
        fRoutineManager->stopLeechingVisits();
        fRoutineManager->stopLeechingLowConfidenceVisits();
        // A type keeps its map entry after its last client has left, so this also stops types that
        // were already stopped one by one.
        for (const auto& [type, clients] : fScenarioTriggerClients)
            fRoutineManager->stopMonitoringScenarioTriggerOfType(type);
    }
    // A framework event already posted to the silo can still run after this, as the monitor is
    // alive. It then finds empty lists and reaches no client.
    fVisitClients.clear();
    fLeechClients.clear();
    fLowConfidenceVisitLeechClients.clear();
    fScenarioTriggerClients.clear();
    fRegistrations.scanCache = fRegistrations.awareness = false;
    fRoutineManager.reset();
}

QJRoutineMonitor::Registrations QJRoutineMonitor::registrationsForTesting() const {
    return fRegistrations;
}

// Called with true for the first monitoring client and with false after the last one; the two
// leeching kinds do not come here. The budgets and retry intervals are read from fRegistrations at
// this moment, so the settings must have been read before.
void QJRoutineMonitor::setVisitRegistrations(bool on) {
    fRegistrations.scanCache = fRegistrations.awareness = on;
    if (on) {
        if (fClients->wifi)
            fClients->wifi->registerWithInfo(QJWifiService_Type::kNotificationScanCache,
                                             QJWifiService_Type::RegInfo{3600, true, false});
        if (fClients->awareness) {
            QJLocationAwarenessProvider_Type::RegInfo info;
            info.settledLatencyBudget = fRegistrations.settledLatencyBudget;
            info.settledRetryInterval = fRegistrations.settledRetryInterval;
            info.settledServerQuery = fRegistrations.settledServerQuery;
            info.unsettledLatencyBudget = fRegistrations.unsettledLatencyBudget;
            info.unsettledRetryInterval = fRegistrations.unsettledRetryInterval;
            info.unsettledServerQuery = fRegistrations.unsettledServerQuery;
            fClients->awareness->registerWithInfo(QJLocationAwarenessProvider_Type::kNotificationLocation, info);
        }
    } else {
        if (fClients->wifi)
            fClients->wifi->unregisterForNotification(QJWifiService_Type::kNotificationScanCache);
        if (fClients->awareness)
            fClients->awareness->unregisterForNotification(QJLocationAwarenessProvider_Type::kNotificationLocation);
    }
}

// The emptiness test comes before join: only the first client starts the framework, and later ones
// share the handler already installed. That handler captures no client; onVisit looks up the list
// when a visit arrives, so clients may join or leave without a new framework call.
void QJRoutineMonitor::startMonitoringVisitsForClient(ClientRef client) {
    if (fVisitClients.empty() && fRoutineManager) {
        PVLOG_DEFAULT(routineLog(), "#slv telling habitrad to start visit monitoring");
        fRoutineManager->startMonitoringVisitsWithHandler(
            onSilo<std::optional<YKVisit>, std::optional<YKRoutineError>>(
                [](QJRoutineMonitor& m, std::optional<YKVisit> v, std::optional<YKRoutineError> e) {
                    m.onVisit(VisitKind::Monitored, v, e);
                }));
        setVisitRegistrations(true);
    }
    join(fVisitClients, client);
    // Reported after each start; the feed acts only when its diminished mode really changes, so a
    // second client has no effect there.
    if (fFeed)
        fFeed->setHasVisitClients(!fVisitClients.empty());
}

void QJRoutineMonitor::stopMonitoringVisitsForClient(ClientRef client) {
    // leave comes first in the condition so that the client is removed even when there is no
    // routine manager; swapping the operands would keep it in the list in that case.
    if (leave(fVisitClients, client) && fRoutineManager) {
        PVLOG_DEFAULT(routineLog(), "#slv telling habitrad to stop visit monitoring");
        fRoutineManager->stopMonitoringVisits();
        setVisitRegistrations(false);
    }
    // Once the last client is gone this ends diminished mode if it was on: the filtered source is
    // unregistered and the wake timer disarmed.
    if (fFeed)
        fFeed->setHasVisitClients(!fVisitClients.empty());
}

// Leeching has its own list and its own framework call. Unlike monitoring it makes no Wi-Fi or
// awareness registration and does not count as a visit client for diminished mode.
void QJRoutineMonitor::startLeechingVisitsForClient(ClientRef client) {
    if (fLeechClients.empty() && fRoutineManager) {
        PVLOG_DEFAULT(routineLog(), "#slv Telling habitrad to start visit leeching");
        fRoutineManager->startLeechingVisitsWithHandler(
            onSilo<std::optional<YKVisit>, std::optional<YKRoutineError>>(
                [](QJRoutineMonitor& m, std::optional<YKVisit> v, std::optional<YKRoutineError> e) {
                    m.onVisit(VisitKind::Leeched, v, e);
                }));
    }
    join(fLeechClients, client);
}

void QJRoutineMonitor::stopLeechingVisitsForClient(ClientRef client) {
    if (leave(fLeechClients, client) && fRoutineManager) {
        PVLOG_DEFAULT(routineLog(), "#slv Telling habitrad to stop visit leeching");
        fRoutineManager->stopLeechingVisits();
    }
}

// A third list, independent of the other two: a client in several of them gets the visits of each
// kind separately, and those of this kind through onLowConfidenceVisit instead of onVisit.
void QJRoutineMonitor::startLeechingLowConfidenceVisitsForClient(ClientRef client) {
    if (fLowConfidenceVisitLeechClients.empty() && fRoutineManager) {
        PVLOG_DEFAULT(routineLog(), "#slv Telling habitrad to start low confidence visit leeching");
        fRoutineManager->startLeechingLowConfidenceVisitsWithHandler(
            onSilo<std::optional<YKVisit>, std::optional<YKRoutineError>>(
                [](QJRoutineMonitor& m, std::optional<YKVisit> v, std::optional<YKRoutineError> e) {
                    m.onVisit(VisitKind::LowConfidence, v, e);
                }));
    }
    join(fLowConfidenceVisitLeechClients, client);
}

void QJRoutineMonitor::stopLeechingLowConfidenceVisitsForClient(ClientRef client) {
    if (leave(fLowConfidenceVisitLeechClients, client) && fRoutineManager) {
        PVLOG_DEFAULT(routineLog(), "#slv Telling habitrad to stop low confidence visit leeching");
        fRoutineManager->stopLeechingLowConfidenceVisits();
    }
}

// Logs the event according to its kind, then hands the converted visit to that kind's clients. It
// runs on the silo, posted by the handlers that the start methods install.
void QJRoutineMonitor::onVisit(VisitKind kind, const std::optional<YKVisit>& visit,
                               const std::optional<YKRoutineError>& error) {
    QJCallbackProfilerSetName("QJ: QJRoutineMonitor::onVisit");
    const std::string what = visit ? QJVisitFromRoutineVisit(*visit).description() : std::string("(null)");
    switch (kind) {
    case VisitKind::Monitored:
        PVLOG_DEFAULT(routineLog(), "#slv received visit from habitrad, visit, %{private}s, error, %{public}s",
                      what.c_str(), describe(error).c_str());
        // Only the monitored kind logs an unexpected error as a fault; the two leeched kinds use
        // the default level.
        if (error && unexpected(*error))
            PVLOG_FAULT(routineLog(), "#slv received unexpected error from habitrad, error, %{public}s",
                        describe(error).c_str());
        break;
    case VisitKind::Leeched:
        PVLOG_DEFAULT(routineLog(),
                      "#slv Received leeched visit from habitrad, visit, %{private}s, error, %{public}s",
                      what.c_str(), describe(error).c_str());
        if (error && unexpected(*error))
            PVLOG_DEFAULT(routineLog(), "slv# Got unexpected error from habitrad, error, %{public}s",
                          describe(error).c_str());
        break;
    case VisitKind::LowConfidence:
        PVLOG_DEFAULT(routineLog(),
                      "#slv Received leeched low confidence visit from habitrad, visit, %{private}s, error, %{public}s",
                      what.c_str(), describe(error).c_str());
        if (error && unexpected(*error))
            PVLOG_DEFAULT(routineLog(), "#slv Got unexpceted error from habitrad, error, %{public}s",
                          describe(error).c_str());
        break;
    }
    // An error wins over a visit: if both are present the visit is logged but not delivered.
    // Clients are not told of errors.
    if (error || !visit)
        return;
    const QJSignificantVisit v = QJVisitFromRoutineVisit(*visit);
    // A copy: a client's call may change the set.
    const std::vector<ClientRef> clients = kind == VisitKind::Monitored ? fVisitClients
                                           : kind == VisitKind::Leeched ? fLeechClients
                                                                        : fLowConfidenceVisitLeechClients;
    for (const ClientRef& client : clients) {
        // A null client can be in the list, since the start methods add what they are given
        // without a check.
        if (!client)
            continue;
        if (kind == VisitKind::LowConfidence)
            client->onLowConfidenceVisit(v);
        else
            client->onVisit(v);
    }
}

// Works like the visit lists, but with one list for each trigger type. The string argument is
// unnamed and ignored.
void QJRoutineMonitor::startMonitoringScenarioTriggerOfTypeForClient(int32_t type, std::string,
                                                                     ClientRef delegate) {
    // Start and stop use the same cast, so they meet at the same key even for a negative type: -1
    // becomes 4294967295 in both.
    const uint32_t key = uint32_t(type);
    // operator[] creates an empty list for a new type. The reference stays good until join below,
    // because the handler passed to the framework only posts to the silo and so cannot change the
    // map in between.
    std::vector<ClientRef>& clients = fScenarioTriggerClients[key];
    if (clients.empty() && fRoutineManager) {
        PVLOG_DEFAULT(routineLog(), "#scenarioTrigger Telling habitrad to start monitoring trigger of type, %lu",
                      static_cast<unsigned long>(key));
        fRoutineManager->startMonitoringScenarioTriggerOfTypeWithHandler(
            key, onSilo<std::optional<YKScenarioTrigger>, std::optional<YKRoutineError>>(
                     [key](QJRoutineMonitor& m, std::optional<YKScenarioTrigger> t, std::optional<YKRoutineError> e) {
                         m.onTrigger(key, t, e);
                     }));
    }
    join(clients, delegate);
}

void QJRoutineMonitor::stopMonitoringScenarioTriggerOfTypeForClient(int32_t type, std::string,
                                                                    ClientRef delegate) {
    const uint32_t key = uint32_t(type);
    auto it = fScenarioTriggerClients.find(key);
    // Uses find so that a stop for an unknown type adds no entry. Such a type counts as empty, and
    // the framework is still told to stop. The entry of a known type stays in the map with an
    // empty list, and the next start finds it empty and starts the framework again.
    const bool empty = it == fScenarioTriggerClients.end() || leave(it->second, delegate);
    if (empty && fRoutineManager) {
        PVLOG_DEFAULT(routineLog(), "#scenarioTrigger Telling habitrad to stop monitoring trigger of type, %lu",
                      static_cast<unsigned long>(key));
        fRoutineManager->stopMonitoringScenarioTriggerOfType(key);
    }
}

// Takes the type the handler was registered for as well as the trigger. The log shows the
// trigger's own type when there is one, while the clients are looked up by the registered type.
void QJRoutineMonitor::onTrigger(uint32_t type, const std::optional<YKScenarioTrigger>& trigger,
                                 const std::optional<YKRoutineError>& error) {
    QJCallbackProfilerSetName("QJ: QJRoutineMonitor::onTrigger");
    PVLOG_DEFAULT(routineLog(), "#scenarioTrigger Received trigger of type %lu from habitrad, error %{public}s",
                  static_cast<unsigned long>(trigger ? trigger->type : type), describe(error).c_str());
    if (error && unexpected(*error))
        PVLOG_DEFAULT(routineLog(), "#scenarioTrigger Got error from habitrad, error, %{public}s",
                      describe(error).c_str());
    if (error || !trigger)
        return;
    auto it = fScenarioTriggerClients.find(type);
    if (it == fScenarioTriggerClients.end())
        return;
    // Copied for the same reason as in onVisit: a client may start or stop monitoring from inside
    // its callback, which would change the list during the loop.
    const std::vector<ClientRef> clients = it->second;
    for (const ClientRef& client : clients)
        if (client)
            client->onScenarioTrigger(trigger->className);
}

// The pattern shared by the fetch methods: without a manager reply at once, otherwise move the
// reply into the framework's handler. The handler captures the reply and plain values but not
// this, so it can answer after endService. It does not pass through the silo and must not touch
// the monitor's state.
void QJRoutineMonitor::fetchLocationsOfInterestWithinDistanceOfLocationWithReply(
    double distance, QJRoutineLocation location, QJReply<void(QJRoutineLocationsOfInterest, std::string)> reply) {
    if (!fRoutineManager) {
        reply({}, std::string());
        return;
    }
    fRoutineManager->fetchLocationsOfInterestWithinDistanceOfLocationWithHandler(
        distance, frameworkLocation(location),
        [reply = shared(std::move(reply)), distance](std::optional<std::vector<YKLocationOfInterest>> found, std::optional<YKRoutineError> error) {
            PVLOG_DEFAULT(routineLog(), "locations of interest within %{public}.0f m: %{public}zu", distance,
                          found ? found->size() : size_t(0));
            (*reply)(locationsOfInterest(found), error ? error->description : std::string());
        });
}

void QJRoutineMonitor::fetchLocationsOfInterestOfTypeWithReply(
    int32_t type, QJReply<void(QJRoutineLearnedLocationsOfInterest)> reply) {
    // Here "no manager" is reported as nullopt, the same answer as for a failed query, because
    // this reply has no error text.
    if (!fRoutineManager) {
        reply(std::nullopt);
        return;
    }
    fRoutineManager->fetchLocationsOfInterestOfTypeWithHandler(
        type, [reply = shared(std::move(reply)), type](std::optional<std::vector<YKLocationOfInterest>> found, std::optional<YKRoutineError> error) {
            // Keeps failure and "nothing found" apart: an error, even one that comes with results,
            // gives nullopt, while a successful query without matches gives an empty list.
            if (error || !found) {
                PVLOG_DEFAULT(routineLog(), "locations of interest of type %{public}d: none, %{public}s", type,
                              describe(error).c_str());
                (*reply)(std::nullopt);
                return;
            }
            std::vector<QJRoutineLearnedLocationOfInterest> out;
            for (const YKLocationOfInterest& l : *found)
                out.push_back({l.latitude, l.longitude, l.uncertainty, l.type, l.typeSource, l.confidence});
            PVLOG_DEFAULT(routineLog(), "locations of interest of type %{public}d: %{public}zu", type, out.size());
            (*reply)(std::move(out));
        });
}

void QJRoutineMonitor::fetchRecentLocationsOfInterestWithReply(
    QJReply<void(QJRoutineLocationsOfInterest, std::string)> reply) {
    if (!fRoutineManager) {
        reply({}, std::string());
        return;
    }
    // The start of the period is computed when the request is made, so places visited while the
    // query runs do not move it.
    fRoutineManager->fetchLocationsOfInterestVisitedSinceDateWithHandler(
        PVAbsoluteTimeGetCurrent() - kQJRoutineRecentInterval,
        [reply = shared(std::move(reply))](std::optional<std::vector<YKLocationOfInterest>> found, std::optional<YKRoutineError> error) {
            (*reply)(locationsOfInterest(found), error ? error->description : std::string());
        });
}

void QJRoutineMonitor::fetchLocationsOfInterestAssociatedToIdentifierWithReply(
    std::string identifier, QJReply<void(QJRoutineLocationsOfInterest, std::string)> reply) {
    if (!fRoutineManager) {
        reply({}, std::string());
        return;
    }
    // The identifier is moved into the call and is empty or unspecified afterwards, so it must not
    // be used below this point.
    fRoutineManager->fetchLocationsOfInterestAssociatedToIdentifierWithHandler(
        std::move(identifier),
        [reply = shared(std::move(reply))](std::optional<std::vector<YKLocationOfInterest>> found, std::optional<YKRoutineError> error) {
            (*reply)(locationsOfInterest(found), error ? error->description : std::string());
        });
}

void QJRoutineMonitor::fetchRoutineModeFromLocationWithReply(QJRoutineLocation location,
                                                             QJReply<void(int32_t, std::string)> reply) {
    if (!fRoutineManager) {
        // -1 stands for "no mode" when there is no manager. The error text is empty in that case,
        // so a caller has to look at the mode and not only at the text.
        reply(-1, std::string());
        return;
    }
    fRoutineManager->fetchRoutineModeFromLocationWithHandler(
        frameworkLocation(location), [reply = shared(std::move(reply))](int32_t mode, std::optional<YKRoutineError> error) {
            (*reply)(mode, error ? error->description : std::string());
        });
}

void QJRoutineMonitor::fetchLocationOfInterestAtLocationWithReply(
    QJRoutineLocation location, QJReply<void(QJRoutineLocationOfInterestAt, std::string)> reply) {
    // Without a routine manager nothing would ever answer: the caller hears "none" at once.
    if (!fRoutineManager) {
        reply(std::nullopt, std::string());
        return;
    }
    fRoutineManager->fetchLocationOfInterestAtLocationWithHandler(
        frameworkLocation(location),
        [reply = shared(std::move(reply))](std::optional<YKLocationOfInterest> found, std::optional<YKRoutineError> error) {
            // Stays empty when the framework finds nothing; the error text beside it then tells a
            // failed lookup from a place that is simply not known.
            QJRoutineLocationOfInterestAt out;
            if (found)
                out = locationOfInterest(*found);
            (*reply)(std::move(out), error ? error->description : std::string());
        });
}

void QJRoutineMonitor::fetchNextPredictedLocationsOfInterestFromLocationStartDateTimeIntervalWithReply(
    QJRoutineLocation location, double startDate, double interval,
    QJReply<void(QJRoutineLocationsOfInterest, std::string)> reply) {
    if (!fRoutineManager) {
        reply({}, std::string());
        return;
    }
    // Only the location is converted; startDate and interval reach the framework as given. With no
    // result the caller gets an empty list plus the error's description, if there is one.
    fRoutineManager->fetchNextPredictedLocationsOfInterestFromLocationWithHandler(
        frameworkLocation(location), startDate, interval,
        [reply = shared(std::move(reply))](std::optional<std::vector<YKLocationOfInterest>> found, std::optional<YKRoutineError> error) {
            (*reply)(locationsOfInterest(found), error ? error->description : std::string());
        });
}

void QJRoutineMonitor::fetchPredictedLocationsOfInterestOnDateWithReply(
    double date, QJReply<void(QJRoutineLocationsOfInterest, std::string)> reply) {
    if (!fRoutineManager) {
        reply({}, std::string());
        return;
    }
    // The date is passed on unchanged, and the reply follows the same rule as the other list
    // queries: an absent result becomes an empty list and no error becomes an empty string.
    fRoutineManager->fetchPredictedLocationsOfInterestOnDateWithHandler(
        date, [reply = shared(std::move(reply))](std::optional<std::vector<YKLocationOfInterest>> found, std::optional<YKRoutineError> error) {
            (*reply)(locationsOfInterest(found), error ? error->description : std::string());
        });
}

void QJRoutineMonitor::fetchPredictedLocationsOfInterestBetweenStartDateEndDateWithReply(
    double startDate, double endDate, QJReply<void(QJRoutineLocationsOfInterest, std::string)> reply) {
    if (!fRoutineManager) {
        reply({}, std::string());
        return;
    }
    // Takes an end date where the prediction from a location takes an interval, so the two last
    // numbers are not interchangeable between these methods.
    fRoutineManager->fetchPredictedLocationsOfInterestBetweenStartDateWithHandler(
        startDate, endDate,
        [reply = shared(std::move(reply))](std::optional<std::vector<YKLocationOfInterest>> found, std::optional<YKRoutineError> error) {
            (*reply)(locationsOfInterest(found), error ? error->description : std::string());
        });
}

// Looked up once and kept for the life of the process, including a failed lookup, which stays the
// empty string. beginService tests for that before it creates the routine provider, and the wake
// hook passes the path on as the name of what to launch.
std::string QJRoutineMonitor::bundlePath() {
    static const std::string path =
        QJServiceLocationProvider::bundlePathFromServiceName("Routine").value_or(std::string());
    return path;
}

// Valid only between beginService and endService; outside that span fFeed is null and there is
// nothing to refer to.
QJRoutineLocationFeed& QJRoutineMonitor::feed() {
    return *fFeed;
}

// Sorts location notifications into the feed. The cases cover the kinds registered in beginService
// and in the filtered hook; another kind is logged as a fault and otherwise ignored.
void QJRoutineMonitor::feedLocationNotification(int32_t notification, const QJLocationProvider_Type::NotificationData& data) {
    switch (notification) {
    case Lp::kNotificationLocation:
    case Lp::kNotificationLocationBystander:
        fFeed->addLocation(data.location);
        break;
    case Lp::kNotificationServiceAuthorization:
        // The notification's data is not used: the current status is read again, together with the
        // global location services switch.
        checkAuthorization();
        break;
    case Lp::kNotificationWifiLocationBatched:
        // Fixes are added one at a time in index order, each passing the duplicate check. While
        // the peer streams, a batch of 10 distinct fixes therefore makes 10 separate sends;
        // otherwise they collect in the buffer.
        if (data.batchedLocations)
            for (uint32_t i = 0; i < data.batchedLocations->count(); ++i)
                fFeed->addLocation(data.batchedLocations->locationAt(i));
        break;
    default:
        PVLOG_FAULT(routineLog(), "received unhandled notification %{public}d", notification);
    }
}

// A reset of the clients discards the buffered fixes, so that they are not sent to the routine
// daemon later. The second argument is not used, because a change of the location services status
// is read afresh in checkAuthorization.
void QJRoutineMonitor::feedClientManagerNotification(int32_t notification, int32_t) {
    if (notification == QJClientManager_Type::kNotificationClientsReset)
        fFeed->flush();
    else if (notification == QJClientManager_Type::kNotificationLocationServicesEnabledStatus)
        checkAuthorization();
    else
        PVLOG_FAULT(routineLog(), "received unhandled notification %{public}d", notification);
}

// Works out the feed's authorization from two conditions, the global switch first and then the
// routine service's own status. It may run as often as notifications arrive: the feed ignores a
// value it already has, though the log line for a refusal is written on each check.
void QJRoutineMonitor::checkAuthorization() {
    if (QJCommonGetLocationServicesEnabled() != 1) {
        PVLOG_DEFAULT(routineLog(), "Location services are disabled; stopping routine data collection");
        fFeed->setAuthorized(false);
        return;
    }
    // Without a provider the status is taken as 0, which ends in the refusal below. Only a status
    // of exactly 3 authorizes collection.
    const int status = fClients->routineProvider ? fClients->routineProvider->authorizationStatus() : 0;
    if (status == 3) {
        fFeed->setAuthorized(true);
        return;
    }
    PVLOG_DEFAULT(routineLog(), "Routine system service disabled; stopping routine data collection");
    fFeed->setAuthorized(false);
}
