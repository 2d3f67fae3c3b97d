// The logic's intake: which observations are triggers, and which readings reach the localizer and the
// current recording.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLogic.h"

#include "Daemon/Positioning/MicroLocation/Tests/QJMicroLocationDatabaseTest.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Daemon/Shared/Context/QJSTBCastwaveDeviceInternal.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include "Daemon/Positioning/MicroLocation/Tests/QJMicroLocationTestReadings.h"

#include <gtest/gtest.h>

#include <bitset>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_micro_location_logic_intake_tests {

namespace ml = QJMicroLocationProto;
using ScanningState = QJMicroLocationLogicState::ScanningState;

namespace {

struct Quiet : QJMicroLocationLogic::ILogicDelegate {
    void onMicroLocationsLocalized(const QJMicroLocationMeasurementInternal&) override {}
    void startSpectating() override {}
    void stopSpectating() override {}
    void startScanning(ScanActivity a) override { scanning.push_back(a); }
    void stopScanning(ScanActivity) override {}
    void startRecordingTimer() override {}
    void cancelRecordingTimer() override {}
    std::vector<ScanActivity> scanning;
};

using mltest::accessPoint;
constexpr auto ap = [](uint64_t mac, int32_t channel, int32_t rssi, double timestamp, bool hotspot = false) {
    return accessPoint(mac, channel, rssi, timestamp, hotspot);
};

ml::NowPlaying playing(uint32_t status, bool longForm, std::vector<std::string> devices) {
    ml::NowPlaying n;
    n.set_bundleid("com.example.player");
    n.set_status(status);
    n.mutable_bundleidfeatures()->set_islongformvideo(longForm);
    for (const auto& d : devices)
        n.add_outputdeviceids()->set_deviceid(d);
    return n;
}

class MicroLocationIntakeTest : public MicroLocationDatabaseTest {
protected:
    void SetUp() override {
        MicroLocationDatabaseTest::SetUp();
        logic = std::make_unique<QJMicroLocationLogic>(delegate, db());
        logic->setLocationServicesEnabled(true);
        logic->setSignificantLocationsEnabled(true);
        logic->setCurrentYKLOIType("home");
    }
    void TearDown() override {
        logic.reset();
        MicroLocationDatabaseTest::TearDown();
    }
    size_t decisions() { return log.count("Recording parameters:"); }

    pvtest::VirtualClockScope clock{98.0};
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    Quiet delegate;
    std::unique_ptr<QJMicroLocationLogic> logic;
};

} // namespace

TEST_F(MicroLocationIntakeTest, OnlyAccessPointsSinceTheValidityReferenceCount) {
    logic->requestCurrentMicroLocation(std::nullopt);
    ASSERT_EQ(logic->state().scanningState, ScanningState::Localizing);
    logic->onWifiScanStarted(); // reference 95
    EXPECT_DOUBLE_EQ(logic->state().scanValidityReference, 95.0);
    clock.setAbsoluteTime(100);
    logic->onWifiScanResults({ap(1, 6, -50, 95.0), ap(2, 6, -50, 94.9), ap(3, 36, -50, 99), ap(4, 0, -50, 99),
                              ap(5, 6, 0, 99), ap(6, 6, -50, 99, true), ap(7, 11, -70, 99.5)},
                             100.0);
    EXPECT_EQ(logic->localizer().numWifiMeasurements(), 2u) << "95.0 and 99.5; the rest is stale or invalid";
    EXPECT_DOUBLE_EQ(logic->state().scanValidityReference, 100.0);
    clock.setAbsoluteTime(103);
    logic->onWifiScanResults({ap(8, 6, -50, 100.0), ap(9, 6, -50, 99.9)}, 103.0);
    EXPECT_EQ(logic->localizer().numWifiMeasurements(), 3u);
    EXPECT_FALSE(log.contains("home-net"));
    EXPECT_FALSE(log.contains("11:22:33"));
}

TEST_F(MicroLocationIntakeTest, ReadingsWhileNotScanningAreDroppedAndBluetoothIsFiltered) {
    logic->onWifiScanResults({ap(1, 6, -50, 98)}, 98);
    QJSTBCastwaveDeviceInternal box;
    box.timestamp = 98;
    box.rssi = -40;
    logic->onSTBDevicesDetected({box});
    EXPECT_EQ(logic->localizer().numWifiMeasurements(), 0u);

    // The filter: RSSI truncated toward zero must be negative, and the reading recent.
    auto stb = [](float rssi, double t) {
        ml::Measurement m;
        m.set_datatype(ml::STB_CASTWAVE_BLUETOOTH_RSSI);
        m.mutable_stbcastwavebluetoothrssi()->set_rssi(rssi);
        m.mutable_stbcastwavebluetoothrssi()->set_timestamp(t);
        return m;
    };
    ml::Measurement range;
    range.set_datatype(ml::WIFI_RANGE);
    const auto kept = QJMicroLocationLogic::filterReadings(
        {stb(-0.5f, 98), stb(-1.0f, 98), stb(-60, 94.9), range}, 3.0, 98);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].stbcastwavebluetoothrssi().rssi(), -1.0f);
}

TEST_F(MicroLocationIntakeTest, WhichObservationsAreTriggers) {
    QJDaemonStatus_Type::Battery battery = QJDaemonStatus_Type::kInitialBattery;
    battery.connected = true;
    battery.wasConnected = true;
    logic->onBatteryStatus(battery);
    EXPECT_EQ(decisions(), 0u) << "still connected";
    battery.wasConnected = false;
    logic->onBatteryStatus(battery);
    EXPECT_EQ(decisions(), 1u);

    logic->onDisplayState(98, QJMicroLocationLogic::DisplayState::kOff);
    EXPECT_EQ(decisions(), 1u);
    EXPECT_TRUE(log.contains("Display state off received"));

    // Now playing: long form starting to play, the same again, a change of output devices.
    struct Step {
        ml::NowPlaying nowPlaying;
        bool triggers;
    };
    const Step steps[] = {
        {playing(2, true, {"tv"}), false},                   // first one, not playing
        {playing(1, true, {"tv"}), true},                    // 2 -> 1, long form
        {playing(1, true, {"tv"}), false},                   // unchanged
        {playing(2, false, {"tv", "speaker"}), true},        // the devices changed
        {playing(2, false, {"speaker", "tv", "tv"}), false}, // the same set
    };
    for (const Step& s : steps) {
        const size_t before = decisions();
        logic->onNowPlaying(s.nowPlaying, 98);
        EXPECT_EQ(decisions(), before + (s.triggers ? 1 : 0)) << s.nowPlaying.status();
    }
    // Spectating off forgets the state: the next event is compared with nothing.
    logic->setCurrentYKLOIType("home");
    const size_t before = decisions();
    logic->onNowPlaying(playing(2, false, {"other"}), 98);
    EXPECT_EQ(decisions(), before);

    // A notes launch runs only the application-launch decision while NOTES is not supported.
    ml::AppLaunch notes;
    notes.set_bundleid(QJMicroLocationLogic::kNotesBundleId);
    const size_t beforeLaunch = decisions();
    logic->onAppLaunch(notes, 98);
    EXPECT_EQ(decisions(), beforeLaunch + 1);
}

TEST_F(MicroLocationIntakeTest, ALaunchRunsTheNotesDecisionThenTheLaunchDecisionByTheTriggerBits) {
    struct Case {
        const char* bundleId;
        bool notesBit, launchBit;
        size_t decisions;
    };
    const Case cases[] = {
        {QJMicroLocationLogic::kNotesBundleId, true, true, 2},
        {QJMicroLocationLogic::kNotesBundleId, true, false, 1},
        {"com.veltrix.notes", true, false, 0}, // the NOTES domain is not the application
        {"com.example.app", true, false, 0},
        {"com.example.app", true, true, 1},
    };
    for (const Case& c : cases) {
        std::bitset<13> mask;
        mask.set(ml::NOTES_LAUNCH, c.notesBit).set(ml::APP_LAUNCH, c.launchBit);
        logic->state().supportedRecordingTriggers = mask;
        ml::AppLaunch launch;
        launch.set_bundleid(c.bundleId);
        log.clear();
        logic->onAppLaunch(launch, 98);
        EXPECT_EQ(decisions(), c.decisions) << c.bundleId << c.notesBit << c.launchBit;
    }
}

TEST_F(MicroLocationIntakeTest, AForcedRecordingStoresItsWifiReadingsUnderTheRecording) {
    logic->onForceRecordNotification(98);
    ASSERT_EQ(logic->state().scanningState, ScanningState::Recording);
    const auto uuid = logic->recorder().currentRecordingUUID();
    ASSERT_TRUE(uuid);
    logic->onWifiScanStarted();
    logic->onWifiScanResults({ap(1, 6, -50, 98), ap(2, 1, -60, 98)}, 98);
    EXPECT_EQ(logic->localizer().numWifiMeasurements(), 0u)
        << "recording readings do not localize by default";
    logic->onRecordingTimerStopped();
    const auto stored = db().selectMeasurementsFromRecordingUUIDs({*uuid});
    EXPECT_EQ(stored.size(), 2u);
}

}  // namespace qj_micro_location_logic_intake_tests
