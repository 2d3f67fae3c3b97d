// The ear gesture notifier over plain motion notifiers standing for the wrist gesture notifier, the
// proximity sensor and the accelerometer: its settings, when it detects, the proximity timing, the end
// pose and the cancellations, on the virtual clock.
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Motion/Gesture/QJEarGestureNotifier.h"

#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Platform/HID/PVHID.h"
#include "Platform/HID/PVHIDProximity.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Log/PVAggregateLog.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJProximityNotifier.h"

#include "Shared/Motion/Notifiers/Tests/QJMotionTestDoubles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Data = QJEarGestureNotifier::NotificationData;
using State = QJEarGestureNotifier::State;

struct Listener {
    std::vector<Data> events;
    CallbackDispatcher<Data> dispatcher{
        [](const Data* d, void* c) { static_cast<Listener*>(c)->events.push_back(*d); }, this};
};

int32_t lastMode() {
    const auto modes = pvsim::HID::proximityDetectionModes();
    return modes.empty() ? -1 : modes.back();
}

int64_t counter(const std::string& event) {
    return pvsim::AggregateLog::scalar("com.veltrix.Kinetra.EarGesture." + event);
}

class EarGestureNotifierTest : public pvtest::VirtualClockTest {
protected:
    ~EarGestureNotifierTest() override { stop(); }

    void make(std::map<std::string, double> settings = {{"EnableEarGesture", 1}},
              std::shared_ptr<QJIntersiloUniverse> universe = nullptr) {
        stop();
        pvsim::HID::clearProximityDetectionModes();
        pvsim::AggregateLog::clear();
        auto s = std::make_shared<qjtest::MapSettings>();
        s->values = std::move(settings);
        fNotifier = std::make_unique<QJEarGestureNotifier>(
            QJEarGestureNotifier::Sources{&fGestures, fProxSource, &fAccelerometer}, s, std::move(universe));
    }
    void listen() { fNotifier->addDispatcher(0, &fListener.dispatcher, -1); }
    void stop() {
        if (!fNotifier)
            return;
        fNotifier->removeDispatcher(0, &fListener.dispatcher);
        fNotifier.reset();
    }
    ssize_t spectators(QJMotionNotifier& n) {
        ssize_t c = 0;
        QJMotionCore::runSync([&] { c = n.numberOfSpectators(0); });
        return c;
    }
    ssize_t clients(QJMotionNotifier& n) {
        ssize_t c = 0;
        QJMotionCore::runSync([&] { c = n.numberOfClients(0); });
        return c;
    }
    bool detecting() {
        bool d = false;
        QJMotionCore::runSync([&] { d = fNotifier->detecting(); });
        return d;
    }
    int32_t state() {
        int32_t s = 0;
        QJMotionCore::runSync([&] { s = fNotifier->state(); });
        return s;
    }
    void gesture(const std::string& name, double t) {
        QJGestureNotifier::NotificationData g;
        QJGestureNotifier::setName(g, name);
        g.timestamp = t;
        QJMotionCore::runSync([&] { fNotifier->onGestureNotification(g); });
    }
    void prox(bool near, double t) {
        const QJProximityNotifier::Sample s{t, near ? 0x40 : 0};
        QJMotionCore::runSync([&] { fNotifier->onProx(s); });
    }
    // n samples of (x, y, z) at 50 Hz from t; returns the time after the last.
    double accel(float x, float y, float z, double t, int n = 1) {
        QJMotionCore::runSync([&] {
            for (int i = 0; i < n; ++i) {
                QJAccelerometer::Sample s;
                s.timestamp = t;
                s.acceleration = {x, y, z};
                fNotifier->onAccelerometerSample(s);
                t += 0.02;
            }
        });
        return t;
    }
    // Ready to send with the given gravity: a plausible pose unless told otherwise.
    void ready(float x = 0, float y = -0.5f, float z = 0) {
        make({{"EnableEarGesture", 1}, {"EarGestureIgnoreProx", 1}});
        listen();
        accel(x, y, z, 1.0, 3); // the low-pass takes the first three samples' mean
        gesture("EarRaise", 1.1);
        ASSERT_EQ(state(), State::Ready);
    }

    qjtest::RateSource fGestures{"TestGestures", 1};
    qjtest::RateSource fProx{"TestProx", 1};
    QJMotionNotifier* fProxSource = &fProx;
    qjtest::RateSource fAccelerometer{"TestAccelerometer", 1};
    std::unique_ptr<QJEarGestureNotifier> fNotifier;
    Listener fListener;
};

TEST_F(EarGestureNotifierTest, SettingsAndTheSpectatorStartDetection) {
    pvtest::LogCapture log;
    QJLegacyLineCapture legacy;
    make({{"EnableEarGesture", 0}});
    listen();
    EXPECT_FALSE(fNotifier->detecting());
    EXPECT_EQ(spectators(fGestures), 0);
    EXPECT_TRUE(log.contains("Ear gesture enabled: 0"));
    EXPECT_EQ(legacy.levelOf("Ear gesture enabled: 0"), 2); // the legacy log has it too
    stop();

    make();
    EXPECT_FALSE(fNotifier->ignoreProx());
    EXPECT_TRUE(fNotifier->logProx());
    EXPECT_DOUBLE_EQ(fNotifier->maxProxBeforeMotionInterval(), 0.45);
    EXPECT_DOUBLE_EQ(fNotifier->maxMotionBeforeProxInterval(), 0.215);
    listen();
    EXPECT_TRUE(fNotifier->detecting());
    EXPECT_EQ(spectators(fGestures), 1);
    EXPECT_EQ(spectators(fProx), 1);
    EXPECT_EQ(clients(fAccelerometer), 1);
    PVTimeInterval interval = 0;
    QJMotionCore::runSync([&] { interval = fAccelerometer.minimumUpdateInterval(0); });
    EXPECT_DOUBLE_EQ(interval, 0.02);
    EXPECT_EQ(lastMode(), 12);
    EXPECT_TRUE(log.contains("Setting prox mode to PassiveMonitoring"));
    fNotifier->removeDispatcher(0, &fListener.dispatcher);
    EXPECT_FALSE(fNotifier->detecting());
    EXPECT_EQ(spectators(fGestures) + spectators(fProx) + clients(fAccelerometer), 0);
    EXPECT_EQ(lastMode(), 0);

    make({{"EnableEarGesture", 1}, {"EarGestureIgnoreProx", 1}});
    EXPECT_FALSE(fNotifier->logProx()); // follows ignoring unless set
    make({{"EnableEarGesture", 1}, {"LogProx", 0}});
    listen();
    qjtest::QJBinaryLogCapture binaryLog;
    prox(true, 5.0);
    EXPECT_TRUE(binaryLog.recordsOf<QJBinaryLogTypes::Prox>().empty());
}

TEST_F(EarGestureNotifierTest, BlankedAndLockedStopsDetection) {
    make();
    listen();
    using DS = QJDaemonStatus_Type;
    fNotifier->onDaemonStatusNotification(DS::kNotificationDisplay, 0);
    EXPECT_TRUE(fNotifier->detecting()); // blanked alone
    fNotifier->onDaemonStatusNotification(DS::kNotificationLockScreen, 1);
    EXPECT_FALSE(fNotifier->detecting());
    fNotifier->onDaemonStatusNotification(DS::kNotificationDisplay, 1);
    EXPECT_TRUE(fNotifier->detecting());
}

// The display and lock states come from the daemon status service itself, from the platform's named
// notifications: blanked and locked stops detection, either one undone starts it again.
TEST_F(EarGestureNotifierTest, TheDaemonStatusServiceStopsAndStartsDetection) {
    const char* names[] = {QJDaemonStatus::kDisplayNotification, QJDaemonStatus::kLockNotification};
    for (const char* name : names)
        PVNotify::setState(name, 0); // display on, unlocked
    QJDaemonStatusAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    auto status = vendor->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
    pvtest::drain();
    // The universe outlives the notifier: its client's deliveries go to the universe's silo.
    auto universe =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("EarGestureStatusSilo"), vendor);
    make({{"EnableEarGesture", 1}}, universe);
    listen();
    EXPECT_TRUE(detecting());
    auto set = [](const char* name, uint64_t state) {
        PVNotify::setState(name, state);
        PVNotify::post(name);
    };
    set(QJDaemonStatus::kDisplayNotification, 1); // display off
    set(QJDaemonStatus::kLockNotification, 1);
    EXPECT_TRUE(pvtest::waitUntil([&] { return !detecting(); }));
    set(QJDaemonStatus::kDisplayNotification, 0);
    EXPECT_TRUE(pvtest::waitUntil([&] { return detecting(); }));
    pvtest::drain(); // no delivery to the notifier is under way when it goes
    stop();
    vendor->retireAllServices();
    pvtest::drain();
    for (const char* name : names)
        PVNotify::setState(name, 0);
}

TEST_F(EarGestureNotifierTest, ProximityBeforeTheMotion) {
    struct Case {
        const char* name;
        double proxLead; // seconds the near sample comes before the gesture
        int32_t state;
    };
    const Case cases[] = {
        {"EarRaise", 0.44, State::Ready},
        {"EarRaise", 0.46, State::WaitingForMotion}, // near too long
        {"earRaise", 0.10, State::WaitingForMotion}, // not an ear gesture
        {"Glance", 0.10, State::WaitingForMotion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.proxLead));
        make();
        listen();
        prox(true, 10.0);
        gesture(c.name, 10.0 + c.proxLead);
        EXPECT_EQ(state(), c.state);
        EXPECT_EQ(lastMode(), c.state == State::Ready ? 2 : 12);
        const auto deltas = pvsim::AggregateLog::distribution("com.veltrix.Kinetra.ProxToEarGestureDelta");
        EXPECT_EQ(deltas.size(), c.state == State::Ready ? 1u : 0u);
        if (!deltas.empty()) {
            EXPECT_NEAR(deltas[0], c.proxLead * 1000, 1e-6);
        }
    }
}

TEST_F(EarGestureNotifierTest, MotionBeforeTheProximity) {
    make();
    listen();
    const double now = PVAbsoluteTimeGetCurrent();
    gesture("EarRaise", 20.0);
    EXPECT_EQ(state(), State::WaitingForProx);
    EXPECT_EQ(lastMode(), 2);
    EXPECT_DOUBLE_EQ(fNotifier->timerFireDate(), now + 0.215);
    prox(false, 20.1); // far while waiting: counted, still waiting
    EXPECT_EQ(state(), State::WaitingForProx);
    EXPECT_EQ(counter("DetectMotionProxUntriggered"), 1);
    prox(true, 20.2);
    EXPECT_EQ(state(), State::Ready);
    EXPECT_EQ(fNotifier->timerFireDate(), kPVRunLoopTimerNever);

    // No object within the interval: the timer returns to waiting for motion.
    make();
    listen();
    gesture("EarRaise", 30.0);
    clock.advance(0.2);
    EXPECT_EQ(state(), State::WaitingForProx);
    clock.advance(0.02);
    EXPECT_EQ(state(), State::WaitingForMotion);
    EXPECT_EQ(lastMode(), 12);
    EXPECT_EQ(counter("ProxTimerExpired"), 1);
    EXPECT_EQ(fNotifier->timerFireDate(), kPVRunLoopTimerNever);
}

TEST_F(EarGestureNotifierTest, TheProximitySensorsOwnEventsReadyTheGesture) {
    // The proximity notifier itself over the simulated HID proximity service: its detection mask and its
    // time stamp (machine ticks made seconds) are what the gesture's timing compares, on the gesture's
    // clock.
    pvsim::HID::reset();
    pvsim::HID::ServiceDescription sensor;
    sensor.usagePage = 0xFF00;
    sensor.usage = 8;
    const uint64_t service = HIDServiceClientGetRegistryID(pvsim::HID::addService(sensor));
    const struct {
        uint32_t mask;
        int32_t state;
    } cases[] = {{0x40, State::Ready}, {0x200, State::Ready}, {0x1, State::WaitingForProx}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        {
            QJProximityNotifier proximity;
            fProxSource = &proximity;
            make();
            listen();
            const uint64_t ticks = PVMachAbsoluteTime();
            pvsim::HID::postEvent(service, HIDEventCreate(kHIDEventTypeProximity, ticks, {double(c.mask)}));
            pvtest::drain();
            gesture("EarRaise", QJCommonMachTicksToSeconds(ticks) + 0.1);
            EXPECT_EQ(state(), c.state);
            stop(); // before the proximity notifier it follows
        }
        fProxSource = &fProx;
    }
    pvsim::HID::reset();
}

TEST_F(EarGestureNotifierTest, EndPoseSendsOrDrops) {
    struct Case {
        float x, y, z; // the failing pose
        double lastOk; // a failing sample this long after the first still keeps the gesture
    };
    const Case cases[] = {
        {0.0f, 0.5f, 0.0f, 0.04},    // y > 0.15
        {0.5f, -0.1f, 0.5f, 0.04},   // |y| < 0.15 and tilted beyond 0.6 pi
        {0.5f, -0.2f, 0.4f, 0.10},   // sideways and tilted beyond 0.6 pi
        {0.5f, -0.15f, -0.8f, 0.10}, // sideways, upright, |y| < 0.2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lastOk) + " " + std::to_string(c.x) + "," + std::to_string(c.z));
        ready(c.x, c.y, c.z);
        accel(c.x, c.y, c.z, 2.0);
        accel(c.x, c.y, c.z, 2.0 + c.lastOk);
        EXPECT_EQ(state(), State::Ready);
        accel(c.x, c.y, c.z, 2.0 + c.lastOk + 0.04);
        EXPECT_EQ(state(), State::WaitingForMotion);
        EXPECT_EQ(counter("FailedEndPoseCheck"), 1);
        EXPECT_TRUE(fListener.events.empty());
    }

    // One failing sample, then the pose passes: sent, the name within 16 characters.
    ready(0.0f, 0.5f, 0.0f);
    fListener.events.clear();
    accel(0.0f, 0.5f, 0.0f, 2.0);
    accel(0.0f, -0.5f, 0.0f, 2.02, 2);
    EXPECT_EQ(state(), State::Sent);
    ASSERT_EQ(fListener.events.size(), 1u);
    EXPECT_EQ(fListener.events[0].kind, 0);
    EXPECT_STREQ(fListener.events[0].prototypeName, "EarRaise");
    EXPECT_EQ(counter("MatchFound.EarRaise"), 1);
}

// A failing pose of an attempt that ended otherwise (the object went away, detection restarted) does not
// shorten the tolerance of the next attempt: its single failing sample is forgiven as any other.
TEST_F(EarGestureNotifierTest, EachAttemptHasItsOwnEndPoseTolerance) {
    struct Case {
        const char* how; // how the first attempt ends
        bool ignoreProx;
    };
    const Case cases[] = {{"object gone", true}, {"object gone", false}, {"restarted", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.how) + (c.ignoreProx ? " ignoring prox" : ""));
        if (c.ignoreProx)
            make({{"EnableEarGesture", 1}, {"EarGestureIgnoreProx", 1}});
        else
            make();
        listen();
        accel(0.0f, 0.5f, 0.0f, 1.0, 3); // failing pose (y > 0.15)
        prox(true, 1.0);
        gesture("EarRaise", 1.1);
        ASSERT_EQ(state(), State::Ready);
        accel(0.0f, 0.5f, 0.0f, 1.2); // one failing sample: the tolerance starts
        ASSERT_EQ(state(), State::Ready);
        if (std::string(c.how) == "object gone") {
            prox(false, 1.3);
        } else {
            fNotifier->removeDispatcher(0, &fListener.dispatcher);
            listen();
        }
        ASSERT_EQ(state(), State::WaitingForMotion);

        // A second attempt seconds later: one failing sample, then the pose passes.
        prox(true, 5.0);
        gesture("EarRaise", 5.1);
        ASSERT_EQ(state(), State::Ready);
        accel(0.0f, 0.5f, 0.0f, 5.2);
        EXPECT_EQ(state(), State::Ready);
        accel(0.0f, -0.5f, 0.0f, 5.22, 2);
        EXPECT_EQ(state(), State::Sent);
        EXPECT_EQ(counter("FailedEndPoseCheck"), 0);
        ASSERT_EQ(fListener.events.size(), 1u);
        EXPECT_EQ(fListener.events[0].kind, 0);
        fListener.events.clear();
    }
}

TEST_F(EarGestureNotifierTest, NamesOfSixteenOrMoreAreNotTerminated) {
    make({{"EnableEarGesture", 1}, {"EarGestureIgnoreProx", 1}});
    listen();
    accel(0, -0.5f, 0, 1.0, 3);
    gesture("EarRaiseTowardsTheLeftEar", 1.1);
    accel(0, -0.5f, 0, 1.2);
    ASSERT_EQ(fListener.events.size(), 1u);
    EXPECT_EQ(std::memcmp(fListener.events[0].prototypeName, "EarRaiseTowardsT", 16), 0);
}

TEST_F(EarGestureNotifierTest, CancellationsWithinThreeSeconds) {
    // An unlikely pose (display up) within 3 s.
    ready();
    double t = accel(0, -0.5f, 0, 2.0);
    ASSERT_EQ(state(), State::Sent);
    accel(0, 0, -1, t, 10);
    ASSERT_EQ(fListener.events.size(), 2u);
    EXPECT_EQ(fListener.events[1].kind, 1);
    EXPECT_EQ(state(), State::WaitingForMotion);
    EXPECT_EQ(counter("CancelledPose"), 1);

    // The same pose 3 s after the gesture cancels nothing.
    fListener.events.clear();
    ready();
    accel(0, -0.5f, 0, 2.0);
    accel(0, 0, -1, 5.0, 10);
    EXPECT_EQ(fListener.events.size(), 1u);
    EXPECT_EQ(state(), State::Sent);

    // High dynamics: only once 50 samples are in the windows.
    fListener.events.clear();
    ready();
    t = accel(0, -0.5f, 0, 2.0);
    for (int i = 0; i < 48; ++i) // with the sample that sent the gesture, 49 in the windows
        t = accel(i % 2 ? 0.8f : -0.8f, -0.5f, 0, t);
    EXPECT_EQ(fListener.events.size(), 1u);
    accel(0.8f, -0.5f, 0, t);
    ASSERT_EQ(fListener.events.size(), 2u);
    EXPECT_EQ(fListener.events[1].kind, 1);
    EXPECT_EQ(counter("CancelledDynamics"), 1);
}

} // namespace
