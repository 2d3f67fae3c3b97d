/*
 * Checks the GNSS session metrics at three levels: the static functions that turn measurements
 * into range codes, the per-fix and per-epoch updates that accumulate into a GnssSessionData
 * record, and the session report that ends as a submitted metrics message. The fixture builds a
 * QJGnssMTX on its own silo, and the instance is used through synchronous blocks on that silo, so
 * results can be read as soon as a block returns. Tests of real notifications build a second
 * instance with a service vendor or an orientation notifier, and drain queued work between
 * publishing and counting. The metrics journal, platform override, notify states and simulated
 * radio outlive a single object, so they are put back around the tests that use them.
 */
#include "Daemon/Positioning/GPS/Metrics/QJGnssMTX.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Daemon/Shared/WifiService/QJWifiServiceClient.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonyConstants.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"
#include "Shared/Motion/Notifiers/QJOrientationNotifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sys/time.h>
#include <tuple>
#include <utime.h>

namespace {

using SessionMessage = mtx::metrics::LocationGPSSessionStatistics;

// The session metrics the hub submitted, oldest first.
std::vector<SessionMessage> submittedSessions() {
    // Each message is copied out of the journal, so the returned vector stays usable after the
    // journal is reset or grows.
    std::vector<SessionMessage> out;
    for (const auto& entry : mtx::testing::journalFor(0xa0029)) {
        out.emplace_back();
        out.back().CopyFrom(*entry.message);
    }
    return out;
}

// Member order matters here: the universe is built from the silo, so the silo has to be declared
// first, and the reverse order of destruction lets the universe go before it.
class GnssMTXTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("test.gnssmtx");
    std::shared_ptr<QJIntersiloUniverse> universe =
        std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
    // Created in SetUp and released in TearDown, both on the silo. By the time the members
    // themselves are destroyed this pointer is already empty, so the metrics object is not torn
    // down on the test thread.
    std::unique_ptr<QJGnssMTX> mtx;
    // The record the metrics code accumulates into. It starts fresh for each test, but within a
    // test counts add up until the test assigns a new record.
    GNSS::GnssSessionData data;

    void SetUp() override {
        // Entries left in the journal by an earlier test would otherwise be counted as submissions
        // of this one.
        mtx::testing::reset();
        silo->sync([&] { mtx = std::make_unique<QJGnssMTX>(universe); });
    }
    void TearDown() override {
        // The instance goes first, on its silo. Then the journal and the platform override are
        // cleared, and the drain runs whatever work is still queued before the fixture's members
        // disappear.
        silo->sync([&] { mtx.reset(); });
        mtx::testing::reset();
        QJPlatformInfo::resetCachesForTesting();
        pvtest::drain();
    }
    // Runs f to completion on the silo before returning, so lambdas may capture the test's locals
    // by reference and expectations inside them are finished when the call ends.
    template <class F> void onSilo(F&& f) {
        silo->sync([&] { f(*mtx); });
    }
    // Feeds a link status notification straight into the Wi-Fi client the metrics hold. What tells
    // the two cases apart is whether associatedState has a value; when not associated it is left
    // unset.
    void setAssociated(bool associated) {
        onSilo([&](QJGnssMTX& m) {
            QJWifiService_Type::NotificationData n;
            if (associated) {
                QJWifiService_Type::AccessPoint ap;
                ap.fChannel = 6;
                n.associatedState = ap;
            }
            m.wifiServiceClientForTesting()->onWifiNotification(
                0, QJWifiService_Type::kNotificationLinkStatus, n);
        });
    }
    std::string writeFile(const std::string& name, const std::string& bytes) {
        const std::string path = root.path() + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // file is complete before the path is handed to code that reads its size or digest.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

// Satellites count as used in the fix unless the caller says otherwise, which lets a test add one
// strong satellite that must be ignored.
GNSS::SatelliteInfoIndividual sat(float cno, bool used = true) {
    GNSS::SatelliteInfoIndividual s;
    s.cn0 = cno;
    s.usedInFix = used;
    return s;
}

} // namespace

TEST(GnssMTXRangeTest, CodesAtTheirEdges) {
    const double nan = std::nan("");
    // The codes do not grow with the uncertainty: 0 to just under 5 gives 8, the fine steps run up
    // to 14 just under 50, then 50 starts again at 3 and 1000 gives 7. Code that compares two
    // codes to find the better fix would go wrong. Negative, NaN and infinite input all give 0.
    struct {
        double accuracy;
        int32_t code;
    } uncertainty[] = {{-1, 0}, {nan, 0}, {INFINITY, 0}, {0, 8},   {4.99, 8}, {5, 9},   {49.9, 14},
                       {50, 3}, {99, 3},  {100, 4},      {399, 5}, {400, 6},  {999, 6}, {1000, 7}};
    for (auto c : uncertainty)
        EXPECT_EQ(QJGnssMTX::uncertaintyRange(c.accuracy), c.code) << c.accuracy;
    // NaN has code 0 and is kept apart from a negative value, which has 1. From 16 upwards the
    // steps are 4 wide: 16 to 19.9 is 3, 20 starts 4, 43.9 is still 9 and 44 starts 10.
    struct {
        float cno;
        int32_t code;
    } cnos[] = {{float(nan), 0}, {-0.5f, 1}, {0, 2},     {15.9f, 2}, {16, 3},
                {19.9f, 3},      {20, 4},    {43.9f, 9}, {44, 10}};
    for (auto c : cnos)
        EXPECT_EQ(QJGnssMTX::cnoRange(c.cno), c.code) << c.cno;
    // A count of 4 keeps its own value as code, while larger counts share one: 5 and 8 both give
    // 5, 12 gives 6 and 13 gives 7.
    EXPECT_EQ(QJGnssMTX::satelliteCountRange(4), 4);
    EXPECT_EQ(QJGnssMTX::satelliteCountRange(5), 5);
    EXPECT_EQ(QJGnssMTX::satelliteCountRange(8), 5);
    EXPECT_EQ(QJGnssMTX::satelliteCountRange(12), 6);
    EXPECT_EQ(QJGnssMTX::satelliteCountRange(13), 7);
    // Steps are 5 wide up to 100 and 10 wide from there: 99.9 is in the twentieth step, 100 and
    // 109.9 share code 21, 199 gives 30 and 200 gives 31. Negative and NaN power give 0, which
    // keeps them apart from a real reading of 0.
    struct {
        double power;
        int32_t code;
    } powers[] = {{-1, 0},    {nan, 0},  {0, 1},      {4.9, 1},  {5, 2},
                  {99.9, 20}, {100, 21}, {109.9, 21}, {199, 30}, {200, 31}};
    for (auto c : powers)
        EXPECT_EQ(QJGnssMTX::powerMeasurementRange(c.power), c.code) << c.power;
    // 13 is the last value passed through unchanged. Values outside the range fall back to 1, the
    // same value a cleared session record holds.
    EXPECT_EQ(QJGnssMTX::toEphemerisFileIntegrityCheckType(13), 13);
    EXPECT_EQ(QJGnssMTX::toEphemerisFileIntegrityCheckType(14), 1);
    EXPECT_EQ(QJGnssMTX::toEphemerisFileIntegrityCheckType(-1), 1);
}

TEST_F(GnssMTXTest, SevenUsedGpsSatellitesKeepTheFiveStrongest) {
    QJGnssMTX::Satellites satellites;
    // The eighth satellite is the strongest at 50 but is not used in the fix. If the filter on
    // usedInFix were lost, it would lead the top five and push 27 out.
    satellites[GNSS::SatSystem::kGps] = {sat(30), sat(41), sat(22), sat(45),
                                         sat(18), sat(36), sat(27), sat(50, false)};
    satellites[GNSS::SatSystem::kBeidou] = {sat(40)};
    // The last two numbers are the horizontal and vertical uncertainty: 4.99 lands just inside
    // code 8 and 50 just inside code 3, as the expectations below show.
    onSilo([&](QJGnssMTX& m) { m.updateFixStatistics(data, 37.3, -122.0, 30, 4.99, 50, satellites); });
    EXPECT_EQ(data.fYieldCount, 1u);
    // A fix also counts as an epoch, so a caller must not add a separate epoch update for the same
    // fix.
    EXPECT_EQ(data.fEpochCount, 1u);
    EXPECT_EQ(data.fHorizontalUncertaintyCounts, (GNSS::GnssSessionData::Counts{{8, 1}}));
    EXPECT_EQ(data.fVerticalUncertaintyCounts, (GNSS::GnssSessionData::Counts{{3, 1}}));
    // Seven used satellites fall in the range 5 to 8 and so give code 5. Eight would give the same
    // code, so it is the log line below, with GPS,7, that proves the unused one was left out.
    EXPECT_EQ(data.fSatelliteCountRangeCounts[GNSS::GnssSessionData::kGps],
              (GNSS::GnssSessionData::Counts{{5, 1}}));
    // 45, 41, 36, 30, 27: codes 10, 9, 8, 6, 5
    EXPECT_EQ(data.fCnoRangeCounts[GNSS::GnssSessionData::kGps],
              (GNSS::GnssSessionData::Counts{{5, 1}, {6, 1}, {8, 1}, {9, 1}, {10, 1}}));
    EXPECT_TRUE(log.contains("#sat,NrSatUsed,GPS,7,GLO,0,QZS,0,GAL,0"));
    // M5GPS is the mean of the five strongest: 45 + 41 + 36 + 30 + 27 is 179, and 179 / 5 is 35.8.
    // A constellation without satellites prints 0.0 instead of dividing by zero.
    EXPECT_TRUE(log.contains("#sat,Top5CNo,M5GPS,35.8,GPS,45.0,41.0,36.0,30.0,27.0,M5GLO,0.0"));
    // The strongest-signal lists are only working space for one fix. They must be empty
    // afterwards, or the next fix would mix in old values.
    for (const auto& top : data.fTopCnos)
        EXPECT_TRUE(top.empty());

    // An empty map still has to record a count of zero for each of the four constellations.
    // count(0) asks whether the histogram has an entry for code 0, not how often it was hit, and
    // the earlier GPS entry for code 5 is left in place.
    QJGnssMTX::Satellites none;
    onSilo([&](QJGnssMTX& m) { m.populateSatelliteUsageStatistics(data, none); });
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(data.fSatelliteCountRangeCounts[i].count(0), 1u) << i;
}

TEST_F(GnssMTXTest, EpochsCountCodesFlagsAndStatus) {
    // Signal environment and motion activity are states that hold until changed, so both epochs
    // count them. The injected flags are events, consumed by the first epoch after they are set.
    data.fSignalEnvironment = 4;
    data.fMotionActivity = 2;
    data.fAccelInjected = true;
    data.fPressureInjected = true;
    onSilo([&](QJGnssMTX& m) {
        QJDaemonStatus_Type::NotificationData n;
        n.flag = true;
        m.HandleStatusNotification(QJDaemonStatus_Type::kNotificationBatterySaverMode, n);
        n.flag = false;
        m.HandleStatusNotification(QJDaemonStatus_Type::kNotificationDisplay, n);
        // The orientation is remembered between epochs. 7 is out of range and counts in slot 0,
        // then 3 replaces it for the second epoch.
        m.onDeviceOrientation(7);
        m.updateEpochStatistics(data);
        m.onDeviceOrientation(3);
        m.updateEpochStatistics(data);
    });
    EXPECT_EQ(data.fEpochCount, 2u);
    EXPECT_EQ(data.fSignalEnvironmentCounts, (GNSS::GnssSessionData::Counts{{4, 2}}));
    EXPECT_EQ(data.fMotionActivityCounts, (GNSS::GnssSessionData::Counts{{2, 2}}));
    EXPECT_EQ(data.fDeviceOrientationCounts[0], 1u); // 7 is no orientation
    EXPECT_EQ(data.fDeviceOrientationCounts[3], 1u);
    EXPECT_EQ(data.fAccelAssistedEpochs, 1u);
    EXPECT_EQ(data.fPressureAssistedEpochs, 1u);
    EXPECT_EQ(data.fGyroAssistedEpochs, 0u);
    // Clearing the flag is what keeps the assisted count at 1 over two epochs; a flag left set
    // would credit later epochs that had no injection.
    EXPECT_FALSE(data.fAccelInjected);
    EXPECT_EQ(data.fDisplayOnCount, 0u);
    EXPECT_EQ(data.fBatterySaverCount, 2u);
    // No reachability notification was sent, yet both epochs count as reachable: that is the state
    // assumed until something else is heard.
    EXPECT_EQ(data.fReachableCount, 2u);
}

// Through the daemon status service's own publications to the metrics' own registrations.
TEST_F(GnssMTXTest, EpochsCountTheStatusTheDaemonStatusServicePublished) {
    // The service class is registered before the universe and the metrics exist, so that the
    // metrics can connect to it when they are constructed.
    QJDaemonStatusAdapter::registerServiceClass();
    for (const char* name : {QJDaemonStatus::kDisplayNotification, QJDaemonStatus::kBatterySaverNotification})
        PVNotify::setState(name, 0);
    auto vendor = QJServiceVendor::create();
    // A separate universe with its own vendor is used because the test has to retire the services
    // itself at the end, which needs a handle on the vendor.
    auto statusUniverse = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::unique_ptr<QJGnssMTX> watching;
    silo->sync([&] { watching = std::make_unique<QJGnssMTX>(statusUniverse, nullptr); });
    // Lets the registrations made by the constructor take effect; a notification posted earlier
    // could be missed.
    pvtest::drain();
    // The state is stored before the post, since a receiver reads it when the post wakes it. The
    // drain then delivers the change before the next epoch is counted.
    const auto publish = [](const char* name, uint64_t state) {
        PVNotify::setState(name, state);
        PVNotify::post(name);
        pvtest::drain();
    };
    const auto epoch = [&] { silo->sync([&] { watching->updateEpochStatistics(data); }); };
    // Three epochs see display states 0, 1 and 0, where 1 means blanked, so the display counts as
    // on in the first and third. Battery saver is 0, 1 and 1, which also makes 2.
    epoch();
    publish(QJDaemonStatus::kDisplayNotification, 1); // the screen blanked
    publish(QJDaemonStatus::kBatterySaverNotification, 1);
    epoch();
    publish(QJDaemonStatus::kDisplayNotification, 0);
    epoch();
    EXPECT_EQ(data.fDisplayOnCount, 2u);
    EXPECT_EQ(data.fBatterySaverCount, 2u);
    // The client lets go on its silo before the services are retired, and each step is drained so
    // that no callback is left for an object that is gone.
    silo->sync([&] { watching.reset(); });
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    for (const char* name : {QJDaemonStatus::kDisplayNotification, QJDaemonStatus::kBatterySaverNotification})
        PVNotify::setState(name, 0);
}

TEST_F(GnssMTXTest, DigestQueuesStayBoundedAndAgesNeverGoNegative) {
    QJPlatformInfo::resetCachesForTesting(14); // watch hardware: 5 digests
    const std::string first = writeFile("first.xof", "first");
    // The last argument selects the set of fields: true fills the ephemeris digests and integrity
    // result, false the RTI digests and file age.
    QJGnssMTX::populateAssistanceFileFields(data, first, 3, true);
    ASSERT_EQ(data.fEphemerisFileDigests.size(), 1u);
    // SHA-256("first") begins a7937b64
    EXPECT_EQ(data.fEphemerisFileDigests[0].bytes[0], 0xa7);
    // An entry holds the 32 digest bytes followed by their length, so index 32 reads 32.
    EXPECT_EQ(data.fEphemerisFileDigests[0].bytes[32], 32);
    EXPECT_TRUE(data.fEphemerisIntegrityChecked);
    EXPECT_EQ(data.fEphemerisIntegrityCheckResult, 3);
    // With the first file this makes seven digests for five places. The oldest leave first: f4
    // pushes out first.xof and f5 pushes out f0.
    for (int i = 0; i < 6; ++i)
        QJGnssMTX::populateAssistanceFileFields(data, writeFile("f" + std::to_string(i), std::to_string(i)),
                                                0, true);
    EXPECT_EQ(data.fEphemerisFileDigests.size(), 5u);
    EXPECT_NE(data.fEphemerisFileDigests[0].bytes[0], 0xa7); // the first one went out

    // A file dated in the future has age 0.
    const std::string future = writeFile("future.rti", "rti");
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    // Dated 100000 s ahead, the file would have a negative age if now minus the file time were
    // used as it is. The age must come out as 0 and still be marked valid.
    times[0].tv_sec += 100000;
    times[1] = times[0];
    ASSERT_EQ(utimes(future.c_str(), times), 0);
    clock.setAbsoluteTime(PVAbsoluteTimeGetCurrent());
    QJGnssMTX::populateAssistanceFileFields(data, future, 0, false);
    EXPECT_TRUE(data.fRtiFileTimeValid);
    EXPECT_EQ(data.fRtiFileAge, 0u);
    EXPECT_EQ(data.fRtiFileDigests.size(), 1u);

    // An empty file is logged and adds no digest, and neither does a missing one, so the queue
    // still has one entry after both calls.
    QJGnssMTX::populateAssistanceFileFields(data, writeFile("empty", ""), 0, false);
    EXPECT_TRUE(log.contains("size less than or equal to zero"));
    QJGnssMTX::populateAssistanceFileFields(data, root.path() + "/missing", 0, false);
    EXPECT_EQ(data.fRtiFileDigests.size(), 1u);

    // Twelve more files make thirteen offered digests, of which ten stay. All twelve have the same
    // content, so this also shows that equal digests are kept as separate entries and not merged.
    QJPlatformInfo::resetCachesForTesting(1); // other hardware: logged, and still bounded
    for (int i = 0; i < 12; ++i)
        QJGnssMTX::populateAssistanceFileFields(data, writeFile("g" + std::to_string(i), "g"), 0, false);
    EXPECT_TRUE(log.contains("#gnssmtx Unsupported platform"));
    EXPECT_EQ(data.fRtiFileDigests.size(), 10u);
}

TEST_F(GnssMTXTest, ServingCellFieldsByTechnology) {
    QJTelephonyService_Type::Cell gsm;
    gsm.MCC = 310;
    gsm.MNC = 26;
    gsm.CI = 1;
    // The radio access technology is taken from the cell as a plain number, so 7 here and 6 below
    // arrive in fRat unchanged.
    QJGnssMTX::applyServingCell(data, QJCell(gsm, QJTelephonyService_Type::RadioAccessTechnology(7)));
    EXPECT_EQ(data.fMcc, 310);
    EXPECT_EQ(data.fMnc, 26);
    EXPECT_EQ(data.fRat, 7);
    QJTelephonyService_Type::LteCell lte;
    lte.MCC = 262;
    lte.MNC = 1;
    // Set for the LTE cell alone; it arrives in the record as fTransBand.
    lte.BANDINFO = 20;
    QJGnssMTX::applyServingCell(data, QJCell(lte, QJTelephonyService_Type::RadioAccessTechnology(6)));
    EXPECT_EQ(data.fMcc, 262);
    EXPECT_EQ(data.fTransBand, 20);
    EXPECT_EQ(data.fRat, 6);
    // No telephony service in this universe: nothing changes.
    onSilo([&](QJGnssMTX& m) { m.populateServingCellFields(data); });
    EXPECT_EQ(data.fRat, 6);
}

// Through the telephony service on the simulated radio: the serving cell it answers lands in the record.
TEST_F(GnssMTXTest, TheServingCellComesFromTheTelephonyService) {
    // The simulated radio keeps its cells between tests, so it is reset here and again at the end.
    pvsim::Telephony::reset();
    QJPlatformInfo::resetCachesForTesting(52); // a watch with a cellular radio
    QJCommonSetRunLoop(PVRunLoop::main());
    QJTelephonyServiceAdapter::registerServiceClass();
    auto cell = PVMutableDictionary::create();
    // The technology goes in as a telephony constant and comes out as a number: UMTS is 7 in fRat
    // below.
    cell->setValue(kYVCellMonitorCellRadioAccessTechnology,
                   PVString::create(kYVCellMonitorRadioAccessTechnologyUMTS));
    cell->setValue(kYVCellMonitorCellType, PVString::create(kYVCellMonitorCellTypeServing));
    cell->setValue(kYVCellMonitorMCC, PVNumber::createSInt32(310));
    cell->setValue(kYVCellMonitorMNC, PVNumber::createSInt32(410));
    cell->setValue(kYVCellMonitorLAC, PVNumber::createSInt32(7021));
    cell->setValue(kYVCellMonitorCellId, PVNumber::createSInt32(17811));
    pvsim::Telephony::setCells(1, PVArray::create({cell}));
    auto vendor = QJServiceVendor::create();
    auto cellUniverse = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::unique_ptr<QJGnssMTX> withCells;
    silo->sync([&] { withCells = std::make_unique<QJGnssMTX>(cellUniverse, nullptr); });
    // The metrics only know the serving cell once the service has answered, and the answer is
    // queued work, so populating the record before this drain could find nothing.
    pvtest::drain();
    silo->sync([&] { withCells->populateServingCellFields(data); });
    EXPECT_EQ(data.fRat, 7);
    EXPECT_EQ(data.fMcc, 310);
    EXPECT_EQ(data.fMnc, 410);
    // A UMTS cell carries no SID, so the field has to hold -1 for unknown instead of 0, which
    // could be read as a real value.
    EXPECT_EQ(data.fSid, -1);
    silo->sync([&] { withCells.reset(); });
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    pvsim::Telephony::reset();
}

TEST_F(GnssMTXTest, ReportsAreSubmittedAfterSixtySecondsWithoutWifi) {
    GNSS::PersistentDiagnostics diagnostics;
    // 60.9 s is refused and 61.0 s accepted, so the length has to pass 60 in whole seconds. The
    // third case is long enough but associated with Wi-Fi, which alone prevents the submission.
    struct Case {
        double duration;
        bool associated;
        bool submits;
    } cases[] = {{60.9, false, false}, {61.0, false, true}, {120, true, false}};
    for (const Case& c : cases) {
        setAssociated(c.associated);
        data = GNSS::GnssSessionData();
        data.fStartTime = QJCommonGetMachContinuousTimeSeconds() - c.duration;
        data.fYieldCount = 30;
        data.fRat = 9;
        diagnostics.numSessions = 4;
        // The journal grows over the loop, so each case compares its size before and after instead
        // of expecting a fixed total.
        const size_t before = submittedSessions().size();
        onSilo([&](QJGnssMTX& m) { m.handleGnssSessionReport(data, diagnostics); });
        EXPECT_EQ(submittedSessions().size() - before, c.submits ? 1u : 0u) << c.duration;
        EXPECT_EQ(diagnostics.numSessions, c.submits ? 0 : 4) << c.duration; // reset only after a submission
    }
    EXPECT_TRUE(log.contains("\"isWifiAssociated\":1"));
    ASSERT_EQ(submittedSessions().size(), 1u);
    // submittedSessions returns a temporary vector, so the last message must be copied here; a
    // reference to it would dangle after this statement.
    const SessionMessage seen = submittedSessions().back();
    EXPECT_EQ(seen.sessionduration(), 61u);
    // 30 fixes in 61 s is 49.18 percent, and the fraction is dropped.
    EXPECT_EQ(seen.pctyield(), 49u);
    EXPECT_EQ(int(seen.ratoccupancy()), 10);
    // The message carries the 4 sessions counted before the reset, so the diagnostics have to be
    // copied into it before they are cleared.
    EXPECT_EQ(seen.persistentstatistics().num_sessions(), 4);
    EXPECT_TRUE(log.contains("\"metric.valid\":1"));
    EXPECT_EQ(seen.bundleid(), "com.veltrix.vantaged");
    // After every report the record holds its cleared values.
    onSilo([&](QJGnssMTX& m) {
        // Cleared does not mean zero throughout: unknown times and cell identities are -1 and the
        // integrity result is 1, while durations are 0 and the histograms are empty.
        const auto& s = m.sessionStats();
        EXPECT_FALSE(s.metric.valid);
        EXPECT_EQ(s.metric.timestamp, -1);
        EXPECT_EQ(s.ttff, -1);
        EXPECT_EQ(s.mcc, -1);
        EXPECT_EQ(s.nid, -1);
        EXPECT_EQ(s.ephemerisFileIntegrityCheckResult, 1);
        EXPECT_EQ(s.sessionDuration, 0u);
        EXPECT_TRUE(s.signalEnvironments.empty());
    });
}

TEST_F(GnssMTXTest, RatOccupancyYieldOfEmptySessionsAndTheTextForm) {
    GNSS::PersistentDiagnostics diagnostics;
    setAssociated(false);
    // The reported value is the technology plus one, leaving 0 for unknown: 0 gives 1 and 9 gives
    // 10, while 10 and -1 lie outside the range and give 0.
    struct {
        int32_t rat;
        int32_t occupancy;
    } rats[] = {{0, 1}, {9, 10}, {10, 0}, {-1, 0}};
    for (auto r : rats) {
        data = GNSS::GnssSessionData();
        data.fRat = r.rat;
        data.fStartTime = QJCommonGetMachContinuousTimeSeconds() - 70;
        onSilo([&](QJGnssMTX& m) { m.handleGnssSessionReport(data, diagnostics); });
        // Stops the test if nothing was submitted, since back() on an empty vector is undefined.
        ASSERT_FALSE(submittedSessions().empty());
        EXPECT_EQ(int(submittedSessions().back().ratoccupancy()), r.occupancy) << r.rat;
    }
    // A start time from the GNSS daemon so far back that the length passes 64 bits clamps; so does a
    // yield over a session of almost no length.
    for (auto [start, yield, durationWanted, pctWanted] : {std::tuple{-1e300, 5, UINT64_MAX, 0u}}) {
        data = GNSS::GnssSessionData();
        data.fStartTime = start;
        data.fYieldCount = yield;
        // Copies: a lambda may not capture a structured binding under every compiler.
        const auto duration = durationWanted;
        const auto pct = pctWanted;
        onSilo([&](QJGnssMTX& m) {
            // The record is filled directly, because the full report clears it before a test could
            // look at it. The test therefore has to clear it by hand.
            m.fillSessionStats(data, diagnostics);
            EXPECT_EQ(m.sessionStats().sessionDuration, duration);
            EXPECT_EQ(m.sessionStats().pctYield, pct);
            m.clearSessionStats();
        });
    }
    // A session of 0 s has no yield.
    data = GNSS::GnssSessionData();
    data.fHorizontalUncertaintyCounts = {{8, 1}, {3, 2}, {14, 1}, {7, 1}};
    // Starting now gives a length of 0 s. The yield percentage must then be 0 instead of a
    // division by zero, while the count of 5 fixes is still reported.
    data.fStartTime = QJCommonGetMachContinuousTimeSeconds();
    data.fYieldCount = 5;
    data.fRat = 9;
    std::string text;
    onSilo([&](QJGnssMTX& m) {
        m.fillSessionStats(data, diagnostics);
        EXPECT_EQ(m.sessionStats().pctYield, 0u);
        EXPECT_EQ(m.sessionStats().yieldCount, 5u);
        m.clearSessionStats();
        m.resetWifiServiceClientForTesting(); // no client: logged, not submitted, still cleared
        m.handleGnssSessionReport(data, diagnostics);
        EXPECT_EQ(m.sessionStats().yieldCount, 0u);
    });
    EXPECT_TRUE(log.contains("#gnssmtx fWifiServiceClient == nullptr"));

    onSilo([&](QJGnssMTX& m) {
        auto& s = m.sessionStatsForTesting();
        s.metric.valid = true;
        // The text form prints numbers with six significant digits, so this timestamp shows as
        // 8.2e+08 and its fraction is lost. The text suits a log, not exact times.
        s.metric.timestamp = 820000000.123;
        s.metric.bundleId = "com.veltrix.vantaged";
        s.sessionDuration = 75;
        s.lat = 37.5f;
        text = m.sessionStatsToString();
    });
    EXPECT_EQ(text,
              "valid,1,timestamp,8.2e+08,bundleId,com.veltrix.vantaged,sessionDuration,75,pctYield,0,"
              "yieldCount,0,lat,37.5,lon,0,alt,0,ttff,-1,mcc,-1,mnc,-1,sid,-1,nid,-1,transmissionFrequency,0,"
              "transmissionBandwidth,0,transmissionFrequencyBand,0");
}

TEST_F(GnssMTXTest, HistogramsOfOrderedMapsAscend) {
    setAssociated(false);
    GNSS::PersistentDiagnostics diagnostics;
    // Written out of order on purpose: the submitted buckets must come out as 0, 3, 5, 6 with
    // their own counts, whatever order they went in.
    data.fHorizontalUncertaintyCounts = {{6, 1}, {3, 2}, {0, 4}, {5, 1}};
    data.fRat = 0;
    data.fStartTime = QJCommonGetMachContinuousTimeSeconds() - 100;
    onSilo([&](QJGnssMTX& m) { m.handleGnssSessionReport(data, diagnostics); });
    ASSERT_EQ(submittedSessions().size(), 1u);
    const SessionMessage seen = submittedSessions().back();
    // Collected into a vector so that the comparison covers the order of the buckets as well as
    // their contents.
    std::vector<std::pair<int, uint64_t>> buckets;
    for (const auto& entry : seen.horizontaluncertainty())
        buckets.emplace_back(int(entry.uncertaintyrange()), entry.count());
    EXPECT_EQ(buckets, (std::vector<std::pair<int, uint64_t>>{{0, 4}, {3, 2}, {5, 1}, {6, 1}}));
    EXPECT_EQ(int(seen.ratoccupancy()), 1);
    EXPECT_EQ(seen.pctyield(), 0u);
    // A histogram without counts adds no entries to the message, not even one with a zero count.
    EXPECT_EQ(seen.verticaluncertainty_size(), 0);
}

// The metrics follow the orientation notifier as a spectator from construction to destruction, and each
// epoch counts the last orientation it published.
std::mutex gProfiledMutex;
// Guarded by gProfiledMutex, because the callbacks that report their names run away from the test
// thread. The profiling hook is a plain function pointer and cannot carry state of its own, hence
// the globals.
std::vector<std::string> gProfiled;
void recordProfiledName(const char* name) {
    std::lock_guard<std::mutex> lock(gProfiledMutex);
    gProfiled.emplace_back(name);
}
// Holds the lock for the whole search, since an append from a callback could move the vector's
// storage.
bool profiled(const std::string& name) {
    std::lock_guard<std::mutex> lock(gProfiledMutex);
    return std::find(gProfiled.begin(), gProfiled.end(), name) != gProfiled.end();
}

// Both subscription callbacks name themselves to the profiling hook when they enter: a status the real
// daemon-status service publishes and an orientation sample the notifier hands its dispatcher.
TEST_F(GnssMTXTest, SubscriptionCallbacksNameThemselvesToTheProfilingHook) {
    // Switched on before the profiler is reset and before the instance is built, so that it is in
    // force when the first callback enters. It is unset again below so that later tests run
    // without it.
    setenv("TEMPRA_ENABLE", "1", 1);
    QJCallbackProfilerTesting::reset(
        []() -> QJCallbackProfilerTesting::NamingFunction { return &recordProfiledName; });
    QJDaemonStatusAdapter::registerServiceClass();
    PVNotify::setState(QJDaemonStatus::kDisplayNotification, 0);
    QJMotionNotifier orientation("TestOrientation", 2);
    auto vendor = QJServiceVendor::create();
    auto statusUniverse = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::unique_ptr<QJGnssMTX> watching;
    silo->sync([&] { watching = std::make_unique<QJGnssMTX>(statusUniverse, &orientation); });
    pvtest::drain();
    PVNotify::setState(QJDaemonStatus::kDisplayNotification, 1);
    PVNotify::post(QJDaemonStatus::kDisplayNotification);
    // The sample lives on this stack frame and is passed by address and size, so it is published
    // inside a synchronous block on the motion core. The later drain lets the metrics' callback
    // run on its own queue.
    QJMotionCore::runSync([&] {
        QJOrientationNotifier::Sample sample;
        sample.orientation = 3;
        orientation.notifyClients(0, &sample, sizeof sample);
    });
    pvtest::drain();
    EXPECT_TRUE(profiled("QJGnssMTX::HandleStatusNotification"));
    EXPECT_TRUE(profiled("QJGnssMTX::onDeviceOrientation"));
    unsetenv("TEMPRA_ENABLE");
    QJCallbackProfilerTesting::reset(nullptr);
    // Released while the local notifier still exists, because the instance is following it.
    silo->sync([&] { watching.reset(); });
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    PVNotify::setState(QJDaemonStatus::kDisplayNotification, 0);
}

TEST_F(GnssMTXTest, EpochsCountTheOrientationTheNotifierPublished) {
    QJMotionNotifier orientation("TestOrientation", 2);
    std::unique_ptr<QJGnssMTX> following;
    silo->sync([&] { following = std::make_unique<QJGnssMTX>(universe, &orientation); });
    // Publishing happens on the motion core and delivery on the silo, so the drain is what makes
    // the new orientation visible to the next epoch.
    auto publish = [&](int32_t value) {
        QJMotionCore::runSync([&] {
            QJOrientationNotifier::Sample sample;
            sample.orientation = value;
            orientation.notifyClients(0, &sample, sizeof sample);
        });
        pvtest::drain();
    };
    QJMotionCore::runSync([&] {
        EXPECT_EQ(orientation.numberOfSpectators(0), 1);
        EXPECT_EQ(orientation.numberOfClients(0), 0) << "a spectator: it sets no rate";
    });
    silo->sync([&] { following->updateEpochStatistics(data); }); // nothing published yet: 0
    publish(5);
    // Two epochs without a new sample both count orientation 5: the last published value stays in
    // force until the next one replaces it.
    silo->sync([&] {
        following->updateEpochStatistics(data);
        following->updateEpochStatistics(data);
    });
    publish(2);
    silo->sync([&] { following->updateEpochStatistics(data); });
    EXPECT_EQ(data.fDeviceOrientationCounts[0], 1u);
    EXPECT_EQ(data.fDeviceOrientationCounts[5], 2u);
    EXPECT_EQ(data.fDeviceOrientationCounts[2], 1u);

    silo->sync([&] { following.reset(); });
    // Destruction has to end the registration at once, without a drain in between, or the notifier
    // would keep a spectator that no longer exists.
    QJMotionCore::runSync([&] { EXPECT_EQ(orientation.numberOfSpectators(0), 0); });
    publish(4); // nobody follows any more
}
