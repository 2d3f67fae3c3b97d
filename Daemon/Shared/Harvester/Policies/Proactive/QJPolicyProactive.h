#pragma once
// QJPolicyProactive: turns GNSS on by itself (through the controller's GPS registration) while the watch
// is on external power with enough battery, cool enough and the "Traffic" system service is authorized,
// so that trips are recorded; turns it off when fixes stop for 180 s, when vehicle speed is not reached
// within 900 s, or when that is no longer allowed. At most one attempt per 3600 s (the last stop is kept
// in the daemon cache, "LastProactiveTime"); a power assertion is held while active and renewed every
// 3240 s. Single-threaded on the harvester's silo.
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Shared/Harvester/Policies/Proactive/QJPolicyProactiveInterface.h"
#include "Daemon/Shared/Harvester/QJHarvestControllerInterface.h"

#include <cfloat>
#include <memory>

class QJIntersiloUniverse;

class QJPolicyProactive : public QJHarvestPolicyInterface::Proactive {
public:
    static constexpr double kDefaultBatteryLevel = 30;    // percent
    static constexpr double kHighCpuBatteryLevel = 80;    // percent: below it the high-CPU thermal check
    static constexpr double kAttemptInterval = 3600;      // s between attempts
    static constexpr double kGpsTimeout = 180;            // s without a fix end it
    static constexpr double kVehicularSpeedTimeout = 900; // s to reach vehicle speed
    static constexpr double kAssertionRenewal = 3240;     // s; the assertion's own timeout is 3600
    static constexpr int kAuthorizationNotification = 14;

    QJPolicyProactive(std::shared_ptr<QJIntersiloUniverse> universe,
                      std::shared_ptr<QJPolicyProactiveInterface::External> external,
                      std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                      std::shared_ptr<QJHarvestSystemInterface::SourceRegistrar> sourceRegistrar,
                      std::shared_ptr<QJHarvestMonitorInterface::Gps> gpsMonitor,
                      std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor);
    ~QJPolicyProactive() override;

    void shutdown() override;
    void applyHarvestRules(const QJNameValuePair& rules) override;
    void setHarvesting(bool enabled) override;
    bool isProactiveActive() override { return fProactiveStartTime != DBL_MAX; }
    bool isBatteryCriteriaMet() override { return fBatteryCriteriaMet; }
    bool isProactiveHarvestingAllowed() override;
    bool isTrafficAuthorized() override { return fTrafficAuthorizationStatus == 3; }
    void start() override;
    void updatePolicyProactiveFromGps(const QJDaemonLocation& location) override;
    void updatePolicyFromBattery(const QJDaemonStatus_Type::Battery& battery) override;
    void updatePolicyFromTrafficTimer() override;

    void proactiveHarvesting(bool start);
    void onProviderNotification(int notification);
    // The timer's callback (on the harvester's silo).
    void onProactiveTimer();

    // For tests and introspection.
    double proactiveBatteryLevel() const { return fProactiveBatteryLevel; }
    double lastProactiveTime() const { return fLastProactiveTime; }
    double proactiveStartTime() const { return fProactiveStartTime; }
    bool isPowerAssertionHeld() const { return fPowerAssertion.isHeld(); }

private:
    void extendProactiveAttempt();
    void updateAuthorizationStatus();
    void releasePowerAssertion();
    void setTimer(double fireDate);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJPolicyProactiveInterface::External> fExternal;
    std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> fStatusMonitor;
    std::shared_ptr<QJHarvestSystemInterface::Controller> fController;
    std::shared_ptr<QJHarvestSystemInterface::SourceRegistrar> fSourceRegistrar;
    std::shared_ptr<QJHarvestMonitorInterface::Gps> fGpsMonitor;
    bool fIntervalBypass = false;
    bool fIsProactiveAllowed = true;
    double fProactiveBatteryLevel = kDefaultBatteryLevel;
    bool fWasAllowed = false;
    QJDaemonStatus_Type::Battery fBattery = {-DBL_MAX, false, false, 0, false, 0};
    bool fBatteryCriteriaMet = false;
    double fProactiveStartTime = DBL_MAX;
    double fLastProactiveTime = 0;
    int fTrafficAuthorizationStatus = 0;
    QJDaemonLocation fLastLocation{};
    std::shared_ptr<QJHarvestSystemInterface::Timer> fProactiveTimer;
    QJPowerAssertion fPowerAssertion;
};
