// Device motion end to end on the virtual clock: a trace of a tilted device turning at 20 degrees per
// second about the vertical plays through the simulated HID event system into the accelerometer and
// the gyro; the compass publishes the field of the known attitude (30 uT north, 40 uT down) every 20 ms.
// Clients of modes 3, 7 and 15 get device motion whose attitude and heading follow the truth.
#include "Shared/Motion/Notifiers/QJDeviceMotion.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Compass/Tests/QJCompassTestSupport.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/MotionFramework/QJDeviceMotionProperties.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Motion/DeviceMotion/QJSensorFusionService9Axis.h"
#include "Shared/Motion/DeviceMotion/QJSensorFusionServiceAP.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJGyro.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_device_motion_component_tests {

namespace {

constexpr double kRadToDeg = 57.29577951308232;
constexpr double kYawRate = 0.349; // rad/s
constexpr QJPlatformInfo::Hardware kWatchWithSensors = 52;

JXAttitudeVector rotateBy(const JXAttitudeQuaternion& q, const JXAttitudeVector& v) {
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double tx = 2 * (y * v[2] - z * v[1]), ty = 2 * (z * v[0] - x * v[2]),
                 tz = 2 * (x * v[1] - y * v[0]);
    return {v[0] + w * tx + (y * tz - z * ty), v[1] + w * ty + (z * tx - x * tz),
            v[2] + w * tz + (x * ty - y * tx)};
}
JXAttitudeVector intoDevice(const JXAttitudeQuaternion& q, const JXAttitudeVector& v) {
    return rotateBy({-q[0], -q[1], -q[2], q[3]}, v);
}

// The start: tilted 0.3 rad about x, turned 0.8 rad about the vertical. The truth at t is the start
// turned by kYawRate * t about the vertical (reference frame).
const JXAttitudeQuaternion kStart =
    composeQuaternions(rotationVectorToQuaternion({0.3, 0, 0}), rotationVectorToQuaternion({0, 0, 0.8}));
JXAttitudeQuaternion truthAt(double t) {
    // q(t) = Rz(yaw t) * q0 (a turn in the reference frame), i.e. composeQuaternions(q0, Rz).
    return composeQuaternions(kStart, rotationVectorToQuaternion({0, 0, kYawRate * t}));
}

double headingOf(const JXAttitudeQuaternion& q) {
    const JXAttitudeVector a = rotateBy(q, {0, 1, 0});
    double h = std::atan2(-a[1], a[0]) * kRadToDeg;
    return h < 0 ? h + 360 : h;
}

double headingDifference(double a, double b) {
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return d > 180 ? 360 - d : d;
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

double gravityError(const QJDeviceMotion::Sample& s, const JXAttitudeQuaternion& truth) {
    const JXAttitudeVector a =
        gravityFromQuaternion({s.quaternion[1], s.quaternion[2], s.quaternion[3], s.quaternion[0]});
    const JXAttitudeVector b = gravityFromQuaternion(truth);
    return std::acos(std::min(1.0, a[0] * b[0] + a[1] * b[1] + a[2] * b[2]));
}

class DeviceMotionComponentTest : public pvtest::VirtualClockTest {
protected:
    DeviceMotionComponentTest() {
        pvsim::HID::reset();
        QJPlatformInfo::resetCachesForTesting(kWatchWithSensors);
        pvsim::HID::ServiceDescription accel;
        accel.usagePage = 0xFF00, accel.usage = 3, accel.registryID = 0x7A0;
        pvsim::HID::addService(accel);
        pvsim::HID::ServiceDescription gyro;
        gyro.usagePage = 0xFF00, gyro.usage = 9, gyro.registryID = 0x7A1;
        pvsim::HID::addService(gyro);
        // The body rate of a turn about the vertical is constant, and so is gravity in device axes.
        const JXAttitudeVector up = intoDevice(kStart, {0, 0, 1});
        const JXAttitudeVector g = gravityFromQuaternion(kStart);
        pvsim::HID::Trace trace;
        trace.sensors = {{"accel", 0xFF00, 3, kHIDEventTypeAccelerometer},
                         {"gyro", 0xFF00, 9, kHIDEventTypeGyro}};
        for (int i = 0; i <= 6000; ++i) {
            const double offset = i * 0.005;
            if (i % 2 == 0)
                trace.samples.push_back({offset, 0, {g[0], g[1], g[2]}});
            trace.samples.push_back({offset,
                                     1,
                                     {up[0] * kYawRate * kRadToDeg, up[1] * kYawRate * kRadToDeg,
                                      up[2] * kYawRate * kRadToDeg, 0, 0}});
        }
        pvsim::HID::playTrace(trace);
        QJMotionCore::runSync([&] {
            fAccelerometer = std::make_unique<QJAccelerometer>(&fSettings);
            fGyro = std::make_unique<QJGyro>(&fSettings);
        });
        QJDeviceMotion::Environment e;
        e.compass = true;
        e.make = [this](QJDeviceMotion::Slot slot, uint32_t, bool verbose,
                        bool north) -> std::unique_ptr<QJSensorFusionService> {
            const QJSensorFusionSources sources{fAccelerometer.get(), fGyro.get(), nullptr};
            if (slot == QJDeviceMotion::Slot::SixAxis)
                return std::make_unique<QJSensorFusionServiceLegacy>(verbose, 1, true, false, sources,
                                                                     &fSettings, false);
            if (slot == QJDeviceMotion::Slot::NineAxis)
                return std::make_unique<QJSensorFusionService9Axis>(verbose, 2, north, sources,
                                                                    &fCompass.compass(), &fSettings, false);
            return nullptr;
        };
        QJMotionCore::runSync([&] { fNotifier = std::make_unique<QJDeviceMotion>(std::move(e)); });
    }
    ~DeviceMotionComponentTest() override {
        QJMotionCore::runSync([&] {
            fNotifier.reset();
            fGyro.reset();
            fAccelerometer.reset();
        });
        pvsim::HID::stopTrace();
        pvsim::HID::reset();
        QJPlatformInfo::resetCachesForTesting();
    }

    // Runs the clock for seconds, publishing the compass every 20 ms; returns the time reached.
    double run(double from, double seconds) {
        double t = from;
        const int steps = int(std::lround(seconds / 0.02));
        for (int i = 0; i < steps; ++i) {
            clock.advance(0.02);
            t += 0.02;
            const JXAttitudeVector m = intoDevice(truthAt(t), {30, 0, -40});
            QJCompass_Type::Sample c;
            c.timestamp = QJCommonMachTicksToSeconds(PVMachAbsoluteTime());
            c.compass.calibratedField[0] = float(m[0]), c.compass.calibratedField[1] = float(m[1]);
            c.compass.calibratedField[2] = float(m[2]);
            // As a compass gives them: 50 uT, 53.13 degrees below the horizon.
            c.compass.magnitude = 50;
            c.compass.inclination = 53.13f;
            c.compass.accuracy = 10;
            c.compass.calibrationLevel = 3;
            fCompass.compass().publish(c);
        }
        return t;
    }

    QJCompassTestScope fCompass; // first: it outlives the notifier and its services
    QJFakeMotionSettings fSettings;
    std::unique_ptr<QJAccelerometer> fAccelerometer;
    std::unique_ptr<QJGyro> fGyro;
    std::unique_ptr<QJDeviceMotion> fNotifier;
};

} // namespace

TEST_F(DeviceMotionComponentTest, ModesThreeAndFifteenFollowTheTruthAndNorth) {
    Client six(3), nine(15);
    fNotifier->addDeviceMotionDispatcher(six.dispatcher.get(), 0.01);
    fNotifier->addDeviceMotionDispatcher(nine.dispatcher.get(), 0.02);
    double t = run(0, 1.0);
    fCompass.compass().publishAlignedToStableField(true);
    t = run(t, 0.02);
    fCompass.compass().publishAlignedToStableField(false);
    t = run(t, 19.0);
    ASSERT_GT(six.samples.size(), 1500u);
    ASSERT_GT(nine.samples.size(), 700u);
    // The attitude's gravity and, with the north reference, the whole attitude and the heading.
    const JXAttitudeQuaternion truth = truthAt(t);
    EXPECT_LT(gravityError(six.samples.back(), truth), 0.02);
    const QJDeviceMotion::Sample& last = nine.samples.back();
    EXPECT_LT(gravityError(last, truth), 0.02);
    EXPECT_LT(headingDifference(last.heading, headingOf(truth)), 2.0)
        << last.heading << " " << headingOf(truth);
    const JXAttitudeQuaternion estimate{last.quaternion[1], last.quaternion[2], last.quaternion[3],
                                        last.quaternion[0]};
    const double dot = std::fabs(estimate[0] * truth[0] + estimate[1] * truth[1] + estimate[2] * truth[2] +
                                 estimate[3] * truth[3]);
    EXPECT_LT(2 * std::acos(std::min(1.0, dot)), 0.04);
    EXPECT_TRUE(last.status & QJSensorFusionService::kNorth);
    fNotifier->removeDeviceMotionDispatcher(nine.dispatcher.get());
    fNotifier->removeDeviceMotionDispatcher(six.dispatcher.get());
}

TEST_F(DeviceMotionComponentTest, ModeSevenHeadingFollowsNorthOnceTheFieldIsTrusted) {
    Client seven(7);
    fNotifier->addDeviceMotionDispatcher(seven.dispatcher.get(), 0.02);
    double t = run(0, 1.0);
    // The filter takes the stable-field report as a moment: while the flag stays set every compass sample
    // only renews the trust, so the compass reports it for one sample.
    fCompass.compass().publishAlignedToStableField(true);
    t = run(t, 0.02);
    fCompass.compass().publishAlignedToStableField(false);
    t = run(t, 25.0);
    ASSERT_FALSE(seven.samples.empty());
    const QJDeviceMotion::Sample& last = seven.samples.back();

    EXPECT_LT(gravityError(last, truthAt(t)), 0.02);
    EXPECT_FALSE(last.status & QJSensorFusionService::kNorth);
    EXPECT_LT(headingDifference(last.heading, headingOf(truthAt(t))), 2.0)
        << last.heading << " " << headingOf(truthAt(t));
    fNotifier->removeDeviceMotionDispatcher(seven.dispatcher.get());
}

}  // namespace qj_device_motion_component_tests
