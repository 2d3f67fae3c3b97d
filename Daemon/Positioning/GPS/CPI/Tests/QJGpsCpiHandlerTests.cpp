// The coarse-position injection handler: when CPI is enabled and disabled, how the request interval
// follows speed, poor Wi-Fi fixes and empty results, when a request goes out, and the force settings.
#include "Daemon/Positioning/GPS/CPI/QJGpsCpiHandler.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace QJSignalEnvironmentProvider_Type;

// Must not be near zero, because the handler reads a last request time of 0 as no request yet.
constexpr double kT0 = 700000000; // s of absolute time

// Runs a real handler on its own silo and steps it with made-up times, so no test waits for a
// clock. Whether a request went out is read from the log, the rest from the handler's accessors.
class QJGpsCpiHandlerTests : public ::testing::Test {
protected:
    // First, so that everything the test and its members write lies below a root of its own.
    pvtest::TemporaryRoot fTestRoot;
    // The expected intervals of 15 s hold only for a watch; elsewhere the handler's minimum is 5
    // s.
    void SetUp() override { ASSERT_TRUE(QJPlatformInfo::isWatch()); }
    void TearDown() override {
        // The handler goes first, on the silo it is used on, before the services are retired.
        onSilo([&] { handler.reset(); });
        pvtest::drain();
        vendor->retireAllServices();
        auto settings = QJDaemonSettings::instance();
        // The settings come from a shared instance, so a force flag left behind could reach the
        // handler of a later test.
        settings->remove("ForceCPIEnabled");
        settings->remove("ForceCPIDisabled");
    }
    void make() {
        onSilo([&] { handler = std::make_unique<QJGpsCpiHandler>(universe); });
    }
    // Waits for the block to finish, which is why the helpers can capture locals by reference.
    void onSilo(PVBlock block) { silo->sync(std::move(block)); }
    // One decision step; true when it sent a Wi-Fi request.
    bool step(double now, float speed, bool wifi = true, SignalEnvironmentType env = SignalEnvUrban) {
        pvtest::LogCapture log;
        // Not low power with an unknown age (-1): these two arguments change only the handler's
        // power bookkeeping and its log line, not the decision.
        onSilo([&] { handler->manageCPI(now, speed, false, -1, wifi, env); });
        return log.contains("CPI,requesting a wifi scan");
    }
    // The default confidence of 70 lies above the poor limit of 68, so a plain fix never lengthens
    // the interval.
    QJDaemonLocation wifiFix(double time, int32_t confidence = 70) {
        QJDaemonLocation l;
        l.type = kQJLocationTypeWifi;
        l.coordinate = {37, -122};
        l.horizontalAccuracy = 50;
        l.timestamp = time;
        l.confidence = confidence;
        return l;
    }
    void add(const QJDaemonLocation& l) {
        onSilo([&] { handler->addLocation(l); });
    }
    // Runs f on the silo and hands its result back by value. The result type needs a default
    // constructor, because out exists before the block fills it.
    template <class F> auto on(F f) {
        decltype(f(*handler)) out{};
        onSilo([&] { out = f(*handler); });
        return out;
    }
    bool enabled() {
        return on([](QJGpsCpiHandler& h) { return h.isEnabled(); });
    }
    double interval() {
        return on([](QJGpsCpiHandler& h) { return h.requestInterval(); });
    }
    int empties() {
        return on([](QJGpsCpiHandler& h) { return h.emptyResultCounter(); });
    }

    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("QJGpsCpiHandlerSilo.test");
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::unique_ptr<QJGpsCpiHandler> handler;
};

// Each case makes one decision from a known state. The pairs around 15 m/s show the gap between
// the two limits: 14.9 enables, 15 changes nothing in either state, and 15.1 disables.
TEST_F(QJGpsCpiHandlerTests, EnablingAndDisabling) {
    struct Case {
        const char* name;
        bool startEnabled;
        float speed;
        bool wifi;
        SignalEnvironmentType env;
        bool allowed;
        bool enabled;
    } cases[] = {
        {"slow fix enables", false, 14.9f, true, SignalEnvUrban, true, true},
        {"standing still enables", false, 0, true, SignalEnvUnknown, true, true},
        {"15 m/s does not enable", false, 15, true, SignalEnvUrban, true, false},
        {"no fix does not enable", false, -1, true, SignalEnvUrban, true, false},
        {"Wi-Fi off", false, 3, false, SignalEnvUrban, true, false},
        {"rural", false, 3, true, SignalEnvRural, true, false},
        {"foliage", false, 3, true, SignalEnvFoliage, true, false},
        {"not allowed", false, 3, true, SignalEnvUrban, false, false},
        {"15 m/s does not disable", true, 15, true, SignalEnvUrban, true, true},
        {"no fix keeps it", true, -1, true, SignalEnvDenseUrban, true, true},
        {"above 15 m/s disables", true, 15.1f, true, SignalEnvUrban, true, false},
        {"Wi-Fi off disables", true, 3, false, SignalEnvUrban, true, false},
        {"foliage disables", true, 3, true, SignalEnvFoliage, true, false},
        {"withdrawn permission disables", true, 3, true, SignalEnvUrban, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        if (c.startEnabled) {
            EXPECT_TRUE(step(kT0, 1));
            ASSERT_TRUE(enabled());
        }
        // Set after the enabling step, so that a case can withdraw a permission that was there
        // when CPI began.
        onSilo([&] { handler->fCpiAllowed = c.allowed; });
        step(kT0 + 1, c.speed, c.wifi, c.env);
        EXPECT_EQ(enabled(), c.enabled);
        // Checked only when enabled, because the reset on disabling leaves the interval at 90.
        if (c.enabled) {
            EXPECT_EQ(interval(), 15) << "a watch";
        }
        onSilo([&] { handler.reset(); });
    }
}

// Follows one interval of 15 s through its limits: the comparison is strict, so 15 s after a
// request is too early and 15.5 s is enough.
TEST_F(QJGpsCpiHandlerTests, RequestsGoOutAtOnceThenOncePerInterval) {
    make();
    pvtest::LogCapture wifi;
    EXPECT_TRUE(step(kT0, 2)) << "the first request goes out at once";
    EXPECT_TRUE(wifi.contains("WLC: requestLocation, but wifi off")) << "through the Wi-Fi location client";
    EXPECT_EQ(on([](QJGpsCpiHandler& h) { return h.lastRequestTime(); }), kT0);
    EXPECT_FALSE(step(kT0 + 10, 2));
    EXPECT_FALSE(step(kT0 + 15, 2)) << "not after more than the interval";
    EXPECT_TRUE(step(kT0 + 15.5, 2));
    EXPECT_EQ(empties(), 1) << "nothing came back from the first";

    // A Wi-Fi fix 10 s old is recent enough: nothing is sent and the empty count clears.
    add(wifiFix(kT0 + 25.5));
    // The last request is 20 s old, so the interval alone would allow a new one; the fix, 10 s
    // old, holds it back.
    EXPECT_FALSE(step(kT0 + 35.5, 2));
    EXPECT_EQ(empties(), 0);
    // One older than twice the interval counts as an empty result.
    pvtest::LogCapture log;
    // The fix is now 34.5 s old, past twice the minimum of 15 s, so the step both counts an empty
    // result and sends.
    EXPECT_TRUE(step(kT0 + 60, 2));
    EXPECT_EQ(empties(), 1);
    EXPECT_TRUE(log.contains("CPI,empty result,timeSinceLastFix,34.50,fEmptyResultCounter,1"));
}

// Steps 16 s apart each pass the 15 s interval and find no fix, so each one sends and adds one to
// the count.
TEST_F(QJGpsCpiHandlerTests, FiveEmptyResultsStretchTheIntervalTo90s) {
    make();
    double t = kT0;
    EXPECT_TRUE(step(t, 2));
    for (int i = 1; i <= 5; ++i) {
        t += 16;
        EXPECT_TRUE(step(t, 2)) << i;
        EXPECT_EQ(empties(), i);
    }
    // The fifth empty result was counted after its step had chosen the interval, so 90 s first
    // applies here.
    EXPECT_FALSE(step(t + 16, 2));
    EXPECT_EQ(interval(), 90);
    EXPECT_FALSE(step(t + 90, 2));
    EXPECT_TRUE(step(t + 90.5, 2));
    add(wifiFix(t + 91));
    EXPECT_EQ(empties(), 0) << "a fix handed back clears the count";
    step(t + 92, 2);
    EXPECT_EQ(interval(), 15);
}

// Takes the standing-still rule and the poor-fix rule in turn, each just below its limit and then
// at it.
TEST_F(QJGpsCpiHandlerTests, StandingStillAndPoorWifiLengthenTheInterval) {
    make();
    double t = kT0;
    // This step only enables CPI and records no speed, so the loop after it supplies samples 1 to
    // 29 and the step at t + 30 the 30th.
    step(t, 0.05f);
    for (int i = 1; i < 30; ++i)
        step(t + i, 0.05f);
    EXPECT_EQ(interval(), 15) << "29 samples";
    step(t + 30, 0.05f);
    EXPECT_EQ(on([](QJGpsCpiHandler& h) { return h.speedSampleCount(); }), 30u);
    EXPECT_EQ(interval(), 30);
    step(t + 33, 0.05f);
    EXPECT_EQ(on([](QJGpsCpiHandler& h) { return h.speedSampleCount(); }), 1u) << "a 3 s gap restarts them";
    EXPECT_EQ(interval(), 15);

    for (int32_t confidence : {68, 68, 68})
        add(wifiFix(t + 33, confidence));
    // A speed of -1 adds no sample, which leaves the fixes as the only thing that can lengthen the
    // interval.
    step(t + 34, -1);
    EXPECT_EQ(interval(), 15) << "three poor fixes";
    add(wifiFix(t + 34, 68));
    step(t + 35, -1);
    EXPECT_EQ(interval(), 45);
    // One fix at 69 among the latest four breaks the run, although the four poor ones are still
    // stored.
    add(wifiFix(t + 35, 69));
    step(t + 36, -1);
    EXPECT_EQ(interval(), 15);
    for (int i = 0; i < 8; ++i)
        add(wifiFix(t + 36, 50));
    EXPECT_EQ(on([](QJGpsCpiHandler& h) { return h.recentLocations().size(); }), 6u);
}

// Covers each flag alone, both together, and both present but false, which must behave as if no
// flag were set.
TEST_F(QJGpsCpiHandlerTests, ForceSettingsOverrideWhileWifiIsPowered) {
    struct Case {
        const char* name;
        std::optional<bool> forceEnabled, forceDisabled;
        float speed;
        bool wifi;
        bool enabled, requested, contradiction;
    } cases[] = {
        {"enabled at speed", true, std::nullopt, 30, true, true, true, false},
        {"enabled needs Wi-Fi", true, std::nullopt, 30, false, false, false, false},
        {"disabled when slow", std::nullopt, true, 2, true, false, false, false},
        {"disabled with Wi-Fi off", std::nullopt, true, 2, false, false, false, false},
        {"both: the disable wins", true, true, 2, true, false, false, true},
        {"both, set false", false, false, 2, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without either setting, since an earlier case may have stored one.
        auto settings = QJDaemonSettings::instance();
        settings->remove("ForceCPIEnabled");
        settings->remove("ForceCPIDisabled");
        if (c.forceEnabled)
            settings->set("ForceCPIEnabled", *c.forceEnabled);
        if (c.forceDisabled)
            settings->set("ForceCPIDisabled", *c.forceDisabled);
        // Opened before make(), because the constructor reads the settings and writes the lines
        // checked below.
        pvtest::LogCapture log;
        make();
        EXPECT_EQ(log.contains("CPI,fForceCPIEnabled, "), c.forceEnabled.has_value());
        EXPECT_EQ(log.contains("CPI,fForceCPIDisabled, "), c.forceDisabled.has_value());
        EXPECT_EQ(log.count("ForceCPIEnabled and ForceCPIDisabled are both set"), c.contradiction ? 1u : 0u);
        // With Wi-Fi off neither flag is applied, so the ordinary rules alone refuse the request
        // in those cases.
        EXPECT_EQ(step(kT0, c.speed, c.wifi), c.requested);
        EXPECT_EQ(enabled(), c.enabled);
        onSilo([&] { handler.reset(); });
    }
}

// A reset by the owner differs from disabling: the enabled flag survives, while the fixes and the
// request time are gone.
TEST_F(QJGpsCpiHandlerTests, ResetForgetsRequestsButKeepsTheState) {
    make();
    step(kT0, 2);
    add(wifiFix(kT0));
    onSilo([&] { handler->reset(); });
    EXPECT_TRUE(enabled());
    EXPECT_EQ(interval(), 90);
    EXPECT_EQ(on([](QJGpsCpiHandler& h) { return h.lastRequestTime(); }), 0);
    EXPECT_TRUE(on([](QJGpsCpiHandler& h) { return h.recentLocations().empty(); }));
    // Only 1 s after the first request, so this passes only because the reset put the last request
    // time back to 0.
    EXPECT_TRUE(step(kT0 + 1, 2)) << "no request since the reset";
}

} // namespace
