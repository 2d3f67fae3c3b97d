// The hub and the SPU link against the simulated coprocessor: creation by capability, settings and the
// configuration record, every command's bytes, motion states with their buffered and historical
// delivery, step counts, the other reports, the busy waits, the packed sensor buffers and the handles.
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Analytics/QJElevationMTXAggregator.h"
#include "Daemon/Motion/Utilities/QJSPU.h"

#include "Daemon/Motion/Utilities/QJJuniper.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/ClientManagement/Tests/QJServiceDoubles.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Motion/Compass/QJGeomagneticModelProvider.h"
#include "Daemon/Motion/CoverState/QJCoverStateDaemon.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingNotifier.h"
#include "Daemon/Motion/SensorCalibration/QJCalibrationNotifiers_Type.h"
#include "Daemon/Motion/Utilities/QJPressureTemperatureStatistics.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorHandles.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorLogging.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Daemon/Shared/Context/QJVehicleConnectionNotifier_Type.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Platform/Alerts/PVAlerts.h"
#include "Platform/Coprocessor/PVCoprocessorSim.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVPower.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Prefs/PVManagedConfiguration.h"
#include "Platform/ShellAssertions/PVShellAssertions.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Platform/Time/PVThreadSleep.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslMotionState.h"
#include "Shared/Motion/Msl/JXMslPressureRotation.h"
#include "Shared/Motion/Msl/Logger/Testing/JXMslLoggerCapture.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJGyro.h"
#include "Shared/Motion/Notifiers/QJKeyboardState.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"
#include "Shared/Motion/Notifiers/QJPressure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_motion_coprocessor_tests {

namespace {

namespace sim = pvsim::Coprocessor;
using Bytes = std::vector<uint8_t>;
using MotionState = QJMotionCoprocessorInterface::MotionState;

constexpr QJPlatformInfo::Hardware kSPUWatch = 65; // SPU, sideband, on-body
constexpr QJPlatformInfo::Hardware kSPUPlain = 96; // SPU with gyro fits, no sideband

class Settings final : public QJMotionSettings {
public:
    mutable std::map<std::string, double> values;
    bool getInteger(const std::string& key, int64_t& value) const override {
        auto it = values.find(key);
        if (it == values.end())
            return false;
        value = int64_t(it->second);
        return true;
    }
    bool getBool(const std::string& key, bool& value) const override {
        auto it = values.find(key);
        if (it == values.end())
            return false;
        value = it->second != 0;
        return true;
    }
    bool getDouble(const std::string& key, double& value) const override {
        auto it = values.find(key);
        if (it == values.end())
            return false;
        value = it->second;
        return true;
    }
    bool contains(const std::string& key) const override { return values.count(key) != 0; }
    bool setBool(const std::string& key, bool value) const override {
        values[key] = value ? 1 : 0;
        return true;
    }
};

class Recorder final : public QJMotionNotifier::Dispatcher {
public:
    std::vector<std::pair<int, Bytes>> items;
    void dispatchData(int notification, const void* data, size_t size) override {
        auto* p = static_cast<const uint8_t*>(data);
        items.emplace_back(notification, Bytes(p, p + size));
    }
    template <class T> T as(size_t i) const {
        T value;
        std::memcpy(static_cast<void*>(&value), items.at(i).second.data(), sizeof(T));
        return value;
    }
};

class CoprocessorTest : public pvtest::VirtualClockTest {
protected:
    // First, so that everything the test and its members write lies below a root of its own.
    pvtest::TemporaryRoot fTestRoot;
    CoprocessorTest() {
        pvsim::HID::reset();
        sim::reset();
        PVThreadSleepResetVirtualTotal();
    }
    ~CoprocessorTest() override {
        for (auto& [n, r] : fRecorders)
            fHub->removeDispatcher(n, r.get());
        fHub.reset();
        pvtest::drain();
        pvsim::HID::reset();
        sim::reset();
        QJPlatformInfo::resetCachesForTesting();
    }

    void start(QJPlatformInfo::Hardware hardware = kSPUWatch, bool withService = true) {
        QJPlatformInfo::resetCachesForTesting(hardware);
        if (withService)
            sim::addSPU();
        fHub = std::make_unique<QJSPU>(false, &fSettings);
        pvtest::drain();
    }

    Recorder& listen(int notification) {
        auto& r = fRecorders[notification];
        r = std::make_unique<Recorder>();
        EXPECT_TRUE(fHub->addDispatcher(notification, r.get(), -1));
        return *r;
    }

    void post(const Bytes& report) {
        sim::postReport(report);
        pvtest::drain();
    }

    Bytes lastCommand(uint8_t id) {
        auto commands = sim::commandsWithId(id);
        return commands.empty() ? Bytes{} : commands.back();
    }

    Settings fSettings;
    std::unique_ptr<QJSPU> fHub;
    std::map<int, std::unique_ptr<Recorder>> fRecorders;
};

TEST_F(CoprocessorTest, CreationByCapability) {
    struct Case {
        QJPlatformInfo::Hardware hardware;
        bool available;
    };
    for (const Case& c : {Case{24, false}, Case{61, true}, Case{kSPUWatch, true}}) {
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        EXPECT_EQ(QJMotionCoprocessorInterface::isAvailable(), c.available) << c.hardware;
    }
    // Neither bit: no interface.
    QJPlatformInfo::resetCachesForTesting(24);
    EXPECT_EQ(QJMotionCoprocessorInterface::create(false), nullptr);
    // The older link's bit: the older link, its process-wide object, made once. Made in a process of its
    // own: the object lives as long as its process and would hear the stand-ins of every later test.
    EXPECT_EXIT(
        {
            QJPlatformInfo::resetCachesForTesting(61);
            auto* juniper = QJMotionCoprocessorInterface::create(false);
            const bool once = juniper && std::string(juniper->name()) == "QJJuniper" &&
                              QJMotionCoprocessorInterface::create(false) == juniper;
            std::fprintf(stderr, once ? "the older link, made once\n" : "not the older link made once\n");
            std::_Exit(once ? 0 : 1);
        },
        testing::ExitedWithCode(0), "the older link, made once");
}

// The first use of the interface on a silo while a motion-thread component asks for it too. The link's
// constructor waits for the motion thread (its HID setup runs there); the motion thread, which the
// other caller had already reached, must not wait for the constructing thread in turn. Run in a process
// of its own, whose process-wide interface is made here; a caller that never comes back ends it with 3.
[[noreturn]] void firstUseFromTwoThreads() {
    pvsim::HID::reset();
    pvsim::Coprocessor::reset();
    QJPlatformInfo::resetCachesForTesting(kSPUWatch);
    pvsim::Coprocessor::addSPU();
    pvtest::LogCapture capture({}, kPVLogTypeInfo);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<QJMotionCoprocessorInterface*> onMotionThread;
    std::promise<QJMotionCoprocessorInterface*> onSilo;
    auto fromMotionThread = onMotionThread.get_future();
    auto fromSilo = onSilo.get_future();
    QJMotionCore::runAsync([released, &onMotionThread] {
        released.wait();
        onMotionThread.set_value(QJMotionCoprocessorInterface::instance());
    });
    std::thread silo([&onSilo] { onSilo.set_value(QJMotionCoprocessorInterface::instance()); });
    silo.detach();
    // The motion thread is let go once the link's construction has begun on the silo, if it does begin
    // there while the motion thread is busy (its first setting is read before the HID setup).
    for (int i = 0; i < 200 && !capture.contains("motion default,CompassCalibrationLoggerEnabled"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    release.set_value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (fromMotionThread.wait_until(deadline) != std::future_status::ready ||
        fromSilo.wait_until(deadline) != std::future_status::ready) {
        std::fprintf(stderr, "a first use never came back\n");
        std::_Exit(3);
    }
    QJMotionCoprocessorInterface* a = fromMotionThread.get();
    QJMotionCoprocessorInterface* b = fromSilo.get();
    const bool one = a && a == b && std::string(a->name()) == "QJSPU";
    std::fprintf(stderr, one ? "one interface for both\n" : "not one interface for both\n");
    std::_Exit(one ? 0 : 1);
}

TEST(CoprocessorFirstUse, ASiloAndTheMotionThreadAskingAtOnceBothGetTheOneInterface) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(firstUseFromTwoThreads(), testing::ExitedWithCode(0), "one interface for both");
}

TEST_F(CoprocessorTest, StartUpSendsTheInitialConfigurationThenFinishes) {
    start();
    ASSERT_TRUE(sim::driverOpen());
    auto configs = sim::commandsWithId(0x06);
    ASSERT_FALSE(configs.empty());
    const Bytes& first = configs.front();
    ASSERT_EQ(first.size(), 47u);
    EXPECT_EQ(first[1], 1);  // activity
    EXPECT_EQ(first[6], 1);  // on-body detection (feature 0x08)
    EXPECT_EQ(first[7], 1);  // sticky ISP (feature 0x02)
    EXPECT_EQ(first[28], 1); // initial
    EXPECT_EQ(first[29], 4); // capture mode
    EXPECT_EQ(first[46], 1); // consume baseband speed
    EXPECT_EQ(lastCommand(0x0B), (Bytes{0x0B, 170, 0}));
    EXPECT_EQ(lastCommand(0x0C).size(), 81u);
    EXPECT_EQ(lastCommand(0x0A).size(), 28u);
    // The sticky ISP ends after 30 seconds with a new configuration.
    clock.advance(30);
    pvtest::drain();
    EXPECT_EQ(fHub->configuration()[7], 0);
    EXPECT_EQ(lastCommand(0x06)[7], 0);
    EXPECT_EQ(lastCommand(0x06)[28], 0);
}

// A coprocessor that restarted as the daemon starts greets the driver's open with a Hello. The motion
// thread handles it while the link's constructor still runs on its own thread: the Hello's configuration
// finds the features set and is the whole record, and the configuration is finished once.
TEST_F(CoprocessorTest, AHelloAtTheDriverOpenDuringConstructionFindsTheFeaturesSet) {
    pvtest::LogCapture capture;
    sim::setHelloOnOpen(true);
    start();
    EXPECT_EQ(capture.count("SPU rejected configuration. resending."), 1u);
    // The Hello's configuration and the constructor's initial one, in whichever order the two threads
    // came to the hub lock.
    const auto configs = sim::commandsWithId(0x06);
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[0][28] + configs[1][28], 1);
    for (const Bytes& config : configs) {
        ASSERT_EQ(config.size(), 47u);
        EXPECT_EQ(config[1], 1);  // activity, from the settings
        EXPECT_EQ(config[6], 1);  // on-body detection (feature 0x08)
        EXPECT_EQ(config[7], 1);  // sticky ISP (feature 0x02)
        EXPECT_EQ(config[29], 4); // capture mode
        EXPECT_EQ(config[46], 1); // consume baseband speed
    }
    EXPECT_EQ(capture.count("Sending initial configuration."), 2u); // the link's line and the hub's
    EXPECT_EQ(sim::commandsWithId(0x0B).size(), 1u);                // the stride of the finish, once
    EXPECT_EQ(sim::commandsWithId(0x0C).size(), 1u);                // the on-body parameters, once
    // The next restart is handled the same way.
    sim::setHelloOnOpen(false);
    sim::clearJournal();
    post(sim::Encoder::hello());
    ASSERT_EQ(sim::commandsWithId(0x06).size(), 1u);
    EXPECT_EQ(sim::commandsWithId(0x06)[0][28], 0);
    EXPECT_EQ(sim::commandsWithId(0x06)[0][6], 1);
}

// Reports keep coming while the link goes: each one the motion thread hands over before the HID device
// is closed finds the link whole (its aggregator and logger), however the two threads interleave.
TEST_F(CoprocessorTest, ReportsThatComeWhileTheLinkGoesFindItWhole) {
    QJPlatformInfo::resetCachesForTesting(kSPUWatch);
    sim::addSPU();
    std::atomic<bool> stop{false};
    std::thread coprocessor([&] {
        const Bytes statistics = sim::Encoder::blank(31), gyro = sim::Encoder::blank(38);
        while (!stop.load()) {
            for (int i = 0; i < 8; ++i) {
                sim::postReport(statistics);
                sim::postReport(gyro);
            }
            // Back-pressure: wait for the motion thread to take these before posting more.
            QJMotionCore::runSync([] {});
        }
    });
    for (int round = 0; round < 200; ++round) {
        auto hub = std::make_unique<QJSPU>(true, &fSettings);
        hub.reset();
    }
    stop = true;
    coprocessor.join();
    pvtest::drain();
}

TEST_F(CoprocessorTest, ProactiveRevisitTimeAndGyroLogging) {
    struct Case {
        double revisit;
        uint16_t stored;
    };
    for (const Case& c : {Case{65534, 65534}, Case{65535, 65535}, Case{-1, 65535}, Case{900, 900}}) {
        fSettings.values = {{"ProactiveRevisitTime", c.revisit}};
        QJPlatformInfo::resetCachesForTesting(kSPUPlain);
        QJSPU hub(true, &fSettings);
        EXPECT_EQ(hub.proactiveRevisitTime(), c.stored) << c.revisit;
        auto configuration = hub.configuration();
        EXPECT_EQ(uint16_t(configuration[11] | configuration[12] << 8), c.stored);
    }
    struct Logging {
        std::map<std::string, double> settings;
        bool on;
    };
    const Logging cases[] = {
        {{}, false},
        {{{"LogGyro", 0}, {"MotionLoggerGyroLoggingInterval", 0.5}}, true},
        {{{"LogGyro", 0}, {"MotionLoggerGyroLoggingInterval", 0.5}, {"GyroNonlinearLogBiasFit", 0}}, false},
        {{{"GyroNonlinearLogBiasFit", 1}}, true},
    };
    for (const auto& c : cases) {
        fSettings.values = c.settings;
        QJSPU hub(true, &fSettings);
        EXPECT_EQ(hub.gyroFitLogging(), c.on);
    }
}

TEST_F(CoprocessorTest, HardwareFlagOnlyForCodes60To62) {
    for (auto [hardware, flag] : {std::pair{61u, 1}, std::pair{63u, 0}, std::pair{kSPUWatch, 0}}) {
        QJPlatformInfo::resetCachesForTesting(hardware);
        QJSPU hub(true, &fSettings);
        EXPECT_EQ(hub.configuration()[27], flag) << hardware;
    }
}

TEST_F(CoprocessorTest, CommandBytes) {
    start();
    sim::clearJournal();
    QJMotionCoprocessorInterface::SedentaryAlarmParameters sedentary;
    sedentary.startOffset = -2;
    sedentary.period = 3600;
    sedentary.stepCountThreshold = 7;
    struct Case {
        const char* name;
        std::function<void()> call;
        Bytes expected;
    };
    const Case cases[] = {
        {"alarm set",
         [&] { fHub->setActivityAlarm(3, 2.5); },
         {0x03, 0, 0, 0, 3, 0, 0, 0, 0xA0, 0x25, 0x26, 0, 0, 0, 0, 0}},
        // 4.1 s is 4099999.9999999995 microseconds in binary: armed at 4100000, not one short of it.
        {"alarm set, no whole microseconds",
         [&] { fHub->setActivityAlarm(3, 4.1); },
         {0x03, 0, 0, 0, 3, 0, 0, 0, 0xA0, 0x8F, 0x3E, 0, 0, 0, 0, 0}},
        {"alarm clear",
         [&] { fHub->clearActivityAlarm(3); },
         {0x03, 1, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"stride", [&] { fHub->setUserStrideParam(300); }, {0x0B, 0x2C, 0x01}},
        {"session", [&] { fHub->setActivityOverrideUL(17); }, {0x0F, 17, 0, 0, 0}},
        {"sedentary",
         [&] { fHub->startSedentaryAlarm(sedentary); },
         {0x0D, 0xFE, 0xFF, 0x10, 0x0E, 0, 0, 0, 0, 0, 0, 0, 7, 0}},
        {"sedentary stop", [&] { fHub->stopSedentaryAlarm(); }, Bytes(14, 0)},
        {"ski", [&] { fHub->sendSkiTransition(0x102); }, {0x1A, 2}},
        {"workout type", [&] { fHub->setWorkoutType(0x102); }, {0x1D, 2, 1, 0, 0}},
        {"height", [&] { fHub->setUserHeight(183); }, {0x1F, 183, 0, 0, 0}},
        {"compass", [&] { fHub->requestCompassCalibration(); }, {0x14}},
        {"compass B", [&] { fHub->sendCompassCommandB(); }, {0x17}},
        {"compass C", [&] { fHub->sendCompassCommandC(); }, {0x18}},
        {"gyro bias", [&] { fHub->startStopGyroBiasAndVariance(true); }, {0x15, 1}},
        {"vehicle", [&] { fHub->setIsVehicleConnected(true); }, {0x09, 1, 0}},
        {"power", [&] { fHub->onExternalPower(true); }, {0x04, 1}},
        {"induced", [&] { fHub->onInducedMotion(6, true); }, {0x19, 1}},
        {"workout", [&] { fHub->onWorkoutEvent(1); }, {0x21}},
        {"vehicular", [&] { fHub->setVehicularData(true, 0x1FF); }, {0x1C, 0xFF}},
        {"accel rate",
         [&] { fHub->sendSensorRecorderAccelRate(100); },
         {0x12, 100, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        sim::clearJournal();
        c.call();
        auto journal = sim::journal();
        ASSERT_EQ(journal.size(), 1u) << c.name;
        Bytes expected = c.expected;
        if (std::string(c.name) == "sedentary stop")
            expected[0] = 0x0D;
        EXPECT_EQ(journal[0].bytes, expected) << c.name;
    }
    // A workout event other than 1 and 6 sends nothing.
    sim::clearJournal();
    fHub->onWorkoutEvent(2);
    EXPECT_TRUE(sim::journal().empty());
}

TEST_F(CoprocessorTest, UserInfoAndStridePair) {
    start();
    sim::clearJournal();
    // Before any stored user info the pair only updates the buffer; the next user info carries it.
    EXPECT_FALSE(fHub->setUserStrideLengthStepCadencePairWalk(0.8f, 2.0f));
    EXPECT_TRUE(sim::journal().empty());
    QJBodyMetrics metrics;
    fHub->getStoredUserInfo(metrics);
    EXPECT_FLOAT_EQ(metrics.weightKg, 68.03f);
    fHub->setUserInfo(metrics);
    Bytes command = lastCommand(0x10);
    ASSERT_EQ(command.size(), 48u);
    JXByteReader in(command.data(), command.size());
    EXPECT_FLOAT_EQ(in.f32(4), 1.7f);
    EXPECT_FLOAT_EQ(in.f32(40), 0.8f);
    EXPECT_FLOAT_EQ(in.f32(44), 2.0f);
}

TEST_F(CoprocessorTest, StepCountingReconfiguresOnce) {
    start();
    sim::clearJournal();
    fHub->setStepCountingEnabled(false);
    fHub->setStepCountingEnabled(false);
    EXPECT_EQ(sim::commandsWithId(0x06).size(), 1u);
    EXPECT_EQ(lastCommand(0x06)[2], 0);
    EXPECT_FALSE(fHub->isStepCountingAvailable());
}

// The decision is written to "JuniperStepCounting": the next hub starts with step counting off in its
// first configuration record and answers it unavailable before anyone asks again.
TEST_F(CoprocessorTest, TheStepCountingDecisionOutlivesTheHub) {
    start();
    fHub->setStepCountingEnabled(false);
    ASSERT_EQ(fSettings.values.count("JuniperStepCounting"), 1u);
    EXPECT_EQ(fSettings.values.at("JuniperStepCounting"), 0);
    fHub.reset();
    pvtest::drain();
    sim::clearJournal();
    fHub = std::make_unique<QJSPU>(false, &fSettings);
    pvtest::drain();
    auto configs = sim::commandsWithId(0x06);
    ASSERT_FALSE(configs.empty());
    EXPECT_EQ(configs.front()[2], 0);
    EXPECT_FALSE(fHub->isStepCountingAvailable());
    // Enabling it again is written too.
    fHub->setStepCountingEnabled(true);
    EXPECT_EQ(fSettings.values.at("JuniperStepCounting"), 1);
}

TEST_F(CoprocessorTest, ObserverOverrideRemovalKeepsStepSession) {
    start();
    auto& steps = listen(QJMotionCoprocessorInterface::kActivePedState);
    (void)steps;
    EXPECT_EQ(lastCommand(0x0F), (Bytes{0x0F, 17, 0, 0, 0}));
    sim::clearJournal();
    fHub->setActivityOverride(0);
    EXPECT_TRUE(sim::commandsWithId(0x0F).empty());
}

TEST_F(CoprocessorTest, MotionStatesDeliveredNewestAsZero) {
    start();
    auto& states = listen(QJMotionCoprocessorInterface::kMotionState);
    auto& old = listen(QJMotionCoprocessorInterface::kOldMotionState);
    // The first spectator receives the last state: all zero before any report.
    ASSERT_EQ(states.items.size(), 1u);
    EXPECT_EQ(states.as<MotionState>(0).motionType, 0u);
    sim::Encoder::MotionState m;
    m.motionType = 16;
    m.confidence = 2;
    post(sim::Encoder::motionState(m));
    ASSERT_EQ(states.items.size(), 2u);
    EXPECT_EQ(states.as<MotionState>(1).motionType, 16u);
    EXPECT_TRUE(old.items.empty());

    // A historical replay: both states after the mode ends, the first as 1, the second as 0.
    m.motionType = 2;
    sim::storeHistoricalReport(sim::Encoder::motionState(m));
    m.motionType = 4;
    sim::storeHistoricalReport(sim::Encoder::motionState(m));
    sim::postHistoricalTransition();
    pvtest::drain();
    ASSERT_EQ(old.items.size(), 1u);
    EXPECT_EQ(old.as<MotionState>(0).motionType, 2u);
    ASSERT_EQ(states.items.size(), 3u);
    EXPECT_EQ(states.as<MotionState>(2).motionType, 4u);
}

TEST_F(CoprocessorTest, WorkoutDetectionTimes) {
    struct Case {
        uint64_t start, workout;
        double expected;
    };
    const double startTime = 1000.0;
    const Case cases[] = {
        {10000000, 0, 0},             // none
        {10000000, 7500000, 998.0},   // 2.5 s before: whole seconds only
        {10000000, 12500000, 1002.0}, // after the state's start: signed, not a wrap
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(QJMotionCoprocessor::workoutDetectionTimeFor(startTime, c.start, c.workout),
                         c.expected)
            << c.workout;

    start();
    auto& states = listen(QJMotionCoprocessorInterface::kMotionState);
    sim::Encoder::MotionState m;
    m.startMicroseconds = 10000000;
    m.workoutDetectionMicroseconds = 7500000;
    post(sim::Encoder::motionState(m));
    const double first = states.as<MotionState>(1).workoutDetectionTime;
    clock.advance(5);
    m.startMicroseconds = 20000000; // same detection: the earlier time stays
    post(sim::Encoder::motionState(m));
    EXPECT_DOUBLE_EQ(states.as<MotionState>(2).workoutDetectionTime, first);
}

TEST_F(CoprocessorTest, RecentStateRingAndVehicularTransition) {
    start();
    sim::Encoder::MotionState m;
    for (int i = 0; i < 101; ++i)
        post(sim::Encoder::motionState(m));
    EXPECT_EQ(fHub->recentStateCount(), 100u);
    pvtest::LogCapture capture;
    m.motionType = 0x1000; // driving
    post(sim::Encoder::motionState(m));
    size_t lines = 0;
    for (const auto& line : capture.lines())
        if (line.find("After vehicular transition") != std::string::npos)
            ++lines;
    EXPECT_EQ(lines, 100u);
}

TEST_F(CoprocessorTest, StepCountsAndFitnessTrackingOff) {
    start();
    std::vector<QJMotionCoprocessorInterface::StepCountEntry> entries;
    size_t elevations = 0, resets = 0;
    std::vector<QJMotionCoprocessorInterface::CoarseElevationChangeEntry> coarse;
    fHub->setStepCountHandler(
        [&](auto batch) { entries.insert(entries.end(), batch->begin(), batch->end()); });
    fHub->setElevationHandler([&](auto batch) { elevations += batch->size(); });
    fHub->setStepCountResetHandler([&] { ++resets; });
    fHub->setCoarseElevationHandler(
        [&](auto batch) { coarse.insert(coarse.end(), batch->begin(), batch->end()); });
    sim::Encoder::StepCount c;
    c.steps = 1234;
    c.strideCentimetres = 75;
    c.floorsAscended = 3;
    post(sim::Encoder::stepCount(c));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].count, 1234u);
    EXPECT_DOUBLE_EQ(entries[0].stride, 0.75);
    EXPECT_EQ(entries[0].floorsAscended, 0u); // no floor counting on this hardware: reported, not stored
    EXPECT_EQ(elevations, 0u);                // no elevation up or down
    c.elevationUp = 5;
    post(sim::Encoder::stepCount(c));
    EXPECT_EQ(elevations, 1u);

    fHub->setFitnessTrackingEnabled(false);
    Bytes coarseReport = sim::Encoder::blank(23);
    coarseReport[17] = 2;
    post(coarseReport);
    post(sim::Encoder::stepCount(c));
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(resets, 2u);
    EXPECT_TRUE(coarse.empty()); // kept until tracking is on again
    fHub->setFitnessTrackingEnabled(true);
    post(sim::Encoder::stepCount(c));
    ASSERT_EQ(coarse.size(), 1u);
    EXPECT_EQ(coarse[0].floorsAscended, 2u);
}

// A step count's first-step time reaches back from its arrival by the report's step offset, on the wall
// clock of its start time; an offset of 0 says none.
TEST_F(CoprocessorTest, AStepCountsFirstStepTimeIsItsArrivalLessTheStepOffset) {
    start();
    std::vector<QJMotionCoprocessorInterface::StepCountEntry> entries;
    fHub->setStepCountHandler(
        [&](auto batch) { entries.insert(entries.end(), batch->begin(), batch->end()); });
    sim::Encoder::StepCount c;
    c.steps = 40;
    c.lastStepMicrosecondsBefore = 2560000;
    post(sim::Encoder::stepCount(c));
    c.lastStepMicrosecondsBefore = 0;
    post(sim::Encoder::stepCount(c));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_GT(entries[0].startTime, entries[0].timestamp + 1e6); // wall, not the monotonic arrival
    EXPECT_NEAR(entries[0].firstStepTime, entries[0].startTime - 2.56, 1e-6);
    EXPECT_EQ(entries[1].firstStepTime, 0);
}

// Each delivery of buffered data runs inside the installed scope, made with the number of step entries it
// delivers and released once the handlers have had them; the historical packets come as one delivery.
TEST_F(CoprocessorTest, ABufferedDeliveryRunsInsideOneScopeOfItsStepEntryCount) {
    start();
    std::vector<std::string> events;
    QJMotionCoprocessorInterface::setBufferedDeliveryScope([&](size_t records) -> std::shared_ptr<void> {
        events.push_back("made " + std::to_string(records));
        return std::shared_ptr<void>(nullptr, [&](void*) { events.push_back("released"); });
    });
    fHub->setStepCountHandler([&](auto batch) { events.push_back("steps " + std::to_string(batch->size())); });
    sim::Encoder::StepCount c;
    c.steps = 10;
    post(sim::Encoder::stepCount(c));
    EXPECT_EQ(events, (std::vector<std::string>{"made 1", "steps 1", "released"}));

    events.clear();
    fHub->setHistoricalPacketsMode(true);
    for (uint32_t steps : {20u, 30u, 40u}) {
        c.steps = steps;
        post(sim::Encoder::stepCount(c));
    }
    EXPECT_TRUE(events.empty()) << "historical packets are held";
    fHub->setHistoricalPacketsMode(false);
    EXPECT_EQ(events, (std::vector<std::string>{"made 3", "steps 3", "released"}));
    QJMotionCoprocessorInterface::setBufferedDeliveryScope(nullptr);
}

// The calorimetry pauses for a burst of step counts only: the scope of a delivery is made with the
// number of step-count entries it carries, whatever else the delivery holds, and with tracking off
// nothing is delivered and no scope is made.
TEST_F(CoprocessorTest, TheDeliveryScopeCountsTheStepEntriesItDelivers) {
    start();
    std::vector<size_t> scopes;
    QJMotionCoprocessorInterface::setBufferedDeliveryScope([&](size_t records) -> std::shared_ptr<void> {
        scopes.push_back(records);
        return nullptr;
    });
    sim::Encoder::StepCount c;
    c.steps = 10;
    c.elevationUp = 1; // an elevation entry beside the step entry
    sim::Encoder::MotionState m;
    struct Case {
        const char* name;
        std::vector<Bytes> reports;
        size_t expected;
    };
    const Case cases[] = {
        {"two states, one step entry",
         {sim::Encoder::motionState(m), sim::Encoder::motionState(m), sim::Encoder::stepCount(c)},
         1},
        {"three states, no step entry",
         {sim::Encoder::motionState(m), sim::Encoder::motionState(m), sim::Encoder::motionState(m)},
         0},
        {"two step entries", {sim::Encoder::stepCount(c), sim::Encoder::stepCount(c)}, 2},
    };
    for (const auto& k : cases) {
        scopes.clear();
        fHub->setHistoricalPacketsMode(true);
        for (const auto& report : k.reports)
            post(report);
        fHub->setHistoricalPacketsMode(false);
        EXPECT_EQ(scopes, std::vector<size_t>{k.expected}) << k.name;
    }
    scopes.clear();
    fHub->setFitnessTrackingEnabled(false);
    post(sim::Encoder::stepCount(c));
    post(sim::Encoder::stepCount(c));
    EXPECT_TRUE(scopes.empty());
    QJMotionCoprocessorInterface::setBufferedDeliveryScope(nullptr);
}

// With replay logging on, every motion-state report is written to both replay logs as it is decoded,
// with the report's own sequence number and coprocessor time.
TEST_F(CoprocessorTest, ReplayLoggingWritesEachMotionState) {
    fSettings.values = {{"LogMotionStateReplay", 1}};
    start();
    qjtest::QJBinaryLogCapture binaryLog;
    qjtest::JXMslLoggerCapture msl;
    sim::Encoder::MotionState m;
    m.motionType = 16;
    m.confidence = 2;
    m.mounted = 1;
    m.sequence = 77;
    m.nowMicroseconds = 123456789;
    m.startMicroseconds = 120000000;
    m.workoutDetectionMicroseconds = 110000000;
    m.calibrationType = 3;
    m.details[1] = 1.5f; // vector magnitude
    post(sim::Encoder::motionState(m));
    const auto records = binaryLog.recordsOf<QJBinaryLogTypes::MotionStateUpdate>();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Motion, 16);
    EXPECT_EQ(records[0].conf, 2);
    EXPECT_EQ(records[0].Mounted, 1);
    EXPECT_EQ(records[0].seq, 77);
    EXPECT_EQ(records[0].nowUL, 123456789u);
    EXPECT_EQ(records[0].startTimeUL, 120000000u);
    EXPECT_EQ(records[0].caltype, 3);
    EXPECT_FLOAT_EQ(records[0].vm, 1.5f);
    EXPECT_DOUBLE_EQ(records[0].startTime, fHub->lastMotionState().startTime);
    std::vector<std::vector<uint64_t>> items;
    for (const auto& item : msl.items())
        if (item->motionStateUpdate)
            items.push_back({item->motionStateUpdate->motionType, item->motionStateUpdate->seq,
                             item->motionStateUpdate->now, item->motionStateUpdate->startTime,
                             item->motionStateUpdate->has.workoutDetectionTime});
    // The report's workout-detection time is no field of the log record.
    EXPECT_EQ(items, (std::vector<std::vector<uint64_t>>{{16, 77, 123456789, 120000000, 0}}));
}

// Without it nothing is written.
TEST_F(CoprocessorTest, NoReplayRecordOfAMotionStateUnlessAsked) {
    start();
    qjtest::QJBinaryLogCapture binaryLog;
    post(sim::Encoder::motionState(sim::Encoder::MotionState{}));
    EXPECT_TRUE(binaryLog.recordsOf<QJBinaryLogTypes::MotionStateUpdate>().empty());
}

// When the coprocessor cannot be configured the links publish an unknown state: the last arrival as its
// time stamp, now as its start (whole seconds in the coprocessor field), every other field 0; it becomes
// the last state. With fitness tracking off nothing is published.
TEST_F(CoprocessorTest, AnUnknownMotionStateReplacesTheLastOne) {
    start();
    auto& states = listen(QJMotionCoprocessorInterface::kMotionState);
    auto& never = listen(3);
    sim::Encoder::MotionState m;
    m.motionType = 16;
    m.confidence = 2;
    m.mounted = 1;
    post(sim::Encoder::motionState(m));
    const double arrival = fHub->lastArrivalTime();
    clock.advance(2.75);
    {
        MutexLock lock(fHub->mutex());
        fHub->issueUnknownMotionState();
    }
    pvtest::drain();
    ASSERT_EQ(states.items.size(), 3u); // the first spectator's, the report's, the unknown one
    const MotionState unknown = states.as<MotionState>(2);
    EXPECT_EQ(unknown.motionType, 0u);
    EXPECT_EQ(unknown.confidence, 0u);
    EXPECT_EQ(unknown.mounted, 0u);
    EXPECT_DOUBLE_EQ(unknown.timestamp, arrival);
    EXPECT_DOUBLE_EQ(unknown.startTime, PVAbsoluteTimeGetCurrent());
    EXPECT_EQ(unknown.startTimeMicroseconds, uint64_t(PVAbsoluteTimeGetCurrent()));
    EXPECT_EQ(fHub->lastMotionState().motionType, 0u);
    fHub->setFitnessTrackingEnabled(false);
    {
        MutexLock lock(fHub->mutex());
        fHub->issueUnknownMotionState();
    }
    pvtest::drain();
    EXPECT_EQ(states.items.size(), 3u);
    EXPECT_TRUE(never.items.empty()); // notification 3 never fires
}

TEST_F(CoprocessorTest, WakeReasonsBasebandAndFirmware) {
    start();
    EXPECT_EQ(fHub->wakeReasonText(1), "ActivityAlarm");
    EXPECT_EQ(fHub->wakeReasonText(9), "WorkoutDetected");
    EXPECT_EQ(fHub->wakeReasonText(8), "Unkown (8)");
    pvtest::LogCapture capture;
    EXPECT_EQ(fHub->wakeReasonText(12), "Unkown (12)");
    EXPECT_TRUE(capture.contains("Received bad wake reason from motion coprocessor,reason,12"));
    EXPECT_EQ(fHub->wakeReasonText(3), "ActivityQueueOverflow");
    fHub->setAlwaysOnMotionSensorLogging(true);
    EXPECT_EQ(fHub->wakeReasonText(3), "ActivityQueueOverflow(Frequent wakes are most likely caused by "
                                       "enabling AlwaysOnMotionSensorLogging!)");
    EXPECT_EQ(QJMotionCoprocessor::basebandThresholdText(0x10), "Above 30mph");
    EXPECT_EQ(QJMotionCoprocessor::basebandThresholdText(1), "Below 30mph");
    EXPECT_EQ(QJMotionCoprocessor::basebandThresholdText(2), "Undefined");
    EXPECT_EQ(QJMotionCoprocessor::basebandRangeText(9), "Undefined");
    EXPECT_EQ(QJMotionCoprocessor::basebandRangeText(5), "Above 60mph");

    Bytes firmware = sim::Encoder::blank(27);
    std::memcpy(firmware.data() + 1, "spu-fw", 6);
    post(firmware);
    EXPECT_EQ(fHub->firmwareName(), "spu-fw");
    std::fill(firmware.begin() + 1, firmware.begin() + 112, uint8_t('x'));
    post(firmware);
    EXPECT_EQ(fHub->firmwareName(), "<no name>");
}

TEST_F(CoprocessorTest, ActivityAlarmHandlerRearms) {
    start();
    // The first trigger re-arms with 0 (it fires again at once), the second leaves it disarmed.
    std::vector<double> durations;
    fHub->setActivityAlarmHandler([&](uint32_t, bool, double duration) {
        durations.push_back(duration);
        return durations.size() == 1 ? 0.0 : -1.0;
    });
    fHub->setActivityAlarm(2, 10);
    clock.advance(10);
    pvtest::drain();
    clock.advance(0.001);
    pvtest::drain();
    ASSERT_EQ(durations.size(), 2u);
    EXPECT_DOUBLE_EQ(durations[0], 10);
    EXPECT_DOUBLE_EQ(durations[1], 0);
    EXPECT_EQ(lastCommand(0x03)[8], 0);
    // Returning -1 leaves it disarmed.
    sim::clearJournal();
    clock.advance(60);
    pvtest::drain();
    EXPECT_EQ(durations.size(), 2u);
    EXPECT_TRUE(sim::commandsWithId(0x03).empty());
}

TEST_F(CoprocessorTest, OnBodyTimeSyncAndRefusedReports) {
    start();
    uint64_t first = 0, second = 0;
    EXPECT_FALSE(fHub->getJuniperTimeSync(first, second));
    post(sim::Encoder::timeSync(111, 222));
    EXPECT_TRUE(fHub->getJuniperTimeSync(first, second));
    EXPECT_EQ(first, 111u);
    EXPECT_EQ(second, 222u);
    auto& onBody = listen(QJMotionCoprocessorInterface::kOnBodyStatus);
    ASSERT_EQ(onBody.items.size(), 1u);
    EXPECT_EQ(onBody.as<QJMotionCoprocessorInterface::OnBodyStatus>(0).status, 3u);
    post(sim::Encoder::onBody(1, 2));
    ASSERT_EQ(onBody.items.size(), 2u);
    EXPECT_EQ(onBody.as<QJMotionCoprocessorInterface::OnBodyStatus>(1).confidence, 2u);
    // A refused reply (a wrong length, a type that is no reply kind) is a fault, with the type byte.
    Bytes longPong = sim::Encoder::blank(1);
    longPong.push_back(0);
    Bytes unknown = sim::Encoder::blank(1);
    unknown[0] = 30;
    const struct {
        Bytes report;
        const char* line;
    } refused[] = {{longPong, "JXMotionCoprocessorReply::visit() type 1 failed."},
                   {unknown, "JXMotionCoprocessorReply::visit() type 30 failed."}};
    for (const auto& c : refused) {
        pvtest::LogCapture capture;
        QJLegacyLineCapture legacy;
        post(c.report);
        EXPECT_EQ(capture.count(c.line, {.type = kPVLogTypeFault}), 1u) << c.line;
        EXPECT_EQ(legacy.levelOf(c.line), 0) << c.line;
    }
}

TEST_F(CoprocessorTest, BusyAnswers) {
    start();
    sim::setBusyAnswers(5);
    EXPECT_TRUE(fHub->requestCompassCalibration());
    EXPECT_EQ(PVThreadSleepVirtualTotalMicroseconds(), 1750000u);
    sim::setBusyAnswers(6);
    EXPECT_FALSE(fHub->requestCompassCalibration());
    // Five waits without a success: the next busy answer fails at once.
    PVThreadSleepResetVirtualTotal();
    sim::setBusyAnswers(1);
    EXPECT_FALSE(fHub->sendCompassCommandB());
    EXPECT_EQ(PVThreadSleepVirtualTotalMicroseconds(), 0u);
    EXPECT_TRUE(fHub->sendCompassCommandB());
    EXPECT_EQ(fHub->consecutiveFailures(), 0u);
}

TEST_F(CoprocessorTest, PackedSensorBuffers) {
    start();
    std::vector<size_t> lengths;
    fHub->setSensorRecorderDataHandler(
        [&](uint8_t, uint64_t, double, const uint8_t*, size_t length) { lengths.push_back(length); });
    const Bytes full(200, 0xAB);
    // Eleven segments of 200 bytes: refused at the eleventh.
    for (uint8_t s = 0; s < 11; ++s)
        post(sim::Encoder::sensorBuffer(s, 1, full, 0, 1, s == 10));
    EXPECT_TRUE(lengths.empty());
    // One segment completes a buffer.
    post(sim::Encoder::sensorBuffer(0, 2, Bytes(50, 1), 0, 1, true));
    ASSERT_EQ(lengths.size(), 1u);
    EXPECT_EQ(lengths[0], 50u);
    // Segment 0 of the next buffer lost: its segment 1 does not continue the old bytes.
    pvtest::LogCapture capture;
    post(sim::Encoder::sensorBuffer(1, 3, Bytes(50, 2), 0, 1, true));
    EXPECT_EQ(lengths.size(), 1u);
    EXPECT_TRUE(capture.contains("Out of order segments"));
    // A short middle segment ends the buffer's continuation.
    post(sim::Encoder::sensorBuffer(0, 4, Bytes(100, 3), 0, 1, false));
    post(sim::Encoder::sensorBuffer(1, 4, Bytes(100, 3), 0, 1, true));
    EXPECT_EQ(lengths.size(), 1u);
    // Sequence 5, 6, 8: one drop line.
    capture.clear();
    for (uint32_t seq : {5u, 6u, 8u})
        post(sim::Encoder::sensorBuffer(0, seq, Bytes(10, 4), 0, 2, true));
    EXPECT_EQ(lengths.size(), 4u);
    EXPECT_TRUE(capture.contains("Sensor Buffer packet drop detected. AP is expecting 7, but got 8"));
}

// The coprocessor's Hello says it refused the record: the record goes again, as an ordinary one. A HID
// reset makes it initial again, and the hub finishes its configuration once it is taken.
TEST_F(CoprocessorTest, AHelloOrAResetSendsTheConfigurationAgain) {
    start();
    struct Case {
        const char* what;
        std::function<void()> cause;
        const char* line;
        uint8_t initial;
    };
    const Case cases[] = {
        {"hello", [&] { post(sim::Encoder::hello()); }, "SPU rejected configuration. resending.", 0},
        {"reset", [] { pvsim::HID::raiseReset(); pvtest::drain(); }, "Sending initial configuration.", 1},
    };
    for (const Case& c : cases) {
        sim::clearJournal();
        pvtest::LogCapture capture;
        c.cause();
        const auto configs = sim::commandsWithId(0x06);
        ASSERT_EQ(configs.size(), 1u) << c.what;
        EXPECT_EQ(configs.back().size(), 47u) << c.what;
        EXPECT_EQ(configs.back()[28], c.initial) << c.what;
        EXPECT_TRUE(capture.contains(c.line)) << c.what;
    }
}

// Gyro bias reports go out as notification 8 behind their wall time of arrival; filtered pressure as
// notification 13 with the sample's own time: the arrival moved by the sample's age on the coprocessor
// clock, which may lie on either side of the coprocessor's "now".
TEST_F(CoprocessorTest, GyroBiasAndFilteredPressureAreDated) {
    start();
    auto& bias = listen(QJMotionCoprocessorInterface::kGyroBiasAndVariance);
    auto& pressure = listen(QJMotionCoprocessorInterface::kFilteredPressure);
    Bytes report = sim::Encoder::blank(29);
    report[5] = 0x5A;
    post(report);
    ASSERT_EQ(bias.items.size(), 1u);
    ASSERT_EQ(bias.items[0].second.size(), 40u);
    const auto b = bias.as<QJMotionCoprocessorInterface::GyroBiasAndVariance>(0);
    EXPECT_DOUBLE_EQ(b.wallTime, fHub->toWallTime(fHub->lastArrivalTime()));
    EXPECT_EQ(Bytes(b.report, b.report + 32), report);
    struct Case {
        uint64_t sample, now;
        double age;
    };
    for (const Case& c : {Case{5'000'000, 3'000'000, 2.0}, Case{3'000'000, 5'500'000, -2.5}}) {
        Bytes p = sim::Encoder::blank(36);
        for (int i = 0; i < 8; ++i) {
            p[8 + i] = uint8_t(c.sample >> (8 * i));
            p[16 + i] = uint8_t(c.now >> (8 * i));
        }
        post(p);
        ASSERT_FALSE(pressure.items.empty());
        ASSERT_EQ(pressure.items.back().second.size(), 32u);
        const auto r = pressure.as<QJMotionCoprocessorInterface::FilteredPressure>(pressure.items.size() - 1);
        EXPECT_EQ(Bytes(r.report, r.report + 24), p);
        EXPECT_NEAR(r.eventTime, fHub->toWallTime(fHub->lastArrivalTime() + c.age), 1e-6) << c.age;
    }
}

TEST_F(CoprocessorTest, SidebandHandles) {
    start();
    sim::clearJournal();
    auto overrideHandle = fHub->createSidebandOverride();
    ASSERT_TRUE(overrideHandle);
    EXPECT_FALSE(fHub->createSidebandOverride());
    overrideHandle->set(3);
    EXPECT_EQ(lastCommand(0x02), (Bytes{0x02, 1, 3}));
    overrideHandle.reset();
    EXPECT_EQ(lastCommand(0x02), (Bytes{0x02, 0, 0}));
    EXPECT_TRUE(fHub->createSidebandOverride());

    auto sim1 = fHub->createMotionStateSim();
    ASSERT_TRUE(sim1);
    sim1->set(0x1000);
    EXPECT_EQ(lastCommand(0x13), (Bytes{0x13, 1, 0x00, 0x10, 0, 0}));
    sim1.reset();
    EXPECT_EQ(lastCommand(0x13), (Bytes{0x13, 0, 0, 0, 0, 0}));

    auto a = fHub->createSidebandSensorFusion();
    auto b = fHub->createSidebandSensorFusion();
    a->setLowLatency(true);
    b->setLowLatency(true);
    EXPECT_EQ(fHub->configuration()[9], 2);
    a->setLowLatency(false);
    EXPECT_EQ(fHub->configuration()[9], 2);
    b.reset();
    EXPECT_EQ(fHub->configuration()[9], 0);
    a->setSnoop(true);
    EXPECT_EQ(fHub->configuration()[9], 1);

    auto capture = fHub->createCaptureMode();
    ASSERT_TRUE(capture);
    EXPECT_FALSE(fHub->createCaptureMode());
    capture->set(0x102);
    EXPECT_EQ(lastCommand(0x06)[29], 2);
    capture.reset();
    EXPECT_EQ(lastCommand(0x06)[29], 4);
}

TEST_F(CoprocessorTest, NoSidebandWithoutTheFeature) {
    start(kSPUPlain);
    EXPECT_FALSE(fHub->createSidebandSensorFusion());
    EXPECT_FALSE(fHub->createCaptureMode());
    EXPECT_TRUE(fHub->createSidebandOverride());
    EXPECT_TRUE(fHub->isMotionStateSimSupported());
}

TEST_F(CoprocessorTest, RegistryChangeReopensAndReplays) {
    start();
    auto& states = listen(QJMotionCoprocessorInterface::kMotionState);
    sim::Encoder::MotionState m;
    m.motionType = 64;
    sim::storeHistoricalReport(sim::Encoder::motionState(m));
    sim::clearJournal();
    sim::changeSPURegistryID();
    pvtest::drain();
    EXPECT_TRUE(sim::driverOpen());
    EXPECT_EQ(sim::storedHistoricalReports(), 0u);
    EXPECT_EQ(states.as<MotionState>(states.items.size() - 1).motionType, 64u);
    // A new service makes the configuration initial again.
    ASSERT_FALSE(sim::commandsWithId(0x06).empty());
    EXPECT_EQ(sim::commandsWithId(0x06).front()[28], 1);
}

TEST_F(CoprocessorTest, AReplayOfTheHistoryKeepsTheDeviceAwake) {
    start();
    // The fall status handler runs inside the replay: the device must not sleep while it does, and the
    // assertion goes with the replay.
    std::vector<std::string> heldDuringReplay;
    std::vector<uint8_t> statuses;
    fHub->setFallStatusHandler([&](uint8_t status) {
        statuses.push_back(status);
        for (const auto& name : PVPower::names())
            if (name.find("ApplyToHistorical") != std::string::npos)
                heldDuringReplay.push_back(name);
    });
    Bytes status = sim::Encoder::blank(35);
    status[1] = 7;
    sim::storeHistoricalReport(status);
    sim::postHistoricalTransition();
    pvtest::drain();
    ASSERT_EQ(statuses, (std::vector<uint8_t>{7}));
    ASSERT_EQ(heldDuringReplay.size(), 1u);
    EXPECT_EQ(PVPower::count(heldDuringReplay.front()), 0u);
}

TEST_F(CoprocessorTest, RandomReportsNeverCrash) {
    start();
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int i = 0; i < 400; ++i) {
        const uint8_t type = uint8_t(next() % 48);
        size_t length = sim::Encoder::lengthOf(type);
        if (!length || next() % 4 == 0)
            length = next() % 260;
        Bytes report(length);
        for (auto& b : report)
            b = uint8_t(next());
        if (!report.empty())
            report[0] = type;
        QJMotionCore::runSync([&] { fHub->onMotionCoprocessor(report.data(), report.size(), 1.0); });
    }
    pvtest::drain();
    SUCCEED();
}

} // namespace

namespace {

TEST(QJMotionCoprocessorSpeed, FixedPointClampsAndSaturates) {
    EXPECT_EQ(QJMotionCoprocessor::speedFixedPoint(1.5), 25165824);
    EXPECT_EQ(QJMotionCoprocessor::speedFixedPoint(200), INT32_MAX); // 128 m/s, then saturated
    EXPECT_EQ(QJMotionCoprocessor::speedFixedPoint(128), INT32_MAX);
    EXPECT_EQ(QJMotionCoprocessor::speedFixedPoint(-200), INT32_MIN);
    EXPECT_EQ(QJMotionCoprocessor::speedFixedPoint(-1e-9), 0); // truncated toward zero
}

TEST_F(CoprocessorTest, SpeedInputAndTheGpsFilter) {
    start();
    sim::clearJournal();
    const double now = PVAbsoluteTimeGetCurrent();
    QJMotionCoprocessor::SpeedInput fix;
    fix.timestamp = now;
    fix.speed = 3.0;
    fix.accuracy = 0; // unknown: 1.5
    fix.course = 10;
    fHub->setDeclination(20);
    fHub->onSpeed(fix);
    auto speeds = sim::commandsWithId(0x05);
    ASSERT_EQ(speeds.size(), 1u);
    JXByteReader in(speeds[0].data(), speeds[0].size());
    EXPECT_EQ(in.u8(1), 1);
    EXPECT_EQ(in.s32(4), 3 * 16777216);
    EXPECT_EQ(in.s32(8), 25165824);
    EXPECT_FLOAT_EQ(in.f32(12), 350.0f); // magnetic course
    // From the third fix on each one adds a filtered entry (the median of the last three): nine entries
    // within 30 s give no second command, the tenth gives one with source 4.
    std::vector<size_t> filteredAt;
    for (int i = 2; i <= 12; ++i) {
        sim::clearJournal();
        fix.accuracy = 1;
        fHub->onSpeed(fix);
        for (const auto& c : sim::commandsWithId(0x05))
            if (c[1] == 4)
                filteredAt.push_back(size_t(i));
    }
    EXPECT_EQ(filteredAt, (std::vector<size_t>{12}));
    // An uncertainty of 4 or more never enters the filter: the filtered speed stays the mean of the same
    // ten entries (speed 3 - uncertainty 1).
    fix.accuracy = 4;
    sim::clearJournal();
    fHub->onSpeed(fix);
    auto last = sim::commandsWithId(0x05);
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(JXByteReader(last[1].data(), last[1].size()).s32(4), 2 * 16777216);
}

// Wall seconds near 7e8 are 64 s apart as 32-bit floats: a fix taken now must still count as fresh, both
// in the age sent and in the filter's 30-second window.
TEST_F(CoprocessorTest, GpsFilterAndAgeKeepFullTimePrecision) {
    start();
    clock.setAbsoluteTime(700000000.0 + 20);
    QJMotionCoprocessor::SpeedInput fix;
    fix.speed = 3.0;
    fix.accuracy = 1;
    std::vector<double> filteredAt;
    float lastAge = -1;
    for (int i = 1; i <= 12; ++i) {
        sim::clearJournal();
        fix.timestamp = PVAbsoluteTimeGetCurrent();
        fHub->onSpeed(fix);
        for (const auto& c : sim::commandsWithId(0x05)) {
            if (c[1] == 4)
                filteredAt.push_back(PVAbsoluteTimeGetCurrent() - 700000000.0);
            else
                lastAge = JXByteReader(c.data(), c.size()).f32(20);
        }
        clock.advance(1);
    }
    // The tenth filtered entry (twelfth fix, at 7e8 + 31) gives the filtered speed.
    EXPECT_EQ(filteredAt, (std::vector<double>{31}));
    EXPECT_FLOAT_EQ(lastAge, 0.0f);
}

} // namespace

namespace {

// The coprocessor's gyro bias data goes to the gyro log, beside the estimator's and the metrics' lines.
TEST_F(CoprocessorTest, GyroBiasDataIsLoggedInTheGyroCategory) {
    start();
    pvtest::LogCapture log({.subsystem = "com.veltrix.vantaged.Motion", .category = "Gyro"});
    Bytes report(36, 0);
    report[0] = 17;
    report[1] = 1;
    report[3] = 2;
    report[4] = 20;
    post(report);
    EXPECT_TRUE(log.contains("Enabled,1,Proactive,0,EndCondition,2,SampleInterval,20,Temperature,"));
}

TEST(QJMotionCoprocessorCalibration, HoursSinceTheLastMiniCalibration) {
    const double now = 700000000;
    EXPECT_EQ(QJMotionCoprocessor::hoursSince(now - 600, now), 0);
    EXPECT_EQ(QJMotionCoprocessor::hoursSince(now - 2.5 * 3600, now), 2);
    EXPECT_EQ(QJMotionCoprocessor::hoursSince(now - 300 * 3600.0, now), 255);
    EXPECT_EQ(QJMotionCoprocessor::hoursSince(now + 3600, now), 0);
}

TEST_F(CoprocessorTest, GyroBiasFitsAndOutOfBox) {
    fSettings.values = {{"JuniperGyroBiasXOffset", 0.5}, {"ProactiveRevisitTime", 900}};
    start(kSPUPlain);
    // The first fit at start: linear, all zero but the X offset.
    auto first = lastCommand(0x0A);
    ASSERT_EQ(first.size(), 28u);
    JXByteReader in(first.data(), first.size());
    EXPECT_FLOAT_EQ(in.f32(16), 0.5f);
    EXPECT_FLOAT_EQ(in.f32(4), 0.0f);
    sim::clearJournal();
    QJMotionCoprocessor::GyroBiasFit fit;
    fit.kind = 2;
    fit.outOfBox = true;
    fit.nonlinear[0] = 22;
    fit.nonlinear[4] = 0x3F;  // a slope byte: not offset
    fit.nonlinear[245] = 250; // the last error byte
    fHub->onGyroCalibrationDatabase(fit);
    auto config = lastCommand(0x06);
    ASSERT_EQ(config.size(), 47u);
    EXPECT_EQ(config[11] | config[12] << 8, 300);
    auto nonlinear = lastCommand(0x16);
    ASSERT_EQ(nonlinear.size(), 246u);
    EXPECT_FLOAT_EQ(JXByteReader(nonlinear.data(), nonlinear.size()).f32(16), 0.5f);
    EXPECT_FLOAT_EQ(JXByteReader(nonlinear.data(), nonlinear.size()).f32(184), 0.5f);
    EXPECT_EQ(nonlinear[0], 0x16);
    EXPECT_EQ(nonlinear[4], 0x3F) << "the packed fit's bytes keep their offsets";
    EXPECT_EQ(nonlinear[245], 250);
    sim::clearJournal();
    fit.outOfBox = false;
    fHub->onGyroCalibrationDatabase(fit);
    config = lastCommand(0x06);
    ASSERT_EQ(config.size(), 47u);
    EXPECT_EQ(config[11] | config[12] << 8, 900);
    // A fit of another kind sends nothing.
    sim::clearJournal();
    fit.kind = 3;
    fHub->onGyroCalibrationDatabase(fit);
    EXPECT_TRUE(sim::journal().empty());
}

TEST_F(CoprocessorTest, ANonlinearFitIsLoggedAsItsTextAndRecordedWhenFitLoggingIsOn) {
    QJMotionCoprocessor::GyroBiasFit fit;
    fit.kind = 2;
    fit.nonlinear[0] = 22;
    const float slope = 0.25f, intercept = -1.5f, boundary = 35.0f;
    std::memcpy(fit.nonlinear.data() + 4 + 24 * 7 + 8, &slope, 4);      // the last segment's slope z
    std::memcpy(fit.nonlinear.data() + 16 + 24 * 7 + 8, &intercept, 4); // and its intercept z
    std::memcpy(fit.nonlinear.data() + 196 + 4 * 6, &boundary, 4);      // the last boundary
    for (size_t i = 0; i < 18; ++i)
        fit.nonlinear[228 + i] = uint8_t(i + 1); // the 18 error bytes; the 13th is 13
    for (bool logging : {false, true}) {
        SCOPED_TRACE(logging);
        fSettings.values = {{"GyroNonlinearLogBiasFit", logging ? 1 : 0}};
        start(kSPUPlain);
        qjtest::QJBinaryLogCapture binaryLog;
        qjtest::JXMslLoggerCapture msl;
        pvtest::LogCapture capture;
        fHub->onGyroCalibrationDatabase(fit);
        EXPECT_TRUE(capture.contains("NonlinearBiasFit,STATUS,SENSOR,Time,"));
        EXPECT_TRUE(capture.contains("slope.z,0.250000,intercept.x,0.000000,intercept.y,0.000000,"
                                     "intercept.z,-1.500000,temperatures,"));
        EXPECT_FALSE(capture.contains("<fit>"));
        const auto logged = binaryLog.recordsOf<QJBinaryLogTypes::NonlinearBiasFit>();
        ASSERT_EQ(logged.size(), logging ? 1u : 0u);
        if (logging) {
            EXPECT_EQ(logged[0].slope[23], slope);
            EXPECT_EQ(logged[0].intercept[23], intercept) << "the fit as kept, without the offsets";
            EXPECT_EQ(logged[0].temperatures[6], boundary);
            EXPECT_EQ(logged[0].errorCodes[12], 13);
            EXPECT_GT(logged[0].Time, 0.0);
        }
        // The motion-sensor log's item keeps all of the coprocessor's error codes, not only the 13 the
        // binary record has room for.
        std::vector<int32_t> errors;
        size_t fitItems = 0;
        for (const auto& item : msl.items()) {
            if (const JXMsl::NonlinearBiasFit* f = item->nonlinearBiasFit.get()) {
                ++fitItems;
                errors.assign(f->error.begin(), f->error.end());
                ASSERT_EQ(f->slope.size(), 24u);
                EXPECT_EQ(f->slope[23], slope);
            }
        }
        ASSERT_EQ(fitItems, logging ? 1u : 0u);
        if (logging) {
            EXPECT_EQ(errors,
                      (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
        }
        fHub.reset();
        pvtest::drain();
        pvsim::HID::reset();
        sim::reset();
    }
}

TEST_F(CoprocessorTest, OutOfBoxChangesNothingWhileProactiveCalibrationIsOff) {
    fSettings.values = {{"ProactiveRevisitTime", 65535}};
    start(kSPUPlain);
    sim::clearJournal();
    QJMotionCoprocessor::GyroBiasFit fit;
    fit.kind = 2;
    fit.outOfBox = true;
    fit.nonlinear[0] = 22;
    fit.nonlinear[4] = 0x3F;  // a slope byte: not offset
    fit.nonlinear[245] = 250; // the last error byte
    fHub->onGyroCalibrationDatabase(fit);
    EXPECT_TRUE(sim::commandsWithId(0x06).empty());
    EXPECT_EQ(sim::commandsWithId(0x16).size(), 1u);
}

TEST_F(CoprocessorTest, PressureBiasCommands) {
    start();
    sim::clearJournal();
    Bytes bias(16, 0x11);
    fHub->onPressureBias(0, bias.data(), bias.size());
    EXPECT_EQ(lastCommand(0x0E)[1], 0x11);
    Bytes inertial(13, 0x22);
    fHub->onPressureBias(1, inertial.data(), inertial.size());
    EXPECT_EQ(lastCommand(0x1E),
              (Bytes{0x1E, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22}));
    pvtest::LogCapture capture;
    sim::clearJournal();
    fHub->onPressureBias(5, bias.data(), bias.size());
    EXPECT_TRUE(sim::journal().empty());
    EXPECT_TRUE(capture.contains("Unexpected QJPressureBias notification.notification,5"));
    // A short record is never read past: it goes out as zeros.
    fHub->onPressureBias(0, bias.data(), 3);
    EXPECT_EQ(lastCommand(0x0E), (Bytes{0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

} // namespace

namespace {

TEST(QJPressureTemperatureStatistics, The33750thSampleSubmitsAndResets) {
    QJPressureTemperatureStatistics statistics;
    for (uint32_t i = 1; i < QJPressureTemperatureStatistics::kSamplesPerMetric; ++i)
        ASSERT_FALSE(statistics.feed(i % 2 ? 250 : 300, i, i));
    // No temperature: a sample, but neither the maximum nor the minimum moves.
    auto metric = statistics.feed(QJPressureTemperatureStatistics::kNoTemperature, 40000, 1e6);
    ASSERT_TRUE(metric);
    EXPECT_EQ(metric->maximumTenths, 300);
    EXPECT_EQ(metric->minimumTenths, 250);
    uint32_t counted = 0;
    for (auto bin : metric->histograms[0])
        counted += bin;
    // One count per window of 7 samples (a window opens with the sample that closed the one before);
    // the 25/30 alternation swings by 5 either way, the first window by nothing.
    EXPECT_EQ(counted, QJPressureTemperatureStatistics::kSamplesPerMetric / 7);
    EXPECT_EQ(metric->histograms[0][11], 1u);
    EXPECT_EQ(metric->histograms[0][6] + metric->histograms[0][16], counted - 1);
    EXPECT_EQ(statistics.samples(), 0u);
    EXPECT_DOUBLE_EQ(statistics.maximum(), -20.0);
    EXPECT_DOUBLE_EQ(statistics.minimum(), 65.0);
}

} // namespace

namespace {

TEST_F(CoprocessorTest, OnBodyConfigurationOncePerDictionary) {
    start();
    // At start: the device's defaults.
    EXPECT_EQ(lastCommand(0x0C).size(), 81u);
    sim::clearJournal();
    auto dictionary =
        PVDictionary::create({{"JXOnBodyStatusManagerLowBandStart", PVNumber::createSInt32(3)}});
    fHub->setOnBodyConfiguration(dictionary);
    fHub->setOnBodyConfiguration(
        PVDictionary::create({{"JXOnBodyStatusManagerLowBandStart", PVNumber::createSInt32(3)}}));
    EXPECT_EQ(sim::commandsWithId(0x0C).size(), 1u); // equal dictionaries: one configuration
}

} // namespace

namespace {

TEST_F(CoprocessorTest, FallConfigurationThresholdsAndModels) {
    start();
    sim::clearJournal();
    QJSPU::FallConfig config;
    config.fLastReplyAopTimestamp = 0x0102030405060708ull;
    config.fFallStatsMode = 2;
    config.fSimulateEvent = 0; // a simulated fall would be answered by a report
    config.fDetectorEnabled = true;
    config.fSensorTestModeEnabled = true;
    {
        // The configuration's line names every field of the record, the fall configuration's seven too.
        pvtest::LogCapture configured;
        fHub->sendFallConfiguration(config);
        EXPECT_TRUE(configured.contains(
            "captureMode,4,lastAckedAopTimestamp,72623859790382856,fallStatsMode,2,sensorRecordingActive,0,"
            "simulateEvent,0,userStudyPressureDataCollection,0,detectorEnabled,1,sensorTestModeEnabled,1,"
            "consumeBasebandSpeedInActivity,1"));
    }
    auto record = lastCommand(0x06);
    ASSERT_EQ(record.size(), 47u);
    EXPECT_EQ(record[30], 0x08);
    EXPECT_EQ(record[37], 0x01);
    EXPECT_EQ(record[42], 1);
    EXPECT_EQ(record[46], 1); // this link's own byte stays
    fHub->sendFallThresholds({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f});
    auto thresholds = lastCommand(0x20);
    ASSERT_EQ(thresholds.size(), 29u);
    EXPECT_FLOAT_EQ(JXByteReader(thresholds.data(), thresholds.size()).f32(25), 7.0f);
    // The models are only logged: the coprocessor takes no model command, so nothing goes out.
    sim::clearJournal();
    pvtest::LogCapture capture;
    fHub->setFallModels(std::vector<uint8_t>(796, 0x11), std::vector<uint8_t>(796, 0x22),
                        std::vector<uint8_t>(796, 0x33));
    EXPECT_TRUE(capture.contains("Sending fallModel Command."));
    EXPECT_TRUE(sim::journal().empty());
}

TEST_F(CoprocessorTest, ASimulatedFallIsAnsweredOnceWhileTheDetectorRuns) {
    start();
    Recorder& falls = listen(QJMotionCoprocessorInterface::kFallEventDataConfirmed);
    QJSPU::FallConfig config;
    config.fSimulateEvent = 3;
    fHub->sendFallConfiguration(config); // detector off: nothing
    config.fDetectorEnabled = true;
    fHub->sendFallConfiguration(config);
    fHub->sendFallConfiguration(config); // the same request again: still one
    clock.advance(1);
    pvtest::drain();
    ASSERT_EQ(falls.items.size(), 1u);
    const auto fall = falls.as<QJMotionCoprocessorInterface::FallEventData>(0);
    EXPECT_EQ(fall.payload[13], 1); // state: a fall
    EXPECT_EQ(fall.payload[16], 1); // simulated
}

} // namespace

namespace {

TEST_F(CoprocessorTest, StatisticsReportsAndTheirQueries) {
    start(); // hardware 65: gyro statistics (bit 13), no compass statistics (bit 3)
    Bytes gyro = sim::Encoder::blank(38);
    const uint64_t microseconds = 150000000; // 2.5 minutes: rounded to 3
    for (int i = 0; i < 8; ++i)
        gyro[1 + i] = uint8_t(microseconds >> (8 * i));
    const float magnitude = 12.75f;
    std::memcpy(&gyro[12], &magnitude, sizeof magnitude);
    post(gyro);
    post(sim::Encoder::blank(31));
    QJDaemonStats_Type::MotionGyroDaily daily;
    ASSERT_TRUE(fHub->copyMotionGyroDaily(daily));
    EXPECT_EQ(daily.minsGyroActive, 3);
    EXPECT_EQ(daily.gyroMagMax, 12);
    EXPECT_EQ(daily.gyroMagMin, 2147483647);
    ASSERT_TRUE(fHub->copyMotionGyroDaily(daily)); // a new period
    EXPECT_EQ(daily.minsGyroActive, -1);
    EXPECT_EQ(daily.gyroMagMax, -1);
    QJDaemonStats_Type::CompassSaturations compass;
    EXPECT_FALSE(fHub->copyCompassSaturations(compass));
    Bytes estimate = sim::Encoder::blank(18);
    estimate[1] = 2; // end condition
    estimate[2] = 1; // an image was captured
    const uint64_t duration = 3100000;
    for (int i = 0; i < 8; ++i)
        estimate[3 + i] = uint8_t(duration >> (8 * i));
    post(estimate);
    QJDaemonStats_Type::MotionGyroBias bias;
    ASSERT_TRUE(fHub->copyGyroBiasMetrics(bias));
    EXPECT_EQ(bias.endConditions[2], 1);
    EXPECT_EQ(bias.imageCaptures[2], 1);
    const uint64_t mean = bias.meanDuration, minimum = bias.minDuration;
    EXPECT_EQ(mean, 3u);
    EXPECT_EQ(minimum, 3u);
    ASSERT_TRUE(fHub->copyGyroBiasMetrics(bias));
    EXPECT_EQ(bias.endConditions[2], 0);
}

} // namespace

namespace {

// The hub's notifier clients against the fitness-tracking stand-in and a pressure-bias double registered
// with the vendor: what they publish reaches the hub's handlers.
using PressureBiasNotifier =
    qjtest::PublishingNotifier<QJPressureBias_Type::Notification, QJPressureBias_Type::NotificationData>;
class PressureBiasDouble
    : public qjtest::NotifierDouble<PressureBiasNotifier, QJNotifierServiceProtocol, PressureBiasDouble> {};
using MotionStateNotifier = qjtest::PublishingNotifier<QJMotionState_Type::Notification, QJMotionActivity>;
class MotionStateDouble
    : public qjtest::NotifierDouble<MotionStateNotifier, QJNotifierServiceProtocol, MotionStateDouble> {};
using MediatorNotifier = qjtest::PublishingNotifier<QJMotionStateMediator_Type::Notification,
                                                    QJMotionStateMediator_Type::NotificationData>;
class MediatorDouble
    : public qjtest::NotifierDouble<MediatorNotifier, QJNotifierServiceProtocol, MediatorDouble> {};
using GyroDatabaseNotifier =
    qjtest::PublishingNotifier<QJGyroCalibrationDatabase_Type::Notification, QJMotionTypeGyroBiasFit>;
class GyroDatabaseDouble
    : public qjtest::NotifierDouble<GyroDatabaseNotifier, QJNotifierServiceProtocol, GyroDatabaseDouble> {};

using VehicleConnectionNotifier =
    qjtest::PublishingNotifier<QJVehicleConnectionNotifier_Type::Notification, QJVehicleConnection>;
class VehicleConnectionDouble : public qjtest::NotifierDouble<VehicleConnectionNotifier, QJNotifierServiceProtocol,
                                                              VehicleConnectionDouble> {};

// The geomagnetic model provider service with a field record set by the test (none by default) in place
// of the computed one, reached through its own protocol and adapter.
class FixedGeomagneticModel final : public QJGeomagneticModelProvider {
public:
    using QJGeomagneticModelProvider::QJGeomagneticModelProvider;
    static std::mutex& recordLock() {
        static std::mutex m;
        return m;
    }
    static NotificationData& record() {
        static NotificationData r; // timestamp -1: no field
        return r;
    }
    bool registerForNotificationInternal(Notification) override { return true; }
    bool unregisterForNotificationInternal(Notification) override { return true; }
    void fetchGeomagneticModelData(NotificationData& out) override {
        std::lock_guard<std::mutex> g(recordLock());
        out = record();
    }
    // As the daemon's provider notifies a new field or its invalidation: on its silo, under its lock, the
    // record kept for later registrations.
    void publish(const NotificationData& data) {
        MutexLock lock(mutex());
        notifyClientsWithData(QJGeomagneticModelProvider_Type::kNotificationModel, data, true);
    }
};
class FixedGeomagneticModelAdapter final : public QJGeomagneticModelProviderVantagedAdapter {
public:
    void beginService() override {
        if (!fModel)
            fModel = std::make_shared<FixedGeomagneticModel>(QJGeomagneticModelProvider_Type::kServiceName,
                                                             universe());
        setAdaptedNotifier(fModel.get());
    }
    void endService() override { fModel->shutdown(); }

private:
    std::shared_ptr<FixedGeomagneticModel> fModel;
};

class CoprocessorInputs : public CoprocessorTest {
protected:
    static void SetUpTestSuite() {
        QJRegisterServiceClass<FixedGeomagneticModelAdapter>(QJGeomagneticModelProvider_Type::kServiceName);
        QJFitnessTrackingNotifierRegisterService();
        QJRegisterServiceClass<MediatorDouble>(QJMotionStateMediator_Type::kServiceName);
        QJRegisterServiceClass<VehicleConnectionDouble>(QJVehicleConnectionNotifier_Type::kServiceName);
        QJRegisterServiceClass<GyroDatabaseDouble>(QJGyroCalibrationDatabase_Type::kServiceName);
        QJRegisterServiceClass<PressureBiasDouble>(QJPressureBias_Type::kServiceName);
        QJRegisterServiceClass<MotionStateDouble>(QJMotionState_Type::kServiceName);
    }

    // Runs f with the fitness-tracking stand-in on its silo (the hub has registered with it by now).
    template <class F> void onFitnessTracking(F&& f) {
        auto adapter = std::dynamic_pointer_cast<QJFitnessTrackingNotifierAdapter>(
            QJMotionCore::sharedUniverse()->vendor()->getServiceWithName(
                QJFitnessTrackingNotifier_Type::kServiceName));
        pvtest::drain();
        ASSERT_NE(adapter, nullptr);
        QJFitnessTrackingNotifierAdapter::getSilo()->sync([&] { f(*adapter->adaptee()); });
        pvtest::drain();
    }
};

std::optional<QJPlatformInfo::Hardware> spuWithPressure() {
    for (QJPlatformInfo::Hardware h = 1; h < 256; ++h)
        if ((QJPlatformInfo::motionProvidersForHardware(h) & QJPlatformInfo::kMotionProviderPressure) &&
            QJPlatformInfo::motionCapsForHardware(h).bit(1) &&
            !QJPlatformInfo::motionCapsForHardware(h).bit(0))
            return h;
    return std::nullopt;
}

// The first hardware whose SPU calibrates the compass.
std::optional<QJPlatformInfo::Hardware> spuCalibratingTheCompass() {
    for (QJPlatformInfo::Hardware h = 1; h < 256; ++h) {
        const auto caps = QJPlatformInfo::motionCapsForHardware(h);
        if (caps.bit(1) && !caps.bit(0) && caps.bit(3))
            return h;
    }
    return std::nullopt;
}

TEST_F(CoprocessorInputs, FitnessTrackingFollowsTheNotifier) {
    start();
    std::vector<uint32_t> counts;
    fHub->setStepCountHandler([&](auto batch) {
        for (const auto& e : *batch)
            counts.push_back(e.count);
    });
    sim::Encoder::StepCount c;
    c.steps = 10;
    post(sim::Encoder::stepCount(c)); // tracking on: the stand-in said so at registration
    EXPECT_EQ(fHub->wakeReasonText(3), "ActivityQueueOverflow");
    onFitnessTracking([](QJFitnessTrackingNotifier& n) {
        MutexLock lock(n.mutex());
        n.setFitnessTrackingEnabled(false);
        n.notifyClients();
    });
    c.steps = 20;
    post(sim::Encoder::stepCount(c));
    onFitnessTracking([](QJFitnessTrackingNotifier& n) {
        n.refreshFitnessTrackingEnabled(); // the variant allows tracking: back on
        n.setMotionSensorLoggingMode(2);
    });
    c.steps = 30;
    post(sim::Encoder::stepCount(c));
    EXPECT_EQ(counts, (std::vector<uint32_t>{10, 30}));
    // Notification 4 turned the always-on logging state on.
    EXPECT_NE(fHub->wakeReasonText(3), "ActivityQueueOverflow");
    // The stand-in lives in the process's vendor for the whole program: it goes back as it was.
    onFitnessTracking([](QJFitnessTrackingNotifier& n) { n.setMotionSensorLoggingMode(1); });
}

TEST_F(CoprocessorInputs, TouchAndVibrationOfTheMotionStateReachTheCoprocessor) {
    start();
    pvtest::drain();
    using Type = QJMotionState_Type;
    struct Step {
        Type::Notification n;
        bool flag;
        uint8_t induced;
    } steps[] = {
        {Type::kNotificationTouch, true, 1},
        {Type::kNotificationVibration, true, 1},
        {Type::kNotificationTouch, false, 1}, // still vibrating
        {Type::kNotificationVibration, false, 0},
    };
    for (const Step& step : steps) {
        sim::clearJournal();
        MotionStateDouble::onNotifier(
            [&](MotionStateNotifier& n) { n.publish(step.n, Type::inducedMotionData(step.flag)); });
        EXPECT_EQ(lastCommand(0x19), (Bytes{0x19, step.induced}));
    }
}

TEST_F(CoprocessorInputs, PressureBiasReachesTheCoprocessor) {
    auto hardware = spuWithPressure();
    if (!hardware)
        GTEST_SKIP() << "no SPU hardware with a barometer";
    start(*hardware);
    ASSERT_TRUE(fHub->hasFeature(QJMotionCoprocessor::Features::kPressureBias));
    sim::clearJournal();
    QJPressureBias_Type::NotificationData fit;
    fit.biasFit.fMedianTemperatureOffsetCoefficient = 1.5f;
    PressureBiasDouble::onNotifier(
        [&](PressureBiasNotifier& n) { n.publish(QJPressureBias_Type::kNotificationBias, fit); });
    const Bytes command = lastCommand(0x0E);
    ASSERT_EQ(command.size(), 16u);
    float slope = 0;
    std::memcpy(&slope, command.data() + 4, 4);
    EXPECT_EQ(slope, 1.5f);
}

// A period of pressure temperatures (33750 step-count reports with health data allowed, on a code that
// keeps them) is submitted to the hub with its histograms and extremes in tenths of a degree.
TEST_F(CoprocessorTest, APressureTemperaturePeriodIsSubmitted) {
    start(kSPUPlain);
    fHub->setHealthDataSubmissionAllowed(true);
    QJDaemonStats::resetInstanceForTesting();
    mtx::testing::reset();
    Bytes report = sim::Encoder::stepCount({});
    ASSERT_GE(report.size(), 57u);
    const int16_t tenths = -15; // -1.5 degrees
    std::memcpy(report.data() + 51, &tenths, 2);
    for (uint32_t i = 0; i < QJPressureTemperatureStatistics::kSamplesPerMetric; ++i)
        sim::postReport(report);
    pvtest::drain();
    EXPECT_EQ(fHub->submittedTemperatureMetrics(), 1u);
    const auto sent = mtx::testing::messagesFor<mtx::metrics::MotionPressureTemperature>(0xa002d);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].histogram1_size(), int(QJTemperatureSwingHistogram::kBins));
    EXPECT_EQ(sent[0].histogram5_size(), int(QJTemperatureSwingHistogram::kBins));
    EXPECT_EQ(sent[0].maxtemperature(), -15);
    EXPECT_EQ(sent[0].mintemperature(), -15);
    QJDaemonStats::resetInstanceForTesting();
    mtx::testing::reset();
}

TEST_F(CoprocessorInputs, ElevationCollectorKeepsTheFlightData) {
    auto hardware = spuWithPressure();
    if (!hardware)
        GTEST_SKIP() << "no SPU hardware with a barometer";
    start(*hardware);
    auto* aggregator = QJElevationMTXAggregator::instance();
    ASSERT_NE(aggregator, nullptr);
    aggregator->resetForTesting();
    fHub->setHealthDataSubmissionAllowed(true);
    EXPECT_TRUE(aggregator->snapshotForTesting().healthDataAllowed);
    Bytes report = sim::Encoder::stepCount({});
    ASSERT_GE(report.size(), 57u);
    report[48] = 3;    // flight state
    report[49] = 0x01; // flight flags 0x1001
    report[50] = 0x10;
    const float amplitude = 12.5f;
    std::memcpy(report.data() + 53, &amplitude, 4);
    post(report);
    // The update's flags are counted by type (0x0001 first, 0x1000 ninth) and its amplitude binned.
    const auto fed = aggregator->snapshotForTesting();
    EXPECT_EQ(fed.byType[1], 1u);
    EXPECT_EQ(fed.byType[9], 1u);
    EXPECT_EQ(fed.pressureAmplitudeBins[0], 1u);
    fHub->setHealthDataSubmissionAllowed(false);
    EXPECT_FALSE(aggregator->snapshotForTesting().healthDataAllowed);
    aggregator->resetForTesting();
}

TEST_F(CoprocessorTest, CompassCalibrationReportsReachTheLoggerFeed) {
    start();
    std::vector<Bytes> fed;
    fHub->setCompassCalibrationFeed(
        [&](const uint8_t* report, size_t length, double) { fed.emplace_back(report, report + length); });
    Bytes report = sim::Encoder::blank(24);
    report[1] = 2; // level
    post(report);
    ASSERT_EQ(fed.size(), 1u);
    EXPECT_EQ(fed[0], report);
}

// The SPU link's own logger: with its setting on, a report at a new level raises the notice.
TEST_F(CoprocessorTest, ANewCalibrationLevelRaisesTheLoggersNotice) {
    fSettings.values = {{"CompassCalibrationLoggerEnabled", 1}};
    start();
    auto headers = [] {
        std::vector<std::string> out;
        for (const auto& a : PVAlerts::pending())
            out.push_back(a.header);
        return out;
    };
    Bytes report = sim::Encoder::blank(24);
    report[1] = 2; // level
    post(report);
    post(report); // the same level again: no notice
    EXPECT_EQ(headers(), std::vector<std::string>{"Compass Calibration Alert"});
    for (const auto& a : PVAlerts::pending())
        PVAlerts::cancel(a.id);
    pvtest::drain();
}

TEST_F(CoprocessorInputs, PressureBiasSyncSendsTheLastFitAgain) {
    auto hardware = spuWithPressure();
    if (!hardware)
        GTEST_SKIP() << "no SPU hardware with a barometer";
    pvtest::LogCapture log;
    start(*hardware);
    EXPECT_TRUE(log.contains("Send pressure bias fit sync")); // at the first configuration
    QJPressureBias_Type::NotificationData fit;
    fit.biasFit.fMedToc_FactoryTemp = 2.5f;
    PressureBiasDouble::onNotifier([&](PressureBiasNotifier& n) {
        MutexLock lock(n.mutex());
        n.notifyClientsWithData(QJPressureBias_Type::kNotificationBias, fit, true); // kept by the notifier
    });
    sim::clearJournal();
    fHub->sendPressureBiasFitSync();
    pvtest::drain();
    const Bytes command = lastCommand(0x0E);
    ASSERT_EQ(command.size(), 16u);
    float intercept = 0;
    std::memcpy(&intercept, command.data() + 8, 4);
    EXPECT_EQ(intercept, 2.5f);
}

// A configuration reads the provider's current field through its proxy and sends its magnitude; without a
// field it sends nothing.
TEST_F(CoprocessorInputs, GmmDataSyncSendsTheProvidersCurrentField) {
    const std::optional<QJPlatformInfo::Hardware> hardware = spuCalibratingTheCompass();
    if (!hardware)
        GTEST_SKIP() << "no SPU hardware with a compass";
    auto setField = [](double timestamp, double magnitude) {
        std::lock_guard<std::mutex> g(FixedGeomagneticModel::recordLock());
        FixedGeomagneticModel::record().timestamp = timestamp;
        FixedGeomagneticModel::record().magnitude = magnitude;
    };
    setField(-1, 0);
    pvtest::LogCapture log;
    start(*hardware);
    EXPECT_TRUE(log.contains("Send GMM data sync")); // at the first configuration
    EXPECT_TRUE(log.contains("Warning: No gmm data available"));
    EXPECT_TRUE(lastCommand(0x11).empty());

    setField(PVAbsoluteTimeGetCurrent(), 48.25);
    sim::clearJournal();
    fHub->sendGmmDataSync();
    pvtest::drain();
    const Bytes command = lastCommand(0x11);
    setField(-1, 0); // later tests of the program meet no field
    ASSERT_EQ(command.size(), 8u);
    float magnitude = 0;
    std::memcpy(&magnitude, command.data() + 4, 4);
    EXPECT_EQ(magnitude, 48.25f);
}

// The provider's notifications as it sends them: a computed field goes out as its magnitude, and the record
// it sends when it invalidates its field (no field: timestamp -1, every value 0) is no field of 0.
TEST_F(CoprocessorInputs, TheProvidersFieldReachesTheCoprocessorAndItsInvalidationDoesNot) {
    const std::optional<QJPlatformInfo::Hardware> hardware = spuCalibratingTheCompass();
    if (!hardware)
        GTEST_SKIP() << "no SPU hardware with a compass";
    auto publish = [](const QJGeomagneticModelProvider_Type::NotificationData& data) {
        auto adapter = std::dynamic_pointer_cast<FixedGeomagneticModelAdapter>(
            QJMotionCore::sharedUniverse()->vendor()->getServiceWithName(
                QJGeomagneticModelProvider_Type::kServiceName));
        ASSERT_NE(adapter, nullptr);
        QJGeomagneticModelProviderVantagedAdapter::getSilo()->sync(
            [&] { static_cast<FixedGeomagneticModel*>(adapter->adaptee())->publish(data); });
        pvtest::drain();
    };
    start(*hardware);
    pvtest::drain();
    QJGeomagneticModelProvider_Type::NotificationData field;
    field.magnitude = 47.5;
    field.declination = 13.0;
    field.timestamp = PVAbsoluteTimeGetCurrent();
    sim::clearJournal();
    publish(field);
    const Bytes command = lastCommand(0x11);
    ASSERT_EQ(command.size(), 8u) << "the hub never heard the provider";
    float magnitude = 0;
    std::memcpy(&magnitude, command.data() + 4, 4);
    EXPECT_EQ(magnitude, 47.5f);

    pvtest::LogCapture log;
    sim::clearJournal();
    publish(QJGeomagneticModelProvider_Type::NotificationData()); // kept: later tests meet no field
    EXPECT_TRUE(sim::commandsWithId(0x11).empty()) << "a field of magnitude 0 went out";
    EXPECT_TRUE(log.contains("Warning: No gmm data available"));
}

// ---- the hub's other inputs ----

TEST_F(CoprocessorTest, LocationFixesGoOutByTheirSpeedSource) {
    start();
    struct Case {
        const char* name;
        int notification;
        int32_t type;
        double speed, derived;
        int source; // 0: nothing sent
        float speedSent;
    } cases[] = {
        {"GPS fix", 5, kQJLocationTypeGPS, 3.0, -1, 1, 3.0f},
        {"Wi-Fi fix with a derived speed", 5, kQJLocationTypeWifi, -1, 2.0, 2, 2.0f},
        {"Wi-Fi fix without one", 5, kQJLocationTypeWifi, 4.0, -1, 0, 0},
        {"GPS fix without a speed", 5, kQJLocationTypeGPS, -1, 2.0, 0, 0},
        {"another notification", 0, kQJLocationTypeGPS, 3.0, -1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::clearJournal();
        QJLocationProvider_Type::NotificationData data;
        data.location.type = c.type;
        data.location.speed = c.speed;
        data.location.speedAccuracy = 0.5;
        data.location.timestamp = PVAbsoluteTimeGetCurrent();
        data.location.rawCourse = 90;
        data.davezadaZerivedSpeed = {c.derived, PVAbsoluteTimeGetCurrent(), 0.25};
        fHub->onLocation(c.notification, data);
        pvtest::drain();
        const Bytes command = lastCommand(0x05);
        if (c.source == 0) {
            EXPECT_TRUE(command.empty());
            continue;
        }
        ASSERT_EQ(command.size(), 24u);
        EXPECT_EQ(command[1], c.source);
        int32_t fixed = 0;
        std::memcpy(&fixed, command.data() + 4, 4);
        EXPECT_EQ(fixed, QJMotionCoprocessor::speedFixedPoint(c.speedSent));
        float course = 0;
        std::memcpy(&course, command.data() + 12, 4);
        EXPECT_EQ(course, 90.0f); // the raw course, with no declination known
    }
}

// The location controller as the hub hears it: a location provider whose fixes reach the clients of every
// location kind, the passive clients of kind 5 among them, as the controller's do.
class LocationControllerStandIn final : public QJLocationProvider {
public:
    using QJLocationProvider::QJLocationProvider;
    void publish(const QJLocationProvider_Type::NotificationData& data) {
        MutexLock lock(mutex());
        notifyClientsWithData(QJLocationProvider_Type::kNotificationLocation, data, false);
    }
};
class LocationControllerStandInAdapter final : public QJLocationProviderAdapter {
public:
    static QJSiloRef getSilo() {
        static QJSiloRef silo = QJDispatchSilo::create("LocationControllerStandInSilo");
        return silo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    ~LocationControllerStandInAdapter() override {
        if (fController)
            getSilo()->async([controller = std::move(fController)] {});
    }
    void beginService() override {
        if (!fController)
            fController = std::make_shared<LocationControllerStandIn>("QJLocationController", universe());
        setAdaptedNotifier(fController.get());
    }
    void endService() override { fController->shutdown(); }
    void publish(const QJLocationProvider_Type::NotificationData& data) {
        getSilo()->sync([&] { fController->publish(data); });
    }

private:
    std::shared_ptr<LocationControllerStandIn> fController;
};

// The daemon makes the hub while it still registers its service classes (the internal service asks for
// the coprocessor then), and the location controller's class comes after it: the hub takes the
// controller's fixes all the same, and a GPS fix goes out as command 0x05.
TEST_F(CoprocessorTest, AServiceRegisteredAfterTheHubWasMadeStillFeedsIt) {
    QJPlatformInfo::resetCachesForTesting(kSPUWatch);
    sim::addSPU();
    fHub = std::make_unique<QJSPU>(false, &fSettings);
    static const bool registered = [] {
        QJRegisterServiceClass<LocationControllerStandInAdapter>("QJLocationController");
        return true;
    }();
    ASSERT_TRUE(registered);
    pvtest::drain();
    auto controller = std::dynamic_pointer_cast<LocationControllerStandInAdapter>(
        QJMotionCore::sharedUniverse()->vendor()->getServiceWithName("QJLocationController"));
    ASSERT_NE(controller, nullptr);
    pvtest::drain();
    sim::clearJournal();
    QJLocationProvider_Type::NotificationData data;
    data.location.type = kQJLocationTypeGPS;
    data.location.coordinate.latitude = 37.33;
    data.location.coordinate.longitude = -122.03;
    data.location.horizontalAccuracy = 5;
    data.location.speed = 3.0;
    data.location.speedAccuracy = 0.5;
    data.location.rawCourse = 90;
    data.location.timestamp = PVAbsoluteTimeGetCurrent();
    controller->publish(data);
    pvtest::drain();
    const Bytes command = lastCommand(0x05);
    ASSERT_EQ(command.size(), 24u) << "the hub never heard the controller";
    EXPECT_EQ(command[1], 1); // the fix's own speed
    int32_t fixed = 0;
    std::memcpy(&fixed, command.data() + 4, 4);
    EXPECT_EQ(fixed, QJMotionCoprocessor::speedFixedPoint(3.0));
}

TEST_F(CoprocessorInputs, MediatorWorkoutEventsResetTheDetectorAndReachTheCollector) {
    auto hardware = spuWithPressure();
    if (!hardware)
        GTEST_SKIP() << "no SPU hardware with a barometer";
    start(*hardware);
    auto* aggregator = QJElevationMTXAggregator::instance();
    ASSERT_NE(aggregator, nullptr);
    aggregator->resetForTesting();
    for (int32_t type : {2, 1, 6}) {
        sim::clearJournal();
        QJMotionStateMediator_Type::NotificationData data;
        data.workoutEvent.eventType = type;
        data.workoutEvent.workoutType = 7;
        pvtest::drain(); // the hub has registered with the double by now
        MediatorDouble::onNotifier([&](MediatorNotifier& n) {
            n.publish(QJMotionStateMediator_Type::kNotificationWorkoutEvent, data);
        });
        EXPECT_EQ(sim::commandsWithId(0x21).size(), type == 2 ? 0u : 1u) << type;
    }
    const auto seen = aggregator->snapshotForTesting();
    EXPECT_EQ(seen.workoutEvents, 3u);
    EXPECT_FALSE(seen.sessionActive); // none of these kinds opens an altimetry session
    aggregator->resetForTesting();
}

TEST_F(CoprocessorInputs, VehicleConnectionsAfterTheFirstConfiguration) {
    fSettings.values = {{"LogMotionStateReplay", 1}};
    start();
    qjtest::QJBinaryLogCapture binaryLog;
    struct Case {
        double start, end;
        Bytes command;
    } cases[] = {{100, -1, {0x09, 1, 0}}, {100, 160, {0x09, 0, 1}}, {0, -1, {0x09, 0, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        sim::clearJournal();
        VehicleConnectionDouble::onNotifier([&](VehicleConnectionNotifier& n) {
            n.publish(QJVehicleConnectionNotifier_Type::kNotificationVehicleConnection,
                      QJVehicleConnection{c.start, c.end});
        });
        EXPECT_EQ(lastCommand(0x09), c.command);
    }
    // Replay logging records each connection.
    std::vector<std::vector<double>> logged;
    for (const auto& r : binaryLog.recordsOf<QJBinaryLogTypes::BTConnection>())
        logged.push_back({r.startTime, r.endTime, double(r.connected)});
    EXPECT_EQ(logged, (std::vector<std::vector<double>>{{100, -1, 1}, {100, 160, 0}, {0, -1, 0}}));
}

TEST_F(CoprocessorTest, WakeReasonsGoToThePowerLog) {
    QJDaemonSettings::instance()->set("QJWattlogEnable", PVBoolean::create(true));
    QJWattlogResetForTesting();
    QJWattlogInit();
    start();
    Bytes report = sim::Encoder::blank(8);
    report[1] = 1;
    post(report);
    const auto events = QJWattlogSentEventsForTesting();
    QJDaemonSettings::instance()->clear("QJWattlogEnable", -1);
    QJWattlogResetForTesting();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "MotionWakeReason");
    EXPECT_TRUE(PVEqual(events[0].payload,
                        PVDictionary::create({{"JuniperWakeReason", PVString::create("ActivityAlarm")}})));
}

TEST_F(CoprocessorTest, CompassCalibrationsAreLoggedWhenAsked) {
    for (bool logging : {false, true}) {
        SCOPED_TRACE(logging);
        fSettings.values = {{"LogCompassCalibration", logging ? 1 : 0}};
        pvtest::LogCapture defaults({}, kPVLogTypeInfo);
        start();
        // Both settings are motion defaults, read and logged as such.
        EXPECT_TRUE(defaults.contains(logging ? "motion default,LogCompassCalibration,set,1,value,1"
                                              : "motion default,LogCompassCalibration,set,1,value,0"));
        EXPECT_TRUE(defaults.contains("motion default,LogCompass,set,0,value,0"));
        qjtest::QJBinaryLogCapture binaryLog;
        Bytes report = sim::Encoder::blank(24);
        const float bias = 1.25f, quality = 0.5f, scaleZ = 0.75f, poseY = -3.5f;
        std::memcpy(report.data() + 5, &bias, 4);
        std::memcpy(report.data() + 41, &quality, 4);
        std::memcpy(report.data() + 25, &scaleZ, 4);
        std::memcpy(report.data() + 33, &poseY, 4);
        report[1] = uint8_t(int8_t(-2)); // level
        post(report);
        const auto logged = binaryLog.recordsOf<QJBinaryLogTypes::CompassCalibration>();
        ASSERT_EQ(logged.size(), logging ? 1u : 0u);
        if (logging) {
            EXPECT_EQ(logged[0].biasX, 1.25f);
            EXPECT_EQ(logged[0].quality, 0.5f);
            EXPECT_EQ(logged[0].scaleX, 0.0f);
            // Every value of the report, also those beyond the bias, first scale and quality figures.
            EXPECT_EQ(logged[0].scaleZ, 0.75f);
            EXPECT_EQ(logged[0].poseY, -3.5f);
            EXPECT_EQ(logged[0].level, -2);
            EXPECT_GT(logged[0].timestamp, 0.0); // the arrival time
        }
        fHub.reset();
        pvtest::drain();
        pvsim::HID::reset();
        sim::reset();
    }
}

TEST_F(CoprocessorTest, HealthDataConsentIsReadAgainOnItsChange) {
    pvtest::TemporaryRoot root;
    start();
    EXPECT_FALSE(fHub->healthDataSubmissionAllowed());
    const std::string managed =
        std::string("private/var/Managed Preferences/mobile/") + PVManagedConfiguration::kDomain + ".plist";
    const PVDataRef plist = PVPropertyListCreateData(
        PVDictionary::create(
            {{PVManagedConfiguration::kHealthDataSubmissionAllowedKey, PVBoolean::trueValue()}}),
        kPVPropertyListXMLFormat_v1_0);
    root.writeFile(managed, std::string(reinterpret_cast<const char*>(plist->bytes()), plist->length()));
    EXPECT_FALSE(fHub->healthDataSubmissionAllowed()); // until the change is announced
    fHub->onBasaltNotification(QJBasaltNotifier_Type::kEffectiveSettingsChanged);
    EXPECT_TRUE(fHub->healthDataSubmissionAllowed());
}

// The replay dispatchers write each sensor sample as an emulator-replay record and leave with the log.
TEST_F(CoprocessorTest, ReplayLoggingRecordsTheSensorInputs) {
    Settings quiet;
    QJAccelerometer accelerometer(&quiet);
    QJGyro gyro(&quiet);
    QJPressure barometer(true, &quiet);
    qjtest::QJBinaryLogCapture binaryLog;
    qjtest::JXMslLoggerCapture msl;
    {
        QJMotionCoprocessorReplayLog replay(&accelerometer, &gyro, &barometer);
        EXPECT_EQ(barometer.numberOfClients(0), 1u);
        EXPECT_EQ(accelerometer.numberOfClients(0), 1u);
        EXPECT_EQ(accelerometer.minimumUpdateInterval(0), 0.01);
        EXPECT_EQ(gyro.numberOfClients(0), 1u);
        QJMotionCore::runSync([&] {
            QJAccelerometer::Sample a;
            a.timestamp = 5;
            a.acceleration = {0.5f, 0, -1};
            accelerometer.notifyClients(0, &a, sizeof a);
            QJGyro::Sample g;
            g.timestamp = 6;
            g.sampleNumber = 9;
            gyro.notifyClients(0, &g, sizeof g);
            QJPressure::Sample p;
            p.timestamp = 7, p.pressure = 99.5f, p.temperature = 21;
            barometer.notifyClients(0, &p, sizeof p);
        });
    }
    EXPECT_EQ(accelerometer.numberOfClients(0), 0u);
    EXPECT_EQ(gyro.numberOfClients(0), 0u);
    EXPECT_EQ(barometer.numberOfClients(0), 0u);
    EXPECT_EQ(binaryLog.typeNames(),
              (std::vector<std::string>{"AccelJuniperEmu", "GyroJuniperEmu", "PressureJuniperEmu"}));
    // The barometer sample is also an emulated-coprocessor pressure item, its sample whole.
    size_t pressures = 0;
    for (const auto& item : msl.items())
        if (item->pressureJuniperEmu) {
            ++pressures;
            const JXMsl::Pressure* p = item->pressureJuniperEmu->super.get();
            ASSERT_NE(p, nullptr);
            EXPECT_TRUE(p->has.timestamp && p->has.pressure && p->has.temperature);
            EXPECT_EQ(p->timestamp, 7);
            EXPECT_EQ(p->pressure, 99.5f);
            EXPECT_EQ(p->temperature, 21.0f);
        }
    EXPECT_EQ(pressures, 1u);
    const auto accel = binaryLog.recordsOf<QJBinaryLogTypes::AccelJuniperEmu>();
    const auto gyros = binaryLog.recordsOf<QJBinaryLogTypes::GyroJuniperEmu>();
    ASSERT_EQ(accel.size(), 1u);
    ASSERT_EQ(gyros.size(), 1u);
    EXPECT_EQ(accel[0].x, 0.5f);
    EXPECT_EQ(accel[0].z, -1.0f);
    EXPECT_EQ(accel[0].timestamp, 5);
    EXPECT_EQ(gyros[0].timestamp, 6);
    EXPECT_EQ(gyros[0].sampleNum, 9);
}

TEST_F(CoprocessorTest, WetBarometerOverlayFollowsFlightFlagBit12) {
    pvsim::ShellAssertions::reset();
    fSettings.values = {{"WaterDetectionAlert", 1}};
    start();
    auto stepReport = [](uint16_t flightFlags) {
        Bytes report = sim::Encoder::stepCount({});
        report[49] = uint8_t(flightFlags);
        report[50] = uint8_t(flightFlags >> 8);
        return report;
    };
    post(stepReport(0x0001)); // dry, as it was: nothing
    EXPECT_EQ(pvsim::ShellAssertions::heldStatusBarOverlays(), 0u);
    post(stepReport(0x1001));
    post(stepReport(0x1000)); // still wet: one overlay
    EXPECT_EQ(pvsim::ShellAssertions::heldStatusBarOverlays(), 1u);
    post(stepReport(0x0000));
    EXPECT_EQ(pvsim::ShellAssertions::heldStatusBarOverlays(), 0u);
    std::vector<std::string> seen;
    for (const auto& e : pvsim::ShellAssertions::journal())
        seen.push_back(e.what + " " + e.subject);
    EXPECT_EQ(seen, (std::vector<std::string>{"overlay.acquire 💧Barometer Wet💧",
                                              "overlay.invalidate 💧Barometer Wet💧"}));
    pvsim::ShellAssertions::reset();
}

TEST_F(CoprocessorTest, FalseStepsNoticeOnlyForTheAlertsAskedFor) {
    struct Case {
        const char* name;
        int wristAlert, vehicleAlert;
        uint8_t detector, suppressed;
        bool notice;
    } cases[] = {
        {"wrist rotation", 1, 0, 0x08, 1, true},          {"wrist rotation, alert off", 0, 1, 0x08, 1, false},
        {"vehicle, low confidence", 0, 1, 0x20, 2, true}, {"vehicle, high confidence", 0, 1, 0x40, 1, true},
        {"nothing suppressed", 1, 1, 0x68, 0, false},     {"other detector bits", 1, 1, 0x17, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fSettings.values = {{"FalseStepSuppressionHighWristRotationAlert", c.wristAlert},
                            {"FalseStepSuppressionVehicleAlert", c.vehicleAlert}};
        start();
        Bytes report = sim::Encoder::stepCount({});
        report[37] = c.detector;
        report[38] = c.suppressed;
        post(report);
        const auto alerts = PVAlerts::pending();
        ASSERT_EQ(alerts.size(), c.notice ? 1u : 0u);
        if (c.notice) {
            EXPECT_EQ(alerts[0].header, "False Steps\nSuppressed");
            EXPECT_EQ(alerts[0].message.rfind("Time: ", 0), 0u);
            EXPECT_NE(alerts[0].message.find("\nIf unexpected...\nscreen capture +\ndiagsnap"),
                      std::string::npos);
            PVAlerts::cancel(alerts[0].id);
        }
        fHub.reset();
        pvtest::drain();
        pvsim::HID::reset();
        sim::reset();
    }
}

TEST_F(CoprocessorTest, TheFalseStepsNoticeShowsTheTimeOfTheMostRecentReport) {
    fSettings.values = {{"FalseStepSuppressionHighWristRotationAlert", 1}};
    start();
    pvtest::LogCapture log({}, kPVLogTypeInfo);
    // Main-silo work runs on the test's thread, in its drains: the notice of the first report, which
    // suppresses steps, comes up once a second report has arrived five seconds later.
    Bytes suppressing = sim::Encoder::stepCount({});
    suppressing[37] = 0x08;
    suppressing[38] = 1;
    sim::postReport(suppressing);
    pvsim::HID::postEvent(sim::spuRegistryID(), HIDEventCreateVendorDefinedEvent(
                                                    PVMachAbsoluteTime() + 5000000000ull, sim::kSPUUsagePage,
                                                    sim::kSPUUsage, 0, sim::Encoder::stepCount({})));
    ASSERT_TRUE(pvtest::pollUntil([&] { return log.count("StepCount,") == 2; }));
    pvtest::drain();
    const auto alerts = PVAlerts::pending();
    ASSERT_EQ(alerts.size(), 1u);
    char expected[64];
    std::snprintf(expected, sizeof expected, "Time: %0.3f\n", fHub->toWallTime(fHub->lastArrivalTime()));
    EXPECT_EQ(alerts[0].message.rfind(expected, 0), 0u) << alerts[0].message;
    PVAlerts::cancel(alerts[0].id);
}

TEST_F(CoprocessorTest, TheAopLogCarriesTheWholeReportAndTheStepLineTheArmConstrainedState) {
    start();
    pvtest::LogCapture log({}, kPVLogTypeInfo);
    Bytes report(72);
    for (size_t i = 0; i < report.size(); ++i)
        report[i] = uint8_t(i * 7 + 1);
    report[0] = 2;
    report[2] = 16, report[3] = 0; // the record length
    post(report);
    std::string hex;
    for (uint8_t b : report) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    const auto lines = log.lines();
    const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("received AOP log") != std::string::npos;
    });
    ASSERT_NE(line, lines.end());
    EXPECT_NE(line->find(hex), std::string::npos) << *line;

    report[2] = 17; // longer than a record can be
    log.clear();
    post(report);
    EXPECT_TRUE(log.contains("Invalid JXMotionCoprocessorReply::Log structure."));
    EXPECT_FALSE(log.contains("received AOP log"));

    Bytes steps = sim::Encoder::stepCount({});
    steps[2] = 3;
    post(steps);
    EXPECT_TRUE(log.contains(",ArmConstrainedState,3,"));
}

TEST_F(CoprocessorInputs, GyroCalibrationDatabaseFitsReachTheCoprocessor) {
    start(kSPUPlain);
    ASSERT_TRUE(fHub->hasFeature(QJMotionCoprocessor::Features::kGyroBiasFit));
    sim::clearJournal();
    QJMotionTypeGyroBiasFit fit;
    fit.slope[0] = 0.25f;
    GyroDatabaseDouble::onNotifier([&](GyroDatabaseNotifier& n) {
        n.publish(QJGyroCalibrationDatabase_Type::kNotificationBiasFit, fit);
    });
    const Bytes command = lastCommand(0x0A);
    ASSERT_EQ(command.size(), 28u);
    EXPECT_FLOAT_EQ(JXByteReader(command.data(), command.size()).f32(4), 0.25f);
}

// On an SPU that calibrates the compass, the device-motion aggregator follows the cover source and sums
// the calibration reports; the follow-up asks the coprocessor for the next statistics.
TEST_F(CoprocessorTest, CompassSaturationsFollowTheCoverAndTheCalibrationReports) {
    const std::optional<QJPlatformInfo::Hardware> hardware = spuCalibratingTheCompass();
    if (!hardware)
        GTEST_SKIP() << "no SPU hardware calibrating the compass";
    start(*hardware);
    QJDaemonStats_Type::CompassSaturations compass;
    ASSERT_TRUE(fHub->copyCompassSaturations(compass)); // a fresh period
    const bool open = true, closed = false;
    QJMotionCore::runSync([&] {
        QJCoverStateDaemon::instance()->notifyAllClients(0, &open, sizeof open);
        QJCoverStateDaemon::instance()->notifyAllClients(0, &closed, sizeof closed);
    });
    Bytes calibration = sim::Encoder::blank(24);
    calibration[1] = 5; // level
    calibration[2] = 1; // saturated
    const float inverseRadius = 0.02f, quality = 0.8f;
    std::memcpy(&calibration[17], &inverseRadius, 4);
    std::memcpy(&calibration[41], &quality, 4);
    post(calibration);
    ASSERT_TRUE(fHub->copyCompassSaturations(compass));
    EXPECT_EQ(compass.numCoverAttachments, 1);
    EXPECT_EQ(compass.numSaturations, 1);
    EXPECT_FLOAT_EQ(compass.maxCalibrationQuality3D, 0.8f);
    fHub->requestCompassStatistics();
    fHub->requestGyroDailyStatistics();
    EXPECT_EQ(lastCommand(23), (Bytes{23}));
    EXPECT_EQ(lastCommand(24), (Bytes{24}));
}

// The keyboard and cover samples arrive on the motion thread while the metrics side reads and resets the
// period under the hub's lock: a sample waits for that lock, so it never changes a period being handed
// out, nor is it lost with the period's reset.
TEST_F(CoprocessorTest, AttachmentsWaitForTheHubLock) {
    const std::optional<QJPlatformInfo::Hardware> hardware = spuCalibratingTheCompass();
    if (!hardware)
        GTEST_SKIP() << "no SPU hardware calibrating the compass";
    start(*hardware);
    struct Case {
        const char* name;
        QJMotionNotifier* source;
    };
    const Case cases[] = {{"cover opened", QJCoverStateDaemon::instance()},
                          {"keyboard attached", QJKeyboardState::instance()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJDaemonStats_Type::CompassSaturations compass;
        ASSERT_TRUE(fHub->copyCompassSaturations(compass)); // a fresh period
        auto delivering = std::make_shared<std::atomic<bool>>(false);
        {
            MutexLock held(fHub->mutex());
            QJMotionCore::runAsync([delivering, source = c.source] {
                delivering->store(true);
                const bool on = true;
                source->notifyAllClients(0, &on, sizeof on);
            });
            EXPECT_TRUE(pvtest::pollUntil([&] { return delivering->load(); }));
            EXPECT_TRUE(fHub->copyCompassSaturations(compass));
            EXPECT_EQ(compass.numCoverAttachments, 0) << "counted under the hub's lock";
        }
        int total = compass.numCoverAttachments;
        EXPECT_TRUE(pvtest::waitUntil([&] {
            fHub->copyCompassSaturations(compass);
            total += compass.numCoverAttachments;
            return total >= 1;
        }));
        EXPECT_EQ(total, 1);
    }
}

// The sideband's enable count switches the gyro's low-noise mode where the gyro takes runtime
// configuration, on the motion thread.
TEST_F(CoprocessorTest, SidebandSwitchesTheGyroLowNoiseMode) {
    std::optional<QJPlatformInfo::Hardware> hardware;
    for (QJPlatformInfo::Hardware h = 1; h < 256 && !hardware; ++h) {
        const auto caps = QJPlatformInfo::motionCapsForHardware(h);
        if (caps.bit(1) && !caps.bit(0) && caps.bit(24) && caps.gyroRuntimeConfiguration())
            hardware = h;
    }
    if (!hardware)
        GTEST_SKIP() << "no SPU hardware with the sideband and gyro runtime configuration";
    start(*hardware);
    std::vector<std::pair<bool, bool>> switched; // value, on the motion thread
    fHub->setGyroLowNoiseSwitchForTesting(
        [&](bool on) { switched.emplace_back(on, QJMotionCore::isMotionThread()); });
    auto handle = fHub->createSidebandSensorFusion();
    ASSERT_TRUE(handle);
    handle->setEnabled(true);
    pvtest::drain();
    handle->setLowLatency(true); // mode only: the switch stays
    pvtest::drain();
    handle.reset();
    pvtest::drain();
    EXPECT_EQ(switched, (std::vector<std::pair<bool, bool>>{{true, true}, {true, true}, {false, true}}));
}

} // namespace

}  // namespace qj_motion_coprocessor_tests
