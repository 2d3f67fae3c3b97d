// The GNSS sensor stream adapter over a test notifier: which rates it takes, how it batches samples onto
// the silo, and that stopping (or destroying) it leaves the notifier without its dispatcher.
#include "Daemon/Positioning/GPS/QJGnssSensorAdapter.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using Adapter = QJGnssSensorAdapter<QJAccelerometer, 0>;

// Fixture that posts accelerometer samples through its own notifier and records only the size of
// each batch the adapter hands back on the silo. The notifier is touched on the motion core and
// the batches arrive on the silo, so tests read results only after post() has drained both.
class SensorAdapterTest : public ::testing::Test {
protected:
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    QJMotionNotifier notifier{"TestAccelerometer", 1};
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("test.gnss.sensors");
    std::vector<size_t> batches;

    // Static so that it passes as a plain callback; the fixture comes back through the context
    // pointer given to start().
    static void onData(const QJAccelerometer::Sample*, size_t count, void* context) {
        static_cast<SensorAdapterTest*>(context)->batches.push_back(count);
    }
    Adapter adapter() {
        return Adapter([this] { return &notifier; });
    }
    size_t clients() {
        ssize_t n = 0;
        QJMotionCore::runSync([&] { n = notifier.numberOfClients(0); });
        return size_t(n);
    }
    // The samples go out synchronously on the motion core; the drain then lets the batches queued
    // on the silo run before the caller looks at them.
    void post(unsigned count) {
        QJMotionCore::runSync([&] {
            QJAccelerometer::Sample s;
            for (unsigned i = 0; i < count; ++i) {
                s.timestamp = i * 0.01;
                notifier.notifyClients(0, &s, sizeof s);
            }
        });
        pvtest::drain();
    }
};

TEST_F(SensorAdapterTest, RatesDecideWhetherItStartsAndHowItBatches) {
    struct Case {
        double sampleRate, reportRate;
        bool accepted;
        unsigned batch;
    };
    // The batch is the sample rate over the report rate: 100/10 gives 10, 100/30 gives 3. 10/20
    // would be less than one sample per report. -100/-10 also divides to 10, so the ratio alone
    // cannot reject it, and 1e300/1 is far beyond an unsigned batch size.
    const Case cases[] = {
        {10, 20, false, 0},  {100, 10, true, 10},       {100, 30, true, 3},
        {5, 5, true, 1},     {100, 0, false, 0},        {0, 0, false, 0},
        {NAN, 10, false, 0}, {100, INFINITY, false, 0}, {-100, -10, false, 0},
        {1e300, 1, false, 0}, {1e300, 1e-300, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sampleRate << "/" << c.reportRate);
        auto a = adapter();
        EXPECT_EQ(a.start(c.sampleRate, c.reportRate, &onData, silo, this), c.accepted);
        EXPECT_EQ(a.isRunning(), c.accepted);
        EXPECT_EQ(a.batchSize(), c.batch);
        EXPECT_EQ(clients(), c.accepted ? 1u : 0u);
        EXPECT_EQ(log.contains("GNSS_SEN,InvalidParameters"), !c.accepted);
        // Without this, a rejected case's message would still be found when the next accepted case
        // is checked.
        log.clear();
    }
    EXPECT_EQ(clients(), 0u); // each adapter took its dispatcher away when it went
}

TEST_F(SensorAdapterTest, SamplesReachTheSiloInBatchesUntilStopped) {
    auto a = adapter();
    ASSERT_TRUE(a.start(100, 10, &onData, silo, this));
    // 25 samples fill two batches of 10 and leave 5 waiting.
    post(25);
    EXPECT_EQ(batches, (std::vector<size_t>{10, 10}));
    // Starting again replaces the stream; the partly filled batch goes with the old one.
    ASSERT_TRUE(a.start(100, 30, &onData, silo, this));
    EXPECT_TRUE(log.contains("StartingSensorWhenAlreadyRunning"));
    EXPECT_EQ(clients(), 1u);
    // Had the 5 waiting samples been kept, these 3 would make 8 and give two batches of 3 instead
    // of one.
    post(3);
    EXPECT_EQ(batches, (std::vector<size_t>{10, 10, 3}));
    a.stop();
    EXPECT_FALSE(a.isRunning());
    EXPECT_EQ(clients(), 0u);
    // While running, 30 samples would have added ten batches of 3.
    post(30);
    EXPECT_EQ(batches.size(), 3u);
    a.stop();
    EXPECT_TRUE(log.contains("GNSS_SEN,Tried stopping when not running"));
}

TEST_F(SensorAdapterTest, NoSensorNoStream) {
    Adapter a([]() -> QJMotionNotifier* { return nullptr; });
    EXPECT_FALSE(a.start(100, 10, &onData, silo, this));
    EXPECT_FALSE(a.isRunning());
    EXPECT_TRUE(log.contains("GNSS_SEN,Could not get the sensor controller"));
}

} // namespace
