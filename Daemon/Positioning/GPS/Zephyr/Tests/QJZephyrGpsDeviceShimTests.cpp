// The GPS device shim's checks and conversions, against a recording QMI position-service manager.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrGpsDeviceShim.h"

#include "Daemon/Positioning/GPS/Baseband/Tests/QmiManagerDoubles.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceTypes.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

using Shim = QJZephyrGpsDeviceShim;
using Calls = std::vector<std::string>;
// Runs the shim's static inject calls with tables of good and bad input and checks what reaches
// the position-service manager. The fixture obtains that manager through a service vendor after
// registering test doubles, so each request ends up as a text line in a shared journal. A test
// makes one shim call per table row, then takes the journal through sent() and compares it with
// the expected request, or expects it empty and looks for a warning in the captured log. Journal
// and log outlive a row, so both must be emptied between rows.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Nine significant digits tell any two floats apart, so the expected text pins the exact
// single-precision value: 0.001f gives 0.00100000005.
std::string g(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", double(value));
    return text;
}

class ShimTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the root outlives the log capture, the vendor and the
    // manager.
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJQmiPdsManagerProtocol> manager;

    // The doubles must be registered before the proxy is requested, since the vendor finds the
    // service by name.
    void SetUp() override {
        qmitest::registerDoubles();
        manager = vendor->proxyForService<QJQmiPdsManagerProtocol>("QJQmiPdsManager");
        ASSERT_NE(manager, nullptr);
        // Drops whatever was journalled during setup, so the first sent() holds only the test's
        // own requests.
        qmitest::Journal::shared().take();
    }
    // The proxy is released before its vendor retires the services, and the drain lets queued work
    // finish before the double's state is reset.
    void TearDown() override {
        manager.reset();
        vendor->retireAllServices();
        pvtest::drain();
        // The double's notifier belongs to its silo: it ends there.
        qmitest::PdsDouble::getSilo()->sync([] { qmitest::PdsDouble::current().reset(); });
    }
    // Taking the journal empties it, so a second call returns only newer requests. Entries other
    // than injections are dropped, and "pds." is cut from the rest.
    static Calls sent() {
        Calls calls;
        for (auto& call : qmitest::Journal::shared().take())
            if (call.rfind("pds.sendInject", 0) == 0)
                calls.push_back(call.substr(4));
        return calls;
    }
};

TEST_F(ShimTest, PedometerSpeedIsSentInMillisecondsWithItsNinetyFivePercentBound) {
    struct Case {
        double validity, speed, error;
        Calls expected;
    } cases[] = {
        {0, 0, 0.0001, {"sendInjectSpeedData:0:978307200000:0:" + g(0.001f)}},
        {0, 1.25, 1.0, {"sendInjectSpeedData:0:978307200000:1.25:" + g(float(1.95996398454005))}},
        {1.0006, 2, 0.5, {"sendInjectSpeedData:0:978307201001:2:" + g(float(0.5 * 1.95996398454005))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Shim::injectAssistancePedometerSpeed({c.validity, 0, c.speed, c.error}, manager);
        EXPECT_EQ(sent(), c.expected);
    }
}

// Each row spoils one field and keeps the others valid, so the warning must name that field. A
// zero error is refused, although a tiny positive one is raised to the floor.
TEST_F(ShimTest, PedometerSpeedRefusals) {
    struct Case {
        double validity, speed, error;
        const char* warning;
    } cases[] = {
        {-1, 1, 1, "invalid validity time"},
        {kNaN, 1, 1, "invalid validity time"},
        {kInf, 1, 1, "invalid validity time"},
        // Finite but past 64-bit milliseconds: refused rather than converted.
        {1e17, 1, 1, "invalid validity time"},
        {0, -0.1, 1, "invalid speed"},
        {0, kInf, 1, "invalid speed"},
        {0, 1, 0, "invalid estimated speed error"},
        {0, 1, kNaN, "invalid estimated speed error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        // Several rows share a warning; without clearing, an earlier row's line would satisfy the
        // check.
        log.clear();
        Shim::injectAssistancePedometerSpeed({c.validity, 0, c.speed, c.error}, manager);
        EXPECT_TRUE(sent().empty());
        EXPECT_TRUE(log.contains(std::string("#Warning Pedometer Assistance: pedometer assistance command "
                                             "ignored due to ") +
                                 c.warning));
    }
}

// Equal bounds are accepted, a maximum below the minimum is not. The duration is tested in seconds
// before conversion, so 0 is refused while 0.0004 s passes and becomes 0 ms. 4294967.296 s is
// exactly 2^32 ms, one more than 32 bits can hold.
TEST_F(ShimTest, SpeedConstraintBoundsAndDuration) {
    struct Case {
        double validity, duration, minSpeed, maxSpeed;
        const char* warning; // null: sent
        std::string expected;
    } cases[] = {
        {0, 2, 1.5, 1.5, nullptr, "sendInjectSpeedInequalityConstraint:0:978307200000:2000:1.5:1.5"},
        // Rounds to 0 ms and is still sent.
        {0, 0.0004, 0, 1, nullptr, "sendInjectSpeedInequalityConstraint:0:978307200000:0:0:1"},
        {0, 2, 1.5, 1.4, "invalid maximum speed bound", ""},
        {0, 2, 1.5, kNaN, "invalid maximum speed bound", ""},
        {0, 2, -1, 1, "invalid minimum speed bound", ""},
        {0, 0, 0, 1, "invalid duration", ""},
        {0, kInf, 0, 1, "invalid duration", ""},
        // Past 2^32 ms: refused rather than wrapped.
        {0, 4294967.296, 0, 1, "invalid duration", ""},
        {-0.5, 2, 0, 1, "invalid validity time", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        log.clear();
        Shim::injectAssistancePedometerSpeedConstraint({c.validity, 0, c.duration, c.minSpeed, c.maxSpeed},
                                                       manager);
        if (!c.warning) {
            // Compares the whole list, so a duplicate or additional injection fails too.
            EXPECT_EQ(sent(), Calls{c.expected});
            continue;
        }
        EXPECT_TRUE(sent().empty());
        EXPECT_TRUE(log.contains(std::string("#Warning Pedometer Assistance: pedometer constraint assistance "
                                             "command ignored due to ") +
                                 c.warning));
    }
}

// The period goes out in whole seconds held between 600 and 1500: 10 becomes 600, 900.4 becomes
// 900, 5000 becomes 1500. Infinity is refused rather than clamped, and an absent period has its
// own warning. Disabling ignores the period, so even NaN sends NO:0.
TEST_F(ShimTest, ScheduledDwellIsClampedAndDisableAlwaysSends) {
    struct Case {
        bool enable;
        std::optional<double> period;
        const char* result; // a request, or the warning's end
    } cases[] = {
        {true, 10.0, "sendInjectGNSSMeasurementControl:YES:600"},
        {true, 900.4, "sendInjectGNSSMeasurementControl:YES:900"},
        {true, 5000.0, "sendInjectGNSSMeasurementControl:YES:1500"},
        {true, kInf, "commanded with invalid dwell period"},
        {true, kNaN, "commanded with invalid dwell period"},
        {true, std::nullopt, "commanded with missing dwell period"},
        {false, kNaN, "sendInjectGNSSMeasurementControl:NO:0"},
        {false, std::nullopt, "sendInjectGNSSMeasurementControl:NO:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        log.clear();
        QJScheduledDwellCommand command;
        command.enable = c.enable;
        command.dwellPeriod = c.period;
        Shim::injectAssistanceScheduledDwell(command, manager);
        // Taken once, before the branch, because a second take would come back empty.
        const Calls calls = sent();
        // The expected text itself selects the check: a "send" prefix means a request, anything
        // else the end of a warning.
        if (std::string(c.result).rfind("send", 0) == 0) {
            EXPECT_EQ(calls, Calls{c.result});
        } else {
            EXPECT_TRUE(calls.empty());
            EXPECT_TRUE(log.contains(std::string("#Warning Scheduled Dwell: scheduled dwell enable ") + c.result));
        }
    }
}

TEST_F(ShimTest, WithoutAManagerNothingIsSent) {
    Shim::injectAssistanceScheduledDwell(QJScheduledDwellCommand{}, nullptr);
    // These values would be accepted with a manager, so only the null pointer can hold the request
    // back.
    Shim::injectAssistancePedometerSpeed({0, 0, 1, 1}, nullptr);
    EXPECT_TRUE(sent().empty());
}

} // namespace
