// The device-motion notifier: modes, slots and delivery, with services that record what they are asked
// and, for the 6-axis slot, the real legacy service on test sensors.
#include "Shared/Motion/Notifiers/QJDeviceMotion.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Core/PVCore.h"
#include "Platform/MotionFramework/QJDeviceMotionProperties.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Motion/DeviceMotion/QJSensorFusionServiceAP.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_device_motion_tests {

namespace {

QJFakeMotionSettings& settings() {
    static QJFakeMotionSettings s;
    return s;
}

class FakeService final : public QJSensorFusionService {
public:
    explicit FakeService(int32_t type) : QJSensorFusionService(type, &settings(), false) {}
    void start() override { ++starts; }
    void stop() override { ++stops; }
    void useNorthRef(bool on) override { northRefs.push_back(on); }
    int starts = 0, stops = 0;
    std::vector<bool> northRefs;
};

class TestSensor final : public QJMotionNotifier {
public:
    using QJMotionNotifier::QJMotionNotifier;

protected:
    PVTimeInterval minimumUpdateIntervalChanged(int, const PVTimeInterval& interval) override {
        return interval;
    }
};

struct Client {
    std::unique_ptr<CallbackDispatcher<QJDeviceMotion::Sample>> dispatcher;
    std::vector<QJDeviceMotion::Sample> samples;

    explicit Client(uint32_t mode) {
        dispatcher = std::make_unique<CallbackDispatcher<QJDeviceMotion::Sample>>(
            [](const QJDeviceMotion::Sample* s, void* context) {
                static_cast<Client*>(context)->samples.push_back(*s);
            },
            this);
        dispatcher->setProperties(QJDeviceMotionProperties::initWithMode(mode));
    }
};

struct Rig {
    TestSensor accelerometer{"TestAccelerometer", 1};
    TestSensor gyro{"TestGyro", 2};
    std::map<QJDeviceMotion::Slot, FakeService*> fakes;
    int made = 0;
    std::unique_ptr<QJDeviceMotion> notifier;

    // realSixAxis: the legacy 6-axis service on the test sensors; the other slots get fakes.
    explicit Rig(QJDeviceMotion::Environment e, bool realSixAxis = false) {
        e.make = [this, realSixAxis](QJDeviceMotion::Slot slot, uint32_t, bool verbose,
                                     bool) -> std::unique_ptr<QJSensorFusionService> {
            ++made;
            if (realSixAxis && slot == QJDeviceMotion::Slot::SixAxis) {
                QJSensorFusionSources sources{&accelerometer, &gyro, nullptr};
                return std::make_unique<QJSensorFusionServiceLegacy>(verbose, 1, true, false, sources,
                                                                     &settings(), false);
            }
            const int32_t types[] = {4, 0, 8, 1, 2};
            auto fake = std::make_unique<FakeService>(types[int(slot)]);
            fakes[slot] = fake.get();
            return fake;
        };
        QJMotionCore::runSync([&] { notifier = std::make_unique<QJDeviceMotion>(std::move(e)); });
    }
    ~Rig() {
        QJMotionCore::runSync([&] { notifier.reset(); });
    }
    void add(Client& c, double interval) {
        notifier->addDeviceMotionDispatcher(c.dispatcher.get(), interval);
    }
    void remove(Client& c) { notifier->removeDeviceMotionDispatcher(c.dispatcher.get()); }
    bool running(uint32_t mode) {
        bool r = false;
        QJMotionCore::runSync([&] { r = notifier->isSensorFusionRunning(mode); });
        return r;
    }
};

QJDeviceMotion::Environment withCompass(bool deviceMotionService = false) {
    QJDeviceMotion::Environment e;
    e.compass = true;
    e.deviceMotionService = deviceMotionService;
    return e;
}

} // namespace

TEST(QJDeviceMotionTest, ModesAndNotifications) {
    struct Case {
        uint32_t mode;
        int notification;
    };
    for (const Case& c :
         {Case{2, 0}, Case{3, 1}, Case{7, 2}, Case{15, 3}, Case{19, 4}, Case{34, 8}, Case{67, 9}}) {
        EXPECT_EQ(QJDeviceMotion::QJMotionTypeDeviceMotionModeToQJDeviceMotionNotification(c.mode),
                  c.notification);
        EXPECT_EQ(QJDeviceMotion::QJDeviceMotionNotificationToQJMotionTypeDeviceMotionMode(c.notification),
                  c.mode);
    }
    pvtest::LogCapture log;
    EXPECT_EQ(QJDeviceMotion::QJMotionTypeDeviceMotionModeToQJDeviceMotionNotification(5), 10);
    EXPECT_EQ(QJDeviceMotion::QJDeviceMotionNotificationToQJMotionTypeDeviceMotionMode(6), 0u);
    EXPECT_TRUE(log.contains("No viable conversion for mode 0x5"));
    EXPECT_TRUE(log.contains("No viable conversion for notification 0x6"));
}

// The sample keeps its attitude scalar first (w, x, y, z); the down direction is read in device axes.
TEST(QJDeviceMotionTest, GravityIsTheDownDirectionOfTheSamplesAttitude) {
    const double h = std::sqrt(0.5);
    struct Case {
        double wxyz[4];
        double x, y, z;
    };
    const Case cases[] = {
        {{1, 0, 0, 0}, 0, 0, -1},  // flat, face up
        {{0, 1, 0, 0}, 0, 0, 1},   // turned over about x
        {{h, h, 0, 0}, 0, -1, 0},  // a quarter turn about x
        {{h, 0, h, 0}, 1, 0, 0},   // a quarter turn about y
        {{h, 0, 0, h}, 0, 0, -1},  // a turn about the vertical leaves it
    };
    for (const Case& c : cases) {
        QJDeviceMotion::Sample sample;
        std::copy(std::begin(c.wxyz), std::end(c.wxyz), sample.quaternion);
        const QJVector3d<double> g = QJDeviceMotion::gravityFromSample(sample);
        EXPECT_NEAR(g.x, c.x, 1e-12) << c.wxyz[0] << "," << c.wxyz[1] << "," << c.wxyz[2] << "," << c.wxyz[3];
        EXPECT_NEAR(g.y, c.y, 1e-12);
        EXPECT_NEAR(g.z, c.z, 1e-12);
    }
}

TEST(QJDeviceMotionTest, InvalidModesAreRefused) {
    struct Case {
        uint32_t mode;
        bool compass;
        const char* line;
    };
    for (const Case& c : {Case{5, true, "Unsupported mode (5). Returning."},
                          Case{7, false, "Unsupported mode (7). Compass not found. Returning."}}) {
        QJDeviceMotion::Environment e;
        e.compass = c.compass;
        Rig rig(e);
        pvtest::LogCapture log;
        Client client(c.mode);
        rig.add(client, 0.01);
        EXPECT_TRUE(log.contains(c.line)) << c.mode;
        EXPECT_EQ(rig.made, 0);
        rig.remove(client);
    }
    QJDeviceMotion::Environment e;
    Rig rig(e);
    EXPECT_FALSE(rig.notifier->isModeValid(1)); // accelerometer without gyro
}

// The compass is the profile's: a watch model whose motion providers name a magnetometer has no compass
// when its profile has no magnetometer service and no coprocessor 9-axis device motion (the compass modes
// are then refused, instead of running without compass samples).
TEST(QJDeviceMotionTest, TheCompassComesFromTheProfilesCompassEntries) {
    pvtest::TemporaryRoot root;
    QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::Hardware(37));
    ASSERT_NE(QJPlatformInfo::motionProviders() & QJPlatformInfo::kMotionProviderMagnetometer, 0u);
    auto entry = [](const char* name, int64_t page, int64_t usage) {
        return PVDictionary::create(
            {{"Name", PVString::create(name)},
             {"Class", PVString::create("PVSensor")},
             {"Properties", PVDictionary::create({{"PrimaryUsagePage", PVNumber::createSInt64(page)},
                                                  {"PrimaryUsage", PVNumber::createSInt64(usage)}})}});
    };
    struct Case {
        const char* name;
        std::vector<PVTypeRef> registry;
        bool compass;
    } cases[] = {
        {"accelerometer and gyro only", {entry("accel", 0xFF00, 3), entry("gyro", 0xFF00, 9)}, false},
        {"a magnetometer", {entry("accel", 0xFF00, 3), entry("compass", 0xFF00, 10)}, true},
        {"the coprocessor's 9-axis device motion", {entry("device-motion-9", 0xFF0C, 4)}, true},
        {"only its 6-axis device motion", {entry("device-motion-6", 0xFF0C, 5)}, false},
    };
    for (const auto& c : cases) {
        pvtest::writeDeviceProfile(root, PVDictionary::create({{"Registry", PVArray::create(c.registry)}}));
        EXPECT_EQ(QJDeviceMotion::Environment::platform().compass, c.compass) << c.name;
    }
    QJPlatformInfo::resetCachesForTesting();
    PVDevice::reload();
}

// The process's notifier needs an accelerometer and a gyroscope. The gyro notifier exists on every
// platform, so a watch whose motion providers name no gyroscope (an accelerometer alone, or with a
// magnetometer) must get no device motion: its clients (a workout, the legacy compass) would otherwise
// start fusion services that wait for gyro samples that never come.
TEST(QJDeviceMotionTest, NoNotifierWithoutAGyroscope) {
    struct Case {
        int hardware;
        bool made;
    } cases[] = {{37, true}, {6, false}, {3, false}, {33, true}};
    for (const Case& c : cases) {
        QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::Hardware(c.hardware));
        ASSERT_NE(QJAccelerometer::instance(), nullptr) << "every case has an accelerometer";
        EXPECT_EQ(QJDeviceMotion::createForPlatform() != nullptr, c.made) << c.hardware;
    }
    QJPlatformInfo::resetCachesForTesting();
}

TEST(QJDeviceMotionTest, Mode67ServesBothSixAxisNotificationsFromOneService) {
    Rig rig(withCompass(), true);
    Client throttled(67), plain(3);
    rig.add(throttled, 0.01);
    EXPECT_EQ(rig.made, 1);
    EXPECT_TRUE(rig.running(3));
    EXPECT_TRUE(rig.running(67));
    rig.add(plain, 0.01);
    EXPECT_EQ(rig.made, 1);
    // Gyro samples through the real legacy service reach both clients, level from the start.
    for (int i = 0; i < 4; ++i) {
        QJGyro::Sample g;
        g.timestamp = 1.0 + 0.005 * i;
        g.rotationRate = {0, 0, 10};
        QJMotionCore::runSync([&] { rig.gyro.notifyClients(0, &g, sizeof g); });
    }
    EXPECT_EQ(throttled.samples.size(), 4u);
    EXPECT_EQ(plain.samples.size(), 4u);
    EXPECT_EQ(plain.samples.back().mode, 1);
    EXPECT_NEAR(plain.samples.back().rotationRate[2], 10 * 0.017453292, 1e-6);
    // The service stays while either notification has a client.
    rig.remove(throttled);
    EXPECT_TRUE(rig.running(3));
    rig.remove(plain);
    EXPECT_FALSE(rig.running(3));
    rig.add(plain, 0.01);
    rig.add(throttled, 0.01);
    rig.remove(plain);
    EXPECT_TRUE(rig.running(67));
    rig.remove(throttled);
    EXPECT_FALSE(rig.running(67));
    EXPECT_EQ(rig.made, 1);
}

TEST(QJDeviceMotionTest, NineAxisSlotStopsWhenBothNotificationsAreEmpty) {
    Rig rig(withCompass(true));
    Client seven(7), fifteen(15);
    rig.add(seven, 0.02);
    FakeService* nine = rig.fakes[QJDeviceMotion::Slot::NineAxis];
    ASSERT_NE(nine, nullptr);
    EXPECT_EQ(nine->starts, 1);
    EXPECT_TRUE(rig.running(7));
    EXPECT_FALSE(rig.running(15));
    rig.add(fifteen, 0.02);
    // 15 after 7 hands the north reference to the running service; it is not started again.
    EXPECT_EQ(nine->starts, 1);
    EXPECT_EQ(nine->northRefs, (std::vector<bool>{false}));
    rig.remove(seven);
    EXPECT_EQ(nine->stops, 0);
    rig.remove(fifteen);
    EXPECT_EQ(nine->stops, 1);
    EXPECT_FALSE(nine->isRunning());
    EXPECT_EQ(rig.made, 1);
}

// The application-processor 9-axis service starts the compass, which may join it from inside that start
// (its own input, not a client); a compass running on 6-axis before does not. The service stops with its
// last other client either way, and not while one remains.
TEST(QJDeviceMotionTest, TheApplicationProcessorNineAxisStopsWithItsLastClientBesideTheCompass) {
    for (bool compassJoins : {true, false}) {
        SCOPED_TRACE(compassJoins ? "the compass joins" : "the compass was on 6-axis");
        Rig rig(withCompass());
        Client seven(7), fifteen(15), compass(compassJoins ? 7 : 3);
        if (!compassJoins)
            rig.add(compass, 0.02);
        rig.add(seven, 0.02);
        FakeService* nine = rig.fakes[QJDeviceMotion::Slot::NineAxis];
        ASSERT_NE(nine, nullptr);
        if (compassJoins) // as the started service's compass does, once the service runs
            rig.notifier->addDeviceMotionDispatcher(compass.dispatcher.get(), 0.02, true);
        rig.add(fifteen, 0.02);
        rig.remove(seven);
        EXPECT_EQ(nine->stops, 0); // fifteen remains
        rig.remove(fifteen);
        EXPECT_EQ(nine->stops, 1);
        EXPECT_FALSE(nine->isRunning());
        rig.remove(compass); // the stopped service's compass leaves
        EXPECT_EQ(nine->stops, 1);
    }
}

TEST(QJDeviceMotionTest, SpectatorsStartNothing) {
    Rig rig(withCompass());
    Client spectator(3);
    rig.add(spectator, -1);
    EXPECT_EQ(rig.made, 0);
    rig.remove(spectator);
}

TEST(QJDeviceMotionTest, TheDynamicGyroStatusReachesNotificationFive) {
    Rig rig(withCompass());
    Client dynamic(34);
    rig.add(dynamic, 0.02);
    FakeService* fake = rig.fakes[QJDeviceMotion::Slot::DynamicGyro];
    ASSERT_NE(fake, nullptr);
    std::vector<int32_t> statuses;
    CallbackDispatcher<int32_t> status(
        [](const int32_t* s, void* c) { static_cast<std::vector<int32_t>*>(c)->push_back(*s); }, &statuses);
    rig.notifier->addDispatcher(5, &status, 0.02);
    QJMotionCore::runSync([&] { fake->updateSensorStatus(1); });
    EXPECT_EQ(statuses, std::vector<int32_t>{1});
    rig.notifier->removeDispatcher(5, &status);
    rig.remove(dynamic);
    pvtest::LogCapture log;
    // Disabling a mode whose service was never made: only the log line.
    Client gytt(19);
    rig.add(gytt, 0.02);
    rig.remove(gytt);
    EXPECT_EQ(rig.fakes[QJDeviceMotion::Slot::GYTT]->stops, 1);
    EXPECT_TRUE(log.contains("Stopping device motion, mode=0x13"));
}

TEST(QJDeviceMotionTest, TheSampleConversion) {
    QJSensorFusionService::Sample s;
    s.timestamp = 4;
    s.quaternion[0] = 0.1f, s.quaternion[1] = 0.2f, s.quaternion[2] = 0.3f, s.quaternion[3] = 0.9f;
    s.status = QJSensorFusionService::kYawCorrection | QJSensorFusionService::kInitialized;
    struct Case {
        uint8_t level;
        int32_t expected;
    };
    for (const Case& c : {Case{0, 0}, Case{6, 6}, Case{7, -1}, Case{255, -1}}) {
        s.level = c.level;
        const QJDeviceMotion::Sample d = QJDeviceMotion::convertSample(s);
        EXPECT_EQ(d.calibrationLevel, c.expected);
        EXPECT_FLOAT_EQ(float(d.quaternion[0]), 0.9f); // w first
        EXPECT_FLOAT_EQ(float(d.quaternion[1]), 0.1f);
        EXPECT_TRUE(d.yawCorrection);
        EXPECT_FALSE(d.biasEstimation);
        EXPECT_TRUE(d.initialized);
        EXPECT_EQ(d.status, s.status);
    }
}

}  // namespace qj_device_motion_tests

namespace qj_device_motion_tests {

// Notifications 1 and 9 share the 6-axis service and 2 and 3 the 9-axis one: the service runs at the
// fastest interval any client of either asks for (a coprocessor service passes it on as its report
// interval), not at whatever the notification that changed last has left.
TEST(QJDeviceMotionTest, ASharedServiceRunsAtTheFastestIntervalOfBothNotifications) {
    struct Case {
        const char* name;
        uint32_t first, second; // modes of the two notifications sharing the slot
        QJDeviceMotion::Slot slot;
    };
    for (const Case& c : {Case{"6-axis: 67 then 3", 67, 3, QJDeviceMotion::Slot::SixAxis},
                          Case{"6-axis: 3 then 67", 3, 67, QJDeviceMotion::Slot::SixAxis},
                          Case{"9-axis: 7 then 15", 7, 15, QJDeviceMotion::Slot::NineAxis},
                          Case{"9-axis: 15 then 7", 15, 7, QJDeviceMotion::Slot::NineAxis}}) {
        Rig rig(withCompass(true));
        Client slow(c.first), fast(c.second);
        auto interval = [&] {
            double value = -1;
            QJMotionCore::runSync([&] { value = rig.fakes.at(c.slot)->updateInterval(); });
            return value;
        };
        rig.add(slow, 0.02);
        EXPECT_DOUBLE_EQ(interval(), 0.02) << c.name << ": the first client alone";
        rig.add(fast, 0.01);
        EXPECT_DOUBLE_EQ(interval(), 0.01) << c.name << ": a faster client of the other notification";
        rig.remove(fast);
        EXPECT_DOUBLE_EQ(interval(), 0.02) << c.name << ": the faster client gone";
        rig.add(fast, 0.01);
        rig.remove(slow);
        EXPECT_DOUBLE_EQ(interval(), 0.01) << c.name << ": the slower client gone";
        rig.remove(fast);
    }
}

} // namespace qj_device_motion_tests
