// The SUPL and control-plane machines of the baseband-integrated controller on the virtual clock, with a
// fake device executor (each request as a line of text) and a metrics callback that keeps the reports.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrControlPlane.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrNilrTypes.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrSupl.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"
#include "Platform/Net/PVNetworkConfiguration.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Emergency::QJEmergencySessionReport;
using Settings = QJEmergencyController::LocationSettings;

// The device end of both machines. Each override appends its line when the request runs, so the
// vector keeps the order in which the machines issued them and a test can compare the whole
// sequence at once.
class FakeDevice : public QJZephyrDeviceExecutor {
public:
    std::vector<std::string> calls;
    // The request's content is dropped, so the tests can see the decision but not which SUPL INIT
    // it answered.
    void sendNiResponse(bool allow, const QJZephyrNilrTypes::SuplInit&) override {
        calls.push_back(allow ? "allow" : "deny");
    }
    void cancelOngoingSession() override { calls.push_back("cancel"); }
    void lockGps() override { calls.push_back("lock"); }
    void unlockGps() override { calls.push_back("unlock"); }
    void sendSuplUdpPortConfig(uint32_t config) override { calls.push_back("udp:" + std::to_string(config)); }
    void sendSuplApnConfig(int apn, int pdnType, const std::string& name) override {
        calls.push_back("apn:" + std::to_string(apn) + "," + std::to_string(pdnType) + "," + name);
    }
    // Hands over the recorded lines and leaves the list empty, so each comparison covers just the
    // requests since the previous take. Calling it without using the result discards what the
    // setup steps produced.
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

constexpr int32_t kCellular = QJEmergencyController::kCellular;
constexpr int32_t kNone = QJEmergencyController::kNone;
// Serves both as the configured address and as the URL of a matching request. The address check
// passes when the two are equal.
constexpr const char* kHslp = "h-slp.mnc001.mcc001.pub.3gppnetwork.org";

// Passing false for supported is how a test disables a running machine. The port value 3 is what
// later appears as "udp:3" in the recorded calls.
Settings suplSettings(bool supported = true, uint32_t flags = 0) {
    Settings s;
    s.suplSupported = supported;
    s.supl.hslpAddress = kHslp;
    s.supl.udpPortConfig = 3;
    s.supl.suplFlags = flags;
    return s;
}

// An empty url also clears isUrlValid, so the request then carries no address at all. The trigger
// is left unset, which makes the request count as a single shot. The quality codes 20 and 3 decode
// to about 57.27 m and 8 s.
QJZephyrNilrTypes::SuplInit singleShot(const std::string& url = "") {
    QJZephyrNilrTypes::SuplInit init;
    init.isPromptValid = true;
    init.isUrlValid = !url.empty();
    init.url = url;
    init.suplPrompt.suplMode = 1; // SET-based
    init.suplPrompt.suplQopHorizAcc = 20;
    init.suplPrompt.suplQopDelay = 3;
    return init;
}

// A horizontal uncertainty of zero or less makes the fix invalid. A positive one becomes the
// accuracy of the report, which is how the tests recognise their own fix.
GNSS::PerEpochData fixAt(double lat, double lon, double hunc) {
    GNSS::PerEpochData fix;
    fix.posValid = hunc > 0;
    fix.lat = lat;
    fix.lon = lon;
    fix.altitude = 12;
    fix.hunc = hunc;
    fix.vunc = 8;
    // These two bits come out as 1 | 2 in the report, because reportSource translates them into
    // the report's own numbering.
    fix.source = 0x1 | 0x10;
    return fix;
}

class ZephyrSessionMachinesTest : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        QJPlatformInfo::resetCachesForTesting(20); // no SUPL of its own
        // Overrides the platform's answer that it has no SUPL. Without it the SUPL machine stays
        // in Disabled whatever the settings say, as WithoutSuplOrApnsTheMachineStaysUsable shows.
        QJDaemonSettings::instance()->set("GpsForceSuplSupportIgnoringHw", true);
    }
    // The machines are destroyed on the queue they work on, and before the default, the network
    // configuration and the platform cache are put back. These overrides live outside the fixture,
    // so leaving one in place would change the tests that follow.
    void TearDown() override {
        onQueue([&] {
            supl.reset();
            cplane.reset();
        });
        QJDaemonSettings::instance()->remove("GpsForceSuplSupportIgnoringHw");
        // No value removes the override. An empty vector would be something else: a configuration
        // that has no APNs.
        pvsim::setNetworkConfiguration(std::nullopt);
        QJPlatformInfo::resetCachesForTesting();
    }
    // Runs f to its end on the machines' queue, then drains the work that f left behind, so the
    // assertions after it see a settled state. It is called from the test body, not from inside
    // another onQueue block.
    template <class F> void onQueue(F&& f) {
        queue->sync(std::forward<F>(f));
        pvtest::drain();
    }
    // Moves the virtual clock and then drains, so that timers which came due have run before the
    // next assertion. Waiting out a 180 s timeout costs no real time.
    void advance(double seconds) {
        clock.advance(seconds);
        pvtest::drain();
    }
    // Runs the request at once on the calling thread instead of queueing it, so the recorded order
    // is the order of issue. The result is true each time, so the tests do not cover a refused
    // request. The closure holds this, so the fixture has to outlive the machine.
    QJZephyr::DeviceExecuteWrapper wrapper() {
        return [this](const QJZephyr::DeviceRequest& request) {
            request(device);
            return true;
        };
    }
    // Both machines deliver into the same vector. Tests that build several machines in a row have
    // to clear it between rounds, or the size checks would count earlier reports.
    QJZephyr::EmergencyMTXCallback sink() {
        return [this](QJEmergencySessionReport report) { reports.push_back(std::move(report)); };
    }
    void makeSupl(bool conformance) {
        onQueue([&] { supl = std::make_unique<QJZephyrSupl>(queue, conformance, wrapper(), sink()); });
    }
    // This machine has no separate start step. Once constructed it is in Ready in conformance mode
    // and in Idle otherwise, where it waits for an emergency.
    void makeCplane(bool conformance) {
        onQueue(
            [&] { cplane = std::make_unique<QJZephyrControlPlane>(queue, conformance, wrapper(), sink()); });
    }
    // Started with settings, in the given emergency state; the configuration requests are dropped.
    void readySupl(bool conformance, bool emergency, const Settings& settings = suplSettings()) {
        // The order matters: settings that arrive before start are kept and applied by it, and the
        // emergency is raised when the machine has already left Disabled. Conformance callers pass
        // false for emergency because start alone takes them to Ready.
        makeSupl(conformance);
        onQueue([&] {
            supl->handleEmergencySettingsChange(settings, QJEmergencyController::kCarrierChanged);
            supl->start();
            if (emergency)
                supl->process_EmergencyStateChange(kCellular);
        });
        // Leaving Disabled has already sent the UDP and APN lines. Dropping them lets the next
        // take show just what the test itself provokes.
        device.take();
    }
    // The state is read on the queue, so the read cannot fall in the middle of a transition.
    int suplState() {
        int s = -1;
        queue->sync([&] { s = supl->state(); });
        return s;
    }
    int cplaneState() {
        int s = -1;
        queue->sync([&] { s = cplane->state(); });
        return s;
    }
    // Value 0 is success, 1 is in progress, 2 to 9 are failures, and higher values carry no
    // outcome. The default uncertainty of 6 gives a valid fix, and method 1 is reported as
    // MS-based.
    void status(uint32_t value, double hunc = 6, uint32_t method = 1) {
        onQueue([&] { cplane->handleSessionStatus(fixAt(37.3, -122.0, hunc), value, method); });
    }
    // The event structure takes the type first and the protocol second, the reverse of this
    // helper's parameters. So comm(2, 3) builds {3, 2}: protocol 2 (RRC), type 3 (the request).
    void comm(uint8_t protocol, uint8_t type) {
        onQueue([&] { cplane->handleCommEvent({type, protocol}); });
    }

    // The queue, the device and the reports are declared before the machines that use them.
    // Members are destroyed in reverse order, so these outlive the machines even if TearDown has
    // not reset them.
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("ZephyrSessionMachinesTest");
    FakeDevice device;
    std::vector<QJEmergencySessionReport> reports;
    std::unique_ptr<QJZephyrSupl> supl;
    std::unique_ptr<QJZephyrControlPlane> cplane;
};

} // namespace

// ---- SUPL ----

TEST_F(ZephyrSessionMachinesTest, ConformanceStartConfiguresTheTransportOnTheWayToReady) {
    pvtest::LogCapture log({.category = "Gnss"});
    makeSupl(true);
    EXPECT_EQ(suplState(), QJZephyrSupl::kDisabled);
    // Settings before start are only kept.
    onQueue(
        [&] { supl->handleEmergencySettingsChange(suplSettings(), QJEmergencyController::kCarrierChanged); });
    EXPECT_TRUE(log.contains("Supl,emergency settings changed with reason kCarrierChanged when not started, "
                             "waiting till start to push"));
    EXPECT_EQ(suplState(), QJZephyrSupl::kDisabled);
    EXPECT_TRUE(device.calls.empty());
    // Start: the exit from Disabled sends the UDP configuration and the APN profile, then Ready.
    onQueue([&] { supl->start(); });
    EXPECT_EQ(suplState(), QJZephyrSupl::kReady);
    // The 3 comes from suplSettings and the APN name from the simulated network configuration. The
    // comparison also fixes the order, with the UDP configuration before the APN profile.
    EXPECT_EQ(device.take(), (std::vector<std::string>{"udp:3", "apn:0,0,internet.sim"}));
    EXPECT_TRUE(log.contains("Supl,using apn ["));
    // A second settings record re-raises Enable: nothing is sent again.
    onQueue([&] {
        supl->handleEmergencySettingsChange(suplSettings(), QJEmergencyController::kOperatorChanged);
    });
    EXPECT_EQ(suplState(), QJZephyrSupl::kReady);
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(ZephyrSessionMachinesTest, NormalStartDeniesOutsideAnEmergencyAndAcceptsInOne) {
    readySupl(false, false);
    // Outside conformance mode, start leads to Idle rather than Ready, because no emergency is
    // running yet.
    EXPECT_EQ(suplState(), QJZephyrSupl::kIdle);
    // The same request is sent in Idle, in Ready and in Session. It is denied, accepted and denied
    // again, so the state alone makes the difference.
    const auto init = singleShot();
    // Idle denies without validating: no report.
    onQueue([&] { supl->handleSuplInit(init); });
    EXPECT_EQ(device.take(), std::vector<std::string>{"deny"});
    EXPECT_TRUE(reports.empty());
    onQueue([&] { supl->process_EmergencyStateChange(kCellular); });
    EXPECT_EQ(suplState(), QJZephyrSupl::kReady);
    // A repeated cellular state in Ready is logged, not fatal.
    onQueue([&] { supl->process_EmergencyStateChange(QJEmergencyController::kEcbm); });
    // The callback state counts as an emergency too. If it were taken for an end, the machine
    // would have dropped back to Idle here.
    EXPECT_EQ(suplState(), QJZephyrSupl::kReady);
    // Accept: cancel, lock, allow, in that order.
    onQueue([&] { supl->handleSuplInit(init); });
    EXPECT_EQ(device.take(), (std::vector<std::string>{"cancel", "lock", "allow"}));
    EXPECT_EQ(suplState(), QJZephyrSupl::kSession);
    // A second request while the session runs is denied; the session goes on.
    onQueue([&] { supl->handleSuplInit(init); });
    EXPECT_EQ(device.take(), std::vector<std::string>{"deny"});
    EXPECT_EQ(suplState(), QJZephyrSupl::kSession);
    // The SUPL END after 12 s: unlocked, Ready, one report with the time to fix.
    advance(12);
    // The end message gives the outcome and stops the time to fix, while the fix passed to
    // printSessionStatus supplies the position fields. Both run in one block, as two halves of one
    // ending, and together they yield one report.
    onQueue([&] {
        supl->handleSuplEnd(0);
        supl->printSessionStatus(fixAt(37.3, -122.0, 9));
    });
    EXPECT_EQ(device.take(), std::vector<std::string>{"unlock"});
    EXPECT_EQ(suplState(), QJZephyrSupl::kReady);
    ASSERT_EQ(reports.size(), 1u);
    const QJEmergencySessionReport& r = reports[0];
    EXPECT_EQ(r.errorCode, Emergency::kSuccess);
    // The clock moved 12 s between the accepted SUPL INIT and the SUPL END, and nothing else
    // advanced it.
    EXPECT_DOUBLE_EQ(r.ttff, 12.0);
    EXPECT_TRUE(r.positionValid);
    EXPECT_EQ(r.sessionType, Emergency::kUserPlane);
    EXPECT_EQ(r.requestReportType, Emergency::kSingleshot);
    EXPECT_EQ(r.methodType, Emergency::kMSBased);
    EXPECT_EQ(r.source, 1 | 2);
    EXPECT_DOUBLE_EQ(r.accuracy, 9.0);
    // The report was handed over and reset; a stray SUPL END reports nothing more.
    onQueue([&] {
        supl->handleSuplEnd(0);
        supl->printSessionStatus(fixAt(37.3, -122.0, 9));
    });
    EXPECT_EQ(reports.size(), 1u);
    // kUnknownError is what a report holds before it has an outcome, so finding it here shows that
    // the delivered report was replaced by a fresh one.
    EXPECT_EQ(supl->sessionReport().errorCode, Emergency::kUnknownError);
}

// Each row builds a machine, brings it to Ready and sends one request. A refusal in Ready both
// denies and reports, unlike the silent denial in Idle. An acceptance reports nothing yet, since
// the session's outcome is still open.
TEST_F(ZephyrSessionMachinesTest, ValidationRulesInReady) {
    using Flags = QJEmergencyController::SuplSettings;
    struct Row {
        const char* name;
        bool conformance;
        bool emergency;
        uint32_t flags;
        bool triggerValid;
        // Signed so that the rows can write -1, which the loop casts to 0xFFFFFFFF, the
        // single-shot trigger. It is ignored when triggerValid is false, and the request is then a
        // single shot as well.
        int32_t trigger;
        std::string url;
        bool accepted;
        // Checked just for refused rows, like reportType. In the accepted rows kUnknownError fills
        // the column.
        Emergency::SessionErrorCode error;
        Emergency::PositionReport reportType;
    };
    // A missing address is judged by mode. In an emergency outside conformance it is accepted, as
    // the row "single shot by TLV" shows. In conformance without an emergency it is refused with
    // kSuplNotAllowed, unless the flag for non-emergency SUPL is set. A wrong address is a
    // different error, kHslpAddressMismatch, which has its own flag.
    const std::vector<Row> rows = {
        {"periodic", false, true, 0, true, 0, "", false, Emergency::kMethodNotSupported,
         Emergency::kPeriodic},
        {"area event", false, true, 0, true, 1, "", false, Emergency::kMethodNotSupported,
         Emergency::kAreaEvent},
        {"trigger 5", false, true, 0, true, 5, "", false, Emergency::kMethodNotSupported,
         Emergency::kUnknownReportType},
        {"single shot by TLV", false, true, 0, true, -1, "", true, Emergency::kUnknownError,
         Emergency::kSingleshot},
        {"HSLP mismatch", false, true, 0, false, 0, "evil.example.com", false,
         Emergency::kHslpAddressMismatch, Emergency::kSingleshot},
        {"mismatch allowed", false, true, Flags::kAllowHslpMismatch, false, 0, "evil.example.com", true,
         Emergency::kUnknownError, Emergency::kSingleshot},
        {"matching address", false, true, 0, false, 0, kHslp, true, Emergency::kUnknownError,
         Emergency::kSingleshot},
        {"conformance, no address", true, false, 0, false, 0, "", false, Emergency::kSuplNotAllowed,
         Emergency::kSingleshot},
        {"conformance, matching address", true, false, 0, false, 0, kHslp, true, Emergency::kUnknownError,
         Emergency::kSingleshot},
        {"conformance, non-emergency allowed", true, false, Flags::kAllowNonEmergencySupl, false, 0, "", true,
         Emergency::kUnknownError, Emergency::kSingleshot},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The vector is shared by all rows, so the refusal of an earlier row would break the size
        // checks below.
        reports.clear();
        readySupl(row.conformance, row.emergency, suplSettings(true, row.flags));
        ASSERT_EQ(suplState(), QJZephyrSupl::kReady);
        auto init = singleShot(row.url);
        init.isTriggerValid = row.triggerValid;
        init.trigger = uint32_t(row.trigger);
        onQueue([&] { supl->handleSuplInit(init); });
        if (row.accepted) {
            EXPECT_EQ(device.take(), (std::vector<std::string>{"cancel", "lock", "allow"}));
            EXPECT_EQ(suplState(), QJZephyrSupl::kSession);
            EXPECT_TRUE(reports.empty());
        } else {
            EXPECT_EQ(device.take(), std::vector<std::string>{"deny"});
            EXPECT_EQ(suplState(), QJZephyrSupl::kReady);
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].errorCode, row.error);
            EXPECT_EQ(reports[0].requestReportType, row.reportType);
            EXPECT_EQ(reports[0].sessionType, Emergency::kUserPlane);
        }
        // An accepted row leaves its session open. Destroying the machine on its queue ends that
        // before the next row builds another.
        onQueue([&] { supl.reset(); });
    }
}

TEST_F(ZephyrSessionMachinesTest, TheRequestsQualityOfPositionAndMethodReachTheReport) {
    struct Row {
        uint8_t horizontal, delay, mode;
        double accuracy, timeout;
        Emergency::PositionMethod method;
    };
    // Accuracy is 10 * (1.1^K - 1) metres and the timeout is 2^N seconds. K = 1 gives 1.0 and N =
    // 7 gives 128. The last row takes the extremes: K = 127 gives about 1.8 million metres, and
    // 2^255 fits a double but would overflow a float or an integer shift. Mode 10 has no matching
    // method.
    for (const Row& row : std::vector<Row>{{0, 0, 0, 0.0, 1.0, Emergency::kMSAssisted},
                                           {20, 3, 4, 57.27, 8.0, Emergency::kStandalone},
                                           {1, 7, 8, 1.0, 128.0, Emergency::kOTDOA},
                                           {127, 255, 10, 10.0 * (std::pow(1.1, 127) - 1),
                                            std::ldexp(1.0, 255), Emergency::kUnknownMethod}}) {
        // Without the cast the uint8_t would be printed as a character instead of a number.
        SCOPED_TRACE(int(row.horizontal));
        readySupl(false, true);
        auto init = singleShot();
        init.suplPrompt.suplQopHorizAcc = row.horizontal;
        init.suplPrompt.suplQopDelay = row.delay;
        init.suplPrompt.suplMode = row.mode;
        onQueue([&] { supl->handleSuplInit(init); });
        // These fields are filled when the request is accepted, so they can be read while the
        // session runs. The reference points into the machine and must not be used after the reset
        // below.
        const QJEmergencySessionReport& r = supl->sessionReport();
        // 57.27 is rounded from 57.275, which lies within the relative tolerance of about 0.0057.
        // The added 1e-9 keeps the bound above zero for the row whose accuracy is 0.
        EXPECT_NEAR(r.requestedAccuracy, row.accuracy, row.accuracy * 1e-4 + 1e-9);
        EXPECT_DOUBLE_EQ(r.requestedTimeout, row.timeout);
        EXPECT_EQ(r.methodType, row.method);
        EXPECT_DOUBLE_EQ(r.startTime, clock.absoluteTime());
        onQueue([&] { supl.reset(); });
    }
}

TEST_F(ZephyrSessionMachinesTest, ASessionWithoutEndTimesOutAfter180Seconds) {
    pvtest::LogCapture log({.category = "Gnss"});
    readySupl(false, true);
    onQueue([&] { supl->handleSuplInit(singleShot()); });
    device.take();
    // The emergency ends during the session: nothing changes until the timeout.
    onQueue([&] { supl->process_EmergencyStateChange(kNone); });
    EXPECT_EQ(suplState(), QJZephyrSupl::kSession);
    // 179 s and then 2 s more put the checks on either side of the 180 s limit, so a timer that is
    // too short fails as surely as one that is too long.
    advance(179);
    EXPECT_EQ(suplState(), QJZephyrSupl::kSession);
    EXPECT_TRUE(reports.empty());
    advance(2);
    // The end of the emergency was remembered during the session and decides the target now: Idle
    // instead of Ready.
    EXPECT_EQ(suplState(), QJZephyrSupl::kIdle);
    // The timeout has to release the engine itself, because the SUPL END that normally does so has
    // not come.
    EXPECT_EQ(device.take(), std::vector<std::string>{"unlock"});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].errorCode, Emergency::kTimeout);
    EXPECT_TRUE(log.contains("#Warning Supl session timeout"));
    // The SUPL END that comes late reports nothing more.
    onQueue([&] {
        supl->handleSuplEnd(0);
        supl->printSessionStatus(fixAt(1, 2, 5));
    });
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_TRUE(log.contains("#Warning SUPL in idle, spurious event received"));
}

TEST_F(ZephyrSessionMachinesTest, DisableInASessionUnlocksAndCancelsTheTimer) {
    readySupl(false, true);
    onQueue([&] { supl->handleSuplInit(singleShot()); });
    device.take();
    // Settings without SUPL disable the machine in the middle of the session. The engine is
    // unlocked, but the session is dropped without a report.
    onQueue([&] {
        supl->handleEmergencySettingsChange(suplSettings(false), QJEmergencyController::kCarrierChanged);
    });
    EXPECT_EQ(suplState(), QJZephyrSupl::kDisabled);
    EXPECT_EQ(device.take(), std::vector<std::string>{"unlock"});
    // 200 s is past the 180 s session limit, so a timer that was still running would have
    // delivered a kTimeout report by now.
    advance(200);
    EXPECT_TRUE(reports.empty());
    // Disabled denies; enabled again it configures the transport again and, in the emergency, is Ready.
    onQueue([&] { supl->handleSuplInit(singleShot()); });
    EXPECT_EQ(device.take(), std::vector<std::string>{"deny"});
    onQueue(
        [&] { supl->handleEmergencySettingsChange(suplSettings(), QJEmergencyController::kCarrierChanged); });
    // The emergency raised before the machine was disabled still holds, so it passes straight to
    // Ready without another state change.
    EXPECT_EQ(suplState(), QJZephyrSupl::kReady);
    EXPECT_EQ(device.take(), (std::vector<std::string>{"udp:3", "apn:0,0,internet.sim"}));
}

TEST_F(ZephyrSessionMachinesTest, WithoutSuplOrApnsTheMachineStaysUsable) {
    pvtest::LogCapture log({.category = "Gnss"});
    // No SUPL on the platform: Disabled whatever the settings say.
    QJDaemonSettings::instance()->remove("GpsForceSuplSupportIgnoringHw");
    // Conformance mode would reach Ready here if the platform had SUPL, so staying in Disabled is
    // due to the removed default alone.
    readySupl(true, false);
    EXPECT_EQ(suplState(), QJZephyrSupl::kDisabled);
    onQueue([&] { supl->handleSuplInit(singleShot(kHslp)); });
    EXPECT_EQ(device.take(), std::vector<std::string>{"deny"});
    onQueue([&] { supl.reset(); });
    // No carrier APN: the UDP configuration still goes out and the machine goes on.
    QJDaemonSettings::instance()->set("GpsForceSuplSupportIgnoringHw", true);
    // An empty list is a network configuration without APNs. TearDown removes it again.
    pvsim::setNetworkConfiguration(std::vector<uint8_t>());
    makeSupl(true);
    onQueue([&] {
        supl->handleEmergencySettingsChange(suplSettings(), QJEmergencyController::kCarrierChanged);
        supl->start();
    });
    EXPECT_EQ(suplState(), QJZephyrSupl::kReady);
    EXPECT_EQ(device.take(), std::vector<std::string>{"udp:3"});
    EXPECT_TRUE(log.contains("Supl,supported, but no WCDMA apns!"));
    EXPECT_TRUE(log.contains("Supl,can't find CB with usable APN"));
}

// The numbers are written out on purpose: reordering the enumerators would change the names in the
// log, and this test would fail. Values just past the end and negative ones must give the unknown
// name, not read outside a table.
TEST_F(ZephyrSessionMachinesTest, NamesOfStatesAndEvents) {
    EXPECT_STREQ(QJZephyrSupl::stateToString(3), "Session");
    EXPECT_STREQ(QJZephyrSupl::stateToString(4), "StateUnknown");
    EXPECT_STREQ(QJZephyrSupl::eventToString(9), "SessionProgressTimeout");
    EXPECT_STREQ(QJZephyrSupl::eventToString(10), "EventUnknown");
    EXPECT_STREQ(QJZephyrControlPlane::stateToString(3), "LingeringSession");
    EXPECT_STREQ(QJZephyrControlPlane::eventToString(12), "NINoEventTimeOut");
    EXPECT_STREQ(QJZephyrControlPlane::eventToString(-1), "EventUnknown");
    // The source bits are renumbered, not copied: 0x1, 0x2, 0x8 and 0x10 together become 1, 4, 32
    // and 2, which is 39. Bit 0x4 has no counterpart and is dropped.
    EXPECT_EQ(QJZephyrSupl::reportSource(0x1 | 0x2 | 0x8 | 0x10), 1 | 4 | 32 | 2);
    EXPECT_EQ(QJZephyrSupl::reportSource(0x4), 0);
}

// ---- control plane ----

TEST_F(ZephyrSessionMachinesTest, ControlPlaneConformanceStartsReady) {
    makeCplane(true);
    EXPECT_EQ(cplaneState(), QJZephyrControlPlane::kReady);
    comm(10, 0);
    EXPECT_EQ(cplaneState(), QJZephyrControlPlane::kSession);
}

TEST_F(ZephyrSessionMachinesTest, ControlPlaneSuccessIsReportedOnceOnArrivalInReady) {
    pvtest::LogCapture log({.category = "Gnss"});
    makeCplane(false);
    EXPECT_EQ(cplaneState(), QJZephyrControlPlane::kIdle);
    onQueue([&] { cplane->process_EmergencyStateChange(kCellular); });
    EXPECT_EQ(cplaneState(), QJZephyrControlPlane::kReady);
    comm(2, 0); // RRC begin
    EXPECT_EQ(cplaneState(), QJZephyrControlPlane::kSession);
    // The time to fix counts from this event. A session that sees none reports -1, as the
    // lingering conformance test shows.
    comm(2, 3); // the request
    advance(7);
    status(0);
    EXPECT_EQ(cplaneState(), QJZephyrControlPlane::kReady);
    ASSERT_EQ(reports.size(), 1u);
    const QJEmergencySessionReport& r = reports[0];
    EXPECT_EQ(r.errorCode, Emergency::kSuccess);
    EXPECT_TRUE(r.positionValid);
    EXPECT_DOUBLE_EQ(r.ttff, 7.0);
    EXPECT_EQ(r.sessionType, Emergency::kControlPlane);
    EXPECT_EQ(r.protocol, Emergency::kRRC);
    EXPECT_EQ(r.methodType, Emergency::kMSBased);
    EXPECT_TRUE(log.contains("#Cplane,Summary Status"));
    EXPECT_TRUE(log.contains("#Cplane calling printSessionStatus from Ready State"));
    // The report was reset; the 120 s timer was cancelled.
    advance(130);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(cplane->sessionReport().errorCode, Emergency::kUnknownError);
}

TEST_F(ZephyrSessionMachinesTest, ControlPlaneCommunicationEvents) {
    struct Row {
        uint8_t protocol, type;
        int state;
        Emergency::PositionProtocol reportProtocol;
        bool unusual;
    };
    // LPP (10) opens a session on types 0, 1 and 3, RRC (2) on types 0 and 3, and RRLP (3) not on
    // type 0. The protocol is written to the report even when the event is refused, so the refused
    // rows expect it too.
    for (const Row& row : std::vector<Row>{
             {10, 1, QJZephyrControlPlane::kSession, Emergency::kLPP, false},
             {10, 0, QJZephyrControlPlane::kSession, Emergency::kLPP, false},
             {10, 3, QJZephyrControlPlane::kSession, Emergency::kLPP, false},
             {10, 2, QJZephyrControlPlane::kReady, Emergency::kLPP, true},
             {2, 0, QJZephyrControlPlane::kSession, Emergency::kRRC, false},
             {2, 3, QJZephyrControlPlane::kSession, Emergency::kRRC, false},
             {2, 1, QJZephyrControlPlane::kReady, Emergency::kRRC, true},
             {3, 0, QJZephyrControlPlane::kReady, Emergency::kRRLP, true},
             {9, 0, QJZephyrControlPlane::kReady, Emergency::kUnknownProtocol, true},
         }) {
        SCOPED_TRACE(std::to_string(row.protocol) + "/" + std::to_string(row.type));
        // A fresh capture per row, since the "unusual" line of an earlier row would otherwise be
        // found again.
        pvtest::LogCapture log({.category = "Gnss"});
        makeCplane(true);
        comm(row.protocol, row.type);
        EXPECT_EQ(cplaneState(), row.state);
        EXPECT_EQ(cplane->sessionReport().protocol, row.reportProtocol);
        EXPECT_EQ(log.contains("#Cplane Unusual COM event failure response returned"), row.unusual);
        onQueue([&] { cplane.reset(); });
    }
}

TEST_F(ZephyrSessionMachinesTest, ControlPlaneOutcomesByStatus) {
    struct Row {
        uint32_t status;
        Emergency::SessionErrorCode error;
    };
    // Values 4, 7 and 9 sample the range that ends as kAborted, up to its upper edge. Value 10,
    // tested after the loop, is the first one beyond it.
    for (const Row& row : std::vector<Row>{{2, Emergency::kNotEnoughSatellites},
                                           {3, Emergency::kTimeout},
                                           {4, Emergency::kAborted},
                                           {7, Emergency::kAborted},
                                           {9, Emergency::kAborted}}) {
        SCOPED_TRACE(row.status);
        reports.clear();
        makeCplane(true);
        comm(10, 0);
        status(row.status);
        EXPECT_EQ(cplaneState(), QJZephyrControlPlane::kReady);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].errorCode, row.error);
        // The status came with a valid fix of 6 m, yet a failed session must not claim a position.
        EXPECT_FALSE(reports[0].positionValid);
        onQueue([&] { cplane.reset(); });
    }
    // Above 9 only the position fields change.
    makeCplane(true);
    comm(10, 0);
    status(10, 42);
    EXPECT_EQ(cplaneState(), QJZephyrControlPlane::kSession);
    EXPECT_DOUBLE_EQ(cplane->sessionReport().accuracy, 42.0);
    EXPECT_EQ(cplane->sessionReport().errorCode, Emergency::kUnknownError);
}

TEST_F(ZephyrSessionMachinesTest, ControlPlaneProgressWindowAndEmergencyExit) {
    pvtest::LogCapture log({.category = "Gnss"});
    makeCplane(false);
    onQueue([&] { cplane->process_EmergencyStateChange(kCellular); });
    comm(10, 0);
    // In-progress every 2 s keeps the session without a progress timeout.
    for (int i = 0; i < 5; ++i) {
        // Each in-progress status restarts the 3 s window, so gaps of 2 s pass. After the last
        // round 2 s have already gone by, and the 1.6 s below make it 3.6 s, just over the limit.
        status(1);
        advance(2);
    }
    EXPECT_FALSE(log.contains("Session in Progress not received for 3 secs"));
    EXPECT_EQ(cplane->sessionReport().errorCode, Emergency::kUnknownError);
    // A 3-second gap records the timeout; the machine stays in Session.
    advance(1.6);
    EXPECT_TRUE(log.contains("#warning #Cplane Session in Progress not received for 3 secs, timing out"));
    EXPECT_EQ(cplane->sessionReport().errorCode, Emergency::kTimeout);
    EXPECT_EQ(cplaneState(), QJZephyrControlPlane::kSession);
    EXPECT_TRUE(reports.empty());
    // The emergency ends with the outcome recorded: straight to Idle with the timeout summary.
    onQueue([&] { cplane->process_EmergencyStateChange(kNone); });
    // With an outcome already recorded there is nothing left to wait for, so the machine skips
    // LingeringSession, which it enters when a session is still open-ended.
    EXPECT_EQ(cplaneState(), QJZephyrControlPlane::kIdle);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].errorCode, Emergency::kTimeout);
    EXPECT_TRUE(log.contains("#Cplane calling printSessionStatus from Idle State"));
}

TEST_F(ZephyrSessionMachinesTest, ControlPlaneLingeringSession) {
    makeCplane(false);
    onQueue([&] { cplane->process_EmergencyStateChange(kCellular); });
    comm(2, 0);
    // The emergency ends before any outcome: lingering; a timeout status within 120 s is recorded.
    onQueue([&] { cplane->process_EmergencyStateChange(kNone); });
    EXPECT_EQ(cplaneState(), QJZephyrControlPlane::kLingeringSession);
    advance(60);
    status(3);
    // The outcome ends the lingering, and with the emergency over the machine goes to Idle, not
    // Ready.
    EXPECT_EQ(cplaneState(), QJZephyrControlPlane::kIdle);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].errorCode, Emergency::kTimeout);

    // Lingering that times out resets the report without a summary.
    reports.clear();
    onQueue([&] { cplane->process_EmergencyStateChange(kCellular); });
    comm(2, 0);
    onQueue([&] { cplane->process_EmergencyStateChange(kNone); });
    // One second past the 120 s limit. Unlike the SUPL timeout, which reports kTimeout, this one
    // ends without a report because no status gave an outcome.
    advance(121);
    EXPECT_EQ(cplaneState(), QJZephyrControlPlane::kIdle);
    EXPECT_TRUE(reports.empty());

    // A session with no status ends after 120 s without a report, in the emergency in Ready.
    onQueue([&] { cplane->process_EmergencyStateChange(kCellular); });
    comm(2, 0);
    // 119 s and 2 s enclose the 120 s limit. The emergency is still running this time, so the
    // machine returns to Ready.
    advance(119);
    EXPECT_EQ(cplaneState(), QJZephyrControlPlane::kSession);
    advance(2);
    EXPECT_EQ(cplaneState(), QJZephyrControlPlane::kReady);
    EXPECT_TRUE(reports.empty());
}

TEST_F(ZephyrSessionMachinesTest, ControlPlaneLingeringInConformanceComesBackToReady) {
    makeCplane(true);
    onQueue([&] { cplane->process_EmergencyStateChange(kCellular); });
    comm(10, 0);
    onQueue([&] { cplane->process_EmergencyStateChange(kNone); });
    EXPECT_EQ(cplaneState(), QJZephyrControlPlane::kLingeringSession);
    status(0);
    // The emergency is over, but conformance mode returns to Ready, where outside it the machine
    // would go to Idle.
    EXPECT_EQ(cplaneState(), QJZephyrControlPlane::kReady);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].errorCode, Emergency::kSuccess);
    // No request was seen, so there is no time to fix.
    EXPECT_DOUBLE_EQ(reports[0].ttff, -1.0);
}

TEST_F(ZephyrSessionMachinesTest, ControlPlaneRequestBeforeAssistanceStartsTheClock) {
    makeCplane(true);
    // The request alone opens the session and starts the time to fix, so the 5 s below are counted
    // from here without any earlier assistance event.
    comm(10, 3); // the request first
    EXPECT_EQ(cplaneState(), QJZephyrControlPlane::kSession);
    advance(5);
    status(0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_DOUBLE_EQ(reports[0].ttff, 5.0);
}

// Events that make no sense in a state are logged and change nothing: SUPL's Enable in Ready and
// EmergencyEnter in Session; the control plane's outcomes in Idle. A new emergency during a lingering
// session brings the machine back to Ready and drops the unfinished report without a summary.
TEST_F(ZephyrSessionMachinesTest, SpuriousEventsAreLoggedAndALingeringSessionReturnsToReady) {
    pvtest::LogCapture log({.category = "Gnss"});
    readySupl(false, true);
    onQueue([&] {
        supl->handleEmergencySettingsChange(suplSettings(), QJEmergencyController::kOperatorChanged);
    });
    EXPECT_TRUE(log.contains("#Warning SUPL ready, spurious event received"));
    EXPECT_EQ(suplState(), QJZephyrSupl::kReady);
    EXPECT_TRUE(device.calls.empty());
    onQueue([&] { supl->handleSuplInit(singleShot()); });
    // Drops the cancel, lock and allow of the accepted request, so that the empty check further
    // down covers just the two emergency changes.
    device.take();
    onQueue([&] { supl->process_EmergencyStateChange(kNone); });
    onQueue([&] { supl->process_EmergencyStateChange(kCellular); });
    EXPECT_TRUE(log.contains("#Warning Supl, Unexpected state transition, possible that supl end was not "
                             "received, waiting to timeout"));
    EXPECT_EQ(suplState(), QJZephyrSupl::kSession);
    EXPECT_TRUE(device.calls.empty());

    makeCplane(false);
    status(0);
    comm(10, 0);
    EXPECT_EQ(cplaneState(), QJZephyrControlPlane::kIdle);
    EXPECT_TRUE(log.contains("#warning Cplane unexpected event in Idle State"));
    EXPECT_TRUE(log.contains("NIAssistanceReceived"));
    onQueue([&] { cplane->process_EmergencyStateChange(kCellular); });
    comm(10, 0);
    onQueue([&] { cplane->process_EmergencyStateChange(kNone); });
    ASSERT_EQ(cplaneState(), QJZephyrControlPlane::kLingeringSession);
    comm(10, 1);
    EXPECT_TRUE(log.contains("#warning #Cplane control plane comm event in Lingering state, spurious event "
                             "received"));
    onQueue([&] { cplane->process_EmergencyStateChange(kCellular); });
    EXPECT_EQ(cplaneState(), QJZephyrControlPlane::kReady);
    // The capture has run since the start of the test, so this covers the dropped session and
    // everything before it.
    EXPECT_FALSE(log.contains("#Cplane,Summary Status"));
    EXPECT_EQ(cplane->sessionReport().errorCode, Emergency::kUnknownError);
    // Long enough for the control plane's 120 s timer to show itself if it had survived, but short
    // of the 180 s limit of the SUPL session still open, whose timeout would add a report.
    advance(130);
    EXPECT_EQ(cplaneState(), QJZephyrControlPlane::kReady);
    EXPECT_TRUE(reports.empty());
}

// Bounded random input: emergency states, settings, SUPL INITs with arbitrary fields, SUPL ENDs, comm
// events and statuses in any order and at any time. Nothing may stop the daemon; the engine is locked
// exactly while the SUPL machine is in Session; the reports stay well-formed.
TEST_F(ZephyrSessionMachinesTest, RandomInputKeepsTheLockBalanced) {
    // The fixed seed repeats the same sequence on each run of a build, so a failure can be
    // reproduced.
    std::mt19937 random(124);
    auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    for (bool conformance : {false, true}) {
        SCOPED_TRACE(conformance);
        makeSupl(conformance);
        makeCplane(conformance);
        device.take();
        for (int i = 0; i < 1500; ++i) {
            // Nine values for seven kinds of step: SUPL INITs (3 and 4) and control-plane statuses
            // (7 and 8) get double weight. Start is one of the random steps, so requests and
            // settings also arrive before it, and it can be repeated.
            const uint32_t op = pick(9);
            onQueue([&] {
                switch (op) {
                case 0: {
                    // Values from -1 to 11, given to both machines alike.
                    const int32_t state = int32_t(pick(13)) - 1;
                    cplane->process_EmergencyStateChange(state);
                    supl->process_EmergencyStateChange(state);
                    break;
                }
                case 1:
                    // One record in four withdraws SUPL support, which can disable the machine in
                    // the middle of a session. The flags run through the combinations of the low
                    // five bits.
                    supl->handleEmergencySettingsChange(
                        suplSettings(pick(4) != 0, pick(32)),
                        QJEmergencyController::SettingsChangedReason(pick(6)));
                    break;
                case 2:
                    supl->start();
                    break;
                case 3:
                case 4: {
                    // A third of the requests carry no address, a third the matching one and a
                    // third a wrong one.
                    auto init = singleShot(pick(3) == 0 ? "" : pick(2) ? kHslp : "other.example");
                    init.isTriggerValid = pick(2);
                    // One in four is an arbitrary 32-bit value. The others are -1, 0 or 1, so the
                    // single-shot trigger comes up often enough to open sessions.
                    init.trigger = pick(4) == 0 ? random() : uint32_t(int32_t(pick(3)) - 1);
                    init.suplPrompt.suplMode = uint8_t(random());
                    init.suplPrompt.suplQopHorizAcc = uint8_t(random());
                    init.suplPrompt.suplQopDelay = uint8_t(random());
                    supl->handleSuplInit(init);
                    break;
                }
                case 5:
                    supl->handleSuplEnd(pick(3) == 0 ? int32_t(random()) : 0);
                    // The uncertainty is -1, 0 or 1, so just one fix in three is valid.
                    supl->printSessionStatus(fixAt(10, 20, double(pick(3)) - 1));
                    break;
                case 6:
                    // The type comes first and is arbitrary. The protocol is 2 or 10 two times in
                    // three, because purely random bytes would rarely open a session.
                    cplane->handleCommEvent(
                        {uint8_t(random()), uint8_t(pick(3) == 0 ? random() : 2 + 8 * pick(2))});
                    break;
                default:
                    // Values 0 to 11 include in-progress and the two above 9 that carry no
                    // outcome.
                    cplane->handleSessionStatus(fixAt(10, 20, 5), pick(12), pick(4));
                    break;
                }
            });
            // On average one step in four moves the clock by up to 199 s, enough to pass both the
            // 120 s and the 180 s limits.
            if (pick(4) == 0)
                advance(double(pick(200)));
        }
        // The calls were not taken during the loop, so the counts cover the whole run. An unlock
        // may be missing just for a session that is still open at the end.
        size_t locks = 0, unlocks = 0;
        for (const auto& call : device.calls) {
            locks += call == "lock";
            unlocks += call == "unlock";
        }
        // Without this the balance below would also hold for a run that never locked anything.
        EXPECT_GT(locks, 0u); // sessions were reached
        EXPECT_EQ(locks, unlocks + (suplState() == QJZephyrSupl::kSession ? 1 : 0));
        EXPECT_FALSE(reports.empty());
        for (const auto& report : reports) {
            EXPECT_TRUE(report.sessionType == Emergency::kUserPlane ||
                        report.sessionType == Emergency::kControlPlane);
            // -1 means no time to fix. The run covers at most 1500 * 199 = 298500 s, so a value of
            // 1e6 or more cannot be a true interval, and NaN fails both halves of the condition.
            EXPECT_TRUE(report.ttff == -1 || (report.ttff >= 0 && report.ttff < 1e6)) << report.ttff;
        }
        onQueue([&] {
            supl.reset();
            cplane.reset();
        });
        // Calls and reports are emptied for the second mode, whose counts and non-empty check
        // would otherwise be met by the first.
        device.take();
        reports.clear();
    }
}
