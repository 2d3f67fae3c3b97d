// The interface controller made for a real GNSS daemon device (against the fake GNSS daemon) over the
// simulated baseband positioning interface, on the virtual clock: one controller per SIM instance, the
// routing of emergency states, telephony slots, settings and baseband indications by instance, the
// merged status report and constellation mask as the device asks for them, one begin and one end per
// session, reports without a session dropped, and a control-plane answer that names its instance.
#include "Daemon/Positioning/GPS/NILR/QJNilrInterfaceController.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Device/Tests/GnssDeviceTestSupport.h"
#include "Daemon/Positioning/GPS/NILR/QJNilrSupl.h"
#include "Daemon/Positioning/GPS/QJGnssControlPlaneStatusReport.h"
#include "Daemon/Positioning/GPS/SUPL/QJUdpListener.h"
#include "Daemon/Positioning/GPS/TESSEL/QJTesselMessageDef.h"
#include "Daemon/Positioning/GPS/TESSEL/QJTesselRecords.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"
#include "Platform/Baseband/BrxMsg.h"
#include "Platform/Baseband/PVBasebandPositioningSim.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Net/PVNetSim.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonyConstants.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace ps = proto::satd;
namespace md = QJTesselMessageDef;
using EC = QJEmergencyController;
using Usage = EC::LocationSettings::Emergency::Settings;
using Hardware = QJPlatformInfo::Hardware;

constexpr Hardware kOneSim = devicetest::kGroupA1;  // one SIM instance
constexpr Hardware kTwoSims = devicetest::kGroupB;  // paired cellular: two
constexpr Hardware kCellularWatch = 87;             // its own cellular radio: the telephony service

// A baseband record sent as its consecutive tags (tag 1 upward, each of its size).
BrxMsg consecutive(int32_t id, const void* record, std::initializer_list<size_t> sizes) {
    BrxMsg msg(*md::gmidFor(id));
    const uint8_t* bytes = static_cast<const uint8_t*>(record);
    uint32_t tag = 1;
    for (size_t size : sizes) {
        msg.pack(tag++, bytes, size);
        bytes += size;
    }
    return msg;
}

// The baseband's start (0) or end (1) of its control-plane session.
BrxMsg locationRequestStatus(uint32_t instance, int status) {
    QJQBXLpPosLocationRequestStatusIndParams r;
    std::memset(&r, 0, sizeof r);
    r.instance = instance;
    r.sessionInfo.sessionId = 7;
    r.status = QBXLpLocationRequestStatus(status);
    return consecutive(md::kLpPosLocationRequestStatusInd, &r, {4, 12, 4, 4});
}

// A single-shot MS-based LPP request with a 20 s response time.
BrxMsg positionRequest(uint32_t instance, uint32_t sessionId) {
    QJQBXLpMeasurePositionReqParams r;
    std::memset(&r, 0, sizeof r);
    r.instance = instance;
    r.method = QBXLpMethodType(1);
    r.responseTime = 20;
    r.horizontalAccuracy = 20;
    r.reportAmount = 1;
    r.posProtocol = QBXLpPosProtocol(2);
    r.sessionId = sessionId;
    return consecutive(md::kLpMeasurePositionReq, &r,
                       {4, 2, 4, 2, 1, 4, 4, 4, 1, 1, 1, 4, 4, 4, 2, 4, 4, 4, 4, 1, 1, 1, 4, 4});
}

class NilrInterfaceTest : public devicetest::DeviceTest {
protected:
    void SetUp() override {
        sim.reset();
        DeviceTest::SetUp();
    }
    void TearDown() override {
        destroy();
        sim.reset();
        DeviceTest::TearDown();
    }
    // A device with its interface controller, as the GNSS controller's start makes them.
    void build(Hardware hardware, bool conformance = false) {
        make(hardware, conformance);
        queue->sync([&] {
            QJNilrInterfaceController::attachTo(*device, queue, conformance,
                                                [this](Emergency::QJEmergencySessionReport r) {
                                                    calls.add("report");
                                                    reports.push_back(r);
                                                });
            nifc = dynamic_cast<QJNilrInterfaceController*>(device->nilrInterfaceController());
        });
        ASSERT_NE(nifc, nullptr);
        pvtest::drain();
    }
    template <class F> void onNifc(F&& f) {
        queue->sync([&] { f(*nifc); });
        pvtest::drain();
    }
    void state(EC::EmergencyState s) {
        onDevice([&](QJGnssDaemonDevice& d) { d.handleEmergencyStateChange(s); });
    }
    void settingsFor(uint32_t instance, const std::function<void(EC::LocationSettings&)>& change = {}) {
        EC::LocationSettings s;
        s.simInstance = EC::SimInstance(instance);
        if (change)
            change(s);
        onDevice([&](QJGnssDaemonDevice& d) { d.handleEmergencySettingsChange(s, EC::kCarrierChanged); });
    }
    void telephony(const char* name, std::optional<int64_t> slot, std::vector<uint8_t> payload = {1, 2, 3}) {
        PVDictionaryRef info;
        if (slot) {
            info = QJTelvoxUtils::createSuplPayloadDictionary(uint32_t(*slot),
                                                              PVData::create(std::move(payload)));
        } else {
            info = PVMutableDictionary::create();
        }
        onDevice([&](QJGnssDaemonDevice& d) {
            d.onTelephonyNotification(QJTelephonyService_Type::Notification(name),
                                      QJTelephonyService_Type::NotificationData(info));
        });
    }
    // The interface's invoke lines with a text, as "<instance>" each, in order.
    std::vector<int> invoked(const std::string& what) {
        std::vector<int> out;
        const std::string prefix = "#nilr,#nifc,invoke,";
        for (const std::string& line : log.lines()) {
            const size_t at = line.find(prefix);
            if (at == std::string::npos || line.find(what, at) == std::string::npos)
                continue;
            out.push_back(std::atoi(line.c_str() + at + prefix.size()));
        }
        return out;
    }
    size_t sentToBaseband(int32_t id) {
        size_t n = 0;
        for (const auto& s : sim.journal())
            n += s.gmid == *md::gmidFor(id);
        return n;
    }

    pvsim::BasebandPositioning& sim = pvsim::basebandPositioning();
    QJNilrInterfaceController* nifc = nullptr;
    std::vector<Emergency::QJEmergencySessionReport> reports;
};

} // namespace

// The interface controller is made on the hardware whose GNSS daemon answers the network, and only with a
// cellular radio; other GNSS daemon hardware makes none even when its profile names a cellular radio.
TEST_F(NilrInterfaceTest, MadeOnlyOnTheNetworkInitiatedHardwareWithACellularRadio) {
    struct Case {
        Hardware hardware;
        int64_t providers; // -1: the hardware's own
        bool supported;
    };
    const Case cases[] = {
        {87, -1, true},        {99, -1, true},  {117, 1, true},  {119, 1, true}, {108, -1, true},
        {79, 0x40010A, false}, {79, 1, true},   {80, 1, false},  {81, 1, false}, {104, 1, false},
        {105, 1, false},       {113, 1, false}, {115, 1, false}, {84, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "hardware " << c.hardware << " providers " << c.providers);
        if (c.providers >= 0)
            pvtest::writeDeviceProfile(
                root, PVDictionary::create(
                          {{"Answers", PVDictionary::create(
                                           {{"LocationProviders", PVNumber::createSInt64(c.providers)}})}}));
        else
            pvtest::writeDeviceProfile(root, PVDictionary::create({}));
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        EXPECT_EQ(QJNilrInterfaceController::isSupported(), c.supported);
    }
    pvtest::writeDeviceProfile(root, PVDictionary::create({}));
    QJPlatformInfo::resetCachesForTesting();
}

TEST_F(NilrInterfaceTest, OneControllerPerSimInstanceAndEveryIndicationRegistered) {
    struct Case {
        Hardware hardware;
        bool second;
    };
    for (const Case& c : {Case{kOneSim, false}, Case{kTwoSims, true}}) {
        SCOPED_TRACE(c.hardware);
        sim.setUp(false);
        build(c.hardware);
        EXPECT_TRUE(log.contains("#nilr,#nifc,create,success,1"));
        EXPECT_EQ(log.contains("#nilr,#nifc,create,success,2"), c.second);
        EXPECT_NE(nifc->controller(EC::kEmgSim1), nullptr);
        EXPECT_EQ(nifc->controller(EC::kEmgSim2) != nullptr, c.second);
        for (int32_t id : {4, 5, 21, 18, 23, 24, 16, 29, 28, 30, 31})
            EXPECT_TRUE(sim.indicationRegistered(*md::gmidFor(id))) << id;
        // The baseband's status reached each controller once, at construction.
        EXPECT_EQ(log.count("#ins0,#nilr,#nict,process_BasebandPowerStatus"), 1u);
        EXPECT_EQ(log.count("#ins1,#nilr,#nict,process_BasebandPowerStatus"), c.second ? 1u : 0u);
        // The device now has the baseband positioning interface and a real control-plane report.
        QJGnssControlPlaneStatusReport report;
        bool has = false;
        onDevice([&](QJGnssDaemonDevice& d) { has = d.getControlPlaneStatusReport(report); });
        EXPECT_TRUE(has);
        EXPECT_EQ(report.statusMask, 0u);
        EXPECT_EQ(invoked("getControlPlaneStatusReport"), c.second ? (std::vector<int>{0, 1}) : (std::vector<int>{0}));
        again();
    }
}

TEST_F(NilrInterfaceTest, EmergencyStatesReachTheirInstances) {
    struct Case {
        Hardware hardware;
        EC::EmergencyState state;
        std::vector<int> told;     // instances told, in order
        std::vector<bool> inEmergency; // afterwards, per controller
    };
    const Case cases[] = {
        {kOneSim, EC::kNone, {0}, {false}},
        {kOneSim, EC::kCellular, {0}, {true}},
        {kOneSim, EC::kWifi, {0}, {false}},
        {kOneSim, EC::kPresumedCellularEmergency, {0}, {true}},
        {kTwoSims, EC::kCellular, {0, 1}, {true, false}},
        {kTwoSims, EC::kCellularS, {1, 0}, {false, true}},
        {kTwoSims, EC::kWifi, {0}, {false, false}},
        {kTwoSims, EC::kPresumedCellularEmergency, {0, 1}, {true, true}},
        {kTwoSims, EC::kQJEmergencyEnablementAssertion, {0, 1}, {false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hardware) + " state " + std::to_string(c.state));
        build(c.hardware);
        log.clear();
        state(c.state);
        EXPECT_EQ(invoked("process_EmergencyMode"), c.told);
        for (size_t i = 0; i < c.inEmergency.size(); ++i)
            EXPECT_EQ(nifc->controller(EC::SimInstance(i))->isCellularEmergency(), c.inEmergency[i]) << i;
        again();
    }
}

TEST_F(NilrInterfaceTest, TelephonyAndSettingsReachOnlyTheirInstance) {
    struct Case {
        Hardware hardware;
        const char* name;
        std::optional<int64_t> slot;
        std::vector<int> told;
        const char* dropped; // the line that says why, or null
    };
    const Case cases[] = {
        {kTwoSims, "kSuplInitPayloadNotification", 2, {1}, nullptr},
        {kOneSim, "kSuplInitPayloadNotification", 2, {}, "onTelephonyNotification,kSuplInitPayloadNotification,invalidInstance,slot,2"},
        {kTwoSims, "kSuplInitPayloadNotification", 1, {0}, nullptr},
        {kTwoSims, "kSuplInitPayloadNotification", 0, {}, "invalidInstance,slot,0"},
        {kTwoSims, "kSuplInitPayloadNotification", 3, {}, "invalidInstance,slot,3"},
        {kTwoSims, "kSimStatusChangeNotification", std::nullopt, {}, "onTelephonyNotification,kSimStatusChangeNotification,slot,na"},
        {kTwoSims, "kCellRefreshNotification", 2, {0}, nullptr},
        {kTwoSims, "kQJTelephonyServiceDisconnectedNotification", std::nullopt, {0, 1}, nullptr},
        {kTwoSims, "kHandsetInfoNotification", 1, {}, "#nilr,#nifc,#Warning,unhandledNotification,kHandsetInfoNotification"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " hardware " + std::to_string(c.hardware));
        build(c.hardware);
        log.clear();
        telephony(c.name, c.slot);
        EXPECT_EQ(invoked("onTelephonyNotification(notification, data)"), c.told);
        if (c.dropped) {
            EXPECT_TRUE(log.contains(c.dropped));
        }
        again();
    }

    // Settings name their instance; 255 (no SIM) and an instance the hardware lacks are dropped.
    build(kTwoSims);
    settingsFor(1, [](EC::LocationSettings& s) { s.supl.port = 7300; });
    EXPECT_EQ(nifc->controller(EC::kEmgSim2)->locationSettings().supl.port, 7300);
    EXPECT_NE(nifc->controller(EC::kEmgSim1)->locationSettings().supl.port, 7300);
    settingsFor(255, [](EC::LocationSettings& s) { s.supl.port = 7400; });
    EXPECT_TRUE(log.contains("#nilr,#nifc,#Warning,#EmergSettings, Unexpected instance,255"));
    EXPECT_NE(nifc->controller(EC::kEmgSim1)->locationSettings().supl.port, 7400);
    EXPECT_EQ(nifc->controller(EC::kEmgSim2)->locationSettings().supl.port, 7300);
    again();
    build(kOneSim);
    settingsFor(1);
    EXPECT_TRUE(log.contains("Unexpected instance,1"));

    // The lock-out reaches every controller.
    onDevice([](QJGnssDaemonDevice& d) { d.handleNilrLockoutStatus(true); });
    EXPECT_TRUE(nifc->controller(EC::kEmgSim1)->isLockedOut());
}

TEST_F(NilrInterfaceTest, TheDeviceRestrictsTheConstellationsBothInstancesDisable) {
    build(kTwoSims);
    settingsFor(0, [](EC::LocationSettings& s) {
        s.emergency.controlPlane.beidou = s.emergency.userPlane.beidou = Usage::kDeviceBased;
        s.emergency.controlPlane.glonass = Usage::kDisabled; // 0x02
    });
    settingsFor(1, [](EC::LocationSettings& s) {
        s.emergency.controlPlane.beidou = s.emergency.userPlane.beidou = Usage::kDeviceBased;
        s.emergency.userPlane.galileo = Usage::kDisabled; // 0x08
        s.emergency.controlPlane.sbas = Usage::kDisabled; // 0x20
    });
    uint32_t mask = 0;
    onNifc([&](QJNilrInterfaceController& n) { n.getConstellationBlacklistMask(mask); });
    EXPECT_EQ(mask, 0x2Au);
    EXPECT_TRUE(log.contains("#nilr,#nifc,fromCb,blMask,2a"));
    satd.clearJournal();
    state(EC::kCellular);
    const ps::Request r = lastRequestOf(ps::Request_Type_SET_CONFIG_ENABLE_GNSS_CONSTELLATIONS);
    EXPECT_EQ(r.set_config_enable_gnss_constellations().disable_flags(), 0x2Au);
}

TEST_F(NilrInterfaceTest, OneBeginAndOneEndPerSessionWhateverTheInstances) {
    build(kTwoSims);
    using Step = std::pair<EC::SimInstance, bool>;
    struct Case {
        std::vector<Step> steps;
        size_t begins, ends, faults;
        EC::SimInstance active, chosen;
    };
    const Case cases[] = {
        {{{EC::kEmgSim1, true}, {EC::kEmgSim1, false}}, 1, 1, 0, EC::kEmgSimUnknown, EC::kEmgSim1},
        // A second instance activating while the first is active tells the GNSS daemon nothing more.
        {{{EC::kEmgSim1, true}, {EC::kEmgSim2, true}, {EC::kEmgSim2, false}, {EC::kEmgSim1, false}},
         1, 1, 2, EC::kEmgSimUnknown, EC::kEmgSim1},
        {{{EC::kEmgSim2, true}, {EC::kEmgSim2, true}}, 1, 0, 1, EC::kEmgSim2, EC::kEmgSim2},
        {{{EC::kEmgSim1, false}}, 0, 0, 1, EC::kEmgSimUnknown, EC::kEmgSimUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps.size());
        onNifc([&](QJNilrInterfaceController& n) {
            for (const Step& s : c.steps)
                n.setNilrActiveStatus(s.first, s.second);
        });
        EXPECT_EQ(calls.count("nilrBegin"), c.begins);
        EXPECT_EQ(calls.count("nilrEnd"), c.ends);
        EXPECT_EQ(log.count("InvalidActivationSequence"), c.faults);
        EXPECT_EQ(nifc->activeInstance(), c.active);
        EXPECT_EQ(nifc->chosenInstance(), c.chosen);
        again();
        build(kTwoSims);
    }
}

TEST_F(NilrInterfaceTest, ReportsGoToTheLatestSessionOrAreDropped) {
    build(kOneSim);
    // No session yet: the daemon's position report has nowhere to go.
    state(EC::kCellular);
    satd.sendIndication([] {
        ps::Indication i;
        i.set_type(ps::Indication_Type_EMERG_POSITION_REPORT);
        i.mutable_position_report()->set_response_type(1);
        return i.SerializeAsString();
    }());
    pvtest::drain();
    EXPECT_TRUE(log.contains("#nilr,#nifc,#ins255,nilrPositionHandler(pFix, pvtFix),no session instance,dropped"));
    // After a session of instance 0 has ended, a late report still reaches it.
    onNifc([](QJNilrInterfaceController& n) {
        n.setNilrActiveStatus(EC::kEmgSim1, true);
        n.setNilrActiveStatus(EC::kEmgSim1, false);
    });
    log.clear();
    satd.sendIndication([] {
        ps::Indication i;
        i.set_type(ps::Indication_Type_EMERG_POSITION_REPORT);
        i.mutable_position_report()->set_response_type(1);
        return i.SerializeAsString();
    }());
    pvtest::drain();
    EXPECT_EQ(invoked("nilrPositionHandler(pFix, pvtFix)"), std::vector<int>{0});
    EXPECT_FALSE(log.contains("no session instance"));
}

TEST_F(NilrInterfaceTest, IndicationsAreRoutedByInstanceAfterTheStatusCallback) {
    struct Case {
        Hardware hardware;
        uint32_t instance;
        int controller; // the one in Cplane afterwards, or -1
    };
    for (const Case& c : {Case{kTwoSims, 0, 0}, Case{kTwoSims, 1, 1}, Case{kOneSim, 1, -1}, Case{kTwoSims, 2, -1}}) {
        SCOPED_TRACE(std::to_string(c.hardware) + " instance " + std::to_string(c.instance));
        sim.setUp(false);
        build(c.hardware);
        state(EC::kPresumedCellularEmergency);
        log.clear();
        sim.setUp(true);
        sim.indicate(locationRequestStatus(c.instance, 0));
        pvtest::drain();
        // The status reached the controllers first, in instance order.
        const std::vector<std::string> lines = log.lines();
        auto at = [&](const std::string& text) {
            for (size_t i = 0; i < lines.size(); ++i)
                if (lines[i].find(text) != std::string::npos)
                    return int(i);
            return -1;
        };
        const int powered = at("#ins0,#nilr,#nict,process_BasebandPowerStatus");
        const int routed = at("Brx,Ind,NilrController::Ind,PosLocationRequestStatusIndParams,id,28,inst," +
                              std::to_string(c.instance));
        ASSERT_GE(powered, 0);
        ASSERT_GT(routed, powered);
        if (c.hardware == kTwoSims) {
            EXPECT_GT(at("#ins1,#nilr,#nict,process_BasebandPowerStatus"), powered);
        }
        for (int i = 0; i < (c.hardware == kTwoSims ? 2 : 1); ++i)
            EXPECT_EQ(nifc->controller(EC::SimInstance(i))->state() == QJNilrController::Cplane, i == c.controller)
                << i;
        EXPECT_EQ(log.contains("isNilrControllerAvailable(sim)"), c.controller < 0);
        // One that does not unpack reaches nobody.
        log.clear();
        BrxMsg truncated(*md::gmidFor(md::kLpPosLocationRequestStatusInd));
        const uint32_t zero = 0;
        truncated.pack(1, &zero, 4);
        sim.indicate(truncated);
        pvtest::drain();
        EXPECT_TRUE(log.contains("Unpack failed,result,"));
        EXPECT_FALSE(log.contains("NilrController::Ind"));
        again();
    }
}

TEST_F(NilrInterfaceTest, TheControlPlaneAnswerNamesItsInstance) {
    for (uint32_t instance : {0u, 1u}) {
        SCOPED_TRACE(instance);
        build(kTwoSims);
        sim.setUp(true);
        state(instance == 0 ? EC::kCellular : EC::kCellularS);
        sim.clearJournal();
        sim.indicate(positionRequest(instance, 40 + instance));
        pvtest::drain();
        // The request reached the GNSS daemon; its (empty) position report came back and was answered.
        ASSERT_EQ(sentCount(ps::Request_Type_START_EMERGENCY_POSITION), 1u);
        EXPECT_EQ(lastRequestOf(ps::Request_Type_START_EMERGENCY_POSITION).position_request().session_id(),
                  40 + instance);
        EXPECT_EQ(calls.count("nilrBegin"), 1u);
        EXPECT_EQ(nifc->chosenInstance(), EC::SimInstance(instance));
        ASSERT_EQ(sentToBaseband(md::kLpMeasurePositionLocationInfoRsp), 1u);
        for (const auto& s : sim.journal())
            if (s.gmid == *md::gmidFor(md::kLpMeasurePositionLocationInfoRsp)) {
                ASSERT_FALSE(s.tlvs.empty());
                ASSERT_EQ(s.tlvs[0].second.size(), 4u);
                uint32_t first = 0;
                std::memcpy(&first, s.tlvs[0].second.data(), 4);
                EXPECT_EQ(first, instance);
            }
        // The device's status report is that session's: the first instance's when it has one, else the second's.
        QJGnssControlPlaneStatusReport report;
        onDevice([&](QJGnssDaemonDevice& d) { d.getControlPlaneStatusReport(report); });
        EXPECT_NE(report.statusMask & 0x100u, 0u);
        const std::vector<int> asked = instance == 0 ? std::vector<int>{0} : std::vector<int>{0, 1};
        EXPECT_EQ(invoked("getControlPlaneStatusReport"), asked);
        again();
    }
}

// The GNSS daemon's request for CDMA fine time during a session reaches the baseband as its cell
// time-stamp request, and the baseband's cell time comes back to the daemon as fine-time assistance.
TEST_F(NilrInterfaceTest, AFineTimeRequestReachesTheBasebandAndItsCellTimeTheGnssDaemon) {
    build(kOneSim);
    satd.setEmergencyReports({false, true}); // the session waits for the network's assistance
    sim.setUp(true);
    state(EC::kCellular);
    sim.clearJournal();
    sim.indicate(positionRequest(0, 40));
    pvtest::drain();
    ASSERT_EQ(sentCount(ps::Request_Type_START_EMERGENCY_POSITION), 1u);
    ps::Indication needed;
    needed.set_type(ps::Indication_Type_EMERG_FT_ASSISTANCE_NEEDED_REPORT);
    needed.mutable_cell_ft_assistance_request();
    satd.sendIndication(needed.SerializeAsString());
    ASSERT_TRUE(pvtest::waitUntil([&] { return sentToBaseband(md::kMsCellTimeStampReq) == 1; }));
    for (const auto& s : sim.journal())
        if (s.gmid == *md::gmidFor(md::kMsCellTimeStampReq)) {
            ASSERT_EQ(s.tlvs.size(), 2u);
            uint32_t instance = 9, network = 9;
            std::memcpy(&instance, s.tlvs[0].second.data(), 4);
            std::memcpy(&network, s.tlvs[1].second.data(), 4);
            EXPECT_EQ(instance, 0u);
            EXPECT_EQ(network, 1u); // CDMA in the interface's numbering
        }
    QBXMsCellTimeStampIndCbParam cellTime;
    std::memset(&cellTime, 0, sizeof cellTime);
    cellTime.networkType = QBXCtsNetworkType(1);
    cellTime.cellTime.cdma.weekNum = 2345;
    cellTime.cellTime.cdma.towIntPart = 77;
    sim.indicate(consecutive(md::kMsCellTimeStampInd, &cellTime, {4, 4, 4, 28}));
    ASSERT_TRUE(pvtest::waitUntil([&] { return sentCount(ps::Request_Type_INJECT_FT_ASSISTANCE) == 1; }));
    const auto sent = lastRequestOf(ps::Request_Type_INJECT_FT_ASSISTANCE).cell_ft_assistance();
    EXPECT_EQ(sent.network_type(), proto::gnss::Emergency::ClsNetworkType_kClsCdmaNetwork);
    EXPECT_EQ(sent.cell_time().cdma_time().week_num(), 2345u);
    EXPECT_EQ(sent.cell_time().cdma_time().cdma_tow().int_part(), 77u);
}

// A position the GNSS daemon reports in each hemisphere reaches the network with the 3GPP codes the daemon
// sent (the latitude's south in bit 23, the longitude in two's complement) and the session's status with
// its sign: a southern or western point is no northern or eastern one.
TEST_F(NilrInterfaceTest, TheAnswerAndTheStatusKeepTheHemispheresOfTheReportedPosition) {
    struct Case {
        double latitude, longitude;
        uint32_t latitudeCode;
        int32_t longitudeCode;
    };
    const Case cases[] = {
        {-33.86, 151.21, 0x800000u | 3155981u, 7046897},
        {-33.86, -151.21, 0x800000u | 3155981u, -7046897},
        {37.5, -122.25, 3495253u, -5697263},
        {37.5, 122.25, 3495253u, 5697263},
    };
    uint32_t sessionId = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.latitude << "," << c.longitude);
        build(kOneSim);
        sim.setUp(true);
        state(EC::kCellular);
        pvsim::FakeSatdEpoch epoch;
        epoch.latitude = c.latitude;
        epoch.longitude = c.longitude;
        epoch.altitude = 40;
        epoch.semiMajor = epoch.semiMinor = 20;
        satd.setTrace({epoch});
        sim.clearJournal();
        sim.indicate(positionRequest(0, sessionId++));
        pvtest::drain();
        ASSERT_EQ(sentToBaseband(md::kLpMeasurePositionLocationInfoRsp), 1u);
        for (const auto& s : sim.journal()) {
            if (s.gmid != *md::gmidFor(md::kLpMeasurePositionLocationInfoRsp))
                continue;
            const std::vector<uint8_t>* estimate = nullptr;
            for (const auto& [tag, bytes] : s.tlvs)
                if (tag == 8)
                    estimate = &bytes;
            ASSERT_NE(estimate, nullptr);
            ASSERT_EQ(estimate->size(), sizeof(QBXLpLocEstimate));
            QBXLpLocEstimate sent;
            std::memcpy(&sent, estimate->data(), sizeof sent);
            EXPECT_EQ(sent.shape.pointAltitudeUncertainEllipsoid.point.latitude, c.latitudeCode);
            EXPECT_EQ(sent.shape.pointAltitudeUncertainEllipsoid.point.longitude, c.longitudeCode);
        }
        QJGnssControlPlaneStatusReport report;
        onDevice([&](QJGnssDaemonDevice& d) { d.getControlPlaneStatusReport(report); });
        EXPECT_NEAR(report.latitude, c.latitude, 1e-4);
        EXPECT_NEAR(report.longitude, c.longitude, 1e-4);
        again();
    }
}

// The SMS road of a SUPL INIT during a cellular emergency: the push of slot 1 reaches instance 0, the GNSS
// daemon decodes it (the fake one as a standalone request), the decoding comes back to the same instance,
// which opens the session with the daemon.
TEST_F(NilrInterfaceTest, ASuplPushIsDecodedAndSetThroughTheDevice) {
    build(kOneSim);
    settingsFor(0, [](EC::LocationSettings& s) { s.suplSupported = true; });
    state(EC::kCellular);
    telephony("kSuplInitPayloadNotification", 1);
    ASSERT_EQ(sentCount(ps::Request_Type_DECODE_SUPL_INIT), 1u);
    const ps::Request decode = lastRequestOf(ps::Request_Type_DECODE_SUPL_INIT);
    EXPECT_EQ(decode.sim_instance(), 0u);
    EXPECT_EQ(decode.supl_init_vec_size(), 3);
    EXPECT_TRUE(log.contains("#nilr,#nifc,#supl,decodedSuplInit,ins,0,index,"));
    EXPECT_EQ(invoked("dispatch_decodedSuplInit(index, decodedSuplInit)"), std::vector<int>{0});
    EXPECT_EQ(sentCount(ps::Request_Type_SET_SUPL_INIT), 1u);
    EXPECT_EQ(calls.count("nilrBegin"), 1u);
}

// A push the GNSS daemon cannot decode (the fake one fails an empty payload) comes back as a failure
// with no index and an empty message: it opens no session (an empty message passes the checks) and takes
// no other push's bytes; the next push that decodes opens its session as usual.
TEST_F(NilrInterfaceTest, ASuplPushThatDoesNotDecodeOpensNoSession) {
    build(kOneSim);
    settingsFor(0, [](EC::LocationSettings& s) { s.suplSupported = true; });
    state(EC::kCellular);
    telephony("kSuplInitPayloadNotification", 1, {});
    ASSERT_EQ(sentCount(ps::Request_Type_DECODE_SUPL_INIT), 1u);
    EXPECT_TRUE(log.contains("#satd,#nilr,#supl,SUPL decode failed"));
    EXPECT_EQ(sentCount(ps::Request_Type_SET_SUPL_INIT), 0u);
    EXPECT_EQ(calls.count("nilrBegin"), 0u);
    telephony("kSuplInitPayloadNotification", 1);
    ASSERT_EQ(sentCount(ps::Request_Type_SET_SUPL_INIT), 1u);
    EXPECT_EQ(lastRequestOf(ps::Request_Type_SET_SUPL_INIT).supl_init_vec_size(), 3);
    EXPECT_EQ(calls.count("nilrBegin"), 1u);
}

// A decoding the GNSS daemon sends again after its session ended (or one for bytes no longer waiting)
// carries no push of ours: it opens no session, which would run with no SUPL INIT to give the daemon and
// refuse the next real push as already in session.
TEST_F(NilrInterfaceTest, ADecodingRepeatedByTheGnssDaemonOpensNoSession) {
    build(kOneSim);
    settingsFor(0, [](EC::LocationSettings& s) { s.suplSupported = true; });
    state(EC::kCellular);
    telephony("kSuplInitPayloadNotification", 1);
    ASSERT_EQ(sentCount(ps::Request_Type_SET_SUPL_INIT), 1u);
    ASSERT_EQ(calls.count("nilrEnd"), 1u);
    ps::Indication again;
    again.set_type(ps::Indication_Type_EMERG_DECODED_SUPL_INIT);
    again.set_sim_instance(0);
    again.set_supl_init_decode_result(ps::SuplInit_DecodeSuccess);
    again.set_supl_init_index(lastRequestOf(ps::Request_Type_DECODE_SUPL_INIT).supl_init_index());
    again.mutable_decoded_supl_init();
    satd.sendIndication(again.SerializeAsString());
    pvtest::drain();
    EXPECT_EQ(invoked("dispatch_decodedSuplInit(index, decodedSuplInit)"), (std::vector<int>{0, 0}));
    EXPECT_EQ(sentCount(ps::Request_Type_SET_SUPL_INIT), 1u);
    EXPECT_EQ(calls.count("nilrBegin"), 1u);
    // The next push is its own session as usual.
    telephony("kSuplInitPayloadNotification", 1);
    ASSERT_EQ(sentCount(ps::Request_Type_SET_SUPL_INIT), 2u);
    EXPECT_EQ(lastRequestOf(ps::Request_Type_SET_SUPL_INIT).supl_init_vec_size(), 3);
    EXPECT_EQ(calls.count("nilrBegin"), 2u);
}

// The checks read a push as the GNSS daemon decoded it, in the daemon's own form (its enumerations one
// above ours): a periodic trigger is refused as a method not supported; with the emergency call's
// notification an E-SLP address given as IPv4 is refused as an address mismatch, and an FQDN one without a
// name opens the session.
TEST_F(NilrInterfaceTest, TheChecksReadThePushAsTheDaemonDecodedIt) {
    namespace pe = proto::gnss::Emergency;
    build(kOneSim);
    settingsFor(0, [](EC::LocationSettings& s) { s.suplSupported = true; });
    state(EC::kCellular);
    // The daemon's answer to each request, without the fake daemon's own (empty) decoding after it.
    satd.script(ps::Request_Type_DECODE_SUPL_INIT, {pvsim::FakeSatd::Answer::Late});
    const auto push = [&](const std::function<void(pe::Init&)>& fill) {
        telephony("kSuplInitPayloadNotification", 1);
        const ps::Request decode = lastRequestOf(ps::Request_Type_DECODE_SUPL_INIT);
        ps::Indication decoded;
        decoded.set_type(ps::Indication_Type_EMERG_DECODED_SUPL_INIT);
        decoded.set_sim_instance(decode.sim_instance());
        decoded.set_supl_init_index(decode.supl_init_index());
        decoded.set_supl_init_decode_result(ps::SuplInit_DecodeSuccess);
        fill(*decoded.mutable_decoded_supl_init());
        satd.sendIndication(decoded.SerializeAsString());
        pvtest::drain();
    };
    const auto rejected = [&](const char* result) {
        size_t n = 0;
        for (const std::string& line : log.lines())
            n += line.find("#nilr,#supl,Supl Reject") != std::string::npos &&
                 line.find(result) != std::string::npos;
        return n;
    };

    // With the emergency call's notification, a valid E-SLP address of the given type and no name.
    const auto inTheCall = [](pe::SLPAddressType type) {
        return [type](pe::Init& init) {
            init.mutable_notification()->set_is_valid(true);
            init.mutable_notification()->set_emergency_call_location_present(true);
            pe::SLPAddress* eslp = init.mutable_supl_initv2_extension()->mutable_e_slpaddress();
            eslp->set_is_valid(true);
            eslp->set_slp_address_type(type);
        };
    };

    push([](pe::Init& init) {
        init.set_pos_method(pe::PositionMethod_kAgps_SetBased);
        init.mutable_supl_initv2_extension()->set_trigger_type(pe::TriggerType_kPeriodic);
    });
    EXPECT_EQ(rejected("MethodNotSupported"), 1u);
    EXPECT_TRUE(log.contains("#nilr,#supl,validate,fail\", \"triggerType\":1"));

    push(inTheCall(pe::SLPAddressType_kIpV4));
    EXPECT_EQ(rejected("HslpAddressMismatch"), 1u);
    EXPECT_TRUE(log.contains("#ins0,#nilr,#supl,emergencyCallLocationPresent,eSLPAddressValidCheck,fail"));
    EXPECT_EQ(sentCount(ps::Request_Type_SET_SUPL_INIT), 0u);
    EXPECT_EQ(calls.count("nilrBegin"), 0u);

    push(inTheCall(pe::SLPAddressType_kFQDN));
    EXPECT_TRUE(log.contains("#ins0,#nilr,#supl,emergencyCallLocationPresent,eSLPIsFQDNCheck,pass"));
    EXPECT_EQ(sentCount(ps::Request_Type_SET_SUPL_INIT), 1u);
    EXPECT_EQ(calls.count("nilrBegin"), 1u);
}

// The GNSS daemon's session-status reports reach the SUPL session through the device and the interface:
// the daemon's own exchange (accepted, connected, a position answer, the connection closed) ends the
// session as a success with no abort request; a session the daemon never answers is aborted after 128 s.
TEST_F(NilrInterfaceTest, TheDaemonsSessionStatusReportsEndTheSuplSession) {
    build(kOneSim);
    settingsFor(0, [](EC::LocationSettings& s) { s.suplSupported = true; });
    state(EC::kCellular);
    telephony("kSuplInitPayloadNotification", 1);
    ASSERT_EQ(sentCount(ps::Request_Type_SET_SUPL_INIT), 1u);
    EXPECT_EQ(calls.count("nilrBegin"), 1u);
    EXPECT_TRUE(log.contains("#ins0,#nilr,#supl,connection to SLP established"));
    EXPECT_TRUE(log.contains("#nilr,#nict,SuplStatus,status,2,result,1,"));
    EXPECT_EQ(calls.count("nilrEnd"), 1u);
    EXPECT_EQ(sentCount(ps::Request_Type_ABORT_SUPL_SESSION), 0u);

    satd.script(ps::Request_Type_SET_SUPL_INIT, {pvsim::FakeSatd::Answer::None});
    telephony("kSuplInitPayloadNotification", 1);
    ASSERT_EQ(sentCount(ps::Request_Type_SET_SUPL_INIT), 2u);
    EXPECT_EQ(calls.count("nilrBegin"), 2u);
    clock.advance(127);
    pvtest::drain();
    EXPECT_EQ(sentCount(ps::Request_Type_ABORT_SUPL_SESSION), 0u);
    EXPECT_EQ(calls.count("nilrEnd"), 1u);
    clock.advance(1.5);
    pvtest::drain();
    EXPECT_EQ(sentCount(ps::Request_Type_ABORT_SUPL_SESSION), 1u);
    EXPECT_TRUE(log.contains("#nilr,#nict,SuplStatus,status,2,result,2,"));
    EXPECT_EQ(calls.count("nilrEnd"), 2u);
}

// A position report the GNSS daemon sends after its session timed out belongs to no session: the next
// session, which times out without a report of its own, ends with no position, not the late one's.
TEST_F(NilrInterfaceTest, AReportAfterItsSessionEndedIsNotTheNextSessionsPosition) {
    build(kOneSim);
    sim.setUp(true);
    state(EC::kCellular);
    // The daemon asks the network for assistance first and answers nothing until it comes.
    satd.setEmergencyReports({.measurements = false, .assistanceNeeded = true});
    auto timedOut = [&](uint32_t sessionId) {
        sim.indicate(positionRequest(0, sessionId));
        pvtest::drain();
        ASSERT_EQ(lastRequestOf(ps::Request_Type_START_EMERGENCY_POSITION).position_request().session_id(),
                  sessionId);
        clock.advance(20.6); // the request's response time
        pvtest::drain();
        EXPECT_EQ(lastRequestOf(ps::Request_Type_STOP_EMERGENCY_POSITION).session_id(), sessionId);
    };
    auto statusReport = [&] {
        QJGnssControlPlaneStatusReport status;
        onDevice([&](QJGnssDaemonDevice& d) { d.getControlPlaneStatusReport(status); });
        return status;
    };
    timedOut(40);
    const QJGnssControlPlaneStatusReport first = statusReport(); // a time-out's: no position
    ps::Indication late;
    late.set_type(ps::Indication_Type_EMERG_POSITION_REPORT);
    auto* report = late.mutable_position_report();
    report->set_result(proto::gnss::Emergency::ErrorCodes_kSuccess);
    report->set_response_type(1);
    report->mutable_session_info()->set_session_id(40);
    auto* estimate = report->mutable_loc_estimate();
    estimate->set_shape_type(proto::gnss::Emergency::ShapeType_kShapeTypePointAltitudeUncertainEllipsoid);
    auto* ellipsoid = estimate->mutable_shape()->mutable_point_altitude_uncertain_ellipsoid();
    ellipsoid->mutable_point()->set_latitude(3480000);   // about 37.3 degrees
    ellipsoid->mutable_point()->set_longitude(-5690000); // about -122.1 degrees
    ellipsoid->set_altitude(40);
    ellipsoid->set_semi_major_axis(20);
    ellipsoid->set_semi_minor_axis(20);
    ellipsoid->set_confidence(68);
    satd.sendIndication(late.SerializeAsString());
    pvtest::drain();
    ASSERT_TRUE(log.contains("#ins0,#nilr,#cp,NilrCPlane,pointAltitudeUncertainEllipsoid,"));
    ASSERT_TRUE(log.contains("#ins0,#nilr,#cp,#Warning Unexpected event,")); // in no session

    timedOut(41);
    EXPECT_TRUE(log.contains("#nilr,#nict,CplaneStatus,status,2,result,2,"));
    const QJGnssControlPlaneStatusReport second = statusReport();
    EXPECT_GT(second.time, first.endTime);
    EXPECT_EQ(second.latitude, first.latitude);
    EXPECT_EQ(second.longitude, first.longitude);
    EXPECT_EQ(second.altitude, first.altitude);
    EXPECT_EQ(second.accuracy, first.accuracy);
    EXPECT_EQ(sentToBaseband(md::kLpMeasurePositionLocationInfoRsp), 2u); // the two time-outs' failures
}

// The daemon's telephony wiring: the device and the telephony client on one silo, as the GNSS controller
// has them, over the simulated platform, with the SUPL listener on a loopback address of its own (so that
// no other run meets this one on the SUPL port).
class NilrTelephonyTest : public NilrInterfaceTest {
protected:
    void wire() {
        pvsim::Telephony::reset();
        pvsim::NetworkPath::reset();
        QJCommonSetRunLoop(PVRunLoop::main());
        QJTelephonyServiceAdapter::registerServiceClass();
        silo = QJDispatchSilo::create("test.gnss.nilr.telephony");
        queue = silo->queue();
        auto universe = std::make_shared<QJIntersiloUniverse>(silo, devicetest::testVendor());
        QJDaemonSettings::instance()->set(QJUDPListenerHelper::kListenAddressSetting,
                                          "127." + std::to_string(1 + ::getpid() % 250) + ".7.9");
        build(kCellularWatch);
        // The GNSS controller forwards every telephony notification to its device.
        const auto forward = [](int, const QJTelephonyService_Type::Notification& n,
                                const QJTelephonyService_Type::NotificationData& data, void* context) {
            static_cast<QJGnssDaemonDevice*>(context)->onTelephonyNotification(n, data);
        };
        silo->sync([&] {
            client = QJTelephonyService_Type::Client::create(forward, device.get(), universe);
            client->registerForNotification("kCellInfoNotification");
        });
        pvtest::drain();
    }
    void TearDown() override {
        if (silo)
            silo->sync([&] { client.reset(); });
        destroy();
        pvsim::NetworkPath::reset();
        pvsim::Telephony::reset();
        QJDaemonSettings::instance()->remove(QJUDPListenerHelper::kListenAddressSetting);
        NilrInterfaceTest::TearDown();
    }
    void registerFor(const char* name) {
        silo->sync([&] { client->registerForNotification(name); });
        pvtest::drain();
    }
    // The telephony service's cell list of slot 1: one serving cell of that technology.
    void servingCell(const char* technology) {
        auto cell = PVMutableDictionary::create();
        cell->setValue(kYVCellMonitorCellRadioAccessTechnology, PVString::create(technology));
        cell->setValue(kYVCellMonitorCellType, PVString::create(kYVCellMonitorCellTypeServing));
        cell->setValue(kYVCellMonitorMCC, PVNumber::createSInt32(310));
        cell->setValue(kYVCellMonitorMNC, PVNumber::createSInt32(410));
        cell->setValue(kYVCellMonitorTAC, PVNumber::createSInt32(11012));
        cell->setValue(kYVCellMonitorCellId, PVNumber::createSInt32(51731));
        pvsim::Telephony::setCells(1, PVArray::create({cell}));
        pvtest::drain();
    }
    void emergencyPathUp() {
        pvsim::NetworkPath::setUp("Cellular", "Em", QJNilrSupl::subscriptionUuidForSlot(1), "lo");
        pvtest::drain();
    }
    size_t listenerStarts() {
        size_t n = 0;
        for (const std::string& line : log.lines())
            n += line.find("#nilr,#supl,#udp,start") != std::string::npos &&
                 line.find("#nilr,#supl,#udp,startService") == std::string::npos;
        return n;
    }

    std::shared_ptr<QJDispatchSilo> silo;
    std::unique_ptr<QJTelephonyService_Type::Client> client;
};

// The SIM's identity reaches the machines only as the telephony service publishes it, here its answer to
// the registration's query, which may come after the emergency began (at a start during a call). The SUPL
// machine's UDP listener then follows the emergency path of the subscription named by that answer, not a
// path of no account.
TEST_F(NilrTelephonyTest, AnEmergencyBeforeTheSimsIdentityListensOnItsSubscriptionOnceItComes) {
    wire();
    settingsFor(0, [](EC::LocationSettings& s) { s.suplSupported = true; });
    servingCell(kYVCellMonitorRadioAccessTechnologyLTE);
    ASSERT_TRUE(log.contains("#ins0,#nilr,#supl,setServingIsOnLte,isOnLte,1"));

    state(EC::kCellular);
    registerFor("kSimStatusChangeNotification");
    emergencyPathUp();
    EXPECT_TRUE(log.contains("#nilr,#supl,#udp,Emergency PDN is up. Enabling UDP listener"));
}

// The serving cell's move to LTE and the carrier's SUPL support each may come after the emergency began
// (a handover during the call, the carrier's settings read late): the listener starts with the last of
// them, once, and only during the emergency.
struct LateCondition {
    const char* name;
    bool lteLater; // else the carrier's SUPL support comes later
};

class NilrLateConditionTest : public NilrTelephonyTest, public testing::WithParamInterface<LateCondition> {
protected:
    void lte() { servingCell(kYVCellMonitorRadioAccessTechnologyLTE); }
    void supl() {
        settingsFor(0, [](EC::LocationSettings& s) { s.suplSupported = true; });
    }
    void later() { GetParam().lteLater ? lte() : supl(); }
};

TEST_P(NilrLateConditionTest, AnEmergencyListensOnceItsLastConditionComesDuringIt) {
    const bool lteLater = GetParam().lteLater;
    wire();
    registerFor("kSimStatusChangeNotification");
    servingCell(kYVCellMonitorRadioAccessTechnologyUTRAN);
    lteLater ? supl() : lte();

    state(EC::kCellular);
    EXPECT_TRUE(log.contains(std::string("#ins0,#nilr,#supl,startUdpListener,isSuplAllowed,") +
                             (lteLater ? "1" : "0") + ",fInCellularEmergency,1,fIsServingCellOnLte," +
                             (lteLater ? "0" : "1")));
    EXPECT_EQ(listenerStarts(), 0u);
    later();
    EXPECT_EQ(listenerStarts(), 1u);
    emergencyPathUp();
    EXPECT_TRUE(log.contains("#nilr,#supl,#udp,Emergency PDN is up. Enabling UDP listener"));

    // The same input again, during the emergency and after it: the listener already runs.
    later();
    state(EC::kNone);
    later();
    EXPECT_EQ(listenerStarts(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Inputs, NilrLateConditionTest,
                         testing::Values(LateCondition{"LteLater", true},
                                         LateCondition{"SuplSupportLater", false}),
                         [](const testing::TestParamInfo<LateCondition>& info) { return info.param.name; });

// Outside an emergency the last condition's coming starts nothing.
TEST_F(NilrTelephonyTest, TheLastConditionAfterTheEmergencyStartsNoListener) {
    wire();
    registerFor("kSimStatusChangeNotification");
    settingsFor(0, [](EC::LocationSettings& s) { s.suplSupported = true; });
    state(EC::kCellular);
    state(EC::kNone);
    servingCell(kYVCellMonitorRadioAccessTechnologyLTE);
    ASSERT_TRUE(log.contains("#ins0,#nilr,#supl,setServingIsOnLte,isOnLte,1"));
    EXPECT_EQ(listenerStarts(), 0u);
}

// The daemon's summary of a successful session carries a position only when the device computed one (the
// network computes it in an assisted session): a success without one reports no position, so the session's
// metric falls back to the network's or the assistance's location instead of one at an unknown coordinate.
TEST_F(NilrInterfaceTest, ASuccessfulSummaryWithoutAPositionReportsNone) {
    build(kOneSim);
    state(EC::kCellular);
    onNifc([](QJNilrInterfaceController& n) {
        n.setNilrActiveStatus(EC::kEmgSim1, true);
        n.setNilrActiveStatus(EC::kEmgSim1, false);
    });
    namespace pe = proto::gnss::Emergency;
    auto summary = [&](const std::function<void(pe::SummaryReport&)>& fill) {
        ps::Indication i;
        i.set_type(ps::Indication_Type_EMERG_SUMMARY_REPORT);
        pe::SummaryReport& s = *i.mutable_summary_report();
        s.set_error_code(pe::SessionErrorCode_kSuccess);
        s.set_session_id(9);
        fill(s);
        satd.sendIndication(i.SerializeAsString());
        pvtest::drain();
    };
    summary([](pe::SummaryReport&) {});
    summary([](pe::SummaryReport& s) { s.set_latitude_degrees(37.5); }); // half a position is none
    summary([](pe::SummaryReport& s) {
        s.set_latitude_degrees(37.5);
        s.set_longitude_degrees(-122.25);
        s.set_achieved_horizontal_uncertainty_meters(12);
    });
    ASSERT_EQ(reports.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i].sessionId, 9u);
        EXPECT_EQ(reports[i].errorCode, Emergency::kSuccess);
        EXPECT_FALSE(reports[i].positionValid);
        EXPECT_EQ(reports[i].latitude, Emergency::QJEmergencySessionReport::kNoCoordinate);
        EXPECT_EQ(reports[i].longitude, Emergency::QJEmergencySessionReport::kNoCoordinate);
    }
    EXPECT_TRUE(reports[2].positionValid);
    EXPECT_EQ(reports[2].latitude, 37.5);
    EXPECT_EQ(reports[2].longitude, -122.25);
    EXPECT_EQ(reports[2].accuracy, 12);
}
