// The DEM altitude filter: restarts, flat short steps, steep steps and a drop episode, and refused input.
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJDigitalElevationModel.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

using Filter = QJDigitalElevationModel::QJDEMAltitudeFilter;

namespace {
struct Out {
    bool ok = false;
    double x = 0, p = 0;
};
Out feed(Filter& f, double h, double r, double lat, double lon, double t) {
    Out o;
    o.ok = f.update(h, r, lat, lon, t, o.x, o.p);
    return o;
}
} // namespace

TEST(QJDEMAltitudeFilterTest, TheFirstFixAndLongGapsRestartTheFilter) {
    pvtest::LogCapture log;
    Filter f;
    Out o = feed(f, 100, 4, 10, 20, 1000);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.x, 100);
    EXPECT_EQ(o.p, 4);
    // 2400 s later the filter goes on: the estimate blends the two.
    o = feed(f, 110, 4, 10, 20, 3400);
    EXPECT_GT(o.x, 100);
    EXPECT_LT(o.x, 110);
    // 2401 s later it starts again from the measurement.
    o = feed(f, 120, 9, 10, 20, 5801);
    EXPECT_EQ(o.x, 120);
    EXPECT_EQ(o.p, 9);
    EXPECT_TRUE(log.contains("#Warning,DEM,Height filter timed out,DEM height filter internal_reset"));
    // A time going backwards and a jump beyond 3500 m restart it too.
    EXPECT_EQ(feed(f, 130, 9, 10, 20, 5000).x, 130);
    EXPECT_EQ(feed(f, 140, 9, 10.05, 20, 5010).x, 140);
    // After a reset the next fix is taken as it is.
    f.reset();
    EXPECT_EQ(feed(f, 50, 1, 10, 20, 6000).x, 50);
}

TEST(QJDEMAltitudeFilterTest, StepsOfFourMetresAreNeverSteep) {
    Filter f;
    feed(f, 100, 4, 10, 20, 1000);
    QJDistanceCalc calc;
    const double lat = 10 + 4.0 / 110574.0; // about 4 m north
    ASSERT_LT(calc.calculateDistanceBetweenCoordinates(lat, 20, 10, 20, 130), 5);
    feed(f, 130, 4, lat, 20, 1001);
    EXPECT_EQ(f.measurementVariance(), 4);
    EXPECT_EQ(f.dropAccumulator() + f.riseAccumulator(), 0);
}

TEST(QJDEMAltitudeFilterTest, ThreeSteepDropsBeginAnEpisodeThatHoldsTheEstimate) {
    Filter f;
    QJDistanceCalc calc;
    const double r = 4, step = 0.001;
    double h = 500, t = 1000, lat = 10;
    feed(f, h, r, lat, 20, t);
    const double base = h;
    // Drops with a grade of -0.5: Rm 25 R and 2 counts each; the third begins the episode.
    for (int i = 1; i <= 3; ++i) {
        const double d = calc.calculateDistanceBetweenCoordinates(lat + step, 20, lat, 20, h);
        const double next = h - 0.5 * d;
        lat += step;
        t += 10;
        feed(f, next, r, lat, 20, t);
        h = next;
        if (i < 3) {
            EXPECT_EQ(f.measurementVariance(), 25 * r) << i;
            EXPECT_EQ(f.dropAccumulator(), 2.0 * i) << i;
            EXPECT_FALSE(f.isStepDown()) << i;
        }
    }
    EXPECT_TRUE(f.isStepDown());
    // Down in the valley the estimate hardly follows the terrain.
    Out o = feed(f, h - 20, r, lat + step, 20, t + 10);
    EXPECT_TRUE(f.isStepDown());
    EXPECT_GT(o.x, base - 100);
    // Back near the anchor's height the episode ends.
    o = feed(f, base, r, lat + 2 * step, 20, t + 20);
    EXPECT_FALSE(f.isStepDown());
    EXPECT_EQ(f.dropAccumulator(), 0);
}

TEST(QJDEMAltitudeFilterTest, RefusedInputChangesNothing) {
    pvtest::LogCapture log;
    Filter f;
    struct Case {
        double h, r, lat;
        bool ok;
        const char* line;
    };
    const Case cases[] = {{-500, 1, 0, true, nullptr},
                          {-500.1, 1, 0, false, "#Error,DEM,heightDEM<-500"},
                          {0, 0, 0, false, "#Error,DEM,heightVariance<=0"},
                          {0, 1, 90.1, false, "#Error,DEM,latitude_degs>90.0"},
                          {0, 1, -90.1, false, "#Error,DEM,latitude_degs<-90.0"}};
    for (const Case& c : cases) {
        Filter fresh;
        EXPECT_EQ(feed(fresh, c.h, c.r, c.lat, 0, 100).ok, c.ok) << c.h;
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.line;
        }
    }
    // A refused fix leaves the estimate: the next good one continues from the earlier one.
    feed(f, 100, 4, 10, 20, 1000);
    EXPECT_FALSE(feed(f, -600, 4, 10, 20, 1001).ok);
    const Out o = feed(f, 100, 4, 10, 20, 1002);
    EXPECT_EQ(o.x, 100);
    EXPECT_LT(o.p, 4);
}

namespace {
// Walks north in steps of about 110 m, each with the given grade, 10 s apart.
struct Walk {
    Filter f;
    QJDistanceCalc calc;
    double h = 500, t = 1000, lat = 10, r = 4;
    Out start() { return feed(f, h, r, lat, 20, t); }
    Out step(double grade, double dt = 10) {
        const double d = calc.calculateDistanceBetweenCoordinates(lat + 0.001, 20, lat, 20, h);
        h += grade * d;
        lat += 0.001;
        t += dt;
        return feed(f, h, r, lat, 20, t);
    }
};
} // namespace

TEST(QJDEMAltitudeFilterTest, ARiseEpisodeEndsWhenTheTerrainFallsBackAndTheNextWaitsThirtySeconds) {
    Walk w;
    w.start();
    w.step(0.5);
    w.step(0.5);
    EXPECT_FALSE(w.f.isStepUp());
    w.step(0.5);
    EXPECT_TRUE(w.f.isStepUp());
    EXPECT_FALSE(w.f.isStepDown());
    EXPECT_EQ(w.f.measurementVariance(), 10000);
    // Still well above the anchor: the episode goes on and holds.
    w.step(0.5);
    EXPECT_TRUE(w.f.isStepUp());
    EXPECT_EQ(w.f.measurementVariance(), 10000);
    // The terrain falls back to the anchor's height: the episode ends on a steep step (Rm 10 R).
    w.step(-2.0);
    EXPECT_FALSE(w.f.isStepUp());
    EXPECT_EQ(w.f.riseAccumulator(), 0);
    EXPECT_EQ(w.f.measurementVariance(), 10 * w.r);
    // Three more steep rises within 30 s of that end count but begin no episode.
    w.step(0.5, 5);
    w.step(0.5, 5);
    w.step(0.5, 5);
    EXPECT_GT(w.f.riseAccumulator(), 4.1);
    EXPECT_FALSE(w.f.isStepUp());
    // Past 30 s the next steep rise begins one.
    w.step(0.5, 20);
    EXPECT_TRUE(w.f.isStepUp());
}

TEST(QJDEMAltitudeFilterTest, AnEpisodeLongerThanHalfAnHourRestartsTheFilter) {
    for (const double last : {1800.0, 1801.0}) {
        Walk w;
        w.start();
        for (int i = 0; i < 3; ++i)
            w.step(-0.5);
        ASSERT_TRUE(w.f.isStepDown());
        const double anchorTime = w.t;
        // Hold the valley floor, well below the anchor, until the last step.
        w.step(0, 900);
        const Out o = w.step(0, anchorTime + last - w.t);
        if (last > 1800) {
            EXPECT_EQ(o.x, w.h) << "restarted from the measurement";
            EXPECT_EQ(o.p, w.r);
            EXPECT_FALSE(w.f.isStepDown());
        } else {
            EXPECT_NE(o.x, w.h);
            EXPECT_TRUE(w.f.isStepDown());
        }
    }
}
