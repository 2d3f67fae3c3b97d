// The session reports of one SIM instance: the control-plane status report after a reset and from a
// session status (accuracy scaling, mask bits, network codes), the metric it submits, and the emergency
// session report made from the GNSS daemon's summary.
#include "Daemon/Positioning/GPS/NILR/QJNilrSessionReports.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_nilr_session_reports_tests {

namespace {

namespace ge = gnss::Emergency;
using Status = QJNilrTypes::SessionStatus;

// The two lambdas stand in for the owner: one hands out a copy of `cplane` when the reports ask
// for the control-plane status, the other collects finished emergency reports. A test feeds
// `sessionReports` an ended session, then reads the outcome through `report()`, the metrics store
// or `reports`.
class QJNilrSessionReportsTests : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    // Read through the lambda at the time of the call, so a test may fill it after
    // `sessionReports` was built.
    Status cplane;
    std::vector<Emergency::QJEmergencySessionReport> reports;
    // Declared last, so it is destroyed first, while the `cplane` and `reports` its lambdas reach
    // through `this` still exist. The instance kEmgSim2 comes out as `nInstance` 1 in the session
    // report.
    QJNilrSessionReports sessionReports{QJEmergencyController::kEmgSim2, [this] { return cplane; },
                                        [this](Emergency::QJEmergencySessionReport r) { reports.push_back(r); }};

    // The stats object and the recorded metrics outlive a fixture. Without a reset on both sides,
    // a metric left by one test would spoil another's count.
    void SetUp() override {
        QJDaemonStats::resetInstanceForTesting();
        mtx::testing::reset();
    }
    void TearDown() override {
        QJDaemonStats::resetInstanceForTesting();
        mtx::testing::reset();
    }
    // The times are fixed at 100 and 112.5, a session of 12.5 s; the tests below count on these
    // figures.
    static Status ended(double smj, double smn, int conf, uint8_t reqConf, double reqAcc, QJNilrTypes::Result result) {
        Status s;
        s.status = QJNilrTypes::End;
        s.start = 100;
        s.end = 112.5;
        s.uncSmj = smj;
        s.uncSmn = smn;
        s.conf = conf;
        s.reqConf = reqConf;
        s.reqAcc = reqAcc;
        s.result = result;
        return s;
    }
    QJGnssControlPlaneStatusReport report() {
        QJGnssControlPlaneStatusReport r;
        sessionReports.getControlPlaneStatusReport(r);
        return r;
    }
};

TEST_F(QJNilrSessionReportsTests, ResetReportHasNothingToSay) {
    // A successful session goes in first, so that the -1 and 0 values checked below prove a
    // clearing and not just an untouched start.
    sessionReports.convertSessionStatusToNiReport(ended(30, 40, 68, 20, 100, QJNilrTypes::Success));
    sessionReports.resetControlPlaneStatus();
    const QJGnssControlPlaneStatusReport r = report();
    EXPECT_EQ(r.time, -1);
    EXPECT_EQ(r.endTime, -1);
    EXPECT_EQ(r.accuracy, -1);
    EXPECT_EQ(r.first, -1);
    EXPECT_EQ(r.second, -1);
    EXPECT_EQ(r.statusMask, 0u);
}

// The semi-axes 30 and 40 combine to sqrt(900 + 1600) = 50. The pair 68 and 20 leaves that as it
// is, while 95 and 40 scale it to 50 * 2 / 2.45 = 40.816.
TEST_F(QJNilrSessionReportsTests, AccuracyIsScaledToTheConfidencesAndMeetsTheRequestAtEqualityOnly) {
    struct Case {
        int conf;
        uint8_t reqConf;
        double reqAcc;
        QJNilrTypes::Result result;
        double accuracy;
        uint32_t mask;
    };
    // Bit 0x20 marks a success whose scaled accuracy is no larger than the request: 50 against
    // 50.0 sets it, 50 against 49.99 does not, and 40.8 against 100 does. The two failures meet
    // their request of 100 as well, yet carry just the bit of their own result.
    const Case cases[] = {
        {68, 20, 50.0, QJNilrTypes::Success, 50.0, 0x20},
        {68, 20, 49.99, QJNilrTypes::Success, 50.0, 0x00},
        {95, 40, 100.0, QJNilrTypes::Success, 40.81632653061224, 0x20},
        {68, 20, 100.0, QJNilrTypes::NotEnoughSatellites, 50.0, 0x08},
        {68, 20, 100.0, QJNilrTypes::BasebandAbort, 50.0, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reqAcc);
        // Each row starts from a cleared report, so a bit or an accuracy of the row before cannot
        // pass for its own.
        sessionReports.resetControlPlaneStatus();
        sessionReports.convertSessionStatusToNiReport(ended(30, 40, c.conf, c.reqConf, c.reqAcc, c.result));
        const QJGnssControlPlaneStatusReport r = report();
        EXPECT_DOUBLE_EQ(r.accuracy, c.accuracy);
        EXPECT_EQ(r.statusMask, c.mask);
        EXPECT_EQ(r.time, 100);
        EXPECT_EQ(r.endTime, 112.5);
    }
}

TEST_F(QJNilrSessionReportsTests, AssistanceFlagsAndNetworkCodesOfTheServingCell) {
    // A timeout has no bit of its own here: the mask checked below is exactly the three low bits
    // of the three assistance flags.
    Status s = ended(3, 4, 68, 0, 10, QJNilrTypes::Timeout);
    s.refTimeProvided = s.refLocProvided = s.ephProvided = true;
    sessionReports.convertSessionStatusToNiReport(s);
    QJGnssControlPlaneStatusReport r = report();
    EXPECT_EQ(r.statusMask, 0x07u);
    EXPECT_EQ(r.first, -1); // no serving cell: the codes stay as they were

    QJTelephonyService_Type::LteCell lte;
    lte.MCC = 310;
    lte.MNC = 410;
    // The serving cell is set directly on the object; the next conversion takes its country and
    // network codes.
    sessionReports.fServingCell = QJCell(lte, QJTelephonyService_Type::kRatLTE);
    sessionReports.convertSessionStatusToNiReport(s);
    // Converting once more without a serving cell must keep 310 and 410: a lost cell does not wipe
    // codes already learned.
    sessionReports.fServingCell.reset();
    sessionReports.convertSessionStatusToNiReport(s);
    r = report();
    EXPECT_EQ(r.first, 310);
    EXPECT_EQ(r.second, 410);
}

TEST_F(QJNilrSessionReportsTests, MetricCarriesTheFixOnlyOnSuccess) {
    QJTelephonyService_Type::Cell gsm;
    gsm.MCC = 234;
    gsm.MNC = 15;
    gsm.CI = 1;
    sessionReports.fServingCell = QJCell(gsm, QJTelephonyService_Type::kRatGSM);
    sessionReports.convertSessionStatusToNiReport(ended(30, 40, 68, 20, 100, QJNilrTypes::Success));
    // The same session with another result. The serving cell is still set, so the result alone
    // accounts for the -1 values of the second metric.
    sessionReports.convertSessionStatusToNiReport(ended(30, 40, 68, 20, 100, QJNilrTypes::Timeout));
    const auto metrics = mtx::testing::messagesFor<mtx::metrics::LocationEmergencySession>(0xa000b);
    ASSERT_EQ(metrics.size(), 2u);
    EXPECT_EQ(metrics[0].mcc(), 234);
    EXPECT_EQ(metrics[0].mnc(), 15);
    // 112.5 - 100 = 12.5 s arrives as the whole number 12.
    EXPECT_EQ(metrics[0].ttff(), 12);
    EXPECT_EQ(metrics[0].achievedaccuracy(), 50);
    EXPECT_EQ(metrics[1].ttff(), -1);
    EXPECT_EQ(metrics[1].achievedaccuracy(), -1);
}

TEST_F(QJNilrSessionReportsTests, SummaryBecomesTheSessionReport) {
    // The summary carries no start or stop time; the report takes 100 and 112.5 from this
    // conversion, so it has to come before the submission.
    sessionReports.convertSessionStatusToNiReport(ended(30, 40, 68, 20, 100, QJNilrTypes::Timeout));
    sessionReports.fLastVesperEnabled = true;
    sessionReports.fWasNilrRequestReceived = true;
    cplane.refLocProvided = true;
    cplane.refLat = 47.5;
    cplane.refLon = 8.25;
    cplane.refLocUncertainty = 174.2;
    cplane.refLocConfidence = 90;
    const std::string orbit = root.path() + "/orbit.bin";
    // The temporary is destroyed at the end of the statement, which flushes and closes the file
    // before its path is handed over.
    std::ofstream(orbit) << "x";

    ge::SummaryReport summary;
    summary.sessionId = 77;
    summary.latitude = 47.4;
    summary.errorCode = ge::SessionErrorCodeValues::kSuplSessionTimeout;
    // The source bits are mapped and not copied: 0x4 | 0x2 = 0x6 comes out as 0x22. This mix also
    // counts as Vesper used, whereas 0x1 alone, further down, counts as unused.
    summary.technologySource = 0x4 | 0x2;
    summary.methodType = ge::PositionMethodValues::kAGnss_SetBased;
    summary.sessionType = ge::PositionSessionValues::kControlPlane;
    summary.protocolType = ge::PositionProtocolValues::kLPP;
    summary.posReqType = ge::PositionReqTypeValues::kCpPeriodic;
    summary.requestedResponseTimeout = 12;
    sessionReports.submitSessionStatsToMTX(&summary, orbit, true);
    ASSERT_EQ(reports.size(), 1u);
    const Emergency::QJEmergencySessionReport r = reports[0];
    EXPECT_EQ(r.sessionId, 77u);
    EXPECT_EQ(r.startTime, 100);
    EXPECT_EQ(r.stopTime, 112.5);
    EXPECT_FALSE(r.positionValid); // not a success: no position
    EXPECT_EQ(r.latitude, Emergency::QJEmergencySessionReport::kNoCoordinate);
    EXPECT_EQ(r.source, 0x22);
    EXPECT_EQ(r.methodType, Emergency::kMSBased);
    EXPECT_EQ(r.sessionType, Emergency::kControlPlane);
    EXPECT_EQ(r.protocol, Emergency::kLPP);
    EXPECT_EQ(r.requestReportType, Emergency::kPeriodic);
    EXPECT_EQ(r.errorCode, Emergency::kTimeout);
    EXPECT_TRUE(r.vesperEnabled);
    EXPECT_EQ(r.vesperUsed, Emergency::kVesperUsageUsed);
    EXPECT_EQ(r.nInstance, 1u);
    EXPECT_TRUE(r.wasNILRSent);
    EXPECT_TRUE(r.isNWRefLocAvailable);
    EXPECT_EQ(r.nwRefLocLat, 47.5);
    EXPECT_EQ(r.nwRefLocUncertainity, 174.2);
    EXPECT_TRUE(r.isOrbitFileAvailable);
    EXPECT_EQ(r.satelliteReportCount, 0u); // not IS-801

    // Two fields change and the rest of the summary is reused. The last converted session still
    // ended in a timeout, so the position becoming valid shows that the summary's error code
    // decides it.
    summary.errorCode = ge::SessionErrorCodeValues::kSuccess;
    summary.technologySource = 0x1;
    sessionReports.submitSessionStatsToMTX(&summary, root.path() + "/missing", true);
    // `at` throws if the second report did not come, where plain indexing would read past the end.
    const Emergency::QJEmergencySessionReport ok = reports.at(1);
    EXPECT_TRUE(ok.positionValid);
    EXPECT_EQ(ok.latitude, 47.4);
    EXPECT_EQ(ok.vesperUsed, Emergency::kVesperUsageUnused);
    EXPECT_FALSE(ok.isOrbitFileAvailable);
}

TEST_F(QJNilrSessionReportsTests, EnumerationConversionsAndTheirUnknowns) {
    // The capture has to exist before the conversions, as the third one is expected to log the
    // value it cannot map.
    pvtest::LogCapture logs;
    EXPECT_EQ(QJNilrSessionReports::convertEmergencySessionMethod(ge::PositionMethodValues::kAutonomousGnss),
              Emergency::kStandalone);
    EXPECT_EQ(QJNilrSessionReports::convertEmergencySessionMethod(ge::PositionMethodValues::kOtdoa), Emergency::kOTDOA);
    EXPECT_EQ(QJNilrSessionReports::convertEmergencySessionMethod(ge::PositionMethodValues::kSessionInfoQuery),
              Emergency::kUnknownMethod);
    EXPECT_TRUE(logs.contains("Unhandled enum value,16"));
    // The converters take plain integers, so a number without a matching enumerator, such as 7
    // here or 4 below, must also end in the unknown value.
    EXPECT_EQ(QJNilrSessionReports::convertEmergencySessionType(7), Emergency::kUnknownSession);
    EXPECT_EQ(QJNilrSessionReports::convertEmergencyProtocol(ge::PositionProtocolValues::kCdma),
              Emergency::kUnknownProtocol);
    EXPECT_EQ(QJNilrSessionReports::convertEmergencyErrorCode(ge::SessionErrorCodeValues::kSuplInputErr),
              Emergency::kConnGenericFail);
    // Several daemon codes fold into one report code, and known codes without a counterpart, like
    // the one checked next, share the unknown error with numbers that name nothing.
    EXPECT_EQ(QJNilrSessionReports::convertEmergencyErrorCode(ge::SessionErrorCodeValues::kGanssAssistanceDataMissing),
              Emergency::kNoAssistance);
    EXPECT_EQ(QJNilrSessionReports::convertEmergencyErrorCode(ge::SessionErrorCodeValues::kNotAccomplishedGpsTimingCell),
              Emergency::kUnknownError);
    EXPECT_EQ(QJNilrSessionReports::convertEmergencyErrorCode(4), Emergency::kUnknownError);
}

} // namespace

}  // namespace qj_nilr_session_reports_tests
