// The control-plane session machine on the virtual clock, through a fake of the GNSS daemon device and
// the baseband interface (what the machine starts, injects and sends) and of its owner (the statuses
// it reports): response timers, admission, lock-out, aborts, restarts and overrides, assistance
// requests, periodic reporting, and the assistance and report conversions.
#include "Daemon/Positioning/GPS/NILR/QJNilrCplane.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"

#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_nilr_cplane_tests {

namespace {

namespace Cp = gnss::Emergency::Cplane;
using Status = QJNilrTypes::SessionStatus;

struct FakeLinks final : QJNilrCplane::Links {
    std::vector<std::string> calls; // in order: "start 7", "stop 7", "pos 7 -9", "meas 7 -2", ...
    std::vector<Cp::PositionRequest> starts;
    std::vector<Cp::PositionReport> positions;
    std::vector<Cp::MeasurementReport> measurements;
    std::vector<Cp::AssistanceNeededReport> assistanceRequests;
    std::vector<Cp::GnssAbortCnfParams> abortConfirmations;
    std::vector<Cp::CellFTAssistanceRequest> timeStampRequests;
    std::vector<Cp::ReferenceLocation> referenceLocations;
    Cp::Context lastContext;
    int ephemerides = 0, referenceTimes = 0, acquisitions = 0, fineTimes = 0;

    void startEmergencyPositionRequest(const Cp::PositionRequest& r, const Cp::Context& c) override {
        starts.push_back(r);
        lastContext = c;
        calls.push_back("start " + std::to_string(r.sessionId));
    }
    void stopEmergencyPositionRequest(uint32_t id) override { calls.push_back("stop " + std::to_string(id)); }
    void deleteGnssData(uint64_t flags) override { calls.push_back("delete " + std::to_string(flags)); }
    void setNwAssistanceGpsEphemeris(const Cp::GpsNavigationModel& m) override {
        ++ephemerides;
        EXPECT_TRUE(m.nrOfSats >= 1 && m.nrOfSats <= 16) << m.nrOfSats;
    }
    void setNwAssistanceGpsRefTime(const Cp::GpsReferenceTime&) override { ++referenceTimes; }
    void setNwAssistanceRefPosition(const Cp::ReferenceLocation& l) override { referenceLocations.push_back(l); }
    void setNwAssistanceGpsAcq(const Cp::GpsAcqAssistance& a) override {
        ++acquisitions;
        EXPECT_TRUE(a.nrOfSats >= 1 && a.nrOfSats <= 16) << a.nrOfSats;
    }
    void injectFt1xAssistance(const Cp::CellFTAssistance&) override { ++fineTimes; }
    void send(const Cp::PositionReport& r) override {
        positions.push_back(r);
        calls.push_back("pos " + std::to_string(r.sessionInfo.sessionId) + " " + std::to_string(int(r.result)));
    }
    void send(const Cp::MeasurementReport& r) override {
        measurements.push_back(r);
        calls.push_back("meas " + std::to_string(r.sessionInfo.sessionId) + " " + std::to_string(int(r.result)));
    }
    void send(const Cp::AssistanceNeededReport& r) override {
        assistanceRequests.push_back(r);
        calls.push_back("assist " + std::to_string(r.sessionInfo.sessionId));
    }
    void send(const Cp::GnssAbortCnfParams& c) override {
        abortConfirmations.push_back(c);
        calls.push_back("abortcnf " + std::to_string(c.sessionId));
    }
    void send(const Cp::CellFTAssistanceRequest& r) override {
        timeStampRequests.push_back(r);
        calls.push_back("timestamp");
    }
};

Cp::PositionRequest singleShot(uint32_t id, uint32_t responseTime = 0,
                               Cp::PosProtocol protocol = Cp::PosProtocolValues::kLpp,
                               Cp::MethodType method = Cp::MethodTypeValues::kMethodMsbased) {
    Cp::PositionRequest r;
    r.sessionId = id;
    r.responseTime = responseTime;
    r.posProtocol = protocol;
    r.method = method;
    r.reportAmount = 1;
    r.horizontalAccuracy = 20;
    return r;
}

Cp::PositionRequest periodic(uint32_t id, uint32_t interval = 2000, uint32_t amount = 255,
                             Cp::MethodType method = Cp::MethodTypeValues::kMethodMsbased) {
    Cp::PositionRequest r = singleShot(id, 0, Cp::PosProtocolValues::kLpp, method);
    r.interval = interval;
    r.reportAmount = amount;
    return r;
}

class QJNilrCplaneTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override { make(QJEmergencyController::kEmgSim1, false); }
    void TearDown() override { onQueue([&] { cplane.reset(); }); }

    void make(QJEmergencyController::SimInstance instance, bool conformance) {
        onQueue([&] { cplane.reset(); });
        auto fake = std::make_unique<FakeLinks>();
        links = fake.get();
        statuses.clear();
        fQueue = PVDispatchQueue::createSerial("com.veltrix.vantaged.test.cplane");
        onQueue([&] {
            cplane = std::make_unique<QJNilrCplane>(instance, fQueue, conformance, std::move(fake),
                                                    [this](const Status& s) { statuses.push_back(s); });
        });
    }
    void onQueue(const std::function<void()>& work) {
        if (fQueue)
            fQueue->sync([&] { work(); });
    }
    void request(const Cp::PositionRequest& r) {
        onQueue([&] { cplane->process_PositionRequest(r); });
    }
    int state() {
        int s = -1;
        onQueue([&] { s = cplane->state(); });
        return s;
    }
    std::vector<Status> withStatus(QJNilrTypes::Status status) const {
        std::vector<Status> out;
        for (const Status& s : statuses)
            if (s.status == status)
                out.push_back(s);
        return out;
    }
    void positionResponse(uint32_t id, Cp::ErrorCodes result, Cp::ShapeType shape = Cp::kShapePointUncertainEllipse) {
        Cp::PositionReport report;
        report.result = result;
        report.sessionInfo.posProtocol = Cp::PosProtocolValues::kLpp;
        report.sessionInfo.sessionId = id;
        report.locEstimate.shapeType = shape;
        cplane->dispatch_PositionResponse(report, gnss::Fix{});
        onQueue([] {});
    }

    PVDispatchQueueRef fQueue;
    std::unique_ptr<QJNilrCplane> cplane;
    FakeLinks* links = nullptr;
    std::vector<Status> statuses;
};

TEST_F(QJNilrCplaneTests, ResponseTimersOfSingleShotAndPeriodicRequests) {
    struct Case {
        Cp::PositionRequest request;
        double timer;
        int state;
    };
    const Case cases[] = {
        {singleShot(1, 0), 30.0, QJNilrCplane::RILD_Session},
        {singleShot(2, 20), 20.0, QJNilrCplane::RILD_Session},
        {periodic(3), 12.0, QJNilrCplane::RILD_SessionPeriodic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timer);
        make(QJEmergencyController::kEmgSim1, false);
        request(c.request);
        EXPECT_EQ(state(), c.state);
        ASSERT_EQ(withStatus(QJNilrTypes::Start).size(), 1u);
        EXPECT_DOUBLE_EQ(withStatus(QJNilrTypes::Start)[0].timeoutUsed, c.timer);
        clock.advance(c.timer - 0.1);
        EXPECT_TRUE(withStatus(QJNilrTypes::End).empty());
        clock.advance(0.7); // the timer's leeway is 0.5 s
        ASSERT_EQ(withStatus(QJNilrTypes::End).size(), 1u);
        EXPECT_EQ(withStatus(QJNilrTypes::End)[0].result, QJNilrTypes::Timeout);
        EXPECT_EQ(state(), QJNilrCplane::RILD_Idle);
        // No fix: not enough satellites, to the running session; the GNSS request is stopped.
        const std::string id = std::to_string(c.request.sessionId);
        EXPECT_EQ(links->calls, (std::vector<std::string>{"start " + id, "pos " + id + " -4", "stop " + id}));
    }
}

TEST_F(QJNilrCplaneTests, UnsupportedPeriodicRequestsAreRefusedInEveryStateWithoutDisturbingASession) {
    const Cp::PositionRequest refused[] = {periodic(9, 1000), periodic(9, 2000, 10),
                                           periodic(9, 2000, 255, Cp::MethodTypeValues::kMethodMsassisted)};
    const Cp::PositionRequest* running[] = {nullptr, nullptr, nullptr};
    const Cp::PositionRequest single = singleShot(5), repeating = periodic(6);
    running[1] = &single;
    running[2] = &repeating;
    for (const Cp::PositionRequest* session : running) {
        for (const Cp::PositionRequest& r : refused) {
            make(QJEmergencyController::kEmgSim1, false);
            if (session)
                request(*session);
            const int before = state();
            links->calls.clear();
            request(r);
            EXPECT_EQ(state(), before);
            // MS-assisted requests expect measurements; the others a location.
            const char* kind = r.method == Cp::MethodTypeValues::kMethodMsassisted ? "meas 9 -9" : "pos 9 -9";
            EXPECT_EQ(links->calls, (std::vector<std::string>{kind}));
            ASSERT_FALSE(statuses.empty());
            const Status last = statuses.back();
            EXPECT_EQ(last.status, QJNilrTypes::None);
            EXPECT_EQ(last.result, QJNilrTypes::MethodNotSupported);
            EXPECT_EQ(last.sessionId, 9u);
            EXPECT_TRUE(withStatus(QJNilrTypes::End).empty());
        }
    }
}

TEST_F(QJNilrCplaneTests, LockOutDropsRequestsAndAssistanceAndAbortsTheRunningSession) {
    request(singleShot(4));
    onQueue([&] { cplane->setLockOutNILR(true); });
    EXPECT_EQ(state(), QJNilrCplane::RILD_Idle);
    ASSERT_EQ(withStatus(QJNilrTypes::End).size(), 1u);
    EXPECT_EQ(withStatus(QJNilrTypes::End)[0].result, QJNilrTypes::BasebandAbort);
    EXPECT_EQ(links->calls, (std::vector<std::string>{"start 4", "abortcnf 4", "stop 4"}));

    links->calls.clear();
    statuses.clear();
    pvtest::LogCapture logs;
    QJLegacyLineCapture legacy;
    request(singleShot(5));
    Cp::GpsNavigationModel model;
    model.nrOfSats = 4;
    onQueue([&] {
        cplane->process_AssistanceEph(model);
        cplane->process_AssistanceTime(Cp::GpsReferenceTime{});
        cplane->process_AssistanceLocation(Cp::ReferenceLocation{});
        cplane->process_AssistanceAcquisition(Cp::GpsAcqAssistance{});
        cplane->process_CellFT1xAssistance(Cp::CellFTAssistance{});
    });
    EXPECT_TRUE(links->calls.empty()); // silently, but for the log lines: no failure is sent
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(links->ephemerides, 0);
    EXPECT_TRUE(logs.contains("ignoring position request due to NILR lock out"));
    // Each dropped kind's line, its legacy copy under the entry point that dropped it.
    const std::pair<const char*, const char*> dropped[] = {
        {"ignoring assistance ephemeris due to NILR lock out", "QJNilrCplane::process_AssistanceEph("},
        {"ignoring assistance time due to NILR lock out", "QJNilrCplane::process_AssistanceTime("},
        {"ignoring assistance location due to NILR lock out", "QJNilrCplane::process_AssistanceLocation("},
        {"ignoring acquistion assistance due to NILR lock out", "QJNilrCplane::process_AssistanceAcquisition("},
        {"ignoring FT assistance due to NILR lock out", "QJNilrCplane::process_CellFT1xAssistance("},
    };
    for (const auto& [line, writer] : dropped) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(logs.contains(std::string("#ins0,#nilr,#cp,#Warning NilrCPlane,") + line));
        const std::vector<std::string> signatures = legacy.signaturesOf(line);
        ASSERT_EQ(signatures.size(), 1u);
        EXPECT_NE(signatures[0].find(writer), std::string::npos) << signatures[0];
    }

    onQueue([&] { cplane->setLockOutNILR(false); });
    request(singleShot(6));
    EXPECT_EQ(state(), QJNilrCplane::RILD_Session);
}

TEST_F(QJNilrCplaneTests, AbortsEndOnlyTheSessionTheyName) {
    request(singleShot(7));
    Cp::GnssAbortReqParams other;
    other.posProtocol = Cp::PosProtocolValues::kLpp;
    other.sessionId = 8;
    onQueue([&] { cplane->process_SessionAbort(other); });
    EXPECT_EQ(state(), QJNilrCplane::RILD_Session);
    Cp::GnssAbortReqParams otherProtocol = other;
    otherProtocol.sessionId = 7;
    otherProtocol.posProtocol = Cp::PosProtocolValues::kRrc;
    onQueue([&] { cplane->process_SessionAbort(otherProtocol); });
    EXPECT_EQ(state(), QJNilrCplane::RILD_Session);

    Cp::GnssAbortReqParams mine = other;
    mine.sessionId = 7;
    onQueue([&] { cplane->process_SessionAbort(mine); });
    EXPECT_EQ(state(), QJNilrCplane::RILD_Idle);
    EXPECT_EQ(links->calls, (std::vector<std::string>{"start 7", "abortcnf 7", "stop 7"}));
    ASSERT_EQ(links->abortConfirmations.size(), 1u);
    EXPECT_EQ(int(links->abortConfirmations[0].posProtocol), int(Cp::PosProtocolValues::kLpp));
    EXPECT_EQ(withStatus(QJNilrTypes::End).at(0).result, QJNilrTypes::BasebandAbort);
}

TEST_F(QJNilrCplaneTests, SameSessionRestartsAndAnotherOverridesTheRunningOne) {
    request(singleShot(10, 20));
    clock.advance(15);
    request(singleShot(10, 20)); // the same session again: restarted, timer moved to 35 s
    EXPECT_EQ(state(), QJNilrCplane::RILD_Session);
    EXPECT_EQ(withStatus(QJNilrTypes::Start).size(), 2u);
    EXPECT_TRUE(withStatus(QJNilrTypes::End).empty());
    clock.advance(10);
    EXPECT_TRUE(withStatus(QJNilrTypes::End).empty());

    request(singleShot(11, 20));
    EXPECT_EQ(state(), QJNilrCplane::RILD_Session);
    EXPECT_EQ(links->calls,
              (std::vector<std::string>{"start 10", "start 10", "pos 10 -2", "stop 10", "start 11"}));
    ASSERT_EQ(withStatus(QJNilrTypes::End).size(), 1u);
    EXPECT_EQ(withStatus(QJNilrTypes::End)[0].result, QJNilrTypes::Overridden);
    EXPECT_EQ(withStatus(QJNilrTypes::End)[0].sessionId, 10u);
    const Status newStart = statuses.back();
    EXPECT_EQ(newStart.status, QJNilrTypes::Start);
    EXPECT_EQ(newStart.sessionId, 11u);
    EXPECT_EQ(newStart.result, QJNilrTypes::ResultNone); // the new session's record is its own
}

TEST_F(QJNilrCplaneTests, PeriodicRequestReplacesASingleShotSession) {
    request(singleShot(12));
    request(periodic(13));
    EXPECT_EQ(state(), QJNilrCplane::RILD_SessionPeriodic);
    ASSERT_EQ(withStatus(QJNilrTypes::End).size(), 1u);
    EXPECT_EQ(withStatus(QJNilrTypes::End)[0].result, QJNilrTypes::ResultNone);
    EXPECT_EQ(links->calls, (std::vector<std::string>{"start 12", "stop 12", "start 13"}));
    EXPECT_EQ(withStatus(QJNilrTypes::Start).back().interval, 2000u);
}

TEST_F(QJNilrCplaneTests, AssistanceNeededEndsRrlpSessionsOnlyAndKeepsLppTimerRunning) {
    for (Cp::PosProtocol protocol : {Cp::PosProtocolValues::kRrlp, Cp::PosProtocolValues::kLpp}) {
        SCOPED_TRACE(int(protocol));
        make(QJEmergencyController::kEmgSim1, false);
        request(singleShot(14, 20, protocol));
        Cp::AssistanceNeededReport report;
        report.sessionInfo.posProtocol = protocol;
        report.sessionInfo.sessionId = 14;
        report.assistanceRequest.aidMask = 8 | 64;
        cplane->dispatch_AssistanceDataNeeded(report);
        onQueue([] {});
        ASSERT_EQ(links->assistanceRequests.size(), 1u);
        EXPECT_EQ(links->assistanceRequests[0].assistanceRequest.aidMask, 72u);
        if (protocol == Cp::PosProtocolValues::kRrlp) {
            EXPECT_EQ(state(), QJNilrCplane::RILD_Idle);
            EXPECT_EQ(withStatus(QJNilrTypes::End).at(0).result, QJNilrTypes::AssistanceMissing);
        } else {
            EXPECT_EQ(state(), QJNilrCplane::RILD_Session);
            clock.advance(20.6);
            EXPECT_EQ(withStatus(QJNilrTypes::End).at(0).result, QJNilrTypes::Timeout);
        }
    }
}

TEST_F(QJNilrCplaneTests, PeriodicFailuresBeforeTheFirstFixStayLocalAndEachReportRearmsTheTimer) {
    request(periodic(15));
    clock.advance(10);
    positionResponse(15, Cp::kErrorNotEnoughSats);
    EXPECT_TRUE(links->positions.empty());
    clock.advance(10); // 20 s after the start, 10 s after the re-armed timer
    EXPECT_EQ(state(), QJNilrCplane::RILD_SessionPeriodic);
    positionResponse(15, Cp::kSuccess);
    positionResponse(15, Cp::kErrorUndefined);
    EXPECT_EQ(links->calls, (std::vector<std::string>{"start 15", "pos 15 0", "pos 15 -2"}));
    EXPECT_TRUE(withStatus(QJNilrTypes::End).empty());
}

TEST_F(QJNilrCplaneTests, PeriodicTimeoutSendsUndefinedAfterAFixAndNotEnoughSatellitesBefore) {
    for (bool fix : {true, false}) {
        SCOPED_TRACE(fix);
        make(QJEmergencyController::kEmgSim1, false);
        request(periodic(16));
        if (fix)
            positionResponse(16, Cp::kSuccess);
        clock.advance(12.6);
        EXPECT_EQ(state(), QJNilrCplane::RILD_Idle);
        ASSERT_FALSE(links->positions.empty());
        const int code = int(links->positions.back().result);
        EXPECT_EQ(code, fix ? -2 : -4);
        EXPECT_EQ(withStatus(QJNilrTypes::End).at(0).result, QJNilrTypes::Timeout);
    }
}

TEST_F(QJNilrCplaneTests, SingleShotAnswersEndTheSessionWithTheirResult) {
    struct Case {
        Cp::ErrorCodes code;
        QJNilrTypes::Result result;
    };
    const Case cases[] = {{Cp::kSuccess, QJNilrTypes::Success},
                          {Cp::kErrorMethodNotSupported, QJNilrTypes::MethodNotSupported},
                          {Cp::kErrorNotEnoughSats, QJNilrTypes::NotEnoughSatellites},
                          {Cp::kErrorAssdataMissing, QJNilrTypes::UndefinedError}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.code));
        make(QJEmergencyController::kEmgSim1, false);
        request(singleShot(17));
        positionResponse(17, c.code);
        EXPECT_EQ(state(), QJNilrCplane::RILD_Idle);
        // The GNSS daemon ended the request with its report: no stop.
        EXPECT_EQ(links->calls, (std::vector<std::string>{"start 17", "pos 17 " + std::to_string(int(c.code))}));
        EXPECT_EQ(withStatus(QJNilrTypes::End).at(0).result, c.result);
    }

    make(QJEmergencyController::kEmgSim1, false);
    request(singleShot(18, 0, Cp::PosProtocolValues::kRrc, Cp::MethodTypeValues::kMethodMsassisted));
    Cp::MeasurementReport report;
    report.result = Cp::kErrorAssdataMissing;
    report.sessionInfo.sessionId = 18;
    report.gpsMeasurements.nrOfSats = 7;
    cplane->dispatch_MeasurementResponse(report);
    onQueue([] {});
    const Status end = withStatus(QJNilrTypes::End).at(0);
    EXPECT_EQ(end.result, QJNilrTypes::AssistanceMissing);
    EXPECT_EQ(end.measuredSatellites, 7);
}

// A measurement report goes out with "Measurement report to TESSEL" first and then, outside a periodic
// session, the report's line.
TEST_F(QJNilrCplaneTests, AMeasurementResponseLogsItsLinesInOrderAndAPeriodicOneOnlyTheFirst) {
    for (bool repeating : {false, true}) {
        SCOPED_TRACE(repeating);
        make(QJEmergencyController::kEmgSim1, false);
        request(repeating ? periodic(21)
                          : singleShot(21, 0, Cp::PosProtocolValues::kRrc,
                                       Cp::MethodTypeValues::kMethodMsassisted));
        pvtest::LogCapture log;
        Cp::MeasurementReport report;
        report.sessionInfo.sessionId = 21;
        cplane->dispatch_MeasurementResponse(report);
        onQueue([] {});
        std::vector<std::string> lines;
        for (const std::string& line : log.lines())
            if (line.find("Measurement report to TESSEL") != std::string::npos)
                lines.push_back("measurement");
            else if (line.find("RildPositionResponse") != std::string::npos &&
                     line.find("sessionId,21,") != std::string::npos)
                lines.push_back("response");
        EXPECT_EQ(lines, repeating ? std::vector<std::string>{"measurement"}
                                   : (std::vector<std::string>{"measurement", "response"}));
        EXPECT_EQ(links->measurements.size(), 1u);
    }
}

TEST_F(QJNilrCplaneTests, EmergencyEndEndsTheSessionOutsideConformanceModeOnly) {
    for (bool conformance : {false, true}) {
        SCOPED_TRACE(conformance);
        make(QJEmergencyController::kEmgSim1, conformance);
        onQueue([&] { cplane->process_EmergencyMode(true); });
        request(singleShot(19));
        request(periodic(20, 1000)); // refused: the failure at the end still names session 19
        links->calls.clear();
        onQueue([&] { cplane->process_EmergencyMode(false); });
        if (conformance) {
            EXPECT_EQ(state(), QJNilrCplane::RILD_Session);
            EXPECT_TRUE(links->calls.empty());
        } else {
            EXPECT_EQ(state(), QJNilrCplane::RILD_Idle);
            EXPECT_EQ(links->calls, (std::vector<std::string>{"pos 19 -2", "stop 19"}));
            EXPECT_EQ(withStatus(QJNilrTypes::End).at(0).result, QJNilrTypes::EmergencyCallEnd);
        }
    }
}

TEST_F(QJNilrCplaneTests, BasebandEndsAndDisconnects) {
    request(singleShot(21));
    Cp::PosLocationRequestStatusIndParams ind;
    ind.sessionInfo.posProtocol = Cp::PosProtocolValues::kLpp;
    ind.sessionInfo.sessionId = 22;
    ind.locationRequestStatus = Cp::kLocationRequestStatus1;
    onQueue([&] { cplane->process_BasebandSessionInd(ind); });
    EXPECT_EQ(state(), QJNilrCplane::RILD_Session);
    ind.sessionInfo.sessionId = 21;
    ind.locationRequestStatus = Cp::kLocationRequestStatus0; // not an end: ignored
    onQueue([&] { cplane->process_BasebandSessionInd(ind); });
    EXPECT_EQ(state(), QJNilrCplane::RILD_Session);
    ind.locationRequestStatus = Cp::kLocationRequestStatus1;
    onQueue([&] { cplane->process_BasebandSessionInd(ind); });
    EXPECT_EQ(withStatus(QJNilrTypes::End).at(0).result, QJNilrTypes::BadState);

    request(periodic(23));
    onQueue([&] { cplane->process_BasebandPowerStatus(false); });
    EXPECT_EQ(state(), QJNilrCplane::RILD_Idle);
    EXPECT_EQ(withStatus(QJNilrTypes::End).at(1).result, QJNilrTypes::BasebandDisconnect);
}

TEST_F(QJNilrCplaneTests, OtaDeleteInConformancePeriodicSessionStopsDeletesAndEndsOnce) {
    make(QJEmergencyController::kEmgSim1, true);
    request(periodic(24));
    onQueue([&] { cplane->process_OTADelete(Cp::ResetDataReqParams{}); });
    EXPECT_EQ(state(), QJNilrCplane::RILD_Idle);
    EXPECT_EQ(links->calls, (std::vector<std::string>{"start 24", "stop 24", "delete 1"}));
    ASSERT_EQ(withStatus(QJNilrTypes::End).size(), 1u);
    EXPECT_EQ(withStatus(QJNilrTypes::End)[0].result, QJNilrTypes::BadState);
    onQueue([&] { cplane->process_OTADelete(Cp::ResetDataReqParams{}); }); // idle: just the delete
    EXPECT_EQ(links->calls.back(), "delete 1");
}

TEST_F(QJNilrCplaneTests, ReferenceLocationIsInflatedForInjectionAndKeptAsReceived) {
    request(singleShot(25));
    struct Case {
        uint32_t major, minor, injectedMajor, injectedMinor;
    };
    const Case cases[] = {{20, 30, 69, 69}, {70, 80, 70, 80}};
    for (const Case& c : cases) {
        Cp::ReferenceLocation location;
        location.latitude = 4194304; // about 45 degrees
        location.hemisphere = 1;
        location.longitude = -1000000;
        location.semiMajorUncert = c.major;
        location.semiMinorUncert = c.minor;
        location.confidence = 90;
        onQueue([&] { cplane->process_AssistanceLocation(location); });
        const Cp::ReferenceLocation injected = links->referenceLocations.back();
        EXPECT_EQ(injected.semiMajorUncert, c.injectedMajor);
        EXPECT_EQ(injected.semiMinorUncert, c.injectedMinor);
    }
    Status snapshot;
    onQueue([&] { snapshot = cplane->copySessionStatsSnapshot(); });
    EXPECT_TRUE(snapshot.refLocProvided);
    EXPECT_NEAR(snapshot.refLat, -45.0, 0.001);

    make(QJEmergencyController::kEmgSim1, false);
    request(singleShot(26));
    Cp::ReferenceLocation location;
    location.semiMajorUncert = 20;
    location.semiMinorUncert = 30;
    location.confidence = 68;
    pvtest::LogCapture logs;
    onQueue([&] { cplane->process_AssistanceLocation(location); });
    Status status;
    onQueue([&] { status = cplane->getSessionStatus(); });
    EXPECT_NEAR(status.refLocUncertainty, 174.2, 0.05);
    EXPECT_EQ(links->referenceLocations.size(), 1u); // (0, 0) is injected all the same
    EXPECT_TRUE(logs.contains("referencePositionInvalid"));
    EXPECT_TRUE(logs.contains("Unexpected NW Ref location confidence"));
}

TEST_F(QJNilrCplaneTests, SatelliteCountsOutsideOneToSixteenAreNotInjected) {
    request(singleShot(27));
    for (uint32_t count : {16u, 17u, 0u}) {
        Cp::GpsNavigationModel model;
        model.nrOfSats = count;
        Cp::GpsAcqAssistance acquisition;
        acquisition.nrOfSats = count;
        onQueue([&] {
            cplane->process_AssistanceEph(model);
            cplane->process_AssistanceAcquisition(acquisition);
        });
    }
    EXPECT_EQ(links->ephemerides, 1);
    EXPECT_EQ(links->acquisitions, 1);
    Status status;
    onQueue([&] { status = cplane->getSessionStatus(); });
    EXPECT_TRUE(status.ephProvided);
    EXPECT_EQ(status.ephSvs, 16);

    make(QJEmergencyController::kEmgSim1, false);
    Cp::GpsNavigationModel tooMany;
    tooMany.nrOfSats = 17;
    onQueue([&] { cplane->process_AssistanceEph(tooMany); });
    onQueue([&] { status = cplane->getSessionStatus(); });
    EXPECT_FALSE(status.ephProvided);
    EXPECT_EQ(links->ephemerides, 0);
}

TEST_F(QJNilrCplaneTests, PositionShapesThreeAndNineAndAnyOther) {
    struct Case {
        Cp::ShapeType shape;
        double alt;
        bool altUncertainty;
    };
    const Case cases[] = {{Cp::kShapePointUncertainEllipse, 0, false},
                          {Cp::kShapePointAltitudeUncertainEllipsoid, 120, true},
                          {Cp::kShapePolygon, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.shape));
        make(QJEmergencyController::kEmgSim1, false);
        request(periodic(28)); // stays in its session, so the status can be read
        Cp::PositionReport report;
        report.result = Cp::kSuccess;
        report.locEstimate.shapeType = c.shape;
        auto& e3 = report.locEstimate.shape.pointUncertainEllipse;
        e3.point.latitude = 8388607;
        e3.point.longitude = 4194304;
        e3.semiMajorAxis = e3.semiMinorAxis = 10;
        e3.confidence = 68;
        auto& e9 = report.locEstimate.shape.pointAltitudeUncertainEllipsoid;
        e9.point = e3.point;
        e9.altitude = 120;
        e9.semiMajorAxis = e9.semiMinorAxis = 10;
        e9.uncertainAltitude = 10;
        e9.confidence = 68;
        cplane->dispatch_PositionResponse(report, gnss::Fix{});
        onQueue([] {});
        Status s;
        onQueue([&] { s = cplane->getSessionStatus(); });
        EXPECT_EQ(s.rspType, uint8_t(c.shape));
        EXPECT_DOUBLE_EQ(s.alt, c.alt);
        if (c.shape == Cp::kShapePolygon) {
            EXPECT_DOUBLE_EQ(s.lat, 0);
            EXPECT_DOUBLE_EQ(s.uncSmj, 0);
            EXPECT_EQ(s.conf, 0);
        } else {
            EXPECT_NEAR(s.lat, 90.0, 1e-9);
            EXPECT_NEAR(s.lon, 90.0, 1e-4);
            EXPECT_NEAR(s.uncSmj, 15.937, 0.001);
            EXPECT_EQ(s.conf, 68);
        }
        EXPECT_NEAR(s.uncAlt, c.altUncertainty ? 45.0 * (std::pow(1.025, 10) - 1.0) : 0.0, 1e-9);
    }
}

TEST_F(QJNilrCplaneTests, SecondSimInstanceMarksEveryAnswerAndReachesTheDaemonWithItsSettings) {
    make(QJEmergencyController::kEmgSim2, false);
    QJEmergencyController::LocationSettings settings;
    settings.enableCpiDuringEmergencyMode = false;
    settings.enableEarlyReturnDuringEmergencyMode = true;
    onQueue([&] { cplane->setEmergencySettings(settings); });
    request(singleShot(29, 0, Cp::PosProtocolValues::kLpp, Cp::MethodTypeValues::kMethodMsassisted));
    EXPECT_FALSE(links->lastContext.config[0]);
    EXPECT_TRUE(links->lastContext.config[1]);
    Cp::CellFTAssistanceRequest stamp;
    stamp.networkType = Cp::kClsEutranNetwork;
    cplane->dispatch_FT1xAssistanceDataNeeded(stamp);
    onQueue([] {});
    clock.advance(30.6);
    ASSERT_EQ(links->timeStampRequests.size(), 1u);
    EXPECT_EQ(links->timeStampRequests[0].instance, 1u);
    EXPECT_EQ(int(links->timeStampRequests[0].networkType), int(Cp::kClsEutranNetwork));
    ASSERT_EQ(links->measurements.size(), 1u); // the timeout's failure, as measurements for MS-assisted
    EXPECT_EQ(links->measurements[0].instance, 1u);
    EXPECT_EQ(int(links->measurements[0].result), -4);
}

TEST_F(QJNilrCplaneTests, ARefusedPowerAssertionIsLoggedWhenTheSessionEnds) {
    pvsim::Power::setCreationFails(true);
    pvtest::LogCapture logs;
    request(singleShot(31));
    positionResponse(31, Cp::kSuccess);
    pvsim::Power::reset();
    EXPECT_EQ(state(), QJNilrCplane::RILD_Idle);
    EXPECT_EQ(withStatus(QJNilrTypes::End).at(0).result, QJNilrTypes::Success);
    EXPECT_TRUE(logs.contains("Assert Failed,", {.type = kPVLogTypeFault}));
}

// Reports the GNSS daemon sends after their session timed out are recorded in no session: the next one,
// which gets none of its own, ends with the fresh record's position and satellite count. The emergency's
// snapshot still counts the satellites.
TEST_F(QJNilrCplaneTests, ReportsAfterTheirSessionEndedAreNotTheNextSessions) {
    request(singleShot(50));
    clock.advance(30.6);
    ASSERT_EQ(state(), QJNilrCplane::RILD_Idle);
    positionResponse(50, Cp::kSuccess);
    Cp::MeasurementReport measured;
    measured.sessionInfo.sessionId = 50;
    measured.gpsMeasurements.nrOfSats = 7;
    cplane->dispatch_MeasurementResponse(measured);
    onQueue([] {});
    EXPECT_EQ(links->positions.size(), 1u); // only the time-out's failure went to the network

    request(singleShot(51));
    clock.advance(30.6);
    const std::vector<Status> ends = withStatus(QJNilrTypes::End);
    ASSERT_EQ(ends.size(), 2u);
    const Status fresh;
    EXPECT_EQ(ends[1].result, QJNilrTypes::Timeout);
    EXPECT_EQ(ends[1].rspType, fresh.rspType);
    EXPECT_EQ(ends[1].lat, fresh.lat);
    EXPECT_EQ(ends[1].lon, fresh.lon);
    EXPECT_EQ(ends[1].uncSmj, fresh.uncSmj);
    EXPECT_EQ(ends[1].conf, fresh.conf);
    EXPECT_EQ(ends[1].measuredSatellites, fresh.measuredSatellites);
    Status snapshot;
    onQueue([&] { snapshot = cplane->copySessionStatsSnapshot(); });
    EXPECT_EQ(snapshot.measuredSatellites, 7u);
}

TEST_F(QJNilrCplaneTests, WorkDispatchedForAMachineThatIsGoneIsDropped) {
    request(singleShot(30));
    fQueue->sync([&] {
        cplane->dispatch_PositionResponse(Cp::PositionReport{}, gnss::Fix{});
        cplane.reset();
    });
    onQueue([] {});
    SUCCEED();
}

// Random indications, reports and clock steps from the baseband and the GNSS daemon (bounded: a few
// thousand steps of any values): the machine never asserts, injects only 1 to 16 satellites, and is idle
// exactly when its last start has been answered by an end (or a rejection came last).
TEST_F(QJNilrCplaneTests, BoundedRandomInputKeepsTheSessionsConsistent) {
    std::mt19937 random(20261229);
    auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    for (int step = 0; step < 3000; ++step) {
        const uint32_t id = pick(3);
        const auto protocol = Cp::PosProtocol(int32_t(pick(6)) - 1);
        onQueue([&] {
            switch (pick(12)) {
            case 0: {
                Cp::PositionRequest r;
                r.sessionId = id;
                r.posProtocol = protocol;
                r.method = Cp::MethodType(int32_t(pick(5)) - 1);
                const uint32_t intervals[] = {0, 0, 1000, 2000};
                r.interval = intervals[pick(4)];
                r.reportAmount = pick(2) ? 255 : pick(256);
                r.responseTime = pick(40);
                r.horizontalAccuracy = pick(256);
                cplane->process_PositionRequest(r);
                break;
            }
            case 1: {
                Cp::GnssAbortReqParams a;
                a.sessionId = id;
                a.posProtocol = protocol;
                cplane->process_SessionAbort(a);
                break;
            }
            case 2: {
                Cp::GpsNavigationModel m;
                m.nrOfSats = pick(256);
                cplane->process_AssistanceEph(m);
                Cp::GpsAcqAssistance a;
                a.nrOfSats = random();
                cplane->process_AssistanceAcquisition(a);
                break;
            }
            case 3: {
                Cp::ReferenceLocation l;
                l.latitude = random();
                l.longitude = int32_t(random());
                l.semiMajorUncert = pick(256);
                l.semiMinorUncert = random();
                l.confidence = pick(101);
                l.hemisphere = pick(2);
                cplane->process_AssistanceLocation(l);
                break;
            }
            case 4: {
                Cp::PositionReport r;
                r.result = Cp::ErrorCodes(-int32_t(pick(15)));
                r.locEstimate.shapeType = Cp::ShapeType(pick(12));
                r.locEstimate.shape.pointAltitudeUncertainEllipsoid.uncertainAltitude = random();
                r.locEstimate.shape.pointUncertainEllipse.semiMajorAxis = random();
                cplane->dispatch_PositionResponse(r, gnss::Fix{});
                break;
            }
            case 5: {
                Cp::MeasurementReport r;
                r.result = Cp::ErrorCodes(-int32_t(pick(15)));
                r.gpsMeasurements.nrOfSats = random();
                cplane->dispatch_MeasurementResponse(r);
                break;
            }
            case 6: {
                Cp::AssistanceNeededReport r;
                r.sessionInfo.sessionId = id;
                cplane->dispatch_AssistanceDataNeeded(r);
                Cp::CellFTAssistanceRequest f;
                f.networkType = Cp::ClsNetworkType(random());
                cplane->dispatch_FT1xAssistanceDataNeeded(f);
                break;
            }
            case 7: {
                Cp::PosLocationRequestStatusIndParams ind;
                ind.sessionInfo.sessionId = id;
                ind.sessionInfo.posProtocol = protocol;
                ind.locationRequestStatus = Cp::LocationRequestStatus(pick(3));
                cplane->process_BasebandSessionInd(ind);
                break;
            }
            case 8:
                cplane->process_EmergencyMode(pick(2));
                break;
            case 9:
                cplane->process_BasebandPowerStatus(pick(2));
                break;
            case 10:
                cplane->setLockOutNILR(pick(4) == 0);
                break;
            default:
                cplane->process_OTADelete(Cp::ResetDataReqParams{});
                break;
            }
        });
        onQueue([] {}); // the dispatched work
        if (pick(4) == 0)
            clock.advance(double(pick(15)));
        bool open = false;
        for (const Status& s : statuses)
            if (s.status == QJNilrTypes::Start)
                open = true;
            else if (s.status == QJNilrTypes::End)
                open = false;
        ASSERT_EQ(state() != QJNilrCplane::RILD_Idle, open) << "step " << step;
    }
}

} // namespace

}  // namespace qj_nilr_cplane_tests
