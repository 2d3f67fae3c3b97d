// The resting notifier over a plain motion notifier standing for the accelerometer, on the virtual clock:
// rest after more than a second of still samples, ended by one step of 0.03 g, never by slow drift;
// every state published once.
#include "Daemon/Motion/Gesture/QJRestingNotifier.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/Tests/QJAccelerometerTraceSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Collector {
    std::vector<QJRestingNotifier::State> states;
    CallbackDispatcher<QJRestingNotifier::State> dispatcher{
        [](const QJRestingNotifier::State* s, void* c) { static_cast<Collector*>(c)->states.push_back(*s); },
        this};
    std::string flags() const {
        std::string out;
        for (const auto& s : states)
            out += char('0' + s.resting);
        return out;
    }
};

class RestingNotifierTest : public pvtest::VirtualClockTest {
protected:
    RestingNotifierTest() {
        fStart = QJCommonGetMachAbsoluteTimeSeconds();
        fResting.addDispatcher(0, &fClient.dispatcher, 0.1);
    }
    ~RestingNotifierTest() override { fResting.removeDispatcher(0, &fClient.dispatcher); }

    // A sample `after` seconds after the start.
    void sample(double after, float x, float y = 0, float z = 1) {
        QJAccelerometer::Sample s;
        s.timestamp = fStart + after;
        s.acceleration = {x, y, z};
        QJMotionCore::runSync([&] { fAccelerometer.notifyClients(0, &s, sizeof s); });
    }
    ssize_t accelerometerClients() {
        ssize_t n = 0;
        QJMotionCore::runSync([&] { n = fAccelerometer.numberOfClients(0); });
        return n;
    }

    QJMotionNotifier fAccelerometer{"TestAccelerometer", 1};
    QJRestingNotifier fResting{&fAccelerometer};
    Collector fClient;
    double fStart = 0;
};

TEST_F(RestingNotifierTest, StillFromTheStartRestsAfterOneSecond) {
    EXPECT_EQ(fClient.flags(), "0"); // the start's notice
    EXPECT_DOUBLE_EQ(fClient.states[0].timestamp, fStart);
    EXPECT_EQ(accelerometerClients(), 1);
    for (double t = 0.1; t < 1.05; t += 0.1)
        sample(t, 0.0f);
    EXPECT_EQ(fClient.flags(), "0"); // 1.0 s is not more than one second
    sample(1.1, 0.0f);
    EXPECT_EQ(fClient.flags(), "01");
    EXPECT_DOUBLE_EQ(fClient.states[1].timestamp, fStart + 1.1);
    sample(1.2, 0.0f);
    sample(5.0, 0.0f);
    EXPECT_EQ(fClient.flags(), "01"); // equal states once
}

TEST_F(RestingNotifierTest, OneStepEndsTheRest) {
    const struct {
        float step;
        bool ends;
    } cases[] = {{0.03f, true}, {0.0299f, false}};
    double t = 0;
    for (auto c : cases) {
        sample(t += 10.0, 0.5f); // a step: the second starts here
        fClient.states.clear();
        sample(t += 0.5, 0.0f); // another
        sample(t += 1.1, 0.0f); // more than a second still: resting
        ASSERT_EQ(fClient.flags(), "1") << c.step;
        sample(t += 0.1, c.step);
        EXPECT_EQ(fClient.flags().back(), c.ends ? '0' : '1') << c.step;
        if (c.ends) {
            sample(t += 1.0, c.step); // the second starts again from the step
            EXPECT_EQ(fClient.flags(), "10");
            sample(t += 0.1, c.step);
            EXPECT_EQ(fClient.flags(), "101");
        }
    }
}

TEST_F(RestingNotifierTest, SlowDriftNeverEndsTheRest) {
    for (int i = 1; i <= 200; ++i)
        sample(0.1 * i, 0.02f * float(i), 0.0f, 1.0f); // 4 g of drift in all, 0.02 per sample
    EXPECT_EQ(fClient.flags(), "01");
}

TEST_F(RestingNotifierTest, TheLastClientStopsIt) {
    EXPECT_TRUE(fResting.running());
    Collector second;
    fResting.addDispatcher(0, &second.dispatcher, 0.1);
    EXPECT_EQ(second.flags(), ""); // a second client starts nothing
    fResting.removeDispatcher(0, &second.dispatcher);
    EXPECT_TRUE(fResting.running());
    fResting.removeDispatcher(0, &fClient.dispatcher);
    EXPECT_FALSE(fResting.running());
    EXPECT_EQ(accelerometerClients(), 0);
    fResting.addDispatcher(0, &fClient.dispatcher, 0.1); // started again: not resting at once
    EXPECT_EQ(fClient.flags(), "00");
}

TEST(RestingNotifierSpectatorTest, ASpectatorAloneStartsIt) {
    pvtest::VirtualClockScope clock;
    QJMotionNotifier accelerometer{"TestAccelerometer", 1};
    QJRestingNotifier resting{&accelerometer};
    Collector spectator;
    resting.addDispatcher(0, &spectator.dispatcher, -1);
    EXPECT_TRUE(resting.running());
    EXPECT_EQ(spectator.flags(), "0");
    resting.removeDispatcher(0, &spectator.dispatcher);
    EXPECT_FALSE(resting.running());
}

// Through the real accelerometer over the simulated HID service: its samples carry the service's own
// machine-time stamps, which the notifier compares with the start it took from the clock.
TEST(RestingNotifierAccelerometerTest, TheRealAccelerometersStillSamplesRestAfterOneSecond) {
    pvtest::VirtualClockScope clock;
    std::vector<pvsim::HID::TraceSample> samples;
    for (int i = 0; i < 300; ++i) // still, then one step of 0.05 g at 2 s
        samples.push_back({i * 0.01, 0, {i < 200 ? 0.0 : 0.05, 0, -1}});
    qjtest::playAccelerometerTrace(std::move(samples));

    std::unique_ptr<QJAccelerometer> accelerometer;
    QJMotionCore::runSync([&] { accelerometer = std::make_unique<QJAccelerometer>(nullptr); });
    {
        QJRestingNotifier resting{accelerometer.get()};
        Collector client;
        resting.addDispatcher(0, &client.dispatcher, 0.1);
        clock.advance(0.95);
        EXPECT_EQ(client.flags(), "0");
        clock.advance(0.3);
        EXPECT_EQ(client.flags(), "01");
        clock.advance(1.0); // the step at 2 s
        EXPECT_EQ(client.flags(), "010");
        resting.removeDispatcher(0, &client.dispatcher);
    }
    QJMotionCore::runSync([&] { accelerometer.reset(); });
    qjtest::endAccelerometerTrace();
}

} // namespace
