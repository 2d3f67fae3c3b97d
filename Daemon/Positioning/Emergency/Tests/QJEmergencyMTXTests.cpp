// The emergency metrics: what a session report becomes, that only coarsened positions leave, and what
// the collector keeps of telephony between sessions.
#include "Daemon/Positioning/Emergency/QJEmergencyMTX.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerServiceStub.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotifierData.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

using Emergency::QJEmergencySessionReport;
using Statistics = mtx::metrics::LocationEmergencySessionStatistics;

namespace {

// The client manager as far as precision reduction goes: it keeps each request until the test answers
// it, with the position moved to a coarse grid point.
std::mutex gReductionsLock;
// Requests wait here in arrival order, so the front is the oldest. The vector holds each reply
// handle until a test answers it, and as a global it outlives the fixture.
std::vector<std::pair<QJClientLocation, QJReply<void(QJNotifierDataRef)>>> gReductions;
// Stands in for the client manager through the name pair set up in SetUp: the class is registered
// as QJClientManagerMockAdapter, and the vendor's replacement map sends QJClientManager to
// QJClientManagerMock. Its helpers are static because the tests never hold the instance that
// receives the requests.
class ClientManagerDouble : public qjtest::ClientManagerServiceStub {
public:
    // A function-local static, so the silo is created once and shared by the service and the
    // static helpers throughout the test process.
    static QJSiloRef getSilo() {
        static QJSiloRef s = QJDispatchSilo::create("EmergencyMtxReductionSilo");
        return s;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    // Stores a copy of the location and takes over the reply without calling it. The collector's
    // request therefore stays open, and a test can check what was submitted before the reduction
    // or destroy the collector in between. The payload must be a QJClientLocation, since the
    // result of dataAs is dereferenced directly.
    void reduceAccuracyWithReply(QJNotifierDataRef location,
                                 QJReply<void(QJNotifierDataRef)> reply) override {
        std::lock_guard<std::mutex> g(gReductionsLock);
        gReductions.emplace_back(*location->dataAs<QJClientLocation>(), std::move(reply));
    }
    static size_t pending() {
        size_t n = 0;
        getSilo()->sync([&] {
            std::lock_guard<std::mutex> g(gReductionsLock);
            n = gReductions.size();
        });
        return n;
    }
    // Call this with a request pending, because front() on an empty vector is undefined. The entry
    // is moved out and erased before its reply runs. The reply runs on the double's silo with
    // gReductionsLock held, and since std::mutex is not recursive it must not ask for another
    // reduction on the same thread. With withLocation false the reply gets nullptr, the form of a
    // failed reduction.
    static void answerOldest(bool withLocation = true) {
        getSilo()->sync([withLocation] {
            std::lock_guard<std::mutex> g(gReductionsLock);
            auto [location, reply] = std::move(gReductions.front());
            gReductions.erase(gReductions.begin());
            // The answer differs from the reports in each value that the tests compare. A latitude
            // of 12.34567 comes back as 12.0, and the accuracy of 3000 cannot be mistaken for a
            // report's 8 or 65, so a metric shows which source each of its fields came from.
            location.coordinate = {12.0, -99.0};
            location.altitude = 100;
            location.horizontalAccuracy = 3000;
            reply(withLocation ? QJNotifierData::copyOf(location) : nullptr);
        });
        // The reply may set off further work on the collector's side; draining lets that finish
        // before the test looks at the submitted metrics.
        pvtest::drain();
    }
};

// A negative accuracy makes the location invalid, which is how the table below builds a Vesper
// location that must be ignored.
QJDaemonLocation fix(double latitude, double longitude, double accuracy, int32_t type = kQJLocationTypeWifi) {
    QJDaemonLocation location;
    location.coordinate.latitude = latitude;
    location.coordinate.longitude = longitude;
    location.altitude = 20;
    location.horizontalAccuracy = accuracy;
    location.type = type;
    return location;
}

// The collector is created, called and destroyed on one silo, through onSilo, so tests reach mtx
// in that way as well, even to read its record.
class EmergencyMTXTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("test.emergency.mtx");
    // Built from silo and vendor, so both have to stay declared above it: members are initialised
    // in declaration order.
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::unique_ptr<QJEmergencyMTX> mtx;
    // The statistics the hub submitted, oldest first.
    static std::vector<Statistics> submitted() { return mtx::testing::messagesFor<Statistics>(0xa0025); }

    void SetUp() override {
        QJPlatformInfo::resetCachesForTesting(52);
        QJRegisterServiceClass<ClientManagerDouble>("QJClientManagerMockAdapter");
        vendor->setServiceReplacementMap({{"QJClientManager", "QJClientManagerMock"}},
                                         QJServiceVendor::kMissBehaviorSameName);
        // A request left unanswered by an earlier test would otherwise be counted by pending() and
        // be the first one answered here.
        ClientManagerDouble::getSilo()->sync([] {
            std::lock_guard<std::mutex> g(gReductionsLock);
            gReductions.clear();
        });
        QJDaemonStats::resetInstanceForTesting();
        mtx::testing::reset();
    }
    // The collector goes first, on its own silo and while the universe and vendor still exist.
    // Left to the fixture's destructor, it would be destroyed on the test thread. The drain then
    // finishes outstanding work before the statistics and metrics shared by the whole process are
    // reset for the next test.
    void TearDown() override {
        onSilo([&] { mtx.reset(); });
        vendor->retireAllServices();
        pvtest::drain();
        QJDaemonStats::resetInstanceForTesting();
        mtx::testing::reset();
        QJPlatformInfo::resetCachesForTesting();
    }
    // sync returns after work has run, so lambdas may capture the caller's locals by reference.
    // The drain then completes whatever that work queued elsewhere.
    void onSilo(const std::function<void()>& work) {
        silo->sync(work);
        pvtest::drain();
    }
    // Without an argument the collector joins the fixture's universe, where the double answers.
    // Calling it again replaces the collector: the new one is constructed before the assignment
    // destroys the old one.
    void make(std::shared_ptr<QJIntersiloUniverse> in = nullptr) {
        onSilo([&] { mtx = std::make_unique<QJEmergencyMTX>(in ? in : universe); });
    }
    void hand(const QJEmergencySessionReport& report) {
        onSilo([&] { mtx->handleEmergencySessionReport(report); });
    }
    // Passing nullptr as info is allowed and stands for a notification that arrives without its
    // payload.
    void notify(const char* name, PVDictionaryRef info) {
        onSilo([&] {
            mtx->onTelephonyNotification(QJTelephonyService_Type::Notification(name),
                                         QJTelephonyService_Type::NotificationData(std::move(info)));
        });
    }
};

} // namespace

TEST_F(EmergencyMTXTest, AFixLeavesOnlyCoarsenedAndTheRecordIsCleared) {
    make();
    QJEmergencySessionReport report;
    report.positionValid = true;
    report.latitude = 12.34567;
    report.longitude = -98.76543;
    report.altitude = 55;
    report.accuracy = 8;
    report.errorCode = Emergency::kSuccess;
    report.sessionType = Emergency::kSIP;
    hand(report);
    EXPECT_TRUE(submitted().empty()) << "not before the reduction";
    ASSERT_EQ(ClientManagerDouble::pending(), 1u);
    ClientManagerDouble::answerOldest();
    ASSERT_EQ(submitted().size(), 1u);
    // Copied, because submitted() returns a temporary vector and its elements vanish with it.
    const Statistics s = submitted()[0];
    EXPECT_EQ(s.bundleid(), "com.veltrix.vantaged");
    EXPECT_EQ(s.lat(), 12.0);
    EXPECT_EQ(s.lon(), -99.0);
    EXPECT_EQ(s.alt(), 100.0);
    EXPECT_EQ(s.accuracy(), 8.0) << "the report's accuracy, not the reduced one";
    EXPECT_EQ(int(s.errorcode()), int(Emergency::kSuccess));
    EXPECT_EQ(int(s.sessiontype()), int(Emergency::kSIP));
    // The cleared record holds 0 for both validity and latitude, not the kNoCoordinate value that
    // a metric without a position carries.
    onSilo([&] { EXPECT_EQ(mtx->record().valid, 0); });
    onSilo([&] { EXPECT_EQ(mtx->record().lat, 0.0); });
    // The text 12.345 matches the raw latitude but not the reduced 12.0, so a log line that shows
    // the exact position fails here.
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("12.345"), std::string::npos) << line;
}

// Follows the choice between three outcomes for a report without a valid position: submit at once
// without coordinates, ask for a reduction of a Vesper location first, or submit nothing.
TEST_F(EmergencyMTXTest, WhatAReportWithoutAFixSubmits) {
    struct Case {
        const char* name;
        std::function<void(QJEmergencySessionReport&)> fill;
        // Both false means that the report yields no metric at all, neither now nor later.
        bool submitsAtOnce, reduces;
        double lat; // of the metric
    } cases[] = {
        {"no fix, no Vesper", [](QJEmergencySessionReport&) {}, true, false,
         QJEmergencySessionReport::kNoCoordinate},
        {"a fix it lost stays here",
         [](QJEmergencySessionReport& r) {
             // Coordinates are filled in but positionValid is not set, so they count as no
             // position: the metric carries kNoCoordinate and no reduction is requested.
             r.latitude = 12.34567;
             r.longitude = -98.76543;
         },
         true, false, QJEmergencySessionReport::kNoCoordinate},
        {"Vesper with only a Wi-Fi location",
         [](QJEmergencySessionReport& r) {
             // A valid Vesper location takes the place of the missing fix. Latitude 37.5 goes to
             // the client manager, the double's 12.0 ends up in the metric, and the accuracy stays
             // the Wi-Fi location's 65.
             r.vesperData.isInfoValid = true;
             r.vesperData.lastReceivedWifiLocation = fix(37.5, -122.25, 65);
         },
         false, true, 12.0},
        {"Vesper without a valid location",
         [](QJEmergencySessionReport& r) {
             // With Vesper data present but its one location invalid (accuracy -1), not even the
             // metric without coordinates is sent. This differs from the first case, where there
             // is no Vesper data.
             r.vesperData.isInfoValid = true;
             r.vesperData.lastReceivedCellLocation = fix(37.5, -122.25, -1);
         },
         false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Submitted messages accumulate across the process, so each case starts from an empty list
        // to keep its count at 0 or 1.
        mtx::testing::reset();
        make();
        QJEmergencySessionReport report;
        c.fill(report);
        hand(report);
        EXPECT_EQ(submitted().size(), c.submitsAtOnce ? 1u : 0u);
        EXPECT_EQ(ClientManagerDouble::pending(), c.reduces ? 1u : 0u);
        if (c.reduces) {
            ClientManagerDouble::answerOldest();
            ASSERT_EQ(submitted().size(), 1u);
            EXPECT_EQ(submitted()[0].accuracy(), 65.0) << "the Wi-Fi location's accuracy";
        }
        // The last case submits nothing, so there is no metric whose latitude could be compared.
        if (!submitted().empty()) {
            EXPECT_EQ(submitted()[0].lat(), c.lat);
        }
        onSilo([&] { mtx.reset(); });
    }
}

// The double still owns the reply after the collector is destroyed. Calling it then must neither
// reach the dead collector nor submit the metric.
TEST_F(EmergencyMTXTest, AReplyAfterTheCollectorIsGoneIsDropped) {
    make();
    QJEmergencySessionReport report;
    report.positionValid = true;
    report.latitude = 1;
    report.longitude = 2;
    report.accuracy = 5;
    hand(report);
    ASSERT_EQ(ClientManagerDouble::pending(), 1u);
    onSilo([&] { mtx.reset(); });
    ClientManagerDouble::answerOldest();
    EXPECT_TRUE(submitted().empty());
}

TEST_F(EmergencyMTXTest, WithoutAReductionThePositionDoesNotLeave) {
    // An isolated universe has no client manager; a reply without a location is the other way.
    auto isolated = QJIntersiloUniverse::newIsolatedUniverse(silo);
    QJEmergencySessionReport report;
    report.positionValid = true;
    report.latitude = 12.34567;
    report.longitude = -98.76543;
    report.accuracy = 5;
    make(isolated);
    hand(report);
    // Replaces the isolated collector with one in the fixture's universe. From here the request
    // does reach the double, and the null reply below ends it.
    make();
    hand(report);
    ClientManagerDouble::answerOldest(false);
    // One metric comes from each collector. A failed reduction costs the coordinates but not the
    // metric, and the accuracy of 5 still leaves.
    ASSERT_EQ(submitted().size(), 2u);
    for (const Statistics& s : submitted()) {
        EXPECT_EQ(s.lat(), QJEmergencySessionReport::kNoCoordinate);
        EXPECT_EQ(s.lon(), QJEmergencySessionReport::kNoCoordinate);
        EXPECT_EQ(s.accuracy(), 5.0);
    }
}

TEST_F(EmergencyMTXTest, TelephonyStateFillsTheNextMetricOfItsInstance) {
    // The second half of the test relies on instance 1 having no telephony entry, which holds on a
    // platform without paired cellular GNSS.
    ASSERT_FALSE(QJPlatformInfo::supportsPairedCellularGnss());
    make();
    QJTelephonyService_Type::CdmaCell cdma;
    cdma.SID = 4100;
    cdma.NID = 12;
    cdma.BSID = 3;
    QJCell cdmaCell(cdma, QJTelephonyService_Type::RadioAccessTechnology(3));
    QJTelephonyService_Type::Cell gsm;
    gsm.MCC = 310;
    gsm.MNC = 26;
    gsm.CI = 7;
    QJCell gsmCell(gsm, QJTelephonyService_Type::RadioAccessTechnology(0));
    // The order matters: the CDMA cell arrives last and must replace the GSM cell completely. The
    // metric then has SID 4100 and MCC -1, with nothing of 310/26 left over. The subscriber's MCC
    // is kept separately from the serving cell and survives the change.
    onSilo([&] {
        mtx->handleCellInfoNotification(QJEmergencyMTX::kInstance0, gsmCell);
        mtx->handleCellInfoNotification(QJEmergencyMTX::kInstance0, cdmaCell);
        mtx->handleSubscriberMccAndMncNotification(QJEmergencyMTX::kInstance0, 311, 480);
    });
    QJEmergencySessionReport report;
    report.methodType = Emergency::PositionMethod(11); // out of range: stored as 0
    // Code 40 is not a known session error, so it is stored as kUnknownError instead of being
    // passed on as a number.
    report.errorCode = Emergency::SessionErrorCode(40);
    hand(report);
    ASSERT_EQ(submitted().size(), 1u);
    EXPECT_EQ(submitted()[0].sid(), 4100);
    EXPECT_EQ(submitted()[0].nid(), 12);
    EXPECT_EQ(submitted()[0].mcc(), -1);
    EXPECT_EQ(submitted()[0].mnc(), -1);
    EXPECT_EQ(int(submitted()[0].rat()), 4) << "CDMA 1x (3) in the metrics' numbering";
    EXPECT_EQ(submitted()[0].subscribermcc(), 311);
    EXPECT_EQ(int(submitted()[0].methodtype()), 0);
    EXPECT_EQ(int(submitted()[0].errorcode()), int(Emergency::kUnknownError));

    // Instance 1 has no entry here: logged, and its telephony fields stay the cleared ones.
    report.nInstance = 1;
    // The same collector still holds the CDMA state of instance 0. The second metric must show the
    // cleared values, SID -1 and technology 0, rather than borrowing that state.
    hand(report);
    ASSERT_EQ(submitted().size(), 2u);
    EXPECT_TRUE(log.contains("#mtx,#Warning,setTelephonyInfo,fTelephonyInfoMap,null,inst,1"));
    EXPECT_EQ(submitted()[1].sid(), -1);
    EXPECT_EQ(int(submitted()[1].rat()), 0);
    // The SID identifies the network, so it may appear in the metric but not in the log.
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("4100"), std::string::npos) << line;
}

TEST_F(EmergencyMTXTest, RadioTechnologiesInTheMetricsNumbering) {
    make();
    // The metrics number a known technology one higher, 0 to 1, 6 to 7 and 9 to 10, which frees 0
    // for the unknown technology, 10 on the telephony side.
    const std::pair<int32_t, int32_t> cases[] = {{10, 0}, {0, 1}, {6, 7}, {9, 10}};
    for (const auto& [rat, expected] : cases) {
        SCOPED_TRACE(rat);
        QJTelephonyService_Type::LteCell lte;
        lte.MCC = 262;
        lte.MNC = 1;
        QJTelephonyService_Type::Cell gsm;
        gsm.MCC = 262;
        gsm.MNC = 1;
        gsm.CI = 1;
        const auto r = QJTelephonyService_Type::RadioAccessTechnology(rat);
        // The cell's structure has to suit the technology: LTE for 6, SCDMA for 9, and the GSM
        // form for 0 and for the unknown 10.
        const QJCell cell = rat == 6   ? QJCell(lte, r)
                            : rat == 9 ? QJCell(QJTelephonyService_Type::ScdmaCell{}, r)
                                       : QJCell(gsm, r);
        onSilo([&] { mtx->handleCellInfoNotification(QJEmergencyMTX::kInstance0, cell); });
        mtx::testing::reset();
        hand(QJEmergencySessionReport{});
        ASSERT_EQ(submitted().size(), 1u);
        EXPECT_EQ(int(submitted()[0].rat()), expected);
    }
}

TEST_F(EmergencyMTXTest, AnInvalidUplinkKeepsTheLast) {
    make();
    // Builds the notification with its validity flag apart from the numbers, so that a test can
    // send plausible values marked as invalid.
    auto uplink = [&](bool valid, double frequency, double bandwidth) {
        auto info = PVMutableDictionary::create();
        info->setValue("kUplinkFreqBwValid", PVBoolean::create(valid));
        info->setValue("kUplinkFreqKey", PVNumber::createDouble(frequency));
        info->setValue("kUplinkBwKey", PVNumber::createDouble(bandwidth));
        notify("kUplinkFreqBwNotification", info);
    };
    // Given in hertz and submitted in megahertz: 1920000000 becomes 1920 and 10000000 becomes 10.
    uplink(true, 1920000000.0, 10000000.0);
    // Neither the invalid values nor the missing payload after them may overwrite or clear the
    // last valid uplink, so the metric below still shows 1920 and 10.
    uplink(false, 800000000.0, 5000000.0);
    notify("kUplinkFreqBwNotification", nullptr);
    EXPECT_TRUE(log.contains("#mtx,kUplinkFreqBwNotification,error fetching info"));
    hand(QJEmergencySessionReport{});
    ASSERT_EQ(submitted().size(), 1u);
    EXPECT_FLOAT_EQ(submitted()[0].transfreq(), 1920.0f);
    EXPECT_FLOAT_EQ(submitted()[0].transbw(), 10.0f);
}

// A report can fill the record and then submit nothing, here because its Vesper data has no valid
// location. The record must be cleared on that path too, or the rejection and its reason 7 would
// show up in the next session's metric.
TEST_F(EmergencyMTXTest, AReportThatSubmitsNothingLeavesNothingForTheNext) {
    make();
    QJEmergencySessionReport rejected;
    rejected.ttff = 4;
    rejected.vesperData.isInfoValid = true;
    rejected.vesperData.wasLastVesperRejected = true;
    rejected.vesperData.vesperRejectReason = 7;
    hand(rejected);
    ASSERT_TRUE(submitted().empty());
    ASSERT_EQ(ClientManagerDouble::pending(), 0u);

    // An empty report does submit at once, so its metric exposes anything left over: ttff has to
    // be -1 again instead of 4.
    hand(QJEmergencySessionReport{});
    ASSERT_EQ(submitted().size(), 1u);
    const Statistics s = submitted()[0];
    EXPECT_EQ(s.ttff(), -1.0);
    EXPECT_FALSE(s.vesperrejected());
    EXPECT_EQ(s.vesperrejectreason(), 0u);
}
