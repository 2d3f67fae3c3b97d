// The static detectors: the biquad against a direct-form filter, the windowed variance against a
// two-pass reference, the accelerometer variant's timing of static and moving decisions fed batch by batch
// on its silo (and once through a notifier), and the activity-alarm variant over the simulated SPU.
#include "Shared/Motion/DeviceMotion/QJSensorCalibrationStaticDetector.h"

#include "Daemon/Motion/ActivityAlarm/JXActivityAlarmLocal.h"
#include "Daemon/Motion/ActivityAlarm/QJActivityAlarmConcentrator.h"
#include "Daemon/Motion/Utilities/Tests/QJSimulatedSPU.h"
#include "Platform/Device/PVPower.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Sample = QJAccelerometer::Sample;
using Detector = QJSensorCalibrationStaticDetector;

constexpr double kB0 = 0.0078202, kA1 = -1.734726, kB1 = 0.0156404, kA2 = 0.766007, kB2 = 0.0078202;

TEST(BiquadFilter, MatchesADirectFormFilterPrimedWithTheFirstTwoInputs) {
    QJBiquadFilter filter(kB0, kA1, kB1, kA2, kB2);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.3, 1.0);
    std::vector<double> x, y;
    for (int n = 0; n < 500; ++n) {
        x.push_back(noise(rng));
        const bool ready = filter.filter(x.back());
        if (n < 2) {
            EXPECT_FALSE(ready);
            y.push_back(x.back()); // the output history starts as the input
            continue;
        }
        ASSERT_TRUE(ready);
        y.push_back(kB0 * x[n] + kB1 * x[n - 1] + kB2 * x[n - 2] - kA1 * y[n - 1] - kA2 * y[n - 2]);
        ASSERT_NEAR(filter.output(), y.back(), 1e-12 * (1 + std::fabs(y.back()))) << n;
    }
}

TEST(BiquadFilter, AConstantSettlesToTheRestGainOfTheRoundedCoefficients) {
    for (double c : {1.0, -9.81, 1e-3}) {
        QJBiquadFilter filter(kB0, kA1, kB1, kA2, kB2);
        for (int n = 0; n < 2000; ++n)
            filter.filter(c);
        EXPECT_NEAR(filter.output() / c, 0.999994, 5e-7) << c;
    }
}

TEST(RunningVector3d, VarianceMatchesATwoPassReferenceAndIsZeroBelowTwoValues) {
    QJRunningVector3d<double> running(128);
    EXPECT_EQ(running.variance(), QJVector3d<double>(0, 0, 0));
    running.update(5, 6, 7);
    EXPECT_EQ(running.variance(), QJVector3d<double>(0, 0, 0));
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 0.01);
    std::vector<double> xs{5};
    for (int i = 0; i < 300; ++i) {
        const double v = 9.81 + noise(rng);
        running.update(v, -v, 2 * v);
        xs.push_back(v);
    }
    // Only the newest 128 stay.
    std::vector<double> window(xs.end() - 128, xs.end());
    double mean = 0;
    for (double v : window)
        mean += v;
    mean /= 128;
    double ss = 0;
    for (double v : window)
        ss += (v - mean) * (v - mean);
    const double reference = ss / 127;
    const QJVector3d<double> variance = running.variance();
    EXPECT_NEAR(variance.x, reference, 1e-9 * reference);
    EXPECT_NEAR(variance.y, reference, 1e-9 * reference);
    EXPECT_NEAR(variance.z, 4 * reference, 4e-9 * reference);
}

// The accelerometer variant on its own silo, over a notifier of the test's own.
class AccelDetector : public pvtest::VirtualClockTest {
protected:
    AccelDetector() {
        // Without a concentrator the factory makes the accelerometer variant.
        QJActivityAlarmConcentrator::setInstanceForTesting(nullptr, false);
        fSilo = QJDispatchSilo::create("StaticDetectorTest");
        fUniverse = QJIntersiloUniverse::newIsolatedUniverse(fSilo);
    }
    ~AccelDetector() override {
        fSilo->sync([this] { fDetector.reset(); });
        pvtest::drain();
    }

    void make(int trigger, double duration) {
        fSilo->sync([&] {
            fDetector = std::make_unique<QJSensorCalibrationStaticDetectorAccel>(
                trigger, fUniverse, [this] { ++fFired; }, duration, &fNotifier);
        });
        pvtest::drain();
    }
    auto* accel() { return static_cast<QJSensorCalibrationStaticDetectorAccel*>(fDetector.get()); }

    // count samples 0.02 s apart from time t (then advanced); moving ones swing by 0.5 g at 1 Hz.
    std::vector<Sample> samples(unsigned count, bool moving) {
        std::vector<Sample> out(count);
        for (Sample& s : out) {
            s.timestamp = fTime;
            const double swing = moving ? 0.5 * std::sin(2 * M_PI * fTime) : 0.0;
            s.acceleration = {float(0.01 + swing), float(-0.02), float(-1.0 + swing)};
            fTime += 0.02;
        }
        return out;
    }
    void feed(unsigned count, bool moving) {
        auto batch = samples(count, moving);
        fSilo->sync([&] {
            if (fDetector)
                accel()->onAccelerometerData(batch.data(), count);
        });
        pvtest::drain();
    }

    QJMotionNotifier fNotifier{"TestAccelerometer", 1};
    QJSiloRef fSilo;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<Detector> fDetector;
    double fTime = 1000;
    int fFired = 0;
};

TEST_F(AccelDetector, TheFirstDecisionComesWithTheHundredTwentyEighthFilteredSample) {
    make(Detector::kTriggerTypeMoving, 0);
    feed(129, true); // two prime the filters, 127 filtered
    EXPECT_EQ(fFired, 0);
    feed(1, true);
    EXPECT_EQ(fFired, 1);
    feed(64, true); // one-shot
    EXPECT_EQ(fFired, 1);
}

TEST_F(AccelDetector, AMovingTriggerNeverFiresOnAStillDevice) {
    make(Detector::kTriggerTypeMoving, 0);
    for (int i = 0; i < 200; ++i)
        feed(64, false);
    EXPECT_EQ(fFired, 0);
}

TEST_F(AccelDetector, AStaticTriggerWaitsItsDurationFromTheFirstStillBatchAndMovementRestartsIt) {
    make(Detector::kTriggerTypeStatic, 3600);
    feed(130, false); // first decision: still since the batch's last sample
    const double stillSince = fTime - 0.02;
    // Batches of still samples, each 600 s later than the last.
    auto stillBatchAt = [&](double t) {
        fTime = t;
        feed(64, false);
    };
    for (double t = stillSince + 600; t < stillSince + 3600 - 1; t += 600)
        stillBatchAt(t);
    EXPECT_EQ(fFired, 0);
    // One moving batch, then the wait starts over.
    fTime = stillSince + 3000;
    feed(200, true);
    EXPECT_EQ(fFired, 0);
    // Let the filtered window forget the movement before timing the new still period.
    feed(400, false);
    const double restart = fTime;
    stillBatchAt(stillSince + 3600.5);
    EXPECT_EQ(fFired, 0);
    stillBatchAt(restart + 3590);
    EXPECT_EQ(fFired, 0);
    stillBatchAt(restart + 3600 + 2);
    EXPECT_EQ(fFired, 1);
}

TEST_F(AccelDetector, AStaticTriggerFiresAtTheFirstBatchEndingAtLeastTheDurationAfterStillnessBegan) {
    make(Detector::kTriggerTypeStatic, 3600);
    feed(130, false);
    const double stillSince = fTime - 0.02;
    fTime = stillSince + 3600 - 64 * 0.02 - 0.01; // this batch ends 0.01 s short
    feed(64, false);
    EXPECT_EQ(fFired, 0);
    fTime = stillSince + 3600 - 63 * 0.02; // this one ends exactly on time
    feed(64, false);
    EXPECT_EQ(fFired, 1);
}

TEST_F(AccelDetector, SamplesArriveThroughTheNotifierAndADestroyedDetectorNeverFires) {
    make(Detector::kTriggerTypeMoving, 0);
    auto post = [&](unsigned count) {
        auto batch = samples(count, true);
        QJMotionCore::runSync([&] {
            for (const Sample& s : batch)
                fNotifier.notifyClients(0, &s, sizeof s);
        });
        pvtest::drain();
    };
    post(64 * 3);
    EXPECT_EQ(fFired, 1);

    make(Detector::kTriggerTypeMoving, 0);
    post(64);
    fSilo->sync([this] { fDetector.reset(); });
    post(64 * 4);
    EXPECT_EQ(fFired, 1);
    QJMotionCore::runSync([&] { EXPECT_EQ(fNotifier.numberOfClients(0), 0); });
}

// The accelerometer variant keeps the device awake while it listens, and only then: its power assertion
// is taken at construction and dropped when it fires or when it is destroyed unfired.
TEST_F(AccelDetector, HoldsItsPowerAssertionWhileListeningAndDropsItWhenItStops) {
    // The platform's name of it: the daemon's prefix, the name, the owner's address, the reason.
    auto held = [] {
        size_t n = 0;
        for (const std::string& name : PVPower::names())
            n += name.rfind("com.veltrix.vantaged.QJSensorCalibrationStaticDetectorAccel.", 0) == 0 &&
                 name.size() > 6 && name.compare(name.size() - 6, 6, "(ctor)") == 0;
        return n;
    };
    struct Case {
        const char* how;
        bool fire;
    };
    for (const Case c : {Case{"fired", true}, Case{"destroyed unfired", false}}) {
        ASSERT_EQ(held(), 0u) << c.how;
        make(Detector::kTriggerTypeMoving, 0);
        EXPECT_EQ(held(), 1u) << c.how;
        feed(64, false); // still: no decision, still listening
        EXPECT_EQ(held(), 1u) << c.how;
        if (c.fire)
            feed(200, true);
        else
            fSilo->sync([this] { fDetector.reset(); });
        EXPECT_EQ(fFired, c.fire ? 1 : 0) << c.how;
        EXPECT_EQ(held(), 0u) << c.how;
        fSilo->sync([this] { fDetector.reset(); });
        fFired = 0;
    }
}

// The activity-alarm variant over the simulated SPU's concentrator.
class AlarmDetector : public pvtest::VirtualClockTest {
protected:
    AlarmDetector() {
        fSPU = std::make_unique<QJSimulatedSPU>(65);
        fConcentrator = std::make_unique<QJActivityAlarmConcentrator>(fSPU->hub());
        QJActivityAlarmConcentrator::setInstanceForTesting(fConcentrator.get());
        fSilo = QJDispatchSilo::create("StaticDetectorAlarmTest");
        fUniverse = QJIntersiloUniverse::newIsolatedUniverse(fSilo);
    }
    ~AlarmDetector() override {
        fSilo->sync([this] { fDetectors.clear(); });
        pvtest::drain();
        QJActivityAlarmConcentrator::setInstanceForTesting(nullptr, false);
        fConcentrator.reset();
        fSPU.reset();
    }
    void make(double duration, int tag) {
        fSilo->sync([&] {
            fDetectors.push_back(Detector::create(
                Detector::kTriggerTypeStatic, fUniverse,
                [this, tag] {
                    fSilo->assertInside();
                    fFired.push_back(tag);
                },
                duration));
        });
        pvtest::drain();
    }

    std::unique_ptr<QJSimulatedSPU> fSPU;
    std::unique_ptr<QJActivityAlarmConcentrator> fConcentrator;
    QJSiloRef fSilo;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::vector<std::unique_ptr<Detector>> fDetectors;
    std::vector<int> fFired;
};

TEST_F(AlarmDetector, FiresOnceThroughTheAlarmAndNotAfterDestruction) {
    make(2, 1);
    make(4, 2);
    fSilo->sync([this] { fDetectors[1].reset(); });
    clock.advance(2.5);
    pvtest::drain();
    EXPECT_EQ(fFired, std::vector<int>{1});
    clock.advance(5);
    pvtest::drain();
    EXPECT_EQ(fFired, std::vector<int>{1});
}

// The concentrator fires the alarm from the coprocessor's side while the owner's silo is busy, so the
// handler waits in the silo's queue; the owner destroys the detector before it runs. A detector destroyed
// before its handler ran never calls it.
TEST_F(AlarmDetector, ADetectorDestroyedWhileItsFiringWaitsNeverCallsItsHandler) {
    make(2, 1);
    fSilo->sync([this] {
        fConcentrator->alarmHandler(Detector::kTriggerTypeStatic, 2, false);
        fDetectors[0].reset();
    });
    pvtest::drain();
    EXPECT_TRUE(fFired.empty());
    EXPECT_TRUE(fConcentrator->copyAlarmInfo().empty());
    // A detector made since works as any other.
    make(2, 2);
    fSilo->sync([this] { fConcentrator->alarmHandler(Detector::kTriggerTypeStatic, 2, false); });
    pvtest::drain();
    EXPECT_EQ(fFired, std::vector<int>{2});
}

} // namespace
