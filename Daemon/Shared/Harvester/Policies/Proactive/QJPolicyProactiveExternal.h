#pragma once
// The proactive policy's bindings: daemon settings and cache, the "Traffic" system service's location
// provider (its authorization and its notifier client), the country configuration's default battery
// level, the platform's device checks, the internal builds' system-wide notifications, and timers on the
// daemon's main run loop that run their callback synchronously on the harvester's silo.
#include "Daemon/Shared/Harvester/Policies/Proactive/QJPolicyProactiveInterface.h"

#include <memory>

class QJIntersiloUniverse;
class QJServiceLocationProvider;
namespace QJLocationProvider_Type {
class Client;
}

class QJPolicyProactiveExternal : public QJPolicyProactiveInterface::External {
public:
    explicit QJPolicyProactiveExternal(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJPolicyProactiveExternal() override;

    void setupClient(QJPolicyProactive* policy) override;
    void teardownClient() override;
    void registerForNotification(int n) override;
    void unregisterForNotification(int n) override;
    int getAuthorizationStatus() override;
    bool getProactiveHarvestingSetting(bool& out) override;
    bool getIntervalBypassSetting(bool& out) override;
    bool getLastProactiveTime(double& out) override;
    void setLastProactiveTime(double time) override;
    std::shared_ptr<QJHarvestSystemInterface::Timer> createTimer(std::function<void()> callback, double fireDate,
                                                                double interval) override;
    bool getNetworkDefaultBatteryLevel(double& out) override;
    bool isDeviceEligible() override;
    bool isInternalBuild() override;
    void observeSystemNotification(const std::string& name, std::function<void()> handler) override;

    // The client's notifications (context: the External).
    void onProactiveHarvestingProviderNotification(int notification);

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJServiceLocationProvider> fTrafficProvider;
    std::unique_ptr<QJLocationProvider_Type::Client> fClient;
    QJPolicyProactive* fPolicy = nullptr;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
