// The workout elevation fusion on a watch with the watch-elevation capability: source choice by the
// barometer's quality, the DEM residual agreement with its hysteresis, the variability test, the rise
// limit, late samples, the phone flag and the statistics handed to the metrics.
#include "Daemon/Motion/Workout/QJWorkoutElevationFusion.h"

#include "Daemon/Core/PlatformInfo/Tests/QJHardwareForTests.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using Fusion = QJWorkoutElevationFusion;

class WorkoutElevationFusion : public ::testing::Test {
protected:
    void SetUp() override {
        auto hardware = qjHardwareWithMotionCapability(31, true);
        ASSERT_TRUE(hardware);
        QJPlatformInfo::resetCachesForTesting(*hardware);
        QJFitnessTrackingMTX::instance().resetForTesting();
    }
    void TearDown() override {
        QJPlatformInfo::resetCachesForTesting();
        QJFitnessTrackingMTX::instance().resetForTesting();
    }
    // A watch sample at t with the net height (cm) and quality; with dem, a fresh odometer entry first.
    QJElevationChangeEntry watch(double t, int32_t netCm, uint8_t quality, const double* dem = nullptr) {
        if (dem) {
            QJOdometerEntry o;
            o.startTime = t - 1;
            o.groundAltitude = *dem;
            o.groundAltitudeUncertainty = 5;
            fusion.feedLocation(o);
        }
        QJElevationChangeEntry e;
        e.startTime = t;
        e.elevationAscended = uint32_t(netCm > 0 ? netCm : 0);
        e.elevationDescended = uint32_t(netCm < 0 ? -netCm : 0);
        e.pressureQuality = quality;
        return fusion.feedWatchBaroElevation(e);
    }
    // Watch samples one second apart from t0, each with its DEM altitude (NAN: no odometer entry).
    QJElevationChangeEntry run(double t0, const std::vector<int32_t>& net, uint8_t quality,
                               const std::vector<double>& dem = {}) {
        QJElevationChangeEntry out;
        for (size_t i = 0; i < net.size(); ++i) {
            const bool have = i < dem.size() && !std::isnan(dem[i]);
            out = watch(t0 + double(i), net[i], quality, have ? &dem[i] : nullptr);
        }
        return out;
    }

    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    Fusion fusion;
};

TEST_F(WorkoutElevationFusion, SourceByBarometerQuality) {
    struct Case {
        const char* name;
        uint8_t quality;
        bool dem;
        int32_t source;
        uint32_t ascended;
    };
    // Net heights 0, 100, 300 cm; the DEM (when fresh) climbs 10 m per sample.
    const Case cases[] = {
        {"good: the watch's change whatever the DEM", 1, true, kQJElevationSourceWatch, 300},
        {"good without DEM", 1, false, kQJElevationSourceWatch, 300},
        {"bad without DEM: none", 3, false, kQJElevationSourceNone, 0},
        // The first DEM tick gives 0 (the previous source was none), then the DEM's 10 m twice, limited.
        {"bad with DEM: the DEM, rise limited", 3, true, kQJElevationSourceDEM, 800},
    };
    for (const auto& c : cases) {
        Fusion fresh;
        std::swap(fusion, fresh);
        const auto out = run(100, {0, 100, 300}, c.quality,
                             c.dem ? std::vector<double>{50, 60, 70} : std::vector<double>{});
        EXPECT_EQ(out.source, c.source) << c.name;
        EXPECT_EQ(out.elevationAscended, c.ascended) << c.name;
        EXPECT_EQ(out.elevationDescended, 0u) << c.name;
    }
}

// Across a switch between the watch and the DEM the tick takes the DEM's change when the DEM reading
// before the switch is known, and counts the switch.
TEST_F(WorkoutElevationFusion, SwitchesBetweenWatchAndDemCarryTheDemsChange) {
    const double dem[] = {50, 53, 56, 59};
    watch(100, 0, 1, &dem[0]);
    EXPECT_EQ(watch(101, 100, 1, &dem[1]).elevationAscended, 100u); // the watch, good
    auto out = watch(102, 900, 3, &dem[2]);                          // bad: the DEM's 3 m, not 8 m
    EXPECT_EQ(out.source, kQJElevationSourceDEM);
    EXPECT_EQ(out.elevationAscended, 400u);
    EXPECT_EQ(fusion.counter(Fusion::kDEMBaroBad), 1u);
    // Good again after a bad sample: the watch, but its change across the bad sample is the DEM's.
    out = watch(103, 1000, 1, &dem[3]);
    EXPECT_EQ(out.source, kQJElevationSourceWatch);
    EXPECT_EQ(out.elevationAscended, 700u);
    EXPECT_EQ(fusion.counter(Fusion::kDEMBaroBad), 2u);
    EXPECT_EQ(fusion.counter(Fusion::kTransBaroDEM), 2u);
    // Bad without a fresh DEM reading: none, and nothing added.
    out = watch(106, 5000, 3);
    EXPECT_EQ(out.source, kQJElevationSourceNone);
    EXPECT_EQ(out.elevationAscended, 700u);
    EXPECT_EQ(fusion.counter(Fusion::kTransBaroToNone), 1u);
}

TEST_F(WorkoutElevationFusion, UnknownQualityWithFewResidualsLetsTheVariabilityTestDecide) {
    // Smooth barometer, jumpy DEM: the barometer is less variable, so the watch stays.
    auto out = run(100, {0, 100, 200, 300}, 2, {50, 80, 40, 90});
    EXPECT_EQ(out.source, kQJElevationSourceWatch);
    EXPECT_EQ(fusion.counter(Fusion::kBaroUnkDEMDisagree), 3u);
    // Jumpy barometer, smooth DEM: the DEM takes over.
    Fusion fresh;
    std::swap(fusion, fresh);
    out = run(100, {0, 1000, -500, 1200}, 2, {50, 51, 52, 53});
    EXPECT_EQ(out.source, kQJElevationSourceDEM);
    EXPECT_TRUE(log.contains("WorkoutElevationFusion,VariabilityCheck,Baro,"));
    EXPECT_FALSE(log.contains("WorkoutElevationFusion,ResidualCheck"));
}

TEST_F(WorkoutElevationFusion, TheBarometersSpreadCountsEveryDeltaNotOnlyThoseWithADemReading) {
    // Samples 3 s apart, so a missing odometer entry leaves the paired DEM reading invalid. The barometer
    // jumps while the DEM is missing and is steady once it is back: its spread over all its deltas is far
    // above the DEM's, so the DEM takes over. Counting only the positions with a DEM delta hid the jumps.
    const double dem[] = {50, 51, 52};
    watch(100, 0, 2, &dem[0]);
    watch(103, 1000, 2);
    watch(106, -500, 2);
    watch(109, 1200, 2, &dem[1]);
    const auto out = watch(112, 1210, 2, &dem[2]);
    EXPECT_EQ(out.source, kQJElevationSourceDEM);
    EXPECT_TRUE(log.contains("WorkoutElevationFusion,VariabilityCheck,Baro,41.900000,Source,0.000000"));
}

TEST_F(WorkoutElevationFusion, ResidualAgreementHasHysteresis) {
    // Residual = DEM - barometric height; eleven samples with a spread of 2.0 m agree, a later spread
    // of 2.7 m still agrees; a fresh fusion seeing 2.7 m at once does not.
    std::vector<int32_t> net(11, 0);
    std::vector<double> dem(11, 100);
    dem[5] = 102;
    run(100, net, 2, dem);
    EXPECT_TRUE(fusion.baroAgreementState());
    watch(111, 0, 2, &dem[0]);
    const double high = 102.7;
    watch(112, 0, 2, &high);
    EXPECT_TRUE(fusion.baroAgreementState());
    EXPECT_TRUE(log.contains("WorkoutElevationFusion,ResidualCheck,agree,1,max-min,2.700000"));

    Fusion fresh;
    std::swap(fusion, fresh);
    dem[5] = 102.7;
    run(100, net, 2, dem);
    EXPECT_FALSE(fusion.baroAgreementState());
}

TEST_F(WorkoutElevationFusion, RiseLimitCapsRisesOnly) {
    // Unknown quality without DEM: the watch with the rise limit.
    auto out = run(100, {0, 600}, 2);
    EXPECT_EQ(out.source, kQJElevationSourceWatch);
    EXPECT_EQ(out.elevationAscended, 400u);
    out = watch(102, 0, 2);
    EXPECT_EQ(out.elevationDescended, 600u);
}

TEST_F(WorkoutElevationFusion, LateOrRolledBackSamplesResetFirst) {
    for (double next : {125.0, 100.0}) {
        Fusion fresh;
        std::swap(fusion, fresh);
        log.clear();
        run(99, {0, 100}, 1);
        ASSERT_EQ(fusion.watchEntries().size(), 2u);
        watch(next, 500, 1);
        EXPECT_TRUE(log.contains("WorkoutElevationFusion,watch source time rolled back, now")) << next;
        EXPECT_EQ(fusion.watchEntries().size(), 1u) << next;
    }
}

TEST_F(WorkoutElevationFusion, PhoneFlagFollowsThePhoneAndIsClearedByReset) {
    QJElevationChangeEntry phone;
    phone.startTime = 100;
    fusion.feedPhoneBaroElevation(phone);
    phone.startTime = 101;
    phone.elevationAscended = 250;
    EXPECT_EQ(fusion.feedPhoneBaroElevation(phone).elevationAscended, 250u);
    // While the flag is set watch samples add nothing (nor the phone's change again)...
    EXPECT_EQ(run(102, {0, 300}, 1).source, kQJElevationSourcePhone);
    EXPECT_EQ(fusion.fusedEntry().elevationAscended, 250u);
    // ...so a phone gone quiet must not keep it: after a reset the watch counts again.
    fusion.reset();
    EXPECT_FALSE(fusion.phoneSource());
    EXPECT_EQ(run(110, {0, 300}, 1).elevationAscended, 550u);
}

TEST_F(WorkoutElevationFusion, StatisticsAreNormalisedIntoTheMetrics) {
    fusion.logAndClearStatistics(2); // no tick: only cleared
    EXPECT_FALSE(log.contains("WorkoutElevationFusion,WorkoutType,"));
    run(100, {0, 100, 200}, 1); // None, then BaroGood twice
    watch(103, 300, 2);         // BaroUnkNoDEM
    fusion.logAndClearStatistics(2);
    EXPECT_TRUE(log.contains("WorkoutElevationFusion,WorkoutType,2,BaroGood,2,BaroUnkDEMAgree,0,DEMBaroUnk,0,"
                             "BaroUnkDEMDisagree,0,BaroUnkNoDEM,1,DEMBaroBad,0,None,1,"));
    const auto record = QJFitnessTrackingMTX::instance().snapshotForTesting().record;
    EXPECT_EQ(record.BaroGood, 350); // ceil(2 * 700 / 4)
    EXPECT_EQ(record.BaroUnkNoDEM, 175);
    EXPECT_EQ(record.None, 175);
    EXPECT_EQ(fusion.counter(Fusion::kTicks), 0u);
}

// An odometer entry as the notifier publishes it for a fix without a terrain altitude is no DEM reading:
// with ground altitude 0 and uncertainty 0 it counted as an exact terrain altitude of 0 m.
TEST_F(WorkoutElevationFusion, AnEntryWithoutATerrainAltitudeIsNoDemReading) {
    QJOdometerEntry published;
    published.startTime = 100;
    published.gpsAltitude = 420;
    EXPECT_EQ(published.groundAltitudeUncertainty, -1);
    EXPECT_FALSE(Fusion::isValid(published));
    QJOdometerEntry known = published;
    known.groundAltitude = 415;
    known.groundAltitudeUncertainty = 5;
    EXPECT_TRUE(Fusion::isValid(known));
}

TEST_F(WorkoutElevationFusion, TheOdometerHistoryKeepsTheLast25) {
    for (int i = 1; i <= 30; ++i) {
        QJOdometerEntry o;
        o.startTime = 1000 + i;
        fusion.feedLocation(o);
    }
    ASSERT_EQ(fusion.recentLocations().size(), 25u);
    EXPECT_EQ(fusion.recentLocations().front().startTime, 1006);
    EXPECT_EQ(fusion.recentLocations().back().startTime, 1030);
}

TEST(FlexibleMedianFilter, MedianOfValidSamplesOnly) {
    constexpr double kMarker = -1e300;
    QJFlexibleMedianFilter<double> filter(4, kMarker);
    double m = 0;
    filter.addSample(kMarker);
    filter.addSample(3);
    EXPECT_FALSE(filter.getMedian(m)); // one valid sample
    filter.addSample(1);
    filter.addSample(2);
    ASSERT_TRUE(filter.getMedian(m));
    EXPECT_EQ(m, 2);     // 1 2 3: the middle
    filter.addSample(4); // the marker leaves the window
    EXPECT_EQ(filter.validCount(), 4u);
    ASSERT_TRUE(filter.getMedian(m));
    EXPECT_EQ(m, 3); // 1 2 3 4: the upper middle
}

} // namespace
