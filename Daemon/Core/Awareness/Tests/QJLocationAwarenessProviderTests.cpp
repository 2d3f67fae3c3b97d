#include "Daemon/Core/Awareness/QJLocationAwarenessProvider.h"

#include "Daemon/Core/ClientManagement/QJFilteredLocationController.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/Context/Tests/QJRoutineMonitorTriggerDouble.h"
#include "Daemon/Shared/LocationProvider/Tests/QJRecordingProvider.h"
#include "Daemon/Shared/RoutineMonitor/QJRoutineMonitor.h"
#include "Platform/Device/PVPower.h"
#include "Platform/Routine/YKRoutineManager.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Intersilo/Runtime/Tests/QJProfiledNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

using Type = QJLocationAwarenessProvider_Type;
namespace LP = QJLocationProvider_Type;
using Filtered = pvtest::RecordingProviderAdapter<0>;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr const char* kAssertion = "com.veltrix.vantaged.QJLocationAwarenessProvider";

std::vector<std::string> takeUpstream() {
    return pvtest::RecordingProviderLog<0>::take();
}

// The routine monitor: records the trigger requests and can answer with a trigger.
using routinetest::RoutineLog;
inline constexpr char kRoutineMonitorSilo[] = "FakeRoutineMonitorSilo";
using FakeRoutineMonitor = routinetest::FakeRoutineMonitor<kRoutineMonitorSilo>;

struct Heard {
    std::mutex lock;
    std::vector<QJDaemonLocation> fixes;
    size_t take() {
        std::lock_guard<std::mutex> g(lock);
        size_t n = fixes.size();
        fixes.clear();
        return n;
    }
};
void onHeard(int, const Type::Notification&, const Type::NotificationData& d, void* context) {
    auto* h = static_cast<Heard*>(context);
    std::lock_guard<std::mutex> g(h->lock);
    h->fixes.push_back(d.location);
}

Type::RegInfo budgets(double unsettled, double unsettledRetry, double settled = 3600,
                      double settledRetry = 3600, bool query = false) {
    Type::RegInfo info;
    info.unsettledLatencyBudget = unsettled;
    info.unsettledRetryInterval = unsettledRetry;
    info.unsettledServerQuery = query;
    info.settledLatencyBudget = settled;
    info.settledRetryInterval = settledRetry;
    info.settledServerQuery = query;
    return info;
}

class QJLocationAwarenessProviderTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        QJDaemonSettings::instance()->synchronize();
        QJCommonSetLocationServicesForced(true);
        QJLocationAwarenessProvider::setHardwareIsCode1ForTesting([] { return false; });
        registerFilteredController();
        registerRoutineMonitor();
        QJLocationAwarenessProviderAdapter::registerServiceClass();
        ASSERT_TRUE(fVendor->ensureServiceIsRunning("QJLocationAwarenessProvider"));
        pvtest::drain();
        wifi(true);
        takeUpstream();
        RoutineLog::take();
    }
    void TearDown() override {
        fSilo->sync([&] { fClients.clear(); });
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        RoutineLog::delegate().reset();
        QJLocationAwarenessProvider::setHardwareIsCode1ForTesting(nullptr);
        QJCommonSetLocationServicesForced(false);
    }
    // The filtered location controller the provider listens to: a recording one, unless a test wants the
    // daemon's own.
    virtual void registerFilteredController() {
        QJRegisterServiceClass<Filtered>("QJFilteredLocationControllerAdapter");
    }
    // The routine monitor: the double, unless a test wants the daemon's own.
    virtual void registerRoutineMonitor() {
        QJRegisterServiceClass<FakeRoutineMonitor>("QJRoutineMonitorAdapter");
    }
    template <class F> auto at(F&& f) {
        auto adapter = std::static_pointer_cast<QJLocationAwarenessProviderAdapter>(
            fVendor->getServiceWithName("QJLocationAwarenessProvider"));
        decltype(f(*adapter->adaptee())) result{};
        QJLocationAwarenessProviderAdapter::getSilo()->sync([&] { result = f(*adapter->adaptee()); });
        return result;
    }
    Type::Client& subscribe(Heard& heard, const Type::RegInfo& info) {
        fSilo->sync([&] {
            fClients.push_back(Type::Client::create(&onHeard, &heard, fUniverse));
            fClients.back()->registerWithInfo(Type::kNotificationLocation, info);
        });
        pvtest::drain();
        return *fClients.back();
    }
    void leave(size_t index) {
        fSilo->sync([&] { fClients.erase(fClients.begin() + static_cast<long>(index)); });
        pvtest::drain();
    }
    void wifi(bool powered) {
        at([&](auto& p) {
            QJWifiService_Type::NotificationData d;
            d.power = powered;
            p.onWifiNotification(QJWifiService_Type::kNotificationPower, d);
            return 0;
        });
        pvtest::drain();
    }
    void locationServices(bool on) {
        at([&](auto& p) {
            QJClientManager_Type::NotificationData d;
            d.second = on ? 1 : 0;
            p.onClientManagerNotification(QJClientManager_Type::kNotificationLocationServicesEnabledStatus,
                                          d);
            return 0;
        });
        pvtest::drain();
    }
    // A fix age seconds old, published by the filtered controller under kind.
    LP::NotificationData fixData(double age) {
        LP::NotificationData d;
        d.location.coordinate = {47.0, 8.0};
        d.location.horizontalAccuracy = 65;
        d.location.timestamp = clock.absoluteTime() - age;
        d.location.type = kQJLocationTypeWifi;
        return d;
    }
    void fix(double age, LP::Notification kind = LP::kNotificationLocationBystander) {
        const LP::NotificationData d = fixData(age);
        std::static_pointer_cast<Filtered>(fVendor->getServiceWithName("QJFilteredLocationController"))
            ->publish(kind, d);
        pvtest::drain();
    }
    void advance(double s) {
        clock.advance(s);
        pvtest::drain();
    }
    bool active() {
        return at([](auto& p) { return p.activeRequest(); });
    }
    double wake() {
        return at([](auto& p) { return p.scheduledWake(); });
    }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("AwarenessClientSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::vector<std::unique_ptr<Type::Client>> fClients;
};

} // namespace

TEST_F(QJLocationAwarenessProviderTests, WithoutClientsNothingRuns) {
    advance(7200);
    EXPECT_TRUE(takeUpstream().empty());
    EXPECT_TRUE(RoutineLog::take().empty());
    EXPECT_EQ(wake(), kInf);
    EXPECT_FALSE(at([](auto& p) { return p.running(); }));
    EXPECT_EQ(PVPower::count(), 0u);
}

// Before any trigger the unsettled half applies; with no fix yet an active request starts at once, the
// passive registration is the bystander kind and the routine triggers are watched.
TEST_F(QJLocationAwarenessProviderTests, FirstClientStartsAnActiveRequestUnderItsAssertion) {
    Heard heard;
    subscribe(heard, budgets(900, 300));
    EXPECT_EQ(at([](auto& p) { return p.effectiveBudget(); }), 900);
    EXPECT_EQ(takeUpstream(), (std::vector<std::string>{"+4", "+1"}));
    EXPECT_EQ(RoutineLog::take(), (std::vector<std::string>{"+128", "+4096"}));
    EXPECT_TRUE(active());
    EXPECT_EQ(at([](auto& p) { return p.requestTimerFireTime(); }), clock.absoluteTime() + 10);
    auto names = PVPower::names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind(kAssertion, 0), 0u) << names[0];

    // A fix ends the request: the fix reaches the client and the next wake is due a budget later.
    advance(3);
    fix(0);
    EXPECT_EQ(heard.take(), 1u);
    EXPECT_FALSE(active());
    EXPECT_EQ(takeUpstream(), (std::vector<std::string>{"-1"}));
    EXPECT_EQ(PVPower::count(), 0u);
    EXPECT_EQ(wake(), clock.absoluteTime() + 900);
}

// With a 900 s budget and the default slop of 120 s, a fix is due once it is 780 s old.
TEST_F(QJLocationAwarenessProviderTests, TheSlopAdvancesTheDueTime) {
    struct Case {
        double age;
        bool requested;
    } cases[] = {{700, false}, {779, false}, {781, true}, {850, true}};
    Heard heard;
    subscribe(heard, budgets(900, 60));
    fix(0); // ends the first request
    for (const Case& c : cases) {
        // A fresh provider state for each case: the last fix is the one published now.
        fix(c.age);
        EXPECT_EQ(active(), c.requested) << c.age;
        if (!c.requested) {
            EXPECT_EQ(wake(), clock.absoluteTime() - c.age + 900) << c.age;
        }
        fix(0);
    }
}

// A request that yields nothing ends after 10 s; the next one waits for the retry interval after it.
TEST_F(QJLocationAwarenessProviderTests, UnansweredRequestsAreRetriedAtTheRetryInterval) {
    pvtest::LogCapture log;
    Heard heard;
    subscribe(heard, budgets(900, 600));
    const double start = clock.absoluteTime();
    advance(9.9);
    EXPECT_TRUE(active());
    advance(0.1);
    EXPECT_FALSE(active());
    EXPECT_TRUE(log.contains("#Awareness Active location request has timed out"));
    EXPECT_EQ(at([](auto& p) { return p.lastAttemptTime(); }), start + 10);
    EXPECT_EQ(wake(), start + 610);
    EXPECT_EQ(PVPower::count(), 0u);

    // The wake fires (a little early is allowed) and the retry is due: a new request.
    advance(600);
    EXPECT_TRUE(log.contains("#Awareness Awakened"));
    EXPECT_TRUE(active());
    advance(10);
    EXPECT_FALSE(active());
    EXPECT_GT(wake(), clock.absoluteTime() + 500);
}

TEST_F(QJLocationAwarenessProviderTests, WifiOffStopsRequestsOnceAFixExists) {
    Heard heard;
    subscribe(heard, budgets(900, 600));
    fix(0);
    takeUpstream();
    wifi(false);
    EXPECT_FALSE(active());
    EXPECT_EQ(wake(), kInf);
    advance(7200);
    EXPECT_TRUE(takeUpstream().empty());

    // Location services off and on again forget the fix: with Wi-Fi still off one request is made, then
    // retries follow at the retry interval.
    locationServices(false);
    EXPECT_FALSE(at([](auto& p) { return p.running(); }));
    EXPECT_EQ(takeUpstream(), (std::vector<std::string>{"-4"}));
    locationServices(true);
    EXPECT_TRUE(active());
    advance(10);
    EXPECT_FALSE(active());
    EXPECT_EQ(wake(), clock.absoluteTime() + 600);
    advance(600);
    EXPECT_TRUE(active());
}

TEST_F(QJLocationAwarenessProviderTests, ServerQueryChoosesTheSpectatorKind) {
    Heard plain, querying;
    subscribe(plain, budgets(900, 300));
    subscribe(querying, budgets(1800, 300, 3600, 3600, true));
    EXPECT_EQ(at([](auto& p) { return p.passiveKind(); }), LP::kNotificationLocationSpectator);
    EXPECT_EQ(takeUpstream(), (std::vector<std::string>{"+4", "+1", "-4", "+3"}));
    // A fix under the kind no longer registered is not taken.
    fix(0, LP::kNotificationLocationBystander);
    EXPECT_EQ(plain.take(), 0u);
    fix(0, LP::kNotificationLocationSpectator);
    EXPECT_EQ(plain.take(), 1u);
    EXPECT_EQ(querying.take(), 1u);
    leave(1);
    EXPECT_EQ(at([](auto& p) { return p.passiveKind(); }), LP::kNotificationLocationBystander);
}

TEST_F(QJLocationAwarenessProviderTests, LocationServicesOffShutsDownAndClearsTheCachedFix) {
    pvtest::LogCapture log;
    Heard heard;
    subscribe(heard, budgets(900, 300));
    EXPECT_EQ(PVPower::count(), 1u);
    locationServices(false);
    EXPECT_TRUE(log.contains("#Awareness Shutting down"));
    EXPECT_FALSE(active());
    EXPECT_EQ(PVPower::count(), 0u);
    EXPECT_EQ(wake(), kInf);
    EXPECT_EQ(RoutineLog::take(), (std::vector<std::string>{"+128", "+4096", "-128", "-4096"}));
    EXPECT_FALSE(at([](auto& p) {
        Type::NotificationData d;
        return p.getLastNotificationData(Type::kNotificationLocation, d);
    }));
    locationServices(true);
    EXPECT_EQ(at([](auto& p) { return p.lastFixTime(); }), -kInf);
    EXPECT_TRUE(active());
}

TEST_F(QJLocationAwarenessProviderTests, NonPositiveBudgetsAreRefused) {
    pvtest::LogCapture log;
    Heard a, b, c;
    subscribe(a, budgets(900, 300, 0, 300));
    subscribe(b, budgets(-1, 300));
    subscribe(c, budgets(std::nan(""), 300));
    EXPECT_EQ(log.count("#Awareness Attempting to set a non-positive latency budget"), 3u);
    EXPECT_FALSE(at([](auto& p) { return p.running(); }));
    EXPECT_TRUE(takeUpstream().empty());
}

TEST_F(QJLocationAwarenessProviderTests, SettledTriggersPickTheSettledHalf) {
    Heard heard;
    subscribe(heard, budgets(900, 300, 3600, 1200));
    fix(0);
    auto delegate = RoutineLog::delegate();
    ASSERT_TRUE(delegate);
    delegate->onScenarioTrigger("YKScenarioTriggerSettled");
    pvtest::drain();
    EXPECT_TRUE(at([](auto& p) { return p.settled(); }));
    EXPECT_EQ(at([](auto& p) { return p.effectiveBudget(); }), 3600);
    EXPECT_EQ(wake(), clock.absoluteTime() + 3600);

    pvtest::LogCapture log;
    delegate->onScenarioTrigger("YKScenarioTriggerSomethingElse");
    pvtest::drain();
    EXPECT_TRUE(log.contains("#Awareness Received unexpected Routine notification"));
    delegate->onScenarioTrigger("YKScenarioTriggerUnsettled");
    pvtest::drain();
    EXPECT_EQ(at([](auto& p) { return p.effectiveBudget(); }), 900);
    EXPECT_EQ(wake(), clock.absoluteTime() + 900);
}

TEST_F(QJLocationAwarenessProviderTests, HardwareCode1NeverMonitorsTriggers) {
    QJLocationAwarenessProvider::setHardwareIsCode1ForTesting([] { return true; });
    Heard heard;
    subscribe(heard, budgets(900, 300));
    EXPECT_TRUE(RoutineLog::take().empty());
    at([](auto& p) {
        p.onScenarioTrigger("YKScenarioTriggerSettled");
        return 0;
    });
    EXPECT_FALSE(at([](auto& p) { return p.settled(); }));
}

// Without slop: a wake that has fired is no longer scheduled, so a retry due less than the minimum timer
// change after it still gets its wake.
class QJLocationAwarenessProviderNoSlopTests : public QJLocationAwarenessProviderTests {
protected:
    void SetUp() override {
        QJDaemonSettings::instance()->synchronize();
        QJDaemonSettings::instance()->set("AwarenessEarlyFireSlop", 0.0);
        QJLocationAwarenessProviderTests::SetUp();
    }
};

TEST_F(QJLocationAwarenessProviderNoSlopTests, AWakeThatFiredIsNotKeptAsScheduled) {
    Heard heard;
    subscribe(heard, budgets(900, 60));
    fix(0);
    const double due = wake();
    EXPECT_EQ(due, clock.absoluteTime() + 900);
    advance(900);
    ASSERT_TRUE(active());
    advance(10);
    EXPECT_FALSE(active());
    EXPECT_EQ(wake(), due + 70);
    advance(60);
    EXPECT_TRUE(active());
}

// The request timer and the persistent wake name themselves to the profiling hook when they fire, as
// notification callbacks do.
TEST_F(QJLocationAwarenessProviderTests, ItsTimersNameThemselvesToTheProfilingHook) {
    QJProfiledNames profiled;
    Heard heard;
    subscribe(heard, budgets(900, 600));
    advance(10);
    EXPECT_FALSE(active());
    EXPECT_TRUE(profiled.contains("QJLocationAwarenessProvider::onRequestTimer"));
    advance(600);
    EXPECT_TRUE(active());
    EXPECT_TRUE(profiled.contains("QJLocationAwarenessProvider::onWakeTimer"));
}

// Over the daemon's routine monitor and its framework: the provider's start asks for both trigger types,
// and each trigger the framework sends comes back by class name through the monitor to the provider.
class QJLocationAwarenessProviderRoutineTests : public QJLocationAwarenessProviderTests {
protected:
    void registerRoutineMonitor() override {
        // Under a name of its own: the double of the other tests is "QJRoutineMonitorAdapter".
        QJRegisterServiceClass<QJRoutineMonitor>("QJRoutineMonitorForAwarenessTest");
        fVendor->setServiceReplacementMap({{"QJRoutineMonitor", "QJRoutineMonitorForAwarenessTest"}},
                                          QJServiceVendor::kMissBehaviorSameName);
        YKRoutineSimulation::setScript(YKRoutineScript{});
        YKRoutineSimulation::resetCalls();
    }
    void TearDown() override {
        QJLocationAwarenessProviderTests::TearDown();
        settle();
        YKRoutineSimulation::setScript(std::nullopt);
    }
    static void settle() {
        for (int i = 0; i < 3; ++i) {
            pvtest::drain();
            YKRoutineSimulation::drain();
            QJRoutineMonitor::getSilo()->sync([] {});
        }
        pvtest::drain();
    }
    static size_t countOf(const std::string& call) {
        const auto calls = YKRoutineSimulation::calls();
        return size_t(std::count(calls.begin(), calls.end(), call));
    }
};

TEST_F(QJLocationAwarenessProviderRoutineTests, TriggersComeBackThroughTheDaemonsRoutineMonitor) {
    Heard heard;
    subscribe(heard, budgets(900, 300, 3600, 1200));
    fix(0);
    settle();
    EXPECT_EQ(countOf("startMonitoringScenarioTriggerOfType:128"), 1u);
    EXPECT_EQ(countOf("startMonitoringScenarioTriggerOfType:4096"), 1u);

    YKRoutineSimulation::postTrigger(128, YKScenarioTrigger{128, "YKScenarioTriggerSettled", 5},
                                     std::nullopt);
    settle();
    EXPECT_TRUE(at([](auto& p) { return p.settled(); }));
    EXPECT_EQ(at([](auto& p) { return p.effectiveBudget(); }), 3600);

    YKRoutineSimulation::postTrigger(4096, YKScenarioTrigger{4096, "YKScenarioTriggerUnsettled", 5},
                                     std::nullopt);
    settle();
    EXPECT_FALSE(at([](auto& p) { return p.settled(); }));
    EXPECT_EQ(at([](auto& p) { return p.effectiveBudget(); }), 900);

    leave(0);
    settle();
    EXPECT_EQ(countOf("stopMonitoringScenarioTriggerOfType:128"), 1u);
    EXPECT_EQ(countOf("stopMonitoringScenarioTriggerOfType:4096"), 1u);
}

TEST(QJLocationAwarenessProviderParams, LoadOverwritesOnlyTheKeysPresent) {
    Type::RegInfo info = budgets(900, 900, 3600, 3600);
    QJNameValuePair empty;
    EXPECT_FALSE(QJLocationAwarenessProviderParams::load(info, empty));
    EXPECT_EQ(info.unsettledLatencyBudget, 900);

    QJNameValuePair some;
    some.set("UnsettledLatencyBudget", 600.0);
    some.set("SettledQueryPXR", true);
    EXPECT_TRUE(QJLocationAwarenessProviderParams::load(info, some));
    EXPECT_EQ(info.unsettledLatencyBudget, 600);
    EXPECT_TRUE(info.settledServerQuery);
    EXPECT_FALSE(info.unsettledServerQuery);
    EXPECT_EQ(info.settledLatencyBudget, 3600);
    EXPECT_EQ(info.unsettledRetryInterval, 900);
}

// A setting whose value is of another kind is not taken: the field keeps what it held (a text or a
// dictionary must not turn a budget into 0, which the provider would then refuse).
TEST(QJLocationAwarenessProviderParams, ValuesOfAnotherKindKeepTheField) {
    Type::RegInfo info = budgets(900, 900, 3600, 3600);
    QJNameValuePair inner;
    inner.set("x", 1.0);
    QJNameValuePair wrong;
    wrong.set("UnsettledLatencyBudget", "600");
    wrong.set("SettledLatencyBudget", inner);
    wrong.set("SettledRetryRate", 1800); // an integer is a number
    wrong.set("UnsettledQueryPXR", "yes");
    QJLocationAwarenessProviderParams::load(info, wrong);
    EXPECT_EQ(info.unsettledLatencyBudget, 900);
    EXPECT_EQ(info.settledLatencyBudget, 3600);
    EXPECT_EQ(info.settledRetryInterval, 1800);
    EXPECT_FALSE(info.unsettledServerQuery);
}

// A timing setting that is negative or not finite is refused and its default kept. A negative slop put
// the wake for a fresh-enough fix in the past, so the provider never woke again; a slop or minimum change
// that is not a number made every fix look due (back-to-back active requests) or left no wake set.
struct TimingSetting {
    const char* key;
    double value;
};
class QJLocationAwarenessProviderBadSettingTests : public QJLocationAwarenessProviderTests,
                                                   public testing::WithParamInterface<TimingSetting> {
protected:
    void SetUp() override {
        QJDaemonSettings::instance()->synchronize();
        QJDaemonSettings::instance()->set(GetParam().key, GetParam().value);
        QJLocationAwarenessProviderTests::SetUp();
    }
    void TearDown() override {
        QJLocationAwarenessProviderTests::TearDown();
        QJDaemonSettings::instance()->synchronize();
    }
};

TEST_P(QJLocationAwarenessProviderBadSettingTests, TheDefaultIsKept) {
    Heard heard;
    subscribe(heard, budgets(900, 300));
    EXPECT_TRUE(active());
    fix(1000); // due with the default slop of 120 s
    EXPECT_TRUE(active());
    fix(0);
    EXPECT_FALSE(active());
    EXPECT_EQ(wake(), clock.absoluteTime() + 900);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, QJLocationAwarenessProviderBadSettingTests,
    testing::Values(TimingSetting{"AwarenessEarlyFireSlop", -500},
                    TimingSetting{"AwarenessEarlyFireSlop", std::numeric_limits<double>::quiet_NaN()},
                    TimingSetting{"AwarenessEarlyFireSlop", std::numeric_limits<double>::infinity()},
                    TimingSetting{"AwarenessMinimumTimerChange", std::numeric_limits<double>::quiet_NaN()},
                    TimingSetting{"AwarenessMinimumTimerChange", -1}));

namespace {

// The daemon's own road: the real filtered location controller in front of a recording upstream (the
// streaming-aware provider's place).
using Upstream = pvtest::RecordingProviderAdapter<1>;

class QJLocationAwarenessThroughTheFilteredControllerTests : public QJLocationAwarenessProviderTests {
protected:
    void registerFilteredController() override {
        QJRegisterServiceClass<Upstream>("QJStreamingAwareLocationProviderAdapter");
        QJFilteredLocationControllerAdapter::registerServiceClass();
    }
    // A fix as the filtered controller's upstream client of Fine hears it (the streaming-aware provider
    // publishes Location, and its base hands it to the clients of Fine as Fine).
    void publishUpstream(double age) {
        std::static_pointer_cast<Upstream>(fVendor->getServiceWithName("QJStreamingAwareLocationProvider"))
            ->publish(LP::kNotificationLocationFine, fixData(age));
        pvtest::drain();
    }
};

} // namespace

// The active request asks the filtered controller for Fine, which asks upstream; the fix that comes back
// reaches the provider through its bystander registration, ends the request and goes to the client.
TEST_F(QJLocationAwarenessThroughTheFilteredControllerTests, TheFixAnActiveRequestCausesEndsIt) {
    Heard heard;
    pvtest::RecordingProviderLog<1>::take();
    subscribe(heard, budgets(900, 300));
    ASSERT_TRUE(active());
    const auto upstream = pvtest::RecordingProviderLog<1>::take();
    EXPECT_NE(std::find(upstream.begin(), upstream.end(), "+1"), upstream.end())
        << "the active request did not reach upstream";
    publishUpstream(0);
    EXPECT_EQ(heard.take(), 1u);
    EXPECT_FALSE(active());
    EXPECT_EQ(at([](auto& p) { return p.lastFixTime(); }), clock.absoluteTime());
    EXPECT_EQ(wake(), clock.absoluteTime() + 900);
    leave(0);
    EXPECT_EQ(at([](auto& p) { return p.passiveKind(); }), QJLocationAwarenessProvider::kPassiveKindNone);
}
