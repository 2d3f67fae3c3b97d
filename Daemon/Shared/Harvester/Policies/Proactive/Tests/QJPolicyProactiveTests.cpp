// The proactive policy on the virtual clock with a test External: the battery criteria and the first
// record, the two thermal checks, the hour between attempts, the 180 s GNSS timer and the power
// assertion's renewal, the vehicle-speed deadline, and "LastProactiveTime" at a stop; and the real
// bindings' run-loop timer.
#include "Daemon/Shared/Harvester/Policies/Proactive/QJPolicyProactive.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/Harvester/Policies/Proactive/QJPolicyProactiveExternal.h"
#include "Daemon/Shared/Harvester/Policies/Tests/PolicyTestDoubles.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <map>
#include <optional>

namespace {

struct FakeTimer : QJHarvestSystemInterface::Timer {
    double fireDate = DBL_MAX;
    std::function<void()> callback;
    void invalidate() override { fireDate = DBL_MAX; }
    void setNextFireDate(double t) override { fireDate = t; }
};

struct External : QJPolicyProactiveInterface::External {
    int authorization = 3;
    bool eligible = true, internalBuild = false;
    std::optional<bool> proactiveSetting, bypass;
    std::optional<double> networkLevel, lastProactive;
    std::vector<double> storedTimes;
    std::shared_ptr<FakeTimer> timer;
    QJPolicyProactive* policy = nullptr;
    void setupClient(QJPolicyProactive* p) override { policy = p; }
    void teardownClient() override { policy = nullptr; }
    void registerForNotification(int) override {}
    void unregisterForNotification(int) override {}
    int getAuthorizationStatus() override { return authorization; }
    bool getProactiveHarvestingSetting(bool& out) override { return get(proactiveSetting, out); }
    bool getIntervalBypassSetting(bool& out) override { return get(bypass, out); }
    bool getLastProactiveTime(double& out) override { return get(lastProactive, out); }
    void setLastProactiveTime(double t) override {
        lastProactive = t;
        storedTimes.push_back(t);
    }
    std::shared_ptr<QJHarvestSystemInterface::Timer> createTimer(std::function<void()> cb, double fireDate, double) override {
        timer = std::make_shared<FakeTimer>();
        timer->fireDate = fireDate;
        timer->callback = std::move(cb);
        return timer;
    }
    bool getNetworkDefaultBatteryLevel(double& out) override { return get(networkLevel, out); }
    bool isDeviceEligible() override { return eligible; }
    bool isInternalBuild() override { return internalBuild; }
    void observeSystemNotification(const std::string&, std::function<void()>) override {}
    template <class T> static bool get(const std::optional<T>& v, T& out) {
        if (v)
            out = *v;
        return v.has_value();
    }
};

QJDaemonStatus_Type::Battery batteryAt(double level, bool connected = true, bool charged = false) {
    QJDaemonStatus_Type::Battery b = QJDaemonStatus_Type::kInitialBattery;
    b.level = level;
    b.connected = connected;
    b.charged = charged;
    return b;
}

class PolicyProactiveTest : public ::testing::Test {
protected:
    std::shared_ptr<External> external = std::make_shared<External>();
    std::shared_ptr<harvesttest::Controller> controller = std::make_shared<harvesttest::Controller>();
    std::shared_ptr<harvesttest::Gps> gps = std::make_shared<harvesttest::Gps>();
    std::shared_ptr<QJPolicyProactive> policy;

    void make() {
        policy = std::make_shared<QJPolicyProactive>(nullptr, external, controller, controller, gps, controller);
        policy->start();
    }
    // Last stop long ago, then two records so the battery criteria hold at level.
    void makeCharging(double level = 60) {
        external->lastProactive = controller->now - 2 * QJPolicyProactive::kAttemptInterval;
        make();
        policy->updatePolicyFromBattery(batteryAt(level));
        policy->updatePolicyFromBattery(batteryAt(level));
    }
    void fixesEvery(double step, int count, bool moving = true) {
        gps->moving = moving;
        for (int i = 0; i < count; ++i) {
            controller->now += step;
            policy->updatePolicyProactiveFromGps(harvesttest::fixAt(controller->now));
        }
    }
};

} // namespace

TEST_F(PolicyProactiveTest, TheFirstBatteryRecordCountsOnlyWhenFullOrCharged) {
    struct Case {
        const char* name;
        QJDaemonStatus_Type::Battery first;
        bool metAfterFirst;
    } cases[] = {
        {"60 %, connected, not charged", batteryAt(60), false},
        {"full", batteryAt(100), true},
        {"charged", batteryAt(90, true, true), true},
        {"full but disconnected", batteryAt(100, false), false},
    };
    for (const Case& c : cases) {
        make();
        policy->updatePolicyFromBattery(c.first);
        EXPECT_EQ(policy->isBatteryCriteriaMet(), c.metAfterFirst) << c.name;
    }
    make();
    policy->updatePolicyFromBattery(batteryAt(60));
    policy->updatePolicyFromBattery(batteryAt(60));
    EXPECT_TRUE(policy->isBatteryCriteriaMet()) << "a second such record meets them";
    policy->updatePolicyFromBattery(batteryAt(59));
    EXPECT_FALSE(policy->isBatteryCriteriaMet()) << "a drop while not charged";
}

TEST_F(PolicyProactiveTest, BelowEightyPercentTheHighCpuThermalCheckCountsAboveItTheLowCpuOne) {
    struct Case {
        double level;
        bool high, low, allowed;
    } cases[] = {
        {50, false, true, false}, {50, true, false, true}, {50, true, true, true},
        {85, false, true, true},  {85, true, false, false},
    };
    for (const Case& c : cases) {
        controller->thermalHigh = c.high;
        controller->thermalLow = c.low;
        makeCharging(c.level);
        EXPECT_EQ(policy->isProactiveHarvestingAllowed(), c.allowed)
            << c.level << " % high " << c.high << " low " << c.low;
    }
}

TEST_F(PolicyProactiveTest, ARequestWithinTheHourOnlyArmsTheTimerForTheRest) {
    struct Case {
        const char* name;
        bool inVehicle, bypass, starts;
    } cases[] = {
        {"outside a vehicle", false, false, false},
        {"in a vehicle", true, false, true},
        {"with the bypass setting", false, true, true},
    };
    for (const Case& c : cases) {
        controller->inVehicle = c.inVehicle;
        external->bypass = c.bypass;
        external->lastProactive = controller->now - 1000;
        controller->gps.clear();
        make();
        policy->proactiveHarvesting(true);
        EXPECT_EQ(policy->isProactiveActive(), c.starts) << c.name;
        if (c.starts) {
            EXPECT_EQ(controller->gps, (std::vector<std::string>{"+0"})) << c.name;
            EXPECT_TRUE(policy->isPowerAssertionHeld()) << c.name;
        } else {
            EXPECT_TRUE(controller->gps.empty()) << c.name;
            EXPECT_EQ(external->timer->fireDate, controller->now + 2600) << c.name;
        }
    }
}

// A last stop later than now (a clock set back since, or stored under a wrong clock) holds the next attempt
// off for an hour from now, not until an hour after that time.
TEST_F(PolicyProactiveTest, ALastStopAheadOfTheClockHoldsTheNextAttemptOffForAnHourOnly) {
    const double yearAhead = controller->now + 365 * 86400.0;
    external->lastProactive = yearAhead;
    make();
    policy->proactiveHarvesting(true);
    EXPECT_FALSE(policy->isProactiveActive());
    EXPECT_EQ(external->timer->fireDate, controller->now + QJPolicyProactive::kAttemptInterval);
    EXPECT_EQ(external->lastProactive, controller->now) << "the stored time follows the clock";
    controller->now += QJPolicyProactive::kAttemptInterval;
    policy->proactiveHarvesting(true);
    EXPECT_TRUE(policy->isProactiveActive()) << "an hour later the attempt starts";
}

TEST_F(PolicyProactiveTest, FixesKeepTheTimerAheadAndTheAssertionIsRenewedAfter3240s) {
    pvtest::LogCapture log;
    makeCharging();
    ASSERT_TRUE(policy->isProactiveActive());
    const double started = policy->proactiveStartTime();
    EXPECT_EQ(external->timer->fireDate, started + 180);
    fixesEvery(10, 323);
    EXPECT_EQ(external->timer->fireDate, controller->now + 180);
    EXPECT_EQ(policy->proactiveStartTime(), started) << "3230 s: not yet renewed";
    EXPECT_FALSE(log.contains("Extending proactive harvesting power assertion"));
    fixesEvery(10, 1);
    EXPECT_TRUE(log.contains("Elapsed proactive time, 3240.00, minimum elapsed interval, 3240.00"));
    EXPECT_EQ(policy->proactiveStartTime(), controller->now);
    EXPECT_TRUE(policy->isPowerAssertionHeld());
    EXPECT_EQ(external->timer->fireDate, controller->now + 180);
    // The fixes stop: the timer ends the attempt and waits an hour.
    controller->now += 180;
    external->timer->callback();
    EXPECT_FALSE(policy->isProactiveActive());
    EXPECT_FALSE(policy->isPowerAssertionHeld());
    EXPECT_EQ(controller->gps.back(), "-0");
    EXPECT_EQ(external->timer->fireDate, controller->now + 3600);
}

TEST_F(PolicyProactiveTest, NoVehicleSpeedWithin900sEndsTheAttempt) {
    makeCharging();
    fixesEvery(10, 3);           // moving: the last such fix is the reference
    fixesEvery(100, 9, false);   // 900 s without vehicle speed
    EXPECT_TRUE(policy->isProactiveActive());
    fixesEvery(1, 1, false);
    EXPECT_FALSE(policy->isProactiveActive());
    EXPECT_EQ(external->timer->fireDate, controller->now + 3600);
}

TEST_F(PolicyProactiveTest, AStopWithTheBatteryCriteriaLostStoresLastProactiveTime) {
    makeCharging();
    ASSERT_TRUE(policy->isProactiveActive());
    controller->now += 500;
    policy->updatePolicyFromBattery(batteryAt(60, false));
    EXPECT_FALSE(policy->isBatteryCriteriaMet());
    EXPECT_FALSE(policy->isProactiveActive());
    ASSERT_FALSE(external->storedTimes.empty());
    EXPECT_EQ(external->storedTimes.back(), controller->now);
    EXPECT_EQ(policy->lastProactiveTime(), controller->now);
}

TEST_F(PolicyProactiveTest, TheThresholdComesFromTheCountryThenTheHarvestRules) {
    external->networkLevel = 45;
    make();
    EXPECT_EQ(policy->proactiveBatteryLevel(), 45);
    QJNameValuePair rules;
    rules.set("ProactiveBatteryLevel", 55.0);
    policy->applyHarvestRules(rules);
    EXPECT_EQ(policy->proactiveBatteryLevel(), 55);
    external->authorization = 0;
    policy->onProviderNotification(14);
    EXPECT_FALSE(policy->isTrafficAuthorized());
}

// The timer of an idle policy starts an attempt when it is allowed and says why not otherwise; the
// provider's notification 14 re-reads the "Traffic" authorization and has the controller re-decide.
TEST_F(PolicyProactiveTest, TheIdleTimerStartsOnlyWhatIsAllowed) {
    struct Case {
        const char* name;
        int authorization;
        bool starts;
    } cases[] = {
        {"authorized", 3, true},
        {"not authorized", 2, false},
    };
    for (const Case& c : cases) {
        pvtest::LogCapture log;
        external->authorization = 3;
        external->lastProactive = controller->now - 1000;
        make();
        policy->updatePolicyFromBattery(batteryAt(60));
        policy->updatePolicyFromBattery(batteryAt(60));
        ASSERT_FALSE(policy->isProactiveActive()) << c.name << ": within the hour";
        const int updates = controller->stateUpdates;
        external->authorization = c.authorization;
        policy->onProviderNotification(14);
        EXPECT_EQ(controller->stateUpdates, updates + (c.authorization != 3 ? 1 : 0)) << c.name;
        controller->now += 2600;
        external->timer->callback();
        EXPECT_EQ(policy->isProactiveActive(), c.starts) << c.name;
        EXPECT_EQ(log.contains("#proactive Proactive harvesting is not allowed, ignoring, onProactiveTimer"),
                  !c.starts)
            << c.name;
        if (c.starts) {
            EXPECT_EQ(external->timer->fireDate, controller->now + 180) << c.name;
        }
    }
}

// The bindings' own timer: armed from the harvester's silo, it fires on the main run loop at its date and
// runs its callback on that silo; once the policy has let it go it fires no more.
TEST(PolicyProactiveExternal, TheTimerFiresAtItsDateOnTheHarvesterSilo) {
    pvtest::VirtualClockScope clock;
    QJCommonSetRunLoop(PVRunLoop::main());
    auto silo = QJDispatchSilo::create("ProactiveExternalTestSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
    std::shared_ptr<QJPolicyProactiveExternal> external;
    std::shared_ptr<QJHarvestSystemInterface::Timer> timer;
    int fired = 0;
    bool onSilo = false;
    silo->sync([&] {
        external = std::make_shared<QJPolicyProactiveExternal>(universe);
        timer = external->createTimer(
            [&] {
                ++fired;
                onSilo = silo->queue()->isCurrent();
            },
            DBL_MAX, DBL_MAX);
        timer->setNextFireDate(PVAbsoluteTimeGetCurrent() + QJPolicyProactive::kGpsTimeout);
    });
    pvtest::drain();
    clock.advance(QJPolicyProactive::kGpsTimeout - 1);
    EXPECT_EQ(fired, 0);
    clock.advance(2);
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(onSilo);
    clock.advance(2 * QJPolicyProactive::kAttemptInterval);
    EXPECT_EQ(fired, 1) << "one firing per date";
    silo->sync([&] { timer->setNextFireDate(PVAbsoluteTimeGetCurrent() + 10); });
    clock.advance(11);
    EXPECT_EQ(fired, 2) << "re-armed";
    silo->sync([&] {
        timer->setNextFireDate(PVAbsoluteTimeGetCurrent() + 10);
        timer.reset();
    });
    clock.advance(11);
    EXPECT_EQ(fired, 2) << "let go while armed";
    silo->sync([&] { external.reset(); });
    pvtest::drain();
}
