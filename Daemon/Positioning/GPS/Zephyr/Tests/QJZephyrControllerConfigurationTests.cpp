// The configuration the controller sends after each connection, against the modem's journal: its order
// (and the conformance variant), the NMEA masks, the navigation filter, the measurement reports, the
// emergency configuration with its family gates and its refusal, and the network-initiated session
// notifications.
#include "Daemon/Positioning/GPS/Zephyr/Tests/QJZephyrControllerFixture.h"

#include <algorithm>
#include <cstring>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_zephyr_controller_configuration_tests {

namespace {

using namespace zephyrtest;
using Event = QJGnssDeviceFacade::QJGnssDeviceEvent;

// Message ids of the configuration.
constexpr uint16_t kServiceState = 0x0021, kNmea = 0x0027, kNavigation = 0x0057, kEmergencySupport = 0x008A,
                   kOtdoa = 0x0093, kPositionModes = 0x0074, kLockout = 0x00A9, kMeasurementConfig = 0x0091,
                   kEngineMonitor = 0x00A1, kForceXtra = 0x002D, kBlacklist = 0x008B;

template <class T> T valueOf(const std::vector<uint8_t>& bytes) {
    T value{};
    if (bytes.size() >= sizeof(T))
        std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
}

class ZephyrConfigurationTest : public ZephyrControllerTest {
protected:
    QJPlatformInfo::Hardware hardware() const override { return fHardware; }
    void useHardware(QJPlatformInfo::Hardware hardware) {
        fHardware = hardware;
        QJPlatformInfo::resetCachesForTesting(hardware);
    }
    // The requests of the configuration that the connection sent: the journal after the PDS
    // controller's own start-up sequence, which ends with 0x0040 and a set-service-state.
    std::vector<uint16_t> configuration() const {
        const auto ids = sent();
        auto last = std::find(ids.rbegin(), ids.rend(), 0x0040);
        if (last == ids.rend() || last - ids.rbegin() < 1)
            return {};
        return std::vector<uint16_t>(last.base() + 1, ids.end());
    }
    void reconfigure(std::function<void(QJZephyrController&)> step) {
        pvsim::modem().clearJournal();
        onQueue([&](QJZephyrController& c) { step(c); });
    }

    QJPlatformInfo::Hardware fHardware = 96;
};

TEST_F(ZephyrConfigurationTest, AReconnectionSendsTheWholeConfigurationInOrder) {
    struct Case {
        bool conformance;
        std::vector<uint16_t> ids;
    };
    // The forced XTRA request and the blacklist each unlock the stopped engine and lock it again; in
    // conformance mode the engine is locked after the monitor and the blacklist step sends nothing.
    const std::vector<uint16_t> ordinary = {kNmea,         kNavigation,   kEmergencySupport, kOtdoa,
                                            kPositionModes, kLockout,     kMeasurementConfig, kServiceState,
                                            kForceXtra,     kServiceState, kEngineMonitor,     kServiceState,
                                            kBlacklist,     kServiceState};
    const std::vector<uint16_t> conformance = {kNmea,          kNavigation,   kEmergencySupport,  kOtdoa,
                                               kPositionModes, kLockout,      kMeasurementConfig, kServiceState,
                                               kForceXtra,     kServiceState, kEngineMonitor,     kServiceState};
    const std::vector<uint64_t> ordinaryStates = {1, 0, 1, 0}, conformanceStates = {3, 2, 2};
    for (const Case& c : {Case{false, ordinary}, Case{true, conformance}}) {
        SCOPED_TRACE(c.conformance);
        destroy();
        pvsim::modem().clearJournal();
        make(c.conformance);
        advance(6);
        EXPECT_EQ(configuration(), c.ids);
        // The allowed-services values of the configuration's own set-service-state requests.
        std::vector<uint64_t> states;
        const auto all = requests(kServiceState);
        for (size_t i = all.size() - (c.conformance ? 3 : 4); i < all.size(); ++i)
            states.push_back(valueOf<uint64_t>(tlvValue(all[i], 0x10)));
        EXPECT_EQ(states, c.conformance ? conformanceStates : ordinaryStates);
        EXPECT_TRUE(log.contains("\"msgName\":\"sendSetGnssEngineMonitorConfig\""));
        // The answer names its QMI error as the start-up's answers do.
        bool named = false;
        for (const auto& line : log.lines())
            if (line.find("\"msgName\":\"sendSetGnssEngineMonitorConfig\", \"msgId\"") != std::string::npos)
                named = line.find("\"errString\":\"QMI_ERR_NONE\"") != std::string::npos;
        EXPECT_TRUE(named);
    }
}

TEST_F(ZephyrConfigurationTest, TheNmeaMasksFollowThePlatformAndTheSetting) {
    struct Case {
        QJPlatformInfo::Hardware hardware;
        bool force;
        uint16_t extended;
        uint64_t additional;
        uint8_t accurateAzEl;
    };
    const Case cases[] = {
        {96, false, 0x0C, 1, 1}, // the B and C configurations
        {20, false, 0, 0, 1},    // none of the three
        {20, true, 0x0C, 0, 1},  // none, forced by the setting
        {14, false, 0, 0, 0},    // not later than family 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hardware << " " << c.force);
        destroy();
        useHardware(c.hardware);
        setting("GpsForceZephyrNmeaSentences", c.force);
        makeConnected();
        reconfigure([](QJZephyrController& c) { Access::initNmeaConfig(c); });
        const auto nmea = requests(kNmea);
        ASSERT_EQ(nmea.size(), 1u);
        ASSERT_NE(nmea[0], nullptr);
        EXPECT_EQ(tlvValue(nmea[0], 0x01).front(), 0xEF);
        EXPECT_EQ(valueOf<uint16_t>(tlvValue(nmea[0], 0x10)), c.extended);
        EXPECT_EQ(valueOf<uint8_t>(tlvValue(nmea[0], 0x11)), c.accurateAzEl);
        EXPECT_EQ(valueOf<uint64_t>(tlvValue(nmea[0], 0x12)), c.additional);
    }
}

TEST_F(ZephyrConfigurationTest, TheNavigationConfigurationCarriesTheEnhancedFieldsOnlyWithInertialAiding) {
    struct Case {
        const char* name;
        std::optional<bool> aiding;
        size_t tlvs;
    };
    for (const Case& c : {Case{"default", std::nullopt, 14}, Case{"off", false, 6}, Case{"on", true, 14}}) {
        SCOPED_TRACE(c.name);
        destroy();
        if (c.aiding)
            setting("GpsUseHighRateInertialAiding", *c.aiding);
        else
            QJDaemonSettings::instance()->remove("GpsUseHighRateInertialAiding");
        makeConnected();
        reconfigure([](QJZephyrController& c) { Access::initNavigationConfig(c); });
        const auto navigation = requests(kNavigation);
        ASSERT_EQ(navigation.size(), 1u);
        EXPECT_EQ(navigation[0]->tlvs().size(), c.tlvs);
    }
    const qmi::pds::NavigationConfig config = QJZephyrController::navigationConfig(true, true, true, true);
    EXPECT_EQ(config.gyroDataVariance, 0.0625f);
    EXPECT_EQ(config.velocityRandomWalkSpectralDensity, 0.017136f);
    EXPECT_EQ(config.maximumDeadReckoningTime, 40u);
    EXPECT_EQ(QJZephyrController::navigationConfig(true, true, false, true).maximumDeadReckoningTime, 12u);
    EXPECT_EQ(config.maxVehicleDeadReckoningTime, 120u);
    EXPECT_FALSE(config.maxVehicleDeadReckoningTimeValid);
}

TEST_F(ZephyrConfigurationTest, ThePositioningMethodAddsEachCapabilityByItself) {
    struct Case {
        bool family2, family3;
        uint32_t method;
    };
    for (const Case& c : {Case{false, false, 2}, Case{true, false, 6}, Case{false, true, 10}, Case{true, true, 14}}) {
        SCOPED_TRACE(testing::Message() << c.family2 << c.family3);
        EXPECT_EQ(QJZephyrController::navigationConfig(c.family2, c.family3, false, true).positioningMethod, c.method);
    }
}

TEST_F(ZephyrConfigurationTest, TheMeasurementReportsAreConfiguredWithOrWithoutTheSetting) {
    for (bool heron : {false, true}) {
        SCOPED_TRACE(heron);
        destroy();
        if (heron)
            setting("EnableHeron", 1);
        else
            QJDaemonSettings::instance()->remove("EnableHeron");
        makeConnected();
        reconfigure([](QJZephyrController& c) {
            Access::fMeasurementMessageCount(c) = 3;
            Access::sendGnssMeasurementConfig(c);
            // The interrupted report is dropped.
            EXPECT_EQ(Access::fMeasurementMessageCount(c), 255);
        });
        const auto config = requests(kMeasurementConfig);
        ASSERT_EQ(config.size(), 1u);
        // One bit per constellation: GPS, GLONASS, BeiDou, QZSS, Galileo.
        EXPECT_EQ(__builtin_popcount(valueOf<uint32_t>(tlvValue(config[0], 0x01))), heron ? 5 : 0);
    }
}

TEST_F(ZephyrConfigurationTest, TheEmergencyConfigurationFollowsTheFamilyGates) {
    struct Case {
        QJPlatformInfo::Hardware hardware;
        std::vector<uint16_t> ids;
    };
    const Case cases[] = {
        {96, {kEmergencySupport, kOtdoa, kPositionModes, kLockout}},
        {33, {kEmergencySupport, kPositionModes, kLockout}}, // family 5: no OTDOA
        {20, {kEmergencySupport, kPositionModes}},           // family 4: no lockout either
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hardware);
        destroy();
        useHardware(c.hardware);
        makeConnected();
        reconfigure([](QJZephyrController& c) { Access::updateEmergencyConfig(c); });
        EXPECT_EQ(sent(), c.ids);
    }
}

TEST_F(ZephyrConfigurationTest, TheEmergencyConfigurationCarriesTheSettingsAndSwitches) {
    makeConnected();
    reconfigure([](QJZephyrController& c) {
        auto& settings = Access::fEmergencySettings(c);
        settings.enableCpiDuringEmergencyMode = false;
        settings.enableEarlyReturnDuringEmergencyMode = true;
        settings.allowOTDOADuringEmergencyMode = true;
        Access::fAllowLocalClientsInEmergency(c) = true;
        Access::updateEmergencyConfig(c);
    });
    EXPECT_EQ(tlvValue(requests(kOtdoa).at(0), 0x01).at(0), 1);
    const auto lockout = requests(kLockout);
    ASSERT_EQ(lockout.size(), 1u);
    EXPECT_EQ(tlvValue(lockout[0], 0x01), std::vector<uint8_t>{0});
    EXPECT_EQ(valueOf<uint64_t>(tlvValue(lockout[0], 0x10)), 1u);
    EXPECT_TRUE(log.contains("\"msg\":\"E911 override config\", \"lockout\":0, \"coex\":1"));
    const auto modes = requests(kPositionModes);
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_TRUE(log.contains("#emergency,setUserPlanePositionModes"));
}

TEST_F(ZephyrConfigurationTest, LockoutWithLocalClientsAllowedIsRefused) {
    makeConnected();
    reconfigure([](QJZephyrController& c) {
        Access::fNilrLockout(c) = true;
        Access::fAllowLocalClientsInEmergency(c) = true;
        Access::updateEmergencyConfig(c);
    });
    EXPECT_TRUE(sent().empty());
    pvtest::LogFilter fault;
    fault.type = kPVLogTypeFault;
    EXPECT_TRUE(log.contains("NILR lockout and NILR coex are mutually exclusive", fault));
}

TEST_F(ZephyrConfigurationTest, EachNilrBeginAndEndRaisesItsEvent) {
    make();
    events.clear();
    onQueue([](QJZephyrController& c) {
        c.onNilrBegin();
        c.onNilrBegin();
        EXPECT_TRUE(Access::fNilrSessionActive(c));
        c.onNilrEnd();
        EXPECT_FALSE(Access::fNilrSessionActive(c));
    });
    EXPECT_EQ(events, (std::vector<Event>{QJGnssDeviceFacade::NilrBegin, QJGnssDeviceFacade::NilrBegin,
                                          QJGnssDeviceFacade::NilrEnd}));
    EXPECT_EQ(log.count("onNilrBegin"), 2u);
}

} // namespace

}  // namespace qj_zephyr_controller_configuration_tests
