// The undulation cache and signal-quality flag, the altitude smoother and the power logger.
#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/Components/GnssDaemonLocation.h"
#include "Daemon/Positioning/GPS/Components/QJGnssAltitudeSmoother.h"
#include "Daemon/Positioning/GPS/Components/QJGnssUndulationCache.h"
#include "Daemon/Positioning/GPS/Components/QJGnssWattlogger.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"
#include "Daemon/Positioning/GPS/satd/GnssProtocolRecords.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The cache prefers EGM08: a DMA value does not replace it at an age of 5399.9 s but does at 5400
// s. A DMA value replaces another DMA value at once, and a new EGM08 value replaces either kind.
TEST(GnssUndulationCache, AFreshEgm08ValueIsNotReplacedByDma) {
    struct Step {
        QJUndulationModelType model;
        double undulation, time;
        double expectedUndulation; // what get() at the same time gives
        QJUndulationModelType expectedModel;
    };
    const auto kDma = kQJUndulationModelDMA, kEgm = kQJUndulationModelEGM08;
    // The cache keeps its state within a run, so each step depends on those before it. In the
    // first run the refused 31 must not renew the stored time, or 32 would be refused at 5400 s as
    // well.
    const std::vector<std::vector<Step>> runs = {
        {{kEgm, 30, 0, 30, kEgm}, {kDma, 31, 5399.9, 30, kEgm}, {kDma, 32, 5400, 32, kDma}},
        {{kDma, 30, 0, 30, kDma}, {kDma, 31, 1, 31, kDma}, {kEgm, 33, 2, 33, kEgm}, {kEgm, 34, 3, 34, kEgm}},
        // The age test is symmetric: a value stored 6000 s in the future of now is stale.
        {{kEgm, 30, 6000, 30, kEgm}, {kDma, 35, 0, 35, kDma}},
    };
    for (const auto& run : runs) {
        QJGnssUndulationCache cache;
        double undulation = -7;
        QJUndulationModelType model = kDma;
        // An empty cache answers with the invalid model and leaves undulation alone, as the -7 put
        // in beforehand shows. Callers therefore have to check the model before they use the
        // number.
        cache.get(undulation, model, 0);
        EXPECT_EQ(model, kQJUndulationModelInvalid);
        EXPECT_EQ(undulation, -7);
        for (const Step& s : run) {
            SCOPED_TRACE(s.time);
            cache.update(s.model, s.undulation, s.time);
            cache.get(undulation, model, s.time);
            EXPECT_EQ(undulation, s.expectedUndulation);
            EXPECT_EQ(model, s.expectedModel);
        }
    }
    QJGnssUndulationCache cache;
    cache.update(kEgm, 30, 0);
    double undulation = -7;
    QJUndulationModelType model = kDma;
    // Reading applies the age test too: a value stored at 0 is 6000 s away from -6000, beyond the
    // 5400 s limit, and is reported as invalid.
    cache.get(undulation, model, -6000);
    EXPECT_EQ(model, kQJUndulationModelInvalid);
    EXPECT_EQ(undulation, -7);

    QJGnssSignalQualityFlag flag;
    GNSS::PerEpochData epoch;
    EXPECT_EQ(epoch.powerMode, 3);
    // A fresh epoch has power mode 3, which leaves the flag false; mode 1 sets it.
    flag.update(epoch);
    EXPECT_FALSE(flag.get());
    epoch.powerMode = 1;
    flag.update(epoch);
    EXPECT_TRUE(flag.get());
}

class AltitudeSmootherTests : public pvtest::VirtualClockTest {
protected:
    QJGnssAltitudeSmoother smoother;
    // The smoother writes its results into the fix it is given, and that fix is returned by value.
    // No time is passed in: the smoother takes it from the virtual clock, so tests advance the
    // clock between fixes.
    GNSS::DaemonLocation feed(double alt, double unc) {
        GNSS::DaemonLocation fix;
        fix.location.altitude = alt;
        fix.location.verticalAccuracy = unc;
        smoother.feedPerEpoch(fix);
        return fix;
    }
};

// An accuracy of 30 m is too poor to begin with, while 4 m is good enough. The fix that
// initialises gets no smoothed altitude itself (-9999); that takes a further fix, with time passed
// in between.
TEST_F(AltitudeSmootherTests, TheFirstFixInitialisesAndLaterFixesAreSmoothed) {
    auto first = feed(100, 30); // too uncertain to initialise
    EXPECT_EQ(first.smoothedGPSAltitude, -9999);
    EXPECT_EQ(first.smoothedGPSAltitudeUncertainty, -1);
    EXPECT_FALSE(smoother.isInitialized());
    clock.advance(1);
    first = feed(100, 4);
    EXPECT_EQ(first.smoothedGPSAltitude, -9999);
    EXPECT_TRUE(smoother.isInitialized());
    // The same instant: re-initialised, nothing yielded.
    pvtest::LogCapture log;
    EXPECT_EQ(feed(100, 4).smoothedGPSAltitude, -9999);
    EXPECT_TRUE(log.contains("#Warning,QJGAS, deltaTime > 0 check failed"));

    // One step by hand: P = 16 + 0.09, sample = 30^2 + 10^2, K = P / (P + R).
    clock.advance(1);
    auto fix = feed(110, 30); // 30 m cannot initialise but is a valid update
    const double p = 16 + 0.09, r = 30.0 * 30 + 10.0 * 10, k = p / (p + r);
    // With p = 16.09 and r = 1000, k is about 0.0158: the jump of 10 m moves the estimate to about
    // 100.158 m, and the variance falls to about 15.84.
    EXPECT_NEAR(fix.smoothedGPSAltitude, 100 + k * 10, 1e-9);
    EXPECT_NEAR(fix.smoothedGPSAltitudeUncertainty, std::sqrt(r), 1e-9); // sqrt(R), not sqrt(P)
    EXPECT_NEAR(smoother.variance(), p * (1 - k), 1e-9);
}

// Repeats the smoother's window arithmetic beside it: the reported uncertainty is the root of the
// mean of the latest 40 samples.
TEST_F(AltitudeSmootherTests, TheVarianceWindowAndReinitialisation) {
    feed(100, 4);
    double sum = 0;
    std::vector<double> samples;
    for (int i = 1; i <= 41; ++i) {
        clock.advance(1);
        // Read before the feed, because a sample measures how far the new altitude is from the old
        // estimate. In the first round, 101 against 100 with 2 m accuracy gives 4 + 1 = 5, so the
        // uncertainty is sqrt(5).
        const double before = smoother.estimate();
        const double alt = 100 + (i % 3);
        auto fix = feed(alt, 2);
        const double sample = 4 + (alt - before) * (alt - before);
        samples.push_back(sample);
        sum += sample;
        // Reached in round 41 alone, which pushes out the first sample; the loop runs one past the
        // window to show that the oldest sample leaves and the count stays at 40.
        if (samples.size() > 40) {
            sum -= samples.front();
            samples.erase(samples.begin());
        }
        EXPECT_NEAR(fix.smoothedGPSAltitudeUncertainty, std::sqrt(sum / double(samples.size())), 1e-9) << i;
    }
    EXPECT_EQ(smoother.sampleCount(), 40u);

    // Fixes that cannot update only predict; after 121 s without a valid measurement the filter starts
    // again at the next fix.
    for (int i = 0; i < 12; ++i) {
        // An accuracy of 80 m is not a valid measurement, so these twelve fixes do not restart the
        // timeout. The last comes 120 s after round 41 and still gets a predicted altitude; one
        // second more is too long.
        clock.advance(10);
        auto fix = feed(100, 80);
        EXPECT_GT(fix.smoothedGPSAltitude, -9999);
    }
    clock.advance(1);
    pvtest::LogCapture log;
    auto fix = feed(100, 4);
    EXPECT_TRUE(log.contains("#Warning,QJGAS,initialization needed"));
    EXPECT_EQ(fix.smoothedGPSAltitude, -9999);
    EXPECT_EQ(smoother.sampleCount(), 0u);
}

class WattloggerTests : public pvtest::VirtualClockTest {
protected:
    pvtest::TemporaryRoot root;
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("WattloggerTestsSilo");
    std::unique_ptr<QJGnssWattlogger> logger;
    void SetUp() override {
        // The setting is in place before the log is reset and initialised, so that initialisation
        // finds it switched on. The logger is created after that, on its silo.
        QJDaemonSettings::instance()->set("QJWattlogEnable", true);
        QJWattlogResetForTesting();
        QJWattlogInit();
        onSilo([&] {
            logger = std::make_unique<QJGnssWattlogger>(QJIntersiloUniverse::newIsolatedUniverse(silo));
        });
    }
    void TearDown() override {
        onSilo([&] { logger.reset(); });
        QJDaemonSettings::instance()->remove("QJWattlogEnable");
        QJWattlogResetForTesting();
    }
    template <class F> void onSilo(F&& f) {
        silo->sync(std::forward<F>(f));
        pvtest::drain();
    }
    static double number(const QJWattlogEvent& event, const char* key) {
        // -1 stands for a missing key, so an expected 0, such as the first activeInterval, cannot
        // pass because the entry is absent.
        double value = -1;
        if (auto n = event.payload->valueForKeyAs<PVNumber>(key))
            n->getDouble(value);
        return value;
    }
};

TEST_F(WattloggerTests, EveryIntervalAndEveryTriggerEmitsAndNothingAfterStop) {
    ASSERT_TRUE(QJWattlogIsEnabled());
    onSilo([&] { logger->start(); });
    const double started = PVAbsoluteTimeGetCurrent();
    clock.advance(300);
    auto events = QJWattlogSentEventsForTesting();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "GnssPowerMetric");
    EXPECT_EQ(events[0].payload->count(), 14u);
    EXPECT_EQ(number(events[0], "measuredInterval"), 300);
    EXPECT_EQ(number(events[0], "activeInterval"), 0);
    EXPECT_EQ(number(events[0], "intervalStartTime"), started);

    onSilo([&] {
        GNSS::PwrMeasurement m;
        m.measIntervalSec = 5;
        m.avgPowerMw = 30;
        // Two reports of 5 s make an active interval of 10, and their powers add up to 60, so the
        // average checked below is 60 / 300 = 0.2.
        logger->addMeasurement(m);
        logger->addMeasurement(m);
    });
    clock.advance(10);
    // The trigger emits 310 s after the start and opens a new interval there, which the timer has
    // to follow: the third event is due at 610 s, not at 600 s.
    PVNotify::post(QJGnssWattlogger::kTrigger);
    pvtest::drain();
    events = QJWattlogSentEventsForTesting();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(number(events[1], "activeInterval"), 10);
    EXPECT_EQ(number(events[1], "averagePower"), 60.0 / 300); // divided by 300 even after 10 s
    EXPECT_EQ(number(events[1], "intervalStartTime"), started + 300);
    clock.advance(299); // the trigger began a new interval
    EXPECT_EQ(QJWattlogSentEventsForTesting().size(), 2u);
    clock.advance(1);
    EXPECT_EQ(QJWattlogSentEventsForTesting().size(), 3u);

    onSilo([&] {
        logger->stop();
        logger->addMeasurement(GNSS::PwrMeasurement{});
    });
    // 900 s would cover three more intervals, so a timer left running would show up in the count,
    // as would a trigger that is still observed.
    clock.advance(900);
    PVNotify::post(QJGnssWattlogger::kTrigger);
    pvtest::drain();
    EXPECT_EQ(QJWattlogSentEventsForTesting().size(), 3u);
}

TEST_F(WattloggerTests, ATriggerHasEmittedWhenItsHandlerReturnsAndADeliveryAfterStopEmitsNothing) {
    onSilo([&] { logger->start(); });
    clock.advance(10);
    // The handler as the notification queue calls it, off the silo: no waiting for the silo afterwards.
    logger->onGnssWattlogNotification();
    EXPECT_EQ(QJWattlogSentEventsForTesting().size(), 1u);

    // A delivery that was already running when stop cancelled the observation reaches the silo late.
    onSilo([&] { logger->stop(); });
    // The logger has to notice that it is stopped when this work reaches the silo. The 900 s that
    // follow also rule out that the late call started the timer again.
    logger->onGnssWattlogNotification();
    pvtest::drain();
    clock.advance(900);
    EXPECT_EQ(QJWattlogSentEventsForTesting().size(), 1u);
}

} // namespace
