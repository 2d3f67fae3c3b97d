// The orientation notifier over the simulated event system: its runs per spectator, the accelerometer
// path and its gyro timeout, the coprocessor's HID orientation events and driver commands, the
// case-latch preference; and the sensor time of a HID event's first child.
#include "Shared/Motion/Notifiers/QJOrientationNotifier.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/HID/PVHIDDriver.h"
#include "Platform/HID/PVHIDRegistry.h"
#include "Platform/Log/PVKernelTrace.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Motion/Notifiers/QJKeyboardState.h"
#include "Shared/Motion/Notifiers/QJOrientationDetector.h"
#include "Shared/Motion/Notifiers/QJSensorTimeFromHidChildEvent.h"
#include "Shared/Motion/Notifiers/Tests/QJSensorNotifierTestSupport.h"

#include "Shared/Motion/Notifiers/Tests/Fuzz/QJOrientationEventFuzzInput.h"

#include <memory>
#include <random>

namespace {

using Sample = QJOrientationNotifier::Sample;

HIDEventRef orientationEvent(double usage, uint64_t sensorTime, size_t payloadSize = 8) {
    auto event = std::make_shared<HIDEvent>(kHIDEventTypeOrientation, PVMachAbsoluteTime(),
                                            std::vector<double>{0, 0, 0, 0, usage});
    std::vector<uint8_t> bytes(payloadSize, 0);
    for (size_t i = 0; i < payloadSize && i < 8; ++i)
        bytes[i] = uint8_t(sensorTime >> (8 * i));
    event->appendChild(HIDEventCreateVendorDefinedEvent(PVMachAbsoluteTime(), 0xFF15, 2, 0, bytes));
    return event;
}

class OrientationNotifierTest : public qjtest::SensorNotifierTest {
protected:
    OrientationNotifierTest() {
        pvsim::HID::resetDrivers();
        pvsim::HID::resetDriverServices();
        pvsim::KernelTrace::clear();
        fAccelerometer = std::make_unique<QJAccelerometer>(&fSettings);
        fGyro = std::make_unique<QJGyro>(&fSettings);
        fKeyboard = std::make_unique<QJKeyboardState>();
    }
    ~OrientationNotifierTest() override {
        fNotifier.reset();
        fKeyboard.reset();
        fGyro.reset();
        fAccelerometer.reset();
        pvsim::HID::resetDrivers();
        pvsim::HID::resetDriverServices();
    }

    QJOrientationNotifier& make(unsigned hardware, bool coprocessor = false) {
        QJOrientationNotifier::Environment environment;
        environment.hardware = hardware;
        environment.coprocessorOrientation = coprocessor;
        environment.settings = &fSettings;
        environment.accelerometer = fAccelerometer.get();
        environment.gyro = fGyro.get();
        environment.keyboard = fKeyboard.get();
        fNotifier = std::make_unique<QJOrientationNotifier>(environment);
        return *fNotifier;
    }
    void accel(float x, float y, float z, double t) {
        onMotion([&] { fAccelerometer->onAccelerometerData({x, y, z}, t); });
    }
    template <class F> void onMotionRead(F f) { onMotion(f); }

    pvtest::TemporaryRoot fRoot;
    QJFakeMotionSettings fSettings;
    std::unique_ptr<QJAccelerometer> fAccelerometer;
    std::unique_ptr<QJGyro> fGyro;
    std::unique_ptr<QJKeyboardState> fKeyboard;
    std::unique_ptr<QJOrientationNotifier> fNotifier;
};

TEST(OrientationFormFactorTest, HardwareTable) {
    struct Case {
        unsigned hardware;
        uint8_t formFactor;
        double timeout;
    };
    for (const Case& c :
         {Case{12, 2, 0},  Case{28, 2, 0},   Case{29, 8, 600}, Case{48, 8, 600},  Case{37, 3, 0},
          Case{60, 3, 0},  Case{52, 1, 0},   Case{61, 9, 600}, Case{64, 10, 600}, Case{65, 11, 0},
          Case{66, 11, 0}, Case{74, 4, 0},   Case{77, 6, 0},   Case{78, 7, 0},    Case{93, 12, 0},
          Case{94, 5, 0},  Case{111, 1, 0},  Case{107, 5, 0},  Case{120, 13, 0},  Case{123, 14, 0},
          Case{98, 0, 0},  Case{40, 8, 600}, Case{49, 0, 0},   Case{0, 0, 0}}) {
        double timeout = -1;
        EXPECT_EQ(QJOrientationNotifier::formFactorForHardware(c.hardware, timeout), c.formFactor)
            << c.hardware;
        EXPECT_EQ(timeout, c.timeout) << c.hardware;
    }
}

TEST_F(OrientationNotifierTest, AnAccelOnlySpectatorOnALargeFormFactorStaysAccelOnly) {
    QJOrientationNotifier& n = make(29); // form factor 8
    ASSERT_EQ(n.formFactor(), 8);
    qjtest::Collector<Sample> spectator;
    ASSERT_TRUE(n.addDispatcher(1, &spectator.dispatcher, -1));
    onMotion([&] {
        EXPECT_EQ(n.formFactor(), 0);
        EXPECT_TRUE(n.hasAccelerometerDispatcher());
        EXPECT_FALSE(n.hasGyroDispatcher());
    });
    n.removeDispatcher(1, &spectator.dispatcher);
    qjtest::Collector<Sample> full;
    ASSERT_TRUE(n.addDispatcher(0, &full.dispatcher, -1));
    onMotion([&] {
        EXPECT_EQ(n.formFactor(), 0) << "kept for every later run";
        EXPECT_FALSE(n.hasGyroDispatcher());
    });
    n.removeDispatcher(0, &full.dispatcher);
}

TEST_F(OrientationNotifierTest, TwoSpectatorsStartOneRun) {
    pvtest::LogCapture log;
    QJOrientationNotifier& n = make(12); // form factor 2: accelerometer and gyro
    qjtest::Collector<Sample> a, b;
    ASSERT_TRUE(n.addDispatcher(0, &a.dispatcher, -1));
    ASSERT_TRUE(n.addDispatcher(0, &b.dispatcher, -1));
    EXPECT_EQ(log.count("Starting orientation detection with accelFrequency 25.000000, form factor, 2"), 1u);
    onMotion([&] {
        EXPECT_TRUE(n.isActive());
        EXPECT_TRUE(n.hasGyroDispatcher());
        EXPECT_EQ(fAccelerometer->minimumUpdateInterval(0), double(0.01f));
        EXPECT_EQ(fGyro->minimumUpdateInterval(0), double(1.0f / 20.0f));
    });
    n.removeDispatcher(0, &a.dispatcher);
    onMotion([&] { EXPECT_TRUE(n.hasDetector()); });
    n.removeDispatcher(0, &b.dispatcher);
    onMotion([&] {
        EXPECT_FALSE(n.isActive());
        EXPECT_FALSE(n.hasDetector());
        EXPECT_FALSE(n.hasAccelerometerDispatcher());
        EXPECT_FALSE(n.hasGyroDispatcher());
    });
    EXPECT_TRUE(log.contains("Stopping orientation detection."));
}

TEST_F(OrientationNotifierTest, AccelerometerSamplesBecomeOrientations) {
    QJOrientationNotifier& n = make(98); // form factor 0
    qjtest::Collector<Sample> full, accelOnly;
    ASSERT_TRUE(n.addDispatcher(0, &full.dispatcher, -1));
    ASSERT_TRUE(n.addDispatcher(1, &accelOnly.dispatcher, -1));
    accel(0, 0, -1, 5.0);
    onMotion([&] { EXPECT_EQ(fAccelerometer->minimumUpdateInterval(0), double(1.0f / 10.0f)); });
    accel(0, 0, -1, 5.1);
    ASSERT_EQ(full.samples.size(), 1u);
    EXPECT_EQ(full.samples[0].orientation, kJXDeviceOrientationFaceUp);
    EXPECT_EQ(full.samples[0].timestamp, 5.0);
    ASSERT_EQ(accelOnly.samples.size(), 1u);
    std::vector<uint32_t> codes;
    for (const auto& point : pvsim::KernelTrace::points())
        codes.push_back(point.code);
    EXPECT_EQ(codes, (std::vector<uint32_t>{0x2B930064, 0x2B930068}));
    n.removeDispatcher(1, &accelOnly.dispatcher);
    n.removeDispatcher(0, &full.dispatcher);
}

TEST_F(OrientationNotifierTest, TheGyroSleepsAfterTheTimeoutAndWakesAtTheFirstMotion) {
    pvtest::LogCapture log;
    QJOrientationNotifier& n = make(29); // form factor 8, gyro timeout 600 s
    qjtest::Collector<Sample> spectator;
    ASSERT_TRUE(n.addDispatcher(0, &spectator.dispatcher, -1));
    onMotion([&] {
        EXPECT_EQ(n.decimationRate(), 2);
        EXPECT_TRUE(n.hasGyroDispatcher());
    });
    for (int i = 0; i < 8; ++i) // the window fills: in motion until then
        accel(0, 0, -1, 1.0 + i * 0.02);
    accel(0, 0, -1, 1.14 + 599.9);
    onMotion([&] { EXPECT_TRUE(n.hasGyroDispatcher()) << "not yet 600 s"; });
    accel(0, 0, -1, 1.14 + 600.1);
    onMotion([&] { EXPECT_FALSE(n.hasGyroDispatcher()); });
    EXPECT_TRUE(log.contains("Device is stationary and OrientationGyroTimeout exceeded, disabling Gyro."));
    accel(0.3f, 0, -0.95f, 1.14 + 600.2);
    onMotion([&] { EXPECT_TRUE(n.hasGyroDispatcher()); });
    EXPECT_TRUE(log.contains("Device is in motion, re-enabling Gyro."));
    n.removeDispatcher(0, &spectator.dispatcher);
}

TEST_F(OrientationNotifierTest, TheDecimationSetting) {
    struct Case {
        int64_t stored;
        int32_t rate;
        bool refused;
    };
    for (const Case& c : {Case{3, 3, false}, Case{1, 1, false}, Case{0, 1, true}, Case{-4, 1, true},
                          Case{int64_t(1) << 40, 1000, true}}) {
        SCOPED_TRACE(c.stored);
        pvtest::LogCapture log;
        fSettings.put("OrientationAccelDecimation", c.stored);
        QJOrientationNotifier& n = make(98); // form factor 0: 10 Hz
        qjtest::Collector<Sample> spectator;
        ASSERT_TRUE(n.addDispatcher(0, &spectator.dispatcher, -1));
        accel(0, 0, -1, 1.0);
        onMotion([&] {
            EXPECT_EQ(n.decimationRate(), c.rate);
            EXPECT_EQ(fAccelerometer->minimumUpdateInterval(0), double(1.0f / (10.0f * float(c.rate))));
        });
        EXPECT_EQ(log.contains("OrientationAccelDecimation"), c.refused);
        n.removeDispatcher(0, &spectator.dispatcher);
        fNotifier.reset();
    }
}

// The notifier's and the detector's lines go to the legacy log too: errors at level 0, the rest at 2.
TEST_F(OrientationNotifierTest, LinesReachTheLegacyLog) {
    QJLegacyLineCapture legacy;
    QJOrientationNotifier& n = make(98);
    qjtest::Collector<Sample> spectator;
    ASSERT_TRUE(n.addDispatcher(0, &spectator.dispatcher, -1));
    accel(0, 0, -1, 1.0);
    n.removeDispatcher(0, &spectator.dispatcher);
    fNotifier.reset();
    QJOrientationNotifier::Environment missing;
    missing.hardware = 98;
    missing.settings = &fSettings;
    fNotifier = std::make_unique<QJOrientationNotifier>(missing);
    ASSERT_TRUE(fNotifier->addDispatcher(0, &spectator.dispatcher, -1));
    fNotifier->removeDispatcher(0, &spectator.dispatcher);

    struct Case {
        const char* line;
        int level;
    };
    for (const Case& c :
         {Case{"form factor 0", 2}, Case{"Starting orientation detection", 2}, Case{"accelBufferSize,3", 2},
          Case{"Notify from, Unexpected -> FaceUp", 2}, Case{"Stopping orientation detection.", 2},
          Case{"No accelerometer; not detecting orientation!", 0}}) {
        EXPECT_EQ(legacy.levelOf(c.line), c.level) << c.line;
    }
}

// An earlier run with the gyro timeout must not bring the gyro into a later accelerometer-only run.
TEST_F(OrientationNotifierTest, AnAccelOnlyRunAfterAGyroRunNeverStartsTheGyro) {
    QJOrientationNotifier& n = make(29);
    qjtest::Collector<Sample> full, accelOnly;
    ASSERT_TRUE(n.addDispatcher(0, &full.dispatcher, -1));
    n.removeDispatcher(0, &full.dispatcher);
    ASSERT_TRUE(n.addDispatcher(1, &accelOnly.dispatcher, -1));
    accel(0, 0, -1, 1.0);
    accel(0.5f, 0, -0.8f, 1.1);
    onMotion([&] { EXPECT_FALSE(n.hasGyroDispatcher()); });
    n.removeDispatcher(1, &accelOnly.dispatcher);
}

TEST_F(OrientationNotifierTest, CoprocessorOrientationEvents) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    uint64_t service = addService(0x20, 0x8A);
    QJOrientationNotifier& n = make(12, true);
    qjtest::Collector<Sample> full, accelOnly;
    ASSERT_TRUE(n.addDispatcher(0, &full.dispatcher, -1));
    pvtest::drain();
    EXPECT_TRUE(PVEqual(pvsim::HID::writtenProperty(service, "ReportInterval"), PVNumber::createSInt32(1)));
    ASSERT_TRUE(n.addDispatcher(1, &accelOnly.dispatcher, -1));
    pvtest::drain();
    EXPECT_TRUE(PVEqual(pvsim::HID::writtenProperty(service, "ReportInterval"), PVNumber::createSInt32(2)));

    struct Case {
        double usage;
        uint64_t sensorTime;
        size_t payload;
        bool delivered;
        const char* line;
    };
    for (const Case& c : {Case{105, 10, 8, true, "AOO update: 5"},
                          Case{107, 20, 8, false, "Received invalid orientation 107"},
                          Case{99, 20, 8, false, "Received invalid orientation 99"},
                          Case{101, 10, 8, false, "Received stale orientation (1 @ 10)"},
                          Case{101, 30, 7, false, "Event timestamp payload is 7 bytes, expected 8"},
                          Case{101, 30, 9, false, "Event timestamp payload is 9 bytes, expected 8"},
                          Case{100, 11, 8, true, "AOO update: 0"}}) {
        SCOPED_TRACE(c.line);
        size_t before = full.samples.size();
        pvsim::HID::postEvent(service, orientationEvent(c.usage, c.sensorTime, c.payload));
        pvtest::drain();
        EXPECT_EQ(full.samples.size(), before + (c.delivered ? 1 : 0));
        EXPECT_EQ(accelOnly.samples.size(), full.samples.size());
        EXPECT_TRUE(log.contains(c.line));
    }
    EXPECT_EQ(full.samples.back().orientation, 0);
    pvsim::HID::postEvent(service,
                          HIDEventCreate(kHIDEventTypeAccelerometer, PVMachAbsoluteTime(), {0, 0, 1}));
    pvtest::drain();
    EXPECT_TRUE(log.contains("Received wrong event type 13"));

    n.removeDispatcher(1, &accelOnly.dispatcher);
    pvtest::drain();
    EXPECT_TRUE(PVEqual(pvsim::HID::writtenProperty(service, "ReportInterval"), PVNumber::createSInt32(0)));
    onMotion([&] { EXPECT_FALSE(n.isActive()) << "either kind reaching zero ends the run"; });
    n.removeDispatcher(0, &full.dispatcher);
}

TEST_F(OrientationNotifierTest, TheDriverHearsTheConfigurationAndTheKeyboard) {
    ASSERT_TRUE(PVPreferences::setValue("HSHasSeenACaseLatchCoverOnce", PVBoolean::create(true),
                                        "com.veltrix.homeshell", "mobile"));
    uint64_t service = addService(0x20, 0x8A);
    pvsim::HID::addDriverService(QJKeyboardState::kDriverClass);
    QJOrientationNotifier& n = make(29, true);
    qjtest::Collector<Sample> spectator;
    ASSERT_TRUE(n.addDispatcher(0, &spectator.dispatcher, -1));
    pvtest::drain();
    onMotion([&] { EXPECT_TRUE(n.driverOpen()); });
    std::vector<std::vector<uint8_t>> commands;
    for (const auto& call : pvsim::HID::journalOf("HIDDriverInterfaceSendCommand")) {
        EXPECT_EQ(call.registryID, service);
        EXPECT_EQ(call.key, "0x20");
        auto data = std::dynamic_pointer_cast<const PVData>(call.value);
        ASSERT_TRUE(data);
        commands.emplace_back(data->bytes(), data->bytes() + data->length());
    }
    EXPECT_EQ(commands, (std::vector<std::vector<uint8_t>>{{0x04, 8, 1}, {0x05, 1}}));
    n.removeDispatcher(0, &spectator.dispatcher);
    onMotion([&] { EXPECT_FALSE(n.driverOpen()); });
    EXPECT_EQ(pvsim::HID::journalOf("HIDDriverInterfaceClose").size(), 1u);
}

// A kind whose spectators fall from two to one still has its run: only the first arrival starts one, and
// the last leaving closes what the first opened.
class OrientationFirstArrivalTest : public OrientationNotifierTest,
                                    public testing::WithParamInterface<bool> {};

TEST_P(OrientationFirstArrivalTest, OnlyTheFirstArrivalStartsARun) {
    const bool coprocessor = GetParam();
    pvtest::LogCapture log;
    uint64_t service = addService(0x20, 0x8A);
    QJOrientationNotifier& n = make(29, coprocessor);
    qjtest::Collector<Sample> a, b;
    ASSERT_TRUE(n.addDispatcher(0, &a.dispatcher, -1));
    ASSERT_TRUE(n.addDispatcher(0, &b.dispatcher, -1));
    n.removeDispatcher(0, &a.dispatcher);
    pvtest::drain();
    onMotion([&] {
        EXPECT_TRUE(n.isActive());
        EXPECT_EQ(n.driverOpen(), coprocessor);
    });
    EXPECT_EQ(log.count("Starting orientation detection"), coprocessor ? 0u : 1u);
    EXPECT_EQ(pvsim::HID::journalOf("HIDDriverInterfaceSendCommand").size(), coprocessor ? 1u : 0u)
        << "the configuration is sent once";
    n.removeDispatcher(0, &b.dispatcher);
    pvtest::drain();
    onMotion([&] {
        EXPECT_FALSE(n.isActive());
        EXPECT_FALSE(n.driverOpen()) << "the last spectator closes the driver";
        EXPECT_FALSE(n.hasDetector());
    });
    if (coprocessor) {
        EXPECT_TRUE(
            PVEqual(pvsim::HID::writtenProperty(service, "ReportInterval"), PVNumber::createSInt32(0)));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, OrientationFirstArrivalTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Coprocessor" : "Detector";
                         });

TEST_F(OrientationNotifierTest, TheCaseLatchPreference) {
    struct Case {
        const char* name;
        PVTypeRef stored;
        bool flag;
        bool observes;
    };
    for (const Case& c :
         {Case{"missing", nullptr, false, true}, Case{"false", PVBoolean::create(false), false, true},
          Case{"true", PVBoolean::create(true), true, false},
          // Preferences written as numbers are read as booleans, as every other preference is.
          Case{"integer 1", PVNumber::createSInt32(1), true, false},
          Case{"integer 0", PVNumber::createSInt32(0), false, true}}) {
        SCOPED_TRACE(c.name);
        pvtest::TemporaryRoot root;
        if (c.stored) {
            ASSERT_TRUE(PVPreferences::setValue("HSHasSeenACaseLatchCoverOnce", c.stored,
                                                "com.veltrix.homeshell", "mobile"));
        }
        QJOrientationNotifier& n = make(29);
        EXPECT_EQ(n.hasSeenACaseLatchCover(), c.flag);
        EXPECT_EQ(n.observesCaseLatchNotification(), c.observes);
        PVNotify::post(QJOrientationNotifier::kCaseLatchNotification);
        // Delivered on the motion thread's loop: the outcome is waited for, not an idle process.
        // The flag is the motion thread's: read there.
        EXPECT_TRUE(pvtest::waitUntil([&] {
            bool seen = false;
            onMotionRead([&] { seen = n.hasSeenACaseLatchCover(); });
            return seen;
        })) << "a stored false learns of a later cover too";
        fNotifier.reset();
    }
}

TEST(SensorTimeFromHidChildEventTest, OnlyAnEightBytePayloadOfTheTimeChild) {
    pvtest::LogCapture log;
    auto withChild = [](HIDEventRef child) {
        auto event = std::make_shared<HIDEvent>(kHIDEventTypeOrientation, 1, std::vector<double>{});
        event->appendChild(std::move(child));
        return HIDEventRef(event);
    };
    std::vector<uint8_t> eight{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(
        sensorTimeFromHidChildEvent(withChild(HIDEventCreateVendorDefinedEvent(1, 0xFF15, 2, 0, eight))),
        0x0807060504030201ull);
    EXPECT_EQ(sensorTimeFromHidChildEvent(HIDEventCreate(kHIDEventTypeOrientation, 1, {})), 0u);
    EXPECT_TRUE(log.contains("Event has no children"));
    EXPECT_EQ(sensorTimeFromHidChildEvent(nullptr), 0u);
    EXPECT_EQ(
        sensorTimeFromHidChildEvent(withChild(HIDEventCreateVendorDefinedEvent(1, 0xFF15, 3, 0, eight))), 0u);
    EXPECT_EQ(sensorTimeFromHidChildEvent(withChild(HIDEventCreate(kHIDEventTypeAccelerometer, 1, {}))), 0u);
    EXPECT_TRUE(log.contains("Event has no timestamp"));
    for (size_t size : {size_t(0), size_t(7), size_t(9)}) {
        std::vector<uint8_t> bytes(size, 0xFF);
        EXPECT_EQ(
            sensorTimeFromHidChildEvent(withChild(HIDEventCreateVendorDefinedEvent(1, 0xFF15, 2, 0, bytes))),
            0u)
            << size;
    }
}

// Only the first child is read, and only the vendor page 0xFF15 carries the time.
TEST(SensorTimeFromHidChildEventTest, OnlyTheFirstChildOfTheVendorPageCounts) {
    pvtest::LogCapture log;
    std::vector<uint8_t> eight{1, 0, 0, 0, 0, 0, 0, 0};
    auto event = std::make_shared<HIDEvent>(kHIDEventTypeOrientation, 1, std::vector<double>{});
    event->appendChild(HIDEventCreate(kHIDEventTypeAccelerometer, 1, {}));
    event->appendChild(HIDEventCreateVendorDefinedEvent(1, 0xFF15, 2, 0, eight));
    EXPECT_EQ(sensorTimeFromHidChildEvent(event), 0u) << "a time child in second place";
    auto otherPage = std::make_shared<HIDEvent>(kHIDEventTypeOrientation, 1, std::vector<double>{});
    otherPage->appendChild(HIDEventCreateVendorDefinedEvent(1, 0xFF14, 2, 0, eight));
    EXPECT_EQ(sensorTimeFromHidChildEvent(otherPage), 0u);
    auto first = std::make_shared<HIDEvent>(kHIDEventTypeOrientation, 1, std::vector<double>{});
    first->appendChild(HIDEventCreateVendorDefinedEvent(1, 0xFF15, 2, 0, eight));
    first->appendChild(HIDEventCreate(kHIDEventTypeAccelerometer, 1, {}));
    EXPECT_EQ(sensorTimeFromHidChildEvent(first), 1u);
}

// The fuzz program's rules over seeded random events: whatever the children hold, an accepted event has
// an orientation of 0..6 and a newer time from an 8-byte time child.
TEST(SensorTimeFromHidChildEventTest, RandomEventsKeepTheRules) {
    std::mt19937 random(45);
    size_t accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> bytes(random() % 40);
        for (auto& b : bytes)
            b = uint8_t(random() % 4 == 0 ? random() % 16 : random());
        if (!bytes.empty() && random() % 2)
            bytes[0] = uint8_t(5 + random() % 7);
        if (bytes.size() > 2 && random() % 2) {
            bytes[1] = 0;
            bytes[2] = 8;
        }
        HIDEventRef event = QJOrientationEventFromBytes(bytes.data(), bytes.size());
        const uint64_t time = sensorTimeFromHidChildEvent(event);
        if (time != 0) {
            ASSERT_TRUE(event->children().front()->vendorData());
            ASSERT_EQ(event->children().front()->vendorData()->bytes.size(), 8u);
        }
        uint8_t orientation = 0;
        uint64_t sensorTime = 0;
        if (QJOrientationNotifier::decodeHidOrientation(event, 1000, orientation, sensorTime)) {
            ++accepted;
            ASSERT_LE(orientation, 6);
            ASSERT_GT(sensorTime, 1000u);
            ASSERT_EQ(sensorTime, time);
        }
    }
    EXPECT_GT(accepted, 100u) << "the inputs reach the accepting path";
}

} // namespace
