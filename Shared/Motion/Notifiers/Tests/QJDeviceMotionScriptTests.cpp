// Coprocessor-fused device motion driven by a coprocessor script on the virtual clock: the simulated SPU
// plays Resources/Motion/spu-device-motion-turn.txt (a level watch turning clockwise at 30 degrees per
// second) on its 6-axis and 9-axis device-motion services and the fast-path channel, and clients of
// modes 3 and 15 receive the scripted attitude, rate, field and heading at the scripted times, on a
// platform with the fast path and on one with the 9-axis service only.
#include "Shared/Motion/Notifiers/QJDeviceMotion.h"

#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Coprocessor/PVCoprocessorSim.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/MotionFramework/QJDeviceMotionProperties.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Motion/DeviceMotion/QJSensorFusionServiceSPU.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_device_motion_script_tests {

namespace {

constexpr double kDegrees = 3.14159265358979323846 / 180;

// The scripted turn at report k (0.5 s + 0.1 s k after the script starts).
struct Truth {
    double angle; // about z, radians (clockwise seen from above is negative)
    double heading;
    double field[3]; // in device axes
};
Truth truthAt(int k) {
    Truth t;
    t.angle = -(20.0 + 3.0 * k) * kDegrees;
    t.heading = std::fmod(290.0 + 3.0 * k, 360.0);
    const double c = std::cos(t.angle), s = std::sin(t.angle);
    t.field[0] = 30 * c, t.field[1] = -30 * s, t.field[2] = -40;
    return t;
}

struct Client {
    std::unique_ptr<CallbackDispatcher<QJDeviceMotion::Sample>> dispatcher;
    std::vector<QJDeviceMotion::Sample> samples;
    explicit Client(uint32_t mode) {
        dispatcher = std::make_unique<CallbackDispatcher<QJDeviceMotion::Sample>>(
            [](const QJDeviceMotion::Sample* s, void* c) { static_cast<Client*>(c)->samples.push_back(*s); },
            this);
        dispatcher->setProperties(QJDeviceMotionProperties::initWithMode(mode));
    }
};

class DeviceMotionScriptTest : public pvtest::VirtualClockTest {
protected:
    ~DeviceMotionScriptTest() override { tearDownWorld(); }

    void setUpWorld(bool fastPath) {
        pvsim::HID::reset();
        pvsim::Coprocessor::reset();
        for (uint32_t usage :
             {pvsim::Coprocessor::kDeviceMotion6AxisUsage, pvsim::Coprocessor::kDeviceMotion9AxisUsage}) {
            pvsim::HID::ServiceDescription d;
            d.usagePage = pvsim::Coprocessor::kSPUUsagePage, d.usage = usage, d.registryID = 0x950 + usage;
            pvsim::HID::addService(d);
        }
        QJDeviceMotion::Environment e;
        e.deviceMotion6Service = true;
        e.deviceMotionService = !fastPath;
        e.deviceMotionFastPath = fastPath;
        e.compass = true;
        e.make = [this, fastPath](QJDeviceMotion::Slot slot, uint32_t, bool,
                                  bool) -> std::unique_ptr<QJSensorFusionService> {
            if (slot == QJDeviceMotion::Slot::SixAxis)
                return std::make_unique<QJSensorFusionService6AxisSPU>(1, QJIoHidInterface::instance(),
                                                                       &fSettings, false);
            if (slot == QJDeviceMotion::Slot::NineAxis && fastPath)
                return std::make_unique<QJSensorFusionServiceFastPath>(2, 1, 1, &fSettings, false);
            if (slot == QJDeviceMotion::Slot::NineAxis)
                return std::make_unique<QJSensorFusionService9AxisSPU>(2, QJIoHidInterface::instance(),
                                                                       &fSettings, false);
            return nullptr;
        };
        QJMotionCore::runSync([&] { fNotifier = std::make_unique<QJDeviceMotion>(std::move(e)); });
    }
    void tearDownWorld() {
        QJMotionCore::runSync([&] { fNotifier.reset(); });
        pvsim::Coprocessor::reset();
        pvsim::HID::reset();
    }

    QJFakeMotionSettings fSettings;
    std::unique_ptr<QJDeviceMotion> fNotifier;
};

} // namespace

TEST_F(DeviceMotionScriptTest, ModesThreeAndFifteenFollowTheScriptedTurn) {
    for (const bool fastPath : {true, false}) {
        SCOPED_TRACE(fastPath ? "fast path" : "9-axis service");
        setUpWorld(fastPath);
        Client six(3), nine(15);
        fNotifier->addDeviceMotionDispatcher(six.dispatcher.get(), 0.01);
        fNotifier->addDeviceMotionDispatcher(nine.dispatcher.get(), 0.01);
        pvtest::drain();
        if (fastPath) {
            ASSERT_NE(pvsim::Coprocessor::fastPathClient(), 0u);
        }
        ASSERT_TRUE(pvsim::Coprocessor::playScript("Motion/spu-device-motion-turn.txt"));
        clock.advance(0.45);
        pvtest::drain();
        EXPECT_TRUE(six.samples.empty());
        for (int i = 0; i < 70; ++i) {
            clock.advance(0.05);
            pvtest::drain();
        }
        // One report every 0.1 s for each client: the fast path takes its own channel's reports only
        // (the 9-axis service's, of client 0, are another client's); without a channel the fast-path
        // lines are dropped and the 9-axis service's reports serve mode 15.
        ASSERT_EQ(six.samples.size(), 31u);
        ASSERT_EQ(nine.samples.size(), 31u);
        for (int k = 0; k < 31; ++k) {
            SCOPED_TRACE(k);
            const Truth truth = truthAt(k);
            const QJDeviceMotion::Sample& a = six.samples[std::size_t(k)];
            const QJDeviceMotion::Sample& b = nine.samples[std::size_t(k)];
            for (const QJDeviceMotion::Sample* s : {&a, &b}) {
                EXPECT_NEAR(s->timestamp - six.samples[0].timestamp, 0.1 * k, 1e-6);
                EXPECT_NEAR(s->quaternion[0], std::cos(truth.angle / 2), 1e-5);
                EXPECT_NEAR(s->quaternion[3], std::sin(truth.angle / 2), 1e-5);
                EXPECT_NEAR(std::hypot(s->quaternion[1], s->quaternion[2]), 0.0, 1e-6);
                EXPECT_NEAR(s->rotationRate[2], -30 * kDegrees, 1e-5);
            }
            EXPECT_EQ(a.heading, -1.0f);
            EXPECT_NEAR(b.heading, truth.heading, 1e-3);
            EXPECT_EQ(b.calibrationLevel, 3);
            EXPECT_EQ(b.accuracy, 15.0f); // base 12, rounded up to a multiple of 5
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(b.magneticField[i], truth.field[i], 1e-3);
        }
        fNotifier->removeDeviceMotionDispatcher(nine.dispatcher.get());
        fNotifier->removeDeviceMotionDispatcher(six.dispatcher.get());
        tearDownWorld();
    }
}

// The fast-path compass holds a channel of its own on the 9-axis service before device motion starts:
// the coprocessor serves both channels, each its own stamped copy, and mode 15 still follows the turn.
TEST_F(DeviceMotionScriptTest, TheFastPathAndTheCompasssChannelAreServedSideBySide) {
    setUpWorld(true);
    struct Compass {
        std::unique_ptr<QJIoHidFastPathInterface> interface;
        std::shared_ptr<QJIoHidFastPathInterface::FastPathDevice> device;
        uint32_t client = 0;
        std::vector<uint64_t> clients; // of the reports its channel's callback hears
    } compass;
    QJMotionCore::runSync([&] {
        compass.interface = std::make_unique<QJIoHidFastPathInterface>();
        compass.device = std::dynamic_pointer_cast<QJIoHidFastPathInterface::FastPathDevice>(
            compass.interface->buildDevice(
                {pvsim::Coprocessor::kSPUUsagePage, pvsim::Coprocessor::kDeviceMotion9AxisUsage}));
        if (!compass.device)
            return;
        compass.device->setCallback(
            [](void* context, void*, const HIDServiceClientRef&, const HIDEventRef& event) {
                auto* c = static_cast<Compass*>(context);
                QJSensorFusionService::Sample sample;
                if (QJSensorFusionServiceFastPath::populateDeviceMotion(event, c->client, sample))
                    c->clients.push_back(sample.clientIdentifier);
            },
            &compass);
        if (compass.device->initializeFastPath(PVDictionary::create({})))
            if (auto data = PVCast<PVData>(compass.device->copyProperty("client"));
                data && data->length() == 4)
                std::memcpy(&compass.client, data->bytes(), 4);
    });
    ASSERT_NE(compass.client, 0u);
    Client nine(15);
    fNotifier->addDeviceMotionDispatcher(nine.dispatcher.get(), 0.01);
    pvtest::drain();
    ASSERT_TRUE(pvsim::Coprocessor::playScript("Motion/spu-device-motion-turn.txt"));
    for (int i = 0; i < 79; ++i) {
        clock.advance(0.05);
        pvtest::drain();
    }
    EXPECT_EQ(nine.samples.size(), 31u);
    // The compass hears its own 31 fast-path reports (and the 9-axis service's, of client 0, as another
    // client's: dropped).
    EXPECT_EQ(compass.clients, std::vector<uint64_t>(31, compass.client));
    fNotifier->removeDeviceMotionDispatcher(nine.dispatcher.get());
    QJMotionCore::runSync([&] {
        compass.device.reset();
        compass.interface.reset();
    });
    tearDownWorld();
}

}  // namespace qj_device_motion_script_tests
