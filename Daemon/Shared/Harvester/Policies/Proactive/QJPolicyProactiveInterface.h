#pragma once
// The proactive policy's road to the daemon: its settings and daemon-cache value, the "Traffic" system
// service's authorization and notifier client, the country's default battery level, the device's
// eligibility, the internal builds' start notification and a main-run-loop timer that hands over to the
// harvester's silo. Tests give a double.
#include "Daemon/Shared/Harvester/Common/QJHarvestInterfaces.h"

#include <functional>
#include <memory>
#include <string>

class QJPolicyProactive;

class QJPolicyProactiveInterface {
public:
    class External {
    public:
        virtual ~External() = default;
        // The "Traffic" provider's notifier client; its notifications go to the policy's
        // onProviderNotification on the harvester's silo.
        virtual void setupClient(QJPolicyProactive* policy) = 0;
        virtual void teardownClient() = 0;
        virtual void registerForNotification(int n) = 0;
        virtual void unregisterForNotification(int n) = 0;
        virtual int getAuthorizationStatus() = 0; // 3: authorized
        // Settings and cache: false, and out untouched, when absent.
        virtual bool getProactiveHarvestingSetting(bool& out) = 0;
        virtual bool getIntervalBypassSetting(bool& out) = 0;
        virtual bool getLastProactiveTime(double& out) = 0;
        virtual void setLastProactiveTime(double time) = 0;
        // A timer whose callback runs on the harvester's silo (fire date and interval: the largest double
        // for never).
        virtual std::shared_ptr<QJHarvestSystemInterface::Timer> createTimer(std::function<void()> callback,
                                                                            double fireDate, double interval) = 0;
        virtual bool getNetworkDefaultBatteryLevel(double& out) = 0;
        virtual bool isDeviceEligible() = 0;
        virtual bool isInternalBuild() = 0;
        // The handler runs on the harvester's silo while the External lives.
        virtual void observeSystemNotification(const std::string& name, std::function<void()> handler) = 0;
    };
};
