// The pedometer pace fusion: a zero pedometer pace, the trusted smoothed odometer pace and its bounds, the
// pure-GNSS request, the first epoch's gain, and the odometer interpolation.
#include "Daemon/Shared/StepCount/QJPedestrianOdometerInput.h"
#include "Daemon/Shared/StepCount/QJPedometerPaceFusion.h"

#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

namespace {

class PaceFusion : public ::testing::Test {
protected:
    PaceFusion()
        : fUniverse(std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create())),
          fInput("Test", fUniverse, false, 5, 5, 30, [](int32_t, bool) {}) {}

    // Odometer entries every second from t0 to t1 at a constant speed.
    void odometer(double t0, double t1, double speed) {
        for (double t = t0; t <= t1; t += 1) {
            QJOdometerEntry e;
            e.startTime = t;
            e.odometer = (t - t0) * speed;
            fInput.add(e);
        }
    }
    static QJExtendedStepCountEntry epoch(double pace) {
        QJExtendedStepCountEntry x;
        x.entry.currentPace = pace;
        x.rawPace = pace;
        return x;
    }
    // Epochs every 2.56 s for 40 s; the last epoch's answer.
    double run(QJPedometerPaceFusion& fusion, double pace, int32_t quality, bool pure = false) {
        double out = 0;
        for (double c = 1000; c < 1040; c += 2.56)
            out = fusion.computeFusedPace(c, epoch(pace), quality, pure);
        return out;
    }

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    QJPedestrianOdometerInput fInput;
};

TEST_F(PaceFusion, TrustedOdometerPaceStaysInsideItsBounds) {
    struct Case {
        const char* name;
        double speed; // of the odometer, m/s
        int32_t quality;
        bool pure;
        double expected; // -1: the pedometer pace
        int32_t state;
    };
    const Case cases[] = {
        {"odometer pace trusted", 2.5, 2, false, 0.4, 3},
        // Out of bounds: idle, so each next epoch restarts the segment and waits for a long enough window.
        {"odometer too fast: outside [0.0909, 1.6777]", 20, 2, false, -1, 2},
        {"usable only: the pedometer pace", 2.5, 1, false, -1, 3},
        {"pure GNSS requested below quality 2", 2.5, 1, true, -1, 3},
        {"pure GNSS requested", 2.5, 2, true, 0.4, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJPedestrianOdometerInput input("Case", fUniverse, false, 5, 5, 30, [](int32_t, bool) {});
        for (double t = 800; t <= 1100; t += 1) {
            QJOdometerEntry e;
            e.startTime = t;
            e.odometer = (t - 800) * c.speed;
            input.add(e);
        }
        QJPedometerPaceFusion fusion(&input);
        const double out = run(fusion, 0.5, c.quality, c.pure);
        EXPECT_NEAR(out, c.expected < 0 ? 0.5 : c.expected, 1e-6);
        EXPECT_EQ(fusion.meanPaceState, c.state);
    }
}

TEST_F(PaceFusion, ZeroPaceFirstEpochAndInterpolation) {
    odometer(900, 1100, 2);
    QJPedometerPaceFusion fusion(&fInput);
    EXPECT_DOUBLE_EQ(fusion.computeFusedPace(1000, epoch(0), 2, false), 0);
    EXPECT_EQ(fusion.meanPaceState, 0);
    EXPECT_DOUBLE_EQ(fusion.previousEpochTime, 1000); // the first epoch measured its gain from 997.44
    EXPECT_NEAR(*fusion.getOdometerAt(950.5), 101, 1e-9);
    EXPECT_FALSE(fusion.getOdometerAt(1100));                      // no next entry
    EXPECT_DOUBLE_EQ(fusion.getOdometerDistance(1000, 1100), 200); // the newest entry's own odometer
    EXPECT_DOUBLE_EQ(fusion.getOdometerDistance(1000, 1000), -1);
    EXPECT_DOUBLE_EQ(fusion.computeMeanPace(950, 1000), 0.5);
    EXPECT_DOUBLE_EQ(QJPedometerPaceFusion::walkRunWeight(0.3), 1);
    EXPECT_DOUBLE_EQ(QJPedometerPaceFusion::walkRunWeight(0.6), 0);
}

} // namespace
