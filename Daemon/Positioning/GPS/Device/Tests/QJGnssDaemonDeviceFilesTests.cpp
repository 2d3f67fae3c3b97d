// Assistance files, time transfer, oscillator calibration, clock input and assistance usage, against the
// fake daemon.
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/Tests/AssistanceFileRules.h"
#include "Daemon/Positioning/GPS/Device/Tests/GnssDeviceTestSupport.h"

#include "Daemon/Positioning/GPS/TESSEL/QJTesselMessageDef.h"
#include "Daemon/Positioning/GPS/TESSEL/QJTesselRecords.h"
#include "Platform/Baseband/BrxMsg.h"
#include "Platform/Baseband/PVBasebandPositioningSim.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Testing/PVWaitUntil.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_gnss_daemon_device_files_tests {

using namespace devicetest;
namespace ps = proto::satd;
using Device = QJGnssDaemonDevice;

namespace {

class FilesTest : public DeviceTest {
protected:
    void TearDown() override {
        for (const char* key : {"GpsAssistanceFileDstUrl", "GpsAssistanceFileSrcUrl",
                                "GpsAssistanceRtiDstUrl", "SatdEnableCntin", "SatdEnableLtlInfo"})
            QJDaemonSettings::instance()->remove(key);
        DeviceTest::TearDown();
    }
    // Stored files that pass the injectors' checks: checksummed predicted orbits, and an integrity file
    // signed by the test key, whose table is written below the root.
    struct SoundFiles {
        std::string orbits, integrity;
    };
    SoundFiles soundFiles() {
        EXPECT_TRUE(keys.signer.ok());
        ::chmod(root.writeFile("etc/vantaged/gnss-rti-keys", keys.text()).c_str(), 0644);
        auto text = [](const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); };
        return {text(assistancerules::xtraFile(12000, 2, 0, 3)),
                text(assistancerules::rtiFile({{101, {1, 0, 0, 0}}, assistancerules::signatureRecord()}, 0,
                                              &keys.signer))};
    }
    std::string write(const std::string& name, size_t size) {
        const std::string path = root.path() + "/" + name;
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        return path;
    }
    const assistancerules::TestKeys keys;
};

// The LTL information types and clock-control timeouts the real controller sent to the simulated
// baseband positioning interface.
std::vector<int> sentWords(uint32_t gmid, uint32_t tag) {
    std::vector<int> out;
    for (const pvsim::BasebandPositioning::Sent& sent : pvsim::basebandPositioning().journal()) {
        if (sent.gmid != gmid)
            continue;
        for (const auto& [t, value] : sent.tlvs) {
            if (t != tag || value.size() < 4)
                continue;
            int32_t word = 0;
            std::memcpy(&word, value.data() + value.size() - 4, 4);
            out.push_back(word);
        }
    }
    return out;
}
constexpr uint32_t kLtlRequestGmid = 0x58808000;
constexpr uint32_t kClockControlGmid = 0x58800000;
constexpr uint32_t kClockControlIndicationGmid = 0x59800000;

// type: our information type (0 to 2); the protocol numbers it two higher.
ps::Indication ltlRequest(int type) {
    ps::Indication i;
    i.set_type(ps::Indication_Type_LTL_INFO_REQUEST);
    i.mutable_ltl_info_request()->set_info_type(ps::LtlInfoType(type + 2));
    return i;
}

} // namespace

TEST_F(FilesTest, FileDescriptorsFollowTheHardwareAndTheSettings) {
    make(kGroupB);
    const std::string cache = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
    QJDaemonSettings::instance()->set("GpsAssistanceFileDstUrl", std::string()); // empty counts as absent
    onDevice([&](Device& d) {
        auto file = d.getAssistanceFileInfo();
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->fSourceUrl, "https://gnssassist.veltrix.com/xof/GPS_GLO_QZS_GAL_SBA.xof");
        EXPECT_EQ(file->fDestUrl, cache + "GPS_GLO_QZS_GAL_SBA.xof");
        EXPECT_EQ(d.getSimulatorAssistanceFileInfo(), nullptr); // not in simulator mode
        auto rti = d.getRtiFileInfo();
        EXPECT_EQ(rti->fSourceUrl, "https://gnssassist.veltrix.com/xof/current.rti");
        EXPECT_EQ(d.rtiFilePath(), cache + "current.rti");
    });
    EXPECT_TRUE(
        log.contains("#satd,#simu,invalid use of getSimulatorAssistanceFileInfo, simulator mode is off"));

    // Settings place files below the root; one that climbs out of it is ignored.
    QJDaemonSettings::instance()->set("GpsAssistanceFileDstUrl", std::string("/var/tmp/lto.bin"));
    QJDaemonSettings::instance()->set("GpsAssistanceRtiDstUrl", std::string("/var/../../../etc/rti"));
    QJDaemonSettings::instance()->set("GpsAssistanceFileSrcUrl", std::string("https://example.invalid/f"));
    again();
    make(kGroupA1, false, true);
    onDevice([&](Device& d) {
        auto file = d.getAssistanceFileInfo();
        EXPECT_EQ(file->fSourceUrl, "https://example.invalid/f");
        EXPECT_EQ(file->fDestUrl, PVRoot::path("/var/tmp/lto.bin"));
        EXPECT_EQ(d.getRtiFileInfo()->fDestUrl, cache + "rti.dat");
        auto simulator = d.getSimulatorAssistanceFileInfo();
        ASSERT_NE(simulator, nullptr);
        EXPECT_TRUE(simulator->fSourceUrl.empty());
        EXPECT_EQ(simulator->fDestUrl, PVRoot::path("/var/tmp/lto.bin"));
    });
    QJDaemonSettings::instance()->remove("GpsAssistanceFileDstUrl");
    onDevice(
        [&](Device& d) { EXPECT_EQ(d.getSimulatorAssistanceFileInfo()->fDestUrl, cache + "sim_lto2.dat"); });
    std::unique_ptr<QJGnssAssistanceFile> generic = std::make_unique<QJGnssAssistanceFileGeneric>("", "/x");
    EXPECT_EQ(generic->destination(), "/x");
}

TEST_F(FilesTest, FilesAreInjectedWholeOrRefused) {
    make(kGroupA1);
    const std::string empty = write("empty.dat", 0);
    const std::string small = write("small.dat", 1000);
    const std::string large = write("large.dat", Device::kMaximumInjectedFileBytes + 1);
    const std::string link = root.path() + "/link.dat";
    ASSERT_EQ(symlink(small.c_str(), link.c_str()), 0);
    std::vector<AssistanceFileInjectionResponse> responses;
    auto done = [&](AssistanceFileInjectionResponse r) { responses.push_back(r); };
    const size_t before = sentCount(ps::Request_Type_INJECT_ASSISTANCE_FILE);
    onDevice([&](Device& d) {
        EXPECT_TRUE(d.injectAssistanceFile(empty, nullptr));
        EXPECT_TRUE(d.injectAssistanceFile(small, done));
        EXPECT_FALSE(d.injectAssistanceFile(large, done));   // above one message: refused, not sent
        EXPECT_FALSE(d.injectAssistanceFile(link, nullptr)); // never through a link
        EXPECT_FALSE(d.injectRtiFile(root.path() + "/missing"));
        EXPECT_TRUE(d.injectRtiFile(small));
    });
    EXPECT_EQ(sentCount(ps::Request_Type_INJECT_ASSISTANCE_FILE) - before, 2u);
    EXPECT_EQ(responses, std::vector<AssistanceFileInjectionResponse>{kInjectionFailed});
    EXPECT_TRUE(log.contains("#satd,#Warning,injectAssistanceFile,callback not supported"));
    EXPECT_TRUE(log.contains("above the limit of one request"));
    EXPECT_TRUE(log.contains("#satd,Could not read RTI file,"));
    EXPECT_EQ(lastRequestOf(ps::Request_Type_INJECT_ASSISTANCE_FILE)
                  .inject_assistance_file()
                  .predictions_file()
                  .size(),
              1000u);
    EXPECT_EQ(lastRequestOf(ps::Request_Type_INJECT_RTI_FILE).inject_rti_file().rti_file().size(), 1000u);
    EXPECT_EQ(state(), Device::Ready);
}

// The stored copies reach the engine at every start only when they pass the injectors' checks: a copy
// cut short by a full disk or of random bytes is not injected (its downloader fetches it again).
TEST_F(FilesTest, StoredFilesAreInjectedAtAStartOnlyWhenTheyPassTheChecks) {
    const auto [orbits, integrity] = soundFiles();
    const std::string cache = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
    std::filesystem::create_directories(cache);
    make(kGroupA1);
    struct Case {
        const char* what;
        std::string orbits, integrity;
        bool injected;
    } cases[] = {
        {"cut short", orbits.substr(0, 10500), integrity.substr(0, integrity.size() - 1), false},
        {"random bytes", std::string(12000, 'x'), std::string(100, 'x'), false},
        {"sound", orbits, integrity, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(cache + "lto2.dat", std::ios::binary) << c.orbits;
        std::ofstream(cache + "rti.dat", std::ios::binary) << c.integrity;
        satd.clearJournal();
        onDevice([](Device& d) { d.start({}); });
        EXPECT_EQ(sentCount(ps::Request_Type_INJECT_ASSISTANCE_FILE), c.injected ? 1u : 0u);
        EXPECT_EQ(sentCount(ps::Request_Type_INJECT_RTI_FILE), c.injected ? 1u : 0u);
        if (c.injected) {
            EXPECT_EQ(lastRequestOf(ps::Request_Type_INJECT_ASSISTANCE_FILE)
                          .inject_assistance_file()
                          .predictions_file(),
                      orbits);
            EXPECT_EQ(lastRequestOf(ps::Request_Type_INJECT_RTI_FILE).inject_rti_file().rti_file(),
                      integrity);
        }
        onDevice([](Device& d) { d.stop(); });
    }
}

TEST_F(FilesTest, TimeTransferMarksAndPulseValidity) {
    make(kGroupA1);
    std::vector<GNSS::TimeTransferPulseTime> pulses;
    gnss::TimeTransferData data;
    data.isGpsWeekValid = true;
    data.gpsTimeNs = (uint64_t(Device::buildGpsWeek()) + 1) * 604800ull * 1000000000ull;
    data.gpsTimeUncertaintyNs = 20;
    data.receiverClockNs = 77;
    onDevice([&](Device& d) {
        d.startTimeTransfer([](bool) {}, [&](GNSS::TimeTransferPulseTime p) { pulses.push_back(p); });
        d.handleTimeTransferData(data, {100, 100}); // before = after: refused
        d.handleTimeTransferData(data, {0, 100});
        d.handleTimeTransferData(data, {100, 100 + 1000001});
        gnss::TimeTransferData noWeek = data;
        noWeek.isGpsWeekValid = false;
        d.handleTimeTransferData(noWeek, {100, 200});
    });
    EXPECT_EQ(log.count("#satd,#tt,#Warning,invalid ttPulseMark"), 2u);
    ASSERT_EQ(pulses.size(), 2u);
    EXPECT_EQ(pulses[0].ticksAfter - pulses[0].ticksBefore, 1000001u);
    EXPECT_EQ(pulses[0].receiverClock, 77u);
    EXPECT_EQ(pulses[0].biasNs, 0);
    EXPECT_FALSE(pulses[0].isValid());  // leap seconds unknown, the mark too wide, no source
    EXPECT_EQ(pulses[1].gpsTimeNs, 0u); // no GPS week: delivered with the defaults
    EXPECT_EQ(pulses[1].uncertaintyNs, -1);
    EXPECT_FALSE(pulses[1].isValid());
    EXPECT_EQ(sentCount(ps::Request_Type_CLEAN_TIME_TRANSFER_PULSE), 2u);

    GNSS::TimeTransferPulseTime p;
    p.uncertaintyNs = 1e6f;
    p.leapSecondsValid = true;
    p.receiverClock = 1;
    p.biasNs = 0;
    p.ticksBefore = 10;
    p.ticksAfter = 10 + 1000000;
    p.timeSource = GNSS::TimeSourceGnss;
    p.gpsTimeNs = uint64_t(GNSS::buildGpsWeek()) * 604800ull * 1000000000ull; // the strict bound
    EXPECT_FALSE(p.isValid());
    p.gpsTimeNs += 1;
    EXPECT_TRUE(p.isValid());
    p.ticksAfter += 1;
    EXPECT_FALSE(p.isValid());
}

// The baseband's LTL indication, as the modem sends it: the record's fields one tag each, in order.
BrxMsg ltlIndication(const QBXXccLtlIndCb& record) {
    const size_t sizes[] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 540, 270, 4, 2, 16, 1, 1, 2, 1, 2, 2};
    BrxMsg msg(*QJTesselMessageDef::gmidFor(QJTesselMessageDef::kXccLtlInd));
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    size_t at = 0;
    for (uint32_t tag = 1; tag <= std::size(sizes); ++tag) {
        msg.pack(tag, bytes + at, sizes[tag - 1]);
        at += sizes[tag - 1];
    }
    return msg;
}

TEST_F(FilesTest, TheBasebandsLtlRecordReachesTheDaemonWhole) {
    QJDaemonSettings::instance()->set("SatdEnableLtlInfo", true);
    make(kGroupA1);
    auto& sim = pvsim::basebandPositioning();
    sim.reset();
    sim.setUp(true);
    std::shared_ptr<QJTesselController> tessel;
    onDevice([&](Device& d) {
        tessel = std::make_shared<QJTesselController>(queue, false);
        d.setTesselController(tessel, tessel);
    });
    satd.sendIndication(ltlRequest(2).SerializeAsString());
    ASSERT_TRUE(pvtest::waitUntil([] { return sentWords(kLtlRequestGmid, 3) == std::vector<int>{2}; }));
    struct Case {
        int32_t result, basebandType;
        bool success;
        ps::LtlInfoType type;
    } cases[] = {
        {0, -1, true, ps::LtlInfoType_kInvalid},        {0, 0, true, ps::LtlInfoType_kInitial},
        {0, 1, true, ps::LtlInfoType_kLtlRefitted},     {-3, 2, false, ps::LtlInfoType_kLearntArray},
        {0, 5, true, ps::LtlInfoType_PROTOBUF_DEFAULT}, // a set the protocol does not name
    };
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.basebandType);
        QBXXccLtlIndCb record{};
        record.result = c.result;
        record.infoType = c.basebandType;
        record.c5 = -5;
        record.c0 = 7;
        record.clockId = 3;
        record.ltlUpdateCount = 11;
        record.sCurveVal[0] = -1;
        record.sCurveVal[134] = 134;
        record.sCurveHistory[134] = 65535;
        record.coeffCalibrated = 1;
        record.refTemp = -20;
        record.correctionFactor[7] = -3;
        record.postCalVersion = 9;
        record.adcGain = 40000;
        record.adcOffset = 12;
        sim.indicate(ltlIndication(record));
        ASSERT_TRUE(
            pvtest::waitUntil([&] { return sentCount(ps::Request_Type_INJECT_LTL_INFO) == sent + 1; }));
        ++sent;
        const ps::LtlInfo info = lastRequestOf(ps::Request_Type_INJECT_LTL_INFO).inject_ltl_info();
        // Every field is on the wire, whatever the record holds.
        EXPECT_TRUE(info.has_success() && info.has_error_code() && info.has_info_type() &&
                    info.has_initial_params() && info.has_lut_params() && info.has_current_src_calib() &&
                    info.has_rac_pmic_adcr_pre_cal());
        EXPECT_EQ(info.success(), c.success);
        EXPECT_EQ(info.info_type(), c.type);
        EXPECT_EQ(info.initial_params().c5(), -5);
        EXPECT_EQ(info.initial_params().c0(), 7);
        EXPECT_TRUE(info.initial_params().coeff_calibrated());
        EXPECT_EQ(info.initial_params().ref_temp(), -20);
        EXPECT_EQ(info.initial_params().clock_id(), 3u);
        EXPECT_EQ(info.lut_params().ltl_update_count(), 11u);
        ASSERT_EQ(info.lut_params().s_curve_val_size(), 135);
        EXPECT_EQ(info.lut_params().s_curve_val(0), -1);
        EXPECT_EQ(info.lut_params().s_curve_val(134), 134);
        ASSERT_EQ(info.lut_params().s_curve_history_size(), 135);
        EXPECT_EQ(info.lut_params().s_curve_history(134), 65535u); // widened without sign
        ASSERT_EQ(info.current_src_calib().correction_factor_size(), 8);
        EXPECT_EQ(info.current_src_calib().correction_factor(7), -3);
        EXPECT_EQ(info.current_src_calib().post_cal_version(), 9u);
        EXPECT_EQ(info.rac_pmic_adcr_pre_cal().adc_gain(), 40000);
        EXPECT_EQ(info.rac_pmic_adcr_pre_cal().adc_offset(), 12u);
    }
}

TEST_F(FilesTest, LtlRequestsAreDeferredReplacedAndDropped) {
    QJDaemonSettings::instance()->set("SatdEnableLtlInfo", true);
    QJDaemonSettings::instance()->set("SatdEnableCntin", true);
    make(kGroupA1);
    satd.sendIndication(ltlRequest(1).SerializeAsString());
    pvtest::drain();
    EXPECT_TRUE(log.contains("#satd,#xocal,#Warning,Requested but servicing controller not instantiated"));
    // The real controller, over the simulated interface, which tells the device when it is on.
    auto& sim = pvsim::basebandPositioning();
    sim.reset();
    sim.setUp(false);
    std::shared_ptr<QJTesselController> tessel;
    onDevice([&](Device& d) {
        tessel = std::make_shared<QJTesselController>(queue, false);
        d.setTesselController(tessel, tessel);
    });
    pvtest::drain();
    auto requested = [] { return sentWords(kLtlRequestGmid, 3); };
    satd.sendIndication(ltlRequest(1).SerializeAsString());
    satd.sendIndication(ltlRequest(2).SerializeAsString());
    pvtest::drain();
    EXPECT_TRUE(requested().empty());
    EXPECT_TRUE(log.contains("#satd,#xocal,req update,old,1,new,2"));
    sim.setUp(true); // the LTL request goes out only now, on the interface's own news
    pvtest::drain();
    EXPECT_EQ(requested(), std::vector<int>{2});
    GnssHal::ExtensionsAlder::LtlInfo info;
    info.success = false;
    info.infoType = GnssHal::ExtensionsAlder::LtlInfoType(2);
    info.c5 = 5;
    onDevice([&](Device& d) {
        d.handleLtlInfoInd(QJTesselController::InterfaceOn, nullptr);
        d.handleLtlInfoInd(QJTesselController::InfoFromModem, &info); // still forwarded
        d.handleLtlInfoInd(QJTesselController::InfoFromModem, nullptr);
        d.handleLtlInfoInd(QJTesselController::InfoRequestFailed, nullptr);
    });
    pvtest::drain();
    EXPECT_EQ(requested(), std::vector<int>{2});
    EXPECT_EQ(sentCount(ps::Request_Type_INJECT_LTL_INFO), 1u);
    EXPECT_TRUE(log.contains("#Warning,#satd,#xocal,ind,success,0,infoType,2,coeff,5"));
    EXPECT_TRUE(log.contains("#satd,#xocal,nullInfo"));
    EXPECT_TRUE(log.contains("#satd,#xocal,reqFailed"));
    satd.sendIndication(ltlRequest(0).SerializeAsString()); // ready: asked at once
    pvtest::drain();
    EXPECT_EQ(requested(), (std::vector<int>{2, 0}));

    // Off again, a request waits; an InterfaceOn without a controller drops it.
    onDevice([&](Device& d) { d.handleLtlInfoInd(QJTesselController::InterfaceOff, nullptr); });
    satd.sendIndication(ltlRequest(1).SerializeAsString());
    pvtest::drain();
    onDevice([&](Device& d) {
        d.setTesselController(nullptr, tessel);
        d.handleLtlInfoInd(QJTesselController::InterfaceOn, nullptr);
        d.setTesselController(tessel, tessel);
        d.handleLtlInfoInd(QJTesselController::InterfaceOn, nullptr);
    });
    pvtest::drain();
    EXPECT_EQ(requested().size(), 2u);

    // Clock input: enabling installs the status callback (told at once that the interface is on) and
    // asks for clock control; each status reaches the daemon.
    satd.sendCntinClockControl(true);
    pvtest::drain();
    EXPECT_EQ(sentWords(kClockControlGmid, 1), std::vector<int>{-1});
    EXPECT_EQ(lastRequestOf(ps::Request_Type_CNTIN_STATUS_UPDATE).cntin_status_update().status(),
              ps::CntinStatus_kEnableFailed); // the simulation refuses it
    EXPECT_TRUE(sim.indicationRegistered(kClockControlIndicationGmid));
    struct Mapping {
        QBXXccClockControlIndCbParams indication;
        ps::CntinStatus status;
    };
    for (const Mapping& m : {Mapping{{0, 1, 0, 1, 0, 0, 0}, ps::CntinStatus_kEnabled},
                             Mapping{{0, 1, -1, 1, 0, 0, 0}, ps::CntinStatus_kDisabled}}) {
        BrxMsg indication(kClockControlIndicationGmid);
        indication.pack(1, &m.indication, sizeof m.indication);
        sim.indicate(indication);
        pvtest::drain();
        EXPECT_EQ(lastRequestOf(ps::Request_Type_CNTIN_STATUS_UPDATE).cntin_status_update().status(),
                  m.status);
    }
    satd.sendCntinClockControl(false);
    pvtest::drain();
    EXPECT_EQ(sentWords(kClockControlGmid, 1), (std::vector<int>{-1, 0}));
    EXPECT_EQ(lastRequestOf(ps::Request_Type_CNTIN_STATUS_UPDATE).cntin_status_update().status(),
              ps::CntinStatus_kDisableFailed);
    sim.setUp(false);
    pvtest::drain();
    EXPECT_EQ(lastRequestOf(ps::Request_Type_CNTIN_STATUS_UPDATE).cntin_status_update().status(),
              ps::CntinStatus_kInterfaceOff);
    // Each status the proxy may report, unknown values included.
    for (const auto& [xcc, status] : {std::pair<int, ps::CntinStatus>{2, ps::CntinStatus_kEnableFailed},
                                      {4, ps::CntinStatus_kInterfaceOn},
                                      {9, ps::CntinStatus_PROTOBUF_DEFAULT}}) {
        onDevice([&, xcc = xcc](Device& d) { d.handleXccStatus(QJXccControllerProxy::XccStatus(xcc)); });
        pvtest::drain();
        EXPECT_EQ(lastRequestOf(ps::Request_Type_CNTIN_STATUS_UPDATE).cntin_status_update().status(), status)
            << xcc;
    }
    onDevice([&](Device& d) { d.setTesselController(nullptr, nullptr); });
    queue->sync([&] { tessel.reset(); });
    pvtest::drain();
    sim.reset();
}

TEST_F(FilesTest, InjectedFilesComeBackAsDecodedSummaries) {
    make(kGroupA1);
    std::string dest, rti;
    onDevice([&](Device& d) {
        dest = d.getAssistanceFileInfo()->fDestUrl;
        rti = d.getRtiFileInfo()->fDestUrl;
    });
    ASSERT_TRUE(PVRoot::makeDirectories(dest.substr(0, dest.rfind('/')), 0755));
    const auto [orbits, integrity] = soundFiles();
    std::ofstream(dest, std::ios::binary) << orbits;
    std::ofstream(rti, std::ios::binary) << integrity;
    onDevice([&](Device& d) { d.injectStoredAssistanceFiles(); });
    pvtest::drain();
    GNSS::GnssSessionData data;
    onDevice([&](Device& d) { data = d.fSessionData; });
    EXPECT_EQ(data.fEphemerisFileDigests.size(), 1u);
    EXPECT_EQ(data.fRtiFileDigests.size(), 1u);
    EXPECT_EQ(data.fEphemerisIntegrityCheckResult, 0);
    EXPECT_TRUE(data.fEphemerisFileTimeValid);
    EXPECT_EQ(data.fAssistanceFileRequestCount, 1u);
    EXPECT_EQ(data.fRtiFileRequestCount, 1u);
}

TEST_F(FilesTest, AssistanceUsageAndDecodedFilesFillTheSessionRecord) {
    make(kGroupA1);
    GNSS::GnssSessionData data;
    onDevice([&](Device& d) {
        d.countAssistanceUsed((1ull << 3) | (1ull << 4) | (1ull << 9) | (1ull << 2) | (1ull << 19) |
                              (1ull << 1));
        d.countAssistanceUsed(1ull << 4);
        data = d.fSessionData;
    });
    EXPECT_EQ(data.fAssistanceUsedCountA, 2u);
    EXPECT_EQ(data.fAssistanceUsedCountB, 2u);
    EXPECT_EQ(data.fAssistanceUsedBitCounts[0], 1u);  // bit 9
    EXPECT_EQ(data.fAssistanceUsedBitCounts[9], 1u);  // bit 2
    EXPECT_EQ(data.fAssistanceUsedBitCounts[13], 1u); // bit 19
    uint64_t total = 0;
    for (uint64_t n : data.fAssistanceUsedBitCounts)
        total += n;
    EXPECT_EQ(total, 3u); // bit 1 is not counted

    // A decoded predicted-orbit file puts its digest into the record; integrity failure gives 12.
    std::string dest;
    onDevice([&](Device& d) { dest = d.getAssistanceFileInfo()->fDestUrl; });
    ASSERT_TRUE(PVRoot::makeDirectories(dest.substr(0, dest.rfind('/')), 0755));
    std::ofstream(dest, std::ios::binary) << "orbits";
    ps::Indication ee;
    ee.set_type(ps::Indication_Type_DECODED_EXTENDED_EPHEMERIS);
    ee.mutable_decoded_extended_ephemeris()->set_m_is_data_integrity_valid(false);
    satd.sendIndication(ee.SerializeAsString());
    ps::Indication missing;
    missing.set_type(ps::Indication_Type_DECODED_RTI);
    satd.sendIndication(missing.SerializeAsString());
    pvtest::drain();
    onDevice([&](Device& d) { data = d.fSessionData; });
    EXPECT_EQ(data.fEphemerisFileDigests.size(), 1u);
    EXPECT_EQ(data.fEphemerisIntegrityCheckResult, 12);
    EXPECT_TRUE(log.contains("#satd,EE integrity failure"));
    EXPECT_TRUE(log.contains("#satd,Indication missing decoded Rti"));
}

}  // namespace qj_gnss_daemon_device_files_tests
