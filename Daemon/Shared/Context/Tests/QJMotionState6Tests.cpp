// The accelerometer variant: the accelerometer's rate follows notifications 0 and 1, 64-73 Hz streams
// are resampled onto a 0.02 s grid across buffers (other rates pass), and a car Bluetooth device turns
// weak results into driving. Replay records number each delivery.
#include "Daemon/Shared/Context/QJMotionState6.h"
#include "Daemon/Shared/Context/QJMotionStateReplay.h"

#include "Daemon/Shared/Bluetooth/QJBluetoothService.h"
#include "Platform/Bluetooth/PVBluetoothSim.h"

#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Daemon/Shared/Context/Tests/QJMotionStateTestSupport.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/LocationProvider/Tests/QJRecordingProvider.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_motion_state6_tests {

namespace {

using Type = QJMotionState_Type;
using Sample = QJMotionState6::Sample;

std::vector<Sample> buffer(double t0, double rate, size_t n = 10) {
    std::vector<Sample> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i].timestamp = t0 + double(i) / rate;
        out[i].acceleration.x = float(i);
        out[i].acceleration.z = -1;
    }
    return out;
}

class MotionState6Test : public pvtest::VirtualClockTest {
protected:
    MotionState6Test() {
        silo = QJDispatchSilo::create("QJMotionState6Silo.test");
        universe = std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
        onSilo([&] { state = std::make_unique<QJMotionState6>(universe, &settings); });
    }
    ~MotionState6Test() override {
        onSilo([&] {
            clients.clear();
            state.reset();
        });
        pvtest::drain();
    }
    void onSilo(PVBlock block) { silo->sync(std::move(block)); }
    Type::Client& listen(Type::Notification n) {
        onSilo([&] {
            clients.push_back(
                std::make_unique<Type::Client>(*state, &qjmotionstatetest::onHeard, &heard, universe));
            clients.back()->registerForNotification(n);
        });
        pvtest::drain();
        return *clients.back();
    }
    void drop(Type::Client& client, Type::Notification n) {
        onSilo([&] { client.unregisterForNotification(n); });
        pvtest::drain();
    }

    QJFakeMotionSettings settings;
    std::shared_ptr<QJDispatchSilo> silo;
    std::shared_ptr<QJIntersiloUniverse> universe;
    std::unique_ptr<QJMotionState6> state;
    std::vector<std::unique_ptr<Type::Client>> clients;
    std::vector<qjmotionstatetest::Heard> heard;
};

TEST_F(MotionState6Test, TheRateFollowsNotificationsZeroAndOne) {
    auto& context = listen(Type::kNotificationContext);
    onSilo([&] { EXPECT_DOUBLE_EQ(state->dispatcherInterval(), 0.02); });
    auto& coarse = listen(Type::kNotificationMovementCoarse);
    onSilo([&] { EXPECT_DOUBLE_EQ(state->dispatcherInterval(), 0.02); });
    drop(context, Type::kNotificationContext);
    onSilo([&] { EXPECT_DOUBLE_EQ(state->dispatcherInterval(), 0.1); });
    drop(coarse, Type::kNotificationMovementCoarse);
    onSilo([&] { EXPECT_FALSE(state->streaming()); });
}

TEST_F(MotionState6Test, SixtyEightHertzIsResampledOntoTheGrid) {
    onSilo([&] {
        std::vector<Sample> first = buffer(10, 68), second = buffer(10 + 10 / 68.0, 68);
        ASSERT_TRUE(state->resample(first));
        ASSERT_TRUE(state->resample(second));
        std::vector<Sample> all = first;
        all.insert(all.end(), second.begin(), second.end());
        ASSERT_GE(all.size(), 12u);
        EXPECT_DOUBLE_EQ(all[0].timestamp, 10.0);
        for (size_t i = 1; i < all.size(); ++i)
            EXPECT_NEAR(all[i].timestamp - all[i - 1].timestamp, 0.02, 1e-9) << i;
        // Interpolated between the two enclosing inputs: x grows by 68 per second.
        EXPECT_NEAR(all[3].acceleration.x, (all[3].timestamp - 10) * 68, 1e-3);
        // A gap of more than 0.02 s restarts the grid at the next buffer's first sample.
        std::vector<Sample> later = buffer(20, 68);
        ASSERT_TRUE(state->resample(later));
        EXPECT_DOUBLE_EQ(later[0].timestamp, 20.0);
    });
}

TEST_F(MotionState6Test, OtherRatesPassUnchanged) {
    struct Case {
        double rate;
        size_t fed;
    } cases[] = {{50, 10}, {100, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        onSilo([&] {
            state->calculator().reset();
            const size_t before = state->calculator().rawSampleCount();
            auto samples = buffer(100 + c.rate, c.rate);
            state->onAccelerometerData(samples.data(), samples.size());
            EXPECT_EQ(state->calculator().rawSampleCount() - before, c.fed);
        });
    }
}

TEST_F(MotionState6Test, ACarDeviceTurnsWeakResultsIntoDriving) {
    struct Case {
        QJMotionActivity::Type type;
        QJMotionActivity::Confidence confidence;
        QJMotionActivity::Type to;
        QJMotionActivity::Confidence toConfidence;
    } cases[] = {
        {QJMotionActivity::kTypeStatic, QJMotionActivity::kConfidenceMedium,
         QJMotionActivity::kTypeInVehicleStatic, QJMotionActivity::kConfidenceMedium},
        {QJMotionActivity::kTypeStatic, QJMotionActivity::kConfidenceHigh, QJMotionActivity::kTypeStatic,
         QJMotionActivity::kConfidenceHigh},
        {QJMotionActivity::kTypeDriving, QJMotionActivity::kConfidenceLow, QJMotionActivity::kTypeDriving,
         QJMotionActivity::kConfidenceMedium},
        {QJMotionActivity::kTypeUnknown, QJMotionActivity::kConfidenceLow, QJMotionActivity::kTypeDriving,
         QJMotionActivity::kConfidenceMedium},
        {QJMotionActivity::kTypeWalking, QJMotionActivity::kConfidenceLow, QJMotionActivity::kTypeWalking,
         QJMotionActivity::kConfidenceLow},
    };
    for (const Case& c : cases) {
        QJMotionActivity a;
        a.type = c.type;
        a.confidence = c.confidence;
        QJMotionState6::overrideContextWithDriving(a);
        EXPECT_EQ(a.type, c.to) << int(c.type);
        EXPECT_EQ(a.confidence, c.toConfidence) << int(c.type);
    }
    onSilo([&] {
        state->onBluetoothDevice(4, 22);
        EXPECT_TRUE(state->carBluetoothConnected());
        state->onBluetoothDevice(4, 3);
        EXPECT_FALSE(state->carBluetoothConnected());
        state->onBluetoothDevice(4, 17);
        state->onBluetoothDevice(5, 0);
        EXPECT_FALSE(state->carBluetoothConnected());
    });
}

} // namespace

namespace {

TEST_F(MotionState6Test, GnssSpeedsAndTheSensorWatchdog) {
    QJDaemonLocation fix;
    fix.type = 1;
    fix.speed = 10;
    fix.speedAccuracy = -1; // none: 1.5 m/s
    fix.timestamp = clock.absoluteTime();
    onSilo([&] {
        state->onLocation(fix);
        EXPECT_TRUE(state->calculator().gpsSpeedValid());
        EXPECT_FLOAT_EQ(state->calculator().gpsAccuracyKph(), 5.4f);
        // Classified, then no samples for more than 12 s: back to unknown at the next location.
        QJMotionActivity walking;
        walking.type = QJMotionActivity::kTypeWalking;
        state->setMotionState(walking);
    });
    clock.advance(13);
    onSilo([&] {
        state->onLocation(fix);
        EXPECT_EQ(state->currentActivity().type, QJMotionActivity::kTypeUnknown);
    });
}

// "DisableGPSForMotionContext" keeps GNSS speeds out of the classification; the daemon status's
// power state reaches the calculator.
TEST_F(MotionState6Test, DisabledGpsRefusesSpeedsAndThePowerStateReachesTheCalculator) {
    settings.put("DisableGPSForMotionContext", int64_t(1));
    pvtest::LogCapture log;
    onSilo([&] { state = std::make_unique<QJMotionState6>(universe, &settings); });
    EXPECT_TRUE(log.contains("DisableGPSForMotionContext set to true"));
    QJDaemonLocation fix;
    fix.type = 1;
    fix.speed = 10;
    fix.speedAccuracy = 1;
    fix.timestamp = clock.absoluteTime();
    onSilo([&] {
        state->onLocation(fix);
        EXPECT_FALSE(state->calculator().gpsSpeedValid());
        state->onDaemonStatus(QJDaemonStatus_Type::kNotificationBattery, true);
        EXPECT_TRUE(state->calculator().powerConnected());
        state->onDaemonStatus(QJDaemonStatus_Type::kNotificationBattery, false);
        EXPECT_FALSE(state->calculator().powerConnected());
    });
}

} // namespace

namespace {

// With "LogMotionStateReplay" every sample of a delivery is written as an accelerometer batch record
// with that delivery's number, before any sample is dropped. A delivery takes the counter's value (0 for
// the process's first) and the next one the value after it.
TEST_F(MotionState6Test, ReplayRecordsNumberEachDelivery) {
    settings.put("LogMotionStateReplay", true);
    onSilo([&] { state = std::make_unique<QJMotionState6>(universe, &settings); });
    QJMotionStateReplay::batchCounter() = 5;
    qjtest::QJBinaryLogCapture binaryLog;
    pvtest::LogCapture log;
    onSilo([&] {
        auto first = buffer(100, 50), second = buffer(100.2, 50, 4);
        second[2].timestamp = 99; // out of order: dropped from classification, still recorded
        state->onAccelerometerData(first.data(), first.size());
        state->onAccelerometerData(second.data(), second.size());
    });
    const auto records = binaryLog.recordsOf<QJBinaryLogTypes::AccelBatch>();
    ASSERT_EQ(records.size(), 14u);
    EXPECT_EQ(records[3].timestamp, 100 + 3 / 50.0);
    EXPECT_EQ(records[3].x, 3);
    EXPECT_EQ(records[3].z, -1);
    EXPECT_EQ(records[0].batch, 5);
    EXPECT_EQ(records[9].batch, 5);
    EXPECT_EQ(records[10].batch, 6);
    EXPECT_EQ(QJMotionStateReplay::batchCounter().load(), 7u);
    EXPECT_EQ(records[12].timestamp, 99);
    EXPECT_TRUE(log.contains("Processing 10 samples (100.000000 - 100.180000)"));
}

} // namespace

namespace {

// The variant on a silo of its own with a vendor of its own, whose neighbour services the tests start.
class MotionState6ServicesTest : public pvtest::VirtualClockTest {
protected:
    MotionState6ServicesTest() {
        silo = QJDispatchSilo::create("QJMotionState6Silo.test");
        universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
        silo->sync([&] { state = std::make_unique<QJMotionState6>(universe, &settings); });
    }
    void TearDown() override {
        silo->sync([&] {
            clients.clear();
            state.reset();
        });
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
    }
    void listen(Type::Notification n) {
        silo->sync([&] {
            clients.push_back(
                std::make_unique<Type::Client>(*state, &qjmotionstatetest::onHeard, &heard, universe));
            clients.back()->registerForNotification(n);
        });
        pvtest::drain();
    }

    QJFakeMotionSettings settings;
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJDispatchSilo> silo;
    std::shared_ptr<QJIntersiloUniverse> universe;
    std::unique_ptr<QJMotionState6> state;
    std::vector<std::unique_ptr<Type::Client>> clients;
    std::vector<qjmotionstatetest::Heard> heard;
};

// The daemon's Bluetooth service on the simulated radio: while notification 0 or 1 has clients the
// variant hears its device connections and disconnections, and a car kit (type 17 or 22) is a car.
class MotionState6BluetoothTest : public MotionState6ServicesTest {
protected:
    MotionState6BluetoothTest() {
        pvsim::Bluetooth::reset();
        QJBluetoothServiceRegisterService();
    }
    ~MotionState6BluetoothTest() override {
        QJBluetoothServiceAdapter::forgetWorkingObjectForTesting();
        pvtest::drain();
        pvsim::Bluetooth::reset();
    }
    // The radio powered and the Bluetooth service running.
    void startTheService() {
        pvsim::Bluetooth::setPowered(true);
        ASSERT_NE(vendor->proxyForService<QJBluetoothServiceProtocol>(QJBluetoothService_Type::kServiceName),
                  nullptr);
        pvtest::drain();
    }
    bool car() {
        bool out = false;
        silo->sync([&] { out = state->carBluetoothConnected(); });
        return out;
    }
    static pvsim::Bluetooth::DeviceSpec device(const char* address, uint32_t type) {
        return {address, "Device", "Device", type, 0x200408, 0x30, false};
    }
};

TEST_F(MotionState6BluetoothTest, ACarKitOfTheBluetoothServiceIsACar) {
    // Not followed before a client wants motion.
    ASSERT_NO_FATAL_FAILURE(startTheService());
    pvsim::Bluetooth::connect(device("00:1a:2b:3c:4d:01", 17));
    pvtest::drain();
    EXPECT_FALSE(car());
    // The first client of 0 starts the Bluetooth client, which hears the connection kept by the service.
    listen(Type::kNotificationMovementCoarse);
    EXPECT_TRUE(car());
    struct Step {
        bool connect;
        const char* address;
        uint32_t type;
        bool car;
    } steps[] = {
        {false, "00:1a:2b:3c:4d:01", 17, false}, // the car kit leaves
        {true, "00:1a:2b:3c:4d:02", 22, true},   // the other car kit type
        {true, "00:1a:2b:3c:4d:03", 3, false},   // a connected headset decides: no car
        {true, "00:1a:2b:3c:4d:02", 22, true},
    };
    for (const Step& step : steps) {
        if (step.connect)
            pvsim::Bluetooth::connect(device(step.address, step.type));
        else
            pvsim::Bluetooth::disconnect(step.address);
        pvtest::drain();
        EXPECT_EQ(car(), step.car) << step.address << (step.connect ? " connected" : " disconnected");
    }
    // With the car: a weak static result becomes in-vehicle static.
    silo->sync([&] {
        QJMotionActivity a;
        a.type = QJMotionActivity::kTypeStatic;
        a.confidence = QJMotionActivity::kConfidenceMedium;
        QJMotionState6::overrideContextWithDriving(a);
        EXPECT_EQ(a.type, QJMotionActivity::kTypeInVehicleStatic);
    });
    // The last client gone, the registration goes with it: a disconnection is no longer heard.
    silo->sync([&] { clients.clear(); });
    pvtest::drain();
    pvsim::Bluetooth::disconnect("00:1a:2b:3c:4d:02");
    pvtest::drain();
    EXPECT_TRUE(car());
}

// The service keeps the last connection and the last disconnection, and a new registration hears both,
// the connection first: a disconnection from before the car kit connected says nothing of the car.
TEST_F(MotionState6BluetoothTest, ADisconnectionOlderThanTheCarKitsConnectionLeavesTheCar) {
    ASSERT_NO_FATAL_FAILURE(startTheService());
    pvsim::Bluetooth::connect(device("00:1a:2b:3c:4d:03", 3));
    pvtest::drain();
    clock.advance(60);
    pvsim::Bluetooth::disconnect("00:1a:2b:3c:4d:03");
    pvtest::drain();
    clock.advance(60);
    pvsim::Bluetooth::connect(device("00:1a:2b:3c:4d:01", 17));
    pvtest::drain();

    listen(Type::kNotificationMovementCoarse);
    EXPECT_TRUE(car()) << "the car kit is the newest news";

    // A disconnection heard after the connection still ends it, also when sampling starts again.
    clock.advance(60);
    pvsim::Bluetooth::disconnect("00:1a:2b:3c:4d:01");
    pvtest::drain();
    EXPECT_FALSE(car());
    silo->sync([&] { clients.clear(); });
    pvtest::drain();
    listen(Type::kNotificationMovementCoarse);
    EXPECT_FALSE(car());
}

} // namespace

}  // namespace qj_motion_state6_tests

namespace qj_motion_state6_tests {
namespace {

// A delivery's faults: samples that go back in time are cut off at the first of them, an output due on
// a repeated sample time drops the whole delivery, and more than 10 s without data restarts the
// calculator.
TEST_F(MotionState6Test, BadDeliveriesAreCutOrDropped) {
    struct Case {
        const char* name;
        std::vector<double> times;
        size_t fed;
        const char* line;
    } cases[] = {
        {"backwards at the seventh", {0, .02, .04, .06, .08, .10, .05, .14, .16, .18}, 6,
         "#Warning Accelerometer samples are not montonically increasing in 10 samples"},
        // 68 Hz over the buffer, so resampled; the output due at the third sample meets a repeat.
        {"repeated time when an output is due", {0, .05, .05, .06, .07, .08, .09, .10, .11, 9 / 68.0}, 0,
         nullptr},
        {"steady 50 Hz", {0, .02, .04, .06, .08, .10, .12, .14, .16, .18}, 10, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pvtest::LogCapture log;
        onSilo([&] {
            state->calculator().reset();
            std::vector<Sample> samples = buffer(0, 50, c.times.size());
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i].timestamp = 500 + c.times[i];
            state->onAccelerometerData(samples.data(), samples.size());
            EXPECT_EQ(state->calculator().rawSampleCount(), c.fed);
        });
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
    }
}

TEST_F(MotionState6Test, ADataGapRestartsTheCalculator) {
    struct Case {
        double gap;
        bool restarts;
    } cases[] = {{9.5, false}, {10.5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gap);
        pvtest::LogCapture log;
        // Sample times run on without a break: only the arrival gap differs.
        const double t0 = clock.absoluteTime();
        onSilo([&] {
            state->calculator().reset();
            auto samples = buffer(t0, 50);
            state->onAccelerometerData(samples.data(), samples.size());
        });
        clock.advance(c.gap);
        onSilo([&] {
            auto samples = buffer(t0 + 0.2, 50);
            state->onAccelerometerData(samples.data(), samples.size());
            EXPECT_EQ(state->calculator().rawSampleCount(), c.restarts ? 10u : 20u);
        });
        EXPECT_EQ(log.contains("Resetting QJMotionCalc due to accelerometer data gap."), c.restarts);
    }
}

} // namespace
} // namespace qj_motion_state6_tests

namespace qj_motion_state6_tests {
namespace {

// A device lying still, its GNSS speeds from the location controller's own publication of LocationLeech
// and its activity as a client of notification 1 hears it. Once the calculator has settled on frozen,
// nothing more is published while nothing changes; a slow GNSS speed that the next static detection
// drops (a frozen device outweighs any speed less than 20 km/h beyond its accuracy) publishes the same
// activity once more, also when deliveries are resampled and the detection falls inside one.
class MotionState6StillDeviceTest : public MotionState6ServicesTest {
protected:
    using Controller = pvtest::RecordingProviderAdapter<0>;
    MotionState6StillDeviceTest() { QJRegisterServiceClass<Controller>("QJLocationControllerAdapter"); }
    // Deliveries of ten samples at rate for the given seconds, the clock running with them.
    void lieStill(double rate, double seconds) {
        for (double elapsed = 0; elapsed < seconds; elapsed += 10 / rate) {
            auto samples = buffer(fSampleTime, rate);
            for (auto& s : samples)
                s.acceleration = {0, -0.8f, -0.6f}; // on its side, tilted: gravity locks along y
            fSampleTime += 10 / rate;
            silo->sync([&] { state->onAccelerometerData(samples.data(), samples.size()); });
            clock.advance(10 / rate);
        }
        pvtest::drain();
    }
    void gnssSpeed(double metresPerSecond, double accuracy) {
        auto controller =
            std::dynamic_pointer_cast<Controller>(vendor->getServiceWithName("QJLocationController"));
        ASSERT_TRUE(controller);
        QJLocationProvider_Type::NotificationData data;
        data.location.type = 1;
        data.location.speed = metresPerSecond;
        data.location.speedAccuracy = accuracy;
        data.location.timestamp = clock.absoluteTime();
        controller->publish(QJLocationProvider_Type::kNotificationLocationLeech, data);
        pvtest::drain();
    }

    double fSampleTime = 1000;
};

TEST_F(MotionState6StillDeviceTest, ASpeedDroppedAsStaticRepublishesTheActivityOnce) {
    for (double rate : {50.0, 68.0}) {
        SCOPED_TRACE(rate);
        listen(Type::kNotificationContext);
        lieStill(rate, 8);
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(heard.back().activity.type, QJMotionActivity::kTypeFrozen);
        heard.clear();
        lieStill(rate, 3);
        EXPECT_TRUE(heard.empty()) << heard.size() << " publications of an unchanged activity";

        gnssSpeed(0.5, 1); // 1.8 km/h, accuracy 3.6 km/h
        silo->sync([&] { EXPECT_TRUE(state->calculator().gpsSpeedValid()); });
        const double heardFrom = clock.absoluteTime();
        lieStill(rate, 1);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].notification, int(Type::kNotificationContext));
        EXPECT_EQ(heard[0].activity.type, QJMotionActivity::kTypeFrozen);
        EXPECT_EQ(heard[0].activity.confidence, QJMotionActivity::kConfidenceHigh);
        EXPECT_GE(heard[0].activity.startTime, heardFrom) << "a fresh start time";
        silo->sync([&] { EXPECT_FALSE(state->calculator().gpsSpeedValid()); });

        // The last client gone, the stream and the calculator stop; the next case starts afresh.
        silo->sync([&] { clients.clear(); });
        pvtest::drain();
        heard.clear();
        clock.advance(20);
    }
}

} // namespace
} // namespace qj_motion_state6_tests
