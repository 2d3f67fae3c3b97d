// Emergency state, constellation restriction, privacy reset, SUPL and network assistance and the emergency
// reports, against the fake daemon.
#include "Daemon/Positioning/GPS/QJGnssControlPlaneStatusReport.h"
#include "Daemon/Positioning/GPS/Device/Tests/GnssDeviceTestSupport.h"
#include "Daemon/Positioning/GPS/NILR/QJNilrInterfaceController.h"
#include "Daemon/Positioning/GPS/satd/proto/Tests/SatdProtocolTestSupport.h"
#include "Platform/Baseband/PVBasebandPositioningSim.h"
#include "Platform/Testing/PVWaitUntil.h"

#include <limits>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_gnss_daemon_device_emergency_tests {

using namespace devicetest;
namespace ps = proto::satd;
namespace ge = gnss::Emergency;
using Device = QJGnssDaemonDevice;

namespace {

// Takes the place of the network-initiated location controller. The device owns it once it is set,
// so tests steer it beforehand through mask and states and look at it afterwards through a raw
// pointer.
struct FakeNilr : QJNilrInterfaceControllerProtocol {
    uint32_t mask = 0;
    // Points to a list that belongs to the test and must outlive the device's use of this object.
    // Null means that states are not recorded.
    std::vector<int32_t>* states = nullptr;
    void handleEmergencyStateChange(int32_t state) override {
        if (states)
            states->push_back(state);
    }
    void onTelephonyNotification(const QJTelephonyService_Type::Notification&,
                                 const QJTelephonyService_Type::NotificationData&) override {}
    void handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                       int32_t) override {
        // Keeps a single setting, enough to show that the device forwards the whole call.
        cpiEnabled = settings.enableCpiDuringEmergencyMode;
    }
    bool cpiEnabled = false;
    uint32_t getConstellationBlacklistMask() override { return mask; }
    void resetControlPlaneStatus() override {}
    // The 7 is a marker: seeing it in the caller's report proves that the report was filled here.
    void getControlPlaneStatusReport(QJGnssControlPlaneStatusReport& report) override { report.first = 7; }
    void handleNilrLockoutStatus(bool) override {}
};

// Adds to the device fixture what the emergency tests share: a clean privacy reset history and
// helpers for constellation requests and state changes.
class EmergencyTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // The history is kept outside any single device, so resets made by an earlier test would
        // otherwise count towards the six in the privacy test.
        Device::resetPrivacyResetHistoryForTesting();
    }
    // Decodes the constellation requests in the journal, oldest first, into pairs of enable and
    // disable flags. The whole history is returned, so later expectations in a test repeat the
    // earlier pairs.
    std::vector<std::pair<uint32_t, uint32_t>> constellationRequests() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (auto& e : satd.journal()) {
            if (e.type != ps::Request_Type_SET_CONFIG_ENABLE_GNSS_CONSTELLATIONS)
                continue;
            ps::Request r;
            r.ParseFromString(e.bytes);
            out.emplace_back(r.set_config_enable_gnss_constellations().enable_flags(),
                             r.set_config_enable_gnss_constellations().disable_flags());
        }
        return out;
    }
    // Hides the state() without arguments that other device tests call; inside this fixture the
    // name only takes an emergency state to enter.
    void state(QJEmergencyController::EmergencyState s) {
        onDevice([&](Device& d) { d.handleEmergencyStateChange(s); });
    }
};

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

} // namespace

// The restriction follows the change into and out of a cellular emergency, not each state
// reported. Moving from kCellular to kEcbm stays inside one emergency, and kWifi does not count as
// cellular at all.
TEST_F(EmergencyTest, CellularEmergenciesRestrictConstellationsOncePerChange) {
    make(kGroupA1);
    state(QJEmergencyController::kCellular);
    state(QJEmergencyController::kEcbm);
    EXPECT_EQ(log.count("#satd,enterCellularEmergency"), 1u);
    EXPECT_TRUE(constellationRequests().empty()); // no controller: mask 0, nothing disabled
    state(QJEmergencyController::kNone);
    EXPECT_EQ(log.count("#satd,exitCellularEmergency"), 1u);
    // Leaving sends a pair of zeros, which lifts any restriction, even though none was sent on
    // entry.
    EXPECT_EQ(constellationRequests(), (Pairs{{0, 0}}));
    EXPECT_EQ(calls.count("emergencyReport"), 1u); // no network-initiated session came
    state(QJEmergencyController::kWifi);
    EXPECT_EQ(log.count("#satd,enterCellularEmergency"), 1u);

    // With a controller: its mask is disabled; a network-initiated session in between means no report.
    auto nilr = std::make_unique<FakeNilr>();
    std::vector<int32_t> forwarded;
    nilr->mask = 0x24;
    nilr->states = &forwarded;
    // Taken before the move below, because nilr is null afterwards. It stays usable as long as the
    // device holds the controller.
    FakeNilr* controller = nilr.get();
    onDevice([&](Device& d) { d.setNilrInterfaceController(std::move(nilr)); });
    state(QJEmergencyController::kPresumedCellularEmergency);
    // A session that begins and ends within the emergency is enough to hold back the report at its
    // end, so the count of emergency reports stays at 1.
    onDevice([](Device& d) {
        d.onNilrBegin();
        d.onNilrEnd();
    });
    state(QJEmergencyController::kNone);
    EXPECT_EQ(constellationRequests(), (Pairs{{0, 0}, {0, 0x24}, {0, 0}}));
    EXPECT_EQ(calls.count("emergencyReport"), 1u);
    EXPECT_EQ(calls.count("nilrBegin"), 1u);
    EXPECT_EQ(calls.count("nilrEnd"), 1u);
    // The controller was set after the earlier states, so it sees just the presumed emergency, 10,
    // and its end, 0.
    EXPECT_EQ(forwarded, (std::vector<int32_t>{10, 0}));
    QJGnssControlPlaneStatusReport report;
    bool has = false;
    QJEmergencyController::LocationSettings settings;
    settings.enableCpiDuringEmergencyMode = true;
    onDevice([&](Device& d) {
        has = d.getControlPlaneStatusReport(report);
        d.handleEmergencySettingsChange(settings, QJEmergencyController::kClientRegistration);
    });
    EXPECT_TRUE(has);
    EXPECT_EQ(report.first, 7);
    EXPECT_TRUE(controller->cpiEnabled); // forwarded
}

// The interface controller made as the GNSS controller's start makes it answers the device's questions.
TEST_F(EmergencyTest, TheRealControllerAnswersTheReportAndTheRestriction) {
    // The simulated baseband is shared by the whole process, so it is reset before the device is
    // made and again at the end.
    pvsim::basebandPositioning().reset();
    make(kGroupB);
    onDevice([&](Device& d) {
        QJNilrInterfaceController::attachTo(d, queue, false, [](Emergency::QJEmergencySessionReport) {});
        // Each instance disables one constellation, on a different plane: GLONASS on the control
        // plane of 0 and QZSS on the user plane of 1. Beidou is set to device-based on both planes
        // so that it is not restricted.
        for (uint32_t instance : {0u, 1u}) {
            QJEmergencyController::LocationSettings settings;
            settings.simInstance = QJEmergencyController::SimInstance(instance);
            settings.emergency.controlPlane.beidou = QJEmergencyController::LocationSettings::Emergency::Settings::kDeviceBased;
            settings.emergency.userPlane.beidou = settings.emergency.controlPlane.beidou;
            (instance == 0 ? settings.emergency.controlPlane.glonass : settings.emergency.userPlane.qzss) =
                QJEmergencyController::LocationSettings::Emergency::Settings::kDisabled;
            d.handleEmergencySettingsChange(settings, QJEmergencyController::kCarrierChanged);
        }
    });
    state(QJEmergencyController::kCellularS);
    // 0x12 is 0x02 and 0x10 together, so the mask joins the restrictions of both instances and
    // both planes into a single request.
    EXPECT_EQ(constellationRequests(), (Pairs{{0, 0x12}})); // GLONASS of the first, QZSS of the second
    QJGnssControlPlaneStatusReport report;
    // Any value but 0 would do here; it makes sure that the 0 expected below was written by the
    // controller and was not there already.
    report.statusMask = 9;
    bool has = false;
    onDevice([&](Device& d) { has = d.getControlPlaneStatusReport(report); });
    EXPECT_TRUE(has);
    EXPECT_EQ(report.statusMask, 0u); // no session yet, on either instance
    EXPECT_EQ(report.first, -1);      // network codes unknown
    // The device goes first, so that it no longer exists when the simulated baseband is reset.
    destroy();
    pvsim::basebandPositioning().reset();
}

// In conformance mode the emergency state alone sends no constellation request. The start of a
// network session disables the controller's mask and its end sends the zeros that lift it.
TEST_F(EmergencyTest, ConformanceModeFollowsNetworkSessionsInstead) {
    make(kGroupA1, true);
    onDevice([](Device& d) {
        auto nilr = std::make_unique<FakeNilr>();
        nilr->mask = 0x2;
        d.setNilrInterfaceController(std::move(nilr));
    });
    state(QJEmergencyController::kCellular);
    state(QJEmergencyController::kNone);
    EXPECT_TRUE(constellationRequests().empty());
    onDevice([](Device& d) { d.onNilrBegin(); });
    EXPECT_EQ(constellationRequests(), (Pairs{{0, 2}}));
    onDevice([](Device& d) { d.onNilrEnd(); });
    EXPECT_EQ(constellationRequests(), (Pairs{{0, 2}, {0, 0}}));
}

// The sixth privacy reset in quick succession also clears all non-volatile data. Each round checks
// the exact order of requests: clear, then the forced clear if it is due, and exit last.
TEST_F(EmergencyTest, SixQuickPrivacyResetsClearAllNonVolatileData) {
    make(kGroupA1);
    clock.advance(100);
    std::vector<int> types;
    for (int i = 0; i < 7; ++i) {
        // Journal and log are emptied in each round, so the types and the logged count belong to
        // that round alone.
        satd.clearJournal();
        onDevice([](Device& d) { d.disableLocationServices(); });
        types = journalTypes();
        // i starts at 0, so 5 is the sixth reset.
        if (i == 5) {
            EXPECT_TRUE(log.contains("#satd,resetInfo,repeated,6,forceClearAllNv,1"));
            EXPECT_EQ(types, (std::vector<int>{ps::Request_Type_CLEAR, ps::Request_Type_FORCE_CLEAR_ALL_NV,
                                               ps::Request_Type_EXIT}));
        } else {
            EXPECT_EQ(types, (std::vector<int>{ps::Request_Type_CLEAR, ps::Request_Type_EXIT})) << i;
        }
        // The seventh reset counts as 2 and not as 7 or 1: the sixth, which forced the clear,
        // already stands as the first of a new run.
        if (i == 6) {
            EXPECT_TRUE(log.contains("#satd,resetInfo,repeated,2,forceClearAllNv,0"));
        }
        log.clear();
        clock.advance(10);
    }
    satd.clearJournal();
    // Called directly and not by turning location services off, a reset still joins the run, as
    // number 3, and gives the same exit reason.
    onDevice([](Device& d) { d.resetPrivacyInfo(); });
    EXPECT_TRUE(log.contains("#satd,resetInfo,repeated,3,forceClearAllNv,0"));
    EXPECT_EQ(lastRequestOf(ps::Request_Type_EXIT).exit_message().reason(), "LS off");
    // Seven times through disableLocationServices and once through resetPrivacyInfo.
    EXPECT_EQ(diagnostics().numLsOff, 8);
}

// Checks that each SUPL and network assistance call sends exactly one request with its values
// intact, and that oversized input is refused before anything is sent.
TEST_F(EmergencyTest, SuplAndNetworkAssistanceRequests) {
    make(kGroupA1);
    ge::Supl::ConnectionContext connection;
    connection.certificate = {1, 2, 250};
    connection.servingCellIsLte = true;
    ge::Supl::Context context;
    context.imsi = "310260000000001";
    context.server = "slp.example";
    // Both start as true, so the false expected later has to come from the device.
    bool refused = true, oversized = true;
    onDevice([&](Device& d) {
        EXPECT_TRUE(d.decodeSuplInit(1, 4, {0x10, 0xff}));
        // One byte over the limit, the smallest size that must be refused. The certificate below
        // is tested in the same way.
        refused = d.decodeSuplInit(1, 5, std::vector<uint8_t>(Device::kMaximumSuplInitBytes + 1));
        EXPECT_TRUE(d.setSuplInit({7, 8}, connection, context, "uuid-1"));
        ge::Supl::ConnectionContext big = connection;
        big.certificate.resize(Device::kMaximumSuplCertificateBytes + 1);
        oversized = d.setSuplInit({7}, big, context, "uuid-2");
        d.deleteGnssData(0x3ff);
        // The calls from here on are made mostly with empty arguments; an empty request is still
        // sent.
        d.stopEmergencyPositionRequest(9);
        d.abortSuplSession();
        d.startEmergencyPositionRequest({}, {});
        d.setNwAssistanceGpsRefTime({});
        d.injectFt1xAssistance({});
    });
    EXPECT_FALSE(refused);
    EXPECT_FALSE(oversized);
    // Two calls were made for each of these types, one accepted and one too large, so a count of 1
    // shows that the refused one left no trace.
    EXPECT_EQ(sentCount(ps::Request_Type_DECODE_SUPL_INIT), 1u);
    EXPECT_EQ(sentCount(ps::Request_Type_SET_SUPL_INIT), 1u);
    auto decode = lastRequestOf(ps::Request_Type_DECODE_SUPL_INIT);
    ASSERT_EQ(decode.supl_init_vec_size(), 2);
    // 0xff has to arrive as 255. Bytes taken through a signed char on the way would turn negative
    // and come out as a huge number; the 250 in the certificate checks the same.
    EXPECT_EQ(decode.supl_init_vec(1), 0xffu);
    EXPECT_EQ(decode.supl_init_index(), 4u);
    EXPECT_EQ(decode.sim_instance(), 1u);
    auto init = lastRequestOf(ps::Request_Type_SET_SUPL_INIT);
    EXPECT_EQ(init.supl_cert_size(), 3);
    EXPECT_EQ(init.supl_cert(2), 250u);
    EXPECT_TRUE(init.serving_cell_lte());
    EXPECT_EQ(lastRequestOf(ps::Request_Type_DELETE_GNSS_DATA).delete_gnss_data().delete_flags(), 0x3ffu);
    EXPECT_EQ(lastRequestOf(ps::Request_Type_STOP_EMERGENCY_POSITION).session_id(), 9u);
    for (int type : {ps::Request_Type_ABORT_SUPL_SESSION, ps::Request_Type_START_EMERGENCY_POSITION,
                     ps::Request_Type_SET_NW_ASSISTANCE_GPS_REF_TIME, ps::Request_Type_INJECT_FT_ASSISTANCE})
        EXPECT_EQ(sentCount(type), 1u) << type;
    EXPECT_FALSE(log.contains("310260000000001")); // the subscriber identity stays private
}

// Five indications are sent and four reach the callback, in the order sent. Results are 1 for
// success, 2 for a failed or incomplete decode and 3 for a timeout, and just the success carries
// its index.
TEST_F(EmergencyTest, DecodedSuplInitResultsReachTheWaitingSession) {
    make(kGroupA1);
    struct Got {
        int result;
        uint32_t sim;
        unsigned index;
    };
    std::vector<Got> got;
    onDevice([&](Device& d) {
        d.setDecodedSuplInitCallback(
            [&](ge::Supl::DecodeResult r, uint32_t sim, unsigned index, const ge::Supl::Init&) {
                got.push_back({int(r), sim, index});
            });
    });
    // Builds the indication with each part present or absent as asked. A result of -1 leaves the
    // result field out, which is different from sending 0.
    auto decoded = [](bool sim, bool index, bool init, int result) {
        ps::Indication i;
        i.set_type(ps::Indication_Type_EMERG_DECODED_SUPL_INIT);
        if (sim)
            i.set_sim_instance(2);
        if (index)
            i.set_supl_init_index(6);
        if (init)
            i.mutable_decoded_supl_init();
        if (result >= 0)
            i.set_supl_init_decode_result(ps::SuplInitDecodeResult(result));
        return i.SerializeAsString();
    };
    // The timeout has no decoded message but does have index 6, and the callback must still get
    // index 0.
    satd.sendIndication(decoded(true, true, false, ps::SuplInit_Timeout));
    satd.sendIndication(decoded(true, false, true, ps::SuplInit_DecodeSuccess)); // no index: incomplete
    satd.sendIndication(decoded(true, true, true, -1));                          // no result: incomplete
    // Without a SIM instance the device cannot tell whose session this is, so the callback is not
    // called at all, not even with a failure.
    satd.sendIndication(decoded(false, true, true, ps::SuplInit_DecodeSuccess)); // no SIM: dropped
    satd.sendIndication(decoded(true, true, true, ps::SuplInit_DecodeSuccess));
    pvtest::drain();
    // Must stop the test when it fails, because the lines below index into the list.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].result, 3);
    EXPECT_EQ(got[0].index, 0u);
    EXPECT_EQ(got[0].sim, 2u);
    EXPECT_EQ(got[1].result, 2);
    EXPECT_EQ(got[1].index, 0u);
    EXPECT_EQ(got[2].result, 2);
    EXPECT_EQ(got[3].result, 1);
    EXPECT_EQ(got[3].index, 6u);
    EXPECT_TRUE(log.contains("#satd,#nilr,#supl,handleEmergencyDecodedSuplInit g_instance is missing"));
    EXPECT_EQ(log.count("#satd,#nilr,#supl,Incomplete decoded SUPL payload"), 2u);
    EXPECT_TRUE(log.contains("#satd,#nilr,#supl,SUPL decode failed"));
}

// Runs against the fake daemon's own answers and not against indications built by hand, so request
// and reply are tested as a round trip.
TEST_F(EmergencyTest, TheDaemonDecodesWhatItIsGiven) {
    make(kGroupA1);
    std::vector<std::pair<int, unsigned>> got;
    int statuses = 0, positions = 0, summaries = 0;
    onDevice([&](Device& d) {
        d.setDecodedSuplInitCallback([&](ge::Supl::DecodeResult r, uint32_t, unsigned index,
                                         const ge::Supl::Init&) { got.emplace_back(int(r), index); });
        d.setSuplSessionStatusCallback([&](const ge::Supl::SessionStatus&) { ++statuses; });
        d.setPositionReportCallback(
            [&](const ge::Cplane::PositionReport*, const gnss::Fix&) { ++positions; });
        d.setSummaryReportCallback([&](const ge::SummaryReport&, const std::string&, bool) { ++summaries; });
        d.decodeSuplInit(0, 5, {1, 2, 3});
        d.decodeSuplInit(0, 6, {});
        d.setSuplInit({1}, {}, {}, "u");
        d.startEmergencyPositionRequest({}, {});
        d.stopEmergencyPositionRequest(1);
    });
    pvtest::drain();
    // The three bytes given with index 5 decode. The empty message given with index 6 fails, and a
    // failure comes back with index 0.
    EXPECT_EQ(got, (std::vector<std::pair<int, unsigned>>{{1, 5}, {2, 0}}));
    EXPECT_EQ(statuses, 4); // a whole SUPL session: accepted, connected, position, closed
    EXPECT_EQ(positions, 1);
    EXPECT_EQ(summaries, 1);
}

// The fake daemon answers a network position request with its trace's coordinates as 3GPP codes, the
// measurement report when asked for, or first an assistance-needed report and the position only once the
// network's assistance arrives.
TEST_F(EmergencyTest, TheFakeDaemonAnswersPositionRequestsWithItsTrace) {
    make(kGroupA1);
    pvsim::FakeSatdEpoch epoch;
    epoch.latitude = 37.33182;
    epoch.longitude = -122.03118;
    // With a trace of one epoch, every position answer has the same known coordinates.
    satd.setTrace({epoch}, 1.0);
    struct Case {
        bool measurements, assistanceNeeded;
        int measured, needed, positionsBeforeAssistance;
    } const cases[] = {{false, false, 0, 0, 1}, {true, false, 1, 0, 1}, {false, true, 0, 1, 0}};
    // The three cases are a position alone, a position with a measurement report, and a position
    // held back until assistance arrives.
    for (const Case& c : cases) {
        satd.setEmergencyReports({c.measurements, c.assistanceNeeded});
        std::vector<ge::Cplane::PositionReport> positions;
        int measured = 0, needed = 0;
        onDevice([&](Device& d) {
            d.setPositionReportCallback(
                [&](const ge::Cplane::PositionReport* r, const gnss::Fix&) { positions.push_back(*r); });
            d.setMeasurementReportCallback([&](const ge::Cplane::MeasurementReport*) { ++measured; });
            d.setAssistanceNeededReportCallback([&](const ge::Cplane::AssistanceNeededReport*) { ++needed; });
            ge::Cplane::PositionRequest request;
            request.sessionId = 41;
            d.startEmergencyPositionRequest(request, {});
        });
        pvtest::drain();
        EXPECT_EQ(int(positions.size()), c.positionsBeforeAssistance);
        EXPECT_EQ(measured, c.measured);
        EXPECT_EQ(needed, c.needed);
        // Sent in every case. In the third it releases the position; in the first two, where the
        // position has already come, it must not cause another, so the list has one entry in all
        // three.
        onDevice([&](Device& d) { d.setNwAssistanceGpsRefTime({}); });
        pvtest::drain();
        ASSERT_EQ(positions.size(), 1u);
        const ge::Cplane::PositionReport& r = positions[0];
        EXPECT_EQ(int(r.locEstimate.shapeType), int(ge::Cplane::kShapePointAltitudeUncertainEllipsoid));
        const auto point = r.locEstimate.shape.pointAltitudeUncertainEllipsoid.point;
        const int32_t latitude = int32_t(point.latitude), longitude = point.longitude;
        // The code is rounded to the nearest integer: the latitude works out at 3479577.82, which
        // becomes 3479578, where cutting off would give 3479577. The longitude works out at
        // -5687065.18 and becomes -5687065.
        EXPECT_EQ(latitude, 3479578);   // 37.33182 * 2^23 / 90
        EXPECT_EQ(longitude, -5687065); // -122.03118 * 2^24 / 360
        const uint32_t sessionId = r.sessionInfo.sessionId;
        EXPECT_EQ(sessionId, 41u);
        onDevice([&](Device& d) {
            d.stopEmergencyPositionRequest(41);
            // The callbacks hold references to variables that live for one round of the loop. They
            // are taken out here, before the round ends, so that a late report cannot write to
            // variables that are gone.
            d.setPositionReportCallback(nullptr);
            d.setMeasurementReportCallback(nullptr);
            d.setAssistanceNeededReportCallback(nullptr);
        });
        pvtest::drain();
    }
}

// A field the GNSS daemon leaves out of a summary keeps the record's starting value: no position, no
// uncertainty, no time to first fix and no session rather than zeros that read as real values.
TEST_F(EmergencyTest, SummaryReportsStartFromTheRecordsInitialValues) {
    make(kGroupA1);
    std::vector<ge::SummaryReport> got;
    onDevice([&](Device& d) {
        d.setSummaryReportCallback(
            [&](const ge::SummaryReport& r, const std::string&, bool) { got.push_back(r); });
    });
    // Sends one summary and waits until it has been handled, so entries in the list match the
    // order of the calls.
    auto send = [&](auto fill) {
        ps::Indication i;
        i.set_type(ps::Indication_Type_EMERG_SUMMARY_REPORT);
        // Makes the summary present even if fill sets nothing. An indication without any summary
        // would be dropped and would test something else.
        fill(*i.mutable_summary_report());
        satd.sendIndication(i.SerializeAsString());
        pvtest::drain();
    };
    send([](proto::gnss::Emergency::SummaryReport&) {});
    send([](proto::gnss::Emergency::SummaryReport& s) {
        s.set_latitude_degrees(37.5);
        s.set_ttff_seconds(12.25);
        s.set_requested_vertical_accuracy_meters(50);
        s.set_error_code(proto::gnss::Emergency::SessionErrorCode_kSuccess);
        s.set_vesper_injected(true);
        // Bit 40 does not fit in 32 bits, so a conversion that narrows the flags would lose it.
        s.set_assistance_used(uint64_t(1) << 40);
        s.set_session_id(7);
    });
    // The cases below hold references into the list, so both entries must exist and nothing may be
    // added to it from here on.
    ASSERT_EQ(got.size(), 2u);
    // The largest double stands for a coordinate that is not known. Accuracies and times use -1,
    // and the session uses 0xFFFFFFFF.
    const double kNone = std::numeric_limits<double>::max();
    struct Case {
        const char* name;
        const ge::SummaryReport& r;
        double latitude, longitude, altitude, horizontal, vertical, ttff, timeout, reqHorizontal, reqVertical;
        int errorCode;
        bool vesperInjected;
        uint64_t assistance;
        uint32_t session;
    } cases[] = {
        {"empty", got[0], kNone, kNone, kNone, -1, -1, -1, -1, -1, -1, 0, false, 0, 0xFFFFFFFFu},
        {"partly set", got[1], 37.5, kNone, kNone, -1, -1, 12.25, -1, -1, 50, 1, true, uint64_t(1) << 40, 7},
    };
    // The second record shows that the starting values hold field by field: latitude is 37.5 while
    // longitude, in the same record, is still unknown.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.r.latitude, c.latitude);
        EXPECT_EQ(c.r.longitude, c.longitude);
        EXPECT_EQ(c.r.altitude, c.altitude);
        EXPECT_EQ(c.r.achievedHorizontalUncertainty, c.horizontal);
        EXPECT_EQ(c.r.achievedVerticalUncertainty, c.vertical);
        EXPECT_EQ(c.r.ttffSeconds, c.ttff);
        EXPECT_EQ(c.r.requestedResponseTimeout, c.timeout);
        EXPECT_EQ(c.r.requestedHorizontalAccuracy, c.reqHorizontal);
        EXPECT_EQ(c.r.requestedVerticalAccuracy, c.reqVertical);
        EXPECT_EQ(int(c.r.errorCode), c.errorCode);
        EXPECT_EQ(c.r.vesperInjected, c.vesperInjected);
        EXPECT_EQ(c.r.assistanceUsed, c.assistance);
        EXPECT_EQ(c.r.sessionId, c.session);
        EXPECT_EQ(c.r.technologySource, 0);
        EXPECT_FALSE(c.r.vesperEnabled);
    }
}

// A SUPL session status keeps the record's starting value for each field the GNSS daemon leaves out, so
// a position answer without a position reads as none, not as one at 0, 0 with no uncertainty.
TEST_F(EmergencyTest, SuplSessionStatusesStartFromTheRecordsInitialValues) {
    make(kGroupA1);
    std::vector<ge::Supl::SessionStatus> got;
    onDevice([&](Device& d) {
        d.setSuplSessionStatusCallback([&](const ge::Supl::SessionStatus& s) { got.push_back(s); });
    });
    // Waits for exactly one more entry after each indication. An ASSERT in a lambda leaves only
    // the lambda, so a timeout here does not end the test by itself.
    auto send = [&](auto fill) {
        ps::Indication i;
        i.set_type(ps::Indication_Type_EMERG_SUPL_SESSION_STATUS_REPORT);
        fill(*i.mutable_supl_session_status());
        const size_t before = got.size();
        satd.sendIndication(i.SerializeAsString());
        ASSERT_TRUE(pvtest::waitUntil([&] { return got.size() == before + 1; }));
    };
    send([](proto::gnss::Emergency::SessionStatus&) {});
    // Sets just one field of each pair, the longitude without the latitude and the minor axis
    // without the major one, to show that neither fills in the other.
    send([](proto::gnss::Emergency::SessionStatus& s) {
        s.set_status(proto::gnss::Emergency::Status_kPositionResponseSuccess);
        s.set_lon(-122.25);
        s.set_unc_semi_minor(30);
        s.set_session_id(9);
        s.set_eph_provided(true);
    });
    // Ends the test if one of the sends above timed out, before the cases refer to entries that do
    // not exist.
    ASSERT_EQ(got.size(), 2u);
    const double kNone = std::numeric_limits<double>::max();
    struct Case {
        const char* name;
        const ge::Supl::SessionStatus& s;
        uint32_t session;
        int status;
        double requested, lat, lon, alt, major, minor, vertical;
        bool eph;
    } cases[] = {
        {"empty", got[0], 0xFFFFFFFFu, 0, -1, kNone, kNone, kNone, -1, -1, -1, false},
        {"a success with one coordinate", got[1], 9, int(ge::Supl::kStatusPositionResponseSuccess), -1, kNone,
         -122.25, kNone, -1, 30, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.s.sessionId, c.session);
        EXPECT_EQ(int(c.s.status), c.status);
        EXPECT_EQ(int(c.s.posMethod), 0);
        EXPECT_EQ(int(c.s.endCause), 0);
        EXPECT_EQ(c.s.horizontalAccuracyRequested, c.requested);
        EXPECT_EQ(c.s.lat, c.lat);
        EXPECT_EQ(c.s.lon, c.lon);
        EXPECT_EQ(c.s.alt, c.alt);
        EXPECT_EQ(c.s.uncSemiMajor, c.major);
        EXPECT_EQ(c.s.uncSemiMinor, c.minor);
        EXPECT_EQ(c.s.uncAlt, c.vertical);
        EXPECT_EQ(c.s.ephProvided, c.eph);
        EXPECT_FALSE(c.s.referenceTimeProvided);
        EXPECT_FALSE(c.s.referenceLocationProvided);
    }
}

// What the device sends for the SUPL location identity and the fine-time answer, on the wire.
TEST_F(EmergencyTest, LocationIdAndFineTimeRequestsCarryEveryField) {
    // The location identity is compared as whole serialized bytes, so a field that is missing,
    // added or sent with another type shows up even where reading it back would give the same
    // value.
    make(kGroupA1);
    ge::Supl::LocationId lte;
    lte.cellType = 5;
    ge::Supl::LteCellInfo cell;
    cell.isServingCell = true;
    cell.mcc = 310;
    cell.mnc = 410;
    cell.tac = 1;
    cell.cellId = 2;
    cell.pci = 3;
    cell.rsrp = 50;
    cell.rsrq = 20;
    cell.ta = 0;
    cell.dlEarfcn = 5230;
    lte.lteCells.push_back(cell);
    ge::Supl::LocationId outside;
    outside.cellType = 9;
    ge::Supl::LocationId gsm;
    gsm.cellType = 1;
    ge::Supl::GsmCellInfo neighbour;
    neighbour.mcc = 1;
    neighbour.mnc = 1;
    gsm.gsmCells.push_back(neighbour);
    ge::Supl::LocationId none;
    none.cellType = 0;
    // The same cell as in lte with one change, so the two expected strings differ only because of
    // the timing advance. Protobuf widens a negative int32 to 64 bits before encoding it, hence
    // the ten bytes.
    ge::Supl::LocationId behind = lte;
    behind.lteCells[0].ta = -1;
    // A telephony cell that does not know its scrambling code (-1), widened as the session widens it.
    ge::Supl::LocationId umts;
    umts.cellType = 2;
    ge::Supl::WcdmaCellInfo noCode;
    noCode.mcc = 310;
    noCode.mnc = 410;
    noCode.lac = 7;
    noCode.cellId = 9;
    // As an unsigned number this is 0xFFFFFFFF, which is no 16-bit code; the device has to turn it
    // into 0xFFFF.
    noCode.psc = uint32_t(-1);
    noCode.dlUarfcn = uint32_t(-1);
    umts.wcdmaCells.push_back(noCode);
    // id refers to the objects above and does not copy them, so they must not change once the
    // table is built.
    struct Case {
        const char* name;
        const ge::Supl::LocationId& id;
        const char* bytes;
    } cases[] = {
        {"one serving LTE cell", lte,
         "08 06 12 17 08 01 10 B6 02 18 9A 03 20 01 28 02 30 03 38 32 40 14 48 00 50 EE 28"},
        {"a non-serving GSM cell writes its false and zero fields", gsm,
         "08 02 1A 0A 08 00 10 01 18 01 20 00 28 00"},
        {"no cells", none, "08 01"},
        {"a technology outside the enumeration", outside, "08 00"},
        {"a negative timing advance takes ten bytes", behind,
         "08 06 12 20 08 01 10 B6 02 18 9A 03 20 01 28 02 30 03 38 32 40 14 "
         "48 FF FF FF FF FF FF FF FF FF 01 50 EE 28"},
        {"a scrambling code not known goes out as the 16-bit marker", umts,
         "08 03 22 18 08 00 10 B6 02 18 9A 03 20 07 28 09 30 FF FF 03 38 01 40 FF FF FF FF 0F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        satd.clearJournal();
        onDevice([&](Device& d) { d.setSuplLocationId(c.id); });
        // An identity without cells, or with a technology that is not known, is still sent as a
        // request.
        ASSERT_EQ(sentCount(ps::Request_Type_SET_SUPL_LOCATIONID), 1u);
        EXPECT_EQ(satdtest::hex(
                      lastRequestOf(ps::Request_Type_SET_SUPL_LOCATIONID).location_id().SerializeAsString()),
                  c.bytes);
    }

    // Fills one value for each network, the physical cell for LTE and the week for CDMA, so that
    // both members can be told apart in the request.
    ge::Cplane::CellFTAssistance ft;
    ft.networkType = ge::Cplane::kClsCdmaNetwork;
    ft.cellTime.physicalCellId = 17;
    ft.cellTime.weekNum = 2345;
    onDevice([&](Device& d) { d.injectFt1xAssistance(ft); });
    const auto sent = lastRequestOf(ps::Request_Type_INJECT_FT_ASSISTANCE).cell_ft_assistance();
    EXPECT_EQ(sent.network_type(), proto::gnss::Emergency::ClsNetworkType_kClsCdmaNetwork);
    // Both members go out whichever network the answer names.
    EXPECT_TRUE(sent.cell_time().has_eutran_time());
    EXPECT_TRUE(sent.cell_time().has_cdma_time());
    EXPECT_EQ(sent.cell_time().eutran_time().physical_cell_id(), 17u);
    EXPECT_EQ(sent.cell_time().cdma_time().week_num(), 2345u);
    // The fraction was never set here, so its presence shows that a zero is written and not left
    // out.
    EXPECT_TRUE(sent.cell_time().cdma_time().cdma_tow().has_frac_part());
}

// Sends each emergency kind with its payload, without it, or in a case where no callback is
// installed, and checks which ones get through and what the log says about the others.
TEST_F(EmergencyTest, EmergencyReportsReachTheirCallbacksOrAreDropped) {
    make(kGroupA1);
    int summaries = 0, positions = 0, ftRequests = 0, locationIds = 0;
    int networkType = -1;
    std::string summaryPath;
    // fill receives the whole indication, so a case can leave the payload out altogether, which
    // differs from an empty payload.
    auto send = [&](ps::Indication_Type type, auto fill) {
        ps::Indication i;
        i.set_type(type);
        fill(i);
        satd.sendIndication(i.SerializeAsString());
    };
    // Before any callback is installed: dropped with a line.
    send(ps::Indication_Type_EMERG_POSITION_REPORT, [](ps::Indication& i) { i.mutable_position_report(); });
    // Has to finish before the callbacks are installed; otherwise this first report could still
    // reach one and be counted.
    pvtest::drain();
    EXPECT_TRUE(log.contains("#satd,handleEmergencyPositionReport,no callback,dropped"));
    onDevice([&](Device& d) {
        d.setSummaryReportCallback([&](const ge::SummaryReport&, const std::string& path, bool) {
            ++summaries;
            summaryPath = path;
        });
        d.setPositionReportCallback(
            [&](const ge::Cplane::PositionReport*, const gnss::Fix&) { ++positions; });
        d.setCellFtAssistanceRequestCallback([&](const ge::Cplane::CellFTAssistanceRequest* r) {
            ++ftRequests;
            networkType = int(r->networkType);
        });
        d.setSuplLocationIdNeededCallback([&] {
            ++locationIds;
            return 0;
        });
    });
    // An empty payload is handed on, a missing one is dropped. Summary and position each get one
    // of both, so their counts must be 1.
    send(ps::Indication_Type_EMERG_SUMMARY_REPORT, [](ps::Indication& i) { i.mutable_summary_report(); });
    send(ps::Indication_Type_EMERG_SUMMARY_REPORT, [](ps::Indication&) {});
    send(ps::Indication_Type_EMERG_POSITION_REPORT, [](ps::Indication& i) { i.mutable_position_report(); });
    send(ps::Indication_Type_EMERG_POSITION_REPORT, [](ps::Indication&) {});
    send(ps::Indication_Type_EMERG_FT_ASSISTANCE_NEEDED_REPORT,
         [](ps::Indication& i) { i.mutable_cell_ft_assistance_request(); });
    // This kind is only a question and has no payload, so the bare indication is enough to reach
    // its callback.
    send(ps::Indication_Type_EMERG_SUPL_LOCATION_ID_NEEDED_REPORT, [](ps::Indication&) {});
    // No callback is installed for this kind or the two after it, yet the lines expected below
    // name the missing payload: the device looks at the payload before it looks for a callback.
    send(ps::Indication_Type_EMERG_MEASUREMENT_REPORT, [](ps::Indication&) {});
    send(ps::Indication_Type_EMERG_ASSISTANCE_NEEDED_REPORT, [](ps::Indication&) {});
    send(ps::Indication_Type_EMERG_SUPL_SESSION_STATUS_REPORT, [](ps::Indication&) {});
    pvtest::drain();
    EXPECT_EQ(summaries, 1);
    EXPECT_NE(summaryPath.find("lto2.dat"), std::string::npos);
    EXPECT_EQ(positions, 1);
    EXPECT_EQ(ftRequests, 1);
    // The request was empty, so 4 is what the device reports when no network type was sent.
    EXPECT_EQ(networkType, 4);
    EXPECT_EQ(locationIds, 1);
    for (const char* line : {"#satd,handleEmergencySummaryReport,indication missing summary_report",
                             "#satd,handleEmergencyPositionReport,missing position_report",
                             "#satd,handleEmergencyMeasurementReport,missing cplane meas rpt",
                             "#satd,handleEmergencyAssNeededReport,missing asst needed rpt",
                             "#satd,Missing expected members in EMERG_SUPL_SESSION_STATUS_REPORT"})
        EXPECT_TRUE(log.contains(line)) << line;
    // 2 and 3 lead to one sleep and one wake call between them, while 9 is unknown and only
    // logged.
    onDevice([](Device& d) {
        d.onStatusNotification(2);
        d.onStatusNotification(3);
        d.onStatusNotification(9);
    });
    pvtest::drain();
    EXPECT_EQ(calls.count("sleep"), 1u);
    EXPECT_EQ(calls.count("wake"), 1u);
    EXPECT_TRUE(log.contains("#satd,#Warning,Unhandled notification 9"));
}

TEST_F(EmergencyTest, ATruncatedEmergencyPayloadReachesNoCallback) {
    // The indication's own framing is whole; only the payload inside it ends in the middle of a field.
    // What was read before the fault must not reach network-initiated location as a report.
    make(kGroupA1);
    // One counter serves all seven callbacks, since not one of them may run.
    int reports = 0;
    onDevice([&](Device& d) {
        d.setSummaryReportCallback([&](const ge::SummaryReport&, const std::string&, bool) { ++reports; });
        d.setPositionReportCallback([&](const ge::Cplane::PositionReport*, const gnss::Fix&) { ++reports; });
        d.setMeasurementReportCallback([&](const ge::Cplane::MeasurementReport*) { ++reports; });
        d.setAssistanceNeededReportCallback([&](const ge::Cplane::AssistanceNeededReport*) { ++reports; });
        d.setCellFtAssistanceRequestCallback([&](const ge::Cplane::CellFTAssistanceRequest*) { ++reports; });
        d.setSuplSessionStatusCallback([&](const ge::Supl::SessionStatus&) { ++reports; });
        d.setDecodedSuplInitCallback(
            [&](ge::Supl::DecodeResult, uint32_t, unsigned, const ge::Supl::Init&) { ++reports; });
    });
    struct Case {
        ps::Indication_Type type;
        int field;
        std::string payload; // the payload's bytes, the last field cut short
    };
    // Each string is built with an explicit length because a payload may contain zero bytes, which
    // would otherwise end it early.
    const Case cases[] = {
        {ps::Indication_Type_EMERG_SUMMARY_REPORT, 30, std::string("\x78\x02\x98\x01", 4)},
        {ps::Indication_Type_EMERG_POSITION_REPORT, 40, std::string("\x08\x01\x32\x05\x08\x03", 6)},
        {ps::Indication_Type_EMERG_MEASUREMENT_REPORT, 41, std::string("\x08\x01\x22\x03\x08", 5)},
        {ps::Indication_Type_EMERG_ASSISTANCE_NEEDED_REPORT, 42, std::string("\x08\x04\x22\x02\x28", 5)},
        {ps::Indication_Type_EMERG_FT_ASSISTANCE_NEEDED_REPORT, 43, std::string("\x08", 1)},
        {ps::Indication_Type_EMERG_SUPL_SESSION_STATUS_REPORT, 50, std::string("\x08\x05\x31\x00\x00", 5)},
        {ps::Indication_Type_EMERG_DECODED_SUPL_INIT, 51, std::string("\x08\x02\x12\x04\x08", 5)},
    };
    for (const Case& c : cases) {
        ps::Indication head;
        head.set_type(c.type);
        // Index, SIM instance and result are all set, so a decoded SUPL INIT cannot be dropped
        // merely for being incomplete. The damaged payload is then the only reason left.
        head.set_sim_instance(0);
        head.set_supl_init_index(1);
        head.set_supl_init_decode_result(ps::SuplInit_DecodeSuccess);
        std::string bytes = head.SerializeAsString();
        // The payload field's key and length, then the payload.
        uint32_t key = uint32_t(c.field) << 3 | 2;
        // Writes the key as a varint, seven bits at a time from the lowest, with the top bit set
        // while more follow. For field 30 the key is 30 * 8 + 2 = 242, which gives the bytes F2
        // 01.
        for (; key >= 0x80; key >>= 7)
            bytes += char(0x80 | (key & 0x7F));
        bytes += char(key);
        // One byte is enough for the length as long as the payload stays below 128 bytes; the
        // longest here has 6.
        bytes += char(c.payload.size());
        bytes += c.payload;
        ps::Indication check;
        // Guards the test itself: if a payload happened to parse, the zero count below would no
        // longer say anything about truncated input.
        ASSERT_FALSE(check.ParseFromString(bytes)) << ps::Indication_Type_Name(c.type);
        satd.sendIndication(bytes);
    }
    pvtest::drain();
    EXPECT_EQ(reports, 0);
    // All seven are dropped while the indication is being parsed, before any handler for its kind
    // is reached.
    EXPECT_EQ(log.count("#satdClient,Dropping malformed satdIndication"), std::size(cases));
}

TEST_F(EmergencyTest, PreemptiveSessionsAndTheUnsupportedControlPlane) {
    make(kGroupA2);
    QJGnssDeviceFacade::DeviceOperatingContext_t context;
    context.fB13 = true;
    // Starts as true so that the false below has to come from the device. The other tests get true
    // after a controller was set; here none is.
    bool has = true;
    onDevice([&](Device& d) {
        d.startEmergencyPreemptiveSession(context);
        QJGnssControlPlaneStatusReport report;
        has = d.getControlPlaneStatusReport(report);
    });
    EXPECT_FALSE(has);
    auto start = lastRequestOf(ps::Request_Type_START_EMERGENCY_PREEMPTIVE_SESSION);
    // The band 13 flag of the operating context has to arrive in the request's start context.
    EXPECT_TRUE(start.start_context().enablelteband13filter());
    EXPECT_TRUE(log.contains("#satd,b13Enable,1,context.fB13,1"));
    onDevice([](Device& d) { d.stopEmergencyPreemptiveSession(); });
    EXPECT_EQ(sentCount(ps::Request_Type_STOP_EMERGENCY_PREEMPTIVE_SESSION), 1u);
}

}  // namespace qj_gnss_daemon_device_emergency_tests
