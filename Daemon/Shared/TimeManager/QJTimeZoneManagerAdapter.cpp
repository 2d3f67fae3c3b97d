#include "Daemon/Shared/TimeManager/QJTimeZoneManagerAdapter.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJPolygonDatabase.h"
#include "Daemon/Shared/TimeManager/QJTimeZoneManager.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"

#include <array>

namespace {

// The manager's host over the daemon: its clock, settings, cache and time-zone database, with the
// manager's timers on its silo. Location and status inputs, the "TimeZone" provider and the time service
// are not bound here (the service is never made on this device class): location services count as off,
// so the status check keeps the manager stopped and nothing is asked for.
class DaemonHost final : public QJTimeZoneManagerHost {
public:
    explicit DaemonHost(QJSiloRef silo) : fSilo(std::move(silo)) {}
    ~DaemonHost() override {
        for (auto& timer : fTimers)
            if (timer)
                timer->invalidate();
    }

    void bind(QJTimeZoneManager* manager) {
        for (size_t i = 0; i < fTimers.size(); ++i) {
            fTimers[i] = fSilo->newTimer();
            fTimers[i]->setHandler([manager, i] {
                switch (static_cast<Timer>(i)) {
                case Timer::Start: manager->onStartTimer(); break;
                case Timer::ActiveMode: manager->onActiveModeTimer(); break;
                case Timer::ContinuousLocation: manager->onContinuousLocationTimer(); break;
                case Timer::Reachability: manager->onReachabilityTimer(); break;
                }
            });
        }
        for (auto [timer, delay] : fEarly)
            setTimer(timer, delay);
        fEarly.clear();
    }

    double now() override { return PVAbsoluteTimeGetCurrent(); }
    std::optional<double> setting(const char* key) override {
        double value = 0;
        if (QJDaemonSettings::instance()->get(key, value))
            return value;
        return std::nullopt;
    }
    int32_t locationServicesState() override { return 0; }
    int32_t timeZoneAuthorizationStatus() override { return 0; }
    bool retrieveTimeZoneLocation() override { return false; }
    void setProviderRegistration(int32_t, bool) override {}
    void setBystanderRegistration(bool) override {}
    void setDaemonStatusRegistration(int32_t, bool) override {}
    void postUpdateFailed() override {}
    void setTimer(Timer timer, double delay) override {
        auto& t = fTimers[static_cast<size_t>(timer)];
        if (!t) {
            fEarly.emplace_back(timer, delay); // armed by the constructor, before bind
            return;
        }
        t->setNextFireAfterDelay(delay);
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
    bool timeServiceAvailable() override { return false; }
    bool automaticTimeZoneEnabled() override { return false; }
    bool timeZoneConfirmed() override { return false; }
    void setLocationSourceAvailable(bool) override {}
    void offerTimeZone(const std::string&) override {}

private:
    QJSiloRef fSilo;
    std::array<std::shared_ptr<QJTimer>, 4> fTimers;
    std::vector<std::pair<Timer, double>> fEarly;
};

} // namespace

QJTimeZoneManagerAdapter::QJTimeZoneManagerAdapter()
    : QJIntersiloService(&QJTimeZoneManagerProtocol::protocolDescriptor(),
                         &QJTimeZoneManagerClientProtocol::protocolDescriptor()) {}

QJTimeZoneManagerAdapter::~QJTimeZoneManagerAdapter() {
    fManager.reset(); // before the host it uses
}

QJSiloRef QJTimeZoneManagerAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJTimeZoneManagerSilo");
    return sSilo;
}

void QJTimeZoneManagerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJTimeZoneManagerAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJTimeZoneManagerAdapter>("QJTimeZoneManagerAdapter");
}

void QJTimeZoneManagerAdapter::beginService() {
    if (fManager)
        return;
    auto host = std::make_unique<DaemonHost>(universe()->silo());
    fManager = std::make_unique<QJTimeZoneManager>(*host);
    host->bind(fManager.get());
    fHost = std::move(host);
}

void QJTimeZoneManagerAdapter::endService() {
    if (fManager)
        fManager->endService();
}
