// The compass session statistics on sources of their own: the 5-second rule, the coprocessor-only fields,
// uncalibrations, magnitudes, activity shares and the gyro data of the database's statistics.
#include "Daemon/Motion/SensorCalibration/QJCompassSessionStatsCollector.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Motion/Compass/QJCompass.h"
#include "Daemon/Motion/SensorCalibration/QJGyroCalibrationRecords.h"
#include "Daemon/Motion/Utilities/QJSPU.h"
#include "Platform/Coprocessor/PVCoprocessorSim.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Stands in for the clock, the keyboard state and the submission. The lambdas capture this, so the
// fixture must stay in place and outlive the collector; the tests declare it first for that
// reason. Time moves only when a test changes now.
struct Fixture {
    double now = 1000;
    std::vector<QJDaemonStats_Type::CompassSession> submitted;
    QJCompassSessionStatsCollector::Sources sources(bool coprocessor) {
        QJCompassSessionStatsCollector::Sources s;
        s.coprocessorCompass = coprocessor;
        s.now = [this] { return now; };
        s.keyboardState = [] { return 1; };
        s.submit = [this](QJDaemonStats_Type::CompassSession session) { submitted.push_back(session); };
        return s;
    }
};

// The quality travels in coprocessorValue; the tests pass -1 for a sample without one.
QJCompass_Type::Sample sample(int level, float quality, float accuracy = 10) {
    QJCompass_Type::Sample s;
    s.compass.calibrationLevel = level;
    s.compass.accuracy = accuracy;
    s.coprocessorValue = quality;
    return s;
}

// Lays out a calibration report by hand: the state in byte 1 and the quality as a four-byte float
// from byte 41. memcpy is used because that offset is not aligned for a float.
std::vector<uint8_t> report(int8_t state, float quality) {
    std::vector<uint8_t> r(57, 0);
    r[1] = uint8_t(state);
    std::memcpy(r.data() + 41, &quality, sizeof quality);
    return r;
}

TEST(CompassSessionStatsTest, OnlySessionsOfFiveSecondsOrMoreAreSubmitted) {
    struct Case {
        double duration;
        bool submitted;
    };
    // The limit is inclusive: 1000 to 1005 is submitted, while 4.9 seconds is dropped.
    for (const Case c : {Case{4.9, false}, Case{5.0, true}}) {
        Fixture f;
        QJCompassSessionStatsCollector collector(f.sources(false));
        collector.start("com.example.maps");
        f.now += c.duration;
        collector.stop();
        collector.submit();
        ASSERT_EQ(f.submitted.size(), c.submitted ? 1u : 0u) << c.duration;
        // submit() clears the session even when it was too short, so nothing leaks into the next
        // one.
        EXPECT_FALSE(collector.session().metric.valid) << "reset either way";
        if (c.submitted) {
            EXPECT_EQ(f.submitted[0].metric.bundleId, "com.example.maps");
            EXPECT_DOUBLE_EQ(f.submitted[0].timestampEnd, 1005.0);
            EXPECT_EQ(f.submitted[0].coverKeyboardState, 1);
        }
    }
    // Sixty seconds is far above the limit, so only the missing stop() can explain that nothing is
    // submitted.
    Fixture f;
    QJCompassSessionStatsCollector collector(f.sources(false));
    collector.start("com.example.maps");
    f.now += 60;
    collector.submit(); // never stopped: no end time
    EXPECT_TRUE(f.submitted.empty());
}

TEST(CompassSessionStatsTest, CoprocessorFieldsNeedTheCoprocessorCompass) {
    // Both runs get identical input, so differences in the result come from the coprocessor flag
    // alone.
    for (const bool coprocessor : {false, true}) {
        Fixture f;
        QJCompassSessionStatsCollector collector(f.sources(coprocessor));
        collector.start("app");
        collector.onCompass(sample(2, 0.5f));
        // The states 2, 5, 5, 2 make one change to 3D and one back. The 2D qualities 0.4 and 0.6
        // set the minimum and maximum, and the 3D qualities 0.9 and 0.8 average 0.85.
        for (const auto& [state, quality] : {std::pair{2, 0.4f}, {5, 0.9f}, {5, 0.8f}, {2, 0.6f}}) {
            auto r = report(int8_t(state), quality);
            collector.onCalibrationReport(r.data(), r.size());
        }
        // Two of the four activities are static and one is driving with high confidence, hence the
        // shares 50 and 25.
        collector.onActivity(QJMotionActivity::kTypeStatic, 0);
        collector.onActivity(QJMotionActivity::kTypeWalking, 0);
        collector.onActivity(QJMotionActivity::kTypeDriving, QJMotionActivity::kConfidenceHigh);
        collector.onActivity(QJMotionActivity::kTypeStatic, 0);
        f.now += 10;
        collector.stop();
        const auto& s = collector.session();
        EXPECT_EQ(s.percentSessionStill, 50u) << "activity shares are computed either way";
        EXPECT_EQ(s.percentSessionDrivingHC, 25u);
        if (!coprocessor) {
            // Without the coprocessor compass these fields keep their start values, although the
            // sample and the reports carried states and qualities.
            EXPECT_EQ(s.initState, 6);
            EXPECT_EQ(s.num2dTo3dTransitions, 0);
            EXPECT_FLOAT_EQ(s.quality2DMax, 0.0f);
            EXPECT_EQ(s.percentSession2D, 0u);
            continue;
        }
        EXPECT_EQ(s.initState, 2);
        EXPECT_EQ(s.num2dTo3dTransitions, 1);
        EXPECT_EQ(s.num3dTo2dTransitions, 1);
        EXPECT_FLOAT_EQ(s.quality2DMin, 0.4f);
        EXPECT_FLOAT_EQ(s.quality2DMax, 0.6f);
        EXPECT_FLOAT_EQ(s.quality2DMean, 0.5f);
        EXPECT_FLOAT_EQ(s.quality3DMean, 0.85f);
        // The only compass sample is at level 2, which gives 100. The reports do not enter this
        // share, since half of them are at state 5.
        EXPECT_EQ(s.percentSession2D, 100u);
    }
}

// The first sample with a quality opens the range of its state at that quality, whatever the range's
// start values (2 and -1) are.
TEST(CompassSessionStatsTest, TheFirstSampleOpensTheQualityRangeOfItsState) {
    struct Case {
        int level;
        float quality;
    } cases[] = {{5, 3.5f}, {2, 2.5f}, {5, 0.25f}};
    // 3.5 and 2.5 lie above the minimum's start value of 2, so a plain minimum against it would
    // wrongly report 2. 0.25 is the ordinary case below it.
    for (const Case& c : cases) {
        Fixture f;
        QJCompassSessionStatsCollector collector(f.sources(true));
        collector.start("app");
        collector.onCompass(sample(c.level, c.quality));
        f.now += 6;
        collector.stop();
        const auto& s = collector.session();
        // Level 5 is read from the 3D fields and level 2 from the 2D ones.
        const float min = c.level == 5 ? s.quality3DMin : s.quality2DMin;
        const float max = c.level == 5 ? s.quality3DMax : s.quality2DMax;
        const float mean = c.level == 5 ? s.quality3DMean : s.quality2DMean;
        EXPECT_FLOAT_EQ(min, c.quality) << c.level << " " << c.quality;
        EXPECT_FLOAT_EQ(max, c.quality) << c.level << " " << c.quality;
        EXPECT_FLOAT_EQ(mean, c.quality) << c.level << " " << c.quality;
        EXPECT_EQ(s.initState, c.level);
    }
}

// Each activity counts in one class, tested in the order vehicle (high confidence apart), pedestrian,
// static, unclassified moving, cycling, indoor; other types count only in the total.
TEST(CompassSessionStatsTest, ActivitiesFallIntoTheirClasses) {
    using A = QJMotionActivity;
    // The member pointer names the one field that a case should raise, which lets a single loop
    // check that field and the others together.
    struct Case {
        int32_t type;
        int32_t confidence;
        uint32_t QJDaemonStats_Type::CompassSession::*share; // null: no class
    } cases[] = {
        {A::kTypeDriving, A::kConfidenceHigh, &QJDaemonStats_Type::CompassSession::percentSessionDrivingHC},
        {A::kTypeInVehicleStatic, A::kConfidenceHigh,
         &QJDaemonStats_Type::CompassSession::percentSessionDrivingHC},
        {A::kTypeDriving, A::kConfidenceMedium, &QJDaemonStats_Type::CompassSession::percentSessionDriving},
        {A::kTypeRunning, 0, &QJDaemonStats_Type::CompassSession::percentSessionPedestrian},
        {100, 0, &QJDaemonStats_Type::CompassSession::percentSessionPedestrian},
        {A::kTypeFrozen, 0, &QJDaemonStats_Type::CompassSession::percentSessionStill},
        {A::kTypeMoving, 0, &QJDaemonStats_Type::CompassSession::percentSessionOther},
        {A::kTypeCycling, 0, &QJDaemonStats_Type::CompassSession::percentSessionCycling},
        {A::kTypeIndoorWalking, 0, &QJDaemonStats_Type::CompassSession::percentSessionIndoor},
        {A::kTypeIndoorRunning, 0, &QJDaemonStats_Type::CompassSession::percentSessionIndoor},
        {A::kTypeSwimming, 0, nullptr},
    };
    // Lists the shares to be checked, so that an activity counted in a second class also fails. A
    // new share has to be added here to be covered.
    uint32_t QJDaemonStats_Type::CompassSession::*all[] = {
        &QJDaemonStats_Type::CompassSession::percentSessionOther,
        &QJDaemonStats_Type::CompassSession::percentSessionStill,
        &QJDaemonStats_Type::CompassSession::percentSessionPedestrian,
        &QJDaemonStats_Type::CompassSession::percentSessionDriving,
        &QJDaemonStats_Type::CompassSession::percentSessionCycling,
        &QJDaemonStats_Type::CompassSession::percentSessionIndoor,
        &QJDaemonStats_Type::CompassSession::percentSessionDrivingHC};
    for (const Case& c : cases) {
        Fixture f;
        QJCompassSessionStatsCollector collector(f.sources(false));
        collector.start("app");
        collector.onActivity(c.type, c.confidence);
        // Makes the total two, so the expected class gets 1 of 2, or 50. In the swimming case both
        // activities have no class, the null pointer matches no entry and the shares must all be
        // 0.
        collector.onActivity(A::kTypeSwimming, 0); // in the total, in no class
        f.now += 6;
        collector.stop();
        const auto& s = collector.session();
        for (auto share : all)
            EXPECT_EQ(s.*share, share == c.share ? 50u : 0u) << c.type << " " << c.confidence;
    }
}

TEST(CompassSessionStatsTest, UncalibrationsMagnitudesAndTheFirstSample) {
    Fixture f;
    QJCompassSessionStatsCollector collector(f.sources(true));
    collector.start("app");
    // The first magnitude is 49.9 and the second the root of 30.2² + 40.1², about 50.2. The
    // expected 49 and 50 show that the fraction is cut off; rounding would turn 49.9 into 50.
    collector.onMagnetometer(49.9f, 0, 0);
    collector.onMagnetometer(0, 30.2f, 40.1f);
    // Accuracy 25 differs from the helper's default of 10 in the later samples, so initAccuracy
    // can only come from this one.
    QJCompass_Type::Sample first = sample(0, 0.1f, 25);
    first.rotationMagnitude = 1.0f; // 57.3 degrees per second
    collector.onCompass(first);
    // The levels run 0, 0, 3, 0. The second 0 continues the same uncalibrated stretch and adds
    // nothing; the last one follows a calibrated sample and brings the count to 2. The achieved
    // level stays 3 although the session ends at 0.
    collector.onCompass(sample(0, 0.1f));
    // With quality -1 this sample is left out of the uncalibrated share; counting it would give 75
    // instead of 100.
    collector.onCompass(sample(3, -1));
    collector.onCompass(sample(0, 0.2f));
    f.now += 6;
    collector.stop();
    const auto& s = collector.session();
    EXPECT_FLOAT_EQ(s.maxMagnetometerMagnitude, 50.0f);
    EXPECT_FLOAT_EQ(s.minMagnetometerMagnitude, 49.0f) << "49.9 is recorded as 49";
    EXPECT_EQ(s.uncalibrations, 2) << "starting uncalibrated counts once, falling back again once more";
    EXPECT_FLOAT_EQ(s.initAccuracy, 25.0f);
    EXPECT_EQ(s.achievedCalibration, 3);
    EXPECT_EQ(s.gyroMagnitudeMax, 57);
    EXPECT_EQ(s.percentSessionUncalibrated, 100u) << "three of three samples with a quality";
}

// The daemon's submission: the record goes to the main silo and from there to the metrics hub, whose
// line shows it; without a gyro calibration database the gyro data stay invalid.
TEST(CompassSessionStatsTest, ASessionReachesTheMetricsHubThroughTheMainSilo) {
    // Created before the submission, so that the lines written on the way are captured.
    QJLegacyLineCapture legacy;
    Fixture f;
    QJCompassSessionStatsCollector::Sources sources = f.sources(false);
    // Only the submission is the daemon's own. Clock and keyboard state stay with the fixture, so
    // the logged times are exactly 1000 and 1007.
    sources.submit = QJCompassSessionStatsCollector::Sources::platform().submit;
    QJCompassSessionStatsCollector collector(std::move(sources));
    collector.start("com.example.compass-seam");
    collector.onCompass(sample(3, -1, 20));
    f.now += 7;
    collector.stop();
    collector.submit();
    // The record passes through the main silo, so the queued work has to run before the log is
    // examined.
    pvtest::drain();
    EXPECT_TRUE(legacy.contains("submitting metric session (CompassSession) for com.example.compass-seam"));
    EXPECT_TRUE(
        legacy.contains("metric.valid,1,metric.timestamp,1000.000,metric.bundleId,com.example.compass-"
                        "seam,timestampEnd,1007.000,duration,7.000,uncalibrations,0,achievedCalibration,3"));
    EXPECT_TRUE(legacy.contains("gyroDataValid,0,gyroAge,-1"));
}

// The coprocessor's own reports through the SPU link over the simulated coprocessor: its compass
// calibrations (level byte, quality at byte 41) and its motion states reach a session as the link
// publishes them.
TEST(CompassSessionStatsTest, TheLinksReportsReachASession) {
    pvtest::TemporaryRoot root;
    // Devices left by earlier tests are cleared, and the platform and its SPU are set up before
    // the link is created on them.
    pvsim::HID::reset();
    pvsim::Coprocessor::reset();
    QJPlatformInfo::resetCachesForTesting(65); // an SPU watch
    pvsim::Coprocessor::addSPU();
    auto link = std::make_unique<QJSPU>(false, nullptr);
    pvtest::drain();
    {
        // The sources hold plain pointers to the link, so this scope ends the collector before
        // link.reset() below.
        Fixture f;
        QJCompassSessionStatsCollector::Sources sources = f.sources(true);
        sources.calibration = link.get();
        sources.activity = link.get();
        QJCompassSessionStatsCollector collector(std::move(sources));
        collector.start("app");
        pvtest::drain();
        // One step from 5 to 2 gives a single 3D to 2D change; the 2D qualities 0.5 and 0.25
        // average 0.375. Draining after each post delivers the reports one at a time, in order.
        for (const auto& [level, quality] : {std::pair{5, 0.75f}, {2, 0.5f}, {2, 0.25f}}) {
            auto report = pvsim::Coprocessor::Encoder::blank(24);
            report[1] = uint8_t(level);
            std::memcpy(report.data() + 41, &quality, sizeof quality);
            pvsim::Coprocessor::postReport(report);
            pvtest::drain();
        }
        pvsim::Coprocessor::Encoder::MotionState state;
        // This is the session's only activity, so its class must get the full 100 percent.
        state.motionType = 4096; // driving
        state.confidence = 3;
        pvsim::Coprocessor::postReport(pvsim::Coprocessor::Encoder::motionState(state));
        pvtest::drain();
        f.now += 6;
        collector.stop();
        const auto& s = collector.session();
        EXPECT_EQ(s.num3dTo2dTransitions, 1);
        EXPECT_FLOAT_EQ(s.quality3DMax, 0.75f);
        EXPECT_FLOAT_EQ(s.quality2DMin, 0.25f);
        EXPECT_FLOAT_EQ(s.quality2DMean, 0.375f);
        EXPECT_EQ(s.percentSessionDrivingHC, 100u) << "confidence 3 of the link is high";
    }
    // The link goes first, while the simulated devices it was built on still exist; the platform
    // caches are reset last so that later tests do not see platform 65.
    link.reset();
    pvtest::drain();
    pvsim::HID::reset();
    pvsim::Coprocessor::reset();
    QJPlatformInfo::resetCachesForTesting();
}

TEST(CompassSessionStatsTest, GyroDataComeFromTheDatabaseStatistics) {
    QJDaemonStats_Type::CompassSession s;
    // With no statistics the record stays invalid even though a temperature and times are passed.
    QJCompassSessionStatsCollector::addGyroData(s, std::nullopt, 40, 0.0, 1e8);
    EXPECT_FALSE(s.gyroDataValid) << "no database";
    QJGyroCalibrationStatsAnswer stats;
    stats.valid = true;
    // The current values become the factory fields. The delta fields are differences from them:
    // 0.15 - 0.1 = 0.05 for the bias and 0.03 - 0.01 = 0.02 for the slope, compared with a
    // tolerance because float subtraction is inexact. The L2 error is taken over as it is.
    stats.current.bias = {0.1f, 0.2f, 0.3f};
    stats.current.slope = {0.01f, 0, 0};
    stats.delta.bias = {0.15f, 0.2f, 0.25f};
    stats.delta.slope = {0.03f, 0, 0};
    stats.delta.l2Error = {0.5f, 0, 0};
    // The calibration time lies 2.5 times 2592000 before the current time, and the age counts
    // whole periods only, hence 2.
    QJCompassSessionStatsCollector::addGyroData(s, stats, 41, 1e8 - 2592000 * 2.5, 1e8);
    EXPECT_TRUE(s.gyroDataValid);
    EXPECT_FLOAT_EQ(s.gyroFactoryBias[2], 0.3f);
    EXPECT_NEAR(s.gyroDeltaBias[0], 0.05f, 1e-6f);
    EXPECT_NEAR(s.gyroDeltaSlope[0], 0.02f, 1e-6f);
    EXPECT_FLOAT_EQ(s.gyroDynamicL2Error[0], 0.5f);
    EXPECT_EQ(s.gyroAge, 2);
    EXPECT_EQ(s.gyroDynamicMaxTemp, 41);
    // A fresh record, so the age of 2 from above cannot carry over. Without a calibration time the
    // age is -1, which keeps unknown distinct from an age of 0.
    QJDaemonStats_Type::CompassSession unknownAge;
    QJCompassSessionStatsCollector::addGyroData(unknownAge, stats, 41, std::nullopt, 1e8);
    EXPECT_EQ(unknownAge.gyroAge, -1);
}

} // namespace
