/*
 * Runs the automatic time zone manager as a service by joining a manager that sees an abstract
 * host to the daemon's clients, timers and settings and to the platform's time service.
 * beginService makes the host, then the manager over it, then binds the two; what the manager
 * requests while it is being constructed waits in the host until bind replays it. Events then
 * reach the manager through static callbacks, timer handlers or notifications moved onto the silo,
 * and its requests leave through the host's overrides. The adapter's destructor unbinds first,
 * then destroys the manager, and the host goes last.
 */
#include "Daemon/Shared/TimeManager/QJTimeZoneManagerAdapter.h"

#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJPolygonDatabase.h"
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationController/QJLocationControllerAdapter.h"
#include "Daemon/Shared/TimeManager/QJTimeZoneManager.h"
#include "Daemon/Shared/Utilities/QJServiceLocationProvider.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Time/PVTime.h"
#include "Platform/TimeService/PVTimeService.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/PersistentTimer/QJPersistentTimer.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

#include <array>
#include <utility>
#include <vector>

namespace {

// The first name is observed in bind, the second posted by postUpdateFailed. Both are matched as
// text by whoever is at the other end, so a changed spelling breaks the link without a compile
// error.
constexpr const char* kUpdateNeeded = "AutomaticTimeZoneUpdateNeeded";
constexpr const char* kUpdateFailed = "AutomaticTimeZoneUpdateFailed";
constexpr const char* kActiveModeTimerName = "TimeZoneManager.ActiveModeTimer";

// The manager's host over the daemon: its clock, settings, cache and time-zone database; the embedded
// "TimeZone" provider with its client, the location controller's bystander locations, the daemon status
// and the client manager; "AutomaticTimeZoneUpdateNeeded"; timers on the manager's silo; the platform time
// service (automatic time zone, confirmation, the "Location" source and its zone offers, the
// location-time-zone-active notification). Every callback runs on that silo.
class DaemonHost final : public QJTimeZoneManagerHost {
public:
    // The provider is made here and not in bind, because the authorization and location calls
    // dereference it without a check and can be reached while the manager is still being
    // constructed.
    explicit DaemonHost(std::shared_ptr<QJIntersiloUniverse> universe) : fUniverse(std::move(universe)) {
        fProvider = std::make_shared<QJServiceLocationProvider>("TimeZone", fUniverse);
    }
    // Usually the adapter's destructor has called unbind by now and this call finds empty clients.
    // It matters for a host that goes away without that, for instance when constructing the
    // manager throws.
    ~DaemonHost() override { unbind(); }

    // Clients and timers call into manager from here on.
    void bind(QJTimeZoneManager* manager) {
        // Set before the clients exist, since the static callbacks drop an event while this
        // pointer is null.
        fManager = manager;
        // The clients get the host as a plain context pointer, so they must not outlive it; unbind
        // drops them.
        fProviderClient = QJServiceLocationProvider_Type::Client::create(*fProvider, fUniverse, &onLocation, this);
        fControllerClient = QJLocationController_Type::Client::create(&onLocation, this, fUniverse);
        fStatusClient = QJDaemonStatus_Type::Client::create(&onStatus, this, fUniverse);
        fManagerClient = QJClientManager_Type::Client::create(&onClientManager, this, fUniverse);
        fManagerClient->registerForNotification(QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
        fManagerClient->registerForNotification(QJClientManager_Type::kNotificationClientsReset);
        // Without a vendor, or with the notifier service not enabled, fSettingsClient stays null
        // and onSettings is never called.
        if (fUniverse->vendor() && fUniverse->vendor()->isServiceEnabled(QJBasaltNotifier_Type::kServiceName)) {
            fSettingsClient = QJBasaltNotifier_Type::Client::create(&onSettings, this, fUniverse);
            fSettingsClient->registerForNotification(QJBasaltNotifier_Type::kDaemonSettingsChanged);
        }
        // The hourly check keeps time while the device sleeps and may wake it; its early-fire share is the
        // one read at its making, later settings changes leave it.
        fActiveModeTimer = std::make_unique<QJPersistentTimer>(
            kActiveModeTimerName, &onActiveModeTimer, this, kQJPersistentTimerNever, kQJPersistentTimerNever,
            manager->settings().earlyCheckProportion, fUniverse->silo(), true);
        // Leaves the active-mode slot empty, since fActiveModeTimer serves it with a callback of
        // its own. Another slot left null here would make setTimer queue the request instead of
        // arming the timer.
        for (size_t i = 0; i < fTimers.size(); ++i) {
            if (static_cast<Timer>(i) == Timer::ActiveMode)
                continue;
            fTimers[i] = fUniverse->silo()->newTimer();
            // The handler holds plain pointers to the host and the manager, so unbind has to
            // invalidate these timers before either of them goes away.
            fTimers[i]->setHandler([this, manager, i] {
                // Indexed by the timer's numeric value, as fTimers is, so the order has to follow
                // the enumerators.
                static const char* const kNames[] = {
                    "QJTimeZoneManager::checkStatus", "QJTimeZoneManager::onActiveModeTimer",
                    "QJTimeZoneManager::onContinuousLocationTimer", "QJTimeZoneManager::onReachabilityTimer"};
                const QJNotificationEntry entry(kNames[i], *fUniverse->silo(), manager);
                switch (static_cast<Timer>(i)) {
                case Timer::Start: manager->onStartTimer(); break;
                case Timer::ActiveMode: manager->onActiveModeTimer(); break;
                case Timer::ContinuousLocation: manager->onContinuousLocationTimer(); break;
                case Timer::Reachability: manager->onReachabilityTimer(); break;
                }
            });
        }
        // What the manager's constructor asked for before its clients existed.
        for (auto [notification, on] : fEarlyProvider)
            setProviderRegistration(notification, on);
        // Replayed in the order of the calls, so the last one wins: (n, true) followed by (n,
        // false) ends unregistered.
        for (auto [notification, on] : fEarlyStatus)
            setDaemonStatusRegistration(notification, on);
        // Delays count from this replay and not from the manager's request, as setTimer adds now()
        // here: 5 s asked for in the constructor end 5 s after this point. The loops must follow
        // the creation of clients and timers, or the setters would append to the very lists being
        // iterated.
        for (auto [timer, delay] : fEarlyTimers)
            setTimer(timer, delay);
        fEarlyProvider.clear();
        fEarlyStatus.clear();
        fEarlyTimers.clear();
        // Comes after the clients, the timers and the replay, so a notification finds them in
        // place. observeOnSilo copies fManager, which therefore has to be set by now.
        observeOnSilo(kUpdateNeeded, &QJTimeZoneManager::onImmediateCheckNotification,
                      "QJTimeZoneManager::onImmediateCheckNotification");
        observeOnSilo(kPVTimeServiceLocationTimeZoneActiveNotification,
                      &QJTimeZoneManager::onLocationTimeZoneActiveNotification,
                      "QJTimeZoneManager::onLocationTimeZoneActiveNotification");
    }

    // Cuts the link while host and manager both still exist. It can run twice, so its steps accept
    // what an earlier run left: timer slots are tested for null, and resetting an empty pointer
    // does nothing.
    void unbind() {
        PVNotify::cancelAll(this);
        // Blocks already waiting on the silo see their weak pointer expire and return without
        // calling the manager.
        fAlive.reset();
        for (auto& timer : fTimers)
            if (timer)
                timer->invalidate();
        fActiveModeTimer.reset(); // its destruction cancels it
        fProviderClient.reset();
        fControllerClient.reset();
        fStatusClient.reset();
        fManagerClient.reset();
        fSettingsClient.reset();
        // With the clients gone the registration setters fall back to the early lists, so what the
        // manager still requests while it is destroyed is stored there and goes away with the
        // host.
        fManager = nullptr;
    }

    double now() override { return PVAbsoluteTimeGetCurrent(); }
    std::optional<double> setting(const char* key) override {
        double value = 0;
        // False from getExact becomes nullopt, which keeps a setting of 0 distinct from having no
        // value.
        if (QJDaemonSettings::instance()->getExact(key, value))
            return value;
        return std::nullopt;
    }
    int32_t locationServicesState() override { return QJCommonGetLocationServicesEnabled(); }
    int32_t timeZoneAuthorizationStatus() override { return fProvider->authorizationStatus(); }
    bool retrieveTimeZoneLocation() override {
        // The location lands in a scratch object and is dropped; the manager learns only whether
        // one could be retrieved.
        QJDaemonLocation scratch;
        return fProvider->retrieveLocation(&scratch);
    }
    void setProviderRegistration(int32_t notification, bool on) override {
        // A null client means bind has not run yet, as during the manager's constructor, so the
        // request is kept for the replay.
        if (!fProviderClient) {
            fEarlyProvider.emplace_back(notification, on);
            return;
        }
        const auto n = static_cast<QJLocationProvider_Type::Notification>(notification);
        on ? fProviderClient->registerForNotification(n) : fProviderClient->unregisterForNotification(n);
    }
    void setBystanderRegistration(bool on) override {
        // Unlike the provider and status registrations this one is not queued: before bind the
        // call has no effect.
        if (!fControllerClient)
            return;
        on ? fControllerClient->registerForNotification(QJLocationProvider_Type::kNotificationLocationBystander)
           : fControllerClient->unregisterForNotification(QJLocationProvider_Type::kNotificationLocationBystander);
    }
    void setDaemonStatusRegistration(int32_t notification, bool on) override {
        if (!fStatusClient) {
            fEarlyStatus.emplace_back(notification, on);
            return;
        }
        on ? fStatusClient->registerForNotification(notification)
           : fStatusClient->unregisterForNotification(notification);
    }
    void postUpdateFailed() override { PVNotify::post(kUpdateFailed); }
    void setTimer(Timer timer, double delay) override {
        // Before bind there is no persistent timer, so an active-mode request falls through to its
        // empty slot in fTimers and is queued; the replay then takes this branch. With now() at
        // 1000 and a delay of 3600 the fire date is 4600.
        if (timer == Timer::ActiveMode && fActiveModeTimer) {
            if (delay == QJTimeZoneManager::kNever)
                fActiveModeTimer->invalidate();
            else
                fActiveModeTimer->setNextFireDate(now() + delay);
            return;
        }
        auto& t = fTimers[static_cast<size_t>(timer)];
        if (!t) {
            fEarlyTimers.emplace_back(timer, delay);
            return;
        }
        // The manager's delay of 0 (or less) means at once, where the run-loop timer's own delay form would
        // leave it idle: a start delay set to 0 would never start the service.
        if (delay == QJTimeZoneManager::kNever)
            t->setNextFireAfterDelay(delay);
        else
            t->setNextFireTime(now() + delay);
    }
    std::optional<std::string> cachedString(const char* key) override {
        std::string value;
        if (QJDaemonCache::instance()->get(key, value))
            return value;
        return std::nullopt;
    }
    void setCachedString(const char* key, const std::string& value) override {
        QJDaemonCache::instance()->set(key, value.c_str());
    }
    void removeCached(const char* key) override { QJDaemonCache::instance()->clear(key, -1); }
    void storeCache() override { QJDaemonCache::instance()->store(); }
    QJTimeZoneDatabase* timeZoneDatabase() override { return &QJTimeZoneDatabase::instance(); }
    // The platform's time service is linked in, so it is always there.
    bool timeServiceAvailable() override { return true; }
    bool automaticTimeZoneEnabled() override { return PVTimeServiceIsAutomaticTimeZoneEnabled(); }
    bool timeZoneConfirmed() override { return PVTimeServiceIsTimeZoneConfirmed(); }
    void setLocationSourceAvailable(bool available) override { PVTimeServiceSetLocationSourceAvailable(available); }
    void offerTimeZone(const std::string& name) override {
        PVTimeServiceSetTimeZoneOfSource(kPVTimeServiceSourceLocation, name.c_str());
    }

private:
    // Notifications arrive on a global queue and hop asynchronously onto the silo (no thread waits on
    // it); none reaches the manager once the host is unbound.
    void observeOnSilo(const char* name, void (QJTimeZoneManager::*handler)(), const char* entryName) {
        // Held weakly, so that an observation does not keep the silo alive; once the silo is gone
        // the notification is dropped.
        std::weak_ptr<QJSilo> silo = fUniverse->silo();
        PVNotify::observe(
            name, PVDispatchQueue::global(),
            [silo, alive = std::weak_ptr<int>(fAlive), manager = fManager, handler, entryName](PVNotifyToken) {
                // The block takes the strong reference with it, because the entry needs the silo
                // when the block runs.
                if (auto s = silo.lock())
                    s->async([s, alive, manager, handler, entryName] {
                        // Tested on the silo and not on the global queue, because unbind may run
                        // between the hop and the block's turn. manager is a copied plain pointer
                        // that may dangle by then, so nothing may use it before this test.
                        if (!alive.lock())
                            return;
                        const QJNotificationEntry entry(entryName, *s, manager);
                        (manager->*handler)();
                    });
            },
            this);
    }

    static void onLocation(int, const QJLocationProvider_Type::Notification& n,
                           const QJLocationProvider_Type::NotificationData& data, void* context) {
        // The context is the host that bind passed in; an event that finds fManager null is
        // dropped.
        auto* self = static_cast<DaemonHost*>(context);
        if (!self->fManager)
            return;
        const QJNotificationEntry entry("QJTimeZoneManager::onLocationNotification", *self->fUniverse->silo(),
                                        self->fManager);
        self->fManager->onLocationNotification(int32_t(n), &data.location);
    }
    static void onStatus(int, const QJDaemonStatus_Type::Notification& n,
                         const QJDaemonStatus_Type::NotificationData& data, void* context) {
        auto* self = static_cast<DaemonHost*>(context);
        if (!self->fManager)
            return;
        const QJNotificationEntry entry("QJTimeZoneManager::onStatusNotification", *self->fUniverse->silo(),
                                        self->fManager);
        // The fields of data are read just for the notification that carries them, and the manager
        // gets neutral values otherwise. A reachability change to 2 arrives as (n, 2, false), a
        // set airplane-mode flag as (n, 0, true).
        const int32_t reachability =
            n == QJDaemonStatus_Type::kNotificationReachability ? int32_t(data.reachability.to) : 0;
        const bool flag = n == QJDaemonStatus_Type::kNotificationAirplaneMode && data.flag;
        self->fManager->onStatusNotification(n, reachability, flag);
    }
    // Does for the persistent timer what the handlers set in bind do for the other three.
    static void onActiveModeTimer(QJPersistentTimer*, void* context) {
        auto* self = static_cast<DaemonHost*>(context);
        if (!self->fManager)
            return;
        const QJNotificationEntry entry("QJTimeZoneManager::onActiveModeTimer", *self->fUniverse->silo(),
                                        self->fManager);
        self->fManager->onActiveModeTimer();
    }
    static void onSettings(int, const QJBasaltNotifier_Type::Notification& n,
                           const QJBasaltNotifier_Type::NotificationData&, void* context) {
        auto* self = static_cast<DaemonHost*>(context);
        if (!self->fManager || n != QJBasaltNotifier_Type::kDaemonSettingsChanged)
            return;
        const QJNotificationEntry entry("QJTimeZoneManager::onSettingsNotification", *self->fUniverse->silo(),
                                        self->fManager);
        self->fManager->onSettingsNotification();
    }
    static void onClientManager(int, const QJClientManager_Type::Notification& n,
                                const QJClientManager_Type::NotificationData&, void* context) {
        auto* self = static_cast<DaemonHost*>(context);
        if (!self->fManager)
            return;
        const QJNotificationEntry entry("QJTimeZoneManager::onManagerNotification", *self->fUniverse->silo(),
                                        self->fManager);
        if (n == QJClientManager_Type::kNotificationLocationServicesEnabledStatus)
            self->fManager->onLocationServicesStatus();
        else if (n == QJClientManager_Type::kNotificationClientsReset)
            self->fManager->onReset();
    }

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJServiceLocationProvider> fProvider;
    // Not owned: the adapter holds the manager. Null before bind and after unbind.
    QJTimeZoneManager* fManager = nullptr;
    // Its value is never read. Its lifetime is the signal, running from construction to unbind.
    std::shared_ptr<int> fAlive = std::make_shared<int>(0);
    std::unique_ptr<QJServiceLocationProvider_Type::Client> fProviderClient;
    std::unique_ptr<QJLocationController_Type::Client> fControllerClient;
    std::unique_ptr<QJDaemonStatus_Type::Client> fStatusClient;
    std::unique_ptr<QJClientManager_Type::Client> fManagerClient;
    std::unique_ptr<QJBasaltNotifier_Type::Client> fSettingsClient;
    std::array<std::shared_ptr<QJTimer>, 4> fTimers; // the active-mode slot stays empty
    std::unique_ptr<QJPersistentTimer> fActiveModeTimer;
    // Requests made while the clients and timers do not exist, in call order; bind replays and
    // then clears them.
    std::vector<std::pair<int32_t, bool>> fEarlyProvider;
    std::vector<std::pair<int32_t, bool>> fEarlyStatus;
    std::vector<std::pair<Timer, double>> fEarlyTimers;
};

} // namespace

QJTimeZoneManagerAdapter::QJTimeZoneManagerAdapter()
    : QJIntersiloService(&QJTimeZoneManagerProtocol::protocolDescriptor(),
                         &QJTimeZoneManagerClientProtocol::protocolDescriptor()) {}

QJTimeZoneManagerAdapter::~QJTimeZoneManagerAdapter() {
    // fHost is null if the service never began. The cast holds because beginService is the one
    // place that sets fHost, and it stores a DaemonHost; the cast is needed as the member has the
    // interface's type.
    if (fHost)
        static_cast<DaemonHost*>(fHost.get())->unbind(); // no callback reaches the manager from here on
    // The manager was built on a reference to the host, so it goes first, while fHost still exists
    // for calls from its destructor.
    fManager.reset();
}

QJSiloRef QJTimeZoneManagerAdapter::getSilo() {
    // One silo for the process, made on first use and shared by the instances of this class.
    static QJSiloRef sSilo = QJDispatchSilo::create("QJTimeZoneManagerSilo");
    return sSilo;
}

void QJTimeZoneManagerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    // Returns once work has run, so the calling thread waits for the silo.
    silo->sync(std::move(work));
}

void QJTimeZoneManagerAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJTimeZoneManagerAdapter>("QJTimeZoneManagerAdapter");
}

void QJTimeZoneManagerAdapter::beginService() {
    // The manager outlives endService, so a later begin finds it here and keeps it with its state.
    if (fManager)
        return;
    auto host = std::make_unique<DaemonHost>(universe());
    // The order is fixed: the constructor may already call into the host, and bind needs the
    // finished manager.
    fManager = std::make_unique<QJTimeZoneManager>(*host);
    host->bind(fManager.get());
    // Moving the unique_ptr does not move the host itself, so the pointers to it held by the
    // manager and the clients stay valid.
    fHost = std::move(host);
}

void QJTimeZoneManagerAdapter::endService() {
    // The host stays bound here; taking the link apart is left to the destructor.
    if (fManager)
        fManager->endService();
}
