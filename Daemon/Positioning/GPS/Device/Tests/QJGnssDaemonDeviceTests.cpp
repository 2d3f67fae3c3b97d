#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/Tests/AssistanceFileRules.h"
#include "Daemon/Positioning/GPS/Device/Tests/GnssDeviceTestSupport.h"
#include "Daemon/Positioning/GPS/satd/SatdUtil.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Platform/Testing/PVWaitUntil.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_gnss_daemon_device_tests {

using namespace devicetest;
using pvsim::FakeSatd;
namespace ps = proto::satd;
using Device = QJGnssDaemonDevice;

namespace {

TEST_F(DeviceTest, NoStatusWithinTwentySecondsForcesTheDaemonToExit) {
    satd.setSendsStatus(false);
    satd.script(ps::Request_Type_EXIT, {FakeSatd::Answer::None});
    make(kGroupA1);
    EXPECT_EQ(state(), Device::Idle);
    EXPECT_EQ(calls.count("disconnect"), 1u);
    clock.advance(19.9);
    EXPECT_TRUE(journalTypes().empty());
    clock.advance(0.1);
    EXPECT_TRUE(log.contains("#satd,Idle,StadAliveTimer expired,Recover"));
    EXPECT_EQ(diagnostics().exitCat, Device::kExitAliveTimerExpired);
    EXPECT_EQ(diagnostics().exitPayload, -1);
    EXPECT_EQ(diagnostics().numAbnormalExit, 1);
    EXPECT_EQ(calls.count("disconnect"), 2u);
    ASSERT_EQ(journalTypes(), std::vector<int>{ps::Request_Type_EXIT});
    EXPECT_EQ(lastRequestOf(ps::Request_Type_EXIT).exit_message().reason(), "SatdAliveTimerExpired");
    EXPECT_EQ(state(), Device::Recovery);
    clock.advance(10); // EXIT unanswered: its time-out brings the device back to Idle, which waits again
    EXPECT_EQ(state(), Device::Idle);
    EXPECT_EQ(calls.count("disconnect"), 3u);
}

TEST_F(DeviceTest, IdleSendsRequestsBeforeTheDeviceIsBuilt) {
    satd.setSendsStatus(false);
    make(kGroupA1);
    onDevice([](Device& d) { d.start({}); });
    EXPECT_EQ(sentCount(ps::Request_Type_START), 1u);
    EXPECT_EQ(state(), Device::Idle); // a START answered in Idle changes nothing
    EXPECT_EQ(diagnostics().numSessions, 1);
    EXPECT_EQ(diagnostics().startDelayMs, 0);
    EXPECT_TRUE(log.contains("#satd,registerKeepAlive"));
}

TEST_F(DeviceTest, StatusBuildsTheDeviceAndTheConnectActionsRun) {
    for (auto hardware : {kGroupA1, kGroupB}) {
        SCOPED_TRACE(hardware);
        make(hardware);
        EXPECT_EQ(state(), Device::Ready);
        EXPECT_EQ(calls.count("connect"), 1u);
        auto types = journalTypes();
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types[0], ps::Request_Type_BUILD_DEVICE);
        // The emergency configuration goes out on every connect, except where the type is disabled.
        EXPECT_EQ(sentCount(ps::Request_Type_SET_EMERGENCY_CONFIG), hardware == kGroupB ? 0u : 1u);
        EXPECT_EQ(log.contains("#satd,Request type is disabled,"), hardware == kGroupB);
        again();
    }
}

TEST_F(DeviceTest, FailuresThatRecoverAndFailuresThatDrop) {
    struct Case {
        int type;
        FakeSatd::Script script;
        double wait; // until the failure has come (an EXIT left unanswered times out 10 s later)
        int expected;
    };
    const Case cases[] = {
        {ps::Request_Type_START, {FakeSatd::Answer::Result, proto::gnss::kAborted}, 0, Device::Recovery},
        {ps::Request_Type_STOP, {FakeSatd::Answer::Result, proto::gnss::kInUse}, 0, Device::Recovery},
        {ps::Request_Type_SET_TIME_TRANSFER_PULSE,
         {FakeSatd::Answer::Result, proto::gnss::kAborted},
         0,
         Device::Ready},
        {ps::Request_Type_START, {FakeSatd::Answer::None}, 10, Device::Recovery},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::satd::util::requestTypeName(c.type));
        satd.script(ps::Request_Type_EXIT, {FakeSatd::Answer::None}); // stay in Recovery to look at it
        satd.script(c.type, c.script);
        make(kGroupA1);
        ASSERT_EQ(state(), Device::Ready);
        onDevice([&](Device& d) {
            if (c.type == ps::Request_Type_START)
                d.start({});
            else if (c.type == ps::Request_Type_STOP)
                d.stop();
            else
                d.timeTransferPulse();
        });
        clock.advance(c.wait);
        EXPECT_EQ(state(), c.expected);
        if (c.expected == Device::Recovery) {
            auto exit = lastRequestOf(ps::Request_Type_EXIT);
            EXPECT_NE(exit.exit_message().reason().find(" in Ready state"), std::string::npos)
                << exit.exit_message().reason();
            EXPECT_EQ(calls.count("disconnect"), 2u);
        } else {
            EXPECT_TRUE(log.contains("#satd,Ready,FailedRequest,Drop,SatdResponseFailureStatusCode,"
                                     "SET_TIME_TRANSFER_PULSE"));
        }
        satd.script(c.type, {});
        again();
    }
}

TEST_F(DeviceTest, BuildDeviceFailureInIdleRecovers) {
    satd.script(ps::Request_Type_BUILD_DEVICE, {FakeSatd::Answer::Result, proto::gnss::kUnavailable});
    satd.script(ps::Request_Type_EXIT, {FakeSatd::Answer::None});
    make(kGroupA1);
    EXPECT_EQ(state(), Device::Recovery);
    EXPECT_EQ(diagnostics().exitCat, Device::kExitFailureStatusCode);
    EXPECT_EQ(diagnostics().exitPayload, ps::Request_Type_BUILD_DEVICE);
    EXPECT_EQ(lastRequestOf(ps::Request_Type_EXIT).exit_message().reason(),
              "SatdResponseFailureStatusCode for request BUILD_DEVICE in Idle state");
    // Requests issued in Recovery stay unsent.
    onDevice([](Device& d) { d.start({}); });
    EXPECT_EQ(sentCount(ps::Request_Type_START), 0u);
    EXPECT_TRUE(log.contains("#satd,Recovery,Unexpected event SatdRequestReady"));
}

TEST_F(DeviceTest, DisabledTypesAreDropped) {
    QJDaemonSettings::instance()->set("SatdEnableTimeTransfer", false);
    make(kGroupA1);
    onDevice([](Device& d) {
        EXPECT_FALSE(d.isRequestTypeEnabled(ps::Request_Type_SET_TIME_TRANSFER_PULSE));
        EXPECT_FALSE(d.isRequestTypeEnabled(ps::Request_Type_CLEAN_TIME_TRANSFER_PULSE));
        EXPECT_FALSE(d.isRequestTypeEnabled(ps::Request_Type_SET_EMERGENCY_SESSION_SUMMARY_REPORT));
        EXPECT_TRUE(d.isRequestTypeEnabled(ps::Request_Type_PING));
        d.timeTransferPulse();
    });
    EXPECT_EQ(log.count("#satd,Request type is disabled,"), 1u); // the name is a private argument
    EXPECT_EQ(sentCount(ps::Request_Type_SET_TIME_TRANSFER_PULSE), 0u);
}

TEST_F(DeviceTest, TheStartContextFollowsTheHardwareGroup) {
    struct Case {
        QJPlatformInfo::Hardware hardware;
        bool emergency;
        bool hasContext;
        bool filter;
    };
    for (const Case& c : {Case{kGroupA1, false, true, true}, Case{kGroupA2, false, true, false},
                          Case{kGroupA2, true, true, true}, Case{kGroupB, false, false, false}}) {
        SCOPED_TRACE(c.hardware);
        make(c.hardware);
        onDevice([&](Device& d) {
            d.setInCellularEmergency(c.emergency);
            d.start({0, true});
        });
        auto start = lastRequestOf(ps::Request_Type_START);
        EXPECT_EQ(start.has_start_context(), c.hasContext);
        EXPECT_EQ(start.start_context().enablelteband13filter(), c.filter);
        EXPECT_EQ(diagnostics().numSessions, 1);
        again();
    }
}

// The fix gate: sends one PVTM and answers whether the controller got a fix (or an empty vector).
class FixGateTest : public DeviceTest {
protected:
    bool send(const FixSpec& f) { return sendReport(pvtm(f)); }
    bool sendReport(const proto::satd::Indication& report) {
        size_t before = calls.locations.size();
        satd.sendIndication(report.SerializeAsString());
        pvtest::drain();
        std::lock_guard<std::mutex> lock(calls.mutex);
        EXPECT_EQ(calls.locations.size(), before + 1);
        return calls.locations.size() == before + 1 && !calls.locations.back().empty();
    }
    void ready(QJPlatformInfo::Hardware hardware, bool conformance = false) {
        make(hardware, conformance);
        ASSERT_EQ(state(), Device::Ready);
    }
};

TEST_F(FixGateTest, PrecisionNullIslandAndPositionsThatDoNotHold) {
    ready(kGroupA1);
    struct Case {
        const char* name;
        FixSpec fix;
        bool yielded;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"drms 400", {.major = 240, .minor = 320}, true},
        {"drms 400.01", {.major = 400.01}, false},
        {"vertical 0", {.vunc = 0}, false},
        {"vertical NaN", {.vunc = nan}, false},
        {"null island", {.lat = 0.00004, .lon = 0.00005}, false},
        {"latitude 95", {.lat = 95}, false},
        {"longitude NaN", {.lon = nan}, false},
        {"no source", {.withSource = false}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(send(c.fix), c.yielded) << c.name;
    EXPECT_EQ(lastFix().lat, 37.3);
}

// Without a location callback fixes are not looked at: the content of the last fix stays unknown.
TEST_F(FixGateTest, WithoutALocationCallbackTheContentIsNotRead) {
    withLocationCallback = false;
    ready(kGroupB);
    satd.sendIndication(pvtm({}).SerializeAsString());
    pvtest::drain();
    PVTimeInterval time = 0;
    gnss::GnssContent content = gnss::kContentNone;
    queue->sync([&] { device->getGnssContent(time, content); });
    EXPECT_EQ(time, -1.0);
    EXPECT_EQ(content, gnss::kContentUnknown);
    EXPECT_FALSE(log.contains("#satd,pvtm,yield"));
}

TEST_F(FixGateTest, NullIslandEvenInConformanceMode) {
    ready(kGroupB, true);
    EXPECT_FALSE(send({.lat = 0.00004, .lon = 0.00005}));
    // A precise fix that is not robust goes out in conformance mode.
    EXPECT_TRUE(
        send({.rel = proto::gnss::REL_kNotSet, .tech = proto::gnss::EstimationTechnology_kSingleShot}));
}

TEST_F(FixGateTest, GroupBWindowsAfterTheLastStrongFix) {
    ready(kGroupB);
    const int insignificant = proto::gnss::GnssContent_kSomeInsignificant;
    const int none = proto::gnss::GnssContent_kNone;
    const int significant = proto::gnss::GnssContent_kSomeSignificant;
    const int ins = proto::gnss::EstimationTechnology_kFilteredIns;
    const int filtered = proto::gnss::EstimationTechnology_kFiltered;
    struct Case {
        int tech, content;
        double major, window;
    };
    for (const Case& c : {Case{ins, insignificant, 30, 600.5}, Case{ins, none, 30, 12.5},
                          Case{filtered, significant, 30, 10.5}, Case{filtered, significant, 50, 5.5}}) {
        SCOPED_TRACE(c.window);
        ASSERT_TRUE(send({.tech = filtered})); // strong content: continuity, and the window starts now
        clock.advance(c.window - 0.25);
        EXPECT_TRUE(send({.major = c.major, .content = c.content, .tech = c.tech}));
        clock.advance(0.5);
        EXPECT_FALSE(send({.major = c.major, .content = c.content, .tech = c.tech}));
    }
}

TEST_F(FixGateTest, ASingleShotFixResetsContinuity) {
    ready(kGroupB);
    ASSERT_TRUE(send({}));
    // Within the window, but the single shot breaks continuity first: weak content is not robust.
    EXPECT_FALSE(send({.content = proto::gnss::GnssContent_kSomeSignificant,
                       .tech = proto::gnss::EstimationTechnology_kSingleShot}));
    // Robust alone only with strong content and a reliability of low or better.
    EXPECT_FALSE(
        send({.rel = proto::gnss::REL_kVeryLow, .tech = proto::gnss::EstimationTechnology_kSingleShot}));
    EXPECT_TRUE(send({.rel = proto::gnss::REL_kLow, .tech = proto::gnss::EstimationTechnology_kSingleShot}));
    // And continuity is back for the fixes that follow.
    EXPECT_TRUE(send({.content = proto::gnss::GnssContent_kSomeSignificant}));
}

TEST_F(FixGateTest, SpoofingFlagsAccumulateUntilAFixIsYielded) {
    ready(kGroupA1);
    EXPECT_FALSE(send({.major = 500, .spoofing = 0x1}));
    EXPECT_TRUE(send({.spoofing = 0x4}));
    EXPECT_EQ(lastFix().spoofingFlags, 0x5u);
    EXPECT_TRUE(log.contains("imag, 1"));
    EXPECT_TRUE(send({}));
    EXPECT_EQ(lastFix().spoofingFlags, 0u);
}

TEST_F(FixGateTest, MeasurementsComeBeforeTheFix) {
    ready(kGroupA1);
    auto indication = pvtm({});
    auto* m = indication.mutable_meas()->mutable_meas_report()->add_measurements();
    m->mutable_id()->set_system(1);
    m->mutable_id()->mutable_constel_id()->set_gps_prn(9);
    m->set_cn0_dbhz(40);
    satd.sendIndication(indication.SerializeAsString());
    pvtest::drain();
    EXPECT_EQ(calls.taken(), (std::vector<std::string>{"disconnect", "connect", "meas", "fix"}));
    // That fix carried the satellite map from before its indication; the next one carries this report's.
    EXPECT_TRUE(lastFix().satellites.empty());
    EXPECT_TRUE(send({}));
    ASSERT_EQ(lastFix().satellites.count(GNSS::SatSystem::kGps), 1u);
    EXPECT_EQ(lastFix().satellites.at(GNSS::SatSystem::kGps)[0].svNumber, 9);
    // And so does every fix after it until measurements come again.
    EXPECT_TRUE(send({}));
    EXPECT_EQ(lastFix().satellites.count(GNSS::SatSystem::kGps), 1u);
    // A report that does not convert whole goes nowhere.
    auto bad = pvtm({});
    bad.mutable_meas()
        ->mutable_meas_report()
        ->add_measurements()
        ->mutable_sv_time()
        ->set_time_unc_nanoseconds(0);
    satd.sendIndication(bad.SerializeAsString());
    pvtest::drain();
    EXPECT_EQ(calls.count("meas"), 1u);
    EXPECT_TRUE(log.contains("#satd,handlePvtm,measurement conversion failed,dropped"));
}

// A fix's leap-second count reaches the stored count only when the fix both says it is valid and
// carries it: a valid flag with no count beside it is no count of 0.
TEST_F(FixGateTest, AFixSetsTheLeapSecondsOnlyWithBothItsFlagAndItsCount) {
    struct Case {
        const char* name;
        bool setValid, valid, setLeap;
        int stored;
    };
    const Case cases[] = {
        {"valid and 19", true, true, true, 19},
        {"valid without a count", true, true, false, 18},
        {"a count without the flag", false, false, true, 18},
        {"a count marked not valid", true, false, true, 18},
    };
    for (const Case& c : cases) {
        QJCommonResetGpsUtcLeapSecondsForTesting();
        ready(kGroupA1);
        auto report = pvtm({});
        auto* time = report.mutable_fix()->mutable_time();
        if (c.setValid)
            time->set_leap_seconds_from_gps_start_valid(c.valid);
        if (c.setLeap)
            time->set_leap_seconds_from_gps_start(19);
        EXPECT_TRUE(sendReport(report)) << c.name;
        EXPECT_EQ(QJCommonGetGpsUtcLeapSeconds(), c.stored) << c.name;
        again();
    }
    QJCommonResetGpsUtcLeapSecondsForTesting();
}

// The reports are read one after another into the same message: nothing of one is left for the next
// (each row lacks a part the row before had).
TEST_F(FixGateTest, NoPartOfAReportOutlivesIt) {
    ready(kGroupA1);
    auto withMeasurement = [](proto::satd::Indication i) {
        auto* m = i.mutable_meas()->mutable_meas_report()->add_measurements();
        m->mutable_id()->set_system(1);
        m->mutable_id()->mutable_constel_id()->set_gps_prn(9);
        m->set_cn0_dbhz(40);
        return i;
    };
    auto onlyMeasurement = withMeasurement(pvtm({}));
    onlyMeasurement.clear_fix();
    auto noTime = pvtm({.lat = 12.5});
    noTime.mutable_fix()->clear_time();
    struct Case {
        const char* name;
        proto::satd::Indication report;
        std::vector<std::string> calls; // the device's calls for it
    };
    const Case cases[] = {
        {"fix and measurements", withMeasurement(pvtm({.spoofing = 0x1})), {"meas", "fix"}},
        {"measurements alone", onlyMeasurement, {"meas"}},
        {"fix alone", pvtm({.lat = 40.5}), {"fix"}},
        {"fix without time", noTime, {}},
        {"another fix alone", pvtm({.lat = 41.5}), {"fix"}},
    };
    for (const Case& c : cases) {
        const size_t before = calls.taken().size();
        satd.sendIndication(c.report.SerializeAsString());
        pvtest::drain();
        const std::vector<std::string> taken = calls.taken();
        EXPECT_EQ(std::vector<std::string>(taken.begin() + std::ptrdiff_t(before), taken.end()), c.calls)
            << c.name;
    }
    EXPECT_EQ(lastFix().lat, 41.5);
    EXPECT_EQ(lastFix().spoofingFlags, 0u); // the first report's flags went with its own fix
    EXPECT_EQ(calls.count("meas"), 2u);
}

TEST_F(DeviceTest, TheTraceArrivesEndToEndAndACrashIsCountedAndRecovered) {
    std::vector<pvsim::FakeSatdEpoch> epochs;
    std::string error;
    ASSERT_TRUE(pvsim::readFakeSatdTrace(PVResources::path("GNSS/walk.jsonl"), epochs, &error)) << error;
    ASSERT_EQ(epochs.size(), 120u);
    std::vector<std::string> reports;
    ASSERT_TRUE(pvsim::readFakeSatdMeasurements(PVResources::path("GNSS/walk.meas.txtpb"), reports, &error))
        << error;
    ASSERT_EQ(reports.size(), 20u);
    satd.setTrace(epochs, 1.0);
    satd.setMeasurements(reports);
    satd.setRestartsOnExit(true);
    make(kGroupA1);
    onDevice([](Device& d) { d.start({}); });
    clock.advance(5);
    EXPECT_EQ(calls.count("fix"), 5u);
    EXPECT_EQ(calls.count("meas"), 5u);
    EXPECT_EQ(calls.measurementCounts.back(), 4u);
    // Each fix carries the satellites of the report before it: two GPS, one GLONASS, one Galileo.
    ASSERT_EQ(lastFix().satellites.size(), 3u);
    EXPECT_EQ(lastFix().satellites.at(GNSS::SatSystem::kGps).size(), 2u);
    EXPECT_NEAR(lastFix().lat, epochs[4].latitude, 1e-9);
    EXPECT_NEAR(lastFix().lon, epochs[4].longitude, 1e-9);

    satd.crash(); // killed mid-session, relaunched on demand
    pvtest::drain();
    EXPECT_EQ(diagnostics().numCrash, 1);
    EXPECT_TRUE(log.contains("#satd,Ready,#Warning,Detected SatdShutdown"));
    EXPECT_EQ(calls.count("disconnect"), 2u);
    EXPECT_EQ(state(), Device::Ready); // the new daemon announced itself and built its device
    EXPECT_EQ(sentCount(ps::Request_Type_BUILD_DEVICE), 2u);
    EXPECT_EQ(calls.count("connect"), 2u);
    onDevice([](Device& d) { d.start({}); });
    clock.advance(3);
    EXPECT_EQ(calls.count("fix"), 8u);
}

// Holds the thread that logs a line containing the text there until released (or 20 s have passed); with
// a queue, only a line logged on that queue.
class HoldAtLine final : public PVLogSink {
public:
    explicit HoldAtLine(std::string text, PVDispatchQueueRef onlyOn = nullptr)
        : fText(std::move(text)), fOnlyOn(std::move(onlyOn)) {}
    void write(const PVLogRecord& record) override {
        if (record.message.find(fText) == std::string::npos || (fOnlyOn && !fOnlyOn->isCurrent()))
            return;
        std::unique_lock lock(fMutex);
        fReached = true;
        fCondition.wait_for(lock, std::chrono::seconds(20), [&] { return fReleased; });
    }
    bool reached() {
        std::lock_guard lock(fMutex);
        return fReached;
    }
    void release() {
        std::lock_guard lock(fMutex);
        fReleased = true;
        fCondition.notify_all();
    }

private:
    const std::string fText;
    const PVDispatchQueueRef fOnlyOn;
    std::mutex fMutex;
    std::condition_variable fCondition;
    bool fReached = false;
    bool fReleased = false;
};

// The daemon goes away and the device is destroyed while its shutdown callback is still running on the
// client's receive queue: the destruction waits for the callback, which finds the device's client still
// there, and no callback runs after it.
TEST_F(DeviceTest, ADestructionWaitsForTheShutdownCallbackInFlight) {
    make(kGroupA1);
    ASSERT_EQ(satd.connectedClients(), 1u);
    const size_t connectionMessages = satd.connectionMessages();
    auto hold = std::make_shared<HoldAtLine>("#satd,satdShutdownHandler");
    PVLogAddSink(hold);
    satd.crash();
    // Held in the callback, after the client has greeted the relaunched daemon.
    const bool held = pvtest::pollUntil([&] {
        return hold->reached() && satd.connectionMessages() > connectionMessages &&
               satd.connectedClients() == 1;
    });
    std::thread destroyer([&] { queue->sync([&] { device.reset(); }); });
    // The destruction has ended the connection by now and waits for the callback to finish.
    const bool disconnected = pvtest::pollUntil([&] { return satd.connectedClients() == 0; });
    hold->release();
    destroyer.join();
    PVLogRemoveSink(hold);
    EXPECT_TRUE(held);
    EXPECT_TRUE(disconnected);
    pvtest::drain();
    EXPECT_EQ(log.count("#satd,satdShutdownHandler"), 1u);
    EXPECT_FALSE(log.contains("Detected SatdShutdown")); // its work for the queue found the device gone
}

// The daemon hangs up while the device's constructor is still connecting its client (the client has
// greeted it, the device does not hold the client yet): the shutdown callback on the client's receive
// queue finds no client and nothing to cancel, and the device comes up against the relaunched daemon.
TEST_F(DeviceTest, AHangUpWhileTheConstructorConnectsIsSurvived) {
    satd.setSendsStatus(false); // the relaunched daemon's status alone builds the device
    auto hold = std::make_shared<HoldAtLine>("#satd,sendSatdConnectionMessage", queue);
    PVLogAddSink(hold);
    std::thread maker([&] { make(kGroupA1); });
    const bool held = pvtest::pollUntil([&] { return hold->reached() && satd.connectedClients() == 1; });
    satd.setSendsStatus(true);
    satd.crash();
    const bool handled = pvtest::pollUntil([&] { return log.contains("#satd,satdShutdownHandler"); });
    hold->release();
    maker.join();
    PVLogRemoveSink(hold);
    EXPECT_TRUE(held);
    EXPECT_TRUE(handled);
    pvtest::pollUntil([&] {
        pvtest::drain();
        return state() == Device::Ready;
    });
    EXPECT_EQ(state(), Device::Ready);
    EXPECT_EQ(log.count("#satd,satdShutdownHandler"), 1u);
    EXPECT_EQ(sentCount(ps::Request_Type_BUILD_DEVICE), 1u);
    EXPECT_EQ(calls.count("connect"), 1u);
}

// A device destroyed during a session stops it: the STOP its shutdown sends reaches the daemon (which
// would otherwise keep the receiver running for a client that is gone), also when it is sent while the
// client's send queue is still busy with the answer to the START.
TEST_F(DeviceTest, ADeviceDestroyedInASessionStopsTheDaemonsSession) {
    make(kGroupA1);
    ASSERT_EQ(state(), Device::Ready);
    auto hold = std::make_shared<HoldAtLine>("#satdClient,Response,Success,START");
    PVLogAddSink(hold);
    queue->sync([&] { device->start({}); });
    const bool held = pvtest::pollUntil([&] { return hold->reached(); });
    std::thread destroyer([&] { queue->sync([&] { device.reset(); }); });
    // Until the destruction has had its chance to drop the STOP (it ends the connection as it closes).
    pvtest::pollUntil([&] { return satd.connectedClients() == 0; }, 1.0);
    hold->release();
    destroyer.join();
    PVLogRemoveSink(hold);
    EXPECT_TRUE(held);
    EXPECT_TRUE(pvtest::pollUntil([&] { return sentCount(ps::Request_Type_STOP) == 1; }, 2.0));
    EXPECT_EQ(sentCount(ps::Request_Type_START), 1u);
}

// With a world clock the trace follows the world's time: a receiver started 7.5 s into the world first
// gets epoch 8 (the one due next), each epoch at the world's own deadline, and a start after a stop goes
// on with the world's epoch of that moment, not the trace's first.
TEST_F(DeviceTest, TheTraceFollowsTheWorldClockWheneverTheReceiverStarts) {
    std::vector<pvsim::FakeSatdEpoch> epochs;
    std::string error;
    ASSERT_TRUE(pvsim::readFakeSatdTrace(PVResources::path("GNSS/walk.jsonl"), epochs, &error)) << error;
    const uint64_t world = PVMachAbsoluteTime();
    satd.setTrace(epochs, 1.0);
    satd.setWorldClock([world] { return world; });
    clock.advance(7.5);
    make(kGroupA1);
    onDevice([](Device& d) { d.start({}); });
    clock.advance(0.4);
    EXPECT_EQ(calls.count("fix"), 0u);
    clock.advance(0.2);
    ASSERT_EQ(calls.count("fix"), 1u);
    EXPECT_NEAR(lastFix().lat, epochs[8].latitude, 1e-9);
    clock.advance(100);
    EXPECT_EQ(calls.count("fix"), 101u);
    EXPECT_NEAR(lastFix().lat, epochs[108].latitude, 1e-9);
    onDevice([](Device& d) { d.stop(); });
    clock.advance(30.2);
    onDevice([](Device& d) { d.start({}); });
    clock.advance(1);
    EXPECT_NEAR(lastFix().lat, epochs[(108 + 31) % epochs.size()].latitude, 1e-9);
}

TEST_F(DeviceTest, RecoveryStatisticsBecomeARecoveryMetric) {
    mtx::testing::reset();
    make(kGroupA1);
    ps::Indication indication;
    indication.set_type(ps::Indication_Type_RECOVERY_STATISTICS);
    auto* point = indication.mutable_recovery_statistics()->add_recovery_point_vector();
    point->set_file("vendor.c");
    point->set_line_number(77);
    indication.mutable_recovery_statistics()->mutable_recovery_status()->set_recovered(true);
    satd.sendIndication(indication.SerializeAsString());
    ps::Indication empty;
    empty.set_type(ps::Indication_Type_RECOVERY_STATISTICS);
    satd.sendIndication(empty.SerializeAsString());
    pvtest::drain();
    const auto submitted = mtx::testing::journalFor(0xa002b);
    ASSERT_EQ(submitted.size(), 1u);
    mtx::metrics::LocationGnssSWRecoveryStatistics m;
    m.CopyFrom(*submitted[0].message);
    EXPECT_EQ(m.bundleid(), "com.veltrix.vantaged");
    EXPECT_EQ(m.timestamp(), uint64_t((clock.absoluteTime() + 978307200) * 1000.0));
    ASSERT_EQ(m.recoveryinfo().recoverypoints_size(), 1);
    EXPECT_EQ(m.recoveryinfo().recoverypoints(0).line(), 77);
    EXPECT_EQ(m.recoveryinfo().recoverypoints(0).file(), "vendor.c");
    EXPECT_TRUE(m.recoveryinfo().recoverystatus().recovered());
    EXPECT_TRUE(log.contains("#satd,handleRecoveryStatisticsIndication,missing recovery_statistics"));
    mtx::testing::reset();
}

// A power measurement of the daemon counts in the session record's range of its average power, clears the
// power state and goes to the power logger; without a logger nothing is counted.
TEST_F(DeviceTest, PowerMeasurementsCountInTheirRangeAndReachTheLogger) {
    std::vector<GNSS::PwrMeasurement> measured;
    wattlogging = [&](GNSS::PwrMeasurement m) { measured.push_back(m); };
    make(kGroupA1);
    queue->sync([&] { device->fSessionData.fPowerState = 3; });
    ps::Indication indication;
    indication.set_type(ps::Indication_Type_POWER_MEASUREMENT);
    indication.mutable_power_measurement()->set_avg_pwr_mw(42);
    indication.mutable_power_measurement()->set_meas_interval_sec(10);
    satd.sendIndication(indication.SerializeAsString());
    ps::Indication empty;
    empty.set_type(ps::Indication_Type_POWER_MEASUREMENT);
    satd.sendIndication(empty.SerializeAsString());
    pvtest::drain();
    ASSERT_EQ(measured.size(), 1u);
    EXPECT_EQ(measured[0].avgPowerMw, 42);
    EXPECT_EQ(measured[0].measIntervalSec, 10);
    GNSS::GnssSessionData data;
    queue->sync([&] { data = device->fSessionData; });
    EXPECT_EQ(data.fPowerState, 0);
    EXPECT_EQ(data.fPowerMeasurementCounts, (GNSS::GnssSessionData::HashCounts{{9, 1}})); // 40 to 45 mW
    EXPECT_TRUE(log.contains("#satd,Indication missing power measurement"));

    wattlogging = nullptr;
    again();
    make(kGroupA1);
    satd.sendIndication(indication.SerializeAsString());
    satd.sendIndication(empty.SerializeAsString());
    pvtest::drain();
    queue->sync([&] { data = device->fSessionData; });
    EXPECT_TRUE(data.fPowerMeasurementCounts.empty());
    EXPECT_FALSE(log.contains("#satd,Indication missing power measurement"));
    EXPECT_EQ(measured.size(), 1u);
}

// What the daemon reports of its own start, stop and state is logged and changes nothing else; a PVTM
// without what a fix needs and without measurements reaches no callback.
TEST_F(DeviceTest, ReportsThatAreOnlyLoggedAndReportsThatCarryTooLittle) {
    make(kGroupA1);
    ASSERT_EQ(state(), Device::Ready);
    auto completed = [](int type, int status) {
        ps::Indication i;
        i.set_type(ps::Indication_Type(type));
        if (status >= 0) {
            if (type == ps::Indication_Type_START_COMPLETED)
                i.set_start_status(proto::gnss::Result(status));
            else
                i.set_stop_status(proto::gnss::Result(status));
        }
        return i;
    };
    struct Case {
        ps::Indication indication;
        const char* line;
    };
    ps::Indication status;
    status.set_type(ps::Indication_Type_STATUS);
    status.mutable_status()->set_is_device_active(true);
    status.mutable_status()->set_satd_uptime(2500000000ull);
    ps::Indication noTime = pvtm({});
    noTime.mutable_fix()->clear_time();
    ps::Indication noDefault;
    noDefault.set_type(ps::Indication_Type_PROTOBUF_DEFAULT);
    const Case cases[] = {
        {completed(ps::Indication_Type_START_COMPLETED, proto::gnss::kSuccess), "#satd,startCompleted,success"},
        {completed(ps::Indication_Type_START_COMPLETED, proto::gnss::kAborted), "#satd,startCompleted,fail,status,2"},
        {completed(ps::Indication_Type_START_COMPLETED, -1), "#satd,startCompleted,statusMissing"},
        {completed(ps::Indication_Type_STOP_COMPLETED, proto::gnss::kSuccess), "#satd,stopCompleted,success"},
        {completed(ps::Indication_Type_STOP_COMPLETED, proto::gnss::kTimeout), "#satd,stopCompleted,fail,status=7"},
        {completed(ps::Indication_Type_STOP_COMPLETED, -1), "#satd,stopCompleted,statusMissing"},
        {status, "#satd,status,device_init,0,device_busy,0,device_active,1,satd_uptime,2.500000,device_uptime,"
                 "0.000000"},
        {noTime, "#satd,handlePvtm,missing expected fields,hasFix,1,hasPos,1,hasTime,0,hasMeas,0"},
        {noDefault, "#satd,unhandled indication,0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log.clear();
        satd.sendIndication(c.indication.SerializeAsString());
        pvtest::drain();
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(state(), Device::Ready);
    }
    // A type that is no member of the enumeration arrives as no type at all.
    log.clear();
    satd.sendIndication(std::string("\x08\x06", 2));
    pvtest::drain();
    EXPECT_TRUE(log.contains("#satd,processSatdIndication,no type"));
    EXPECT_EQ(calls.count("fix") + calls.count("empty") + calls.count("meas"), 0u);
}

// A pulse asked for half a second after the fake receiver's epoch of a valid position is graded against
// that epoch as the device keeps it from the daemon's own PVTM (source bits 0b01, about 1 ms uncertainty).
TEST_F(DeviceTest, APulseAfterARealEpochIsGradedAgainstIt) {
    std::vector<pvsim::FakeSatdEpoch> epochs;
    std::string error;
    ASSERT_TRUE(pvsim::readFakeSatdTrace(PVResources::path("GNSS/walk.jsonl"), epochs, &error)) << error;
    satd.setTrace(epochs, 1.0);
    make(kGroupA1);
    std::vector<GNSS::TimeTransferPulseTime> pulses;
    onDevice([&](Device& d) {
        d.start({});
        d.startTimeTransfer([](bool) {}, [&](GNSS::TimeTransferPulseTime p) { pulses.push_back(p); });
    });
    clock.advance(1.1);
    ASSERT_GE(calls.count("fix"), 1u);
    clock.advance(0.5);
    onDevice([](Device& d) { d.timeTransferPulse(); });
    pvtest::drain();
    ASSERT_EQ(pulses.size(), 1u);
    EXPECT_EQ(pulses[0].timeSource, GNSS::TimeSourceGnss);
}

TEST_F(DeviceTest, TimeTransferAndExceptions) {
    make(kGroupA1);
    std::vector<bool> states;
    std::vector<GNSS::TimeTransferPulseTime> pulses;
    onDevice([&](Device& d) {
        d.startTimeTransfer([&](bool active) { states.push_back(active); },
                            [&](GNSS::TimeTransferPulseTime p) { pulses.push_back(p); });
        d.timeTransferPulse();
    });
    pvtest::drain();
    EXPECT_EQ(states, std::vector<bool>{true});
    ASSERT_EQ(pulses.size(), 1u);
    // The mark's width and 1 ms are added to the daemon's 50 ns.
    EXPECT_FLOAT_EQ(pulses[0].uncertaintyNs, float(QJCommonMachTicksToSeconds(1000) * 1e9 + 1e6 + 50));
    EXPECT_EQ(pulses[0].ticksAfter - pulses[0].ticksBefore, 1000u);
    EXPECT_EQ(sentCount(proto::satd::Request_Type_CLEAN_TIME_TRANSFER_PULSE), 1u);
    EXPECT_EQ(pulses[0].timeSource, GNSS::TimeSourceUnknown); // no epoch yet
    onDevice([](Device& d) { d.stopTimeTransfer(); });
    EXPECT_EQ(states, (std::vector<bool>{true, false}));

    ps::Indication exception;
    exception.set_type(ps::Indication_Type_EXCEPTION);
    exception.mutable_exception()->set_type(ps::Exception_Type_kStop);
    exception.mutable_exception()->set_payload(7);
    satd.sendIndication(exception.SerializeAsString());
    ps::Indication untyped;
    satd.sendIndication(untyped.SerializeAsString());
    pvtest::drain();
    int category = -1, payload = 0, count = 0;
    queue->sync([&] {
        category = device->fExceptionCategory;
        payload = device->fExceptionPayload;
        count = device->fExceptionCount;
    });
    EXPECT_EQ(category, 4);
    EXPECT_EQ(payload, 7);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(log.contains("#satd,processSatdIndication,no type"));
}

// Idle sends what comes before the daemon's device is built, except the files and the end of a
// preemptive session, which it drops.
TEST_F(DeviceTest, IdleDropsTheFilesAndTheEndOfAPreemptiveSession) {
    satd.setSendsStatus(false);
    make(kGroupA1);
    const std::string file = root.path() + "/file.dat";
    std::ofstream(file, std::ios::binary) << std::string(100, 'x');
    onDevice([&](Device& d) {
        EXPECT_TRUE(d.injectRtiFile(file));
        EXPECT_TRUE(d.injectAssistanceFile(file, nullptr));
        d.stopEmergencyPreemptiveSession();
        d.sendAllowGnssDwellDutyCycling(true);
    });
    EXPECT_EQ(journalTypes(), std::vector<int>{ps::Request_Type_SET_CONFIG_DUTY_CYCLING});
    for (const char* type :
         {"INJECT_RTI_FILE", "INJECT_ASSISTANCE_FILE", "STOP_EMERGENCY_PREEMPTIVE_SESSION"})
        EXPECT_TRUE(log.contains(std::string("#satd,Idle,Request,Dropping,") + type)) << type;
    EXPECT_EQ(state(), Device::Idle);
}

// A failed assistance file is dropped with its warning; a STOP answered with success forgets the last
// epoch; answers that come in Recovery to anything but EXIT change nothing.
TEST_F(DeviceTest, ReadyAndRecoveryAnswers) {
    make(kGroupA1);
    ASSERT_EQ(state(), Device::Ready);
    const std::string file = root.path() + "/file.dat";
    std::ofstream(file, std::ios::binary) << std::string(100, 'x');
    satd.script(ps::Request_Type_INJECT_ASSISTANCE_FILE, {FakeSatd::Answer::Result, proto::gnss::kAborted});
    onDevice([&](Device& d) { d.injectAssistanceFile(file, nullptr); });
    EXPECT_EQ(state(), Device::Ready);
    EXPECT_TRUE(log.contains("#satd,#Warning,EE injection failure code"));
    EXPECT_TRUE(
        log.contains("#satd,Ready,FailedRequest,Drop,SatdResponseFailureStatusCode,INJECT_ASSISTANCE_FILE"));

    onDevice([](Device& d) { d.start({}); });
    satd.sendIndication(pvtm(FixSpec{}).SerializeAsString());
    pvtest::drain();
    ASSERT_EQ(calls.count("fix"), 1u);
    onDevice([](Device& d) { EXPECT_NE(d.lastEpoch().lat, GNSS::PerEpochData().lat); });
    onDevice([](Device& d) { d.stop(); });
    EXPECT_TRUE(log.contains("#satd,stop accepted"));
    onDevice([](Device& d) { EXPECT_EQ(d.lastEpoch().lat, GNSS::PerEpochData().lat); });

    // A START that fails while a STOP waits behind it: the STOP's answer comes in Recovery.
    satd.script(ps::Request_Type_START, {FakeSatd::Answer::Result, proto::gnss::kAborted});
    satd.script(ps::Request_Type_EXIT, {FakeSatd::Answer::Late, 1, 5.0});
    onDevice([](Device& d) {
        d.start({});
        d.stop();
    });
    EXPECT_EQ(state(), Device::Recovery);
    EXPECT_TRUE(log.contains("#satd,Recovery,Unexpected event,SatdResponseSuccess,STOP"));
    clock.advance(5);
    EXPECT_EQ(state(), Device::Idle);
}

// In simulator mode the connect actions inject the simulator's file, not the stored ones; a start still
// re-injects the stored files after it has set the simulator's week.
TEST_F(DeviceTest, SimulatorModeConnectsWithItsOwnFile) {
    const std::string cache = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
    std::filesystem::create_directories(cache);
    std::ofstream(cache + "sim_lto2.dat", std::ios::binary) << std::string(10, 's');
    // The stored file passes the predicted-orbit checks (a damaged one is not injected at a start).
    const auto stored = assistancerules::xtraFile(12000, 2, 0, 5);
    std::ofstream(cache + "lto2.dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(stored.data()), long(stored.size()));
    make(kGroupA1, false, true);
    ASSERT_EQ(state(), Device::Ready);
    EXPECT_TRUE(log.contains("#satd,#simu,onConnect,injectSimulatorExtendedEphemerisAndRti"));
    ASSERT_EQ(sentCount(ps::Request_Type_INJECT_ASSISTANCE_FILE), 1u);
    EXPECT_EQ(
        lastRequestOf(ps::Request_Type_INJECT_ASSISTANCE_FILE).inject_assistance_file().predictions_file(),
        std::string(10, 's'));
    satd.clearJournal();
    onDevice([](Device& d) {
        d.start({});
        d.start({});
    });
    const auto types = journalTypes();
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], ps::Request_Type_SET_CONFIG_SIMULATOR_MODE);
    EXPECT_EQ(types[1], ps::Request_Type_START);
    EXPECT_EQ(types[2], ps::Request_Type_INJECT_ASSISTANCE_FILE);
    const auto config = lastRequestOf(ps::Request_Type_SET_CONFIG_SIMULATOR_MODE).set_config_simulator_mode();
    EXPECT_TRUE(config.is_enabled());
    EXPECT_EQ(config.default_gps_week(), 0);
    EXPECT_EQ(
        lastRequestOf(ps::Request_Type_INJECT_ASSISTANCE_FILE).inject_assistance_file().predictions_file(),
        std::string(stored.begin(), stored.end()));
    EXPECT_EQ(diagnostics().numSessions, 2);
    EXPECT_EQ(log.count("#satd,registerKeepAlive"), 2u);
    onDevice([](Device& d) { EXPECT_FALSE(d.isRestartRequired({0, true}, {1, false})); });
}

} // namespace

} // namespace qj_gnss_daemon_device_tests
